// Queries that answer from the store (and the kernel where they must).

#include "platform/netquery.h"

#include <gtest/gtest.h>

#include <string>

#include "lan/net_helpers.h"
#include "platform/netif.h"

using namespace lan_test;

TEST(NetQuery, WanFaceAndAddressByType) {
    struct {
        std::map<std::string, std::string> keys;
        const char *face, *addr;
    } cases[] = {
        {{{"wan_proto", "dhcp"}, {"wan_ifname", "ixp1"}, {"wan_ipaddr", "10.0.0.2"}}, "ixp1", "10.0.0.2"},
        {{{"wan_proto", "static"}, {"wan_ifname", "eth1"}, {"wan_ipaddr", "192.0.2.10"}}, "eth1", "192.0.2.10"},
        {{{"wan_proto", "disabled"}, {"wan_ifname", "ixp1"}, {"lan_ifname", "br0"}}, "br0", ""},
        {{{"wan_proto", "pppoe"}, {"wan_ifname", "ixp1"}, {"wan_ipaddr", "100.64.0.9"}}, "ppp0", "100.64.0.9"},
        {{{"wan_proto", "pppoe"}, {"pppd_pppifname", "ppp3"}}, "ppp3", ""},
        {{{"wan_proto", "pptp"}, {"wan_ifname", "ixp1"}, {"pptp_get_ip", "10.8.0.2"}, {"wan_ipaddr", "1.1.1.1"}},
         "ppp0", "10.8.0.2"},
        {{{"wan_proto", "l2tp"}, {"l2tp_get_ip", "10.9.0.2"}}, "ppp0", "10.9.0.2"},
        {{{"wan_proto", "dhcp"}, {"wan_ifname", "ixp1"}, {"wlan0_mode", "sta"}}, "wlan0", ""},
        {{{"wan_proto", "dhcp"}, {"wan_ifname", "ixp1"}, {"wlan0_mode", "sta"}, {"wlan0_net_mode", "disabled"}},
         "ixp1", ""},
    };
    for (auto &c : cases) {
        nvram_clear();
        set_keys(c.keys);
        char face[16];
        // The map is sorted by key, so the text printed on a failure is the value of the
        // alphabetically first key. For the first row that is "ixp1" from wan_ifname, not the
        // protocol.
        EXPECT_STREQ(safe_get_wan_face(face, sizeof face), c.face) << c.keys.begin()->second;
        EXPECT_STREQ(get_wan_ipaddr(), c.addr);
    }
    // The buffer bounds the answer.
    nvram_clear();
    // A twelve-letter name against five bytes leaves four letters and the terminator.
    set_keys({{"wan_proto", "dhcp"}, {"wan_ifname", "abcdefghijkl"}});
    char small[5];
    EXPECT_STREQ(safe_get_wan_face(small, sizeof small), "abcd");
}

// An active WAN needs two things: a protocol other than disabled, and a complete dotted address
// that is not 0.0.0.0. The table runs while wan_proto is still dhcp, so there the address alone
// decides.
TEST(NetQuery, GatewayAndActiveWan) {
    set_keys({{"wk_mode", "gateway"}, {"wan_proto", "dhcp"}});
    EXPECT_TRUE(has_gateway());
    nvram_set("wk_mode", "router");
    EXPECT_FALSE(has_gateway());
    struct {
        const char *addr;
        bool active;
    } cases[] = {{"10.0.0.2", true}, {"0.0.0.0", false}, {"", false}, {"10.0.0", false}, {"1.2.3.4 x", false}};
    for (auto &c : cases) EXPECT_EQ(wanactive(c.addr), c.active) << c.addr;
    EXPECT_FALSE(wanactive(nullptr));
    nvram_set("wan_proto", "disabled");
    EXPECT_FALSE(wanactive("10.0.0.2"));
}

TEST(NetQuery, BridgeOfPortFromConfiguration) {
    // An entry is a bridge, then ">" or ":", then an interface; further ">" fields do not disturb
    // the match. The eth2 entry stands under EOPx, which is not taken as a bridge, so eth2 gets
    // the same answer as an unlisted port: the LAN bridge.
    set_keys({{"lan_ifname", "br0"}, {"bridgesif", "br1>eth1>5>0 EOPx>eth2 br2:wlan1"}});
    char buf[32];
    struct {
        const char *port, *bridge;
    } cases[] = {{"eth1", "br1"}, {"wlan1", "br2"}, {"eth2", "br0"}, {"ixp0", "br0"}, {"", "br0"}};
    for (auto &c : cases) EXPECT_STREQ(getBridge(c.port, buf, sizeof buf), c.bridge) << c.port;
    // Without lan_ifname the fallback is still the fixed name br0.
    nvram_unset("lan_ifname");
    EXPECT_STREQ(getBridge("ixp0", buf, sizeof buf), "br0");
    // The walk stops at an entry without its interface.
    nvram_set("bridgesif", "br1 br3>eth3");
    EXPECT_STREQ(getBridge("eth3", buf, sizeof buf), "br0");
}

