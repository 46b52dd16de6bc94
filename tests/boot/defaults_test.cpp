// Filling the store from the defaults, the factory reset, the factory
// credentials and the boot-failure guard, as stores before and after.

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "boot/boot.h"
#include "boot/defaults.h"
#include "boot_fixture.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {


// An asynchronous commit lands a moment later.
bool image_soon_holds(const std::string &pair) {
    // At most 300 tries 10 ms apart, about three seconds, with a return as soon as the pair is
    // there. A false result costs the full wait, so this suits pairs that are expected to appear.
    for (int i = 0; i < 300; ++i) {
        if (image_holds(pair)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// crypt takes the method and the salt from the stored hash, so hashing the right password again
// gives the same string. It may return null for a hash it can't use, which counts as no match.
bool verifies(const char *password, const char *hash) {
    const char *again = crypt(password, hash);
    return again && std::string(again) == hash;
}

// ---- The table ----------------------------------------------------------------

TEST(DefaultsTable, HoldsAHomeRouterOfThisBoard) {
    // A sample of the table and not all of it: keys that are not listed may change without failing
    // this test.
    const store expected = {
        {"lan_ifname", "br0"},         {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"lan_proto", "dhcp"},         {"dhcp_start", "192.168.1.100"}, {"wan_proto", "dhcp"},
        {"wan_ifname", "ixp1"},        {"router_name", "tarvix"},     {"filter", "on"},
        {"remote_management", "0"},    {"nvram_ver", "10"},
    };
    // The null check is an ASSERT because the comparison after it would otherwise build a string
    // from a null pointer.
    for (auto &[k, v] : expected) {
        ASSERT_NE(default_value(k.c_str()), nullptr) << k;
        EXPECT_EQ(default_value(k.c_str()), v) << k;
    }
    EXPECT_EQ(default_value("no_such_key"), nullptr);

    std::map<std::string, int> seen;
    // The table ends at the entry with a null name. The counter reaches 2 on a repeated name,
    // which would leave it unclear which value applies.
    for (const nvram_default *d = load_defaults(); d->name; ++d) {
        EXPECT_EQ(++seen[d->name], 1) << "twice in the table: " << d->name;
        // Values have to fit on one line, except under keys with "script" in their name, which may
        // span several.
        EXPECT_TRUE(is_single_line(d->value) || std::string(d->name).find("script") != std::string::npos) << d->name;
    }
}

TEST(DefaultsTable, FactoryCredentialsAreMd5CryptOfTheDocumentedLogin) {
    for (const char *hash : {factory_http_username(), factory_http_passwd()}) {
        std::string h = hash;
        // The layout of md5-crypt: "$1$" takes 3 characters, the salt 8, the closing "$" sits at
        // index 11, and 22 characters of hash follow, 34 in total. The size is asserted first so
        // that h[11] exists.
        ASSERT_EQ(h.size(), 34u) << h;
        EXPECT_EQ(h.substr(0, 3), "$1$");
        EXPECT_EQ(h[11], '$');
    }
    EXPECT_TRUE(verifies("admin", factory_http_username()));
    EXPECT_TRUE(verifies("admin", factory_http_passwd()));
    EXPECT_FALSE(verifies("Admin", factory_http_passwd()));
}

// ---- restore_defaults -------------------------------------------------------------

TEST(RestoreDefaults, FillsOnlyMissingKeysWithoutAReset) {
    // The stored router name is what keeps this from being a full reset. Existing values such as
    // eth9 and the unknown key foo must survive, while the state left by the last run is reset:
    // sysup and wanup go to 0, and shutdown disappears.
    load({{"router_name", "r"}, {"lan_ifname", "eth9"}, {"lan_ipaddr", "10.1.1.1"}, {"foo", "keep"},
          {"sysup", "1"}, {"wanup", "1"}, {"shutdown", "1"}});
    start_restore_defaults();
    expect_store({{"router_name", "r"},
                  {"lan_ifname", "eth9"},
                  {"lan_ifnames", "ixp0 wlan0 wlan1 wlan2 wlan3"},
                  {"lan_ipaddr", "10.1.1.1"},
                  {"lan_netmask", "255.255.255.0"},
                  {"foo", "keep"},
                  {"wl0_net_mode", "disabled"},
                  {"wl1_net_mode", UNSET},  // this board has no second radio
                  {"wl2_net_mode", UNSET},
                  {"sysup", "0"},
                  {"wanup", "0"},
                  {"service_running", "0"},
                  {"shutdown", UNSET},
                  {"os_date", BUILD_DATE},
                  {"os_version", std::to_string(BUILD_REVISION)}},
                 "fill");
    EXPECT_FALSE(exists("/nvram/nvram.img")) << "no commit without a reset";
}

TEST(RestoreDefaults, TheInterfaceNamesOfTheBoardWinOverTheTable) {
    // Looking up a key must already give the board's interface name, so default_value and the
    // filled store can't disagree.
    for (const nvram_default *d = interface_defaults(); d->name; ++d) EXPECT_EQ(default_value(d->name), std::string(d->value));
    nvram_set("router_name", "r");
    start_restore_defaults();
    expect_store({{"lan_ifname", "br0"}, {"wan_ifname", "ixp1"}, {"wan_ifnames", "ixp1"}}, "interfaces");
}

TEST(RestoreDefaults, AFullResetRebuildsTheStore) {
    const struct {
        const char *why;
        store before;
    } cases[] = {
        {"no router name", {{"junk", "x"}, {"lan_ipaddr", "10.9.9.9"}, {"ppp_username_1", "me"}}},
        {"inspection", {{"router_name", "r"}, {"product_name", "INSPECTION"}, {"junk", "x"}}},
        {"asked for", {{"router_name", "r"}, {"sv_restore_defaults", "1"}, {"junk", "x"}}},
    };
    for (const auto &c : cases) {
        // load adds to what is there, so each case starts from an empty store. The junk key is in
        // no default: finding it gone shows that the store was cleared and not just overwritten.
        nvram_clear();
        load(c.before);
        start_restore_defaults();
        expect_store({{"junk", UNSET},
                      {"product_name", UNSET},
                      {"ppp_username_1", UNSET},
                      {"sv_restore_defaults", "0"},
                      {"router_name", "tarvix"},
                      {"lan_ipaddr", "192.168.1.1"},
                      {"lan_ifname", "br0"},
                      {"http_username", factory_http_username()},
                      {"http_passwd", factory_http_passwd()}},
                     c.why);
    }
    EXPECT_TRUE(image_soon_holds("router_name=tarvix"));
}

TEST(RestoreDefaults, FactoryLoginOnlyWhereNoPasswordIsStored) {
    // A fixed salt makes the hashes the same on each run. They differ from the factory ones, so a
    // replaced login is noticed.
    std::string own_user = crypt("me", "$1$saltsalt$");
    std::string own_pass = crypt("secret", "$1$saltsalt$");
    const struct {
        const char *what;
        store before;
        std::string user, pass;
    } cases[] = {
        {"no password", {{"http_username", own_user}}, factory_http_username(), factory_http_passwd()},
        {"empty password", {{"http_username", own_user}, {"http_passwd", ""}}, factory_http_username(),
         factory_http_passwd()},
        {"own login kept", {{"http_username", own_user}, {"http_passwd", own_pass}}, own_user, own_pass},
        {"no user name", {{"http_username", ""}, {"http_passwd", own_pass}}, factory_http_username(), own_pass},
        // The plain admin of an older layout is the factory user name: a hash of
        // its own would make the factory login look changed.
        {"plain admin, own password", {{"http_username", "admin"}, {"http_passwd", own_pass}},
         factory_http_username(), own_pass},
        {"plain admin, factory password", {{"http_username", "admin"}, {"http_passwd", factory_http_passwd()}},
         factory_http_username(), factory_http_passwd()},
        {"plain admin, plain admin password", {{"http_username", "admin"}, {"http_passwd", "admin"}},
         factory_http_username(), factory_http_passwd()},
    };
    for (const auto &c : cases) {
        nvram_clear();
        // With a router name the store is only filled. A full reset would put the factory login in
        // place in each case and hide the rule under test: without a password both values become
        // the factory's, with one only the user name may be replaced.
        nvram_set("router_name", "r");
        load(c.before);
        start_restore_defaults();
        std::string user = nvram_safe_get("http_username");
        EXPECT_EQ(user, c.user) << c.what;
        EXPECT_EQ(nvram_safe_get("http_passwd"), c.pass) << c.what;
    }
}

TEST(RestoreDefaults, OldPoolStartsBecomeAddresses) {
    const struct {
        const char *lan, *before, *after;
    } cases[] = {
        {"192.168.1.1", "100", "192.168.1.100"},
        {"10.0.5.1", "7", "10.0.5.7"},
        {"192.168.1.1", "192.168.1.50", "192.168.1.50"},
        {"192.168.1.1", "", ""},
        {"x", "100", "100"},
        {"192.168.1.1", "1a", "1a"},
    };
    for (const auto &c : cases) {
        nvram_clear();
        load({{"router_name", "r"}, {"lan_ipaddr", c.lan}, {"dhcp_start", c.before}});
        start_restore_defaults();
        EXPECT_STREQ(nvram_safe_get("dhcp_start"), c.after) << c.lan << " " << c.before;
    }
}

TEST(RestoreDefaults, ClockFrequencyGivesOverclocking) {
    // The part before the comma counts: "533,266" gives 533. The second run, with 266 in front,
    // must not replace the value already stored.
    load({{"router_name", "r"}, {"clkfreq", "533,266"}});
    start_restore_defaults();
    expect_store({{"overclocking", "533"}}, "from clkfreq");
    nvram_set("clkfreq", "266,133");
    start_restore_defaults();
    expect_store({{"overclocking", "533"}}, "an existing one is kept");
}

TEST(RestoreDefaults, AMissingWebStyleFallsBackToAnInstalledOne) {
    // Two styles are installed, so the test also fixes which one is taken. The change is committed
    // even though this is no reset.
    put("/www/style/pwc/style.css", "");
    put("/www/style/elegant/style.css", "");
    load({{"router_name", "r"}, {"router_style", "gone"}});
    start_restore_defaults();
    expect_store({{"router_style", "elegant"}}, "fallback");
    EXPECT_TRUE(image_soon_holds("router_style=elegant"));
}

TEST(RestoreDefaults, RadiosOfTheBoardDecideTheRadioKeys) {
    // On this board wl1 exists and gets a value, whereas the default fixture leaves it unset. wl2
    // stays unset on both.
    write_board(43797, "two-radio board");
    nvram_set("router_name", "r");
    start_restore_defaults();
    expect_store({{"wl0_net_mode", "disabled"}, {"wl1_net_mode", "disabled"}, {"wl2_net_mode", UNSET}}, "two radios");
}

// The board's own Wi-Fi passphrase comes back with a factory reset only.
TEST(RestoreDefaults, AFactoryResetGivesTheRadiosTheBoardsPassphrase) {
    // Directories can't be created in sysfs, so a tmpfs covers /sys/class and the two radios are
    // made up as phy0 and phy1. wlan2 has no radio there, and its key must stay unset.
    ASSERT_EQ(mount("fixture", "/sys/class", "tmpfs", 0, nullptr), 0);
    put("/sys/class/ieee80211/phy0/index", "0");
    put("/sys/class/ieee80211/phy1/index", "1");
    const struct {
        const char *what;
        const char *file;  // null: the board has none
        bool full_reset;
        const char *psk;  // of both radios; UNSET for none
    } cases[] = {
        {"factory reset", "label pass 42\n", true, "label pass 42"},
        {"no reset: the owner's key stays", "label pass 42\n", false, "owner key"},
        {"no passphrase on this board", nullptr, true, UNSET},
        {"too short to be one", "short\n", true, UNSET},
        {"a line break inside", "two\nlines here\n", true, UNSET},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the case before, or the case without a passphrase would still find
        // one.
        unlink("/etc/board/wifi_pass");
        if (c.file) put("/etc/board/wifi_pass", c.file, 0600);
        nvram_clear();
        // Leaving the store empty is how a case asks for a full reset: the missing router name
        // triggers it. The line break that ends the file is not part of the passphrase, but one
        // inside makes it invalid. "short" has 5 characters, and WPA needs at least 8.
        if (!c.full_reset) load({{"router_name", "r"}, {"wlan0_wpa_psk", "owner key"}, {"wlan1_wpa_psk", "owner key"}});
        start_restore_defaults();
        expect_store({{"wlan0_wpa_psk", c.psk}, {"wlan1_wpa_psk", c.psk}, {"wlan2_wpa_psk", UNSET}}, c.what);
    }
}

TEST(RestoreDefaults, RunsTheOwnersPfScripts) {
    put("/etc/config/mark.pf", "#!/bin/sh\nnvram set pf_ran=yes\n", 0755);
    start_restore_defaults();  // a full reset: the script runs after the clear
    expect_store({{"pf_ran", "yes"}}, "pf");
}

// ---- defaults ----------------------------------------------------------------------

TEST(Defaults, WritesExactlyTheTableAndTheInterfaceNames) {
    load({{"junk", "x"}, {"lan_ifname", "eth7"}});
    Result r = service({"defaults", "start"});
    EXPECT_EQ(r.err, "restore nvram to defaults\n");
    store expected;
    for (const nvram_default *d = load_defaults(); d->name; ++d) expected[d->name] = d->value;
    // Runs second so that the board's names replace those of the table, as they do in the store.
    for (const nvram_default *d = interface_defaults(); d->name; ++d) expected[d->name] = d->value;
    std::map<std::string, std::string> got;
    for (auto &[k, v] : nvram_pairs()) got[k] = v;
    // Comparing whole maps works in both directions: no default may be missing, and no other key,
    // such as junk, may be left. Since a map is sorted, the order of the stored pairs doesn't
    // matter.
    EXPECT_EQ(got, expected);
    // Checked without waiting, so the commit must be finished when the service returns.
    EXPECT_TRUE(image_holds("lan_ifname=br0"));
}

// ---- The boot-failure guard ------------------------------------------------------------

TEST(BootFails, CountsBootsThatDidNotComplete) {
    // The log names the count found and the store holds the new one: 3 becomes 4, with
    // boot_last_fail following. A missing count is treated as 0, and 6 is the end state that no
    // longer moves. With no_bootfails set nothing changes and nothing is logged, which the null
    // log stands for.
    const struct {
        store before;
        store after;
        const char *log;
    } cases[] = {
        {{{"boot_fails", "0"}}, {{"boot_fails", "1"}}, "init: no previous bootfails detected! (all ok)"},
        {{}, {{"boot_fails", "1"}}, "init: no previous bootfails detected! (all ok)"},
        {{{"boot_fails", "3"}}, {{"boot_fails", "4"}, {"boot_last_fail", "4"}},
         "init: boot failed 3 times, will reset after 5 attempts"},
        {{{"boot_fails", "6"}, {"boot_last_fail", "6"}}, {{"boot_fails", "6"}, {"boot_last_fail", "6"}},
         "init: boot still failed after reset. hopeless. do not alter count anymore"},
        {{{"boot_fails", "3"}, {"no_bootfails", "1"}}, {{"boot_fails", "3"}, {"boot_last_fail", UNSET}}, nullptr},
    };
    for (const auto &c : cases) {
        nvram_clear();
        // The log is compared as a whole below, so lines from the case before would fail it.
        clear_log();
        load(c.before);
        start_check_bootfails();
        expect_store(c.after, c.log ? c.log : "guard off");
        if (c.log)
            EXPECT_EQ(log_lines(), std::vector<std::string>{c.log});
        else
            EXPECT_TRUE(log_lines().empty());
    }
}

TEST(BootFails, TheFifthBootResetsTheStoreKeepsWhatItMustAndRestarts) {
    load({{"boot_fails", "4"}, {"boot_fail_keepip", "1"}, {"lan_ipaddr", "10.0.0.1"}, {"lan_netmask", "255.0.0.0"},
          {"lan_gateway", "10.0.0.254"}, {"router_name", "mine"}, {"wan_proto", "pppoe"}});
    // A process 1 of its own that notes the signal it gets.
    Result r = shell(
        "unshare -pf --mount-proc /bin/sh -c "
        "'trap \"echo TERM >/tmp/init-signal; exit 0\" TERM; /sbin/service check_bootfails start & wait; "
        "echo none >/tmp/init-signal'");
    EXPECT_EQ(r.status, 0) << r.err;
    // unshare gives the shell a process number space of its own in which it is process 1, so the
    // restart signal reaches it and not the real init. The service runs in the background because
    // a shell handles a trap during wait. Without the signal the file would say "none".
    EXPECT_EQ(slurp("/tmp/init-signal"), "TERM\n");
    auto log = log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "init: boot failed 5 times, do reset and reboot"), log.end());

    // Count 4 plus this boot makes 5, which triggers the reset, and the store is left at 6. The
    // next failed boot then meets the end state and does not reset again. Keeping the LAN address
    // depends on boot_fail_keepip; router_name and wan_proto return to their defaults.
    store after = {{"boot_fails", "6"}, {"boot_last_fail", "6"}, {"lan_ipaddr", "10.0.0.1"},
                   {"lan_netmask", "255.0.0.0"}, {"lan_gateway", "10.0.0.254"}, {"router_name", "tarvix"},
                   {"wan_proto", "dhcp"}};
    // Wi-Fi is switched off under both naming schemes and for four radios, including those this
    // board doesn't have.
    for (int i = 0; i <= 3; ++i) {
        after["wlan" + std::to_string(i) + "_net_mode"] = "disabled";
        after["wl" + std::to_string(i) + "_net_mode"] = "disabled";
    }
    expect_store(after, "after the guard");
    // No waiting here either: the store must be in flash before the restart, or the next boot
    // would find the old count.
    EXPECT_TRUE(image_holds("boot_fails=6"));
    EXPECT_TRUE(image_holds("lan_ipaddr=10.0.0.1"));

    // The next boot is not a factory reset: what the guard kept stays.
    start_restore_defaults();
    expect_store({{"boot_fails", "6"}, {"lan_ipaddr", "10.0.0.1"}}, "next boot");
}

TEST(BootFails, WithoutKeepIpTheLanAddressIsTheDefault) {
    load({{"boot_fails", "5"}, {"boot_fail_open", "1"}, {"lan_ipaddr", "10.0.0.1"}, {"wlan0_net_mode", "ng"}});
    shell("unshare -pf --mount-proc /bin/sh -c "
          "'trap \"exit 0\" TERM; /sbin/service check_bootfails start & wait'");
    // With boot_fail_open the radios are not forced off one by one: wlan0 is "disabled" because
    // the defaults say so, and wlan3, which this board lacks, stays unset. Compare the test above,
    // where wlan3 is written too.
    expect_store({{"boot_fails", "6"}, {"lan_ipaddr", "192.168.1.1"}, {"wlan0_net_mode", "disabled"},
                  {"wlan3_net_mode", UNSET}},
                 "radios as the defaults have them");
}

TEST(BootFails, ACompletedBootClearsTheCount) {
    // The store is empty at first. A boot with no failures to clear must not write to flash, so
    // the missing image is checked before a count is set.
    start_reset_bootfails();
    EXPECT_FALSE(exists("/nvram/nvram.img")) << "nothing to clear, nothing committed";
    nvram_set("boot_fails", "3");
    start_reset_bootfails();
    expect_store({{"boot_fails", "0"}}, "reset");
    EXPECT_TRUE(image_soon_holds("boot_fails=0"));
}

}  // namespace
