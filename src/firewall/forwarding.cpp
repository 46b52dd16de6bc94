// Port forwarding: remote management, single-port and port-range forwards,
// the stored UPnP mappings, one-to-one NAT, the DMZ host, DNS redirection and
// the port triggers, written into the nat table of the build; the filter
// lines that belong to the forwards are collected and handed to the FORWARD
// chain. Also the address range to CIDR blocks conversion.
//
// Every field of a stored entry is checked by type before it reaches a rule
// (ports 1..65535, dotted quads, internal addresses inside the router's LAN
// networks, protocols from a fixed set); an entry that fails is left out with
// a note naming its key, and the rest is written.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/forwarding.h"
#include "firewall/ruleset.h"
#include "firewall/upnp_chains.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

// The FORWARD, upnp and INPUT lines of the current build.
std::string pending;

// The limit counts the whole line including its final newline, so 254 characters of rule text
// still fit.
constexpr std::size_t PENDING_LINE_MAX = 255;

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    if (!fw_valid_ipv4(text)) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::string ipv4_text(uint32_t a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return buf;
}

// The fields of a list entry, split at ":" or ">" (as getentrybyidx splits
// them), each cut to 255 characters.
std::vector<std::string> split_fields(std::string_view entry) {
    // Starting with one empty string means field 0 exists even for an empty entry. Empty fields
    // are kept: "a::b" gives "a", "" and "b", so later fields do not shift when one is blank.
    std::vector<std::string> out(1);
    for (char c : entry) {
        if (c == ':' || c == '>') out.emplace_back();
        else if (out.back().size() < 255) out.back() += c;
    }
    return out;
}

bool known_proto(const std::string &p) { return p == "tcp" || p == "udp" || p == "both"; }
bool wants_tcp(const std::string &p) { return p == "tcp" || p == "both"; }
bool wants_udp(const std::string &p) { return p == "udp" || p == "both"; }

// A source of forward_spec: a dotted quad or a network "a.b.c.d/n".
bool valid_source(const std::string &s) {
    auto slash = s.find('/');
    if (slash == std::string::npos) return fw_valid_ipv4(s);
    std::string len = s.substr(slash + 1);
    if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos) return false;
    return fw_valid_ipv4(s.substr(0, slash)) && std::stoi(len) <= 32;
}

// dual access: a second WAN path whose forwards need an interface rule.
bool dual_access_setting(void) {
    // pppoe_dual implies the second path by itself, whereas pptp and l2tp need wan_dualaccess set
    // to 1 as well.
    return nvram_match("wan_proto", "pppoe_dual") ||
           ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp")) && nvram_matchi("wan_dualaccess", 1));
}

// Writes its note on each call that finds no target, so callers ask only once they know there is a
// trigger rule to write.
bool trigger_available(void) {
    if (fw_extension_available("TRIGGER")) return true;
    fw_note("the kernel has no TRIGGER target: the port trigger rules are left out");
    return false;
}

// ---- Remote management ----------------------------------------------------------------

