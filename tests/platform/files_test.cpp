// Generated files: whole writes, modes, planted links, failures.

#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/testing.h"

using namespace testing_support;

namespace {

// Exercises the file helpers on real files: whole and appending writes, reads, directory creation,
// opening files that other programs left, the lookup in /etc/passwd and glob matching. The usual
// path is to prepare a state under /tmp, call one helper, and then judge it by its return value,
// by errno and by what the directory holds afterwards. The helpers here look at a path itself and
// not at a link's target, which is how the tests tell a replaced link from a followed one. Tests
// in the Files fixture share /tmp/gen and a strict umask.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Returns 0 if the path cannot be examined. For a link it gives the link's own inode, not the
// target's.
ino_t inode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// False for a link even if it leads to a regular file, so true after a write proves that the link
// itself was replaced.
bool is_regular(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The umask of 077 is there to expose modes that are left to open(): a file asked for as 0640
// would come out as 0600. The umask belongs to the whole process, so TearDown restores the old
// one.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        old_umask = umask(077);
        ASSERT_EQ(mkdir_p("/tmp/gen"), 0);
    }
    void TearDown() override { umask(old_umask); }
    mode_t old_umask = 0;
};

}  // namespace

TEST_F(Files, WriteFileSetsContentAndExactMode) {
    // The cases overwrite one another in the same file, so an empty file has to replace a filled
    // one and 200000 bytes an empty one. The explicit length of 8 keeps the NUL and what follows
    // it in the string.
    struct {
        mode_t mode;
        std::string content;
    } cases[] = {
        {MODE_FILE, "a=1\n"},
        {MODE_SECRET, "secret"},
        {MODE_SCRIPT, "#!/bin/sh\nexit 0\n"},
        {0640, std::string("bin\0ary\n", 8)},
        {MODE_FILE, ""},
        {MODE_FILE, std::string(200000, 'z')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " / " + std::to_string(c.content.size()) + " bytes");
        ASSERT_EQ(write_file("/tmp/gen/file", c.content, c.mode), 0);
        EXPECT_EQ(slurp("/tmp/gen/file"), c.content);
        EXPECT_EQ(mode_of("/tmp/gen/file"), c.mode);
        // The written file must be the only entry: a temporary file left beside it would show up
        // here.
        EXPECT_EQ(entries("/tmp/gen"), std::vector<std::string>{"file"});
    }
}

