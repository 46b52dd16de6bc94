// The command line, the listing, the exit statuses, the start decision and
// the shutdown order, through the real executable.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

std::string data_file(const std::string &name) { return slurp(std::string(TEST_DATA_DIR) + "/" + name); }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Dispatcher, UsageAndListingAreExact) {
    std::string expected = data_file("usage.txt");
    ASSERT_FALSE(expected.empty());
    // The first line names the command as it was invoked.
    expected.replace(0, std::string("service").size(), "/sbin/service");
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"lan"}, {"firewall"}}) {
        Result r = service(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Dispatcher, ListingColumns) {
    Result r = service({});
    // 23 characters: one tab; 8 to 15: two; 7 and fewer: three.
    EXPECT_TRUE(contains(r.out, "\n\trestarthostapd_ifneeded\t[start] \n"));
    EXPECT_TRUE(contains(r.out, "\n\tbonding\t\t\t[start] [stop] [restart] (emulated) \n"));
    EXPECT_TRUE(contains(r.out, "\n\tdnsmasq\t\t\t[start] [stop] [restart] (native) \n"));
    EXPECT_TRUE(contains(r.out, "\n\tfirewall\t\t[start] [stop] [restart] (emulated) \n"));
    EXPECT_TRUE(contains(r.out, "\n\theartbeat\t\t[stop] \n"));
    EXPECT_TRUE(contains(r.out, "\n\tlan\t\t\t[start] [stop] [restart] (emulated) \n"));
    // Main-only services are listed only among the main routines.
    std::string services = r.out.substr(0, r.out.find("List of main routines"));
    EXPECT_FALSE(contains(services, "\tgetbridge\t"));
    EXPECT_TRUE(contains(r.out, "\n\tgetbridge\t\t[main]\n"));
}

struct StatusCase {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error
};

TEST(Dispatcher, ExitStatuses) {
    const StatusCase cases[] = {
        {{"nosuch", "start"}, 255, "method nosuch not found\n"},
        {{"Lan", "start"}, 255, "method Lan not found\n"},  // names are case-sensitive
        {{"sysinit", "restart"}, 255, ""},                  // only start exists
        {{"lan", "main"}, 255, ""},
        {{"lan", "bogus"}, 255, ""},
        {{"heartbeat", "start"}, 255, ""},  // stop only
        {{"getbridge", "start"}, 255, ""},  // main only
        // start and stop only, with nothing to do (UPnP off): restart is
        // the pair of them, and none of them fails.
        {{"upnpd", "stop"}, 0, ""},
        {{"upnpd", "start"}, 0, ""},
        {{"upnpd", "start", "-f"}, 0, ""},
        {{"upnpd", "restart"}, 0, ""},
        {{"modules", "stop"}, 0, ""},
    };
    for (const StatusCase &c : cases) {
        Result r = service(c.args);
        std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.out, "") << what;
    }
}

// A main routine gets the service name and the words from position 3 on; a
// "-f" there is one of them.
TEST(Dispatcher, MainGetsTheWordsFromPositionThree) {
    ASSERT_EQ(nvram_set("bridgesif", "br7>eth5"), 0);
    const StatusCase cases[] = {
        {{"getbridge", "main", "eth5"}, 0, ""},
        {{"getbridge", "main"}, 255, "syntax: getbridge [ifname]\n"},  // no arguments: count 1
        {{"getmask", "main", "255.255.0.0"}, 0, ""},
        {{"getmask", "main", "255.255.0.0", "extra"}, 1, "getmask <netmask>\n"},  // one word too many
        {{"getmask", "main", "-f"}, 1, "invalid netmask\n"},
    };
    const char *outputs[] = {"br7\n", "", "16", "", ""};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Result r = service(cases[i].args);
        EXPECT_EQ(r.status, cases[i].status) << i;
        EXPECT_EQ(r.err, cases[i].err) << i;
        EXPECT_EQ(r.out, outputs[i]) << i;
    }
}

TEST(Dispatcher, NotFoundTraces) {
    Result r = service({"nosuch", "start"}, {{"VX_DEBUG", "2"}});
    EXPECT_EQ(r.status, 255);
    std::vector<std::string> log = log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "service: call service for nosuch"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "service: function start_nosuch not found"), log.end());

    clear_log();
    r = service({"sysinit", "restart"}, {{"VX_DEBUG", "2"}});
    EXPECT_EQ(r.status, 255);
    log = log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "service: function restart_sysinit not found"), log.end());
}

