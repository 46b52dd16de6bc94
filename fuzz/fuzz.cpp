/*
 * Loads fuzz input into the configuration store and checks the text that generators make from it.
 * A failed check prints the reason to stderr and aborts, which the fuzzer reports as a crash. Some
 * checks run a real program on the text, sharing /tmp/.fuzz-out for its output; the others read
 * the text line by line, or as shell through script_reader, which check_pppd_options also uses for
 * the pty command. The line-break check works in two steps: mark_line_breaks has to run after the
 * store is loaded and before the text is generated, then check_marked_lines looks for the marks.
 */
#include "fuzz.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/nvram.h"

namespace fuzz {

// The input goes through a file because the import takes a path. False means the import returned a
// negative number, and the target should then give up on this input; a file that cannot be written
// aborts instead.
bool load_store(std::string_view text) {
    const char *path = "/tmp/.fuzz-store";
    std::FILE *f = std::fopen(path, "w");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    int refused = 0;
    return nvram_import_file(path, true, &refused) >= 0;
}

// Just the first character of FUZZ_CHECK counts; an unset or empty variable means no.
bool slow_checks() {
    const char *v = std::getenv("FUZZ_CHECK");
    return v && *v == '1';
}

namespace {
// Writes text to path, runs argv (path appended) with its output in
// /tmp/.fuzz-out; the exit status (-1 when killed).
int run_on(const std::string &path, const std::string &text, std::initializer_list<const char *> argv) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::vector<char *> args;
    for (const char *a : argv) args.push_back(const_cast<char *>(a));
    // The file under test is the last argument, so a caller's list has to end where the program
    // expects a file name, as in {"dnsmasq", "--test", "-C"}.
    args.push_back(const_cast<char *>(path.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/tmp/.fuzz-out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the output file
    // when 2 is made a copy of it, or the error messages would go elsewhere.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    // A program that cannot be started aborts here, so it is not mistaken for one that refused the
    // file.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns an empty string if the output file cannot be opened: o is tested before each read.
std::string run_output() {
    std::string out;
    std::FILE *o = std::fopen("/tmp/.fuzz-out", "r");
    for (int c; o && (c = std::fgetc(o)) != EOF;) out += char(c);
    if (o) std::fclose(o);
    return out;
}

[[noreturn]] void refused(const char *program, const std::string &text) {
    std::fprintf(stderr, "%s refuses the generated file:\n%s", program, run_output().c_str());
    std::fprintf(stderr, "---- the file:\n%s\n", text.c_str());
    std::abort();
}
}  // namespace

// Any status but 0 counts as a refusal, including the -1 that run_on gives for a program killed by
// a signal.
void must_accept(const std::string &path, const std::string &text, std::initializer_list<const char *> argv) {
    if (run_on(path, text, argv) != 0) refused(*argv.begin(), text);
}

// The exit status is ignored here. The file fails if the program's output contains one of the
// complaints as a substring, so these must be texts that do not turn up in its normal output.
void must_parse(const std::string &path, const std::string &text, std::initializer_list<const char *> argv,
                std::initializer_list<const char *> complaints) {
    run_on(path, text, argv);
    std::string out = run_output();
    for (const char *c : complaints)
        if (out.find(c) != std::string::npos) refused(*argv.begin(), text);
}

// Splits the text into lines and checks the part before the first '='. With values_raw the
// character test refuses just NUL and carriage return; without it, control characters below 0x20
// other than tab.
void check_option_lines(const std::string &text, bool values_raw) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        for (unsigned char c : line)
            if (values_raw ? (c == 0 || c == '\r') : (c < 0x20 && c != '\t')) {
                std::fprintf(stderr, "a control character in line: %.*s\n", int(line.size()), line.data());
                std::abort();
            }
        if (!line.empty() && line[0] != '#') {
            std::string_view opt = line.substr(0, line.find('='));
            bool named = !opt.empty() && std::isalpha(static_cast<unsigned char>(opt[0]));
            for (unsigned char c : opt)
                if (!named || !(std::isalnum(c) || c == '-' || c == '_')) {
                    std::fprintf(stderr, "not an option line: %.*s\n", int(line.size()), line.data());
                    std::abort();
                }
        }
        // Steps over the newline; after a last line without one, start passes the size and the
        // loop ends.
        start = end + 1;
    }
}

// Reduces each line to what stands outside quotes, takes one closing mark off its end, and refuses
// any ';', '{' or '}' that is left. So "a;" passes, while "a; b;" becomes "a; b" and aborts.
void check_block_lines(const std::string &text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view whole(text.data() + start, end - start);
        // Advanced before the checks, because the continue below would otherwise read the same
        // line again.
        start = end + 1;
        auto bad = [&](const char *why) {
            std::fprintf(stderr, "%s: %.*s\n", why, int(whole.size()), whole.data());
            std::abort();
        };
        for (unsigned char c : whole)
            if ((c < 0x20 && c != '\t') || c == 0x7f) bad("a control character in line");
        std::string line;  // the line without its quoted strings
        // Both flags start afresh for each line, so a quoted string has to close on the line that
        // opened it. A backslash escapes inside quotes alone.
        bool quoted = false, escaped = false;
        for (char c : whole) {
            if (escaped) escaped = false;
            else if (quoted && c == '\\') escaped = true;
            else if (c == '"') quoted = !quoted;
            else if (!quoted) line += c;
        }
        if (quoted) bad("a quote left open");
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        std::size_t first = line.find_first_not_of(" \t");
        line = first == std::string::npos ? "" : line.substr(first);
        if (line.empty() || line[0] == '#') continue;
        // inadyn's list of quoted values: "name = { "a", "b" }".
        std::size_t open = line.rfind("= {");
        // With the quoted strings gone, name = { "a", "b" } has just blanks and commas between the
        // braces. If the first other character after "= {" is the final '}', the list is cut and
        // "name =" remains.
        if (open != std::string::npos && line.back() == '}' &&
            line.find_first_not_of(" \t,", open + 3) == line.size() - 1)
            line.resize(open + 1);
        // The longer marks come first and the loop stops at the first match. If ";" were tried
        // before "};", the brace would stay and a correct line would fail.
        for (const char *mark : {"{ };", "{};", "};", ";", "{", "}"}) {
            std::size_t n = std::strlen(mark);
            if (line.size() >= n && line.compare(line.size() - n, n, mark) == 0) {
                line.resize(line.size() - n);
                break;
            }
        }
        if (line.find_first_of(";{}") != std::string::npos) bad("more than one statement in line");
    }
}

