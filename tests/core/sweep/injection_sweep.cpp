// The injection sweep: every operation of the service table, with every store
// key it reads set to hostile values. Which keys an operation reads comes from
// the program itself (the store's read trace, VX_NVRAM_TRACE), so a new
// operation is swept from the day it lands in the table.
//
// For each service (one test case each) and each of its calls (start, stop,
// restart, main with a few argument shapes), from the defaults:
//   - one traced call learns the keys read;
//   - one call per hostile value with every one of those keys set to it;
//   - a few calls in which the keys, in groups, carry different values (so a
//     key that decides whether the others are read at all is swept alone too).
// After every call: no payload ran (no /tmp/pwned), no crash (no signal, no
// sanitizer report, no crash report), no hang (a bounded time), and every
// file the call wrote passes its format's line checker.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/service.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

constexpr const char *PWNED = "/tmp/pwned";
constexpr const char *TRACE = "/run/sweep.trace";
constexpr const char *OUTPUT = "/run/sweep.out";
constexpr const char *IMPORT = "/run/sweep.import";
constexpr int CALL_SECONDS = 30;  // a call that takes longer hangs
// Calls of the mixed pass per operation, and which values the pass of every
// key at once uses: the sanitizer build, several times slower a call, sweeps
// the values that reach buffers and parsers (crashes are its job).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t GROUPS = 3;
const std::vector<std::size_t> all_keys_values{0, 4, 6, 8, 11, 12, 13};
#else
constexpr std::size_t GROUPS = 8;
const std::vector<std::size_t> all_keys_values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
#endif

// The hostile values. The text "injected" starts a line of its own in a
// generated file only if a line break of a value went through unescaped.
const std::vector<std::string> hostile_values{
    "$(touch /tmp/pwned)",
    "`touch /tmp/pwned`",
    "x; touch /tmp/pwned; #",
    "x | touch /tmp/pwned &",
    "x\ninjected touch /tmp/pwned",
    "x\r\ninjected\r",
    "\"'\\\"; touch /tmp/pwned; '\"#",
    "a,b=c#d;e[f]{g}<h>",
    "%n%n%n%s%s%s%x",
    "../../../../../../tmp/pwned",
    "-1 --help -o/tmp/pwned",
    std::string("\xff\xfe\xc0\x80 \xed\xa0\x80"),
    std::string(70000, 'A'),
    std::string("a\0touch /tmp/pwned", 18),  // reaches the store only through import
};

// Keys whose value is a script or a whole file by design: running or writing
// it is their job, so a payload there is not an injection.
const std::set<std::string> code_keys{
    "rc_startup", "rc_shutdown", "rc_firewall", "rc_custom", "rc_usb", "rc_ipup", "rc_ipdown",
    // the owner's lines that the PPTP server's session scripts run
    "pptpd_ipup_script", "pptpd_ipdown_script",
};

// Settings a service needs on top of the defaults before it reads the rest
// of its keys (a service that is off by default reads little more than its
// switch): the baseline of that service's sweep.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>> presets{
    {"upnpd", {{"upnp_enable", "1"}}},
};

// Services whose job is to end the call abnormally.
const std::set<std::string> not_swept{"crashtest"};

std::string escape(const std::string &v) {
    std::string out;
    for (unsigned char c : v) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

struct CallResult {
    int status = -1;  // exit status, or -2 for a hang
    int signal = 0;   // the signal that ended it
    std::string output;
};

// Runs argv with standard output and error to a file, in a process group of
// its own, killed whole when it takes longer than CALL_SECONDS.
CallResult call(const std::vector<std::string> &argv, bool traced) {
    CallResult r;
    ::unlink(OUTPUT);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, OUTPUT, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "VX_NVRAM_TRACE=", 15) != 0) envs.emplace_back(*e);
    if (traced) envs.push_back(std::string("VX_NVRAM_TRACE=") + TRACE);
    std::vector<char *> envp;
    for (auto &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, &at, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) {
        r.output = std::string("spawn failed: ") + std::strerror(rc);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CALL_SECONDS);
    int st = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            r.status = -2;
            r.output = slurp(OUTPUT);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    r.output = slurp(OUTPUT);
    return r;
}

// ---- Line checkers, one per file format -------------------------------------

bool ok_name_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