// The last address of the remote_ip range from its two words: a dotted quad
// as it stands, a number 0..255 as the last part of the first address
// ("192.168.5.1 30" ends at 192.168.5.30).
std::optional<std::string> get_complete_ip(const std::string &first, const std::string &second) {
    // A full address as the second word wins and the first is then not examined here;
    // range_to_cidrs rejects a bad one later by returning no blocks.
    if (fw_valid_ipv4(second)) return second;
    if (second.empty() || second.size() > 3 || second.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (std::stoi(second) > 255 || !fw_valid_ipv4(first)) return std::nullopt;
    // Keeps everything up to and including the last dot of the first address, then appends the
    // number.
    return first.substr(0, first.rfind('.') + 1) + second;
}

// The sources remote management is open to, once per build: nullopt for
// any, else the blocks of the remote_ip range (empty when the range is
// unusable: then nothing is opened).
std::optional<std::vector<std::string>> remote_sources(void) {
    const char *any = nvram_default_get("remote_ip_any", "1");
    const char *range = nvram_default_get("remote_ip", "0.0.0.0 0");
    fw_action_default("remote_ip_any", "1");
    fw_action_default("remote_ip", "0.0.0.0 0");
    if (!std::strcmp(any, "1") || !std::strncmp(range, "0.0.0.0", 7)) return std::nullopt;
    auto words = split_words(range);
    std::vector<std::string> blocks;
    if (words.size() == 2) {
        std::string first(words[0]);
        if (auto last = get_complete_ip(first, std::string(words[1]))) blocks = range_to_cidrs(first, *last);
    }
    if (blocks.empty())
        fw_note("remote_ip: %s is no address range; remote management stays closed", fw_quote(range).c_str());
    return blocks;
}

// Writes one destination NAT rule for each source block, because a range need not fit a single -s
// match. The public port wanport on the WAN address is rewritten to lanport on the router's own
// LAN address.
void remote_rules(const std::optional<std::vector<std::string>> &sources, const char *wanaddr, unsigned wanport,
                  const char *lanip, unsigned lanport) {
    if (!sources) {
        ruleset_prerouting("-p tcp -d %s --dport %u -j DNAT --to-destination %s:%u", wanaddr, wanport, lanip, lanport);
        return;
    }
    for (auto &cidr : *sources)
        ruleset_prerouting("-p tcp -s %s -d %s --dport %u -j DNAT --to-destination %s:%u", cidr.c_str(), wanaddr, wanport,
                           lanip, lanport);
}

// ---- Stored UPnP mappings -------------------------------------------------------------

struct upnp_mapping {
    unsigned external = 0, internal = 0;
    unsigned host = 0;  // last part of the internal address
    std::string proto;
    bool enabled = true;
};

// The first port of a port or a range "a-b".
unsigned first_port(std::string_view part) { return fw_port(part.substr(0, part.find('-'))); }

// "ext>addr:int:proto:flag[:description]" (":" or "," after the ports and
// the protocol). nullopt when a separator is missing or the last octet is 0
// or 255 (silently, as an unused slot); a field that fails its check is told.
std::optional<upnp_mapping> parse_upnp(const char *key, std::string_view text) {
    if (text.size() > 1000) text = text.substr(0, 1000);
    // Takes the text up to the next separator and removes both from the front of text, so the
    // calls below must run in field order. With required false, a missing separator means the rest
    // of the text is the field.
    auto cut = [&text](const char *seps, bool required) -> std::optional<std::string_view> {
        std::size_t at = text.find_first_of(seps);
        if (at == std::string_view::npos) {
            if (required) return std::nullopt;
            auto rest = text;
            text = {};
            return rest;
        }
        auto part = text.substr(0, at);
        text.remove_prefix(at + 1);
        return part;
    };
    auto ext = cut(">", true);
    auto addr = ext ? cut(":", true) : std::nullopt;
    auto port = addr ? cut(":,", true) : std::nullopt;
    auto proto = port ? cut(":,", true) : std::nullopt;
    auto flag = proto ? cut(":,", false) : std::nullopt;
    if (!flag) return std::nullopt;
    auto a = parse_ipv4(*addr);
    // An address that does not parse skips this silent exit and reaches the check below, where it
    // is reported.
    if (a && ((*a & 255) == 0 || (*a & 255) == 255)) return std::nullopt;
    upnp_mapping m;
    m.external = first_port(*ext);
    m.internal = first_port(*port);
    m.proto = std::string(*proto);
    // Anything but the exact word "off" enables the mapping, an empty flag included.
    m.enabled = *flag != "off";
    if (!a || !m.external || !m.internal || !known_proto(m.proto)) {
        fw_note("%s: %s is no usable mapping; left out", key, fw_quote(std::string(*ext) + ">" + std::string(*addr) + ":" +
                                                                       std::string(*port) + ":" + std::string(*proto))
                                                                .c_str());
        return std::nullopt;
    }
    m.host = *a & 255;
    return m;
}

void upnp_rules(const fw_run &run) {
    const char *ifname = run.wan_if.empty() ? "br0" : run.wan_if.c_str();
    const char *wanaddr = run.wan_addr.c_str();
    const char *prefix = run.lan_prefix.c_str();
    // The mappings live in fifty numbered keys, forward_port0 to forward_port49. An empty slot is
    // skipped rather than ending the scan, so gaps between them are fine.
    for (int i = 0; i < 50; ++i) {
        std::string key = "forward_port" + std::to_string(i);
        const char *v = nvram_safe_get(key.c_str());
        if (!*v) continue;
        auto m = parse_upnp(key.c_str(), v);
        if (!m) continue;
        if (run.lan_prefix.empty()) continue;
        for (const char *p : {"tcp", "udp"}) {
            if (!(std::strcmp(p, "tcp") ? wants_udp(m->proto) : wants_tcp(m->proto))) continue;
            // A disabled mapping gets no destination NAT but still gets its filter line, with the
            // drop target.
            if (m->enabled)
                ruleset_upnp("-i %s -p %s -d %s --dport %u -j DNAT --to-destination %s%u:%u", ifname, p, wanaddr,
                             m->external, prefix, m->host, m->internal);
            // The filter table sees the packet after its destination was rewritten, so this line
            // matches the internal address and port while the NAT rule above matches the external
            // ones.
            pending_forward_add(strprintf("-A upnp -i %s -p %s -m %s -d %s%u --dport %u -j %s\n", ifname, p, p, prefix,
                                          m->host, m->internal, m->enabled ? target_accept : target_drop));
        }
    }
}

// ---- Forwards -------------------------------------------------------------------------

// The fields of a list entry, at least count of them: nullopt (with a note
// naming key) when there are fewer.
// An entry's name (field 0): shown by the web interface and in scripts, so
// no control character, quote or shell metacharacter.
bool valid_entry_name(std::string_view name) {
    // The character is unsigned, so bytes from 0x80 up, as in UTF-8 names, are not mistaken for
    // control characters and pass. An empty name passes too.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || std::strchr("\"'`$;|&<>()\\{}*?!~", c)) return false;
    return true;
}

// Checks the field count and the name only; protocol, ports and addresses are left to each caller,
// as their positions differ between lists. Surplus fields are kept, which is how forward_spec
// receives its optional source.
std::optional<std::vector<std::string>> entry_fields(const char *key, std::string_view entry, std::size_t count) {
    auto f = split_fields(entry);
    if (f.size() < count) {
        fw_note("%s: %s has fewer than %zu fields; left out", key, fw_quote(entry).c_str(), count);
        return std::nullopt;
    }
    if (!valid_entry_name(f[0])) {
        fw_note("%s: %s has a name with a control character, a quote or a shell metacharacter; left out", key,
                fw_quote(entry).c_str());
        return std::nullopt;
    }
    return f;
}

void refuse(const char *key, std::string_view entry, const char *why) {
    fw_note("%s: %s %s; left out", key, fw_quote(entry).c_str(), why);
}

void forward_spec_rules(const fw_run &run) {
    for (auto entry : split_words(nvram_safe_get("forward_spec"))) {
        auto e = entry_fields("forward_spec", entry, 6);
        if (!e) continue;
        auto &f = *e;
        std::string source = f.size() > 6 ? f[6] : "";
        if (!known_proto(f[2])) { refuse("forward_spec", entry, "has no protocol tcp, udp or both"); continue; }
        if (!fw_port(f[3]) || !fw_port(f[5])) { refuse("forward_spec", entry, "has a port outside 1..65535"); continue; }
        if (!fw_in_lan_networks(run, f[4])) { refuse("forward_spec", entry, "forwards to an address outside the LAN networks"); continue; }
        if (!source.empty() && !valid_source(source)) { refuse("forward_spec", entry, "has a source that is no address or network"); continue; }
        // The rules receive the checked numbers written out again, not the stored text.
        std::string ext = std::to_string(fw_port(f[3])), in = std::to_string(fw_port(f[5]));
        bool disabled = f[1] == "off";
        if (wants_tcp(f[2])) forward_spec_rule(run, "tcp", source.c_str(), ext.c_str(), f[4].c_str(), in.c_str(), disabled);
        if (wants_udp(f[2])) forward_spec_rule(run, "udp", source.c_str(), ext.c_str(), f[4].c_str(), in.c_str(), disabled);
    }
}

void forward_range_rules(const fw_run &run) {
    const char *wan = run.wan_if.c_str();
    const char *wanaddr = run.wan_addr.c_str();
    bool dual = dual_access_setting();
    // lan_prefix carries its trailing dot and dmz_ipaddr holds the last octet, so the two join
    // into a full address that can be compared with a forward's target.
    std::string dmz_host = run.dmz ? run.lan_prefix + nvram_safe_get("dmz_ipaddr") : "";
    for (auto entry : split_words(nvram_safe_get("forward_port"))) {
        auto e = entry_fields("forward_port", entry, 6);
        if (!e) continue;
        auto &f = *e;
        std::string addr = f[5];
        // The target may be given as a last octet alone: "50" with the prefix "192.168.1." becomes
        // 192.168.1.50. The limit of three digits is tested before std::stoi runs. Text that is
        // neither form stays unchanged and is refused by the LAN check below.
        if (!fw_valid_ipv4(addr) && !addr.empty() && addr.size() <= 3 && addr.find_first_not_of("0123456789") == std::string::npos &&
            std::stoi(addr) >= 1 && std::stoi(addr) <= 254)
            addr = run.lan_prefix + addr;
        unsigned first = fw_port(f[3]), last = fw_port(f[4]);
        if (!known_proto(f[2])) { refuse("forward_port", entry, "has no protocol tcp, udp or both"); continue; }
        if (!first || !last) { refuse("forward_port", entry, "has a port outside 1..65535"); continue; }
        if (first > last) { refuse("forward_port", entry, "has its first port above its last"); continue; }
        if (!fw_in_lan_networks(run, addr)) { refuse("forward_port", entry, "forwards to an address outside the LAN networks"); continue; }
        bool enabled = f[1] != "off";
        // A disabled forward to the DMZ host is not closed: the DMZ takes it.
        bool quiet = !enabled && run.dmz && addr == dmz_host;
        const char *a = addr.c_str();
        for (const char *p : {"tcp", "udp"}) {
            if (!(std::strcmp(p, "tcp") ? wants_udp(f[2]) : wants_tcp(f[2]))) continue;
            if (enabled) {
                // No port is given in the destination, so each packet keeps its own: with
                // 8000:8010, a connection to 8005 arrives at port 8005 of the host. The filter
                // line can therefore use the same range.
                ruleset_prerouting("-p %s -d %s --dport %u:%u -j DNAT --to-destination %s", p, wanaddr, first, last, a);
                // On the second WAN path packets may carry another destination address, so this
                // extra rule matches the interface instead of wanaddr.
                if (dual && *wan) {
                    if (!std::strcmp(p, "tcp"))
                        ruleset_prerouting("-i %s -p tcp --dport %u:%u -j DNAT --to-destination %s", wan, first, last, a);
                    else
                        ruleset_prerouting("-i %s -p udp -m udp --dport %u:%u -j DNAT --to-destination %s", wan, first, last, a);
                }
            }
            // The filter line names the WAN interface, so there is nothing to write without one.
            // The NAT rules above are not affected.
            if (quiet || !*wan) continue;
            pending_forward_add(strprintf("-A FORWARD -i %s -p %s -m %s -d %s --dport %u:%u -j %s\n", wan, p, p, a, first,
                                          last, enabled ? target_accept : target_drop));
        }
    }
}

}  // namespace