// ---- Shell scripts -------------------------------------------------------------
// A small reader of the shell language the generators write (simple commands,
// pipes and lists, if/while/for/case, [[ ]], groups, functions, quotes,
// $( ), ` `, ${ }, $(( )), redirections, here-documents), enough to tell the
// command words of a script from its arguments.
namespace {

// A recursive reader: list goes through the commands and calls word for each word, and a
// substitution found in a word goes back to list through another reader. Each command word is thus
// checked at whatever depth it stands.
struct script_reader {
    std::string_view s;
    // The position of the next unread byte. Readers over the same text hand it back to the one
    // that made them, which goes on from there.
    std::size_t i = 0;
    const script_rules &rules;
    // Shared by reference with the nested readers, so a function defined in one is known to the
    // others from then on. A call read before its definition is refused, unless the rules list the
    // name.
    std::vector<std::string> &functions;
    std::string where;  // the script, for the report

    script_reader(std::string_view text, std::size_t at_, const script_rules &r, std::vector<std::string> &f,
                  std::string whole)
        : s(text), i(at_), rules(r), functions(f), where(std::move(whole)) {}

    [[noreturn]] void bad(const std::string &why) {
        std::fprintf(stderr, "%s\n---- the script:\n%s\n", why.c_str(), where.c_str());
        std::abort();
    }

