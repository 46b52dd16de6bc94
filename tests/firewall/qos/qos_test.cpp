// QoS in the sandbox: the mark layout, what the store's QoS lists become
// (and what a bad entry does), the mangle rules as the kernel takes them,
// the tc batch as data, the HTB tree built for real on this kernel, and a
// start that fails half-way (this kernel has no tc mirred action) leaving
// nothing behind. Measured shaping is in the VM stage (tests/vm/qos_vmtest).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/fw_helpers.h"
#include "firewall/qos/libqos.h"
#include "firewall/qos/qos_rules.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

// Baseline store for the tests: the gateway keys plus WAN shaping at 2000 up and 8000 down. Tests
// load it with set_keys and then override single keys, so a changed rate here also changes
// expected tc lines such as "rate 2000kbit".
Keys qos_keys() {
    Keys k = gateway_keys();
    k.insert(k.end(), {{"wshaper_enable", "1"}, {"wshaper_dev", "WAN"}, {"wshaper_uplink", "2000"},
                       {"wshaper_downlink", "8000"}, {"qos_type", "0"}, {"svqos_aqd", "sfq"}});
    return k;
}

// Notes are matched by substring, so a test can look for the store key alone and does not depend
// on the wording around it.
bool has_note(const qos_plan &p, const std::string &text) {
    for (auto &n : p.notes)
        if (n.find(text) != std::string::npos) return true;
    return false;
}

// Produces the mangle rules as text without loading them. all_extensions keeps rules whose matches
// this kernel may lack, so the expected text does not depend on the machine the test runs on.
std::string mangle_text() {
    fw_run run = fw_run_inputs();
    run.all_extensions = true;
    return fw_capture(run, [&run] { qos_mangle_rules(run); }).text;
}

}  // namespace

TEST(QosMarks, LevelsClassesAndServices) {
    char buf[32];
    struct {
        int level;
        const char *text;
    } nf[] = {{0, "0x0/0xfff0"}, {10, "0xa0/0xfff0"}, {100, "0x640/0xfff0"}, {213, "0xd50/0xfff0"}, {4096, "0x0/0xfff0"}};
    // A level sits in bits 4 to 15, so it is multiplied by 16 and masked with 0xfff0: 10 gives
    // 0xa0 and 213 gives 0xd50. Level 4096 would be 0x10000, which lies outside the mask, so the
    // value comes out as 0x0.
    for (auto &c : nf) EXPECT_STREQ(qos_nfmark(buf, sizeof buf, c.level), c.text) << c.level;
    // The last argument picks the half of the mark: 1 gives the value, 30 * 16 = 0x1e0, and 2
    // gives the mask. tc takes them as two separate words where iptables wants them joined by a
    // slash.
    EXPECT_STREQ(get_tcfmark(buf, 30, 1), "0x1e0");
    EXPECT_STREQ(get_tcfmark(buf, 30, 2), "0xfff0");
    // FORWARD marks live in their own field from bit 24 up, so they can share a packet mark with a
    // QoS level. An unknown service name yields a zero value and a zero mask.
    EXPECT_STREQ(get_NFServiceMark(buf, sizeof buf, "FORWARD", 1), "0x1000000/0x3f000000");
    EXPECT_STREQ(get_NFServiceMark(buf, sizeof buf, "QOS", 20), "0x140/0xfff0");
    EXPECT_STREQ(get_NFServiceMark(buf, sizeof buf, "NOSUCH", 3), "0x0/0x0");
}

