#pragma once
// Helpers for tests. Every test case runs inside its own sandbox (see
// tests/sandbox/sandbox), so the program's real paths are safe to use.

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv (no shell) with the given standard input and extra environment,
// and waits for it.
Result run(const std::vector<std::string> &argv, std::string_view input = {},
           const std::map<std::string, std::string> &env = {});

// Runs `service args...`.
Result service(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {});

// Runs a fixed shell script of the test's own.
Result shell(const std::string &script);

// Starts argv in the background; returns its pid.
pid_t spawn(const std::vector<std::string> &argv);

// File helpers.
std::string slurp(const std::string &path);  // "" when unreadable
bool exists(const std::string &path);
void put(const std::string &path, std::string_view content, mode_t mode = 0644);  // creates parents
mode_t mode_of(const std::string &path);                                         // permission bits, or -1

// The program's log (VX_LOGFILE), as lines; and clearing it.
std::vector<std::string> log_lines();
void clear_log();

// What the recording stub of program `name` was called with, a line a call.
std::vector<std::string> stub_calls(const std::string &name);

// Lines of a text.
std::vector<std::string> lines(std::string_view text);

}  // namespace testing_support
