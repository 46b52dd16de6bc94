// The ruleset builder: the restore file's frame, the run-wide targets, the
// mangle and nat tables, the kernel settings and script hooks, what bad
// stored values do, and that every file it writes loads into the kernel.

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "firewall/fw_helpers.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

// Per table and chain, the number of rules appended or inserted.
using Counts = std::map<std::string, int>;

// Walks the text once, keeping the table named by the last line that starts with an asterisk and
// keying what follows as table:chain. Appended and inserted rules count alike, because the kernel
// lists both as -A. With a null declared, chain declarations match no branch and are skipped.
Counts file_counts(const std::string &text, std::set<std::string> *declared = nullptr) {
    Counts out;
    std::string table;
    for (auto &l : lines(text)) {
        // The size checks keep a lone marker character from being read as a name. For a
        // declaration, ":logdrop - [0:0]" has its first space at 8, so 7 characters from position
        // 1 give logdrop.
        if (l.size() > 1 && l[0] == '*') table = l.substr(1);
        else if (l.size() > 1 && l[0] == ':' && declared) declared->insert(table + ":" + l.substr(1, l.find(' ') - 1));
        else if (l.rfind("-A ", 0) == 0 || l.rfind("-I ", 0) == 0) {
            // The name runs from position 3 to the next space: in "-A INPUT -j DROP" that space is
            // at 8, so 5 characters give INPUT, counted as filter:INPUT when the table is filter.
            std::string chain = l.substr(3, l.find(' ', 3) - 3);
            ++out[table + ":" + chain];
        }
    }
    return out;
}

// Every line of the restore file is in force: per table and chain the kernel
// holds as many rules as the file writes, and every chain it declares exists.
void expect_loaded_as_written() {
    std::string file = slurp("/tmp/.ipt");
    // A fatal failure here leaves this helper only; the calling test goes on with its next line.
    ASSERT_FALSE(file.empty());
    std::set<std::string> declared, present;
    Counts want = file_counts(file, &declared);
    Counts have = file_counts(saved_rules(), &present);
    // A chain that is declared but has no rules never enters the counts, so declarations need this
    // check of their own.
    for (auto &d : declared) EXPECT_TRUE(present.count(d)) << "chain " << d << " is not in force";
    // Indexing a chain the kernel lacks yields 0, which fails against n. Order and wording of the
    // rules are not compared, and neither are kernel chains for which the file writes no rules.
    for (auto &[chain, n] : want) EXPECT_EQ(have[chain], n) << "rules of " << chain;
    for (auto &l : firewall_log()) EXPECT_EQ(l.find("refused"), std::string::npos) << l;
}

Result start_firewall_service() { return service({"firewall", "start"}); }

class Ruleset : public ::testing::Test {
protected:
    void SetUp() override {
        make_router();
        set_keys(gateway_keys());
    }
};

// ---- Frame and targets ---------------------------------------------------------

TEST_F(Ruleset, FileFrameHasTheThreeTablesInOrder) {
    ASSERT_EQ(start_firewall_service().status, 0);
    std::string file = slurp("/tmp/.ipt");
    // rfind with position 0 can match only at the start, so this demands that the file begins with
    // exactly these lines.
    EXPECT_EQ(file.rfind("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n", 0), 0u);
    auto l = lines(file);
    std::vector<std::string> tables;
    int commits = 0;
    for (auto &line : l) {
        // An empty line is harmless here: index 0 of an empty std::string reads as the null
        // character.
        if (line[0] == '*') tables.push_back(line);
        if (line == "COMMIT") ++commits;
    }
    EXPECT_EQ(tables, (std::vector<std::string>{"*mangle", "*nat", "*filter"}));
    EXPECT_EQ(commits, 3);
    // The same rule is checked in two spellings. The file has it as written by the builder, while
    // the kernel's listing adds the implied "-m tcp"; expectations on chain_rules need the
    // listing's form.
    EXPECT_TRUE(contains(l, "-A FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"));
    EXPECT_TRUE(contains(chain_rules("mangle", "FORWARD"),
                         "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"));
    expect_loaded_as_written();
}

