// One radio by its mode: the iw, hostapd and wpa_supplicant command lines a
// store gives. The radio is a fixture phy (/sys/class/ieee80211/phy0) and the
// three programs are recording stubs, since this kernel has no nl80211; the
// VM stage runs the same paths on real radios.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_fixture.h"
#include "platform/daemons.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Compares whole lines, so a recorded command with one argument more, less or in another place
// does not match.
bool has(const std::vector<std::string> &calls, const std::string &line) {
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

// Keeps the recorded order, which lets tests compare the result as a sequence. The prefix must
// stand at position 0; a line that holds it further on is dropped.
std::vector<std::string> starting(const std::vector<std::string> &calls, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &c : calls)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

}  // namespace

// SetUp builds the radio and the base settings, configure() applies a test's own keys and runs the
// service, and the three vectors then hold what the stubs recorded. A second phy has to be put in
// place before configure(), since that is where the service runs.
class OneRadio : public ::testing::Test {
protected:
    void SetUp() override {
        // A tmpfs over /sys/class holding one radio; the kernel's own
        // /sys/class/net is bound back so the interface queries still work.
        mkdir("/tmp/.net", 0700);
        // The real net directory has to be bound elsewhere first: once the tmpfs covers /sys/class
        // it can no longer be reached by its own path. A failed mount ends SetUp here, before the
        // writes below could go to the kernel's sysfs.
        ASSERT_EQ(mount("/sys/class/net", "/tmp/.net", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount("fixture", "/sys/class", "tmpfs", 0, "mode=0755"), 0);
        mkdir("/sys/class/net", 0755);
        ASSERT_EQ(mount("/tmp/.net", "/sys/class/net", nullptr, MS_BIND, nullptr), 0);
        put("/sys/class/ieee80211/phy0/index", "0\n");
        put("/sys/class/ieee80211/phy0/macaddress", "02:00:00:00:00:00\n");
        for (const char *p : {"/usr/local/sbin/iw", "/usr/local/sbin/hostapd", "/usr/local/sbin/wpa_supplicant"})
            install_stub(p);
        // An open network on 2437 MHz. wlan0_mode is not set here, and the tests that leave it out
        // too expect an access point unless the radio is disabled.
        for (auto &[k, v] : Keys{{"lan_ifname", "br0"}, {"wlan0_ssid", "net0"}, {"wlan0_channel", "2437"},
                                 {"wlan0_akm", "disabled"}, {"wlan0_net_mode", "ng-only"}})
            nvram_set(k.c_str(), v.c_str());
    }
    // A key that SetUp has already set is replaced, as nvram_set runs for it again. The vectors
    // are filled after the service has returned, so a test looks at them only after this call.
    void configure(const Keys &keys) {
        for (auto &[k, v] : keys) nvram_set(k.c_str(), v.c_str());
        service({"configurewifi", "start"});
        iw = stub_calls("iw");
        // Leave out the supplicant writer's probe of the options the
        // installed wpa_supplicant takes: only the daemon's starts count.
        supplicant.clear();
        for (auto &call : stub_calls("wpa_supplicant"))
            if (call.find("/tmp/.sta_probe") == std::string::npos) supplicant.push_back(call);
        // Calls other than a background start are dropped, so the size of this vector is the
        // number of hostapd starts.
        hostapd = starting(stub_calls("hostapd"), "hostapd -B");
    }
    std::vector<std::string> iw, supplicant, hostapd;
};

// The three expectations differ in strictness: iw lists lines that must occur among others,
// supplicant is one complete command line, and hostapd tells only whether a start happened.
struct ModeCase {
    const char *name;
    Keys keys;
    std::vector<std::string> iw;  // lines that must be there
    std::string supplicant;       // "" when none runs
    bool hostapd;
};

// gtest finds this by argument-dependent lookup and prints the case name in a failure instead of
// the bytes of the struct.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class Modes : public OneRadio, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, CommandLines) {
    configure(GetParam().keys);
    // Order and extra commands are not checked here. The whole recording is printed on a miss, so
    // a changed argument can be spotted.
    for (const auto &l : GetParam().iw) EXPECT_TRUE(has(iw, l)) << l << "\nrecorded:\n" << ::testing::PrintToString(iw);
    // A non-empty expectation is compared as a list of one, so a second start fails just as a
    // differing one does.
    if (GetParam().supplicant.empty())
        EXPECT_TRUE(supplicant.empty()) << ::testing::PrintToString(supplicant);
    else
        EXPECT_EQ(supplicant, std::vector<std::string>{GetParam().supplicant});
    EXPECT_EQ(!hostapd.empty(), GetParam().hostapd) << ::testing::PrintToString(hostapd);
    EXPECT_TRUE(exists("/tmp/wlan0_configured"));
}

