// Port forwarding: the address range blocks, the nat and filter lines of the
// forwards, and packets from the WAN side reaching a LAN server through each
// kind of forward (and not reaching it where nothing is forwarded).

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "firewall/forwarding.h"
#include "firewall/fw_helpers.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

uint32_t addr_of(const std::string &s) {
    in_addr a{};
    inet_pton(AF_INET, s.c_str(), &a);
    return ntohl(a.s_addr);
}

// Blocks are written in ascending order with a space after each, the last one included. For .10 to
// .20 the start's alignment and the addresses left both limit a block: .10 is aligned to 2, so /31
// covers .10-.11; .12 is aligned to 4, so /30 covers .12-.15; .16 could start a larger block, but
// five addresses are left, so /30 covers .16-.19 and /32 takes .20.
TEST(RangeToCidrs, KnownRanges) {
    struct Case {
        const char *first, *last, *blocks;
    } cases[] = {
        {"192.168.1.10", "192.168.1.20", "192.168.1.10/31 192.168.1.12/30 192.168.1.16/30 192.168.1.20/32 "},
        {"10.1.2.0", "10.1.2.255", "10.1.2.0/24 "},
        {"10.1.2.7", "10.1.2.7", "10.1.2.7/32 "},
        {"10.1.2.6", "10.1.2.7", "10.1.2.6/31 "},
        {"0.0.0.0", "255.255.255.255", "0.0.0.0/0 "},
        // Ends the wrong way round cover the same range, never more.
        {"192.168.1.20", "192.168.1.10", "192.168.1.10/31 192.168.1.12/30 192.168.1.16/30 192.168.1.20/32 "},
        // Not an address: no block at all.
        {"192.168.1.300", "192.168.1.310", ""},
        {"192.168.1.1", "x", ""},
        {"", "192.168.1.1", ""},
    };
    for (auto &c : cases) EXPECT_EQ(range_to_cidr_text(c.first, c.last), c.blocks) << c.first << " - " << c.last;
    // Leaving out just the two outermost addresses splits the space the most: blocks of 1, 2, 4 up
    // to 2^30 addresses climb to the middle, which makes 31, and the same sizes in reverse come
    // down to the end, which makes 62.
    EXPECT_EQ(range_to_cidrs("0.0.0.1", "255.255.255.254").size(), 62u);
}

// The blocks of random ranges: ascending, without gaps or overlaps, from the
// first address to the last, each aligned to its size.
TEST(RangeToCidrs, BlocksCoverExactlyTheRange) {
    // The fixed seed gives the same 2000 ranges on every run, so a failing range can be
    // reproduced.
    std::mt19937 rng(12);
    for (int i = 0; i < 2000; ++i) {
        uint32_t a = rng(), b = i % 2 ? a + (rng() % 70000) : rng();
        if (b < a) std::swap(a, b);
        auto text = [](uint32_t x) {
            in_addr v{htonl(x)};
            char buf[16];
            inet_ntop(AF_INET, &v, buf, sizeof buf);
            return std::string(buf);
        };
        auto blocks = range_to_cidrs(text(a), text(b));
        ASSERT_FALSE(blocks.empty());
        uint64_t next = a;
        for (auto &blk : blocks) {
            auto slash = blk.find('/');
            uint64_t start = addr_of(blk.substr(0, slash));
            int len = std::stoi(blk.substr(slash + 1));
            // A /0 has 2^32 addresses, so the shift needs a 64-bit operand as well.
            uint64_t size = uint64_t{1} << (32 - len);
            ASSERT_EQ(start, next) << text(a) << " - " << text(b) << ": " << blk;
            ASSERT_EQ(start % size, 0u) << blk;
            next = start + size;
        }
        // Together with the check on every start, this proves exact coverage: the last block stops
        // at b, neither short of it nor beyond.
        ASSERT_EQ(next, uint64_t{b} + 1) << text(a) << " - " << text(b);
    }
}

