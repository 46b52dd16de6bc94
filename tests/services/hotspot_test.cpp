// Hotspot gateways: the portal's firewall scripts run for real against the
// kernel's ruleset, the configuration texts, the provider registration, the
// reload of a running portal by SIGHUP, and the splash gateway's file.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/hotspot.h"
#include "services_helpers.h"

using namespace services_test;

namespace {

// Supplies the base settings of a plain portal and checks what the services make of them. A test
// stores these keys, lays its own changes over them with a second set_keys, and then either calls
// a text builder such as chilli_ip_up directly or runs the start command and reads the files, the
// log and the stub's recorded calls. A stub has to be in place before the start. Later starts in
// one test build on the store and files the earlier ones left.
Keys plain_keys() {
    return {{"chilli_enable", "1"}, {"hotss_enable", "0"}, {"chilli_interface", "wlan0"},
            {"chilli_radius", "10.0.0.5"}, {"chilli_backup", "10.0.0.6"}, {"chilli_pass", "s3cret"},
            {"chilli_url", "https://portal/"}, {"chilli_dns1", ""}, {"wan_get_dns", "1.1.1.1 8.8.8.8 9.9.9.9"},
            {"chilli_uamdomain", "a.example b.example"}, {"chilli_uamanydns", "1"}, {"wan_proto", "dhcp"},
            {"wan_ifname", "eth1"}, {"wan_ipaddr", "1.2.3.4"}, {"log_enable", "1"}, {"log_level", "2"},
            {"fon_userlist", ""}, {"chilli_additional", ""}};
}

std::string ruleset() {
    // Counters and comments aside, the rules as iptables-save prints them.
    std::string out;
    // Traffic moves the counters and the comment lines carry the time, so with them in place two
    // snapshots of the same rules could differ.
    for (auto &l : lines(run({"iptables-save"}).out))
        if (l.empty() || l[0] != '#') out += std::regex_replace(l, std::regex("\\[[0-9]+:[0-9]+\\]"), "") + "\n";
    return out;
}

Result run_script(const std::string &path) {
    // The scripts take the tunnel's name and network from DEV, NET and MASK, which the daemon
    // would export; without them the rules would come out incomplete.
    return run({"sh", path}, "", {{"DEV", "tun0"}, {"NET", "10.1.0.0"}, {"MASK", "255.255.255.0"}});
}

}  // namespace

TEST(ChilliScripts, UpAddsAndDownRemovesExactlyItsRules) {
    install_stub("chilli");
    // Rules at log level 2 jump to logaccept and logdrop, and iptables refuses a jump to a missing
    // chain. Adding and deleting the RETURN rule creates the nat table before the first snapshot,
    // which would otherwise lack the empty table left at the end. rp_filter starts at 0 so that
    // the 1 read later is the script's doing.
    ASSERT_EQ(shell("ip link add wlan0 type veth peer name wlan0p && iptables -N logaccept && iptables -N logdrop && "
                    "iptables -t nat -A POSTROUTING -j RETURN && iptables -t nat -D POSTROUTING -j RETURN && echo 0 > /proc/sys/net/ipv4/conf/wlan0/rp_filter")
                  .status,
              0);
    set_keys(plain_keys());
    // The daemon is a stub, so the start writes the scripts and configuration but nothing calls
    // them; the test plays that part below.
    service({"chilli", "start"});
    EXPECT_EQ(mode_of("/tmp/chilli"), 0700);
    EXPECT_EQ(mode_of("/tmp/chilli/ip-up.sh"), 0700);
    EXPECT_EQ(mode_of("/tmp/chilli/chilli.conf"), 0600);
    std::string before = ruleset();
    ASSERT_EQ(run_script("/tmp/chilli/ip-up.sh").status, 0);
    std::string up = ruleset();
    for (const char *rule : {"-A INPUT -i tun0 -j logaccept", "-A FORWARD -o tun0 -j logaccept",
                             "-A FORWARD -i tun0 -j logaccept", "-A INPUT ! -s 10.1.0.0/24 -i wlan0 -j logdrop",
                             "-A POSTROUTING -s 10.1.0.0/24 -o eth1 -j SNAT --to-source 1.2.3.4"})
        EXPECT_NE(up.find(rule), std::string::npos) << rule << "\n" << up;
    EXPECT_EQ(slurp("/proc/sys/net/ipv4/conf/wlan0/rp_filter"), "1\n");
    // Run twice, the rules are not doubled.
    run_script("/tmp/chilli/ip-up.sh");
    // Equal text means the same rules in the same order. The up script has -D lines of its own, so
    // a repeat takes the old copies out and puts them in again.
    EXPECT_EQ(ruleset(), up);
    run_script("/tmp/chilli/ip-down.sh");
    EXPECT_EQ(ruleset(), before);
}