// ---- Pending lines ------------------------------------------------------------------

void pending_forward_add(const std::string &line) {
    // The line is refused rather than cut, since a shortened rule could match more than intended
    // or be invalid.
    if (line.size() > PENDING_LINE_MAX) {
        fw_note("forward rule left out: longer than %zu characters (%s)", PENDING_LINE_MAX, fw_quote(line).c_str());
        return;
    }
    // Nothing is added between lines, so each caller has to end its line with a newline.
    pending += line;
}

std::string take_pending_forward_rules(void) {
    std::string out;
    // The swap hands the text over and leaves the collection empty, so a second call returns an
    // empty string.
    out.swap(pending);
    return out;
}

// ---- Address ranges ---------------------------------------------------------------------

std::vector<std::string> range_to_cidrs(std::string_view first, std::string_view last) {
    auto a = parse_ipv4(first), b = parse_ipv4(last);
    std::vector<std::string> out;
    if (!a || !b) return out;
    uint64_t lo = *a, hi = *b;
    if (lo > hi) std::swap(lo, hi);
    // The largest aligned block that starts at lo and ends within hi, again
    // and again: the fewest blocks, in ascending order.
    while (lo <= hi) {
        int len = 32;
        while (len > 0) {
            uint64_t size = uint64_t{1} << (32 - (len - 1));
            if (lo % size != 0 || lo + size - 1 > hi) break;
            --len;
        }
        out.push_back(ipv4_text(static_cast<uint32_t>(lo)) + "/" + std::to_string(len));
        lo += uint64_t{1} << (32 - len);
    }
    return out;
}