TEST(Dispatcher, TracesAreOffByDefault) {
    service({"nosuch", "start"});
    for (const std::string &l : log_lines()) EXPECT_FALSE(contains(l, "call service for")) << l;
}

TEST(Dispatcher, ShutdownRunsEveryStopInOrder) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"shutdown"}, {"shutdown", "now", "-f"}}) {
        clear_log();
        Result r = service(args, {{"VX_DEBUG", "3"}});
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> order;
        for (const std::string &l : log_lines())
            if (l.rfind("service: shutdown: ", 0) == 0) order.push_back(l.substr(19));
        EXPECT_EQ(order, lines(data_file("shutdown_order.txt")));
    }
}

// The start decision against the real store. vpn_modules has recorded keys
// and no process: its start logs "vpn modules successfully unloaded" first.
int vpn_starts() {
    int n = 0;
    for (const std::string &l : log_lines()) n += l == "vpn modules: vpn modules successfully unloaded";
    return n;
}

TEST(StartDecision, KeysWithoutProcess) {
    struct Step {
        std::vector<std::string> args;
        const char *set;  // key=value set before the step, or null
        bool runs;        // does the start (or stop) operation run
    };
    const Step steps[] = {
        {{"vpn_modules", "start"}, nullptr, true},   // nothing recorded yet
        {{"vpn_modules", "start"}, nullptr, false},  // keys stand still
        {{"vpn_modules", "start"}, "pptp_pass=1", true},
        {{"vpn_modules", "start"}, nullptr, false},
        {{"vpn_modules", "start"}, "pptp_pass=1", false},  // same value again
        {{"vpn_modules", "start", "-f"}, nullptr, true},
        {{"vpn_modules", "start", "x", "-f"}, nullptr, false},  // -f only counts in position 3
        {{"vpn_modules", "restart"}, nullptr, true},            // emulated: stop, then start; records nothing
        {{"vpn_modules", "start"}, nullptr, true},              // the stop dropped the record
        {{"vpn_modules", "start"}, nullptr, false},
        {{"vpn_modules", "stop"}, nullptr, true},
        {{"vpn_modules", "start"}, nullptr, true},
    };
    int expected = 0;
    int i = 0;
    for (const Step &s : steps) {
        if (s.set) {
            std::string kv = s.set;
            auto eq = kv.find('=');
            ASSERT_EQ(nvram_set(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str()), 0);
        }
        Result r = service(s.args);
        EXPECT_EQ(r.status, 0) << "step " << i;
        expected += s.runs;
        if (s.args[1] == "restart") expected += 1;  // its stop logs too
        EXPECT_EQ(vpn_starts(), expected) << "step " << i;
        ++i;
    }
}

bool wait_for_pid(const char *name) {
    for (int i = 0; i < 250 && pidof(name) <= 0; ++i) usleep(20000);
    return pidof(name) > 0;
}

pid_t start_fake_daemon(const std::string &name) {
    std::string path = "/tmp/" + name;
    put(path, slurp("/bin/sleep"), 0755);
    return spawn({path, "600"});
}