TEST_F(Files, WriteFileReplacesTheOldFileWhole) {
    ASSERT_EQ(write_file("/tmp/gen/conf", "old\n"), 0);
    ino_t before = inode_of("/tmp/gen/conf");
    // Opened before the second write, this descriptor stays on the old file. It also keeps the old
    // inode in use, so its number cannot be given to the new file.
    int reader = open("/tmp/gen/conf", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    ASSERT_EQ(write_file("/tmp/gen/conf", "new\n"), 0);
    EXPECT_EQ(slurp("/tmp/gen/conf"), "new\n");
    // A new inode shows that the file was exchanged and not rewritten in place, so a reader sees
    // either the old contents or the new ones.
    EXPECT_NE(inode_of("/tmp/gen/conf"), before);
    // A reader of the old file still reads it whole: it was never truncated.
    char buf[16] = {};
    EXPECT_EQ(read(reader, buf, sizeof buf - 1), 4);
    EXPECT_STREQ(buf, "old\n");
    close(reader);
}

TEST_F(Files, APlantedLinkIsReplacedNotFollowed) {
    put("/tmp/victim", "precious");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/gen/dnsmasq.conf"), 0);
    ASSERT_EQ(write_file("/tmp/gen/dnsmasq.conf", "generated\n", MODE_SECRET), 0);
    EXPECT_EQ(slurp("/tmp/victim"), "precious");
    EXPECT_TRUE(is_regular("/tmp/gen/dnsmasq.conf"));
    EXPECT_EQ(slurp("/tmp/gen/dnsmasq.conf"), "generated\n");
    EXPECT_EQ(mode_of("/tmp/gen/dnsmasq.conf"), MODE_SECRET);
}

TEST_F(Files, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    ASSERT_EQ(mkdir_p("/tmp/small"), 0);
    // A file system of 16 KiB makes the write of 1 << 20 (1048576) bytes run out of space partway
    // through. Mounting it needs root rights.
    ASSERT_EQ(mount("tmpfs", "/tmp/small", "tmpfs", 0, "size=16k"), 0) << strerror(errno);
    ASSERT_EQ(write_file("/tmp/small/conf", "old\n"), 0);
    clear_log();

    // Cleared so that an error left by an earlier call cannot be taken for the one expected here.
    errno = 0;
    EXPECT_EQ(write_file("/tmp/small/conf", std::string(1 << 20, 'x')), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(slurp("/tmp/small/conf"), "old\n");
    // The unfinished temporary must be removed, and the log must hold exactly one line, which
    // names the file that was asked for and not the temporary.
    EXPECT_EQ(entries("/tmp/small"), std::vector<std::string>{"conf"});
    auto log = log_lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("/tmp/small/conf"), std::string::npos) << log[0];
    umount("/tmp/small");
}

TEST_F(Files, WriteFileErrors) {
    ASSERT_EQ(mkdir_p("/tmp/gen/errors/adir"), 0);
    errno = 0;
    EXPECT_EQ(write_file("/tmp/gen/errors/adir", "x"), -1);  // a directory in the way
    // The system may report a directory in the way of a file by any of these codes, so the test
    // does not insist on one.
    EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << strerror(errno);
    EXPECT_EQ(entries("/tmp/gen/errors"), std::vector<std::string>{"adir"});

    errno = 0;
    // Missing parent directories are an error; write_file does not create them.
    EXPECT_EQ(write_file("/tmp/nodir/file", "x"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(write_file("/tmp/gen/", "x"), -1);
    EXPECT_EQ(write_file("", "x"), -1);
    EXPECT_EQ(write_file(nullptr, "x"), -1);
}

TEST_F(Files, AppendFileAppendsAndRefusesALink) {
    EXPECT_EQ(append_file("/tmp/gen/log", "one\n"), 0);
    EXPECT_EQ(append_file("/tmp/gen/log", "two\n"), 0);
    EXPECT_EQ(slurp("/tmp/gen/log"), "one\ntwo\n");

    put("/tmp/victim", "precious");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/gen/link"), 0);
    // write_file replaces a link, but append_file has to add to what is already there, so it
    // refuses the link and leaves the target alone.
    EXPECT_EQ(append_file("/tmp/gen/link", "evil"), -1);
    EXPECT_EQ(slurp("/tmp/victim"), "precious");
    EXPECT_EQ(append_file("/tmp/nodir/log", "x"), -1);
}

TEST_F(Files, ReadFileReadsWholeFilesAndKernelFiles) {
    std::string content(100000, 'r');
    // A NUL in the middle catches code that measures the contents as a C string: it would return
    // 500 bytes instead of 100000.
    content[500] = '\0';
    ASSERT_EQ(write_file("/tmp/gen/data", content), 0);
    EXPECT_EQ(read_file("/tmp/gen/data"), content);
    // Files under /proc report size 0, so the reader must go on to the end of the file and not
    // trust the size.
    auto forward = read_file("/proc/sys/net/ipv4/ip_forward");  // size 0 to stat
    ASSERT_TRUE(forward.has_value());
    EXPECT_TRUE(*forward == "0\n" || *forward == "1\n") << *forward;
    // A missing file gives nullopt, which the caller can tell from an empty file.
    EXPECT_EQ(read_file("/tmp/gen/none"), std::nullopt);
    EXPECT_EQ(read_file(nullptr), std::nullopt);
}

TEST_F(Files, MkdirPCreatesParentsAndRefusesAFinalLink) {
    EXPECT_EQ(mkdir_p("/tmp/a/b/c", 0755), 0);
    EXPECT_TRUE(entries("/tmp/a/b") == std::vector<std::string>{"c"});
    EXPECT_EQ(mkdir_p("/tmp/a/b/c"), 0);  // already there
    // Doubled and trailing slashes do not count as components of their own.
    EXPECT_EQ(mkdir_p("/tmp/a//b/c/"), 0);
    EXPECT_EQ(mkdir_p("/tmp/private", MODE_PRIVATE_DIR), 0);
    EXPECT_EQ(mode_of("/tmp/private"), MODE_PRIVATE_DIR);

    ASSERT_EQ(mkdir_p("/tmp/real"), 0);
    // Only the last component may not be a link. Through /tmp/link the path /tmp/link/sub/dir ends
    // up as /tmp/real/sub/dir, while /tmp/link itself gives ELOOP even though it leads to a
    // directory.
    ASSERT_EQ(symlink("/tmp/real", "/tmp/link"), 0);
    errno = 0;
    EXPECT_EQ(mkdir_p("/tmp/link"), -1);  // final component a link
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(mkdir_p("/tmp/link/sub/dir"), 0);  // leading links are followed
    EXPECT_EQ(entries("/tmp/real/sub"), std::vector<std::string>{"dir"});

    put("/tmp/afile", "x");
    // A regular file is an error both as the last component and as a parent.
    EXPECT_EQ(mkdir_p("/tmp/afile"), -1);
    EXPECT_EQ(mkdir_p("/tmp/afile/sub"), -1);
    EXPECT_EQ(mkdir_p(""), -1);
    EXPECT_EQ(mkdir_p("/"), 0);
}

TEST(SingleLine, RejectsLineBreaksAndNul) {
    // A break at the very end counts as well, while a tab or an empty value is accepted. The NUL
    // case needs its explicit length of 4: as a plain literal it would shrink to "n" and be
    // accepted.
    struct {
        std::string value;
        bool single;
    } cases[] = {
        {"plain value", true}, {"", true},       {"tab\tok", true},  {"two\nlines", false},
        {"cr\r", false},       {"trailing\n", false}, {std::string("n\0ul", 4), false},
    };
    for (const auto &c : cases) EXPECT_EQ(is_single_line(c.value), c.single) << c.value;
}

namespace {

// ---- Files another program left in /tmp -------------------------------------------

TEST(TrustedFiles, OnlyARootRegularFileIsOpenedAndNothingBlocks) {
    // plant creates the object at the given path, and err is the errno expected from opening it.
    // The same 0664 file is refused under TRUSTED_ROOT_WRITES_ONLY and opened with no checks, so
    // that test is optional; owner, links and file type are checked even when checks is 0.
    struct Case {
        const char *what;
        std::function<void(const char *)> plant;
        int checks;
        int err;  // 0: opened
    };
    const Case cases[] = {
        {"a root file", [](const char *p) { put(p, "data"); }, 0, 0},
        {"a root file only root writes", [](const char *p) { put(p, "data", 0644); }, TRUSTED_ROOT_WRITES_ONLY, 0},
        {"a group-writable root file", [](const char *p) { put(p, "data", 0664); }, TRUSTED_ROOT_WRITES_ONLY, EPERM},
        {"a group-writable root file, unchecked", [](const char *p) { put(p, "data", 0664); }, 0, 0},
        {"a file of another user", [](const char *p) {
             put(p, "data");
             ASSERT_EQ(chown(p, 1000, 1000), 0);
         }, 0, EPERM},
        {"a link to a root file", [](const char *p) {
             put("/tmp/real", "data");
             ASSERT_EQ(symlink("/tmp/real", p), 0);
         }, 0, ELOOP},
        {"a FIFO", [](const char *p) { ASSERT_EQ(mkfifo(p, 0666), 0); }, 0, EPERM},
        {"a directory", [](const char *p) { ASSERT_EQ(mkdir(p, 0755), 0); }, 0, EPERM},
        {"nothing", [](const char *) {}, 0, ENOENT},
    };
    const char *path = "/tmp/planted";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a link itself and not its target, so each case starts with nothing at
        // the path.
        std::filesystem::remove_all(path);
        c.plant(path);
        alarm(5);  // a blocking open of the FIFO would hang here
        errno = 0;
        int fd = open_trusted_file(path, c.checks);
        // Saved at once, because later calls may change errno.
        int err = errno;
        alarm(0);
        if (c.err == 0) {
            ASSERT_GE(fd, 0) << std::strerror(err);
            // The flag has to be cleared again before the descriptor is handed out, or the
            // caller's reads would be non-blocking.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again once checked";
            char buf[8] = {};
            EXPECT_EQ(read(fd, buf, sizeof buf), 4);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err, c.err) << std::strerror(err);
        }
    }
}

}  // namespace

// The account lookup reads /etc/passwd itself (the sandbox's own file here).
TEST(PasswdUserIds, TheUsersLineGivesItsIds) {
    // The faulty lines cover a user ID with trailing text, a missing group ID and 4294967296,
    // which is 2^32 and would become 0, root's ID, if cut to 32 bits. The last line has no newline
    // and must still be found.
    put("/etc/passwd",
        "root:x:0:0:root:/root:/bin/sh\n"
        "quagga:x:92:93:routing:/var/run/quagga:/bin/false\n"
        "bad:x:12x:5::/:/bin/false\n"
        "short:x:7\n"
        "big:x:4294967296:1::/:/bin/false\n"
        "last:x:1000:1001::/home/last:/bin/sh");
    // "quag" is only the beginning of a name in the file and must not match "quagga".
    const struct {
        const char *user;
        bool found;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"root", true, 0, 0},     {"quagga", true, 92, 93}, {"last", true, 1000, 1001},
        {"quag", false, 0, 0},    {"bad", false, 0, 0},     {"short", false, 0, 0},
        {"big", false, 0, 0},     {"", false, 0, 0},        {"nobody-here", false, 0, 0},
    };
    for (const auto &c : cases) {
        // No row expects 77, so a lookup that reports success without filling in the IDs fails the
        // comparison.
        uid_t uid = 77;
        gid_t gid = 77;
        EXPECT_EQ(passwd_user_ids(c.user, &uid, &gid), c.found) << c.user;
        if (c.found) {
            EXPECT_EQ(uid, c.uid) << c.user;
            EXPECT_EQ(gid, c.gid) << c.user;
        }
    }
    EXPECT_FALSE(passwd_user_ids(nullptr, nullptr, nullptr));
    // Without the file even root is unknown; there are no built-in accounts.
    unlink("/etc/passwd");
    uid_t uid;
    gid_t gid;
    EXPECT_FALSE(passwd_user_ids("root", &uid, &gid));
}

