// Access restrictions: up to 20 rules, rule N being the chains grp_N (which
// hosts, ports and interfaces) and advgrp_N (what is blocked for them), and
// a jump from lan2wan to grp_N while the rule is in force. A build decides
// the schedules now, records the decision in /tmp/.rule and writes the cron
// lines that switch the jumps at the edges of the windows.
//
// Every stored field is checked by type (MAC, interface name, address, port,
// protocol, service name, schedule); an item that fails is left out with a
// note naming its key. Web words that would break their quotes in the
// restore file are refused the same way.

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/forwarding.h"
#include "firewall/restrictions.h"
#include "firewall/ruleset.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

constexpr const char *TAG = "filter";
// The same separator splits the service names of a rule, the stored service definitions and the
// web words, so it cannot occur inside an entry of those lists.
constexpr std::string_view SEP = "<&nbsp;>";

// ---- Blocking tables ---------------------------------------------------------------------
// Networks of the telemetry services, rows of four address bytes and a
// prefix length (the host table's fifth byte is not read).
struct net_row {
    unsigned char a, b, c, d, len;
};
// The lists of networks the router ships; empty until the image provides
// them (the DNS blocklist of the DNS server carries the names).
constexpr net_row *windows_telemetry = nullptr;
// A row count of 0 keeps table_rules from touching the null pointer beside it. Pointer and count
// have to change together.
constexpr std::size_t windows_telemetry_rows = 0;
constexpr net_row *ad_telemetry = nullptr;
constexpr std::size_t ad_telemetry_rows = 0;
constexpr net_row *ubnt_telemetry = nullptr;
constexpr std::size_t ubnt_telemetry_rows = 0;

// ---- Built-in services --------------------------------------------------------------------
struct builtin_service {
    // The ports stay empty for icmp, p2p and l7 entries. advanced_group_rules checks and uses them
    // for tcp, udp and both alone.
    const char *name, *proto, *ports;
};
// These entries go through the same text form and parser as the stored services. Names are
// compared exactly, case included, and a stored service that repeats one of them adds its rules
// beside the built-in ones.
constexpr builtin_service builtin_services[] = {
    {"DNS", "both", "53"},          {"Ping", "icmp", ""},          {"FTP", "tcp", "20:21"},
    {"HTTP", "tcp", "80"},          {"HTTPS", "tcp", "443"},       {"SMTP", "tcp", "25"},
    {"POP3", "tcp", "110"},         {"IMAP", "tcp", "143"},        {"SNMP", "udp", "161:162"},
    {"SSH", "tcp", "22"},           {"Telnet", "tcp", "23"},       {"NNTP", "tcp", "119"},
    {"NTP", "udp", "123"},          {"IRC", "tcp", "6660:6669"},   {"RDP", "tcp", "3389"},
    {"windows-telemetry", "l7", ""}, {"ad-telemetry", "l7", ""},   {"ubnt-telemetry", "l7", ""},
    {"bittorrent", "p2p", ""},      {"edonkey", "p2p", ""},        {"gnutella", "p2p", ""},
    {"ares", "p2p", ""},            {"applejuice", "p2p", ""},     {"directconnect", "p2p", ""},
    {"kazaa", "p2p", ""},           {"soulseek", "p2p", ""},       {"winmx", "p2p", ""},
    {"xdcc", "p2p", ""},            {"msnmessenger", "l7", ""},    {"jabber", "l7", ""},
    {"skype", "l7", ""},            {"quake", "l7", ""},
};

// Writes one field as parse_filter_services reads it: tagged("NAME", "DNS") gives "$NAME:003:DNS",
// and an empty port list gives "$PORT:000:". The parser counts on a four-letter tag and three
// length digits. Those make a head of ten characters, which fits the buffer.
std::string tagged(const char *tag, std::string_view value) {
    char head[16];
    std::snprintf(head, sizeof head, "$%s:%03zu:", tag, value.size());
    return head + std::string(value);
}

// ---- Extensions of this build ------------------------------------------------------------
struct extensions {
    bool layer7, ipp2p, webstr, mac_destination;
};

// Probed once per build and handed down, so every group is written against the same answers.
extensions probe_extensions(const fw_run &run) {
    extensions e{};
    e.layer7 = fw_extension_available("layer7");
    e.ipp2p = fw_extension_available("ipp2p");
    e.webstr = fw_extension_available("webstr");
    // The mainline mac match compares the source address only.
    e.mac_destination = run.all_extensions;
    return e;
}

// A store value the build sets, written only when it changes.
void store_action(const char *key, int value) {
    // The lambda captures its own copy of the key, so it does not depend on the caller's pointer
    // when it runs.
    std::string k = key;
    fw_action(strprintf("store %s=%d", key, value), [k, value] {
        // A key that does not exist is written even if reading it already gives the wanted number,
        // so a 0 ends up stored rather than implied.
        if (nvram_geti(k.c_str()) != value || !nvram_exists(k.c_str())) nvram_seti(k.c_str(), value);
    });
}

