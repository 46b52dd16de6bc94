// Access restrictions: the schedules with the clock pinned, /tmp/.rule and
// /tmp/crontab, the groups as the kernel holds them, the jumps switched by
// filter and filtersync, and LAN hosts blocked or passing for real.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/fw_helpers.h"
#include "firewall/restrictions.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

// Weekdays count from Sunday = 0, as in the day field of filter_tod, so Saturday matches "0,6" and
// Wednesday falls within "1-5".
constexpr int SUN = 0, WED = 3, SAT = 6;

// Shared by pinned_clock and the fixture. The clock function reads it on each call, so changing it
// takes effect at once without installing the clock again.
schedule_time pinned;

// Polls up to 100 times with 20 ms between tries, about two seconds plus the time of the checks. A
// timeout returns false and asserts nothing, so the caller has to test the result.
bool lab_wait(const std::function<bool()> &pred) {
    for (int i = 0; i < 100; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
schedule_time pinned_clock(void) { return pinned; }

// Fixture for the tests that need a router: namespaces, gateway keys and a clock fixed at
// Wednesday 12:00. build() generates, loads and remembers a ruleset; the helpers then look at the
// kernel's chains, the collected notes or real connections.
class Restrictions : public ::testing::Test {
protected:
    void SetUp() override {
        make_router();
        set_keys(gateway_keys());
        // The clock source is global, so TearDown must put the real clock back or later tests
        // would run at the pinned time.
        schedule_clock_source = pinned_clock;
        pin(WED, 1200);
        // What start_firewall does after its load.
        put("/proc/sys/net/ipv4/ip_forward", "1");
    }
    void TearDown() override { schedule_clock_source = local_schedule_time; }
    // The arguments are day then time, but schedule_time holds time then day, hence the swap. The
    // time is written as a decimal number: 1730 is 17:30.
    void pin(int wday, int hhmm) { pinned = {hhmm, wday}; }
    // A build at the pinned time, loaded as start_firewall loads it.
    void build(bool all_extensions = false) {
        fw_run run = fw_run_inputs();
        run.all_extensions = all_extensions;
        fw_build b = generate_ruleset(run);
        // Notes pile up over the builds of one test; a test that builds several times and checks
        // notes for each has to clear them first.
        for (auto &n : b.notes) notes.push_back(n);
        // The actions collected by the build run before the load. If the load fails, the assertion
        // leaves build() but not the test, and text still holds the ruleset of the build before.
        for (auto &a : b.actions) a.run();
        ASSERT_EQ(load_ruleset(b.text), 0);
        text = b.text;
    }
    // Reads the chain back from the kernel, so it also shows what filter and filtersync changed
    // after the build.
    std::vector<std::string> jumps() { return chain_rules("filter", "lan2wan"); }
    // The colon and space end the key, so filter_tod1 does not pick up the notes of filter_tod10.
    std::vector<std::string> notes_for(const std::string &key) { return grep(notes, key + ": "); }
    // A second LAN host, 192.168.1.12, in the namespace lan2.
    void second_lan_host() {
        // set -e makes the first failing command decide the status; without it a half-built host
        // could pass the assertion.
        auto r = shell("set -e\nip netns add lan2\nip link add lp2 type veth peer name lh2 netns lan2\n"
                       "ip link set lp2 master br0 up\nip -n lan2 addr add 192.168.1.12/24 dev lh2\n"
                       "ip -n lan2 link set lh2 up\nip -n lan2 route add default via 192.168.1.1\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // TCP listeners of the WAN peer (the world outside).
    void wan_listeners(std::initializer_list<int> ports) {
        // The -ll keeps each listener accepting after its first client, so one port can be tried
        // several times. The pause gives the background processes time to bind.
        for (int p : ports)
            shell("ip netns exec wan busybox nc -ll -p " + std::to_string(p) + " -e /bin/true </dev/null >/dev/null 2>&1 &");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The address with its port is both the target to try and the key of its result.
    bool out(const std::string &ns, int port) {
        return reachable(ns, {"10.0.0.1:" + std::to_string(port)})["10.0.0.1:" + std::to_string(port)];
    }
    // Text of the last ruleset that loaded.
    std::string text;
    // Notes of the builds so far, in the order they were made.
    std::vector<std::string> notes;
};

// State 2 is inside a window, 1 is always on and 0 is off. The end minute still counts: 17:30 is
// in and 17:31 is out. An end before the start wraps past midnight, with both parts checked
// against the current day. Malformed schedules give 0, so a typing error does not turn into an
// always-on rule.
TEST(Schedules, WindowsAndDays) {
    struct Case {
        const char *tod;
        int wday, hhmm, state;
    } cases[] = {
        {"8:0 17:30 1-5", WED, 1730, 2}, {"8:0 17:30 1-5", WED, 1731, 0}, {"8:0 17:30 1-5", WED, 759, 0},
        {"8:0 17:30 1-5", SAT, 1200, 0}, {"22:0 6:0 0,6", SAT, 2300, 2},  {"22:0 6:0 0,6", SAT, 559, 2},
        {"22:0 6:0 0,6", SAT, 1200, 0},  {"22:0 6:0 0,6", WED, 2300, 0},  {"0:0 23:59 0-6", WED, 1200, 1},
        {"0:0 23:59 0-0", SAT, 1200, 1}, {"", WED, 1200, 1},              {"8:0 17:30 7-9", WED, 1200, 0},
        {"25:0 17:30 1-5", WED, 1200, 0}, {"8:0 17:30 1-5;x", WED, 1200, 0}, {"8:0", WED, 1200, 0},
    };
    // The schedule is looked at for a rule that exists, so the rule has to be stored before the
    // windows are tried.
    nvram_set("filter_rule3", "$STAT:1$NAME:r3$");
    for (auto &c : cases) {
        nvram_set("filter_tod3", c.tod);
        EXPECT_EQ(schedule_state(3, {c.hhmm, c.wday}), c.state) << c.tod << " day " << c.wday << " at " << c.hhmm;
    }
    nvram_unset("filter_rule3");
    EXPECT_EQ(schedule_state(3, {1200, WED}), 0);
}

// Each field carries a three-digit length, which lets a value hold the separator: PORT:005:20:21
// is the five characters "20:21". A length of 040 for the name "short" does not fit, and a length
// written as a single 3 is not accepted, so two of the four entries remain.
TEST(Schedules, ServiceDefinitionsAreReadByTheirLengths) {
    auto s = parse_filter_services("$NAME:017:windows-telemetry$PROT:004:both$PORT:003:443<&nbsp;>"
                                   "$NAME:003:FTP$PROT:003:tcp$PORT:005:20:21<&nbsp;>"
                                   "$NAME:040:short$PROT:003:tcp$PORT:002:22<&nbsp;>"
                                   "$NAME:3:bad$PROT:003:tcp$PORT:002:22");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "windows-telemetry");
    EXPECT_EQ(s[0].proto, "both");
    EXPECT_EQ(s[0].ports, "443");
    EXPECT_EQ(s[1].ports, "20:21");
}

TEST_F(Restrictions, BuildWritesFlagsCronLinesAndJumps) {
    set_keys({{"filter_rule1", "$STAT:1$NAME:one$"}, {"filter_tod1", "8:0 9:0 1-5"},
              {"filter_rule2", "$STAT:1$NAME:two$"}, {"filter_tod2", "0:0 23:59 0-6"},
              {"filter_rule3", "$STAT:1$NAME:three$"}, {"filter_tod3", "8:0 17:30 1-5"},
              {"filter_rule5", "$STAT:1$NAME:five$"}, {"filter_tod5", "17:0 18:0 3"},
              {"filter_rule6", "$STAT:1$NAME:six$"}, {"filter_tod6", ""},
              {"filter_rule7", "$STAT:1$NAME:seven$"}, {"filter_tod7", "8:0 17:30 1-5 root"}});
    // One minute after rule 3 ends and inside the 17:00 to 18:00 window of rule 5.
    pin(WED, 1731);
    build();
    // One flag for each of the twenty rules, counted from 1: the second and fifth are set. Rule 6
    // has no schedule, so its flag stays 0 even though its jump is loaded; the flags alone do not
    // tell which rules are in force.
    EXPECT_EQ(slurp("/tmp/.rule"), "0,1,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
    // Only windows that open and close need cron: an add line at the start and a del line at the
    // end. Rule 2 lasts all day, rule 6 has no schedule and the schedule of rule 7 is refused, so
    // none of them has a line.
    EXPECT_EQ(slurp("/tmp/crontab"), "00  8 * * 1-5 root /sbin/filter add 1\n"
                                     "00  9 * * 1-5 root /sbin/filter del 1\n"
                                     "00  8 * * 1-5 root /sbin/filter add 3\n"
                                     "30 17 * * 1-5 root /sbin/filter del 3\n"
                                     "00 17 * * 3 root /sbin/filter add 5\n"
                                     "00 18 * * 3 root /sbin/filter del 5\n");
    EXPECT_EQ(jumps(), (std::vector<std::string>{"-A lan2wan -j grp_2", "-A lan2wan -j grp_5", "-A lan2wan -j grp_6"}));
    // The trailing "root" of rule 7 would otherwise slip into the user field of a cron line; the
    // whole schedule is dropped and named in a note.
    EXPECT_FALSE(notes_for("filter_tod7").empty());

    // Each line as the cron daemon reads it: five time fields, the user, the command.
    for (auto &l : lines(slurp("/tmp/crontab"))) {
        std::vector<std::string> f;
        for (auto w : split_words(l)) f.emplace_back(w);
        // Five time fields, the user, and three words of command: the program, add or del, and the
        // rule number. An extra word from a stored value would show up as a tenth field.
        ASSERT_EQ(f.size(), 9u) << l;
        EXPECT_GE(std::stoi(f[0]), 0);
        EXPECT_LE(std::stoi(f[0]), 59);
        EXPECT_LE(std::stoi(f[1]), 23);
        // Joins the day-of-month and month fields to check that both are a star.
        EXPECT_EQ(f[2] + f[3], "**");
        EXPECT_EQ(f[4].find_first_not_of("0123456,-"), std::string::npos) << l;
        EXPECT_EQ(f[5], "root");
        EXPECT_EQ(f[6], "/sbin/filter");
    }

    // At 17:30 rule 3 is in force as well.
    pin(WED, 1730);
    build();
    EXPECT_EQ(slurp("/tmp/.rule"), "0,1,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
    EXPECT_TRUE(contains(jumps(), "-A lan2wan -j grp_3"));
}

TEST_F(Restrictions, FilterAddAndDelKeepTheJumpsInRuleOrder) {
    set_keys({{"filter_rule1", "$STAT:1$"}, {"filter_tod1", "8:0 9:0 1-5"}, {"filter_rule2", "$STAT:1$"},
              {"filter_tod2", "0:0 23:59 0-6"}, {"filter_rule3", "$STAT:1$"}, {"filter_tod3", "8:0 9:0 1-5"},
              {"filter_rule5", "$STAT:1$"}, {"filter_tod5", "0:0 23:59 0-6"}});
    // At the fixture's Wednesday 12:00 the 8:00 to 9:00 rules are off, so 2 and 5 are loaded and
    // rule 3 has to be put between them.
    build();
    ASSERT_EQ(slurp("/tmp/.rule"), "0,1,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
    std::vector<std::string> with3 = {"-A lan2wan -j grp_2", "-A lan2wan -j grp_3", "-A lan2wan -j grp_5"};
    ASSERT_EQ(service({"filter", "main", "add", "3"}).status, 0);
    EXPECT_EQ(jumps(), with3);
    EXPECT_EQ(slurp("/tmp/.rule"), "0,1,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
    // Repeating an add must not insert a second jump, or one del would leave the rule in force.
    ASSERT_EQ(service({"filter", "main", "add", "3"}).status, 0);
    EXPECT_EQ(jumps(), with3);
    ASSERT_EQ(service({"filter", "main", "del", "3"}).status, 0);
    EXPECT_EQ(jumps(), (std::vector<std::string>{"-A lan2wan -j grp_2", "-A lan2wan -j grp_5"}));
    EXPECT_EQ(slurp("/tmp/.rule"), "0,1,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
    // After a flush that /tmp/.rule does not know of, an add still lands.
    shell("iptables -F lan2wan");
    ASSERT_EQ(service({"filter", "main", "add", "3"}).status, 0);
    EXPECT_EQ(jumps(), std::vector<std::string>{"-A lan2wan -j grp_3"});
    // The lock file must be gone after each command, also after the repeated add and the one that
    // followed the flush.
    EXPECT_FALSE(exists("/tmp/.fw_lock"));
}

// What cron runs at the edges of a window: the command of each line, with
// /sbin/filter the hook name of /sbin/rc.
TEST_F(Restrictions, CronLinesSwitchTheRuleWhenRun) {
    set_keys({{"filter_rule3", "$STAT:1$"}, {"filter_tod3", "8:0 17:30 1-5"}});
    // After the window has closed, so the build loads no jump and the first cron command makes the
    // first change.
    pin(WED, 1800);
    build();
    ASSERT_EQ(symlink("/sbin/rc", "/sbin/filter"), 0);
    auto cron = lines(slurp("/tmp/crontab"));
    ASSERT_EQ(cron.size(), 2u);
    // Drops the five time fields and the user, leaving the words cron would run.
    auto command = [](const std::string &line) {
        std::vector<std::string> words;
        for (auto w : split_words(line)) words.emplace_back(w);
        return std::vector<std::string>(words.begin() + 6, words.end());
    };
    // The first line is the opening edge and the second the closing one; running them in this
    // order takes the rule through a whole window.
    ASSERT_EQ(run(command(cron[0])).status, 0);
    EXPECT_EQ(jumps(), std::vector<std::string>{"-A lan2wan -j grp_3"});
    EXPECT_EQ(slurp("/tmp/.rule"), "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
    ASSERT_EQ(run(command(cron[1])).status, 0);
    EXPECT_TRUE(jumps().empty());
}

TEST_F(Restrictions, FilterRefusesBadArguments) {
    build();
    std::string flags = slurp("/tmp/.rule");
    auto r = service({"filter", "main", "add"});
    // A missing argument is the one case reported by exit status: 255 is how a return of -1 looks
    // to the shell. The bad values below return 0 and simply change nothing.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "usage: filter [add|del] number\n");
    // Rule numbers must lie within the twenty flags: 0, -1 and 25 are outside, and "3x" must not
    // be read as 3.
    for (auto args : std::vector<std::vector<std::string>>{
             {"add", "0"}, {"add", "x"}, {"foo", "3"}, {"add", "25"}, {"del", "-1"}, {"add", "3x"}}) {
        std::vector<std::string> argv = {"filter", "main"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(service(argv).status, 0) << args[0] << " " << args[1];
        EXPECT_EQ(slurp("/tmp/.rule"), flags) << args[0] << " " << args[1];
        EXPECT_TRUE(jumps().empty());
    }
    // No build yet: filtersync and filter change nothing.
    unlink("/tmp/.rule");
    EXPECT_EQ(service({"filtersync", "main"}).status, 0);
    EXPECT_EQ(service({"filter", "main", "add", "3"}).status, 0);
    EXPECT_FALSE(exists("/tmp/.rule"));
    EXPECT_TRUE(jumps().empty());
}

TEST_F(Restrictions, FiltersyncSwitchesAtTheEdgesAndKeepsAlwaysOnRules) {
    // tod3_enabled is left over from a time when rule 3 had a schedule. filtersync must not take
    // that key as a reason to switch the rule off.
    set_keys({{"filter_rule4", "$STAT:1$"}, {"filter_tod4", "8:0 17:30 1-5"}, {"filter_rule3", "$STAT:1$"},
              {"filter_tod3", ""}, {"tod3_enabled", "1"}});
    pin(WED, 1730);
    build();
    EXPECT_EQ(jumps(), (std::vector<std::string>{"-A lan2wan -j grp_3", "-A lan2wan -j grp_4"}));
    // The build records the scheduled rule as being in force; filtersync removes the key again
    // when it takes the jump out.
    EXPECT_STREQ(nvram_safe_get("tod4_enabled"), "1");
    // filtersync_main is called directly, in this process, so that it reads the pinned clock.
    char *argv[] = {const_cast<char *>("filtersync"), nullptr};
    pin(WED, 1731);
    EXPECT_EQ(filtersync_main(1, argv), 0);
    // Rule 3 has no schedule any more: it stays in force.
    EXPECT_EQ(jumps(), std::vector<std::string>{"-A lan2wan -j grp_3"});
    EXPECT_EQ(nvram_get("tod4_enabled"), nullptr);
    pin(WED, 1730);
    EXPECT_EQ(filtersync_main(1, argv), 0);
    EXPECT_EQ(jumps(), (std::vector<std::string>{"-A lan2wan -j grp_3", "-A lan2wan -j grp_4"}));
    // A second run within the same window finds the rule in place and adds no duplicate jump.
    EXPECT_EQ(filtersync_main(1, argv), 0);
    EXPECT_EQ(jumps().size(), 2u);
}

// A deny rule for one LAN host blocks its way out while another host still
// passes; filter del lifts it, add puts it back; connections opened before a
// build that blocks them are cut.
TEST_F(Restrictions, DenyRuleBlocksOneLanHostForReal) {
    second_lan_host();
    wan_listeners({80});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    // Checked before there is a rule, so that a later failure to connect is due to the rule and
    // not to the lab.
    ASSERT_TRUE(out("lan", 80));
    // A connection opened before the rule, kept busy.
    shell("sleep 30 2>/dev/null </dev/null | ip netns exec wan busybox nc -l -p 82 >/dev/null 2>&1 &");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shell("ip netns exec lan busybox nc 10.0.0.1 82 </dev/zero >/dev/null 2>&1 &");
    // The connection has to be tracked as established before the rule is loaded; otherwise its
    // absence afterwards would prove nothing.
    ASSERT_TRUE(lab_wait([] { return shell("conntrack -L -p tcp --dport 82 2>/dev/null").out.find("ESTABLISHED") != std::string::npos; }));

    set_keys({{"filter_rule1", "$STAT:1$NAME:kid$"}, {"filter_ip_grp1", "5"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(shell("conntrack -L -p tcp --dport 82 2>/dev/null").out.find("ESTABLISHED"), std::string::npos);
    EXPECT_FALSE(out("lan", 80));
    EXPECT_TRUE(out("lan2", 80));
    ASSERT_EQ(service({"filter", "main", "del", "1"}).status, 0);
    EXPECT_TRUE(out("lan", 80));
    ASSERT_EQ(service({"filter", "main", "add", "1"}).status, 0);
    EXPECT_FALSE(out("lan", 80));
    EXPECT_TRUE(out("lan2", 80));
}

TEST_F(Restrictions, GroupsOfHostsPortsAndMacs) {
    second_lan_host();
    wan_listeners({80, 81});
    set_keys({{"filter_rule1", "$STAT:1$"}, {"filter_ip_grp1", "10-20 25 0 192.168.1.30-32"},
              {"filter_dport_grp1", "tcp:80:80 disable:1:2 both:5000:5001"},
              {"filter_rule2", "$STAT:1$IF:br0 lp$"}, {"filter_mac_grp2", "00:11:22:33:44:55"}});
    build();
    // A range is split into aligned blocks: 10-20 becomes 10/31, 12/30, 16/30 and 20/32, and 30-32
    // becomes 30/31 and 32/32. Each block is dropped as source and as destination. The lone 0
    // stands for no host and gives no rule.
    auto grp1 = appended(text, "grp_1");
    for (const char *b : {"192.168.1.10/31", "192.168.1.12/30", "192.168.1.16/30", "192.168.1.20/32", "192.168.1.25",
                          "192.168.1.30/31", "192.168.1.32/32"}) {
        EXPECT_TRUE(contains(grp1, std::string("-A grp_1 -s ") + b + " -j DROP")) << b;
        EXPECT_TRUE(contains(grp1, std::string("-A grp_1 -d ") + b + " -j DROP")) << b;
    }
    EXPECT_TRUE(contains(grp1, "-A grp_1 -p tcp --dport 80:80 -j DROP"));
    // "both" is written out as a tcp and a udp rule, while an entry starting with "disable" gives
    // none.
    EXPECT_TRUE(contains(grp1, "-A grp_1 -p udp --dport 5000:5001 -j DROP"));
    EXPECT_TRUE(grep(grp1, "192.168.1.0").empty());
    EXPECT_TRUE(grep(grp1, "1:2").empty());
    // An interface list repeats the MAC rule for each interface, here br0 and lp.
    EXPECT_EQ(appended(text, "grp_2"), (std::vector<std::string>{"-A grp_2 -i br0 -m mac --mac-source 00:11:22:33:44:55 -j DROP",
                                                                 "-A grp_2 -i lp -m mac --mac-source 00:11:22:33:44:55 -j DROP"}));
    // This kernel cannot match the destination MAC, so that half is left out and a note says so.
    EXPECT_FALSE(grep(notes, "destination").empty());
    // Port 80 is closed for everyone the rule covers (its port group), others pass.
    EXPECT_FALSE(out("lan2", 80));
    EXPECT_FALSE(out("lan", 80));
    EXPECT_TRUE(out("lan", 81));
    // 192.168.1.12 is in the host range: all of its traffic is dropped.
    EXPECT_FALSE(out("lan2", 81));

    // With the firmware's extensions the destination MAC is matched too.
    fw_run run = fw_run_inputs();
    // Generated but not loaded, because this kernel would refuse the destination match.
    run.all_extensions = true;
    EXPECT_TRUE(contains(appended(generate_ruleset(run).text, "grp_2"),
                         "-A grp_2 -i br0 -m mac --mac-destination 00:11:22:33:44:55 -j DROP"));
}

TEST_F(Restrictions, BlockedServicesPeerToPeerAndWebWords) {
    // The lengths must match the values: my-games has 8 characters and 3000:3010 has 9. Ping has
    // no ports, so its port field has length 000.
    set_keys({{"filter_services", "$NAME:008:my-games$PROT:004:both$PORT:009:3000:3010<&nbsp;>"
                                  "$NAME:004:Ping$PROT:004:icmp$PORT:000:"},
              {"filter_rule1", "$STAT:2$"}, {"filter_ip_grp1", "5"},
              {"filter_port_grp1", "my-games<&nbsp;>Ping<&nbsp;>windows-telemetry<&nbsp;>msnmessenger<&nbsp;>bittorrent<&nbsp;>"},
              {"filter_p2p_grp1", "1"},
              {"filter_web_host1", "facebook<&nbsp;>https://tracker.test<&nbsp;>"},
              {"filter_web_url1", "ads/"},
              {"filter_rule14", "$STAT:2$"}, {"filter_ip_grp14", "14"}, {"filter_port_grp14", "HTTP"}});
    fw_run run = fw_run_inputs();
    run.all_extensions = true;
    // The text alone is looked at here and its notes are not collected, so the note counts further
    // down come from the one build() call.
    auto full = generate_ruleset(run).text;
    auto adv = appended(full, "advgrp_1");
    for (const char *want : {
             "-A advgrp_1 -p tcp --dport 3000:3010 -j DROP",
             "-A advgrp_1 -p udp --dport 3000:3010 -j DROP",
             "-A advgrp_1 -p icmp -j DROP",
             "-A advgrp_1 -m layer7 --l7proto msnmessenger -j DROP",
             "-A advgrp_1 -m ipp2p --bit -j DROP",
             "-A advgrp_1 -m length --length 0:550 -m layer7 --l7proto bt -j DROP",
             "-A advgrp_1 -m ipp2p --xdcc -j DROP",
             "-A advgrp_1 -p tcp -m layer7 --l7proto gnutella -j DROP",
             "-A advgrp_1 -m layer7 --l7proto tesla -j DROP",
             "-A advgrp_1 -p tcp -m webstr --host \"facebook<&nbsp;>https://tracker.test<&nbsp;>\" -j REJECT --reject-with tcp-reset",
             "-A advgrp_1 -p tcp -m string --string \"facebook\" --algo bm --from 1 --to 600 -j REJECT --reject-with tcp-reset",
             "-A advgrp_1 -p tcp -m string --string \"tracker.test\" --algo bm --from 1 --to 600 -j REJECT --reject-with tcp-reset",
             "-A advgrp_1 -p tcp -m webstr --url \"ads/\" -j REJECT --reject-with tcp-reset",
         })
        EXPECT_TRUE(contains(adv, want)) << want;
    // A value without the separator has no string rule.
    EXPECT_TRUE(grep(adv, "--string \"ads/\"").empty());
    // A rule with STAT:2 does not drop a host outright: the host's packets are sent on to
    // advgrp_1, where the services and words are matched. With STAT:1 the group chain drops them
    // itself.
    EXPECT_TRUE(contains(appended(full, "grp_1"), "-A grp_1 -s 192.168.1.5 -j advgrp_1"));
    // Rule 14 restricts through its own advanced chain like the others.
    EXPECT_TRUE(contains(appended(full, "grp_14"), "-A grp_14 -s 192.168.1.14 -j advgrp_14"));
    // HTTP is not defined in filter_services above, yet it resolves to tcp port 80.
    EXPECT_TRUE(contains(appended(full, "advgrp_14"), "-A advgrp_14 -p tcp --dport 80 -j DROP"));

    // This kernel: the rules of the missing matches are left out with a
    // note each; everything else loads, and the telemetry key is stored.
    build();
    // Port and string rules survive next to the ones left out, so one missing match does not cost
    // the rest of the chain.
    auto loaded = chain_rules("filter", "advgrp_1");
    EXPECT_TRUE(contains(loaded, "-A advgrp_1 -p tcp -m tcp --dport 3000:3010 -j DROP"));
    EXPECT_FALSE(grep(loaded, "--string \"facebook\"").empty());
    EXPECT_TRUE(grep(loaded, "layer7").empty());
    for (const char *what : {"layer7", "ipp2p", "webstr"})
        EXPECT_EQ(grep(notes, std::string("the kernel has no ") + what).size(), 1u) << what;
    // Blocking the service windows-telemetry also switches on a DNS setting of its own; the other
    // telemetry key stays off because its service is not in the list.
    EXPECT_STREQ(nvram_safe_get("dnsmasq_ms_telemetry"), "1");
    EXPECT_STREQ(nvram_safe_get("dnsmasq_ubnt_telemetry"), "0");
}

// A request holding a blocked word is answered with a reset; others pass.
TEST_F(Restrictions, WebWordResetsTheRequest) {
    // Both pages have the same body, so the word in the request path is the one thing that sets
    // the two requests apart.
    put("/run/web/www/facebook.html", "page\n");
    put("/run/web/www/news.html", "page\n");
    ASSERT_EQ(shell("ip netns exec wan busybox httpd -p 10.0.0.1:80 -h /run/web/www").status, 0);
    set_keys({{"filter_rule1", "$STAT:2$"}, {"filter_ip_grp1", "5"}, {"filter_web_host1", "facebook<&nbsp;>"}});
    build();
    // The handshake carries no blocked word and passes; the rule acts on the packet holding the
    // request line. The two-second limit keeps nc from hanging when no answer comes.
    auto get = [](const std::string &page) {
        return run({"ip", "netns", "exec", "lan", "busybox", "nc", "-w", "2", "10.0.0.1", "80"},
                   "GET /" + page + " HTTP/1.0\r\n\r\n").out;
    };
    EXPECT_NE(get("news.html").find("page"), std::string::npos);
    EXPECT_EQ(get("facebook.html").find("page"), std::string::npos);
}

TEST_F(Restrictions, BadValuesAreLeftOutAndNamed) {
    struct Case {
        const char *key, *value, *absent;
    } cases[] = {
        {"filter_mac_grp1", "00:11:22:33:44 00:11:22:33:44:55;reboot", "reboot"},
        {"filter_ip_grp1", "300 5-300 192.168.1.5-192.168.1.300 x", "192.168.1.44"},
        {"filter_dport_grp1", "tcp:0:80 udp:90:80 icmp:1:2 tcp:1:70000", "70000"},
        {"filter_web_host1", "face\"book<&nbsp;>", "face"},
        {"filter_web_url1", "a\\b<&nbsp;>", "a\\"},
        {"filter_rule1", "$STAT:1$IF:br0;reboot$", "reboot"},
    };
    for (auto &c : cases) {
        // build() appends, so notes from the case before would satisfy this one.
        notes.clear();
        set_keys({{"filter_rule1", "$STAT:2$"}, {"filter_ip_grp1", "7"}});
        // Set after the base keys, because the last case replaces filter_rule1 itself.
        nvram_set(c.key, c.value);
        build();
        EXPECT_FALSE(notes_for(c.key).empty()) << c.key << "=" << c.value;
        EXPECT_EQ(text.find(c.absent), std::string::npos) << c.key;
        // Removed again so that the next case has one bad value; the loop stores the two base keys
        // anew each time.
        nvram_unset(c.key);
    }
    // 1,000 hosts, ports and MACs in one rule load.
    std::string hosts, ports, macs;
    for (int i = 0; i < 1000; ++i) {
        // There are 254 host numbers, so the thousand entries repeat them; repeats are not merged
        // and each gives its own rules.
        hosts += std::to_string(1 + i % 254) + " ";
        ports += "tcp:" + std::to_string(1000 + i) + ":" + std::to_string(1000 + i) + " ";
        char mac[24];
        // i is spread over the last two bytes to keep the MACs distinct: 999 gives 03:e7.
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
        macs += std::string(mac) + " ";
    }
    set_keys({{"filter_rule1", "$STAT:1$"}, {"filter_ip_grp1", hosts}, {"filter_dport_grp1", ports}, {"filter_mac_grp1", macs}});
    build();
    // 1000 hosts make 2000 rules, one for each direction; 1000 tcp ports and 1000 source MACs make
    // one each, 4000 in all. On a kernel with the destination MAC match the count would be higher.
    EXPECT_EQ(chain_rules("filter", "grp_1").size(), 4000u);
}

}  // namespace
