/*
 * Runs programs for the tests and reads back what they leave behind: exit status, output, files
 * and logs. Arguments given to the service and shell helpers end up in run, which feeds the child
 * and drains its two output pipes in one poll loop, then reaps it. A child started with spawn is
 * not waited for here, so its end is the caller's concern. The log and stub readers chain slurp
 * and lines, which makes an unreadable file look the same as an empty one.
 */
#include "support/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace testing_support {

namespace {
// The returned pointers point into the strings of store, so store has to outlive them and stay
// unchanged. They are taken after the last push_back, because growing the vector moves the
// strings.
std::vector<char *> make_env(const std::map<std::string, std::string> &extra, std::vector<std::string> &store) {
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // An inherited variable that extra also sets is left out, so the child does not get two
        // entries of one name.
        if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
        store.push_back(kv);
    }
    for (auto &[k, v] : extra) store.push_back(k + "=" + v);
    std::vector<char *> out;
    for (auto &s : store) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}
}  // namespace

Result run(const std::vector<std::string> &argv, std::string_view input,
           const std::map<std::string, std::string> &env) {
    Result r;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the child except for the copies dup2 makes on 0, 1
    // and 2. Otherwise the child would hold the write end of its own input and never read end of
    // file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envstore;
    auto envp = make_env(env, envstore);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends are closed here too, since reading out[0] or err[0] reaches end of file
    // once no writer is left.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        r.err = std::string("spawn failed: ") + std::strerror(rc);
        return r;
    }
    // A child may exit without reading its input. The write then fails with EPIPE instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    struct pollfd fds[3];
    bool open_out = true, open_err = true;
    while (open_out || open_err || in[1] >= 0) {
        int n = 0;
        int iout = -1, ierr = -1, iin = -1;
        if (open_out) { fds[n] = {out[0], POLLIN, 0}; iout = n++; }
        if (open_err) { fds[n] = {err[0], POLLIN, 0}; ierr = n++; }
        if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; iin = n++; }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        auto drain = [&](int idx, int fd, std::string &dst, bool &open) {
            // A hang-up can arrive with data still in the pipe, so reading goes on until read
            // returns 0 or fails.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0) dst.append(buf, k);
            else open = false;
        };
        drain(iout, out[0], r.out, open_out);
        drain(ierr, err[0], r.err, open_err);
        if (iin >= 0 && (fds[iin].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(in[1], input.data() + written, input.size() - written);
            if (k > 0) written += k;
            if (k <= 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    // A child killed by SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Result service(const std::vector<std::string> &args, const std::map<std::string, std::string> &env) {
    std::vector<std::string> argv{"/sbin/service"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {}, env);
}

Result shell(const std::string &script) { return run({"/bin/sh", "-c", script}); }

pid_t spawn(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void put(const std::string &path, std::string_view content, mode_t mode) {
    // For /tmp/a/b this makes /tmp, then /tmp/a. Starting at 1 skips the leading slash, and a
    // directory that exists already just makes mkdir fail.
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), content.size());
    f.close();
    chmod(path.c_str(), mode);
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    // A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::vector<std::string> log_lines() {
    const char *p = std::getenv("VX_LOGFILE");
    return lines(slurp(p ? p : "/var/log/service.log"));
}

void clear_log() {
    const char *p = std::getenv("VX_LOGFILE");
    truncate(p ? p : "/var/log/service.log", 0);
}

std::vector<std::string> stub_calls(const std::string &name) {
    return lines(slurp("/.sandbox/stubs/" + name + ".log"));
}

}  // namespace testing_support