// Hands the flag back unchanged, so the call can stand as the condition around the rule it guards;
// a missing match then leaves a note instead of a line in the ruleset.
bool usable(bool available, const char *what) {
    if (!available) fw_note("the kernel has no %s: the restriction rules using it are left out", what);
    return available;
}

// ---- Checks --------------------------------------------------------------------------------
bool is_digits(std::string_view s) {
    // Nine digits at most keep the later atoi calls within an int: 999999999 still fits. An empty
    // string is no number.
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A port or "first:last" in iptables form.
bool valid_ports(std::string_view p) {
    // A port that fw_port gives as 0 is refused. "20:21" passes, "80:80" passes as a range of one,
    // and "21:20" fails because the first port must not exceed the last.
    auto colon = p.find(':');
    if (colon == std::string_view::npos) return fw_port(p) != 0;
    unsigned a = fw_port(p.substr(0, colon)), b = fw_port(p.substr(colon + 1));
    return a && b && a <= b;
}

// A word quoted in a rule: no quote, backslash or control character.
bool quotable(std::string_view s) {
    // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, do not count as
    // negative and fall under the control character test.
    for (unsigned char c : s)
        if (c == '"' || c == '\'' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return !s.empty();
}

bool valid_l7name(std::string_view s) {
    // The name goes into the rule without quotes, hence the narrow set of characters: a space
    // would split it into two arguments.
    if (s.empty() || s.size() > 31) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

// Returns views into the given text, which has to outlive them. "A<&nbsp;>B" gives A and B; a
// separator at the very end adds no empty piece, while two in a row give an empty one that the
// callers drop.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto at = text.find(SEP);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + SEP.size());
    }
    return out;
}

// ---- The groups ------------------------------------------------------------------------------

// With interfaces: one line per interface ("-i <if> " before the rest), else one line.
void group_line(const std::vector<std::string> &ifs, const char *chain, const std::string &rest) {
    // An empty list means every interface, so one line without -i is enough.
    if (ifs.empty()) {
        ruleset_append("%s %s", chain, rest.c_str());
        return;
    }
    for (auto &i : ifs) ruleset_append("%s -i %s %s", chain, i.c_str(), rest.c_str());
}

void mac_group_rules(int n, const std::vector<std::string> &ifs, const char *target, const extensions &ext) {
    std::string key = "filter_mac_grp" + std::to_string(n);
    const char *macs = nvram_safe_get(key.c_str());
    if (!*macs) return;
    fw_action_modules("ipt_mac xt_mac");
    std::string chain = "grp_" + std::to_string(n);
    // Asked once before the loop, so a group with many addresses notes the missing destination
    // match once and not per address.
    bool dst = usable(ext.mac_destination, "mac match on destination addresses");
    for (auto word : split_words(macs)) {
        std::string mac(word);
        if (!valid_mac(mac.c_str())) {
            fw_note("%s: %s is not a MAC address; left out", key.c_str(), fw_quote(mac).c_str());
            continue;
        }
        group_line(ifs, chain.c_str(), "-m mac --mac-source " + mac + " -j " + target);
        if (dst) group_line(ifs, chain.c_str(), "-m mac --mac-destination " + mac + " -j " + target);
    }
}

// One end of an address item: a dotted quad, or a host number completing the prefix.
std::string item_end(const std::string &prefix, const std::string &end) {
    if (end.find('.') != std::string::npos) return fw_valid_ipv4(end) ? end : "";
    if (!is_digits(end) || std::atoi(end.c_str()) > 255) return "";
    // Going through the number drops leading zeros, so "020" becomes host 20 and is not left in a
    // form that could be read as octal.
    return prefix + std::to_string(std::atoi(end.c_str()));
}

void ip_group_rules(const std::string &prefix, int n, const std::vector<std::string> &ifs, const char *target) {
    std::string key = "filter_ip_grp" + std::to_string(n);
    std::string chain = "grp_" + std::to_string(n);
    for (auto word : split_words(nvram_safe_get(key.c_str()))) {
        std::string item(word.substr(0, 255));
        std::vector<std::string> addrs;
        auto dash = item.find('-');
        if (dash == std::string::npos) {
            // A plain "0" is an unused slot of the list, so it is passed over without a note, as
            // is "0-0" below.
            if (item == "0") continue;
            // Without a LAN prefix a bare host number cannot be completed and must not reach the
            // ruleset as an address. Dotted addresses still work then.
            std::string a = prefix.empty() && item.find('.') == std::string::npos ? "" : item_end(prefix, item);
            if (a.empty() || a == prefix + "0") {
                fw_note("%s: %s is no LAN host; left out", key.c_str(), fw_quote(item).c_str());
                continue;
            }
            addrs.push_back(a);
        } else {
            std::string a = item.substr(0, dash), b = item.substr(dash + 1);
            if (a == "0" && b == "0") continue;
            std::string ea = item_end(prefix, a), eb = item_end(prefix, b);
            // Both ends have to be full addresses when there is no prefix. Clearing one of them is
            // enough to send the item to the refusal below.
            if ((a.find('.') == std::string::npos || b.find('.') == std::string::npos) && prefix.empty()) ea.clear();
            if (ea.empty() || eb.empty()) {
                fw_note("%s: %s is no address range; left out", key.c_str(), fw_quote(item).c_str());
                continue;
            }
            if (ea == "0.0.0.0" && eb == "0.0.0.0") continue;
            // The -s and -d options take an address or a network, not a span such as .10 to .20,
            // so the range is split into networks and each gets its own pair of lines.
            addrs = range_to_cidrs(ea, eb);
        }
        for (auto &a : addrs) {
            // One line for packets from the host and one for packets to it, so the group catches
            // both directions.
            group_line(ifs, chain.c_str(), "-s " + a + " -j " + target);
            group_line(ifs, chain.c_str(), "-d " + a + " -j " + target);
        }
    }
}

void port_group_rules(int n, const std::vector<std::string> &ifs, const char *target) {
    std::string key = "filter_dport_grp" + std::to_string(n);
    std::string chain = "grp_" + std::to_string(n);
    for (auto word : split_words(nvram_safe_get(key.c_str()))) {
        std::string e(word);
        char proto[16], first[16], last[16];
        // An entry lacking one of the three fields is skipped without a note, unlike one whose
        // fields are there but wrong.
        if (!getentrybyidx(proto, e.c_str(), 0) || !getentrybyidx(first, e.c_str(), 1) || !getentrybyidx(last, e.c_str(), 2))
            continue;
        // Tested before the port checks, so that a switched-off entry with unusable ports is not
        // reported.
        if (!std::strcmp(proto, "disable")) continue;
        unsigned a = fw_port(first), b = fw_port(last);
        bool tcp = !std::strcmp(proto, "tcp") || !std::strcmp(proto, "both");
        bool udp = !std::strcmp(proto, "udp") || !std::strcmp(proto, "both");
        if (!(tcp || udp) || !a || !b || a > b) {
            fw_note("%s: %s is no protocol and port range; left out", key.c_str(), fw_quote(e).c_str());
            continue;
        }
        // The protocol "both" sets both flags and gives two lines, because --dport needs one
        // definite protocol.
        if (tcp) group_line(ifs, chain.c_str(), strprintf("-p tcp --dport %u:%u -j %s", a, b, target));
        if (udp) group_line(ifs, chain.c_str(), strprintf("-p udp --dport %u:%u -j %s", a, b, target));
    }
}

struct p2p_word {
    const char *name, *word;
};
// Maps service names to option words of the ipp2p match. Names may share a word, as gnutella and
// bearshare do. The lookup ignores case, and a p2p service without an entry here gets no ipp2p
// rule.
constexpr p2p_word p2p_words[] = {
    {"bittorrent", "bit"}, {"edonkey", "edk"}, {"gnutella", "gnu"}, {"ares", "ares"},       {"applejuice", "apple"},
    {"bearshare", "gnu"},  {"directconnect", "dc"}, {"kazaa", "kazaa"}, {"mute", "mute"}, {"soulseek", "soul"},
    {"waste", "waste"},    {"winmx", "winmx"},  {"xdcc", "xdcc"},
};

void table_rules(int n, const net_row *rows, std::size_t count, bool hosts) {
    for (std::size_t i = 0; i < count; ++i) {
        const net_row &r = rows[i];
        // Rows of hosts are written without a prefix length, which iptables takes as the single
        // address.
        if (hosts) ruleset_append("advgrp_%d -d %d.%d.%d.%d -j %s", n, r.a, r.b, r.c, r.d, target_drop);
        else ruleset_append("advgrp_%d -d %d.%d.%d.%d/%d -j %s", n, r.a, r.b, r.c, r.d, r.len, target_drop);
    }
}

// key_fmt must hold exactly one %d for the rule number, and what is the webstr option, "host" or
// "url". The stored list is used twice: whole for the webstr rule, then cut into pieces for plain
// string rules that do not need that extension.
void web_rules(int n, const char *key_fmt, const char *what, const extensions &ext) {
    std::string key = strprintf(key_fmt, n);
    const char *value = nvram_safe_get(key.c_str());
    if (!*value) return;
    fw_action_modules("ipt_webstr");
    // The value lands between double quotes in the restore text, where a quote of its own would
    // end the argument early. One bad character refuses the whole list, because both kinds of rule
    // are made from it.
    if (!quotable(value)) {
        fw_note("%s: %s holds a quote, a backslash or a control character; left out", key.c_str(), fw_quote(value).c_str());
        return;
    }
    if (usable(ext.webstr, "webstr match"))
        ruleset_append("advgrp_%d -p tcp -m webstr --%s \"%s\" -j %s", n, what, value, target_reject);
    // Only the pieces followed by the separator.
    std::string_view rest = value;
    // Each round cuts at the next separator and then steps past it. "foo<&nbsp;>bar<&nbsp;>" gives
    // rules for foo and bar, while a value with no separator gets the webstr rule alone.
    for (std::size_t at; (at = rest.find(SEP)) != std::string_view::npos; rest.remove_prefix(at + SEP.size())) {
        std::string piece(rest.substr(0, std::min<std::size_t>(at, 255)));
        if (piece.find("https://") != std::string::npos) piece = piece.substr(piece.size() > 8 ? 8 : piece.size());
        if (piece.empty()) continue;
        // This compares raw packet bytes and does not parse HTTP. The window from 1 to 600 limits
        // the search to the start of the packet.
        ruleset_append("advgrp_%d -p tcp -m string --string \"%s\" --algo bm --from 1 --to 600 -j %s", n, piece.c_str(),
                       target_reject);
    }
}

// Fills advgrp_N in three steps: the services the rule names, the block on all peer-to-peer
// programs if set, then the web words. The chain takes effect only through the jumps that
// restriction_group_rules has the grp_N lines make.
void advanced_group_rules(int n, const extensions &ext, const std::vector<filter_service> &services) {
    std::string key = "filter_port_grp" + std::to_string(n);
    for (auto name : pieces(nvram_safe_get(key.c_str()))) {
        if (name.empty()) continue;
        name = name.substr(0, 1023);
        // The search does not stop at the first hit, so services sharing a name all contribute
        // rules.
        for (auto &s : services) {
            if (s.name != name) continue;
            bool tcp = s.proto == "tcp" || s.proto == "both", udp = s.proto == "udp" || s.proto == "both";
            // Only port-based protocols are checked here; l7, p2p and icmp services come with
            // empty ports and would otherwise be refused.
            if ((tcp || udp) && !valid_ports(s.ports)) {
                fw_note("%s: the service %s has no usable ports %s; left out", key.c_str(), fw_quote(s.name).c_str(),
                        fw_quote(s.ports).c_str());
                continue;
            }
            if (tcp) ruleset_append("advgrp_%d -p tcp --dport %s -j %s", n, s.ports.c_str(), target_drop);
            if (udp) ruleset_append("advgrp_%d -p udp --dport %s -j %s", n, s.ports.c_str(), target_drop);
            if (s.proto == "icmp") ruleset_append("advgrp_%d -p icmp -j %s", n, target_drop);
            store_action("dnsmasq_telemetry", 0);
            // The telemetry services carry the protocol l7 too. Testing their names first keeps
            // them from reaching the layer7 branch, which would take them for application names.
            if (s.name == "windows-telemetry") {
                store_action("dnsmasq_ms_telemetry", 1);
                table_rules(n, windows_telemetry, windows_telemetry_rows, false);
            } else if (s.name == "ad-telemetry") {
                table_rules(n, ad_telemetry, ad_telemetry_rows, false);
            } else if (s.name == "ubnt-telemetry") {
                store_action("dnsmasq_ubnt_telemetry", 1);
                table_rules(n, ubnt_telemetry, ubnt_telemetry_rows, true);
            } else if (s.proto == "l7") {
                std::string l7;
                // Lower-cased because the pattern names used here are in lower case: a stored
                // service called "Skype" then asks for "skype".
                for (char c : s.name) l7 += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (!valid_l7name(l7)) {
                    fw_note("%s: %s is no application name; left out", key.c_str(), fw_quote(s.name).c_str());
                    continue;
                }
                fw_action_modules("ipt_layer7 xt_layer7");
                if (usable(ext.layer7, "layer7 match"))
                    ruleset_append("advgrp_%d -m layer7 --l7proto %s -j %s", n, l7.c_str(), target_drop);
            } else if (s.proto == "p2p") {
                const char *word = nullptr;
                for (auto &p : p2p_words)
                    if (strcasecmp(p.name, s.name.c_str()) == 0) word = p.word;
                if (!word) continue;
                fw_action_modules("ipt_ipp2p xt_ipp2p");
                if (usable(ext.ipp2p, "ipp2p match")) ruleset_append("advgrp_%d -m ipp2p --%s -j %s", n, word, target_drop);
                // BitTorrent gets layer7 rules besides the ipp2p one. The two matches are tested
                // separately, so a kernel with only one of them still gets that half.
                if (!std::strcmp(word, "bit")) {
                    fw_action_modules("ipt_layer7 xt_layer7");
                    if (usable(ext.layer7, "layer7 match")) {
                        // The length match comes first, so the bt pattern is tried only on packets
                        // of up to 550 bytes.
                        ruleset_append("advgrp_%d -m length --length 0:550 -m layer7 --l7proto bt -j %s", n, target_drop);
                        ruleset_append("advgrp_%d -m layer7 --l7proto bt1 -j %s", n, target_drop);
                        ruleset_append("advgrp_%d -m layer7 --l7proto bt2 -j %s", n, target_drop);
                    }
                }
            }
        }
    }
    // This switch works without any service being named in the rule, and may repeat lines written
    // above; a repeated drop changes nothing.
    if (nvram_nmatch("1", "filter_p2p_grp%d", n)) {
        fw_action_modules("ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
        if (usable(ext.ipp2p, "ipp2p match"))
            for (const char *w : {"edk", "dc", "gnu", "kazaa", "bit", "apple", "soul", "winmx", "ares", "mute", "waste", "xdcc"})
                ruleset_append("advgrp_%d -m ipp2p --%s -j %s", n, w, target_drop);
        if (usable(ext.layer7, "layer7 match")) {
            ruleset_append("advgrp_%d -m length --length 0:550 -m layer7 --l7proto bt -j %s", n, target_drop);
            ruleset_append("advgrp_%d  -p tcp -m layer7 --l7proto ares -j %s", n, target_drop);
            struct l7 {
                const char *name;
                bool tcp;
            };
            // The flag limits a pattern to TCP packets by putting "-p tcp " before the match; the
            // others are tried on every protocol.
            constexpr l7 fixed[] = {
                {"bt4", false},         {"bt1", false},        {"bittorrent", false},  {"bt2", false},
                {"gnutella", true},     {"applejuice", false}, {"directconnect", true}, {"soulseek", true},
                {"openft", true},       {"fasttrack", false},  {"imesh", false},       {"audiogalaxy", false},
                {"bearshare", true},    {"edonkey", false},    {"freenet", false},     {"gnucleuslan", false},
                {"goboogy", false},     {"hotline", false},    {"mute", true},         {"napster", true},
                {"soribada", true},     {"tesla", false},
            };
            for (auto &f : fixed)
                ruleset_append("advgrp_%d %s-m layer7 --l7proto %s -j %s", n, f.tcp ? "-p tcp " : "", f.name, target_drop);
        }
    }
    web_rules(n, "filter_web_host%d", "host", ext);
    web_rules(n, "filter_web_url%d", "url", ext);
}

// The interfaces of a rule ("$IF:"): none for all.
std::vector<std::string> rule_interfaces(int n, const std::string &rule) {
    // An absent tag and the word "Any" both give an empty list, which group_line writes as a line
    // for all interfaces.
    std::string value = find_match_pattern(rule, "$IF:", 39);
    std::vector<std::string> out;
    if (value.empty() || value == "Any") return out;
    for (auto word : split_words(value)) {
        std::string w(word.substr(0, 31));
        if (fw_valid_ifname(w)) out.push_back(w);
        else fw_note("filter_rule%d: %s is not an interface name; the rule applies on every interface", n, fw_quote(w).c_str());
    }
    // A rule whose interfaces are all unusable blocks everywhere rather than nowhere.
    if (out.size() != split_words(value).size()) out.clear();
    // One refused name is enough to empty the list: of two names with one bad, the rule is not
    // kept on the good one but widened to every interface.
    return out;
}

// The schedule of rule n as the build sees it, and its cron lines.
std::string cron_lines(int n, const schedule &s) {
    // Rule 3 with "8:0 17:30 1-5" gives "00  8 * * 1-5 root /sbin/filter add 3" and "30 17 * * 1-5
    // root /sbin/filter del 3". Both lines carry the same days, which agrees with how
    // time_in_window treats a window over midnight.
    return strprintf("%02d %2d * * %s root /sbin/filter add %d\n%02d %2d * * %s root /sbin/filter del %d\n", s.start_min,
                     s.start_hour, s.days.c_str(), n, s.end_min, s.end_hour, s.days.c_str(), n);
}

// Compares the exact text. Another spelling of the whole week goes through parse_schedule and is
// handled as a timed rule, with cron lines.
bool always(std::string_view tod) { return tod == "0:0 23:59 0-0" || tod == "0:0 23:59 0-6"; }


}  // namespace

// ---- Schedules ---------------------------------------------------------------------------------

schedule_time (*schedule_clock_source)(void) = local_schedule_time;

// The build and filtersync both take the time through this pointer, so replacing it changes the
// clock for both at once.
schedule_time schedule_clock(void) { return schedule_clock_source(); }

schedule_time local_schedule_time(void) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Hour and minute are packed into one number, so 14:05 becomes 1405; the weekday counts from 0
    // for Sunday, as the day lists do.
    return {tm.tm_hour * 100 + tm.tm_min, tm.tm_wday};
}

