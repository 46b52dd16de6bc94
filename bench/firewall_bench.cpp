// The cost of generating the IPv4 ruleset (the text of /tmp/.ipt) from the
// store, with 0, 100 and 1,000 entries of the lists that grow with the
// store: filter_port (one FORWARD drop each) and static_route (one source
// NAT each). Generation only: bench/firewall_load.sh times the load.
// Run inside the sandbox (the store lives in /tmp/nvram):
//   tests/sandbox/sandbox --bin BUILD/bin -- BUILD/bin/firewall_bench

#include <benchmark/benchmark.h>

#include <string>

#include "firewall/ruleset.h"
#include "platform/nvram.h"

namespace {

void store_for(int entries) {
    const char *keys[][2] = {
        {"wan_proto", "dhcp"},      {"wan_ifname", "eth1"},          {"wan_ipaddr", "10.0.0.2"},
        {"wk_mode", "gateway"},     {"lan_ifname", "br0"},           {"lan_ipaddr", "192.168.1.1"},
        {"lan_netmask", "255.255.255.0"}, {"filter", "on"},          {"log_enable", "1"},
        {"log_level", "1"},         {"log_dropped", "1"},            {"limit_ssh", "1"},
        {"block_loopback", "0"},    {"sfe", "0"},
    };
    for (auto &kv : keys) nvram_set(kv[0], kv[1]);
    std::string ports, routes;
    for (int i = 0; i < entries; ++i) {
        unsigned port = 1024 + static_cast<unsigned>(i) * 2;
        ports += (i ? " " : "") + std::string("tcp:") + std::to_string(port) + ":" + std::to_string(port + 1);
        routes += (i ? " " : "") + std::string("10.") + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                  ".0:255.255.255.0:10.0.0.1:1:eth1:1:r" + std::to_string(i);
    }
    nvram_set("filter_port", ports.c_str());
    nvram_set("static_route", routes.c_str());
}

void BM_GenerateRuleset(benchmark::State &state) {
    store_for(static_cast<int>(state.range(0)));
    std::size_t bytes = 0, rules = 0;
    for (auto _ : state) {
        fw_run run = fw_run_inputs();
        fw_build build = generate_ruleset(run);
        bytes = build.text.size();
        benchmark::DoNotOptimize(build.text.data());
    }
    fw_build build = generate_ruleset(fw_run_inputs());
    for (std::size_t at = build.text.find("\n-"); at != std::string::npos; at = build.text.find("\n-", at + 1)) ++rules;
    state.counters["rules"] = static_cast<double>(rules);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GenerateRuleset)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
