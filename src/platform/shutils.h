#pragma once
// System command and process interface: running programs, finding and
// signalling processes, logging, kernel settings, modules, word lists.

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// ---- Running programs -------------------------------------------------------
// Programs run from an argument vector, never through a shell, with this
// process's environment, default signal handling and no signal blocked. The
// program is looked up in PATH when it has no slash. The caller waits for it;
// daemons put themselves in the background. The result is the program's exit
// status, or -1 when it could not be started (a null or empty name included)
// or was killed by a signal. Descriptors of this layer never reach the program
// (all are close-on-exec); the caller's own descriptors are inherited.

// Output destinations for _evalpid.
inline constexpr const char *EVAL_INHERIT = nullptr;     // keep our stdout/stderr
inline constexpr const char *EVAL_SILENT = "/dev/null";  // discard output

// argv: null-terminated vector. path: EVAL_INHERIT, EVAL_SILENT, or a file that
// standard output and error are appended to (a leading ">" is accepted and
// ignored; created 0644, never through a symbolic link: when the file cannot
// be opened the program still runs, its output discarded).
// timeout: seconds to wait before the program is killed (SIGKILL, result -1),
// 0 for no limit.
// ppid: when not null, the program is not waited for, its pid is stored and
// the result is 0; the caller reaps it.
// _log_evalpid logs the command line (arguments joined by spaces) under the
// program's base name first.
int _evalpid(const char *const argv[], const char *path, int timeout, pid_t *ppid);
int _log_evalpid(const char *const argv[], const char *path, int timeout, pid_t *ppid);

int eval_va(const char *prog, ...) __attribute__((sentinel));
int eval_va_silence(const char *prog, ...) __attribute__((sentinel));
int log_eval_va(const char *prog, ...) __attribute__((sentinel));  // logs the command line first

// Starts a daemon that does not put itself in the background: in a session
// of its own, standard input from in_fd and output to out_fd (-1: /dev/null),
// not waited for. Its pid, or -1.
pid_t spawn_detached(const char *const argv[], int in_fd = -1, int out_fd = -1);

// The same for a vector built at run time.
int eval_argv(const std::vector<std::string> &argv, const char *path = EVAL_INHERIT, int timeout = 0,
              pid_t *ppid = nullptr);

// !!! Shell lines: /bin/sh -c parses the text. ONLY for text this program
// !!! formats itself from constants, numbers and fixed paths. NEVER put a
// !!! value from the store, a lease, a peer or the command line in here: use
// !!! eval_va with separate arguments. Result as for eval_va.
int vx_system(const char *cmdline);
int sysprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Processes --------------------------------------------------------------
// A process is called `name` when the base name of its argv[0] or its command
// name (which the kernel cuts to 15 characters; compared with `name` cut the
// same way) is `name`. Zombies and the calling process are not counted. Found
// by reading /proc; no program is started. A null or empty name runs nowhere.
// A program started a moment ago may show its new name only once the kernel
// has finished loading it (posix_spawn returns slightly before that).
pid_t pidof(const char *name);              // a pid, or -1 when none runs
std::vector<pid_t> pidsof(const char *name);
int killall(const char *name, int sig);    // signals sent, or -1 when none runs
int f_exists(const char *path);            // nonzero for an existing file (any type; links followed)
int d_exists(const char *path);            // nonzero for a directory (links followed)