bool parse_schedule(std::string_view text, schedule &out) {
    std::string t(text);
    char days[64];
    char extra;
    // Exactly five conversions must succeed. A sixth means text after the days, or a day list
    // longer than 63 characters, and is refused; trailing blanks do not count. On failure out may
    // be partly filled, so it must not be used.
    if (std::sscanf(t.c_str(), "%d:%d %d:%d %63s %c", &out.start_hour, &out.start_min, &out.end_hour, &out.end_min, days,
                    &extra) != 5)
        return false;
    out.days = days;
    // The days are copied into the cron line as they stand, which is why only digits 0 to 6,
    // commas and dashes are let through, with at least one digit.
    auto hm_ok = [](int h, int m) { return h >= 0 && h <= 23 && m >= 0 && m <= 59; };
    return hm_ok(out.start_hour, out.start_min) && hm_ok(out.end_hour, out.end_min) &&
           out.days.find_first_not_of("0123456,-") == std::string::npos && out.days.find_first_of("0123456") != std::string::npos;
}

bool day_in_list(std::string_view days, int wday) {
    bool marked[7] = {};
    for (auto item : split_words(days, ',')) {
        std::string it(item);
        int a, b;
        if (std::sscanf(it.c_str(), "%d-%d", &a, &b) == 2) {
            // "1-5" marks Monday to Friday. A reversed range such as "5-1" marks nothing, so a
            // span over the weekend has to be written as two items.
            for (int d = a; d <= b; ++d)
                if (d >= 0 && d <= 6) marked[d] = true;
        } else {
            int d = std::atoi(it.c_str());
            if (d >= 0 && d <= 6) marked[d] = true;
        }
    }
    return wday >= 0 && wday <= 6 && marked[wday];
}

