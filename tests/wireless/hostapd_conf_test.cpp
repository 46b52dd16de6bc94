// The access points' hostapd file from a store: exact lines for a table of
// stores, every file judged by Debian's hostapd itself (only the options of
// the documented table left out), and bad values that must never make a
// broken file or an AP weaker than stored.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/nvram.h"
#include "support/testing.h"
#include "wireless/wifi_internal.h"

using namespace testing_support;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Keys are set in list order on top of what the store holds, and nothing is removed. That lets a
// test apply base_keys() first and then only its differences.
void set_keys(const Keys &keys) {
    for (auto &[k, v] : keys) nvram_set(k.c_str(), v.c_str());
}

// A 2.4 GHz 802.11n radio as mac80211_hwsim shows itself.
radio_caps hwsim_caps() {
    radio_caps c;
    // Both bands are on, so the same radio serves the 2412 cases and the 5180 ones. The freqs list
    // is left untouched here; the test about missing channels fills it.
    c.g2 = c.g5 = true;
    c.ac = true;
    // The ht_capab lines expected further down were written for this value, so the two have to
    // change together.
    c.ht_capa = 0x116e;
    c.vht_capa = 0x339071b2;
    c.uapsd = true;
    return c;
}

// The starting point of the section tests: an open, bridged access point on 2412 MHz. The BSSID
// and country checks depend on these values too, for example 00:11:22:33:44:55 for the derived
// addresses.
Keys base_keys() {
    return {{"lan_ifname", "br0"},       {"lan_ipaddr", "192.168.1.1"}, {"wlan0_net_mode", "ng-only"},
            {"wlan0_channel", "2412"},   {"wlan0_ssid", "home"},         {"wlan0_hwaddr", "00:11:22:33:44:55"},
            {"wlan0_bridged", "1"},      {"wlan0_akm", "disabled"},      {"wlan0_regdomain", "GERMANY"}};
}

std::vector<std::string> lines_of(const std::string &text) { return lines(text); }

// Whole lines are compared, so "channel=1" does not match "channel=11", and a trailing space
// counts. Tests that look for a fragment use find on the text instead.
bool has_line(const std::string &text, const std::string &line) {
    auto l = lines_of(text);
    return std::find(l.begin(), l.end(), line) != l.end();
}

// Debian's hostapd reads the file (the table's options left out, as the
// launch does): the parser names every line it refuses with "Line N:".
std::string hostapd_judges(const std::string &text) {
    std::string path = "/tmp/judge.conf";
    write_file(path.c_str(), hostapd_strip(text, hostapd_unsupported_options()), MODE_SECRET);
    // A hostapd that likes its file would keep running, so timeout ends it after five seconds. The
    // exit status is ignored, because a start can also fail for want of a radio; only the parser's
    // complaints count.
    Result r = run({"timeout", "5", "hostapd", path});
    std::string complaints;
    // An empty result means that the parser refused nothing, which is why callers compare with "".
    for (const auto &l : lines(r.out + r.err))
        if (l.rfind("Line ", 0) == 0 || l.find("errors found") != std::string::npos) complaints += l + "\n";
    return complaints;
}

// A BSS that was left out becomes a text that matches no expected line, so the test reports a
// readable mismatch where dereferencing the empty optional would be undefined.
std::string section(int primary = 1, int k = 0) {
    auto t = hostapd_section("wlan0", primary, k, hwsim_caps());
    return t ? *t : std::string("<left out>");
}

}  // namespace

