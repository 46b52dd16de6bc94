// The configuration store's per-call costs, with a store of realistic size:
// 3,000 keys named like the router's, values of 1 to 200 bytes.
// Run inside the sandbox (the store lives in /tmp/nvram):
//   tests/sandbox/sandbox --bin BUILD/bin -- BUILD/bench/nvram_bench

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/nvram.h"

namespace {

constexpr int kKeys = 3000;

// The names are built on the first call and kept in a function static, so the benchmarks share one
// list and pay for no formatting inside their timed loops.
const std::vector<std::string> &keys() {
    static const std::vector<std::string> names = [] {
        const char *stems[] = {"wl%d_ssid", "wl%d_crypto", "wlan%d_txpwrdbm", "forward_port%d", "filter_rule%d",
                               "tod%d_enabled", "static_route%d", "vlan%dports", "eth%d_mtu", "port%d_prio"};
        std::vector<std::string> out;
        // Each turn adds one name per stem, ten in all, so i runs from 0 to 299 to reach 3,000.
        // The resize below cuts the surplus if kKeys is ever not a multiple of ten.
        for (int i = 0; static_cast<int>(out.size()) < kKeys; ++i)
            for (const char *stem : stems) {
                char buf[64];
                std::snprintf(buf, sizeof buf, stem, i);
                out.emplace_back(buf);
            }
        out.resize(kKeys);
        return out;
    }();
    return names;
}

std::string value_for(std::mt19937 &rng) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789 :>-_.";
    // Both bounds of the distribution are inclusive and sizeof counts the terminating NUL, so the
    // last usable index is sizeof chars - 2.
    std::uniform_int_distribution<int> len(1, 200), ch(0, sizeof chars - 2);
    std::string v(static_cast<std::size_t>(len(rng)), ' ');
    for (char &c : v) c = chars[ch(rng)];
    return v;
}

// Fills the store once per process.
void fill_store() {
    // The static's initializer does the work, so later calls cost next to nothing. The fixed seed
    // gives each run the same values.
    static bool done = [] {
        std::mt19937 rng(1);
        for (auto &k : keys()) nvram_set(k.c_str(), value_for(rng).c_str());
        nvram_set("sshd_enable", "1");
        return true;
    }();
    (void)done;
}

void BM_SafeGet(benchmark::State &state) {
    fill_store();
    auto &names = keys();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nvram_safe_get(names[i].c_str()));
        i = (i + 1) % names.size();
    }
}
BENCHMARK(BM_SafeGet);

void BM_SafeGetAbsent(benchmark::State &state) {
    fill_store();
    for (auto _ : state) benchmark::DoNotOptimize(nvram_safe_get("no_such_key"));
}
BENCHMARK(BM_SafeGetAbsent);

void BM_Match(benchmark::State &state) {
    fill_store();
    for (auto _ : state) benchmark::DoNotOptimize(nvram_matchi("sshd_enable", 1));
}
BENCHMARK(BM_Match);

void BM_Set(benchmark::State &state) {
    fill_store();
    auto &names = keys();
    std::mt19937 rng(2);
    std::vector<std::string> values;
    // The values are made before the timed loop, so that random generation is not measured.
    for (int i = 0; i < 64; ++i) values.push_back(value_for(rng));
    std::size_t i = 0;
    for (auto _ : state) {
        // The two list lengths differ, so a key gets another value on the next pass: names[0] gets
        // values[0] first, then values[56], as 3000 % 64 is 56.
        nvram_set(names[i % names.size()].c_str(), values[i % values.size()].c_str());
        ++i;
    }
}
BENCHMARK(BM_Set);

void BM_States(benchmark::State &state) {
    fill_store();
    const char *list =
        "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys sshd_port sshd_rw "
        "sshd_passwd_auth sshd_forwarding";
    for (auto _ : state) benchmark::DoNotOptimize(nvram_states(list));
}
BENCHMARK(BM_States);

void BM_Commit(benchmark::State &state) {
    fill_store();
    // No key changes between iterations, so each commit works on the same contents.
    for (auto _ : state) nvram_commit();
    state.counters["image_bytes"] = static_cast<double>(nvram_size());
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond);

// What a new process pays for its first read of an existing store.
void BM_OpenAndFirstGet(benchmark::State &state) {
    fill_store();
    for (auto _ : state) {
        // The close is inside the timed loop, so its cost is part of the result.
        nvram_close();
        benchmark::DoNotOptimize(nvram_safe_get("wl0_ssid"));
    }
}
BENCHMARK(BM_OpenAndFirstGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