bool time_in_window(int start_hour, int start_min, int end_hour, int end_min, int hhmm) {
    // Hours times 100 plus minutes sort in the same order as the times, so plain comparisons are
    // enough.
    int s = start_hour * 100 + start_min, e = end_hour * 100 + end_min;
    if (s < e) return s <= hhmm && hhmm <= e;
    // A start at or after the end means a window over midnight. For 22:00 to 6:00, 2330 passes the
    // first test, 500 the second, and 1200 neither. Equal start and end cover the whole day.
    return hhmm >= s || hhmm <= e;
}

// Gives 0 for not in force, 1 for in force without a timed schedule and 2 for inside a timed
// window. filtersync_main acts on 0 and 2 only, so the jump of an untimed rule is left to the
// build.
int schedule_state(int n, const schedule_time &now) {
    if (!*nvram_nget("filter_rule%d", n)) return 0;
    const char *tod = nvram_nget("filter_tod%d", n);
    // A rule without a schedule is always in force.
    if (!*tod || always(tod)) return 1;
    schedule s;
    // An unreadable schedule counts as not in force, the same decision the build takes.
    if (!parse_schedule(tod, s)) return 0;
    if (!day_in_list(s.days, now.wday)) return 0;
    return time_in_window(s.start_hour, s.start_min, s.end_hour, s.end_min, now.hhmm) ? 2 : 0;
}

