// The platform table of the PPP daemons (see ppp_platform.h).

#include "platform/ppp_platform.h"

#include <array>
#include <cstring>

#include "platform/shutils.h"

namespace {

// The firmware's pppd finds its PPPoE plugin here.
constexpr const char *FIRMWARE_PPPOE_PLUGIN = "/usr/lib/rp-pppoe.so";

// The array size must equal the number of rows. A spare element would be zero-filled, which makes
// it a replace row with null texts, and matches() would build a string_view from that null. No two
// replace or drop rows name the same line, so their order does not affect the result.
constexpr std::array<ppp_difference, 11> TABLE = {{
    {ppp_change::replace, "plugin /usr/lib/rp-pppoe.so", "plugin pppoe.so",
     "Debian's pppd has the PPPoE plugin as pppoe.so in its own plugin directory (/usr/lib/pppd/<version>/)"},
    {ppp_change::drop, "mppc", "", "Debian's pppd has no MPPC compression option (unrecognized option 'mppc')"},
    {ppp_change::drop, "nomppc", "", "Debian's pppd has no MPPC compression to refuse (unrecognized option 'nomppc')"},
    {ppp_change::replace, "mppe required,stateless", "require-mppe",
     "Debian's pppd has no 'mppe' option; require-mppe asks for MPPE, stateless is its default"},
    // Debian's xl2tpd hands pppd the kernel's L2TP socket (the pppol2tp plugin)
    // instead of a pty; pppd then knows no options of a serial line.
    {ppp_change::drop, "crtscts", "", "no serial line under Debian's xl2tpd (kernel L2TP): option refused", "l2tp"},
    {ppp_change::drop, "lock", "", "no serial line under Debian's xl2tpd (kernel L2TP): option refused", "l2tp"},
    {ppp_change::drop, "connect true", "", "no serial line under Debian's xl2tpd (kernel L2TP): option refused",
     "l2tp"},
    {ppp_change::add, "", "ip-up-script /tmp/ppp/ip-up",
     "the firmware's pppd runs /etc/ppp/ip-up, and its /etc/ppp is /tmp/ppp; Debian's /etc/ppp is its own"},
    {ppp_change::add, "", "ip-down-script /tmp/ppp/ip-down", "as ip-up"},
    {ppp_change::environment, "/tmp/ppp/pap-secrets /tmp/ppp/chap-secrets",
     "/etc/ppp/pap-secrets /etc/ppp/chap-secrets",
     "Debian's pppd reads its secrets from /etc/ppp only and has no option to name them: link them to /tmp/ppp "
     "as the firmware's /etc/ppp is (the test VM does)"},
    {ppp_change::environment, "xl2tpd", "xl2tpd -c /tmp/xl2tpd/xl2tpd.conf",
     "the firmware's xl2tpd reads /tmp/xl2tpd/xl2tpd.conf; Debian's reads /etc/xl2tpd/xl2tpd.conf unless told"},
}};

// -1 until the first query, then 0 or 1 for the rest of the process; a plugin file that appears
// later is not noticed.
int detected = -1;

// The trailing blank is part of the prefix: a row "mtu " would match "mtu 1400" but not "mtu"
// alone. Without one the whole line must be equal, so "lock" leaves "lockfile" alone, and extra
// spaces or a carriage return in the line prevent a match.
bool matches(const ppp_difference &d, std::string_view line) {
    std::string_view f = d.firmware;
    if (!f.empty() && f.back() == ' ') return line.substr(0, f.size()) == f;
    return line == f;
}

}  // namespace

std::span<const ppp_difference> ppp_differences() { return TABLE; }

bool ppp_platform_is_firmware() {
    if (detected < 0) detected = f_exists(FIRMWARE_PPPOE_PLUGIN) ? 1 : 0;
    return detected == 1;
}

// Filters the text line by line, then appends the add rows, even to an empty text. For link
// "l2tp", "lock\nmtu 1400" becomes "mtu 1400\n" plus the two script lines; for "pptp" the "lock"
// line stays, because its row has another scope. A null link matches unscoped rows only.
std::string ppp_options_for_platform(std::string_view text, const char *link) {
    if (ppp_platform_is_firmware()) return std::string(text);
    std::string out;
    for (std::string_view rest = text; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a newline empties rest and ends the loop; it still gets a newline in
        // the output, so the added rows start on a line of their own.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        const ppp_difference *hit = nullptr;
        for (const ppp_difference &d : TABLE)
            if ((d.change == ppp_change::replace || d.change == ppp_change::drop) && matches(d, line) &&
                (!d.scope || (link && !std::strcmp(d.scope, link))))
                hit = &d;
        if (!hit) {
            out.append(line);
            out += '\n';
        } else if (hit->change == ppp_change::replace) {
            out += hit->here;
            out += '\n';
        }
    }
    for (const ppp_difference &d : TABLE)
        if (d.change == ppp_change::add) {
            out += d.here;
            out += '\n';
        }
    return out;
}

// On the firmware conf_path is ignored; elsewhere it is copied into a std::string and must not be
// null.
std::vector<std::string> xl2tpd_argv_for_platform(const char *conf_path) {
    if (ppp_platform_is_firmware()) return {"xl2tpd"};
    return {"xl2tpd", "-c", conf_path};
}
