// IPv6 services: the kernel switch, the prefix arithmetic of the DHCPv6
// client's hook, the DUID file, and the DHCPv6 server's and radvd's files as
// their own daemons read them; the hook's checks of what the client hands it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"
#include "wan/ipv6_daemons.h"
#include "wan/wan_routines.h"
#include "wan/wan_helpers.h"

using namespace testing_support;
using namespace wan_test;

namespace {

// Two hex digits and a space for each byte, the last included, so n bytes give 3n characters. The
// loop variable is unsigned because a negative char would widen to eight digits and be cut short
// by the four-byte buffer.
std::string hex(const std::string &bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

// A LAN bridge with an IPv6 address (no duplicate detection).
void make_lan(const char *addr) {
    auto r = shell(std::string("ip link add br0 type bridge && ip link set br0 up && ip addr add ") + addr +
                   " dev br0 nodad");
    // ASSERT_EQ leaves only this helper: after a failure here the calling test still runs on,
    // without its bridge.
    ASSERT_EQ(r.status, 0) << r.err;
}

// What Debian's dhcp6s says of a file when it starts on an interface.
std::string dhcp6s_says(const std::string &path, const char *ifname) {
    // dhcp6s stays in the foreground (-f) with debug output (-D) and does not end by itself, so
    // timeout stops it after two seconds. The exit status therefore says nothing, and callers look
    // at the text.
    auto r = run({"timeout", "2", "dhcp6s", "-f", "-D", "-c", path, ifname});
    return r.out + r.err;
}

TEST(Ipv6Prefix, MaskingAndLengths) {
    // A /60 keeps three hex digits of the fourth group, so 2345 becomes 2340; a /56 keeps two, so
    // 56ff becomes 5600 and 00ff becomes 0. A /63 clears just the lowest bit of that group, which
    // is already 0 in 2. Length 0 acts as 64: the fourth group stays and the host part goes. Text
    // that is no address, or has anything after it, gives "".
    struct Case {
        const char *addr;
        int len;
        const char *want;
    } cases[] = {
        {"2001:db8:1:2345::1", 60, "2001:db8:1:2340::"},
        {"2001:db8:1:2345::1", 0, "2001:db8:1:2345::"},
        {"2001:db8:1200:ff::1", 56, "2001:db8:1200::"},
        {"2001:db8:1234:56ff::1", 56, "2001:db8:1234:5600::"},
        {"2001:db8:1:2::7", 128, "2001:db8:1:2::7"},
        {"2001:db8:1:2::7", 63, "2001:db8:1:2::"},
        {"not an address", 64, ""},
        {"2001:db8::1\nx", 64, ""},
    };
    for (auto &c : cases) EXPECT_EQ(masked_prefix(c.addr, c.len), c.want) << c.addr << "/" << c.len;

    // An empty or zero length gives 0, which masked_prefix takes as 64. Lengths above 64 are
    // refused with -1, as they leave no room for a /64 on the LAN, and so is any trailing
    // character, even a newline.
    struct Len {
        const char *text;
        int want;
    } lens[] = {{"", 0}, {"0", 0}, {"56", 56}, {"64", 64}, {"65", -1}, {"128", -1}, {"-1", -1}, {"5x", -1}, {"56\n", -1}};
    for (auto &l : lens) EXPECT_EQ(ipv6_prefix_length(l.text), l.want) << "\"" << l.text << "\"";
}

TEST(Ipv6Duid, RecordAndFile) {
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The record is a two-byte length followed by the DUID: type 00 03 (link-layer address),
    // hardware type 00 01 (Ethernet) and the six MAC bytes. That makes 2 + 2 + 6 = 10, or 0a, and
    // the length does not count itself.
    std::string rec = duid_record(mac);
    // The length field in this machine's order: "0a 00" little-endian, "00 0a" big-endian.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    EXPECT_EQ(hex(rec), "00 0a 00 03 00 01 00 11 22 33 44 55 ");
#else
    EXPECT_EQ(hex(rec), "0a 00 00 03 00 01 00 11 22 33 44 55 ");
#endif

    // The server's file from lan_hwaddr; a MAC that does not parse removes it.
    make_lan("2001:db8:1::1/64");
    set_keys({"ipv6_enable=1", "dhcp6s_enable=1", "lan_ifname=br0", "lan_hwaddr=00:11:22:33:44:55", "dnsmasq_enable=1"});
    ASSERT_EQ(service({"dhcp6s", "start"}).status, 0);
    EXPECT_EQ(hex(slurp(DHCP6S_DUID)), hex(rec));
    service({"dhcp6s", "stop"});
    // Five bytes are no MAC. The start still reports success, but the DUID file left by the first
    // start has to go, or the server would keep an identity that no longer matches the key.
    set_keys({"lan_hwaddr=00:11:22:33:44"});
    ASSERT_EQ(service({"dhcp6s", "start"}).status, 0);
    EXPECT_FALSE(exists(DHCP6S_DUID));
    service({"dhcp6s", "stop"});
}

TEST(Ipv6Kernel, SwitchOnAndOff) {
    // A veth pair stands for the WAN port, so that eth1 has its own entries under
    // /proc/sys/net/ipv6/conf.
    shell("ip link add eth1 type veth peer name wp && ip link set eth1 up");
    set_keys({"ipv6_enable=1", "wan_proto=dhcp", "wan_ifname=eth1", "wan_iface=eth1", "lan_ifname=br0"});
    ASSERT_EQ(service({"ipv6", "start"}).status, 0);
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "0\n");
    // With 2 the kernel takes router advertisements even while it forwards; with 1, the value
    // expected after the stop, forwarding makes it ignore them.
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/eth1/accept_ra"), "2\n");
    // IPv6 came up behind a closed filter table.
    auto rules = lines(run({"ip6tables", "-S"}).out);
    EXPECT_NE(std::find(rules.begin(), rules.end(), "-P FORWARD DROP"), rules.end());
    ASSERT_EQ(service({"ipv6", "stop"}).status, 0);
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/eth1/accept_ra"), "1\n");

    // Switched off: only the kernel switch, and the client and server stay off.
    set_keys({"ipv6_enable=0", "ipv6_typ=ipv6pd", "dhcp6s_enable=1"});
    ASSERT_EQ(service({"ipv6", "start"}).status, 0);
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");
    // The results of these two starts are not checked; the proof that the services stayed off is
    // that neither wrote its configuration file.
    service({"dhcp6c", "start"});
    service({"dhcp6s", "start"});
    EXPECT_FALSE(exists("/tmp/dhcp6c.conf"));
    EXPECT_FALSE(exists("/tmp/dhcp6s.conf"));
}

TEST(Ipv6Radvd, FilesPassRadvdsCheck) {
    struct Case {
        const char *name;
        std::vector<std::string> keys;
        std::vector<std::string> want;
    } cases[] = {
        {"default", {"wan_mtu=1500"}, {" AdvManagedFlag off;", "  AdvAutonomous on;", " AdvLinkMTU 1480;", " prefix 2001:db8:1::/64 "}},
        {"native", {"ipv6_typ=ipv6native", "wan_mtu=1500"}, {" AdvLinkMTU 1500;"}},
        {"no WAN MTU", {}, {" AdvLinkMTU 1480;"}},
        {"managed", {"dhcp6s_enable=1", "dhcp6s_seq_ips=1"}, {" AdvManagedFlag on;", "  AdvAutonomous off;"}},
        {"6to4", {"ipv6_typ=ipv6to4"}, {" prefix 0:0:0:1::/64 ", "  Base6to4Interface eth1;"}},
        {"DNS", {"ipv6_dns=2001:db8::53 2001:db8::54"}, {" RDNSS 2001:db8::53 2001:db8::54{};"}},
        {"bad prefix", {"ipv6_prefix=2001:db8::/64\n};"}, {" prefix ::/64 "}},
    };
    // The cases share one nvram, so each round puts the common keys back before adding its own.
    // wan_mtu is removed rather than set, because one case needs it to be missing. 1480 is 1500
    // less the 20 bytes of an IPv4 header; the native case keeps the full 1500.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        nvram_unset("wan_mtu");
        set_keys({"ipv6_enable=1", "radvd_enable=1", "lan_ifname=br0", "wan_proto=dhcp", "wan_ifname=eth1", "wan_iface=eth1",
                  "ipv6_typ=ipv6pd", "ipv6_prefix=2001:db8:1::", "dhcp6s_enable=0", "dhcp6s_seq_ips=0", "ipv6_dns=", "ipv6_mtu="});
        set_keys(c.keys);
        ASSERT_EQ(service({"radvd", "start"}).status, 0);
        std::string text = slurp("/tmp/radvd.conf");
        // The added newline ties each match to the end of its line. That is why the prefix entries
        // end in a space: the generated line has one there.
        for (auto &w : c.want) EXPECT_NE(text.find(w + "\n"), std::string::npos) << w << "\n" << text;
        // radvd -c only checks the file and exits, so radvd's own parser judges the whole text and
        // not just the lines searched for above.
        auto check = run({"radvd", "-c", "-C", "/tmp/radvd.conf"});
        EXPECT_EQ(check.status, 0) << check.err << text;
        // Stopping here gives the next case a newly started daemon instead of one told to reload.
        service({"radvd", "stop"});
    }
}