// ---- Services ----------------------------------------------------------------------------------

std::string find_match_pattern(std::string_view text, std::string_view tag, std::size_t max) {
    auto at = text.find(tag);
    if (at == std::string_view::npos) return {};
    auto value = text.substr(at + tag.size());
    // The value ends at the next "$" or at the end of the text: "$STAT:1$NAME:x$" with the tag
    // "$STAT:" gives "1". A missing tag gives an empty string, the same as an empty value.
    value = value.substr(0, value.find('$'));
    return std::string(value.substr(0, max));
}

std::vector<filter_service> parse_filter_services(std::string_view text) {
    std::vector<filter_service> out;
    for (auto def : pieces(text)) {
        // The value of a tag: three digits of length, ":", then exactly that many characters.
        auto value = [def](std::string_view tag, std::string &v) {
            auto at = def.find(tag);
            // Ten is the six characters of a tag, three digits and a colon. The test also keeps
            // the read of the colon below inside the piece, and holds only while the tags are six
            // characters long.
            if (at == std::string_view::npos || def.size() < at + 10) return false;
            auto digits = def.substr(at + tag.size(), 3);
            if (!is_digits(digits) || digits.size() != 3 || def[at + tag.size() + 3] != ':') return false;
            std::size_t len = static_cast<std::size_t>(std::atoi(std::string(digits).c_str()));
            // The stated length, not the next "$", ends the value, so a name may contain a dollar
            // sign. A length reaching past the piece refuses the definition.
            if (def.size() < at + 10 + len) return false;
            v = std::string(def.substr(at + 10, len));
            return true;
        };
        filter_service s;
        // All three fields must be readable and the name not empty, otherwise the definition is
        // dropped without a note. Protocol and ports may be empty here; they are judged where the
        // rules are written.
        if (value("$NAME:", s.name) && value("$PROT:", s.proto) && value("$PORT:", s.ports) && !s.name.empty())
            out.push_back(std::move(s));
    }
    return out;
}

