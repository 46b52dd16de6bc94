// Values from the store and the environment never forge a line of the log:
// a newline in one of them shows as "?" inside the line that reports it.

#include <algorithm>

#include "wan/wan_helpers.h"

using namespace wan_test;
using testing_support::service;

namespace {

struct forged_case {
    const char *name;
    std::vector<std::string> keys;  // KEY=VALUE, the value holding "\nforged:..."
    std::map<std::string, std::string> env;
    std::vector<std::string> call;
};
void PrintTo(const forged_case &c, std::ostream *os) { *os << c.name; }

class ForgedLogLine : public ::testing::TestWithParam<forged_case> {};

TEST_P(ForgedLogLine, StaysInsideItsLine) {
    const forged_case &c = GetParam();
    add_veth("ixp1", "isp0");
    set_keys({"wan_ifname=ixp1", "lan_ifname=br0", "wan_netmask=255.255.255.0", "wan_gateway=192.0.2.1",
              "ipv6_enable=0"});
    set_keys(c.keys);
    service(c.call, c.env);
    auto log = log_lines();
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string &l) { return l.rfind("forged", 0) == 0; }))
        << slurp("/var/log/service.log");
    // The value was reported, rendered.
    EXPECT_TRUE(log_has("?forged:")) << slurp("/var/log/service.log");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedLogLine,
    ::testing::Values(
        forged_case{"WanAddress", {"wan_proto=static", "wan_ipaddr=192.0.2.10\nforged:wan_ipaddr"}, {}, {"wan_boot", "start"}},
        forged_case{"HotplugInterface", {}, {{"INTERFACE", "eth0\nforged:INTERFACE"}, {"ACTION", "add"}}, {"hotplug_net", "start"}},
        forged_case{"VlanTags", {"vlan_tags=ixp1>1\nforged:vlan_tags"}, {}, {"vlantagging", "start"}},
        forged_case{"Bridges", {"bridges=br9\nforged:>On>32768"}, {}, {"bridging", "start"}},
        forged_case{"BondingType", {"bonding_type=x\nforged:bonding_type"}, {}, {"bonding", "start"}}),
    [](const auto &row) { return std::string(row.param.name); });

}  // namespace
