// service lan start / stop against the kernel of the test's own namespace:
// veths stand for the board's ports; gratarp and event are recording stubs,
// the wireless calls are not built yet and only say so.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lan/hosts.h"
#include "lan/net_helpers.h"
#include "platform/netif.h"
#include "wan/wan_routines.h"

using namespace lan_test;

namespace {

// The store of the LAN checks: a board other than 10511, a DHCP WAN.
const std::map<std::string, std::string> BASE_KEYS = {
    {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"lan_hwaddr", "02:00:00:00:00:01"},
    {"wan_proto", "dhcp"},         {"wan_ifname2", ""},              {"lan_gateway", "0.0.0.0"},
    {"wan_gateway", "0.0.0.0"},
};

class Lan : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *p : {"ixp0", "ixp1", "eth0"}) {
            veth(p);
            // A veth has carrier only while both of its ends are up, so the peer is raised first
            // to let the port behave like one with a cable plugged in.
            ASSERT_EQ(run({"ip", "link", "set", std::string(p) + "p", "up"}).status, 0);
        }
        // The stubs have to stand before the first start, as the tests later compare the exact
        // list of recorded calls.
        stub("/usr/local/sbin/gratarp");
        stub("/usr/local/sbin/event");
        set_keys(BASE_KEYS);
    }
    Result lan(const char *op) { return service({"lan", op}); }
};

// What a start builds, in a form that depends neither on interface indexes
// nor on how soon the kernel sees carrier.
std::string lan_state() {
    std::string s;
    // Reduces the flag list to two booleans: ["BROADCAST","UP","LOWER_UP"] gives true for UP and
    // false for PROMISC. LOWER_UP, which follows carrier, drops out, so the moment of reading does
    // not matter.
    const std::string admin = "(.flags | [index([\"UP\"]) != null, index([\"PROMISC\"]) != null])";
    s += jq("ip -j -d link show br0",
            ".[0] | [.address, " + admin + ", (.linkinfo.info_data | .stp_state, .max_age, .forward_delay)]");
    s += jq("bridge -j link", "[.[] | [.ifname, .master]] | sort");
    // Sorted by name, because the kernel lists links by index and a bridge made again moves to
    // another place in that order.
    s += jq("ip -j link", "[.[] | [.ifname, .master, .mtu, .txqlen, .address, " + admin + "]] | sort");
    s += jq("ip -j -4 addr", "[.[] | .ifname as $i | .addr_info[] | [$i, .local, .prefixlen, .label]] | sort");
    // All tables are read, so the local and broadcast routes that the kernel adds for an address
    // are compared too, not only those in the main table.
    s += jq("ip -4 -j route show table all", "[.[] | [.dst, .gateway, .dev, .table, .metric]] | sort");
    s += slurp(HOSTS_FILE);
    return s;
}

}  // namespace