TEST(QosPlan, RatesAndDisciplinesAreCheckedByType) {
    struct {
        const char *up, *down;
        bool starts;
        const char *note;
    } cases[] = {
        {"2000", "8000", true, nullptr},        {"", "8000", false, nullptr},
        {"0", "8000", false, "wshaper_uplink"}, {"-5", "8000", false, "wshaper_uplink"},
        {"2000", "abc", false, "wshaper_downlink"}, {"2000", "8000 x", false, "wshaper_downlink"},
    };
    // An empty rate means shaping is not set up, so there is no start and no note. A zero,
    // negative or malformed rate also prevents the start, but leaves a note naming its key.
    for (auto &c : cases) {
        nvram_clear();
        set_keys(qos_keys());
        nvram_set("wshaper_uplink", c.up);
        nvram_set("wshaper_downlink", c.down);
        qos_plan p = qos_read_plan();
        EXPECT_EQ(p.state == qos_state::start, c.starts) << c.up << " " << c.down;
        // The streamed p.notes[0] is evaluated when the expectation fails, which is when the list
        // has an element, so the empty case does not index into nothing.
        if (c.note) EXPECT_TRUE(has_note(p, c.note)) << c.up << " " << c.down;
        else EXPECT_TRUE(p.notes.empty()) << p.notes[0];
    }
    // The last case left "8000 x" as the downlink, so both rates must be valid again before the
    // checks that expect a start.
    nvram_set("wshaper_uplink", "2000");
    nvram_set("wshaper_downlink", "8000");
    // A discipline outside the known names falls back to sfq with a note instead of stopping the
    // plan or reaching a tc line.
    nvram_set("svqos_aqd", "red;reboot");
    qos_plan p = qos_read_plan();
    EXPECT_EQ(p.aqd, "sfq");
    EXPECT_TRUE(has_note(p, "svqos_aqd"));
    nvram_set("qos_type", "1");
    EXPECT_EQ(qos_read_plan().root, "hfsc");
    // A wireless client bridge or a disabled WAN stops WAN shaping; in LAN
    // mode it sends everything to imq1.
    ASSERT_EQ(shell("ip link add wlan0 type veth peer name wlan0p").status, 0);
    // The mode key carries the interface name, which is why a wlan0 is created first. In WAN mode
    // "wet" turns shaping off; the same store with wshaper_dev set to LAN still starts.
    nvram_set("wlan0_mode", "wet");
    EXPECT_EQ(qos_read_plan().state, qos_state::wan_off);
    nvram_set("wshaper_dev", "LAN");
    EXPECT_EQ(qos_read_plan().state, qos_state::start);
    EXPECT_TRUE(qos_read_plan().everything_to_imq1);
    // Back to an access point, so that the wan_off below can come from the disabled WAN alone.
    nvram_set("wlan0_mode", "ap");
    nvram_set("wshaper_dev", "WAN");
    nvram_set("wan_proto", "disabled");
    EXPECT_EQ(qos_read_plan().state, qos_state::wan_off);
}

// Two kinds of bad entry are told apart. One with enough fields but a bad value is skipped and the
// list goes on; one with too few fields ends the list, so the valid MAC ending in 88 is not read.
TEST(QosPlan, ClientEntriesBadOnesSkippedShortOnesEndTheList) {
    set_keys(qos_keys());
    nvram_set("svqos_macs", "00:11:22:33:44:55 1 2 x 3 4 |zz:11:22:33:44:55 1 2 x 3 4 |00:11:22:33:44:66 5 6 x 7 8 |"
                            "00:11:22:33:44:77 1 2 x 3 |00:11:22:33:44:88 1 2 x 3 4 |");
    nvram_set("svqos_ips", "192.168.1.9 100 200 0 0 |192.168.1.300 1 1 1 1 |10.1.0.0/16 -3 1 1 1 |10.2.0.0/16 1 1 1 1 |");
    nvram_set("svqos_devs", "eth2 1 2 3 30 none |bad;dev 1 2 3 4 |eth3 1 2 3 20 http |");
    nvram_set("svqos_svcs", "ftp tcp 21 20 |dns both 53 30 |bad tcp 99999 20 |odd tcp 80 55 |ssh tcp 22 10 |");
    qos_plan p = qos_read_plan();
    // Bases step by ten over accepted entries and run on from list to list: MACs 210 and 220,
    // addresses 230 and 240, devices 250 and 260. The rejected zz address uses up no number, or
    // the second MAC would sit at 230.
    ASSERT_EQ(p.macs.size(), 2u);
    EXPECT_EQ(p.macs[0].who, "00:11:22:33:44:55");
    EXPECT_EQ(p.macs[0].base, 210);
    EXPECT_EQ(p.macs[1].who, "00:11:22:33:44:66");
    EXPECT_EQ(p.macs[1].base, 220);
    // The x between the numbers is passed over: "5 6 x 7 8" stores four numbers, with 8 as the
    // last.
    EXPECT_EQ(p.macs[1].n[3], 8);
    ASSERT_EQ(p.ips.size(), 2u);
    EXPECT_EQ(p.ips[0].base, 230);
    EXPECT_EQ(p.ips[1].who, "10.2.0.0/16");
    ASSERT_EQ(p.devs.size(), 2u);
    // The word "none" is stored as an empty filter, while a real name such as http is kept.
    EXPECT_EQ(p.devs[0].filter, "");
    EXPECT_EQ(p.devs[1].filter, "http");
    EXPECT_EQ(p.devs[1].base, 260);
    // Port 99999 and level 55 are both refused, and ssh after them is still read as the third
    // service.
    ASSERT_EQ(p.svcs.size(), 3u);
    EXPECT_EQ(p.svcs[2].name, "ssh");
    for (const char *key : {"svqos_macs", "svqos_ips", "svqos_devs", "svqos_svcs"}) EXPECT_TRUE(has_note(p, key)) << key;
    // An entry that does not parse ends its list, without a crash.
    nvram_set("svqos_svcs", "ftp tcp |dns both 53 30 |");
    // The short ftp entry comes first, so the valid dns entry behind it is dropped as well and the
    // list is empty.
    EXPECT_TRUE(qos_read_plan().svcs.empty());
}