TEST(NetQuery, BridgeSettings) {
    // Field 2 is the STP switch, field 5 the forward delay and field 6 the maximum age, so br1
    // gives Off, 4 and 6. The empty fields of br2 fall back to 15 and 20, as do bridges that are
    // not listed.
    set_keys({{"bridges", "br1>Off>32768>1500>4>6 br2>On>>>>"}, {"lan_ifname", "br0"}});
    char buf[8];
    struct {
        const char *bridge;
        int stp, age, delay;
        const char *type;
    } cases[] = {
        {"br1", 0, 6, 4, "Off"},
        {"br2", 1, 20, 15, "On"},
        {"br0", 0, 20, 15, "Off"},
        {"br9", 0, 20, 15, "Off"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(getBridgeSTP(c.bridge), c.stp) << c.bridge;
        EXPECT_EQ(getBridgeMaxAge(c.bridge), c.age) << c.bridge;
        EXPECT_EQ(getBridgeForwardDelay(c.bridge), c.delay) << c.bridge;
        EXPECT_STREQ(getBridgeSTPType(c.bridge, buf, sizeof buf), c.type) << c.bridge;
    }
    // lan_stp speaks for the bridge named in lan_ifname; the unknown br9 stays at 0.
    nvram_set("lan_stp", "1");
    EXPECT_EQ(getBridgeSTP("br0"), 1);
    EXPECT_EQ(getBridgeSTP("br9"), 0);
}

TEST(NetQuery, MtuAndQueueFromKeysOrTheInterface) {
    veth("ixp0");
    // The interface gets values that differ from the fallbacks 1500 and 1000, so the checks can
    // tell which source answered: key, interface or fallback.
    ASSERT_EQ(set_mtu("ixp0", 1400), 0);
    ASSERT_EQ(set_txqueuelen("ixp0", 500), 0);
    EXPECT_EQ(getMTU("ixp0"), "1400");
    EXPECT_EQ(getTXQ("ixp0"), "500");
    set_keys({{"ixp0_mtu", "1300"}, {"ixp0_txq", "64"}});
    EXPECT_EQ(getMTU("ixp0"), "1300");
    EXPECT_EQ(getTXQ("ixp0"), "64");
    // A key that is no sane number is not used.
    set_keys({{"ixp0_mtu", "1300\nplugin x"}, {"ixp0_txq", "-5"}});
    EXPECT_EQ(getMTU("ixp0"), "1400");
    EXPECT_EQ(getTXQ("ixp0"), "500");
    // 20 is a number but too small for an MTU, so the interface's 1400 is used.
    set_keys({{"ixp0_mtu", "20"}});
    EXPECT_EQ(getMTU("ixp0"), "1400");
    EXPECT_EQ(getMTU("nosuch0"), "1500");
    EXPECT_EQ(getTXQ("nosuch0"), "1000");
}

TEST(NetQuery, InterfaceKinds) {
    struct {
        const char *name;
        bool vlan;
    } cases[] = {{"eth0.0008", true}, {"eth1.2", true}, {"vlan2", true}, {"eth0", false},
                 {"vlan", false},     {"eth0.", false},  {".5", false},  {"eth0.x1", false}, {"", false}};
    for (auto &c : cases) EXPECT_EQ(isvlan(c.name), c.vlan) << c.name;
    veth("ixp0");
    ASSERT_EQ(br_add_bridge("br0"), 0);
    EXPECT_TRUE(isbridge("br0"));
    EXPECT_FALSE(isbridge("ixp0"));
    // The whole string is compared, so order counts: the veth peer, the veth itself, then the
    // bridge made last.
    EXPECT_EQ(getIfLists(), "ixp0p ixp0 br0");
}

TEST(NetQuery, WirelessFromTheStore) {
    EXPECT_STREQ(getSTA(), "");
    EXPECT_STREQ(getWET(), "");
    EXPECT_STREQ(get_wdev(), "");
    set_keys({{"wlan0_mode", "ap"}, {"wlan1_mode", "wet"}, {"wlan2_mode", "sta"}});
    EXPECT_STREQ(getSTA(), "wlan2");
    EXPECT_STREQ(getWET(), "wlan1");
    // apsta counts as a station too, and wlan0 is found before wlan2. wlan1 is still in wet mode,
    // but its disabled net mode hides it.
    set_keys({{"wlan0_mode", "apsta"}, {"wlan1_net_mode", "disabled"}});
    EXPECT_STREQ(getSTA(), "wlan0");
    EXPECT_STREQ(getWET(), "");
    veth("wifi0");
    EXPECT_STREQ(get_wdev(), "wifi0");
}

TEST(NetQuery, SmallHelpers) {
    struct {
        const char *mask;
        int len;
    } masks[] = {{"255.255.255.0", 24}, {"255.255.0.0", 16}, {"0.0.0.0", 0}, {"255.0.255.0", 0}, {"abc", 0}};
    for (auto &m : masks) EXPECT_EQ(getmask(m.mask), m.len) << m.mask;
    EXPECT_EQ(get_single_ip("192.168.1.42", 3), 42);
    EXPECT_EQ(get_single_ip("192.168.1.42", 0), 192);
    EXPECT_EQ(get_single_ip("192.168.1.42", 4), -1);
    EXPECT_EQ(get_single_ip("bad", 0), -1);
    EXPECT_TRUE(sv_valid_ipaddr("10.0.0.1"));
    EXPECT_FALSE(sv_valid_ipaddr("10.0.0.256"));
    char list[16] = "";
    strspcattach(list, sizeof list, "eth0");
    strspcattach(list, sizeof list, "eth1");
    strspcattach(list, sizeof list, "");
    EXPECT_STREQ(list, "eth0 eth1");
    strspcattach(list, sizeof list, "toolongword");  // 9 + 1 + 11 > 15: left out
    EXPECT_STREQ(list, "eth0 eth1");
    // 9 + 1 + 5 = 15 characters and the terminator fill the 16 bytes exactly, so this word still
    // fits.
    strspcattach(list, sizeof list, "wlan0");
    EXPECT_STREQ(list, "eth0 eth1 wlan0");
}
