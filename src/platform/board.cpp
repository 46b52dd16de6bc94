// The board: LEDs, the crash-report hook, identity, EEPROM and flash, GPIO,
// clock, radios and device-list digests.

#include "platform/board.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/nvram.h"
#include "platform/shutils.h"

// ---- LEDs -------------------------------------------------------------------

// BOARD_LED_MAP: the board's LEDs, by the numbers of board.h, as the kernel's
// LED class names them (/sys/class/leds/<name>). The board's device tree gives
// its LEDs these generic names; an LED the board lacks has no entry there and
// is ignored.
namespace {
constexpr const char *BOARD_LED_MAP[] = {
    "power",      // LED_POWER
    "diag",       // LED_DIAG
    "dmz",        // LED_DMZ
    "connected",  // LED_CONNECTED
    "bridge",     // LED_BRIDGE
    "vpn",        // LED_VPN
    "ses",        // LED_SES
    "ses2",       // LED_SES2
    "wlan0",      // LED_WLAN0
    "wlan1",      // LED_WLAN1
    "wlan2",      // LED_WLAN2
    "usb",        // LED_USB
    "usb1",       // LED_USB1
    "sec0",       // LED_SEC0
    "sec1",       // LED_SEC1
    "wps",        // LED_WPS
    "wlan",       // LED_WLAN
    "wlan_1",     // LED_WLAN_1
    "wlan_2",     // LED_WLAN_2
};
constexpr int BOARD_LED_COUNT = static_cast<int>(sizeof BOARD_LED_MAP / sizeof BOARD_LED_MAP[0]);
static_assert(BOARD_LED_COUNT == LED_WLAN_2 + 1, "every LED number has a name");
}  // namespace

const char *board_led_dir(void) {
    const char *dir = std::getenv("BOARD_LED_DIR");
    return dir && *dir ? dir : "/sys/class/leds";
}

const char *board_led_name(int led) {
    if (led < 0 || led >= BOARD_LED_COUNT) return nullptr;
    return BOARD_LED_MAP[led];
}

int led_control(int led, int action) {
    const char *name = board_led_name(led);
    if (!name) return -1;
    if (action != LED_OFF && action != LED_ON && action != LED_FLASH) return -1;
    std::string dir = std::string(board_led_dir()) + "/" + name;
    if (!d_exists(dir.c_str())) return -1;
    std::string trigger = dir + "/trigger";
    std::string brightness = dir + "/brightness";

    if (action == LED_FLASH) {
        if (writeproc(trigger.c_str(), "timer") == 0) return 0;
        // No timer trigger: at least light it.
        return writeproc(brightness.c_str(), "1") == 0 ? 0 : -1;
    }
    // A trigger left running (a flash) would override the brightness.
    writeproc(trigger.c_str(), "none");
    if (action == LED_OFF) return writeproc(brightness.c_str(), "0") == 0 ? 0 : -1;

    // On: full brightness, which is not 1 on a dimmable LED.
    std::string on = "1";
    char max[16] = "";
    std::string max_path = dir + "/max_brightness";
    int fd = open(max_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, max, sizeof max - 1);
        close(fd);
        if (n > 0) {
            max[n] = '\0';
            char *end = nullptr;
            long v = std::strtol(max, &end, 10);
            if (end != max && v > 0 && v < 100000) on = std::to_string(v);
        }
    }
    return writeproc(brightness.c_str(), on.c_str()) == 0 ? 0 : -1;
}

// ---- Crash reports ----------------------------------------------------------
// The handler runs on its own stack (a crash may be a stack overflow) and
// uses only async-signal-safe calls: write, open, close, sigaction, raise and
// the backtrace calls, whose library is loaded by airbag_init beforehand.

namespace {
char post_info[64];
alignas(16) char alt_stack[64 * 1024];
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char *signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "unknown";
    }
}

// A tiny text builder for the handler (no stdio there).
struct report {
    char buf[256];
    std::size_t len = 0;
    void add(const char *s) {
        while (*s && len < sizeof buf - 1) buf[len++] = *s++;
    }
    void add_dec(unsigned long v) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n > 0 && len < sizeof buf - 1) buf[len++] = digits[--n];
    }
    void add_hex(unsigned long v) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v);
        add("0x");
        while (n > 0 && len < sizeof buf - 1) buf[len++] = digits[--n];
    }
};

void write_fd(int fd, const char *buf, std::size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n <= 0) return;  // EINTR cannot happen: the fatal signals are blocked
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
}