TEST(QosMangle, ChainsMarksAndTheirOrder) {
    set_keys(qos_keys());
    nvram_set("svqos_svcs", "ftp tcp 21 20 |dns both 53 30 |windows-telemetry both 443 40 |");
    nvram_set("svqos_macs", "00:11:22:33:44:55 1 2 x 3 4 |");
    nvram_set("svqos_pkts", "ACK ICMP");
    std::string text = mangle_text();
    auto in = appended(text, "FILTER_IN"), out = appended(text, "FILTER_OUT"), svcs = appended(text, "SVQOS_SVCS");
    ASSERT_FALSE(in.empty());
    // The restore has to come first: the rules after it test for mark 0x0/0xfff0, so a connection
    // that already has a level keeps it and is not classified again.
    EXPECT_EQ(in.front(), "-A FILTER_IN -j CONNMARK --restore-mark");
    EXPECT_EQ(in.back(), "-A FILTER_IN -j RETURN");
    // The MAC is the first client, base 210, and its mark is base + 3: 213 * 16 = 0xd50. That is
    // the class 1:213 which the tree test looks for.
    EXPECT_TRUE(contains(in, "-A FILTER_IN -m mac --mac-source 00:11:22:33:44:55 -m mark --mark 0x0/0xfff0 -j MARK --set-mark 0xd50/0xfff0"));
    EXPECT_TRUE(contains(in, "-A FILTER_IN -m mark --mark 0x0/0xfff0 -j SVQOS_SVCS"));
    // One rule each for ACK and ICMP, both sent straight to class 1:100.
    EXPECT_EQ(grep(out, "CLASSIFY --set-class 1:100").size(), 2u);
    EXPECT_EQ(out.back(), "-A FILTER_OUT -j RETURN");
    // Service levels become marks in the same way: 20 gives 0x140, 30 gives 0x1e0 and 40 gives
    // 0x280. "both" yields tcp and udp rules for the source and the destination port, while ftp,
    // being tcp, gets no udp rule.
    EXPECT_TRUE(contains(svcs, "-A SVQOS_SVCS -p tcp -m tcp --dport 21 -j MARK --set-mark 0x140/0xfff0"));
    EXPECT_TRUE(contains(svcs, "-A SVQOS_SVCS -p udp -m udp --sport 53 -j MARK --set-mark 0x1e0/0xfff0"));
    EXPECT_TRUE(contains(svcs, "-A SVQOS_SVCS -p udp -m udp --dport 443 -j MARK --set-mark 0x280/0xfff0"));
    EXPECT_TRUE(grep(svcs, "--sport 21").size() == 1 && grep(svcs, "-p udp -m udp --dport 21").empty());
    EXPECT_TRUE(grep(svcs, "layer7").empty() && grep(svcs, "ipp2p").empty());
    EXPECT_EQ(svcs.back(), "-A SVQOS_SVCS -j RETURN");
    // The loopback mark uses a real negation.
    EXPECT_NE(text.find("-A PREROUTING ! -i eth1 -d 10.0.0.2 -j MARK --set-mark 0x1000000/0x3f000000"), std::string::npos);
    EXPECT_EQ(text.find("!eth1"), std::string::npos);
    // With shaping disabled the builder writes nothing at all, not even empty chains.
    nvram_set("wshaper_enable", "0");
    EXPECT_EQ(mangle_text(), "");
}