std::string range_to_cidr_text(std::string_view first, std::string_view last) {
    std::string out;
    for (auto &b : range_to_cidrs(first, last)) out += b + " ";
    return out;
}

namespace {
struct network {
    uint32_t addr, mask;
};
// The LAN networks of the build under way (set by forwarding_nat_rules for
// its forwards, which ask once per entry).
const std::vector<network> *build_networks = nullptr;
// The same for the settings every forward_spec entry asks for.
struct forward_settings {
    bool dual;
    std::string lanip;
};
// Null outside forwarding_nat_rules; forward_spec_rule then reads the settings itself, so it also
// works when called alone.
const forward_settings *build_settings = nullptr;

std::vector<network> lan_networks(const fw_run &run) {
    std::vector<network> out;
    auto add = [&out](const std::string &ip_key, const std::string &mask_key) {
        auto ip = parse_ipv4(nvram_safe_get(ip_key.c_str()));
        const char *m = nvram_safe_get(mask_key.c_str());
        if (!ip || !fw_valid_netmask(m)) return;
        uint32_t mask = parse_ipv4(m).value_or(0);
        if (mask != 0) out.push_back({*ip & mask, mask});
    };
    add("lan_ipaddr", "lan_netmask");
    for (auto word : split_words(run.iflist)) {
        std::string name(word);
        // The WAN interface must not count as internal, and the LAN was added just above. Of the
        // others, only interfaces that are networks of their own contribute.
        if (name == run.wan_if || name == run.lan_if || !is_separate_network(name.c_str())) continue;
        add(name + "_ipaddr", name + "_netmask");
    }
    return out;
}
}  // namespace