TEST(Ipv6Radvd, AdvertisesThePrefixAndReloadsInPlace) {
    make_lan("2001:db8:1::1/64");
    // The lan namespace acts as a separate host: its end of the veth pair is lh, and the other
    // end, lp, is a port of the bridge. accept_ra=2 lets it configure itself from advertisements.
    ASSERT_EQ(shell("ip netns add lan && ip link add lp type veth peer name lh netns lan && ip link set lp master br0 up && "
                    "ip -n lan link set lh up && ip netns exec lan sh -c 'echo 2 > /proc/sys/net/ipv6/conf/lh/accept_ra'")
                  .status,
              0);
    set_keys({"ipv6_enable=1", "radvd_enable=1", "lan_ifname=br0", "wan_proto=dhcp", "wan_ifname=eth1", "ipv6_typ=ipv6pd",
              "ipv6_prefix=2001:db8:1::", "wan_mtu=1500"});
    // The firewall service is not started in this test, so the closed policies are set by hand
    // before radvd starts. Forwarding is expected to be on further down.
    ASSERT_EQ(run({"ip6tables", "-P", "FORWARD", "DROP"}).status, 0);
    ASSERT_EQ(run({"ip6tables", "-P", "INPUT", "DROP"}).status, 0);
    ASSERT_EQ(service({"radvd", "start"}).status, 0);
    // The client asks (a router solicitation as its link comes up) rather
    // than wait for the next periodic advertisement.
    // Asked again every 2.5 s: radvd answers only once its link-local
    // address is out of duplicate detection.
    auto slaac = [](const std::string &prefix) {
        // 120 rounds of 100 ms give at least 12 seconds, with the link taken down and up at rounds
        // 0, 25, 50, 75 and 100.
        for (int i = 0; i < 120; ++i) {
            if (i % 25 == 0) shell("ip -n lan link set lh down && ip -n lan link set lh up");
            if (run({"ip", "-n", "lan", "-6", "addr", "show", "dev", "lh"}).out.find(prefix) != std::string::npos) return true;
            usleep(100000);
        }
        return false;
    };
    EXPECT_TRUE(slaac("inet6 2001:db8:1:0:")) << run({"ip", "-n", "lan", "-6", "addr"}).out;
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/all/forwarding"), "1\n");
    // The pid is kept for comparison: a reload leaves it unchanged, while a stop and start would
    // give a new one.
    pid_t before = pidof("radvd");
    ASSERT_GT(before, 0);
    // A new prefix: the same daemon is told to reread its new file.
    set_keys({"ipv6_prefix=2001:db8:2::"});
    ASSERT_EQ(service({"radvd", "start"}).status, 0);
    EXPECT_EQ(pidof("radvd"), before);
    EXPECT_NE(slurp("/tmp/radvd.conf").find(" prefix 2001:db8:2::/64 \n"), std::string::npos);
    // A changed file alone would not show that the running daemon reread it; an address under the
    // new prefix on the client does.
    EXPECT_TRUE(slaac("inet6 2001:db8:2:0:")) << run({"ip", "-n", "lan", "-6", "addr"}).out;
    service({"radvd", "stop"});
    // pidof gives a negative number when no such process runs.
    EXPECT_LT(pidof("radvd"), 0);
}