    // i must not be past the end here, as substr would throw; at the end itself it gives an empty
    // view and the test is false.
    bool at(std::string_view t) const { return s.substr(i, t.size()) == t; }
    // The test is >= and not ==, because skipping an escaped character can step past the end of an
    // unfinished text.
    bool end() const { return i >= s.size(); }
    static bool blank(char c) { return c == ' ' || c == '\t'; }
    static bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    // The command words of nested text: a fresh reader over it.
    void nested(std::string_view text) {
        // The nested text is also passed as the script to report, so a failure shows the inner
        // commands.
        script_reader r{text, 0, rules, functions, std::string(text)};
        r.list(0);
        if (!r.end()) r.bad("text left after the end of a command substitution");
    }

    // $( ... ): the commands up to the matching ')'; i is after "$(".
    void command_substitution() {
        // Reads on in the same text from i; the position is taken back below, one past the ')'.
        script_reader r{s, i, rules, functions, where};
        r.list(')');
        if (r.end() || s[r.i] != ')') bad("a command substitution left open");
        i = r.i + 1;
    }

    // ` ... `: the text up to the next unescaped backquote, read as commands.
    void backquoted() {
        std::string inner;
        while (!end() && s[i] != '`') {
            // Drops one level of escaping, as the shell does, so an escaped inner backquote
            // becomes a plain one and the nested reader takes it for a substitution of its own.
            if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '`' || s[i + 1] == '\\' || s[i + 1] == '$')) ++i;
            inner += s[i++];
        }
        if (end()) bad("a backquote left open");
        ++i;
        nested(inner);
    }

    // After '$': a substitution, or a plain '$'; appends its text to raw.
    void dollar(std::string &raw) {
        // The '$' has already been consumed, so i - 1 is its place.
        std::size_t start = i - 1;
        // Tested before "(", which would match here too. Both opening parentheses are counted: in
        // "$((1 + 2))" depth goes to 2 and is back at 0 on the last ')'.
        if (at("((")) {
            int depth = 0;
            for (; !end(); ++i) {
                if (s[i] == '(') ++depth;
                else if (s[i] == ')' && --depth == 0) break;
                else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '(' && (i + 2 >= s.size() || s[i + 2] != '(')) {
                    // Commands inside the arithmetic are read as well. command_substitution leaves
                    // i after its ')', so the step back below makes up for the ++i of the loop.
                    i += 2;
                    command_substitution();
                    --i;
                }
            }
            if (end()) bad("an arithmetic expansion left open");
            ++i;
        } else if (at("(")) {
            ++i;
            command_substitution();
        } else if (at("{")) {
            // Counting braces finds the right end of a nested expansion such as "${a:-${b}}".
            int depth = 0;
            for (; !end(); ++i) {
                if (s[i] == '{') ++depth;
                else if (s[i] == '}' && --depth == 0) break;
            }
            if (end()) bad("a parameter expansion left open");
            ++i;
        } else {
            while (!end() && name_char(s[i])) ++i;
            // i == start + 1 means that no name was read, so one special parameter may follow, as
            // in "$?". In "$a-" the '-' is left to the word.
            if (!end() && std::strchr("@*#?$!-0123456789", s[i]) && i == start + 1) ++i;
        }
        raw.append(s.substr(start, i - start));
    }

    // Reads one word (i at its first byte); raw: its text with the quotes
    // taken off and substitutions kept as written. quoted: some of it was.
    bool word(std::string &raw, bool &quoted, bool test_mode) {
        raw.clear();
        quoted = false;
        std::size_t start = i;
        while (!end()) {
            char c = s[i];
            if (blank(c) || c == '\n' || c == ';') break;
            // Between [[ and ]] these characters belong to the test, so there they do not end a
            // word.
            if (!test_mode && std::strchr("&|()<>", c)) break;
            ++i;
            if (c == '\\') {
                if (!end()) {
                    // A backslash before a newline continues the line, and both are dropped.
                    if (s[i] != '\n') raw += s[i];
                    ++i;
                }
            } else if (c == '\'') {
                quoted = true;
                std::size_t close = s.find('\'', i);
                if (close == std::string_view::npos) bad("a single quote left open");
                raw.append(s.substr(i, close - i));
                i = close + 1;
            } else if (c == '"') {
                quoted = true;
                while (!end() && s[i] != '"') {
                    char d = s[i++];
                    // Inside double quotes a backslash escapes just these characters; before any
                    // other it stays in the text.
                    if (d == '\\' && !end() && std::strchr("$`\"\\\n", s[i])) {
                        if (s[i] != '\n') raw += s[i];
                        ++i;
                    } else if (d == '$') {
                        dollar(raw);
                    } else if (d == '`') {
                        backquoted();
                        // A fixed mark for the unknown output. As a command word it matches no
                        // known name, so a command chosen by a substitution is refused unless the
                        // rules list that very text.
                        raw += "`...`";
                    } else {
                        raw += d;
                    }
                }
                if (end()) bad("a double quote left open");
                ++i;
            } else if (c == '$') {
                dollar(raw);
            } else if (c == '`') {
                backquoted();
                raw += "`...`";
            } else {
                raw += c;
            }
        }
        // Tells whether any bytes were consumed, not whether raw has text: '' gives true with an
        // empty raw.
        return i != start;
    }

    void skip_blanks() {
        while (!end() && (blank(s[i]) || (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n'))) i += s[i] == '\\' ? 2 : 1;
    }
    void skip_comment() {
        while (!end() && s[i] != '\n') ++i;
    }

    struct heredoc {
        std::string delimiter;
        // A quoted delimiter makes the shell take the document as it is, without substitutions.
        bool literal;
        bool script;  // the document is written to a script
    };
    // The here-documents opened on the current line, in order; their bodies start after its
    // newline, so they wait here until list gets there.
    std::vector<heredoc> pending;

    // At a line's end: the bodies of the here-documents it opened.
    void heredoc_bodies() {
        // The bodies follow one another in the order their operators stood on the line.
        for (heredoc &h : pending) {
            std::string body;
            while (true) {
                if (end()) bad("a here-document left open (" + h.delimiter + ")");
                std::size_t nl = s.find('\n', i);
                std::string_view line = s.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
                i = nl == std::string_view::npos ? s.size() : nl + 1;
                if (line == h.delimiter) break;
                body.append(line);
                body += '\n';
            }
            if (!h.literal) {
                // Substitutions in the document run when it is written.
                std::string raw;
                // This reader starts in the document's text, not at a command, so just its
                // substitutions are read. The text gathered in raw is not used; the checks made on
                // the way are what counts.
                script_reader r{body, 0, rules, functions, where};
                while (!r.end()) {
                    char d = r.s[r.i++];
                    if (d == '\\') ++r.i;
                    else if (d == '$') r.dollar(raw);
                    else if (d == '`') r.backquoted();
                }
            }
            // A document that goes into a script is read a second time, now as commands.
            if (h.script) nested(body);
        }
        pending.clear();
    }

    // Decides by name whether a written file is a script: something before a ".sh" ending, or an
    // exact match in the rules' run_later list.
    bool is_run_later(const std::string &target) const {
        if (target.size() > 3 && target.compare(target.size() - 3, 3, ".sh") == 0) return true;
        for (const char *f : rules.run_later)
            if (target == f) return true;
        return false;
    }

    // Compares whole words, so "/bin/echo" does not pass as "echo"; a path has to be in the rules
    // as written.
    bool known(const std::string &w) const {
        static const char *const builtins[] = {"[", "[[", "test", "echo", "printf", "read", "set", "true", "false",
                                               "exit", "return", "continue", "break", "cd", "command", "export",
                                               "unset", "shift", ":"};
        for (const char *c : builtins)
            if (w == c) return true;
        for (const char *c : rules.commands)
            if (w == c) return true;
        for (const std::string &f : functions)
            if (w == f) return true;
        return false;
    }

    // A list of commands up to the end, or to an unquoted close (')' or '`').
    // In a case branch (branch true) also up to ";;" or "esac".
    enum class stop { end, close, dsemi, esac };
    // On stop::close i is left on the closing character, for the caller to step over; on
    // stop::dsemi and stop::esac it is already past the ";;" or the word.
    stop list(char close, bool branch = false) {
        // After one of these another command word follows, so command_start stays true: in "if !
        // ls" it is ls that gets checked.
        static const char *const reserved[] = {"if", "then", "else", "elif", "do", "while", "until", "!", "{"};
        static const char *const closing[] = {"fi", "done", "}"};
        bool command_start = true, test_mode = false;
        std::string cmd;
        std::vector<std::string> args;
        std::vector<std::string> appends;  // >> targets
        std::vector<std::string> writes;   // > targets
        // Ends the current command and resets the state for the next. An echo appended to a script
        // that runs later has its arguments joined by blanks and read as commands, since they are
        // a line of that script: echo "reboot" >> /tmp/a.sh checks reboot.
        auto finish = [&] {
            if (cmd == "echo")
                for (const std::string &t : appends)
                    if (is_run_later(t)) {
                        std::string line;
                        for (const std::string &a : args) line += (line.empty() ? "" : " ") + a;
                        nested(line);
                    }
            cmd.clear();
            args.clear();
            appends.clear();
            writes.clear();
            command_start = true;
            test_mode = false;
        };
        while (true) {
            skip_blanks();
            if (end()) {
                finish();
                return stop::end;
            }
            char c = s[i];
            // Inside [[ ]] a ')' is part of the test and does not close the list.
            if (close && c == close && !test_mode) {
                finish();
                return stop::close;
            }
            if (c == '#' && (i == 0 || blank(s[i - 1]) || s[i - 1] == '\n' || s[i - 1] == ';')) {
                skip_comment();
                continue;
            }
            if (c == '\n') {
                ++i;
                finish();
                // i must already be past the newline, because the first body starts there.
                heredoc_bodies();
                continue;
            }
            if (c == ';') {
                // Looked for before the single ';', which would otherwise take half of it.
                if (at(";;")) {
                    if (!branch) bad("\";;\" outside a case");
                    i += 2;
                    finish();
                    return stop::dsemi;
                }
                ++i;
                finish();
                continue;
            }
            if (!test_mode && (c == '&' || c == '|')) {
                i += (i + 1 < s.size() && s[i + 1] == c) ? 2 : 1;
                finish();
                continue;
            }
            if (!test_mode && c == '(') {
                if (!command_start) bad("a '(' in the middle of a command");
                ++i;
                script_reader r{s, i, rules, functions, where};
                r.list(')');
                if (r.end()) bad("a subshell left open");
                i = r.i + 1;
                // What follows a subshell can be a redirection or an operator but not a new
                // command word.
                command_start = false;
                cmd = ")";
                continue;
            }
            if (!test_mode && c == ')') bad("a ')' that closes nothing");
            if (!test_mode && (c == '<' || c == '>' || (std::isdigit(static_cast<unsigned char>(c)) && i + 1 < s.size() &&
                                                         (s[i + 1] == '<' || s[i + 1] == '>')))) {
                if (std::isdigit(static_cast<unsigned char>(c))) ++i;
                // Noted before i moves, since the operator can no longer be seen afterwards. For
                // "2>&1" the digit is skipped, ">&" takes two characters and the target is "1".
                bool here = at("<<"), append = at(">>");
                i += (at("<<") || at(">>") || at(">&") || at("<&") || at(">|")) ? 2 : 1;
                if (here && at("-")) ++i;
                skip_blanks();
                std::string target;
                bool quoted = false;
                if (!word(target, quoted, false)) bad("a redirection without a target");
                if (here) pending.push_back({target, quoted, false});
                else if (append) appends.push_back(target);
                else writes.push_back(target);
                // Runs after every redirection, so the order does not matter: both "cat >
                // /tmp/a.sh <<EOF" and "cat <<EOF > /tmp/a.sh" mark the document as a script.
                for (const std::string &t : writes)
                    if (!pending.empty() && is_run_later(t)) pending.back().script = true;
                continue;
            }
            std::string w;
            bool quoted = false;
            std::size_t word_start = i;
            word(w, quoted, test_mode);
            if (command_start) {
                if (!quoted && branch && w == "esac") {
                    finish();
                    return stop::esac;
                }
                bool word_reserved = false;
                for (const char *r : reserved)
                    if (!quoted && w == r) word_reserved = true;
                if (word_reserved) continue;
                // NAME=value before a command
                std::size_t n = word_start;
                while (n < s.size() && name_char(s[n])) ++n;
                // An assignment leaves command_start true, so in "A=1 ls" the word ls is still
                // checked. Substitutions in the value were already read by word.
                if (n > word_start && n < s.size() && s[n] == '=' && !std::isdigit(static_cast<unsigned char>(s[word_start])))
                    continue;
                // The name is recorded before the body is read, so the function may call itself.
                // command_start stays true for the "{" that opens the body.
                if (!quoted && at("()")) {  // a function
                    i += 2;
                    functions.push_back(w);
                    continue;
                }
                command_start = false;
                cmd = w;
                bool word_closing = false;
                for (const char *r : closing)
                    if (!quoted && w == r) word_closing = true;
                if (word_closing) continue;
                if (!quoted && w == "for") continue;  // its name and words are no commands
                if (!quoted && w == "case") {
                    // Reads everything up to and including the matching esac, so this loop sees
                    // the whole case as one finished command.
                    case_rest();
                    cmd = "esac";
                    continue;
                }
                if (!quoted && w == "[[") test_mode = true;
                if (!known(w)) bad("\"" + w + "\" runs as a command");
            } else {
                // From here on "&&", "||" and ")" are operators again.
                if (test_mode && !quoted && w == "]]") test_mode = false;
                args.push_back(w);
            }
        }
    }

    // After "case": the word, "in", then the branches up to "esac".
    void case_rest() {
        std::string w;
        bool quoted;
        skip_blanks();
        word(w, quoted, false);
        skip_blanks();
        word(w, quoted, false);
        if (w != "in") bad("a case without \"in\"");
        // Each turn reads one pattern and the commands of its branch. If the text ends inside a
        // branch, list returns and the next turn reports the open case.
        while (true) {
            while (!end() && (blank(s[i]) || s[i] == '\n')) ++i;
            if (end()) bad("a case left open");
            // The esac after a final ";;" stands where a pattern would; the next character is
            // tested so that a pattern such as "esac2" is not taken for it.
            if (at("esac") && (i + 4 == s.size() || !name_char(s[i + 4]))) {
                i += 4;
                return;
            }
            // The pattern, up to its unquoted ')'.
            if (s[i] == '(') ++i;
            while (!end() && s[i] != ')') {
                char c = s[i++];
                if (c == '\n') bad("a case pattern without ')'");
                // An escaped character cannot end the pattern, so it is skipped unseen.
                if (c == '\\') ++i;
                else if (c == '\'' || c == '"') {
                    while (!end() && s[i] != c) i += (c == '"' && s[i] == '\\') ? 2 : 1;
                    if (end()) bad("a quote left open in a case pattern");
                    ++i;
                }
            }
            if (end()) bad("a case pattern without ')'");
            ++i;
            // A last branch may end with esac in place of ";;"; list has then consumed the word
            // and the case is complete.
            if (list(0, true) == stop::esac) return;
        }
    }
};

}  // namespace

void check_script(const std::string &text, const script_rules &rules) {
    // This has to come before the reading: strchr also finds the NUL that ends its string, so word
    // would stop at a NUL without consuming it and list would not move on.
    if (text.find('\0') != std::string::npos) {
        std::fprintf(stderr, "a NUL in the script:\n%s\n", text.c_str());
        std::abort();
    }
    std::vector<std::string> functions;
    script_reader r{text, 0, rules, functions, text};
    r.list(0);
    // A here-document opened on a last line without a newline never reached heredoc_bodies, so it
    // is caught here.
    if (!r.pending.empty()) r.bad("a here-document left open");
}

// Splits each line into words as pppd does, then walks them as options with their values. A name
// that is not in the table aborts, as does a value missing from its line.
void check_pppd_options(const std::string &text, const std::vector<pppd_option> &options,
                        const script_rules &pty_rules) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        auto bad = [&](const char *why) {
            std::fprintf(stderr, "%s: %.*s\n---- the file:\n%s\n", why, int(line.size()), line.data(), text.c_str());
            std::abort();
        };
        for (unsigned char c : line)
            if ((c < 0x20 && c != '\t') || c == 0x7f) bad("a control character in line");
        // pppd's words: blanks separate, quotes group, a backslash escapes,
        // '#' at a word's start comments out the rest of the line.
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (i == line.size() || line[i] == '#') break;
            std::string w;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
                char c = line[i++];
                if (c == '\\') {
                    if (i == line.size()) bad("a backslash at the end of a line");
                    w += line[i++];
                } else if (c == '\'' || c == '"') {
                    // a backslash escapes inside quotes too
                    while (i < line.size() && line[i] != c) {
                        // A backslash that ends the line is not skipped, so the quote cannot close
                        // and is reported below.
                        if (line[i] == '\\' && i + 1 < line.size()) ++i;
                        w += line[i++];
                    }
                    if (i == line.size()) bad("a quote left open");
                    ++i;
                } else {
                    w += c;
                }
            }
            words.push_back(w);
        }
        // One or more options, each with its words on this line.
        for (std::size_t w = 0; w < words.size();) {
            const std::string &name = words[w++];
            if (name.rfind("nic-", 0) == 0 || (name.find(':') != std::string::npos &&
                                                name.find_first_not_of("0123456789abcdefABCDEF.:,") == std::string::npos))
                continue;
            auto o = std::find_if(options.begin(), options.end(), [&](const pppd_option &p) { return name == p.name; });
            if (o == options.end()) bad("not an option of this file");
            if (w + o->args > words.size()) bad("an option without its value on its line");
            // An empty values list allows any value; otherwise the first word after the name has
            // to equal one of the entries.
            if (o->args && !o->values.empty() &&
                std::none_of(o->values.begin(), o->values.end(), [&](const char *v) { return words[w] == v; }))
                bad("an option that runs or loads something with another value");
            // The value of pty is a shell command, so it is read as a script under its own rules.
            if (name == "pty") check_script(words[w], pty_rules);
            // Steps over the values, so that none of them is taken for an option name.
            w += o->args;
        }
    }
}