bool fw_in_lan_networks(const fw_run &run, std::string_view addr) {
    auto a = parse_ipv4(addr);
    if (!a) return false;
    std::vector<network> fresh;
    // Uses the list of the build under way when there is one; otherwise it is read afresh from the
    // settings for this single question.
    if (!build_networks) fresh = lan_networks(run);
    for (auto &n : build_networks ? *build_networks : fresh)
        if ((*a & n.mask) == n.addr) return true;
    return false;
}

// ---- The nat rules ----------------------------------------------------------------------

void forward_spec_rule(const fw_run &run, const char *proto, const char *source, const char *external_port,
                       const char *internal_addr, const char *internal_port, bool disabled) {
    const char *wan = run.wan_if.c_str();
    const char *wanaddr = run.wan_addr.c_str();
    bool dual = (build_settings ? build_settings->dual : dual_access_setting()) && *wan;
    // A forward to the router's own LAN address is delivered locally after the rewrite and passes
    // INPUT, not FORWARD, so the chain of its filter line depends on this test.
    bool self = build_settings ? build_settings->lanip == internal_addr : !std::strcmp(internal_addr, nvram_safe_get("lan_ipaddr"));
    const char *target = disabled ? target_drop : target_accept;
    // With a source the filter line matches on that source and names no interface, so it is
    // written even when the WAN interface is empty.
    if (*source) {
        if (!disabled) {
            ruleset_prerouting("-p %s -m %s -s %s -d %s --dport %s -j DNAT --to-destination %s:%s", proto, proto, source,
                               wanaddr, external_port, internal_addr, internal_port);
            if (dual)
                ruleset_prerouting("-i %s -p %s -m %s --dport %s -j DNAT --to-destination %s:%s", wan, proto, proto,
                                   external_port, internal_addr, internal_port);
        }
        pending_forward_add(strprintf("%s -p %s -m %s -s %s -d %s --dport %s -j %s\n", self ? "-I INPUT" : "-A FORWARD",
                                      proto, proto, source, internal_addr, internal_port, target));
        return;
    }
    if (!disabled) {
        ruleset_prerouting("-p %s -m %s -d %s --dport %s -j DNAT --to-destination %s:%s", proto, proto, wanaddr,
                           external_port, internal_addr, internal_port);
        if (dual)
            ruleset_prerouting("-i %s -p %s -m %s --dport %s -j DNAT --to-destination %s:%s", wan, proto, proto,
                               external_port, internal_addr, internal_port);
    }
    // From here on the filter line matches the WAN interface; an empty name would leave -i without
    // its argument.
    if (!*wan) return;
    pending_forward_add(strprintf("%s -i %s -p %s -m %s -d %s --dport %s -j %s\n", self ? "-I INPUT" : "-A FORWARD", wan,
                                  proto, proto, internal_addr, internal_port, target));
}

