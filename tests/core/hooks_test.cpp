// Stopping daemons, the owner's script directories, scripts kept in the store
// and the services that run them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/hooks.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

// ---- Daemons ----------------------------------------------------------------

// A copy of sleep under its own name, so that the name the lookup sees is the
// one being stopped.
void make_program(const std::string &name) {
    // Overwriting lets a test start the same name again: the loop over console_debug copies
    // "polite" twice. It works only once the earlier process has ended, since Linux refuses to
    // open a running executable for writing.
    std::filesystem::copy_file("/bin/sleep", "/tmp/" + name, std::filesystem::copy_options::overwrite_existing);
    chmod(("/tmp/" + name).c_str(), 0755);
}

// Polls for up to 500 pauses of 10 ms, about five seconds. Callers need it because the program
// appears under its own name only after its exec, which may come later than the return of spawn.
bool wait_running(const char *name) {
    for (int i = 0; i < 500; ++i) {
        if (pidof(name) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The signal that ended child pid, or 0 when it exited.
int end_signal(pid_t pid) {
    int status = 0;
    // The wait also reaps the child, so a pid can be passed here once. The -1 for a failed wait
    // can't be mistaken for a signal number or for the 0 of a normal exit.
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Leaves on SIGTERM.
pid_t start_polite(const std::string &name) {
    make_program(name);
    return spawn({"/tmp/" + name, "100"});
}

// Ignores SIGTERM (the ignored disposition survives the exec).
pid_t start_stubborn(const std::string &name) {
    // The exec keeps the shell's pid, so the pid returned is that of the sleeping program. Because
    // the trap comes before the exec, a successful wait_running for the name also means that
    // SIGTERM is already ignored.
    make_program(name);
    return spawn({"/bin/sh", "-c", "trap '' TERM; exec /tmp/" + name + " 100"});
}

// The child stays a zombie until end_signal reaps it, so its pid still exists while stop_daemon
// looks whether it has gone. The exact log, with no "hanging" line, shows that a zombie counts as
// stopped.
TEST(StopDaemon, DaemonLeavingOnSigtermIsNeverKilled) {
    for (const char *debug : {"0", "1"}) {
        nvram_set("console_debug", debug);
        pid_t pid = start_polite("polite");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_running("polite"));
        // Cleared after the daemon is up, so that the exact comparison below sees just the lines
        // of the stop.
        clear_log();

        EXPECT_EQ(stop_daemon("polite", "test daemon"), 1);
        EXPECT_EQ(end_signal(pid), SIGTERM);
        std::vector<std::string> expected;
        // The "trying to stop" line depends on console_debug being "1"; the success line is logged
        // with either setting.
        if (debug[0] == '1') expected.push_back("polite: test daemon trying to stop");
        expected.push_back("polite: test daemon successfully stopped");
        EXPECT_EQ(log_lines(), expected) << "console_debug " << debug;
    }
}

TEST(StopDaemon, EveryProcessOfTheNameIsStopped) {
    pid_t first = start_polite("twin");
    // Spawned straight from the copy that start_polite made. A second start_polite would try to
    // overwrite the program while the first process runs it.
    pid_t second = spawn({"/tmp/twin", "100"});
    pid_t other = start_polite("bystander");
    ASSERT_TRUE(wait_running("twin"));
    ASSERT_TRUE(wait_running("bystander"));

    // The result is 1 although two processes were stopped: it tells that something was stopped,
    // not how many.
    EXPECT_EQ(stop_daemon("twin", "daemon"), 1);
    EXPECT_EQ(end_signal(first), SIGTERM);
    EXPECT_EQ(end_signal(second), SIGTERM);
    EXPECT_GT(pidof("bystander"), 0);  // another name is left alone
    // The bystander has to be killed and reaped here, since nothing else ends it before its 100
    // seconds are over.
    kill(other, SIGKILL);
    end_signal(other);
}

TEST(StopDaemon, DaemonIgnoringSigtermGetsSigkillAfterTwoSeconds) {
    nvram_set("console_debug", "1");
    pid_t pid = start_stubborn("stubborn");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_running("stubborn"));
    clear_log();

    // A steady clock, so that a change of the system time during the wait can't alter the measured
    // span.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_daemon("stubborn", "daemon"), 1);
    auto waited = std::chrono::steady_clock::now() - begin;
    // The pauses add up to 2000 ms and the bound leaves 100 ms of slack. There is no upper bound,
    // so a slow machine doesn't fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));  // 20 pauses of 100 ms
    EXPECT_EQ(end_signal(pid), SIGKILL);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"stubborn: daemon trying to stop",
                                                     "stubborn: daemon hanging, send SIGKILL",
                                                     "stubborn: daemon successfully stopped"}));
}