TEST(ChilliScripts, TargetsFollowTheLoggingLevel) {
    // With logging off the level does not count: 0 with level 2 still gives ACCEPT and DROP. With
    // it on, level 1 logs drops alone, and from level 2 accepted packets are logged too.
    struct Case {
        const char *enable, *level, *accept, *drop;
    } cases[] = {{"0", "2", "ACCEPT", "DROP"}, {"1", "0", "ACCEPT", "DROP"}, {"1", "1", "ACCEPT", "logdrop"},
                 {"1", "2", "logaccept", "logdrop"}, {"1", "3", "logaccept", "logdrop"}};
    set_keys(plain_keys());
    for (auto &c : cases) {
        set_keys({{"log_enable", c.enable}, {"log_level", c.level}});
        std::string up = chilli_ip_up("wlan0");
        EXPECT_NE(up.find(std::string("-I INPUT -i $DEV -j ") + c.accept + "\n"), std::string::npos) << c.level;
        EXPECT_NE(up.find(std::string("! -s $NET/$MASK -j ") + c.drop + "\n"), std::string::npos) << c.level;
    }
}

// The scripts run through a shell: a WAN address or interface from the store
// that is not one leaves the SNAT lines out instead of reaching the shell.
TEST(ChilliScripts, AWanAddressOrInterfaceThatIsNotOneWritesNoSnatLine) {
    // The last row has no shell syntax, just blanks: unchecked, it would add words to the iptables
    // command and change the rule's target.
    struct Case {
        const char *key, *value;
    } cases[] = {{"wan_ipaddr", "1.2.3.4;touch /tmp/pwned"}, {"wan_ipaddr", "$(touch /tmp/pwned)"},
                 {"wan_ipaddr", ""}, {"wan_ifname", "e;touch /tmp/x"}, {"wan_ifname", "eth1 -j ACCEPT"}};
    for (const Case &c : cases) {
        // The base is stored again each round, so that one bad value at a time is tested and the
        // other half of the SNAT rule is valid.
        set_keys(plain_keys());
        set_keys({{c.key, c.value}});
        for (const std::string &s : {chilli_ip_up("wlan0"), chilli_ip_down("wlan0")}) {
            EXPECT_EQ(s.find("SNAT"), std::string::npos) << c.key << "=" << c.value << "\n" << s;
            EXPECT_EQ(s.find("touch"), std::string::npos) << s;
            EXPECT_NE(s.find("-D INPUT -i $DEV -j logaccept\n"), std::string::npos) << s;  // the rest is written
        }
        EXPECT_TRUE(log_has("no SNAT lines in the scripts")) << c.key;
    }
    set_keys(plain_keys());
    EXPECT_NE(chilli_ip_up("wlan0").find("-o eth1 -s $NET/$MASK -j SNAT --to-source=1.2.3.4\n"), std::string::npos);
}

TEST(Chilli, PlainModeFileAndStart) {
    install_stub("chilli");
    set_keys(plain_keys());
    // bob has no equals sign and so no password: he gets no line in the user file.
    set_keys({{"fon_userlist", "alice=one bob"}, {"chilli_additional", "a\r\nb\r\n"}});
    service({"chilli", "start"});
    EXPECT_EQ(slurp("/tmp/chilli/chilli.conf"),
              "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\nradiusserver1 10.0.0.5\n"
              "radiusserver2 10.0.0.6\nradiussecret s3cret\ndhcpif wlan0\nuamserver https://portal/\n"
              "localusers /tmp/chilli/fonusers.local\ndns1 1.1.1.1\ndns2 8.8.8.8\nuamanydns\n"
              "uamdomain a.example\nuamdomain b.example\na\nb\n");
    EXPECT_EQ(slurp("/tmp/chilli/fonusers.local"), "alice:one\n");
    EXPECT_EQ(mode_of("/tmp/chilli/fonusers.local"), 0600);
    EXPECT_STREQ(nvram_safe_get("chilli_additional"), "a\nb\n");
    EXPECT_EQ(stub_calls("chilli"),
              std::vector<std::string>{
                  "chilli --statedir=/var/run/chilli1 --pidfile=/var/run/chilli1/chilli.pid -c /tmp/chilli/chilli.conf"});
    EXPECT_EQ(mode_of("/var/run/chilli1"), 0700);
    EXPECT_FALSE(log_has("s3cret"));
}

