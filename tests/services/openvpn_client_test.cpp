// The OpenVPN client: its configuration text and policy list, and, in the
// lab, a real tunnel to an openvpn server at the ISP with policy routing,
// the kill switch, the pushed DNS servers and the route scripts' firewall.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lab/lab.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/openvpn.h"
#include "services/openvpn_fixture.h"
#include "support/testing.h"

using namespace testing_support;
using namespace ovpntest;

namespace {

// Checks the client from stored settings to kernel state. The first tests feed policy lines and
// keys to the parser and the configuration builder and compare text, with openvpn's own parser as
// a second judge. The fixture then builds a network with a server at the ISP and stores working
// client keys; a test changes some of them, starts the service, waits for tunnel_up and reads
// addresses, routes, rules and resolver files. Changes have to come before the start, which turns
// the store into scripts and configuration. Script effects can lag behind the tunnel, so several
// are polled.
bool has_line(const std::string &text, const std::string &line) {
    // Compares whole lines, as a plain search for client would also hit tls-client.
    for (auto &l : lines(text))
        if (l == line) return true;
    return false;
}

TEST(OpenvpnPolicy, LinesAreCheckedBeforeTheyBecomeRulesOrScriptWords) {
    // A bare address gets the word from in front, a trailing comment is cut off, and a refused
    // line has to give an empty rule, not a partial one.
    struct Case {
        const char *line;
        bool ok;
        std::vector<std::string> rule;
    } cases[] = {
        {"192.168.1.10", true, {"from", "192.168.1.10"}},
        {"iif br1", true, {"iif", "br1"}},
        {"1.2.3.4/32", true, {"from", "1.2.3.4/32"}},
        {"192.168.1.0/24 # office", true, {"from", "192.168.1.0/24"}},
        {"dport 443", true, {"dport", "443"}},
        {"10.0.0.256", false, {}},
        {"1.2.3.4/33", false, {}},
        {"1.2.3.4/", false, {}},
        {"1.2.3", false, {}},
        {"# note", false, {}},
        {"192.168.1.5;reboot", false, {}},
        {"iif br0 $(reboot)", false, {}},
        // A sixth address word is checked like the first five.
        {"from 1.1.1.1 to 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5 6.6.6.600", false, {}},
        // Too long for the rule buffer: refused, never cut into another address.
        {"from 10.0.0.1 to 192.168.100.100 iif brrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr",
         false, {}},
    };
    for (auto &c : cases) {
        auto p = openvpn_parse_policy_line(c.line);
        EXPECT_EQ(p.ok, c.ok) << c.line;
        EXPECT_EQ(p.rule, c.rule) << c.line;
    }
    nvram_set("openvpncl_route", "192.168.1.10\niif br1\n10.0.0.256\n# note\n192.168.1.5;reboot\r\n");
    clear_log();
    EXPECT_EQ(openvpncl_policy_ips(), "192.168.1.10\niif br1\n");
    EXPECT_TRUE(log_has("ip rule from 10.0.0.256 has NO valid IP address, not added to table 10"));
}

// One set of keys laid over the common base. An entry in has must equal a whole line; one in lacks
// must not begin a line, so scramble followed by a blank rules out the option whatever its value.
struct ConfCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> keys;
    std::vector<std::string> has, lacks;
};

