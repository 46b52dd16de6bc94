// The board: LEDs through a fixture LED directory, and crash reports.

#include "platform/board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "support/testing.h"

using namespace testing_support;

// ---- LEDs -------------------------------------------------------------------

class Leds : public ::testing::Test {
protected:
    // Points the LED code at a directory of plain files. Only power has a max_brightness, so
    // switching it on must write "255" where diag gets "1". The initial values end in a newline,
    // which the LED code does not write, so "0\n" read back later means an untouched file.
    void SetUp() override {
        setenv("BOARD_LED_DIR", "/tmp/leds", 1);
        put("/tmp/leds/diag/brightness", "0\n");
        put("/tmp/leds/diag/trigger", "none\n");
        put("/tmp/leds/power/brightness", "0\n");
        put("/tmp/leds/power/trigger", "none\n");
        put("/tmp/leds/power/max_brightness", "255\n");
    }
};

TEST_F(Leds, TheLedDirectoryIsSysfsUnlessTheEnvironmentSaysOtherwise) {
    EXPECT_STREQ(board_led_dir(), "/tmp/leds");
    unsetenv("BOARD_LED_DIR");
    EXPECT_STREQ(board_led_dir(), "/sys/class/leds");
    // A variable that is set but empty counts as not set. SetUp sets it again for the next test.
    setenv("BOARD_LED_DIR", "", 1);
    EXPECT_STREQ(board_led_dir(), "/sys/class/leds");
}

