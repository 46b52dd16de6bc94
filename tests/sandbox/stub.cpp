// Stands in for a program that cannot run in the sandbox: records its
// argument vector and answers as told. See the sandbox script for the files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Appends one line per run to a log named after the program, then replays the prepared output and
// exit status. Escaping keeps each argument a single word on a single line: "a b" is logged as
// a\sb.
std::string escape(const char *arg) {
    std::string out;
    for (const char *p = arg; *p; ++p) {
        switch (*p) {
            case '\\': out += "\\\\"; break;
            case ' ': out += "\\s"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            default: out += *p;
        }
    }
    return out;
}
}  // namespace

int main(int argc, char *argv[]) {
    // The name it was called by selects the files, so one binary can stand in for several
    // programs.
    const char *slash = std::strrchr(argv[0], '/');
    std::string name = slash ? slash + 1 : argv[0];
    std::string dir = "/.sandbox/stubs/";
    std::string line = escape(name.c_str());
    for (int i = 1; i < argc; ++i) line += " " + escape(argv[i]);
    line += "\n";
    int fd = open((dir + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // The line goes out in one write in append mode, keeping earlier calls.
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
    if (FILE *out = std::fopen((dir + name + ".out").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) std::fwrite(buf, 1, n, stdout);
        std::fclose(out);
    }
    int status = 0;
    if (FILE *st = std::fopen((dir + name + ".status").c_str(), "r")) {
        // A missing or unreadable status means success.
        if (std::fscanf(st, "%d", &status) != 1) status = 0;
        std::fclose(st);
    }
    return status;
}