void crash_handler(int sig, siginfo_t *info, void *) {
    report r;
    r.add("service crashed: signal ");
    r.add_dec(static_cast<unsigned long>(sig));
    r.add(" (");
    r.add(signal_name(sig));
    r.add(") at address ");
    r.add_hex(reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr));
    r.add(", post info: ");
    r.add(post_info);
    r.add("\n");

    void *frames[32];
    int depth = backtrace(frames, 32);

    write_fd(STDERR_FILENO, r.buf, r.len);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    int fd = open(AIRBAG_REPORT_PATH, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        write_fd(fd, r.buf, r.len);
        backtrace_symbols_fd(frames, depth, fd);
        close(fd);
    }

    // Die of the same signal: default action, unblocked, raised again.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
    raise(sig);
    _exit(128 + sig);
}
}  // namespace

// Defined by the linker in dynamically linked programs only.
extern "C" char _DYNAMIC[] __attribute__((weak));

void airbag_init(void) {
    // A dynamically linked program loads the unwinder library on its first
    // backtrace(), which a crashed process must not do: load it now. A static
    // program has the unwinder built in, and warming it up would cost more
    // than the whole rest of a trivial invocation.
    if (_DYNAMIC) {
        void *frame[1];
        backtrace(frame, 1);
    }

    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crash_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : FATAL_SIGNALS) sigaddset(&sa.sa_mask, sig);
    for (int sig : FATAL_SIGNALS) sigaction(sig, &sa, nullptr);
}

// An exception nothing catches ends the program here (the code throws none of
// its own: only the library does, for an allocation that fails or a length
// beyond its limits). The library's own handler would bring its name
// demangler along; the type's mangled name says the same. Then abort(), so
// the crash report above is written.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    static const char head[] = "terminate called after throwing an instance of '";
    const std::type_info *t = abi::__cxa_current_exception_type();
    if (t) {
        const char *name = t->name();
        write_fd(STDERR_FILENO, head, sizeof head - 1);
        write_fd(STDERR_FILENO, name, std::strlen(name));
        write_fd(STDERR_FILENO, "'\n", 2);
    } else {
        static const char plain[] = "terminate called without an active exception\n";
        write_fd(STDERR_FILENO, plain, sizeof plain - 1);
    }
    std::abort();
}
}  // namespace __gnu_cxx

void airbag_setpostinfo(const char *text) {
    if (!text) text = "";
    std::size_t n = strnlen(text, sizeof post_info - 1);
    std::memcpy(post_info, text, n);
    post_info[n] = '\0';
}

const char *airbag_getpostinfo(void) { return post_info; }