// One row of settings with the targets they must produce. The field chains tells whether the text
// declares logdrop; where it is false, no rule may jump to a log chain either.
struct LogCase {
    const char *log_enable, *log_level;
    const char *drop, *accept, *reject;
    bool chains;
};

TEST_F(Ruleset, LogSettingsChooseTheTargets) {
    const LogCase cases[] = {
        {"0", "2", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset", false},
        {"1", "0", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset", false},
        {"1", "1", "logdrop", "ACCEPT", "logreject", true},
        {"1", "2", "logdrop", "logaccept", "logreject", true},
    };
    // The three log_ switches stay on for all rows, so log_enable and log_level alone decide.
    // block_java is there to produce a webstr rule, the one the reject target is read from.
    set_keys({{"block_java", "1"}, {"log_dropped", "1"}, {"log_accepted", "1"}, {"log_rejected", "1"}});
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("log_enable ") + c.log_enable + " log_level " + c.log_level);
        set_keys({{"log_enable", c.log_enable}, {"log_level", c.log_level}});
        std::string text = build_text().text;
        EXPECT_EQ(text.find(":logdrop - [0:0]") != std::string::npos, c.chains);
        auto input = appended(text, "INPUT");
        ASSERT_FALSE(input.empty());
        // The last INPUT rule shows the drop target and the first one the accept target. At level
        // 1 drops go to logdrop while accepts stay plain ACCEPT; level 2 turns those into
        // logaccept as well.
        EXPECT_EQ(input.back(), std::string("-A INPUT -j ") + c.drop);
        EXPECT_EQ(input.front(), std::string("-A INPUT -m state --state RELATED,ESTABLISHED -j ") + c.accept);
        auto web = grep(appended(text, "FORWARD"), "webstr");
        ASSERT_EQ(web.size(), 1u);
        EXPECT_NE(web[0].find(std::string("-j ") + c.reject), std::string::npos) << web[0];
        // Without the log chains no rule may name them.
        if (!c.chains) {
            // The lower-case prefix covers every chain whose name begins with log, and does not
            // match the built-in LOG target.
            EXPECT_EQ(text.find("-j log"), std::string::npos);
        }
    }
    // The loaded ruleset declares the restriction chains in alternating order.
    ASSERT_EQ(start_firewall_service().status, 0);
    // The store still holds the last row, log_enable 1 and log_level 2, so the ruleset loaded here
    // has the log chains that the final check reads.
    auto file = lines(slurp("/tmp/.ipt"));
    auto first = std::find(file.begin(), file.end(), ":grp_1 - [0:0]");
    ASSERT_NE(first, file.end());
    for (int n = 1; n <= 20; ++n) {
        EXPECT_EQ(*first++, ":grp_" + std::to_string(n) + " - [0:0]");
        EXPECT_EQ(*first++, ":advgrp_" + std::to_string(n) + " - [0:0]");
    }
    expect_loaded_as_written();
    // LOG does not end a packet's walk through a chain, so logdrop needs a closing DROP to do what
    // its callers expect.
    EXPECT_EQ(chain_rules("filter", "logdrop").back(), "-A logdrop -j DROP");
}

TEST_F(Ruleset, LogLinesCarryNoTcpSequenceNumbers) {
    set_keys({{"log_enable", "1"}, {"log_level", "2"}, {"log_dropped", "1"}, {"log_accepted", "1"},
              {"log_rejected", "1"}, {"filter_invalid", "1"}, {"limit_ssh", "1"}});
    std::string text = build_text().text;
    // These two matches prove that LOG rules were written at all; without them the absence of the
    // option below would mean nothing.
    EXPECT_NE(text.find("-A logdrop -m state --state INVALID -j LOG"), std::string::npos);
    EXPECT_NE(text.find("-A logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \""), std::string::npos);
    EXPECT_EQ(text.find("--log-tcp-sequence"), std::string::npos);
}

