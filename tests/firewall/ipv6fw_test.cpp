// The IPv6 firewall on a router with IPv6 on both sides: the WAN side
// reaches neither the LAN hosts nor the router's services, the LAN reaches
// out; forwarding is only switched on over a loaded, closed ruleset; a
// refused ruleset never leaves IPv6 open; and the rules the store asks for.

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "firewall/fw_helpers.h"
#include "firewall/ipv6fw.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

constexpr const char *WAN_PEER = "2001:db8:ffff::1";
constexpr const char *ROUTER_WAN = "2001:db8:ffff::2";
constexpr const char *ROUTER_LAN = "2001:db8:1::1";
constexpr const char *LAN_HOST = "2001:db8:1::5";

std::string forwarding() {
    std::string v = slurp("/proc/sys/net/ipv6/conf/all/forwarding");
    return v.empty() ? v : v.substr(0, 1);
}

std::vector<std::string> ip6_rules(const std::string &table = "filter") {
    return lines(run({IP6TABLES, "-t", table, "-S"}).out);
}

std::string ip6_saved() {
    std::string out;
    for (auto &l : lines(run({"ip6tables-save", "-t", "filter"}).out)) {
        if (l.empty() || l[0] == '#') continue;
        out += (l[0] == ':' ? l.substr(0, l.rfind(' ')) : l) + "\n";
    }
    return out;
}

void listen_on(const std::string &ns, int port) {
    std::string prefix = ns.empty() ? "" : "ip netns exec " + ns + " ";
    shell(prefix + "busybox nc -ll -p " + std::to_string(port) + " -e /bin/true </dev/null >/dev/null 2>&1 &");
}

// The router's link-local address on eth1, as the WAN peer reaches it.
std::string router_link_local() {
    auto r = shell("ip -6 -o addr show dev eth1 scope link | awk '{print $4}' | cut -d/ -f1");
    return lines(r.out).empty() ? "" : lines(r.out)[0];
}

