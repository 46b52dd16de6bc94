// End to end in the virtual router lab (tests/lab): after the router's boot
// steps for the LAN, DNS and DHCP, and the WAN (whose completion builds the
// firewall), a LAN client gets its lease from the router, resolves the
// ISP's names through it and reaches the ISP through NAT; the ISP side
// reaches neither the router's services nor the LAN unless the store says
// so; and a WAN renew with a new address rebuilds the rules for it.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "firewall/fw_helpers.h"
#include "lab/lab.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

constexpr const char *WWW = "/run/e2e/www";

class RouterLab : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lab::up());
        // The router's boot steps: LAN, the LAN-side daemons, then the WAN.
        for (auto step : {std::vector<std::string>{"lan", "start"}, {"dnsmasq", "start"}, {"wan_boot", "start"}}) {
            auto r = service(step);
            ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
        }
        ASSERT_TRUE(lab::wait_key("wanup", "1", 15)) << slurp("/var/log/service.log");
        wan = nvram_safe_get("wan_ipaddr");
        // A page on the ISP side that shows who asks.
        put(std::string(WWW) + "/cgi-bin/ip", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s\\n' \"$REMOTE_ADDR\"\n", 0755);
        ASSERT_EQ(lab::run_in("isp", {"busybox", "httpd", "-p", std::string(lab::ISP) + ":8080", "-h", WWW}).status, 0);
    }
    void TearDown() override { lab::down(); }

    // TCP from a namespace of the lab: true when it connects within a second.
    bool connects(const std::string &ns, const std::string &addr, int port) {
        return lab::run_in(ns, {"busybox", "nc", "-w", "1", addr, std::to_string(port)}).status == 0;
    }
    // The body of a page of the ISP's, fetched from the LAN client.
    std::string fetch(int port, const std::string &path) {
        auto r = run({"ip", "netns", "exec", "lan", "busybox", "nc", "-w", "3", lab::ISP, std::to_string(port)},
                     "GET " + path + " HTTP/1.0\r\n\r\n");
        auto body = r.out.find("\r\n\r\n");
        return body == std::string::npos ? "" : r.out.substr(body + 4);
    }
    std::string who_am_i() { return fetch(8080, "/cgi-bin/ip"); }

    std::string wan;
};

