// Values that look like shell commands stay data: in the store keys that the
// hooks pass to scripts, in script names, in daemon names, and in the words
// given to rc and the service commands. Every payload would create
// /tmp/pwned if any shell ever read it as a command line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

constexpr const char *PWNED = "/tmp/pwned";

const std::vector<std::string> payloads{
    "$(touch /tmp/pwned)",
    "`touch /tmp/pwned`",
    "x; touch /tmp/pwned",
    "x\ntouch /tmp/pwned",
    "x && touch /tmp/pwned",
    "| touch /tmp/pwned",
    "$(touch${IFS}/tmp/pwned)",
    "'\"; touch /tmp/pwned; #",
    "-f; touch /tmp/pwned",
};

// The same without a slash, usable as a file name: from any directory of the
// script walk, five steps up reach the root.
const std::vector<std::string> name_payloads{
    "$(cd ..;cd ..;cd ..;cd ..;cd ..;cd tmp;touch pwned)",
    "`cd ..;cd ..;cd ..;cd ..;cd ..;cd tmp;touch pwned`",
    "x;cd ..;cd ..;cd ..;cd ..;cd ..;cd tmp;touch pwned;",
};

TEST(Injection, UsbEventValuesAreArguments) {
    // The owner's script only records its arguments.
    nvram_set("rc_usb", "printf '%s\\n' \"$1\" > /tmp/reason; printf '%s\\n' \"$2\" > /tmp/dev");
    for (const std::string &p : payloads) {
        nvram_set("usb_reason", p.c_str());
        nvram_set("usb_dev", p.c_str());
        Result r = service({"run_rc_usb", "start"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(slurp("/tmp/reason"), p + "\n");
        EXPECT_EQ(slurp("/tmp/dev"), p + "\n");
        EXPECT_FALSE(exists(PWNED)) << p;
    }
}

TEST(Injection, ScriptNamesAreNotCommandLines) {
    std::vector<std::string> expected;
    for (const std::string &p : name_payloads) {
        for (const char *suffix : {".startup", "x.startup"}) {
            std::string path = "/jffs/etc/config/" + p + suffix;
            // One executable, one left for the shell to read.
            put(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" >> /tmp/runs\n", suffix[0] == '.' ? 0700 : 0644);
            expected.push_back(path);
        }
        put("/opt/etc/init.d/S10" + p, "#!/bin/sh\nprintf '%s\\n' \"$0\" >> /tmp/sruns\n", 0700);
    }
    Result r = service({"modules", "start"});
    EXPECT_EQ(r.status, 0);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines(slurp("/tmp/runs")), expected);

    r = service({"run_rc_startup", "start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(slurp("/tmp/sruns")).size(), name_payloads.size());
    EXPECT_FALSE(exists(PWNED));
}

TEST(Injection, DaemonNamesAndDescriptions) {
    nvram_set("console_debug", "1");
    clear_log();
    for (const std::string &p : payloads) EXPECT_EQ(stop_daemon(p.c_str(), p.c_str()), 0) << p;
    std::vector<std::string> log = log_lines();
    EXPECT_FALSE(log.empty());
    EXPECT_FALSE(exists(PWNED));
}

TEST(Injection, ConsoleDebugValue) {
    for (const std::string &p : payloads) {
        nvram_set("console_debug", p.c_str());
        EXPECT_EQ(stop_daemon("nosuchd", "daemon"), 0);
    }
    EXPECT_FALSE(exists(PWNED));
}

TEST(Injection, WordsGivenToRc) {
    std::filesystem::create_directories("/tmp/hooks");
    ASSERT_EQ(symlink("/sbin/rc", "/tmp/hooks/dhcpc"), 0);
    for (const std::string &p : payloads) {
        run({"/sbin/rc", p, "start"});
        run({"/sbin/rc", p, "main", p});
        run({"/sbin/rc", "getmask", "main", p});
        run({"/tmp/hooks/dhcpc", p}, {}, {{"interface", p}, {"ip", p}, {"router", p}});
        EXPECT_FALSE(exists(PWNED)) << p;
    }
}

TEST(Injection, NamesGivenToServiceCommands) {
    for (const std::string &p : payloads) {
        for (const char *cmd : {"startservice", "startservice_f", "stopservice"}) {
            Result r = run({cmd, p, "-f", p + " " + p});
            EXPECT_NE(r.status, 0) << cmd << " " << p;  // no such service
        }
        EXPECT_FALSE(exists(PWNED)) << p;
    }
}

}  // namespace
