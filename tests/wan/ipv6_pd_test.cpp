// Prefix delegation end to end: an ISP namespace with Debian's DHCPv6
// server delegating a /56, the router's DHCPv6 client from the generated
// file and DUID, its state hook storing what it learnt, radvd advertising a
// /64 of the delegated prefix on the LAN, a LAN client on IPv6 through the
// router, and the ISP side closed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "firewall/fw_helpers.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

constexpr const char *ISP = "2001:db8:ffff::1";

bool wait_for(const std::function<bool()> &ok, double seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (ok()) return true;
        usleep(100000);
    }
    return ok();
}

// The ISP's DHCPv6 server, delegating prefix to the router's DUID.
void isp_server(const std::string &prefix) {
    shell("[ -f /run/isp/dhcp6s.pid ] && kill $(cat /run/isp/dhcp6s.pid); sleep 0.3");
    put("/run/isp/dhcp6s.conf", "option domain-name-servers 2001:db8:ffff::53;\noption domain-name \"isp.test\";\n"
                                "interface wp { allow rapid-commit; };\n"
                                "host router { duid 00:03:00:01:00:11:22:33:44:55; prefix " + prefix + "/56 infinity; };\n");
    auto r = run({"ip", "netns", "exec", "isp", "dhcp6s", "-c", "/run/isp/dhcp6s.conf", "-P", "/run/isp/dhcp6s.pid", "wp"});
    ASSERT_EQ(r.status, 0) << r.err;
}

class PrefixDelegation : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = shell(
            "set -e\n"
            "ip netns add isp; ip netns add lan\n"
            "ip link add eth1 type veth peer name wp netns isp\n"
            "ip addr add 10.0.0.2/24 dev eth1; ip link set eth1 up\n"
            "ip link add br0 type bridge; ip addr add 192.168.1.1/24 dev br0; ip link set br0 up\n"
            "ip link add lp type veth peer name lh netns lan; ip link set lp master br0 up\n"
            "ip -n isp link set lo up; ip -n isp link set wp up\n"
            "ip -n isp addr add 10.0.0.1/24 dev wp; ip -n isp addr add 2001:db8:ffff::1/64 dev wp nodad\n"
            "ip -n lan link set lo up; ip -n lan link set lh up\n"
            "ip netns exec lan sh -c 'echo 2 > /proc/sys/net/ipv6/conf/lh/accept_ra'\n"
            // The control keys Debian's daemons want, and the client's
            // script as the firmware's hook entry gives it (a file, not a
            // link: the client runs nothing else).
            "head -c 32 /dev/urandom | base64 > /etc/wide-dhcpv6/dhcp6sctlkey; chmod 600 /etc/wide-dhcpv6/dhcp6sctlkey\n"
            "printf '#!/bin/sh\\nexec /sbin/service dhcp6c_state main\\n' > /sbin/dhcp6c-state.new\n"
            "chmod 700 /sbin/dhcp6c-state.new; mv -f /sbin/dhcp6c-state.new /sbin/dhcp6c-state\n");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(wait_for([] { return shell("ip -6 addr show tentative; ip -n isp -6 addr show tentative").out.empty(); }, 5));
        fwtest::set_keys(fwtest::gateway_keys());
        fwtest::set_keys({{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6pd"}, {"wan_iface", "eth1"}, {"et0macaddr", "00:11:22:33:44:55"},
                          {"ipv6_pf_len", "56"}, {"radvd_enable", "1"}, {"dhcp6s_enable", "0"}, {"dnsmasq_enable", "1"}});
        isp_server("2001:db8:1200::");
        ASSERT_EQ(service({"ipv6", "start"}).status, 0);
        ASSERT_EQ(service({"firewall", "start"}).status, 0);
        // The WAN default route wan_done adds.
        ASSERT_EQ(run({"ip", "-6", "route", "add", "default", "dev", "eth1", "metric", "2048"}).status, 0);
    }
    void TearDown() override {
        service({"dhcp6c", "stop"});
        service({"radvd", "stop"});
        shell("kill $(cat /run/isp/dhcp6s.pid) 2>/dev/null");
    }

    // The LAN client's global address in prefix (asking for an advertisement
    // every 2.5 s), or "".
    std::string lan_address(const std::string &prefix) {
        std::string found;
        wait_for([&] {
            static int n = 0;
            if (n++ % 25 == 0) shell("ip -n lan link set lh down && ip -n lan link set lh up");
            for (auto &l : lines(run({"ip", "-n", "lan", "-6", "-o", "addr", "show", "dev", "lh", "scope", "global"}).out)) {
                auto at = l.find("inet6 " + prefix);
                if (at != std::string::npos && l.find("deprecated") == std::string::npos) {
                    found = l.substr(at + 6, l.find('/', at) - at - 6);
                    return true;
                }
            }
            return false;
        }, 12);
        return found;
    }
};

