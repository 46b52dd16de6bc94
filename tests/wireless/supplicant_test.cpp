// The supplicant files of client interfaces, judged by Debian's
// wpa_supplicant itself: every file the writer makes must parse.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "support/testing.h"
#include "wireless/sta.h"

using namespace testing_support;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Writes in list order, so of two entries with the same key the later one wins. The settings stay
// in nvram for the calls that follow until they are overwritten or cleared.
void set(const Keys &keys) {
    for (const auto &[k, v] : keys) nvram_set(k.c_str(), v.c_str());
}

std::string conf_of(const Keys &keys, int adhoc = 0, bool ax = false, bool wext = false, const char *ssid = nullptr) {
    set(keys);
    // The radio is filled in by hand, so ax can be tried without any such hardware.
    sta_radio radio;
    radio.ax = ax;
    auto c = supplicant_conf("wlan0", adhoc, wext, ssid, radio);
    return c ? c->text : std::string("<none>");
}

// What wpa_supplicant says of a file, with the lines only the firmware's
// build knows taken out: "" when it parsed.
// What wpa_supplicant says of a file, with only the lines of the table of
// firmware options it refuses taken out: "" when it parsed.
std::string parse_error(const std::string &text) {
    put("/tmp/check.conf", supplicant_strip(text, supplicant_unsupported_options()), 0600);
    // The interface does not exist, so the program reads the file and then gives up instead of
    // staying up; the timeout bounds it in case it does not. Its exit status says nothing about
    // the file for the same reason, which is why only the text is judged.
    Result r = run({"timeout", "5", "/usr/sbin/wpa_supplicant", "-c", "/tmp/check.conf", "-i", "nosuchif0", "-D", "nl80211"});
    std::string all = r.out + r.err;
    // Either wording counts as a failure, and the full output is returned so that the test shows
    // the rejected line.
    if (all.find("Failed to read or parse") != std::string::npos || all.find("Line ") != std::string::npos) return all;
    return "";
}

// The base for the variants below: WPA2 with AES and a 13-character passphrase, on a 20 MHz
// channel.
const Keys k_psk2 = {{"wlan0_akm", "psk2"},      {"wlan0_net_mode", "ng-only"}, {"wlan0_channelbw", "20"},
                     {"wlan0_ssid", "home"},     {"wlan0_crypto", "aes"},       {"wlan0_wpa_psk", "correct horse"}};

// The daemon starts the stub saw (not the option probes of the writer).
std::vector<std::string> starts() {
    // The recording grows over a whole test, so the result holds the starts of earlier calls too
    // and a test has to count them in.
    std::vector<std::string> out;
    for (const auto &c : stub_calls("wpa_supplicant"))
        if (c.find("nosuchif0") == std::string::npos) out.push_back(c);
    return out;
}

}  // namespace

// Compares the complete text, including the space after WPA-PSK, so any change in the order or
// format of the lines shows up here first.
TEST(SupplicantConf, Wpa2PersonalStationIsExactlyTheseLines) {
    std::string c = conf_of(k_psk2);
    EXPECT_EQ(c,
              "ap_scan=1\nctrl_interface=/var/run/wpa_supplicant\nfast_reauth=1\neapol_version=1\nnetwork={\n"
              "\tdisable_vht=1\n\tsmps=0\n\tdisable_ht40=1\n\tssid=\"home\"\n\tscan_ssid=1\n\tkey_mgmt=WPA-PSK \n"
              "\tpairwise=CCMP\n\tgroup=CCMP TKIP\n\tproto=RSN\n\tpsk=\"correct horse\"\n}\n");
    // The writer also leaves marks in nvram for the suite and the cipher it chose. Neither key is
    // in k_psk2, so they can only come from the call above.
    EXPECT_STREQ(nvram_safe_get("wlan0_psk2"), "1");
    EXPECT_STREQ(nvram_safe_get("wlan0_ccmp"), "1");
    EXPECT_EQ(parse_error(c), "");
}

