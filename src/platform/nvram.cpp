// The configuration store.
//
// Live store
// ----------
// An LMDB environment in NVRAM_LIVE_DIR (mode 0700, files 0600: the store
// holds passwords and keys). Three named databases:
//   "keys"    the configuration: key -> value (texts without NUL)
//   "states"  the recorded key states of nvram_states / nvram_state_change,
//             kept apart so that they never show up among the keys
//   "meta"    "image_loaded" once the persistent image has been imported
// The directory is refused when it is a symbolic link or not owned by us.
// The environment and database handles stay open for the life of the
// process; reads reuse one read transaction (mdb_txn_reset / mdb_txn_renew).
// After a fork the child drops the inherited handles (LMDB handles must not
// cross a fork) and opens its own on its next call.
//
// First use imports the persistent image NVRAM_IMAGE_PATH: the import and
// the "image_loaded" marker are written in one write transaction, and LMDB
// serialises writers, so of many processes starting at once exactly one
// imports and the others see its result.
//
// Image format (NVRAM_IMAGE_PATH, nvram_export_file, nvram_import_file)
// ------------
// All integers little-endian.
//   offset  size  content
//        0     8  magic "\x89NVRAM\r\n"
//        8     4  format version, 1
//       12     4  number of records
//       16     8  payload length in bytes
//       24     4  CRC-32 (IEEE 802.3, as zlib's crc32) of the payload
//       28     4  CRC-32 of bytes 0-27 (the header itself)
//       32     -  payload: records "key=value\0" sorted by key; the first "="
//                 ends the key; a value holds any byte but NUL
// A damaged image is reported on standard error and in the log with the file
// name and what is wrong, and moved aside as nvram.img.damaged-<date>-<time>,
// which nothing ever removes. The previous generation (nvram.img.prev, the
// image before the last commit) is then loaded when it is sound; without one,
// a damaged header, a bad magic, an unknown version or a payload checksum
// mismatch load nothing, and a truncated payload loads the complete records
// before the cut (a record counts only with its terminating NUL).
//
// A live store whose data file is cut short (reading its pages would raise
// SIGBUS) or that LMDB finds damaged is moved aside (data.mdb.damaged) and
// built again from the image, with a log line. When the live directory
// cannot be written (a read-only /tmp) the store is opened for reading only.
//
// Recorded states
// ---------------
// Record key: "L:" + the list (words joined by single spaces) for
// nvram_states, "K:" + key for nvram_state_change; texts too long for an LMDB
// key are replaced by a hash, and since the record starts with the list
// itself a hash collision reads as "changed", never as "unchanged".
// Record: "<len>:<list>" then, per listed key in order, "-" when unset or
// "=<len>:<value>" when set. So an unset key and an empty value differ, and
// values holding spaces cannot make two different states look alike.
//
// Commit
// ------
// Under an exclusive flock of the image directory: snapshot in one read
// transaction, write a temporary file in the same directory (mkstemp, 0600),
// fsync, rename over the image, fsync the directory. Before the rename a
// sound old image becomes nvram.img.prev (a hard link). A kill or crash at any
// moment leaves the old image or the new one; temporary files left by a
// killed commit (".nvram.img.tmp-" and six characters, regular files of ours;
// nothing else in the directory) are removed by the next one.

#include "platform/nvram.h"

#include <dirent.h>
#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/shutils.h"

namespace {

constexpr std::size_t kMapSize = std::size_t{256} << 20;  // sparse; the limit of the store
constexpr std::size_t kMaxValue = std::size_t{64} << 20;  // one value; far beyond any setting
constexpr unsigned kMaxReaders = 1024;                   // processes reading at once
constexpr const char kMagic[8] = {'\x89', 'N', 'V', 'R', 'A', 'M', '\r', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 32;
constexpr const char *kLoadedMarker = "image_loaded";

// ---- Small helpers ----------------------------------------------------------

void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "nvram: %s\n", line);
}


std::uint32_t crc32(std::string_view data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_le(std::string &out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(std::string_view in, std::size_t off, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[off + i])} << (8 * i);
    return v;
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::vector<std::string_view> words_of(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && list[i] == ' ') ++i;
        std::size_t start = i;
        while (i < list.size() && list[i] != ' ') ++i;
        if (i > start) out.push_back(list.substr(start, i - start));
    }
    return out;
}


// The whole content of a file descriptor.
// The whole content of a file descriptor; false with errno EFBIG when it
// holds more than limit bytes.
bool read_all(int fd, std::string &out, std::size_t limit = SIZE_MAX) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (static_cast<std::size_t>(n) > limit - out.size()) {
            errno = EFBIG;
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Writes a file whole: a temporary file beside it (created exclusively, so
// nothing planted there is followed), then renamed over the target (which
// replaces a symbolic link at the target instead of following it).
// With `durable`, the data and the directory entry are synced.
// On failure the old file is left in place; `err` says what went wrong.
// The temporary files of write_whole: ".<name>.tmp-" and six characters,
// beside the target. Nothing else is ever removed as one of ours.
std::string temp_prefix(std::string_view base) { return "." + std::string(base) + ".tmp-"; }

bool write_whole(const std::string &path, std::string_view data, mode_t mode, bool durable, std::string &err) {
    std::size_t slash = path.rfind('/');
    std::string dir_part = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string tmp = dir_part + temp_prefix(slash == std::string::npos ? path : path.substr(slash + 1)) + "XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        err = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, data) && (!durable || fsync(fd) == 0);
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        err = "cannot write " + path + ": " + std::strerror(saved);
        return false;
    }
    if (durable) {
        std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            ::close(dfd);
        }
    }
    return true;
}

// ---- Keys -------------------------------------------------------------------

std::size_t g_max_key = 511;  // LMDB's limit, refined once the environment is open

bool valid_key(std::string_view key) {
    return !key.empty() && key.size() <= g_max_key && key.find_first_of(std::string_view("=\n\0", 3)) == std::string_view::npos;
}

