// The network platform layer against the kernel of the test's own network
// namespace, read back with ip, bridge and sysfs.

#include "platform/netif.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "lan/net_helpers.h"
#include "platform/netquery.h"

using namespace lan_test;

// ---- Texts ---------------------------------------------------------------------

TEST(NetifText, InterfaceNamesAndLabels) {
    // The two name columns differ in one row: "eth0:0" is a label but not an interface name, since
    // a colon suffix marks an alias address. "eth0:" and ":0" lack one side of the colon and fail
    // both. Fifteen characters is the limit because the kernel's 16-byte name buffer includes the
    // terminating zero.
    struct {
        const char *name;
        bool ifname, label;
    } cases[] = {
        {"eth0", true, true},
        {"br0", true, true},
        {"eth0.0008", true, true},
        {"a_b-c", true, true},
        {"abcdefghijklmno", true, true},    // 15 characters
        {"abcdefghijklmnop", false, false},  // 16
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"eth0:0", false, true},
        {"eth0:", false, false},
        {":0", false, false},
        {"br0;touch", false, false},
        {"eth 0", false, false},
        {"eth0/x", false, false},
        {"eth0\n", false, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(valid_ifname(c.name), c.ifname) << c.name;
        EXPECT_EQ(valid_iflabel(c.name), c.label) << c.name;
    }
    // Null is an ordinary invalid name for both checks, so callers may pass an unset name without
    // testing it first.
    EXPECT_FALSE(valid_ifname(nullptr));
    EXPECT_FALSE(valid_iflabel(nullptr));
}