TEST(HostapdFile, RadioSectionForAPlain24GHzRadio) {
    set_keys(base_keys());
    std::string t = section();
    // The fixed head, in the order the router's hostapd expects it.
    auto l = lines_of(t);
    // Stops the test before the indexes below, which go up to 38, could run past the end.
    ASSERT_GE(l.size(), 40u);
    EXPECT_EQ(l[0], "driver=nl80211");
    EXPECT_EQ(l[1], "ctrl_interface=/var/run/hostapd");
    // Pinning both ends of a run, 2 and 20 here and 21 and 35 for the queues, fixes how many lines
    // lie between them without listing them all.
    EXPECT_EQ(l[2], "wmm_ac_bk_cwmin=4");
    EXPECT_EQ(l[20], "wmm_ac_vo_acm=0");
    EXPECT_EQ(l[21], "tx_queue_data3_aifs=7");
    EXPECT_EQ(l[35], "tx_queue_data0_burst=1.5");
    // The stored wlan0_regdomain is the country name GERMANY; the file needs the two-letter code.
    EXPECT_EQ(l[36], "country_code=DE");
    EXPECT_EQ(l[37], "tx_queue_data2_burst=0");
    EXPECT_EQ(l[38], "wmm_ac_be_txop_limit=64");
    // hostapd counts rates in units of 100 kbit/s, so 10 is 1 Mbit/s and 540 is 54 Mbit/s. The
    // channel follows from the frequency: (2412 - 2407) / 5 = 1.
    for (const char *want : {"ieee80211ac=0", "ieee80211n=1", "noscan=1", "dynamic_ht40=0",
                             "ht_capab=[HT20][SHORT-GI-20][RX-STBC1]", "hw_mode=g",
                             "supported_rates=10 20 55 60 90 110 120 180 240 360 480 540", "basic_rates=55 110",
                             "channel=1", "frequency=2412", "beacon_int=100", "interface=wlan0", "ssid=home",
                             "bridge=br0", "bssid=00:11:22:33:44:55", "preamble=1", "ignore_broadcast_ssid=0",
                             "signal_strikes=3"})
        EXPECT_TRUE(has_line(t, want)) << want << "\n" << t;
    EXPECT_FALSE(has_line(t, "require_ht=1"));
    // The store's defaults for the rate sets were filled in.
    EXPECT_EQ(std::string(nvram_safe_get("wlan0_cell_density")), "0");
    // Building a section also writes to the store, so a second section built afterwards starts
    // from these values.
    EXPECT_EQ(std::string(nvram_safe_get("wlan0_legacy")), "1");
    EXPECT_EQ(hostapd_judges(t), "");
}

// One row of the table: keys go on top of base_keys(), each line in want has to be present and
// none in absent may be. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits or underscores.
struct RadioCase {
    const char *name;
    Keys keys;
    std::vector<std::string> want, absent;
};

// GoogleTest finds this overload through the argument's type and prints the row's name; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const RadioCase &c, std::ostream *os) { *os << c.name; }

class RadioSections : public ::testing::TestWithParam<RadioCase> {};

TEST_P(RadioSections, LinesAndHostapdAcceptsThem) {
    set_keys(base_keys());
    // The order matters: the row's keys have to come second to override the base ones.
    set_keys(GetParam().keys);
    std::string t = section();
    for (const auto &w : GetParam().want) EXPECT_TRUE(has_line(t, w)) << w << "\n" << t;
    for (const auto &a : GetParam().absent) EXPECT_FALSE(has_line(t, a)) << a << "\n" << t;
    EXPECT_EQ(hostapd_judges(t), "") << t;
}