// Some rows turn on what openvpn accepts: fragment works over UDP alone, so the tcp row gets
// mtu-disc in its place. An empty openvpncl_dc2 leaves no gap between the joined ciphers. Of the
// four remotes, the second has a blank and the third a line break; both are dropped and the fourth
// still follows.
TEST(OpenvpnClientConf, Text) {
    ConfCase cases[] = {
        {"static key",
         {{"openvpncl_tls_btn", "2"}, {"openvpncl_static", "-----BEGIN OpenVPN Static key V1-----\nab\n-----END OpenVPN Static key V1-----\n"}},
         {"secret /tmp/openvpncl/static.key"},
         {"client", "tls-client"}},
        {"data ciphers",
         {{"openvpncl_dc1", "AES-256-GCM"}, {"openvpncl_dc2", ""}, {"openvpncl_dc3", "CHACHA20-POLY1305"}},
         {"data-ciphers AES-256-GCM:CHACHA20-POLY1305", "client"},
         {}},
        {"tcp with a fragment", {{"openvpncl_proto", "tcp-client"}, {"openvpncl_fragment", "1300"}}, {"mtu-disc yes"},
         {"fast-io", "fragment 1300"}},
        {"udp with a fragment", {{"openvpncl_proto", "udp"}, {"openvpncl_fragment", "1300"}, {"openvpncl_mssfix", "1"}},
         {"fragment 1300", "mssfix", "fast-io"}, {"mtu-disc yes"}},
        {"scramble unset is off", {{"openvpncl_scramble", ""}}, {}, {"disable-dco", "scramble "}},
        // The installed openvpn has no scramble option: the line is dropped.
        {"scramble dropped", {{"openvpncl_scramble", "xormask"}}, {"disable-dco"}, {"scramble xormask"}},
        {"policy through the tunnel", {{"openvpncl_route", "192.168.1.10\n"}, {"openvpncl_spbr", "1"}},
         {"redirect-private def1", "pull-filter ignore \"redirect-gateway\""}, {}},
        {"remotes", {{"openvpncl_remoteip", "vpn.example.org"}, {"openvpncl_remoteport", "1194"}, {"openvpncl_multirem", "1"},
                     {"openvpncl_remoteip2", "bad host"}, {"openvpncl_remoteport2", "1194"},
                     {"openvpncl_remoteip3", "10.0.0.1\nup /bin/sh"}, {"openvpncl_remoteport3", "1194"},
                     {"openvpncl_remoteip4", "10.0.0.4"}, {"openvpncl_remoteport4", "1194"}},
         {"remote vpn.example.org 1194", "server-poll-timeout 20", "remote 10.0.0.4 1194"},
         {"remote bad host 1194", "up /bin/sh"}},
        {"a cipher that is not a word", {{"openvpncl_cipher", "AES-256-GCM\"\nup /bin/sh"}}, {}, {"up /bin/sh"}},
    };
    // openvpn looks for the files and scripts its options name while it checks them, so they must
    // exist; x is enough as content at that stage.
    mkdir("/tmp/openvpncl", 0700);
    for (const char *f : {"/tmp/openvpncl/route-up.sh", "/tmp/openvpncl/route-down.sh"}) put(f, "#!/bin/sh\n", 0700);
    for (const char *f : {"ca.crt", "client.crt", "client.key", "static.key", "ta.key"})
        put(std::string("/tmp/openvpncl/") + f, "x\n", 0600);
    for (auto &c : cases) {
        nvram_clear();
        nvram_set("openvpncl_scramble", "off");
        nvram_set("openvpncl_lzo", "off");
        for (const char *k : {"openvpncl_ca", "openvpncl_client", "openvpncl_key"}) nvram_set(k, "x");
        nvram_set("openvpncl_remoteip", "10.0.0.1");
        nvram_set("openvpncl_remoteport", "1194");
        // Comes after the base, so that a case can replace a value, as the unset scramble row
        // does.
        for (auto &[k, v] : c.keys) nvram_set(k, v);
        std::string conf = openvpncl_conf("tun1");
        for (auto &l : c.has) EXPECT_TRUE(has_line(conf, l)) << c.name << ": " << l << "\n" << conf;
        for (auto &l : c.lacks) EXPECT_EQ(("\n" + conf).find("\n" + l), std::string::npos) << c.name << ": " << l;
        // openvpn's own parser takes every option (it stops later, at the
        // missing key files); its messages to standard error, not syslog.
        std::string check;
        for (auto &l : lines(conf))
            if (l != "syslog") check += l + "\n";
        put("/tmp/check.conf", check);
        // An accepted configuration may keep running, hence the timeout; unshare -n gives it an
        // empty network, so it cannot reach a server or change routes here.
        auto r = run({"timeout", "3", "unshare", "-n", "openvpn", "--config", "/tmp/check.conf", "--verb", "1"});
        EXPECT_EQ((r.out + r.err).find("Options error"), std::string::npos) << c.name << ": " << r.out << r.err;
    }
    // The key lines come first, the management line (with its password file) second.
    nvram_clear();
    nvram_set("openvpncl_tls_btn", "2");
    nvram_set("openvpncl_static", "x");
    // openvpncl_conf writes the management password file as well as returning text, so its
    // directory has to exist.
    mkdir("/tmp/openvpncl", 0700);
    auto l = lines(openvpncl_conf("tun1"));
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "secret /tmp/openvpncl/static.key");
    EXPECT_EQ(l[1], "management 127.0.0.1 16 /tmp/openvpncl/mgmt.pw");
    EXPECT_EQ(mode_of("/tmp/openvpncl/mgmt.pw"), 0600);
}

