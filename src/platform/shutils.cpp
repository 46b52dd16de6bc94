// System command and process interface.
//
// Every descriptor this layer opens carries O_CLOEXEC, so nothing of ours
// leaks into the programs we start; descriptors the caller opened are left
// alone.

#include "platform/shutils.h"

#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Starts and reaps programs, finds and signals processes through /proc, writes log lines and
// kernel settings, loads modules and handles small text jobs. The eval functions, vx_system and
// sysprintf end in _evalpid, which prepares the output descriptor, lets spawn_program start the
// program and then waits or hands the pid to the caller. spawn_detached also uses spawn_program
// but never waits, while program_output spawns for itself because it reads from a pipe. insmod and
// rmmod run modprobe through _evalpid and judge the outcome by /sys/module. Log messages are
// formatted by vstrprintf and sent by log_line. The state kept between calls is the debug level
// and its stderr flag, set at the first request for the level.
extern char **environ;

namespace {


// The result points into path and lives no longer than it. "/usr/sbin/foo" gives "foo"; a path
// that ends in a slash gives an empty string.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}


// Reads up to size-1 bytes of a (proc) file into buf, NUL-terminated.
// The length read, or -1.
ssize_t read_small(const char *path, char *buf, std::size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t got = 0;
    // A proc file may arrive in several pieces, so reading goes on until end of file or until one
    // byte is left for the terminator. A longer file is cut without notice. size must be at least
    // 1, as the terminator is written in any case.
    while (got + 1 < size) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}

// As read_small, for a file in a directory anyone can write to.
ssize_t read_trusted_small(const char *path, char *buf, std::size_t size) {
    int fd = open_trusted_file(path);
    if (fd < 0) return -1;
    ssize_t got = 0;
    for (;;) {
        ssize_t n = read(fd, buf + got, size - 1 - static_cast<std::size_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // An error ends the loop just as end of file does, so what was read before it is still
        // returned. Unlike read_small, -1 here means that the file could not be opened.
        if (n <= 0) break;
        got += n;
        if (static_cast<std::size_t>(got) + 1 >= size) break;
    }
    close(fd);
    buf[got] = '\0';
    return got;
}

// Blocks until the child is reaped; afterwards its pid may belong to another process. Death by a
// signal leaves no exit status and gives -1, the same as a failed waitpid.
int wait_status(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits at most `timeout` seconds, then kills the program.
int wait_status_timeout(pid_t pid, int timeout) {
    // The monotonic clock does not jump when the date is set, so a clock change neither shortens
    // nor prolongs the wait.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ns = 1000000;  // 1 ms, growing to 50 ms
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0 && errno != EINTR) return -1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and then corrects the seconds: from 1.9 s to 3.1 s
        // this is 2000 - 800 = 1200 ms.
        long long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed_ms >= timeout * 1000LL) {
            // The child has not been reaped yet, so its pid cannot have been reused and the signal
            // reaches the right process. The wait that follows keeps it from staying behind as a
            // zombie.
            kill(pid, SIGKILL);
            wait_status(pid);
            return -1;
        }
        struct timespec nap = {0, pause_ns};
        nanosleep(&nap, nullptr);
        // The nap doubles while it is below 50 ms: 1, 2, 4, 8, 16, 32, then 64 ms, where it stays.
        // Short programs are noticed quickly and long ones cost few wake-ups.
        if (pause_ns < 50000000) pause_ns *= 2;
    }
}

// Arguments are joined without quoting, so one that contains a space looks like two. The result is
// for reading, not for running.
std::string join_args(const char *const argv[]) {
    std::string line;
    for (int i = 0; argv[i]; ++i) {
        if (i) line += ' ';
        line += argv[i];
    }
    return line;
}

