#pragma once
// Generated files. Every file the router generates is written whole: into a
// temporary file in the same directory, then renamed over the target, so a
// reader sees the old file or the new one, never a part. The temporary file
// is created exclusively (O_EXCL, O_NOFOLLOW), and the target is never
// opened, so a symbolic link planted at the target or its temporary name in
// /tmp is replaced, not followed.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Modes for the kinds of generated files.
inline constexpr mode_t MODE_FILE = 0644;
inline constexpr mode_t MODE_SECRET = 0600;  // passwords, shared secrets, keys
inline constexpr mode_t MODE_SCRIPT = 0700;
inline constexpr mode_t MODE_PRIVATE_DIR = 0700;

// 0 on success, -1 (with errno set and a log line) on failure; on failure
// the old file, if any, is left in place and no temporary file remains.
// The mode is set exactly (umask does not apply).
int write_file(const char *path, std::string_view content, mode_t mode = MODE_FILE);
// Appends to path, created 0644 when missing; a link at path is refused.
// 0, or -1 with errno set.
int append_file(const char *path, std::string_view content);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const char *path);

// mkdir -p with the mode for directories created; refuses to pass through a
// symbolic link in the last component. 0 when the directory exists afterwards.
int mkdir_p(const char *path, mode_t mode = 0755);

// A lock file for flock(2), opened read-write without following a link and
// without blocking on a FIFO; anything at the path but a regular file of
// this user (a link, a FIFO, a directory, another user's file) is removed
// and a file of ours created. The descriptor (close-on-exec), or -1.
int open_lock_file(const char *path);

// True for a value usable on one line of a configuration file: no NUL, no
// newline, no carriage return (the empty text included).
bool is_single_line(std::string_view value);

// Opens a file that another program left in /tmp for us to read (a setting,
// a route list) without trusting whoever could have planted something there:
// O_NONBLOCK|O_NOFOLLOW, so neither a FIFO nor a symbolic link can hang or
// redirect the read, then it must be a regular file owned by root; with
// TRUSTED_ROOT_WRITES_ONLY also writable by nobody but its owner. The
// descriptor is blocking again once checked. -1 with errno set (ELOOP for a
// link, EPERM for anything that fails the checks) otherwise.
inline constexpr int TRUSTED_ROOT_WRITES_ONLY = 1;
int open_trusted_file(const char *path, int checks = 0);

// The user's ids from /etc/passwd (the router's accounts live only there):
// true and *uid, *gid set when a line names the user.
bool passwd_user_ids(const char *user, uid_t *uid, gid_t *gid);

// The paths a pattern names, as glob(3) without sorting and with '*' as the
// only wildcard: a '*' matches any run of characters within one component,
// never a leading '.'; a component without one must exist. Nothing for no
// match.
std::vector<std::string> glob_paths(std::string_view pattern);