bool valid_key(const char *key) { return key && valid_key(std::string_view(key)); }

// ---- The environment --------------------------------------------------------

struct Store {
    MDB_env *env = nullptr;
    MDB_dbi keys = 0, states = 0, meta = 0;
    MDB_txn *rtxn = nullptr;  // the process's read transaction, reset between reads
    pid_t pid = 0;
    bool readonly = false;    // opened for reading only: the live directory cannot be written
};

Store g;
bool g_forked = false;       // set in a child after fork: the handles are the parent's
bool g_atfork_done = false;
bool g_open_reported = false;

void mark_forked() {
    if (g.env) g_forked = true;
}

// Forget handles inherited over fork without closing them: closing would
// release the parent's reader slots and locks.
void forget_inherited() {
    g = Store{};
    g_forked = false;
}

std::string mdb_message(int rc) { return mdb_strerror(rc); }

int begin_txn(MDB_txn **txn, unsigned flags) {
    int rc = mdb_txn_begin(g.env, nullptr, flags, txn);
    if (rc == MDB_MAP_RESIZED) {
        mdb_env_set_mapsize(g.env, 0);
        rc = mdb_txn_begin(g.env, nullptr, flags, txn);
    }
    if (rc == MDB_READERS_FULL) {
        int dead = 0;
        mdb_reader_check(g.env, &dead);
        rc = mdb_txn_begin(g.env, nullptr, flags, txn);
    }
    return rc;
}

struct ImageRead {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string problem;  // empty when the image is sound
    bool damaged = false;
};

ImageRead parse_image(std::string_view data);

// Checks (and creates) the live directory; false with a message when it
// cannot be used.
bool prepare_live_dir(std::string &err) {
    const char *dir = NVRAM_LIVE_DIR;
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        err = std::string("cannot create ") + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::lstat(dir, &st) != 0) {
        err = std::string("cannot examine ") + dir + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        err = std::string(dir) + " is a symbolic link, refusing to use it";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = std::string(dir) + " is not a directory, refusing to use it";
        return false;
    }
    if (st.st_uid != geteuid()) {
        err = std::string(dir) + " is owned by user " + std::to_string(st.st_uid) + ", refusing to use it";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir, 0700) != 0) {
        err = std::string("cannot restrict ") + dir + ": " + std::strerror(errno);
        return false;
    }
    for (const char *name : {"data.mdb", "lock.mdb"}) {
        std::string file = std::string(dir) + "/" + name;
        if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            err = file + " is not a regular file, refusing to use it";
            return false;
        }
    }
    return true;
}

int put_pair(MDB_txn *txn, std::string_view key, std::string_view value) {
    if (value.size() > kMaxValue) return MDB_BAD_VALSIZE;
    MDB_val k{key.size(), const_cast<char *>(key.data())}, v{value.size(), const_cast<char *>(value.data())};
    return mdb_put(txn, g.keys, &k, &v, 0);
}

