// nvram: the configuration store from the command line.
//
//   nvram get KEY                  the value and a newline; exit 1 when unset
//                                  (get, show, export: exit 2 when the store
//                                  cannot be read)
//   nvram set KEY=VALUE            the first "=" ends the key; VALUE may be empty
//   nvram unset KEY
//   nvram show                     every pair as KEY=VALUE, sorted; the size on stderr
//   nvram commit                   write the persistent image
//   nvram import [--replace] FILE  an image, or "key=value" lines (plain or the
//                                  escaped form); "-" is stdin; status 1 when
//                                  any line was refused
//   nvram export                   the image on standard output
//   nvram export --text            the escaped text form on standard output:
//                                  every value comes back exactly on import

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/nvram.h"

namespace {

int usage() {
    std::fputs(
        "usage: nvram get KEY\n"
        "       nvram set KEY=VALUE\n"
        "       nvram unset KEY\n"
        "       nvram show\n"
        "       nvram commit\n"
        "       nvram import [--replace] FILE|-\n"
        "       nvram export [--text]\n"
        "get exits 1 when KEY is unset; get, show and export exit 2 when the store cannot be read.\n"
        "show prints values as they are (a value with a line break spans lines);\n"
        "export --text writes \"#nvram-text escaped\" and then KEY=VALUE lines with\n"
        "\\\\, \\n, \\r, \\t and \\xHH escapes, which import reads back exactly.\n",
        stderr);
    return 1;
}

bool good_key(std::string_view key) {
    return !key.empty() && key.find_first_of(std::string_view("=\n\0", 3)) == std::string_view::npos;
}

int bad_key(std::string_view key) {
    std::fprintf(stderr, "nvram: invalid key \"%.*s\" (it must be non-empty, without \"=\" or newline)\n",
                 static_cast<int>(key.size()), key.data());
    return 1;
}

bool put_out(std::string_view text) { return std::fwrite(text.data(), 1, text.size(), stdout) == text.size(); }

int finish_output() { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1; }

int cmd_get(const char *key) {
    const char *value = nvram_get(key);
    if (!value) return 1;
    put_out(value);
    put_out("\n");
    return finish_output();
}

int cmd_set(std::string_view arg) {
    std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
        std::fprintf(stderr, "nvram: set needs KEY=VALUE\n");
        return 1;
    }
    std::string key(arg.substr(0, eq));
    if (!good_key(key)) return bad_key(key);
    std::string value(arg.substr(eq + 1));
    if (nvram_set(key.c_str(), value.c_str()) != 0) {
        std::fprintf(stderr, "nvram: cannot set %s\n", key.c_str());
        return 1;
    }
    return 0;
}

int cmd_unset(const char *key) {
    if (!good_key(key)) return bad_key(key);
    return nvram_unset(key) == 0 ? 0 : 1;
}

int cmd_show() {
    for (auto &[key, value] : nvram_pairs()) {
        put_out(key);
        put_out("=");
        put_out(value);
        put_out("\n");
    }
    int rc = finish_output();
    std::fprintf(stderr, "size: %zu bytes\n", nvram_size());
    return rc;
}

}  // namespace

// The status of a read of a store that cannot be read (the reason is on
// standard error already): not 1, which says "unset".
constexpr int EXIT_UNREADABLE = 2;

int main(int argc, char *argv[]) {
    if (argc < 2) return usage();
    std::string_view cmd = argv[1];
    if ((cmd == "get" || cmd == "show" || cmd == "export") && !nvram_readable()) return EXIT_UNREADABLE;
    if (cmd == "get" && argc == 3) return cmd_get(argv[2]);
    if (cmd == "set" && argc == 3) return cmd_set(argv[2]);
    if (cmd == "unset" && argc == 3) return cmd_unset(argv[2]);
    if (cmd == "show" && argc == 2) return cmd_show();
    if (cmd == "commit" && argc == 2) return nvram_commit() == 0 ? 0 : 1;
    if (cmd == "export" && argc == 2) return nvram_export_file("-") == 0 ? 0 : 1;
    if (cmd == "export" && argc == 3 && std::strcmp(argv[2], "--text") == 0)
        return nvram_export_text("-") == 0 ? 0 : 1;
    if (cmd == "import" && (argc == 3 || argc == 4)) {
        bool replace = argc == 4;
        if (replace && std::strcmp(argv[2], "--replace") != 0) return usage();
        const char *file = argv[argc - 1];
        if (std::strcmp(file, "--replace") == 0) return usage();
        int refused = 0;
        int loaded = nvram_import_file(file, replace, &refused);
        if (loaded < 0) return 1;
        if (refused > 0) {
            std::fprintf(stderr, "nvram: import: %d line%s refused, %d key%s imported\n", refused,
                         refused == 1 ? "" : "s", loaded, loaded == 1 ? "" : "s");
            return 1;
        }
        return 0;
    }
    return usage();
}
