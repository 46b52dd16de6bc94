// Radios of the legacy driver. Neither the driver nor its tools exist here:
// the radio is a fixture device (/sys/class/ieee80211/wifi<i>, no phy), its
// settings directory a tmpfs over /proc/sys/dev holding the setting files,
// and wlanconfig, iwpriv and iwconfig are scripts writing their argument
// vectors into one log, so the order across the three tools shows. The
// interfaces are dummy links of the sandbox, so addresses and bridge ports
// are real.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_fixture.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// add_radio creates these files empty, so an empty read later means the service did not write that
// setting. A test can thus tell "left alone" from "written as 0".
const char *const kSettings[] = {"pollingmode", "maxvaps", "distance", "dynack_count", "csma", "intmit",
                                 "noise_immunity", "ofdm_weak_det", "powerfix", "diversity", "rxantenna",
                                 "txantenna"};

// Empty when want appears in got in this order (other lines between are
// fine); else the first line missing.
std::string in_order(const Lines &got, const Lines &want) {
    // The search resumes behind the previous match, so a line listed twice in want needs two
    // separate occurrences in got. The station cases use this for their repeated essid command.
    auto at = got.begin();
    for (const auto &w : want) {
        at = std::find(at, got.end(), w);
        if (at == got.end()) return w;
        ++at;
    }
    return {};
}

bool has(const Lines &got, const std::string &line) { return std::find(got.begin(), got.end(), line) != got.end(); }

// Puts the leading "xr 0" in front of the mode-specific commands. For the access point's three
// lines the result is four: xr 0, mode 7, xr 0, ff 0.
Lines netmode(const std::string &i, const Lines &mode) {
    Lines out{"iwpriv " + i + " xr 0"};
    out.insert(out.end(), mode.begin(), mode.end());
    return out;
}

}  // namespace