// With no process of the name the result is 0 and no success line is logged. The attempt itself is
// still logged when console_debug is "1"; an empty value counts as off, like "0".
TEST(StopDaemon, NothingRunning) {
    struct Case {
        const char *console_debug;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"0", {}},
        {"", {}},
        {"1", {"ghostd: ghost daemon trying to stop"}},
    };
    for (const Case &c : cases) {
        nvram_set("console_debug", c.console_debug);
        clear_log();
        EXPECT_EQ(stop_daemon("ghostd", "ghost daemon"), 0);
        EXPECT_EQ(log_lines(), c.log) << "console_debug '" << c.console_debug << "'";
    }
}

// ---- Script directories -----------------------------------------------------

constexpr const char *RUNS = "/tmp/runs";

// A script that records the path it was run under.
void recording_script(const std::string &path, mode_t mode) {
    // The script appends, so the file holds one line per run in the order of the runs. "$0" is the
    // full path, which tells apart scripts of the same name in different directories.
    put(path, "#!/bin/sh\necho \"$0\" >> /tmp/runs\n", mode);
}

// Also used when no script ran: a missing file reads as empty text and gives an empty list.
std::vector<std::string> runs() { return lines(slurp(RUNS)); }

// One file to create and whether the selector under test should run it. The mode is part of the
// case because the S and K selectors look at it and the suffix selectors don't.
struct SelectCase {
    const char *name;
    mode_t mode;
    bool runs;
};

// A selector with the files that lie in the directory together while it is applied, so the ones to
// be skipped sit beside the ones to be run.
struct SelectorCase {
    const char *selector;
    std::vector<SelectCase> files;
};

TEST(RunDirScripts, Selectors) {
    // The S and K cases want the letter, exactly two digits and at least one more character: S99z
    // runs, S10 is too short, S1web has one digit and S100web three. The owner's execute bit must
    // be set as well, so 0655 fails though others may execute. A selector with a dot is a plain
    // suffix: "fw.startup" matches at 0644, "startup" lacks the dot.
    const SelectorCase cases[] = {
        {"S**",
         {
             {"S10web", 0700, true},
             {"S20web", 0600, false},   // owner may not execute
             {"S30web", 0655, false},   // group and others may, the owner not
             {"S1web", 0700, false},    // run of two
             {"S100web", 0700, false},  // run of four
             {"S10", 0700, false},      // three characters
             {"S99z", 0700, true},      // four characters
             {"K10web", 0700, false},
             {"s10web", 0700, false},
             {"xS10web", 0700, false},
         }},
        {"K**",
         {
             {"K10web", 0700, true},
             {"K45net", 0744, true},
             {"K20web", 0644, false},
             {"S10web", 0700, false},
             {"K5web", 0700, false},
             {"xK**", 0700, false},  // selects by name pattern only, never as a suffix
         }},
        {".startup",
         {
             {"fw.startup", 0644, true},  // whatever its mode
             {"net.startup", 0700, true},
             {"fw.startup.bak", 0700, false},
             {"startup", 0700, false},
             {"S10web", 0700, false},
         }},
    };
    for (const SelectorCase &c : cases) {
        // The tables share names such as S10web and K10web, so files left from the previous
        // selector would mix into this one's result. The record is appended to and has to start
        // afresh too.
        std::filesystem::remove_all("/etc/config");
        unlink(RUNS);
        std::vector<std::string> expected;
        for (const SelectCase &f : c.files) {
            std::string path = std::string("/etc/config/") + f.name;
            recording_script(path, f.mode);
            if (f.runs) expected.push_back(path);
        }
        // The tables are grouped by rule, not by name, while the scripts run in name order.
        std::sort(expected.begin(), expected.end());

        run_dir_scripts("/etc/config", c.selector);
        EXPECT_EQ(runs(), expected) << "selector " << c.selector;
    }
}