// A value with a line break would add a setting (or a local user) of its
// own; another control character, which the daemons take for a blank, would
// split it: the setting or user is left out with a log line, the rest stays.
TEST(Chilli, AValueThatWouldBreakItsFileIsLeftOut) {
    set_keys(plain_keys());
    // The list is split at spaces, so mallory's password is x, a line break and root:pw; written
    // out, it would give a second line that reads as user root.
    set_keys({{"fon_userlist", "alice=one mallory=x\nroot:pw bob=p\vw carol=two"}});
    EXPECT_EQ(fonusers(), "alice:one\ncarol:two\n");
    EXPECT_TRUE(log_has("fon_userlist: user mallory holds a control character"));

    set_keys({{"hotss_enable", "1"}, {"hotss_customuam", "portal.example\nnet 0.0.0.0/0"},
              {"hotss_operatorid", "op"}, {"hotss_locationid", "loc"}});
    std::string conf = hotss_conf(false);
    EXPECT_EQ(conf.find("\nnet 0.0.0.0/0"), std::string::npos) << conf;
    EXPECT_NE(conf.find("interval 300\n"), std::string::npos) << conf;
    EXPECT_TRUE(log_has("hotss_customuam holds a line break"));

    set_keys({{"ND_StatusPage", "status.html\vx"}, {"ND_GatewayName", "gw"}});
    conf = nodogsplash_conf();
    EXPECT_EQ(conf.find("StatusPage"), std::string::npos) << conf;
    EXPECT_NE(conf.find("GatewayName\t gw\n"), std::string::npos) << conf;
}

TEST(Chilli, AnInterfaceNameThatIsNotOneWritesNoScript) {
    install_stub("chilli");
    set_keys(plain_keys());
    set_keys({{"chilli_interface", "wlan0; reboot"}});
    service({"chilli", "start"});
    // The name would end up in scripts that a shell runs, so the start gives up before it writes
    // them or calls the daemon.
    EXPECT_FALSE(exists("/tmp/chilli/ip-up.sh"));
    EXPECT_TRUE(stub_calls("chilli").empty());
    EXPECT_TRUE(log_has("the portal interface is not an interface name"));
}

TEST(Chilli, ARunningPortalIsReloadedAndAModeSwitchStartsItAnew) {
    set_keys(plain_keys());
    // A stand-in portal that notes each SIGHUP and the file it was started with.
    put("/usr/local/sbin/chilli",
        "#!/bin/bash\necho \"$4\" > /tmp/started_with\n"
        "(trap 'echo hup >> /tmp/hups' HUP; exec -a chilli bash -c "
        "\"trap 'echo hup >> /tmp/hups' HUP; touch /tmp/ready; while :; do sleep 0.1; done\") >/dev/null 2>&1 &\n",
        0755);
    install_stub("wget");
    service({"chilli", "start"});
    ASSERT_TRUE(wait_for([] { return pidof("chilli") > 0 && exists("/tmp/ready"); }));
    pid_t first = pidof("chilli");
    service({"chilli", "start"});
    EXPECT_TRUE(wait_for([] { return slurp("/tmp/hups") == "hup\n"; }));
    EXPECT_EQ(pidof("chilli"), first);
    EXPECT_TRUE(log_has("chilli: config reloaded"));

    // To the provider mode and back: each time a new start with that mode's file.
    set_keys({{"hotss_enable", "1"}, {"hotss_interface", "wlan0"}, {"hotss_operatorid", "op"},
              {"hotss_locationid", "7"}, {"wl0_hwaddr", "aa:bb:cc:dd:ee:ff"}});
    service({"chilli", "start"});
    EXPECT_TRUE(wait_for([] { return slurp("/tmp/started_with") == "/tmp/chilli/hotss.conf\n"; }));
    EXPECT_FALSE(exists("/tmp/chilli/chilli.conf"));
    set_keys({{"hotss_enable", "0"}, {"chilli_def_enable", ""}});
    nvram_unset("chilli_def_enable");
    service({"chilli", "start"});
    EXPECT_TRUE(wait_for([] { return slurp("/tmp/started_with") == "/tmp/chilli/chilli.conf\n"; }));
    EXPECT_FALSE(exists("/tmp/chilli/hotss.conf"));
    service({"chilli", "stop"});
    EXPECT_EQ(pidof("chilli"), -1);
    EXPECT_FALSE(exists("/tmp/chilli/chilli.conf"));
}

