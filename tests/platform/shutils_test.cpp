// The system command and process interface: word lists, bounded text,
// running programs, processes, logging, kernel settings and modules.

#include "platform/shutils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/testing.h"

// Exercises the command and process interface on the running system: real shells are started, real
// processes signalled, and files under /tmp and /proc read back to see what happened. Output that
// a program inherits is collected by swapping descriptors 1 and 2 around the call, while output
// files and the log are read directly. The Processes fixture remembers the pids it starts and
// reaps them at the end. Debug levels are probed in forked children, because a process reads its
// level once. Fixed /tmp names that must not exist yet mean each test needs a fresh /tmp, and
// writing kernel settings and changing file owners needs root.
extern char **environ;

using namespace testing_support;

namespace {

// Runs fn with this process's standard output and error sent to a file and
// returns what arrived there.
std::string captured(const std::function<void()> &fn) {
    // Text still buffered from before the call belongs to the old output. Without this flush it
    // would reach the file at the second flush and be counted as output of fn.
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = open("/tmp/captured.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The saved copies sit at descriptor 10 or above and close on exec, so a program started by fn
    // cannot hold the original output open.
    int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 10);
    int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 10);
    // dup2 does not carry the close-on-exec flag over, so descriptors 1 and 2 stay open in
    // programs that fn starts even though fd itself was opened with it.
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    fn();
    // Anything fn printed through stdio must be flushed before descriptors 1 and 2 are put back,
    // or it would go to the original output and be missing from the result.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    return slurp("/tmp/captured.out");
}

// The monotonic clock is not moved by setting the time of day. The nanosecond part may be negative
// and still adds up: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
double seconds_since(const timespec &start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// A fixed script that prints each of its arguments as [arg].
constexpr const char *kPrintArgs = "for a; do printf '[%s]' \"$a\"; done";

}  // namespace

// ---- Word lists -------------------------------------------------------------

struct ForeachCase {
    const char *list;
    char sep;
    // Size passed to the calls, terminator included. It must stay below the test's 80-byte buffer
    // so that untouched bytes remain to be checked.
    std::size_t size;
    std::vector<std::string> words;
};