std::vector<filter_service> get_filter_services(void) {
    std::string text;
    // Each built-in definition ends with the separator, so the stored text appended after them
    // starts a piece of its own.
    for (auto &b : builtin_services)
        text += tagged("NAME", b.name) + tagged("PROT", b.proto) + tagged("PORT", b.ports) + std::string(SEP);
    text += nvram_safe_get("filter_services");
    return parse_filter_services(text);
}

// ---- The build ---------------------------------------------------------------------------------

void restriction_group_rules(const fw_run &run) {
    // The time is read once, so all rules of a build are judged at the same moment. The first loop
    // writes the jumps and collects flags and cron lines; the second fills the chains those jumps
    // lead to.
    schedule_time now = schedule_clock();
    std::string flags, crontab;
    for (int n = 1; n <= RESTRICTION_RULES; ++n) {
        int flag = 0;
        std::string enabled_key = "tod" + std::to_string(n) + "_enabled";
        const char *rule = nvram_nget("filter_rule%d", n);
        const char *tod = nvram_nget("filter_tod%d", n);
        schedule s;
        // An empty rule still adds a 0 to the flags below, because the position in that line is
        // the rule number.
        if (!*rule) {
        } else if (!*tod) {
            // A rule without a schedule gets its jump but keeps the flag 0, unlike the whole-week
            // schedules below, which set it.
            ruleset_append("lan2wan -j grp_%d", n);
        } else if (always(tod)) {
            ruleset_append("lan2wan -j grp_%d", n);
            flag = 1;
        } else if (parse_schedule(tod, s)) {
            // The cron lines are written even outside the window, since they are what brings the
            // rule in later.
            crontab += cron_lines(n, s);
            if (day_in_list(s.days, now.wday) && time_in_window(s.start_hour, s.start_min, s.end_hour, s.end_min, now.hhmm)) {
                ruleset_append("lan2wan -j grp_%d", n);
                flag = 1;
            }
        } else {
            fw_note("filter_tod%d: %s is no schedule; the rule is not put in force", n, fw_quote(tod).c_str());
        }
        // What filtersync remembers starts from this build's decision.
        bool scheduled = *rule && *tod && !always(tod) && flag;
        // Compared with the stored key first, so a build that changes nothing leaves the store
        // alone.
        if (scheduled != (nvram_match(enabled_key.c_str(), "1") != 0))
            fw_action(scheduled ? "store " + enabled_key + "=1" : "unset " + enabled_key, [enabled_key, scheduled] {
                if (scheduled) nvram_set(enabled_key.c_str(), "1");
                else nvram_safe_unset(enabled_key.c_str());
            });
        flags += std::to_string(flag) + ",";
    }
    flags += "\n";
    fw_action("write /tmp/.rule and /tmp/crontab", [flags, crontab] {
        // The rules are in the ruleset whatever happens here: these files
        // only drive the later switching.
        if (write_file(RULE_FLAGS_PATH, flags, MODE_FILE) != 0)
            vx_logerror(TAG, "cannot write %s; scheduled rules are not switched until the next build", RULE_FLAGS_PATH);
        if (write_file(RULE_CRONTAB_PATH, crontab, MODE_FILE) != 0)
            vx_logerror(TAG, "cannot write %s; scheduled rules are not switched until the next build", RULE_CRONTAB_PATH);
    });
    // These resets must be issued before the second loop, where a group naming a telemetry service
    // sets its key to 1 again. The other way round the 0 would win.
    store_action("dnsmasq_ms_telemetry", 0);
    store_action("dnsmasq_ubnt_telemetry", 0);

    extensions ext = probe_extensions(run);
    std::vector<filter_service> services;
    // The service list is parsed at most once, and not at all when no rule reaches that point.
    bool services_read = false;
    for (int n = 1; n <= RESTRICTION_RULES; ++n) {
        std::string rule = nvram_nget("filter_rule%d", n);
        if (rule.empty()) continue;
        std::string stat = find_match_pattern(rule, "$STAT:", 14);
        if (stat.empty()) continue;
        std::vector<std::string> ifs = rule_interfaces(n, rule);
        std::string target;
        // With 1 the hosts and ports of the group are dropped outright. With 2 they are sent on to
        // advgrp_N, where only the listed services and web words are blocked. Other values leave
        // the rule's chains unfilled.
        if (stat == "1") target = target_drop;
        else if (stat == "2") target = "advgrp_" + std::to_string(n);
        else continue;
        mac_group_rules(n, ifs, target.c_str(), ext);
        // Says once why the host numbers of this rule fail; ip_group_rules then notes the single
        // items.
        if (run.lan_prefix.empty() && *nvram_nget("filter_ip_grp%d", n))
            fw_note("filter_ip_grp%d: lan_ipaddr is no address; host numbers are left out", n);
        ip_group_rules(run.lan_prefix, n, ifs, target.c_str());
        port_group_rules(n, ifs, target.c_str());
        if (!services_read) {
            services = get_filter_services();
            services_read = true;
        }
        advanced_group_rules(n, ext, services);
    }
    port_trigger_rules(nvram_safe_get("port_trigger"), run);
}