// Fixture for one legacy radio. SetUp builds the fake device and the logging tools, configure()
// stores settings, runs the service and fills calls, and the tests then compare calls, the setting
// files and the stub records.
class LegacyRadio : public ::testing::Test {
protected:
    void SetUp() override {
        // The order of the mounts matters. The real /sys/class/net is first bound to /tmp/.net,
        // because the tmpfs over /sys/class hides it; it is then bound back inside the tmpfs.
        // Radios can so be invented under ieee80211 while interfaces, addresses and bridge ports
        // still come from the kernel.
        mkdir("/tmp/.net", 0700);
        ASSERT_EQ(mount("/sys/class/net", "/tmp/.net", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount("fixture", "/sys/class", "tmpfs", 0, "mode=0755"), 0);
        mkdir("/sys/class/net", 0755);
        ASSERT_EQ(mount("/tmp/.net", "/sys/class/net", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount("fixture", "/proc/sys/dev", "tmpfs", 0, "mode=0755"), 0) << "no tmpfs over /proc/sys/dev";
        add_radio(0);
        // Each script writes its own base name and its arguments, parted by single spaces, as one
        // line. The expected strings in the tests therefore have to match character for character.
        for (const char *t : {"wlanconfig", "iwpriv", "iwconfig"})
            install_script(std::string("/usr/local/sbin/") + t,
                           "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; }"
                           " >> /.sandbox/radio.log\n");
        // The daemons are stubs, so nothing real starts; their command lines are read back through
        // stub_calls.
        for (const char *p : {"/usr/local/sbin/hostapd", "/usr/local/sbin/wpa_supplicant",
                              "/usr/local/sbin/tvx-radauth"})
            install_stub(p);
        // wlan0 gets a fixed address so that AccessPointSequence can compare it with the stored
        // wlan0_hwaddr.
        for (Lines argv : {Lines{"ip", "link", "add", "br0", "type", "bridge"},
                           Lines{"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p"},
                           Lines{"ip", "link", "set", "wlan0", "address", "02:00:00:00:00:10"}}) {
            Result r = run(argv);
            ASSERT_EQ(r.status, 0) << argv[3] << ": " << r.err;
        }
        // Baseline settings. configure() writes its keys later, so a test can override one of
        // these, as DisabledRadioRunsNothingButTheMarker does with wlan0_net_mode.
        for (auto &[k, v] : Keys{{"lan_ifname", "br0"}, {"wlan0_ssid", "net0"}, {"wlan0_channel", "2437"},
                                 {"wlan0_akm", "disabled"}, {"wlan0_net_mode", "ng-only"}})
            nvram_set(k.c_str(), v.c_str());
    }
    void add_radio(int i) {
        put("/sys/class/ieee80211/wifi" + std::to_string(i) + "/name", "wifi" + std::to_string(i) + "\n");
        for (const char *s : kSettings) put("/proc/sys/dev/wifi" + std::to_string(i) + "/" + s, "");
    }
    // The tools' calls of the configuration (the teardown before it left out).
    void configure(const Keys &keys) {
        // Keys are stored in list order, so the last of two equal names wins. Values also remain
        // from an earlier configure() in the same test, which need not repeat them.
        for (auto &[k, v] : keys) nvram_set(k.c_str(), v.c_str());
        clear_log();
        Result r = service({"configurewifi", "start"});
        ASSERT_EQ(r.status, 0) << r.err;
        calls.clear();
        bool started = false;
        // Reads the whole tool log, not just this run's part. A test that calls configure() again
        // therefore removes radio.log in between, or the older calls would come first.
        for (auto &l : lines(slurp("/.sandbox/radio.log"))) {
            // Recording begins with the first create line and includes it, so calls[0] is that
            // creation. If no interface is created, calls stays empty, whatever the teardown
            // logged.
            started = started || l.find(" create ") != std::string::npos;
            if (started) calls.push_back(l);
        }
    }
    std::string setting(const std::string &name, int i = 0) {
        return slurp("/proc/sys/dev/wifi" + std::to_string(i) + "/" + name);
    }
    // Matches a part of a log line, so a setting's name is enough to show that a message mentions
    // it.
    bool logged(const std::string &what) {
        for (auto &l : log_lines())
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
    Lines calls;
};

// The full command list of a plain access point, compared as a whole: an extra, missing or moved
// command fails. The other sequence tests check just the lines that differ by mode.
TEST_F(LegacyRadio, AccessPointSequence) {
    configure({{"wlan0_mode", "ap"}});
    // These mode commands are expected three times: right after the creation, after the scan list
    // and after the transmit power. That is why nm is added at three places below.
    Lines nm = netmode("wlan0", {"iwpriv wlan0 mode 7", "iwpriv wlan0 xr 0", "iwpriv wlan0 ff 0"});
    Lines want{"wlanconfig wlan0 create wlandev wifi0 wlanmode ap"};
    auto add = [&](const Lines &l) { want.insert(want.end(), l.begin(), l.end()); };
    add(nm);
    add({"iwpriv wlan0 bintval 100", "iwpriv wlan0 dtim_period 2", "iwpriv wlan0 wmm 0", "iwpriv wlan0 doth 0",
         "iwpriv wlan0 setscanlist -ALL", "iwpriv wlan0 setscanlist +ALL"});
    add(nm);
    add({"iwconfig wlan0 rts off", "iwpriv wlan0 protmode 0", "iwpriv wlan0 maxassoc 256",
         "iwpriv wlan0 channelshift 0", "iwpriv wlan0 wdssep 0", "iwpriv wlan0 addmtikie 1",
         "iwconfig wlan0 essid -- net0", "iwpriv wlan0 hide_ssid 0", "iwpriv wlan0 bgscan 0",
         "iwpriv wlan0 shpreamble 1", "iwconfig wlan0 txpower 16dBm"});
    add(nm);
    add({"iwpriv wlan0 maccmd 3", "iwconfig wlan0 freq 2437M", "iwpriv wlan0 inact_tick 15",
         "iwpriv wlan0 inact 300", "iwconfig wlan0 key off"});
    EXPECT_EQ(calls, want);

    // The values written when no key asks for something else. The empty powerfix means that its
    // file was not touched.
    std::vector<std::pair<const char *, const char *>> proc{
        {"pollingmode", "0"}, {"maxvaps", "4"},        {"distance", "500"},     {"dynack_count", "0"},
        {"csma", "1"},        {"intmit", "-1"},        {"noise_immunity", "4"}, {"ofdm_weak_det", "1"},
        {"powerfix", ""},     {"diversity", "0"},      {"rxantenna", "1"},      {"txantenna", "1"}};
    for (auto &[name, value] : proc) EXPECT_EQ(setting(name), value) << name;

    // A bridge port, up; the radio's address stored.
    EXPECT_EQ(slurp("/sys/class/net/wlan0/master/uevent").find("INTERFACE=br0") != std::string::npos, true);
    // The flags file holds a hexadecimal number whose lowest bit is IFF_UP: 0x1003 & 1 gives 1,
    // and 0x1002 & 1 gives 0.
    EXPECT_EQ(std::stoi(slurp("/sys/class/net/wlan0/flags"), nullptr, 16) & 1, 1);
    EXPECT_EQ(std::string(nvram_safe_get("wlan0_hwaddr")), "02:00:00:00:00:10");
    EXPECT_TRUE(exists("/tmp/wlan0_configured"));
}

struct LegacyModeCase {
    const char *name;
    Keys keys;
    Lines in_order;  // must appear in this order
    Lines absent;    // must not appear
    // Whether wpa_supplicant must have been started on wlan0.
    bool supplicant;
};
// GoogleTest picks this up when it prints a parameter, so a failure shows the case's name instead
// of a dump of the struct's bytes.
void PrintTo(const LegacyModeCase &c, std::ostream *os) { *os << c.name; }

class LegacyModes : public LegacyRadio, public ::testing::WithParamInterface<LegacyModeCase> {};

TEST_P(LegacyModes, Sequence) {
    configure(GetParam().keys);
    // in_order returns the first line it could not find, so on failure the message names that
    // line, followed by the full list of calls.
    EXPECT_EQ(in_order(calls, GetParam().in_order), "") << ::testing::PrintToString(calls);
    for (auto &l : GetParam().absent) EXPECT_FALSE(has(calls, l)) << l;
    bool sup = false;
    // The space after wlan0 belongs to the pattern: without it, a call for wlan0.1 would match
    // too.
    for (auto &c : stub_calls("wpa_supplicant")) sup = sup || c.find("-iwlan0 ") != std::string::npos;
    EXPECT_EQ(sup, GetParam().supplicant) << ::testing::PrintToString(stub_calls("wpa_supplicant"));
    EXPECT_TRUE(exists("/tmp/wlan0_configured"));
}

// One enabled WDS peer, stored under the keys of wlan0. The access point case expects it on wlan0,
// the repeater case on wlan0.1.
const Keys kWds{{"wlan0_wds1_if", "wlan0.wds1"}, {"wlan0_wds1_enable", "1"},
                {"wlan0_wds1_hwaddr", "02:11:22:33:44:55"}};
// Appends b behind a copy of a; if both hold the same name, configure() stores b's value last.
Keys with(Keys a, const Keys &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LegacyModes,
    ::testing::Values(
        LegacyModeCase{"AccessPointWithWds",
                 with({{"wlan0_mode", "ap"}}, kWds),
                 {"wlanconfig wlan0 create wlandev wifi0 wlanmode ap", "iwpriv wlan0 wdssep 0",
                  "iwconfig wlan0 freq 2437M", "iwconfig wlan0 key off", "iwpriv wlan0 wds_add 02:11:22:33:44:55"},
                 {"iwpriv wlan0 wds 1"},
                 false},
        LegacyModeCase{"Station",
                 {{"wlan0_mode", "sta"}},
                 {"wlanconfig wlan0 create wlandev wifi0 wlanmode sta", "iwconfig wlan0 essid -- net0",
                  "iwpriv wlan0 shpreamble 1", "iwconfig wlan0 essid -- net0", "iwconfig wlan0 txpower 16dBm"},
                 {"wlanconfig wlan0 create wlandev wifi0 wlanmode sta nosbeacon", "iwconfig wlan0 freq 2437M",
                  "iwconfig wlan0 key off"},
                 true},
        LegacyModeCase{"WdsAccessPoint",
                 {{"wlan0_mode", "wdsap"}},
                 {"wlanconfig wlan0 create wlandev wifi0 wlanmode ap", "iwpriv wlan0 wds 1", "iwpriv wlan0 wdssep 1",
                  "iwconfig wlan0 freq 2437M"},
                 {},
                 false},
        LegacyModeCase{"WdsStation",
                 {{"wlan0_mode", "wdssta"}},
                 {"wlanconfig wlan0 create wlandev wifi0 wlanmode sta", "iwpriv wlan0 wds 1", "iwpriv wlan0 wdssep 0",
                  "iwconfig wlan0 essid -- net0", "iwconfig wlan0 essid -- net0"},
                 {"iwconfig wlan0 freq 2437M"},
                 true},
        LegacyModeCase{"AdHoc",
                 {{"wlan0_mode", "infra"}, {"wlan0_cellid", "02:aa:bb:cc:dd:ee"}},
                 {"wlanconfig wlan0 create wlandev wifi0 wlanmode adhoc nosbeacon",
                  "iwconfig wlan0 ap 02:aa:bb:cc:dd:ee", "iwconfig wlan0 essid -- net0",
                  "iwconfig wlan0 essid -- net0", "iwconfig wlan0 freq 2437M", "iwconfig wlan0 key off"},
                 {},
                 false},
        LegacyModeCase{"RepeaterCreatesItsAccessPointFirst",
                 with({{"wlan0_mode", "sta"}, {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_mode", "ap"},
                       {"wlan0.1_ssid", "rep1"}},
                      kWds),
                 {"wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap",
                  "wlanconfig wlan0 create wlandev wifi0 wlanmode sta nosbeacon", "iwpriv wlan0.1 xr 0",
                  "iwpriv wlan0 xr 0", "iwpriv wlan0.1 maxassoc 256", "iwpriv wlan0.1 channelshift 0",
                  "iwpriv wlan0 setscanlist -ALL", "iwconfig wlan0.1 rts off", "iwpriv wlan0.1 bgscan 0",
                  "iwconfig wlan0.1 freq 2437M", "iwconfig wlan0.1 essid -- rep1", "iwpriv wlan0.1 addmtikie 1",
                  "iwpriv wlan0.1 wdssep 0", "iwpriv wlan0 addmtikie 1", "iwpriv wlan0 maccmd 3",
                  "iwpriv wlan0.1 maccmd 3", "iwpriv wlan0.1 inact_tick 15", "iwconfig wlan0.1 key off",
                  "iwpriv wlan0.1 wds_add 02:11:22:33:44:55"},
                 {"iwpriv wlan0 wds_add 02:11:22:33:44:55", "iwconfig wlan0 freq 2437M"},
                 true}),
    [](const auto &p) { return std::string(p.param.name); });

// The virtual interface is listed on purpose: with the radio disabled it must not be created
// either. The marker file still appears, as it does after a full configuration.
TEST_F(LegacyRadio, DisabledRadioRunsNothingButTheMarker) {
    configure({{"wlan0_net_mode", "disabled"}, {"wlan0_vifs", "wlan0.1"}});
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
    for (const char *s : kSettings) EXPECT_EQ(setting(s), "") << s;
    EXPECT_TRUE(exists("/tmp/wlan0_configured"));
}

// Radio 1 has its main interface and five virtual ones, which gives 6. Radio 0 has no virtual
// interfaces and gets 4, the same as when it is alone, so radio 1's larger number must not carry
// over.
TEST_F(LegacyRadio, SlotMaximumRestartsAtRadioZero) {
    add_radio(1);
    configure({{"wlan0_mode", "ap"}, {"wlan1_vifs", "wlan1.1 wlan1.2 wlan1.3 wlan1.4 wlan1.5"},
               {"wlan1_net_mode", "ng-only"}});
    EXPECT_EQ(setting("maxvaps", 1), "6");
    EXPECT_EQ(setting("maxvaps", 0), "4");
}

// Zero is not written as a distance. It selects 100000 together with a dynack_count of 20, where a
// positive distance such as 3000 is written as it is with a count of 0.
TEST_F(LegacyRadio, DistanceZeroMeansAcknowledgementTiming) {
    configure({{"wlan0_distance", "0"}});
    EXPECT_EQ(setting("distance"), "100000");
    EXPECT_EQ(setting("dynack_count"), "20");
}

// Polling overrides two stored values: the distance of 2000 becomes 100000, and wmm is switched on
// although its key says 0. dynack_count stays unwritten, unlike in the test above.
TEST_F(LegacyRadio, PollingModeFixesDistanceAndWmm) {
    configure({{"wlan0_pollingmode", "1"}, {"wlan0_distance", "2000"}, {"wlan0_wmm", "0"}});
    EXPECT_EQ(setting("pollingmode"), "1");
    EXPECT_EQ(setting("distance"), "100000");
    EXPECT_EQ(setting("dynack_count"), "");
    EXPECT_TRUE(has(calls, "iwpriv wlan0 wmm 1"));
}

TEST_F(LegacyRadio, RadioWideSettingsFromTheStore) {
    configure({{"wlan0_distance", "3000"}, {"wlan0_noise_immunity", "-2"}, {"wlan0_csma", "0"},
               {"wlan0_intmit", "2"}, {"wlan0_txantenna", "2"}, {"wlan0_diversity", "1"}});
    EXPECT_EQ(setting("distance"), "3000");
    EXPECT_EQ(setting("dynack_count"), "0");
    // The stored -2 does not reach the file: 4 is written, the same value as without the key.
    EXPECT_EQ(setting("noise_immunity"), "4");
    EXPECT_EQ(setting("csma"), "0");
    EXPECT_EQ(setting("intmit"), "2");
    EXPECT_EQ(setting("txantenna"), "2");
    EXPECT_EQ(setting("diversity"), "1");
}

// One row gives the net mode, channel width and extended range switch as stored, and the commands
// they must lead to.
struct LegacyNetModeCase {
    const char *name, *net_mode, *width, *xr;
    Lines lines;  // set_legacy_netmode on wlan0, after its first "xr 0"
};
void PrintTo(const LegacyNetModeCase &c, std::ostream *os) { *os << c.name; }
class LegacyNetMode : public LegacyRadio, public ::testing::WithParamInterface<LegacyNetModeCase> {};

TEST_P(LegacyNetMode, Commands) {
    auto &p = GetParam();
    configure({{"wlan0_net_mode", p.net_mode}, {"wlan0_channelbw", p.width}, {"wlan0_xr", p.xr}});
    // The first application: right after the interface is created.
    Lines want = netmode("wlan0", p.lines);
    // Guards the iterator arithmetic below: the slice starts at calls[1], behind the create line,
    // so one element more than want is needed.
    ASSERT_GE(calls.size(), want.size() + 1);
    EXPECT_EQ(Lines(calls.begin() + 1, calls.begin() + 1 + (long)want.size()), want)
        << ::testing::PrintToString(calls);
    // Marks the end of the mode commands. For "mixed", want has 4 lines at calls[1] to calls[4],
    // so bintval must stand at calls[5]; an additional mode command would push it back.
    EXPECT_EQ(calls[1 + want.size()], "iwpriv wlan0 bintval 100");
}

// At width 40, g-only and a-only send a second mode command (3 then 6, 1 then 5) and no further
// xr, even with xr stored as 1. At width 20 the stored xr value is sent instead. An unknown net
// mode sends no mode command, but xr and ff still follow.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyNetMode,
    ::testing::Values(
        LegacyNetModeCase{"Mixed", "mixed", "20", "0", {"iwpriv wlan0 mode 0", "iwpriv wlan0 xr 0", "iwpriv wlan0 ff 0"}},
        LegacyNetModeCase{"GOnly40",
                    "g-only",
                    "40",
                    "1",
                    {"iwpriv wlan0 mode 3", "iwpriv wlan0 pureg 1", "iwpriv wlan0 mode 6", "iwpriv wlan0 ff 0"}},
        LegacyNetModeCase{"GOnly20ExtendedRange",
                    "g-only",
                    "20",
                    "1",
                    {"iwpriv wlan0 mode 3", "iwpriv wlan0 pureg 1", "iwpriv wlan0 xr 1", "iwpriv wlan0 ff 0"}},
        LegacyNetModeCase{"AOnly40", "a-only", "40", "0", {"iwpriv wlan0 mode 1", "iwpriv wlan0 mode 5", "iwpriv wlan0 ff 0"}},
        LegacyNetModeCase{"BOnly", "b-only", "20", "0", {"iwpriv wlan0 mode 2", "iwpriv wlan0 xr 0", "iwpriv wlan0 ff 0"}},
        LegacyNetModeCase{"NaOnly", "na-only", "40", "0", {"iwpriv wlan0 mode 6", "iwpriv wlan0 ff 0"}},
        LegacyNetModeCase{"BgMixed", "bg-mixed", "20", "0", {"iwpriv wlan0 mode 3", "iwpriv wlan0 xr 0", "iwpriv wlan0 ff 0"}},
        LegacyNetModeCase{"UnknownSetsNoMode", "n5-only", "20", "0", {"iwpriv wlan0 xr 0", "iwpriv wlan0 ff 0"}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(LegacyRadio, FastFramesOn) {
    configure({{"wlan0_ff", "1"}});
    EXPECT_TRUE(has(calls, "iwpriv wlan0 ff 1"));
    EXPECT_FALSE(has(calls, "iwpriv wlan0 ff 0"));
}

// The sign is turned round and the unit is 5: -10 gives 2, 15 gives -3 and 5 gives -1. A value
// that is no multiple of 5, here 7, gives 0 and is not rounded to -1.
TEST_F(LegacyRadio, ChannelShift) {
    for (auto [shift, word] : std::vector<std::pair<const char *, const char *>>{
             {"-10", "2"}, {"7", "0"}, {"15", "-3"}, {"5", "-1"}, {"-15", "3"}}) {
        configure({{"wlan0_chanshift", shift}});
        EXPECT_TRUE(has(calls, std::string("iwpriv wlan0 channelshift ") + word)) << shift;
        // Clears the tool log so that the next round sees its own channelshift and not the one
        // from this round.
        unlink("/.sandbox/radio.log");
    }
}

// The threshold is sent only while wlan0_rts is 1; the second run still has 900 stored and must
// send "off". "RTS/CTS" becomes protmode 2, and an unknown word sends no protmode command at all.
TEST_F(LegacyRadio, ProtectionAndRts) {
    configure({{"wlan0_rts", "1"}, {"wlan0_rtsvalue", "900"}, {"wlan0_protmode", "RTS/CTS"}});
    EXPECT_EQ(in_order(calls, {"iwconfig wlan0 rts 900", "iwpriv wlan0 protmode 2"}), "");
    unlink("/.sandbox/radio.log");
    configure({{"wlan0_rts", "0"}, {"wlan0_protmode", "other"}});
    EXPECT_TRUE(has(calls, "iwconfig wlan0 rts off"));
    for (auto &c : calls) EXPECT_EQ(c.find("protmode"), std::string::npos) << c;
}

// The list is emptied with -ALL and then filled one channel at a time. With channels given, +ALL
// must not follow, since it would undo the choice.
TEST_F(LegacyRadio, ScanList) {
    configure({{"wlan0_scanlist", "1 6 11"}});
    EXPECT_EQ(in_order(calls, {"iwpriv wlan0 doth 0", "iwpriv wlan0 setscanlist -ALL", "iwpriv wlan0 setscanlist +1",
                               "iwpriv wlan0 setscanlist +6", "iwpriv wlan0 setscanlist +11",
                               "iwconfig wlan0 rts off"}),
              "")
        << ::testing::PrintToString(calls);
    EXPECT_FALSE(has(calls, "iwpriv wlan0 setscanlist +ALL"));
}

// Which lowest rates are accepted depends on the width. At width 20 a rate of 9 is refused without
// extended range and accepted with it, while 11 passes without. At width 10 both 36 and 2 are
// refused and 6 passes; at width 5, 12 passes but 18 does not.
TEST_F(LegacyRadio, LowestRateByWidth) {
    struct Case {
        const char *width, *xr, *rate;
        bool applied;
    };
    for (auto c : std::vector<Case>{{"20", "0", "9", false},
                                    {"20", "0", "11", true},
                                    {"20", "1", "9", true},
                                    {"40", "0", "13.5", false},
                                    {"10", "0", "36", false},
                                    {"10", "0", "2", false},
                                    {"10", "0", "6", true},
                                    {"5", "0", "18", false},
                                    {"5", "0", "12", true},
                                    {"2", "0", "9", false},
                                    {"2", "0", "6", true}}) {
        configure({{"wlan0_channelbw", c.width}, {"wlan0_xr", c.xr}, {"wlan0_minrate", c.rate}});
        std::string what = std::string(c.width) + "/" + c.xr + "/" + c.rate;
        EXPECT_EQ(has(calls, std::string("iwpriv wlan0 minrate ") + c.rate), c.applied) << what;
        // A refused rate is also replaced by "0" in the store, so the stored setting agrees with
        // what the radio was told.
        EXPECT_EQ(std::string(nvram_safe_get("wlan0_minrate")), c.applied ? c.rate : "0") << what;
        unlink("/.sandbox/radio.log");
    }
}

TEST_F(LegacyRadio, HighestRateAndBOnly) {
    configure({{"wlan0_maxrate", "24"}, {"wlan0_net_mode", "b-only"}});
    // b-only adds a fixed 11M rate command, which has to come before the stored maximum.
    EXPECT_EQ(in_order(calls, {"iwconfig wlan0 rate 11M auto", "iwpriv wlan0 maxrate 24"}), "");
}

// Both virtual interfaces are WDS access points, and only wlan0.1 is a member of a bond.
// Membership turns its separation off (0), while wlan0.2 keeps 1.
TEST_F(LegacyRadio, WdsApSeparationFollowsBonds) {
    configure({{"wlan0_vifs", "wlan0.1 wlan0.2"}, {"wlan0.1_mode", "wdsap"}, {"wlan0.2_mode", "wdsap"},
               {"bondings", "bond0>wlan0.1"}});
    EXPECT_TRUE(has(calls, "iwpriv wlan0.1 wdssep 0"));
    EXPECT_TRUE(has(calls, "iwpriv wlan0.2 wdssep 1"));
    EXPECT_TRUE(has(calls, "iwpriv wlan0.1 wds 1"));
    // A broken entry ends the walk: the member after it is not seen.
    unlink("/.sandbox/radio.log");
    // The entry "bond0" lacks the ">" and a member. If the walk went on to the second entry,
    // wlan0.2 would count as bonded and get 0, as wlan0.1 did above.
    configure({{"bondings", "bond0 bond1>wlan0.2"}});
    EXPECT_TRUE(has(calls, "iwpriv wlan0.2 wdssep 1"));
}

// The virtual interface skips the tuning step that sets maxassoc, but still gets its creation and
// the later inactivity commands.
TEST_F(LegacyRadio, DisabledVirtualInterfaceIsCreatedButNotTuned) {
    configure({{"wlan0_vifs", "wlan0.1"}, {"wlan0.1_net_mode", "disabled"}});
    EXPECT_TRUE(has(calls, "wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap"));
    EXPECT_FALSE(has(calls, "iwpriv wlan0.1 maxassoc 256"));
    EXPECT_TRUE(has(calls, "iwpriv wlan0.1 inact_tick 15"));
}

// A bad value drops its own command and nothing else. The scan list is checked entry by entry: the
// middle one is left out, and channel 11 after it is still added.
TEST_F(LegacyRadio, ValueOfTheWrongTypeIsLeftOutAndLogged) {
    configure({{"wlan0_bcn", "100 ; reboot"}, {"wlan0_channel", "2437;x"}, {"wlan0_distance", "far"},
               {"wlan0_scanlist", "1 $(x) 11"}, {"wlan0_wds1_if", "wlan0.wds1"}, {"wlan0_wds1_enable", "1"},
               {"wlan0_wds1_hwaddr", "not-a-mac"}});
    // Searching for the command word also catches a call that carries just the leading part of a
    // bad value, such as bintval 100.
    for (auto &c : calls) {
        EXPECT_EQ(c.find("bintval"), std::string::npos) << c;
        EXPECT_EQ(c.find("freq"), std::string::npos) << c;
        EXPECT_EQ(c.find("wds_add"), std::string::npos) << c;
        EXPECT_EQ(c.find("$(x)"), std::string::npos) << c;
    }
    // Stays empty: a bad distance does not fall back to the 500 of the unset case.
    EXPECT_EQ(setting("distance"), "");
    for (const char *k : {"wlan0_bcn", "wlan0_channel", "wlan0_distance", "wlan0_scanlist", "wlan0_wds1_hwaddr"})
        EXPECT_TRUE(logged(k)) << k;
    // The rest still runs.
    EXPECT_TRUE(has(calls, "iwpriv wlan0 setscanlist +11"));
    EXPECT_TRUE(has(calls, "iwpriv wlan0 dtim_period 2"));
    EXPECT_TRUE(exists("/tmp/wlan0_configured"));
}

TEST_F(LegacyRadio, OwnAddressWhenNotBridged) {
    configure({{"wlan0_bridged", "0"}, {"wlan0_ipaddr", "192.168.7.1"}, {"wlan0_netmask", "255.255.255.0"}});
    EXPECT_NE(shell("ip -4 addr show dev wlan0").out.find("192.168.7.1/24"), std::string::npos);
    EXPECT_FALSE(exists("/sys/class/net/wlan0/master"));
}

// ---- The access point's daemon ------------------------------------------------------

TEST_F(LegacyRadio, WepFile) {
    // Keys count from 1 in the store and from 0 in the file: key1 becomes wep_key0, and default
    // key 1 becomes wep_default_key=0. The empty key2 is skipped silently; key3 holds a line
    // break, which would start a line of its own in the file, so it is left out and logged.
    configure({{"wlan0_akm", "wep"}, {"wlan0_authmode", "shared"}, {"wlan0_key1", "0123456789"},
               {"wlan0_key2", ""}, {"wlan0_key3", "bad\nkey=1"}, {"wlan0_key", "1"}, {"wlan0_bridged", "1"}});
    EXPECT_EQ(slurp("/tmp/wlan0_hostap.conf"),
              "interface=wlan0\nbridge=br0\ndriver=madwifi\nlogger_syslog=-1\nlogger_syslog_level=2\n"
              "logger_stdout=-1\nlogger_stdout_level=2\ndebug=0\nauth_algs=2\nwep_key0=0123456789\n"
              "wep_default_key=0\n");
    // The file holds the keys in plain text, so no one but its owner may read it.
    EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600u);
    EXPECT_TRUE(logged("wlan0_key3"));
    bool started = false;
    for (auto &c : stub_calls("hostapd")) started = started || c.find("/tmp/wlan0_hostap.conf") != std::string::npos;
    EXPECT_TRUE(started);
    EXPECT_FALSE(has(calls, "iwconfig wlan0 key off"));
}

TEST_F(LegacyRadio, WpaFileTakesTheSharedSecuritySection) {
    configure({{"wlan0_akm", "psk2"}, {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "passphrase1"},
               {"wlan0_config", "ap_max_inactivity=600"}});
    std::string conf = slurp("/tmp/wlan0_hostap.conf");
    // rfind with position 0 tests for a prefix. Here the driver line follows the interface
    // directly; in WepFile, where wlan0_bridged is stored as 1, a bridge line stands between them.
    EXPECT_EQ(conf.rfind("interface=wlan0\ndriver=madwifi\n", 0), 0u) << conf;
    EXPECT_NE(conf.find("wpa_passphrase=passphrase1\n"), std::string::npos) << conf;
    // The free text of wlan0_config must close the file, and the leading line break in the pattern
    // shows that it starts on its own line.
    EXPECT_EQ(conf.substr(conf.size() - std::string("\nap_max_inactivity=600").size()), "\nap_max_inactivity=600");
    EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600u);
    EXPECT_FALSE(stub_calls("hostapd").empty());
}

// For this mode no hostapd file is written and no hostapd runs, but the key must not be switched
// off as on an open access point.
TEST_F(LegacyRadio, EnterpriseAloneIsLeftToItsAuthenticator) {
    configure({{"wlan0_akm", "8021X"}});
    EXPECT_FALSE(exists("/tmp/wlan0_hostap.conf"));
    EXPECT_TRUE(stub_calls("hostapd").empty());
    EXPECT_FALSE(has(calls, "iwconfig wlan0 key off"));
}

TEST_F(LegacyRadio, RadiusMacAuthentication) {
    // Types 0 to 2 become -n1 to -n3; type 3 passes no flag, so the interface name follows the
    // program name directly.
    for (auto [type, flag] : std::vector<std::pair<const char *, const char *>>{
             {"0", "-n1 "}, {"1", "-n2 "}, {"2", "-n3 "}, {"3", ""}}) {
        // Removes the previous round's record, because the comparison below expects exactly one
        // line.
        unlink("/.sandbox/stubs/tvx-radauth.log");
        configure({{"wlan0_akm", "radius"}, {"wlan0_radmactype", type}, {"wlan0_radius_ipaddr", "10.0.0.2"},
                   {"wlan0_radius_port", "1812"}, {"wlan0_radius_key", "s3cret word"}});
        // The record may appear after the service has returned, so this waits up to 50 times 20
        // ms, one second in total.
        for (int t = 0; t < 50 && stub_calls("tvx-radauth").empty(); ++t) usleep(20000);
        // The space inside the key shows as \s in the record, which keeps it apart from the spaces
        // between arguments.
        EXPECT_EQ(stub_calls("tvx-radauth"),
                  Lines{std::string("tvx-radauth ") + flag + "wlan0 10.0.0.2 1812 s3cret\\sword 1 1 0"})
            << type;
        EXPECT_FALSE(logged("s3cret")) << type;
        EXPECT_FALSE(exists("/tmp/wlan0_hostap.conf"));
    }
}

TEST_F(LegacyRadio, FailingToolsDoNotStopTheSequence) {
    // The same logging scripts as in SetUp, but ending with status 1, so calls are still recorded
    // while each one reports failure.
    for (const char *t : {"wlanconfig", "iwpriv", "iwconfig"})
        install_script(std::string("/usr/local/sbin/") + t,
                       "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; }"
                       " >> /.sandbox/radio.log\nexit 1\n");
    configure({{"wlan0_vifs", "wlan0.1"}});
    // wlan0.1 has no ssid stored, so the essid expected for it is a fallback name.
    EXPECT_EQ(in_order(calls, {"wlanconfig wlan0 create wlandev wifi0 wlanmode ap",
                               "wlanconfig wlan0.1 create wlandev wifi0 wlanmode ap", "iwpriv wlan0.1 maxassoc 256",
                               "iwconfig wlan0.1 essid -- tarvix_vap", "iwpriv wlan0 inact 300",
                               "iwconfig wlan0.1 key off"}),
              "")
        << ::testing::PrintToString(calls);
    EXPECT_EQ(setting("txantenna"), "1");
    EXPECT_TRUE(exists("/tmp/wlan0_configured"));
}