// ---- In the lab ---------------------------------------------------------------------------

class OpenvpnClientLab : public ::testing::Test {
protected:
    // The order matters: certificates and network first, then the router's LAN and WAN, then the
    // server on the ISP's address, and the client keys last. The second DNS value the server
    // pushes is shell text; ${IFS} would expand to a blank, so it can travel without one.
    void SetUp() override {
        ASSERT_TRUE(make_pki());
        ASSERT_TRUE(lab::up());
        firmware_shell();
        for (auto step : {std::vector<std::string>{"lan", "start"}, {"wan_boot", "start"}})
            ASSERT_EQ(service(step).status, 0);
        ASSERT_TRUE(lab::wait_key("wanup", "1", 15)) << slurp("/var/log/service.log");
        ASSERT_TRUE(start_peer("isp", "isp",
                               "dev tun0\nproto udp\nlocal 192.0.2.1\nport 1194\nserver 10.8.0.0 255.255.255.0\n"
                               "topology subnet\nca /run/pki/ca.crt\ncert /run/pki/server.crt\nkey /run/pki/server.key\n"
                               "dh none\npush \"dhcp-option DNS 10.8.0.1\"\n"
                               "push \"dhcp-option DNS 1.1.1.1;touch${IFS}/tmp/pwned\"\nkeepalive 10 60\nverb 3\n"));
        // An address behind the ISP, off the WAN's own subnet.
        lab::run_in("isp", {"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"});
        ASSERT_TRUE(lab::wait_for([] { return peer_log("isp").find("Initialization Sequence Completed") != std::string::npos; }))
            << peer_log("isp");
        // The resolver file as it stands without a tunnel; tests compare against it to see whether
        // the client replaced, kept or restored it.
        put("/tmp/resolv.dnsmasq", "nameserver 192.0.2.1\n");
        for (auto [k, v] : std::vector<std::pair<const char *, const char *>>{
                 {"openvpncl_enable", "1"}, {"openvpncl_tuntap", "tun"}, {"openvpncl_proto", "udp"},
                 {"openvpncl_remoteip", "192.0.2.1"}, {"openvpncl_remoteport", "1194"}, {"openvpncl_scramble", "off"},
                 {"openvpncl_lzo", "off"}, {"openvpncl_certtype", "1"}, {"openvpncl_nat", "1"}, {"openvpncl_fw", "0"},
                 {"openvpncl_tls_btn", "0"}, {"openvpncl_tlscip", "0"}, {"openvpncl_dc1", "AES-256-GCM"},
                 {"openvpncl_spbr", "0"}, {"openvpncl_splitdns", "0"}, {"openvpncl_killswitch", "0"}})
            nvram_set(k, v);
        store_pem("openvpncl_ca", "ca.crt");
        store_pem("openvpncl_client", "client.crt");
        store_pem("openvpncl_key", "client.key");
    }
    void TearDown() override {
        // Runs after a failed test too. The client stops while the lab's interfaces still exist,
        // so it can take out its own rules.
        service({"openvpn", "stop"});
        lab::down();
    }
    static std::string tun_addr() { return get_addr("tun1"); }
    static std::string get_addr(const std::string &dev) {
        auto r = run({"ip", "-4", "-o", "addr", "show", "dev", dev});
        auto p = r.out.find("inet ");
        return p == std::string::npos ? "" : r.out.substr(p + 5, r.out.find('/', p) - p - 5);
    }
    static bool tunnel_up() {
        // The address alone is not enough, as the firewall checks below also need
        // /tmp/openvpncl_fw.sh. A stop deletes that file, so the check means something for a later
        // start as well.
        return lab::wait_for([] { return exists("/tmp/openvpncl_fw.sh") && !tun_addr().empty(); }, 15);
    }
    // The device a packet from source (arriving on br0) to dst leaves by, or the error.
    static std::string route_from(const std::string &src, const std::string &dst) {
        // Naming br0 as the input device makes the kernel decide as for a forwarded packet, since
        // the source is not an address of the router. A refused route makes ip fail, and the kill
        // switch test looks for that error text.
        auto r = run({"ip", "route", "get", dst, "from", src, "iif", "br0"});
        return r.status == 0 ? r.out : "error: " + r.err;
    }
};