TEST(Chilli, ProviderModeRegistersOnceAndRetriesAFailedReport) {
    install_stub("chilli");
    install_stub("wget");
    install_stub("cron");
    set_keys(plain_keys());
    // chilli starts switched off, so that the test can see provider mode switch it on and save the
    // 0 in chilli_def_enable.
    set_keys({{"chilli_enable", "0"}, {"hotss_enable", "1"}, {"hotss_interface", "wlan0"},
              {"hotss_operatorid", "op"}, {"hotss_locationid", "7"}, {"wl0_hwaddr", "aa:bb:cc:dd:ee:ff"},
              {"wl0_ssid", "mine"}});
    put("/.sandbox/stubs/wget.status", "4");  // the network is down
    service({"chilli", "start"});
    std::string key = nvram_safe_get("hotss_remotekey");
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9]{12}")));
    EXPECT_STREQ(nvram_safe_get("chilli_enable"), "1");
    EXPECT_STREQ(nvram_safe_get("chilli_def_enable"), "0");
    EXPECT_STREQ(nvram_safe_get("wl0_ssid"), "HotSpot-op_7");
    auto calls = stub_calls("wget");
    ASSERT_EQ(calls.size(), 1u);
    // One try with ten-second timeouts: the start waits for this report, and wget's default of
    // twenty tries would hold it up while the network is down.
    EXPECT_NE(calls[0].find("-T 10 -t 1"), std::string::npos);
    EXPECT_NE(calls[0].find("/up.php?mac=aa-bb-cc-dd-ee-ff&operator=op&location=7&remotekey=" + key),
              std::string::npos);
    EXPECT_TRUE(log_has("the remote key was not reported"));
    std::string conf = slurp("/tmp/chilli/hotss.conf");
    EXPECT_NE(conf.find("dhcpif wlan0\n"), std::string::npos);
    EXPECT_NE(conf.find("radiusnasid op_7\n"), std::string::npos);
    EXPECT_EQ(mode_of("/tmp/chilli/hotss.conf"), 0600);

    // The next start reports again (the same key), then never again.
    unlink("/.sandbox/stubs/wget.status");
    nvram_set("wl0_ssid", "changed");
    service({"chilli", "start"});
    service({"chilli", "start"});
    // Two calls after three starts: the failed one, the repeat that succeeded, and none for the
    // third start.
    EXPECT_EQ(stub_calls("wget").size(), 2u);
    EXPECT_EQ(key, nvram_safe_get("hotss_remotekey"));
    EXPECT_STREQ(nvram_safe_get("wl0_ssid"), "changed");  // the SSID is set once

    // The provider switched off: chilli goes off too.
    nvram_set("hotss_enable", "0");
    service({"chilli", "start"});
    // 0 is the value saved in chilli_def_enable when provider mode took over.
    EXPECT_STREQ(nvram_safe_get("chilli_enable"), "0");
}

TEST(Splashd, FileOfTheSettingsAndTheStart) {
    install_stub("nodogsplash");
    set_keys({{"ND_enable", "1"}, {"ND_GatewayName", "Cafe"}, {"lan_ifname", "br0"}, {"ND_ExcludePorts", "25 x9"}});
    service({"splashd", "start"});
    std::string c = slurp("/tmp/nodogsplash.conf");
    // Port 2050, 250 clients and status.html are defaults, as the test sets no keys for them.
    for (const char *l : {"GatewayInterface\t br0\n", "GatewayName\t Cafe\n", "GatewayPort\t 2050\n",
                          "MaxClients\t 250\n", "StatusPage\t status.html\n", "TrafficControl yes\n",
                          "\tFirewallRule allow tcp port 25\n"})
        EXPECT_NE(c.find(l), std::string::npos) << l << c;
    EXPECT_EQ(c.find("GatewayAddress"), std::string::npos);
    EXPECT_EQ(c.find("x9"), std::string::npos);
    EXPECT_EQ(stub_calls("nodogsplash"), std::vector<std::string>{"nodogsplash -c /tmp/nodogsplash.conf"});
}