// A script that exits with 3, one whose interpreter doesn't exist and a directory with a matching
// name must not end the walk: b and c still run after them. The files are created out of order, so
// the order seen comes from sorting.
TEST(RunDirScripts, NameOrderAndFailingScripts) {
    recording_script("/jffs/etc/config/b.wanup", 0700);
    put("/jffs/etc/config/a2.wanup", "#!/bin/sh\necho \"$0\" >> /tmp/runs\nexit 3\n", 0700);
    recording_script("/jffs/etc/config/a1.wanup", 0700);
    put("/jffs/etc/config/a3.wanup", "#!/nonexistent/interpreter\n", 0700);  // cannot run
    std::filesystem::create_directories("/jffs/etc/config/a4.wanup");       // not a file
    recording_script("/jffs/etc/config/c.wanup", 0700);

    run_dir_scripts("/jffs/etc/config", ".wanup");
    EXPECT_EQ(runs(), (std::vector<std::string>{"/jffs/etc/config/a1.wanup", "/jffs/etc/config/a2.wanup",
                                                "/jffs/etc/config/b.wanup", "/jffs/etc/config/c.wanup"}));
}

TEST(RunDirScripts, MissingOrUnreadableDirectory) {
    run_dir_scripts("/nonexistent/etc/config", ".startup");
    put("/tmp/plainfile.startup", "x");
    // A plain file given as the directory can't be listed and is treated like a missing one, even
    // though its own name matches the selector.
    run_dir_scripts("/tmp/plainfile.startup", ".startup");
    EXPECT_FALSE(exists(RUNS));
}

TEST(RunDirScripts, PathsThatDoNotFitAreSkipped) {
    // "/etc/config/" is 12 characters; the path buffer holds 127.
    const std::string fits = std::string(115 - 8, 'f') + ".startup";
    // The suffix takes 8 characters, so the names are 115 and 116 long. With the 12 of the
    // directory that makes 127, which just fits, and 128, which is one too many.
    const std::string too_long = std::string(116 - 8, 'g') + ".startup";
    recording_script("/etc/config/" + fits, 0700);
    recording_script("/etc/config/" + too_long, 0700);
    // A name whose cut path would name another script.
    recording_script("/etc/config/" + too_long.substr(0, 115), 0700);

    run_dir_scripts("/etc/config", ".startup");
    // The third file's name is the long one without its last letter. It ends in ".startu", so the
    // selector doesn't match it and it could run only through a path cut at 127 characters.
    EXPECT_EQ(runs(), std::vector<std::string>{"/etc/config/" + fits});
}

TEST(RunConfigScripts, DirectoryOrder) {
    // The list is spelled out because the loop below walks the same array and would accept any
    // order. The order is part of the behaviour: it decides whose scripts run first.
    ASSERT_EQ(std::vector<std::string>(std::begin(config_script_dirs), std::end(config_script_dirs)),
              (std::vector<std::string>{"/etc/config", "/jffs/etc/config", "/mmc/etc/config", "/tmp/etc/config",
                                        "/usr/local/etc/config", "/sd/etc/config", "/opt/etc/init.d"}));
    std::vector<std::string> expected;
    for (const char *dir : config_script_dirs) {
        if (std::string(dir) == "/mmc/etc/config") continue;  // absent: skipped
        // b is written before a, so that the creation order differs from the expected name order.
        for (const char *name : {"b.ipup", "a.ipup"}) recording_script(std::string(dir) + "/" + name, 0700);
        expected.push_back(std::string(dir) + "/a.ipup");
        expected.push_back(std::string(dir) + "/b.ipup");
    }
    run_config_scripts(".ipup");
    // The directory comes before the name: /etc/config/b.ipup runs ahead of
    // /jffs/etc/config/a.ipup. The absent directory doesn't stop the walk to those after it.
    EXPECT_EQ(runs(), expected);
}