TEST_F(RouterLab, LanClientIsServedAndReachesTheIspThroughNat) {
    EXPECT_TRUE(std::regex_match(wan, std::regex("192\\.0\\.2\\.(5[0-9]|60)"))) << wan;
    EXPECT_GT(pidof("dnsmasq"), 0);
    EXPECT_TRUE(contains(chain_rules("nat", "POSTROUTING"),
                         "-A POSTROUTING -s 192.168.1.0/24 -o ixp1 -j SNAT --to-source " + wan));

    // A lease from the router: an address of the pool, the router as gateway and DNS server.
    put("/run/e2e/lease.sh", "#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip $router $dns\" > /run/e2e/lease\nexit 0\n", 0755);
    auto r = lab::run_in("lan", {"busybox", "udhcpc", "-i", "eth0", "-q", "-n", "-f", "-t", "5", "-T", "1", "-s", "/run/e2e/lease.sh"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    std::string lease = slurp("/run/e2e/lease");
    ASSERT_TRUE(std::regex_search(lease, m, std::regex("^192\\.168\\.1\\.(\\d+) 192\\.168\\.1\\.1 192\\.168\\.1\\.1\n$"))) << lease;
    int host = std::stoi(m[1]);
    EXPECT_GE(host, 100);
    EXPECT_LE(host, 149);

    // A name only the ISP's server knows, through the router.
    auto answer = lab::run_in("lan", {"busybox", "nslookup", std::string("www.") + lab::ISP_DOMAIN, "192.168.1.1"});
    EXPECT_NE(answer.out.find(std::string("Address: ") + lab::ISP), std::string::npos) << answer.out << answer.err;

    // The ISP's pages, through NAT: the ISP sees the router's WAN address.
    EXPECT_EQ(fetch(80, "/"), "the ISP's web server\n");
    EXPECT_EQ(who_am_i(), wan + "\n");
}

TEST_F(RouterLab, IspSideReachesNothingUnlessTheStoreAllowsIt) {
    // Listeners for the router's services and on the LAN client.
    for (int port : {22, 23, 80})
        shell("busybox nc -ll -p " + std::to_string(port) + " -e /bin/true </dev/null >/dev/null 2>&1 &");
    lab::run_in("lan", {"sh", "-c", "busybox nc -ll -p 8080 -e /bin/true </dev/null >/dev/null 2>&1 &"});
    ASSERT_EQ(lab::run_in("isp", {"ip", "route", "add", "192.168.1.0/24", "via", wan}).status, 0);
    lab::wait_for([&] { return connects("lan", "192.168.1.1", 80); }, 3);
    ASSERT_TRUE(connects("lan", "192.168.1.1", 80));  // the listeners are up

    std::vector<std::string> targets = {"192.168.1.100:8080"};
    for (const std::string &addr : {wan, std::string("192.168.1.1")})
        for (int port : {22, 23, 80, 53}) targets.push_back(addr + ":" + std::to_string(port));
    auto reached = reachable("isp", targets);
    ASSERT_EQ(reached.size(), targets.size());
    for (auto &[target, yes] : reached) EXPECT_FALSE(yes) << target;
    for (const std::string &addr : {wan, std::string("192.168.1.1")})
        EXPECT_NE(lab::run_in("isp", {"busybox", "ping", "-c", "1", "-W", "1", addr}).status, 0) << addr;
    auto dns = lab::run_in("isp", {"timeout", "3", "busybox", "nslookup", std::string("www.") + lab::ISP_DOMAIN, wan});
    EXPECT_EQ(dns.out.find(std::string("Address: ") + lab::ISP), std::string::npos) << dns.out;

    // The store opens two doors: pings to the router, and remote SSH on the
    // WAN address (not by routing to the LAN address).
    set_keys({{"block_wan", "0"}, {"remote_mgt_ssh", "1"}, {"sshd_enable", "1"}, {"sshd_wanport", "2222"}, {"sshd_port", "22"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(lab::run_in("isp", {"busybox", "ping", "-c", "1", "-W", "1", wan}).status, 0);
    reached = reachable("isp", {wan + ":2222", "192.168.1.1:22", "192.168.1.1:80", "192.168.1.100:8080"});
    EXPECT_TRUE(reached[wan + ":2222"]);
    EXPECT_FALSE(reached["192.168.1.1:22"]);
    EXPECT_FALSE(reached["192.168.1.1:80"]);
    EXPECT_FALSE(reached["192.168.1.100:8080"]);
}

TEST_F(RouterLab, DroppedProbesAreCountedByTheLogChain) {
    set_keys({{"log_enable", "1"}, {"log_level", "1"}, {"log_dropped", "1"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_FALSE(connects("isp", wan, 80));
    auto counted = grep(lines(shell("iptables-save -c -t filter").out), "-A logdrop -m state --state NEW -j LOG");
    ASSERT_EQ(counted.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(counted[0], m, std::regex("^\\[(\\d+):"))) << counted[0];
    EXPECT_GT(std::stol(m[1]), 0) << counted[0];
}

TEST_F(RouterLab, RenewWithANewAddressRebuildsTheRules) {
    ASSERT_EQ(who_am_i(), wan + "\n");
    // The ISP moves its pool: the renew is refused and the router asks anew.
    auto pid = slurp("/run/lab/isp/dnsmasq.pid");
    ASSERT_FALSE(pid.empty());
    shell("kill " + pid);
    lab::wait_for([] { return lab::run_in("isp", {"sh", "-c", "ss -lnu | grep -q ':67 '"}).status != 0; }, 5);
    auto r = lab::run_in("isp", {"dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                                 "--interface=eth0", "--bind-interfaces", "--dhcp-authoritative",
                                 "--dhcp-range=192.0.2.70,192.0.2.80,255.255.255.0,120", "--dhcp-option=option:router,192.0.2.1",
                                 "--dhcp-optsfile=/run/lab/isp/dhcp-opts", "--dhcp-leasefile=/run/lab/isp/leases.new",
                                 "--host-record=www.isp.test,192.0.2.1", "--pid-file=/run/lab/isp/dnsmasq.pid"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lab::sh({"renew"}).status, 0);
    ASSERT_TRUE(lab::wait_for([&] { return wan != nvram_safe_get("wan_ipaddr") && nvram_match("wanup", "1"); }, 20))
        << nvram_safe_get("wan_ipaddr");
    std::string now = nvram_safe_get("wan_ipaddr");
    EXPECT_TRUE(std::regex_match(now, std::regex("192\\.0\\.2\\.(7[0-9]|80)"))) << now;
    ASSERT_TRUE(lab::wait_for([&] {
        return contains(chain_rules("nat", "POSTROUTING"), "-A POSTROUTING -s 192.168.1.0/24 -o ixp1 -j SNAT --to-source " + now);
    }, 10)) << saved_rules();
    EXPECT_TRUE(grep(chain_rules("nat", "POSTROUTING"), wan).empty());
    EXPECT_EQ(who_am_i(), now + "\n");
}

}  // namespace