TEST_F(Leds, EveryLedNumberHasItsOwnName) {
    std::set<std::string> names;
    // The loop relies on the LED numbers being consecutive from LED_POWER to LED_WLAN_2. insert()
    // reports false for a name already in the set, which is how a duplicate shows up.
    for (int led = LED_POWER; led <= LED_WLAN_2; ++led) {
        const char *name = board_led_name(led);
        ASSERT_NE(name, nullptr) << led;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_EQ(board_led_name(-1), nullptr);
    EXPECT_EQ(board_led_name(LED_WLAN_2 + 1), nullptr);
}

TEST_F(Leds, ActionsWriteTheLedFiles) {
    // The rows run in order on the same files, and the order matters: LED_FLASH leaves the trigger
    // at "timer", and the LED_ON after it must put it back to "none", or the timer would go on
    // driving the LED.
    struct {
        int led, action;
        const char *file, *content;
    } cases[] = {
        {LED_DIAG, LED_ON, "diag/brightness", "1"},     {LED_DIAG, LED_OFF, "diag/brightness", "0"},
        {LED_DIAG, LED_FLASH, "diag/trigger", "timer"}, {LED_DIAG, LED_ON, "diag/trigger", "none"},
        {LED_POWER, LED_ON, "power/brightness", "255"}, {LED_POWER, LED_OFF, "power/brightness", "0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(led_control(c.led, c.action), 0) << c.led << " " << c.action;
        EXPECT_EQ(slurp(std::string("/tmp/leds/") + c.file), c.content) << c.file;
    }
}

TEST_F(Leds, AbsentLedsAndUnknownNumbersOrActionsAreIgnored) {
    EXPECT_EQ(led_control(LED_WPS, LED_ON), -1);  // the board has no such LED
    // A failed call must not create the missing LED's directory either.
    EXPECT_FALSE(exists("/tmp/leds/" + std::string(board_led_name(LED_WPS))));
    for (int led : {-1, LED_WLAN_2 + 1, 1000}) EXPECT_EQ(led_control(led, LED_ON), -1) << led;
    // 7 is not a known action, so an LED that does exist must also be left as SetUp made it,
    // newline included.
    EXPECT_EQ(led_control(LED_DIAG, 7), -1);
    EXPECT_EQ(slurp("/tmp/leds/diag/brightness"), "0\n");
    EXPECT_EQ(slurp("/tmp/leds/diag/trigger"), "none\n");
}

// ---- Crash reports ----------------------------------------------------------

TEST(Airbag, PostInfoIsCopiedAndCut) {
    airbag_setpostinfo("dnsmasq");
    EXPECT_STREQ(airbag_getpostinfo(), "dnsmasq");
    // Of the 100 characters only the first 63 are kept.
    std::string text(100, 'p');
    airbag_setpostinfo(text.c_str());
    EXPECT_EQ(std::string(airbag_getpostinfo()), text.substr(0, 63));
    // Null clears the earlier text, and the getter then returns an empty string, not null.
    airbag_setpostinfo(nullptr);
    EXPECT_STREQ(airbag_getpostinfo(), "");
}

namespace {
// The crash functions are plain function pointers, so their lambdas cannot capture the page and it
// has to be a global. volatile keeps the compiler from dropping the write that is meant to fault.
volatile char *fault_page;

void crash_by_raise(int sig) { raise(sig); }
}  // namespace

// Each case forks a child that installs the handler, sets the post info and crashes. The parent
// then checks the signal the child died of, the report file and the child's stderr. The page has
// no access rights, so writing to it faults at an address known beforehand.
TEST(Airbag, ACrashWritesOneReportAndDiesOfTheSignal) {
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    fault_page = static_cast<volatile char *>(page);
    char page_addr[32];
    std::snprintf(page_addr, sizeof page_addr, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(page)));

    struct {
        const char *how;
        int sig;
        const char *name;
        void (*crash)(int);
    } cases[] = {
        {"fault", SIGSEGV, "SIGSEGV", [](int) { *fault_page = 1; }},
        {"raise", SIGSEGV, "SIGSEGV", crash_by_raise},
        {"raise", SIGBUS, "SIGBUS", crash_by_raise},
        {"raise", SIGILL, "SIGILL", crash_by_raise},
        {"raise", SIGFPE, "SIGFPE", crash_by_raise},
        {"abort", SIGABRT, "SIGABRT", [](int) { abort(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + c.name);
        // A report left by the previous case would otherwise pass for this one's.
        unlink(AIRBAG_REPORT_PATH);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open("/tmp/crash.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // stderr is redirected before the crash so that the parent can read the handler's
            // output from a file.
            dup2(fd, 2);
            airbag_init();
            airbag_setpostinfo("firewall");
            c.crash(c.sig);
            // Reached only if the crash function returns; the normal exit then fails the
            // WIFSIGNALED check. _exit keeps the child from running the test program's own exit
            // handlers.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
        // The handler must let the process die of the original signal, so that whoever waits for
        // it still sees the true cause.
        EXPECT_EQ(WTERMSIG(st), c.sig);

        std::string head = "service crashed: signal " + std::to_string(c.sig) + " (" + c.name + ") at address 0x";
        auto report = lines(slurp(AIRBAG_REPORT_PATH));
        ASSERT_GE(report.size(), 2u) << "a header and a backtrace";
        // rfind with position 0 matches only at the start of the line. The head stops at "0x"
        // because the address is known in advance only for the "fault" case, which is checked
        // separately below.
        EXPECT_EQ(report[0].rfind(head, 0), 0u) << report[0];
        EXPECT_TRUE(report[0].ends_with(", post info: firewall")) << report[0];
        EXPECT_EQ(mode_of(AIRBAG_REPORT_PATH), 0600u);
        if (std::string(c.how) == "fault") {
            EXPECT_NE(report[0].find(std::string(" at address ") + page_addr + ","), std::string::npos) << report[0];
        }

        auto err = lines(slurp("/tmp/crash.err"));
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err[0], report[0]);
    }
    munmap(page, 4096);
}

TEST(Airbag, TheReportNeverFollowsAPlantedLink) {
    put("/tmp/victim", "precious");
    unlink(AIRBAG_REPORT_PATH);
    // The link sits where the report goes. The child must still die of SIGABRT, and the link's
    // target must keep its contents; what becomes of the link itself is not checked.
    ASSERT_EQ(symlink("/tmp/victim", AIRBAG_REPORT_PATH), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        airbag_init();
        abort();
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT);
    EXPECT_EQ(slurp("/tmp/victim"), "precious");
}

// An exception nobody catches (the library's own: an allocation beyond the
// limit) ends the process with one line naming the exception's type, and the
// abort that follows writes the crash report.
TEST(Airbag, AnUncaughtLibraryExceptionNamesItsTypeAndAborts) {
    unlink(AIRBAG_REPORT_PATH);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/tmp/terminate.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        airbag_init();
        // noexcept: the test framework's own catch must not see it.
        []() noexcept {
            std::string s;
            // Asking for more than max_size() throws std::length_error before any memory is
            // requested. As the exception may not leave the noexcept lambda, std::terminate is
            // called.
            s.reserve(s.max_size() + 1);
        }();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << "status " << st;
    auto err = lines(slurp("/tmp/terminate.err"));
    ASSERT_FALSE(err.empty());
    // "St12length_error" is the mangled form of std::length_error, 12 being the length of
    // "length_error". This line must come first in stderr, ahead of the crash report's.
    EXPECT_EQ(err[0], "terminate called after throwing an instance of 'St12length_error'");
    auto report = lines(slurp(AIRBAG_REPORT_PATH));
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report[0].find("(SIGABRT)"), std::string::npos) << report[0];
}
