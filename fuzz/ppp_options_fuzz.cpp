// pppd's option and secrets files of the PPP WANs (PPPoE, dual PPPoE, PPTP,
// L2TP with xl2tpd's file) and of the PPTP and PPPoE servers, from any store,
// after the checks their start routines make, as this platform's pppd gets
// them. pppd reads words, not lines: every line is one known option with its
// words, and the options that run or load something (plugin, pty, connect,
// the scripts) carry only the values the writers give them; the pty command
// runs only pptp. A secrets line is four words; xl2tpd's file "[section]" or
// "name = value" lines; in the replay pppd reads each options file. The
// owner's own pppd lines (pptp_extraoptions) and
// the PPTP server's secrets text (pptpd_auth), theirs by design, are left
// out of the store.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz.h"
#include "platform/dns.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/ppp_platform.h"
#include "platform/daemons.h"
#include "services/ppp_servers.h"
#include "wan/ppp_files.h"

namespace {

const std::vector<fuzz::pppd_option> options{
    // what runs or loads something: the writers' own values only
    {"plugin", 1, {"pppoe.so", "/usr/lib/rp-pppoe.so", "radius.so", "radattr.so"}},
    {"connect", 1, {"true"}},
    {"pty", 1, {}},
    {"ip-up-script", 1, {"/tmp/ppp/ip-up", "/tmp/pptpd/ip-up", "/tmp/pppoeserver/ip-up.sh"}},
    {"ip-down-script", 1, {"/tmp/ppp/ip-down", "/tmp/pptpd/ip-down", "/tmp/pppoeserver/ip-down.sh"}},
    {"chap-secrets", 1, {"/tmp/pptpd/chap-secrets"}},
    {"radius-config-file", 1, {"/tmp/pptpd/radius/radiusclient.conf"}},
    {"logfd", 1, {"2"}},
    {"name", 1, {"*"}},
    // options with a value
    {"rp_pppoe_service", 1, {}}, {"host-uniq", 1, {}}, {"user", 1, {}}, {"password", 1, {}}, {"mtu", 1, {}},
    {"mru", 1, {}}, {"idle", 1, {}}, {"lcp-echo-interval", 1, {}}, {"lcp-echo-failure", 1, {}},
    {"asyncmap", 1, {}}, {"ipv6", 1, {}}, {"mppe", 1, {}}, {"ms-dns", 1, {}}, {"ms-wins", 1, {}},
    {"bsdcomp", 1, {}}, {"deflate", 1, {}}, {"netmask", 1, {}},
    // plain options
    {"mppc", 0, {}}, {"noccp", 0, {}}, {"nomppc", 0, {}}, {"noipdefault", 0, {}}, {"noauth", 0, {}},
    {"auth", 0, {}}, {"defaultroute", 0, {}}, {"noaccomp", 0, {}}, {"nobsdcomp", 0, {}}, {"nodeflate", 0, {}},
    {"nopcomp", 0, {}}, {"nomppe", 0, {}}, {"mp", 0, {}}, {"usepeerdns", 0, {}}, {"default-asyncmap", 0, {}},
    {"debug", 0, {}}, {"demand", 0, {}}, {"lcp-echo-adaptive", 0, {}}, {"ipcp-accept-remote", 0, {}},
    {"ipcp-accept-local", 0, {}}, {"ktune", 0, {}}, {"noktune", 0, {}}, {"persist", 0, {}}, {"+ipv6", 0, {}},
    {"sync", 0, {}}, {"novj", 0, {}}, {"lock", 0, {}}, {"crtscts", 0, {}}, {"refuse-eap", 0, {}},
    {"refuse-pap", 0, {}}, {"refuse-chap", 0, {}}, {"refuse-mschap", 0, {}}, {"require-mschap-v2", 0, {}},
    {"ms-ignore-domain", 0, {}}, {"proxyarp", 0, {}}, {"nolzs", 0, {}}, {"lzs", 0, {}}, {"default-mru", 0, {}},
    {"require-mppe", 0, {}}, {"require-mppe-40", 0, {}}, {"require-mppe-128", 0, {}}, {"nomppe-40", 0, {}},
    {"nomppe-128", 0, {}}, {"nomppe-stateful", 0, {}}, {"mppe-stateful", 0, {}}, {"refuse-mppe-40", 0, {}},
    {"refuse-mppe-128", 0, {}},
};
const fuzz::script_rules pty_rules{{"pptp"}, {}};

[[noreturn]] void bad(const char *why, std::string_view line, const std::string &text) {
    std::fprintf(stderr, "%s: %.*s\n---- the file:\n%s\n", why, int(line.size()), line.data(), text.c_str());
    std::abort();
}

// A secrets file: each line four pppd words (client, server, secret, address).
void check_secrets(const std::string &text) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = "secret " + text.substr(start, end - start) + "\n";
        start = end + 1;
        // the line as one option of exactly four words
        static const std::vector<fuzz::pppd_option> four{{"secret", 4, {}}};
        fuzz::check_pppd_options(line, four, pty_rules);
    }
}