// ---- Scripts kept in the store ----------------------------------------------

TEST(WriteCustomScript, Contents) {
    struct Case {
        const char *value;
        const char *file;
    };
    // A value that has its own "#!" line keeps it; others get "#!/bin/sh" in front, comments
    // included. Every carriage return is dropped, even inside a line, so "x\ry" becomes "xy". No
    // final newline is added: "ls" stays without one.
    const Case cases[] = {
        {"#!/bin/sh\necho hi\n", "#!/bin/sh\necho hi\n"},
        {"#!/usr/bin/awk -f\nBEGIN{}\n", "#!/usr/bin/awk -f\nBEGIN{}\n"},
        {"ls", "#!/bin/sh\nls"},
        {"#!", "#!/bin/sh\n#!"},  // too short to be a "#!" line
        {"echo a\n", "#!/bin/sh\necho a\n"},
        {"# comment\n", "#!/bin/sh\n# comment\n"},
        {"echo a\r\necho b\r\n", "#!/bin/sh\necho a\necho b\n"},
        {"#!/bin/sh\r\necho \"x\ry\"\r\n", "#!/bin/sh\necho \"xy\"\n"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(nvram_set("rc_test", c.value), 0);
        write_custom_script("rc_test");
        EXPECT_EQ(slurp("/tmp/.rc_test"), c.file) << c.value;
        EXPECT_EQ(mode_of("/tmp/.rc_test"), 0700u) << c.value;
    }
}

TEST(WriteCustomScript, EmptyKeyLeavesTheOldFile) {
    put("/tmp/.rc_test", "#!/bin/sh\nold\n", 0700);
    // The first pass doesn't set the key and the second sets it to an empty value; both must leave
    // the file as it was. The run_rc_usb cases below rely on this, as they run an old file when
    // the key gives nothing.
    for (bool set_empty : {false, true}) {
        if (set_empty) nvram_set("rc_test", "");
        write_custom_script("rc_test");
        EXPECT_EQ(slurp("/tmp/.rc_test"), "#!/bin/sh\nold\n");
    }
    write_custom_script("rc_never_set");
    EXPECT_FALSE(exists("/tmp/.rc_never_set"));
}

TEST(WriteCustomScript, PlantedLinkIsReplacedNotFollowed) {
    put("/etc/victim", "precious\n", 0644);
    ASSERT_EQ(symlink("/etc/victim", "/tmp/.rc_test"), 0);
    nvram_set("rc_test", "echo new");
    write_custom_script("rc_test");
    EXPECT_EQ(slurp("/etc/victim"), "precious\n");
    // The mode is checked too, because setting the script's 0700 through the link would change the
    // victim even if its text survived.
    EXPECT_EQ(mode_of("/etc/victim"), 0644u);
    struct stat st;
    // lstat looks at the path itself. A stat would follow a link that was still there and report
    // the victim as a regular file.
    ASSERT_EQ(lstat("/tmp/.rc_test", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp("/tmp/.rc_test"), "#!/bin/sh\necho new");
}

TEST(WriteKeyFile, NewlineRuleAndMode) {
    struct Case {
        const char *value;
        const char *file;
    };
    // A newline is added only when the value doesn't end in one, so "key one\nkey two" gains one
    // and "x\n\n" keeps exactly its two.
    const Case cases[] = {
        {"ssh-ed25519 AAAAC3 owner", "ssh-ed25519 AAAAC3 owner\n"},
        {"key one\n", "key one\n"},
        {"key one\nkey two", "key one\nkey two\n"},
        {"\n", "\n"},
        {"x\n\n", "x\n\n"},
    };
    for (const Case &c : cases) {
        nvram_set("sshd_authorized_keys", c.value);
        EXPECT_EQ(write_key_file("sshd_authorized_keys", "/tmp/authorized_keys"), 0);
        EXPECT_EQ(slurp("/tmp/authorized_keys"), c.file);
        EXPECT_EQ(mode_of("/tmp/authorized_keys"), 0600u);
    }
}

// An unset key, an empty key and a target that can't be created all give -1. In the first two no
// file appears, so a caller won't find an empty key file; in the last the missing directory isn't
// made.
TEST(WriteKeyFile, Failures) {
    nvram_set("empty_key", "");
    EXPECT_EQ(write_key_file("empty_key", "/tmp/keyfile"), -1);
    EXPECT_EQ(write_key_file("unset_key", "/tmp/keyfile"), -1);
    EXPECT_FALSE(exists("/tmp/keyfile"));

    nvram_set("some_key", "value");
    EXPECT_EQ(write_key_file("some_key", "/nonexistent/dir/keyfile"), -1);
    EXPECT_FALSE(exists("/nonexistent/dir/keyfile"));
}

// ---- The services, through the service program --------------------------------

void expect_ran(const Result &r) { EXPECT_EQ(r.status, 0) << r.err; }

TEST(RunRcStartup, CustomScriptThenStartScripts) {
    // The value prints its argument count, which shows that the script is run without arguments.
    // Its carriage return must be gone from the written file, or the shell would take it as part
    // of the file name after ">>".
    nvram_set("rc_startup", "echo rc_startup \"$#\" >> /tmp/runs\r\n");
    recording_script("/opt/etc/init.d/S20second", 0700);
    recording_script("/opt/etc/init.d/S10first", 0700);
    recording_script("/opt/etc/init.d/S30off", 0600);
    recording_script("/opt/etc/init.d/K10stop", 0700);
    recording_script("/etc/config/S10other", 0700);  // only /opt/etc/init.d counts

    expect_ran(service({"run_rc_startup", "start"}));
    // The custom script comes first, then the S scripts in name order. S30off lacks the owner's
    // execute bit and K10stop has the wrong letter.
    EXPECT_EQ(runs(), (std::vector<std::string>{"rc_startup 0", "/opt/etc/init.d/S10first",
                                                "/opt/etc/init.d/S20second"}));
    EXPECT_EQ(slurp("/tmp/.rc_startup"), "#!/bin/sh\necho rc_startup \"$#\" >> /tmp/runs\n");
    EXPECT_EQ(mode_of("/tmp/.rc_startup"), 0700u);
}

TEST(RunRcStartup, PlantedLinkLeavesTheVictimUntouched) {
    put("/etc/victim", "precious\n", 0755);
    ASSERT_EQ(symlink("/etc/victim", "/tmp/.rc_startup"), 0);
    nvram_set("rc_startup", "echo ran >> /tmp/runs");

    expect_ran(service({"run_rc_startup", "start"}));
    EXPECT_EQ(slurp("/etc/victim"), "precious\n");
    EXPECT_EQ(mode_of("/etc/victim"), 0755u);
    // The line "ran" comes from the new script, so the link was replaced by a real file and that
    // file was run.
    EXPECT_EQ(runs(), std::vector<std::string>{"ran"});
}

TEST(RunRcStartup, PlantedLinkWithEmptyKeyIsNotRun) {
    // The victim is a working executable script here. Had the service run whatever the path leads
    // to, a "victim" line would give it away.
    put("/etc/victim", "#!/bin/sh\necho victim >> /tmp/runs\n", 0755);
    ASSERT_EQ(symlink("/etc/victim", "/tmp/.rc_startup"), 0);
    // With no value set there is nothing to put in place of the link, so the service itself has to
    // decline to run it.
    expect_ran(service({"run_rc_startup", "start"}));
    EXPECT_FALSE(exists(RUNS));
}

TEST(RunRcShutdown, KillScriptsOfEveryDirectoryThenCustomScript) {
    nvram_set("rc_shutdown", "#!/bin/sh\necho rc_shutdown >> /tmp/runs\n");
    recording_script("/opt/etc/init.d/K10last", 0700);
    recording_script("/jffs/etc/config/K20second", 0700);
    recording_script("/jffs/etc/config/K10first", 0700);
    recording_script("/jffs/etc/config/K30off", 0644);
    recording_script("/jffs/etc/config/S10start", 0700);
    recording_script("/etc/config/K99early", 0700);

    expect_ran(service({"run_rc_shutdown", "start"}));
    // The numbers order scripts within one directory only: K99early in /etc/config runs before
    // K10first in /jffs/etc/config. The custom script comes last, the reverse of run_rc_startup.
    EXPECT_EQ(runs(), (std::vector<std::string>{"/etc/config/K99early", "/jffs/etc/config/K10first",
                                                "/jffs/etc/config/K20second", "/opt/etc/init.d/K10last",
                                                "rc_shutdown"}));
}

TEST(RunRcUsb, ScriptGetsReasonAndDevice) {
    struct Case {
        const char *what;
        const char *rc_usb;     // null: unset
        const char *old_file;   // null: none
        const char *expected;   // what the script recorded
    };
    // Prints the argument count and then the two arguments, so that a missing argument can be told
    // from an empty one.
    const char *record = "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" >> /tmp/runs";
    // The extra "old" line tells which script ran: it must be absent where the key's value
    // replaced the file and present where the old file was kept.
    const std::string old = std::string("#!/bin/sh\n") + "echo old >> /tmp/runs\n" + record + "\n";
    const Case cases[] = {
        {"from the key", record, nullptr, "2|add|sda1\n"},
        {"from the key, over an old file", record, old.c_str(), "2|add|sda1\n"},
        {"old file, empty key", "", old.c_str(), "old\n2|add|sda1\n"},
        {"old file, unset key", nullptr, old.c_str(), "old\n2|add|sda1\n"},
        {"nothing to run", nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        // The script and its record are removed for each case, since either would carry over and
        // change the next result.
        unlink(RUNS);
        unlink("/tmp/.rc_usb");
        if (c.old_file) put("/tmp/.rc_usb", c.old_file, 0700);
        if (c.rc_usb) nvram_set("rc_usb", c.rc_usb);
        else nvram_unset("rc_usb");
        // Set again for each case because the service removes both keys when it runs.
        nvram_set("usb_reason", "add");
        nvram_set("usb_dev", "sda1");

        expect_ran(service({"run_rc_usb", "start"}));
        EXPECT_EQ(slurp(RUNS), c.expected) << c.what;
        // The keys are used up even in the last case, where there was no script to hand them to.
        EXPECT_FALSE(nvram_exists("usb_reason")) << c.what;
        EXPECT_FALSE(nvram_exists("usb_dev")) << c.what;
    }
}

TEST(RunRcUsb, UnsetKeysGiveEmptyArguments) {
    nvram_set("rc_usb", "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" >> /tmp/runs");
    expect_ran(service({"run_rc_usb", "start"}));
    // Still two arguments, both empty: the positions stay fixed for the script when the keys are
    // unset.
    EXPECT_EQ(slurp(RUNS), "2||\n");
}

TEST(Modules, StartupScriptsOfEveryDirectory) {
    recording_script("/opt/etc/init.d/z.startup", 0700);
    recording_script("/etc/config/fw.startup", 0644);
    recording_script("/etc/config/fw.startup.bak", 0700);
    recording_script("/sd/etc/config/a.startup", 0700);

    expect_ran(service({"modules", "start"}));
    // Directory order again decides: the script in /opt/etc/init.d runs last although it was
    // created first. fw.startup runs at 0644, as a suffix selector doesn't ask for the execute
    // bit.
    EXPECT_EQ(runs(), (std::vector<std::string>{"/etc/config/fw.startup", "/sd/etc/config/a.startup",
                                                "/opt/etc/init.d/z.startup"}));
}

TEST(ModulesWait, WholeSequence) {
    for (const char *rcs : {"/mmc/etc/init.d/rcS", "/jffs/etc/init.d/rcS", "/opt/etc/init.d/rcS", "/etc/init.d/rcS"})
        recording_script(rcs, 0700);
    recording_script("/jffs/etc/config/x.startup", 0700);
    recording_script("/opt/etc/init.d/S50web", 0700);
    // Unlike rc_startup, this value is written just as it is: the file checked below has no
    // "#!/bin/sh" line in front.
    nvram_set("rc_custom", "echo custom >> /tmp/runs");
    nvram_set("rc_startup", "echo rc_startup >> /tmp/runs");

    expect_ran(service({"modules_wait", "start"}));
    // The rcS files run in the order /etc, /opt, /jffs, /mmc, which isn't that of
    // config_script_dirs, where /opt comes last. The .startup scripts follow, then the custom
    // startup script, and the S scripts of /opt/etc/init.d end the sequence.
    EXPECT_EQ(runs(), (std::vector<std::string>{"/etc/init.d/rcS", "/opt/etc/init.d/rcS", "/jffs/etc/init.d/rcS",
                                                "/mmc/etc/init.d/rcS", "/jffs/etc/config/x.startup", "rc_startup",
                                                "/opt/etc/init.d/S50web"}));
    // Written, not run.
    EXPECT_EQ(slurp("/tmp/.rc_custom"), "echo custom >> /tmp/runs");
    EXPECT_EQ(mode_of("/tmp/.rc_custom"), 0700u);
}

TEST(ModulesWait, MissingScriptsAndKeys) {
    // Leaves the rcS under /mmc, the last one in the sequence, to show that missing ones before it
    // are passed over.
    for (const char *rcs : {"/etc/init.d/rcS", "/opt/etc/init.d/rcS"}) unlink(rcs);
    recording_script("/mmc/etc/init.d/rcS", 0700);
    expect_ran(service({"modules_wait", "start"}));
    EXPECT_EQ(runs(), std::vector<std::string>{"/mmc/etc/init.d/rcS"});
    // Unset keys leave no empty script behind.
    EXPECT_FALSE(exists("/tmp/.rc_custom"));
    EXPECT_FALSE(exists("/tmp/.rc_startup"));
}

// Everything a start would act on is put in place first, so that silence, status 0 and no record
// mean that stop does nothing, not that there was nothing to do.
TEST(HookServices, StopsDoNothing) {
    nvram_set("rc_startup", "echo rc_startup >> /tmp/runs");
    nvram_set("rc_shutdown", "echo rc_shutdown >> /tmp/runs");
    nvram_set("rc_usb", "echo rc_usb >> /tmp/runs");
    nvram_set("usb_reason", "add");
    recording_script("/etc/config/K10x", 0700);
    recording_script("/etc/config/S10x", 0700);
    recording_script("/etc/config/x.startup", 0700);
    for (const char *name : {"run_rc_startup", "run_rc_shutdown", "run_rc_usb", "modules"}) {
        Result r = service({name, "stop"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out + r.err, "") << name;
    }
    EXPECT_FALSE(exists(RUNS));
    EXPECT_FALSE(exists("/tmp/.rc_startup"));
    EXPECT_FALSE(exists("/tmp/.rc_usb"));
    // A start of run_rc_usb removes this key; a stop must leave it for the next start.
    EXPECT_STREQ(nvram_safe_get("usb_reason"), "add");
}

}  // namespace
