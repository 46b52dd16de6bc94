#include "fuzz.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/nvram.h"

namespace fuzz {

bool load_store(std::string_view text) {
    const char *path = "/tmp/.fuzz-store";
    std::FILE *f = std::fopen(path, "w");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    int refused = 0;
    return nvram_import_file(path, true, &refused) >= 0;
}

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
    args.push_back(const_cast<char *>(path.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/tmp/.fuzz-out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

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

void must_accept(const std::string &path, const std::string &text, std::initializer_list<const char *> argv) {
    if (run_on(path, text, argv) != 0) refused(*argv.begin(), text);
}

void must_parse(const std::string &path, const std::string &text, std::initializer_list<const char *> argv,
                std::initializer_list<const char *> complaints) {
    run_on(path, text, argv);
    std::string out = run_output();
    for (const char *c : complaints)
        if (out.find(c) != std::string::npos) refused(*argv.begin(), text);
}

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
        start = end + 1;
    }
}

void check_block_lines(const std::string &text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view whole(text.data() + start, end - start);
        start = end + 1;
        auto bad = [&](const char *why) {
            std::fprintf(stderr, "%s: %.*s\n", why, int(whole.size()), whole.data());
            std::abort();
        };
        for (unsigned char c : whole)
            if ((c < 0x20 && c != '\t') || c == 0x7f) bad("a control character in line");
        std::string line;  // the line without its quoted strings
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
        if (open != std::string::npos && line.back() == '}' &&
            line.find_first_not_of(" \t,", open + 3) == line.size() - 1)
            line.resize(open + 1);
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

void check_stored_plain(const char *key) {
    const char *v = nvram_safe_get(key);
    if (std::strpbrk(v, "\n\r;`$|&<>")) {
        std::fprintf(stderr, "%s stored: \"%s\"\n", key, v);
        std::abort();
    }
}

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
        pick(static_cast<unsigned char>(line[0]), value.c_str());
    }
}

}  // namespace fuzz
