// The DNS and DHCP server: the dnsmasq configuration the store makes, which
// dnsmasq's own parser must accept every time, and the real daemon serving
// leases and names from it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/dnsmasq.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Pairs are stored in order, so a later pair or a later call replaces an earlier value. The tests
// rely on this to lay their own keys over lan_keys().
void set_keys(const Keys &keys) {
    for (auto &[k, v] : keys) nvram_set(k.c_str(), v.c_str());
}

Keys lan_keys() {
    return {{"lan_proto", "dhcp"},         {"dnsmasq_enable", "0"},        {"lan_ifname", "br0"},
            {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"dhcp_start", "192.168.1.100"},
            {"dhcp_num", "50"},            {"dhcp_lease", "1440"},         {"dhcpfwd_enable", "0"},
            {"dns_dnsmasq", "1"},          {"lan_domain", "home"},         {"router_name", "gw"}};
}

// Options of the firmware's dnsmasq that Debian's build does not know, left
// out of a generated file before `dnsmasq --test` judges it. Every option
// this configuration writes is known to Debian 12's dnsmasq 2.89, so the
// list is empty; an option added to it must say why.
const std::vector<std::string> debian_lacks = {};

// dnsmasq's verdict on a file: "" when it accepts it, else its message.
std::string dnsmasq_test(const std::string &path = DNSMASQ_CONF) {
    // The judged text is a filtered copy in /tmp/judged.conf, so the file at path stays as the
    // store made it and a running daemon's configuration is not touched.
    std::string text;
    for (auto &l : lines(slurp(path))) {
        bool skip = false;
        // rfind with position 0 can match only at the start of the line, so an option is left out
        // by its beginning and not by a mention later in a value.
        for (auto &opt : debian_lacks) skip = skip || l.rfind(opt, 0) == 0;
        if (!skip) text += l + "\n";
    }
    put("/tmp/judged.conf", text);
    auto r = run({"dnsmasq", "--test", "-C", "/tmp/judged.conf"});
    // The message is returned instead of a bool so that EXPECT_EQ(dnsmasq_test(), "") prints
    // dnsmasq's own complaint when it fails.
    return r.status == 0 ? "" : r.err + r.out;
}

// The file is read again at each call, so a result taken before a start or restart does not show
// what that wrote.
std::vector<std::string> conf_lines() { return lines(slurp(DNSMASQ_CONF)); }

// Compares whole lines: "cache-size=100" does not match "cache-size=1000". For the beginning of a
// line use starting().
bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The matches keep the order of the input, which BlocklistAndOwnerOptionsOrder needs when it looks
// at the first and the last of them.
std::vector<std::string> starting(const std::vector<std::string> &v, const std::string &prefix) {
    std::vector<std::string> out;
    for (auto &s : v)
        if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
}

// The predicate is tried before the clock is looked at, so it runs at least once even with zero
// seconds. The deadline is checked only between tries: a slow predicate can make the wait longer
// than asked. The steady clock keeps a change of the system time from ending it early.
bool wait_for(const std::function<bool()> &pred, double seconds = 5) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Keeps the log lines that begin with "dnsmasq: ", in their order. A line that only mentions
// dnsmasq further on is left out.
std::vector<std::string> dnsmasq_log() {
    std::vector<std::string> out;
    for (auto &l : log_lines())
        if (l.rfind("dnsmasq: ", 0) == 0) out.push_back(l);
    return out;
}

