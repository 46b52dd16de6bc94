// The UPnP daemon's file and its start and stop with the real daemon on a
// LAN bridge and WAN port of the sandbox (the LAN client and the ISP are in
// upnp_lab_test.cpp).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/upnp.h"
#include "services_helpers.h"

using namespace services_test;

namespace {

Keys upnp_keys() {
    return {{"wan_proto", "dhcp"},      {"wan_ifname", "eth1"},           {"lan_ifname", "br0"},
            {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"router_name", "home"},
            {"lan_hwaddr", "02:11:22:33:44:55"}, {"upnp_enable", "1"}};
}

const char *const OPTIONS[] = {"ext_ifname=", "listening_ip=", "ipv6_disable=", "http_port=", "enable_upnp=",
                               "enable_natpmp=", "secure_mode=", "system_uptime=", "clean_ruleset_interval=",
                               "lease_file=", "upnp_forward_chain=", "upnp_nat_chain=",
                               "upnp_nat_postrouting_chain=", "friendly_name=", "uuid=", "allow ", "deny "};

// Every line is one of the daemon's options.
bool only_known_lines(const std::string &text) {
    for (auto &l : lines(text)) {
        bool known = false;
        for (const char *o : OPTIONS) known = known || l.rfind(o, 0) == 0;
        if (!known) return false;
    }
    return true;
}

TEST(UpnpConf, TheSettingsOfTheStore) {
    set_keys(upnp_keys());
    nvram_set("lan_ipaddr", "192.168.1.77");  // the network, not the router's address
    EXPECT_EQ(miniupnpd_conf("eth1"),
              "ext_ifname=eth1\nlistening_ip=br0\nipv6_disable=yes\nhttp_port=0\nenable_upnp=yes\nenable_natpmp=yes\n"
              "secure_mode=yes\nsystem_uptime=yes\nclean_ruleset_interval=600\nlease_file=/tmp/upnp/upnp.leases\n"
              "upnp_forward_chain=MINIUPNPD\nupnp_nat_chain=MINIUPNPD\nupnp_nat_postrouting_chain=MINIUPNPD-POSTROUTING\n"
              "friendly_name=home\nuuid=6b1d0c52-3f7e-4a9b-8c2d-021122334455\n"
              "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    EXPECT_TRUE(only_known_lines(miniupnpd_conf("eth1")));
}

// A value that would break the file: its line is left out with a log line
// naming the key, the rest is written. Without a usable network no port can
// be mapped (the last line refuses everything).
TEST(UpnpConf, ValuesThatWouldBreakTheFileAreLeftOut) {
    struct Case {
        const char *key;
        std::string value;
        const char *line_left_out;  // the start of the line that is gone
    } cases[] = {
        {"router_name", "home\nallow 0-65535 0.0.0.0/0 0-65535", "friendly_name="},
        {"router_name", "my \"home\"", "friendly_name="},
        {"router_name", "it's mine", "friendly_name="},
        {"router_name", std::string(64, 'r'), "friendly_name="},
        {"router_name", "tab\there", "friendly_name="},
        {"lan_hwaddr", "02:11:22:33:44:55\nsecure_mode=no", "uuid="},
        {"lan_hwaddr", "not a mac", "uuid="},
        {"lan_ipaddr", "192.168.1.1\nallow 1-65535 0.0.0.0/0 1-65535", "allow "},
        {"lan_ipaddr", "192.168.1.300", "allow "},
        {"lan_netmask", "255.0.255.0", "allow "},
        {"lan_netmask", "0.0.0.0", "allow "},  // the whole Internet is no LAN
    };
    for (auto &c : cases) {
        set_keys(upnp_keys());
        nvram_set(c.key, c.value.c_str());
        clear_log();
        std::string text = miniupnpd_conf("eth1");
        std::string what = std::string(c.key) + "=" + c.value;
        EXPECT_TRUE(only_known_lines(text)) << what << "\n" << text;
        EXPECT_EQ(text.find(std::string("\n") + c.line_left_out), std::string::npos) << what << "\n" << text;
        EXPECT_NE(text.find("\nsecure_mode=yes\n"), std::string::npos) << what;
        EXPECT_EQ(text.substr(text.size() - 31), "deny 0-65535 0.0.0.0/0 0-65535\n") << what;
        EXPECT_EQ(log_count(c.key), 1u) << what;
        EXPECT_TRUE(log_has("left out") || log_has("no port can be mapped") || log_has("identity")) << what;
    }
    // The longest name the daemon keeps whole is written.
    set_keys(upnp_keys());
    nvram_set("router_name", std::string(63, 'r').c_str());
    EXPECT_NE(miniupnpd_conf("eth1").find("friendly_name=" + std::string(63, 'r') + "\n"), std::string::npos);
}

// Without an interface to listen on or to map from, no file and no daemon.
TEST(UpnpConf, NoUsableInterfaceNoFile) {
    set_keys(upnp_keys());
    struct Case {
        const char *lan_ifname;
        const char *wan;
    } cases[] = {{"br0\nlistening_ip=eth1", "eth1"}, {"", "eth1"}, {"br0", "eth1 eth2"}, {"br0", ""},
                 {"br0", "a-name-far-too-long"}};
    for (auto &c : cases) {
        nvram_set("lan_ifname", c.lan_ifname);
        clear_log();
        EXPECT_EQ(miniupnpd_conf(c.wan), "") << c.lan_ifname << " / " << c.wan;
        EXPECT_TRUE(log_has("no UPnP daemon")) << c.lan_ifname << " / " << c.wan;
    }
}

// The real daemon on a bridge and a WAN port of the sandbox, on the legacy
// backend (the one its rules reach).
class UpnpDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *alt : {"iptables", "ip6tables"}) {
            auto r = run({"update-alternatives", "--set", alt, std::string("/usr/sbin/") + alt + "-legacy"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        auto r = shell(
            "set -e\n"
            "ip link add eth1 type veth peer name eth1p\nip link set eth1p up\nip addr add 198.20.0.2/24 dev eth1\nip link set eth1 up\n"
            "ip link add br0 type bridge\nip addr add 192.168.1.1/24 dev br0\nip link set br0 up\n"
            "ip link set lo up\n");
        ASSERT_EQ(r.status, 0) << r.err;
        set_keys(upnp_keys());
    }
    void TearDown() override { service({"upnpd", "stop"}); }
    pid_t running() {
        pid_t pid = -1;
        wait_for([&] { return (pid = pidof("upnpd")) > 0 && exists("/var/run/upnpd.pid"); }, 5);
        return pid;
    }
};

TEST_F(UpnpDaemon, StartsFromItsFileAndIsSignalledOrRestartedAfter) {
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    pid_t first = running();
    ASSERT_GT(first, 0) << slurp("/var/log/service.log");
    EXPECT_EQ(mode_of("/tmp/upnp/miniupnpd.conf"), 0600u);
    EXPECT_EQ(mode_of("/tmp/upnp"), 0700u);
    EXPECT_TRUE(log_has("upnpd -f /tmp/upnp/miniupnpd.conf -P /var/run/upnpd.pid")) << slurp("/var/log/service.log");
    EXPECT_TRUE(log_has("successfully started"));
    // The daemon took the file (it refuses a file with any option it does
    // not know, before it goes to the background): it answers discovery and
    // NAT-PMP on the LAN bridge.
    EXPECT_TRUE(wait_for([] { return udp_listening(1900) && udp_listening(5351); }, 5));

    // Settings unchanged: the same daemon, signalled (and alive after it).
    clear_log();
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    EXPECT_TRUE(log_has("(SIGUSR1)"));
    usleep(100000);
    EXPECT_EQ(pidof("upnpd"), first);
    EXPECT_EQ(kill(first, 0), 0);
    // A changed file needs a new daemon.
    nvram_set("router_name", "office");
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    pid_t second = running();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_NE(slurp("/tmp/upnp/miniupnpd.conf").find("friendly_name=office\n"), std::string::npos);

    ASSERT_EQ(service({"upnpd", "stop"}).status, 0);
    EXPECT_EQ(pidof("upnpd"), -1);
    EXPECT_FALSE(exists("/var/run/upnpd.pid"));
}

TEST_F(UpnpDaemon, ADisabledWanTouchesNothingAndUpnpOffStops) {
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    pid_t pid = running();
    ASSERT_GT(pid, 0);
    set_keys({{"wan_proto", "disabled"}, {"upnp_enable", "0"}});
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    EXPECT_EQ(pidof("upnpd"), pid);
    nvram_set("wan_proto", "dhcp");
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    EXPECT_EQ(pidof("upnpd"), -1);
    EXPECT_FALSE(exists("/var/run/upnpd.pid"));
}

// Two starts at once: one daemon, and neither start fails on the other's.
TEST_F(UpnpDaemon, TwoStartsAtOnceGiveOneDaemon) {
    clear_log();
    pid_t a = spawn({"/sbin/service", "upnpd", "start"});
    pid_t b = spawn({"/sbin/service", "upnpd", "start"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
    ASSERT_GT(running(), 0);
    EXPECT_EQ(pidsof("upnpd").size(), 1u);
    EXPECT_FALSE(log_has("exit status")) << slurp("/var/log/service.log");
    EXPECT_EQ(log_count("successfully started"), 1u) << slurp("/var/log/service.log");
}

// A new file that cannot be written keeps the running daemon and says so.
TEST_F(UpnpDaemon, AFileThatCannotBeWrittenKeepsTheDaemon) {
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    pid_t pid = running();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(shell("mount --bind /tmp/upnp /tmp/upnp && mount -o remount,bind,ro /tmp/upnp").status, 0);
    nvram_set("router_name", "office");
    clear_log();
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    EXPECT_EQ(pidof("upnpd"), pid);
    EXPECT_TRUE(log_has("cannot write /tmp/upnp/miniupnpd.conf")) << slurp("/var/log/service.log");
    EXPECT_NE(slurp("/tmp/upnp/miniupnpd.conf").find("friendly_name=home\n"), std::string::npos);
    shell("umount /tmp/upnp");
}

// A daemon that cannot be run: the start is reported with its status,
// never as started.
TEST_F(UpnpDaemon, AFailedStartIsLogged) {
    ASSERT_EQ(shell("rm -f \"$(command -v miniupnpd)\"").status, 0);
    clear_log();
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    EXPECT_FALSE(log_has("successfully started")) << slurp("/var/log/service.log");
    EXPECT_TRUE(log_has("upnpd could not be run") || log_has("exit status")) << slurp("/var/log/service.log");
    EXPECT_EQ(pidof("upnpd"), -1);
}

// On the nf_tables backend the daemon's rules would land in tables the
// firewall does not use: no daemon, and the log says why.
TEST(UpnpBackend, NoDaemonOnNfTables) {
    set_keys(upnp_keys());
    ASSERT_NE(run({"iptables", "-V"}).out.find("nf_tables"), std::string::npos);
    clear_log();
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    EXPECT_EQ(pidof("upnpd"), -1);
    EXPECT_TRUE(log_has("legacy netfilter backend")) << slurp("/var/log/service.log");
}

}  // namespace