// The same paths as glob(3) over a tree with links, hidden names and files
// where a directory is wanted.
TEST(GlobPaths, SameMatchesAsTheSystemsGlob) {
    for (const char *f : {"/tmp/g/phy0/device/net/wlan0", "/tmp/g/phy0/device/net/wlan0.1", "/tmp/g/phy0/device/net/.hidden",
                          "/tmp/g/phy1/device/net/wlan1", "/tmp/g/phyX/device/other", "/tmp/g/notphy/device/net/x",
                          "/tmp/g/phy2", "/tmp/r/ath0", "/tmp/r/ath1.pid", "/tmp/r/xath", "/tmp/r/.ath"})
        put(f, "");
    std::filesystem::create_directories("/tmp/g/phy3/device");
    // phy9 is a link to a directory and must be walked through like a real one. athdangling leads
    // nowhere, yet glob lists it, because the name itself exists.
    ASSERT_EQ(symlink("/tmp/g/phy1", "/tmp/g/phy9"), 0);
    ASSERT_EQ(symlink("/nowhere", "/tmp/r/athdangling"), 0);
    for (const char *pattern : {"/tmp/g/phy*/device/net/*", "/tmp/g/phy0/device/net/*", "/tmp/g/phy*", "/tmp/r/ath*",
                                "/tmp/r/*ath*", "/tmp/r/.a*", "/tmp/g/*/device/net/wlan*", "/tmp/g/phy0/device/net/wlan0",
                                "/tmp/g/phy0/nothing/*", "/tmp/g/phy2/*", "/tmp/r/athdangling", "/tmp/none*",
                                "/tmp/g/p*y*/device/net/w*0*"}) {
        glob_t g{};
        std::vector<std::string> want;
        // No match is a nonzero result and leaves want empty, which glob_paths must mirror with an
        // empty list. Both lists are sorted because neither is asked for a particular order.
        if (glob(pattern, GLOB_NOSORT, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i) want.push_back(g.gl_pathv[i]);
        globfree(&g);
        auto got = glob_paths(pattern);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << pattern;
    }
    // ath0, ath1.pid and athdangling match; xath and the hidden .ath do not. The fixed number also
    // guards against both sides being empty.
    EXPECT_EQ(glob_paths("/tmp/r/ath*").size(), 3u);
}