TEST_F(Lan, StartBuildsTheBridge) {
    // One setting for each of two ports: the checks below show that the MTU reaches ixp0 alone and
    // the queue length eth0 alone.
    set_keys({{"ixp0_mtu", "1400"}, {"eth0_txq", "200"}});
    Result r = lan("start");
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(master_of("ixp0"), "\"br0\"");
    EXPECT_EQ(master_of("eth0"), "\"br0\"");
    EXPECT_EQ(master_of("ixp1"), "\"\"");
    EXPECT_EQ(jq("bridge -j link", "[.[] | select(.master == \"br0\") | .ifname] | sort"), "[\"eth0\",\"ixp0\"]");
    EXPECT_EQ(addrs_of("br0"), "192.168.1.1/24");
    EXPECT_EQ(mac_of("br0"), "\"02:00:00:00:00:01\"");
    EXPECT_TRUE(link_up("br0"));
    EXPECT_TRUE(link_up("ixp0"));
    // Spanning tree is off and the timers stand at 20 s and 15 s, in hundredths. Promiscuity is a
    // counter, so it is compared with 0 and not with an exact number.
    EXPECT_EQ(jq("ip -j -d link show br0", ".[0] | [.promiscuity > 0, (.linkinfo.info_data | .stp_state, .max_age, .forward_delay)]"),
              "[true,0,2000,1500]");
    EXPECT_EQ(jq("ip -j link show ixp0", ".[0].mtu"), "1400");
    EXPECT_EQ(jq("ip -j link show eth0", ".[0] | [.mtu, .txqlen]"), "[1500,200]");

    EXPECT_EQ(key("lan_ifname"), "br0");
    EXPECT_EQ(key("wan_ifname"), "ixp1");
    EXPECT_EQ(key("wan_ifnames"), "ixp1");
    // The stored list names ports that this namespace lacks, such as eth1. They stay in the list
    // although the start passes over them.
    EXPECT_EQ(key("lan_ifnames"), "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm");
    EXPECT_EQ(key("sta_ifname"), "");
    EXPECT_EQ(key("lan_hwaddr"), "02:00:00:00:00:01");
    EXPECT_FALSE(key("et0macaddr").empty());  // taken from ixp0

    // The start's own trace tells the decisions apart: ixp0 is checked and joined, ixp1 is checked
    // but not joined because it is the WAN port, and the absent eth1 is not even checked.
    EXPECT_NE(r.err.find("check ixp0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("name=[ixp0] lan_ifname=[br0]\n"), std::string::npos);
    EXPECT_NE(r.err.find("check ixp1\n"), std::string::npos);
    EXPECT_EQ(r.err.find("name=[ixp1]"), std::string::npos);
    EXPECT_EQ(r.err.find("check eth1"), std::string::npos);

    // 0 keeps frames that are merely bridged between LAN ports out of the iptables and arptables
    // rules.
    EXPECT_EQ(slurp("/proc/sys/net/bridge/bridge-nf-call-iptables"), "0\n");
    EXPECT_EQ(slurp("/proc/sys/net/bridge/bridge-nf-call-arptables"), "0\n");
    EXPECT_EQ(jq("ip -j route show default", "length"), "0");
    EXPECT_EQ(jq("ip -j route show table main dev lo", "[.[].dst]"), "[\"127.0.0.0/8\"]");
    EXPECT_EQ(jq("ip -j route show dev br0", "[.[].dst]"), "[\"192.168.1.0/24\"]");
    EXPECT_EQ(stub_calls("gratarp"), (std::vector<std::string>{"gratarp br0"}));
    EXPECT_EQ(slurp(HOSTS_FILE), "127.0.0.1\tlocalhost\n");
    EXPECT_EQ(mode_of(HOSTS_FILE), 0644u);
}

// From the factory defaults alone: start, stop, start.
TEST_F(Lan, DefaultStore) {
    // Drops the keys that SetUp stored, so everything the start reads comes from the restored
    // defaults.
    ASSERT_EQ(nvram_clear(), 0);
    ASSERT_EQ(service({"restore_defaults", "start"}).status, 0);
    ASSERT_FALSE(key("lan_ipaddr").empty());
    Result r = lan("start");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string wan = key("wan_ifname2");
    EXPECT_EQ(key("wan_ifname"), wan);
    EXPECT_EQ(jq("bridge -j link", "[.[] | select(.master == \"br0\") | .ifname] | sort"), "[\"eth0\",\"ixp0\"]");
    EXPECT_EQ(master_of(wan), "\"\"");
    const std::string prefix = std::to_string(mask_to_prefix(key("lan_netmask").c_str()));
    EXPECT_EQ(addrs_of("br0"), key("lan_ipaddr") + "/" + prefix);
    // No MAC configured: the bridge keeps its own and the store learns it.
    EXPECT_EQ(get_hwaddr("br0"), key("lan_hwaddr"));
    EXPECT_EQ(jq("ip -j -d link show br0", ".[0].linkinfo.info_data | [.stp_state, .max_age, .forward_delay]"),
              "[" + key("lan_stp") + ",2000,1500]");
    EXPECT_EQ(jq("ip -4 -j route show table main", "[.[] | [.dst, .dev]] | sort"),
              "[[\"127.0.0.0/8\",\"lo\"],[\"192.168.1.0/24\",\"br0\"]]");
    EXPECT_EQ(slurp(HOSTS_FILE), "127.0.0.1\tlocalhost\n" + key("lan_ipaddr") + "\t" + key("router_name") + "\n");
    std::string once = lan_state();

    ASSERT_EQ(lan("stop").status, 0);
    EXPECT_FALSE(has_link("br0"));
    EXPECT_EQ(jq("ip -4 -j route show table main", "[.[] | .dev] | unique"), "[\"lo\"]");
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(lan_state(), once);
}

// Without a raw socket (no CAP_NET_RAW) only the kernel settings are written.
TEST_F(Lan, NoRawSocketChangesNothing) {
    // Removed so that the check below can tell whether the start got as far as storing its port
    // list.
    nvram_unset("lan_ifnames");
    // Removing the capability from the bounding set takes it from the program that setpriv
    // executes, even when that runs as root.
    Result r = run({"setpriv", "--bounding-set", "-net_raw", "/sbin/service", "lan", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has_link("br0"));
    EXPECT_FALSE(link_up("ixp0"));
    EXPECT_FALSE(nvram_exists("lan_ifnames"));
    EXPECT_FALSE(exists(HOSTS_FILE));
    EXPECT_TRUE(stub_calls("gratarp").empty());
    // This setting is written before the raw socket is needed, so it is in place although no
    // bridge was built.
    EXPECT_EQ(slurp("/proc/sys/net/bridge/bridge-nf-call-iptables"), "0\n");
    EXPECT_GE(log_count("cannot open a raw socket"), 1);
}

TEST_F(Lan, StpAndTimersFromTheConfiguration) {
    // The two empty fields are priority and MTU. After them come a forward delay of 4 s and a max
    // age of 12 s, read back as 400 and 1200.
    set_keys({{"bridges", "br0>On>>>4>12"}});
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(jq("ip -j -d link show br0", ".[0].linkinfo.info_data | [.stp_state, .max_age, .forward_delay]"),
              "[1,1200,400]");
}

TEST_F(Lan, StopTakesItDownAndStartAgainGivesTheSameState) {
    // The WAN port is raised by hand beforehand, since otherwise the check that a stop leaves it
    // up would have nothing to show.
    ASSERT_EQ(run({"ip", "link", "set", "ixp1", "up"}).status, 0);
    ASSERT_EQ(lan("start").status, 0);
    std::string once = lan_state();
    // Guards the later comparisons: two states that both lack the bridge would be equal and prove
    // nothing.
    ASSERT_NE(once.find("br0"), std::string::npos);

    ASSERT_EQ(lan("stop").status, 0);
    EXPECT_FALSE(has_link("br0"));
    for (const char *p : {"ixp0", "eth0"}) {
        EXPECT_FALSE(link_up(p)) << p;
        EXPECT_EQ(master_of(p), "\"\"") << p;
    }
    EXPECT_TRUE(link_up("ixp1"));  // the WAN port is not the LAN's
    EXPECT_EQ(jq("ip -j route show dev lo", "[.[].dst]"), "[\"127.0.0.0/8\"]");

    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(lan_state(), once);
    // And a second start over a running LAN changes nothing either.
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(lan_state(), once);
}

// A station WAN (a veth named wlan0 stands in for the radio's interface) is
// in the port list but is the WAN side: neither a start nor a stop touches
// its address or takes it down.
TEST_F(Lan, StationWanKeepsItsAddressThroughStartAndStop) {
    veth("wlan0");
    ASSERT_EQ(run({"ip", "link", "set", "wlan0p", "up"}).status, 0);
    ASSERT_EQ(run({"ip", "addr", "add", "192.168.77.54/24", "dev", "wlan0"}).status, 0);
    ASSERT_EQ(run({"ip", "link", "set", "wlan0", "up"}).status, 0);
    // Station mode is what turns wlan0 into the WAN side. In access-point mode the same interface
    // would be joined to the bridge.
    set_keys({{"wlan0_mode", "sta"}, {"wlan0_net_mode", "mixed"}});
    for (const char *op : {"start", "stop", "start"}) {
        ASSERT_EQ(lan(op).status, 0) << op;
        EXPECT_EQ(addrs_of("wlan0"), "192.168.77.54/24") << op;
        EXPECT_TRUE(link_up("wlan0")) << op;
        EXPECT_EQ(master_of("wlan0"), "\"\"") << op;
    }
    // With a station WAN no wired port is the WAN, so the key is empty and the radio is stored
    // under sta_ifname instead.
    EXPECT_EQ(key("wan_ifname"), "");
}

TEST_F(Lan, AliasIsRemoved) {
    // The address carries the label eth0:0, the old form of an interface alias. A port that joins
    // the bridge must lose it, or the host would keep answering there.
    ASSERT_EQ(run({"ip", "addr", "add", "10.5.5.5/24", "dev", "eth0", "label", "eth0:0"}).status, 0);
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(addrs_of("eth0"), "");
    EXPECT_EQ(jq("ip -j -4 addr", "[.[].addr_info[] | select(.label == \"eth0:0\")] | length"), "0");
}

// ---- Port decisions ------------------------------------------------------------------

struct PortCase {
    // The name also becomes part of the test's name through the generator below, so it has to be
    // unique and made of letters and digits.
    const char *name;
    std::map<std::string, std::string> keys;
    const char *board;  // /etc/board/id, or null
    const char *wan_ifname;
    const char *lan_ifnames;
    std::vector<std::string> bridged, unbridged;
};

void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }

class LanPorts : public Lan, public ::testing::WithParamInterface<PortCase> {};

TEST_P(LanPorts, Decision) {
    const PortCase &c = GetParam();
    // The board is read during the start, so the file has to be written first. Null leaves it out,
    // and the rules of the default board apply.
    if (c.board) put("/etc/board/id", c.board);
    set_keys(c.keys);
    Result r = lan("start");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(key("wan_ifname"), c.wan_ifname);
    // Both keys must hold the same text, which is empty when no wired port serves as the WAN.
    EXPECT_EQ(key("wan_ifnames"), c.wan_ifname);
    EXPECT_EQ(key("lan_ifnames"), c.lan_ifnames);
    for (auto &p : c.bridged) EXPECT_EQ(master_of(p), "\"br0\"") << p;
    for (auto &p : c.unbridged) EXPECT_EQ(master_of(p), "\"\"") << p;
}

// Listed in the order in which the start stores it. The row for board 10511 spells out its own
// list because ixp1 is missing there.
const char *ALL_PORTS = "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";
// A disabled WAN gives ixp1 back to the LAN, and naming eth0 as the WAN swaps the two. An absent
// WAN port is still stored as the WAN. On board 10511 ixp0 is the WAN, and ixp1 stays out of the
// bridge although the interface exists.
INSTANTIATE_TEST_SUITE_P(
    Table, LanPorts,
    ::testing::Values(
        PortCase{"DefaultBoard", {}, nullptr, "ixp1", ALL_PORTS, {"ixp0", "eth0"}, {"ixp1"}},
        PortCase{"WanDisabled", {{"wan_proto", "disabled"}}, nullptr, "", ALL_PORTS, {"ixp0", "ixp1", "eth0"}, {}},
        PortCase{"SecondWanPort", {{"wan_ifname2", "eth0"}}, nullptr, "eth0", ALL_PORTS, {"ixp0", "ixp1"}, {"eth0"}},
        PortCase{"AbsentWanPort", {{"wan_ifname2", "eth1"}}, nullptr, "eth1", ALL_PORTS, {"ixp0", "ixp1", "eth0"}, {}},
        PortCase{"OnePortBoard", {}, "10511", "ixp0", "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm", {"eth0"},
                 {"ixp0", "ixp1"}},
        PortCase{"StationWan", {{"wlan0_mode", "sta"}}, nullptr, "", ALL_PORTS, {"ixp0", "ixp1", "eth0"}, {}},
        PortCase{"ClientBridge", {{"wlan0_mode", "wet"}}, nullptr, "", ALL_PORTS, {"ixp0", "ixp1", "eth0"}, {}},
        PortCase{"PortInAnotherBridgeEntry", {{"bridgesif", "br0>eth0"}}, nullptr, "ixp1", ALL_PORTS,
                 {"ixp0", "eth0"}, {"ixp1"}}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(Lan, StationWanStoresTheWanMac) {
    set_keys({{"wlan0_mode", "sta"}, {"et0macaddr", "00:11:22:33:44:55"}});
    ASSERT_EQ(lan("start").status, 0);
    char expect[32] = "";
    // The expected value comes from the same function the start is checked against, so the next
    // check rules out that both sides are merely empty.
    compute_wan_mac(expect);
    EXPECT_NE(std::string(expect), "");
    EXPECT_EQ(key("wan_hwaddr"), expect);
    EXPECT_EQ(key("sta_ifname"), "wlan0");
}

TEST_F(Lan, StationWanKeepsItsAddressAndIsNeverBridged) {
    veth("wlan0");
    run({"ip", "link", "set", "wlan0p", "up"});
    run({"ip", "link", "set", "wlan0", "up"});
    run({"ip", "addr", "add", "10.9.0.2/24", "dev", "wlan0"});
    // The kernel drops this route when the interface goes down or loses its address, so its
    // survival shows that the start did neither, not even for a moment.
    run({"ip", "route", "add", "10.70.0.0/16", "via", "10.9.0.1", "dev", "wlan0"});
    set_keys({{"wlan0_mode", "sta"}, {"wan_ifname", "wlan0"}});
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(addrs_of("wlan0"), "10.9.0.2/24");
    EXPECT_EQ(master_of("wlan0"), "\"\"");
    EXPECT_NE(run({"ip", "route", "show", "10.70.0.0/16"}).out.find("via 10.9.0.1 dev wlan0"), std::string::npos);
    EXPECT_TRUE(link_up("wlan0"));
    // A radio in access-point mode is still a LAN port.
    set_keys({{"wlan0_mode", "ap"}});
    // Only the mode changed, which shows that the decision is made anew at each start and that an
    // earlier station role leaves nothing behind.
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(master_of("wlan0"), "\"br0\"");
}

// ---- Unbridged port, default route ------------------------------------------------------

TEST_F(Lan, UnbridgedPortGetsItsOwnAddress) {
    // A port with its bridged key at 0 is set up as an interface of its own, with its own address,
    // mask and MAC, while the rest still join br0.
    set_keys({{"eth0_bridged", "0"}, {"eth0_ipaddr", "10.9.9.1"}, {"eth0_netmask", "255.255.255.0"},
              {"eth0_hwaddr", "02:00:00:00:00:99"}});
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(master_of("eth0"), "\"\"");
    EXPECT_EQ(addrs_of("eth0"), "10.9.9.1/24");
    EXPECT_EQ(mac_of("eth0"), "\"02:00:00:00:00:99\"");
    EXPECT_TRUE(link_up("eth0"));
    // The order matters in this comparison: the unbridged port is announced during the walk over
    // the ports, the bridge once it has its address.
    EXPECT_EQ(stub_calls("gratarp"), (std::vector<std::string>{"gratarp eth0", "gratarp br0"}));
    EXPECT_EQ(master_of("ixp0"), "\"br0\"");
}

TEST_F(Lan, DefaultRouteViaTheLanGateway) {
    set_keys({{"lan_gateway", "192.168.1.254"}});
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(jq("ip -j route show default", "[.[] | [.gateway, .dev]]"), "[[\"192.168.1.254\",\"br0\"]]");
    // The start over a running LAN must end with one default route, not a second copy and not
    // none.
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(jq("ip -j route show default", "[.[] | [.gateway, .dev]]"), "[[\"192.168.1.254\",\"br0\"]]");
}

// ---- Hosts file -----------------------------------------------------------------------

TEST_F(Lan, HostsFileReadByDnsmasq) {
    set_keys({{"router_name", "gw"}, {"lan_domain", "home"}});
    ASSERT_EQ(lan("start").status, 0);
    const std::string expect = "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.home\n";
    EXPECT_EQ(slurp(HOSTS_FILE), expect);
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(slurp(HOSTS_FILE), expect);  // rebuilt, not appended to

    // A real dnsmasq reads the file. It stays in the foreground so that the pid is the one to
    // signal, and it ignores /etc/hosts and upstream servers, so an answer can come only from the
    // file under test.
    pid_t dns = spawn({"dnsmasq", "--keep-in-foreground", "--port=53", "--listen-address=127.0.0.1",
                       "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts=/tmp/hosts",
                       "--pid-file=/tmp/dnsmasq-test.pid", "--user=root"});
    ASSERT_GT(dns, 0);
    std::string answer;
    // dnsmasq needs a moment before it listens, so the question is repeated up to 50 times with
    // 100 ms before each, about 5 s of pauses.
    for (int i = 0; i < 50 && answer.find("192.168.1.1") == std::string::npos; ++i) {
        usleep(100 * 1000);
        answer = run({"busybox", "nslookup", "gw.home", "127.0.0.1"}).out;
    }
    // The server is ended and reaped before the answer is checked, so a failed check leaves no
    // process holding port 53.
    kill(dns, SIGTERM);
    waitpid(dns, nullptr, 0);
    EXPECT_NE(answer.find("Address: 192.168.1.1"), std::string::npos) << answer;
}

TEST_F(Lan, HostsFileWithoutDomainAndByWanHostname) {
    set_keys({{"router_name", "gw"}, {"lan_domain", ""}});
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(slurp(HOSTS_FILE), "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n");
    // router_name is still "gw" in the store, so the new lines show that wan_hostname takes
    // precedence over it.
    set_keys({{"wan_hostname", "edge"}, {"lan_domain", "lan"}});
    write_hosts_file();
    EXPECT_EQ(slurp(HOSTS_FILE), "127.0.0.1\tlocalhost\n192.168.1.1\tedge\n192.168.1.1\tedge.lan\n");
}

TEST_F(Lan, HostEntriesAreAddedOnce) {
    set_keys({{"lan_domain", "home"}});
    write_hosts_file();
    // The last argument asks for the domain: true turns "nas" into "nas.home", false stores the
    // name as given. Repeating an entry returns 0 and adds no line.
    EXPECT_EQ(append_host_entry("nas", "192.168.1.5", true), 0);
    EXPECT_EQ(append_host_entry("nas", "192.168.1.5", true), 0);
    EXPECT_EQ(append_host_entry("nas", "192.168.1.6", false), 0);
    // This line is in the file already, and localhost gets no domain even though one is asked for,
    // so nothing is added.
    EXPECT_EQ(append_host_entry("localhost", "127.0.0.1", true), 0);
    EXPECT_EQ(append_host_entry("v6", "fd00::5", false), 0);
    EXPECT_EQ(slurp(HOSTS_FILE), "127.0.0.1\tlocalhost\n192.168.1.5\tnas.home\n192.168.1.6\tnas\nfd00::5\tv6\n");
    // A null name or an empty address is refused with -1, unlike the duplicate above, which counts
    // as success.
    EXPECT_EQ(append_host_entry(nullptr, "192.168.1.5", false), -1);
    EXPECT_EQ(append_host_entry("x", "", false), -1);
}

// A planted link at the hosts file is replaced, never followed or read.
TEST_F(Lan, HostsFileNeverFollowsALink) {
    put("/etc/secret", "s3cret words\n");
    ASSERT_EQ(symlink("/etc/secret", HOSTS_FILE), 0);
    EXPECT_EQ(append_host_entry("nas", "192.168.1.5", false), 0);
    EXPECT_EQ(slurp("/etc/secret"), "s3cret words\n");
    EXPECT_EQ(slurp(HOSTS_FILE), "192.168.1.5\tnas\n");
}

// ---- Bad input ------------------------------------------------------------------------

struct BadCase {
    // As in the port table, this becomes the test's name. The keys are laid over the base set, so
    // the rest of the configuration stays good.
    const char *name;
    std::map<std::string, std::string> keys;
    const char *log;  // a log line holds this
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class LanBadInput : public Lan, public ::testing::WithParamInterface<BadCase> {};

// Whatever the bad value, the rest is built: the bridge with its ports, the
// loopback route, the hosts file, and any working default route stays.
TEST_P(LanBadInput, IsLoggedAndSkipped) {
    const BadCase &c = GetParam();
    // A working way out that has nothing to do with the LAN. Its default route must survive
    // whatever the bad value does to the start.
    veth("wan0");
    ASSERT_EQ(ifconfig("wan0", IFUP, "10.0.0.2", "255.255.255.0"), 0);
    ASSERT_EQ(run({"ip", "link", "set", "wan0p", "up"}).status, 0);
    ASSERT_EQ(run({"ip", "route", "add", "default", "via", "10.0.0.1"}).status, 0);
    // Read before the start, because the row with a bad MAC has to find this same address on the
    // port afterwards.
    std::string eth0_mac = mac_of("eth0");
    set_keys(c.keys);
    Result r = lan("start");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_link("br0"));
    EXPECT_EQ(master_of("ixp0"), "\"br0\"");
    EXPECT_TRUE(link_up("br0"));
    EXPECT_EQ(jq("ip -j route show table main dev lo", "[.[].dst]"), "[\"127.0.0.0/8\"]");
    EXPECT_EQ(slurp(HOSTS_FILE).rfind("127.0.0.1\tlocalhost\n", 0), 0u);
    // The whole list is compared, so the check fails if the route is lost and also if a bad
    // gateway adds one beside it.
    EXPECT_EQ(jq("ip -j route show default", "[.[] | .gateway]"), "[\"10.0.0.1\"]");
    EXPECT_GE(log_count(c.log), 1) << c.log;
    EXPECT_FALSE(exists("/tmp/x"));
    if (c.keys.count("eth0_hwaddr")) {
        EXPECT_EQ(mac_of("eth0"), eth0_mac);
        EXPECT_EQ(master_of("eth0"), "\"br0\"");
    }
    EXPECT_EQ(slurp(HOSTS_FILE).find("6.6.6.6"), std::string::npos);
    for (auto &line : lines(slurp(HOSTS_FILE))) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
        EXPECT_EQ(line.find(' '), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LanBadInput,
    ::testing::Values(
        BadCase{"BadAddress", {{"lan_ipaddr", "999.1.1.1"}, {"router_name", "gw"}}, "lan_ipaddr=\"999.1.1.1\""},
        BadCase{"BadMask", {{"lan_netmask", "255.0.255.0"}}, "lan_netmask=\"255.0.255.0\""},
        BadCase{"BadMac", {{"eth0_hwaddr", "zz:zz"}}, "eth0_hwaddr \"zz:zz\""},
        BadCase{"BadLanMac", {{"lan_hwaddr", "02:00:00:00:00"}}, "lan_hwaddr \"02:00:00:00:00\""},
        BadCase{"BadGateway", {{"lan_gateway", "192.168.1"}}, "lan_gateway \"192.168.1\""},
        BadCase{"EmptyGateway", {{"lan_gateway", ""}, {"wan_gateway", ""}}, "wan_gateway \"\""},
        BadCase{"LongBridgeName", {{"bridgesif", "averyveryverylongbridge>eth0"}, {"lan_ifname", "br0"}},
                "cannot join bridge"},
        BadCase{"NameWithNewline", {{"router_name", "gw\n6.6.6.6\tbank"}}, "not a host name"},
        BadCase{"NameWithShell", {{"router_name", "gw;touch /tmp/x"}}, "not a host name"},
        BadCase{"DomainWithNewline", {{"router_name", "gw"}, {"lan_domain", "home\n6.6.6.6 bank"}}, "not a host name"},
        BadCase{"GcInterval", {{"net.ipv4.neigh.default.gc_interval", "1;reboot"}}, "gc_interval"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(Lan, BadEthMacKeepsThePortBridged) {
    // Covered by the table above for the MAC itself; here the bridged port
    // still carries traffic settings of its own.
    set_keys({{"eth0_hwaddr", "zz:zz"}, {"eth0_mtu", "1280"}});
    // The bad MAC must not end the work on the port: it still joins the bridge and takes its MTU
    // of 1280.
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(jq("ip -j link show eth0", ".[0] | [.master, .mtu]"), "[\"br0\",1280]");
}

TEST_F(Lan, LongRouterNameIsCut) {
    std::string name;
    for (int i = 0; i < 15; ++i) name += "abcdefghi.";  // 150 characters
    set_keys({{"router_name", name}, {"lan_domain", "home"}});
    ASSERT_EQ(lan("start").status, 0);
    // 99 characters are nine groups of ten and then "abcdefghi", so the cut falls just before a
    // dot and the text still forms a host name.
    std::string cut = name.substr(0, 99);
    // The name with the domain, cut to 99 as well, is the same text: one line.
    EXPECT_EQ(slurp(HOSTS_FILE), "127.0.0.1\tlocalhost\n192.168.1.1\t" + cut + "\n");
    // A single label that long is no host name: skipped.
    set_keys({{"router_name", std::string(150, 'a')}});
    write_hosts_file();
    EXPECT_EQ(slurp(HOSTS_FILE), "127.0.0.1\tlocalhost\n");
    EXPECT_GE(log_count("not a host name"), 1);
}

TEST_F(Lan, BadNamesInStop) {
    ASSERT_EQ(lan("start").status, 0);
    // The stop refuses the name as a whole and does not act on its "br0" part, so the bridge is
    // still there for the second half of the test.
    set_keys({{"lan_ifname", "br0;reboot"}});
    EXPECT_EQ(lan("stop").status, 0);
    EXPECT_TRUE(has_link("br0"));
    EXPECT_GE(log_count("not an interface name"), 1);
    // Now the bridge's name is good and one port name is too long for Linux: the stop must get
    // past that entry and still remove the bridge.
    set_keys({{"lan_ifname", "br0"}, {"lan_ifnames", "ixp0 averyveryverylongport eth0"}});
    EXPECT_EQ(lan("stop").status, 0);
    EXPECT_FALSE(has_link("br0"));
    EXPECT_EQ(master_of("eth0"), "\"\"");
}

// ---- The board's MAC rewrite ------------------------------------------------------------

TEST_F(Lan, BoardMacRewriteNeedsARealRadioMac) {
    put("/etc/board/id", "15895");
    // With no radio MAC to derive from, the board's rewrite has to leave et0macaddr as it is, log
    // the reason and send no event.
    set_keys({{"et0macaddr", "001122334455"}, {"wl0_hwaddr", ""}, {"lan_hwaddr", ""}});
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(key("et0macaddr"), "001122334455");
    EXPECT_TRUE(stub_calls("event").empty());
    EXPECT_GE(log_count("wl0_hwaddr"), 1);

    // The new addresses are the radio's MAC less one: 66 at the end becomes 65. The placeholder in
    // wan_hwaddr is there to show that the rewrite removes that key.
    set_keys({{"wl0_hwaddr", "00:11:22:33:44:66"}, {"wan_hwaddr", "x"}});
    ASSERT_EQ(lan("start").status, 0);
    EXPECT_EQ(key("et0macaddr"), "00:11:22:33:44:65");
    EXPECT_EQ(key("lan_hwaddr"), "00:11:22:33:44:65");
    EXPECT_FALSE(nvram_exists("wan_hwaddr"));
    EXPECT_EQ(mac_of("br0"), "\"00:11:22:33:44:65\"");
    // The list covers both starts, so a single entry proves that the event belongs to the rewrite
    // and not to the start that left the MAC alone.
    EXPECT_EQ(stub_calls("event"), (std::vector<std::string>{"event 5 1 15"}));
}
