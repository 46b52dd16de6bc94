// The router's access points on mac80211_hwsim radios, joined by a real
// station: Debian's wpa_supplicant on the second radio, moved into a
// namespace of its own ("sta"), associates, takes a lease from the router's
// dnsmasq and pings the router through the LAN bridge.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <algorithm>

#include "vm/vmtest.h"
#include "wireless/wifi_internal.h"

using testing_support::Result;
using testing_support::run;
using testing_support::service;
using testing_support::slurp;
using namespace vmtest;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Takes argv by value so that the prefix can go in front: in_sta({"iw", "dev"}) runs `ip netns
// exec sta iw dev`. The result comes back unchecked, so a caller that needs success has to look at
// the status itself.
Result in_sta(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", "sta"});
    return run(argv);
}

// Two radios: phy0 stays with the router, phy1 goes to the station.
void radios() {
    // Each step first asks whether its result is already there, so this can run again before every
    // test on the same kernel. The order is needed: the module makes the radios, and the namespace
    // has to exist before a radio can move into it.
    if (!module_loaded("mac80211_hwsim")) must({"modprobe", "mac80211_hwsim", "radios=2"});
    // `ip netns pids` fails for a namespace that does not exist, so a non-zero status here means
    // it has to be added.
    if (run({"ip", "netns", "pids", "sta"}).status != 0) must({"ip", "netns", "add", "sta"});
    // A wireless interface changes namespace only together with its phy, hence `iw phy` and not
    // `ip link`. After the move wlan1 is visible inside "sta", so the next call skips this.
    if (in_sta({"iw", "dev", "wlan1", "info"}).status != 0) must({"iw", "phy", "phy1", "set", "netns", "name", "sta"});
    in_sta({"ip", "link", "set", "lo", "up"});
}

