#include "fuzz.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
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

void must_accept(const std::string &path, const std::string &text, std::initializer_list<const char *> argv) {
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
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return;
    std::fprintf(stderr, "%s refuses the generated file:\n", args[0]);
    std::FILE *o = std::fopen("/tmp/.fuzz-out", "r");
    for (int c; o && (c = std::fgetc(o)) != EOF;) std::fputc(c, stderr);
    std::fprintf(stderr, "---- the file:\n%s\n", text.c_str());
    std::abort();
}

void check_option_lines(const std::string &text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        for (unsigned char c : line)
            if (c < 0x20 && c != '\t') {
                std::fprintf(stderr, "a control character in line: %.*s\n", int(line.size()), line.data());
                std::abort();
            }
        if (!line.empty() && line[0] != '#') {
            std::string_view opt = line.substr(0, line.find('='));
            for (unsigned char c : opt)
                if (!(std::isalnum(c) || c == '-' || c == '_')) {
                    std::fprintf(stderr, "not an option line: %.*s\n", int(line.size()), line.data());
                    std::abort();
                }
        }
        start = end + 1;
    }
}

}  // namespace fuzz
