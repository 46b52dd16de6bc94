// The filter bodies: INPUT, OUTPUT and FORWARD as the kernel holds them
// after a build, and what packets they let through between the WAN side,
// the router and the LAN.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "firewall/fw_helpers.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

// Each case lays its own store keys over the gateway defaults that SetUp puts in place, then has
// the firewall service rebuild the rules. Some checks compare a chain's rules in order, others
// take the generated text from build_text() without loading it, and the rest try real connections
// between the router and the network namespaces. Keys must be set before build() or build_text(),
// since the rules follow the store as it stands then. Listeners are started before the probes, so
// that a failed connection points to the rules and not to a closed port.
class FilterChains : public ::testing::Test {
protected:
    void SetUp() override {
        make_router();
        set_keys(gateway_keys());
    }
    // ASSERT_EQ returns from this helper only: when the service fails, the failure is recorded but
    // the calling case runs on, and its later checks may fail as well.
    void build() {
        auto r = service({"firewall", "start"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(FilterChains, InputInGatewayModeInOrder) {
    set_keys({{"filter_invalid", "1"}, {"remote_mgt_ssh", "1"}, {"sshd_enable", "1"}, {"sshd_wanport", "2222"},
              {"limit_ssh", "1"}, {"block_wan", "1"}, {"block_ident", "0"}});
    build();
    // The whole list is compared, so a missing, extra or moved rule fails. Order matters to the
    // kernel: logbrute has to see an SSH packet before the ACCEPT with the same match ends its
    // walk, and the ICMP drop stands behind the RELATED,ESTABLISHED accept, so replies to the
    // router's own pings still get in. The outside port 2222 appears nowhere, because the nat
    // table has rewritten it to 22 before INPUT is walked; the DNAT state tells such packets from
    // ones sent straight to port 22.
    EXPECT_EQ(chain_rules("filter", "INPUT"),
              (std::vector<std::string>{
                  "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
                  "-A INPUT -m state --state INVALID -j DROP",
                  "-A INPUT -i eth1 -p udp -m udp --sport 67 --dport 68 -j ACCEPT",
                  "-A INPUT -d 192.168.1.1/32 -i eth1 -p tcp -m tcp --dport 22 -m conntrack --ctstate DNAT -j logbrute",
                  "-A INPUT -d 192.168.1.1/32 -i eth1 -p tcp -m tcp --dport 22 -m conntrack --ctstate DNAT -j ACCEPT",
                  "-A INPUT -i eth1 -p icmp -j DROP",
                  "-A INPUT -i eth1 -p igmp -j DROP",
                  "-A INPUT -i eth1 -p tcp -m tcp --dport 113 -j ACCEPT",
                  "-A INPUT -i lo -m state --state NEW -j ACCEPT",
                  "-A INPUT -i br0 -m state --state NEW -j ACCEPT",
                  "-A INPUT -j DROP",
              }));
}

TEST_F(FilterChains, FilterOffLeavesOnlyTheWanSideDrops) {
    set_keys({{"filter", "off"}, {"filter_port", "tcp:100:200"}});
    build();
    // With the filter off there is neither a state rule nor a closing DROP: a packet from the WAN
    // port to a port outside these six falls through to the chain's policy.
    EXPECT_EQ(chain_rules("filter", "INPUT"),
              (std::vector<std::string>{
                  "-A INPUT -i eth1 -p tcp -m tcp --dport 8080 -j DROP",
                  "-A INPUT -i eth1 -p tcp -m tcp --dport 80 -j DROP",
                  "-A INPUT -i eth1 -p tcp -m tcp --dport 443 -j DROP",
                  "-A INPUT -i eth1 -p tcp -m tcp --dport 69 -j DROP",
                  "-A INPUT -i eth1 -p tcp -m tcp --dport 22 -j DROP",
                  "-A INPUT -i eth1 -p tcp -m tcp --dport 23 -j DROP",
              }));
    auto forward = chain_rules("filter", "FORWARD");
    // back() on an empty vector is undefined, so the chain must be known to hold a rule first.
    ASSERT_FALSE(forward.empty());
    EXPECT_NE(forward.back(), "-A FORWARD -j DROP");
    EXPECT_TRUE(grep(forward, "100:200").empty());
}

TEST_F(FilterChains, EstablishedAcceptMovesBehindTheRestrictions) {
    build();
    auto plain = chain_rules("filter", "FORWARD");
    ASSERT_GE(plain.size(), 2u);
    EXPECT_EQ(plain[0], "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT");

    nvram_set("filter_rule3", "$STAT:1$NAME:kids$DENY:1$$");
    nvram_set("block_proxy", "1");
    // Only the generated text is examined from here on. The kernel still holds the rules of the
    // build above, made before the two keys changed.
    auto text = build_text().text;
    auto fwd = appended(text, "FORWARD");
    // Position of the first rule holding the text, or -1 when none does.
    auto at = [&](const std::string &needle) {
        for (std::size_t i = 0; i < fwd.size(); ++i)
            if (fwd[i].find(needle) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    // The accept has to come later: a web request travels inside an already established
    // connection, so with the accept in front neither lan2wan nor the content match would see it.
    EXPECT_GT(at("RELATED,ESTABLISHED"), at("-j lan2wan"));
    EXPECT_GT(at("RELATED,ESTABLISHED"), at("webstr --content 8"));
    // Needed beside the comparison above, which an absent lan2wan rule, at -1, would also pass.
    EXPECT_GE(at("-j lan2wan"), 0);
}

TEST_F(FilterChains, KillSwitchComesFirstAndIsLogged) {
    set_keys({{"openvpncl_enable", "1"}, {"openvpncl_killswitch", "1"}});
    clear_log();
    build();
    auto forward = chain_rules("filter", "FORWARD");
    ASSERT_FALSE(forward.empty());
    // In first place the drop also stands ahead of the RELATED,ESTABLISHED accept, so connections
    // already open through the WAN port are cut along with new ones.
    EXPECT_EQ(forward[0], "-A FORWARD -o eth1 -j DROP");
    EXPECT_TRUE(contains(log_lines(), "openvpn: General Killswitch for OpenVPN enabled via Firewall"));
    listen_on("wan", 8000);
    EXPECT_FALSE(connects("lan", "10.0.0.1", 8000));
}

TEST_F(FilterChains, OpenInterfacesFollowTheLan) {
    nvram_set("no_firewall_if", "tun5 tun6");
    build();
    auto input = chain_rules("filter", "INPUT");
    auto lan = std::find(input.begin(), input.end(), "-A INPUT -i br0 -m state --state NEW -j ACCEPT");
    ASSERT_NE(lan, input.end());
    // Makes sure that two more rules follow before they are read. They must come in the order of
    // the key, tun5 and then tun6.
    ASSERT_LT(lan + 2, input.end());
    EXPECT_EQ(*(lan + 1), "-A INPUT -i tun5 -m state --state NEW -j ACCEPT");
    EXPECT_EQ(*(lan + 2), "-A INPUT -i tun6 -m state --state NEW -j ACCEPT");
}

TEST_F(FilterChains, ExtraBridgeGetsItsAddressAndRules) {
    ASSERT_EQ(shell("ip link add br1 type bridge").status, 0);
    set_keys({{"bridges", "br1>On>32768>1500 br7>On>32768>1500"}, {"br1_ipaddr", "192.168.3.1"},
              {"br1_netmask", "255.255.255.0"}, {"br7_ipaddr", "192.168.7.1"}, {"br7_netmask", "255.255.255.0"}});
    build();
    EXPECT_NE(shell("ip -4 addr show br1").out.find("inet 192.168.3.1/24"), std::string::npos);
    // Looks for UP in the link's flag list, not for its state: a bridge without ports can be set
    // up and still be shown as DOWN.
    EXPECT_NE(shell("ip link show br1").out.find(",UP"), std::string::npos);
    EXPECT_TRUE(contains(chain_rules("filter", "FORWARD"), "-A FORWARD -i br1 -o eth1 -j ACCEPT"));
    EXPECT_TRUE(contains(chain_rules("filter", "INPUT"), "-A INPUT -i br1 -j ACCEPT"));
    EXPECT_TRUE(contains(chain_rules("filter", "OUTPUT"), "-A OUTPUT -o br1 -j ACCEPT"));
    // br7 does not exist: no rule names it.
    EXPECT_EQ(saved_rules().find("br7"), std::string::npos);
}

TEST_F(FilterChains, IsolatedGuestsGetDnsButNotTheRouter) {
    // A guest network of its own, wlan1, with a host in the namespace "guest".
    auto r = shell(
        "set -e\n"
        "ip netns add guest\n"
        "ip link add wlan1 type veth peer name gh netns guest\n"
        "ip addr add 192.168.5.1/24 dev wlan1\n"
        "ip link set wlan1 up\n"
        "ip -n guest addr add 192.168.5.2/24 dev gh\n"
        "ip -n guest link set gh up\n"
        "ip -n guest route add default via 192.168.5.1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    set_keys({{"wlan1_isolation", "1"}, {"wlan1_bridged", "0"}, {"wlan1_ipaddr", "192.168.5.1"},
              {"wlan1_netmask", "255.255.255.0"}});
    listen_on("", 53);
    listen_on("", 80);
    listen_on("lan", 8080);
    listen_on("guest", 8081);
    for (const char *wan : {"0.0.0.0", "10.0.0.2"}) {
        SCOPED_TRACE(std::string("wan_ipaddr ") + wan);
        nvram_set("wan_ipaddr", wan);
        build();
        auto guest = grep(chain_rules("filter", "INPUT"), "-i wlan1");
        // The DHCP and DNS accepts must precede the drop of NEW, or a guest's first query would be
        // lost. What passes that drop, such as packets of established connections, meets the last
        // accept.
        EXPECT_EQ(guest, (std::vector<std::string>{
                             "-A INPUT -i wlan1 -p udp -m udp --dport 67 -j ACCEPT",
                             "-A INPUT -i wlan1 -p udp -m udp --dport 53 -j ACCEPT",
                             "-A INPUT -i wlan1 -p tcp -m tcp --dport 53 -j ACCEPT",
                             "-A INPUT -i wlan1 -m state --state NEW -j DROP",
                             "-A INPUT -i wlan1 -j ACCEPT",
                         }));
        EXPECT_TRUE(connects("guest", "192.168.5.1", 53));
        EXPECT_FALSE(connects("guest", "192.168.5.1", 80));
        // The router's LAN address is local to it, so this packet is judged by INPUT like the one
        // before, not by FORWARD.
        EXPECT_FALSE(connects("guest", "192.168.1.1", 80));
        // Isolated from the LAN both ways, with or without a WAN address.
        EXPECT_FALSE(connects("guest", "192.168.1.5", 8080));
        EXPECT_FALSE(connects("lan", "192.168.5.2", 8081));
    }
    // Not isolated, the guest network reaches the LAN.
    nvram_set("wlan1_isolation", "0");
    build();
    // The same listener was out of reach a moment ago, so it was the isolation rules that stopped
    // the guest, not a missing route or service.
    EXPECT_TRUE(connects("guest", "192.168.1.5", 8080));
}

TEST_F(FilterChains, PppWanWithoutItsLinkClosesThePortToo) {
    // The PPP link is not up: the face ppp0 has no address, the port eth1
    // below it still has one (as under PPPoE or a tunnel over DHCP).
    set_keys({{"wan_proto", "pppoe"}, {"wan_ipaddr", "0.0.0.0"}});
    listen_on("", 22);
    listen_on("", 80);
    listen_on("lan", 8080);
    ASSERT_EQ(shell("ip -n wan route add 192.168.1.0/24 via 10.0.0.2").status, 0);
    build();
    auto input = chain_rules("filter", "INPUT");
    for (const char *port : {"ppp0", "eth1"}) {
        std::string p = port;
        EXPECT_EQ(grep(input, "-i " + p + " "),
                  (std::vector<std::string>{"-A INPUT -i " + p + " -p udp -m udp --sport 67 --dport 68 -j ACCEPT",
                                            "-A INPUT -i " + p + " -m state --state RELATED,ESTABLISHED -j ACCEPT",
                                            "-A INPUT -i " + p + " -j DROP"}));
        EXPECT_TRUE(contains(chain_rules("filter", "FORWARD"), "-A FORWARD -i " + p + " -j DROP"));
    }
    auto reached = reachable("wan", {"10.0.0.2:22", "10.0.0.2:80", "192.168.1.5:8080"});
    // The loop below would pass on an empty result, so the number of probes is checked first.
    ASSERT_EQ(reached.size(), 3u);
    for (auto &[target, yes] : reached) EXPECT_FALSE(yes) << target;
    EXPECT_TRUE(connects("lan", "192.168.1.1", 80));
}

TEST_F(FilterChains, WanSideReachesNeitherTheRouterNorTheLan) {
    listen_on("", 22);
    listen_on("", 80);
    listen_on("", 23);
    listen_on("lan", 8080);
    listen_on("wan", 8000);
    ASSERT_EQ(shell("ip -n wan route add 192.168.1.0/24 via 10.0.0.2").status, 0);
    build();
    auto reached = reachable("wan", {"10.0.0.2:22", "10.0.0.2:23", "10.0.0.2:80", "192.168.1.1:22", "192.168.1.1:23",
                                     "192.168.1.1:80", "192.168.1.5:8080"});
    ASSERT_EQ(reached.size(), 7u);
    for (auto &[target, yes] : reached) EXPECT_FALSE(yes) << target;
    // The LAN reaches the router and, through source NAT, the WAN side.
    EXPECT_TRUE(connects("lan", "192.168.1.1", 80));
    EXPECT_TRUE(connects("lan", "10.0.0.1", 8000));
    auto snat = shell("iptables -t nat -L POSTROUTING -v -n -x").out;
    auto line = grep(lines(snat), "SNAT");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find("to:10.0.0.2"), std::string::npos);
    // stol skips the leading blanks and stops after the first column, the packet count; -x above
    // keeps that count exact instead of shortened to a form like 12K.
    EXPECT_NE(std::stol(line[0]), 0);  // packets counted
    // Remote SSH allowed by the store: the WAN side reaches it through the
    // WAN address and its outside port, not by routing to the LAN address.
    set_keys({{"remote_mgt_ssh", "1"}, {"sshd_enable", "1"}, {"sshd_wanport", "2222"}});
    build();
    reached = reachable("wan", {"10.0.0.2:2222", "192.168.1.1:22", "192.168.1.1:80"});
    EXPECT_TRUE(reached["10.0.0.2:2222"]);
    EXPECT_FALSE(reached["192.168.1.1:22"]);
    EXPECT_FALSE(reached["192.168.1.1:80"]);
}

TEST_F(FilterChains, DroppedProbeIsLogged) {
    set_keys({{"log_enable", "1"}, {"log_level", "1"}, {"log_dropped", "1"}});
    build();
    EXPECT_FALSE(connects("wan", "10.0.0.2", 80));
    auto counted = grep(lines(shell("iptables-save -c -t filter").out), "-A logdrop -m state --state NEW -j LOG");
    ASSERT_EQ(counted.size(), 1u);
    // With -c each rule starts with its [packets:bytes] counters. rfind at position 0 returns 0
    // only for a line that begins with [0:0], so a line starting [1:60] passes.
    EXPECT_NE(counted[0].rfind("[0:0]", 0), 0u) << counted[0];
}

TEST_F(FilterChains, PortRangesOfTheFilterAreDropped) {
    nvram_set("filter_port", "tcp:100:200 udp:53:53 both:6000:6010 disable:1:2 tcp:5");
    build();
    auto forward = chain_rules("filter", "FORWARD");
    EXPECT_TRUE(contains(forward, "-A FORWARD -i br0 -p tcp -m tcp --dport 100:200 -j DROP"));
    EXPECT_TRUE(contains(forward, "-A FORWARD -i br0 -p udp -m udp --dport 53 -j DROP"));
    EXPECT_TRUE(contains(forward, "-A FORWARD -i br0 -p tcp -m tcp --dport 6000:6010 -j DROP"));
    EXPECT_TRUE(contains(forward, "-A FORWARD -i br0 -p udp -m udp --dport 6000:6010 -j DROP"));
    // Four rules from five entries: one for the tcp range, one for udp 53, whose equal ends shrink
    // to a single port, and two for "both". The disabled entry and "tcp:5", which has no end port,
    // add none.
    EXPECT_EQ(grep(forward, "-i br0 -p").size(), 4u);
}

TEST_F(FilterChains, DmzHostIsReachable) {
    set_keys({{"dmz_enable", "1"}, {"dmz_ipaddr", "5"}});
    build();
    EXPECT_TRUE(contains(chain_rules("filter", "FORWARD"), "-A FORWARD -d 192.168.1.5/32 -o br0 -j ACCEPT"));
}

}  // namespace

namespace {

TEST_F(FilterChains, WanPortUnderAPppFaceIsNoGuestNetwork) {
    set_keys({{"wan_proto", "pppoe"}, {"wan_ipaddr", "10.0.0.2"}});
    auto text = build_text().text;
    auto forward = appended(text, "FORWARD");
    EXPECT_TRUE(contains(forward, "-A FORWARD -i br0 -m state --state NEW -j ACCEPT"));
    // eth1 only carries the PPP link here, so FORWARD must not treat it as one more local network;
    // traffic to the WAN is matched on ppp0. The br0 check above keeps an empty text from passing.
    EXPECT_TRUE(grep(forward, "-i eth1").empty());
    EXPECT_FALSE(grep(forward, "-o ppp0").empty());
}

}  // namespace