TEST(Ipv6Dhcp6s, FilesDhcp6sTakes) {
    make_lan("2001:db8:1::1/64");
    set_keys({"ipv6_enable=1", "dhcp6s_enable=1", "lan_ifname=br0", "lan_hwaddr=00:11:22:33:44:55", "dnsmasq_enable=1",
              "dhcp6s_seq_ips=1", "ipv6_prefix=2001:db8:1::", "ipv6_get_domain=lan.test"});
    // The argument is the router's LAN address, which goes out as the DNS server. The pool comes
    // from ipv6_prefix and runs from ::1000 to ::ffff, well clear of the router's own ::1.
    std::string text = dhcp6s_config("2001:db8:1::1");
    EXPECT_EQ(text,
              "option refreshtime 900;\noption domain-name-servers 2001:db8:1::1;\noption domain-name \"lan.test\";\n"
              "\ninterface br0 {\n\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\n"
              "pool pool1 {\n \t range 2001:db8:1::1000 to 2001:db8:1::ffff;\n};\n");
    put("/run/t/dhcp6s.conf", text);
    // The debug output shows the range as dhcp6s parsed it, so the pool was understood and not
    // merely accepted.
    EXPECT_NE(dhcp6s_says("/run/t/dhcp6s.conf", "br0").find("range=2001:db8:1::1000->2001:db8:1::ffff"), std::string::npos);

    // No prefix yet, no LAN address, a domain that would add directives:
    // the file stays well formed and dhcp6s still reads it.
    set_keys({"ipv6_prefix=", "ipv6_get_domain=x\";\ninterface eth9 {"});
    text = dhcp6s_config("");
    EXPECT_EQ(text.find("range"), std::string::npos);
    EXPECT_EQ(text.find("eth9"), std::string::npos);
    EXPECT_EQ(text.find("domain-name-servers"), std::string::npos);
    put("/run/t/dhcp6s.conf", text);
    std::string said = dhcp6s_says("/run/t/dhcp6s.conf", "br0");
    // A missing error message alone would also pass if dhcp6s had never read the file, so the next
    // check asks for a message from a later stage.
    EXPECT_EQ(said.find("syntax error"), std::string::npos) << said;
    EXPECT_NE(said.find("lease_init"), std::string::npos) << said;  // reached once the file is read
}

