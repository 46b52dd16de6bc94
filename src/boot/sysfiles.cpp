// The system files in RAM (account files, spool and log directories), the
// password commands, and the network hotplug handler.
//
// The account files carry the web administrator's password hash for root.
// They are written whole (temporary file and rename) and never from a value
// that could add fields or lines: a hash holding ':' or a line break is
// refused and the files in place are kept. A password given as an argument
// is wiped from the command line at once; passwords are never logged.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "boot/defaults.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/md5crypt.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"

namespace {

constexpr const char *PASSWD_PATH = "/tmp/etc/passwd";
constexpr const char *GROUP_PATH = "/tmp/etc/group";
constexpr const char *TAG = "mkfiles";
constexpr int EXIT_USAGE = 22;
constexpr std::size_t PASSWORD_MAX = 4096;
constexpr int PASSWORD_WAIT_MS = 3000;  // for the line on standard input

// A directory of root's own with mode 0700. Anything else in its place (a
// link, a file, a directory someone else made before boot got here) is moved
// aside, never used.
bool private_dir(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            return (st.st_mode & 07777) == 0700 || chmod(path, 0700) == 0;
        std::string aside = std::string(path) + ".untrusted";
        vx_logerror(TAG, "%s is not a directory of its own: moved to %s", path, aside.c_str());
        if (rename(path, aside.c_str()) != 0) return false;
    }
    if (mkdir(path, 0700) != 0) return false;
    return chmod(path, 0700) == 0;
}

void make_dir(const char *path, mode_t mode) {
    if (mkdir(path, mode) == 0) chmod(path, mode);
}