// Frequencies on 5 GHz convert as (f - 5000) / 5, so 5180 is channel 36 and 5500 is channel 100.
// At 80 MHz the block from channel 36 to 48 has its centre at 5180 + 30 = 5210; at 40 MHz with the
// second channel below, 5200 - 10 = 5190 and the capability reads HT40-. WEP keys are numbered
// from 1 in the store and from 0 in the file, so wlan0_key1 becomes wep_key0.
INSTANTIATE_TEST_SUITE_P(
    Table, RadioSections,
    ::testing::Values(
        RadioCase{"AcOnly80MHz",
                  {{"wlan0_net_mode", "ac-only"}, {"wlan0_channel", "5180"}, {"wlan0_channelbw", "80"}},
                  {"ieee80211ac=1", "require_vht=1", "require_ht=1", "vht_oper_chwidth=1",
                   "vht_oper_centr_freq_seg0_idx_freq=5210", "hw_mode=a", "channel=36", "frequency=5180",
                   "tx_queue_data2_burst=2.0", "no_country_ie=1"},
                  {"ieee80211ac=0"}},
        RadioCase{"Width40BelowGivesCentreMinus10",
                  {{"wlan0_net_mode", "mixed"}, {"wlan0_channel", "5200"}, {"wlan0_channelbw", "40"}},
                  {"vht_oper_chwidth=0", "vht_oper_centr_freq_seg0_idx_freq=5190", "ht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40][RX-STBC1][DSSS_CCK-40]"},
                  {}},
        RadioCase{"WepSwitchesHtOff",
                  {{"wlan0_akm", "wep"}, {"wlan0_key1", "0123456789"}, {"wlan0_key", "1"}},
                  {"wep_key0=0123456789", "wep_default_key=0", "auth_algs=1"},
                  {"ieee80211n=1", "noscan=1"}},
        RadioCase{"AutomaticChannelOn5GHzFallsBackTo100",
                  {{"wlan0_net_mode", "na-only"}, {"wlan0_channel", "0"}},
                  {"channel=100", "frequency=5500", "hw_mode=a"},
                  {}},
        RadioCase{"CellDensity2WithoutLegacyRates",
                  {{"wlan0_cell_density", "2"}, {"wlan0_legacy", "0"}},
                  {"supported_rates=120 180 240 360 480 540", "basic_rates=120 240"},
                  {}},
        RadioCase{"BOnlyDensity1", {{"wlan0_net_mode", "b-only"}, {"wlan0_cell_density", "1"}},
                  {"hw_mode=b", "supported_rates=55 110", "basic_rates=55 110"}, {"ieee80211n=1"}},
        RadioCase{"DynamicHt40", {{"wlan0_channelbw", "2040"}}, {"dynamic_ht40=1"}, {"noscan=1"}},
        RadioCase{"BeaconNotANumberIs100", {{"wlan0_bcn", "abc"}}, {"beacon_int=100"}, {"beacon_int=0"}},
        RadioCase{"BeaconOf50Kept", {{"wlan0_bcn", "50"}}, {"beacon_int=50"}, {}},
        RadioCase{"HiddenIsolatedWithMaxStations",
                  {{"wlan0_closed", "1"}, {"wlan0_ap_isolate", "1"}, {"wlan0_maxassoc", "8"}, {"wlan0_dtim", "3"}},
                  {"ignore_broadcast_ssid=1", "ap_isolate=1", "max_num_sta=8", "dtim_period=3"},
                  {}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(HostapdFile, BgMixedOnAnAxRadioSwitchesHeOff) {
    set_keys(base_keys());
    nvram_set("wlan0_net_mode", "bg-mixed");
    radio_caps c = hwsim_caps();
    // The shared capabilities have no 802.11ax, so only this copy can bring out HE lines.
    c.ax = true;
    auto t = hostapd_section("wlan0", 1, 0, c);
    ASSERT_TRUE(t);
    EXPECT_TRUE(has_line(*t, "ieee80211ax=0"));
    // A search of the whole text, since no line starting with he_ may appear, whatever its value.
    EXPECT_EQ(t->find("he_"), std::string::npos);
    // mixed on the same radio writes the HE block, no off switch.
    nvram_set("wlan0_net_mode", "mixed");
    // The capabilities are the same as before; only the mode differs, so the HE lines come from
    // the mode alone.
    t = hostapd_section("wlan0", 1, 0, c);
    EXPECT_FALSE(has_line(*t, "ieee80211ax=0"));
    EXPECT_TRUE(has_line(*t, "he_bss_color=128"));
    EXPECT_TRUE(has_line(*t, "ieee80211ax=1"));
    EXPECT_EQ(hostapd_judges(*t), "") << *t;
}

TEST(HostapdFile, BeaconLimitWithVirtualInterfaces) {
    set_keys(base_keys());
    // Without virtual interfaces a stored 50 is kept, as the BeaconOf50Kept row shows. Here the
    // beacon_limit flag and an entry in wlan0_vifs together raise it to 100.
    nvram_set("wlan0_bcn", "50");
    nvram_set("wlan0_vifs", "wlan0.1");
    radio_caps c = hwsim_caps();
    c.beacon_limit = true;
    EXPECT_TRUE(has_line(*hostapd_section("wlan0", 1, 0, c), "beacon_int=100"));
}

// The supplicant here cannot move hostapd to its station's channel (no -H in
// the daemon table): a stored channel is the access point's; without one the
// placeholder stays.
TEST(HostapdFile, RepeaterCallTakesTheStoredChannelElseThePlaceholder) {
    struct {
        const char *channel, *frequency;
    } cases[] = {{"2412", "frequency=2412"}, {"", "frequency=5500"}};
    for (const auto &c : cases) {
        set_keys(base_keys());
        // With wlan0 itself a station, the access point lives on wlan0.1. An empty channel takes
        // the place of a missing one and leads to 5500, although the stored mode is a 2.4 GHz one.
        set_keys({{"wlan0_mode", "sta"}, {"wlan0_channel", c.channel}, {"wlan0.1_ssid", "rep"}});
        // Primary 1 with k = 1 gives the virtual interface the radio section, so its name follows
        // "interface=" and not "bss=".
        auto t = hostapd_section("wlan0", 1, 1, hwsim_caps());
        ASSERT_TRUE(t) << c.channel;
        EXPECT_TRUE(has_line(*t, c.frequency)) << c.channel << "\n" << *t;
        EXPECT_TRUE(has_line(*t, "interface=wlan0.1"));
    }
}

// ---- Security of a BSS -------------------------------------------------------------

struct SecurityCase {
    // The rows work as in RadioCase: laid over base_keys(), which has security disabled, so each
    // row sets the wlan0_akm it needs.
    const char *name;
    Keys keys;
    std::vector<std::string> want, absent;
};

void PrintTo(const SecurityCase &c, std::ostream *os) { *os << c.name; }

class Security : public ::testing::TestWithParam<SecurityCase> {};

// The absent lines matter as much as the wanted ones here: they catch a leftover from another
// security mode, such as wpa=2 on an open or plain RADIUS network.
TEST_P(Security, LinesAndHostapdAcceptsThem) {
    set_keys(base_keys());
    set_keys(GetParam().keys);
    std::string t = section();
    for (const auto &w : GetParam().want) EXPECT_TRUE(has_line(t, w)) << w << "\n" << t;
    for (const auto &a : GetParam().absent) EXPECT_FALSE(has_line(t, a)) << a << "\n" << t;
    EXPECT_EQ(hostapd_judges(t), "") << t;
}

// 64 hex digits are the 256-bit key itself and go out as wpa_psk, while a shorter text is a
// passphrase and goes out as wpa_passphrase.
const std::string hexkey(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, Security,
    ::testing::Values(
        SecurityCase{"Open", {{"wlan0_akm", "disabled"}}, {"ssid=home"}, {"wpa=2", "ieee8021x=1"}},
        SecurityCase{"Psk2Passphrase",
                     {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "twelve chars"}, {"wlan0_ccmp", "1"}},
                     {"wpa=2", "wpa_passphrase=twelve chars", "wpa_key_mgmt=WPA-PSK ", "wpa_pairwise=CCMP",
                      "okc=0", "disable_pmksa_caching=1", "logger_syslog_level=2", "eapol_version=1"},
                     {"ieee80211w=1"}},
        SecurityCase{"Psk2HexKey", {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", hexkey}, {"wlan0_crypto", "aes"}},
                     {"wpa=2", "wpa_psk=" + hexkey, "wpa_pairwise=CCMP"}, {}},
        SecurityCase{"PskAndPsk2",
                     {{"wlan0_akm", "psk psk2"}, {"wlan0_wpa_psk", "longenough"}, {"wlan0_crypto", "tkip+aes"}},
                     {"wpa=3", "wpa_pairwise=TKIP CCMP"}, {}},
        SecurityCase{"Sae", {{"wlan0_akm", "psk3"}, {"wlan0_wpa_psk", "saepassword"}, {"wlan0_ccmp", "1"}},
                     {"wpa=2", "wpa_key_mgmt=SAE ", "ieee80211w=2", "wpa_passphrase=saepassword"}, {}},
        SecurityCase{"MixedWpa2Wpa3",
                     {{"wlan0_akm", "psk2 psk3"}, {"wlan0_wpa_psk", "mixedpass"}, {"wlan0_ccmp", "1"}},
                     {"wpa=2", "wpa_key_mgmt=WPA-PSK SAE ", "ieee80211w=1", "sae_require_mfp=1"}, {}},
        SecurityCase{"Owe", {{"wlan0_akm", "owe"}, {"wlan0_ccmp", "1"}},
                     {"wpa=2", "wpa_key_mgmt=OWE ", "ieee80211w=2", "okc=1"}, {"wpa_passphrase="}},
        SecurityCase{"Wpa2Enterprise",
                     {{"wlan0_akm", "wpa2"},
                      {"wlan0_ccmp", "1"},
                      {"wan_proto", "disabled"},
                      {"wlan0_radius_ipaddr", "10.0.0.5"},
                      {"wlan0_radius_port", "1812"},
                      {"wlan0_radius_key", "s3cret"},
                      {"wlan0_radius2_ipaddr", "0.0.0.0"},
                      {"wlan0_acct", "0"}},
                     {"wpa=2", "wpa_key_mgmt=WPA-EAP ", "ieee8021x=1", "own_ip_addr=192.168.1.1", "eap_server=0",
                      "radius_retry_primary_interval=600", "auth_server_addr=10.0.0.5", "auth_server_port=1812",
                      "auth_server_shared_secret=s3cret"},
                     {"acct_server_addr=0.0.0.0", "auth_server_addr=0.0.0.0"}},
        SecurityCase{"RadiusWithSecondServerAndAccounting",
                     {{"wlan0_akm", "radius"},
                      {"wlan0_local_ip", "192.168.1.1"},
                      {"wlan0_radius_ipaddr", "10.0.0.5"},
                      {"wlan0_radius_port", "1812"},
                      {"wlan0_radius_key", "a"},
                      {"wlan0_radius2_ipaddr", "10.0.0.6"},
                      {"wlan0_radius2_port", "1812"},
                      {"wlan0_radius2_key", "b"},
                      {"wlan0_acct", "1"},
                      {"wlan0_acct_ipaddr", "10.0.0.7"},
                      {"wlan0_acct_port", "1813"},
                      {"wlan0_acct_key", "c"}},
                     {"ieee8021x=1", "radius_client_addr=192.168.1.1", "auth_server_addr=10.0.0.6",
                      "acct_server_addr=10.0.0.7", "acct_server_shared_secret=c"},
                     {"wpa=2"}},
        SecurityCase{"WepShared",
                     {{"wlan0_akm", "wep"}, {"wlan0_authmode", "shared"}, {"wlan0_key2", "0123456789"}, {"wlan0_key", "2"}},
                     {"auth_algs=2", "wep_key1=0123456789", "wep_default_key=1", "logger_syslog=-1"}, {}},
        SecurityCase{"AllowListAndDebugLevelOff",
                     {{"wlan0_macmode", "allow"},
                      {"wlan0_maclist", "00:11:22:33:44:66 nonsense AA:BB:CC:DD:EE:FF"},
                      {"wlan0_akm", "psk2"},
                      {"wlan0_wpa_psk", "longenough"},
                      {"wlan0_wpa_debug", "0"}},
                     {"accept_mac_file=/tmp/wlan0_accept", "macaddr_acl=1", "logger_syslog=-1"},
                     {"logger_syslog_level=2"}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(HostapdFile, AcceptListKeepsGoodAddressesOnly) {
    set_keys(base_keys());
    set_keys({{"wlan0_macmode", "allow"}, {"wlan0_maclist", "00:11:22:33:44:66 nonsense AA:BB:CC:DD:EE:FF"}});
    // Called for its side effect: building the section also writes the accept file. The entry
    // "nonsense" is dropped, while the other two keep their order and their upper or lower case.
    section();
    EXPECT_EQ(slurp("/tmp/wlan0_accept"), "00:11:22:33:44:66\nAA:BB:CC:DD:EE:FF\n");
    // Dropping an entry must leave a trace in the log that names the key it came from.
    bool logged = false;
    for (const auto &l : log_lines()) logged = logged || l.find("wlan0_maclist") != std::string::npos;
    EXPECT_TRUE(logged);
}

// ---- Values that cannot be written as stored -----------------------------------

struct BadCase {
    // Each row stores one setting that makes the BSS impossible to write as asked; the whole BSS
    // is then left out.
    const char *name;
    Keys keys;
    const char *key_logged;  // the key the log line names
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class BadValues : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadValues, TheBssIsLeftOutWithALogLine) {
    set_keys(base_keys());
    set_keys(GetParam().keys);
    // Clears earlier lines, so a match below can only come from the call that follows.
    clear_log();
    // Calls hostapd_section directly, because section() would turn the empty result into a text.
    auto t = hostapd_section("wlan0", 1, 0, hwsim_caps());
    // The message after << is evaluated only when the check fails, that is when t holds a value,
    // so *t is never read from an empty optional.
    EXPECT_FALSE(t) << *t;
    bool logged = false;
    for (const auto &l : log_lines()) logged = logged || l.find(GetParam().key_logged) != std::string::npos;
    EXPECT_TRUE(logged) << GetParam().key_logged;
    // The log names the key, never the secret.
    std::string secret = nvram_safe_get("wlan0_wpa_psk");
    // An empty secret would be found at position 0 of each log line, so rows without a passphrase
    // skip this check. For the ShortPassphrase row the secret is the word "short", so the log line
    // may not use that word either.
    if (!secret.empty()) {
        for (const auto &l : log_lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
}

// The rows sit at the edges of the limits: a passphrase has 8 to 63 characters, 64 is accepted
// only as hex digits, and an SSID has at most 32 bytes, so 65, 64 times 'z' and 33 fail. SAE works
// from a password, so there even 64 hex digits are refused. The WEP literal is split after \x13
// because a hex escape would otherwise swallow the digits that follow. Names are matched as part
// of a log line, so "wlan0_radius" covers each key that begins with it.
INSTANTIATE_TEST_SUITE_P(
    Table, BadValues,
    ::testing::Values(BadCase{"ShortPassphrase", {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "short"}}, "wlan0_wpa_psk"},
                      BadCase{"LongPassphrase", {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", std::string(65, 'x')}},
                              "wlan0_wpa_psk"},
                      BadCase{"SixtyFourNonHex", {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", std::string(64, 'z')}},
                              "wlan0_wpa_psk"},
                      BadCase{"PassphraseWithNewline",
                              {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "goodpass\nwpa=0"}}, "wlan0_wpa_psk"},
                      BadCase{"PassphraseNotAscii", {{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "p\xe4sswort12"}},
                              "wlan0_wpa_psk"},
                      BadCase{"SaeWithHexKey", {{"wlan0_akm", "psk3"}, {"wlan0_wpa_psk", std::string(64, 'a')}},
                              "wlan0_wpa_psk"},
                      BadCase{"WepKeyWithControlCharacter",
                              {{"wlan0_akm", "wep"}, {"wlan0_key1", "012\x13" "456789"}, {"wlan0_key", "1"}},
                              "wlan0_key1"},
                      BadCase{"UnknownSecurity", {{"wlan0_akm", "8021x"}}, "wlan0_akm"},
                      BadCase{"SsidTooLong", {{"wlan0_ssid", std::string(33, 's')}}, "wlan0_ssid"},
                      BadCase{"SsidEmpty", {{"wlan0_ssid", ""}}, "wlan0_ssid"},
                      BadCase{"RadiusSecretWithNewline",
                              {{"wlan0_akm", "wpa2"}, {"wlan0_radius_ipaddr", "10.0.0.5"}, {"wlan0_radius_key", "a\nb"}},
                              "wlan0_radius"},
                      BadCase{"ChannelNotANumber", {{"wlan0_channel", "ch6"}}, "wlan0_channel"},
                      BadCase{"WepDefaultKeyMissing", {{"wlan0_akm", "wep"}, {"wlan0_key1", "abcde"}}, "wlan0_key"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(HostapdFile, AChannelTheRadioDoesNotHaveLeavesItDown) {
    set_keys(base_keys());
    radio_caps c = hwsim_caps();
    // With a list of frequencies present, a stored channel has to be one of them: 2437 is, and
    // 2413 is not. Zero asks for automatic choice and is not looked up in the list.
    c.freqs = {2412, 2437, 5180};
    nvram_set("wlan0_channel", "2437");
    EXPECT_TRUE(hostapd_section("wlan0", 1, 0, c));
    nvram_set("wlan0_channel", "2413");
    EXPECT_FALSE(hostapd_section("wlan0", 1, 0, c));
    nvram_set("wlan0_channel", "0");  // automatic
    EXPECT_TRUE(hostapd_section("wlan0", 1, 0, c));
}

TEST(HostapdFile, SsidsThatAreNotPlainTextGoAsHex) {
    // ssid2 takes unquoted hex, two digits per byte: "a\nwpa=0" is 61 0a 77 70 61 3d 30. The line
    // break thus stays inside the value. Bytes outside ASCII and a leading space go the same way,
    // while quotes are ordinary characters after ssid= and stay as they are.
    struct {
        std::string ssid, line;
    } cases[] = {
        {"a\nwpa=0", "ssid2=610a7770613d30"},
        {"caf\xc3\xa9", "ssid2=636166c3a9"},
        {" edge", "ssid2=2065646765"},
        {"with \"quotes\"", "ssid=with \"quotes\""},
    };
    for (const auto &c : cases) {
        set_keys(base_keys());
        nvram_set("wlan0_ssid", c.ssid.c_str());
        nvram_set("wlan0_akm", "psk2");
        nvram_set("wlan0_wpa_psk", "longenough");
        std::string t = section();
        EXPECT_TRUE(has_line(t, c.line)) << c.line << "\n" << t;
        // This line would appear if the break in the first SSID reached the file as it is, and it
        // would work against the wpa=2 checked next.
        EXPECT_FALSE(has_line(t, "wpa=0"));
        EXPECT_TRUE(has_line(t, "wpa=2"));
        EXPECT_EQ(hostapd_judges(t), "") << t;
    }
}

// ---- Virtual BSSes and the file itself -------------------------------------------

TEST(HostapdFile, VirtualBssesFollowTheRadioSectionWithDerivedBssids) {
    // wlan0.1 has no stored address and wlan0.2 has one, so a single file shows both the derived
    // and the stored BSSID.
    set_keys(base_keys());
    set_keys({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "mainpass1"}, {"wlan0_vifs", "wlan0.1 wlan0.2"},
              {"wlan0.1_ssid", "guest"}, {"wlan0.1_akm", "disabled"}, {"wlan0.1_bridged", "1"},
              {"wlan0.2_ssid", "iot"}, {"wlan0.2_akm", "psk3"}, {"wlan0.2_wpa_psk", "iotpass12"},
              {"wlan0.2_hwaddr", "02:AA:BB:CC:DD:EE"}});
    // The sections are joined in file order: the radio with primary 1 first, then its virtual
    // BSSes with primary 0. hostapd attaches each bss= block to the interface above it.
    std::string all = *hostapd_section("wlan0", 1, 0, hwsim_caps()) + *hostapd_section("wlan0", 0, 1, hwsim_caps()) +
                      *hostapd_section("wlan0", 0, 2, hwsim_caps());
    auto l = lines_of(all);
    auto at = [&l](const std::string &s) { return std::find(l.begin(), l.end(), s) - l.begin(); };
    // The driver line belongs to the radio's head, so the virtual sections must not repeat it.
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto &s) { return s.rfind("driver=", 0) == 0; }), 1);
    EXPECT_LT(at("interface=wlan0"), at("bss=wlan0.1"));
    EXPECT_LT(at("bss=wlan0.1"), at("bss=wlan0.2"));
    // k = 1 on another model: the first byte XOR 2; a stored BSSID stays.
    EXPECT_TRUE(has_line(all, "bssid=02:11:22:33:44:55"));
    EXPECT_TRUE(has_line(all, "bssid=02:AA:BB:CC:DD:EE"));
    // The derived address is also written back to the store, where a later run finds it as a
    // stored one.
    EXPECT_EQ(std::string(nvram_safe_get("wlan0.1_hwaddr")), "02:11:22:33:44:55");
    EXPECT_EQ(hostapd_judges(all), "") << all;
}

// From a first byte of 00 the results are 02, 06 and 0A for k = 1, 2 and 3, a step of 4 for each
// k. The bit 0x02 marks a locally administered address, and the lowest bit stays 0, as it must for
// a single station.
TEST(HostapdFile, DerivedBssidTable) {
    struct {
        int k;
        std::string want;
    } cases[] = {{1, "02:11:22:33:44:55"}, {3, "0A:11:22:33:44:55"}, {2, "06:11:22:33:44:55"}};
    for (const auto &c : cases) {
        set_keys(base_keys());
        std::string b = "wlan0." + std::to_string(c.k);
        // A stored address wins over a derived one, so it has to be gone before the derivation can
        // be seen.
        nvram_unset((b + "_hwaddr").c_str());
        nvram_set((b + "_ssid").c_str(), "v");
        auto t = hostapd_section("wlan0", 0, c.k, hwsim_caps());
        ASSERT_TRUE(t);
        EXPECT_TRUE(has_line(*t, "bssid=" + c.want)) << c.k << "\n" << *t;
    }
}

TEST(HostapdFile, MacAddressesAreSixPairsOfHexDigitsAndNothingElse) {
    // Several rows are texts that a scanf with %x would let through, since it skips white space
    // and accepts an 0x prefix. The last row has six good pairs and one colon too many.
    struct {
        const char *text;
        bool ok;
    } cases[] = {{"00:11:22:33:44:55", true},   {"aa:BB:cc:DD:ee:FF", true},  {"00:11:22:33:44:\n55", false},
                 {" 0:11:22:33:44:55", false},  {"00:11:22:33:44: 5", false}, {"0x:11:22:33:44:55", false},
                 {"00:11:22:33:44:5", false},   {"00-11-22-33-44-55", false}, {"00:11:22:33:44:55:", false}};
    for (const auto &c : cases) {
        unsigned char mac[6];
        // parse_hwaddr returns 0 for success, so the result is compared with 0 before it is
        // matched with ok.
        EXPECT_EQ(parse_hwaddr(c.text, mac) == 0, c.ok) << c.text;
    }
    // A stored address with a line break before a pair adds no line.
    set_keys(base_keys());
    nvram_set("wlan0_hwaddr", "00:11:22:33:44:\n55");
    // The bad address costs only its own line: the section is still built, and neither half of the
    // broken value appears in it.
    auto t = hostapd_section("wlan0", 1, 0, hwsim_caps());
    ASSERT_TRUE(t);
    EXPECT_FALSE(has_line(*t, "55")) << *t;
    EXPECT_FALSE(has_line(*t, "bssid=00:11:22:33:44:")) << *t;
}

TEST(HostapdFile, ASettingWithALineBreakIsLeftOutAndTheRestWritten) {
    // Unlike the BadValues rows, these settings do not decide who may join, so a bad one loses its
    // own line and the BSS stays.
    const char *keys[] = {"wlan0_connect", "wlan0_stay",    "wlan0_poll_time",     "wlan0_strikes",
                          "wlan0_wmm",     "wlan0_uapsd",   "wlan0_d_lowack",      "wlan0_preamble",
                          "wlan0_rtsvalue", "wlan0_eapol_version", "wlan0_wpa_gtk_rekey", "lan_ifname"};
    for (const char *k : keys) {
        // Starts each round with an empty store; otherwise the broken value of the previous key
        // would still be there and could cause the log line.
        nvram_clear();
        set_keys(base_keys());
        // The tested key comes last in the list, so it also overrides a base key such as
        // lan_ifname. Copied unchanged, the value would end its line after the 1 and put wpa=0 on
        // a line of its own.
        set_keys({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "mainpass1"}, {"wlan0_rts", "1"}, {k, "1\nwpa=0"}});
        clear_log();
        auto t = hostapd_section("wlan0", 1, 0, hwsim_caps());
        ASSERT_TRUE(t) << k;
        EXPECT_FALSE(has_line(*t, "wpa=0")) << k << "\n" << *t;
        EXPECT_TRUE(has_line(*t, "wpa=2")) << k << "\n" << *t;
        bool logged = false;
        for (const auto &l : log_lines()) logged = logged || l.find(k) != std::string::npos;
        EXPECT_TRUE(logged) << k;
    }
}

TEST(HostapdFile, CipherLists) {
    // In the rows with flag false TKIP joins the group list without any key asking for it; with
    // flag true it is there only when x_tkip is set. The x_akm row shows that wpa3-192 alone
    // selects GCMP-256.
    struct {
        Keys keys;
        bool flag;
        std::string pairwise, group;
    } cases[] = {
        {{{"x_ccmp", "1"}, {"x_gcmp", "1"}}, false, "CCMP GCMP", "CCMP TKIP GCMP"},
        {{{"x_ccmp-256", "1"}}, true, "CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP"},
        {{{"x_akm", "wpa3-192"}}, false, "GCMP-256", "GCMP-256 GCMP CCMP TKIP"},
        {{{"x_ccmp", "1"}, {"x_tkip", "1"}}, true, "CCMP TKIP", "CCMP TKIP"},
    };
    for (const auto &c : cases) {
        // All rows share the prefix x, so a cipher left over from the row before would show up in
        // this row's lists.
        for (const char *k : {"x_ccmp", "x_tkip", "x_ccmp-256", "x_gcmp", "x_gcmp-256", "x_akm"}) nvram_unset(k);
        set_keys(c.keys);
        std::string pw, group;
        build_cipher_lists("x", pw, &group, c.flag);
        EXPECT_EQ(pw, c.pairwise);
        EXPECT_EQ(group, c.group);
    }
}

TEST(HostapdFile, WrittenWholeOwnerOnlyAndNeverThroughALink) {
    set_keys(base_keys());
    set_keys({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "longenough"}});
    // An old world-readable file and a link planted by someone else.
    put("/tmp/wlan0_hostap.conf", "old\n", 0644);
    // With no radio here the capabilities are empty; the file is still
    // written from the store.
    EXPECT_TRUE(write_hostapd_config("wlan0", 1, 0));
    // Opening the old file and truncating it would have kept its 0644, so the new mode has to be
    // set or the file replaced.
    EXPECT_EQ(mode_of("/tmp/wlan0_hostap.conf"), 0600);
    EXPECT_NE(slurp("/tmp/wlan0_hostap.conf").find("wpa_passphrase=longenough"), std::string::npos);
    // symlink() fails when the name exists, so the file just written has to go first.
    unlink("/tmp/wlan0_hostap.conf");
    put("/tmp/target", "keep\n", 0644);
    ASSERT_EQ(symlink("/tmp/target", "/tmp/wlan0_hostap.conf"), 0);
    write_hostapd_config("wlan0", 1, 0);
    EXPECT_EQ(slurp("/tmp/target"), "keep\n");
    struct stat st;
    // lstat looks at the name itself, whereas stat would follow a link and report a regular file
    // in either case.
    ASSERT_EQ(lstat("/tmp/wlan0_hostap.conf", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(HostapdFile, ABssThatCannotBeWrittenLeavesNoOldFileBehind) {
    set_keys(base_keys());
    // The old content describes an open network; left in place, it could be launched in place of
    // the protected one that was asked for.
    put("/tmp/wlan0_hostap.conf", "ssid=old\nwpa=0\n", 0600);
    set_keys({{"wlan0_akm", "psk2"}, {"wlan0_wpa_psk", "short"}});
    EXPECT_FALSE(write_hostapd_config("wlan0", 1, 0));
    EXPECT_FALSE(exists("/tmp/wlan0_hostap.conf"));
    // The first call removed the file, so it is planted again to see that an unknown security
    // value clears it as well.
    put("/tmp/wlan0_hostap.conf", "ssid=old\n", 0600);
    nvram_set("wlan0_akm", "8021X");
    EXPECT_FALSE(write_hostapd_config("wlan0", 1, 0));
    EXPECT_FALSE(exists("/tmp/wlan0_hostap.conf"));
}

// ---- The strip table --------------------------------------------------------------

TEST(HostapdFile, TheStripTableIsWhatDebiansHostapdRefuses) {
    // Every option of the table is refused by the hostapd installed here,
    // and nothing else is ever left out.
    auto unsupported = hostapd_unsupported_options();
    // The range is copied into a vector so that EXPECT_EQ can compare the two and print them; the
    // comparison covers the order of the options as well as their names.
    std::vector<std::string> table(hostapd_firmware_options().begin(), hostapd_firmware_options().end());
    EXPECT_EQ(unsupported, table);
    // Two lines to keep are mixed with three from the table, so the result shows that whole lines
    // go, value and line break included, and that the rest keeps its order.
    std::string text = "driver=nl80211\nnoscan=1\nssid=x\nfrequency=2412\nsignal_stay=-128\n";
    EXPECT_EQ(hostapd_strip(text, unsupported), "driver=nl80211\nssid=x\n");
    // With nothing to strip the text comes back byte for byte.
    EXPECT_EQ(hostapd_strip(text, {}), text);
}
