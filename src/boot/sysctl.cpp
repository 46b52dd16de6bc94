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
#include <vector>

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

namespace {

// The file of a stored key below dir: the key's words from i on, joined by
// "/", where a name holding dots of its own (the interface eth0.1) is taken
// as one word. cb is called for the first writable file found.
bool resolve_key(const std::string &dir, const std::string &key, const std::vector<std::string_view> &words,
                 std::size_t i, int depth, sysctl_entry_fn cb) {
    std::string name;
    for (std::size_t j = i; j < words.size(); ++j) {
        if (!name.empty()) name += '.';
        name += words[j];
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (j + 1 == words.size()) {
            if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) return false;
            cb(dir.c_str(), key.c_str(), name.c_str(), 0);
            return true;
        }
        if (S_ISDIR(st.st_mode) && depth < MAX_DEPTH && resolve_key(path, key, words, j + 1, depth + 1, cb)) return true;
    }
    return false;
}

}  // namespace

// The stored settings are found by walking the store, not /proc/sys: only
// keys whose first word names a directory of /proc/sys are looked up.
void sysctl_apply_stored(sysctl_entry_fn cb) {
    std::vector<std::string> tops;
    if (DIR *dir = opendir(SYSCTL_ROOT)) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.') tops.emplace_back(e->d_name);
        closedir(dir);
    }
    for (auto &[key, value] : nvram_pairs()) {
        if (value.empty()) continue;
        std::size_t dot = key.find('.');
        if (dot == std::string::npos || dot + 1 == key.size()) continue;
        std::string_view top(key.data(), dot);
        bool known = false;
        for (auto &t : tops) known = known || t == top;
        if (!known) continue;
        resolve_key(SYSCTL_ROOT, key, split_words(key, '.'), 0, 0, cb);
    }
}

void start_sysctl_config(void) { sysctl_apply_stored(write_sysctl_value); }
void start_sysctl_cleanup(void) { sysctl_apply(1, write_sysctl_value); }