void forward_ip_rules(int mode, const fw_run &run) {
    const char *wan = run.wan_if.c_str();
    if (!*wan) return;
    // The source NAT is written after forwarding_nat_rules: its own networks.
    std::vector<network> networks;
    // Called from forwarding_nat_rules the list is already set and must be left alone. On a
    // separate call this function builds it once for all entries and clears it again.
    bool own = !build_networks;
    if (own) {
        networks = lan_networks(run);
        build_networks = &networks;
    }
    // Declared after networks, so it is destroyed first: the pointer is cleared before the vector
    // it refers to goes away, on whichever path the function returns.
    struct reset {
        bool own;
        ~reset() {
            if (own) build_networks = nullptr;
        }
    } reset_build{own};
    int k = 0;
    for (auto entry : split_words(nvram_safe_get("forward_ip"))) {
        auto e = entry_fields("forward_ip", entry, 4);
        if (!e) continue;
        auto &f = *e;
        int index = k++;
        bool enabled = f[1] != "off";
        if (!fw_valid_ipv4(f[2]) || !fw_in_lan_networks(run, f[3])) {
            refuse("forward_ip", entry, "has no public address or no LAN address of the LAN networks");
            continue;
        }
        const char *pub = f[2].c_str(), *lan = f[3].c_str();
        // Source NAT needs just this one rule. The alias, the destination NAT and the filter line
        // belong to mode 0, so running both modes does not write them twice.
        if (mode == 1) {
            if (enabled) ruleset_postrouting("-o %s -s %s -j SNAT --to-source %s", wan, lan, pub);
            continue;
        }
        if (enabled) {
            // The public address is put on the WAN interface under a label such as "vlan2:0", so
            // that the router answers for it. The strings are copied into the lambda and do not
            // depend on the locals of this loop. When the label is refused, the NAT rule and the
            // filter line are still written.
            std::string label = strprintf("%s:%d", wan, index), ifname = wan, addr = pub;
            if (valid_iflabel(label.c_str()))
                fw_action("ifconfig " + label + " " + addr + " netmask 255.255.255.255 up",
                          [ifname, addr, label] { addr_add(ifname.c_str(), addr.c_str(), 32, label.c_str()); });
            else
                fw_note("forward_ip: the alias %s is longer than an interface name; its address is not added",
                        fw_quote(label).c_str());
            ruleset_prerouting("-i %s -d %s -j DNAT --to-destination %s", wan, pub, lan);
        }
        pending_forward_add(strprintf("-A FORWARD -i %s -d %s -j %s\n", wan, lan, enabled ? target_accept : target_drop));
    }
}