// A word too long for the buffer is cut but still consumed whole: "abcdefgh ij" with size 4 gives
// "abc" and then "ij", not "def". With size 1 only the terminator fits, so "xy z" gives two empty
// words.
TEST(WordLists, ForeachWalksEveryWordCutToTheBuffer) {
    const ForeachCase cases[] = {
        {"wan lan wlan0", ' ', 64, {"wan", "lan", "wlan0"}},
        {"  a   b  ", ' ', 64, {"a", "b"}},
        {"", ' ', 64, {}},
        {"    ", ' ', 64, {}},
        {"one", ' ', 64, {"one"}},
        {"abcdefgh ij", ' ', 4, {"abc", "ij"}},
        {"abcd", ' ', 5, {"abcd"}},
        {"a,b,,c,", ',', 64, {"a", "b", "c"}},
        {"a b,c", ',', 64, {"a b", "c"}},
        {"xy z", ' ', 1, {"", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("list '") + c.list + "' size " + std::to_string(c.size));
        char buf[80];
        // The filler makes a write past the given size visible, because the bytes from c.size
        // onwards must still be 'Z' after the walk.
        std::memset(buf, 'Z', sizeof buf);
        std::vector<std::string> got;
        // A non-null result means that buf holds a word, even when it was the last one. The null
        // that ends the loop comes from one further call, which finds no word.
        for (const char *next = foreach_first(c.list, buf, c.sep, c.size); next;
             next = foreach_last(next, buf, c.sep, c.size)) {
            got.emplace_back(buf);
            // Stops a walk that fails to advance. The longest case has three words, so ten means
            // the loop would never end.
            ASSERT_LT(got.size(), 10u);
        }
        EXPECT_EQ(got, c.words);
        for (std::size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'Z') << "written past size at " << i;
    }
}

TEST(WordLists, NullListAndNoFurtherWordClearTheBuffer) {
    char word[16] = "stale";
    EXPECT_EQ(foreach_first(nullptr, word, ' ', sizeof word), nullptr);
    EXPECT_STREQ(word, "");
    // The first call cleared the buffer, so it is filled again; otherwise the second check would
    // pass without the call doing anything.
    std::strcpy(word, "stale");
    EXPECT_EQ(foreach_first("   ", word, ' ', sizeof word), nullptr);
    EXPECT_STREQ(word, "");
}

TEST(WordLists, ForeachWordMacroUsesTheBufferSize) {
    char word[8];
    std::vector<std::string> got;
    // The macro is given no size and takes it from the array: 8 bytes leave room for 7 characters,
    // so "averylonginterface" becomes "averylo".
    foreach_word(word, "eth0  eth1 averylonginterface", next) got.emplace_back(word);
    EXPECT_EQ(got, (std::vector<std::string>{"eth0", "eth1", "averylo"}));
}

TEST(WordLists, SplitWordsAndHasWord) {
    using V = std::vector<std::string_view>;
    // The result holds views into the text passed in, so that text must outlive it. String
    // literals do.
    EXPECT_EQ(split_words("  br0 eth0   wlan0 "), (V{"br0", "eth0", "wlan0"}));
    EXPECT_EQ(split_words(""), V{});
    EXPECT_EQ(split_words("a:b::c", ':'), (V{"a", "b", "c"}));

    // Only a whole word counts: "eth" is merely the start of "eth0", "eth0 " contains the
    // separator, and an empty word is not found even in a non-empty list.
    struct {
        const char *list, *word;
        bool found;
    } cases[] = {
        {"br0 eth0 wlan0", "eth0", true}, {"br0 eth0 wlan0", "wlan0", true}, {"br0 eth0 wlan0", "eth", false},
        {"br0 eth0 wlan0", "eth0 ", false}, {"", "eth0", false}, {"eth0", "", false}, {"  eth0  ", "eth0", true},
    };
    for (const auto &c : cases) EXPECT_EQ(has_word(c.list, c.word), c.found) << c.list << " / " << c.word;
}

struct EntryCase {
    const char *entry;
    int idx;
    std::size_t size;
    // No value means that the call returns null because there is no such field. An empty string is
    // a field that exists and has no text.
    std::optional<std::string> field;
};

// Both ':' and '>' end a field, so the forwarding entry has six, numbered 0 to 5, and asking for 6
// or -1 gives null. An empty entry still has one empty field at 0, whereas a null entry has none.
TEST(WordLists, GetentrybyidxSplitsAtColonAndAngle) {
    const char *fwd = "web:on:tcp:80:8080>192.168.1.2";
    const EntryCase cases[] = {
        {fwd, 0, 32, "web"},
        {fwd, 1, 32, "on"},
        {fwd, 3, 32, "80"},
        {fwd, 4, 32, "8080"},
        {fwd, 5, 32, "192.168.1.2"},
        {fwd, 6, 32, std::nullopt},
        {fwd, -1, 32, std::nullopt},
        {"a::b", 1, 32, ""},
        {"a::b", 2, 32, "b"},
        {">x", 0, 32, ""},
        {">x", 1, 32, "x"},
        {"", 0, 32, ""},
        {"", 1, 32, std::nullopt},
        {"longfield:x", 0, 5, "long"},
        {"longfield:x", 1, 1, ""},
        {nullptr, 0, 32, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.entry ? c.entry : "(null)") + " #" + std::to_string(c.idx));
        char buf[40];
        std::memset(buf, 'Z', sizeof buf);
        char *r = getentrybyidx_n(buf, c.size, c.entry, c.idx);
        // On success the result is the caller's own buffer rather than a pointer into the entry.
        if (c.field) {
            ASSERT_EQ(r, buf);
            EXPECT_EQ(std::string(r), *c.field);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        for (std::size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'Z');
    }
    // The form without a size takes it from the array: 4 bytes hold "192" and the terminator.
    char small[4];
    ASSERT_NE(getentrybyidx(small, fwd, 5), nullptr);
    EXPECT_STREQ(small, "192");
}

// ---- Bounded text -----------------------------------------------------------

TEST(BoundedText, StrncatAppendsWithinSize) {
    // The size is that of the whole buffer, not the room left: "abc" plus "defgh" in 8 bytes stops
    // at the seven characters "abcdefg". A null text appends nothing.
    struct {
        const char *initial;
        std::size_t size;
        const char *text;
        const char *expected;
    } cases[] = {
        {"", 8, "abc", "abc"},          {"abc", 8, "defg", "abcdefg"}, {"abc", 8, "defgh", "abcdefg"},
        {"abcdefg", 8, "x", "abcdefg"}, {"ab", 3, "cd", "ab"},         {"", 1, "x", ""},
        {"a", 8, "", "a"},              {"a", 8, nullptr, "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.initial) + " + " + (c.text ? c.text : "(null)") + " in " + std::to_string(c.size));
        char buf[16];
        std::memset(buf, 'Z', sizeof buf);
        // Only the initial text and its terminator replace the filler, so the bytes behind them
        // show how far the append wrote.
        std::memcpy(buf, c.initial, std::strlen(c.initial) + 1);
        EXPECT_EQ(vx_strncat(buf, c.size, c.text), buf);
        EXPECT_STREQ(buf, c.expected);
        for (std::size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'Z');
    }
    // A buffer not terminated within its size is terminated, never overrun.
    char full[12];
    // Eight letters fill the stated size and leave no terminator inside it. The call gives up the
    // last letter for one, and full[8], just outside, keeps its filler.
    std::memset(full, 'Z', sizeof full);
    std::memcpy(full, "abcdefgh", 8);
    vx_strncat(full, 8, "x");
    EXPECT_STREQ(full, "abcdefg");
    EXPECT_EQ(full[8], 'Z');
}

TEST(BoundedText, SnprintfCutsAndReturnsTheFullLength) {
    // The result is the length of the uncut text, 6 for "abc-42", whatever the size. A caller can
    // therefore detect a cut by a result not below the size: 7 is the exact fit, while 4 leaves
    // "abc".
    struct {
        std::size_t size;
        const char *expected;
    } cases[] = {{16, "abc-42"}, {7, "abc-42"}, {4, "abc"}, {1, ""}};
    for (const auto &c : cases) {
        char buf[20];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(vx_snprintf(buf, c.size, "%s-%d", "abc", 42), 6);
        EXPECT_STREQ(buf, c.expected);
        for (std::size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'Z');
    }
    // With size 0 there is no room even for a terminator, so the buffer must stay as it is while
    // the full length is still returned.
    char untouched[4] = "xyz";
    EXPECT_EQ(vx_snprintf(untouched, 0, "%s", "abcdef"), 6);
    EXPECT_STREQ(untouched, "xyz");
}

TEST(BoundedText, MallocIsZeroedAndStrprintfHasNoLimit) {
    auto *p = static_cast<unsigned char *>(vx_malloc(4096));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + 4096, [](unsigned char c) { return c == 0; }));
    std::free(p);

    // The expected text is 3004 characters long: 3000 letters, the opening bracket and "|7>".
    std::string big(3000, 'q');
    EXPECT_EQ(strprintf("<%s|%d>", big.c_str(), 7), "<" + big + "|7>");
    EXPECT_EQ(strprintf("%s", ""), "");
}

