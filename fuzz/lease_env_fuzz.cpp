// The DHCP client's event handler (udhcpc runs the hook with the lease in
// its environment): any environment and event, on the router's defaults.
// No crash, and what it stores from the lease stays on one line and carries
// no shell text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "platform/nvram.h"
#include "wan/wan.h"

namespace {
// The variables udhcpc hands over.
const char *const lease_vars[] = {"interface", "ip",     "subnet",       "router",         "dns",   "domain",
                                  "lease",     "mtu",    "staticroutes", "msstaticroutes", "wins",  "hostname",
                                  "broadcast", "serverid", "message",    "opt60",          "ntpsrv"};
const char *const events[] = {"bound", "renew", "deconfig", "update", "leasefail", "nak", "mbim"};
const char *const stored[] = {"wan_ipaddr", "wan_netmask", "wan_gateway", "wan_get_dns", "wan_get_domain",
                              "wan_lease"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    static bool once = [] {
        nvram_set("wan_proto", "dhcp");
        nvram_set("wan_ifname", "eth1");
        return true;
    }();
    (void)once;
    // Input: an event byte, then "index=value" lines (index picks a variable).
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    for (const char *v : lease_vars) unsetenv(v);
    fuzz::for_each_picked_value(text, [](unsigned char at, const std::string &value) {
        setenv(lease_vars[at % std::size(lease_vars)], value.c_str(), 1);
    });
    char name[] = "dhcpc";
    char event[16];
    std::snprintf(event, sizeof event, "%s", events[data[0] % std::size(events)]);
    char *argv[] = {name, event, nullptr};
    dhcpc_main(2, argv);
    for (const char *k : stored) {
        const char *v = nvram_safe_get(k);
        if (std::strpbrk(v, "\n\r;`$|&<>")) {
            std::fprintf(stderr, "%s stored from the lease: \"%s\"\n", k, v);
            std::abort();
        }
    }
    return 0;
}