// ---- Logging ----------------------------------------------------------------
// One system-log line under the tag (facility daemon). When the environment
// variable VX_LOGFILE names a file, each line ("tag: message") is also
// appended there with a single write (created 0600, never through a link), so
// the lines of concurrent processes never interleave. A trailing newline of
// the message is dropped.
void vx_loginfo(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vx_logerror(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vx_logstart(const char *tag, int result);  // "<tag> : daemon successfully started" or failure

// Debug trace at `level`. Traces are off unless the level asked for is at
// least `level`: the environment variable VX_DEBUG (a number), or else the
// number in the file /tmp/.vx_debug, sets it; 0, the default, turns traces
// off. The level is read once per process. Traces go to the log under the tag
// "service" (priority debug) and, when VX_DEBUG is set, also to standard error.
void vx_debug(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vx_debug_level(void);

// ---- Kernel settings --------------------------------------------------------
// The file is opened and written directly (no shell, no newline added); it is
// never created.
int writeproc(const char *path, const char *value);  // 0, or -1
int writeint(const char *path, int value);
int writeprocsys(const char *path, const char *value);     // below /proc/sys/
int writeprocsysnet(const char *path, const char *value);  // below /proc/sys/net/
int writevaproc(const char *value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Modules ----------------------------------------------------------------
// Each name of the space-separated list is loaded (insmod) or the module
// removed (rmmod) with "modprobe -q [-r] name", output discarded; a module
// already loaded (/sys/module/<name>) / already gone is skipped. Missing
// modules are ignored: the rest of the list is still done. A kernel without
// module support (no /proc/modules) is left alone, no program started.
// Results: 0 when every module is present afterwards (insmod) or gone
// (rmmod), nonzero otherwise (-1 without module support).
int insmod(const char *modules);
int rmmod(const char *modules);

// ---- Word lists -------------------------------------------------------------
// Walking a list of words: each word is copied into a fixed buffer and cut to
// fit it (size - 1 characters at most). foreach_first starts at the list and
// foreach_last continues from the cursor it returned; both return null when
// there is no further word. Runs of separators count as one.
//
//   char word[64];
//   for (const char *next = foreach_first(list, word, ' ', sizeof word); next;
//        next = foreach_last(next, word, ' ', sizeof word)) { ... }
const char *foreach_first(const char *list, char *word, char sep, std::size_t size);
const char *foreach_last(const char *cursor, char *word, char sep, std::size_t size);
#define foreach_word(word, list, next)                                                  \
    for (const char *next = foreach_first((list), (word), ' ', sizeof(word)); next; \
         next = foreach_last(next, (word), ' ', sizeof(word)))

// The words of a list, without copying.
std::vector<std::string_view> split_words(std::string_view list, char sep = ' ');
// nonzero when `word` is one of the space-separated words of `list`.
bool has_word(std::string_view list, std::string_view word);

// Field `idx` (from 0) of an entry whose fields are separated by ":" or ">",
// copied into buf and cut to fit it; null when the entry has fewer fields.
char *getentrybyidx_n(char *buf, std::size_t size, const char *entry, int idx);
template <std::size_t N>
inline char *getentrybyidx(char (&buf)[N], const char *entry, int idx) {
    return getentrybyidx_n(buf, N, entry, idx);
}

// ---- Bounded text -----------------------------------------------------------
// snprintf: never writes past size, returns what snprintf returns.
int vx_snprintf(char *buf, std::size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Appends text to the string in buf (size bytes), cut so that buf stays
// NUL-terminated within size.
char *vx_strncat(char *buf, std::size_t size, const char *text);
void *vx_malloc(std::size_t size);                                  // zeroed; aborts when out of memory
std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// sscanf(3) for the conversions the program and the C library's time zone
// code read text with: d, u and x (with h or l; a width, a sign, and "0x"
// before hexadecimal), n, s with a width, c, and lf. White space in the
// format skips any; another character must match. The result is sscanf's:
// the number of conversions stored, or -1 when the text ends before the
// first. Any other conversion ends the scan there. The static executables
// take it as their sscanf (platform/static_scanf.cpp), so they carry none of
// the C library's general one (with its floating and wide-character code).
int vx_vsscanf(const char *text, const char *fmt, va_list ap);
int vx_sscanf(const char *text, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
std::string vstrprintf(const char *fmt, va_list ap);
// A doubtful value as a log line may show it: non-printable characters as
// "?", cut to 64 characters ("..." marks the cut); null as "".
std::string loggable(std::string_view value);
inline std::string loggable(const char *value) { return loggable(std::string_view(value ? value : "")); }
// Writes all of data to fd, retrying after EINTR; false on any other error.
bool write_all(int fd, std::string_view data);

// ---- Output of a program ----------------------------------------------------
// Runs argv (no shell), waits for it, and returns what it wrote on standard
// output (standard error discarded). *status: its exit status, -1 when it
// could not be run or was killed. Killed after timeout seconds (0: no limit).
std::string program_output(const std::vector<std::string> &argv, int *status = nullptr, int timeout = 10);