void dns_redirect_rules(const char *skip_if, const fw_run &run) {
    const char *lanip = nvram_safe_get("lan_ipaddr");
    if (!fw_valid_ipv4(lanip)) return;
    const char *lan = run.lan_if.c_str();
    if (nvram_matchi("dnsmasq_enable", 1) && *lan) {
        // Port 853 is sent to port 53 of the router, whereas the plain redirection below names no
        // port because the port stays 53.
        if (nvram_matchi("dns_redirectdot", 1)) {
            ruleset_prerouting("-i %s -p udp --dport 853 -j DNAT --to %s:53", lan, lanip);
            ruleset_prerouting("-i %s -p tcp --dport 853 -j DNAT --to %s:53", lan, lanip);
        }
        if (nvram_matchi("dns_redirect", 1)) {
            ruleset_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", lan, lanip);
            ruleset_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", lan, lanip);
        }
    }
    for (auto word : split_words(run.iflist)) {
        std::string name(word);
        // The main LAN has its own settings, handled above, and is left out here so it does not
        // get a second pair of rules.
        if ((skip_if && name == skip_if) || name == run.lan_if) continue;
        if (!nvram_nmatch("1", "%s_dns_redirect", name.c_str())) continue;
        const char *server = nvram_nget("%s_dns_ipaddr", name.c_str());
        if (!*server || !fw_valid_ipv4(server) || !std::strcmp(server, "0.0.0.0")) server = lanip;
        ruleset_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", name.c_str(), server);
        ruleset_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", name.c_str(), server);
    }
}

void forwarding_nat_rules(const fw_run &run) {
    const char *wan = run.wan_if.c_str();
    const char *wanaddr = run.wan_addr.c_str();
    // Lines left from a build whose collection was not taken are dropped here, so anything added
    // before this call is lost. The lines of this build must be fetched afterwards with
    // take_pending_forward_rules.
    pending.clear();
    const std::vector<network> networks = lan_networks(run);
    const forward_settings settings{dual_access_setting(), nvram_safe_get("lan_ipaddr")};
    build_networks = &networks;
    build_settings = &settings;
    // Both pointers refer to locals of this function and must not outlive it; the destructor
    // clears them on return.
    struct reset {
        ~reset() {
            build_networks = nullptr;
            build_settings = nullptr;
        }
    } reset_build;
    auto sources = remote_sources();
    dns_redirect_rules(wan, run);
    const char *lanip = fw_key_ipv4("lan_ipaddr");
    // Management rules come before the forwards and the DMZ. NAT takes the first match, so a
    // forward of the same public port does not take over remote access.
    if (lanip && *wanaddr) {
        if (run.remote_web)
            remote_rules(sources, wanaddr, fw_port(nvram_safe_get("http_wanport")), lanip, static_cast<unsigned>(web_lanport));
        if (run.remote_ssh) {
            if (unsigned port = fw_key_port("sshd_port"))
                remote_rules(sources, wanaddr, fw_port(nvram_safe_get("sshd_wanport")), lanip, port);
        }
        if (run.remote_telnet) remote_rules(sources, wanaddr, fw_port(nvram_safe_get("telnet_wanport")), lanip, 23);
        // Ping to the WAN address is answered by the router itself; without this rule the DMZ rule
        // below, which matches every protocol, would pass it to the DMZ host.
        ruleset_prerouting("-p icmp -d %s -j DNAT --to-destination %s", wanaddr, lanip);
    }
    if (run.gateway) {
        fw_action_default("net.netfilter.nf_conntrack_helper", "1");
        fw_action_sysnet("netfilter/nf_conntrack_helper", nvram_default_get("net.netfilter.nf_conntrack_helper", "1"));
        forward_ip_rules(0, run);
        if (nvram_matchi("upnp_enable", 1)) upnp_rules(run);
        upnp_nat_jumps(run);
        upnp_filter_jump(run);
        // These forwards match on the WAN address, so they need one. The one-to-one NAT and the
        // UPnP block above are not bound to this test.
        if (*wanaddr) {
            forward_spec_rules(run);
            forward_range_rules(run);
        }
        // Placed behind the configured forwards, so a forward for the same port is matched before
        // a UPnP mapping reached through this jump.
        ruleset_prerouting("-j upnp");
        if (*wanaddr && trigger_available()) ruleset_prerouting("-d %s -j TRIGGER --trigger-type dnat", wanaddr);
    }
    // Comes last because it matches the WAN address without protocol or port: the DMZ host
    // receives what no earlier rule has claimed.
    if (run.dmz && *wanaddr) {
        const char *host = nvram_safe_get("dmz_ipaddr");
        std::string addr = run.lan_prefix + host;
        // fw_port serves here as a number check for the last octet; with the upper bound it admits
        // 1 to 254.
        if (!run.lan_prefix.empty() && fw_port(host) && fw_port(host) < 255 && fw_valid_ipv4(addr))
            ruleset_prerouting("-d %s -j DNAT --to-destination %s", wanaddr, addr.c_str());
    }
}