// Ends in a space because the cases append their own options straight after it.
const std::string kSta = "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid ";

// Power goes to iw in hundredths of a dBm: wlan0_txpwrdbm 20 gives 2000, and unset it gives 1600.
// The option -b br0 comes for wdssta, wet and the mesh that is not set to unbridged; plain sta
// gets none even with wlan0_bridged at 1. Width 40 with upper gives HT40+, while the mesh cases,
// which set no width, give HT20. Debug level 2 turns -B into -Bdds. tdma starts neither daemon.
// The case names become test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Modes,
    ::testing::Values(
        ModeCase{"Ap",
                 {{"wlan0_mode", "ap"}},
                 {"iw phy0 interface add wlan0 type managed", "iw phy phy0 set distance 500",
                  "iw dev wlan0 set power_save off", "iw dev wlan0 set compr off", "iw phy phy0 set txpower fixed 1600",
                  "iw dev wlan0 set txpower fixed 1600", "iw reg set 00", "iw reg set US"},
                 "",
                 true},
        ModeCase{"WdsStation", {{"wlan0_mode", "wdssta"}, {"wlan0_bridged", "1"}},
                 {"iw phy0 interface add wlan0 type managed 4addr on mtikwds off"},
                 kSta + "-b br0 -B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf", false},
        ModeCase{"MeshWithPsk", {{"wlan0_mode", "mesh"}, {"wlan0_akm", "psk2"}, {"wlan0_channel", "5180"}},
                 {"iw phy0 interface add wlan0 type mp", "iw dev wlan0 set freq 5180 HT20"},
                 kSta + "-b br0 -B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf", false},
        ModeCase{"MeshOpen", {{"wlan0_mode", "mesh"}, {"wlan0_bridged", "0"}},
                 {"iw phy0 interface add wlan0 type mp mesh_id net0", "iw dev wlan0 set freq 2437 HT20"},
                 kSta + "-B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf", false},
        ModeCase{"AdHocHt40", {{"wlan0_mode", "infra"}, {"wlan0_channelbw", "40"}, {"wlan0_nctrlsb", "upper"}},
                 {"iw phy0 interface add wlan0 type ibss", "iw dev wlan0 ibss join net0 2437 HT40+"},
                 kSta + "-B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf", false},
        ModeCase{"StationNeverBridgedAndDebug",
                 {{"wlan0_mode", "sta"}, {"wlan0_bridged", "1"}, {"wlan0_wpa_debug", "2"}},
                 {"iw phy0 interface add wlan0 type managed"},
                 kSta + "-Bdds -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf", false},
        ModeCase{"ClientBridge", {{"wlan0_mode", "wet"}},
                 {"iw phy0 interface add wlan0 type managed"},
                 kSta + "-b br0 -B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf", false},
        ModeCase{"TdmaAlone", {{"wlan0_mode", "tdma"}}, {"iw phy0 interface add wlan0 type ibss"}, "", false},
        ModeCase{"DistanceAutoCompressionAndPower",
                 {{"wlan0_distance", "0"}, {"wlan0_fc", "3"}, {"wlan0_txpwrdbm", "20"}},
                 {"iw phy phy0 set distance auto", "iw dev wlan0 set compr lz4 512",
                  "iw phy phy0 set txpower fixed 2000"},
                 "",
                 true}),
    [](const auto &p) { return std::string(p.param.name); });

