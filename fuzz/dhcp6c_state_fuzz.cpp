// The DHCPv6 client's state hook (dhcp6c runs it with the reply's options in
// its environment), in process, on any environment and prefix length, with
// the IPv6 daemons switched off so that no daemon starts. No crash; what it
// stores stays on one line and carries no shell text; the radvd and DHCPv6
// server files made from what it stored keep one statement a line.
#include <cstdlib>
#include <string>

#include "fuzz.h"
#include "platform/dns.h"
#include "platform/nvram.h"
#include "wan/ipv6_daemons.h"
#include "wan/wan.h"

namespace {
// Input lines "index=value": the index byte picks one of these ('0' the
// first); the store
// keys among them are set, the others are the hook's environment.
struct input_var {
    const char *name;
    bool store;
};
const input_var vars[] = {{"new_domain_name_servers", false}, {"new_domain_name", false}, {"new_sip_name", false},
                          {"new_sip_servers", false},         {"ipv6_pf_len", true},      {"ipv6_dns", true}};
const char *const stored[] = {"ipv6_rtr_addr", "ipv6_prefix", "ipv6_get_dns", "ipv6_get_domain", "ipv6_get_sip_name",
                              "ipv6_get_sip_servers"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    nvram_set("lan_ifname", "br0");
    nvram_set("ipv6_enable", "0");
    nvram_set("dnsmasq_enable", "0");
    for (const char *k : stored) nvram_safe_unset(k);
    for (const auto &v : vars) v.store ? nvram_safe_unset(v.name) : unsetenv(v.name);
    std::string text(reinterpret_cast<const char *>(data), size);
    fuzz::for_each_picked_value(text, [](unsigned char at, const std::string &value) {
        const input_var &v = vars[at % std::size(vars)];
        v.store ? nvram_set(v.name, value.c_str()) : setenv(v.name, value.c_str(), 1);
    });
    char name[] = "dhcp6c-state";
    char *argv[] = {name, nullptr};
    dhcp6c_state_main(1, argv);
    for (const char *k : stored) fuzz::check_stored_plain(k);
    nvram_set("ipv6_enable", "1");  // the writers read the IPv6 servers then
    fuzz::check_block_lines(radvd_config("eth1", get_dns_list(DNS_LIST_IPV6)));
    fuzz::check_block_lines(dhcp6s_config(nvram_safe_get("ipv6_rtr_addr")));
    return 0;
}
