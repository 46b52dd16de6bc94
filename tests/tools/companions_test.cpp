// The hook entry rc and the service commands (startservice and its names),
// against a recording program put in place of /sbin/service.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/service.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

// Recorder runs append to this file, so a test that checks several cases separately unlinks it
// before each case.
constexpr const char *CALLS = "/tmp/service.calls";

// Records each call: a start mark, the arguments, the environment, and an end
// mark once it is done. It sleeps a little when /tmp/service.slow exists and
// exits with the number in /tmp/service.status.<first argument>, if any.
constexpr const char *RECORDER = R"sh(#!/bin/sh
{ printf '\001call\000'; [ $# -gt 0 ] && printf '%s\000' "$@"; printf '\001env\000'; env -0; } >> /tmp/service.calls
[ -e /tmp/service.slow ] && sleep 0.2
printf '\001end\000' >> /tmp/service.calls
[ -e "/tmp/service.status.$1" ] && exit "$(cat "/tmp/service.status.$1")"
exit 0
)sh";

// One run of the recorder. If a second run begins before the first has ended, both end marks are
// credited to the later one and the earlier keeps ended false.
struct Call {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool ended = false;
};

// Parses the recorder's file in two passes, first into fields ended by NUL, then into calls. NUL
// cannot occur in an argument or a variable, so empty words and words with line breaks come back
// intact. For "lan start" the fields are the call mark, "lan", "start", the env mark, the
// variables and the end mark. A missing file gives no calls.
std::vector<Call> calls() {
    std::string text = slurp(CALLS);
    std::vector<std::string> fields;
    for (size_t start = 0; start < text.size();) {
        size_t nul = text.find('\0', start);
        if (nul == std::string::npos) nul = text.size();
        fields.push_back(text.substr(start, nul - start));
        start = nul + 1;
    }
    std::vector<Call> out;
    // Says where a plain field belongs. It leaves NONE at a call mark, so out has an element by
    // the time an argument is stored through out.back().
    enum { NONE, ARGS, ENV } part = NONE;
    for (const std::string &f : fields) {
        if (f == "\001call") {
            out.emplace_back();
            part = ARGS;
        } else if (f == "\001env") {
            part = ENV;
        } else if (f == "\001end") {
            if (!out.empty()) out.back().ended = true;
            part = NONE;
        } else if (part == ARGS) {
            out.back().args.push_back(f);
        } else if (part == ENV) {
            auto eq = f.find('=');
            // The split is at the first equals sign, so a value such as "a b\nc=d" keeps its own.
            out.back().env[f.substr(0, eq)] = eq == std::string::npos ? "" : f.substr(eq + 1);
        }
    }
    return out;
}

std::vector<std::vector<std::string>> call_args() {
    std::vector<std::vector<std::string>> out;
    for (const Call &c : calls()) out.push_back(c.args);
    return out;
}

class Companions : public ::testing::Test {
  protected:
    // A failed assertion here makes gtest skip the test body, so no test runs against the real
    // service program by mistake.
    void SetUp() override {
        // /sbin/service is a link into the build: replace the link, never
        // write through it.
        ASSERT_EQ(unlink("/sbin/service"), 0);
        put("/sbin/service", RECORDER, 0755);
    }
};

// A name in the hook directory of a daemon, linked to /sbin/rc.
std::string hook_link(const std::string &name) {
    // The link is run by its full path, so rc finds the hook name as the last part of its argv[0].
    std::string path = "/tmp/hooks/" + name;
    std::filesystem::create_directories("/tmp/hooks");
    // Tests ask for the same name repeatedly, and symlink fails when the path exists.
    unlink(path.c_str());
    EXPECT_EQ(symlink("/sbin/rc", path.c_str()), 0);
    return path;
}

// A hook call becomes the service name, the word main, then the hook's own words: "ip-up bound"
// must arrive as "ipup main bound".
TEST_F(Companions, RcHookNamesBecomeMainOperations) {
    struct Case {
        const char *hook;
        const char *service;
    };
    const Case cases[] = {
        {"dhcpc", "dhcpc"},
        {"dhcpc_tv", "dhcpc_tv"},
        {"ip-up", "ipup"},
        {"ip-down", "ipdown"},
        {"dhcp6c-state", "dhcp6c_state"},
        {"addpppoeconnected", "addpppoeconnected"},
        {"addpppoetime", "addpppoetime"},
        {"delpppoeconnected", "delpppoeconnected"},
    };
    // The words include a space, an empty string, an option and a line break, so splitting,
    // dropping or interpreting any of them would show up in the comparison.
    const std::vector<std::string> args{"bound", "two words", "", "-f", "line\nbreak"};
    const std::map<std::string, std::string> env{
        {"interface", "eth1"}, {"ip", "192.0.2.7"}, {"HOOK_TEXT", "a b\nc=d"}, {"EMPTY", ""}};
    for (const Case &c : cases) {
        unlink(CALLS);
        std::vector<std::string> argv{hook_link(c.hook)};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(argv, {}, env);
        EXPECT_EQ(r.status, 0) << c.hook << ": " << r.err;

        std::vector<Call> got = calls();
        // This has to be fatal, because got[0] is read below.
        ASSERT_EQ(got.size(), 1u) << c.hook;
        std::vector<std::string> expected{c.service, "main"};
        expected.insert(expected.end(), args.begin(), args.end());
        EXPECT_EQ(got[0].args, expected) << c.hook;
        // The recorded environment also holds what the test process passed on, so the given
        // variables are looked up one by one instead of comparing whole maps.
        for (const auto &[key, value] : env) {
            ASSERT_TRUE(got[0].env.count(key)) << c.hook << " " << key;
            EXPECT_EQ(got[0].env.at(key), value) << c.hook << " " << key;
        }
    }
}

TEST_F(Companions, RcItselfPassesItsWords) {
    const std::vector<std::vector<std::string>> cases{
        {"lan", "start", "-f"},
        {"getbridge", "main", "br0"},
        {"shutdown"},
        {"dhcpc", "main", "deconfig", "a b"},
    };
    for (const auto &words : cases) {
        unlink(CALLS);
        // Called under its own name, rc adds nothing to the words. Both the full path and the PATH
        // lookup append to one file, which is why the same words are expected twice.
        for (const char *rc : {"/sbin/rc", "rc"}) {
            std::vector<std::string> argv{rc};
            argv.insert(argv.end(), words.begin(), words.end());
            Result r = run(argv);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_EQ(call_args(), (std::vector<std::vector<std::string>>{words, words}));
    }
}

TEST_F(Companions, RcExitStatusIsTheService) {
    for (const char *status : {"0", "3", "255"}) {
        // The recorder looks up its status by first argument, which is the service name that rc
        // passes on.
        put("/tmp/service.status.dhcpc", status);
        Result r = run({hook_link("dhcpc"), "renew"});
        EXPECT_EQ(r.status, std::stoi(status));
    }
}

TEST_F(Companions, RcRunsServiceWithoutPathSearch) {
    // A program of the same name earlier in PATH is not the one run.
    put("/usr/local/sbin/service", "#!/bin/sh\necho wrong >> /tmp/wrong\n", 0755);
    put("/usr/local/sbin/ipup", "#!/bin/sh\necho wrong >> /tmp/wrong\n", 0755);
    // The later directories stay in PATH because the recorder itself needs env from there.
    Result r = run({hook_link("ip-up"), "ppp0"}, {}, {{"PATH", "/usr/local/sbin:/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists("/tmp/wrong"));
    EXPECT_EQ(call_args(), (std::vector<std::vector<std::string>>{{"ipup", "main", "ppp0"}}));
}

TEST_F(Companions, RcRefusesUnknownNamesAndMissingWords) {
    const std::vector<std::vector<std::string>> cases{
        {hook_link("set-pppoepid"), "x"},
        {hook_link("ipup"), "ppp0"},  // a service name, not a hook name
        {hook_link("RC")},
        {"/sbin/rc"},
    };
    // A refusal means status 1 with a message on standard error and nothing on standard output.
    // The check after the loop covers all the cases at once, since none of them may reach the
    // recorder.
    for (const auto &argv : cases) {
        Result r = run(argv);
        EXPECT_EQ(r.status, 1) << argv[0];
        EXPECT_NE(r.err, "") << argv[0];
        EXPECT_EQ(r.out, "") << argv[0];
    }
    EXPECT_FALSE(exists(CALLS));
}

// Each name turns into one call, in the order given. A trailing -f is no name: "startservice
// dhcp6c -f" makes the single call "dhcp6c start -f", while stopservice drops the option.
TEST_F(Companions, ServiceCommands) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::vector<std::string>> calls;
    };
    const Case cases[] = {
        {{"startservice", "lan"}, {{"lan", "start"}}},
        {{"/sbin/startservice", "lan", "wan", "two words"},
         {{"lan", "start"}, {"wan", "start"}, {"two words", "start"}}},
        {{"startservice_f", "modules_wait"}, {{"modules_wait", "start", "-f"}}},
        {{"startservice_f", "a", "b"}, {{"a", "start", "-f"}, {"b", "start", "-f"}}},
        {{"startservice", "dhcp6c", "-f"}, {{"dhcp6c", "start", "-f"}}},
        {{"stopservice", "dhcp6s", "-f"}, {{"dhcp6s", "stop"}}},
        {{"stopservice", "sshd", "telnetd"}, {{"sshd", "stop"}, {"telnetd", "stop"}}},
    };
    for (const Case &c : cases) {
        unlink(CALLS);
        Result r = run(c.argv, {}, {{"CALLER_NOTE", "kept"}});
        EXPECT_EQ(r.status, 0) << c.argv[0] << ": " << r.err;
        std::vector<Call> got = calls();
        std::vector<std::vector<std::string>> args;
        for (const Call &call : got) {
            args.push_back(call.args);
            // Comparing against an empty string when the variable is absent makes this a test
            // failure, where at() alone would throw.
            EXPECT_EQ(call.env.count("CALLER_NOTE") ? call.env.at("CALLER_NOTE") : "", "kept");
        }
        EXPECT_EQ(args, c.calls) << c.argv[0];
    }
}

TEST_F(Companions, ServiceCommandsRunOneAfterTheOther) {
    // The recorder now sleeps between its call mark and its end mark. Calls started together would
    // overlap in the file and leave an earlier one without its end.
    put("/tmp/service.slow", "");
    Result r = run({"startservice", "a", "b", "c"});
    EXPECT_EQ(r.status, 0);
    std::vector<Call> got = calls();
    ASSERT_EQ(got.size(), 3u);
    // Each call was over before the next one began.
    for (const Call &c : got) EXPECT_TRUE(c.ended) << c.args[0];
    EXPECT_EQ(call_args(), (std::vector<std::vector<std::string>>{{"a", "start"}, {"b", "start"}, {"c", "start"}}));
}

// With a failing 2 and c failing 5 the result is 5, so the first failure does not decide it. With
// a alone failing 255 the result stays 255, so later successes do not clear it.
TEST_F(Companions, ServiceCommandsCombineStatuses) {
    struct Case {
        std::map<std::string, std::string> statuses;
        int status;
    };
    const Case cases[] = {
        {{}, 0},
        {{{"b", "3"}}, 3},
        {{{"a", "2"}, {"c", "5"}}, 5},
        {{{"a", "255"}}, 255},
    };
    for (const Case &c : cases) {
        unlink(CALLS);
        // Status files of the previous case would otherwise still make these names fail.
        for (const char *n : {"a", "b", "c"}) unlink((std::string("/tmp/service.status.") + n).c_str());
        for (const auto &[name, status] : c.statuses) put("/tmp/service.status." + name, status);
        for (const char *cmd : {"startservice", "stopservice"}) {
            Result r = run({cmd, "a", "b", "c"});
            EXPECT_EQ(r.status, c.status) << cmd;
        }
        // A failure does not stop the others.
        EXPECT_EQ(calls().size(), 6u);
    }
}

TEST_F(Companions, ServiceCommandsWithoutNames) {
    // A lone -f counts as having no names, so it gets the usage message too.
    const std::vector<std::vector<std::string>> cases{
        {"startservice"}, {"startservice_f"}, {"stopservice"}, {"startservice", "-f"}, {"stopservice", "-f"}};
    for (const auto &argv : cases) {
        Result r = run(argv);
        EXPECT_EQ(r.status, 1) << argv[0];
        EXPECT_NE(r.err.find("usage"), std::string::npos) << argv[0] << ": " << r.err;
    }
    EXPECT_FALSE(exists(CALLS));
}

// Takes the list of boot services from what startservices calls, then requires stopservices to
// stop exactly those in reverse order.
TEST_F(Companions, BootServices) {
    Result up = run({"startservices"});
    EXPECT_EQ(up.status, 0);
    std::vector<std::vector<std::string>> started = call_args();
    // Without this the start calls would be counted among the stops.
    unlink(CALLS);
    Result down = run({"/sbin/stopservices", "ignored"});
    EXPECT_EQ(down.status, 0);
    std::vector<std::vector<std::string>> stopped = call_args();

    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(started.empty());
    std::vector<std::string> names;
    for (const auto &args : started) {
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[1], "start");
        names.push_back(args[0]);
        // Each one is a registered service that can be started and stopped.
        const service_entry *e = find_service(args[0].c_str());
        ASSERT_NE(e, nullptr) << args[0];
        EXPECT_TRUE(e->start && e->stop) << args[0];
    }
    // A set drops duplicates, so the sizes differ if a service is started twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name twice";
    // The LAN side's daemons are there; what the boot or the WAN starts is not.
    for (const char *lan_side : {"dnsmasq", "cron", "sshd", "telnetd"})
        EXPECT_NE(std::find(names.begin(), names.end(), lan_side), names.end()) << lan_side;
    for (const char *elsewhere : {"lan", "wan", "syslog", "httpd", "firewall", "modules_wait", "upnpd", "zebra"})
        EXPECT_EQ(std::find(names.begin(), names.end(), elsewhere), names.end()) << elsewhere;

    std::vector<std::vector<std::string>> expected_stops;
    // Starts of a, b, c must be answered by stops of c, b, a.
    for (auto it = names.rbegin(); it != names.rend(); ++it) expected_stops.push_back({*it, "stop"});
    EXPECT_EQ(stopped, expected_stops);
}

}  // namespace