TEST(QosMangle, TheFirewallLoadsThemAndASecondBuildIsIdentical) {
    make_router();
    set_keys(qos_keys());
    nvram_set("svqos_svcs", "ftp tcp 21 20 |dns both 53 30 |");
    nvram_set("svqos_ips", "192.168.1.5 500 1000 0 0 |");
    nvram_set("svqos_devs", "lp 1 2 3 30 none |");
    nvram_set("lp_bridged", "1");
    nvram_set("svqos_pkts", "ACK ICMP");
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    auto pre = chain_rules("mangle", "PREROUTING"), post = chain_rules("mangle", "POSTROUTING");
    ASSERT_FALSE(pre.empty());
    // The jumps must be the first rules of the built-in chains, so packets pass the QoS chains
    // before the other mangle rules.
    EXPECT_EQ(pre.front(), "-A PREROUTING -j FILTER_IN");
    EXPECT_EQ(post.front(), "-A POSTROUTING -j FILTER_OUT");
    auto out = chain_rules("mangle", "FILTER_OUT");
    // lp is a bridge port, so leaving traffic is matched with physdev; a plain -o match would see
    // the bridge instead of the port.
    EXPECT_TRUE(contains(out, "-A FILTER_OUT -m physdev --physdev-out lp --physdev-is-bridged -j FILTER_lp_OUT"))
        << testing::PrintToString(out);
    EXPECT_EQ(chain_rules("mangle", "FILTER_lp_IN").back(), "-A FILTER_lp_IN -j RETURN");
    std::string once = run({"iptables-save", "-t", "mangle"}).out;
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    // Two dumps differ in their comment lines, which hold the time, and in the counters of the
    // chain lines. Comments are dropped and ":PREROUTING ACCEPT [12:3400]" is cut at its last
    // space to ":PREROUTING ACCEPT", leaving policies and rules to compare.
    auto strip = [](const std::string &s) {
        std::string o;
        for (auto &l : lines(s))
            if (!l.empty() && l[0] != '#') o += l.substr(0, l[0] == ':' ? l.rfind(' ') : std::string::npos) + "\n";
        return o;
    };
    EXPECT_EQ(strip(run({"iptables-save", "-t", "mangle"}).out), strip(once));
}

TEST(QosBatch, StoredValuesNeverAddACommand) {
    init_qos("htb", 2000, 8000, "eth1", 1500, "imq0", "sfq", nullptr);
    ASSERT_TRUE(tc_batch_ok());
    std::size_t lines_before = lines(tc_batch_text()).size();
    // An argument holding a newline would start a second tc command, and one holding a space would
    // add words to its own. Both lines are refused whole: the batch keeps its line count but is
    // marked bad.
    tc_line({"qdisc", "add", "dev", "eth1\nqdisc del dev lo root"});
    tc_line({"qdisc", "add", "dev", "eth1 root"});
    EXPECT_FALSE(tc_batch_ok());
    EXPECT_EQ(lines(tc_batch_text()).size(), lines_before);
    EXPECT_EQ(tc_batch_text().find("lo root"), std::string::npos);
    // One refused line spoils the batch, so the commit fails even though the lines before it were
    // fine.
    EXPECT_EQ(qos_commit(), -1);

    // A WAN face with a newline or a space is no device name: no shaping on
    // it, a note naming the key.
    set_keys(qos_keys());
    for (const char *face : {"eth1\nqdisc del dev lo root", "eth1 root", "eth1;touch /tmp/pwned"}) {
        nvram_set("wan_ifname", face);
        qos_plan p = qos_read_plan();
        EXPECT_EQ(p.wandev, "") << face;
        EXPECT_TRUE(has_note(p, "wan_ifname")) << face;
    }
}