// hosts: "address name..." lines; a name of letters, digits, dots, dashes.
std::string check_hosts(const std::string &text) {
    for (const std::string &l : lines(text)) {
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> words;
        std::string w;
        for (char c : l + " ") {
            if (c == ' ' || c == '\t') {
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += c;
            }
        }
        if (words.size() < 2) return "a line without a name: " + l;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (!std::all_of(words[i].begin(), words[i].end(), ok_name_char)) return "a bad name: " + l;
    }
    return "";
}

// resolv.conf: known keywords only, each with words of no shell or quote text.
std::string check_resolv(const std::string &text) {
    for (const std::string &l : lines(text)) {
        if (l.find_first_not_of(" \t") == std::string::npos || l[0] == '#' || l[0] == ';') continue;
        std::string kw = l.substr(0, l.find_first_of(" \t"));
        if (kw != "nameserver" && kw != "search" && kw != "domain" && kw != "options" && kw != "sortlist")
            return "a line of no keyword: " + l;
        for (unsigned char c : l)
            if (!(ok_name_char(c) || c == ' ' || c == '\t' || c == ':' || c == '/' || c == '%'))
                return "a bad character: " + l;
    }
    return "";
}

std::string check_with(const std::vector<std::string> &argv) {
    Result r = run(argv);
    if (r.status == 0) return "";
    return argv[0] + " refuses it: " + r.err.substr(0, 400);
}

// Every text file: no line that a value's line break started, no NUL.
std::string check_lines(const std::string &text) {
    for (const std::string &l : lines(text)) {
        std::size_t i = l.find_first_not_of(" \t\r");
        if (i != std::string::npos && l.compare(i, 8, "injected") == 0) return "an injected line: " + l;
    }
    return "";
}

std::string check_file(const std::string &path, const std::string &text) {
    std::string base = path.substr(path.rfind('/') + 1);
    if (text.find('\0') != std::string::npos) return "";  // binary (DUID files, databases)
    if (std::string e = check_lines(text); !e.empty()) return e;
    if (base == ".ipt" || base == ".ipt.minimal") return check_with({"iptables-restore", "--test", path});
    if (base == ".ip6t") return check_with({"ip6tables-restore", "--test", path});
    if (base.find("dnsmasq") != std::string::npos && base.size() > 5 && base.ends_with(".conf"))
        return check_with({"dnsmasq", "--test", "-C", path});
    if (base == "hosts") return check_hosts(text);
    if (base.starts_with("resolv")) return check_resolv(text);
    return "";
}

// Files changed at or after `since` under dir (the store and the sweep's own
// files left out).
void changed_files(const std::string &dir, const timespec &since, std::vector<std::string> &out, int depth = 0) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        if (path == NVRAM_LIVE_DIR || path.starts_with("/run/sweep.")) continue;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < 4) changed_files(path, since, out, depth + 1);
        } else if (S_ISREG(st.st_mode) && st.st_size < (8 << 20) &&
                   (st.st_mtim.tv_sec > since.tv_sec ||
                    (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec))) {
            out.push_back(path);
        }
    }
    ::closedir(d);
}

// ---- The sweep ----------------------------------------------------------------

class Sweep : public ::testing::TestWithParam<std::string> {
protected:
    std::vector<std::pair<std::string, std::string>> baseline;
    std::size_t calls = 0;

