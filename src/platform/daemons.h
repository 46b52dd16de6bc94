#pragma once
// Where this system's daemons differ from the firmware's: the one table of
// those differences, and the start of a daemon through it.
//
// The router's code starts every daemon by its firmware name with the
// firmware's options. Each entry of the table says how that start is carried
// out here: options the daemon here lacks (left out), a BusyBox applet that
// or another program that stands in for a program missing from PATH (run
// under the firmware's name, so that the process is found and stopped by
// that name), and a path link the daemon needs to find the router's files.
// A daemon without an entry is started exactly as asked.

#include <string>
#include <string_view>
#include <vector>

struct daemon_option {
    const char *option;  // e.g. "-Z"
    bool takes_value;    // the next word is its value, left out with it
};

// A line of a daemon's file this system's daemon does not take: a line
// that is `line`, or whose first word is `line`, is replaced (null: left out).
struct daemon_line {
    const char *line;
    const char *replacement;
};

struct daemon_difference {
    const char *name;                  // the firmware's program name
    const char *applet;                // BusyBox applet standing in when `name` is not on PATH, or null
    const char *program;               // the program standing in when `name` is not on PATH, or null;
                                       // with an applet: the BusyBox that has it (else the system's)
    const daemon_option *lacks;        // options left out, ended by a null option; or null
    const char *link_path;             // a path made a symbolic link ...
    const char *link_target;           // ... to this one, before the start; or null
    const char *why;                   // one line for the README and the log
    const char *const *adds;           // options put first, ended by null; or null
    const daemon_line *file_lines;     // lines of its files replaced, ended by a null line; or null
};

// The UPnP daemon's files (its entry in the table): the generated settings
// and the daemon's lease file in a 0700 directory, and the firmware's pid file.
inline constexpr const char *UPNPD_DIR = "/tmp/upnp";
inline constexpr const char *UPNPD_CONF = "/tmp/upnp/miniupnpd.conf";
inline constexpr const char *UPNPD_LEASES = "/tmp/upnp/upnp.leases";
inline constexpr const char *UPNPD_PIDFILE = "/var/run/upnpd.pid";

// The table, ended by an entry whose name is null.
const daemon_difference *daemon_differences(void);
const daemon_difference *find_daemon_difference(std::string_view name);

// The argument vector as it is run here: the lacking options left out, the
// program replaced. The program to execute goes to *exec_path: a name for
// PATH, or the BusyBox path for an applet.
std::vector<std::string> adapt_daemon_argv(const std::vector<std::string> &argv, std::string *exec_path);

// A file for the daemon, with the lines it does not take replaced or left out.
std::string adapt_daemon_file(std::string_view name, const std::string &text);

// Makes the entry's link: what is at the path is moved aside to
// <path>.orig once; a directory that cannot be moved (read-only or layered
// /etc) gets the target directory mounted over it instead. 0 when the link
// (or mount) is in place or none is needed.
int prepare_daemon_paths(std::string_view name);

// Starts a daemon that puts itself in the background (or any program that
// is waited for): adapted, logged under the tag, waited for at most timeout
// seconds (0: no limit). 0 when it exited 0; otherwise its status as a
// shell gives it (127: not found, 126: cannot be executed, 128 + N: killed by
// signal N; -1: stopped after the time-out) and an error line naming the
// daemon, saying it failed to start, with the status.
int start_adapted(const char *tag, const std::vector<std::string> &argv, int timeout = 0);

// Starts a daemon that stays in the foreground, detached (own session,
// output to /dev/null). Its pid, or -1 with an error line.
int spawn_adapted(const char *tag, const std::vector<std::string> &argv);

// True when `name` is a program on PATH (an executable file).
bool program_on_path(const char *name);

// The configuration file a daemon is started with: the owner's own copy on
// persistent storage (/jffs/etc, /mmc/etc) when there is one, else /tmp/<file>.
std::string default_config_path(const char *file);

// Asks every process called name to reread its configuration (SIGHUP).
// 0 when one was signalled, -1 when none runs.
int reload_daemon(const char *name);

// A directory for files that root's daemons run or read (scripts, jobs,
// secrets): created 0700, and refused (false, logged under tag) when what is
// there is not a directory of ours, so that nobody else can swap its files.
bool own_private_dir(const char *path, const char *tag);