TEST_F(PrefixDelegation, LanClientOnIpv6ThroughTheRouterClosedFromOutside) {
    ASSERT_EQ(service({"dhcp6c", "start"}).status, 0);
    ASSERT_TRUE(wait_for([] { return nvram_match("ipv6_prefix", "2001:db8:1200::"); }, 15)) << slurp("/var/log/service.log");
    std::string rtr = nvram_safe_get("ipv6_rtr_addr");
    EXPECT_EQ(rtr.rfind("2001:db8:1200:0:", 0), 0u) << rtr;
    EXPECT_NE(run({"ip", "-6", "addr", "show", "dev", "br0"}).out.find(rtr + "/64"), std::string::npos);
    EXPECT_EQ(std::string(nvram_safe_get("ipv6_get_dns")), "2001:db8:ffff::53");
    EXPECT_NE(slurp("/tmp/resolv.dnsmasq").find("nameserver 2001:db8:ffff::53"), std::string::npos);
    // The hook stores the prefix before it writes radvd's file: wait for the file.
    EXPECT_TRUE(wait_for([] { return slurp("/tmp/radvd.conf").find(" prefix 2001:db8:1200::/64 \n") != std::string::npos; }, 10))
        << slurp("/tmp/radvd.conf");
    EXPECT_EQ(run({"radvd", "-c", "-C", "/tmp/radvd.conf"}).status, 0);

    // The LAN client takes an address of the delegated /64 and reaches the ISP.
    std::string client = lan_address("2001:db8:1200:0:");
    ASSERT_FALSE(client.empty()) << run({"ip", "-n", "lan", "-6", "addr"}).out << pidof("radvd") << " "
                                 << slurp("/proc/sys/net/ipv6/conf/all/forwarding") << slurp("/var/log/service.log")
                                 << run({"ip6tables", "-S"}).out;
    // The ISP routes the delegated prefix to the router's WAN link-local address.
    std::string ll = shell("ip -6 -o addr show dev eth1 scope link | awk '{print $4}' | cut -d/ -f1").out;
    ll = ll.substr(0, ll.find('\n'));
    ASSERT_EQ(run({"ip", "-n", "isp", "-6", "route", "add", "2001:db8:1200::/56", "via", ll, "dev", "wp"}).status, 0) << ll;
    shell("ip netns exec isp busybox nc -ll -p 9000 -e /bin/true </dev/null >/dev/null 2>&1 &");
    shell("ip netns exec lan busybox nc -ll -p 8080 -e /bin/true </dev/null >/dev/null 2>&1 &");
    for (int port : {22, 53, 80}) shell("busybox nc -ll -p " + std::to_string(port) + " -e /bin/true </dev/null >/dev/null 2>&1 &");
    EXPECT_TRUE(wait_for([] { return run({"ip", "netns", "exec", "lan", "busybox", "ping", "-6", "-c", "1", "-W", "1", ISP}).status == 0; }, 5));
    EXPECT_TRUE(fwtest::reachable("lan", {std::string(ISP) + ":9000"})[std::string(ISP) + ":9000"]);

    // From the ISP: neither the LAN client nor the router's services.
    std::vector<std::string> targets = {client + ":8080"};
    for (int port : {22, 53, 80}) targets.push_back(rtr + ":" + std::to_string(port));
    for (auto &[target, yes] : fwtest::reachable("isp", targets)) EXPECT_FALSE(yes) << target;

    // A new delegation moves the LAN to it.
    isp_server("2001:db8:3400::");
    ASSERT_EQ(service({"dhcp6c", "stop"}).status, 0);
    ASSERT_EQ(service({"dhcp6c", "start"}).status, 0);
    ASSERT_TRUE(wait_for([] { return nvram_match("ipv6_prefix", "2001:db8:3400::"); }, 15)) << nvram_safe_get("ipv6_prefix");
    // The hook stores the prefix first, then rewrites radvd's file.
    EXPECT_TRUE(wait_for([] { return slurp("/tmp/radvd.conf").find(" prefix 2001:db8:3400::/64 \n") != std::string::npos; }, 5));
    EXPECT_FALSE(lan_address("2001:db8:3400:0:").empty()) << run({"ip", "-n", "lan", "-6", "addr"}).out;
}

TEST_F(PrefixDelegation, NativeWanTakesTheIspsAdvertisementsWithForwardingOn) {
    put("/run/isp/radvd.conf", "interface wp {\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval 4;\n"
                               " prefix 2001:db8:ffff::/64 { };\n};\n");
    ASSERT_EQ(run({"ip", "netns", "exec", "isp", "sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding && "
                                                             "radvd -C /run/isp/radvd.conf -p /run/isp/radvd.pid"})
                  .status,
              0);
    // The router forwards (a closed ruleset is in force) and still takes
    // the ISP's advertisements on its WAN face.
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/all/forwarding"), "1\n");
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/eth1/accept_ra"), "2\n");
    EXPECT_TRUE(wait_for([] {
        return run({"ip", "-6", "addr", "show", "dev", "eth1"}).out.find("inet6 2001:db8:ffff:0:") != std::string::npos &&
               run({"ip", "-6", "route", "show", "default", "proto", "ra"}).out.find("dev eth1") != std::string::npos;
    }, 12)) << run({"ip", "-6", "addr"}).out << run({"ip", "-6", "route"}).out;
    shell("kill $(cat /run/isp/radvd.pid)");
}

}  // namespace