// ---- Port triggers ------------------------------------------------------------------------

void port_trigger_rules(const char *port_trigger, const fw_run &) {
    // The list is scanned for a first entry before the kernel is asked for the target, so an empty
    // list leaves no note about TRIGGER. A null list also ends here, before the second loop reads
    // the pointer directly.
    bool any = false;
    for (auto entry : split_words(port_trigger ? port_trigger : "")) {
        (void)entry;
        any = true;
    }
    if (!any || !trigger_available()) return;
    for (auto entry : split_words(port_trigger)) {
        auto e = entry_fields("port_trigger", entry, 7);
        if (!e) continue;
        auto &f = *e;
        if (f[1] == "off") continue;
        // The first pair is the outgoing range that sets the trigger off, the second the range it
        // opens. With 6000, 6010, 7000 and 7005, outgoing traffic to 6000-6010 relates the ports
        // 7000-7005.
        unsigned p[4] = {fw_port(f[3]), fw_port(f[4]), fw_port(f[5]), fw_port(f[6])};
        if (!known_proto(f[2])) { refuse("port_trigger", entry, "has no protocol tcp, udp or both"); continue; }
        if (!p[0] || !p[1] || !p[2] || !p[3]) { refuse("port_trigger", entry, "has a port outside 1..65535"); continue; }
        if (p[0] > p[1] || p[2] > p[3]) { refuse("port_trigger", entry, "has a first port above its last"); continue; }
        // For "both", each protocol gets its own matching rule, but the related ports are opened
        // for all protocols. A single protocol opens them for itself alone.
        if (f[2] == "both") {
            for (const char *proto : {"tcp", "udp"})
                ruleset_append("trigger_out -p %s --dport %u:%u -j TRIGGER --trigger-type out --trigger-proto all "
                               "--trigger-match %u-%u --trigger-relate %u-%u",
                               proto, p[0], p[1], p[0], p[1], p[2], p[3]);
        } else {
            const char *proto = f[2].c_str();
            ruleset_append("trigger_out -p %s -m %s --dport %u:%u -j TRIGGER --trigger-type out --trigger-proto %s "
                           "--trigger-match %u-%u --trigger-relate %u-%u",
                           proto, proto, p[0], p[1], proto, p[0], p[1], p[2], p[3]);
        }
    }
}