TEST(QosTree, HtbTreeBuiltForRealAndRemovedAgain) {
    make_router();
    ASSERT_EQ(qos_make_ifb("imq0"), 0);
    // This kernel has htb and u32 but no leaf disciplines: the kernel's
    // default leaf.
    ASSERT_EQ(init_qos("htb", 2000, 8000, "eth1", 1500, "imq0", "none", nullptr), 0);
    // These calls add lines to the batch that init_qos began; the kernel sees them at qos_commit.
    // The order matters, since the client classes hang under class 1:1.
    qos_class_filters("eth1", false);
    qos_class_filters("imq0", false);
    init_ackprio("eth1");
    add_client_classes(210, 1000, 4000, 0, 0);
    ASSERT_EQ(qos_commit(), 0);
    for (const char *dev : {"eth1", "imq0"}) {
        std::string classes = run({"tc", "class", "show", "dev", dev}).out;
        // The trailing space keeps "1:1 " from matching 1:10 and "1:10 " from matching 1:100.
        for (const char *c : {"1:1 ", "1:10 ", "1:20 ", "1:30 ", "1:40 ", "1:100 ", "1:210 ", "1:211 ", "1:213 "})
            EXPECT_NE(classes.find(std::string("class htb ") + c), std::string::npos) << dev << " " << c << classes;
        EXPECT_NE(run({"tc", "qdisc", "show", "dev", dev}).out.find("qdisc htb 1: root"), std::string::npos);
    }
    std::string eth1 = run({"tc", "class", "show", "dev", "eth1"}).out;
    // tc prints 2000kbit as 2Mbit. eth1 carries the upload, so the client class shows its 1000 as
    // 1Mbit, not the 4000 of the download side.
    EXPECT_NE(eth1.find("1:1 root rate 2Mbit ceil 2Mbit"), std::string::npos) << eth1;
    EXPECT_NE(eth1.find("1:210 parent 1:1 rate 1Mbit ceil 1Mbit"), std::string::npos) << eth1;
    std::string filters = run({"tc", "filter", "show", "dev", "eth1"}).out;
    for (const char *f : {"pref 15 u32", "pref 3 u32", "pref 1 u32", "flowid 1:213"})
        EXPECT_NE(filters.find(f), std::string::npos) << f << filters;

    deinit_qos("eth1", "imq0", nullptr);
    EXPECT_EQ(run({"tc", "qdisc", "show", "dev", "eth1"}).out.find("htb"), std::string::npos);
    EXPECT_FALSE(exists("/sys/class/net/imq0"));
}

TEST(QosStart, AFailedBuildLeavesNothingAndQosDoneAsItWas) {
    make_router();
    set_keys(qos_keys());
    // The kernel has no leaf disciplines, so "none" makes sure that the build gets as far as the
    // redirect before it fails.
    nvram_set("svqos_aqd", "none");
    nvram_set("qos_done", "0");
    clear_log();
    // This kernel lacks the mirred action of the download redirect: the batch
    // fails after the tree was made.
    ASSERT_EQ(service({"qos", "start"}).status, 0);
    EXPECT_EQ(nvram_safe_get("qos_done"), std::string("0"));
    EXPECT_EQ(run({"tc", "qdisc", "show", "dev", "eth1"}).out.find("htb"), std::string::npos);
    EXPECT_EQ(run({"tc", "qdisc", "show", "dev", "eth1", "ingress"}).out, "");
    EXPECT_FALSE(exists("/sys/class/net/imq0"));
    bool told = false;
    for (auto &l : log_lines()) told |= l.find("QoS not started") != std::string::npos;
    EXPECT_TRUE(told);

    // Missing rates: nothing built, qos_done unchanged, the fast path off.
    nvram_set("wshaper_uplink", "");
    // Set to 1 first, so that "unchanged" can be told from "reset to 0".
    nvram_set("qos_done", "1");
    ASSERT_EQ(service({"qos", "start"}).status, 0);
    EXPECT_EQ(nvram_safe_get("qos_done"), std::string("1"));
    EXPECT_FALSE(exists("/sys/class/net/imq0"));

    ASSERT_EQ(service({"qos", "stop"}).status, 0);
    EXPECT_EQ(nvram_safe_get("qos_done"), std::string("0"));
}

