// The WAN start's physical side (MAC, MTU, flags), the static and disabled
// WAN, test mode, the completion's IPv6 and overlap steps, and the stop.

#include <sys/sysinfo.h>

#include "platform/board.h"
#include "wan/wan_helpers.h"
#include "wan/wan_routines.h"

using namespace wan_test;
using testing_support::exists;
using testing_support::put;
using testing_support::service;
using testing_support::stub_calls;

namespace {

class Wan : public ::testing::Test {
   protected:
    void SetUp() override {
        add_veth("ixp1", "isp0");
        set_keys({"wan_proto=static", "wan_ifname=ixp1", "lan_ifname=br0", "wan_ipaddr=192.0.2.10",
                  "wan_netmask=255.255.255.0", "wan_gateway=192.0.2.1", "lan_ipaddr=192.168.1.1",
                  "lan_netmask=255.255.255.0", "et0macaddr=02:00:00:00:00:10", "ipv6_enable=0"});
        install_stub("/usr/local/sbin/gratarp");
        install_stub("/usr/local/sbin/ledtool");
    }

    // A failed ASSERT here leaves start() but not the calling test, whose later checks still run.
    void start() {
        auto r = service({"wan_boot", "start"});
        ASSERT_EQ(r.status, 0) << r.err;
        last_err = r.err;
    }