// The whole file at path; false with errno set when it cannot be read
// (ENOENT: there is none).
bool read_file_at(const std::string &path, std::string &data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = read_all(fd, data);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

std::string previous_image_path() { return std::string(NVRAM_IMAGE_PATH) + ".prev"; }

// Moves a damaged image out of the way under a name of its own, which no
// commit ever removes: "nvram.img.damaged-<date>-<time>" (and "-<n>" when
// that name is taken). The name, or "" when it could not be moved.
std::string set_damaged_image_aside() {
    char stamp[32] = "unknown";
    std::time_t now = std::time(nullptr);
    struct tm tm;
    if (gmtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string base = std::string(NVRAM_IMAGE_PATH) + ".damaged-" + stamp;
    for (int n = 0; n < 100; ++n) {
        std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
        // link + unlink: an older damaged image of the same name is never replaced.
        if (::link(NVRAM_IMAGE_PATH, aside.c_str()) == 0) {
            ::unlink(NVRAM_IMAGE_PATH);
            return aside;
        }
        if (errno == EEXIST) continue;
        struct stat st;
        if (::lstat(aside.c_str(), &st) != 0 && ::rename(NVRAM_IMAGE_PATH, aside.c_str()) == 0) return aside;
        return "";
    }
    return "";
}

std::string without_suffix(std::string text, std::string_view suffix) {
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        text.resize(text.size() - suffix.size());
    return text;
}

void report_load(const std::string &line) {
    complain("%s", line.c_str());
    vx_logerror("nvram", "%s", line.c_str());
}

// What the first use loads: the persistent image; when it is damaged or
// cannot be read, it is set aside and the previous generation (the image
// before the last commit) is loaded instead, when that one is sound; without
// one, the intact records of the damaged image.
std::vector<std::pair<std::string, std::string>> image_to_load() {
    std::string data;
    bool present = read_file_at(NVRAM_IMAGE_PATH, data);
    int read_err = present ? 0 : errno;
    ImageRead img;
    std::string problem;
    if (present) {
        img = parse_image(data);
        if (!img.damaged) return std::move(img.pairs);
        problem = img.problem;
    } else if (read_err != ENOENT) {
        problem = std::string("cannot read: ") + std::strerror(read_err) + ", nothing loaded";
    }

    std::string aside;
    if (!problem.empty()) aside = set_damaged_image_aside();
    std::string prev_path = previous_image_path();
    std::string prev_data;
    ImageRead prev;
    bool prev_sound = read_file_at(prev_path, prev_data) && !(prev = parse_image(prev_data)).damaged;

    std::string line = std::string(NVRAM_IMAGE_PATH) + ": ";
    if (problem.empty()) {
        if (!prev_sound) return {};  // no image yet
        line += "missing";
    } else {
        line += prev_sound ? without_suffix(problem, ", nothing loaded") : problem;
        line += aside.empty() ? "; it could not be set aside" : "; kept as " + aside;
    }
    if (prev_sound) {
        line += "; loaded the previous generation " + prev_path + " (" + std::to_string(prev.pairs.size()) + " keys)";
        report_load(line);
        return std::move(prev.pairs);
    }
    report_load(line);
    return std::move(img.pairs);
}

// Imports the persistent image into the keys database, inside txn. False
// when the transaction failed (and must be aborted).
bool import_image_locked(MDB_txn *txn) {
    for (auto &[k, v] : image_to_load()) {
        int rc = put_pair(txn, k, v);
        if (rc == MDB_BAD_VALSIZE) {
            complain("%s: the value of %s is too big, skipped", NVRAM_IMAGE_PATH, k.c_str());
        } else if (rc != 0) {
            complain("%s: %s, nothing loaded", NVRAM_IMAGE_PATH, mdb_message(rc).c_str());
            return false;
        }
    }
    return true;
}

int open_dbis(MDB_txn *txn, unsigned flags) {
    int rc = mdb_dbi_open(txn, "keys", flags, &g.keys);
    if (rc == 0) rc = mdb_dbi_open(txn, "states", flags, &g.states);
    if (rc == 0) rc = mdb_dbi_open(txn, "meta", flags, &g.meta);
    return rc;
}

bool marker_present(MDB_txn *txn) {
    MDB_val k{std::strlen(kLoadedMarker), const_cast<char *>(kLoadedMarker)}, v;
    return mdb_get(txn, g.meta, &k, &v) == 0;
}

void close_env() {
    if (g.env) mdb_env_close(g.env);
    g = Store{};
}

int create_env(unsigned flags) {
    int rc = mdb_env_create(&g.env);
    if (rc != 0) {
        g.env = nullptr;
        return rc;
    }
    mdb_env_set_maxdbs(g.env, 4);
    mdb_env_set_mapsize(g.env, kMapSize);
    mdb_env_set_maxreaders(g.env, kMaxReaders);
    rc = mdb_env_open(g.env, NVRAM_LIVE_DIR, flags, 0600);
    if (rc != 0) close_env();
    return rc;
}

const std::string &live_data_path() {
    static const std::string path = std::string(NVRAM_LIVE_DIR) + "/data.mdb";
    return path;
}

enum class EnvOpen { ok, failed, damaged };

// Opens the environment, for reading only when the live directory cannot
// be written (a read-only or full /tmp). A data file that is cut short is
// reported as damaged before anything touches its pages (reading a page
// beyond the end of a mapped file raises SIGBUS): LMDB reads the two header
// pages with pread and finds a file shorter than those invalid; the pages
// the header counts are checked against the file's size here. (The size is
// taken only after the open: LMDB's open waits while the first process
// creates the file.)
EnvOpen open_env(std::string &err, std::string &damage) {
    struct stat st;
    // The live store is per boot (it sits in RAM): durability comes from
    // nvram_commit, so the per-transaction syncs are skipped.
    int rc = create_env(MDB_NOTLS | MDB_NOSYNC);
    if (rc == EROFS || rc == EACCES) {
        rc = create_env(MDB_NOTLS | MDB_RDONLY);
        if (rc == 0) g.readonly = true;
    }
    if (rc == MDB_INVALID || rc == MDB_CORRUPTED || rc == MDB_VERSION_MISMATCH || rc == MDB_PAGE_NOTFOUND) {
        damage = mdb_message(rc);
        return EnvOpen::damaged;
    }
    if (rc != 0) {
        err = std::string("cannot open the store in ") + NVRAM_LIVE_DIR + ": " + mdb_message(rc);
        return EnvOpen::failed;
    }
    MDB_envinfo info;
    MDB_stat mst;
    if (mdb_env_info(g.env, &info) == 0 && mdb_env_stat(g.env, &mst) == 0 &&
        ::stat(live_data_path().c_str(), &st) == 0) {
        auto needed = static_cast<unsigned long long>(info.me_last_pgno + 1) * mst.ms_psize;
        if (static_cast<unsigned long long>(st.st_size) < needed) {
            damage = std::to_string(st.st_size) + " bytes where its pages need " + std::to_string(needed);
            close_env();
            return EnvOpen::damaged;
        }
    }
    return EnvOpen::ok;
}

// A damaged live store is moved aside (data.mdb.damaged) with its lock file
// removed, so that the next open builds it again from the persistent image.
// Under a lock of the live directory, and only when it is still damaged:
// of several processes that find it so, one rebuilds.
bool rebuild_live_store(const std::string &damage, std::string &err) {
    int dfd = ::open(NVRAM_LIVE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dfd < 0) {
        err = std::string("cannot open ") + NVRAM_LIVE_DIR + ": " + std::strerror(errno);
        return false;
    }
    while (flock(dfd, LOCK_EX) != 0 && errno == EINTR) {}
    std::string again_err, again;
    EnvOpen now = open_env(again_err, again);
    close_env();
    bool ok = true;
    if (now == EnvOpen::damaged) {
        std::string line = live_data_path() + " is damaged (" + damage + "); rebuilt from " + NVRAM_IMAGE_PATH +
                           " (keys set since the last commit are lost)";
        if (renameat(dfd, "data.mdb", dfd, "data.mdb.damaged") != 0 && unlinkat(dfd, "data.mdb", 0) != 0) {
            err = live_data_path() + " is damaged (" + damage + ") and cannot be removed: " + std::strerror(errno);
            ok = false;
        } else {
            unlinkat(dfd, "lock.mdb", 0);
            report_load(line);
        }
    }
    ::close(dfd);
    return ok;
}

bool open_store_now(std::string &err) {
    if (!prepare_live_dir(err)) return false;
    std::string damage;
    EnvOpen opened = open_env(err, damage);
    if (opened == EnvOpen::damaged) {
        close_env();
        if (!rebuild_live_store(damage, err)) return false;
        opened = open_env(err, damage);
        if (opened == EnvOpen::damaged) {
            close_env();
            err = live_data_path() + " is still damaged after a rebuild: " + damage;
            return false;
        }
    }
    if (opened != EnvOpen::ok) return false;
    auto fail = [&](const std::string &what, int code) {
        err = what + ": " + mdb_message(code);
        close_env();
        return false;
    };
    int rc = 0;
    int dead = 0;
    mdb_reader_check(g.env, &dead);
    g_max_key = static_cast<std::size_t>(mdb_env_get_maxkeysize(g.env));

    // Usual case: the store is set up already; no writer lock needed.
    MDB_txn *txn = nullptr;
    rc = begin_txn(&txn, MDB_RDONLY);
    if (rc != 0) return fail("cannot read the store", rc);
    bool ready = open_dbis(txn, 0) == 0 && marker_present(txn);
    if (ready) {
        rc = mdb_txn_commit(txn);  // keeps the database handles
        if (rc != 0) return fail("cannot read the store", rc);
    } else {
        mdb_txn_abort(txn);
        if (g.readonly) {
            err = std::string("the store in ") + NVRAM_LIVE_DIR + " was never loaded and cannot be written";
            close_env();
            return false;
        }
        // First use: import the image and mark it done in one write
        // transaction. Should the import fail, the store starts empty (and
        // marked, so that no other process tries again).
        for (bool import = true;; import = false) {
            rc = begin_txn(&txn, 0);
            if (rc != 0) return fail("cannot write the store", rc);
            rc = open_dbis(txn, MDB_CREATE);
            if (rc != 0) {
                mdb_txn_abort(txn);
                return fail("cannot create the store's databases", rc);
            }
            if (!marker_present(txn)) {
                if (import && !import_image_locked(txn)) {
                    mdb_txn_abort(txn);
                    continue;
                }
                MDB_val k{std::strlen(kLoadedMarker), const_cast<char *>(kLoadedMarker)};
                MDB_val v{std::strlen(NVRAM_IMAGE_PATH), const_cast<char *>(NVRAM_IMAGE_PATH)};
                rc = mdb_put(txn, g.meta, &k, &v, 0);
                if (rc != 0) {
                    mdb_txn_abort(txn);
                    return fail("cannot set up the store", rc);
                }
            }
            rc = mdb_txn_commit(txn);
            if (rc != 0) return fail("cannot set up the store", rc);
            break;
        }
    }
    g.pid = getpid();
    return true;
}

void (*g_unreadable_handler)(void) = nullptr;

bool ensure_open() {
    if (g.env && !g_forked) return true;
    if (g_forked) forget_inherited();
    if (!g_atfork_done) {
        pthread_atfork(nullptr, nullptr, mark_forked);
        g_atfork_done = true;
    }
    std::string err;
    if (open_store_now(err)) {
        g_open_reported = false;
        return true;
    }
    if (!g_open_reported) complain("%s", err.c_str());
    g_open_reported = true;
    if (auto handler = g_unreadable_handler) {
        g_unreadable_handler = nullptr;
        handler();
    }
    return false;
}

// The process's read transaction, renewed; null with a message on failure.
MDB_txn *read_txn() {
    if (!ensure_open()) return nullptr;
    if (g.rtxn) {
        if (mdb_txn_renew(g.rtxn) == 0) return g.rtxn;
        mdb_txn_abort(g.rtxn);
        g.rtxn = nullptr;
    }
    int rc = begin_txn(&g.rtxn, MDB_RDONLY);
    if (rc != 0) {
        g.rtxn = nullptr;
        complain("cannot read the store: %s", mdb_message(rc).c_str());
        return nullptr;
    }
    return g.rtxn;
}

void end_read() {
    if (g.rtxn) mdb_txn_reset(g.rtxn);
}

// ---- Returned texts ---------------------------------------------------------
// Every text handed out stays valid until the process ends. The copy of a
// key's value is reused while the value is unchanged; when it changes a new
// copy is made and the old one is kept.

struct SvHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Never destroyed, so that texts stay valid in exit handlers too.
std::deque<std::string> &text_arena() {
    static auto *arena = new std::deque<std::string>;
    return *arena;
}

std::unordered_map<std::string, const std::string *, SvHash, std::equal_to<>> &text_cache() {
    static auto *cache = new std::unordered_map<std::string, const std::string *, SvHash, std::equal_to<>>;
    return *cache;
}

const char *keep_text(std::string_view key, std::string_view value) {
    auto &cache = text_cache();
    auto it = cache.find(key);
    if (it != cache.end() && *it->second == value) return it->second->c_str();
    const std::string *copy = &text_arena().emplace_back(value);
    if (it != cache.end())
        it->second = copy;
    else
        cache.emplace(std::string(key), copy);
    return copy->c_str();
}

// The read trace: when VX_NVRAM_TRACE names a file, every key read is
// appended to it, a line a read (the injection sweep learns from it which
// keys an operation reads). Unset, it costs one getenv per process.
void trace_read(std::string_view key) {
    static const char *path = std::getenv("VX_NVRAM_TRACE");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string line(key);
    line += '\n';
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

// The value of key, or nullopt; read in the process's read transaction.
std::optional<std::string> read_value(std::string_view key) {
    if (!valid_key(key)) return std::nullopt;
    trace_read(key);
    MDB_txn *txn = read_txn();
    if (!txn) return std::nullopt;
    MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
    std::optional<std::string> out;
    if (mdb_get(txn, g.keys, &k, &v) == 0) out.emplace(static_cast<const char *>(v.mv_data), v.mv_size);
    end_read();
    return out;
}

const char *get_kept(std::string_view key) {
    if (!valid_key(key)) return nullptr;
    trace_read(key);
    MDB_txn *txn = read_txn();
    if (!txn) return nullptr;
    MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
    const char *out = nullptr;
    if (mdb_get(txn, g.keys, &k, &v) == 0)
        out = keep_text(key, std::string_view(static_cast<const char *>(v.mv_data), v.mv_size));
    end_read();
    return out;
}

int to_int(const char *value) {
    if (!value) return 0;
    char *end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (end == value) return 0;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// ---- Writing ----------------------------------------------------------------

// Runs body(txn) in one write transaction and commits; -1 with a message when
// the store cannot be written. body returns an LMDB code (0 for success).
template <class Body>
int write_txn(const char *what, Body body) {
    if (!ensure_open()) return -1;
    MDB_txn *txn = nullptr;
    int rc = begin_txn(&txn, 0);
    if (rc != 0) {
        complain("%s: cannot write the store: %s", what, mdb_message(rc).c_str());
        return -1;
    }
    rc = body(txn);
    if (rc != 0) {
        mdb_txn_abort(txn);
        complain("%s: %s", what, mdb_message(rc).c_str());
        return -1;
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) {
        complain("%s: cannot write the store: %s", what, mdb_message(rc).c_str());
        return -1;
    }
    return 0;
}

int set_value(std::string_view key, std::string_view value) {
    if (!valid_key(key)) {
        errno = EINVAL;
        return -1;
    }
    if (value.size() > kMaxValue) {
        complain("set: %.*s: a value of %zu bytes is more than the store takes (%zu)", static_cast<int>(key.size()),
                 key.data(), value.size(), kMaxValue);
        errno = EFBIG;
        return -1;
    }
    return write_txn("set", [&](MDB_txn *txn) {
        MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
        if (mdb_get(txn, g.keys, &k, &v) == 0 &&
            std::string_view(static_cast<const char *>(v.mv_data), v.mv_size) == value)
            return 0;  // unchanged: nothing to write
        return put_pair(txn, key, value);
    });
}

int unset_value(const char *key) {
    if (!valid_key(key)) {
        errno = EINVAL;
        return -1;
    }
    return write_txn("unset", [&](MDB_txn *txn) {
        MDB_val k{std::strlen(key), const_cast<char *>(key)};
        int rc = mdb_del(txn, g.keys, &k, nullptr);
        return rc == MDB_NOTFOUND ? 0 : rc;
    });
}

// ---- Image ------------------------------------------------------------------

std::string build_image(const std::vector<std::pair<std::string_view, std::string_view>> &pairs) {
    std::string payload;
    for (auto &[k, v] : pairs) {
        payload.append(k);
        payload.push_back('=');
        payload.append(v);
        payload.push_back('\0');
    }
    std::string image(kMagic, sizeof kMagic);
    put_le(image, kVersion, 4);
    put_le(image, pairs.size(), 4);
    put_le(image, payload.size(), 8);
    put_le(image, crc32(payload), 4);
    put_le(image, crc32(image), 4);
    image += payload;
    return image;
}

// The image of the whole store, taken in one read transaction.
std::optional<std::string> snapshot_image() {
    MDB_txn *txn = read_txn();
    if (!txn) return std::nullopt;
    MDB_cursor *cur = nullptr;
    int rc = mdb_cursor_open(txn, g.keys, &cur);
    if (rc != 0) {
        end_read();
        complain("cannot read the store: %s", mdb_message(rc).c_str());
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    MDB_val k, v;
    for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
        pairs.emplace_back(std::string_view(static_cast<const char *>(k.mv_data), k.mv_size),
                           std::string_view(static_cast<const char *>(v.mv_data), v.mv_size));
    std::string image = build_image(pairs);  // the views point into the map: build before the reset
    mdb_cursor_close(cur);
    end_read();
    if (rc != MDB_NOTFOUND) {
        complain("cannot read the store: %s", mdb_message(rc).c_str());
        return std::nullopt;
    }
    return image;
}

bool magic_at_start(std::string_view data) {
    return data.size() >= sizeof kMagic && data.substr(0, sizeof kMagic) == std::string_view(kMagic, sizeof kMagic);
}

// Splits complete records off the payload; bad records are skipped and noted.
void parse_records(std::string_view payload, ImageRead &img, std::string &notes) {
    std::size_t pos = 0, bad = 0;
    while (pos < payload.size()) {
        std::size_t end = payload.find('\0', pos);
        if (end == std::string_view::npos) break;  // a cut record: never loaded
        std::string_view rec = payload.substr(pos, end - pos);
        std::size_t eq = rec.find('=');
        if (eq == std::string_view::npos || !valid_key(rec.substr(0, eq)))
            ++bad;
        else
            img.pairs.emplace_back(std::string(rec.substr(0, eq)), std::string(rec.substr(eq + 1)));
        pos = end + 1;
    }
    if (bad) notes += ", " + std::to_string(bad) + " malformed records skipped";
}

ImageRead parse_image(std::string_view data) {
    ImageRead img;
    auto fail = [&](const std::string &why) {
        img.problem = why + ", nothing loaded";
        img.damaged = true;
        return img;
    };
    if (data.empty()) return fail("empty file");
    if (!magic_at_start(data)) {
        if (data.size() < sizeof kMagic && std::string_view(kMagic, data.size()) == data)
            return fail("truncated header (" + std::to_string(data.size()) + " bytes)");
        return fail("not a configuration image (bad magic)");
    }
    if (data.size() < kHeaderSize) return fail("truncated header (" + std::to_string(data.size()) + " bytes)");
    std::string_view header = data.substr(0, kHeaderSize);
    if (get_le(header, 28, 4) != crc32(header.substr(0, 28))) return fail("damaged header (checksum mismatch)");
    std::uint64_t version = get_le(header, 8, 4);
    if (version != kVersion) return fail("unsupported format version " + std::to_string(version));
    std::uint64_t count = get_le(header, 12, 4);
    std::uint64_t length = get_le(header, 16, 8);
    std::uint32_t crc = static_cast<std::uint32_t>(get_le(header, 24, 4));
    std::string_view rest = data.substr(kHeaderSize);
    std::string notes;
    if (rest.size() < length) {
        parse_records(rest, img, notes);
        img.damaged = true;
        img.problem = "truncated (" + std::to_string(rest.size()) + " of " + std::to_string(length) +
                      " payload bytes), loaded the " + std::to_string(img.pairs.size()) + " complete records of " +
                      std::to_string(count) + notes;
        return img;
    }
    std::string_view payload = rest.substr(0, length);
    if (crc32(payload) != crc) return fail("damaged payload (checksum mismatch)");
    parse_records(payload, img, notes);
    if (!payload.empty() && payload.back() != '\0') notes += ", an unterminated last record skipped";
    if (img.pairs.size() != count)
        notes += ", " + std::to_string(img.pairs.size()) + " records found where " + std::to_string(count) +
                 " were announced";
    if (rest.size() > length) notes += ", " + std::to_string(rest.size() - length) + " trailing bytes ignored";
    if (!notes.empty()) {
        img.damaged = true;
        img.problem = "damaged image: loaded " + std::to_string(img.pairs.size()) + " records" + notes;
    }
    return img;
}

// The escaped text form (nvram export --text): a first line of its own,
// then one "key=value" line a key, the value with backslash escapes, so
// that every value (line breaks, control bytes, backslashes) comes back
// exactly.
constexpr std::string_view kEscapedMarker = "#nvram-text escaped";

std::string escape_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
                int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
                if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// "key=value" lines; blank lines and lines starting with '#' are skipped.
// Under the escaped form's first line, values are unescaped. Every line
// refused is reported with its number and counted.
ImageRead parse_text(std::string_view data, const char *name, int &refused) {
    ImageRead img;
    std::size_t pos = 0;
    int line_no = 0;
    bool escaped = data.substr(0, data.find('\n')) == kEscapedMarker;
    while (pos < data.size()) {
        std::size_t nl = data.find('\n', pos);
        if (nl == std::string_view::npos) nl = data.size();
        std::string_view line = data.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            complain("%s: line %d: no \"=\", skipped", name, line_no);
            ++refused;
            continue;
        }
        if (!valid_key(line.substr(0, eq)) || line.find('\0') != std::string_view::npos) {
            complain("%s: line %d: bad key or NUL byte, skipped", name, line_no);
            ++refused;
            continue;
        }
        std::string value(line.substr(eq + 1));
        if (escaped) {
            auto plain = unescape_value(value);
            if (!plain) {
                complain("%s: line %d: bad escape in the value, skipped", name, line_no);
                ++refused;
                continue;
            }
            value = std::move(*plain);
        }
        img.pairs.emplace_back(std::string(line.substr(0, eq)), std::move(value));
    }
    return img;
}

// ---- Recorded states ----------------------------------------------------------

std::string state_key(char kind, std::string_view text) {
    std::string key{kind, ':'};
    if (key.size() + text.size() <= g_max_key) return key.append(text);
    char hashed[64];
    std::snprintf(hashed, sizeof hashed, "#%c:%016llx:%zu", kind, static_cast<unsigned long long>(fnv1a(text)),
                  text.size());
    return hashed;
}

std::string state_record(MDB_txn *txn, std::string_view list, const std::vector<std::string_view> &keys) {
    std::string rec = std::to_string(list.size());
    rec.push_back(':');
    rec.append(list);
    for (auto key : keys) {
        MDB_val k{key.size(), const_cast<char *>(key.data())}, v;
        if (valid_key(key)) trace_read(key);
        if (valid_key(key) && mdb_get(txn, g.keys, &k, &v) == 0) {
            rec.push_back('=');
            rec.append(std::to_string(v.mv_size));
            rec.push_back(':');
            rec.append(static_cast<const char *>(v.mv_data), v.mv_size);
        } else {
            rec.push_back('-');
        }
    }
    return rec;
}

// Compares the keys' values with the record under skey and records them, in
// one write transaction. 1 when they differ or nothing was recorded (and on
// failure, so that a caller errs on the side of acting), 0 otherwise.
int check_and_record(const char *what, char kind, std::string_view list, const std::vector<std::string_view> &keys) {
    int changed = 1;
    int rc = write_txn(what, [&](MDB_txn *txn) {
        std::string skey = state_key(kind, list);
        std::string rec = state_record(txn, list, keys);
        MDB_val k{skey.size(), skey.data()}, v;
        int got = mdb_get(txn, g.states, &k, &v);
        if (got != 0 && got != MDB_NOTFOUND) return got;
        if (got == 0 && std::string_view(static_cast<const char *>(v.mv_data), v.mv_size) == rec) {
            changed = 0;
            return 0;
        }
        MDB_val nv{rec.size(), rec.data()};
        return mdb_put(txn, g.states, &k, &nv, 0);
    });
    return rc == 0 ? changed : 1;
}

std::string join_words(const std::vector<std::string_view> &words) {
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
    }
    return out;
}

}  // namespace

// ---- Reading --------------------------------------------------------------------

const char *nvram_get(const char *key) { return key ? get_kept(key) : nullptr; }

const char *nvram_safe_get(const char *key) {
    const char *v = nvram_get(key);
    return v ? v : "";
}

int nvram_geti(const char *key) { return to_int(nvram_get(key)); }

const char *nvram_nget(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string key = vstrprintf(fmt, ap);
    va_end(ap);
    const char *v = get_kept(key);
    return v ? v : "";
}

int nvram_ngeti(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string key = vstrprintf(fmt, ap);
    va_end(ap);
    return to_int(get_kept(key));
}

const char *nvram_prefix_get(const char *word, const char *prefix) {
    std::string key = std::string(prefix ? prefix : "") + "_" + (word ? word : "");
    const char *v = get_kept(key);
    return v ? v : "";
}

namespace {
const char *default_get(std::string_view key, const char *def) {
    if (!def) def = "";
    if (const char *v = get_kept(key)) return v;
    if (set_value(key, def) != 0) return def;
    const char *v = get_kept(key);  // another process may have stored its own meanwhile
    return v ? v : def;
}
}  // namespace

const char *nvram_default_get(const char *key, const char *def) {
    if (!key) return def ? def : "";
    return default_get(key, def);
}

int nvram_default_geti(const char *key, int def) {
    return to_int(nvram_default_get(key, std::to_string(def).c_str()));
}

const char *nvram_default_nget(const char *def, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string key = vstrprintf(fmt, ap);
    va_end(ap);
    return default_get(key, def);
}

int nvram_default_ngeti(int def, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string key = vstrprintf(fmt, ap);
    va_end(ap);
    return to_int(default_get(key, std::to_string(def).c_str()));
}

int nvram_match(const char *key, const char *value) { return std::strcmp(nvram_safe_get(key), value ? value : "") == 0; }
int nvram_invmatch(const char *key, const char *value) { return !nvram_match(key, value); }
int nvram_matchi(const char *key, int value) { return nvram_geti(key) == value; }
int nvram_invmatchi(const char *key, int value) { return nvram_geti(key) != value; }

int nvram_nmatch(const char *value, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string key = vstrprintf(fmt, ap);
    va_end(ap);
    const char *v = get_kept(key);
    return std::strcmp(v ? v : "", value ? value : "") == 0;
}

int nvram_default_match(const char *key, const char *value, const char *def) {
    return std::strcmp(nvram_default_get(key, def), value ? value : "") == 0;
}

int nvram_default_matchi(const char *key, int value, int def) { return nvram_default_geti(key, def) == value; }

int nvram_default_nmatchi(int value, int def, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string key = vstrprintf(fmt, ap);
    va_end(ap);
    return to_int(default_get(key, std::to_string(def).c_str())) == value;
}

int nvram_exists(const char *key) { return nvram_get(key) != nullptr; }

int nvram_empty(const char *key) {
    const char *v = nvram_get(key);
    return !v || !*v;
}

int nvhas(const char *key, const char *word) {
    if (!word || !*word) return 0;
    for (auto w : words_of(nvram_safe_get(key)))
        if (w == word) return 1;
    return 0;
}

// ---- Writing --------------------------------------------------------------------

int nvram_set(const char *key, const char *value) {
    if (!key) return -1;
    return set_value(key, value ? value : "");
}

int nvram_seti(const char *key, int value) { return nvram_set(key, std::to_string(value).c_str()); }

int nvram_nset(const char *value, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string key = vstrprintf(fmt, ap);
    va_end(ap);
    return set_value(key, value ? value : "");
}

int nvram_nseti(int value, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string key = vstrprintf(fmt, ap);
    va_end(ap);
    return set_value(key, std::to_string(value));
}

int nvram_unset(const char *key) { return unset_value(key); }
int nvram_safe_unset(const char *key) { return unset_value(key); }

int nvram_clear(void) {
    return write_txn("clear", [](MDB_txn *txn) { return mdb_drop(txn, g.keys, 0); });
}

// ---- Persistence ----------------------------------------------------------------

namespace {

// Before a commit replaces the image, a sound image becomes the previous
// generation (a hard link, so the image itself never goes missing; a copy
// where the file system has no links). A damaged image never replaces it.
void keep_previous_generation(int dfd, const std::string &base) {
    std::string data;
    int fd = openat(dfd, base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;  // no image yet
    bool ok = read_all(fd, data);
    ::close(fd);
    if (!ok || parse_image(data).damaged) return;
    std::string prev = base + ".prev";
    std::string tmp = temp_prefix(base) + "link00";  // of the pattern the commit cleans up
    unlinkat(dfd, tmp.c_str(), 0);
    if (linkat(dfd, base.c_str(), dfd, tmp.c_str(), 0) == 0) {
        // (rename does nothing when prev already is this file: hence the unlink)
        bool renamed = renameat(dfd, tmp.c_str(), dfd, prev.c_str()) == 0;
        unlinkat(dfd, tmp.c_str(), 0);
        if (renamed) return;
    }
    std::string err;
    if (!write_whole(previous_image_path(), data, 0600, true, err)) complain("commit: %s", err.c_str());
}

}  // namespace

int nvram_readable(void) {
    auto handler = g_unreadable_handler;  // a question, not a read
    g_unreadable_handler = nullptr;
    bool ok = ensure_open();
    if (ok) g_unreadable_handler = handler;
    return ok ? 1 : 0;
}

int nvram_live_store_present(void) {
    if (g.env && !g_forked) return 1;
    struct stat st;
    if (::lstat(NVRAM_LIVE_DIR, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
        return 0;
    for (const char *name : {"data.mdb", "lock.mdb"}) {
        std::string file = std::string(NVRAM_LIVE_DIR) + "/" + name;
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size == 0)
            return 0;
    }
    return 1;
}

void nvram_on_unreadable(void (*handler)(void)) { g_unreadable_handler = handler; }

int nvram_commit(void) {
    std::string image_path = NVRAM_IMAGE_PATH;
    std::size_t slash = image_path.rfind('/');
    std::string dir = image_path.substr(0, slash);
    std::string base = image_path.substr(slash + 1);
    if (!ensure_open()) return -1;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        complain("commit: cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        complain("commit: cannot open %s: %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    // One commit at a time, so that a later snapshot is never overwritten by
    // an earlier one.
    while (flock(dfd, LOCK_EX) != 0 && errno == EINTR) {}

    // Temporary files of commits that were killed (the lock says nobody is
    // writing one now): only names of our own pattern, regular files of
    // ours. Anything else in the directory belongs to the owner.
    if (int lfd = ::dup(dfd); lfd >= 0) {
        if (DIR *d = fdopendir(lfd)) {
            rewinddir(d);
            std::string prefix = temp_prefix(base);
            while (struct dirent *e = readdir(d)) {
                std::string_view name = e->d_name;
                if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
                struct stat st;
                if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                    st.st_uid == geteuid())
                    unlinkat(dfd, e->d_name, 0);
            }
            closedir(d);
        } else {
            ::close(lfd);
        }
    }

    int result = -1;
    if (auto image = snapshot_image()) {
        keep_previous_generation(dfd, base);
        std::string err;
        if (write_whole(image_path, *image, 0600, true, err))
            result = 0;
        else
            complain("commit: %s", err.c_str());
    }
    ::close(dfd);  // releases the lock
    return result;
}

int nvram_async_commit(void) {
    pid_t pid = fork();
    if (pid < 0) {
        complain("commit: cannot fork: %s", std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        setsid();
        if (fork() != 0) _exit(0);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            ::close(null);
        }
        _exit(nvram_commit() == 0 ? 0 : 1);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return 0;
}

// ---- Whole-store views ------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> nvram_pairs(void) {
    std::vector<std::pair<std::string, std::string>> out;
    MDB_txn *txn = read_txn();
    if (!txn) return out;
    MDB_cursor *cur = nullptr;
    if (mdb_cursor_open(txn, g.keys, &cur) == 0) {
        MDB_val k, v;
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
            out.emplace_back(std::string(static_cast<const char *>(k.mv_data), k.mv_size),
                             std::string(static_cast<const char *>(v.mv_data), v.mv_size));
        mdb_cursor_close(cur);
    }
    end_read();
    return out;
}

namespace {
std::string all_pairs_text() {
    std::string out;
    for (auto &[k, v] : nvram_pairs()) {
        out += k;
        out += '=';
        out += v;
        out += '\0';
    }
    out += '\0';  // an empty text ends the list
    return out;
}
}  // namespace

std::size_t nvram_size(void) { return all_pairs_text().size(); }

int nvram_getall(char *buf, std::size_t size) {
    if (!buf) return -1;
    std::string all = all_pairs_text();
    if (all.size() > size) return -1;
    std::memcpy(buf, all.data(), all.size());
    return 0;
}

// ---- Recorded states ----------------------------------------------------------------

int nvram_states(const char *keylist) {
    auto words = words_of(keylist ? keylist : "");
    std::string list = join_words(words);
    return check_and_record("states", 'L', list, words);
}

int nvram_delstates(const char *keylist) {
    std::string list = join_words(words_of(keylist ? keylist : ""));
    return write_txn("delstates", [&](MDB_txn *txn) {
        std::string skey = state_key('L', list);
        MDB_val k{skey.size(), skey.data()};
        int rc = mdb_del(txn, g.states, &k, nullptr);
        return rc == MDB_NOTFOUND ? 0 : rc;
    });
}

int nvram_state_change(const char *key) {
    std::string_view k = key ? key : "";
    return check_and_record("state_change", 'K', k, {k});
}

// ---- Files from keys ----------------------------------------------------------------

int nvram2file(const char *key, const char *path) {
    if (!key || !path || !*path) return -1;
    auto value = read_value(key);
    if (!value) return -1;
    std::string err;
    if (!write_whole(path, *value, 0600, false, err)) {
        complain("%s", err.c_str());
        return -1;
    }
    return 0;
}

int write_nvram(const char *path, const char *key) { return nvram2file(key, path); }
int writenvram(const char *path, const char *key) { return nvram2file(key, path); }

int fwritenvram(const char *key, std::FILE *stream) {
    if (!key || !stream) return -1;
    auto value = read_value(key);
    if (!value) return -1;
    if (std::fwrite(value->data(), 1, value->size(), stream) != value->size()) return -1;
    return static_cast<int>(value->size());
}

// ---- Import and export ------------------------------------------------------------

int nvram_import_file(const char *path, bool replace, int *refused) {
    if (refused) *refused = 0;
    if (!path) return -1;
    bool use_stdin = std::strcmp(path, "-") == 0;
    const char *name = use_stdin ? "standard input" : path;
    int fd = use_stdin ? 0 : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        complain("import: cannot open %s: %s", path, std::strerror(errno));
        return -1;
    }
    std::string data;
    bool ok = read_all(fd, data, NVRAM_IMPORT_MAX);
    int saved = errno;
    if (!use_stdin) ::close(fd);
    if (!ok) {
        if (saved == EFBIG)
            complain("import: %s holds more than %zu bytes; nothing imported", name, NVRAM_IMPORT_MAX);
        else
            complain("import: cannot read %s: %s", name, std::strerror(saved));
        return -1;
    }
    ImageRead in;
    int bad_lines = 0;
    if (magic_at_start(data)) {
        in = parse_image(data);
        if (in.damaged) {
            // An explicit import of a damaged image changes nothing.
            complain("%s: %s; the store is left as it was", name, in.problem.c_str());
            return -1;
        }
    } else {
        in = parse_text(data, name, bad_lines);
    }
    if (refused) *refused = bad_lines;
    int rc = write_txn("import", [&](MDB_txn *txn) {
        if (replace) {
            if (int r = mdb_drop(txn, g.keys, 0)) return r;
        }
        for (auto &[k, v] : in.pairs)
            if (int r = put_pair(txn, k, v)) return r;
        return 0;
    });
    return rc == 0 ? static_cast<int>(in.pairs.size()) : -1;
}

namespace {
int put_export(const char *path, std::string_view data) {
    if (std::strcmp(path, "-") == 0) {
        std::fflush(stdout);
        if (!write_all(1, data)) {
            complain("export: cannot write standard output: %s", std::strerror(errno));
            return -1;
        }
        return 0;
    }
    std::string err;
    if (!write_whole(path, data, 0600, true, err)) {
        complain("export: %s", err.c_str());
        return -1;
    }
    return 0;
}
}  // namespace

int nvram_export_file(const char *path) {
    if (!path) return -1;
    auto image = snapshot_image();
    if (!image) return -1;
    return put_export(path, *image);
}

int nvram_export_text(const char *path) {
    if (!path || !nvram_readable()) return -1;
    std::string text(kEscapedMarker);
    text += '\n';
    for (auto &[k, v] : nvram_pairs()) {
        text += k;
        text += '=';
        text += escape_value(v);
        text += '\n';
    }
    return put_export(path, text);
}

void nvram_close(void) {
    if (g.env && !g_forked && g.pid == getpid()) {
        if (g.rtxn) mdb_txn_abort(g.rtxn);
        mdb_env_close(g.env);
        g = Store{};
    } else {
        forget_inherited();
    }
    g_open_reported = false;
}
