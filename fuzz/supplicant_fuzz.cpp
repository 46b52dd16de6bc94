// The supplicant file of a client interface from any store (station and ad
// hoc, nl80211 and wext): every line is "name=value", "network={" or "}",
// a quoted value closes at the end of its line, no control character; in the
// replay, Debian's wpa_supplicant reads the file (the firmware's options it
// lacks left out) and names no line it refuses. I_supplicantext, the
// administrator's own lines appended as they stand, is left out of the store.
#include <cctype>
#include <cstdio>

#include "fuzz.h"
#include "platform/nvram.h"
#include "wireless/sta.h"

namespace {
[[noreturn]] void bad(const char *why, std::string_view line) {
    std::fprintf(stderr, "%s: %.*s\n", why, int(line.size()), line.data());
    std::abort();
}

void check_supplicant_lines(const std::string &text) {
    std::size_t start = 0;
    int depth = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        for (unsigned char c : line)
            if ((c < 0x20 && c != '\t') || c == 0x7f) bad("a control character in line", line);
        while (!line.empty() && (line[0] == '\t' || line[0] == ' ')) line.remove_prefix(1);
        if (line.empty() || line[0] == '#') continue;
        if (line == "}") {
            if (--depth < 0) bad("a block closed that was not open", line);
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == 0 || eq == std::string_view::npos) bad("not a name=value line", line);
        for (unsigned char c : line.substr(0, eq))
            if (!(std::isalnum(c) || c == '_')) bad("not a name=value line", line);
        std::string_view value = line.substr(eq + 1);
        if (value == "{") {
            if (depth++ != 0) bad("a block opened inside a block", line);
            continue;
        }
        // The supplicant's quoted value runs to the last quote of its line
        // (a passphrase may hold quotes); text after it would be a comment.
        if (!value.empty() && value[0] == '"' && (value.size() < 2 || value.back() != '"'))
            bad("a quoted value that does not close at the end of its line", line);
    }
    if (depth != 0) bad("a block left open", "");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    nvram_safe_unset("wlan0_supplicantext");
    for (int adhoc : {0, 1})
        for (bool wext : {false, true}) {
            sta_radio radio;
            radio.ax = adhoc == 0 && !wext;
            auto conf = supplicant_conf("wlan0", adhoc, wext, nullptr, radio);
            if (!conf) continue;
            check_supplicant_lines(conf->text);
            if (!fuzz::slow_checks()) continue;
            fuzz::must_parse("/tmp/.fuzz-supplicant.conf", supplicant_strip(conf->text, supplicant_unsupported_options()),
                             {"timeout", "5", "wpa_supplicant", "-i", "nosuchif0", "-D", "nl80211", "-c"},
                             {"Failed to read or parse", "Line "});
        }
    return 0;
}
