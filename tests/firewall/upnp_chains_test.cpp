// The UPnP daemon's chains in the router's ruleset: declared in every file,
// reached only from the WAN (and only towards the LAN bridge in the filter
// table) while UPnP is on, and the file loads with them on the kernel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/fw_helpers.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

// Lines of a table's section of the restore file.
std::vector<std::string> section(const std::string &text, const std::string &table) {
    std::vector<std::string> out;
    bool in = false;
    for (auto &l : lines(text)) {
        if (l == "*" + table) in = true;
        else if (l == "COMMIT") in = false;
        else if (in) out.push_back(l);
    }
    return out;
}

TEST(UpnpChains, DeclaredAlwaysReachedFromTheWanOnlyWhenOn) {
    set_keys(gateway_keys());
    struct Case {
        const char *upnp_enable;
        bool jumps;
    } cases[] = {{"1", true}, {"0", false}, {"", false}};
    for (auto &c : cases) {
        nvram_set("upnp_enable", c.upnp_enable);
        std::string text = build_text().text;
        auto nat = section(text, "nat"), filter = section(text, "filter");
        std::string what = std::string("upnp_enable=") + c.upnp_enable;
        EXPECT_TRUE(contains(nat, ":MINIUPNPD - [0:0]")) << what;
        EXPECT_TRUE(contains(nat, ":MINIUPNPD-POSTROUTING - [0:0]")) << what;
        EXPECT_TRUE(contains(filter, ":MINIUPNPD - [0:0]")) << what;
        // Every way into the daemon's chains, whatever the table.
        std::vector<std::string> jumps = grep(lines(text), "-j MINIUPNPD");
        if (c.jumps)
            EXPECT_EQ(jumps, (std::vector<std::string>{"-A upnp -i eth1 -j MINIUPNPD",
                                                       "-I POSTROUTING -o eth1 -j MINIUPNPD-POSTROUTING",
                                                       "-A upnp -i eth1 -o br0 -j MINIUPNPD"}))
                << what;
        else
            EXPECT_TRUE(jumps.empty()) << what;
    }
}

// The file with the chains and their jumps loads, and the upnp path is the
// only one into them.
TEST(UpnpChains, TheRulesetLoadsWithThem) {
    make_router();
    set_keys(gateway_keys());
    nvram_set("upnp_enable", "1");
    ASSERT_EQ(service({"firewall", "start"}).status, 0) << slurp("/var/log/service.log");
    EXPECT_EQ(chain_rules("nat", "upnp"), std::vector<std::string>{"-A upnp -i eth1 -j MINIUPNPD"});
    EXPECT_EQ(chain_rules("filter", "upnp"), std::vector<std::string>{"-A upnp -i eth1 -o br0 -j MINIUPNPD"});
    EXPECT_TRUE(contains(chain_rules("nat", "POSTROUTING"), "-A POSTROUTING -o eth1 -j MINIUPNPD-POSTROUTING"));
    EXPECT_TRUE(chain_rules("filter", "MINIUPNPD").empty());
}

}  // namespace