// Puts "injected" after every line break in a stored value: "a\nb" becomes "a\ninjectedb". If a
// generator copies the break into its text, the new line starts with the mark.
void mark_line_breaks() {
    for (auto &[key, value] : nvram_pairs()) {
        if (value.find_first_of("\r\n") == std::string::npos) continue;
        std::string marked;
        for (char c : value) {
            marked += c;
            if (c == '\n' || c == '\r') marked += "injected";
        }
        nvram_set(key.c_str(), marked.c_str());
    }
}

void check_marked_lines(const std::string &text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        auto bad = [&](const char *why) {
            std::fprintf(stderr, "%s: %.*s\n---- the file:\n%s\n", why, int(line.size()), line.data(), text.c_str());
            std::abort();
        };
        for (unsigned char c : line)
            if (c == '\r' || c == 0) bad("a carriage return or a NUL in line");
        // Leading blanks are passed over, so a mark is also found on a line the generator
        // indented.
        std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line.substr(first).rfind("injected", 0) == 0)
            bad("a line a stored value's line break started");
    }
}

// Aborts if the stored value has a line break or one of the listed shell characters, which could
// end a line or start a command where the value is used.
void check_stored_plain(const char *key) {
    const char *v = nvram_safe_get(key);
    if (std::strpbrk(v, "\n\r;`$|&<>")) {
        std::fprintf(stderr, "%s stored: \"%s\"\n", key, v);
        std::abort();
    }
}

// Splits at the first '=', so a value may contain more of them: "0=a=b" picks '0' with "a=b".
// Lines without a '=' or with nothing before it are skipped.
void for_each_picked_value(std::string_view text, const std::function<void(unsigned char, const std::string &)> &pick) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::size_t eq = line.find('=');
        if (eq == 0 || eq == std::string_view::npos) continue;
        std::string value(line.substr(eq + 1));
        // Just the first byte before the '=' is passed, for the caller to reduce to its own range.
        // c_str cuts the value at its first NUL.
        pick(static_cast<unsigned char>(line[0]), value.c_str());
    }
}

}  // namespace fuzz