// One row per variant: the lines it must hold and must not hold; each file
// must also parse.
TEST(SupplicantConf, VariantsHoldTheirLinesAndParse) {
    // keys are added to k_psk2. has and lacks are plain substrings, so an entry with a tab in
    // front and a newline behind pins a whole line.
    struct Case {
        const char *name;
        Keys keys;
        int adhoc;
        bool ax;
        std::vector<std::string> has, lacks;
    };
    // A key of 64 hex digits is the raw key and is written without quotes, since quotes would make
    // it a passphrase. The newline SSID becomes 610a7d0a and so on, which keeps its text from
    // adding lines of its own. In the first WEP row only wlan0_key2 is set and no default is
    // chosen: the file counts from 0, so it becomes wep_key1 with index 1. A background scan
    // interval of 0 falls back to 30.
    const std::vector<Case> cases = {
        {"ax radio: HE off twice", {}, 0, true, {"\tdisable_vht=1\n\tdisable_he=1\n\tdisable_he=1\n"}, {}},
        {"raw key written bare",
         {{"wlan0_wpa_psk", std::string(64, 'a')}}, 0, false, {"\tpsk=" + std::string(64, 'a') + "\n"}, {"psk=\""}},
        {"wpa and wpa2", {{"wlan0_akm", "psk psk2"}}, 0, false, {"\tproto=WPA RSN\n"}, {}},
        {"bssid with a space", {{"wlan0_bssid", "00:11:22:33:44:55 "}}, 0, false, {"\tbssid=00:11:22:33:44:55\n"}, {}},
        {"zero bssid", {{"wlan0_bssid", "00:00:00:00:00:00"}}, 0, false, {}, {"bssid="}},
        {"bgscan learn defaults",
         {{"wlan0_bgscan_mode", "learn"}, {"wlan0_bgscan_short_int", "0"}},
         0, false, {"\tbgscan=\"learn:30:-45:300:/tmp/wlan0_bgscan.db\"\n"}, {}},
        {"ad hoc cell",
         {{"wlan0_channel", "2412"}, {"wlan0_cellid", "02:11:22:33:44:55"}},
         1, false, {"ap_scan=2\n", "\tmode=1\n", "\tfixed_freq=1\n\tfrequency=2412\n", "\tbssid=02:11:22:33:44:55\n"},
         {"scan_ssid"}},
        {"mesh is SAE", {{"wlan0_mode", "mesh"}, {"wlan0_channel", "2412"}}, 0, false,
         {"\tmode=5\n\tmesh_fwding=1\n", "\tkey_mgmt=SAE\n", "\tnoscan=1\n", "\tgroup=CCMP\n", "\tieee80211w=2\n"},
         {"ap_scan", "WPA-PSK"}},
        {"wpa3 personal", {{"wlan0_akm", "psk3"}}, 0, false, {"\tkey_mgmt=SAE\n", "\tsae_password=\"correct horse\"\n"}, {}},
        {"ssid with a newline goes as hex",
         {{"wlan0_ssid", "a\n}\nload_dynamic_eap=/x.so"}}, 0, false, {"\tssid=610a7d0a"}, {"load_dynamic_eap="}},
        {"open", {{"wlan0_akm", "disabled"}}, 0, false, {"\tkey_mgmt=NONE\n"}, {"psk"}},
        {"wep ascii key quoted, missing default key",
         {{"wlan0_akm", "wep"}, {"wlan0_key2", "abcde"}}, 0, false,
         {"wep_key1=\"abcde\"\n", "wep_tx_keyidx=1\n", "auth_alg=OPEN\n"}, {"wep_key0", "=-1"}},
        {"wep hex key", {{"wlan0_akm", "wep"}, {"wlan0_key1", "0123456789"}, {"wlan0_key", "1"}}, 0, false,
         {"wep_key0=0123456789\n", "wep_tx_keyidx=0\n"}, {}},
        {"supplicantext appended", {{"wlan0_supplicantext", "# mine\n"}}, 0, false, {"}\n# mine\n"}, {}},
    };
    for (const Case &c : cases) {
        // Without this, keys of one case such as the mesh mode would carry over into the next.
        nvram_clear();
        Keys keys = k_psk2;
        // The case's keys go last, because set() lets the later entry win over the base.
        keys.insert(keys.end(), c.keys.begin(), c.keys.end());
        std::string text = conf_of(keys, c.adhoc, c.ax);
        for (const auto &h : c.has) EXPECT_NE(text.find(h), std::string::npos) << c.name << ": " << h << "\n" << text;
        for (const auto &l : c.lacks) EXPECT_EQ(text.find(l), std::string::npos) << c.name << ": " << l << "\n" << text;
        // Searches again from just behind the first block, so a second one fails, for instance one
        // that a setting has brought in through a newline.
        EXPECT_EQ(text.find("network={", text.find("network={") + 1), std::string::npos) << c.name;
        EXPECT_EQ(parse_error(text), "") << c.name << "\n" << text;
    }
}

