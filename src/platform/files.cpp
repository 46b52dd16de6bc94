// Generated files, written whole.

#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/shutils.h"

namespace {


// Writes, appends and reads files, creates directories, opens files with checks on what is found,
// looks up user ids and expands '*' patterns. Failures come back as a return value, and where
// errno carries the reason it is saved before clean-up calls such as close can change it, then set
// again; fail does this around its log line. The two functions that open with checks examine the
// descriptor after opening, not the path before, so the file checked is the file handed out.
// glob_paths relies on star_match to test each directory entry.
int fail(const char *what, const char *path, int err) {
    vx_logerror("service", "%s %s: %s", what, path, std::strerror(err));
    errno = err;
    return -1;
}

}  // namespace

// The temporary file is ".<base>.XXXXXX" beside the target; mkostemp creates
// it with O_CREAT|O_EXCL, which never follows a link planted at that name.
// rename() then replaces whatever is at the target (a link included) without
// following it. No fsync: the generated files live in /tmp (RAM) and are
// rebuilt at every boot, so durability across a power cut buys nothing.
int write_file(const char *path, std::string_view content, mode_t mode) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::string target(path);
    std::size_t slash = target.rfind('/');
    // The temporary file must share the target's directory because rename cannot cross file
    // systems. "/tmp/a" splits into "/tmp/" and "a"; a bare "a" gets "./".
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return fail("cannot write", path, EISDIR);
    if (slash == std::string::npos) dir += '/';

    std::string tmp = dir + "." + base + ".XXXXXX";
    // mkostemp writes the name it chose over the X's in tmp, so the rename and unlink below use
    // the real name.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot create a temporary file for", path, errno);

    int err = 0;
    // mkostemp creates the file with mode 0600, and fchmod, unlike a creation mode, is not cut
    // down by the umask.
    if (fchmod(fd, mode & 07777) != 0) err = errno;
    if (!err && !write_all(fd, content)) err = errno;
    // The descriptor is closed even after an error, but the first error is the one kept. A failed
    // close counts too, since a write error may surface only there, and it prevents the rename.
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path) != 0) err = errno;
    if (err) {
        unlink(tmp.c_str());
        return fail("cannot write", path, err);
    }
    return 0;
}

int append_file(const char *path, std::string_view content) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // With O_APPEND each write lands at the current end of the file, even when another process is
    // appending. The creation mode here is subject to the umask.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, MODE_FILE);
    if (fd < 0) return -1;
    int err = 0;
    if (!write_all(fd, content)) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