// ---- Run time ----------------------------------------------------------------------------------

int rule_flags_update(int value, int n) {
    auto text = read_file(RULE_FLAGS_PATH);
    if (!text) return -1;
    std::string first = text->substr(0, text->find('\n')).substr(0, 99);
    std::vector<int> items;
    for (auto item : split_words(first, ',')) {
        // Reading stops at the first item that is not a flag, and the rest count as 0 through the
        // padding below.
        if (item.empty() || (item[0] != '0' && item[0] != '1')) break;
        items.push_back(item[0] - '0');
    }
    int below = 0;
    for (int i = 1; i < n && i <= static_cast<int>(items.size()); ++i) below += items[static_cast<std::size_t>(i) - 1];
    while (static_cast<int>(items.size()) < RESTRICTION_RULES) items.push_back(0);
    // The padding above guarantees that this element exists, even if the file held a short line.
    items[static_cast<std::size_t>(n) - 1] = value ? 1 : 0;
    std::string out;
    for (int v : items) out += std::to_string(v) + ",";
    out += "\n";
    if (write_file(RULE_FLAGS_PATH, out, MODE_FILE) != 0) return -1;
    return below;
}

void switch_rule_group(int add, int n) {
    if (n < 1 || n > RESTRICTION_RULES) return;
    // The lock covers both the flags file and the iptables calls, so two switches cannot
    // interleave between reading the chain and inserting into it.
    fw_lock_handle lock = firewall_lock();
    // Without a readable and writable flags file nothing is switched, which keeps the chain and
    // the file from disagreeing.
    if (rule_flags_update(add, n) >= 0) {
        std::string chain = "grp_" + std::to_string(n);
        // Every jump to the group goes first, so an add never doubles it.
        for (int i = 0; i < RESTRICTION_RULES; ++i)
            if (eval_va_silence(IPTABLES, "-D", "lan2wan", "-j", chain.c_str(), nullptr) != 0) break;
        if (add) {
            // The jumps stay in rule-number order: this one goes after those
            // of the lower-numbered rules the chain holds now.
            int position = 1;
            // Read after the deletions, so the rule's own old jump is not in the listing.
            const std::string chain_now = program_output({IPTABLES, "-S", "lan2wan"});
            for (auto line : split_words(chain_now, '\n')) {
                std::string_view l = line;
                constexpr std::string_view jump = "-A lan2wan -j grp_";
                if (l.rfind(jump, 0) != 0) continue;
                std::string num(l.substr(jump.size()));
                // With jumps to groups 2, 5 and 9 in the chain, rule 7 gets position 3, just
                // before group 9. Only group jumps are counted, so this relies on them standing at
                // the head of lan2wan.
                if (is_digits(num) && std::atoi(num.c_str()) < n) ++position;
            }
            std::string pos = std::to_string(position);
            if (eval_va(IPTABLES, "-I", "lan2wan", pos.c_str(), "-j", chain.c_str(), nullptr) != 0)
                vx_logerror(TAG, "cannot put restriction rule %d in force (lan2wan position %s)", n, pos.c_str());
        }
    }
    firewall_unlock(lock);
}