TEST_F(OpenvpnClientLab, TunnelDnsFirewallAndStop) {
    ASSERT_EQ(service({"openvpn", "start"}).status, 0);
    ASSERT_TRUE(tunnel_up()) << slurp("/var/log/service.log") << peer_log("isp");
    EXPECT_EQ(tun_addr().rfind("10.8.0.", 0), 0u) << tun_addr();
    // Traffic to the server's tunnel address goes through tun1.
    EXPECT_NE(run({"ip", "route", "get", "10.8.0.1"}).out.find("dev tun1"), std::string::npos);
    EXPECT_EQ(run({"busybox", "ping", "-c1", "-W2", "10.8.0.1"}).status, 0);

    // Files and modes.
    EXPECT_EQ(mode_of("/tmp/openvpncl"), 0700);
    for (auto f : {"route-up.sh", "route-down.sh"}) EXPECT_EQ(mode_of(std::string("/tmp/openvpncl/") + f), 0700) << f;
    EXPECT_EQ(mode_of("/tmp/openvpncl/client.key"), 0600);
    EXPECT_EQ(mode_of("/tmp/openvpncl_fw.sh") & 0100, 0100);

    // The route scripts' firewall and the pushed DNS servers.
    auto nat = run({"iptables", "-t", "nat", "-S", "POSTROUTING"}).out;
    EXPECT_NE(nat.find("-A POSTROUTING -o tun1 -j MASQUERADE"), std::string::npos) << nat;
    EXPECT_NE(run({"iptables", "-S", "INPUT"}).out.find("-A INPUT -i tun1 -m state --state NEW -j ACCEPT"), std::string::npos);
    // Of the two pushed servers just the valid one is used; the ISP's list is kept in
    // resolv.dnsmasq_isp while the tunnel is up, and the stop brings it back.
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 10.8.0.1\n");
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq_isp"), "nameserver 192.0.2.1\n");
    // A pushed "address" that is a command ran nowhere.
    EXPECT_FALSE(exists("/tmp/pwned"));
    EXPECT_FALSE(lab::run_in("isp", {"test", "-e", "/tmp/pwned"}).status == 0);

    ASSERT_EQ(service({"openvpn", "stop"}).status, 0);
    EXPECT_LT(pidof("openvpn"), 0);
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.1\n");
    EXPECT_EQ(run({"iptables", "-t", "nat", "-S", "POSTROUTING"}).out.find("tun1"), std::string::npos)
        << run({"iptables", "-t", "nat", "-S", "POSTROUTING"}).out << slurp("/tmp/openvpncl/route-down.sh");
    for (auto f : {"/tmp/openvpncl/client.key", "/tmp/openvpncl/openvpn.conf", "/tmp/openvpncl/route-up.sh",
                   "/tmp/openvpncl_fw.sh"})
        EXPECT_FALSE(exists(f)) << f;
    EXPECT_EQ(nvram_get("openvpn_get_dns"), nullptr);

    // A WAN completion (a renewed lease with a new domain) restarts the client.
    ASSERT_EQ(service({"openvpn", "start"}).status, 0);
    ASSERT_TRUE(tunnel_up());
    pid_t before = pidof("openvpn");
    ASSERT_GT(before, 0);
    lab::sh({"isp-domain", "other.test"});
    // Cleared first, or the wait below would be met by the completion of the first lease.
    nvram_unset("dhcpc_done");
    lab::sh({"renew"});
    EXPECT_TRUE(lab::wait_key("dhcpc_done", "1", 15));  // the whole completion ran
    // A new process id shows a restart; the old daemon, still running for a moment, does not pass.
    EXPECT_TRUE(lab::wait_for([&] { pid_t p = pidof("openvpn"); return p > 0 && p != before; }, 10));
    EXPECT_TRUE(tunnel_up());
    // One masquerading rule for the tunnel, however the route script and the
    // firewall's rebuild met; the stop removes it.
    auto masq = [] {
        int n = 0;
        for (auto &l : lines(run({"iptables", "-t", "nat", "-S", "POSTROUTING"}).out)) n += l == "-A POSTROUTING -o tun1 -j MASQUERADE";
        return n;
    };
    EXPECT_TRUE(lab::wait_for([&] { return masq() >= 1; }, 5));
    EXPECT_EQ(masq(), 1) << run({"iptables", "-t", "nat", "-S", "POSTROUTING"}).out;
    service({"openvpn", "stop"});
    EXPECT_EQ(masq(), 0);

}