TEST(Ipv6Dhcp6s, AnswersALanClientFromThePool) {
    make_lan("2001:db8:1::1/64");
    // The control key is removed first, so the one whose mode is checked below must have been made
    // by the service's start.
    ASSERT_EQ(shell("ip netns add lan && ip link add lp type veth peer name lh netns lan && ip link set lp master br0 up && "
                    "ip -n lan link set lo up && ip -n lan link set lh up && rm -f /etc/wide-dhcpv6/dhcp6sctlkey")
                  .status,
              0);
    // A tentative address cannot be used as a source, and DHCPv6 runs over link-local addresses.
    // Wait up to about 5 seconds for both sides to finish duplicate detection.
    for (int i = 0; i < 50 && !shell("ip -6 addr show tentative; ip -n lan -6 addr show tentative").out.empty(); ++i) usleep(100000);
    set_keys({"ipv6_enable=1", "dhcp6s_enable=1", "lan_ifname=br0", "lan_hwaddr=00:11:22:33:44:55", "dnsmasq_enable=1",
              "dhcp6s_seq_ips=1", "ipv6_prefix=2001:db8:1::", "ipv6_get_domain=lan.test"});
    ASSERT_EQ(service({"dhcp6s", "start"}).status, 0);
    EXPECT_EQ(mode_of("/etc/wide-dhcpv6/dhcp6sctlkey"), 0600u);
    // The service may return before the daemon shows up, so its pid is polled for about 3 seconds.
    // The lambda lets the loop sit inside one assertion, with the service log printed on failure.
    ASSERT_TRUE([] {
        for (int i = 0; i < 30; ++i, usleep(100000))
            if (pidof("dhcp6s") > 0) return true;
        return false;
    }()) << slurp("/var/log/service.log");

    // A DHCPv6 client on the LAN asks for an address and the DNS options.
    put("/run/c/dhcp6c.conf", "interface lh {\n send ia-na 0;\n request domain-name-servers;\n request domain-name;\n"
                              " script \"/run/c/script\";\n};\nid-assoc na 0 { };\n");
    // The client hands the options to its script as environment variables; the script saves them
    // to a file the test can read after the client has gone.
    put("/run/c/script", "#!/bin/sh\necho \"$new_domain_name_servers|$new_domain_name\" > /run/c/got\n", 0755);
    ASSERT_EQ(run({"ip", "netns", "exec", "lan", "dhcp6c", "-c", "/run/c/dhcp6c.conf", "-p", "/run/c/pid", "lh"}).status, 0);
    bool leased = false;
    // The address and the script's output need not appear together, so the loop goes on until both
    // are there, for at least 10 seconds if they never are.
    for (int i = 0; i < 100 && !leased; ++i, usleep(100000))
        leased = run({"ip", "-n", "lan", "-6", "addr", "show", "dev", "lh"}).out.find("inet6 2001:db8:1::1") != std::string::npos &&
                 exists("/run/c/got");
    // The addresses are read before the client is stopped, so that its shutdown cannot change what
    // is checked.
    std::string addrs = run({"ip", "-n", "lan", "-6", "addr", "show", "dev", "lh"}).out;
    shell("kill $(cat /run/c/pid)");
    service({"dhcp6s", "stop"});
    ASSERT_TRUE(leased) << addrs;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(addrs, m, std::regex("inet6 2001:db8:1::([0-9a-f]+)/"))) << addrs;
    // The last group is hexadecimal, hence base 16. It must lie within the pool's bounds, 0x1000
    // to 0xffff.
    unsigned host = std::stoul(m[1], nullptr, 16);
    EXPECT_GE(host, 0x1000u);
    EXPECT_LE(host, 0xffffu);
    EXPECT_EQ(slurp("/run/c/got"), "2001:db8:1::1 |lan.test. \n");
}

