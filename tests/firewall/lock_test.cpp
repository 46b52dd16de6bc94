// The firewall lock: builds under load, a holder that dies, a holder that
// takes its time, and names planted in /tmp.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "firewall/fw_helpers.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

class FirewallLock : public ::testing::Test {
protected:
    void SetUp() override {
        make_router();
        set_keys(gateway_keys());
        nvram_set("filter_invalid", "1");  // the WAN address shows in filter as well as in nat
    }
};

double seconds_of(const std::function<void()> &f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A child that holds the lock (through the program's own routine) until it
// is killed or, with hold_ms, until that time has passed. Returns once it
// holds the lock.
pid_t holder(int hold_ms) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        fw_lock_handle lock = firewall_lock();
        if (write(fds[1], "x", 1) != 1) _exit(1);
        if (hold_ms < 0) pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        firewall_unlock(lock);
        _exit(0);
    }
    close(fds[1]);
    char c;
    if (read(fds[0], &c, 1) != 1) pid = -1;
    close(fds[0]);
    return pid;
}

TEST_F(FirewallLock, ConcurrentBuildsLeaveOneCompleteRuleset) {
    // The ruleset of each of two settings, built alone.
    std::map<std::string, std::string> expected;
    for (const char *addr : {"10.0.0.2", "10.0.0.3"}) {
        nvram_set("wan_ipaddr", addr);
        ASSERT_EQ(service({"firewall", "start"}).status, 0);
        expected[addr] = saved_rules();
    }
    ASSERT_NE(expected["10.0.0.2"], expected["10.0.0.3"]);
    // Every load is timed by a wrapper in front of the real program.
    put("/usr/local/sbin/iptables-restore",
        "#!/bin/sh\necho \"s $(date +%s%N)\" >> /tmp/restore.log\n/usr/sbin/iptables-restore \"$@\"\nrc=$?\n"
        "echo \"e $(date +%s%N)\" >> /tmp/restore.log\nexit $rc\n",
        0755);
    clear_log();
    std::vector<pid_t> runs;
    for (int i = 0; i < 20; ++i) {
        if (i == 10) nvram_set("wan_ipaddr", "10.0.0.2");
        if (i == 0) nvram_set("wan_ipaddr", "10.0.0.3");
        runs.push_back(spawn({"/sbin/service", "firewall", "start"}));
    }
    for (pid_t pid : runs) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string now = saved_rules();
    EXPECT_TRUE(now == expected["10.0.0.2"] || now == expected["10.0.0.3"]) << now;
    for (auto &l : firewall_log()) EXPECT_EQ(l.find("refused"), std::string::npos) << l;
    // The loads never overlapped.
    auto log = lines(slurp("/tmp/restore.log"));
    ASSERT_EQ(log.size(), 40u);  // 20 builds, each one load (the last loaded file is kept: no check)
    int open = 0;
    for (auto &l : log) {
        open += l[0] == 's' ? 1 : -1;
        EXPECT_LE(open, 1) << "two loads at once";
    }
    EXPECT_FALSE(exists("/tmp/.fw_lock"));
}

TEST_F(FirewallLock, DeadHolderDoesNotDelayTheNextBuild) {
    pid_t pid = holder(-1);
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    double took = seconds_of([] { EXPECT_EQ(service({"firewall", "start"}).status, 0); });
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(chain_rules("filter", "INPUT").empty());
    EXPECT_FALSE(exists("/tmp/.fw_lock"));
    // A lock file left by an old run holds nobody back either.
    put("/tmp/.fw_lock", "L");
    took = seconds_of([] { EXPECT_EQ(service({"firewall", "start"}).status, 0); });
    EXPECT_LT(took, 5.0);
}

TEST_F(FirewallLock, LiveHolderIsWaitedFor) {
    pid_t pid = holder(1500);
    ASSERT_GT(pid, 0);
    double took = seconds_of([] { EXPECT_EQ(service({"firewall", "start"}).status, 0); });
    waitpid(pid, nullptr, 0);
    EXPECT_GE(took, 1.2);
    EXPECT_FALSE(chain_rules("filter", "INPUT").empty());
    // The stop waits the same way.
    pid = holder(1000);
    took = seconds_of([] { EXPECT_EQ(service({"firewall", "stop"}).status, 0); });
    waitpid(pid, nullptr, 0);
    EXPECT_GE(took, 0.8);
    EXPECT_TRUE(chain_rules("filter", "INPUT").empty());
}

TEST_F(FirewallLock, PlantedNamesAreNeverFollowed) {
    put("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/.fw_lock"), 0);
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/.ipt"), 0);
    EXPECT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(slurp("/tmp/victim"), "keep");
    EXPECT_FALSE(chain_rules("filter", "INPUT").empty());
    EXPECT_FALSE(exists("/tmp/.fw_lock"));
    // A directory in the way is removed as well.
    ASSERT_EQ(mkdir("/tmp/.fw_lock", 0755), 0);
    EXPECT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_FALSE(exists("/tmp/.fw_lock"));
}

}  // namespace
