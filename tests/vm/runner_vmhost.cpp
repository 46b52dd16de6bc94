// The VM runner as its callers use it, from the host: what comes back from a
// run, and how a run that goes wrong ends. Each case is one boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testing.h"

using testing_support::exists;
using testing_support::Result;
using testing_support::run;
using testing_support::slurp;

namespace {
Result vm_run(const std::vector<std::string> &opts, const std::vector<std::string> &cmd) {
    std::vector<std::string> argv{VM_RUN_PATH, "--vm", VM_DIR};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back("--");
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return run(argv);
}

std::string scratch(const std::string &name) {
    return std::string(VM_DIR) + "/logs/runner-test-" + std::to_string(getpid()) + "-" + name;
}
}  // namespace

TEST(VmRunner, ReturnsTheCommandsOutputAndStatusAndKeepsTheHostUntouched) {
    const std::string probe = "/etc/vm-runner-probe-" + std::to_string(getpid());
    Result r = vm_run({"--timeout", "120", "--env", "GREETING=a b;c"},
                      {"sh", "-c",
                       "printf '%s|' \"$@\" \"$GREETING\" \"$PWD\"; echo to-stderr >&2; touch \"$0\"; "
                       "test -f \"$0\" || exit 99; exit 7",
                       probe, "two words", "$HOME", "it's", "new\nline", ""});
    EXPECT_EQ(r.status, 7) << r.err;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(r.out, "two words|$HOME|it's|new\nline||a b;c|" + std::string(cwd) + "|");
    EXPECT_EQ(r.err, "to-stderr\n");
    EXPECT_FALSE(exists(probe)) << "a write in the guest reached the host";
}

TEST(VmRunner, ARunPastItsTimeLimitIsStoppedAndItsConsoleLogKept) {
    const std::string log = scratch("timeout.log");
    // Long enough for the boot on a busy machine, far shorter than the command.
    Result r = vm_run({"--timeout", "20", "--log", log}, {"sleep", "600"});
    EXPECT_EQ(r.status, 126);
    EXPECT_NE(r.err.find("timed out after 20s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(log), std::string::npos) << r.err;
    // The log shows how far the guest got: it had started the command.
    EXPECT_NE(slurp(log).find("vm-init: running the command"), std::string::npos) << slurp(log);
    unlink(log.c_str());
}

TEST(VmRunner, AGuestThatDiesWithoutPoweringOffFailsTheRun) {
    // A kernel panic ends qemu with status 0 (-no-reboot): only the missing
    // power-down line and status tell.
    const std::string log = scratch("panic.log");
    Result r = vm_run({"--timeout", "120", "--log", log}, {"sh", "-c", "echo c > /proc/sysrq-trigger; sleep 30"});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("the guest did not power off"), std::string::npos) << r.err;
    EXPECT_NE(slurp(log).find("Kernel panic"), std::string::npos) << slurp(log);
    unlink(log.c_str());
}

TEST(VmRunner, UsageErrorsAreRefusedBeforeBooting) {
    Result none = run({VM_RUN_PATH, "--vm", VM_DIR});
    EXPECT_EQ(none.status, 125);
    Result unprepared = run({VM_RUN_PATH, "--vm", "/nonexistent", "--", "true"});
    EXPECT_EQ(unprepared.status, 125);
    EXPECT_NE(unprepared.err.find("is not prepared"), std::string::npos) << unprepared.err;
    Result badenv = vm_run({"--env", "1BAD=x"}, {"true"});
    EXPECT_EQ(badenv.status, 125);
}
