#pragma once
// Shared pieces of the fuzz harnesses. A harness is one file NAME_fuzz.cpp
// defining LLVMFuzzerTestOneInput, plus one line fuzz_harness(NAME) in
// fuzz/CMakeLists.txt; its seed corpus is fuzz/corpus/NAME/. Harnesses run
// inside the sandbox (the store lives in /tmp/nvram there).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fuzz {

// The input as a store: "key=value" lines (the escaped text form when the
// first line says so) replace every key. Returns false when the store
// refused the text whole.
bool load_store(std::string_view text);

// True when the replay asks for the slow checks (a daemon's own parser on
// each output): FUZZ_CHECK=1, set by the corpus replay, not while fuzzing.
bool slow_checks();

// Writes text to path and runs argv (path appended); aborts with the output
// when the program refuses the file, so that the input is kept as a crash.
void must_accept(const std::string &path, const std::string &text, std::initializer_list<const char *> argv);

// The same for a program that goes on after reading the file (a daemon
// without its device): aborts when its output holds one of complaints.
void must_parse(const std::string &path, const std::string &text, std::initializer_list<const char *> argv,
                std::initializer_list<const char *> complaints);

// Aborts when a line of text is not "option" or "option=value" (a dnsmasq
// or hostapd style file; an option name begins with a letter) or holds a control character; with values_raw, a
// value may hold any byte but a NUL or a carriage return (hostapd takes the
// rest of its line as the value).
void check_option_lines(const std::string &text, bool values_raw = false);

// Aborts when a line of a brace-and-semicolon file (radvd, the DHCPv6 client
// and server, inadyn) holds a control character, an unclosed quote (a
// backslash escapes inside one), or a ';', '{' or '}' outside quotes
// anywhere but in its one closing mark (or an inadyn list "= { ... }").
void check_block_lines(const std::string &text);

// Walks "Xvalue"-style input lines "X=value": for each line with a '=' after
// its first byte, calls pick with that first byte and the value up to a NUL
// (as an environment value ends there).
void for_each_picked_value(std::string_view text, const std::function<void(unsigned char, const std::string &)> &pick);

// What a generated shell script may run: the command words beyond the
// shell's own (echo, read, [, [[, set, exit, ...), and the files whose lines
// the script appends with echo to run them later (besides any "*.sh").
struct script_rules {
    std::vector<const char *> commands;
    std::vector<const char *> run_later;
};

// Aborts when a word of the script that runs as a command (also inside
// $( ), backquotes, here-documents written to a script, and the lines echo
// appends to a file run later) is not one of the rules' commands, a function
// the script defines, or the shell's own: a stored value that left its
// quoting and made a command of its own. Also on a NUL, a quote or
// substitution left open, a here-document without its end.
void check_script(const std::string &text, const script_rules &rules);

// One pppd option: its name, how many words follow it, and, for the options
// that run or load something, the only values allowed (empty: any value).
struct pppd_option {
    const char *name;
    int args;
    std::vector<const char *> values;
};

// Aborts when a line of a pppd options file is not known options, each with
// its words on that line (pppd's quoting: '...' or "..." closed on the line,
// a backslash escapes, inside quotes too), holds a control character, or gives a fixed option
// another value. "nic-<interface>" and "<address>:<address>" are options too.
// The argument of pty runs through a shell: it is checked with pty_rules.
void check_pppd_options(const std::string &text, const std::vector<pppd_option> &options,
                        const script_rules &pty_rules);

// Marks the line breaks of every stored value: the text "injected" follows
// each line feed and carriage return, so that check_marked_lines finds a
// line a value's break started (as the injection sweep's values do).
void mark_line_breaks();

// Aborts when a line of text starts (after blanks) with the mark of
// mark_line_breaks, or holds a carriage return or a NUL (the files' readers
// take the other control characters into the value or for a blank).
void check_marked_lines(const std::string &text);

// Aborts when the stored value of key is not one line free of shell text.
void check_stored_plain(const char *key);

}  // namespace fuzz
