// Replacing a running hostapd: the real daemon (its wired driver on a veth
// named like a radio's interface), the pid file it writes, and pid files
// that name something else.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/nvram.h"
#include "support/testing.h"
#include "wireless/wifi_internal.h"

using namespace testing_support;

namespace {

const char *k_conf = "/tmp/wlan0_hostap.conf";

// The veth pair must exist before the launch, because the wired driver binds to an interface named
// wlan0. The ctrl_interface directory is the one ping_ctrl asks through.
void wired_hostapd_conf() {
    run({"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p"});
    run({"ip", "link", "set", "wlan0", "up"});
    run({"ip", "link", "set", "wlan0p", "up"});
    write_file(k_conf, "driver=wired\ninterface=wlan0\nctrl_interface=/var/run/hostapd\nieee8021x=0\n", MODE_SECRET);
}

// Polls 50 times at 50 ms, about 2.5 seconds, because the daemon writes the file some time after
// the launch; -1 means it stayed empty.
pid_t pid_in_file() {
    for (int i = 0; i < 50; ++i) {
        std::string t = slurp("/var/run/wlan0_hostapd.pid");
        if (!t.empty()) return (pid_t)std::stol(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

int hostapds() {
    Result r = run({"pgrep", "-x", "hostapd"});
    return (int)lines(r.out).size();
}

bool ping_ctrl() {
    return run({"hostapd_cli", "-p", "/var/run/hostapd", "-i", "wlan0", "ping"}).out.find("PONG") != std::string::npos;
}

}  // namespace

TEST(LaunchHostapd, ReplacesTheRunningDaemon) {
    wired_hostapd_conf();
    launch_hostapd(k_conf, "wlan0");
    pid_t first = pid_in_file();
    ASSERT_GT(first, 0);
    EXPECT_TRUE(ping_ctrl());
    // Puts a file written by the test in place of the daemon's own, with the same pid, so the
    // second launch has to find the first daemon through this text.
    unlink("/var/run/wlan0_hostapd.pid");
    write_file("/var/run/wlan0_hostapd.pid", std::to_string(first) + "\n", MODE_FILE);
    launch_hostapd(k_conf, "wlan0");
    pid_t second = pid_in_file();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(kill(first, 0), -1);  // the old one is gone: it held the control socket
    EXPECT_EQ(hostapds(), 1);
    EXPECT_TRUE(ping_ctrl());
}

TEST(LaunchHostapd, DebugLevelWritesTheDebugFile) {
    wired_hostapd_conf();
    nvram_set("wlan0_wpa_debug", "2");
    launch_hostapd(k_conf, "wlan0");
    ASSERT_GT(pid_in_file(), 0);
    bool filled = false;
    for (int i = 0; i < 50 && !(filled = !slurp("/tmp/wlan0_debug").empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(filled);
}

TEST(LaunchHostapd, PidFilesNamingNothingOrAnotherProgramSignalNobody) {
    wired_hostapd_conf();
    pid_t sleeper = spawn({"sleep", "1000"});
    ASSERT_GT(sleeper, 0);
    // As kill() targets, 0 means the caller's own process group and -5 means group 5; "abc" is no
    // number, and the sleeper's pid is alive but belongs to another program.
    for (const std::string &content : {std::string("0"), std::string("-5"), std::string("abc"), std::to_string(sleeper)}) {
        run({"pkill", "-x", "hostapd"});
        // Waits up to 2 seconds for the previous round's daemon to exit; a leftover one would
        // spoil the count of 1 below.
        for (int i = 0; i < 40 && hostapds() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_file("/var/run/wlan0_hostapd.pid", content + "\n", MODE_FILE);
        launch_hostapd(k_conf, "wlan0");
        EXPECT_EQ(hostapds(), 1) << content;  // still started
        EXPECT_EQ(kill(sleeper, 0), 0) << content;
    }
    // The sleeper is a child of the test, so it is killed and then reaped.
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}
