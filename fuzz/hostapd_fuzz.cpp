// The access point's hostapd file from any store, for the primary BSS and a
// virtual one: every line an option line (no value of the store can add or
// break one, or carry a NUL or a carriage return); in the replay, Debian's
// hostapd reads the file (the options of the documented table it lacks left
// out) and names no line it refuses. I_config, the owner's own lines
// appended as typed, is left out of the store.
#include "fuzz.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "wireless/wifi_internal.h"

namespace {
radio_caps caps_for(bool dual) {
    radio_caps c;
    c.g2 = true;
    c.g5 = c.ac = c.ax = dual;
    c.ht_capa = 0x116e;
    c.vht_capa = dual ? 0x339071b2 : 0;
    c.uapsd = true;
    c.freqs = {2412, 2437, 2462, 5180, 5200, 5745};
    return c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    for (const char *own : {"wlan0_config", "wlan0.1_config"}) nvram_safe_unset(own);
    for (bool dual : {false, true}) {
        radio_caps caps = caps_for(dual);
        auto primary = hostapd_section("wlan0", 1, 0, caps);
        auto vap = hostapd_section("wlan0", 0, 1, caps);
        std::string text = (primary ? *primary : "") + (vap ? *vap : "");
        fuzz::check_option_lines(text, true);
        if (!fuzz::slow_checks() || !primary || primary->empty()) continue;
        fuzz::must_parse("/tmp/.fuzz-hostapd.conf", hostapd_strip(text, hostapd_unsupported_options()),
                         {"timeout", "5", "hostapd"}, {"Line ", "errors found"});
    }
    return 0;
}