class Ipv6Firewall : public ::testing::Test {
protected:
    void SetUp() override {
        make_router();
        set_keys(gateway_keys());
        set_keys({{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6native"}});
        auto r = shell(std::string("set -e\n") +
                       "ip addr add " + ROUTER_WAN + "/64 dev eth1 nodad\n"
                       "ip addr add " + ROUTER_LAN + "/64 dev br0 nodad\n"
                       "ip -n wan addr add " + WAN_PEER + "/64 dev wp nodad\n"
                       "ip -n wan route add 2001:db8:1::/64 via " + ROUTER_WAN + "\n"
                       "ip -n lan addr add " + LAN_HOST + "/64 dev lh nodad\n"
                       "ip -n lan route add default via " + ROUTER_LAN + "\n"
                       "echo 0 > /proc/sys/net/ipv6/conf/all/forwarding\n");
        ASSERT_EQ(r.status, 0) << r.err;
        // Link-local addresses out of their duplicate detection, so that
        // neighbour discovery answers at once.
        auto settled = shell("for i in $(seq 50); do\n"
                             "  [ -z \"$(ip -6 addr show tentative; ip -n wan -6 addr show tentative; ip -n lan -6 addr show tentative)\" ] && exit 0\n"
                             "  sleep 0.1\ndone\nexit 1\n");
        ASSERT_EQ(settled.status, 0) << "addresses still tentative";
        // The router's services, a LAN host's and a WAN host's.
        for (int port : {22, 53, 80}) listen_on("", port);
        listen_on("lan", 8080);
        listen_on("wan", 9000);
    }

    // A fake ip6tables-restore ahead of the real one in PATH that refuses
    // every file holding `word` (and runs the real one for the others).
    std::map<std::string, std::string> refusing(const std::string &word) {
        std::string real = run({"sh", "-c", "command -v ip6tables-restore"}).out;
        real = real.substr(0, real.find('\n'));
        put("/run/fake/ip6tables-restore",
            "#!/bin/sh\nfor last; do :; done\nif grep -q -e '" + word + "' \"$last\"; then\n"
            "  echo 'ip6tables-restore: line 7 failed' >&2; exit 1\nfi\nexec " + real + " \"$@\"\n",
            0755);
        return {{"PATH", std::string("/run/fake:") + std::getenv("PATH")}};
    }
};

TEST_F(Ipv6Firewall, WanSideReachesNeitherTheLanNorTheRouter) {
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(forwarding(), "1");
    auto rules = ip6_rules();
    EXPECT_TRUE(contains(rules, "-P INPUT DROP"));
    EXPECT_TRUE(contains(rules, "-P FORWARD DROP"));

    // The LAN reaches out and reaches the router.
    auto out = reachable("lan", {std::string(WAN_PEER) + ":9000", std::string(ROUTER_LAN) + ":80"});
    EXPECT_TRUE(out[std::string(WAN_PEER) + ":9000"]);
    EXPECT_TRUE(out[std::string(ROUTER_LAN) + ":80"]);

    // Nothing on the LAN side or of the router's opens from the WAN side.
    std::vector<std::string> targets = {std::string(LAN_HOST) + ":8080"};
    for (const char *addr : {ROUTER_WAN, ROUTER_LAN})
        for (int port : {22, 53, 80}) targets.push_back(std::string(addr) + ":" + std::to_string(port));
    std::string ll = router_link_local();
    ASSERT_FALSE(ll.empty());
    targets.push_back(ll + "%wp:80");
    auto in = reachable("wan", targets);
    ASSERT_EQ(in.size(), targets.size());
    for (auto &[target, yes] : in) EXPECT_FALSE(yes) << target;

    // Neighbour discovery and echo requests still work from the WAN link.
    EXPECT_EQ(run({"ip", "netns", "exec", "wan", "busybox", "ping", "-6", "-c", "1", "-W", "2", ROUTER_WAN}).status, 0);
}

TEST_F(Ipv6Firewall, EchoFloodIsLimitedAndUlaFromTheWanDropped) {
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    // Separate pings (one ping's echoes after the first are one connection).
    auto r = shell(std::string("for i in $(seq 30); do ip netns exec wan busybox ping -6 -c 1 -W 1 ") + ROUTER_WAN +
                   " >/dev/null 2>&1 && echo ok & done; wait");
    auto answered = lines(r.out).size();
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered, 7u);  // the burst of 5, and one every 2 s

    // A unique-local source on the WAN face never reaches the router.
    ASSERT_EQ(run({"ip", "-n", "wan", "addr", "add", "fd00::1/64", "dev", "wp", "nodad"}).status, 0);
    ASSERT_EQ(run({"ip", "addr", "add", "fd00::2/64", "dev", "eth1", "nodad"}).status, 0);
    EXPECT_NE(run({"ip", "netns", "exec", "wan", "busybox", "ping", "-6", "-c", "1", "-W", "1", "-I", "fd00::1", "fd00::2"}).status, 0);
}

TEST_F(Ipv6Firewall, RefusedRulesetLeavesForwardingOffAndIpv6Closed) {
    // Nothing loaded before: the closed base takes the refused file's place.
    auto env = refusing("hl-eq 1");
    clear_log();
    auto started = service({"firewall", "start"}, env);
    ASSERT_EQ(started.status, 0);
    EXPECT_EQ(forwarding(), "0") << started.err << slurp("/var/log/service.log");
    auto rules = ip6_rules();
    EXPECT_TRUE(contains(rules, "-P INPUT DROP"));
    EXPECT_TRUE(contains(rules, "-P FORWARD DROP"));
    EXPECT_TRUE(contains(rules, "-A INPUT -i br0 -j ACCEPT"));
    EXPECT_TRUE(grep(rules, "hl-eq 1").empty());
    auto log = firewall_log();
    EXPECT_FALSE(grep(log, "IPv6 ruleset was refused").empty());
    EXPECT_FALSE(grep(log, "IPv6 forwarding stays off").empty());
    auto in = reachable("wan", {std::string(LAN_HOST) + ":8080", std::string(ROUTER_WAN) + ":80"});
    for (auto &[target, yes] : in) EXPECT_FALSE(yes) << target;
    EXPECT_TRUE(reachable("lan", {std::string(ROUTER_LAN) + ":22"})[std::string(ROUTER_LAN) + ":22"]);

    // A good ruleset in force stays whole when the next one is refused.
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(forwarding(), "1");
    std::string before = ip6_saved();
    set_keys({{"remote_mgt_ssh", "1"}, {"sshd_enable", "1"}, {"sshd_wanport", "22"}});
    ASSERT_EQ(service({"firewall", "start"}, refusing("dport 22")).status, 0);
    EXPECT_EQ(ip6_saved(), before);
    EXPECT_EQ(forwarding(), "0");

}

TEST_F(Ipv6Firewall, ForwardingNeverOnWithoutAClosedRuleset) {
    // An open filter table (someone flushed it): the switch stays off.
    ASSERT_EQ(run({IP6TABLES, "-P", "INPUT", "ACCEPT"}).status, 0);
    ASSERT_EQ(run({IP6TABLES, "-P", "FORWARD", "ACCEPT"}).status, 0);
    EXPECT_FALSE(ipv6_forwarding_on(true));
    EXPECT_EQ(forwarding(), "0");
    EXPECT_FALSE(ipv6_forwarding_on(false));
    // Closed, and asked for.
    ipv6_close_if_open("br0");
    EXPECT_TRUE(contains(ip6_rules(), "-P FORWARD DROP"));
    EXPECT_TRUE(ipv6_forwarding_on(true));
    EXPECT_EQ(forwarding(), "1");
    EXPECT_TRUE(ipv6_forwarding_on(true, "0"));
    EXPECT_EQ(forwarding(), "0");
}

// What the store asks for, in the kernel after a firewall start.
TEST_F(Ipv6Firewall, RulesFollowTheStore) {
    struct Case {
        const char *name;
        Keys keys;
        std::vector<std::string> present, absent;
        std::vector<std::string> ipv4_first;  // the first rules of the IPv4 INPUT chain
    };
    const std::vector<Case> cases = {
        {"logging off",
         {},
         {"-A INPUT -j REJECT --reject-with icmp6-adm-prohibited", "-A FORWARD -j REJECT --reject-with icmp6-adm-prohibited",
          "-P OUTPUT ACCEPT", "-A INPUT -s fe80::/10 -i br0 -j ACCEPT", "-A INPUT -s fc00::/7 -i eth1 -j DROP",
          "-A INPUT -d ff00::/8 -i br0 -j ACCEPT"},
         {"-N logdrop", "-N logaccept", "-N logreject", "-A INPUT -s fe80::/10 -j ACCEPT", "-A INPUT -d ff00::/8 -j ACCEPT"},
         {}},
        {"logging on",
         {{"log_enable", "1"}, {"log_level", "1"}, {"log_rejected", "1"}},
         {"-A INPUT -j logreject", "-A FORWARD -j logreject",
          "-A logreject -p tcp -j REJECT --reject-with icmp6-adm-prohibited"},
         {"-A INPUT -j REJECT --reject-with icmp6-adm-prohibited"},
         {}},
        {"filter off", {{"filter", "off"}}, {}, {}, {}},
        {"6in4 tunnel",
         {{"ipv6_typ", "ipv6in4"}, {"ipv6_tun_end_ipv4", "198.51.100.1"}},
         {"-A FORWARD -o ip6tun -j ACCEPT"},
         {},
         {"-A INPUT -s 198.51.100.1/32 -p icmp -j ACCEPT", "-A INPUT -p ipv6 -j ACCEPT"}},
        {"remote ssh with a bad port",
         {{"remote_mgt_ssh", "1"}, {"sshd_enable", "1"}, {"sshd_wanport", "22"}, {"sshd_port", ""}, {"remote_management", "1"},
          {"http_lanport", "80"}},
         {"-A INPUT -i eth1 -p tcp -m tcp --dport 80 -j ACCEPT"},
         {"-A INPUT -i eth1 -p tcp -m tcp --dport 22 -j ACCEPT"},
         {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_keys(gateway_keys());
        set_keys({{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6native"}});
        set_keys(c.keys);
        ASSERT_EQ(service({"firewall", "start"}).status, 0);
        auto rules = ip6_rules();
        ASSERT_GE(rules.size(), 3u);
        EXPECT_EQ(rules[0], "-P INPUT DROP");
        EXPECT_EQ(rules[1], "-P FORWARD DROP");
        for (auto &p : c.present) EXPECT_TRUE(contains(rules, p)) << p;
        for (auto &a : c.absent) EXPECT_FALSE(contains(rules, a)) << a;
        if (std::string(c.name) == "filter off") {
            EXPECT_EQ(grep(rules, "-A INPUT ").front(), "-A INPUT -j ACCEPT");
            EXPECT_EQ(grep(rules, "-A FORWARD ").front(), "-A FORWARD -j ACCEPT");
        }
        auto v4 = chain_rules("filter", "INPUT");
        for (std::size_t i = 0; i < c.ipv4_first.size(); ++i) {
            ASSERT_LT(i, v4.size());
            EXPECT_EQ(v4[i], c.ipv4_first[i]);
        }
        EXPECT_TRUE(contains(ip6_rules("mangle"),
                             "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"));
    }
}

TEST_F(Ipv6Firewall, Ipv6OffLeavesTheRulesInForce) {
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    std::string before = ip6_saved();
    set_keys({{"ipv6_enable", "0"}, {"remote_mgt_ssh", "1"}, {"sshd_enable", "1"}, {"sshd_wanport", "22"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(ip6_saved(), before);
}

}  // namespace