TEST_F(OpenvpnClientLab, PolicyRoutingAndKillSwitch) {
    nvram_set("openvpncl_route", "192.168.1.100\n10.0.0.256\n");
    nvram_set("openvpncl_spbr", "1");
    nvram_set("openvpncl_killswitch", "1");
    nvram_set("openvpncl_splitdns", "1");
    ASSERT_EQ(service({"openvpn", "start"}).status, 0);
    ASSERT_TRUE(tunnel_up()) << slurp("/var/log/service.log");
    // The destination lies off the WAN's subnet, so the default route decides, and a listed source
    // gets the one in table 10. The rule can come after the tunnel, hence the wait.
    ASSERT_TRUE(lab::wait_for([] { return route_from("192.168.1.100", "198.51.100.1").find("dev tun1") != std::string::npos; }))
        << route_from("192.168.1.100", "198.51.100.1") << run({"ip", "rule"}).out << run({"ip", "route", "show", "table", "10"}).out
        << slurp("/tmp/openvpncl/route-up.sh") << slurp("/var/log/service.log");
    EXPECT_NE(route_from("192.168.1.101", "198.51.100.1").find("dev ixp1"), std::string::npos);
    auto rules = run({"ip", "rule"}).out;
    EXPECT_NE(rules.find("from 192.168.1.100 lookup 10"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("10.0.0.256"), std::string::npos);
    auto gw_lines = [] {
        std::string gw = slurp("/tmp/gateway.txt");
        return std::count(gw.begin(), gw.end(), '\n');
    };
    EXPECT_TRUE(lab::wait_for([&] { return gw_lines() >= 3; }, 5));
    EXPECT_EQ(gw_lines(), 3);
    // Split DNS: the listed source asks the VPN's server; the pushed value
    // that is a command is skipped, in the rules and as a command.
    ASSERT_TRUE(lab::wait_for([] { return exists("/tmp/OVPNDEL"); }, 5));
    auto pre = run({"iptables", "-t", "nat", "-S", "PREROUTING"}).out;
    EXPECT_NE(pre.find("-A PREROUTING -s 192.168.1.100/32 -p udp -m udp --dport 53 -j DNAT --to-destination 10.8.0.1"),
              std::string::npos) << pre;
    // The bad value starts with a valid address; it must be dropped whole, not cut down to
    // 1.1.1.1.
    EXPECT_EQ(pre.find("1.1.1.1"), std::string::npos) << pre;
    EXPECT_EQ(slurp("/tmp/openvpncl_fw.sh").find("touch"), std::string::npos);
    EXPECT_FALSE(exists("/tmp/pwned"));
    EXPECT_EQ(slurp("/tmp/resolv.dnsmasq"), "nameserver 192.0.2.1\n");  // the others keep the ISP's
    // The listed client really goes through the tunnel.
    EXPECT_EQ(lab::run_in("lan", {"busybox", "ping", "-c1", "-W2", "198.51.100.1"}).status, 0);

    // The tunnel goes down (the daemon dies): the listed source has no way out, others still do.
    shell("kill -9 $(cat /var/run/openvpncl.pid)");
    // SIGKILL leaves the daemon no chance to run its down script, so the block has to be in place
    // already. The kernel removes tun1 with the process that held it.
    ASSERT_TRUE(lab::wait_for([] { return get_addr("tun1").empty(); }));
    // The lookup has to fail outright; falling through to the main table would send the packet out
    // by ixp1.
    EXPECT_NE(route_from("192.168.1.100", "198.51.100.1").find("error"), std::string::npos) << route_from("192.168.1.100", "198.51.100.1");
    EXPECT_NE(lab::run_in("lan", {"busybox", "ping", "-c1", "-W1", "198.51.100.1"}).status, 0);
    EXPECT_NE(route_from("192.168.1.101", "198.51.100.1").find("dev ixp1"), std::string::npos);
}

TEST_F(OpenvpnClientLab, ListedSourcesEscapeThroughTheWan) {
    // dport 443 names no protocol, so it turns into one rule for tcp and one for udp. The last
    // line must be refused whole.
    nvram_set("openvpncl_route", "192.168.1.20\ndport 443\n192.168.1.5;reboot\n");
    // With 2 the list works the other way round: its entries leave by the WAN while the rest uses
    // the tunnel.
    nvram_set("openvpncl_spbr", "2");
    nvram_set("openvpncl_killswitch", "1");
    ASSERT_EQ(service({"openvpn", "start"}).status, 0);
    ASSERT_TRUE(tunnel_up());
    // The route-up script fills the chain first and puts the jump to it in last.
    ASSERT_TRUE(lab::wait_for(
        [] { return run({"iptables", "-S", "FORWARD"}).out.find("-A FORWARD -o ixp1 -j vpn-pbr") != std::string::npos; }, 5))
        << run({"iptables", "-S", "FORWARD"}).out;
    std::string fw = slurp("/tmp/openvpncl_fw.sh");
    EXPECT_NE(fw.find("iptables -I FORWARD  -o ixp1 -j vpn-pbr"), std::string::npos) << fw;
    EXPECT_EQ(fw.find("reboot"), std::string::npos);
    auto chain = run({"iptables", "-S", "vpn-pbr"}).out;
    for (const char *l : {"-A vpn-pbr -s 192.168.1.20/32 -j ACCEPT", "-A vpn-pbr -p tcp -m tcp --dport 443 -j ACCEPT",
                          "-A vpn-pbr -p udp -m udp --dport 443 -j ACCEPT"})
        EXPECT_NE(chain.find(l), std::string::npos) << l << "\n" << chain;
    EXPECT_EQ(run({"ip", "rule"}).out.find("192.168.1.5"), std::string::npos);
}

TEST_F(OpenvpnClientLab, GeneralKillSwitchIsOneRuleAndGoesWithTheClient) {
    nvram_set("openvpncl_killswitch", "1");
    nvram_set("openvpncl_spbr", "0");
    auto drops = [] {
        int n = 0;
        for (auto &l : lines(run({"iptables", "-S", "FORWARD"}).out)) n += l == "-A FORWARD -o ixp1 -j DROP";
        return n;
    };
    ASSERT_EQ(service({"openvpn", "start"}).status, 0);
    ASSERT_EQ(service({"openvpn", "start"}).status, 0);  // a second start while one runs
    // Two starts must still give one rule; stacked copies could leave one behind after the stop.
    EXPECT_EQ(drops(), 1);
    ASSERT_TRUE(tunnel_up());
    EXPECT_NE(lab::run_in("lan", {"busybox", "ping", "-c1", "-W1", "192.0.2.1"}).status, 0);
    service({"openvpn", "stop"});
    // Left in place, the rule would cut the LAN off from the WAN with no tunnel to use.
    EXPECT_EQ(drops(), 0);
}

TEST_F(OpenvpnClientLab, KeysThatAreNotPemAreNotWritten) {
    nvram_set("openvpncl_key", "not a key");
    clear_log();
    ASSERT_EQ(service({"openvpn", "start"}).status, 0);
    EXPECT_TRUE(log_has("openvpncl_key does not hold PEM text"));
    EXPECT_FALSE(exists("/tmp/openvpncl/client.key"));
    // The keys are checked one by one: the bad one is left out, the CA file is still written, and
    // the start reports success.
    EXPECT_TRUE(exists("/tmp/openvpncl/ca.crt"));
}

}  // namespace