// The command that the cron lines run. It leaves todN_enabled alone, so filtersync may later
// repeat the same switch; that does no harm, because switch_rule_group removes old jumps before
// adding one.
int filter_main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: filter [add|del] number\n");
        return -1;
    }
    const char *num = argv[2];
    // Checked before atoi, so text that is no number ends here quietly instead of being taken as
    // 0.
    if (!is_digits(num) || std::atoi(num) <= 0) return 0;
    int n = std::atoi(num);
    int add;
    if (!std::strcmp(argv[1], "add")) add = 1;
    else if (!std::strcmp(argv[1], "del")) add = 0;
    else return 0;
    if (n > RESTRICTION_RULES) {
        std::fprintf(stderr, "usage: filter [add|del] number\n");
        vx_loginfo(TAG, "there is no restriction rule %d (1 to %d); nothing changed", n, RESTRICTION_RULES);
        return 0;
    }
    switch_rule_group(add, n);
    return 0;
}

int filtersync_main(int, char *[]) {
    // The flags file is written by the build, so before the first one there is nothing to bring up
    // to date.
    if (!f_exists(RULE_FLAGS_PATH)) return 0;
    schedule_time now = schedule_clock();
    // Indexed by the rule number itself, hence one element more; element 0 is not used. The second
    // loop reuses these states, so both loops judge by the same moment.
    int state[RESTRICTION_RULES + 1];
    bool due = false;
    for (int n = 1; n <= RESTRICTION_RULES; ++n) {
        state[n] = schedule_state(n, now);
        bool on = nvram_nmatch("1", "tod%d_enabled", n);
        if ((state[n] == 0 && on) || (state[n] == 2 && !on)) due = true;
    }
    bool sfe = nvram_invmatch("sfe", "0");
    // Stopped once before the first switch and started once after the last, and left running when
    // no rule has to change.
    if (due && sfe) stop_sfe();
    for (int n = 1; n <= RESTRICTION_RULES; ++n) {
        std::string key = "tod" + std::to_string(n) + "_enabled";
        bool on = nvram_match(key.c_str(), "1");
        // The key records the last state put in place, so a switch happens only at the edge of a
        // window and a repeated run finds nothing to do. State 1 matches neither branch.
        if (state[n] == 0 && on) {
            nvram_unset(key.c_str());
            switch_rule_group(0, n);
        } else if (state[n] == 2 && !on) {
            nvram_set(key.c_str(), "1");
            switch_rule_group(1, n);
        }
    }
    if (due && sfe) start_sfe();
    return 0;
}