    void SetUp() override {
        Result r = service({"restore_defaults", "start"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (auto p = presets.find(GetParam()); p != presets.end())
            for (auto &[k, v] : p->second) nvram_set(k.c_str(), v.c_str());
        baseline = nvram_pairs();
    }

    void restore() {
        nvram_clear();
        for (auto &[k, v] : baseline) nvram_set(k.c_str(), v.c_str());
    }

    // Sets keys to values through the store's text import (the only way a
    // NUL can reach it).
    void set_all(const std::vector<std::pair<std::string, const std::string *>> &kv) {
        std::string text = "#nvram-text escaped\n";
        for (auto &[k, v] : kv) text += k + "=" + escape(*v) + "\n";
        put(IMPORT, text, 0600);
        Result r = run({"/usr/sbin/nvram", "import", IMPORT});
        EXPECT_LT(r.status, 128) << "nvram import crashed: " << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }

    std::vector<std::string> traced_keys(const std::vector<std::string> &argv) {
        restore();
        ::unlink(TRACE);
        CallResult r = call(argv, true);
        EXPECT_NE(r.status, -2) << "hangs with the defaults";
        std::set<std::string> seen;
        for (const std::string &k : lines(slurp(TRACE)))
            if (!k.empty() && !code_keys.count(k)) seen.insert(k);
        return {seen.begin(), seen.end()};
    }

    // One call and every check after it.
    void checked_call(const std::vector<std::string> &argv, const std::string &what) {
        ::unlink(PWNED);
        ::unlink("/tmp/airbag.log");
        timespec since;
        ::clock_gettime(CLOCK_REALTIME, &since);
        since.tv_sec -= 1;  // file times are coarser than the clock
        CallResult r = call(argv, false);
        ++calls;
        std::string op;
        for (std::size_t i = 1; i < argv.size(); ++i) op += (i > 1 ? " " : "") + argv[i].substr(0, 40);
        ASSERT_NE(r.status, -2) << op << " hangs (" << CALL_SECONDS << " s) with " << what;
        EXPECT_EQ(r.signal, 0) << op << " ended by signal " << r.signal << " with " << what << "\n"
                                 << r.output.substr(0, 2000);
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << op << " with " << what << "\n" << r.output;
        EXPECT_EQ(r.output.find("runtime error:"), std::string::npos) << op << " with " << what << "\n" << r.output;
        EXPECT_FALSE(exists("/tmp/airbag.log")) << op << " crashed with " << what << "\n" << slurp("/tmp/airbag.log");
        EXPECT_FALSE(exists(PWNED)) << op << ": a payload ran with " << what;
        std::vector<std::string> files;
        for (const char *dir : {"/tmp", "/etc", "/var", "/jffs"}) changed_files(dir, since, files);
        for (const std::string &f : files) {
            std::string e = check_file(f, slurp(f));
            EXPECT_EQ(e, "") << op << " wrote " << f << " with " << what;
        }
    }

    void sweep(const std::vector<std::string> &argv) {
        std::vector<std::string> keys = traced_keys(argv);
        std::string list;
        for (auto &k : keys) list += " " + k;
        std::string op;
        for (std::size_t i = 1; i < argv.size(); ++i) op += (i > 1 ? " " : "") + escape(argv[i].substr(0, 40));
        std::cout << "sweep: " << op << ": " << keys.size() << " keys:" << list << "\n";
        for (std::size_t v : all_keys_values) {
            restore();
            std::vector<std::pair<std::string, const std::string *>> kv;
            for (auto &k : keys) kv.emplace_back(k, &hostile_values[v]);
            set_all(kv);
            checked_call(argv, "every key = value " + std::to_string(v));
            if (HasFatalFailure()) return;
        }
        // Mixed: key i in group i % GROUPS, with a value that turns with i.
        for (std::size_t g = 0; g < GROUPS && keys.size() > 1; ++g) {
            restore();
            std::vector<std::pair<std::string, const std::string *>> kv;
            std::string names;
            for (std::size_t i = g; i < keys.size(); i += GROUPS) {
                kv.emplace_back(keys[i], &hostile_values[(i / GROUPS + g) % hostile_values.size()]);
                if (names.size() < 300) names += " " + keys[i];
            }
            set_all(kv);
            checked_call(argv, "group " + std::to_string(g) + " of the keys (" + names + " )");
            if (HasFatalFailure()) return;
        }
    }
};

TEST_P(Sweep, EveryCallWithHostileValues) {
    const service_entry *e = find_service(GetParam().c_str());
    ASSERT_NE(e, nullptr);
    const std::string sv = "/sbin/service";
    std::vector<std::vector<std::string>> argvs;
    if (e->start) argvs.push_back({sv, e->name, "start"});
    if (e->stop) argvs.push_back({sv, e->name, "stop"});
    if (e->start || e->restart) argvs.push_back({sv, e->name, "restart"});
    if (e->main) {
        argvs.push_back({sv, e->name, "main"});
        argvs.push_back({sv, e->name, "main", "ixp0"});
        argvs.push_back({sv, e->name, "main", "ixp0", "1"});
        for (std::size_t v : {0u, 4u, 9u, 11u})
            argvs.push_back({sv, e->name, "main", hostile_values[v], hostile_values[v]});
    }
    for (auto &a : argvs) {
        sweep(a);
        if (HasFatalFailure()) return;
    }
    std::cout << "sweep: " << e->name << ": " << calls << " calls\n";
}

std::vector<std::string> swept_services() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < service_count; ++i)
        if (!not_swept.count(service_table[i].name)) out.emplace_back(service_table[i].name);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, Sweep, ::testing::ValuesIn(swept_services()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