class Dnsmasq : public ::testing::Test {
protected:
    void SetUp() override {
        set_keys(lan_keys());
        // With set -e the shell stops at the first command that fails, so the status covers the
        // whole setup and not just its last line.
        auto r = shell(
            "set -e\n"
            "ip link add br0 type bridge\n"
            "ip addr add 192.168.1.1/24 dev br0\n"
            "ip link set br0 up\n"
            "ip netns add lan\n"
            "ip link add lp type veth peer name lh netns lan\n"
            "ip link set lp master br0 up\n"
            "ip -n lan link set lh up\n"
            "ip -n lan link set lo up\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A failed ASSERT here leaves only this helper, and the test goes on; tests that need the
    // daemon therefore follow it with ASSERT_TRUE(running()). Status 0 alone does not mean a
    // daemon runs: the static protocol and a missing dnsmasq give it as well.
    void start() {
        auto r = service({"dnsmasq", "start"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Waits up to five seconds, since the process may show up a little after the start has
    // returned. To check that no daemon runs, the tests compare pidof with -1 directly instead of
    // sitting out this wait.
    bool running() {
        return wait_for([] { return pidof("dnsmasq") > 0; });
    }
    // A lease for the LAN client: its address, router and DNS server.
    std::string lease(const std::string &mac = "") {
        // udhcpc calls the script for several events; only "bound" carries a lease, so only that
        // one writes the file. The script does not put the address on lh, so the client still has
        // none after a lease.
        put("/tmp/udhcpc.sh",
            "#!/bin/sh\n[ \"$1\" = bound ] && echo \"ip=$ip router=$router dns=$dns domain=$domain\" > /tmp/lease\nexit 0\n", 0755);
        // Removed first, so that a request without an answer cannot return the lease of an earlier
        // call.
        unlink("/tmp/lease");
        // The address stays on lh, so a later call without a MAC asks with the last one set.
        if (!mac.empty()) shell("ip -n lan link set lh address " + mac);
        // -q ends udhcpc once it has a lease and -n once it gives up, both in the foreground, so
        // the file is complete when the shell returns. Five tries of one second bound the wait.
        shell("ip netns exec lan busybox udhcpc -i lh -q -n -f -t 5 -T 1 -s /tmp/udhcpc.sh >/dev/null 2>&1");
        return slurp("/tmp/lease");
    }
};

// ---- The file -------------------------------------------------------------------

TEST_F(Dnsmasq, LanServerConfiguration) {
    start();
    EXPECT_STREQ(nvram_safe_get("dnsmasq_enable"), "1");
    std::string text = slurp(DNSMASQ_CONF);
    // The position must be 0: these two are the first lines of the file, not just somewhere in it.
    EXPECT_EQ(text.rfind("interface=br0\nresolv-file=/tmp/resolv.dnsmasq\n", 0), 0u) << text;
    const char *ordered[] = {"dhcp-leasefile=/tmp/dnsmasq.leases",
                             "dhcp-lease-max=50",
                             "dhcp-option=br0,3,192.168.1.1",
                             "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m",
                             "bogus-priv",
                             "clear-on-reload",
                             "dhcp-option=252,\"\\n\"",
                             "cache-size=1500",
                             "dns-forward-max=150"};
    std::size_t at = 0;
    for (const char *line : ordered) {
        // The line breaks on both sides make this a match of a whole line. The search goes on from
        // the last one found, so a line that stands too early counts as missing.
        std::size_t found = text.find(std::string("\n") + line + "\n", at);
        EXPECT_NE(found, std::string::npos) << line;
        // After a missing line the position stays where it was, so one failure does not make the
        // lines behind it fail too.
        if (found != std::string::npos) at = found;
    }
    EXPECT_TRUE(has(conf_lines(), "domain=home"));
    EXPECT_EQ(dnsmasq_test(), "");
    ASSERT_TRUE(running());
    EXPECT_TRUE(has(dnsmasq_log(), "dnsmasq: dnsmasq -u root -g root -C /tmp/dnsmasq.conf"));
}

// With nothing to serve, the service still ends with status 0, which start() asserts; what shows
// the difference is that there is neither a file nor a process.
TEST_F(Dnsmasq, StaticLanProtocolOnlyStops) {
    nvram_set("lan_proto", "static");
    start();
    EXPECT_STREQ(nvram_safe_get("dnsmasq_enable"), "0");
    EXPECT_FALSE(exists(DNSMASQ_CONF));
    EXPECT_EQ(pidof("dnsmasq"), -1);
}

// One set of keys laid over lan_keys(), with what the generated file must show for it. The name
// appears in the trace of a failure.
struct ConfCase {
    const char *name;
    Keys keys;
    std::vector<std::string> want;     // lines the file holds
    std::vector<std::string> unwanted; // line beginnings it must not hold
};

// Works on generated text alone, without starting a daemon, so many setups can be judged quickly.
// These are valid settings: besides the lines expected, each must pass dnsmasq's check and leave
// no notes.
TEST_F(Dnsmasq, EveryConfigurationPassesDnsmasqsOwnCheck) {
    // eth2 has to exist as an interface, but gets no address from the kernel here; the cases give
    // it one through eth2_ipaddr.
    auto r = shell("ip link add eth2 type bridge && ip link set eth2 up");
    ASSERT_EQ(r.status, 0);
    const ConfCase setups[] = {
        {"hotspot off the LAN",
         {{"chilli_enable", "1"}, {"chilli_interface", "tun0"}, {"dhcpfwd_enable", "1"}},
         {"interface=tun0,"},
         {"dhcp-range=br0"}},
        {"hotspot off the LAN with another DHCP interface",
         {{"chilli_enable", "1"}, {"chilli_interface", "tun0"}, {"dhcpfwd_enable", "1"}, {"mdhcpd", "eth2>On>100>50>"},
          {"mdhcpd_count", "1"}, {"eth2_ipaddr", "10.1.2.3"}, {"eth2_netmask", "255.255.255.0"}},
         {"interface=tun0,eth2", "dhcp-range=eth2,10.1.2.100,10.1.2.149,255.255.255.0,3660m", "dhcp-lease-max=50"},
         {"dhcp-range=br0"}},
        {"hotspot with the LAN", {{"hotss_enable", "1"}, {"hotss_interface", "wlan0"}}, {"interface=wlan0,br0"}, {}},
        {"VPN server listens on addresses",
         {{"pptpd_enable", "1"}, {"eth2_ipaddr", "10.3.3.1"}, {"dnsmasq_addlisten", "10.9.9.9"}},
         {"listen-address=127.0.0.1,192.168.1.1,10.3.3.1,10.9.9.9"},
         {}},
        {"extra interfaces",
         {{"eth2_ipaddr", "10.3.3.1"}, {"dnsmasq_addif", "tun1"}, {"dnsmasq_addifvpn", "tun2"}},
         {"interface=br0,eth2,tun1,tun2"},
         {}},
        {"multi-interface DHCP",
         {{"mdhcpd", "eth2>On>100>50>"}, {"mdhcpd_count", "1"}, {"eth2_ipaddr", "10.1.2.3"}, {"eth2_netmask", "255.255.255.0"}},
         {"interface=br0,eth2,eth2", "dhcp-option=eth2,3,10.1.2.3", "dhcp-range=eth2,10.1.2.100,10.1.2.149,255.255.255.0,3660m",
          "dhcp-lease-max=100"},
         {}},
        {"IPv6 service",
         {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", "br0"}, {"dnsipv6_range_start", "1000"},
          {"dnsipv6_range_end", "2000"}, {"dnsipv6_leasetime", "0"}, {"dnsipv6_ralifetime", "1800"}, {"dnsipv6_rastate", "0"}},
         {"dhcp-range=::1000,::2000,constructor:br0,ra-names,ra-stateless,infinite", "ra-param=br0,10,1800", "enable-ra",
          "quiet-dhcp6", "quiet-ra"},
         {}},
        {"DHCP only",
         {{"dns_dnsmasq", "0"}, {"wan_dns", "8.8.8.8 2001:db8::1"}, {"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}},
         {"port=0", "dhcp-option=option6:dns-server,[2001:db8::1]", "dhcp-option=option:dns-server,8.8.8.8"},
         {}},
        {"leases in the store",
         {{"dhcpd_usenvram", "1"}, {"auth_dnsmasq", "1"}, {"wan_wins", "192.168.1.2"}},
         {"leasefile-ro", "dhcp-script=/etc/lease_update.sh", "dhcp-authoritative", "dhcp-option=44,192.168.1.2"},
         {"dhcp-leasefile="}},
        {"switches",
         {{"dnsmasq_strict", "1"}, {"dnssec_proxy", "1"}, {"dnsmasq_rc", "1"}, {"dnsmasq_no_dns_rebind", "1"}, {"dnsmasq_add_mac", "1"}},
         {"strict-order", "proxy-dnssec", "dhcp-rapid-commit", "stop-dns-rebind", "add-mac"},
         {}},
        {"WAN domain", {{"dhcp_domain", "wan"}, {"wan_get_domain", "isp.example"}}, {"domain=isp.example"}, {"domain=home"}},
        {"blocklists and redirects",
         {{"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "1"}, {"dns_redirectdot", "1"}},
         {"server=/vortex.data.microsoft.com/", "address=/use-application-dns.net/mask.icloud.com/mask-h2.icloud.com/"},
         {}},
        {"the owner's options", {{"dnsmasq_options", "cache-size=100\nlog-queries"}}, {"cache-size=100", "log-queries"}, {"cache-size=1500"}},
        {"static leases",
         {{"static_leases", "aa:bb:cc:dd:ee:ff=nas=192.168.1.5= 00:11:22:33:44:55=tv=192.168.1.6=60"}, {"static_leasenum", "2"}},
         {"dhcp-host=aa:bb:cc:dd:ee:ff,nas,192.168.1.5,infinite", "dhcp-host=00:11:22:33:44:55,tv,192.168.1.6,60m", "dhcp-lease-max=52"},
         {}},
    };
    put("/tmp/rfc6761.conf", "");  // start_dnsmasq writes it when the system has none
    put("/etc/lease_update.sh", "#!/bin/sh\nexit 0\n", 0700);  // the firmware's lease script
    for (auto &s : setups) {
        SCOPED_TRACE(s.name);
        // Without clearing, keys of the case before would still be set, as each case names only
        // its own. The LAN keys come next and the case's last, so that the case wins.
        nvram_clear();
        set_keys(lan_keys());
        set_keys(s.keys);
        auto conf = generate_dnsmasq_conf(false, false);
        // Written by hand because nothing is started here; dnsmasq_test() reads this path by
        // default.
        put(DNSMASQ_CONF, conf.text);
        auto l = lines(conf.text);
        for (auto &w : s.want) EXPECT_TRUE(has(l, w)) << w << "\n" << conf.text;
        for (auto &u : s.unwanted) EXPECT_TRUE(starting(l, u).empty()) << u;
        EXPECT_EQ(dnsmasq_test(), "");
        // notes[0] is evaluated only when the expectation fails, so an empty list is not indexed.
        EXPECT_TRUE(conf.notes.empty()) << conf.notes[0];
    }
}

// Both blocklists and an option of the owner together, to pin down their order and that the
// owner's value replaces a default instead of standing beside it.
TEST_F(Dnsmasq, BlocklistAndOwnerOptionsOrder) {
    set_keys({{"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "1"}, {"dns_redirectdot", "1"},
              {"dnsmasq_options", "cache-size=100"}});
    auto l = lines(generate_dnsmasq_conf(false, false).text);
    auto servers = starting(l, "server=/");
    // One server line for each entry of the two tables. "server=/name/" without an address keeps
    // dnsmasq from forwarding that name.
    ASSERT_EQ(servers.size(), dnsmasq_ms_telemetry_count + dnsmasq_ubnt_telemetry_count);
    // First and last line together show that the first table is written before the second.
    EXPECT_EQ(servers.front(), std::string("server=/") + dnsmasq_ms_telemetry[0] + "/");
    EXPECT_EQ(servers.back(), std::string("server=/") + dnsmasq_ubnt_telemetry[dnsmasq_ubnt_telemetry_count - 1] + "/");
    EXPECT_EQ(starting(l, "address=").size(), 1u);
    // A single cache-size line means the default of 1500 gave way to the owner's 100.
    EXPECT_EQ(starting(l, "cache-size=").size(), 1u);
    EXPECT_EQ(l.back(), "cache-size=100");
}

// ---- Bad stored values ------------------------------------------------------------

struct BadSetup {
    const char *name;
    Keys keys;
    std::vector<std::string> want;
    std::vector<std::string> unwanted;
    const char *logged;  // a log line holds this
};

// Goes through the real service, unlike the check of valid setups: one bad value must cost at most
// its own setting, and the LAN must still get its server.
TEST_F(Dnsmasq, BadValuesAreLeftOutOrCorrectedAndDnsmasqStillStarts) {
    // Ranges are cut at the last host: .250 with 10 addresses would reach .259 and ends at .254.
    // Two counts of 2147483647 do not fit an int when added; the limit stops at 16777216. A count
    // of -100 adds nothing, so one static lease gives a limit of 1. Host names such as "ignore",
    // "5m" or "123" have a meaning of their own to dnsmasq, so the name is dropped and the address
    // kept, while "m" has no digits and stays. An interface called "123" is written with tag: and
    // set:, so it is not read as a number.
    const BadSetup cases[] = {
        {"range past the subnet", {{"dhcp_start", "192.168.1.250"}, {"dhcp_num", "10"}},
         {"dhcp-range=br0,192.168.1.250,192.168.1.254,255.255.255.0,1440m"}, {}, "dhcp_start"},
        {"no addresses in the range", {{"dhcp_num", "0"}}, {}, {"dhcp-range="}, "dhcp_start/dhcp_num"},
        {"start outside the LAN", {{"dhcp_start", "10.0.0.100"}},
         {"dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"}, {}, "outside"},
        {"a bad lease time", {{"dhcp_lease", "1 day"}}, {"dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"}, {}, "dhcp_lease"},
        {"host name with a blank",
         {{"static_leases", "aa:bb:cc:dd:ee:ff=bad name=192.168.1.5= 00:11:22:33:44:55=tv=192.168.1.6="}, {"static_leasenum", "2"}},
         {"dhcp-host=00:11:22:33:44:55,tv,192.168.1.6,infinite"}, {"dhcp-host=aa:"}, "host name"},
        {"bad MAC", {{"static_leases", "aa:bb:cc:dd:ee=nas=192.168.1.5="}, {"static_leasenum", "1"}}, {}, {"dhcp-host="}, "MAC"},
        {"more leases counted than listed", {{"static_leases", "aa:bb:cc:dd:ee:ff=nas=192.168.1.5="}, {"static_leasenum", "5"}},
         {"dhcp-host=aa:bb:cc:dd:ee:ff,nas,192.168.1.5,infinite"}, {}, nullptr},
        {"lines in the ISP's domain", {{"dhcp_domain", "wan"}, {"wan_get_domain", "isp.example\ndhcp-script=/tmp/x"}},
         {}, {"domain=", "dhcp-script="}, "wan_get_domain"},
        {"options in an interface list", {{"dnsmasq_addif", "tun1\ndhcp-script=/tmp/x"}}, {"interface=br0"}, {"dhcp-script="}, "dnsmasq_addif"},
        {"mdhcpd with a bad range", {{"mdhcpd", "eth2>On>abc>50>"}, {"mdhcpd_count", "1"}, {"eth2_ipaddr", "10.1.2.3"}, {"eth2_netmask", "255.255.255.0"}},
         {"interface=br0"}, {"dhcp-range=eth2"}, "mdhcpd"},
        {"mdhcpd past its subnet", {{"mdhcpd", "eth2>On>250>50>"}, {"mdhcpd_count", "1"}, {"eth2_ipaddr", "10.1.2.3"}, {"eth2_netmask", "255.255.255.0"}},
         {"dhcp-range=eth2,10.1.2.250,10.1.2.254,255.255.255.0,3660m"}, {}, "mdhcpd eth2"},
        {"bad WINS server", {{"wan_wins", "1.2.3"}}, {}, {"dhcp-option=44"}, "wan_wins"},
        {"options dnsmasq refuses", {{"dnsmasq_options", "no-such-option=1"}}, {"cache-size=1500"}, {"no-such-option"}, "dnsmasq_options"},
        {"lease counts past the integers",
         {{"static_leases", "aa:bb:cc:dd:ee:ff=nas=192.168.1.5="}, {"static_leasenum", "2147483647"}, {"dhcp_num", "2147483647"}},
         {"dhcp-lease-max=16777216", "dhcp-host=aa:bb:cc:dd:ee:ff,nas,192.168.1.5,infinite"}, {}, "static_leasenum"},
        {"a negative lease count", {{"dhcp_num", "-100"}, {"static_leasenum", "1"}}, {"dhcp-lease-max=1"}, {"dhcp-range="}, "dhcp_num"},
        {"host names dnsmasq reads as keywords or lease times",
         {{"static_leases", "02:00:00:00:00:01=ignore=192.168.1.5= 02:00:00:00:00:02=5m=192.168.1.6= "
                            "02:00:00:00:00:03=123=192.168.1.7=60 02:00:00:00:00:04=infinite=192.168.1.8= "
                            "02:00:00:00:00:05=1w=192.168.1.9= 02:00:00:00:00:06=m=192.168.1.10="},
          {"static_leasenum", "6"}},
         {"dhcp-host=02:00:00:00:00:01,192.168.1.5,infinite", "dhcp-host=02:00:00:00:00:02,192.168.1.6,infinite",
          "dhcp-host=02:00:00:00:00:03,192.168.1.7,60m", "dhcp-host=02:00:00:00:00:04,192.168.1.8,infinite",
          "dhcp-host=02:00:00:00:00:05,192.168.1.9,infinite", "dhcp-host=02:00:00:00:00:06,m,192.168.1.10,infinite"},
         {}, "read by dnsmasq as a keyword"},
        {"an interface name of digits", {{"lan_ifname", "123"}},
         {"interface=123", "dhcp-option=tag:123,3,192.168.1.1", "dhcp-range=set:123,192.168.1.100,192.168.1.149,255.255.255.0,1440m"},
         {}, nullptr},
        {"leases in the store without the lease script", {{"dhcpd_usenvram", "1"}},
         {"dhcp-leasefile=/tmp/dnsmasq.leases"}, {"dhcp-script=", "leasefile-ro"}, "lease_update.sh"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The daemon of the case before has to go first, or running() could be satisfied by it.
        service({"dnsmasq", "stop"});
        nvram_clear();
        set_keys(lan_keys());
        set_keys(c.keys);
        // Cleared after the stop and just before the start, so a message found below belongs to
        // this case.
        clear_log();
        start();
        auto l = conf_lines();
        for (auto &w : c.want) EXPECT_TRUE(has(l, w)) << w << "\n" << slurp(DNSMASQ_CONF);
        for (auto &u : c.unwanted) EXPECT_TRUE(starting(l, u).empty()) << u;
        EXPECT_EQ(dnsmasq_test(), "");
        EXPECT_TRUE(running());
        if (c.logged) {
            bool found = false;
            // One line holding the text is enough; the wording around it is left open.
            for (auto &line : dnsmasq_log()) found = found || line.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << "no log line with " << c.logged;
        }
    }
}

// A directory in the file's place stops even root from writing, which mode bits would not. The
// file inside keeps the directory from being removed with rmdir or replaced by a rename.
TEST_F(Dnsmasq, UnwritableConfigurationStartsNothing) {
    ASSERT_EQ(mkdir(DNSMASQ_CONF, 0755), 0);
    put(std::string(DNSMASQ_CONF) + "/x", "");
    auto r = service({"dnsmasq", "start"});
    EXPECT_EQ(r.status, 0);
    // The status stays 0, so the message naming the path is how a caller learns of the failure.
    EXPECT_NE(r.err.find(DNSMASQ_CONF), std::string::npos) << r.err;
    EXPECT_EQ(pidof("dnsmasq"), -1);
}

// ---- The daemon missing, refusing or failing ---------------------------------------------

TEST_F(Dnsmasq, MissingDnsmasqIsReportedAndTheOwnersOptionsStay) {
    // The leading "!" turns the last command round: status 0 means that no dnsmasq is found in the
    // path any more. The program is not put back, so nothing after this in the same file system
    // can start it.
    ASSERT_EQ(shell("for d in /usr/local/sbin /usr/sbin /sbin /usr/bin /bin; do rm -f $d/dnsmasq; done; ! command -v dnsmasq").status, 0);
    nvram_set("dnsmasq_options", "log-queries");
    clear_log();
    start();
    EXPECT_TRUE(has(conf_lines(), "log-queries"));
    auto log = dnsmasq_log();
    // Counts lines instead of looking for one, so a message that must appear once also fails when
    // it is repeated.
    auto with = [&](const std::string &text) {
        return std::count_if(log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    // A check that could not run is not a refusal. Were it taken for one, a missing program would
    // cost the owner the options that stand in the file above.
    EXPECT_EQ(with("refuses"), 0);
    EXPECT_EQ(with("successfully started"), 0);
    EXPECT_EQ(with("dnsmasq_options are kept"), 1);
    EXPECT_EQ(with("dnsmasq could not be run: the LAN has no DNS and DHCP server"), 1);
}

TEST_F(Dnsmasq, FailedStartIsLoggedWithItsStatus) {
    // dnsmasq's check passes this file, its start does not (its lease
    // script is run once at the start).
    nvram_set("dnsmasq_options", "leasefile-ro\ndhcp-script=/tmp/no-such-script");
    clear_log();
    start();
    // Confirms that the file itself is accepted, so the missing process comes from the start and
    // not from a rejected configuration.
    EXPECT_EQ(dnsmasq_test(), "");
    EXPECT_EQ(pidof("dnsmasq"), -1);
    auto log = dnsmasq_log();
    EXPECT_TRUE(has(log, "dnsmasq: dnsmasq failed to start (exit status 3): the LAN has no DNS and DHCP server"))
        << (log.empty() ? "" : log.back());
    // A failed start must not be followed by the message of success, whatever else is logged.
    for (auto &l : log) EXPECT_EQ(l.find("successfully started"), std::string::npos) << l;
    // Started, it says so.
    nvram_unset("dnsmasq_options");
    // Cleared so that the success message looked for below can come only from this second start.
    clear_log();
    start();
    ASSERT_TRUE(running());
    EXPECT_TRUE(has(dnsmasq_log(), "dnsmasq: dnsmasq : daemon successfully started"));
}

TEST_F(Dnsmasq, RestartOnAFullTmpKeepsTheDaemon) {
    start();
    ASSERT_TRUE(running());
    // Kept to compare after the restart: the same number shows that the old process was never
    // stopped.
    pid_t first = pidof("dnsmasq");
    std::string good = slurp(DNSMASQ_CONF);
    // /tmp cut down to what it holds, then filled.
    auto r = shell("used=$(df -k /tmp | awk 'NR==2 {print $3}'); mount -o remount,size=$((used + 256))k /tmp && "
                   "dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; df -k /tmp | awk 'NR==2 {print $4}'");
    // The last line printed is the space left in /tmp. Unless it is 0, the new file could still be
    // written and the test would prove nothing.
    ASSERT_EQ(lines(r.out).back(), "0") << r.out << r.err;
    nvram_set("dhcp_lease", "60");  // a change the new file would carry
    clear_log();
    ASSERT_EQ(service({"dnsmasq", "restart"}).status, 0);
    EXPECT_EQ(pidof("dnsmasq"), first);
    // The old file must be whole, neither emptied nor cut short by the failed write, because the
    // next restart in this test has to start from it.
    EXPECT_EQ(slurp(DNSMASQ_CONF), good);
    auto log = dnsmasq_log();
    EXPECT_TRUE(has(log, "dnsmasq: dnsmasq keeps running with its last configuration"));
    // Only the beginning is compared, which leaves the rest of the message free.
    EXPECT_FALSE(starting(log, "dnsmasq: cannot write /tmp/dnsmasq.conf").empty());
    // With no daemon left, the restart starts one with the last good file.
    ASSERT_EQ(service({"dnsmasq", "stop"}).status, 0);
    // Makes sure that the daemon seen after the next restart is a new one, not the first still
    // running.
    ASSERT_EQ(pidof("dnsmasq"), -1);
    ASSERT_EQ(service({"dnsmasq", "restart"}).status, 0);
    EXPECT_TRUE(running());
    // Has to go before lease() is called, which writes its script and its result to /tmp.
    unlink("/tmp/fill");
    EXPECT_NE(lease().find("ip=192.168.1."), std::string::npos);
}

TEST_F(Dnsmasq, ConcurrentRestartsLeaveOneDaemon) {
    // A link planted at the lock's name is not followed.
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/.dnsmasq_lock"), 0);
    start();
    ASSERT_TRUE(running());
    // Several rounds, since a race between restarts need not show in the first.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // The final wait holds the shell until all three restarts are done. Without operands it
        // returns 0 whatever they returned, so the outcome is judged by the number of daemons.
        auto r = shell("service dnsmasq restart & service dnsmasq restart & service dnsmasq restart & wait");
        ASSERT_EQ(r.status, 0);
        // Two would mean that restarts overlapped, none that one restart stopped the daemon
        // another had just started.
        EXPECT_EQ(pidsof("dnsmasq").size(), 1u);
    }
    // Opening the lock through the link would have created this file.
    EXPECT_FALSE(exists("/tmp/victim"));
    struct stat st;
    // lstat looks at the name itself, where stat would follow a link. A regular file here means
    // the planted link was replaced.
    ASSERT_EQ(lstat("/tmp/.dnsmasq_lock", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Dnsmasq, LeasesInTheStoreWithoutTheLeaseScriptStillServeTheLan) {
    // To dnsmasq "ignore" in a dhcp-host line means that the host gets no lease, so written as a
    // name it would shut this client out.
    set_keys({{"dhcpd_usenvram", "1"}, {"static_leases", "02:00:00:00:00:07=ignore=192.168.1.7="}, {"static_leasenum", "1"}});
    start();
    ASSERT_TRUE(running());
    // The static lease whose name dnsmasq would take for its keyword.
    EXPECT_EQ(lease("02:00:00:00:00:07").rfind("ip=192.168.1.7 ", 0), 0u);
    EXPECT_NE(lease("02:00:00:00:00:08").find("ip=192.168.1.1"), std::string::npos);
}

// ---- The daemon at work -------------------------------------------------------------

TEST_F(Dnsmasq, LanClientGetsALeaseAndItsStaticAddress) {
    set_keys({{"static_leases", "aa:bb:cc:dd:ee:ff=nas=192.168.1.5="}, {"static_leasenum", "1"}});
    start();
    ASSERT_TRUE(running());
    std::string got = lease("02:00:00:00:00:07");
    // An empty answer has to end the test here: substr(3) on an empty string throws.
    ASSERT_FALSE(got.empty());
    std::string ip = got.substr(3, got.find(' ') - 3);
    int last = std::stoi(ip.substr(ip.rfind('.') + 1));
    EXPECT_EQ(ip.rfind("192.168.1.", 0), 0u) << got;
    EXPECT_GE(last, 100);
    EXPECT_LE(last, 149);
    EXPECT_NE(got.find("router=192.168.1.1 "), std::string::npos) << got;
    EXPECT_NE(got.find("dns=192.168.1.1 "), std::string::npos) << got;
    // The MAC of the static lease gets its address, and the name is in the hosts file.
    got = lease("aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(got.rfind("ip=192.168.1.5 ", 0), 0u) << got;
    std::string hosts = slurp("/tmp/hosts");
    // The name stands alone and with lan_domain behind it, so both "nas" and "nas.home" can be
    // looked up.
    EXPECT_NE(hosts.find("192.168.1.5\tnas\n"), std::string::npos) << hosts;
    EXPECT_NE(hosts.find("192.168.1.5\tnas.home\n"), std::string::npos) << hosts;
}

TEST_F(Dnsmasq, NamesAreForwardedAndBlockedOnesNeverLeave) {
    // An upstream server in a namespace of its own that logs every query.
    auto r = shell(
        "set -e\n"
        "ip netns add up\n"
        "ip link add eth1 type veth peer name ue netns up\n"
        "ip addr add 10.0.0.2/24 dev eth1\n"
        "ip link set eth1 up\n"
        "ip -n up addr add 10.0.0.1/24 dev ue\n"
        "ip -n up link set ue up\n"
        "ip -n up link set lo up\n"
        "ip netns exec up dnsmasq --conf-file=/dev/null --no-resolv --no-hosts -u root --interface=ue --bind-interfaces "
        "--host-record=www.isp.test,10.0.0.1 --address=/mask.icloud.com/10.0.0.9 --log-queries "
        "--log-facility=/tmp/upstream.log --pid-file=/tmp/upstream.pid\n"
        "ip -n lan addr add 192.168.1.9/24 dev lh\n");
    ASSERT_EQ(r.status, 0) << r.err;
    set_keys({{"wan_dns", "10.0.0.1"}, {"dns_redirectdot", "1"}, {"dnsmasq_ms_telemetry", "1"}});
    start();
    ASSERT_TRUE(running());
    // The whole content is compared: the one server of wan_dns and nothing more.
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 10.0.0.1\n");
    // Names the server in the query, so the client's own resolver settings play no part, and joins
    // the error output, so failed lookups can be read too.
    auto ask = [](const std::string &name) {
        return shell("ip netns exec lan busybox nslookup " + name + " 192.168.1.1 2>&1").out;
    };
    // Tried repeatedly, as the first queries may come before both servers are ready to answer.
    EXPECT_TRUE(wait_for([&] { return ask("www.isp.test").find("10.0.0.1") != std::string::npos; }));
    // The first two names are blocked by dns_redirectdot, the third by dnsmasq_ms_telemetry. The
    // answer must lack the upstream's marker address, and the upstream's log must lack the name,
    // which also catches a query forwarded without a usable answer.
    for (const char *blocked : {"mask.icloud.com", "use-application-dns.net", "vortex.data.microsoft.com"}) {
        std::string answer = ask(blocked);
        EXPECT_EQ(answer.find("10.0.0.9"), std::string::npos) << answer;
        EXPECT_EQ(slurp("/tmp/upstream.log").find(blocked), std::string::npos) << blocked << " was forwarded";
    }
    // Shows that the upstream does log what reaches it; without this, the names missing from the
    // log above would prove nothing.
    EXPECT_NE(slurp("/tmp/upstream.log").find("www.isp.test"), std::string::npos);
}

TEST_F(Dnsmasq, DhcpOnlyLeavesPort53Closed) {
    set_keys({{"dns_dnsmasq", "0"}, {"wan_dns", "8.8.8.8"}});
    start();
    ASSERT_TRUE(running());
    // The status is that of grep, the last command of the pipe: 1 means it ran and no line
    // matched, where an error of its own would give 2. UDP is looked at here and TCP next.
    EXPECT_EQ(shell("ss -lnu | grep ':53 '").status, 1);
    EXPECT_EQ(shell("ss -lnt | grep ':53 '").status, 1);
    std::string got = lease();
    // With no DNS server on the router, the client must be sent to the one in wan_dns instead of
    // 192.168.1.1.
    EXPECT_NE(got.find("dns=8.8.8.8"), std::string::npos) << got;
}

TEST_F(Dnsmasq, StopRestartAndClearResolv) {
    start();
    ASSERT_TRUE(running());
    pid_t first = pidof("dnsmasq");
    ASSERT_EQ(service({"dnsmasq", "restart"}).status, 0);
    ASSERT_TRUE(running());
    // A restart with a good configuration replaces the process, unlike one that cannot write its
    // file, which keeps it.
    EXPECT_NE(pidof("dnsmasq"), first);
    ASSERT_EQ(service({"restart_dns", "main"}).status, 0);
    ASSERT_TRUE(running());
    ASSERT_EQ(service({"dnsmasq", "stop"}).status, 0);
    EXPECT_EQ(pidof("dnsmasq"), -1);
    // A stop also takes away the list of upstream servers; the next start has to write it again.
    EXPECT_FALSE(exists("/tmp/resolv.dnsmasq"));
    start();
    ASSERT_TRUE(running());
    ASSERT_EQ(service({"dns_clear_resolv", "start"}).status, 0);
    EXPECT_EQ(pidof("dnsmasq"), -1);
    // The file is left holding a single blank, so a comparison with an empty string would fail.
    EXPECT_EQ(slurp("/tmp/resolv.conf"), " ");
    EXPECT_EQ(service({"dns_clear_resolv", "stop"}).status, 0);
}

// The key ends in the address of the static lease. On the first start these leases count as
// changed and the key is dropped; it is then set again by hand, and a restart with the same leases
// must leave it alone.
TEST_F(Dnsmasq, ChangedStaticLeasesDropTheirLeaseKeys) {
    set_keys({{"static_leases", "aa:bb:cc:dd:ee:ff=nas=192.168.1.5="}, {"static_leasenum", "1"},
              {"dnsmasq_lease_192.168.1.5", "x"}});
    start();
    EXPECT_FALSE(nvram_exists("dnsmasq_lease_192.168.1.5"));
    // Unchanged leases keep the key.
    nvram_set("dnsmasq_lease_192.168.1.5", "x");
    ASSERT_EQ(service({"dnsmasq", "restart"}).status, 0);
    EXPECT_TRUE(nvram_exists("dnsmasq_lease_192.168.1.5"));
}

// Needs no network, hence no fixture. The arguments are the field, the entry, and a buffer with
// its size; both numbers count from 0. Entries are separated by blanks and fields by ">".
TEST(MdhcpdField, FieldsOfTheEntries) {
    nvram_set("mdhcpd", "eth1>On>100>50 eth2>Off>10>5>720");
    char buf[32];
    EXPECT_STREQ(mdhcpd_field(0, 0, buf, sizeof buf), "eth1");
    EXPECT_STREQ(mdhcpd_field(3, 0, buf, sizeof buf), "50");
    // The first entry has only four fields, and the missing fifth, the lease time, reads as 3660;
    // the second entry gives its own, 720.
    EXPECT_STREQ(mdhcpd_field(4, 0, buf, sizeof buf), "3660");
    EXPECT_STREQ(mdhcpd_field(4, 1, buf, sizeof buf), "720");
    EXPECT_STREQ(mdhcpd_field(1, 1, buf, sizeof buf), "Off");
    // There are two entries, so 2 is one past the end. That and a negative entry give an empty
    // string, so a caller can tell the end of the list by it.
    EXPECT_STREQ(mdhcpd_field(0, 2, buf, sizeof buf), "");
    EXPECT_STREQ(mdhcpd_field(2, -1, buf, sizeof buf), "");
}

}  // namespace