void log_line(int priority, const char *tag, const std::string &message) {
    if (!tag || !*tag) tag = "service";
    std::string msg = message;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();

    // openlog may keep the tag pointer instead of copying the text, so the log is opened for each
    // line with the tag that is valid at that moment.
    openlog(tag, 0, LOG_DAEMON);
    // The message goes in as an argument, never as the format, so a percent sign in it is printed
    // as it stands.
    syslog(LOG_DAEMON | priority, "%s", msg.c_str());
    closelog();

    const char *file = std::getenv("VX_LOGFILE");
    if (!file || !*file) return;
    std::string line = std::string(tag) + ": " + msg + "\n";
    // A file that cannot be opened is passed over silently, since the line has already gone to the
    // system log.
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // One write: O_APPEND lines of concurrent writers never interleave.
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// The vector holds the caller's pointers, not copies, so it must be used before the calling
// function returns. With a null prog the variable arguments are not read at all, and the null
// first entry makes _evalpid return -1.
std::vector<const char *> collect_args(const char *prog, va_list ap) {
    std::vector<const char *> argv;
    argv.push_back(prog);
    if (prog) {
        while (const char *arg = va_arg(ap, const char *)) argv.push_back(arg);
    }
    argv.push_back(nullptr);
    return argv;
}

bool valid_module_name(const char *name) {
    // A leading '-' would make modprobe take the name for an option.
    if (!*name || *name == '-') return false;
    for (const char *p = name; *p; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') return false;
    }
    return true;
}

bool module_present(const char *name) {
    std::string path = "/sys/module/";
    // Only this lookup is rewritten: "snd-usb" is sought as /sys/module/snd_usb, while modprobe
    // gets the name as it was listed.
    for (const char *p = name; *p; ++p) path += (*p == '-') ? '_' : *p;
    return d_exists(path.c_str());
}

// Starts argv (a path, or a name looked up in PATH) with the file actions.
// The program starts with default signal handling and nothing blocked,
// whatever this process ignores or blocks; in a session of its own when
// new_session. The posix_spawn result.
int spawn_program(pid_t *pid, const char *const argv[], posix_spawn_file_actions_t *actions, bool new_session) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask both survive exec. Without these two settings a program
    // could start with, say, SIGTERM ignored or blocked because this process had it so.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                       (new_session ? POSIX_SPAWN_SETSID : 0)));
    // The cast serves the prototype; posix_spawn does not change the strings.
    char *const *args = const_cast<char *const *>(argv);
    int rc = std::strchr(argv[0], '/') ? posix_spawn(pid, argv[0], actions, &attr, args, environ)
                                       : posix_spawnp(pid, argv[0], actions, &attr, args, environ);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

// ---- Running programs -------------------------------------------------------

int _evalpid(const char *const argv[], const char *path, int timeout, pid_t *ppid) {
    if (!argv || !argv[0] || !*argv[0]) return -1;

    // -1 stands for no redirection; the file actions then stay empty and the program keeps this
    // process's output.
    int out = -1;
    if (path) {
        while (*path == '>' || *path == ' ') ++path;
        // The skipping above turns ">>/tmp/a" and "> /tmp/a" into "/tmp/a", and both append. When
        // nothing is left, as for a bare ">", the output is discarded.
        if (!*path || std::strcmp(path, EVAL_SILENT) == 0) {
            out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        } else {
            out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
            // A file we may not open (a planted link, a missing directory):
            // the program still runs, its output is discarded.
            if (out < 0) out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        // open returns the lowest free number, so this happens when the process itself runs with a
        // standard descriptor closed.
        if (out >= 0 && out <= 2) {
            // dup2 onto itself would keep close-on-exec; move it out of the way.
            int moved = fcntl(out, F_DUPFD_CLOEXEC, 3);
            close(out);
            out = moved;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) {
        // The copies made by dup2 do not carry close-on-exec, so the program keeps 1 and 2, while
        // out itself closes when it starts.
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    }

    pid_t pid = -1;
    int rc = spawn_program(&pid, argv, &actions, false);
    posix_spawn_file_actions_destroy(&actions);
    if (out >= 0) close(out);
    if (rc != 0) return -1;

    // No time limit applies on this branch: timeout is ignored once the caller takes over the pid.
    if (ppid) {
        *ppid = pid;
        return 0;
    }
    return timeout > 0 ? wait_status_timeout(pid, timeout) : wait_status(pid);
}

// Both descriptors stay open in this process, and closing them is up to the caller. The child is
// not reaped here either, so whoever gets the pid has to wait for it or it remains a zombie after
// it ends.
pid_t spawn_detached(const char *const argv[], int in_fd, int out_fd) {
    if (!argv || !argv[0] || !*argv[0]) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // File actions run in the order they were added, so descriptor 1 already refers to
        // /dev/null when it is copied to 2.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    int rc = spawn_program(&pid, argv, &actions, true);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int _log_evalpid(const char *const argv[], const char *path, int timeout, pid_t *ppid) {
    // Checked here as well as in _evalpid, because join_args and base_name read argv before
    // _evalpid is reached.
    if (!argv || !argv[0] || !*argv[0]) return -1;
    std::string line = join_args(argv);
    vx_loginfo(base_name(argv[0]), "%s", line.c_str());
    return _evalpid(argv, path, timeout, ppid);
}

// The arguments must be C strings closed by a null pointer; collect_args reads up to that null and
// has no other way to find the end.
int eval_va(const char *prog, ...) {
    va_list ap;
    va_start(ap, prog);
    auto argv = collect_args(prog, ap);
    va_end(ap);
    return _evalpid(argv.data(), EVAL_INHERIT, 0, nullptr);
}

int eval_va_silence(const char *prog, ...) {
    va_list ap;
    va_start(ap, prog);
    auto argv = collect_args(prog, ap);
    va_end(ap);
    return _evalpid(argv.data(), EVAL_SILENT, 0, nullptr);
}

int log_eval_va(const char *prog, ...) {
    va_list ap;
    va_start(ap, prog);
    auto argv = collect_args(prog, ap);
    va_end(ap);
    return _log_evalpid(argv.data(), EVAL_INHERIT, 0, nullptr);
}

int eval_argv(const std::vector<std::string> &argv, const char *path, int timeout, pid_t *ppid) {
    if (argv.empty()) return -1;
    std::vector<const char *> args;
    args.reserve(argv.size() + 1);
    // The pointers stay valid as long as argv is unchanged. When ppid is given this is still
    // enough, since the started program has its own copy of the arguments once the spawn returns.
    for (const auto &a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    return _evalpid(args.data(), path, timeout, ppid);
}

// WARNING: the line is parsed by /bin/sh. Only text this program formats
// itself from constants and numbers may go here, never a value from the
// store, a lease, a peer or the command line.
int vx_system(const char *cmdline) {
    if (!cmdline) return -1;
    // The status is the shell's. A command that the shell cannot find therefore gives 127, not -1,
    // because the shell itself did start.
    const char *argv[] = {"/bin/sh", "-c", cmdline, nullptr};
    return _evalpid(argv, EVAL_INHERIT, 0, nullptr);
}

// WARNING: as vx_system; the arguments must not come from the store.
int sysprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vstrprintf(fmt, ap);
    va_end(ap);
    // This check can follow the formatting because vstrprintf answers a null format with an empty
    // string.
    if (!fmt) return -1;
    return vx_system(line.c_str());
}

// ---- Processes --------------------------------------------------------------

std::vector<pid_t> pidsof(const char *name) {
    std::vector<pid_t> pids;
    if (!name || !*name) return pids;
    // The kernel keeps the command name cut to 15 characters.
    std::string_view comm_name(name, strnlen(name, 15));
    pid_t self = getpid();

    DIR *proc = opendir("/proc");  // opendir uses O_CLOEXEC
    if (!proc) return pids;
    while (struct dirent *e = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // The whole entry name must be a number within pid range. The calling process is left out
        // so that killall can never signal its own caller.
        if (*end || pid <= 0 || pid > INT_MAX || pid == self) continue;

        char path[64];
        char stat[512];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        // A process may end between the directory read and this open; it is then simply skipped.
        if (read_small(path, stat, sizeof stat) <= 0) continue;
        // "pid (comm) S ...": comm may hold anything, ')' included.
        char *open_paren = std::strchr(stat, '(');
        // The last ')' closes the name. In "42 (a) b) S 1" this gives the name "a) b" and the
        // state 'S', where the first ')' would give a wrong name and state.
        char *close_paren = std::strrchr(stat, ')');
        if (!open_paren || !close_paren || close_paren < open_paren) continue;
        char state = close_paren[1] == ' ' ? close_paren[2] : '\0';
        // Zombies and dead processes still have an entry in /proc but no longer run.
        if (state == 'Z' || state == 'X' || state == 'x') continue;

        std::string_view comm(open_paren + 1, static_cast<std::size_t>(close_paren - open_paren - 1));
        // Only the first 15 characters count here, so programs whose longer names agree that far
        // all match.
        bool match = comm == comm_name;
        // The second chance is argv[0], compared in full, for a process whose command name differs
        // from the name it was started under. Kernel threads have an empty cmdline and drop out at
        // the length test.
        if (!match) {
            char cmdline[4096];
            std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
            if (read_small(path, cmdline, sizeof cmdline) > 0) {
                // argv[0] ends at the first NUL.
                match = std::strcmp(base_name(cmdline), name) == 0;
            }
        }
        if (match) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

pid_t pidof(const char *name) {
    auto pids = pidsof(name);
    return pids.empty() ? -1 : pids.front();
}

// 0 differs from -1: processes were found, but no signal could be sent, for instance for lack of
// permission or because they had just ended.
int killall(const char *name, int sig) {
    auto pids = pidsof(name);
    if (pids.empty()) return -1;
    int sent = 0;
    for (pid_t pid : pids) {
        if (kill(pid, sig) == 0) ++sent;
    }
    return sent;
}

int f_exists(const char *path) {
    struct stat st;
    // As stat follows links, a dangling link counts as missing, and so does a path that may not be
    // searched.
    return path && stat(path, &st) == 0;
}

int d_exists(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Logging ----------------------------------------------------------------

void vx_loginfo(const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vstrprintf(fmt, ap);
    va_end(ap);
    log_line(LOG_INFO, tag, msg);
}

void vx_logerror(const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vstrprintf(fmt, ap);
    va_end(ap);
    log_line(LOG_ERR, tag, msg);
}

void vx_logstart(const char *tag, int result) {
    // The name is also printed with %s, so a null tag has to be replaced here and not just in
    // log_line.
    const char *name = tag ? tag : "service";
    if (result == 0)
        vx_loginfo(name, "%s : daemon successfully started", name);
    else
        vx_loginfo(name, "%s : was unable to start", name);
}

namespace {
// Cannot clash with a real level, because read_debug_level raises negative numbers to 0.
constexpr int DEBUG_UNREAD = INT_MIN;
constexpr const char *DEBUG_LEVEL_FILE = "/tmp/.vx_debug";
int debug_level = DEBUG_UNREAD;
// Set only when VX_DEBUG holds a number; a level taken from the file leaves it false.
bool debug_to_stderr = false;

int read_debug_level() {
    const char *env = std::getenv("VX_DEBUG");
    if (env && *env) {
        char *end = nullptr;
        long v = std::strtol(env, &end, 10);
        // Without a leading number, as in "abc", the file is consulted instead. "0" does count as
        // a number and turns traces off whatever the file says; "3x" counts as 3 and "-5" as 0.
        if (end != env) {
            debug_to_stderr = true;
            return static_cast<int>(v < 0 ? 0 : v > INT_MAX ? INT_MAX : v);
        }
    }
    // /tmp is everyone's: a FIFO or a link planted there must not hang or
    // steer every invocation.
    char buf[32];
    if (read_trusted_small(DEBUG_LEVEL_FILE, buf, sizeof buf) > 0) {
        char *end = nullptr;
        long v = std::strtol(buf, &end, 10);
        if (end != buf) return static_cast<int>(v < 0 ? 0 : v > INT_MAX ? INT_MAX : v);
    }
    return 0;
}
}  // namespace

int vx_debug_level(void) {
    // Later changes to the variable or the file have no effect in this process.
    if (debug_level == DEBUG_UNREAD) debug_level = read_debug_level();
    return debug_level;
}

void vx_debug(int level, const char *fmt, ...) {
    int asked = vx_debug_level();
    // Tested before any formatting, so a disabled trace costs little. With 2 asked for, levels 1
    // and 2 pass and 3 is dropped.
    if (asked <= 0 || level > asked) return;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vstrprintf(fmt, ap);
    va_end(ap);
    log_line(LOG_DEBUG, "service", msg);
    if (debug_to_stderr) {
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        // log_line trimmed its own copy, so the message is trimmed again above and then ends in
        // exactly one newline on standard error.
        msg += '\n';
        write_all(STDERR_FILENO, msg);
    }
}

// ---- Kernel settings --------------------------------------------------------

int writeproc(const char *path, const char *value) {
    if (!path || !value) return -1;
    // O_TRUNC is ignored by proc and sysfs; it makes a plain file (a test
    // fixture) hold exactly the value.
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return -1;
    // An empty value causes no write call at all, yet counts as success.
    bool ok = write_all(fd, value);
    // An error may show up only at close, so it too makes the result -1.
    if (close(fd) != 0) ok = false;
    return ok ? 0 : -1;
}

int writeint(const char *path, int value) {
    // The longest int, "-2147483648", takes 11 characters and the terminator, so nothing is cut.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    return writeproc(path, buf);
}

int writeprocsys(const char *path, const char *value) {
    if (!path) return -1;
    while (*path == '/') ++path;
    // Leading slashes were dropped, so "net/core/somaxconn" and "/net/core/somaxconn" name the
    // same file.
    std::string full = std::string("/proc/sys/") + path;
    return writeproc(full.c_str(), value);
}

int writeprocsysnet(const char *path, const char *value) {
    if (!path) return -1;
    while (*path == '/') ++path;
    std::string full = std::string("/proc/sys/net/") + path;
    return writeproc(full.c_str(), value);
}

// value comes first because the variable arguments belong to the path. A null value is turned down
// by writeproc.
int writevaproc(const char *value, const char *fmt, ...) {
    if (!fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    std::string path = vstrprintf(fmt, ap);
    va_end(ap);
    return writeproc(path.c_str(), value);
}

// ---- Modules ----------------------------------------------------------------
// A module is loaded when /sys/module/<name> exists (the kernel writes '-' in
// module names as '_' there). Without /proc/modules the kernel has no module
// support at all and nothing is tried.

int insmod(const char *modules) {
    // An empty list is a success even on a kernel without module support, hence this test before
    // the other.
    if (!modules || !*modules) return 0;
    if (!f_exists("/proc/modules")) return -1;
    int missing = 0;
    char word[128];
    foreach_word(word, modules, next) {
        if (!valid_module_name(word)) {
            ++missing;
            continue;
        }
        if (module_present(word)) continue;
        const char *argv[] = {"modprobe", "-q", word, nullptr};
        _evalpid(argv, EVAL_SILENT, 0, nullptr);
        // modprobe's exit status is not used; what counts is whether the module is there
        // afterwards.
        if (!module_present(word)) ++missing;
    }
    return missing;
}

int rmmod(const char *modules) {
    if (!modules || !*modules) return 0;
    if (!f_exists("/proc/modules")) return -1;
    int left = 0;
    char word[128];
    foreach_word(word, modules, next) {
        // Unlike in insmod, an invalid name is not counted: "a/b" adds to the result there but
        // leaves this one unchanged.
        if (!valid_module_name(word) || !module_present(word)) continue;
        const char *argv[] = {"modprobe", "-q", "-r", word, nullptr};
        _evalpid(argv, EVAL_SILENT, 0, nullptr);
        if (module_present(word)) ++left;
    }
    return left;
}

// ---- Word lists -------------------------------------------------------------

const char *foreach_last(const char *cursor, char *word, char sep, std::size_t size) {
    // Cleared first, so that after the last word the buffer holds an empty string and not the
    // previous word.
    if (word && size > 0) word[0] = '\0';
    if (!cursor || !word || size == 0) return nullptr;
    while (*cursor && *cursor == sep) ++cursor;
    if (!*cursor) return nullptr;
    const char *end = cursor;
    while (*end && *end != sep) ++end;
    std::size_t len = static_cast<std::size_t>(end - cursor);
    // Only the copy is cut; the cursor still moves past the whole word. With size 4, "alpha be"
    // gives "alp" and then "be", never "ha".
    if (len > size - 1) len = size - 1;
    std::memcpy(word, cursor, len);
    word[len] = '\0';
    return end;
}

// The cursor carries all the state of a walk, so the first step is the same as any later one.
const char *foreach_first(const char *list, char *word, char sep, std::size_t size) {
    return foreach_last(list, word, sep, size);
}

// The views point into the text behind list, which must outlive the result.
std::vector<std::string_view> split_words(std::string_view list, char sep) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && list[i] == sep) ++i;
        std::size_t start = i;
        while (i < list.size() && list[i] != sep) ++i;
        // No word is left after trailing separators, so " a  b " gives just "a" and "b".
        if (i > start) words.push_back(list.substr(start, i - start));
    }
    return words;
}

bool has_word(std::string_view list, std::string_view word) {
    if (word.empty()) return false;
    for (auto w : split_words(list, ' ')) {
        // Whole words are compared, so "eth1" is not found in "eth10 eth2".
        if (w == word) return true;
    }
    return false;
}

char *getentrybyidx_n(char *buf, std::size_t size, const char *entry, int idx) {
    if (!buf || size == 0) return nullptr;
    // On failure the buffer is an empty string, so a caller that ignores the null result reads no
    // stale text.
    buf[0] = '\0';
    if (!entry || idx < 0) return nullptr;
    const char *start = entry;
    for (int field = 0; field < idx; ++field) {
        // Each separator ends a field, so empty fields count, unlike in the word lists: in
        // "a::b>c" field 1 is "", field 2 is "b" and field 3 is "c".
        start = std::strpbrk(start, ":>");
        if (!start) return nullptr;
        ++start;
    }
    std::size_t len = std::strcspn(start, ":>");
    if (len > size - 1) len = size - 1;
    std::memcpy(buf, start, len);
    buf[len] = '\0';
    return buf;
}

// ---- Bounded text -----------------------------------------------------------

int vx_snprintf(char *buf, std::size_t size, const char *fmt, ...) {
    if (!fmt) {
        if (buf && size) buf[0] = '\0';
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    // With size 0 nothing is written and a null buffer is allowed, so the call yields just the
    // length the text would need.
    int n = std::vsnprintf(size ? buf : nullptr, size, fmt, ap);
    va_end(ap);
    return n;
}

char *vx_strncat(char *buf, std::size_t size, const char *text) {
    if (!buf || size == 0) return buf;
    std::size_t len = strnlen(buf, size);
    if (len >= size) {  // not terminated within size: terminate it
        buf[size - 1] = '\0';
        return buf;
    }
    if (!text) return buf;
    // One byte is kept for the terminator. With "abc" in a buffer of 6, at most 6 - 1 - 3 = 2
    // characters are added, so "defg" makes it "abcde".
    std::size_t add = strnlen(text, size - 1 - len);
    std::memcpy(buf + len, text, add);
    buf[len + add] = '\0';
    return buf;
}

void *vx_malloc(std::size_t size) {
    // A request for 0 bytes becomes 1, because calloc may answer 0 with null, which would look
    // like lack of memory.
    void *p = std::calloc(1, size ? size : 1);
    if (!p) {
        static const char msg[] = "service: out of memory\n";
        // Written directly because the logging functions build strings and would need memory
        // themselves.
        write_all(STDERR_FILENO, std::string_view(msg, sizeof msg - 1));
        std::abort();
    }
    return p;
}

std::string vstrprintf(const char *fmt, va_list ap) {
    if (!fmt) return {};
    char small[512];
    va_list copy;
    // Formatting uses up a va_list. The first pass works on a copy so that ap is still unread if a
    // second pass is needed.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    // n does not count the terminator: 511 characters fit into small, 512 need the second pass.
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    // Drops the extra byte that was there for vsnprintf's terminator.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool write_all(int fd, std::string_view data) {
    const char *p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write is normal for pipes and sockets, so the loop goes on with the rest. After
        // a false result part of the data may already have been written.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string loggable(std::string_view value) {
    std::string out;
    // The cast matters: isprint is undefined for negative values, which a plain char above 127 can
    // have.
    for (char c : value.substr(0, 64)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (value.size() > 64) out += "...";
    return out;
}

std::string strprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vstrprintf(fmt, ap);
    va_end(ap);
    return out;
}

// ---- Output of a program ----------------------------------------------------

std::string program_output(const std::vector<std::string> &argv, int *status, int timeout) {
    // Set at once so that the early returns, and a program killed at the time-out, report -1.
    if (status) *status = -1;
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Has to be closed before reading: while this process held the write end, the read below would
    // never see end of file.
    close(fds[1]);
    std::string out;
    if (rc != 0) {
        close(fds[0]);
        return out;
    }
    // A bounded read: the program is killed when it outlives the time-out.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        // Waking at least every 100 ms lets the time-out be checked even when the program writes
        // nothing.
        int ready = poll(&p, 1, 100);
        if (ready > 0) {
            ssize_t got = read(fds[0], buf, sizeof buf);
            if (got > 0) out.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) break;
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Checked after each round, data or not, so a program that writes without pause is stopped
        // too. What was read until then is still returned.
        if (timeout > 0 && now.tv_sec - start.tv_sec >= timeout) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
    }
    // Closed before the wait, so that a program still writing gets an error or SIGPIPE and does
    // not block on a full pipe.
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (status && !killed) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

namespace {
// '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return, whatever the
// locale.
bool scan_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool scan_digit(char c, int base) {
    if (c >= '0' && c <= '9') return true;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}
}  // namespace

// Walks the format once while in moves through the text. Each break ends the scan and keeps what
// was stored so far; the pointers in ap must match the conversions in order and size.
int vx_vsscanf(const char *text, const char *fmt, va_list ap) {
    const char *in = text;
    int done = 0;
    bool ended = false;  // the text ended where a conversion or a character was wanted
    for (const char *f = fmt; *f; ++f) {
        if (scan_space(*f)) {
            while (scan_space(*in)) ++in;
            continue;
        }
        // For "%%" the format moves on to its second '%', which is then matched like any other
        // character.
        if (*f != '%' || f[1] == '%') {
            if (*f == '%') ++f;
            if (!*in) ended = true;
            if (*in != *f) break;
            ++in;
            continue;
        }
        ++f;
        // 0 means that no width was given.
        long width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        char size = 0;
        if (*f == 'h' || *f == 'l') size = *f++;
        char conv = *f;
        // Stores how many characters were consumed so far and is not counted in the result.
        if (conv == 'n') {
            int used = static_cast<int>(in - text);
            if (size == 'h') *va_arg(ap, short *) = static_cast<short>(used);
            else if (size == 'l') *va_arg(ap, long *) = used;
            else *va_arg(ap, int *) = used;
            continue;
        }
        // Unlike the conversions below, this one does not skip white space, so a space can be read
        // as the character.
        if (conv == 'c') {
            if (!*in) {
                ended = true;
                break;
            }
            *va_arg(ap, char *) = *in++;
            ++done;
            continue;
        }
        while (scan_space(*in)) ++in;
        if (!*in) {
            ended = true;
            break;
        }
        if (conv == 's') {
            // The buffer must hold width + 1 characters; without a width only the next white space
            // or the end of the text stops the copy.
            char *out = va_arg(ap, char *);
            long n = 0;
            while (*in && !scan_space(*in) && (!width || n < width)) out[n++] = *in++;
            out[n] = '\0';
            ++done;
            continue;
        }
        // strtod cannot be held to a width, so "%5lf" is not taken here and ends the scan below.
        if (conv == 'f' && size == 'l' && !width) {
            char *end = nullptr;
            double v = std::strtod(in, &end);
            if (end == in) break;
            in = end;
            *va_arg(ap, double *) = v;
            ++done;
            continue;
        }
        if (conv != 'd' && conv != 'u' && conv != 'x') break;
        // The number's characters within the width, then the C library's
        // own conversion of them, as sscanf does.
        int base = conv == 'x' ? 16 : 10;
        long left = width ? width : LONG_MAX;
        char digits[80];
        // first is where the digits start: 1 after a sign, otherwise 0. n equal to first therefore
        // means that no digit was seen.
        std::size_t n = 0, first = 0;
        if ((*in == '-' || *in == '+') && left > 0) digits[n++] = *in++, --left, first = n;
        if (base == 16 && *in == '0' && left > 0) {
            // The zero is stored but the 'x' is skipped, so "0x1f" is collected as "01f" and gives
            // 31.
            digits[n++] = *in++, --left;
            if ((*in == 'x' || *in == 'X') && left > 0) ++in, --left;
        }
        while (left > 0 && scan_digit(*in, base)) {
            // Leading zeros beyond one change nothing, so the buffer holds
            // every digit of any number that fits.
            bool zeros = *in == '0' && n == first + 1 && digits[first] == '0';
            // "007" is stored as "07". Digits that no longer fit are consumed but dropped; by then
            // the number is far beyond a long, so strtol and strtoul return their limit either
            // way.
            if (!zeros && n < sizeof digits - 1) digits[n++] = *in;
            ++in, --left;
        }
        if (n == first) break;
        digits[n] = '\0';
        if (conv == 'd') {
            long v = std::strtol(digits, nullptr, 10);
            if (size == 'l') *va_arg(ap, long *) = v;
            else if (size == 'h') *va_arg(ap, short *) = static_cast<short>(v);
            else *va_arg(ap, int *) = static_cast<int>(v);
        } else {
            unsigned long v = std::strtoul(digits, nullptr, base);
            if (size == 'l') *va_arg(ap, unsigned long *) = v;
            else if (size == 'h') *va_arg(ap, unsigned short *) = static_cast<unsigned short>(v);
            else *va_arg(ap, unsigned *) = static_cast<unsigned>(v);
        }
        ++done;
    }
    // An empty text for "%d" gives -1, while "x" gives 0, because there was text but it did not
    // match.
    return done == 0 && ended ? -1 : done;
}

int vx_sscanf(const char *text, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vsscanf(text, fmt, ap);
    va_end(ap);
    return n;
}