namespace {
std::string board_file(const char *name) {
    std::string path = std::string(BOARD_DIR) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return {};
    std::string text(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}
}  // namespace

int getRouterBrand(void) {
    static int brand = -1;
    if (brand < 0) {
        std::string text = board_file("id");
        char *end = nullptr;
        long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
        brand = (end && *end) || v < 0 || v > 0x7fffffff ? 0 : static_cast<int>(v);
    }
    return brand;
}

const char *getBoardName(void) {
    static std::string name;
    static bool read_once = false;
    if (!read_once) {
        name = board_file("name");
        read_once = true;
    }
    return name.c_str();
}

// ---- Board description files -----------------------------------------------

int check_hw_type(void) {
    std::string text = board_file("hwtype");
    char *end = nullptr;
    long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
    return (end && *end) || v < 0 || v > 0xffff ? 0 : static_cast<int>(v);
}

bool check_now_boot(void) { return board_file("now_boot") == "1"; }

// ---- Flash --------------------------------------------------------------------

namespace {
// The partition number of a table line 'mtd<n>: <size> <erasesize> "<name>"'
// whose name is name, or -1.
int mtd_line_number(const char *line, const char *name) {
    if (std::strncmp(line, "mtd", 3) != 0) return -1;
    char *end = nullptr;
    long n = std::strtol(line + 3, &end, 10);
    if (end == line + 3 || *end != ':' || n < 0 || n > 255) return -1;
    const char *open_quote = std::strchr(end, '"');
    if (!open_quote) return -1;
    const char *close_quote = std::strchr(open_quote + 1, '"');
    if (!close_quote) return -1;
    std::size_t len = static_cast<std::size_t>(close_quote - open_quote - 1);
    if (len != std::strlen(name) || std::strncmp(open_quote + 1, name, len) != 0) return -1;
    return static_cast<int>(n);
}
}  // namespace

int getMTD(const char *name) {
    if (!name || !*name) return -1;
    FILE *table = std::fopen(MTD_TABLE_PATH, "re");
    if (!table) {
        std::string copy = std::string(BOARD_DIR) + "/mtd";
        table = std::fopen(copy.c_str(), "re");
    }
    if (!table) return -1;
    char line[256];
    int found = -1;
    while (found < 0 && std::fgets(line, sizeof line, table)) found = mtd_line_number(line, name);
    std::fclose(table);
    return found;
}

std::string mtd_block_path(int n) { return "/dev/mtdblock/" + std::to_string(n); }

bool board_read_at(const char *path, long offset, void *buf, std::size_t n) {
    if (!path || offset < 0) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    auto *out = static_cast<unsigned char *>(buf);
    while (got < n) {
        ssize_t r = pread(fd, out + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    close(fd);
    return got == n;
}

// ---- EEPROM -------------------------------------------------------------------

bool board_read_eeprom(unsigned char *buf, std::size_t n) {
    for (const char *path : BOARD_EEPROM_PATHS) {
        if (access(path, R_OK) != 0) continue;
        return board_read_at(path, 0, buf, n);
    }
    return false;
}

std::string format_mac(const unsigned char *mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

bool usable_mac(const unsigned char *mac) {
    bool zeros = true, ones = true;
    for (int i = 0; i < 6; ++i) {
        if (mac[i] != 0x00) zeros = false;
        if (mac[i] != 0xff) ones = false;
    }
    return !zeros && !ones && (mac[0] & 0x01) == 0;
}

// ---- GPIO ---------------------------------------------------------------------

namespace {
std::string gpio_path(int gpio, const char *file) {
    return std::string(GPIO_DIR) + "/gpio" + std::to_string(gpio) + "/" + file;
}

bool gpio_export(int gpio) {
    std::string dir = std::string(GPIO_DIR) + "/gpio" + std::to_string(gpio);
    if (d_exists(dir.c_str())) return true;
    std::string exp = std::string(GPIO_DIR) + "/export";
    writeproc(exp.c_str(), std::to_string(gpio).c_str());
    return d_exists(dir.c_str());
}
}  // namespace

int get_gpio(int gpio) {
    if (gpio < 0 || gpio > 4095 || !gpio_export(gpio)) return -1;
    char c = 0;
    if (!board_read_at(gpio_path(gpio, "value").c_str(), 0, &c, 1)) return -1;
    return c == '1' ? 1 : c == '0' ? 0 : -1;
}

int set_gpio(int gpio, int value) {
    if (gpio < 0 || gpio > 4095 || !gpio_export(gpio)) return -1;
    // "high"/"low" set the direction and the value at once, without a glitch.
    return writeproc(gpio_path(gpio, "direction").c_str(), value ? "high" : "low");
}

// ---- Clock --------------------------------------------------------------------

int set_system_clock(long seconds) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = 0;
    return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

// ---- Radios -------------------------------------------------------------------

int getdevicecount(void) {
    DIR *dir = opendir(RADIO_CLASS_DIR);
    if (!dir) return 0;
    int count = 0;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// ---- Digests ------------------------------------------------------------------
// Two 64-bit FNV-1a sums with different offsets, and the length: 16 + 16 hex
// digits, a dash and up to 6 more stay within 39 characters.

namespace {
struct digest_state {
    std::uint64_t a = 0xcbf29ce484222325ULL;
    std::uint64_t b = 0x84222325cbf29ce4ULL;
    std::uint64_t len = 0;
    void add(const unsigned char *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            a = (a ^ p[i]) * 0x100000001b3ULL;
            b = (b ^ static_cast<unsigned char>(p[i] + 0x5b)) * 0x100000001b3ULL;
        }
        len += n;
    }
    char *finish(char *buf, std::size_t size) const {
        if (!buf || size < DIGEST_SIZE) return nullptr;
        std::snprintf(buf, size, "%016llx%016llx-%llx", static_cast<unsigned long long>(a),
                      static_cast<unsigned long long>(b), static_cast<unsigned long long>(len & 0xffffff));
        return buf;
    }
};
}  // namespace

char *hash_string(const char *text, char *buf, std::size_t size) {
    if (!text) return nullptr;
    digest_state d;
    d.add(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
    return d.finish(buf, size);
}

char *hash_file_string(const char *path, char *buf, std::size_t size) {
    if (!path || !buf || size < DIGEST_SIZE) return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    digest_state d;
    unsigned char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return nullptr;
        }
        if (n == 0) break;
        d.add(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return d.finish(buf, size);
}

// ---- The board's Wi-Fi passphrase ------------------------------------------------

namespace {
bool wpa_passphrase(const std::string &text) {
    if (text.size() == 64) {
        for (char c : text)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    }
    if (text.size() < 8 || text.size() > 63) return false;
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}
}  // namespace

int setWifiPass(void) {
    std::string path = std::string(BOARD_DIR) + "/wifi_pass";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return 0;
    std::string pass(buf, static_cast<std::size_t>(n));
    if (!pass.empty() && pass.back() == '\n') pass.pop_back();
    if (!pass.empty() && pass.back() == '\r') pass.pop_back();
    if (!wpa_passphrase(pass)) {
        vx_logerror("board", "%s is not a WPA passphrase (8 to 63 printable characters or 64 hex digits): not used",
                    path.c_str());
        return 0;
    }
    int radios = getdevicecount();
    for (int i = 0; i < radios; ++i) nvram_nset(pass.c_str(), "wlan%d_wpa_psk", i);
    return radios;
}