// A station with two access points on top: iw makes just the first virtual interface, and the
// second is a bss section in the same hostapd file, for which hostapd makes the interface itself.
TEST_F(OneRadio, RepeaterStartsTheApOfItsFirstVirtualInterface) {
    configure({{"wlan0_mode", "sta"}, {"wlan0_vifs", "wlan0.1 wlan0.2"}, {"wlan0.1_mode", "ap"},
               {"wlan0.1_ssid", "rep1"}, {"wlan0.2_mode", "ap"}, {"wlan0.2_ssid", "rep2"}});
    // The dot that ends the prefix keeps the station's own wlan0 out of the result.
    EXPECT_EQ(starting(iw, "iw phy0 interface add wlan0."),
              std::vector<std::string>{"iw phy0 interface add wlan0.1 type managed"});
    std::string conf = slurp("/tmp/wlan0_hostap.conf");
    // With a newline on both sides the search takes only a whole line, not a longer name such as
    // wlan0.10.
    EXPECT_NE(conf.find("\ninterface=wlan0.1\n"), std::string::npos) << conf;
    EXPECT_LT(conf.find("\ninterface=wlan0.1\n"), conf.find("\nbss=wlan0.2\n"));
    EXPECT_EQ(hostapd.size(), 1u);
    // The link to the access point's hostapd (-H /var/run/hostapd/wlan0.1) is
    // left out here: Debian's supplicant has none (the daemon table).
    EXPECT_EQ(supplicant, std::vector<std::string>{kSta + "-B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"});
    std::vector<std::string> asked{"wpa_supplicant", "-B", "-Dnl80211", "-iwlan0", "-H", "/var/run/hostapd/wlan0.1",
                                   "-c", "/tmp/wlan0_wpa_supplicant.conf"};
    std::string exec;
    // The option -H and its value go, so 8 arguments become 6.
    EXPECT_EQ(adapt_daemon_argv(asked, &exec).size(), asked.size() - 2);
}

TEST_F(OneRadio, DisabledRadioOnlyGetsItsMarker) {
    configure({{"wlan0_net_mode", "disabled"}});
    // The prefix stops before the name, so an interface of any name or type on phy0 would fail
    // this.
    EXPECT_TRUE(starting(iw, "iw phy0 interface add").empty());
    EXPECT_TRUE(hostapd.empty());
    EXPECT_TRUE(supplicant.empty());
    EXPECT_TRUE(exists("/tmp/wlan0_configured"));
}

TEST_F(OneRadio, UnknownModeLeavesTheRadioDown) {
    configure({{"wlan0_mode", "bogus"}});
    EXPECT_TRUE(starting(iw, "iw phy0 interface add").empty());
    EXPECT_TRUE(hostapd.empty());
    // Other log lines may be present; one that names the key is enough.
    bool logged = false;
    for (const auto &l : log_lines()) logged = logged || l.find("wlan0_mode") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A WPA passphrase has 8 to 63 characters and "short" has 5. The refusal has to leave no config
// file behind as well as no running daemon.
TEST_F(OneRadio, AnApThatCannotBeWrittenStartsNoHostapd) {
    configure({{"wlan0_mode", "ap"}, {"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "short"}});
    EXPECT_TRUE(hostapd.empty()) << ::testing::PrintToString(hostapd);
    EXPECT_FALSE(exists("/tmp/wlan0_hostap.conf"));
}

TEST_F(OneRadio, TwoRadiosHighestFirstBetweenTwoDomainSettings) {
    put("/sys/class/ieee80211/phy1/index", "1\n");
    put("/sys/class/ieee80211/phy1/macaddress", "02:00:00:00:01:00\n");
    // SetUp has keys for wlan0 only, so the second radio brings its own network. wlan0 has no
    // power set and wlan1 has 20, which lets the checks below tell the two apart.
    configure({{"wlan0_regdomain", "GERMANY"}, {"wlan1_ssid", "net1"}, {"wlan1_channel", "2412"},
               {"wlan1_akm", "disabled"}, {"wlan1_net_mode", "ng-only"}, {"wlan1_txpwrdbm", "20"}});
    std::vector<std::string> order;
    // Picks the domain settings and the interface commands of both radios out of the recording
    // without changing their order.
    for (const auto &c : iw)
        if (c.rfind("iw reg set", 0) == 0 || c.find(" interface add wlan") != std::string::npos) order.push_back(c);
    // GERMANY becomes DE. A domain setting is 00 followed by the country, and it is made once
    // before the first interface and once after the last.
    EXPECT_EQ(order, (std::vector<std::string>{"iw reg set 00", "iw reg set DE", "iw phy1 interface add wlan1 type managed",
                                               "iw phy0 interface add wlan0 type managed", "iw reg set 00",
                                               "iw reg set DE"}));
    EXPECT_TRUE(has(iw, "iw phy phy0 set txpower fixed 1600"));
    EXPECT_TRUE(has(iw, "iw phy phy1 set txpower fixed 2000"));
    // One process per radio, whereas access points on the same radio share one.
    EXPECT_EQ(hostapd.size(), 2u);
    EXPECT_TRUE(exists("/tmp/wlan0_configured"));
    EXPECT_TRUE(exists("/tmp/wlan1_configured"));
}
