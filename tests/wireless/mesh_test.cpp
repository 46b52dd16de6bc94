// Dual-link policy routing in the sandbox's own network stack, and the
// capability text of vhtcaps.

#include <gtest/gtest.h>

#include <string>

#include "platform/nvram.h"
#include "support/testing.h"
#include "wireless/sta.h"

using namespace testing_support;

namespace {

// Gives each link its own subnet and parent, so routes that end up in the wrong table show at
// once. The role is the one value that differs between callers.
void duallink_keys(const char *role) {
    for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
             {"duallink", role},
             {"wlan0_ipaddr", "10.1.0.2"},
             {"wlan0_netmask", "255.255.255.0"},
             {"wlan0_duallink_parent", "10.1.0.1"},
             {"wlan1_ipaddr", "10.2.0.2"},
             {"wlan1_netmask", "255.255.255.0"},
             {"wlan1_duallink_parent", "10.2.0.1"}})
        nvram_set(k, v);
}

// The addresses match those in duallink_keys. Both ends of each veth pair are brought up, because
// a link without its peer has no carrier.
void links() {
    for (const char *w : {"wlan0", "wlan1"}) {
        run({"ip", "link", "add", w, "type", "veth", "peer", "name", std::string(w) + "p"});
        run({"ip", "link", "set", w, "up"});
        run({"ip", "link", "set", std::string(w) + "p", "up"});
    }
    run({"ip", "addr", "add", "10.1.0.2/24", "dev", "wlan0"});
    run({"ip", "addr", "add", "10.2.0.2/24", "dev", "wlan1"});
    run({"ip", "link", "add", "br0", "type", "bridge"});
}

// Joins both routing tables, the rules and the mangle chain into one text, so a single comparison
// shows a change in any of the four.
std::string state() {
    return run({"ip", "route", "show", "table", "100"}).out + "|" + run({"ip", "route", "show", "table", "200"}).out +
           "|" + run({"ip", "rule"}).out + "|" + run({"iptables", "-t", "mangle", "-S", "PREROUTING"}).out;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Duallink, MasterTwiceGivesOneOfEachAndKeepsOtherMangleRules) {
    links();
    // A rule that is not the service's own; it must still be there once after the repeated starts.
    run({"iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "eth0", "-j", "MARK", "--set-mark", "7"});
    duallink_keys("master");
    ASSERT_EQ(service({"duallink", "start"}).status, 0);
    ASSERT_EQ(service({"duallink", "start"}).status, 0);
    std::string t100 = run({"ip", "route", "show", "table", "100"}).out;
    EXPECT_EQ(t100, "default via 10.1.0.1 dev wlan0 \n10.1.0.0/24 dev wlan0 scope link src 10.1.0.2 \n");
    std::string t200 = run({"ip", "route", "show", "table", "200"}).out;
    EXPECT_EQ(t200, "default via 10.2.0.1 dev wlan1 \n10.2.0.0/24 dev wlan1 scope link src 10.2.0.2 \n");
    std::string rules = run({"ip", "rule"}).out;
    // Two starts must leave one rule. As master, marked traffic goes to table 200, the wlan1 side;
    // as slave, below, to table 100.
    EXPECT_EQ(count(rules, "fwmark 0x1 lookup 200"), 1u) << rules;
    std::string mangle = run({"iptables", "-t", "mangle", "-S", "PREROUTING"}).out;
    EXPECT_EQ(count(mangle, "-i br0 -j MARK --set-xmark 0x1/0xffffffff"), 1u) << mangle;
    EXPECT_EQ(count(mangle, "-i eth0 -j MARK --set-xmark 0x7/0xffffffff"), 1u) << mangle;

    nvram_set("duallink", "slave");
    ASSERT_EQ(service({"duallink", "start"}).status, 0);
    rules = run({"ip", "rule"}).out;
    EXPECT_EQ(count(rules, "fwmark 0x1 lookup 100"), 1u) << rules;
}

TEST(Duallink, UnsetOrBadValuesChangeNothing) {
    links();
    std::string before = state();
    for (const char *role : {"", "foo"}) {
        // The addresses stored here are valid, so the role alone has to keep the service from
        // acting.
        duallink_keys(role);
        ASSERT_EQ(service({"duallink", "start"}).status, 0);
        EXPECT_EQ(state(), before) << role;
    }
    duallink_keys("master");
    // The address is followed by a command that would create /tmp/pwned if a shell ever ran the
    // text.
    nvram_set("wlan0_ipaddr", "10.1.0.2;touch /tmp/pwned");
    ASSERT_EQ(service({"duallink", "start"}).status, 0);
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(exists("/tmp/pwned"));
    bool logged = false;
    for (const auto &l : log_lines()) logged |= l.find("invalid address") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(Vhtcaps, FlagsForWidthsAndTheService) {
    const unsigned hwsim = 0x038001b0 | 0x04 | 0x40 | 0x1800 | 0x80000 | 0x2;  // every flag the text knows
    // The second row shows that w160 adds VHT160 and, with sgi, SHORT-GI-160. In the third, sgi is
    // off and both short interval tags vanish; w8080 without w160 adds no width tag.
    struct Case {
        bool sgi, w80, w160, w8080, subf, mubf;
        const char *text;
    } cases[] = {
        {true, true, false, false, false, false, "[MAX-MPDU-11454][RXLDPC][SHORT-GI-80][TX-STBC-2BY1]"},
        {true, true, true, false, false, false, "[MAX-MPDU-11454][VHT160][RXLDPC][SHORT-GI-80][SHORT-GI-160][TX-STBC-2BY1]"},
        {false, true, false, true, true, true,
         "[MAX-MPDU-11454][RXLDPC][TX-STBC-2BY1][SU-BEAMFORMER][SU-BEAMFORMEE][MU-BEAMFORMER]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vhtcaps_text(hwsim, c.sgi, c.w80, c.w160, c.w8080, c.subf, c.mubf), c.text);
    // The switches can only let through what the capability value offers: with 0, nothing appears
    // even with most of them on.
    EXPECT_EQ(vhtcaps_text(0, true, true, true, false, true, true), "");

    // The interface argument is absent, which gives the usage text and status 1. With wlan0 named,
    // the capability text is empty and that still counts as success.
    Result r = service({"vhtcaps", "main"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
    r = service({"vhtcaps", "main", "wlan0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vhtcaps: caps = \n");
}
