// start_nvram: the run-time keys cleared at every boot, old values
// normalised, and the step-by-step migration of older layouts, as stores
// before and after.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "boot_fixture.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {


// A store before and after start_nvram(). The second lists just the keys to check, others may
// differ; UNSET means that the key must not exist. The name appears in failure messages.
struct migration_case {
    const char *name;
    store before;
    store after;
};

// ---- Every boot -------------------------------------------------------------

TEST(RuntimeKeys, AreClearedAndOldValuesNormalised) {
    const migration_case cases[] = {
        {"queueing disciplines",
         {{"nvram_ver", "10"}, {"svqos_aqd", "cake"}},
         {{"svqos_aqd", "sfq"}}},
        {"fq_codel_fast", {{"nvram_ver", "10"}, {"svqos_aqd", "fq_codel_fast"}}, {{"svqos_aqd", "sfq"}}},
        {"pie kept", {{"nvram_ver", "10"}, {"svqos_aqd", "pie"}}, {{"svqos_aqd", "pie"}}},
        {"no discipline stays none", {{"nvram_ver", "10"}}, {{"svqos_aqd", UNSET}}},
        {"port bandwidth",
         {{"nvram_ver", "10"}, {"svqos_port3bw", "full"}, {"svqos_port1bw", "1000"}},
         {{"svqos_port3bw", "FULL"}, {"svqos_port1bw", "1000"}}},
        {"lzo",
         {{"nvram_ver", "10"}, {"openvpn_lzo", "0"}, {"openvpncl_lzo", "1"}},
         {{"openvpn_lzo", "no"}, {"openvpncl_lzo", "adaptive"}}},
        {"lzo of the new layout kept", {{"nvram_ver", "10"}, {"openvpn_lzo", "yes"}}, {{"openvpn_lzo", "yes"}}},
        {"run-time keys",
         {{"nvram_ver", "10"},
          {"forward_port7", "x"},
          {"forward_port999", "y"},
          {"forward_cur", "8"},
          {"tod5_enabled", "1"},
          {"filter_services3", "s"},
          {"wan_3g_signal", "9"},
          {"do_reboot", "1"},
          {"wl0_hwaddr", "00:11:22:33:44:55"},
          {"wan_get_dns", "1.1.1.1"},
          {"lasthour", "5"}},
         {{"forward_port7", UNSET},
          {"forward_port999", UNSET},
          {"forward_cur", "0"},
          {"tod5_enabled", UNSET},
          {"filter_services3", UNSET},
          {"wan_3g_signal", UNSET},
          {"do_reboot", UNSET},
          {"wl0_hwaddr", UNSET},
          {"wan_get_dns", ""},
          {"lasthour", UNSET},
          {"filter_id", "1"},
          {"auth_time", "0"},
          {"dist_type", "std"}}},
        {"hopping", {{"nvram_ver", "10"}, {"hopdwell", "200"}}, {{"hopdwell", "1000"}, {"hopseq", "0"}}},
        {"hopping set", {{"nvram_ver", "10"}, {"hopdwell", "200"}, {"hopseq", "3"}}, {{"hopdwell", "200"}, {"hopseq", "3"}}},
        {"qos by MAC: daemons dropped, a short entry padded, full ones as they were",
         {{"nvram_ver", "10"},
          {"svqos_macs", "aa:bb 100 200 hostapd 5 6 | cc:dd 1 2 user | ee:ff 1 2 3 4 5 | 11:22 1 2 pppd 5 6 |"}},
         {{"svqos_macs", "cc:dd 1 2 user 0 0 | ee:ff 1 2 3 4 5 |"}}},
        {"qos by MAC: the last entry of the older layout is kept",
         {{"nvram_ver", "10"}, {"svqos_macs", "ee:ff 1 2 3 4 5 | 01:02 9 8 7 6 |"}},
         {{"svqos_macs", "ee:ff 1 2 3 4 5 | 01:02 9 8 7 6 0 |"}}},
        {"qos by MAC: reading stops at an entry that does not parse",
         {{"nvram_ver", "10"}, {"svqos_macs", "e1 1 2 3 4 5 | a b | e3 1 2 3 4 5 |"}},
         {{"svqos_macs", "e1 1 2 3 4 5 |"}}},
        {"qos by address",
         {{"nvram_ver", "10"}, {"svqos_ips", "10.0.0.1 a b | 10.0.0.2 a b c | 10.0.0.3/24 a b c d |"}},
         {{"svqos_ips", "10.0.0.1 a b 0 0 | 10.0.0.2 a b c 0 | 10.0.0.3/24 a b c d |"}}},
        {"long fields are not split",
         {{"nvram_ver", "10"}, {"svqos_ips", "a-field-of-far-more-than-thirty-one-characters b c d e |"}},
         {{"svqos_ips", "a-field-of-far-more-than-thirty-one-characters b c d e |"}}},
    };
    for (const auto &c : cases) {
        // Without this, keys of an earlier row would stay and, for example, "no discipline stays
        // none" would find the svqos_aqd of the row before it.
        nvram_clear();
        load(c.before);
        // Clearing does not rely on the counters: forward_port999 goes although forward_cur says
        // 8. The hopping values are replaced only while hopseq is missing; with hopseq 3 stored, a
        // hopdwell of 200 stays.
        start_nvram();
        expect_store(c.after, c.name);
    }
}

