// End to end in the virtual router lab: the WAN by DHCP from the ISP's
// dnsmasq (lease, renew, release), a static WAN, the WAN stop beside a
// working LAN, and bad WAN settings.

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "lab/lab.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

// Only ip's standard output comes back, so a command that fails shows up as an empty or different
// text in the caller's comparison, not as a status.
std::string ip(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).out;
}

std::string key(const char *k) { return nvram_safe_get(k); }

void set_keys(const std::vector<std::string> &pairs) {
    for (const std::string &kv : pairs) {
        auto eq = kv.find('=');
        nvram_set(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
}

// "a.b.c.d/len" of the interface's IPv4 addresses, one a line.
std::string addresses(const std::string &ifname) {
    return shell("ip -4 -o addr show dev " + ifname + " | awk '{print $4}'").out;
}

std::string default_routes() { return ip({"route", "show", "default"}); }

std::string client_pid() {
    auto r = lab::sh({"client-pid"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string pid = r.out;
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
}

std::string cmdline_of(const std::string &pid) {
    // An empty pid would turn the path into /proc//cmdline, which is the kernel's own boot command
    // line and not that of a process.
    if (pid.empty()) return "";
    std::string raw = slurp("/proc/" + pid + "/cmdline");
    // The kernel ends each argument with a NUL, the last one too: "udhcpc\0-i\0ixp1\0" becomes
    // "udhcpc -i ixp1 ", and the trailing space is then dropped.
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    if (!raw.empty()) raw.pop_back();
    return raw;
}

bool log_has(const std::string &text) {
    auto l = log_lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string &s) { return s.find(text) != std::string::npos; });
}

// Every line of a resolver file is one directive and one word.
void expect_clean_resolver_file(const std::string &path) {
    static const std::regex line("(search|nameserver) [^ \t]+");
    for (const std::string &l : lines(slurp(path))) EXPECT_TRUE(std::regex_match(l, line)) << path << ": " << l;
}

class Lab : public ::testing::Test {
   protected:
    // A fatal failure here skips the test body, but TearDown still runs, so a lab that came up
    // only in part is taken down as well.
    void SetUp() override { ASSERT_TRUE(lab::up()); }
    void TearDown() override { lab::down(); }

    // A WAN by DHCP from the ISP, up.
    void dhcp_wan_up() {
        auto r = service({"wan_boot", "start"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The lease arrives through the client's events and not with the return of the start, so
        // the key is polled. A service that returned 0 has not yet proven a working WAN.
        ASSERT_TRUE(lab::wait_key("wanup", "1")) << slurp("/var/log/service.log");
    }
};

TEST_F(Lab, DhcpWanGetsTheIspLease) {
    dhcp_wan_up();

    // Debian's busybox udhcpc with the client's command line, its events
    // through the hook entry.
    EXPECT_EQ(cmdline_of(client_pid()),
              "udhcpc -i ixp1 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes -O msstaticroutes -O staticroutes");
    // readlink writes no terminating NUL. The zeroed array and the limit of one byte less than its
    // size keep the text terminated.
    char target[64] = {};
    ASSERT_GT(readlink("/tmp/dhcpc", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/sbin/rc");

    // The lease in the store, on the interface and in the routes.
    std::string addr = key("wan_ipaddr");
    EXPECT_TRUE(std::regex_match(addr, std::regex("192\\.0\\.2\\.(5[0-9]|60)"))) << addr;
    EXPECT_EQ(key("wan_netmask"), "255.255.255.0");
    EXPECT_EQ(key("wan_gateway"), lab::ISP);
    EXPECT_EQ(key("wan_get_dns"), lab::ISP);
    EXPECT_EQ(key("wan_get_domain"), lab::ISP_DOMAIN);
    EXPECT_EQ(key("wan_lease"), "120");
    EXPECT_EQ(key("dhcpc_done"), "1");
    EXPECT_EQ(addresses("ixp1"), addr + "/24\n");
    // ip prints a space before the newline of a route, hence the one in the expected text.
    // Comparing the whole output also proves that there is no second default route.
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");

    // The resolver files name the ISP's server.
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.1\n");
    EXPECT_EQ(slurp("/tmp/resolv.conf"), "search isp.test\nnameserver 127.0.0.1\nnameserver 192.0.2.1\n");
    EXPECT_TRUE(log_has("wan: WAN is up. IP: " + addr));

    // The lease ends in 120 s of uptime.
    struct sysinfo si;
    sysinfo(&si);
    long expires = std::stol(slurp("/tmp/udhcpc.expires"));
    // The file holds uptime, not clock time. With a lease taken at uptime 500 and this check at
    // 502, it holds 620 against an expected 622, which the tolerance of 3 s covers.
    EXPECT_NEAR(expires, si.uptime + 120, 3);

    // And the ISP answers across it.
    auto page = run({"busybox", "nc", "-w", "3", "192.0.2.1", "80"}, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(page.out.ends_with("\r\n\r\nthe ISP's web server\n")) << page.out << page.err;
}

TEST_F(Lab, RenewWithAnotherDnsServerRewritesTheResolverFiles) {
    dhcp_wan_up();
    std::string addr = key("wan_ipaddr");
    // The first start has already logged "WAN is up". Without clearing the log here, the check
    // below could not tell whether the renewal brought the WAN up again.
    clear_log();

    ASSERT_EQ(lab::sh({"isp-dns", lab::ISP_DNS2}).status, 0);
    ASSERT_EQ(lab::sh({"renew"}).status, 0);
    ASSERT_TRUE(lab::wait_key("wan_get_dns", lab::ISP_DNS2));
    // The file is polled on its own because the key in the store can change before the file is
    // rewritten.
    ASSERT_TRUE(lab::wait_for([] { return slurp("/tmp/resolv.dnsmasq") == "nameserver 192.0.2.53\n"; }))
        << slurp("/tmp/resolv.dnsmasq");
    EXPECT_EQ(slurp("/tmp/resolv.conf"), "search isp.test\nnameserver 127.0.0.1\nnameserver 192.0.2.53\n");

    // Only the servers changed: the WAN itself stayed as it was.
    EXPECT_EQ(key("wan_ipaddr"), addr);
    EXPECT_EQ(addresses("ixp1"), addr + "/24\n");
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");
    EXPECT_FALSE(log_has("WAN is up"));
    EXPECT_EQ(key("wanup"), "1");
}

TEST_F(Lab, LeaseReleaseClearsTheWanState) {
    dhcp_wan_up();
    ASSERT_EQ(lab::sh({"release"}).status, 0);
    ASSERT_TRUE(lab::wait_key("wan_ipaddr", "0.0.0.0"));
    ASSERT_TRUE(lab::wait_key("wanup", "0"));

    EXPECT_EQ(key("wan_netmask"), "0.0.0.0");
    EXPECT_EQ(key("wan_gateway"), "0.0.0.0");
    EXPECT_EQ(key("wan_get_dns"), "");
    EXPECT_EQ(key("wan_lease"), "0");
    EXPECT_EQ(addresses("ixp1"), "");
    EXPECT_EQ(default_routes(), "");
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "");
}

TEST_F(Lab, StopWanLeavesTheLanAlone) {
    // A LAN bridge of the test's own, with the LAN client behind it.
    ASSERT_EQ(shell("ip link add br0 type bridge && ip link set ixp0 master br0 && ip link set ixp0 up && "
                    "ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up")
                  .status,
              0);
    ASSERT_TRUE(lab::wait_for([] { return lab::run_in("lan", {"busybox", "ping", "-c1", "-W1", "192.168.1.1"}).status == 0; }));
    // Taken before the WAN starts, so the comparison at the end covers the effect of the WAN start
    // on the LAN as well as that of the stop.
    std::string lan_before = ip({"-4", "-o", "addr", "show", "dev", "br0"}) + ip({"route", "show", "dev", "br0"});
    dhcp_wan_up();
    // The pid has to be read while the client runs: after the stop it is the one means of seeing
    // that this very process has gone.
    std::string client = client_pid();
    ASSERT_FALSE(client.empty());

    auto r = service({"wan", "stop"});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(key("wanup"), "0");
    EXPECT_EQ(key("wan_get_dns"), "");
    EXPECT_FALSE(exists("/tmp/.wanuptime"));
    // The comma ties the search to the flag list: in <BROADCAST,MULTICAST,UP,LOWER_UP> it finds UP
    // itself, but not LOWER_UP or the later "state UP".
    EXPECT_EQ(ip({"-o", "link", "show", "dev", "ixp1"}).find(",UP"), std::string::npos);
    EXPECT_EQ(default_routes(), "");
    EXPECT_TRUE(lab::wait_for([&] { return !exists("/proc/" + client); }));

    EXPECT_EQ(ip({"-4", "-o", "addr", "show", "dev", "br0"}) + ip({"route", "show", "dev", "br0"}), lan_before);
    EXPECT_NE(ip({"-o", "link", "show", "dev", "br0"}).find(",UP"), std::string::npos);
    EXPECT_NE(ip({"-o", "link", "show", "dev", "ixp0"}).find("master br0"), std::string::npos);
    EXPECT_EQ(lab::run_in("lan", {"busybox", "ping", "-c1", "-W1", "192.168.1.1"}).status, 0);
}

TEST_F(Lab, StaticWanComesUpAtOnce) {
    set_keys({"wan_proto=static", "wan_ipaddr=192.0.2.10", "wan_netmask=255.255.255.0", "wan_gateway=192.0.2.1",
              "wan_dns=192.0.2.53"});

    auto r = service({"wan_boot", "start"});
    ASSERT_EQ(r.status, 0) << r.err;

    // No waiting: everything is there when the start returns.
    EXPECT_EQ(key("wanup"), "1");
    EXPECT_EQ(addresses("ixp1"), "192.0.2.10/24\n");
    EXPECT_EQ(default_routes(), "default via 192.0.2.1 dev ixp1 \n");
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(exists("/var/run/udhcpc.pid"));
    auto calls = stub_calls("gratarp");
    EXPECT_EQ(calls, std::vector<std::string>{"gratarp ixp1"});
    // The ISP answers across it.
    EXPECT_EQ(run({"busybox", "ping", "-c1", "-W1", lab::ISP}).status, 0);
}

// Bad static settings: a clear log line, the step skipped, no other
// default route lost, and the start goes on.
struct bad_static {
    const char *key, *value, *log;
    bool address_set;  // the interface still gets its (good) address
};
// Without this, googletest would print a failing row as raw bytes. The key names the setting under
// test.
void PrintTo(const bad_static &c, std::ostream *os) { *os << c.key; }

// The lab fixture runs once for each row, so no row sees the routes or keys of another.
class LabBadStatic : public Lab, public ::testing::WithParamInterface<bad_static> {};

TEST_P(LabBadStatic, IsRefusedWithoutLosingARoute) {
    const bad_static &c = GetParam();
    set_keys({"wan_proto=static", "wan_ipaddr=192.0.2.10", "wan_netmask=255.255.255.0", "wan_gateway=192.0.2.1"});
    // This comes after the good settings and replaces one of them, so whatever the start refuses
    // is due to this single value.
    nvram_set(c.key, c.value);
    // The router's other way out: a default route through the LAN side.
    ASSERT_EQ(shell("ip link set ixp0 up && ip addr add 192.168.1.1/24 dev ixp0 && "
                    "ip route add default via 192.168.1.100 dev ixp0")
                  .status,
              0);

    auto r = service({"wan_boot", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(log_has(c.log)) << slurp("/var/log/service.log");
    EXPECT_NE(default_routes().find("default via 192.168.1.100 dev ixp0"), std::string::npos) << default_routes();
    // A bad address or mask leaves nothing to put on the interface. A bad gateway costs only the
    // route, and the good address is still set.
    EXPECT_EQ(addresses("ixp1"), c.address_set ? "192.0.2.10/24\n" : "");
    // The gateway row carries "; touch /tmp/pwned": the file would appear if that value reached a
    // shell as part of a command.
    EXPECT_FALSE(exists("/tmp/pwned"));
    expect_clean_resolver_file("/tmp/resolv.conf");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LabBadStatic,
    ::testing::Values(bad_static{"wan_ipaddr", "192.0.2.300", "is not a valid address and mask", false},
                      bad_static{"wan_netmask", "255.0.255.0", "is not a valid address and mask", false},
                      bad_static{"wan_netmask", "255.255.255.0\nnameserver 6.6.6.6", "is not a valid address and mask", false},
                      bad_static{"wan_gateway", "192.0.2.1; touch /tmp/pwned", "is not an address: default route left", true},
                      bad_static{"wan_gateway", "", "is not an address: default route left", true}));

TEST_F(Lab, OverlongWanInterfaceNameStopsTheStart) {
    // The name has 26 characters, while Linux allows 15 in an interface name. The whole routing
    // table is saved next, to show that the refusal comes before any route is touched.
    nvram_set("wan_ifname", "ixp1-with-a-very-long-name");
    std::string routes = ip({"route"});
    auto r = service({"wan_boot", "start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(log_has("is not an interface name: WAN not started")) << slurp("/var/log/service.log");
    EXPECT_FALSE(exists("/var/run/udhcpc.pid"));
    EXPECT_EQ(ip({"route"}), routes);
    EXPECT_NE(key("wanup"), "1");
}

}  // namespace

namespace {

// The tour of `make run` (demo.sh) on the lab: every line it shows is one
// the router earned, none failed.
TEST(LabTour, ShowsTheRouterDoingItsJob) {
    // The script is looked up beside this source file: "tests/lab/lab_test.cpp" gives
    // "tests/lab/demo.sh". A path without a slash also works, since npos + 1 is 0 and the
    // directory part is then empty.
    std::string here = __FILE__;
    auto r = run({"bash", here.substr(0, here.rfind('/') + 1) + "demo.sh"});
    // Colour sequences are removed first, since one between "ok" and the text would break the
    // literal searches below.
    std::string out = std::regex_replace(r.out, std::regex("\033\\[[0-9;]*m"), "");
    EXPECT_EQ(r.status, 0) << out << r.err;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    // The texts stop where a value varies from run to run: "192.0.2." leaves off the last number
    // of the router's WAN address, which comes from a lease.
    for (const char *line : {"ok    a lease from the router's dnsmasq: 192.168.1.",
                             "ok    www.isp.test resolved through the router (192.168.1.1): 192.0.2.1",
                             "ok    a page from the ISP through NAT: \"the ISP's web server\"; the ISP saw the request come from 192.0.2.",
                             "ok    connection attempts from the ISP to 192.0.2.",
                             "ok    forward web:on:tcp:80>192.168.1.100:8080 stored, firewall rebuilt: the ISP fetched http://192.0.2.",
                             "\"the web server on lan\"; the LAN server saw 192.0.2.1 (the ISP's address)",
                             "ok    the forward turned off (web:off), the firewall rebuilt: 192.0.2.",
                             "ok    the ISP delegated 2001:db8:1200::/56 to the router's DHCPv6 client; the LAN has 2001:db8:1200:0:",
                             "ok    the LAN client took 2001:db8:1200:0:",
                             "the ISP saw the client's own address [2001:db8:1200:0:",
                             "ok    the ISP's connection attempt to the LAN client's server at [2001:db8:1200:0:",
                             "ok    every step the tour ran is built"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_FALSE(exists("/run/lab"));  // taken down
}

}  // namespace