// chilli has a native restart (its start): with the portal off it leaves a
// running chilli alone, where a stop would have ended it.
TEST(Dispatcher, NativeRestartRunsOnlyItsOwnOperation) {
    nvram_set("chilli_enable", "0");
    nvram_set("hotss_enable", "0");
    pid_t daemon = start_fake_daemon("chilli");
    ASSERT_TRUE(wait_for_pid("chilli"));
    Result r = service({"chilli", "restart"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(pidof("chilli"), daemon);
    service({"chilli", "stop"});
    EXPECT_TRUE(waitpid(daemon, nullptr, 0) == daemon);
}

// sshd has recorded keys and a process, dropbear. Its start begins by
// dropping an obsolete key, which shows that it ran; it also stops the
// running daemon, which is then put back for the next decision.
TEST(StartDecision, KeysAndProcess) {
    pid_t daemon = -1;
    auto starts = [&](const std::vector<std::string> &args) {
        nvram_set("sshd_rsa_host_key", "mark");
        Result r = service(args);
        EXPECT_EQ(r.status, 0);
        bool ran = !nvram_exists("sshd_rsa_host_key");
        if (daemon > 0 && ran) {
            waitpid(daemon, nullptr, 0);
            daemon = start_fake_daemon("dropbear");
            EXPECT_TRUE(wait_for_pid("dropbear"));
        }
        return ran;
    };
    nvram_set("sshd_enable", "0");
    EXPECT_TRUE(starts({"sshd", "start"}));   // nothing recorded
    EXPECT_TRUE(starts({"sshd", "start"}));   // recorded, but no dropbear runs
    daemon = start_fake_daemon("dropbear");
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(wait_for_pid("dropbear"));
    EXPECT_FALSE(starts({"sshd", "start"}));  // keys still, daemon up
    EXPECT_FALSE(starts({"sshd", "start", "x", "-f"}));
    EXPECT_TRUE(starts({"sshd", "start", "-f"}));
    EXPECT_FALSE(starts({"sshd", "start"}));
    nvram_set("sshd_port", "2222");
    EXPECT_TRUE(starts({"sshd", "start"}));  // one of its keys changed
    EXPECT_FALSE(starts({"sshd", "start"}));
    nvram_set("http_passwd", "secret with spaces");
    EXPECT_TRUE(starts({"sshd", "start"}));
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    daemon = -1;
    EXPECT_TRUE(starts({"sshd", "start"}));  // the daemon is gone
}

// upnpd has no recorded keys: every start runs. With UPnP off a start
// stops the daemon, which shows that it ran.
TEST(StartDecision, ServiceWithoutKeysAlwaysStarts) {
    nvram_set("upnp_enable", "0");
    for (int i = 0; i < 3; ++i) {
        pid_t daemon = start_fake_daemon("upnpd");
        ASSERT_TRUE(wait_for_pid("upnpd"));
        Result r = service({"upnpd", "start"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(waitpid(daemon, nullptr, 0), daemon) << "start " << i;
    }
}

}  // namespace

namespace {

// A store that cannot be read reads as "every key unset": acting on that
// would stop the running DNS server and write empty files.
TEST(Dispatcher, NothingRunsOnAStoreThatCannotBeRead) {
    std::filesystem::create_directories("/tmp/fake");
    std::filesystem::copy_file("/bin/sleep", "/tmp/fake/dnsmasq");
    pid_t daemon = spawn({"/tmp/fake/dnsmasq", "60"});
    ASSERT_EQ(mkdir(NVRAM_LIVE_DIR, 0700), 0);
    ASSERT_EQ(chown(NVRAM_LIVE_DIR, 4242, 4242), 0);  // a planted live directory: refused
    const std::vector<std::vector<std::string>> calls = {
        {"dnsmasq", "start"}, {"dnsmasq", "stop"}, {"dnsmasq", "restart"}, {"firewall", "start"}, {"shutdown"},
    };
    for (const auto &args : calls) {
        std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
        SCOPED_TRACE(what);
        clear_log();
        Result r = service(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(what + " not run: the configuration store cannot be read"), std::string::npos) << r.err;
        auto log = log_lines();
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "service: " + what + " not run: the configuration store cannot be read"),
                  log.end());
        EXPECT_EQ(kill(daemon, 0), 0) << "the running daemon was left alone";
    }
    kill(daemon, SIGKILL);
}

// A live store that looks in place but cannot be opened (cut short, on a
// /tmp gone read-only, so it cannot be rebuilt either): the operation ends at
// its first read.
TEST(Dispatcher, AnOperationEndsWhereTheStoreTurnsOutUnreadable) {
    std::filesystem::create_directories("/tmp/fake");
    std::filesystem::copy_file("/bin/sleep", "/tmp/fake/dnsmasq");
    pid_t daemon = spawn({"/tmp/fake/dnsmasq", "60"});
    ASSERT_EQ(nvram_set("dnsmasq_enable", "1"), 0);
    nvram_close();
    ASSERT_EQ(truncate("/tmp/nvram/data.mdb", 100), 0);
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    clear_log();
    Result r = service({"dnsmasq", "start"});
    mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("dnsmasq start stopped: the configuration store cannot be read"), std::string::npos) << r.err;
    auto log = log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "service: dnsmasq start stopped: the configuration store cannot be read"),
              log.end());
    EXPECT_EQ(kill(daemon, 0), 0) << "the running daemon was left alone";
    kill(daemon, SIGKILL);
}

}  // namespace