TEST_F(Ruleset, BruteForceChainOnlyWhenALimitIsOn) {
    EXPECT_EQ(build_text().text.find(":logbrute"), std::string::npos);
    // Each key is turned on alone and off again before the next, so every one of the four must
    // bring in the chain by itself.
    for (const char *key : {"limit_telnet", "limit_pptp", "limit_ssh", "limit_ftp"}) {
        nvram_set(key, "1");
        auto text = build_text().text;
        auto brute = grep(lines(text), "-A logbrute");
        ASSERT_EQ(brute.size(), 4u) << key;
        EXPECT_EQ(brute.back(), "-A logbrute -j DROP");
        nvram_set(key, "0");
    }
}

// ---- mangle and nat --------------------------------------------------------------

TEST_F(Ruleset, MobileWanGetsTheTtlRuleFirst) {
    for (const char *proto : {"3g", "iphone", "android"}) {
        nvram_set("wan_proto", proto);
        ASSERT_EQ(start_firewall_service().status, 0);
        auto post = chain_rules("mangle", "POSTROUTING");
        ASSERT_FALSE(post.empty()) << proto;
        EXPECT_EQ(post.front(), "-A POSTROUTING -o eth1 -j TTL --ttl-set 65") << proto;
    }
    nvram_set("wan_proto", "dhcp");
    ASSERT_EQ(start_firewall_service().status, 0);
    // The previous pass loaded a TTL rule, so an empty chain also shows that a new start replaces
    // the old mangle rules instead of adding to them.
    EXPECT_TRUE(chain_rules("mangle", "POSTROUTING").empty());
}

TEST_F(Ruleset, TosResetMarksTheWanTraffic) {
    nvram_set("filter_tos", "1");
    ASSERT_EQ(start_firewall_service().status, 0);
    // The listing prints a set mark with its full mask: 0xffffffff clears all old bits, then
    // 0x100000 is put in. The mark match in POSTROUTING has no mask and therefore compares the
    // whole value, so both numbers must be equal.
    EXPECT_EQ(chain_rules("mangle", "PREROUTING"), (std::vector<std::string>{"-A PREROUTING -i eth1 -j MARK --set-xmark 0x100000/0xffffffff"}));
    auto post = chain_rules("mangle", "POSTROUTING");
    // Fatal, because the next line reads the second element.
    ASSERT_EQ(post.size(), 2u);
    EXPECT_EQ(post[1], "-A POSTROUTING -m mark --mark 0x100000 -j TOS --set-tos 0x00/0xff");
    expect_loaded_as_written();
}

TEST_F(Ruleset, SourceNatAndLoopbackForTheLan) {
    ASSERT_EQ(start_firewall_service().status, 0);
    // Comparing the whole list fixes the order too. The broadcast RETURN has to precede the
    // MASQUERADE, or LAN broadcasts leaving br0 could have their source rewritten.
    EXPECT_EQ(chain_rules("nat", "POSTROUTING"),
              (std::vector<std::string>{"-A POSTROUTING -s 192.168.1.0/24 -o eth1 -j SNAT --to-source 10.0.0.2",
                                        "-A POSTROUTING -o br0 -m pkttype --pkt-type broadcast -j RETURN",
                                        "-A POSTROUTING -s 192.168.1.0/24 -d 192.168.1.0/24 -o br0 -j MASQUERADE"}));
    // Loopback blocked: no MASQUERADE back into the LAN.
    nvram_set("block_loopback", "1");
    ASSERT_EQ(start_firewall_service().status, 0);
    // The broadcast exception goes along with the MASQUERADE rule, since it serves no purpose
    // without it.
    EXPECT_EQ(chain_rules("nat", "POSTROUTING"),
              (std::vector<std::string>{"-A POSTROUTING -s 192.168.1.0/24 -o eth1 -j SNAT --to-source 10.0.0.2"}));
    // Router mode: no source NAT at all.
    nvram_set("wk_mode", "router");
    ASSERT_EQ(start_firewall_service().status, 0);
    // block_loopback is still on, so the SNAT rule was the one left to disappear.
    EXPECT_TRUE(chain_rules("nat", "POSTROUTING").empty());
}