std::optional<std::string> read_file(const char *path) {
    if (!path) return std::nullopt;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    // Reading until read returns 0, not up to a size asked for beforehand, also works for files
    // that report size 0, as many under /proc do.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// Links in the leading components are followed (on the router /var is one);
// only the last component must be a real directory.
int mkdir_p(const char *path, mode_t mode) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();

    // Creates each prefix that ends at a slash or at the end of the text: "/a/b" gives "/a", then
    // "/a/b". Starting at 1 keeps p[i - 1] in range and passes over the root.
    for (std::size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/') continue;
        if (p[i - 1] == '/') continue;  // a run of slashes
        std::string part = p.substr(0, i);
        // EEXIST is accepted whatever is there, and an existing directory keeps its mode. A plain
        // file in the middle makes the next mkdir fail; one at the end is caught by the lstat
        // below.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }

    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

bool is_single_line(std::string_view value) {
    // The length 3 is needed because the set begins with a NUL: without it the view would be empty
    // and match nothing.
    return value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

int open_lock_file(const char *path) {
    // Another process may fill the name again between the removal and the next open, so the
    // attempt is repeated, but at most three times.
    for (int tries = 0; tries < 3; ++tries) {
        // O_NONBLOCK: a FIFO planted at the name must not hang the open.
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) {
            // A link gives ELOOP, a socket ENXIO and a directory EISDIR. unlink fails on a
            // directory, so rmdir follows, which removes only an empty one.
            if (errno == ELOOP || errno == ENXIO || errno == EISDIR) {
                if (unlink(path) != 0) rmdir(path);
                continue;
            }
            return -1;
        }
        struct stat st;
        // A FIFO opens without error in read-write mode, so it is this test that catches it.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return fd;
        close(fd);
        unlink(path);
    }
    errno = EEXIST;
    return -1;
}

int open_trusted_file(const char *path, int checks) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The mask 022 covers write permission for group and others: mode 0644 passes, 0664 does not.
    bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                   (!(checks & TRUSTED_ROOT_WRITES_ONLY) || (st.st_mode & 022) == 0);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and
    // written back without O_NONBLOCK.
    int flags = trusted ? fcntl(fd, F_GETFL) : -1;
    if (!trusted || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool passwd_user_ids(const char *user, uid_t *uid, gid_t *gid) {
    if (!user || !*user) return false;
    auto text = read_file("/etc/passwd");
    if (!text) return false;
    // These views and those cut from them point into text, which must stay alive and unchanged
    // throughout the loop.
    std::string_view rest = *text, name = user;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // name:password:uid:gid:...
        std::string_view f[4];
        std::size_t n = 0;
        // A field counts only when a colon follows it, so a line that ends right after the gid is
        // skipped.
        for (std::size_t at = 0; n < 4; ++n) {
            std::size_t colon = line.find(':', at);
            if (colon == std::string_view::npos) break;
            f[n] = line.substr(at, colon - at);
            at = colon + 1;
        }
        if (n < 4 || f[0] != name) continue;
        auto number = [](std::string_view s, unsigned long &v) {
            if (s.empty() || s.size() > 10) return false;
            v = 0;
            for (char c : s) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + static_cast<unsigned long>(c - '0');
            }
            return v <= 0xffffffffUL;
        };
        unsigned long u, g;
        // A line with a malformed id is passed over, so a later line for the same name can still
        // match; *uid and *gid are written only once both numbers are good.
        if (!number(f[2], u) || !number(f[3], g)) continue;
        *uid = static_cast<uid_t>(u);
        *gid = static_cast<gid_t>(g);
        return true;
    }
    return false;
}

namespace {
// '*' against any run of characters; every other character stands for itself.
bool star_match(std::string_view pat, std::string_view name) {
    std::size_t star = pat.find('*');
    if (star == std::string_view::npos) return pat == name;
    // A name shorter than the text before the star fails here, which keeps the remove_prefix below
    // in range.
    if (name.substr(0, star) != pat.substr(0, star)) return false;
    pat.remove_prefix(star + 1);
    name.remove_prefix(star);
    // The star takes 0, 1, 2 ... characters in turn. i may equal the size so that it can take
    // everything: "a*" against "abc" matches only at i = 2, with both rests empty.
    for (std::size_t i = 0; i <= name.size(); ++i)
        if (star_match(pat, name.substr(i))) return true;
    return false;
}
}  // namespace

std::vector<std::string> glob_paths(std::string_view pattern) {
    std::vector<std::string> found = {pattern.starts_with('/') ? "" : "."};
    bool relative = !pattern.starts_with('/');
    while (!pattern.empty() && !found.empty()) {
        while (pattern.starts_with('/')) pattern.remove_prefix(1);
        if (pattern.empty()) break;
        std::size_t slash = pattern.find('/');
        std::string_view comp = pattern.substr(0, slash);
        pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
        // Trailing slashes add no component: in "/a/b/" the last one is b.
        bool last = pattern.find_first_not_of('/') == std::string_view::npos;
        std::vector<std::string> next;
        for (const std::string &dir : found) {
            if (comp.find('*') == std::string_view::npos) {
                std::string path = dir + "/" + std::string(comp);
                struct stat st;
                // lstat lets a dangling link count as an existing last component. Earlier
                // components must lead to a directory, through a link if need be.
                if (last ? lstat(path.c_str(), &st) == 0 : stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    next.push_back(path);
                continue;
            }
            DIR *d = opendir(dir.empty() ? "/" : dir.c_str());
            if (!d) continue;
            while (const dirent *e = readdir(d)) {
                std::string_view name = e->d_name;
                // This also keeps "." and ".." out of the matches of a plain "*".
                if (name.starts_with('.') && !comp.starts_with('.')) continue;
                if (!star_match(comp, name)) continue;
                std::string path = dir + "/" + std::string(name);
                struct stat st;
                if (!last && (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) continue;
                next.push_back(path);
            }
            closedir(d);
        }
        found.swap(next);
    }
    if (relative)
        for (std::string &p : found) p.erase(0, 2);  // "./"
    return found;
}