TEST(NetifText, AddressesAndMasks) {
    struct {
        const char *text;
        bool addr;
        int prefix;
    } cases[] = {
        {"192.168.1.1", true, -1},  {"0.0.0.0", true, 0},         {"255.255.255.255", true, 32},
        {"255.255.255.0", true, 24}, {"255.0.0.0", true, 8},      {"255.255.255.254", true, 31},
        {"255.0.255.0", true, -1},   {"0.255.255.255", true, -1}, {"999.1.1.1", false, -1},
        {"1.2.3", false, -1},        {"1.2.3.4.5", false, -1},    {"1.2.3.4 ", false, -1},
        {" 1.2.3.4", false, -1},     {"1.2.3.x", false, -1},      {"", false, -1},
        {"1..2.3", false, -1},       {"0001.2.3.4", false, -1},   {"1.2.3.4\n6.6.6.6", false, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(valid_ipv4(c.text), c.addr) << c.text;
        EXPECT_EQ(mask_to_prefix(c.text), c.prefix) << c.text;
        EXPECT_EQ(valid_ipv4_mask(c.text), c.prefix >= 0) << c.text;
    }
    // The inverse direction: 24 gives back the mask that the table above turned into 24. 0 and 32
    // are the ends of the range, and a prefix outside it gives an empty string rather than a
    // clamped mask.
    EXPECT_EQ(prefix_to_mask(24), "255.255.255.0");
    EXPECT_EQ(prefix_to_mask(0), "0.0.0.0");
    EXPECT_EQ(prefix_to_mask(32), "255.255.255.255");
    EXPECT_EQ(prefix_to_mask(33), "");
    EXPECT_EQ(prefix_to_mask(-1), "");
}

TEST(NetifText, MacArithmetic) {
    // The sum is taken over the whole 48-bit address, so a carry moves into the next octet: 44:ff
    // plus 1 is 45:00. It wraps at both ends, from all ones to all zeros and back. Output is
    // uppercase with colons whatever the input used; dashes are accepted, but not mixed with
    // colons.
    struct {
        const char *mac;
        int n;
        const char *out;
    } cases[] = {
        {"00:11:22:33:44:55", 1, "00:11:22:33:44:56"},
        {"00:11:22:33:44:ff", 1, "00:11:22:33:45:00"},
        {"00:11:22:33:44:00", -1, "00:11:22:33:43:FF"},
        {"aa:bb:cc:dd:ee:ff", 0, "AA:BB:CC:DD:EE:FF"},
        {"ff:ff:ff:ff:ff:ff", 1, "00:00:00:00:00:00"},
        {"00:00:00:00:00:00", -1, "FF:FF:FF:FF:FF:FF"},
        {"00-11-22-33-44-55", 2, "00:11:22:33:44:57"},
        {"zz:zz", 1, ""},
        {"00:11:22:33:44", 1, ""},
        {"00:11:22:33:44:555", 1, ""},
        {"00:11-22:33:44:55", 1, ""},
        {"", 1, ""},
    };
    for (auto &c : cases) {
        EXPECT_EQ(mac_add(c.mac, c.n), c.out) << c.mac << " " << c.n;
        // The expected output doubles as the validity column: an empty string marks malformed
        // input, which valid_mac must reject too. The all-zero and all-ones addresses are well
        // formed here, though set_hwaddr refuses all zeros.
        EXPECT_EQ(valid_mac(c.mac), *c.out != 0) << c.mac;
    }
    EXPECT_EQ(mac_add(nullptr, 1), "");
}

// ---- Interfaces -------------------------------------------------------------------

class NetifLink : public ::testing::Test {
protected:
    // Leaves four links, all down: ixp0, ixp1 and their peers ixp0p and ixp1p. A failed ASSERT
    // inside veth returns only from veth, but gtest skips the test body once SetUp has recorded a
    // fatal failure. No teardown is needed because the namespace is the test's own.
    void SetUp() override {
        veth("ixp0");
        veth("ixp1");
    }
};

TEST_F(NetifLink, UpDownAndAddresses) {
    EXPECT_TRUE(ifexists("ixp0"));
    EXPECT_FALSE(ifexists("nosuch0"));
    // A name with shell characters is simply absent, not an error of another kind.
    EXPECT_FALSE(ifexists("br0;ls"));
    ASSERT_EQ(ifconfig("ixp0", IFUP, "10.1.2.3", "255.255.255.0"), 0);
    EXPECT_TRUE(link_up("ixp0"));
    EXPECT_EQ(addrs_of("ixp0"), "10.1.2.3/24");
    EXPECT_EQ(jq("ip -j -4 addr show dev ixp0", ".[0].addr_info[0].broadcast"), "\"10.1.2.255\"");
    EXPECT_EQ(get_ipv4addr("ixp0"), "10.1.2.3");
    EXPECT_EQ(get_ipv4mask("ixp0"), "255.255.255.0");
    EXPECT_EQ(get_ipfrominterface("ixp0"), "10.1.2.3/24");

    // A new address replaces the primary one, as ifconfig does.
    ASSERT_EQ(ifconfig("ixp0", IFUP, "10.9.0.1", "255.255.0.0"), 0);
    EXPECT_EQ(addrs_of("ixp0"), "10.9.0.1/16");
    // No mask: the classful one.
    ASSERT_EQ(ifconfig("ixp0", IFUP, "10.9.0.2", nullptr), 0);
    // 10.x.x.x is class A, hence /8. The /16 of the address being replaced is not carried over.
    EXPECT_EQ(addrs_of("ixp0"), "10.9.0.2/8");

    // Flags only keep the address; down keeps it too.
    ASSERT_EQ(ifconfig("ixp0", 0, nullptr, nullptr), 0);
    // Flags without IFUP take the link down, so a caller that only wants to change an address on a
    // running interface has to pass IFUP again.
    EXPECT_FALSE(link_up("ixp0"));
    EXPECT_EQ(addrs_of("ixp0"), "10.9.0.2/8");

    // 0.0.0.0 removes every IPv4 address, aliases included.
    ASSERT_EQ(run({"ip", "addr", "add", "10.5.5.5/24", "dev", "ixp0", "label", "ixp0:0"}).status, 0);
    ASSERT_EQ(ifconfig("ixp0", IFUP, "0.0.0.0", nullptr), 0);
    EXPECT_EQ(addrs_of("ixp0"), "");
    EXPECT_TRUE(link_up("ixp0"));
    EXPECT_EQ(get_ipfrominterface("ixp0"), "");
}

TEST_F(NetifLink, BadInputChangesNothing) {
    ASSERT_EQ(ifconfig("ixp0", IFUP, "10.1.2.3", "255.255.255.0"), 0);
    // An empty address is an error, unlike a null one, which means "leave the address alone" and
    // is used that way to change flags only.
    struct {
        const char *name, *addr, *mask;
    } cases[] = {
        {"ixp0", "999.1.1.1", "255.255.255.0"},
        {"ixp0", "10.1.2.4", "255.0.255.0"},
        {"ixp0", "10.1.2.4", "255.x"},
        {"ixp0", "", nullptr},
        {"ixp0;reboot", "10.1.2.4", "255.255.255.0"},
        {"averyveryverylongname", "10.1.2.4", "255.255.255.0"},
        {"nosuch0", "10.1.2.4", "255.255.255.0"},
        {nullptr, "10.1.2.4", "255.255.255.0"},
    };
    for (auto &c : cases) {
        // Cleared for each case so that a nonzero value afterwards comes from this call and not
        // from an earlier failure.
        errno = 0;
        EXPECT_EQ(ifconfig(c.name, IFUP, c.addr, c.mask), -1) << (c.name ? c.name : "(null)") << " " << c.addr;
        EXPECT_NE(errno, 0);
    }
    EXPECT_EQ(addrs_of("ixp0"), "10.1.2.3/24");
    // The MTU is refused on both sides: IPv4 needs at least 68 bytes, and 70000 is beyond the
    // 65535 an IP packet can hold.
    EXPECT_EQ(set_mtu("ixp0", 20), -1);
    EXPECT_EQ(set_mtu("ixp0", 70000), -1);
    EXPECT_EQ(set_txqueuelen("ixp0", -1), -1);
    EXPECT_EQ(set_hwaddr("ixp0", "zz:zz"), -1);
    // Well-formed text is not enough for an interface address: all zeros is refused, and so is a
    // set lowest bit in the first octet, which marks a group address. The 02 used in the next test
    // has that bit clear.
    EXPECT_EQ(set_hwaddr("ixp0", "00:00:00:00:00:00"), -1);
    EXPECT_EQ(set_hwaddr("ixp0", "01:00:5e:00:00:01"), -1);  // multicast
    EXPECT_EQ(addr_add("ixp0", "10.0.0.1", 33), -1);
    EXPECT_EQ(addr_add("ixp0", "10.0.0.1", 24, "ixp1:0"), -1);  // label of another interface
    EXPECT_EQ(addr_del_label("bad label"), -1);
    EXPECT_EQ(get_hwaddr("nosuch0"), "");
    EXPECT_EQ(get_mtu("nosuch0"), -1);
}

TEST_F(NetifLink, MtuQueueMacPromisc) {
    ASSERT_EQ(set_mtu("ixp0", 1400), 0);
    ASSERT_EQ(set_txqueuelen("ixp0", 321), 0);
    ASSERT_EQ(set_hwaddr("ixp0", "02:aa:bb:cc:dd:01"), 0);
    EXPECT_EQ(jq("ip -j link show dev ixp0", ".[0] | [.mtu, .txqlen, .address]"), "[1400,321,\"02:aa:bb:cc:dd:01\"]");
    EXPECT_EQ(get_mtu("ixp0"), 1400);
    EXPECT_EQ(get_txqueuelen("ixp0"), 321);
    // The kernel's text is lowercase, as ip shows it above; get_hwaddr returns uppercase like
    // mac_add, so comparing it with other MAC text has to allow for case.
    EXPECT_EQ(get_hwaddr("ixp0"), "02:AA:BB:CC:DD:01");

    // A MAC change on an interface that is up.
    ASSERT_EQ(ifconfig("ixp0", IFUP, nullptr, nullptr), 0);
    ASSERT_EQ(set_hwaddr("ixp0", "02:aa:bb:cc:dd:02"), 0);
    EXPECT_EQ(mac_of("ixp0"), "\"02:aa:bb:cc:dd:02\"");
    // The link must be up again when set_hwaddr returns, even if the change needs it down for a
    // moment.
    EXPECT_TRUE(link_up("ixp0"));

    // Promiscuous mode survives up and down.
    ASSERT_EQ(set_promisc("ixp0", true), 0);
    ASSERT_EQ(ifconfig("ixp0", 0, nullptr, nullptr), 0);
    ASSERT_EQ(ifconfig("ixp0", IFUP, nullptr, nullptr), 0);
    // The kernel keeps promiscuity as a counter, not a flag. Exactly 1 shows that the down and up
    // cycle neither dropped the request nor counted it twice, so one call with false brings it
    // back to 0.
    EXPECT_EQ(jq("ip -j -d link show dev ixp0", ".[0].promiscuity"), "1");
    ASSERT_EQ(set_promisc("ixp0", false), 0);
    EXPECT_EQ(jq("ip -j -d link show dev ixp0", ".[0].promiscuity"), "0");

    // Matching is by name prefix, so the peers count as well.
    EXPECT_EQ(getifcount("ixp"), 4);  // ixp0 ixp0p ixp1 ixp1p
    EXPECT_EQ(getifcount("nosuch"), 0);
}

TEST_F(NetifLink, AliasesGoByLabel) {
    // The three addresses lie in different /24 networks, so none is a secondary of another and
    // deleting one cannot take others with it.
    ASSERT_EQ(addr_add("ixp0", "10.1.1.1", 24), 0);
    ASSERT_EQ(addr_add("ixp0", "10.5.5.5", 24, "ixp0:0"), 0);
    ASSERT_EQ(addr_add("ixp0", "10.6.6.6", 24, "ixp0:1"), 0);
    auto list = addr_list("ixp0");
    // Fatal because list[1] is read next; entries are expected in the order they were added.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].label, "ixp0:0");
    EXPECT_EQ(list[1].broadcast, "10.5.5.255");
    // The result is the number of addresses removed, so a label that matches nothing gives 0
    // below, not -1.
    EXPECT_EQ(addr_del_label("ixp0:0"), 1);
    EXPECT_EQ(addrs_of("ixp0"), "10.1.1.1/24 10.6.6.6/24");
    EXPECT_EQ(addr_del_label("ixp0:0"), 0);
    ASSERT_EQ(addr_del("ixp0", "10.6.6.6", 24), 0);
    EXPECT_EQ(addrs_of("ixp0"), "10.1.1.1/24");
    ASSERT_EQ(addr_flush("ixp0"), 0);
    EXPECT_EQ(addrs_of("ixp0"), "");
}

// ---- Bridges --------------------------------------------------------------------------

TEST_F(NetifLink, BridgeLifecycle) {
    ASSERT_EQ(br_add_bridge("br0"), 0);
    // Adding is idempotent, whereas deleting a bridge that is gone fails, as the end of this test
    // shows.
    EXPECT_EQ(br_add_bridge("br0"), 0);  // already there
    EXPECT_TRUE(isbridge("br0"));
    EXPECT_FALSE(isbridge("ixp0"));
    // STP goes on first because the limits on the forward delay checked below apply only while it
    // is on.
    ASSERT_EQ(br_set_stp_state("br0", 1), 0);
    ASSERT_EQ(br_set_bridge_max_age("br0", 12), 0);
    ASSERT_EQ(br_set_bridge_forward_delay("br0", 4), 0);
    ASSERT_EQ(br_set_bridge_prio("br0", 4096), 0);
    // The setters take seconds but the kernel reports hundredths: 12 becomes 1200 and 4 becomes
    // 400. The priority is passed through unscaled.
    EXPECT_EQ(jq("ip -j -d link show br0", ".[0].linkinfo.info_data | [.stp_state, .max_age, .forward_delay, .priority]"),
              "[1,1200,400,4096]");
    // The kernel refuses a forward delay outside 2..30 s with STP on.
    EXPECT_EQ(br_set_bridge_forward_delay("br0", 1), -1);
    EXPECT_EQ(br_set_bridge_max_age("br0", -3), -1);

    ASSERT_EQ(br_add_interface("br0", "ixp0"), 0);
    // Adding a port to the bridge it already belongs to succeeds too, so setup code can be
    // repeated.
    EXPECT_EQ(br_add_interface("br0", "ixp0"), 0);
    ASSERT_EQ(br_add_interface("br0", "ixp1"), 0);
    EXPECT_EQ(master_of("ixp0"), "\"br0\"");
    EXPECT_EQ(bridge_of("ixp0"), "br0");
    EXPECT_EQ(br_ports("br0"), (std::vector<std::string>{"ixp0", "ixp1"}));
    ASSERT_EQ(br_set_port_prio("br0", "ixp0", 5), 0);
    ASSERT_EQ(br_set_path_cost("br0", "ixp0", 77), 0);
    ASSERT_EQ(br_set_port_hairpin("br0", "ixp0", 1), 0);
    EXPECT_EQ(br_set_port_stp("br0", "ixp0", 0), 0);
    EXPECT_EQ(jq("bridge -j -d link show dev ixp0", ".[0] | [.priority, .cost, .hairpin]"), "[5,77,true]");
    // Port setters check the membership and not just the port: ixp0 is a bridge port, but naming
    // br1 must fail without touching its settings in br0.
    EXPECT_EQ(br_set_port_prio("br1", "ixp0", 5), -1);  // not its bridge
    EXPECT_EQ(br_set_port_stp("br1", "ixp0", 0), -1);

    ASSERT_EQ(br_del_interface("br0", "ixp1"), 0);
    // master_of keeps jq's JSON quotes, so "no master" is a pair of quote characters, while
    // bridge_of gives a plain empty string.
    EXPECT_EQ(master_of("ixp1"), "\"\"");
    EXPECT_EQ(bridge_of("ixp1"), "");
    // Deletion is tried on a bridge that is up and still holds ixp0. The kernel's bridge ioctl
    // refuses to remove one that is up, so br_del_bridge has to deal with that itself.
    ASSERT_EQ(ifconfig("br0", IFUP, nullptr, nullptr), 0);
    ASSERT_EQ(br_del_bridge("br0"), 0);
    EXPECT_FALSE(has_link("br0"));
    EXPECT_EQ(master_of("ixp0"), "\"\"");
    EXPECT_EQ(br_del_bridge("br0"), -1);
    EXPECT_EQ(br_del_bridge("ixp0"), -1);  // not a bridge: left alone
    EXPECT_TRUE(has_link("ixp0"));
    EXPECT_EQ(br_add_bridge("averyveryverylongbr"), -1);
    EXPECT_EQ(br_add_interface("br0", "nosuch0"), -1);
}

// ---- Routes and rules -------------------------------------------------------------------

class NetifRoutes : public NetifLink {
protected:
    void SetUp() override {
        NetifLink::SetUp();
        ASSERT_EQ(ifconfig("ixp0", IFUP, "192.168.1.1", "255.255.255.0"), 0);
        ASSERT_EQ(ifconfig("ixp1", IFUP, "10.0.0.2", "255.255.255.0"), 0);
        ASSERT_EQ(run({"ip", "link", "set", "ixp0p", "up"}).status, 0);
        ASSERT_EQ(run({"ip", "link", "set", "ixp1p", "up"}).status, 0);
    }
    static std::string routes(const std::string &filter) {
        // Keys that ip leaves out become null, which is how a route without a gateway or with
        // metric 0 appears in the expected text.
        return jq("ip -j route show " + filter, "[.[] | [.dst, .gateway, .dev, .metric]]");
    }
};

TEST_F(NetifRoutes, AddDeleteDefault) {
    ASSERT_EQ(route_add("ixp0", 0, "0.0.0.0", "192.168.1.254", "0.0.0.0"), 0);
    EXPECT_EQ(route_add("ixp0", 0, "0.0.0.0", "192.168.1.254", "0.0.0.0"), -1);
    // Read straight after the failing call, before another call can overwrite errno. The clash is
    // on destination and metric, which is why the next default route, with metric 3, is accepted.
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(route_add(nullptr, 3, "0.0.0.0", "10.0.0.1", "0.0.0.0"), 0);
    EXPECT_EQ(routes("default"), "[[\"default\",\"192.168.1.254\",\"ixp0\",null],[\"default\",\"10.0.0.1\",\"ixp1\",3]]");
    ASSERT_EQ(route_add("ixp1", 0, "172.16.0.0", "10.0.0.1", "255.240.0.0"), 0);
    ASSERT_EQ(route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0"), 0);
    EXPECT_EQ(routes("172.16.0.0/12"), "[[\"172.16.0.0/12\",\"10.0.0.1\",\"ixp1\",null]]");
    EXPECT_EQ(routes("table main 127.0.0.0/8"), "[[\"127.0.0.0/8\",null,\"lo\",null]]");
    auto list = route_list();
    bool found = false;
    for (auto &r : list)
        if (r.dst == "172.16.0.0" && r.prefixlen == 12 && r.gw == "10.0.0.1" && r.dev == "ixp1") found = true;
    EXPECT_TRUE(found);

    // Bad input: nothing is added or deleted.
    EXPECT_EQ(route_add("ixp1", 0, "172.16.0.1", "10.0.0.1", "255.240.0.0"), -1);  // host bits
    EXPECT_EQ(route_add("ixp1", 0, "172.16.0.0", "10.0.0.1", "255.0.255.0"), -1);
    EXPECT_EQ(route_add("ixp1", 0, "172.16.0.0", "", "255.240.0.0"), -1);  // same destination and metric
    EXPECT_EQ(route_add("bad name", 0, "10.8.0.0", nullptr, "255.255.0.0"), -1);
    // An unreadable gateway fails the call instead of being ignored; otherwise a default route
    // would be deleted here and the count of 2 below would be short.
    EXPECT_EQ(route_del(nullptr, 0, "0.0.0.0", "bad", "0.0.0.0"), -1);

    ASSERT_EQ(route_del("ixp1", 0, "172.16.0.0", nullptr, "255.240.0.0"), 0);
    EXPECT_EQ(route_del("ixp1", 0, "172.16.0.0", nullptr, "255.240.0.0"), -1);
    EXPECT_EQ(errno, ESRCH);
    // Removes default routes until none is left and returns how many there were: the one on ixp0
    // with metric 0 and the one on ixp1 with metric 3.
    EXPECT_EQ(route_del_default(), 2);
    EXPECT_EQ(routes("default"), "[]");
    EXPECT_EQ(route_del_default(), 0);
}

TEST_F(NetifRoutes, FullFormAndReplace) {
    route_spec r;
    r.dst = "172.16.0.0";
    r.prefixlen = 12;
    r.gw = "192.168.1.2";
    r.dev = "ixp0";
    r.metric = 5;
    // The kernel accepts a preferred source only if it is a local address; this is the one SetUp
    // gave ixp0.
    r.src = "192.168.1.1";
    r.table = 100;
    r.mtu = 1400;
    r.advmss = 1360;
    ASSERT_EQ(route_add_spec(r), 0);
    EXPECT_EQ(jq("ip -j route show table 100", ".[0] | [.dst, .gateway, .dev, .metric, .prefsrc, .metrics]"),
              "[\"172.16.0.0/12\",\"192.168.1.2\",\"ixp0\",5,\"192.168.1.1\",[{\"mtu\":1400,\"advmss\":1360}]]");
    route_spec s;
    s.dst = "10.0.0.0";
    s.prefixlen = 8;
    s.scope = rt_scope_id("link");
    s.dev = "ixp0";
    ASSERT_EQ(route_add_spec(s), 0);
    EXPECT_EQ(jq("ip -j route show 10.0.0.0/8", ".[0] | [.dev, .scope]"), "[\"ixp0\",\"link\"]");

    // Replace keeps one default route; a refused replacement keeps the old one.
    route_spec d;
    // Only the gateway is filled in; the defaults of route_spec make this a default route in the
    // main table.
    d.gw = "192.168.1.254";
    ASSERT_EQ(route_replace_spec(d), 0);
    d.gw = "10.0.0.1";
    ASSERT_EQ(route_replace_spec(d), 0);
    d.gw = "172.31.0.1";  // not reachable
    EXPECT_EQ(route_replace_spec(d), -1);
    EXPECT_EQ(routes("default"), "[[\"default\",\"10.0.0.1\",\"ixp1\",null]]");

    // Names and decimal numbers are both accepted, with -1 for unknown names. Table and scope
    // numbers are separate spaces, so 254 can mean main in one and host in the other.
    EXPECT_EQ(rt_table_id("main"), 254);
    EXPECT_EQ(rt_table_id("100"), 100);
    EXPECT_EQ(rt_table_id("no such table"), -1);
    EXPECT_EQ(rt_scope_id("host"), 254);
    EXPECT_EQ(rt_scope_id("sideways"), -1);
}

// A rule selector from ip's words.
rule_spec rule(const std::map<std::string, std::string> &words) {
    // Values are copied as text without checks, so malformed ones reach rule_add, which is what
    // the bad cases rely on.
    rule_spec r;
    std::map<std::string, std::string rule_spec::*> members = {
        {"from", &rule_spec::from},       {"to", &rule_spec::to},           {"priority", &rule_spec::priority},
        {"tos", &rule_spec::tos},         {"fwmark", &rule_spec::fwmark},   {"realms", &rule_spec::realms},
        {"table", &rule_spec::table},     {"iif", &rule_spec::iif},         {"oif", &rule_spec::oif},
        {"nat", &rule_spec::nat},         {"type", &rule_spec::type},       {"ipproto", &rule_spec::ipproto},
        {"sport", &rule_spec::sport},     {"dport", &rule_spec::dport},
        {"suppress_prefixlength", &rule_spec::suppress_prefixlength}};
    for (auto &[k, v] : words) {
        // "not" is a flag whose value is ignored. Any other word must be in the table: at() throws
        // on a misspelled one, so a typo fails the test rather than building a weaker rule.
        if (k == "not") r.invert = true;
        else r.*(members.at(k)) = v;
    }
    return r;
}

TEST_F(NetifRoutes, PolicyRules) {
    // The filter picks the new rule out of the full list by a value unique to it, then prints the
    // fields to compare. The first case names no table and expects main.
    struct {
        rule_spec rule;
        const char *filter, *expect;
    } cases[] = {
        {rule({{"from", "10.1.0.0/16"}, {"to", "10.2.0.0/16"}}), "select(.src == \"10.1.0.0\") | [.src, .srclen, .dst, .dstlen, .table]",
         "[\"10.1.0.0\",16,\"10.2.0.0\",16,\"main\"]"},
        {rule({{"not", ""}, {"from", "10.3.0.0/16"}, {"table", "100"}}), "select(.src == \"10.3.0.0\") | [has(\"not\"), .table]",
         "[true,\"100\"]"},
        {rule({{"priority", "777"}, {"fwmark", "0x10/0xff"}, {"table", "101"}}), "select(.priority == 777) | [.fwmark, .fwmask, .table]",
         "[\"0x10\",\"0xff\",\"101\"]"},
        {rule({{"from", "10.9.0.0/16"}, {"iif", "ixp0"}, {"oif", "ixp1"}, {"type", "prohibit"}}),
         "select(.src == \"10.9.0.0\") | [.iif, .oif, .action]", "[\"ixp0\",\"ixp1\",\"prohibit\"]"},
        {rule({{"from", "10.8.0.0/16"}, {"ipproto", "tcp"}, {"sport", "80"}, {"dport", "1000-2000"}}),
         "select(.src == \"10.8.0.0\") | [.ipproto, .sport, .dport_start, .dport_end]", "[\"tcp\",80,1000,2000]"},
        {rule({{"to", "10.7.0.0/16"}, {"tos", "0x10"}, {"table", "main"}, {"suppress_prefixlength", "0"}}),
         "select(.dst == \"10.7.0.0\") | [.tos, .suppress_prefixlen]", "[\"0x10\",0]"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(rule_add(c.rule), 0) << c.filter << " " << std::strerror(errno);
        EXPECT_EQ(jq("ip -j rule show", std::string(".[] | ") + c.filter), c.expect) << c.filter;
        ASSERT_EQ(rule_del(c.rule), 0);
        // The second deletion must fail, which shows that the first removed the rule and that
        // rule_add had created only one.
        EXPECT_EQ(rule_del(c.rule), -1);
    }
    EXPECT_EQ(jq("ip -j rule show", "length"), "3");  // local, main, default only

    // One fault per rule: a prefix above 32, an unknown table name, a port range running
    // backwards, a negative priority and so on.
    rule_spec bad[] = {
        rule({{"from", "10.1.0.0/33"}}), rule({{"from", "x"}}),          rule({{"table", "no-such"}}), rule({{"fwmark", "0x10/zz"}}),
        rule({{"type", "nat66"}}),       rule({{"ipproto", "tcp6"}}),    rule({{"sport", "90-80"}}),   rule({{"iif", "bad name"}}),
        rule({{"priority", "-1"}}),      rule({{"nat", "1.2.3.4.5"}}),   rule({{"realms", "x/y/z"}}),
    };
    for (auto &b : bad) {
        errno = 0;
        EXPECT_EQ(rule_add(b), -1);
        // EINVAL in particular, so bad text is told apart from errors such as a duplicate or
        // missing rule.
        EXPECT_EQ(errno, EINVAL);
    }
    // Still the three built-in rules: a refused rule must not be added in part, without the
    // selector that was wrong.
    EXPECT_EQ(jq("ip -j rule show", "length"), "3");
}