TEST_F(Ruleset, SeparateNetworksGetTheirOwnSourceNat) {
    // br1 is created as a real bridge whose address agrees with the br1 keys stored next.
    auto r = shell("ip link add br1 type bridge && ip addr add 192.168.3.1/24 dev br1 && ip link set br1 up");
    ASSERT_EQ(r.status, 0) << r.err;
    set_keys({{"br1_ipaddr", "192.168.3.1"}, {"br1_netmask", "255.255.255.0"}});
    ASSERT_EQ(start_firewall_service().status, 0);
    auto post = chain_rules("nat", "POSTROUTING");
    EXPECT_TRUE(contains(post, "-A POSTROUTING -s 192.168.3.0/24 -o eth1 -j SNAT --to-source 10.0.0.2"));
    EXPECT_TRUE(contains(post, "-A POSTROUTING -s 192.168.3.0/24 -d 192.168.3.0/24 -o br1 -j MASQUERADE"));
    // The defaults the rules were made with are stored.
    EXPECT_STREQ(nvram_safe_get("br1_nat"), "1");
    EXPECT_STREQ(nvram_safe_get("br1_bloop"), "0");
    nvram_set("br1_nat", "0");
    ASSERT_EQ(start_firewall_service().status, 0);
    // The search is for the subnet, not for a target, so it covers both the SNAT and the
    // MASQUERADE rule of br1.
    EXPECT_TRUE(grep(chain_rules("nat", "POSTROUTING"), "192.168.3.0").empty());
}

TEST_F(Ruleset, StaticRoutesMarkedForNatGetSourceNat) {
    nvram_set("static_route", "10.9.0.0:255.255.0.0:10.0.0.1:1:eth1:1:name 10.8.0.0:255.255.0.0:10.0.0.1:1:eth1:0:x "
                              "bad:255.255.0.0:1.1.1.1:1:eth1:1:y");
    auto build = build_text();
    auto post = appended(build.text, "POSTROUTING");
    EXPECT_TRUE(contains(post, "-A POSTROUTING -s 10.9.0.0/16 -o eth1 -j SNAT --to-source 10.0.0.2"));
    EXPECT_TRUE(grep(post, "10.8.0.0").empty());
    EXPECT_FALSE(grep(build.notes, "static_route").empty());
}

TEST_F(Ruleset, NoNotrackRuleEverAndALeftoverOneIsRemoved) {
    ASSERT_EQ(shell("iptables -t raw -A PREROUTING -j NOTRACK").status, 0);
    for (const char *wk : {"gateway", "router"}) {
        for (const char *addr : {"10.0.0.2", "0.0.0.0"}) {
            set_keys({{"wk_mode", wk}, {"wan_ipaddr", addr}});
            ASSERT_EQ(start_firewall_service().status, 0);
            // The second start runs over the result of the first, so a rule that appears only on a
            // repeated start would show as well.
            ASSERT_EQ(start_firewall_service().status, 0);
            EXPECT_TRUE(grep(chain_rules("raw", "PREROUTING"), "NOTRACK").empty()) << wk << " " << addr;
        }
    }
}

// ---- WAN without an address --------------------------------------------------------