    // With -o the link comes as one line, flags first, which the tests search for substrings.
    std::string link() { return ip({"-o", "-d", "link", "show", "dev", "ixp1"}); }
    // The error output of the last start that succeeded; the test mode check reads its messages
    // there.
    std::string last_err;
};

TEST_F(Wan, StaticStartSetsMacMtuFlagsAndAddress) {
    // 400 is below the lowest MTU, so 576 must show up both on the device and in the stored key.
    set_keys({"mtu_enable=1", "wan_mtu=400"});
    start();
    std::string l = link();
    // The space after the number keeps a longer one, such as 5760, from matching.
    EXPECT_NE(l.find("mtu 576 "), std::string::npos) << l;
    // The system MAC ends in 10, and the WAN takes the next one, 11.
    EXPECT_NE(l.find("link/ether 02:00:00:00:00:11 "), std::string::npos) << l;
    EXPECT_NE(l.find("PROMISC"), std::string::npos) << l;
    EXPECT_NE(l.find("ALLMULTI"), std::string::npos) << l;
    // The comma ties the match to the UP flag itself; LOWER_UP and "state UP" do not contain
    // ",UP".
    EXPECT_NE(l.find(",UP"), std::string::npos) << l;
    EXPECT_EQ(key("wan_mtu"), "576");
    EXPECT_EQ(key("wan_hwaddr"), "02:00:00:00:00:11");
    EXPECT_EQ(addresses("ixp1"), "192.0.2.10/24\n");
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");
    // Comparing the whole list also proves that gratarp ran exactly once.
    EXPECT_EQ(stub_calls("gratarp"), std::vector<std::string>{"gratarp ixp1"});
    EXPECT_EQ(key("wanup"), "1");
    EXPECT_EQ(key("wan_iface"), "ixp1");
    EXPECT_TRUE(log_has("wan: WAN is up. IP: 192.0.2.10"));
}

// The stored MTU by type (and the device's for the static WAN).
struct mtu_case {
    // The first three are the input; stored and stored_enable are what wan_mtu and mtu_enable must
    // hold after the start.
    const char *proto, *enable, *mtu, *stored, *stored_enable;
};
void PrintTo(const mtu_case &c, std::ostream *os) { *os << c.proto << " mtu_enable=" << c.enable << " mtu=" << c.mtu; }

class WanMtu : public Wan, public ::testing::WithParamInterface<mtu_case> {};

TEST_P(WanMtu, IsClampedForTheType) {
    const mtu_case &c = GetParam();
    set_keys({std::string("wan_proto=") + c.proto, std::string("mtu_enable=") + c.enable,
              std::string("wan_mtu=") + c.mtu});
    // The port begins at 1400, so a static case that ends at 1500 shows the start set the MTU and
    // did not just find the default.
    ASSERT_EQ(shell("ip link set ixp1 mtu 1400").status, 0);
    start();
    EXPECT_EQ(key("wan_mtu"), c.stored);
    EXPECT_EQ(key("mtu_enable"), c.stored_enable);
    if (std::string(c.proto) == "static") {
        // The stored MTU is set, 1500 too: a WAN once set lower comes back.
        EXPECT_NE(link().find(std::string("mtu ") + c.stored + " "), std::string::npos) << link();
    }
}

// With mtu_enable=0 the stored number is ignored: pppoe gets 1492 and has the switch turned on,
// pptp gets 1460, static 1500. With it on, the number is held to the type's range, so pppoe turns
// 1500 into 1492 and 300 into 576, and l2tp lifts 1000 to 1200. In the last case only the leading
// number survives, without the text after the newline.
INSTANTIATE_TEST_SUITE_P(Cases, WanMtu,
                         ::testing::Values(mtu_case{"pppoe", "0", "1400", "1492", "1"},
                                           mtu_case{"pppoe", "1", "1500", "1492", "1"},
                                           mtu_case{"pppoe", "1", "300", "576", "1"},
                                           mtu_case{"pptp", "0", "1500", "1460", "0"},
                                           mtu_case{"l2tp", "1", "1000", "1200", "1"},
                                           mtu_case{"static", "0", "1400", "1500", "0"},
                                           mtu_case{"static", "1", "1500", "1500", "1"},
                                           mtu_case{"static", "1", "400", "576", "1"},
                                           mtu_case{"static", "1", "1492\nplugin /x.so", "1492", "1"}));

// compute_wan_mac: the system MAC plus one, and its board and swap rules.
struct mac_case {
    std::vector<std::string> keys;
    // An empty string means that no board id file is written.
    const char *board;
    const char *expected;
};
void PrintTo(const mac_case &c, std::ostream *os) {
    for (const std::string &k : c.keys) *os << k << " ";
    *os << "board " << c.board;
}

// No port or service is needed here, since compute_wan_mac works from the store and the board id.
class WanMac : public ::testing::TestWithParam<mac_case> {};

TEST_P(WanMac, FollowsTheBoardRules) {
    set_keys(GetParam().keys);
    if (*GetParam().board) put(std::string(BOARD_DIR) + "/id", GetParam().board);
    // Seventeen characters of MAC text and the terminator.
    char mac[18];
    compute_wan_mac(mac);
    EXPECT_STREQ(mac, GetParam().expected);
}

// Adding one carries into the next byte: 00:FF becomes 01:00. A disabled WAN and board 48409 keep
// the system MAC unchanged. With port_swap=1 the count starts from et1macaddr, so 20 gives 21.
INSTANTIATE_TEST_SUITE_P(
    Cases, WanMac,
    ::testing::Values(mac_case{{"et0macaddr=02:00:00:00:00:10", "wan_proto=dhcp"}, "", "02:00:00:00:00:11"},
                      mac_case{{"et0macaddr=02:00:00:00:00:FF", "wan_proto=dhcp"}, "", "02:00:00:00:01:00"},
                      mac_case{{"et0macaddr=02:00:00:00:00:10", "wan_proto=disabled"}, "", "02:00:00:00:00:10"},
                      mac_case{{"et0macaddr=02:00:00:00:00:10", "wan_proto=dhcp"}, "48409\n", "02:00:00:00:00:10"},
                      mac_case{{"et0macaddr=02:00:00:00:00:10", "port_swap=1", "et1macaddr=02:00:00:00:00:20"},
                               "",
                               "02:00:00:00:00:21"}));

TEST_F(Wan, ClonedMacIsSetUnlessAllZero) {
    set_keys({"mac_clone_enable=1", "def_hwaddr=02:AA:BB:CC:DD:01"});
    start();
    // The key is in upper case, but ip prints MACs in lower case.
    EXPECT_NE(link().find("link/ether 02:aa:bb:cc:dd:01 "), std::string::npos) << link();

    // Cloning stays enabled and the port still carries the cloned MAC, so the second start has to
    // put the computed one back.
    set_keys({"def_hwaddr=00:00:00:00:00:00"});
    start();
    EXPECT_NE(link().find("link/ether 02:00:00:00:00:11 "), std::string::npos) << link();
}

// A disabled WAN still ends with wanup=1, but without a default route or the log line. The stop
// then resets wanup and must leave the bridge and its address alone.
TEST_F(Wan, DisabledWanLeavesTheLanBridgeUp) {
    ASSERT_EQ(shell("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up").status, 0);
    set_keys({"wan_proto=disabled"});
    start();
    EXPECT_NE(ip({"-o", "link", "show", "dev", "br0"}).find(",UP"), std::string::npos);
    EXPECT_EQ(key("wanup"), "1");
    EXPECT_EQ(default_routes(), "");
    EXPECT_FALSE(log_has("WAN is up"));

    ASSERT_EQ(service({"wan", "stop"}).status, 0);
    EXPECT_NE(ip({"-o", "link", "show", "dev", "br0"}).find(",UP"), std::string::npos);
    EXPECT_EQ(addresses("br0"), "192.168.1.1/24\n");
    EXPECT_EQ(key("wanup"), "0");
}

// A static WAN whose address cannot be set is not up, and says so.
class WanBadStatic : public Wan, public ::testing::WithParamInterface<std::vector<std::string>> {};

// The start command itself still exits with 0, as start() asserts; the failure shows in wanup, the
// log and the missing address.
TEST_P(WanBadStatic, IsNotReportedUp) {
    set_keys(GetParam());
    start();
    EXPECT_EQ(key("wanup"), "0");
    EXPECT_FALSE(log_has("WAN is up"));
    EXPECT_TRUE(log_has("does not carry the WAN address")) << slurp("/var/log/service.log");
    EXPECT_EQ(addresses("ixp1"), "");
}

// Each case spoils one key of the fixture's working setup: an octet above 255, a mask with a gap
// in its bits, and an empty address.
INSTANTIATE_TEST_SUITE_P(Cases, WanBadStatic,
                         ::testing::Values(std::vector<std::string>{"wan_ipaddr=192.0.2.300"},
                                           std::vector<std::string>{"wan_netmask=255.0.255.0"},
                                           std::vector<std::string>{"wan_ipaddr="}));

TEST_F(Wan, TestModeSkipsTheCompletion) {
    // wanup is preset to 0, so finding 0 afterwards means the start did not mark the WAN as up.
    set_keys({"wan_testmode=1", "wanup=0"});
    start();
    EXPECT_NE(last_err.find("[SERVICE WAN] testmode\n"), std::string::npos);
    EXPECT_NE(last_err.find("[WAN IF] testmode: skipping wan_done\n"), std::string::npos);
    EXPECT_EQ(key("wanup"), "0");
    EXPECT_EQ(default_routes(), "");
}

TEST_F(Wan, StopTakesTheWanDown) {
    start();
    ASSERT_EQ(service({"wan", "stop"}).status, 0);
    EXPECT_EQ(key("wanup"), "0");
    EXPECT_EQ(key("wan_get_dns"), "");
    EXPECT_EQ(key("pppd_pppifname"), "");
    EXPECT_FALSE(exists("/tmp/.wanuptime"));
    // The port must be down as well, not merely without its address.
    EXPECT_EQ(ip({"-o", "link", "show", "dev", "ixp1"}).find(",UP"), std::string::npos);
    EXPECT_EQ(default_routes(), "");
}

// WAN and LAN subnets that overlap light the warning (ledtool 5).
struct overlap_case {
    const char *wan, *wan_mask, *lan, *lan_mask;
    bool warned;
};
void PrintTo(const overlap_case &c, std::ostream *os) { *os << c.wan << " against " << c.lan; }

class WanOverlap : public Wan, public ::testing::WithParamInterface<overlap_case> {};

TEST_P(WanOverlap, IsReported) {
    const overlap_case &c = GetParam();
    set_keys({std::string("wan_ipaddr=") + c.wan, std::string("wan_netmask=") + c.wan_mask,
              std::string("lan_ipaddr=") + c.lan, std::string("lan_netmask=") + c.lan_mask, "wan_gateway=0.0.0.0"});
    start();
    auto calls = stub_calls("ledtool");
    // Where no overlap is expected, the list must be empty: any ledtool call fails the case.
    EXPECT_EQ(calls, c.warned ? std::vector<std::string>{"ledtool 5"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, WanOverlap,
                         ::testing::Values(overlap_case{"192.168.1.10", "255.255.255.0", "192.168.1.1", "255.255.255.0", true},
                                           overlap_case{"10.0.0.2", "255.0.0.0", "192.168.1.1", "255.255.255.0", false},
                                           overlap_case{"192.168.0.5", "255.255.0.0", "192.168.1.1", "255.255.255.0", true}));

TEST_F(Wan, NativeIpv6GivesTheLanItsAddressAndTheWanItsRoute) {
    ASSERT_EQ(shell("ip link add br0 type bridge && ip link set br0 up").status, 0);
    // The prefix length of 0 and the empty address make the start fill in both: the bridge gets
    // the prefix's ::1 with a length of 64.
    set_keys({"ipv6_enable=1", "ipv6_typ=ipv6native", "ipv6_prefix=2001:db8:1::", "ipv6_pf_len=0", "ipv6_addr="});
    start();
    // With 2 the kernel accepts router advertisements even while it forwards; with 1 it would
    // ignore them then.
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/ixp1/accept_ra"), "2\n");
    EXPECT_NE(ip({"-6", "-o", "addr", "show", "dev", "br0"}).find("inet6 2001:db8:1::1/64 "), std::string::npos)
        << ip({"-6", "-o", "addr", "show", "dev", "br0"});
    EXPECT_NE(ip({"-6", "route", "show", "default"}).find("default dev ixp1 metric 2048"), std::string::npos)
        << ip({"-6", "route"});
}

TEST_F(Wan, BadLanInterfaceNameNeverReachesAShellOrAPath) {
    // If the name were pasted into a shell command, the part after the semicolon would create
    // /tmp/x. The start has to log the name as invalid, skip accept_ra and still finish with
    // wanup=1.
    set_keys({"ipv6_enable=1", "ipv6_typ=ipv6native", "ipv6_prefix=2001:db8:1::", "wan_proto=disabled",
              "lan_ifname=br0;touch /tmp/x"});
    start();
    EXPECT_FALSE(exists("/tmp/x"));
    EXPECT_TRUE(log_has("is not an interface name: accept_ra not set")) << slurp("/var/log/service.log");
    EXPECT_EQ(key("wanup"), "1");
}

}  // namespace
