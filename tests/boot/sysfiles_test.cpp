// The account files and directories in RAM, the password commands and the
// network hotplug handler, checked with the system's own tools: pwck and
// grpck on the account files (linked from /etc as on the router), crypt(3)
// for the log-in, sysfs for the steering and bridge port settings.

#include <crypt.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "boot/boot.h"
#include "boot/defaults.h"
#include "boot_fixture.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {

// "$1$" selects the MD5 scheme of crypt(3). A fixed salt gives the same hash each time, so the
// expected file contents can be worked out beforehand. With a salt of eight characters the hash is
// 34 long: 3 for the prefix, 8 for the salt, 1 for the "$" and 22 for the digest.
std::string md5crypt(const char *password, const char *salt) {
    return crypt(password, (std::string("$1$") + salt + "$").c_str());
}

// crypt() takes scheme and salt from the front of the hash, so the right password reproduces the
// hash in full. A null result, for a string that is no hash, counts as a mismatch.
bool verifies(const std::string &password, const std::string &hash) {
    const char *again = crypt(password.c_str(), hash.c_str());
    return again && hash == again;
}

// The router has no shadow files; its /etc/passwd and /etc/group are the
// files in RAM.
void link_accounts_like_the_router() {
    // With a shadow file present the tools would look for the password there and not in the passwd
    // file. The files may be missing already, so the result is ignored.
    for (const char *f : {"/etc/shadow", "/etc/gshadow"}) unlink(f);
    // The mount needs its source to exist: call this after mkfiles has written the files.
    ASSERT_EQ(mount("/tmp/etc/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("/tmp/etc/group", "/etc/group", nullptr, MS_BIND, nullptr), 0);
}

// The field is shared by root and reboot, two names for user 0. The second has /sbin/reboot as its
// shell, so logging in with it restarts the router.
std::string expected_passwd(const std::string &field) {
    return "root:" + field + ":0:0:Root User,,,:/tmp/root:/bin/sh\n" + "reboot:" + field +
           ":0:0:Root User,,,:/tmp/root:/sbin/reboot\n" + "nobody:x:99:99:Nobody:/:/bin/false\n";
}

// ---- mkfiles -------------------------------------------------------------------

TEST(Mkfiles, WritesAccountFilesThatTheSystemToolsAccept) {
    std::string hash = md5crypt("secret", "abcdefgh");
    nvram_set("http_passwd", hash.c_str());
    ASSERT_EQ(service({"mkfiles", "start"}).status, 0);

    EXPECT_EQ(slurp("/tmp/etc/passwd"), expected_passwd(hash));
    EXPECT_EQ(slurp("/tmp/etc/group"), "root:x:0:\nnobody:x:99:\n");
    for (const char *dir : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(mode_of("/tmp"), 01777u);
    EXPECT_EQ(mode_of("/var/tmp"), 01777u);
    EXPECT_TRUE(exists("/var/spool/cron/crontabs/root"));
    EXPECT_TRUE(exists("/var/log/messages"));
    EXPECT_TRUE(exists("/var/lib/misc"));

    link_accounts_like_the_router();
    // "-r" checks without changing anything; a status other than 0 means that the tool found
    // something to complain about.
    Result pw = run({"pwck", "-r"});
    EXPECT_EQ(pw.status, 0) << pw.out << pw.err;
    Result gr = run({"grpck", "-r"});
    EXPECT_EQ(gr.status, 0) << gr.out << gr.err;

    // Log-in: the password the system finds for root is the web password.
    struct passwd *root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // pw_passwd holds the hash itself, since no shadow file is left to refer to.
    EXPECT_TRUE(verifies("secret", root->pw_passwd));
    EXPECT_FALSE(verifies("Secret", root->pw_passwd));
}

TEST(Mkfiles, AHashThatWouldBreakTheFileIsRefusedAndTheOldFilesKept) {
    std::string good = md5crypt("secret", "abcdefgh");
    nvram_set("http_passwd", good.c_str());
    ASSERT_EQ(service({"setpasswd", "main"}).status, 0);

    // The first value would add a line of its own with a second account of user 0, the second
    // would shift the fields after the password, and the third holds a carriage return.
    for (const char *bad : {"x\nevil::0:0::/:/bin/sh", "x:0:0::/:/bin/sh", "a\rb"}) {
        nvram_set("http_passwd", bad);
        Result r = service({"setpasswd", "main"});
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_NE(r.err.find("the stored password holds ':' or a line break"), std::string::npos) << r.err;
        // The refusal has to come before the file is opened for writing, or the good account file
        // would be gone.
        EXPECT_EQ(slurp("/tmp/etc/passwd"), expected_passwd(good)) << bad;
    }
}

TEST(Mkfiles, NoStoredPasswordLocksTheAccounts) {
    nvram_set("http_passwd", "");
    ASSERT_EQ(service({"mkfiles", "start"}).status, 0);
    // "!" is nothing crypt() can produce, so no password matches it. An empty field would mean the
    // opposite: a log-in without a password.
    EXPECT_EQ(slurp("/tmp/etc/passwd"), expected_passwd("!"));
}

TEST(Mkfiles, SomethingPlantedInPlaceOfTheAccountDirectoryIsMovedAside) {
    // Creates the directory that the link below points to, so that a write through the link would
    // succeed and be noticed.
    put("/tmp/elsewhere/placeholder", "");
    symlink("/tmp/elsewhere", "/tmp/etc");
    nvram_set("http_passwd", md5crypt("secret", "abcdefgh").c_str());
    ASSERT_EQ(service({"mkfiles", "start"}).status, 0);
    EXPECT_EQ(mode_of("/tmp/etc"), 0700u);  // a real directory now (mode_of does not follow links)
    EXPECT_TRUE(exists("/tmp/etc/passwd"));
    // Following the link would have put the account files into the other directory.
    EXPECT_FALSE(exists("/tmp/elsewhere/passwd"));
    EXPECT_TRUE(exists("/tmp/etc.untrusted"));
}

TEST(Mkfiles, AnAccountFileThatCannotBeWrittenIsReported) {
    nvram_set("http_passwd", md5crypt("secret", "abcdefgh").c_str());
    ASSERT_EQ(service({"mkfiles", "start"}).status, 0);
    // The directory is mounted on itself first, because only a mount can be made read-only, and
    // the read-only flag takes effect in the remount, not in the first bind call. Changed
    // permissions would not do: root may write regardless.
    ASSERT_EQ(mount("/tmp/etc", "/tmp/etc", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/tmp/etc", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    nvram_set("http_passwd", md5crypt("other", "abcdefgh").c_str());
    Result r = service({"setpasswd", "main"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("/tmp/etc/passwd: "), std::string::npos) << r.err;
    // Cuts the hash out of the first line: "root:" takes 5 characters and the hash the next 34. It
    // is still that of "secret", so the failed write left the old file whole.
    EXPECT_TRUE(verifies("secret", lines(slurp("/tmp/etc/passwd"))[0].substr(5, 34)));
}

// While root still has the factory password the remote shells stay held
// back: a write of the account files that fails must not release them.
TEST(Mkfiles, TheRemoteShellsStayBlockedWhenTheAccountFilesCannotBeWritten) {
    // Each break_it() puts a mount over /tmp/etc that makes writing fail in its own way: refused
    // at once, or out of space.
    const struct {
        const char *what;
        std::function<void()> break_it;
    } cases[] = {
        {"read-only /tmp/etc",
         [] {
             ASSERT_EQ(mount("/tmp/etc", "/tmp/etc", nullptr, MS_BIND, nullptr), 0);
             ASSERT_EQ(mount(nullptr, "/tmp/etc", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
         }},
        {"full /tmp/etc",
         [] {
             // The new file system hides the account files written before and has room for two
             // blocks of 4k. dd tries to write sixteen and is meant to fail, which is why its
             // result is not checked.
             ASSERT_EQ(mount("full", "/tmp/etc", "tmpfs", 0, "size=8k,mode=0700"), 0);
             Result r = run({"dd", "if=/dev/zero", "of=/tmp/etc/filler", "bs=4k", "count=16"});
             (void)r;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nvram_set("http_passwd", factory_http_passwd());
        ASSERT_EQ(service({"mkfiles", "start"}).status, 0);
        c.break_it();
        // Stands for a pending request to release the shells; mkfiles removes the key once it has
        // carried it out.
        nvram_seti("unblock", 1);
        clear_log();
        EXPECT_NE(service({"setpasswd", "main"}).status, 0);
        EXPECT_STREQ(nvram_safe_get("unblock"), "1") << "still to be done once the files are written";
        auto log = log_lines();
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "mkfiles: the account files were not written: the remote shells stay blocked"),
                  log.end());
        // Takes the broken mount away, so that the next mkfiles reaches the directory below and
        // the next case starts from a working one.
        umount2("/tmp/etc", MNT_DETACH);
        ASSERT_EQ(service({"mkfiles", "start"}).status, 0);
        EXPECT_FALSE(nvram_exists("unblock")) << "released once written";
    }
}

// On the router /var is an empty file system at boot.
TEST(Mkfiles, TheLockDirectoriesOnAnEmptyVar) {
    // An empty file system hides whatever the sandbox has in /var, so mkfiles has to create each
    // directory together with its parents.
    ASSERT_EQ(mount("var", "/var", "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(service({"mkfiles", "start"}).status, 0);
    EXPECT_EQ(mode_of("/var/lock"), 01777u);
    EXPECT_EQ(mode_of("/var/lock/subsys"), 0700u);
    EXPECT_EQ(mode_of("/var/spool/cron/crontabs"), 0700u);
}

// ---- setuserpasswd ------------------------------------------------------------------

Result setuserpasswd(const std::vector<std::string> &args, const std::string &input) {
    // Runs the command through the dispatcher in a process of its own, with the input as its
    // standard input.
    std::vector<std::string> argv{"/sbin/service", "setuserpasswd", "main"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

TEST(SetUserPasswd, FromTheFactoryLoginUnblocksTheRemoteShells) {
    nvram_set("http_username", factory_http_username());
    nvram_set("http_passwd", factory_http_passwd());
    Result r = setuserpasswd({"owner"}, "n3wpw\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The user name is stored as a hash as well, so it cannot be compared as text.
    EXPECT_TRUE(verifies("owner", nvram_safe_get("http_username")));
    EXPECT_TRUE(verifies("n3wpw", nvram_safe_get("http_passwd")));
    EXPECT_FALSE(nvram_exists("unblock")) << "set, then consumed by mkfiles";
    EXPECT_TRUE(verifies("n3wpw", lines(slurp("/tmp/etc/passwd"))[0].substr(5, 34)));
    // The new password must not appear in any log line.
    for (const std::string &line : log_lines()) EXPECT_EQ(line.find("n3wpw"), std::string::npos) << line;
}

TEST(SetUserPasswd, FromAnOwnLoginOnlyTheHashesChange) {
    nvram_set("http_passwd", md5crypt("old", "saltsalt").c_str());
    Result r = setuserpasswd({"owner"}, "next one");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(verifies("next one", nvram_safe_get("http_passwd")));
    EXPECT_FALSE(nvram_exists("unblock"));
}

// The password as the second argument (what callers pass) or as the first
// line of standard input.
TEST(SetUserPasswd, ThePasswordAsAnArgumentOrOnStandardInput) {
    // The line end, "\n" or "\r\n", is cut off and need not be there; spaces inside the password
    // stay. In the last row both sources are given and the argument wins.
    const struct {
        std::vector<std::string> args;
        std::string input;
        const char *password;  // what the new hash verifies
    } cases[] = {
        {{"owner", "n3wpw"}, "", "n3wpw"},
        {{"owner"}, "n3wpw\n", "n3wpw"},
        {{"owner"}, "with spaces\r\n", "with spaces"},
        {{"owner"}, "no line end", "no line end"},
        {{"owner", "from args"}, "from stdin\n", "from args"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        // Puts the old hash back each time. The first two rows use the same password, so the
        // second could otherwise pass on the result of the first.
        nvram_set("http_passwd", md5crypt("old", "saltsalt").c_str());
        Result r = setuserpasswd(c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(verifies("owner", nvram_safe_get("http_username")));
        EXPECT_TRUE(verifies(c.password, nvram_safe_get("http_passwd")));
        EXPECT_TRUE(verifies(c.password, lines(slurp("/tmp/etc/passwd"))[0].substr(5, 34)));
    }
}

TEST(SetUserPasswd, RefusesMissingCredentials) {
    std::string old = md5crypt("old", "saltsalt");
    nvram_set("http_passwd", old.c_str());
    // Covers an absent and an empty user name, and a password that is missing or empty from either
    // source.
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{}, "pw\n"},
        {{""}, "pw\n"},
        {{"owner"}, ""},
        {{"owner"}, "\n"},
        {{"owner", ""}, ""},
        {{"", "pw"}, ""},
    };
    for (const auto &c : cases) {
        Result r = setuserpasswd(c.args, c.input);
        // 22 is EINVAL.
        EXPECT_EQ(r.status, 22) << c.args.size();
        EXPECT_NE(r.err.find("usage: setuserpasswd [username] [password]"), std::string::npos) << r.err;
        EXPECT_EQ(nvram_safe_get("http_passwd"), old);
        // The refusal comes before mkfiles is run, so no account file appears.
        EXPECT_FALSE(exists("/tmp/etc/passwd"));
    }
}

// Only the user name, and a standard input that stays open without a line
// (a terminal, a pipe nobody writes to): the call must end, changing nothing.
TEST(SetUserPasswd, AnInputThatBringsNoLineDoesNotHang) {
    std::string old = md5crypt("old", "saltsalt");
    nvram_set("http_passwd", old.c_str());
    int pipe_fds[2];
    // The writing end stays open until the test is over, so a reader of this pipe gets neither
    // data nor an end of file.
    ASSERT_EQ(pipe(pipe_fds), 0);
    int tty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    // The terminal's other side can be opened only after grantpt() and unlockpt().
    ASSERT_EQ(grantpt(tty), 0);
    ASSERT_EQ(unlockpt(tty), 0);
    int tty_side = open(ptsname(tty), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty_side, 0);
    for (int input : {pipe_fds[0], tty_side}) {
        SCOPED_TRACE(input == tty_side ? "a terminal" : "an open pipe");
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(input, 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            // The alarm outlives execl(). If the command hangs, the signal kills it after 20
            // seconds, and the WIFEXITED check below fails while the test itself goes on.
            alarm(20);
            execl("/sbin/service", "service", "setuserpasswd", "main", "owner", static_cast<char *>(nullptr));
            // Reached only when execl() fails. _exit() keeps the child from running the test
            // program's own clean-up.
            _exit(127);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 22);
        // The pipe may be waited on for a while, since a writer could still come, but the wait has
        // to be bounded.
        EXPECT_LT(waited, std::chrono::seconds(10));
        if (input == tty_side) {
            EXPECT_LT(waited, std::chrono::seconds(2)) << "a terminal is not read at all";
        }
        EXPECT_EQ(nvram_safe_get("http_passwd"), old);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(tty_side);
    close(tty);
}

// The password leaves the command line at once.
TEST(SetUserPasswd, ThePasswordArgumentIsWipedInPlace) {
    // Arrays and not string literals, because the function overwrites its argument and literals
    // may not be written to.
    char name[] = "setuserpasswd", user[] = "owner", password[] = "n3wpw";
    char *argv[] = {name, user, password, nullptr};
    ASSERT_EQ(setuserpasswd_main(3, argv), 0);
    // sizeof counts the closing NUL, so all six bytes are compared; a string comparison would stop
    // at the first zero and miss leftovers behind it.
    EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '\0'));
    EXPECT_STREQ(user, "owner");
    EXPECT_TRUE(verifies("n3wpw", nvram_safe_get("http_passwd")));
}

// ---- hotplug_net ------------------------------------------------------------------

Result hotplug(const std::string &ifname, const std::string &action, const std::string &cpus = "") {
    // The handler gets the event from the environment, as the kernel passes it.
    std::map<std::string, std::string> env{{"INTERFACE", ifname}, {"ACTION", action}};
    std::vector<std::string> argv{"/sbin/service", "hotplug_net", "start"};
    // taskset limits the processors that the handler may run on, which stands in for a machine
    // with that many. Left empty, no limit is set.
    if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus});
    return run(argv, {}, env);
}

std::string queue_file(const std::string &ifname, const std::string &file) {
    std::string text = slurp("/sys/class/net/" + ifname + "/queues/" + file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Masks read back as "00000003" or "00000000,00000003".
    if (file.find("cpus") != std::string::npos) {
        // Drops the commas and then the leading zeros, so that the width of the mask does not
        // matter: "00000000,00000003" becomes "3". A mask of zeros only becomes "0".
        text.erase(std::remove(text.begin(), text.end(), ','), text.end());
        auto nz = text.find_first_not_of('0');
        text = nz == std::string::npos ? "0" : text.substr(nz);
    }
    return text;
}

// Both ends get eight queues, more than the four processors used at most, so that some queues are
// left without one.
bool add_multiqueue_veth(const std::string &name) {
    return run({"ip", "link", "add", name, "numrxqueues", "8", "numtxqueues", "8", "type", "veth", "peer", "name",
                name + "p", "numrxqueues", "8", "numtxqueues", "8"})
               .status == 0;
}

TEST(HotplugNet, SteersEachQueueToOneProcessor) {
    int online = static_cast<int>(std::thread::hardware_concurrency());
    if (online < 2) GTEST_SKIP() << "one processor: nothing to steer";
    // With four processors the masks for queues 0 to 3 are 1, 2, 4 and 8, one bit each, and queues
    // 4 to 7 get 0.
    int cpus = std::min(online, 4);
    ASSERT_TRUE(add_multiqueue_veth("v0"));
    Result r = hotplug("v0", "add", "0-" + std::to_string(cpus - 1));
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 0; k < 8; ++k) {
        std::string mask = k < cpus ? strprintf("%x", 1 << k) : "0";
        EXPECT_EQ(queue_file("v0", strprintf("rx-%d/rps_cpus", k)), mask) << k;
        EXPECT_EQ(queue_file("v0", strprintf("tx-%d/xps_cpus", k)), mask) << k;
        // The flow count is set for all eight queues, also for those without a processor.
        EXPECT_EQ(queue_file("v0", strprintf("rx-%d/rps_flow_cnt", k)), "256") << k;
    }
}

TEST(HotplugNet, OneProcessorOrARemovalSteersNothing) {
    ASSERT_TRUE(add_multiqueue_veth("v0"));
    hotplug("v0", "add", "0");
    // No processor limit here: if nothing is steered, it is because of the removal and not for
    // lack of processors.
    hotplug("v0", "remove");
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(queue_file("v0", strprintf("rx-%d/rps_cpus", k)), "0") << k;
        EXPECT_EQ(queue_file("v0", strprintf("rx-%d/rps_flow_cnt", k)), "0") << k;
    }
}

class StationPorts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run({"ip", "link", "add", "br0", "type", "bridge"}).status, 0);
        ASSERT_TRUE(add_veth("wlan0"));
        ASSERT_EQ(run({"ip", "link", "set", "wlan0", "master", "br0"}).status, 0);
        nvram_set("wlan0_bridged", "1");
        // The fields after the port are read back in the tests below: 32 is the priority, 1 the
        // hairpin mode and 50 the path cost.
        nvram_set("bridgesif", "br0>wlan0>32>1>0>50");
    }
    // The brport directory exists only while the interface is a port of a bridge.
    static std::string port_setting(const std::string &port, const std::string &file) {
        std::string text = slurp("/sys/class/net/" + port + "/brport/" + file);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

TEST_F(StationPorts, AStationSubInterfaceJoinsItsParentsBridge) {
    ASSERT_TRUE(add_veth("wlan0.sta1"));
    ASSERT_EQ(hotplug("wlan0.sta1", "add", "0").status, 0);
    EXPECT_EQ(bridge_of_port("wlan0.sta1"), "br0");
    // bridgesif has an entry for wlan0 but none for wlan0.sta1: the settings must come from the
    // parent.
    EXPECT_EQ(port_setting("wlan0.sta1", "priority"), "32");
    EXPECT_EQ(port_setting("wlan0.sta1", "hairpin_mode"), "1");
    EXPECT_EQ(port_setting("wlan0.sta1", "path_cost"), "50");
    EXPECT_TRUE(link_is_up("wlan0.sta1"));

    // The interface still exists at this point, so the handler itself has to take it out of the
    // bridge and down.
    ASSERT_EQ(hotplug("wlan0.sta1", "remove").status, 0);
    EXPECT_EQ(bridge_of_port("wlan0.sta1"), "");
    EXPECT_FALSE(link_is_up("wlan0.sta1"));
}

TEST_F(StationPorts, OtherInterfacesAreNotBridged) {
    // wlan0.1 has a bridged parent but not the "sta" in its name; eth0.sta1 has that but a parent
    // outside the bridge.
    for (const char *name : {"wlan0.1", "eth0.sta1"}) {
        ASSERT_TRUE(add_veth(name)) << name;
        ASSERT_EQ(hotplug(name, "add", "0").status, 0);
        EXPECT_EQ(bridge_of_port(name), "") << name;
    }
    nvram_set("wlan0_bridged", "0");
    ASSERT_TRUE(add_veth("wlan0.sta2"));
    hotplug("wlan0.sta2", "add", "0");
    EXPECT_EQ(bridge_of_port("wlan0.sta2"), "") << "the parent is not bridged";
    // Bringing the interface up does not depend on the bridge.
    EXPECT_TRUE(link_is_up("wlan0.sta2"));
}

TEST(HotplugNet, BadEventsChangeNothing) {
    ASSERT_TRUE(add_veth("wlan0.sta1"));
    // An event without an interface name, then one without an action: both are ignored and still
    // end with status 0.
    EXPECT_EQ(run({"/sbin/service", "hotplug_net", "start"}, {}, {{"ACTION", "add"}}).status, 0);
    EXPECT_EQ(run({"/sbin/service", "hotplug_net", "start"}, {}, {{"INTERFACE", "wlan0.sta1"}}).status, 0);
    EXPECT_FALSE(link_is_up("wlan0.sta1"));
    clear_log();
    // The name becomes part of a path below /sys/class/net, where "../x" would lead out of that
    // directory.
    EXPECT_EQ(hotplug("../x", "add").status, 0);
    auto log = log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "hotplug: refusing interface name \"../x\""), log.end());
}

}  // namespace