// ---- Running programs -------------------------------------------------------

TEST(Eval, ArgumentsArriveExactlyAndNothingIsInterpreted) {
    // Each argument would change, vanish or create a file if a shell read it as code. The empty
    // one must survive as "[]", since dropping it would shift nothing else and be easy to miss.
    const std::vector<std::string> args = {
        "with space", "'single'", "\"double\"", "$(touch /tmp/pwned)", "`touch /tmp/pwned2`",
        "a; touch /tmp/pwned3", "line1\nline2", "", "*", "$HOME", "|&>x"};
    std::string expected;
    for (const auto &a : args) expected += "[" + a + "]";

    // With sh -c, the word after the script becomes $0. The extra "sh" takes that place, so the
    // first real argument is $1, where the script's loop begins.
    std::vector<std::string> argv = {"/bin/sh", "-c", kPrintArgs, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(eval_argv(argv, "/tmp/argv.out"), 0);
    EXPECT_EQ(slurp("/tmp/argv.out"), expected);

    // The vector borrows the character data of argv, so argv must stay alive and unchanged until
    // the call is over. The null pointer marks the end of the arguments.
    std::vector<const char *> vec;
    for (const auto &a : argv) vec.push_back(a.c_str());
    vec.push_back(nullptr);
    EXPECT_EQ(_evalpid(vec.data(), "/tmp/evalpid.out", 0, nullptr), 0);
    EXPECT_EQ(slurp("/tmp/evalpid.out"), expected);

    // This form has no place for an output file, so the program writes to the inherited output and
    // has to be captured. Its argument list also ends with a null pointer.
    std::string out = captured([&] {
        EXPECT_EQ(eval_va("sh", "-c", kPrintArgs, "sh", args[0].c_str(), args[1].c_str(), args[2].c_str(),
                          args[3].c_str(), args[4].c_str(), args[5].c_str(), args[6].c_str(), args[7].c_str(),
                          args[8].c_str(), args[9].c_str(), args[10].c_str(), nullptr),
                  0);
    });
    EXPECT_EQ(out, expected);

    // The last name is relative: "|&>x" read by a shell would create x in the working directory.
    for (const char *p : {"/tmp/pwned", "/tmp/pwned2", "/tmp/pwned3", "x"}) EXPECT_FALSE(exists(p)) << p;
}

TEST(Eval, ResultIsTheExitStatusOrMinusOneOnSignal) {
    // An exit status takes 0 to 255, so -1 for death by a signal cannot be confused with one. In
    // the scripts $$ is the shell itself, which makes the started program the one that dies.
    struct {
        const char *script;
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 7", 7}, {"exit 255", 255},
                 {"kill -KILL $$", -1}, {"kill -TERM $$", -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(eval_va("/bin/sh", "-c", c.script, nullptr), c.status) << c.script;
        EXPECT_EQ(eval_argv({"/bin/sh", "-c", c.script}), c.status) << c.script;
    }
}

TEST(Eval, ProgramsThatCannotStartGiveMinusOne) {
    // Without any execute bit the kernel refuses to run the file even for root, so the valid
    // script inside does not matter.
    put("/tmp/notexec", "#!/bin/sh\nexit 0\n", 0644);
    // The five names fail in different ways: a missing path, a name not in PATH, an empty name, a
    // file without execute permission and a directory. All must end in the same -1, in the logging
    // and silent forms too.
    for (const char *prog : {"/nonexistent/prog", "no-such-program-here", "", "/tmp/notexec", "/tmp"}) {
        EXPECT_EQ(eval_va(prog, "arg", nullptr), -1) << prog;
        EXPECT_EQ(eval_va_silence(prog, nullptr), -1) << prog;
        EXPECT_EQ(log_eval_va(prog, nullptr), -1) << prog;
    }
    EXPECT_EQ(eval_va(nullptr, nullptr), -1);
    EXPECT_EQ(_evalpid(nullptr, nullptr, 0, nullptr), -1);
    // A vector whose first entry is already the null pointer names no program, a different case
    // from having no vector at all.
    const char *empty[] = {nullptr};
    EXPECT_EQ(_evalpid(empty, nullptr, 0, nullptr), -1);
    EXPECT_EQ(_log_evalpid(empty, nullptr, 0, nullptr), -1);
    EXPECT_EQ(eval_argv({}), -1);
}

TEST(Eval, SilenceDiscardsOutputInheritKeepsIt) {
    const char *script = "echo out; echo err >&2";
    std::string silent = captured([&] { EXPECT_EQ(eval_va_silence("/bin/sh", "-c", script, nullptr), 0); });
    EXPECT_EQ(silent, "");
    std::string inherited = captured([&] { EXPECT_EQ(eval_va("/bin/sh", "-c", script, nullptr), 0); });
    // Both descriptors were duplicated from one open file and share its offset, so "err" lands
    // after "out" instead of overwriting it.
    EXPECT_EQ(inherited, "out\nerr\n");
    // EVAL_SILENT goes in the place of the output path and has the same effect as the silent call.
    const char *argv[] = {"/bin/sh", "-c", script, nullptr};
    EXPECT_EQ(captured([&] { EXPECT_EQ(_evalpid(argv, EVAL_SILENT, 0, nullptr), 0); }), "");
}

TEST(Eval, OutputFileIsAppendedAndNeverFollowsALink) {
    const char *argv[] = {"/bin/sh", "-c", "echo one; echo two >&2", nullptr};
    EXPECT_EQ(_evalpid(argv, "/tmp/run.log", 0, nullptr), 0);
    // A leading '>' is accepted as part of the path argument and does not mean truncation: the
    // second run adds its two lines after those of the first.
    EXPECT_EQ(_evalpid(argv, ">/tmp/run.log", 0, nullptr), 0);
    EXPECT_EQ(slurp("/tmp/run.log"), "one\ntwo\none\ntwo\n");

    put("/tmp/victim", "precious");
    // With a link at the output path the program still runs and returns 0, but its output goes
    // neither to the link's target nor to the inherited output.
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/planted.log"), 0);
    std::string leaked = captured([&] { EXPECT_EQ(_evalpid(argv, "/tmp/planted.log", 0, nullptr), 0); });
    EXPECT_EQ(slurp("/tmp/victim"), "precious");
    EXPECT_EQ(leaked, "");  // discarded, not sent to our output
}

TEST(Eval, OurDescriptorsDoNotLeakIntoThePrograms) {
    // Count the program's descriptors that point at the output file: only
    // its standard output and error may.
    const char *argv[] = {"/bin/sh", "-c",
                          "n=0; for f in /proc/$$/fd/*; do "
                          "[ \"$(readlink $f)\" = /tmp/fds.out ] && n=$((n+1)); done; echo $n",
                          nullptr};
    EXPECT_EQ(_evalpid(argv, "/tmp/fds.out", 0, nullptr), 0);
    // One descriptor each for standard output and error makes 2. If the one used to open the file
    // stayed open in the program, the count would be 3.
    EXPECT_EQ(slurp("/tmp/fds.out"), "2\n");
}

TEST(Eval, TimeoutKillsTheProgram) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const char *slow[] = {"sleep", "30", nullptr};
    // The limit of 1 must end a sleep of 30 seconds. The bound of 20 seconds is generous for a
    // slow machine yet still below the time the program would need to finish by itself.
    EXPECT_EQ(_evalpid(slow, nullptr, 1, nullptr), -1);
    EXPECT_LT(seconds_since(start), 20.0);
    // Returning early is not enough: the program must be gone, not left running in the background.
    EXPECT_EQ(pidof("sleep"), -1);

    // A program that finishes within its limit keeps its own exit status.
    const char *quick[] = {"/bin/sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(_evalpid(quick, nullptr, 5, nullptr), 3);
}

// The output of a program: standard output only, its status, and a program
// that outlives the time-out killed, with what it wrote until then.
TEST(Eval, ProgramOutputIsStandardOutputWithItsStatus) {
    int status = 0;
    EXPECT_EQ(program_output({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, &status), "out\n");
    EXPECT_EQ(status, 4);
    EXPECT_EQ(program_output({"printf", "%s", "a b\nc"}, &status), "a b\nc");
    EXPECT_EQ(status, 0);
    // For a program that cannot be started only a non-zero status is required here, whereas an
    // empty argument vector must give exactly -1.
    EXPECT_EQ(program_output({"no-such-program-here"}, &status), "");
    EXPECT_NE(status, 0);
    EXPECT_EQ(program_output({}, &status), "");
    EXPECT_EQ(status, -1);

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // exec makes the sleep take over the shell's process. Without it the sleep would be a separate
    // child that could keep the output open after the shell was killed.
    EXPECT_EQ(program_output({"/bin/sh", "-c", "echo partial; exec sleep 30"}, &status, 1), "partial\n");
    EXPECT_EQ(status, -1);
    EXPECT_LT(seconds_since(start), 10.0);
}

TEST(Eval, PidPlaceMeansNoWait) {
    const char *argv[] = {"sleep", "30", nullptr};
    pid_t pid = 0;
    // With a place for the pid the result 0 only says that the program was started. Reaping it
    // becomes the caller's task, which is why the test kills and waits for it below.
    EXPECT_EQ(_evalpid(argv, EVAL_SILENT, 0, &pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);  // still running: not waited for
    kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(Eval, LogVariantsLogTheCommandLineUnderTheProgramName) {
    clear_log();
    std::string out = captured([] { EXPECT_EQ(log_eval_va("/bin/echo", "hello", "big world", nullptr), 0); });
    EXPECT_EQ(out, "hello big world\n");
    const char *argv[] = {"true", "-x", nullptr};
    EXPECT_EQ(_log_evalpid(argv, nullptr, 0, nullptr), 0);
    // The tag is the base name of the program, while the text keeps the path as given. Arguments
    // are joined by plain spaces, so "big world" can no longer be told from two arguments.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"echo: /bin/echo hello big world", "true: true -x"}));
}

TEST(Eval, ShellLinesRunThroughTheShell) {
    EXPECT_EQ(vx_system("exit 4"), 4);
    EXPECT_EQ(vx_system(nullptr), -1);
    // The format is filled in first and the finished line then goes to the shell, so the
    // redirection takes effect, unlike in the argument-vector calls.
    EXPECT_EQ(sysprintf("echo %d%s > /tmp/sys.out", 42, "x"), 0);
    EXPECT_EQ(slurp("/tmp/sys.out"), "42x\n");
}

// ---- Processes --------------------------------------------------------------

class Processes : public ::testing::Test {
protected:
    // Pids that TearDown kills and reaps. A test that has already waited for one must take it out,
    // because the kernel may give that number to another process.
    std::vector<pid_t> children;

    // Runs after a failed assertion as well, so no sleeping process stays behind to be found by a
    // later name search. Killing one that is already a zombie does no harm, and the wait removes
    // it.
    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Copies /bin/sleep to /tmp/bin/<name>.
    static std::string copy_of_sleep(const std::string &name) {
        std::string path = "/tmp/bin/" + name;
        EXPECT_EQ(mkdir_p("/tmp/bin"), 0);
        // The kernel takes a process's command name from the file it executes. A copy under
        // another name therefore sets the command name independently of argv[0].
        auto bin = read_file("/bin/sleep");
        EXPECT_TRUE(bin.has_value());
        EXPECT_EQ(write_file(path.c_str(), bin.value_or(""), 0755), 0);
        return path;
    }
    // Runs program with argv[0] set to argv0.
    pid_t start(const std::string &program, const std::string &argv0) {
        // The program path and argv[0] are separate on purpose: the path decides the command name,
        // argv0 what the command line shows, so a test can make just one of them match.
        const char *argv[] = {argv0.c_str(), "30", nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char *const *>(argv), environ), 0);
        // A failed start must not be recorded: kill with pid -1 in TearDown would signal every
        // process this one may signal.
        if (pid <= 0) return pid;
        children.push_back(pid);
        // posix_spawn returns while the kernel still sets up the new program;
        // its argument vector shows last.
        const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
        // Polls for up to about one second, 500 rounds of 2 ms. The terminating zero is part of
        // the comparison, so argv[0] must match completely and not just begin with the expected
        // text.
        for (int i = 0; i < 500 && slurp(cmdline).rfind(argv0 + '\0', 0) != 0; ++i) usleep(2000);
        EXPECT_EQ(slurp(cmdline).rfind(argv0 + '\0', 0), 0u) << "not started: " << program;
        return pid;
    }
    // The command name stands in parentheses and may itself contain a ')', so the last one is
    // searched for. In "7 (a) b) S 1" the state is the 'S' two places after it; text without that
    // place gives '?'.
    static char state_of(pid_t pid) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        auto paren = stat.rfind(')');
        return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
    }
};

TEST_F(Processes, FoundByArgv0BaseNameOrCommandName) {
    pid_t copy = start(copy_of_sleep("dummyd"), "/tmp/bin/dummyd");
    EXPECT_EQ(pidof("dummyd"), copy);
    EXPECT_EQ(pidsof("dummyd"), std::vector<pid_t>{copy});

    // Only argv[0] says so (the command name is "sleep").
    pid_t renamed = start("/bin/sleep", "/usr/sbin/fakedaemon");
    EXPECT_EQ(pidof("fakedaemon"), renamed);
    // The first process was started from a copy called dummyd, so only this one has the command
    // name "sleep".
    EXPECT_EQ(pidof("sleep"), renamed);
    // Only the command name says so.
    pid_t quiet = start(copy_of_sleep("quietd"), "x");
    EXPECT_EQ(pidof("quietd"), quiet);

    // Neither the beginning of a name nor a name with part of its path matches.
    EXPECT_EQ(pidof("dummy"), -1);
    EXPECT_EQ(pidof("bin/dummyd"), -1);
}

TEST_F(Processes, LongNamesMatchTheCommandNameCutTo15) {
    const std::string name = "averyveryverylongd";  // 18 characters
    const std::string twenty = "abcdefghijklmnopqrst";
    ASSERT_EQ(twenty.size(), 20u);
    // With "x" as argv[0] only the command name can match, and the kernel keeps just its first 15
    // characters. Searching for all 20 letters or exactly 15 finds it; 14 letters are a different
    // name.
    pid_t by_comm = start(copy_of_sleep(twenty), "x");
    EXPECT_EQ(pidof(twenty.c_str()), by_comm);
    EXPECT_EQ(pidof(twenty.substr(0, 15).c_str()), by_comm);
    EXPECT_EQ(pidof(twenty.substr(0, 14).c_str()), -1);

    // Here the command name is "sleep", so the 18-character name can only be found in argv[0],
    // which is not cut.
    pid_t by_argv0 = start("/bin/sleep", "/opt/" + name);
    EXPECT_EQ(pidof(name.c_str()), by_argv0);
}

TEST_F(Processes, ZombiesAreNotCounted) {
    pid_t pid = start(copy_of_sleep("dummyd"), "dummyd");
    ASSERT_EQ(pidof("dummyd"), pid);
    kill(pid, SIGKILL);
    // Nobody waits for the child yet, so it stays in the process table as 'Z' and its pid still
    // exists. The loop allows about 5 seconds for that; TearDown removes it.
    for (int i = 0; i < 500 && state_of(pid) != 'Z'; ++i) usleep(10000);
    ASSERT_EQ(state_of(pid), 'Z');
    EXPECT_EQ(pidof("dummyd"), -1);
    // With only a zombie of that name there is nothing to signal, so the result is the same as for
    // an unknown name.
    EXPECT_EQ(killall("dummyd", SIGTERM), -1);
}

TEST_F(Processes, KillallSignalsEveryProcessOfTheName) {
    std::string path = copy_of_sleep("dummyd");
    // The two processes differ in argv[0], a full path and a bare name, and both must count. The
    // third has another name and is left out.
    pid_t a = start(path, path);
    pid_t b = start(path, "dummyd");
    pid_t other = start("/bin/sleep", "sleep");
    auto pids = pidsof("dummyd");
    // The order in which processes are listed is not part of what is tested, so both sides are put
    // in ascending order.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<pid_t>{std::min(a, b), std::max(a, b)}));

    // The result is the number of processes signalled.
    EXPECT_EQ(killall("dummyd", SIGTERM), 2);
    for (pid_t pid : {a, b}) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    }
    // a and b have been waited for, so their pids may be reused; only the remaining child is left
    // for TearDown.
    children = {other};
    EXPECT_EQ(kill(other, 0), 0);
}

TEST_F(Processes, NamesThatRunNowhere) {
    // The cast gives the null pointer the type of the other elements, without which the list would
    // have no common type to deduce.
    for (const char *name : {"nosuchdaemon", "", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(pidof(name), -1);
        EXPECT_TRUE(pidsof(name).empty());
        EXPECT_EQ(killall(name, SIGTERM), -1);
    }
}

TEST_F(Processes, OnlyTheCallingProcessIsSkipped) {
    const char *self = program_invocation_short_name;
    // The caller carries this name itself, so -1 shows that it leaves itself out.
    EXPECT_EQ(pidof(self), -1);
    // The fork has the same command name and arguments but another pid. Finding it shows that the
    // exclusion goes by pid and not by name. It pauses until TearDown kills it.
    pid_t twin = fork();
    if (twin == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(twin, 0);
    children.push_back(twin);
    EXPECT_EQ(pidof(self), twin);
}

TEST(Paths, ExistsAndDirectoryTests) {
    put("/tmp/ex/file", "x");
    ASSERT_EQ(symlink("/tmp/ex", "/tmp/exlink"), 0);
    EXPECT_TRUE(f_exists("/tmp/ex/file"));
    // f_exists accepts a directory too, so it tells only that the path exists. d_exists also
    // requires a directory and follows a link to one.
    EXPECT_TRUE(f_exists("/tmp/ex"));
    EXPECT_FALSE(f_exists("/tmp/ex/none"));
    EXPECT_FALSE(f_exists(nullptr));
    EXPECT_TRUE(d_exists("/tmp/ex"));
    EXPECT_TRUE(d_exists("/tmp/exlink"));
    EXPECT_FALSE(d_exists("/tmp/ex/file"));
    EXPECT_FALSE(d_exists("/tmp/none"));
    EXPECT_FALSE(d_exists(nullptr));
}

// ---- Logging ----------------------------------------------------------------

TEST(Logging, OneLinePerCallTaggedAndWithoutTrailingNewline) {
    struct {
        // A callable per row lets calls with different argument lists share one table.
        std::function<void()> log;
        const char *line;
    } cases[] = {
        {[] { vx_loginfo("dnsmasq", "started %d\n", 3); }, "dnsmasq: started 3"},
        {[] { vx_loginfo("dnsmasq", "plain"); }, "dnsmasq: plain"},
        {[] { vx_logerror("wan", "failed: %s", "no carrier"); }, "wan: failed: no carrier"},
        {[] { vx_logstart("sshd", 0); }, "sshd: sshd : daemon successfully started"},
        {[] { vx_logstart("sshd", -1); }, "sshd: sshd : was unable to start"},
    };
    for (const auto &c : cases) {
        clear_log();
        c.log();
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
    }
}

TEST(Logging, LogFileIsPrivateAndNeverFollowsALink) {
    const std::string saved = std::getenv("VX_LOGFILE") ? std::getenv("VX_LOGFILE") : "";
    // Puts the variable back when the test ends, also when an ASSERT returns early. It refers to
    // saved, which is declared first and therefore destroyed after it.
    struct Restore {
        const std::string &value;
        ~Restore() { setenv("VX_LOGFILE", value.c_str(), 1); }
    } restore{saved};
    ASSERT_EQ(mkdir_p("/tmp/logs"), 0);
    setenv("VX_LOGFILE", "/tmp/logs/new.log", 1);
    vx_loginfo("t", "first");
    EXPECT_EQ(slurp("/tmp/logs/new.log"), "t: first\n");
    // The log is created readable and writable by its owner only.
    EXPECT_EQ(mode_of("/tmp/logs/new.log"), 0600u);

    put("/tmp/victim", "precious");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/logs/link.log"), 0);
    setenv("VX_LOGFILE", "/tmp/logs/link.log", 1);
    vx_loginfo("t", "second");
    EXPECT_EQ(slurp("/tmp/victim"), "precious");
}

TEST(Logging, ConcurrentWritersGiveWholeLines) {
    clear_log();
    // 4 writers of 250 lines make 1000 lines, each with 300 characters of padding so that a torn
    // or mixed line shows.
    constexpr int kWriters = 4, kLines = 250;
    const std::string pad(300, 'x');
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) vx_loginfo("w", "%d %d %s", w, i, pad.c_str());
            // _exit skips the exit handlers and stdio buffers inherited from the test process,
            // which would otherwise run or be printed once more per child.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLines));
    // Next line number expected from each writer. Lines of different writers may mix freely, but
    // those of one writer must come in the order written, with none lost or doubled.
    std::vector<int> next(kWriters, 0);
    for (const auto &line : lines) {
        int w = -1, i = -1, used = 0;
        // %n stores how many characters were read and is not counted in the result, hence 2. The
        // blank before it skips the space, so used points at the padding.
        ASSERT_EQ(std::sscanf(line.c_str(), "w: %d %d %n", &w, &i, &used), 2) << line;
        // Has to stop the test at once, since w is used as an index on the next line.
        ASSERT_TRUE(w >= 0 && w < kWriters) << line;
        EXPECT_EQ(i, next[w]++) << line;
        EXPECT_EQ(line.substr(static_cast<std::size_t>(used)), pad);
    }
}

struct DebugCase {
    const char *env;   // VX_DEBUG, or null for unset
    const char *file;  // /tmp/.vx_debug, or null for none
    int level;         // the trace's level
    int asked;         // vx_debug_level()
    bool logged;
    bool on_stderr;
};

// Each case in a fresh process: the level is read once per process.
TEST(Logging, DebugTracesFollowTheAskedLevel) {
    // The environment wins over the file: "0" with a file of "3" gives level 0. A trace appears
    // when its level is not above the asked one, and goes to standard error as well only if the
    // environment set it. Text that is no number counts as 0.
    const DebugCase cases[] = {
        {nullptr, nullptr, 1, 0, false, false}, {"2", nullptr, 2, 2, true, true},
        {"2", nullptr, 1, 2, true, true},       {"2", nullptr, 3, 2, false, false},
        {nullptr, "2\n", 2, 2, true, false},    {nullptr, "1", 2, 1, false, false},
        {"0", "3", 1, 0, false, false},         {nullptr, "junk", 1, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("VX_DEBUG=") + (c.env ? c.env : "(unset)") + " file=" + (c.file ? c.file : "(none)") +
                     " level " + std::to_string(c.level));
        clear_log();
        unlink("/tmp/.vx_debug");
        if (c.file) put("/tmp/.vx_debug", c.file);
        pid_t pid = fork();
        if (pid == 0) {
            if (c.env)
                setenv("VX_DEBUG", c.env, 1);
            else
                unsetenv("VX_DEBUG");
            // Opening with truncation leaves an empty file when nothing is printed, so output of
            // the previous case cannot be mistaken for this one's.
            int fd = open("/tmp/debug.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            int asked = vx_debug_level();
            vx_debug(c.level, "trace at %d\n", c.level);
            // The exit status carries the level back to the parent, which works because the levels
            // here fit into 0 to 255.
            _exit(asked);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.asked);
        std::string trace = "trace at " + std::to_string(c.level);
        EXPECT_EQ(log_lines(), c.logged ? std::vector<std::string>{"service: " + trace} : std::vector<std::string>{});
        EXPECT_EQ(slurp("/tmp/debug.err"), c.on_stderr ? trace + "\n" : "");
    }
}

// Anyone may create /tmp/.vx_debug: a FIFO must not hang the call (a
// blocking open waits for a writer forever), and neither a link nor a file of
// another user may switch the traces on.
TEST(Logging, APlantedDebugLevelFileIsIgnoredWithoutHanging) {
    struct Planted {
        const char *what;
        std::function<void()> plant;
    };
    const Planted cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo("/tmp/.vx_debug", 0666), 0); }},
        {"a link to a root file", [] {
             put("/tmp/level", "3");
             ASSERT_EQ(symlink("/tmp/level", "/tmp/.vx_debug"), 0);
         }},
        {"a file of another user", [] {
             put("/tmp/.vx_debug", "3");
             ASSERT_EQ(chown("/tmp/.vx_debug", 1000, 1000), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // mkfifo and symlink fail on an existing name. If the name is a link, unlink removes the
        // link and not its target.
        unlink("/tmp/.vx_debug");
        c.plant();
        pid_t pid = fork();
        if (pid == 0) {
            unsetenv("VX_DEBUG");
            // If the call hangs, the alarm signal kills the child after 5 seconds, so the parent
            // sees a signal instead of waiting forever.
            alarm(5);
            _exit(vx_debug_level());
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
}

TEST(Logging, DebugLevelFileIsReadOnce) {
    // Works in the test's own process, so nothing may have read the level there before.
    unsetenv("VX_DEBUG");
    put("/tmp/.vx_debug", "2");
    EXPECT_EQ(vx_debug_level(), 2);
    // The file now asks for 0, but the level of 2 read above stays in force, so the trace is still
    // logged.
    put("/tmp/.vx_debug", "0");
    clear_log();
    vx_debug(2, "still on");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"service: still on"});
}

// ---- Kernel settings --------------------------------------------------------

TEST(KernelSettings, WritesReachTheKernelFile) {
    const std::string forward = "/proc/sys/net/ipv4/ip_forward";
    const std::string lo = "/proc/sys/net/ipv4/conf/lo/forwarding";
    // The order matters: successive rows write the opposite value to the same setting, so a later
    // call that silently does nothing leaves the old value and is noticed. The kernel adds the
    // line break when read.
    struct {
        std::function<int()> write;
        std::string path, value;
    } cases[] = {
        {[&] { return writeproc(forward.c_str(), "1"); }, forward, "1\n"},
        {[&] { return writeint(forward.c_str(), 0); }, forward, "0\n"},
        {[] { return writeprocsys("net/ipv4/ip_forward", "1"); }, forward, "1\n"},
        {[] { return writeprocsysnet("ipv4/ip_forward", "0"); }, forward, "0\n"},
        {[] { return writevaproc("1", "/proc/sys/net/ipv4/conf/%s/forwarding", "lo"); }, lo, "1\n"},
        {[] { return writevaproc("0", "/proc/sys/net/ipv4/conf/%s/forwarding", "lo"); }, lo, "0\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.write(), 0) << c.path << " " << c.value;
        EXPECT_EQ(read_file(c.path.c_str()).value_or("?"), c.value) << c.path;
    }
}

TEST(KernelSettings, FailuresGiveMinusOneAndCreateNothing) {
    // A missing path must stay missing: a mistyped setting gives an error instead of a new
    // ordinary file.
    EXPECT_EQ(writeproc("/tmp/absent", "1"), -1);
    EXPECT_FALSE(exists("/tmp/absent"));
    EXPECT_EQ(writeproc("/tmp/nodir/file", "1"), -1);
    // Opening succeeds here and only the write is refused, so the result must take the write's own
    // failure into account.
    EXPECT_EQ(writeproc("/proc/sys/net/ipv4/ip_forward", "bogus"), -1);  // the kernel refuses it
    EXPECT_EQ(writeprocsys("net/ipv4/no_such_setting", "1"), -1);
    EXPECT_EQ(writeproc(nullptr, "1"), -1);
    EXPECT_EQ(writeproc("/proc/sys/net/ipv4/ip_forward", nullptr), -1);
}

// ---- Modules ----------------------------------------------------------------

TEST(Modules, ListsAreLoadedWordByWordOrLeftAloneWithoutModuleSupport) {
    // A recording modprobe ahead of any real one in PATH.
    put("/usr/local/sbin/modprobe", "#!/bin/sh\necho \"$*\" >> /tmp/modprobe.calls\nexit 1\n", 0755);
    // Without /proc/modules the kernel has no module support. Both calls must then fail without
    // running modprobe at all, as the missing record shows.
    if (!f_exists("/proc/modules")) {
        EXPECT_NE(insmod("nf_conntrack ip_gre no-such-mod"), 0);
        EXPECT_NE(rmmod("nf_conntrack"), 0);
        EXPECT_FALSE(exists("/tmp/modprobe.calls"));
    } else {
        // A missing module never stops the rest of the list; a loaded one
        // (printk is always there) is skipped.
        EXPECT_NE(insmod("no-such-mod printk other_missing"), 0);
        // The recording modprobe exits with 1, yet the second missing module is still tried, and
        // the overall result reports the failure.
        EXPECT_EQ(lines(slurp("/tmp/modprobe.calls")),
                  (std::vector<std::string>{"-q no-such-mod", "-q other_missing"}));
        // The old record has to go first, so that its absence afterwards proves rmmod ran nothing.
        // Removing a module that is not loaded counts as success.
        unlink("/tmp/modprobe.calls");
        EXPECT_EQ(rmmod("no-such-mod"), 0);
        EXPECT_FALSE(exists("/tmp/modprobe.calls"));
    }
    // An empty or null list has nothing to load and succeeds with or without module support.
    EXPECT_EQ(insmod(""), 0);
    EXPECT_EQ(insmod(nullptr), 0);
}