// Fixture for tests that either read the generated text through build_text, which loads nothing,
// or load it into the sandbox's kernel with start() and then look at chains or send packets. Both
// work from the store, so a test changes keys first and builds afterwards.
class Forwarding : public ::testing::Test {
protected:
    void SetUp() override {
        make_router();
        set_keys(gateway_keys());
    }
    // Rebuilds from the store as it is now, so a test calls it again after changing keys. A
    // failure is recorded without ending the test.
    Result start() {
        auto r = service({"firewall", "start"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // The notes of the last build that name key.
    std::vector<std::string> notes_for(const std::string &key) { return grep(firewall_log(), key + ": "); }
    // A web server on the LAN host whose page shows who asks, on each port.
    void lan_server(std::initializer_list<int> ports) {
        // The doubled backslashes leave \r\n as text in the script, and the shell's printf turns
        // it into line ends there. The blank line it prints closes the CGI headers, and fetch()
        // cuts the page at that point. Mode 0755 lets httpd execute the script.
        put("/run/fwd/www/cgi-bin/ip", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s\\n' \"$REMOTE_ADDR\"\n", 0755);
        for (int p : ports)
            ASSERT_EQ(shell("ip netns exec lan busybox httpd -p 192.168.1.5:" + std::to_string(p) + " -h /run/fwd/www").status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The page as seen from the WAN side, "" when it cannot be fetched.
    std::string fetch(const std::string &addr, int port) {
        // The two-second limit keeps a dropped connection from hanging the test, since a DROP rule
        // sends no answer at all.
        auto r = run({"ip", "netns", "exec", "wan", "busybox", "nc", "-w", "2", addr, std::to_string(port)},
                     "GET /cgi-bin/ip HTTP/1.0\r\n\r\n");
        auto body = r.out.find("\r\n\r\n");
        return body == std::string::npos ? "" : r.out.substr(body + 4);
    }
};

// Checks the text alone, with every extension assumed present. Between them the entries cover a
// disabled forward, one to the router itself, one limited to a source, "both" as protocol, and a
// host given as a bare last octet: "7" becomes 192.168.1.7.
TEST_F(Forwarding, NatAndFilterLinesOfTheForwards) {
    set_keys({{"forward_spec", "web:on:tcp:80>192.168.1.5:8080 off:off:tcp:81>192.168.1.6:8081 "
                               "self:on:udp:5353>192.168.1.1:53 src:on:both:2000>192.168.1.7:22:10.9.0.0/16"},
              {"forward_port", "rng:on:both:9000:9010>7 dmz:off:tcp:7000:7001>192.168.1.9"},
              {"forward_ip", "srv:on:10.0.0.50:192.168.1.50 old:off:10.0.0.51:192.168.1.51"},
              {"dmz_enable", "1"},
              {"dmz_ipaddr", "9"},
              {"upnp_enable", "1"},
              {"forward_port0", "5000>10.0.0.7:5000:tcp:on:desc"},
              {"forward_port1", "6000-6001>10.0.0.8:6100-6101,udp,off"},
              {"forward_port2", "5001>10.0.0.255:5001:tcp:on"},
              {"forward_port3", "5002 10.0.0.7:5002:tcp:on"}});
    auto text = build_text().text;
    auto pre = appended(text, "PREROUTING");
    for (const char *want : {
             "-A PREROUTING -p tcp -m tcp -d 10.0.0.2 --dport 80 -j DNAT --to-destination 192.168.1.5:8080",
             "-A PREROUTING -p udp -m udp -d 10.0.0.2 --dport 5353 -j DNAT --to-destination 192.168.1.1:53",
             "-A PREROUTING -p tcp -m tcp -s 10.9.0.0/16 -d 10.0.0.2 --dport 2000 -j DNAT --to-destination 192.168.1.7:22",
             "-A PREROUTING -p udp -m udp -s 10.9.0.0/16 -d 10.0.0.2 --dport 2000 -j DNAT --to-destination 192.168.1.7:22",
             "-A PREROUTING -p tcp -d 10.0.0.2 --dport 9000:9010 -j DNAT --to-destination 192.168.1.7",
             "-A PREROUTING -p udp -d 10.0.0.2 --dport 9000:9010 -j DNAT --to-destination 192.168.1.7",
             "-A PREROUTING -i eth1 -d 10.0.0.50 -j DNAT --to-destination 192.168.1.50",
             "-A PREROUTING -j upnp",
         })
        EXPECT_TRUE(contains(pre, want)) << want;
    // Disabled entries must leave no trace in nat. They do appear in FORWARD, where they become
    // DROP rules.
    EXPECT_TRUE(grep(pre, "8081").empty());
    EXPECT_TRUE(grep(pre, "7000").empty());
    EXPECT_TRUE(grep(pre, "10.0.0.51").empty());
    // Everything else goes to the DMZ host, last.
    EXPECT_EQ(pre.back(), "-A PREROUTING -d 10.0.0.2 -j DNAT --to-destination 192.168.1.9");

    auto forward = appended(text, "FORWARD");
    for (const char *want : {
             "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.5 --dport 8080 -j ACCEPT",
             "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.6 --dport 8081 -j DROP",
             "-A FORWARD -p tcp -m tcp -s 10.9.0.0/16 -d 192.168.1.7 --dport 22 -j ACCEPT",
             "-A FORWARD -i eth1 -p udp -m udp -d 192.168.1.7 --dport 9000:9010 -j ACCEPT",
             "-A FORWARD -i eth1 -d 192.168.1.50 -j ACCEPT",
             "-A FORWARD -i eth1 -d 192.168.1.51 -j DROP",
         })
        EXPECT_TRUE(contains(forward, want)) << want;
    // A disabled forward to the DMZ host is left to the DMZ.
    EXPECT_TRUE(grep(forward, "7000:7001").empty());
    // Packets for the router's own address pass INPUT and not FORWARD. The rule is inserted with
    // -I, so it is searched for in the whole text; appended() collects -A lines alone.
    EXPECT_TRUE(contains(lines(text), "-I INPUT -i eth1 -p udp -m udp -d 192.168.1.1 --dport 53 -j ACCEPT"));
    EXPECT_TRUE(contains(appended(text, "POSTROUTING"), "-A POSTROUTING -o eth1 -s 192.168.1.50 -j SNAT --to-source 10.0.0.50"));
    EXPECT_TRUE(grep(appended(text, "POSTROUTING"), "10.0.0.51").empty());

    // UPnP: only the last octet of the mapped address counts, inside the LAN.
    auto upnp = appended(text, "upnp");
    // A chain named upnp exists in both nat and filter, and appended() does not tell tables apart,
    // so the DNAT and the ACCEPT of one mapping are found in the same list. A disabled mapping has
    // a DROP on its LAN port, 6100, and no DNAT.
    for (const char *want : {
             "-A upnp -i eth1 -p tcp -d 10.0.0.2 --dport 5000 -j DNAT --to-destination 192.168.1.7:5000",
             "-A upnp -i eth1 -p tcp -m tcp -d 192.168.1.7 --dport 5000 -j ACCEPT",
             "-A upnp -i eth1 -p udp -m udp -d 192.168.1.8 --dport 6100 -j DROP",
         })
        EXPECT_TRUE(contains(upnp, want)) << want;
    // These three leave nothing behind: 6000 is the outside port of the disabled mapping, 5001
    // points at octet 255, the LAN's broadcast address, and the 5002 entry has a space where the
    // ">" belongs.
    EXPECT_TRUE(grep(upnp, "6000").empty());
    EXPECT_TRUE(grep(upnp, "5001").empty());
    EXPECT_TRUE(grep(upnp, "5002").empty());
}

TEST_F(Forwarding, RemoteManagementAndDnsRedirection) {
    set_keys({{"remote_management", "1"},
              {"http_wanport", "8080"},
              {"remote_ip_any", "0"},
              {"remote_ip", "192.168.5.1 30"},
              {"dnsmasq_enable", "1"},
              {"dns_redirect", "1"},
              {"dns_redirectdot", "1"},
              {"wlan1_dns_redirect", "1"},
              {"wlan1_dns_ipaddr", "999.1.1.1"}});
    auto pre = appended(build_text().text, "PREROUTING");
    std::vector<std::string> remote = grep(pre, "--dport 8080");
    std::vector<std::string> want;
    for (const char *b : {"192.168.5.1/32", "192.168.5.2/31", "192.168.5.4/30", "192.168.5.8/29", "192.168.5.16/29",
                          "192.168.5.24/30", "192.168.5.28/31", "192.168.5.30/32"})
        want.push_back(std::string("-A PREROUTING -p tcp -s ") + b + " -d 10.0.0.2 --dport 8080 -j DNAT --to-destination 192.168.1.1:80");
    // Comparing the whole list also rules out an extra rule without -s, which would open the port
    // to everyone.
    EXPECT_EQ(remote, want);
    for (const char *line : {"-A PREROUTING -i br0 -p udp --dport 853 -j DNAT --to 192.168.1.1:53",
                             "-A PREROUTING -i br0 -p tcp --dport 853 -j DNAT --to 192.168.1.1:53",
                             "-A PREROUTING -i br0 -p udp --dport 53 -j DNAT --to 192.168.1.1",
                             "-A PREROUTING -i br0 -p tcp --dport 53 -j DNAT --to 192.168.1.1"})
        EXPECT_TRUE(contains(pre, line)) << line;

    // Open to any source when remote_ip_any is unset, and the default is stored.
    nvram_unset("remote_ip_any");
    start();
    // Read back from the kernel, the rule has the form iptables -S gives it, with /32 added and -d
    // ahead of -p, unlike the generated text above.
    EXPECT_EQ(grep(chain_rules("nat", "PREROUTING"), "--dport 8080"),
              std::vector<std::string>{"-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.1.1:80"});
    // The key was unset before start(), so the "1" was stored by the firewall service itself.
    EXPECT_STREQ(nvram_safe_get("remote_ip_any"), "1");
}

// Each bad value is loaded beside a good forward. The build must succeed, name the key in its log,
// keep the bad text out of the restore file and still load the good forward.
TEST_F(Forwarding, BadEntriesAreLeftOutAndNamed) {
    struct Case {
        const char *key, *value;
    } cases[] = {
        {"forward_spec", "short:on:tcp:80"},
        {"forward_spec", "port0:on:tcp:0>192.168.1.5:80"},
        {"forward_spec", "big:on:tcp:65536>192.168.1.5:80"},
        {"forward_spec", "out:on:tcp:81>10.0.0.9:80"},
        {"forward_spec", "addr:on:tcp:82>192.168.1.300:80"},
        {"forward_spec", "proto:on:icmp:83>192.168.1.5:80"},
        {"forward_spec", "src:on:tcp:84>192.168.1.5:80:1.2.3.4;reboot"},
        {"forward_spec", "q\"uote:on:tcp:85\">192.168.1.5:80"},
        {"forward_spec", "new\nline:on:tcp:86>192.168.1.5:80"},
        {"forward_spec", "semi;reboot:on:tcp:87>192.168.1.5:80"},
        {"forward_port", "rev:on:tcp:9010:9000>192.168.1.5"},
        {"forward_port", "host:on:tcp:9000:9010>300"},
        {"forward_ip", "pub:on:10.0.0.300:192.168.1.5"},
        {"forward_ip", "out:on:10.0.0.60:172.16.0.5"},
        {"forward_port7", "5000 -j ACCEPT>10.0.0.7:5000:tcp:on"},
        {"forward_port8", "5000>10.0.0.7:$(reboot):tcp:on"},
    };
    for (auto &c : cases) {
        // Notes from the previous case would otherwise satisfy this one's check, as many cases
        // share a key.
        clear_log();
        std::string good = "good:on:tcp:8443>192.168.1.5:443";
        set_keys({{"upnp_enable", "1"}, {"forward_spec", good}});
        // A forward_spec case is appended to the good entry because both live in the same key;
        // other cases go into their own key and leave the good forward alone.
        nvram_set(c.key, std::string(c.key) == "forward_spec" ? (good + " " + c.value).c_str() : c.value);
        start();
        std::string note = std::string(c.key) + ": ";
        EXPECT_FALSE(grep(firewall_log(), note).empty()) << c.key << "=" << c.value;
        std::string ipt = slurp("/tmp/.ipt");
        // The restore file is read line by line and split into options, so a stored value copied
        // in unchecked could add options or whole rules.
        EXPECT_EQ(ipt.find("reboot"), std::string::npos) << c.value;
        EXPECT_EQ(ipt.find("-j ACCEPT>"), std::string::npos) << c.value;
        // The rest of the ruleset is in force.
        EXPECT_FALSE(grep(chain_rules("nat", "PREROUTING"), "--dport 8443").empty()) << c.value;
        // forward_spec is overwritten at the top of every round, but the other keys would carry
        // their bad value into the next case.
        if (std::string(c.key) != "forward_spec") nvram_unset(c.key);
    }
}

TEST_F(Forwarding, PortTriggersNeedTheKernelsTarget) {
    set_keys({{"port_trigger", "irc:on:tcp:6660:6669:113:113 game:on:both:3000:3001:4000:4010 off:off:udp:1:2:3:4 "
                               "bad:on:tcp:6669:6660:1:1 short:on:tcp:1:2 $(reboot):on:tcp:1:2:3:4"}});
    auto built = build_text();
    auto text = built.text;
    // The three notes belong to "bad", whose range runs backwards, "short", which lacks its
    // related ports, and the entry with $(reboot) as its name. The disabled entry is valid, so it
    // gives neither note nor rule.
    EXPECT_EQ(grep(built.notes, "port_trigger: ").size(), 3u);
    auto trig = appended(text, "trigger_out");
    // "both" becomes one rule for tcp and one for udp, because --dport needs a protocol, while the
    // trigger itself opens the related ports with proto all.
    EXPECT_EQ(trig, (std::vector<std::string>{
                        "-A trigger_out -p tcp -m tcp --dport 6660:6669 -j TRIGGER --trigger-type out --trigger-proto tcp "
                        "--trigger-match 6660-6669 --trigger-relate 113-113",
                        "-A trigger_out -p tcp --dport 3000:3001 -j TRIGGER --trigger-type out --trigger-proto all "
                        "--trigger-match 3000-3001 --trigger-relate 4000-4010",
                        "-A trigger_out -p udp --dport 3000:3001 -j TRIGGER --trigger-type out --trigger-proto all "
                        "--trigger-match 3000-3001 --trigger-relate 4000-4010",
                    }));
    EXPECT_TRUE(contains(appended(text, "PREROUTING"), "-A PREROUTING -d 10.0.0.2 -j TRIGGER --trigger-type dnat"));

    // This kernel has no TRIGGER target: the rules are left out, told once,
    // and everything else loads.
    start();
    // The store is the same as for the text above. build_text assumed the target was there,
    // whereas start() goes by what the kernel offers.
    auto ipt = slurp("/tmp/.ipt");
    EXPECT_EQ(ipt.find("TRIGGER"), std::string::npos);
    EXPECT_EQ(grep(firewall_log(), "no TRIGGER target").size(), 1u);
    // iptables-restore commits a table as a whole, so one rule with an unknown target would have
    // kept the rest of its table from loading.
    EXPECT_FALSE(chain_rules("filter", "FORWARD").empty());
    EXPECT_TRUE(grep(firewall_log(), "refused").empty());
}

// The ISP reaches the LAN server through each kind of forward and sees its
// own address there; what is not forwarded stays closed.
TEST_F(Forwarding, WanSideReachesTheLanServerThroughEachForward) {
    // 8080 serves the single and the one-to-one forward; 9005 lies inside the forwarded range,
    // which keeps the port number.
    lan_server({8080, 9005});
    set_keys({{"forward_spec", "web:on:tcp:80>192.168.1.5:8080 off:off:tcp:81>192.168.1.5:8080 self:on:tcp:8443>192.168.1.1:443"},
              {"forward_port", "rng:on:tcp:9000:9010>5 rngoff:off:tcp:9100:9110>5"},
              {"forward_ip", "one:on:10.0.0.50:192.168.1.5"}});
    start();
    EXPECT_EQ(fetch("10.0.0.2", 80), "10.0.0.1\n");
    EXPECT_EQ(fetch("10.0.0.2", 9005), "10.0.0.1\n");
    EXPECT_EQ(fetch("10.0.0.50", 8080), "10.0.0.1\n");
    // A forward to the router itself opens INPUT, first.
    EXPECT_EQ(chain_rules("filter", "INPUT")[0], "-A INPUT -d 192.168.1.1/32 -i eth1 -p tcp -m tcp --dport 443 -j ACCEPT");
    // The public address of a one-to-one forward has to sit on eth1, or the router would not
    // answer the ISP's ARP requests for 10.0.0.50.
    auto ip = shell("ip -j addr show dev eth1").out;
    EXPECT_NE(ip.find("\"local\":\"10.0.0.50\",\"prefixlen\":32"), std::string::npos) << ip;
    EXPECT_NE(ip.find("\"label\":\"eth1:0\""), std::string::npos) << ip;
    // In turn: a disabled forward, the LAN-side port of an enabled one, a port in a disabled
    // range, and the first port past the range 9000:9010. The server does listen on 8080, so that
    // port stays closed because of the rules.
    auto open = reachable("wan", {"10.0.0.2:81", "10.0.0.2:8080", "10.0.0.2:9105", "10.0.0.2:9011"});
    for (auto &[target, ok] : open) EXPECT_FALSE(ok) << target << " answers from the WAN";

    // The alias leaves with the firewall.
    ASSERT_EQ(service({"firewall", "stop"}).status, 0);
    EXPECT_EQ(shell("ip -j addr show dev eth1").out.find("10.0.0.50"), std::string::npos);
}

TEST_F(Forwarding, DmzHostTakesEveryOtherPort) {
    // Neither port has a forward of its own, so a page can arrive through the DMZ rule alone.
    // Remote management, whose outside port is also 8080, is off in gateway_keys() and does not
    // claim it.
    lan_server({8080, 2323});
    set_keys({{"dmz_enable", "1"}, {"dmz_ipaddr", "5"}});
    start();
    EXPECT_EQ(fetch("10.0.0.2", 8080), "10.0.0.1\n");
    EXPECT_EQ(fetch("10.0.0.2", 2323), "10.0.0.1\n");
    set_keys({{"dmz_enable", "0"}});
    start();
    // A new start must also take away the DMZ rule that the previous one loaded.
    EXPECT_EQ(fetch("10.0.0.2", 8080), "");
}

// Remote management limited to a source range, checked from an address
// inside it and one outside it.
TEST_F(Forwarding, RemoteManagementAnswersOnlyTheAllowedSources) {
    shell("busybox nc -ll -p 80 -e /bin/true </dev/null >/dev/null 2>&1 &\n"
          "busybox nc -ll -p 22 -e /bin/true </dev/null >/dev/null 2>&1 &\n"
          "ip -n wan addr add 10.0.0.3/24 dev wp\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    set_keys({{"remote_management", "1"}, {"http_wanport", "8080"}, {"remote_mgt_ssh", "1"}, {"sshd_enable", "1"},
              {"sshd_wanport", "2222"}, {"remote_ip_any", "0"}, {"remote_ip", "10.0.0.1 1"}});
    start();
    auto from_1 = reachable("wan", {"10.0.0.2:8080", "10.0.0.2:2222"});
    EXPECT_TRUE(from_1["10.0.0.2:8080"]);
    EXPECT_TRUE(from_1["10.0.0.2:2222"]);
    // The same connections from 10.0.0.3, and straight to the router's LAN
    // address (a neighbour on the WAN side can route it to us).
    ASSERT_EQ(shell("ip netns exec wan iptables -t nat -A POSTROUTING -o wp -j SNAT --to-source 10.0.0.3").status, 0);
    ASSERT_EQ(shell("ip -n wan route add 192.168.1.0/24 via 10.0.0.2").status, 0);
    auto from_3 = reachable("wan", {"10.0.0.2:8080", "10.0.0.2:2222", "192.168.1.1:80", "192.168.1.1:22"});
    for (auto &[target, ok] : from_3) EXPECT_FALSE(ok) << target << " answers 10.0.0.3";
}

// A thousand entries in each list load, and an unchanged store gives the
// same file twice.
TEST_F(Forwarding, ThousandEntriesLoadAndRebuildTheSameFile) {
    std::string single, range, ip;
    for (int i = 0; i < 1000; ++i) {
        single += "s" + std::to_string(i) + ":on:tcp:" + std::to_string(10000 + i) + ">192.168.1." + std::to_string(2 + i % 200) + ":80 ";
        range += "r" + std::to_string(i) + ":on:udp:" + std::to_string(20000 + 2 * i) + ":" + std::to_string(20001 + 2 * i) + ">9 ";
        ip += "i" + std::to_string(i) + ":on:10.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) +
              ":192.168.1." + std::to_string(2 + i % 200) + " ";
    }
    std::string triggers;
    for (int i = 0; i < 1000; ++i)
        triggers += "t" + std::to_string(i) + ":on:tcp:" + std::to_string(30000 + i) + ":" + std::to_string(30000 + i) + ":" +
                    std::to_string(40000 + i) + ":" + std::to_string(40000 + i) + " ";
    set_keys({{"forward_spec", single}, {"forward_port", range}, {"forward_ip", ip}, {"port_trigger", triggers}});
    // With these keys absent the first build has to rely on defaults, and the second must still
    // write the same file.
    nvram_unset("remote_ip_any");
    nvram_unset("remote_ip");
    start();
    std::string first = slurp("/tmp/.ipt");
    // Every entry names a single protocol or none, so each of the three lists gives exactly 1000
    // DNAT rules. Triggers use another target and are not counted.
    EXPECT_EQ(grep(chain_rules("nat", "PREROUTING"), "-j DNAT").size(), 3000u + 1);  // with the ping DNAT
    // A lower bound, because the chain may hold eth1 rules that come from no forward.
    EXPECT_GE(grep(chain_rules("filter", "FORWARD"), "-i eth1").size(), 3000u);
    EXPECT_TRUE(grep(firewall_log(), "refused").empty());
    start();
    EXPECT_EQ(slurp("/tmp/.ipt"), first);
}

}  // namespace