// The setting names peap first, but the file must have TLS first. A method that lacks what it
// needs drops out alone, and the writer gives up only when none is left.
TEST(SupplicantConf, EapBlocksTlsFirstCaRequiredKeyManagementNeverEmpty) {
    set({{"wlan0_akm", "peap tls"}, {"wlan0_ssid", "corp"}, {"wlan0_peap8021xuser", "bob"},
         {"wlan0_peap8021xpasswd", "pa\"ss"}, {"wlan0_peap8021xca", "CA"}, {"wlan0_tls8021xuser", "bob"},
         {"wlan0_tls8021xca", "CA"}, {"wlan0_tls8021xpem", "PEM"}, {"wlan0_tls8021xprv", "KEY"}});
    auto c = supplicant_conf("wlan0", 0, false, nullptr, sta_radio{});
    ASSERT_TRUE(c);
    size_t tls = c->text.find("eap=TLS"), peap = c->text.find("eap=PEAP");
    ASSERT_NE(tls, std::string::npos);
    ASSERT_NE(peap, std::string::npos);
    EXPECT_LT(tls, peap);
    // The key management list is collected from the methods, so both an empty line and the exact
    // value are checked.
    EXPECT_EQ(c->text.find("\tkey_mgmt=\n"), std::string::npos) << c->text;
    EXPECT_NE(c->text.find("\tkey_mgmt=WPA-EAP IEEE8021X \n"), std::string::npos);
    // A quote in the password goes as hex rather than closing the value.
    EXPECT_NE(c->text.find("\tpassword=7061227373\n"), std::string::npos) << c->text;
    EXPECT_EQ(parse_error(c->text), "") << c->text;

    // Without its CA, the PEAP block is left out (the server could not be
    // checked); TLS alone stays.
    nvram_set("wlan0_peap8021xca", "");
    // The same settings with one key emptied: the CA is the only difference from the file above.
    c = supplicant_conf("wlan0", 0, false, nullptr, sta_radio{});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text.find("eap=PEAP"), std::string::npos);
    nvram_set("wlan0_akm", "peap");
    // PEAP is the only method now and has no CA, so there is no block to write and the result is
    // empty.
    EXPECT_FALSE(supplicant_conf("wlan0", 0, false, nullptr, sta_radio{}));
}