TEST(QosMangle, Ipv6TwinsLoadedOnceAcrossBuilds) {
    make_router();
    set_keys(qos_keys());
    nvram_set("ipv6_enable", "1");
    nvram_set("svqos_svcs", "dns both 53 30 |");
    nvram_set("svqos_macs", "00:11:22:33:44:55 1 2 x 3 4 |");
    nvram_set("svqos_ips", "192.168.1.5 500 1000 0 0 |");
    nvram_set("svqos_pkts", "ICMP");
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    auto dump = [] { return run({"ip6tables-save", "-t", "mangle"}).out; };
    // The -S listing also holds the policy or the chain definition; keeping the "-A" lines leaves
    // the rules to count.
    auto rules6 = [](const std::string &chain) {
        std::vector<std::string> out;
        for (auto &l : lines(run({"ip6tables", "-t", "mangle", "-S", chain}).out))
            if (l.rfind("-A ", 0) == 0) out.push_back(l);
        return out;
    };
    auto pre = rules6("PREROUTING");
    // Exactly one jump: a build that appended without clearing first would leave a second one
    // here.
    ASSERT_EQ(pre.size(), 1u) << testing::PrintToString(pre);
    EXPECT_EQ(pre[0], "-A PREROUTING -j FILTER_IN");
    auto out = rules6("FILTER_OUT");
    // The ICMP entry turns into its IPv6 protocol name, while the client given by an IPv4 address
    // has no twin. MAC and port rules carry over as they are.
    EXPECT_FALSE(grep(out, "-p ipv6-icmp -j CLASSIFY --set-class 0001:0100").empty()) << testing::PrintToString(out);
    EXPECT_TRUE(grep(out, "192.168.1.5").empty());
    auto in = rules6("FILTER_IN");
    EXPECT_FALSE(grep(in, "--mac-source 00:11:22:33:44:55").empty()) << testing::PrintToString(in);
    EXPECT_FALSE(grep(rules6("SVQOS_SVCS"), "--dport 53").empty());
    auto strip = [](const std::string &s) {
        std::string o;
        for (auto &l : lines(s))
            if (!l.empty() && l[0] != '#') o += l.substr(0, l[0] == ':' ? l.rfind(' ') : std::string::npos) + "\n";
        return o;
    };
    std::string once = strip(dump());
    // As the failed-start test shows, a start returns 0 even when the tc batch fails, so the
    // comparison is about the ip6tables rules alone: a second start must not add to them.
    ASSERT_EQ(service({"qos", "start"}).status, 0);
    EXPECT_EQ(strip(dump()), once);
}

TEST(QosBatch, LanModeQueuesBothSidesOnTheirOwnDevices) {
    set_keys(qos_keys());
    nvram_set("wshaper_dev", "LAN");
    nvram_set("svqos_devs", "eth2 100 200 300 30 none |");
    qos_plan p = qos_read_plan();
    ASSERT_EQ(p.state, qos_state::start);
    // Naming a LAN device as the last argument moves the upload tree from eth1 to imq1. The batch
    // is read as text and not committed, so no device has to exist.
    ASSERT_EQ(init_qos("htb", p.uplink, p.downlink, "eth1", 1500, "imq0", "sfq", "imq1"), 0);
    qos_tc_rules(p);
    std::string t = tc_batch_text();
    // Upload runs at 2000kbit on imq1, fed from br0; download runs at 8000kbit on imq0, fed from
    // eth1 and eth2. The client eth2 gets base 210, and the third number of its entry becomes the
    // 300kbit of class 1:210 on imq1.
    for (const char *line : {
             "class add dev imq1 parent 1: classid 1:1 htb rate 2000kbit ceil 2000kbit quantum 1500\n",
             "class add dev imq0 parent 1: classid 1:1 htb rate 8000kbit ceil 8000kbit quantum 1500\n",
             "filter add dev imq1 protocol ip parent 1: prio 15 u32 match mark 0x640 0xfff0 flowid 1:100\n",
             "filter add dev eth1 parent ffff: protocol all prio 10 u32 match u32 0 0 action connmark action mirred egress redirect dev imq0\n",
             "filter add dev br0 parent ffff: protocol all prio 10 u32 match u32 0 0 action connmark action mirred egress redirect dev imq1\n",
             "filter add dev eth2 parent ffff: protocol all prio 10 u32 match u32 0 0 action connmark action mirred egress redirect dev imq0\n",
             "class add dev imq1 parent 1:1 classid 1:210 htb rate 300kbit ceil 300kbit prio 1 quantum 1500\n",
         })
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
    // LAN mode puts no class filters on the WAN device.
    EXPECT_EQ(t.find("filter add dev eth1 protocol ip parent 1: prio 15 "), std::string::npos);
    EXPECT_EQ(t.find("filter add dev eth1 protocol ip parent 1: prio 1 "), std::string::npos);
}