// touch: an empty file where none is.
void touch(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

// The password field of the uid-0 accounts: the stored hash, or "!"
// (locked) when none is stored. Null when the value would break the file.
const char *password_field(const char *hash) {
    if (!*hash) return "!";
    if (std::strpbrk(hash, ":\n\r")) return nullptr;
    return hash;
}

bool write_account_files(void) {
    const char *field = password_field(nvram_safe_get("http_passwd"));
    if (!field) {
        std::fprintf(stderr, "%s: the stored password holds ':' or a line break; %s is left as it is\n", TAG,
                     PASSWD_PATH);
        vx_logerror(TAG, "the stored password holds ':' or a line break; the account files are kept");
        return false;
    }
    std::string passwd = strprintf(
        "root:%s:0:0:Root User,,,:/tmp/root:/bin/sh\n"
        "reboot:%s:0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
        "nobody:x:99:99:Nobody:/:/bin/false\n",
        field, field);
    if (write_file(PASSWD_PATH, passwd, MODE_FILE) != 0) {
        std::perror(PASSWD_PATH);
        return false;
    }
    if (write_file(GROUP_PATH, "root:x:0:\nnobody:x:99:\n", MODE_FILE) != 0) {
        std::perror(GROUP_PATH);
        return false;
    }
    return true;
}

// The password from standard input: its first line, read only when
// standard input is no terminal (nobody is asked to type it) and only for
// PASSWORD_WAIT_MS in all, so an open input that never brings a line does
// not hang the call. False when no whole line came.
bool read_password(std::string &out) {
    out.clear();
    if (isatty(STDIN_FILENO)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PASSWORD_WAIT_MS);
    char c;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        if (n == 0 || c == '\n') break;
        if (out.size() >= PASSWORD_MAX) return false;
        out += c;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
}

// Overwrites an argument in place, so that the password leaves the
// process's command line (/proc/<pid>/cmdline) at once.
void wipe_argument(char *arg) {
    if (!arg) return;
    volatile char *p = arg;
    while (*p) *p++ = '\0';
}

void wipe(std::string &secret) {
    volatile char *p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

// ---- Hotplug ----------------------------------------------------------------------

constexpr int STEERED_QUEUES = 8;

// A name the kernel could have given an interface.
bool kernel_ifname(const char *name) {
    std::size_t len = std::strlen(name);
    if (len == 0 || len > 15 || !std::strcmp(name, ".") || !std::strcmp(name, "..")) return false;
    for (const char *p = name; *p; ++p)
        if (*p == '/' || *p == ':' || *p <= ' ' || *p == 0x7f) return false;
    return true;
}

int online_cpus(void) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

}  // namespace

// value as lower-case hexadecimal (a CPU mask) or decimal, into
// /sys/class/net/<ifname>/<file>; a queue file the device lacks is skipped.
static void write_net_sysfs_value(const char *file, unsigned long value, const char *ifname, bool hex) {
    char path[64];
    int n = std::snprintf(path, sizeof path, "/sys/class/net/%s/%s", ifname, file);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
    char text[32];
    std::snprintf(text, sizeof text, hex ? "%lx" : "%lu", value);
    writeproc(path, text);
}

std::string zencrypt(const char *text) {
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char random[8];
    if (!text || getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "";
    std::string setting = "$1$";
    for (unsigned char r : random) setting += alphabet[r % 64];
    setting += '$';
    return md5_crypt(text, setting);
}

int make_system_files(void) {
    int status = 0;
    for (const char *dir : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"})
        if (!private_dir(dir)) {
            std::perror(dir);
            status = 1;
        }
    if (status == 0 && !write_account_files()) status = 1;

    for (const char *dir : {"/var/spool", "/var/spool/cron"}) make_dir(dir, 0700);
    make_dir("/var/lock", 01777);
    for (const char *dir : {"/var/lock/subsys", "/var/spool/cron/crontabs"}) make_dir(dir, 0700);
    touch("/var/spool/cron/crontabs/root");
    make_dir("/var/lib", 0755);
    make_dir("/var/lib/misc", 0700);
    make_dir("/var/tmp", 01777);
    make_dir("/var/log", 0755);
    touch("/var/log/messages");

    // Sticky: nobody can move root's /tmp/etc or /tmp/root aside.
    chmod("/tmp", 01777);
    dns_to_resolv();

    // The remote shells were held back while root had the factory password:
    // they are released only once the account files carry the new one.
    if (nvram_matchi("unblock", 1)) {
        if (status != 0) {
            vx_logerror(TAG, "the account files were not written: the remote shells stay blocked");
        } else {
            nvram_unset("unblock");
            start_telnetd();
            start_sshd();
        }
    }
    return status;
}

void start_mkfiles(void) { make_system_files(); }

int setpasswd_main(int, char *[]) { return make_system_files(); }

// The password comes as the second argument (the interface callers use; it
// is wiped from the command line at once) or, without one, as the first
// line of standard input.
int setuserpasswd_main(int argc, char *argv[]) {
    static const char usage[] = "usage: setuserpasswd [username] [password]\n"
                                "       setuserpasswd [username] < password\n";
    std::string password;
    if (argc > 2 && argv[2]) {
        password = argv[2];
        wipe_argument(argv[2]);
    }
    if (argc < 2 || !argv[1] || !*argv[1]) {
        wipe(password);
        std::fputs(usage, stderr);
        return EXIT_USAGE;
    }
    if (argc <= 2 && !read_password(password)) wipe(password);
    if (password.empty()) {
        std::fputs(usage, stderr);
        return EXIT_USAGE;
    }
    std::string user_hash = zencrypt(argv[1]);
    std::string pass_hash = zencrypt(password.c_str());
    wipe(password);
    if (user_hash.empty() || pass_hash.empty()) {
        std::fputs("setuserpasswd: cannot hash the credentials\n", stderr);
        return 1;
    }
    if (nvram_match("http_passwd", factory_http_passwd())) nvram_seti("unblock", 1);
    nvram_set("http_username", user_hash.c_str());
    nvram_set("http_passwd", pass_hash.c_str());
    nvram_async_commit();
    return make_system_files();
}

void start_hotplug_net(void) {
    const char *ifname = std::getenv("INTERFACE");
    const char *action = std::getenv("ACTION");
    if (!ifname || !action) return;
    if (!kernel_ifname(ifname)) {
        vx_logerror("hotplug", "refusing interface name \"%s\"", loggable(ifname).c_str());
        return;
    }
    bool add = std::strcmp(action, "add") == 0;
    bool remove = std::strcmp(action, "remove") == 0;

    int cpus = online_cpus();
    if (add && cpus > 1) {
        char file[32];
        for (int k = 0; k < STEERED_QUEUES; ++k) {
            std::snprintf(file, sizeof file, "queues/rx-%d/rps_cpus", k);
            write_net_sysfs_value(file, k < cpus ? 1UL << k : 0, ifname, true);
        }
        for (int k = 0; k < STEERED_QUEUES; ++k) {
            std::snprintf(file, sizeof file, "queues/tx-%d/xps_cpus", k);
            write_net_sysfs_value(file, k < cpus ? 1UL << k : 0, ifname, true);
        }
        // A count, which the kernel reads as a decimal number.
        for (int k = 0; k < STEERED_QUEUES; ++k) {
            std::snprintf(file, sizeof file, "queues/rx-%d/rps_flow_cnt", k);
            write_net_sysfs_value(file, 256, ifname, false);
        }
        writeprocsysnet("core/rps_sock_flow_entries", "1024");
    }

    // Station sub-interfaces (wlan0.sta1) join their parent's bridge.
    std::string_view name(ifname);
    std::size_t dot = name.rfind('.');
    if (name.substr(0, 4) != "wlan" || dot == std::string_view::npos) return;
    if (name.substr(dot + 1, 3) != "sta" || name.size() - dot - 1 > 31) return;
    std::string parent(name.substr(0, dot));
    bool bridged = nvram_nmatch("1", "%s_bridged", parent.c_str());

    if (add) {
        ifconfig(ifname, IFUP, nullptr, nullptr);
        if (!bridged) return;
        char bridge[32];
        getBridge(parent.c_str(), bridge, sizeof bridge);
        if (!*bridge) return;
        br_add_interface(bridge, ifname);
        // The port settings of the parent's entries, on the bridge it joined.
        std::string list = nvram_safe_get("bridgesif");
        char entry[256];
        foreach_word(entry, list.c_str(), next) {
            char buf[32];
            const char *port = getentrybyidx(buf, entry, 1);
            if (!port || parent != port) continue;
            char value[32];
            const char *prio = getentrybyidx(value, entry, 2);
            if (prio && *prio) br_set_port_prio(bridge, ifname, std::atoi(prio));
            const char *hairpin = getentrybyidx(value, entry, 3);
            if (hairpin && *hairpin) br_set_port_hairpin(bridge, ifname, std::atoi(hairpin));
            const char *stp = getentrybyidx(value, entry, 4);
            if (stp && *stp) br_set_port_stp(bridge, ifname, std::atoi(stp));
            const char *cost = getentrybyidx(value, entry, 5);
            if (cost && *cost) br_set_path_cost(bridge, ifname, std::atoi(cost));
        }
    } else if (remove) {
        ifconfig(ifname, 0, nullptr, nullptr);
        if (!bridged) return;
        char bridge[32];
        getBridge(parent.c_str(), bridge, sizeof bridge);
        if (*bridge) br_del_interface(bridge, ifname);
    }
}

void stop_hotplug_net(void) {}