TEST(SupplicantFile, SecretsOwnerOnlyAndNoStaleFileAfterABadSetting) {
    // The directory is made too open beforehand, so the mode check below shows that the writer
    // tightens one that already exists and not just one it makes itself.
    mkdir("/tmp/wlan0", 0755);
    set({{"wlan0_akm", "tls"}, {"wlan0_ssid", "corp"}, {"wlan0_tls8021xca", "CA"}, {"wlan0_tls8021xpem", "PEM"},
         {"wlan0_tls8021xprv", "KEY"}});
    ASSERT_TRUE(write_supplicant_file("wlan0", 0, false, nullptr));
    EXPECT_EQ(mode_of("/tmp/wlan0"), 0700);
    for (const char *f : {"/tmp/wlan0/ca.pem", "/tmp/wlan0/user.pem", "/tmp/wlan0/user.prv",
                          "/tmp/wlan0_wpa_supplicant.conf"})
        EXPECT_EQ(mode_of(f), 0600) << f;
    // The key reaches the file unchanged, with no newline added.
    EXPECT_EQ(slurp("/tmp/wlan0/user.prv"), "KEY");

    // The file on disk is one this supplicant starts on, unfiltered.
    set({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse"}, {"wlan0_net_mode", "ng-only"}, {"wlan0_mode", "mesh"}});
    ASSERT_TRUE(write_supplicant_file("wlan0", 0, false, nullptr));
    std::string disk = slurp("/tmp/wlan0_wpa_supplicant.conf");
    EXPECT_NE(disk.find("\tmode=5\n"), std::string::npos) << disk;
    Result p = run({"timeout", "5", "/usr/sbin/wpa_supplicant", "-c", "/tmp/wlan0_wpa_supplicant.conf", "-i", "nosuchif0", "-D", "nl80211"});
    // Reads the file from disk as it is, whereas parse_error() strips the refused options first.
    // The writer has to have done that already.
    EXPECT_EQ((p.out + p.err).find("Failed to read or parse"), std::string::npos) << p.out << p.err << disk;
    // Debian's supplicant refuses these firmware options, and only options of the table are ever left out.
    auto refused = supplicant_unsupported_options();
    // This is why the text from supplicant_conf() can hold smps=0 while the file on disk must not.
    EXPECT_NE(std::find(refused.begin(), refused.end(), "smps"), refused.end());
    // Option names are compared whole, so smpsx stays although it begins with smps. Blank lines
    // and comments pass through.
    EXPECT_EQ(supplicant_strip("\tsmps=0\n\tsmpsx=1\n\n#x\n", {"smps"}), "\tsmpsx=1\n\n#x\n");
    // Back to a station, because the mesh setting from above would otherwise still be in force for
    // the passphrase checks.
    nvram_set("wlan0_mode", "sta");

    // A passphrase the supplicant would refuse: no file at all, a log line.
    set({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "short"}});
    // The mesh file from above is still on disk at this point, so its absence afterwards shows
    // that a refusal deletes the old file.
    EXPECT_FALSE(write_supplicant_file("wlan0", 0, false, nullptr));
    EXPECT_FALSE(exists("/tmp/wlan0_wpa_supplicant.conf"));
    bool logged = false;
    // The log has to name the setting at fault, so that a user can tell which one to change.
    for (const auto &l : log_lines()) logged |= l.find("wlan0_wpa_psk") != std::string::npos;
    EXPECT_TRUE(logged);
    // Quotes alone are fine; a quote before a '#' cannot be written.
    set({{"wlan0_wpa_psk", "ab\"cdefgh#"}});
    // This passphrase has 10 characters, so its length is fine and the refusal comes from the
    // characters alone.
    EXPECT_FALSE(write_supplicant_file("wlan0", 0, false, nullptr));
    set({{"wlan0_wpa_psk", "ab\"cdefgh"}});
    ASSERT_TRUE(write_supplicant_file("wlan0", 0, false, nullptr));
    // The same passphrase without the '#' has 9 characters and is accepted. Parsing it shows that
    // the quote inside does not end the value early.
    EXPECT_EQ(parse_error(slurp("/tmp/wlan0_wpa_supplicant.conf")), "");
    // An unknown suite: nothing for the station either.
    set({{"wlan0_akm", "owe"}});
    EXPECT_FALSE(write_supplicant_file("wlan0", 0, false, nullptr));
}

TEST(SupplicantService, WextStartArgvBridgeUsageAndBadNames) {
    // The stub lies beside the real program that /sbin/service links to, so the link is followed
    // first. copy_file throws if the target already exists.
    std::filesystem::copy_file(std::filesystem::read_symlink("/sbin/service").parent_path() / "stub",
                               "/usr/local/sbin/wpa_supplicant");
    std::filesystem::copy_file(std::filesystem::read_symlink("/sbin/service").parent_path() / "stub",
                               "/usr/local/sbin/iwpriv");
    set({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "correct horse"}, {"wlan0_ssid", "stored"}});
    // The SSID given on the command line takes the place of the stored one, which is set to a
    // different word so that the two can be told apart.
    Result r = service({"supplicant", "main", "wlan0", "myssid"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = starts();
    ASSERT_EQ(calls.size(), 1u);
    // Started through this service the driver is wext.
    EXPECT_EQ(calls[0], "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dwext -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf");
    std::string c = slurp("/tmp/wlan0_wpa_supplicant.conf");
    EXPECT_NE(c.find("\tssid=\"myssid\"\n"), std::string::npos) << c;
    // A wext start must not get the width options that the nl80211 files carry.
    EXPECT_EQ(c.find("disable_vht"), std::string::npos);
    EXPECT_EQ(parse_error(c), "") << c;

    // The daemon's status is the result.
    put("/.sandbox/stubs/wpa_supplicant.status", "3");
    // The stub exits with 3 as told by the status file, and the service passes that on. This start
    // is recorded too and counts in the checks below.
    EXPECT_EQ(service({"supplicant", "main", "wlan0"}).status, 3);
    // Left in place, the file would make the next start fail as well.
    unlink("/.sandbox/stubs/wpa_supplicant.status");

    // A WDS station port joins the bridge it is a port of.
    set({{"wlan0_mode", "wdssta"}, {"wlan0_bridged", "1"}, {"lan_ifname", "br7"}, {"wlan0_wpa_debug", "2"}});
    EXPECT_EQ(service({"supplicant", "main", "wlan0"}).status, 0);
    calls = starts();
    // The start with the SSID, the one that returned 3 and the one just made. ASSERT guards the
    // index below.
    ASSERT_EQ(calls.size(), 3u) << testing::PrintToString(calls);
    // The bridge name comes from lan_ifname and not from a fixed br0, and debug level 2 adds the
    // letters dds.
    EXPECT_EQ(calls[2], "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br7 -Bdds -Dwext -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf");

    r = service({"supplicant", "main"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
    // The name becomes part of file paths, so one with slashes has to be refused before anything
    // is written. The two checks look in the place it would lead to.
    r = service({"supplicant", "main", "../../x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists("/tmp/../../x_wpa_supplicant.conf"));
    EXPECT_FALSE(exists("/x_wpa_supplicant.conf"));
    // Nothing started: a non-zero exit with a message.
    set({{"wlan0_wpa_psk", "short"}});
    r = service({"supplicant", "main", "wlan0"});
    EXPECT_NE(r.status, 0);
    // The count is still 3, so the refused passphrase kept the daemon from being run at all, and
    // the status above is the service's own.
    EXPECT_EQ(starts().size(), 3u);
}