// The base configuration for the tests here. wlan0_akm is left out on purpose of the caller: each
// test that starts the wireless stores it with whatever else differs. wlan1 is disabled for the
// router because the station uses that radio.
Keys router_keys() {
    return {{"lan_ifname", "br0"},        {"lan_ifnames", ""},
            {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
            {"lan_proto", "dhcp"},         {"dhcp_start", "192.168.1.100"},
            {"dhcp_num", "50"},            {"dhcp_lease", "1440"},
            {"dnsmasq_enable", "1"},       {"dns_dnsmasq", "1"},
            {"lan_stp", "0"},              {"wan_proto", "disabled"},
            {"wlan0_mode", "ap"},          {"wlan0_net_mode", "ng-only"},
            {"wlan0_channel", "2412"},     {"wlan0_ssid", "tarvix-home"},
            {"wlan0_bridged", "1"},        {"wlan0_ccmp", "1"},
            {"wlan0_hwaddr", "00:11:22:33:44:55"}, {"wlan1_net_mode", "disabled"},
            {"wlan0_regdomain", "UNITED_STATES"}};
}

// A network namespace does not separate processes, so the plain kill reaches the wpa_supplicant
// that runs inside "sta". With no pid file content there is nothing to signal, and the call is
// harmless when no station runs.
void stop_station() {
    std::string pid = slurp("/tmp/sta.pid");
    // Cuts the pid at the line end; without a newline find gives npos and substr keeps the whole
    // text.
    if (!pid.empty()) run({"kill", pid.substr(0, pid.find('\n'))});
    // The signal only asks the process to end. Up to 40 x 50 ms = 2 s are given to it, so that a
    // new wpa_supplicant does not meet the old one on wlan1 or on the control socket.
    for (int i = 0; i < 40 && in_sta({"pgrep", "-x", "wpa_supplicant"}).status == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Goes last, so that a later stop does not signal a pid the kernel has since given to another
    // process.
    unlink("/tmp/sta.pid");
}

// Starts the station with one network block; the state it reaches within
// `seconds` (COMPLETED when it associated).
std::string station(const std::string &network, int seconds = 20) {
    // The previous station has to be gone first, or its association could be taken for the result
    // of the new network block.
    stop_station();
    // The closing brace follows `network` directly, so the caller's block must end in a newline.
    // The file may hold a passphrase, hence mode 0600.
    testing_support::put("/tmp/sta.conf", "ctrl_interface=/tmp/sta-ctl\nnetwork={\n" + network + "}\n", 0600);
    // -B puts the process in the background, so a zero status says that it started, not that it
    // associated. The loop below finds out the latter.
    Result r = in_sta({"wpa_supplicant", "-B", "-Dnl80211", "-iwlan1", "-c", "/tmp/sta.conf", "-P", "/tmp/sta.pid"});
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    std::string state;
    // Five rounds of 200 ms make a second: the default 20 gives 100 rounds, 6 gives 30. The time
    // wpa_cli itself takes comes on top, so the wait is a lower bound.
    for (int i = 0; i < seconds * 5; ++i) {
        std::string out = in_sta({"wpa_cli", "-p", "/tmp/sta-ctl", "-i", "wlan1", "status"}).out;
        auto at = out.find("wpa_state=");
        // The 10 is the length of "wpa_state=". For "wpa_state=SCANNING\n" at the start of the
        // output, at is 0 and the newline is at 18, so 18 - 0 - 10 = 8 characters are taken:
        // "SCANNING". The search for the newline starts at `at`, so earlier lines do not matter.
        state = at == std::string::npos ? "" : out.substr(at + 10, out.find('\n', at) - at - 10);
        if (state == "COMPLETED") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // After a timeout this is the last state read, or "" if wpa_cli gave none, so a test for
    // failure compares with "COMPLETED" and not with one particular state.
    return state;
}

// Names come in the order in which ip lists them and are not sorted here; callers that compare the
// whole list depend on that order.
std::vector<std::string> ports_of(const std::string &bridge) {
    std::vector<std::string> out;
    for (const auto &l : json::parse(run({"ip", "-j", "link", "show", "master", bridge}).out).items)
        out.push_back(l["ifname"].str());
    return out;
}

// What the wireless start leaves: hostapd processes, our interfaces, ports.
std::string wifi_state() {
    // The comparison turns pgrep's output into 1 or 0: hostapd=1 means at least one process, not
    // exactly one.
    std::string s = "hostapd=" + std::to_string(run({"pgrep", "-x", "hostapd"}).out.size() > 0) + " links=";
    // Matching on the prefix takes in the further BSS wlan0.1 as well as wlan0. Every name is
    // followed by a comma, the last one too, which the expected strings in the tests have to
    // repeat.
    for (const auto &l : links())
        if (l.rfind("wlan0", 0) == 0) s += l + ",";
    s += " br0=";
    for (const auto &p : ports_of("br0")) s += p + ",";
    return s;
}

}  // namespace

// Keys are stored in two layers: SetUp writes the base set, then a test stores its own on top, so
// a key given in both has the test's value.
class VmWireless : public VmCase {
protected:
    void SetUp() override {
        VmCase::SetUp();
        // A skip in the base SetUp only leaves that function. Without this check the module and
        // namespace commands below would still run.
        if (IsSkipped()) return;
        radios();
        store(router_keys());
    }
    void TearDown() override {
        // gtest calls TearDown after a skipped SetUp too, so the commands that kill daemons and
        // delete namespaces need their own guard.
        if (in_vm()) {
            // Nothing in this block is checked, since a test may have started no dnsmasq, RADIUS
            // peer or extra namespace, and the commands for those then fail.
            stop_station();
            service({"deconfigurewifi", "start"});
            run({"pkill", "-x", "dnsmasq"});
            // A process keeps its network namespace alive after the name has been deleted, so the
            // peer has to end before the namespace "radius" is removed.
            run({"pkill", "-x", "radius-peer"});
            // Removing a namespace destroys the veth end inside it, and its partner on the
            // router's side goes with it, so the next test can use the same names.
            run({"ip", "netns", "delete", "radius"});
            run({"ip", "netns", "delete", "lanhost"});
            // The namespace "sta" and its radio stay for the next test. Only the addresses go, or
            // a later ping could leave from an address an earlier test had set.
            in_sta({"ip", "addr", "flush", "dev", "wlan1"});
        }
        VmCase::TearDown();
    }
};

TEST_F(VmWireless, Wpa2PersonalFromTheLanStartAStationJoinsLeasesAndPings) {
    store({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse"}});
    // No bridge is made by hand here, unlike in the tests that run configurewifi directly: br0 has
    // to come from the LAN start.
    Result lan = service({"lan", "start"});
    ASSERT_EQ(lan.status, 0) << lan.err;
    // The Part's file, owner-only; hostapd runs on it and the AP is a port.
    EXPECT_EQ(testing_support::mode_of("/tmp/wlan0_hostap.conf"), 0600);
    std::string conf = slurp("/tmp/wlan0_hostap.conf");
    // The newlines on both sides make this match a whole line, so a commented-out setting or a
    // longer passphrase would not pass.
    EXPECT_NE(conf.find("\nwpa_passphrase=correct horse\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("\nfrequency=2412\n"), std::string::npos) << conf;
    EXPECT_EQ(run({"pgrep", "-x", "hostapd"}).status, 0) << testing_support::slurp("/var/log/service.log");
    EXPECT_EQ(ip_link("wlan0")["master"].str(), "br0");
    EXPECT_EQ(ip_link("wlan0")["address"].str(), "00:11:22:33:44:55");

    // The failing attempt uses up its whole wait, as the loop ends early only on COMPLETED; hence
    // 6 seconds instead of 20.
    EXPECT_EQ(station("ssid=\"tarvix-home\"\nkey_mgmt=WPA-PSK\npsk=\"wrong horse\"\n", 6) == "COMPLETED", false);
    ASSERT_EQ(station("ssid=\"tarvix-home\"\nkey_mgmt=WPA-PSK\npsk=\"correct horse\"\n"), "COMPLETED");

    Result dns = service({"dnsmasq", "start"});
    EXPECT_EQ(dns.status, 0) << dns.err;
    // udhcpc reports on standard error.
    std::string lease = in_sta({"busybox", "udhcpc", "-i", "wlan1", "-n", "-q", "-t", "10", "-T", "1", "-s", "/bin/true"}).err;
    // udhcpc's message is matched up to the LAN's prefix, so a lease from another network fails
    // here.
    auto at = lease.find("lease of 192.168.1.");
    ASSERT_NE(at, std::string::npos) << lease;
    std::string addr = lease.substr(at + 9, lease.find(' ', at + 9) - at - 9);
    // udhcpc ran with /bin/true as its script, so nothing has put the leased address on wlan1 yet.
    // The ping needs it.
    must({"ip", "netns", "exec", "sta", "ip", "addr", "add", addr + "/24", "dev", "wlan1"});
    Result ping = in_sta({"busybox", "ping", "-c", "2", "-W", "3", "192.168.1.1"});
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
}

TEST_F(VmWireless, StopLeavesNothingAndStartStopStartIsTheSame) {
    store({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse"}, {"wlan0_vifs", "wlan0.1"},
           {"wlan0.1_ssid", "tarvix-guest"}, {"wlan0.1_akm", "disabled"}, {"wlan0.1_bridged", "1"}});
    // Only the wireless start runs in this test, not the LAN start, so the bridge its BSSes join
    // has to be made first.
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "link", "set", "br0", "up"});
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    // hostapd brings its further BSSes up once the first one is.
    std::string first;
    // The assignment inside the condition keeps the last snapshot in `first`. It serves the check
    // below after at most 50 x 100 ms of waiting, and is the reference for the second start at the
    // end.
    for (int i = 0; i < 50 && (first = wifi_state()) != "hostapd=1 links=wlan0,wlan0.1, br0=wlan0,wlan0.1,"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(first, "hostapd=1 links=wlan0,wlan0.1, br0=wlan0,wlan0.1,")
        << slurp("/tmp/wlan0_hostap.conf") << slurp("/var/log/service.log");
    // A scan needs the interface up, and no wpa_supplicant has run in this test yet to bring it
    // up.
    in_sta({"ip", "link", "set", "wlan1", "up"});
    // Both BSSes on the air, the guest under its derived BSSID.
    std::string scan;
    // One scan can miss a BSS or be refused while the radio is busy, so up to five are made until
    // the guest shows.
    for (int i = 0; i < 5 && scan.find("tarvix-guest") == std::string::npos; ++i)
        scan = in_sta({"iw", "dev", "wlan1", "scan"}).out;
    EXPECT_NE(scan.find("SSID: tarvix-home"), std::string::npos) << scan;
    EXPECT_NE(scan.find("SSID: tarvix-guest"), std::string::npos) << scan;
    // The router's wlan0_hwaddr is 00:11:22:33:44:55. The guest's address differs from it only in
    // bit 0x02 of the first octet, which marks a locally administered address.
    EXPECT_NE(scan.find("BSS 02:11:22:33:44:55"), std::string::npos) << scan;

    // The radio off takes the BSSes down, on brings them back.
    ASSERT_EQ(service({"radio_off", "start"}).status, 0);
    // The guest network is open, so no key can be the reason for failing here: the same block
    // associates once the radio is on again.
    EXPECT_EQ(station("ssid=\"tarvix-guest\"\nkey_mgmt=NONE\n", 5) == "COMPLETED", false);
    ASSERT_EQ(service({"radio_on", "start"}).status, 0);
    EXPECT_EQ(station("ssid=\"tarvix-guest\"\nkey_mgmt=NONE\n"), "COMPLETED");
    stop_station();

    ASSERT_EQ(service({"deconfigurewifi", "start"}).status, 0);
    // Both lists have to be empty: no link whose name begins with wlan0, the main interface
    // included, and no port left in br0.
    EXPECT_EQ(wifi_state(), "hostapd=0 links= br0=");
    EXPECT_FALSE(testing_support::exists("/tmp/wlan0_hostap.conf"));
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    std::string again;
    // Compares with the snapshot of the first start and not with a fixed string, so any difference
    // between the two starts shows.
    for (int i = 0; i < 50 && (again = wifi_state()) != first; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(again, first);
}

// One row of the mode tests: `keys` go over the base configuration, and `network` is passed to
// station(), so its last line needs its newline.
struct ModeCase {
    const char *name;
    Keys keys;
    std::string network;  // the station's block
};

// gtest finds this by argument lookup and prints the name in its messages instead of the bytes of
// the struct.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class VmWirelessModes : public VmWireless, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(VmWirelessModes, AStationAssociates) {
    store(GetParam().keys);
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "link", "set", "br0", "up"});
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    // Fatal, because without hostapd the station below would wait its full 20 seconds for nothing.
    ASSERT_EQ(run({"pgrep", "-x", "hostapd"}).status, 0) << slurp("/var/log/service.log");
    EXPECT_EQ(station(GetParam().network), "COMPLETED") << slurp("/tmp/wlan0_hostap.conf");
}

// The two mixed cases store the same keys and differ only in the station's key_mgmt, so both kinds
// of client are tried on one setting. The SAE blocks set ieee80211w=2 because WPA3 requires
// protected management frames. An ssid without quotes is read by wpa_supplicant as hex. The last
// argument makes the test names from `name`, which must therefore be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    VmWirelessModes, VmWirelessModes,
    ::testing::Values(
        ModeCase{"Open", {{"wlan0_akm", "disabled"}}, "ssid=\"tarvix-home\"\nkey_mgmt=NONE\n"},
        ModeCase{"Wpa3Sae",
                 {{"wlan0_akm", "psk3"}, {"wlan0_wpa_psk", "sae secret"}},
                 "ssid=\"tarvix-home\"\nkey_mgmt=SAE\nieee80211w=2\npsk=\"sae secret\"\n"},
        ModeCase{"MixedJoinedByAWpa2Station",
                 {{"wlan0_akm", "psk2 psk3"}, {"wlan0_wpa_psk", "mixed secret"}},
                 "ssid=\"tarvix-home\"\nkey_mgmt=WPA-PSK\npsk=\"mixed secret\"\n"},
        ModeCase{"MixedJoinedByAWpa3Station",
                 {{"wlan0_akm", "psk2 psk3"}, {"wlan0_wpa_psk", "mixed secret"}},
                 "ssid=\"tarvix-home\"\nkey_mgmt=SAE\nieee80211w=2\npsk=\"mixed secret\"\n"},
        ModeCase{"SsidWithANewlineGoesAsHex",
                 {{"wlan0_ssid", "two\nlines"}, {"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse"}},
                 "ssid=74776f0a6c696e6573\nkey_mgmt=WPA-PSK\npsk=\"correct horse\"\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// The supervision services against the router's access point with a real
// station on it: a dead hostapd is started again alone (the other daemons
// keep their pids) and the station comes back; a forced restart leaves one
// hostapd; the if-needed walk leaves running daemons alone.
TEST_F(VmWirelessModes, SupervisionBringsBackTheAccessPointAlone) {
    // This is a TEST_F on the parameterized fixture: it runs once, outside the table of modes, and
    // must not call GetParam.
    store({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse"}});
    must({"ip", "link", "add", "br0", "type", "bridge"});
    // dnsmasq is started here without the LAN start, so the bridge gets the router's LAN address
    // by hand.
    must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
    must({"ip", "link", "set", "br0", "up"});
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    ASSERT_EQ(service({"dnsmasq", "start"}).status, 0);
    const std::string network = "ssid=\"tarvix-home\"\nkey_mgmt=WPA-PSK\npsk=\"correct horse\"\n";
    ASSERT_EQ(station(network), "COMPLETED") << slurp("/var/log/service.log");
    // hostapd writes its pid file once in the background: the pid in it
    // when it is there and not `old` (up to 5 s), else what it holds.
    auto pid_file = [](const std::string &old = "") {
        std::string t;
        for (int i = 0; i < 50; ++i) {
            t = slurp("/var/run/wlan0_hostapd.pid");
            t = t.substr(0, t.find('\n'));
            // With the default empty `old` any pid ends the wait. With a dead daemon's pid, a file
            // that still holds it is read again.
            if (!t.empty() && t != old) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // When the wait runs out this may still be the old pid or nothing, so callers have to
        // compare the result themselves.
        return t;
    };
    // Joins dnsmasq's pids and the station's pid into one string; if it is equal before and after,
    // neither was started anew.
    auto others = [] { return run({"pgrep", "-x", "dnsmasq"}).out + "/" + slurp("/tmp/sta.pid"); };
    // wlan1 is not visible in the router's namespace. `ip netns exec` mounts a /sys that belongs
    // to "sta", so the path works there.
    std::string mac = in_sta({"cat", "/sys/class/net/wlan1/address"}).out;
    mac = mac.substr(0, mac.find('\n'));
    auto associated_to_router = [&] {
        // The station is in the table of the hostapd that runs now.
        for (int i = 0; i < 100; ++i) {
            // Right after a restart the control socket may not answer yet; the output then lacks
            // the address and the loop goes on, for 100 rounds of 200 ms or about 20 s.
            std::string all = run({"hostapd_cli", "-p", "/var/run/hostapd", "-i", "wlan0", "all_sta"}).out;
            // The check for an empty address matters, since find("") succeeds on any text and
            // would report a station that is not there.
            if (!mac.empty() && all.find(mac) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    };
    auto logged = [](const std::string &what) {
        for (const auto &l : testing_support::log_lines())
            if (l.find(what) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(associated_to_router());
    const std::string first = pid_file(), before = others();
    ASSERT_FALSE(first.empty());

    // All alive: neither walk does anything.
    testing_support::clear_log();
    // The log was cleared just before, so the search for "restart" below sees only what these two
    // walks write.
    EXPECT_EQ(service({"checkhostapd", "start"}).status, 0);
    EXPECT_EQ(service({"restarthostapd_ifneeded", "start"}).status, 0);
    EXPECT_EQ(pid_file(), first);
    EXPECT_FALSE(logged("restart")) << slurp("/var/log/service.log");

    // Dead: only hostapd comes back, on the same file, and the station with it.
    must({"kill", "-9", first});
    // `kill -0` sends nothing and only tells whether the process exists. Waiting for its end keeps
    // the check below from finding a hostapd that is still dying.
    for (int i = 0; i < 50 && run({"kill", "-0", first}).status == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service({"checkhostapd", "start"}).status, 0);
    EXPECT_TRUE(logged("daemon on wlan0 with pid " + first + " died, restarting....")) << slurp("/var/log/service.log");
    // Passing the dead pid makes the helper wait until the new daemon has written its own.
    std::string second = pid_file(first);
    EXPECT_NE(second, first);
    // Shows that the pid in the file belongs to a running hostapd and is not just a different
    // number.
    EXPECT_EQ(slurp("/proc/" + second + "/comm"), "hostapd\n");
    EXPECT_EQ(others(), before);
    EXPECT_TRUE(associated_to_router()) << slurp("/var/log/service.log");

    // Forced: killed and started again, one hostapd afterwards.
    testing_support::clear_log();
    EXPECT_EQ(service({"restarthostapd", "start"}).status, 0);
    EXPECT_TRUE(logged("daemon on wlan0 with pid " + second + " is forced to be restarted....")) << slurp("/var/log/service.log");
    std::string third = pid_file(second);
    EXPECT_NE(third, second);
    // pgrep prints one pid per line, so equality with the third pid and one newline proves that a
    // single hostapd runs.
    EXPECT_EQ(run({"pgrep", "-x", "hostapd"}).out, third + "\n");
    EXPECT_EQ(others(), before);
    EXPECT_TRUE(associated_to_router());
}

// WPA2 enterprise: the access point asks a RADIUS peer in a namespace of its
// own (hostapd's EAP server under another name, so the router's hostapd
// stop leaves it alone); the station signs in with PEAP/MSCHAPv2.
TEST_F(VmWireless, Wpa2EnterpriseWithPeapAgainstARadiusPeer) {
    must({"ip", "netns", "add", "radius"});
    must({"ip", "link", "add", "radr", "type", "veth", "peer", "name", "radp"});
    // Moving an interface to another namespace takes it down and drops its addresses, so radp gets
    // both only after the move.
    must({"ip", "link", "set", "radp", "netns", "radius"});
    must({"ip", "addr", "add", "10.9.9.1/30", "dev", "radr"});
    must({"ip", "link", "set", "radr", "up"});
    must({"ip", "netns", "exec", "radius", "ip", "addr", "add", "10.9.9.2/30", "dev", "radp"});
    must({"ip", "netns", "exec", "radius", "ip", "link", "set", "radp", "up"});
    must({"mkdir", "-p", "/tmp/radius"});
    must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          "/tmp/radius/server.key", "-out", "/tmp/radius/server.pem", "-days", "2", "-subj", "/CN=radius"});
    // Address and secret have to agree with wlan0_local_ip and wlan0_radius_key below, or the peer
    // does not answer the access point.
    testing_support::put("/tmp/radius/clients", "10.9.9.1/32 rad secret\n", 0600);
    // The first line offers PEAP to any outer identity. The [2] limits alice's entry to the second
    // phase, inside the tunnel.
    testing_support::put("/tmp/radius/users", "* PEAP\n\"alice\" MSCHAPV2 \"wonderland\" [2]\n", 0600);
    // With driver=none hostapd drives no radio and serves only as the RADIUS and EAP server.
    testing_support::put("/tmp/radius/peer.conf",
                         "driver=none\nradius_server_clients=/tmp/radius/clients\nradius_server_auth_port=1812\n"
                         "eap_server=1\neap_user_file=/tmp/radius/users\nserver_cert=/tmp/radius/server.pem\n"
                         "private_key=/tmp/radius/server.key\n",
                         0600);
    // TearDown finds the peer by this file name with pkill -x, so the two have to change together.
    testing_support::put("/tmp/radius/radius-peer", slurp("/usr/sbin/hostapd"), 0755);
    must({"ip", "netns", "exec", "radius", "/tmp/radius/radius-peer", "-B", "-P", "/tmp/radius/pid",
          "/tmp/radius/peer.conf"});

    store({{"wlan0_akm", "wpa2"},
           {"wlan0_local_ip", "10.9.9.1"},
           {"wlan0_radius_ipaddr", "10.9.9.2"},
           {"wlan0_radius_port", "1812"},
           {"wlan0_radius_key", "rad secret"},
           {"wlan0_acct", "0"}});
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "link", "set", "br0", "up"});
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    EXPECT_EQ(testing_support::mode_of("/tmp/wlan0_hostap.conf"), 0600);
    ASSERT_EQ(run({"pgrep", "-x", "hostapd"}).status, 0) << slurp("/var/log/service.log");
    std::string peap = "ssid=\"tarvix-home\"\nkey_mgmt=WPA-EAP\neap=PEAP\nidentity=\"alice\"\nphase2=\"auth=MSCHAPV2\"\n";
    // Both attempts share the block in `peap` and differ only in the password line, so the
    // password alone decides the outcome.
    EXPECT_NE(station(peap + "password=\"not this\"\n", 8), "COMPLETED");
    EXPECT_EQ(station(peap + "password=\"wonderland\"\n", 30), "COMPLETED") << slurp("/tmp/wlan0_hostap.conf");
}

// The second bridge and the WDS links after the radios: veth stand-ins for
// the links' interfaces, read back from the kernel.
TEST_F(VmWireless, SecondBridgeAndWdsLinks) {
    // Four links exist, wds1 to wds4. Slot 5 gets no keys at all, and slot 6 names an interface
    // that is not there.
    for (const char *n : {"wds1", "wds2", "wds3", "wds4"}) must({"ip", "link", "add", n, "type", "dummy"});
    must({"ip", "link", "add", "br0", "type", "bridge"});
    // The enable value decides where a link goes, as the checks below show: 1 gives wds1 its own
    // address, 2 puts wds2 into br1, 3 puts wds3 into br0, and 7 leaves wds4 without a bridge and
    // down.
    store({{"wlan0_akm", "disabled"},
           {"wlan0_br1_enable", "1"},
           {"wlan0_br1_ipaddr", "10.9.0.1"},
           {"wlan0_br1_netmask", "255.255.255.0"},
           {"wlan0_wds1_enable", "1"}, {"wlan0_wds1_if", "wds1"},
           {"wlan0_wds1_ipaddr", "10.8.0.1"}, {"wlan0_wds1_netmask", "255.255.255.252"},
           {"wlan0_wds2_enable", "2"}, {"wlan0_wds2_if", "wds2"},
           {"wlan0_wds3_enable", "3"}, {"wlan0_wds3_if", "wds3"},
           {"wlan0_wds4_enable", "7"}, {"wlan0_wds4_if", "wds4"},
           {"wlan0_wds6_if", "nosuch0"}});
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    json::Value br1 = ip_link("br1");
    EXPECT_EQ(br1["linkinfo"]["info_kind"].str(), "bridge");
    std::string addr = run({"ip", "-4", "-o", "addr", "show", "dev", "br1"}).out;
    EXPECT_NE(addr.find("10.9.0.1/24 brd 10.9.0.255"), std::string::npos) << addr;
    std::string w1 = run({"ip", "-4", "-o", "addr", "show", "dev", "wds1"}).out;
    EXPECT_NE(w1.find("10.8.0.1/30 brd 10.8.0.3"), std::string::npos) << w1;
    EXPECT_EQ(ip_link("wds2")["master"].str(), "br1");
    EXPECT_EQ(ip_link("wds3")["master"].str(), "br0");
    // ip leaves the "master" field out for a link that is in no bridge, so a null value is the
    // sign for that.
    EXPECT_TRUE(ip_link("wds4")["master"].is_null());
    EXPECT_EQ(ip_link("wds4")["operstate"].str(), "DOWN");
    // Absent enable keys are stored as 0, also for a slot without a link.
    EXPECT_EQ(run({"nvram", "get", "wlan0_wds5_enable"}).out, "0\n");
    bool logged = false;
    // The missing interface of slot 6 is named in the log by its key, while the start as a whole
    // still returned 0.
    for (const auto &l : testing_support::log_lines()) logged = logged || l.find("wlan0_wds6_if") != std::string::npos;
    EXPECT_TRUE(logged);
    // A second run keeps br1's ports.
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    EXPECT_EQ(ip_link("wds2")["master"].str(), "br1");
}

// What the capability layer reads from a real radio.
TEST_F(VmWireless, CapabilitiesOfAHwsimRadio) {
    // Needs phy0 to be in the router's namespace, where radios() leaves it.
    radio_caps c = parse_phy_info(must({"iw", "phy", "phy0", "info"}).out);
    EXPECT_TRUE(c.g2);
    EXPECT_TRUE(c.g5);
    EXPECT_NE(c.ht_capa, 0u);
    EXPECT_TRUE(c.ac);
    // 2412 and 2437 MHz are channels 1 and 6 of the 2.4 GHz band.
    EXPECT_NE(std::find(c.freqs.begin(), c.freqs.end(), 2412), c.freqs.end());
    EXPECT_NE(std::find(c.freqs.begin(), c.freqs.end(), 2437), c.freqs.end());
    // The HT flags we ask hostapd for are ones the radio has.
    std::string ht = mac80211_get_caps(c, true, false, false, true, 0);
    EXPECT_NE(ht.find("[SHORT-GI-20]"), std::string::npos) << ht;
}

// A guest BSS kept out of the LAN bridge: its client reaches the router's
// guest address but no LAN host, which a client of the main BSS does reach.
TEST_F(VmWireless, AnUnbridgedGuestBssIsOutOfTheLan) {
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
    must({"ip", "link", "set", "br0", "up"});
    must({"ip", "netns", "add", "lanhost"});
    must({"ip", "link", "add", "lanh", "type", "veth", "peer", "name", "lanp"});
    must({"ip", "link", "set", "lanp", "netns", "lanhost"});
    // The LAN host's link joins br0 before the wireless start, so the port list checked below has
    // to hold it next to wlan0.
    must({"ip", "link", "set", "lanh", "master", "br0"});
    must({"ip", "link", "set", "lanh", "up"});
    must({"ip", "netns", "exec", "lanhost", "ip", "addr", "add", "192.168.1.50/24", "dev", "lanp"});
    must({"ip", "netns", "exec", "lanhost", "ip", "link", "set", "lanp", "up"});
    store({{"wlan0_akm", "disabled"}, {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_ssid", "tarvix-guest"},
           {"wlan0.1_akm", "disabled"}, {"wlan0.1_bridged", "0"}, {"wlan0.1_ipaddr", "192.168.2.1"},
           {"wlan0.1_netmask", "255.255.255.0"}, {"wlan0.1_ap_isolate", "1"}});
    ASSERT_EQ(service({"configurewifi", "start"}).status, 0);
    EXPECT_EQ(ports_of("br0"), (std::vector<std::string>{"lanh", "wlan0"}));
    std::string guest = run({"ip", "-4", "-o", "addr", "show", "dev", "wlan0.1"}).out;
    EXPECT_NE(guest.find("192.168.2.1/24"), std::string::npos) << guest << slurp("/var/log/service.log");

    must({"ip", "netns", "exec", "sta", "ip", "addr", "add", "192.168.2.100/24", "dev", "wlan1"});
    must({"ip", "netns", "exec", "sta", "ip", "addr", "add", "192.168.1.77/24", "dev", "wlan1"});
    ASSERT_EQ(station("ssid=\"tarvix-guest\"\nkey_mgmt=NONE\n"), "COMPLETED");
    EXPECT_EQ(in_sta({"busybox", "ping", "-c", "2", "-W", "2", "192.168.2.1"}).status, 0);
    EXPECT_NE(in_sta({"busybox", "ping", "-c", "2", "-W", "2", "192.168.1.50"}).status, 0);
    ASSERT_EQ(station("ssid=\"tarvix-home\"\nkey_mgmt=NONE\n"), "COMPLETED");
    // The same station and address reach the LAN host from the main BSS, which shows that the host
    // was answering and that the failure above came from the guest BSS.
    EXPECT_EQ(in_sta({"busybox", "ping", "-c", "2", "-W", "3", "192.168.1.50"}).status, 0);
}