// xl2tpd's file: "[section]" or "name = value" lines, nothing else.
void check_ini(const std::string &text) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7f) bad("a control character in line", line, text);
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.find(']') != line.size() - 1) bad("not a section line", line, text);
            continue;
        }
        std::size_t eq = line.find(" = ");
        if (eq == std::string_view::npos || eq == 0) bad("not a name = value line", line, text);
        for (char c : line.substr(0, eq))
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ') bad("not a name = value line", line, text);
    }
}

// pptpd's own file: one known keyword a line, its value the rest of the line.
void check_pptpd_conf(const std::string &text) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        for (unsigned char c : line)
            if ((c < 0x20 && c != '\t') || c == 0x7f) bad("a control character in line", line, text);
        std::string_view word = line.substr(0, line.find(' '));
        if (word != "bcrelay" && word != "connections" && word != "localip" && word != "remoteip")
            bad("not a keyword of pptpd", line, text);
    }
}

// In the replay, pppd itself reads the file (dryrun: it parses, prints and
// exits) and names no option it does not know.
void check_options(const std::string &text) {
    fuzz::check_pppd_options(text, options, pty_rules);
    if (fuzz::slow_checks())
        fuzz::must_parse("/tmp/.fuzz-pppd.options", text, {"/usr/sbin/pppd", "pty", "true", "dryrun", "file"},
                         {"unrecognized option", "too few parameters"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    nvram_safe_unset("pptp_extraoptions");
    nvram_safe_unset("pptpd_auth");

    // The WANs, after their start routines' checks.
    std::string user, password;
    if (ppp_credential("ppp_username", user) && ppp_credential("ppp_passwd", password)) {
        std::string secrets = "\"" + ppp_quoted(user) + "\" * \"" + ppp_quoted(password) + "\" *\n";
        check_secrets(secrets);
        if (pppoe_names_ok()) {
            for (bool demand : {false, true})
                check_options(ppp_options_for_platform(pppoe_options(pppoe_mode::wan, "eth1", user, password, demand),
                                                       "pppoe"));
            check_options(ppp_options_for_platform(pppoe_options(pppoe_mode::dual, "eth1", user, password, false),
                                                   "pppoe"));
        }
        const char *server = nvram_safe_get("pptp_server_name"), *local = nvram_safe_get("wan_ipaddr");
        if ((valid_ipv4(server) || valid_hostname(server)) && valid_ipv4(local))
            check_options(ppp_options_for_platform(pptp_options(server, local, user), "pptp"));
        check_options(ppp_options_for_platform(l2tp_options(user), "l2tp"));
        const char *name = nvram_safe_get("l2tp_server_name"), *ip = nvram_safe_get("l2tp_server_ip");
        if ((valid_ipv4(name) || valid_hostname(name)) && (valid_ipv4(ip) || valid_hostname(ip)))
            check_ini(xl2tpd_conf(name, ip, user));
    }
    // The servers.
    check_options(adapt_daemon_file("pppd", pptpd_options()));
    check_options(adapt_daemon_file("pppd", pppoe_server_options()));
    check_pptpd_conf(pptpd_conf());
    check_secrets(pppoe_chap_secrets());
    return 0;
}
