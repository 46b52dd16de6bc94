// Supervision of the wireless daemons against Debian's hostapd (its wired
// driver on a veth named like the radio's interface) on a fixture radio.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

const char *k_pidf = "/var/run/wlan0_hostapd.pid";

class Supervise : public ::testing::Test {
protected:
    void SetUp() override {
        // One radio: a fixture phy beside the real interfaces.
        mkdir("/tmp/.net", 0755);
        ASSERT_EQ(mount("/sys/class/net", "/tmp/.net", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount("fixture", "/sys/class", "tmpfs", 0, "mode=0755"), 0);
        mkdir("/sys/class/net", 0755);
        ASSERT_EQ(mount("/tmp/.net", "/sys/class/net", nullptr, MS_BIND, nullptr), 0);
        put("/sys/class/ieee80211/phy0/index", "0\n");
        run({"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p"});
        run({"ip", "link", "set", "wlan0", "up"});
        run({"ip", "link", "set", "wlan0p", "up"});
        write_file("/tmp/wlan0_hostap.conf",
                   "driver=wired\ninterface=wlan0\nctrl_interface=/var/run/hostapd\nieee8021x=0\n", MODE_SECRET);
        nvram_set("wlan0_mode", "ap");
        nvram_set("wlan0_net_mode", "ng-only");
        mkdir("/var/run", 0755);
    }
    void TearDown() override { run({"pkill", "-x", "hostapd"}); }
};

pid_t file_pid(pid_t other_than = 0) {
    for (int i = 0; i < 100; ++i) {
        std::string t = slurp(k_pidf);
        if (!t.empty() && std::stol(t) != other_than) return (pid_t)std::stol(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return -1;
}

int hostapds() { return (int)lines(run({"pgrep", "-x", "hostapd"}).out).size(); }

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

std::string log_text() {
    std::string all;
    for (const auto &l : log_lines()) all += l + "\n";
    return all;
}

}  // namespace

TEST_F(Supervise, DeadHostapdIsRestartedAloneAndALiveOneLeftAlone) {
    // No pid file, nothing to check.
    ASSERT_EQ(service({"checkhostapd", "start"}).status, 0);
    EXPECT_EQ(hostapds(), 0);
    // If needed: a missing pid file is a forced start, pid 0.
    ASSERT_EQ(service({"restarthostapd_ifneeded", "start"}).status, 0);
    pid_t first = file_pid();
    ASSERT_GT(first, 0) << log_text();
    EXPECT_NE(log_text().find("hostapd: daemon on wlan0 with pid 0 is forced to be restarted...."), std::string::npos)
        << log_text();
    clear_log();
    ASSERT_EQ(service({"checkhostapd", "start"}).status, 0);
    ASSERT_EQ(service({"restarthostapd_ifneeded", "start"}).status, 0);
    EXPECT_EQ(file_pid(), first);
    EXPECT_EQ(log_text(), "");

    kill(first, SIGKILL);
    for (int i = 0; i < 50 && alive(first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(service({"checkhostapd", "start"}).status, 0);
    pid_t second = file_pid(first);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_NE(log_text().find("daemon on wlan0 with pid " + std::to_string(first) + " died, restarting...."),
              std::string::npos);
    EXPECT_EQ(slurp("/proc/" + std::to_string(second) + "/cmdline").rfind("hostapd", 0), 0u);

    ASSERT_EQ(service({"restarthostapd", "start"}).status, 0);
    pid_t third = file_pid(second);
    ASSERT_GT(third, 0);
    EXPECT_NE(log_text().find("with pid " + std::to_string(second) + " is forced to be restarted"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(hostapds(), 1);
}

TEST_F(Supervise, AReusedPidIsNeverKilled) {
    pid_t sleeper = spawn({"sleep", "1000"});
    write_file(k_pidf, std::to_string(sleeper) + "\n");
    ASSERT_EQ(service({"restarthostapd", "start"}).status, 0);
    EXPECT_TRUE(alive(sleeper));
    pid_t started = file_pid(sleeper);
    ASSERT_GT(started, 0);
    EXPECT_NE(started, sleeper);
    // The check takes the other program for a dead daemon, and kills nothing.
    // (hostapd removes its pid file as it ends: the file is written after.)
    run({"pkill", "-x", "hostapd"});
    for (int i = 0; i < 100 && hostapds() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_file(k_pidf, std::to_string(sleeper) + "\n");
    clear_log();
    ASSERT_EQ(service({"checkhostapd", "start"}).status, 0);
    EXPECT_NE(log_text().find("died, restarting"), std::string::npos);
    EXPECT_TRUE(alive(sleeper));
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

TEST_F(Supervise, UnbridgedAccessPointGetsItsAddressBack) {
    nvram_set("wlan0_bridged", "0");
    nvram_set("wlan0_ipaddr", "192.168.7.1");
    nvram_set("wlan0_netmask", "255.255.255.0");
    ASSERT_EQ(service({"restarthostapd", "start"}).status, 0);
    ASSERT_GT(file_pid(), 0);
    EXPECT_NE(run({"ip", "-4", "addr", "show", "dev", "wlan0"}).out.find("inet 192.168.7.1/24"), std::string::npos);
}

TEST_F(Supervise, DisabledRadioAndStationRadios) {
    nvram_set("wlan0_net_mode", "disabled");
    ASSERT_EQ(service({"restarthostapd", "start"}).status, 0);
    EXPECT_EQ(hostapds(), 0);
    EXPECT_EQ(log_text(), "");

    // A WET client is a station: its supplicant is checked, never a hostapd.
    nvram_set("wlan0_net_mode", "ng-only");
    nvram_set("wlan0_mode", "wet");
    ASSERT_EQ(service({"checkhostapd", "start"}).status, 0);
    EXPECT_EQ(log_text(), "");  // no supplicant pid file: nothing to check
    write_file("/var/run/wlan0_wpa_supplicant.pid", "999999\n");
    ASSERT_EQ(service({"checkhostapd", "start"}).status, 0);
    EXPECT_NE(log_text().find("wpa_supplicant: daemon on wlan0 with pid 999999 died, restarting...."),
              std::string::npos)
        << log_text();
    EXPECT_EQ(hostapds(), 0);
    // If needed, without any supplicant file written: no daemon is expected.
    // (the restart above wrote the supplicant's file: it goes too).
    unlink("/var/run/wlan0_wpa_supplicant.pid");
    unlink("/tmp/wlan0_wpa_supplicant.conf");
    clear_log();
    ASSERT_EQ(service({"restarthostapd_ifneeded", "start"}).status, 0);
    EXPECT_EQ(log_text(), "");
}

// A repeater: a station radio whose start also wrote and ran hostapd for its
// access point. The supplicant alive, a dead hostapd is started again alone;
// the station is not rebuilt.
TEST_F(Supervise, RepeaterAccessPointBesideALiveStation) {
    nvram_set("wlan0_mode", "sta");
    nvram_set("wlan0_vifs", "wlan0.1");
    nvram_set("wlan0.1_mode", "ap");
    // A process called wpa_supplicant stands for the station's daemon.
    ASSERT_EQ(run({"cp", "/bin/sleep", "/tmp/wpa_supplicant"}).status, 0);
    pid_t sta = spawn({"/tmp/wpa_supplicant", "1000"});
    ASSERT_GT(sta, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_file("/var/run/wlan0_wpa_supplicant.pid", std::to_string(sta) + "\n");
    ASSERT_EQ(service({"restarthostapd_ifneeded", "start"}).status, 0);
    pid_t first = file_pid();
    ASSERT_GT(first, 0) << log_text();
    kill(first, SIGKILL);
    for (int i = 0; i < 50 && alive(first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clear_log();
    ASSERT_EQ(service({"checkhostapd", "start"}).status, 0);
    pid_t second = file_pid(first);
    ASSERT_GT(second, 0) << log_text();
    EXPECT_NE(second, first);
    EXPECT_NE(log_text().find("hostapd: daemon on wlan0 with pid " + std::to_string(first) + " died, restarting...."),
              std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("wpa_supplicant:"), std::string::npos) << log_text();
    EXPECT_TRUE(alive(sta));
    kill(sta, SIGKILL);
    waitpid(sta, nullptr, 0);
}