TEST_F(Ruleset, InactiveWanKeepsTheWanSideClosed) {
    // A zero, an empty and a malformed address must all lead to the same closed ruleset.
    for (const char *addr : {"0.0.0.0", "", "garbage"}) {
        SCOPED_TRACE(std::string("wan_ipaddr ") + addr);
        nvram_set("wan_ipaddr", addr);
        ASSERT_EQ(start_firewall_service().status, 0);
        EXPECT_TRUE(chain_rules("nat", "POSTROUTING").empty());
        EXPECT_TRUE(chain_rules("nat", "PREROUTING").empty());
        // Replies from DHCP server port 67 to client port 68 stay allowed so that the WAN can
        // still obtain an address. Replies to the router's own connections pass too, and the DROP
        // must come last or it would cut off both.
        EXPECT_EQ(chain_rules("filter", "INPUT"),
                  (std::vector<std::string>{"-A INPUT -i eth1 -p udp -m udp --sport 67 --dport 68 -j ACCEPT",
                                            "-A INPUT -i eth1 -m state --state RELATED,ESTABLISHED -j ACCEPT",
                                            "-A INPUT -i eth1 -j DROP"}));
        EXPECT_EQ(chain_rules("filter", "FORWARD"), (std::vector<std::string>{"-A FORWARD -i eth1 -j DROP"}));
        expect_loaded_as_written();
    }
    // A disabled WAN has no WAN side at all.
    set_keys({{"wan_proto", "disabled"}, {"wan_ipaddr", "10.0.0.2"}});
    ASSERT_EQ(start_firewall_service().status, 0);
    // The address is valid in this case, so the missing rules come from the disabled protocol and
    // not from the address.
    EXPECT_TRUE(chain_rules("filter", "INPUT").empty());
}

// ---- Kernel settings and hooks -------------------------------------------------------

