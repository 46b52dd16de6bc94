// The table of daemon differences and the start of a daemon through it.

#include "platform/daemons.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/shutils.h"

extern char **environ;

namespace {

constexpr daemon_option SYSLOGD_LACKS[] = {
    {"-Z", false},  // keep the sender's time stamps
    {"-b", true},   // number of rotated log generations
    {nullptr, false},
};

// The full BusyBox (Debian's busybox-static, unpacked beside the router's
// programs, since installing it would replace the system's busybox): it has
// the applets the system's busybox is built without.
#define FULL_BUSYBOX "/usr/libexec/service/busybox"

constexpr daemon_option WPA_SUPPLICANT_LACKS[] = {
    {"-H", true},  // the control path of the radio's hostapd (a repeater's access point)
    {nullptr, false},
};

constexpr const char *SNMPD_ADDS[] = {"-C", nullptr};

constexpr daemon_option PPPOE_SERVER_LACKS[] = {
    {"-k", false},  // kernel-mode PPPoE: Debian's build runs pppd's in user mode
    {nullptr, false},
};
constexpr const char *PPPOE_SERVER_ADDS[] = {"-O", "/tmp/pppoeserver/pppoe-server-options", nullptr};

// Options of the firmware's pppd (compression and MPPE patches) that
// Debian's pppd refuses; a required MPPE stays required.
constexpr daemon_line PPPD_LINES[] = {
    {"mppe required,stateless,no40,no56", "require-mppe-128"},
    {"mppe", nullptr},
    {"mppc", nullptr},
    {"nomppc", nullptr},
    {"lzs", nullptr},
    {"nolzs", nullptr},
    {"ms-ignore-domain", nullptr},
    {"chap-secrets", nullptr},  // Debian's reads /etc/ppp/chap-secrets: see the servers' links
    {nullptr, nullptr},
};

// The firmware's upnpd takes its settings from the store and its WAN
// interface from -W; Debian's miniupnpd reads them from a file.
constexpr daemon_option UPNPD_LACKS[] = {
    {"-D", false},  // the firmware's daemon mode: miniupnpd goes to the background unless -d
    {"-W", true},   // the WAN interface: ext_ifname of the generated file
    {nullptr, false},
};
constexpr const char *UPNPD_ADDS[] = {"-f", UPNPD_CONF, "-P", UPNPD_PIDFILE, nullptr};

constexpr daemon_difference DIFFERENCES[] = {
    {"syslogd", "syslogd", nullptr, SYSLOGD_LACKS, nullptr, nullptr,
     "Debian ships syslogd as a BusyBox applet, built without -Z and -b", nullptr, nullptr},
    {"klogd", "klogd", nullptr, nullptr, nullptr, nullptr, "Debian ships klogd as a BusyBox applet", nullptr, nullptr},
    {"telnetd", "telnetd", FULL_BUSYBOX, nullptr, nullptr, nullptr,
     "telnetd is a BusyBox applet that Debian's dynamic busybox lacks: the applet of the full (static) BusyBox "
     "installed at " FULL_BUSYBOX " is run",
     nullptr, nullptr},
    {"cron", nullptr, nullptr, nullptr, "/etc/cron.d", "/tmp/cron.d",
     "Debian's cron reads system-format job files from /etc/cron.d only: that path links to /tmp/cron.d", nullptr, nullptr},
    {"mactelnetd", nullptr, nullptr, nullptr, "/etc/mactelnetd.users", "/tmp/mactelnetd.users",
     "Debian's mactelnetd reads its users from /etc/mactelnetd.users: that path links to the generated file", nullptr, nullptr},
    {"igmprt", nullptr, "igmpproxy", nullptr, nullptr, nullptr,
     "the firmware's IGMP proxy is Debian's igmpproxy (same configuration file), run under the firmware's name",
     nullptr, nullptr},
    {"snmpd", nullptr, nullptr, nullptr, nullptr, nullptr,
     "Debian's snmpd also reads /etc/snmp/snmpd.conf (loopback only) unless -C says to read only the given file",
     SNMPD_ADDS, nullptr},
    {"pppoe-server", nullptr, nullptr, PPPOE_SERVER_LACKS, "/etc/ppp/chap-secrets", "/tmp/pppoeserver/chap-secrets",
     "Debian's pppoe-server has no kernel mode (-k) and reads /etc/ppp/pppoe-server-options unless -O names the "
     "file; its pppd takes no chap-secrets option, so /etc/ppp/chap-secrets links to the server's file",
     PPPOE_SERVER_ADDS, nullptr},
    {"pptpd", nullptr, nullptr, nullptr, "/etc/ppp/chap-secrets", "/tmp/pptpd/chap-secrets",
     "Debian's pppd takes no chap-secrets option: /etc/ppp/chap-secrets links to the PPTP server's file (one "
     "server's users at a time when both servers run)",
     nullptr, nullptr},
    {"pppd", nullptr, nullptr, nullptr, nullptr, nullptr,
     "Debian's pppd lacks the MPPC/LZS compression and the mppe option of the firmware's: required MPPE is "
     "require-mppe-128",
     nullptr, PPPD_LINES},
    {"wpa_supplicant", nullptr, nullptr, WPA_SUPPLICANT_LACKS, nullptr, nullptr,
     "Debian's wpa_supplicant has no -H (the link to the radio's hostapd): a repeater's station and access point "
     "share the radio's channel without it",
     nullptr, nullptr},
    {"upnpd", nullptr, "miniupnpd", UPNPD_LACKS, nullptr, nullptr,
     "Debian's miniupnpd (netfilter build) stands in for upnpd, run under that name: -D and -W are left out, the "
     "settings are a generated file (-f /tmp/upnp/miniupnpd.conf, 0600: the WAN interface, the LAN bridge, mappings "
     "only towards the LAN network and only to the asking host, a lease file), -P /var/run/upnpd.pid; it rereads no "
     "settings on a signal, so an unchanged file gets SIGUSR1 (it reads the WAN address again) and a changed one "
     "restarts it; its rules reach the legacy netfilter backend only",
     UPNPD_ADDS, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool lacks(const daemon_difference *d, std::string_view word, bool *takes_value) {
    if (!d || !d->lacks) return false;
    for (const daemon_option *o = d->lacks; o->option; ++o)
        if (word == o->option) {
            *takes_value = o->takes_value;
            return true;
        }
    return false;
}

std::string find_on_path(const char *name) {
    if (std::strchr(name, '/')) return access(name, X_OK) == 0 ? name : "";
    const char *path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        struct stat st;
        if (end > start && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// The BusyBox that runs an applet: the entry's own one when it is
// installed, else the system's.
std::string applet_busybox(const daemon_difference *d) {
    if (d->program && !find_on_path(d->program).empty()) return d->program;
    return "busybox";
}

std::string joined(const std::vector<std::string> &argv) {
    std::string line;
    for (auto &a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

// posix_spawn of exec_path with argv (argv[0] kept: a BusyBox applet is
// chosen by it), defaults for every signal, nothing blocked.
pid_t spawn_as(const std::string &exec_path, const std::vector<std::string> &argv, bool detached) {
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (detached) {
        flags |= POSIX_SPAWN_SETSID;
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    errno = 0;
    int rc = exec_path.find('/') != std::string::npos
                 ? posix_spawn(&pid, exec_path.c_str(), &actions, &attr, args.data(), environ)
                 : posix_spawnp(&pid, exec_path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) errno = rc;
    return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid, int timeout) {
    int status = 0;
    for (int waited_ms = 0;; waited_ms += 10) {
        pid_t r = waitpid(pid, &status, timeout > 0 ? WNOHANG : 0);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (timeout > 0 && waited_ms >= timeout * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        if (timeout > 0) usleep(10000);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

const daemon_difference *daemon_differences(void) { return DIFFERENCES; }

const daemon_difference *find_daemon_difference(std::string_view name) {
    for (const daemon_difference *d = DIFFERENCES; d->name; ++d)
        if (name == d->name) return d;
    return nullptr;
}

bool program_on_path(const char *name) { return name && *name && !find_on_path(name).empty(); }

std::vector<std::string> adapt_daemon_argv(const std::vector<std::string> &argv, std::string *exec_path) {
    std::vector<std::string> out;
    if (argv.empty()) return out;
    const daemon_difference *d = find_daemon_difference(argv[0]);
    std::string exec = argv[0];
    out.push_back(argv[0]);
    // The options are left out of the program that lacks them: the applet
    // when it stands in, else the program run here.
    bool adapt = d != nullptr;
    if (d && (d->applet || d->program)) {
        // A stand-in runs only when the firmware's program is not here; it
        // keeps the firmware's name, so that the stop finds it by that name.
        adapt = false;
        if (!program_on_path(argv[0].c_str())) {
            std::string stand_in = find_on_path(d->applet ? applet_busybox(d).c_str() : d->program);
            if (!stand_in.empty()) {
                exec = stand_in;
                if (d->applet) out[0] = d->applet;
                adapt = true;
            }
        }
    }
    if (d && d->adds)
        for (const char *const *a = d->adds; *a; ++a) out.push_back(*a);
    for (size_t i = 1; i < argv.size(); ++i) {
        bool takes_value = false;
        if (adapt && lacks(d, argv[i], &takes_value)) {
            if (takes_value) ++i;
            continue;
        }
        out.push_back(argv[i]);
    }
    if (exec_path) *exec_path = exec;
    return out;
}

int prepare_daemon_paths(std::string_view name) {
    const daemon_difference *d = find_daemon_difference(name);
    if (!d || !d->link_path) return 0;
    struct stat at, to;
    bool target_dir = stat(d->link_target, &to) == 0 && S_ISDIR(to.st_mode);
    if (stat(d->link_path, &at) == 0 && target_dir && at.st_dev == to.st_dev && at.st_ino == to.st_ino) return 0;
    char current[512];
    ssize_t n = readlink(d->link_path, current, sizeof current - 1);
    if (n >= 0) {
        current[n] = '\0';
        if (std::strcmp(current, d->link_target) == 0) return 0;
        unlink(d->link_path);
    } else if (lstat(d->link_path, &at) == 0) {
        // The system's own directory or file stays, beside the link.
        std::string aside = std::string(d->link_path) + ".orig";
        if (rename(d->link_path, aside.c_str()) != 0) {
            // A directory that cannot move (a read-only or layered /etc):
            // the router's directory is mounted over it instead.
            if (S_ISDIR(at.st_mode) && target_dir &&
                mount(d->link_target, d->link_path, nullptr, MS_BIND, nullptr) == 0)
                return 0;
            vx_logerror(d->name, "cannot put %s in place of %s: %s", d->link_target, d->link_path,
                        std::strerror(errno));
            return -1;
        }
    }
    if (symlink(d->link_target, d->link_path) != 0) {
        vx_logerror(d->name, "cannot link %s to %s: %s", d->link_path, d->link_target, std::strerror(errno));
        return -1;
    }
    return 0;
}

int start_adapted(const char *tag, const std::vector<std::string> &argv, int timeout) {
    if (argv.empty()) return -1;
    prepare_daemon_paths(argv[0]);
    std::string exec;
    std::vector<std::string> run = adapt_daemon_argv(argv, &exec);
    vx_loginfo(tag, "%s", joined(run).c_str());
    pid_t pid = spawn_as(exec, run, false);
    if (pid < 0) {
        // As a shell reports it: 127 for a program that is not there, 126
        // for one that cannot be executed.
        int err = errno;
        int rc = err == ENOENT ? 127 : 126;
        vx_logerror(tag, "%s failed to start: it cannot be run, %s (exit status %d)", argv[0].c_str(),
                    std::strerror(err), rc);
        return rc;
    }
    int rc = wait_for(pid, timeout);
    if (rc < 0)
        vx_logerror(tag, "%s failed to start: it did not return within %d s and was stopped", argv[0].c_str(), timeout);
    else if (rc > 128)
        vx_logerror(tag, "%s failed to start: killed by signal %d (exit status %d)", argv[0].c_str(), rc - 128, rc);
    else if (rc != 0)
        vx_logerror(tag, "%s failed to start (exit status %d)", argv[0].c_str(), rc);
    return rc;
}

int spawn_adapted(const char *tag, const std::vector<std::string> &argv) {
    if (argv.empty()) return -1;
    prepare_daemon_paths(argv[0]);
    std::string exec;
    std::vector<std::string> run = adapt_daemon_argv(argv, &exec);
    vx_loginfo(tag, "%s", joined(run).c_str());
    pid_t pid = spawn_as(exec, run, true);
    if (pid < 0)
        vx_logerror(tag, "%s failed to start: it cannot be run, %s", argv[0].c_str(), std::strerror(errno));
    return pid;
}

std::string default_config_path(const char *file) {
    for (const char *dir : {"/jffs/etc", "/mmc/etc"}) {
        std::string path = std::string(dir) + "/" + file;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return std::string("/tmp/") + file;
}

int reload_daemon(const char *name) {
    if (killall(name, SIGHUP) <= 0) return -1;
    vx_loginfo(name, "config reloaded");
    return 0;
}

std::string adapt_daemon_file(std::string_view name, const std::string &text) {
    const daemon_difference *d = find_daemon_difference(name);
    if (!d || !d->file_lines) return text;
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        std::string first = line.substr(0, line.find_first_of(" \t"));
        const daemon_line *hit = nullptr;
        for (const daemon_line *l = d->file_lines; l->line && !hit; ++l)
            if (line == l->line || first == l->line) hit = l;
        if (!hit) out += line + "\n";
        else if (hit->replacement) out += std::string(hit->replacement) + "\n";
    }
    return out;
}

bool own_private_dir(const char *path, const char *tag) {
    if (mkdir_p(path, 0700) != 0) {
        vx_logerror(tag, "cannot create %s: %s", path, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        vx_logerror(tag, "%s is not a directory of ours: left alone", path);
        return false;
    }
    // Changed only when it differs: a directory already right stays usable
    // on a file system that went read-only.
    if ((st.st_mode & 07777) != 0700 && chmod(path, 0700) != 0) {
        vx_logerror(tag, "cannot make %s private: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}