TEST(RuntimeKeys, BoardOfChipTypeSixTurnsTheOldSwitchesOff) {
    // The file ends with a line break, as a file in /etc would; the number must be read all the
    // same.
    put("/etc/board/hwtype", "6\n");
    nvram_set("nvram_ver", "10");
    start_nvram();
    expect_store({{"opo", "0"}, {"ag0", "0"}}, "hw type 6");
}

// ---- Versioned steps --------------------------------------------------------

// Values that are not interface names come through byte for byte, whatever
// they look like.
const store UNTOUCHABLE = {
    {"wl0_wpa_psk", "ath0  pass"},
    {"wlan1_ssid", "ath1 net\tx "},
    {"rc_startup", "#!/bin/sh\nifconfig ath0 up\n  echo ath1 >/tmp/x\n"},
    {"openvpn_key", "-----BEGIN-----\nath0ath1\n-----END-----\n"},
};

TEST(Migration, FromVersionFourRenamesInterfacesAndListsStepByStep) {
    // There is no nvram_ver here, which counts as older than every step, so all of them run in one
    // start.
    store before = {
        {"ath0_ssid", "home  ath0"},
        {"ath1_vifs", "ath1.1  ath1.2"},
        {"bat_ath1_x", "7"},
        {"lan_ifnames", "ixp0 ath0 ath1 eth0"},
        {"ttraff_iface", "ath0"},
        {"bridgesif", "br0>ath0>64 br1>ath1>1>1>0>9"},
        {"static_route", "10.0.0.0:255.0.0.0:0.0.0.0:0:ath0 192.168.5.0:255.255.255.0:10.0.0.2:1:br0:0:0:0:name"},
        {"vlan_tags", "ath0>10>1"},
        {"mdhcpd", "ath1>On>100>50>3600"},
        {"olsrd_interfaces", "ath0>1>2"},
        {"port2vlans", "1 16 20"},
        {"athlon_box", "ath0"},  // not an interface key: its value stays
        // Interface keys with an index, and the QoS device list.
        {"wan_ifname2", "ath0"},
        {"wan_ifname_1", "ath1"},
        {"svqos_devs", "ath0 ath1.1 eth0"},
        {"wds_if10", "ath0.1"},
        {"port_1", "ath0"},  // an index alone does not make an interface key
    };
    // Added to both stores, so that the same values are expected back after all steps have run.
    for (auto &[k, v] : UNTOUCHABLE) before[k] = v;
    load(before);

    start_nvram();

    // Besides the renaming, short list entries are filled up. "br0>ath0>64" gets the missing
    // fields 0, 1 and 100, while the br1 entry already has six and keeps its own. The first static
    // route gains an empty sixth field, hence the colon after wlan0; the second has nine and
    // stays. In ath1_vifs the two spaces between the names survive, so the list is edited in place
    // and not split and joined again.
    store after = {
        {"ath0_ssid", UNSET},
        {"wlan0_ssid", "home  ath0"},
        {"ath1_vifs", UNSET},
        {"wlan1_vifs", "wlan1.1  wlan1.2"},
        {"bat_ath1_x", UNSET},
        {"bat_wlan1_x", "7"},
        {"lan_ifnames", "ixp0 wlan0 wlan1 eth0"},
        {"ttraff_iface", "wlan0"},
        {"bridgesif", "br0>wlan0>64>0>1>100 br1>wlan1>1>1>0>9"},
        {"static_route", "10.0.0.0:255.0.0.0:0.0.0.0:0:wlan0: 192.168.5.0:255.255.255.0:10.0.0.2:1:br0:0:0:0:name"},
        {"vlan_tags", "wlan0>10>1"},
        {"mdhcpd", "wlan1>On>100>50>3600"},
        {"olsrd_interfaces", "wlan0>1>2>>>>>>>"},
        {"athlon_box", "ath0"},
        {"wan_ifname2", "wlan0"},
        {"wan_ifname_1", "wlan1"},
        {"svqos_devs", "wlan0 wlan1.1 eth0"},
        {"wds_if10", "wlan0.1"},
        {"port_1", "ath0"},
        {"nvram_ver", "10"},
        {"block_multicast", "1"},
        {"portvlan_count", "16"},
        {"portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
        {"wifi_display", "wlan0"},
        {"vlans", "0"},
        {"port2vlans", UNSET},
    };
    for (auto &[k, v] : UNTOUCHABLE) after[k] = v;
    expect_store(after, "first run");
    // Looks into the image on disk: the new version has to be committed, or the steps would run
    // again at the next boot.
    EXPECT_TRUE(image_holds("nvram_ver=10"));

    // Once migrated, a store stays as it is.
    auto first = nvram_pairs();
    // The comparison covers the complete store and not just the keys listed above, so a second
    // filling up of an entry or a stray new key would show.
    start_nvram();
    EXPECT_EQ(nvram_pairs(), first);
}

// Renaming looks at the key alone. The interface names inside these values are part of a network
// name or a passphrase, and changing them would cut clients off.
TEST(Migration, ARenamedKeyKeepsItsValueByteForByte) {
    // The spaces at both ends would be lost if the value went through a word splitter on its way
    // to the new key.
    load({{"ath0_ssid", "  ath0 and ath1  "}, {"ath0_wpa_psk", "ath0.1 secret"}});
    start_nvram();
    expect_store({{"wlan0_ssid", "  ath0 and ath1  "}, {"wlan0_wpa_psk", "ath0.1 secret"}}, "values");
}

TEST(Migration, EachStepRunsOnlyAtOrBelowItsVersion) {
    // The stored version decides where the sequence is entered, and every later step follows.
    // Version 5 skips the renames and block_multicast but still gets portvlan_count and
    // wifi_display. Version 7 is past portvlan_count and keeps its own wifi_display, yet loses the
    // port lists. Version 9 still loses them and has vlans set to 0, and version 10 leaves
    // everything alone. "new" is no number and is read as 0, so ath2_mode is renamed.
    const migration_case cases[] = {
        {"version 5: no renames",
         {{"nvram_ver", "5"}, {"ath0_ssid", "x"}, {"port1vlans", "17"}},
         {{"ath0_ssid", "x"}, {"wlan0_ssid", UNSET}, {"portvlan_count", "16"}, {"wifi_display", "wlan0"},
          {"port1vlans", UNSET}, {"vlans", "0"}, {"nvram_ver", "10"}, {"block_multicast", UNSET}}},
        {"version 7: the port lists go",
         {{"nvram_ver", "7"}, {"port1vlans", "17"}, {"wifi_display", "wlan1"}},
         {{"portvlan_count", UNSET}, {"wifi_display", "wlan1"}, {"port1vlans", UNSET}, {"vlans", "0"},
          {"nvram_ver", "10"}}},
        {"version 9",
         {{"nvram_ver", "9"}, {"port6vlans", "1"}, {"vlans", "1"}},
         {{"port6vlans", UNSET}, {"vlans", "0"}, {"nvram_ver", "10"}}},
        {"version 10: nothing",
         {{"nvram_ver", "10"}, {"port1vlans", "17"}, {"vlans", "1"}, {"ath0_ssid", "x"}},
         {{"port1vlans", "17"}, {"vlans", "1"}, {"ath0_ssid", "x"}, {"portvlan_count", UNSET}}},
        {"a version of no number counts as 0",
         {{"nvram_ver", "new"}, {"ath2_mode", "ap"}},
         {{"wlan2_mode", "ap"}, {"nvram_ver", "10"}}},
    };
    for (const auto &c : cases) {
        nvram_clear();
        load(c.before);
        start_nvram();
        expect_store(c.after, c.name);
    }
}

TEST(Migration, PortFlagNumbersBecomeFlagCodes) {
    // Numbers up to 15 stay as they are. 16 and 17 are multiplied by 1000, but 18 to 21 change
    // places: 18 gives 19000, 19 gives 20000, 20 gives 21000 and 21 gives 18000. 31 becomes 31000,
    // while 32 is out of range and stays. The order of the words is kept, a word that is no number
    // passes through, and extra spaces disappear.
    const struct {
        const char *before, *after;
    } cases[] = {
        {"1 16 20", "1 16000 21000"},
        {"18 19 20 21", "19000 20000 21000 18000"},
        {"15 31 32", "15 31000 32"},
        {"  3   17 ", "3 17000"},
        {"x 16", "x 16000"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(port_flag_codes(c.before), c.after) << c.before;
}

}  // namespace