TEST_F(Ruleset, KernelParametersComeFromTheStoreWithDefaults) {
    // One parameter is stored and the others are left to their defaults. The stored 25 must reach
    // the kernel and survive in the store, while the default 120 must reach the kernel and be
    // written back.
    nvram_set("net.ipv4.tcp_fin_timeout", "25");
    ASSERT_EQ(start_firewall_service().status, 0);
    EXPECT_EQ(slurp("/proc/sys/net/ipv4/tcp_fin_timeout"), "25\n");
    EXPECT_EQ(slurp("/proc/sys/net/ipv4/tcp_keepalive_time"), "120\n");
    EXPECT_EQ(slurp("/proc/sys/net/ipv4/conf/all/arp_ignore"), "1\n");
    EXPECT_EQ(slurp("/proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_STREQ(nvram_safe_get("net.ipv4.tcp_keepalive_time"), "120");
    EXPECT_STREQ(nvram_safe_get("net.ipv4.tcp_fin_timeout"), "25");
}

TEST_F(Ruleset, ScriptHooksRunAroundTheBuild) {
    // Each hook records the rules it sees at its moment, so the two files show on which side of
    // the load it ran.
    put("/tmp/etc/config/a.prewall", "#!/bin/sh\niptables-save > /tmp/prewall.rules\n", 0700);
    put("/tmp/etc/config/a.firewall", "#!/bin/sh\niptables -S INPUT > /tmp/firewall.rules\n", 0700);
    nvram_set("rc_firewall", "echo \"$PATH\" > /tmp/p\niptables -A INPUT -i tun9 -j ACCEPT");
    ASSERT_EQ(start_firewall_service().status, 0);
    EXPECT_EQ(slurp("/tmp/prewall.rules").find("-A INPUT"), std::string::npos);  // before the load
    EXPECT_NE(slurp("/tmp/firewall.rules").find("-A INPUT -j DROP"), std::string::npos);  // after it
    EXPECT_EQ(mode_of("/tmp/.rc_firewall"), 0700u);
    EXPECT_EQ(slurp("/tmp/p"), "/sbin:/bin:/usr/sbin:/usr/bin\n");
    // Loading replaces the filter table, so this rule can stand last only if the stored script ran
    // after the load.
    EXPECT_EQ(chain_rules("filter", "INPUT").back(), "-A INPUT -i tun9 -j ACCEPT");
    // A script someone else could have written is not run.
    nvram_unset("rc_firewall");
    // The key is unset first so that the script on disk is the one put here. Mode 0777 lets group
    // and others write to it, unlike the 0700 of the script checked above.
    put("/tmp/.rc_firewall", "#!/bin/sh\ntouch /tmp/ran\n", 0777);
    ASSERT_EQ(start_firewall_service().status, 0);
    EXPECT_FALSE(exists("/tmp/ran"));
}

// ---- Bad stored values ------------------------------------------------------------------

struct BadCase {
    const char *name;
    // Laid over the gateway keys for one case and unset after it.
    Keys keys;
    const char *key_logged;  // the log names it
};

TEST_F(Ruleset, BadStoredValuesLeaveOutTheirRulesOnly) {
    // The values fail in different ways: empty, malformed, out of range (host 300), reversed
    // (ports 300:200), or carrying extra text such as "-j ACCEPT" or a line break that would
    // change the rule or add one.
    const BadCase cases[] = {
        {"empty web port, filter off", {{"http_wanport", ""}, {"filter", "off"}}, "http_wanport"},
        {"no LAN address, DMZ on", {{"lan_ipaddr", "garbage"}, {"dmz_enable", "1"}, {"dmz_ipaddr", "10"}}, "lan_ipaddr"},
        {"empty ssh port, filter off", {{"sshd_port", ""}, {"filter", "off"}}, "sshd_port"},
        {"options in the TV interface", {{"dtag_vlan8", "1"}, {"wan_vdsl", "1"}, {"tvnicfrom", "eth1 -j ACCEPT"}}, "tvnicfrom"},
        {"a mask with holes", {{"lan_netmask", "255.0.255.0"}}, "lan_netmask"},
        {"a bad name among the open interfaces", {{"no_firewall_if", "tun5 x;y tun6"}}, "no_firewall_if"},
        {"letters for ports", {{"filter_port", "tcp:abc:def udp:100:200 both:300:200"}}, "filter_port"},
        {"options in the VPN port", {{"openvpn_enable", "1"}, {"openvpn_proto", "udp"}, {"openvpn_port", "1194 -j ACCEPT"}}, "openvpn_port"},
        {"DMZ host out of range", {{"dmz_enable", "1"}, {"dmz_ipaddr", "300"}}, "dmz_ipaddr"},
        {"lines in the remote port", {{"remote_management", "1"}, {"http_wanport", "8080\n-A INPUT -j ACCEPT"}}, "http_wanport"},
        {"options in the TV address", {{"dtag_vlan8", "1"}, {"wan_vdsl", "1"}, {"tvnicfrom", "eth1"}, {"tvnicaddr", "1.2.3.4 -j ACCEPT"}}, "tvnicaddr"},
        {"a bad bridge name", {{"bridges", "br9;x>On>32768"}}, "bridges"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cleanup at the end of a pass deletes keys instead of restoring them, so a case that
        // overrode a gateway key such as lan_ipaddr would leave it missing for the next.
        set_keys(gateway_keys());
        set_keys(c.keys);
        // Without this a line logged for an earlier case with the same key, such as http_wanport,
        // could satisfy the log check.
        clear_log();
        ASSERT_EQ(start_firewall_service().status, 0);
        expect_loaded_as_written();
        auto input = chain_rules("filter", "INPUT");
        // One bad value must not cost the whole chain.
        EXPECT_FALSE(input.empty());
        std::string all = saved_rules();
        EXPECT_EQ(all.find("xxx"), std::string::npos);
        // This is the rule the line break in the remote port case would produce if the value were
        // pasted in unchecked.
        EXPECT_EQ(all.find("-A INPUT -j ACCEPT"), std::string::npos);
        EXPECT_EQ(all.find("0.0.0.0/0"), std::string::npos);
        EXPECT_EQ(all.find("--dport  "), std::string::npos);
        EXPECT_FALSE(grep(firewall_log(), c.key_logged).empty()) << "no log line names " << c.key_logged;
        for (auto &[k, v] : c.keys) nvram_unset(k.c_str());
    }
}

TEST_F(Ruleset, GoodValuesNextToBadOnesStillGetTheirRules) {
    // Both values are lists judged item by item: "x;y" is dropped while tun5 and tun6 keep their
    // rules, and "tcp:abc:def" is dropped while the udp range 100:200 stays.
    set_keys({{"no_firewall_if", "tun5 x;y tun6"}, {"filter_port", "tcp:abc:def udp:100:200"}});
    ASSERT_EQ(start_firewall_service().status, 0);
    auto input = chain_rules("filter", "INPUT");
    EXPECT_TRUE(contains(input, "-A INPUT -i tun5 -m state --state NEW -j ACCEPT"));
    EXPECT_TRUE(contains(input, "-A INPUT -i tun6 -m state --state NEW -j ACCEPT"));
    auto forward = chain_rules("filter", "FORWARD");
    EXPECT_TRUE(contains(forward, "-A FORWARD -i br0 -p udp -m udp --dport 100:200 -j DROP"));
    EXPECT_TRUE(grep(forward, "-i br0 -p tcp").empty());
}

TEST_F(Ruleset, WritersRefuseValuesThatWouldAddLines) {
    fw_run run = fw_run_inputs();
    // Control characters in an argument cause the whole rule to be left out, with one note each;
    // nothing is trimmed or partly written. Line breaks are accepted in the text given to
    // ruleset_line and ruleset_block, but a carriage return is not. Two refused inputs and one
    // refused block make the three notes.
    auto build = fw_capture(run, [] {
        ruleset_input("-i %s -j ACCEPT", "eth1\n-A INPUT -j ACCEPT");
        ruleset_input("-i %s -j ACCEPT", "eth1\t-j");
        ruleset_input("-i %s -j DROP", "eth2");
        ruleset_line("*filter\n:INPUT ACCEPT [0:0]");
        ruleset_block("-A FORWARD -j ACCEPT\n-A FORWARD -j DROP\n");
        ruleset_block("-A FORWARD -j ACCEPT\r\n");
    });
    EXPECT_EQ(build.text, "-A INPUT -i eth2 -j DROP\n*filter\n:INPUT ACCEPT [0:0]\n-A FORWARD -j ACCEPT\n-A FORWARD -j DROP\n");
    EXPECT_EQ(build.notes.size(), 3u);
}

// ---- Loading -------------------------------------------------------------------------------

TEST_F(Ruleset, RefusedRulesetLeavesTheRulesInForce) {
    ASSERT_EQ(start_firewall_service().status, 0);
    std::string before = saved_rules();
    std::string good = slurp("/tmp/.ipt");
    // The kernel refuses these (not the parser): an unknown target and a
    // NAT target in the filter table, each in the last table of the file.
    for (const char *bad : {"-A INPUT -j NO_SUCH_TARGET", "-A INPUT -j SNAT --to-source 1.2.3.4", "-A INPUT -p tcp --dport -j DROP"}) {
        SCOPED_TRACE(bad);
        std::string text = good;
        // A changed nat table first, so that a partial load would show.
        auto at = text.find("COMMIT\n*filter");
        ASSERT_NE(at, std::string::npos);
        // Inserted in front of the nat table's COMMIT, the rule becomes the last one of nat, ahead
        // of the filter table that is to fail.
        text.insert(at, "-A POSTROUTING -o eth1 -j MASQUERADE\n");
        // The last COMMIT closes the filter table. It is searched for after the insertion above,
        // which has shifted every later position.
        auto end = text.rfind("COMMIT");
        text.insert(end, std::string(bad) + "\n");
        clear_log();
        EXPECT_EQ(load_ruleset(text), -1);
        // Equality of the full listing covers the added MASQUERADE rule too: neither table may
        // have changed.
        EXPECT_EQ(saved_rules(), before);
        auto log = firewall_log();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("refused"), std::string::npos) << log.back();
        // The log has to quote the offending rule, so that a reader can tell which one stopped the
        // load.
        EXPECT_NE(log.back().find(bad), std::string::npos) << log.back();
    }
    // The unmodified text still loads, so the failures came from the inserted lines and left
    // nothing behind that blocks a later load.
    EXPECT_EQ(load_ruleset(good), 0);
}

}  // namespace
