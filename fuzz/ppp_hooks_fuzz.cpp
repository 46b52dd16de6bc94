// pppd's ip-up and ip-down hooks, in process, on any environment and link
// type, in the WAN's test mode (the completion of the WAN is left out). No
// crash; what they store stays on one line and carries no shell text; the
// traffic counters the down hook adds up stay counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz.h"
#include "platform/nvram.h"
#include "wan/wan.h"

namespace {
const char *const protos[] = {"pppoe", "pptp", "l2tp", "pppoe_dual"};
// Input: a byte (bit 0: up or down; bits 1-2: the link type), then lines
// "index=value": the index byte picks one of these ('0' the first); the
// store keys among them are set, the others are the hooks' environment.
struct input_var {
    const char *name;
    bool store;
};
const input_var vars[] = {{"IFNAME", false},  {"IPLOCAL", false},    {"IPREMOTE", false},    {"DNS1", false},
                          {"DNS2", false},    {"AC_NAME", false},    {"SRV_NAME", false},    {"MTU", false},
                          {"BYTES_RCVD", false}, {"BYTES_SENT", false}, {"ppp_byte_in", true}, {"ppp_byte_out", true}};
const char *const stored[] = {"wan_iface",   "pppd_pppifname", "pppoe_ifname", "wan_ipaddr", "pptp_get_ip",
                              "l2tp_get_ip", "wan_gateway",    "wan_get_dns",  "ppp_get_ac", "ppp_get_srv",
                              "wan_run_mtu"};
const char *const counters[] = {"ppp_byte_in", "ppp_byte_out"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    nvram_set("wan_testmode", "1");
    nvram_set("ppp_traffic", "1");
    nvram_set("wan_ifname", "eth1");
    nvram_set("wan_proto", protos[(data[0] >> 1) % std::size(protos)]);
    for (const char *k : stored) nvram_safe_unset(k);
    for (const auto &v : vars) v.store ? nvram_safe_unset(v.name) : unsetenv(v.name);
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    fuzz::for_each_picked_value(text, [](unsigned char at, const std::string &value) {
        const input_var &v = vars[at % std::size(vars)];
        v.store ? nvram_set(v.name, value.c_str()) : setenv(v.name, value.c_str(), 1);
    });
    bool up = data[0] & 1;
    char name[] = "ip-up", arg1[] = "ppp0";
    char *argv[] = {name, arg1, nullptr};
    if (up) ipup_main(2, argv);
    else ipdown_main(2, argv);
    for (const char *k : stored) fuzz::check_stored_plain(k);
    if (!up)
        for (const char *k : counters) {
            const char *v = nvram_safe_get(k);
            if (!*v || std::strspn(v, "0123456789") != std::strlen(v)) {
                std::fprintf(stderr, "%s after the down hook: \"%s\"\n", k, v);
                std::abort();
            }
        }
    return 0;
}
