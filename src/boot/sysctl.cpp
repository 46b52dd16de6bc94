// Kernel settings kept in the store: every setting under /proc/sys has the
// key of its path with "." for "/" (net.ipv4.tcp_syn_retries), set by the
// owner; sysctl_config writes the stored values, sysctl_cleanup drops them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

constexpr const char *SYSCTL_ROOT = "/proc/sys";
constexpr std::size_t SYSCTL_PATH_SIZE = 128;
constexpr int MAX_DEPTH = 8;

// relative: the path below /proc/sys ("" at the top), dirfd open on it.
void walk(int dirfd, const std::string &relative, int depth, int mode, sysctl_entry_fn cb) {
    DIR *dir = fdopendir(dirfd);
    if (!dir) {
        close(dirfd);
        return;
    }
    std::string dir_path = relative.empty() ? std::string(SYSCTL_ROOT) : std::string(SYSCTL_ROOT) + "/" + relative;
    std::string key_prefix = relative;
    for (char &c : key_prefix)
        if (c == '/') c = '.';
    if (!key_prefix.empty()) key_prefix += '.';

    while (struct dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        if (name[0] == '.') continue;
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= MAX_DEPTH) continue;
            int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (sub >= 0) walk(sub, relative.empty() ? name : relative + "/" + name, depth + 1, mode, cb);
        } else if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR)) {
            std::string key = key_prefix + name;
            cb(dir_path.c_str(), key.c_str(), name, mode);
        }
    }
    closedir(dir);
}

}  // namespace

void sysctl_apply(int mode, sysctl_entry_fn cb) {
    if (!cb) return;
    int fd = open(SYSCTL_ROOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walk(fd, "", 0, mode, cb);
}

void write_sysctl_value(const char *dir, const char *key, const char *file, int mode) {
    if (!dir || !key || !file || !d_exists(dir)) return;
    if (mode == 1) {
        if (nvram_exists(key)) nvram_unset(key);
        return;
    }
    const char *value = nvram_safe_get(key);
    if (!*value) return;
    // IPv6 forwarding is switched on by the firewall only, once its IPv6
    // ruleset is in force; switching it off is always fine.
    std::string_view k = key;
    if (k.rfind("net.ipv6.conf.", 0) == 0 && k.size() > 11 && k.substr(k.size() - 11) == ".forwarding" &&
        std::strcmp(value, "0") != 0)
        return;
    char path[SYSCTL_PATH_SIZE];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, file);
    // A cut path would name some other setting.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
    writeproc(path, value);
}

void start_sysctl_config(void) { sysctl_apply(0, write_sysctl_value); }
void start_sysctl_cleanup(void) { sysctl_apply(1, write_sysctl_value); }