TEST(Ipv6Dhcp6c, ConfigurationAndItsMode) {
    // The ISP delegates a /56 and each LAN gets a /64, so sla-len is 64 - 56 = 8. The sla-id
    // counts up from 0 in list order, giving br0 and br1 different subnets. "bad/if" can be no
    // interface name and is left out.
    set_keys({"ipv6_pf_len=56", "dhcp6c_custom=1", "dnsipv6_interfaces=br0 br1 bad/if", "wan_proto=dhcp"});
    EXPECT_EQ(dhcp6c_config("eth1"),
              "interface eth1 {\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n"
              " script \"/sbin/dhcp6c-state\";\n};\nid-assoc pd 0 {\nprefix ::/56 infinity;\n"
              " prefix-interface br0 {\n  sla-id 0;\n  sla-len 8;\n };\n"
              " prefix-interface br1 {\n  sla-id 1;\n  sla-len 8;\n };\n};\nid-assoc na 0 { };\n");
    // In option 16 the vendor class "abc" becomes 61:62:63 behind its two-byte length 00:03. The
    // authentication value is already hex and only gets colons between its bytes. "zz" is no hex,
    // so option 1 is left out altogether instead of being sent damaged.
    set_keys({"wan_proto=dhcp_auth", "dhcp6c_vendorclass=abc", "dhcp6c_authentication=0a0b0c", "dhcp6c_clientid=zz\n"});
    std::string text = dhcp6c_config("eth1");
    EXPECT_NE(text.find("send raw-option 16 00:00:04:0e:00:03:61:62:63;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("send raw-option 11 0a:0b:0c;\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("raw-option 1 "), std::string::npos) << text;

    // The file holds the credential: only root reads it.
    shell("ip link add eth1 type veth peer name wp && ip link set eth1 up");
    set_keys({"ipv6_enable=1", "ipv6_typ=ipv6pd", "wan_ifname=eth1", "wan_iface=eth1", "et0macaddr=00:11:22:33:44:55",
              "wan_proto=dhcp_auth", "dhcp6c_custom=0"});
    service({"dhcp6c", "start"});
    EXPECT_EQ(mode_of("/tmp/dhcp6c.conf"), 0600u);
    // The first six characters are the two length bytes, whose order depends on the machine.
    // Skipping them leaves the DUID proper, which is the same everywhere.
    EXPECT_EQ(hex(slurp(DHCP6C_DUID)).substr(6), "00 03 00 01 00 11 22 33 44 55 ");
    service({"dhcp6c", "stop"});
}

TEST(Ipv6Dhcp6c, StateHookStoresCheckedValuesAndRefreshesOnChange) {
    // The hook works from the address on the bridge. With ipv6_pf_len=56 the ff in the fourth
    // group lies beyond the prefix, so 2001:db8:1200:ff::1 yields 2001:db8:1200::.
    make_lan("2001:db8:1200:ff::1/64");
    set_keys({"ipv6_enable=1", "lan_ifname=br0", "ipv6_pf_len=56", "radvd_enable=1", "wan_proto=dhcp", "wan_ifname=eth1",
              "ipv6_typ=ipv6pd"});
    // These are the variables the DHCPv6 client sets for its script.
    std::map<std::string, std::string> env = {{"new_domain_name_servers", "2001:db8::53"}, {"new_domain_name", "isp.test"}};
    ASSERT_EQ(service({"dhcp6c_state", "main"}, env).status, 0);
    EXPECT_EQ(key("ipv6_rtr_addr"), "2001:db8:1200:ff::1");
    EXPECT_EQ(key("ipv6_prefix"), "2001:db8:1200::");
    EXPECT_EQ(key("ipv6_get_dns"), "2001:db8::53");
    EXPECT_EQ(key("ipv6_get_domain"), "isp.test");
    EXPECT_NE(slurp("/tmp/radvd.conf").find("prefix 2001:db8:1200::/64"), std::string::npos);
    service({"radvd", "stop"});

    // The same values again: nothing is refreshed.
    unlink("/tmp/radvd.conf");
    ASSERT_EQ(service({"dhcp6c_state", "main"}, env).status, 0);
    EXPECT_FALSE(exists("/tmp/radvd.conf"));

    // Values that are no addresses or names are refused with a log line.
    struct Bad {
        const char *var, *value, *key;
    } bad[] = {
        {"new_domain_name_servers", "2001:db8::53\nnameserver 6.6.6.6", "ipv6_get_dns"},
        {"new_domain_name_servers", "2001:db8::53;reboot", "ipv6_get_dns"},
        {"new_domain_name_servers", "192.0.2.1", "ipv6_get_dns"},
        {"new_domain_name", "x\";\ninterface eth9 {", "ipv6_get_domain"},
        {"new_domain_name", "$(reboot)", "ipv6_get_domain"},
        {"new_sip_servers", "not-an-address", "ipv6_get_sip_servers"},
    };
    for (auto &b : bad) {
        SCOPED_TRACE(b.value);
        clear_log();
        // A fresh copy each round leaves the other variables good, so the refusal can only come
        // from the one changed here.
        auto e = env;
        e[b.var] = b.value;
        // A refused value does not make the hook fail: it still exits with 0, and the log line is
        // the only sign.
        ASSERT_EQ(service({"dhcp6c_state", "main"}, e).status, 0);
        EXPECT_NE(key(b.key), b.value);
        EXPECT_EQ(key(b.key).find('\n'), std::string::npos);
        bool logged = false;
        // The line has to name the variable as well as say "refused", so that a refusal of some
        // other value does not count.
        for (auto &l : log_lines()) logged |= l.find(b.var) != std::string::npos && l.find("refused") != std::string::npos;
        EXPECT_TRUE(logged);
        service({"radvd", "stop"});
    }
}

TEST(Ipv6Tunnel, StopRemovesTunnelsOnlyAndAFailedStartChangesNothing) {
    // eth1 is a veth device and not a tunnel, though ipv6_typ=ipv6to4 is a tunnel type. The stop
    // must therefore look at more than that key before it deletes the interface.
    shell("ip link add eth1 type veth peer name wp && ip link set eth1 up");
    make_lan("2001:db8:2::1/64");
    set_keys({"lan_ifname=br0", "ipv6_typ=ipv6to4", "wan_proto=static", "wan_ifname=eth1", "wan_ipaddr=192.0.2.10"});
    // The WAN face of a 6to4 set-up that is no tunnel stays; the LAN's
    // global addresses go.
    stop_ipv6_tunnel("eth1");
    EXPECT_EQ(run({"ip", "link", "show", "eth1"}).status, 0);
    // Only global addresses are asked for, so the bridge's link-local address does not count. The
    // one given by make_lan, 2001:db8:2::1, must be gone.
    EXPECT_EQ(ip({"-6", "addr", "show", "dev", "br0", "scope", "global"}), "");

    // This kernel has no sit: the start says so and adds no LAN address.
    set_keys({"ipv6_typ=ipv6in4", "ipv6_tun_end_ipv4=192.0.2.1", "ipv6_prefix=2001:db8:3::", "ipv6_pf_len=64"});
    // Emptying the log makes sure the message found below comes from this start.
    clear_log();
    start_ipv6_tunnel("eth1");
    bool logged = false;
    for (auto &l : log_lines()) logged |= l.find("cannot add the tunnel ip6tun") != std::string::npos;
    EXPECT_TRUE(logged);
    // A LAN address under 2001:db8:3:: would offer clients a prefix with no tunnel behind it, so
    // the start has to give up before adding one.
    EXPECT_EQ(ip({"-6", "addr", "show", "dev", "br0", "scope", "global"}), "");
}

}  // namespace
