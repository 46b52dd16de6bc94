// The openvpn client's (tun and tap) and server's files from any store:
// every line an option line (its first word an option name) or inside an
// inline <block>, no control character; the owner's own lines
// (openvpncl_config, openvpn_config) are theirs and left out of the store.
// In the replay, openvpn reads each file (the options the installed one
// lacks left out) and names no option it does not know.
#include <cctype>
#include <cstdio>

#include "fuzz.h"
#include "platform/nvram.h"
#include "services/openvpn.h"

namespace {
void check_openvpn_lines(const std::string &text) {
    std::size_t start = 0;
    bool inline_block = false;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        auto bad = [&](const char *why) {
            std::fprintf(stderr, "%s: %.*s\n", why, int(line.size()), line.data());
            std::abort();
        };
        for (unsigned char c : line)
            if ((c < 0x20 && c != '\t') || c == 0x7f) bad("a control character in line");
        if (!line.empty() && line[0] == '<') {
            bool closing = line.size() > 1 && line[1] == '/';
            if (line.back() != '>' || closing != inline_block) bad("a misplaced inline block mark");
            inline_block = !closing;
            continue;
        }
        if (inline_block || line.empty() || line[0] == '#' || line[0] == ';') continue;
        std::string_view word = line.substr(0, line.find_first_of(" \t"));
        for (unsigned char c : word)
            if (!(std::islower(c) || std::isdigit(c) || c == '-' || c == '_')) bad("not an option line");
    }
    if (inline_block) {
        std::fprintf(stderr, "an inline block left open\n");
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    nvram_safe_unset("openvpncl_config");
    nvram_safe_unset("openvpn_config");
    for (std::string text : {openvpncl_conf("tun1"), openvpncl_conf("tap1"), openvpn_server_conf(false)}) {
        check_openvpn_lines(text);
        if (fuzz::slow_checks())
            fuzz::must_parse("/tmp/.fuzz-openvpn.conf", openvpn_strip_unsupported(text),
                             {"timeout", "3", "openvpn", "--config"}, {"Unrecognized option"});
    }
    return 0;
}
