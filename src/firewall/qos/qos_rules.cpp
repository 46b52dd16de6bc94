// The QoS classifier: the store's QoS lists read and checked once, the
// mangle rules that mark packets (written into the firewall's mangle table,
// which a firewall build replaces whole, so a second build never duplicates
// them) and the tc filters that map the marks to classes.

#include "firewall/qos/qos_rules.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "firewall/qos/libqos.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

// The declaration exists to carry the format attribute, which has the compiler check the arguments
// against fmt. The texts collect in the plan itself and qos_start logs them; the plan that
// qos_mangle_rules reads for itself is not logged, so a refused entry is not reported twice.
void note(qos_plan &p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void note(qos_plan &p, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    p.notes.push_back(vstrprintf(fmt, ap));
    va_end(ap);
}

// A line rate in kbit/s: decimal digits only, 1..10000000. 0 otherwise.
int rate_of(const char *text) {
    // The digit test comes before atoi, so a sign, a space or a unit is refused, and eight digits
    // at most keep the value inside an int. "99999999" passes here and falls to the range check
    // below. 0 can stand for refusal because no valid rate is 0.
    std::size_t n = std::strlen(text);
    if (n == 0 || n > 8 || std::strspn(text, "0123456789") != n) return 0;
    int v = std::atoi(text);
    return v >= 1 && v <= 10000000 ? v : 0;
}

// Accepted words end up inside rule lines, so the set is kept to characters that cannot split or
// quote a token. The cast matters: isalnum is undefined for a negative char.
bool word_ok(const char *w) {
    if (!*w) return false;
    for (const char *c = w; *c; ++c)
        if (!(std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '_' || *c == '.')) return false;
    return true;
}

// A port or a port range in iptables form ("21", "6881:6889").
bool ports_ok(const char *p) {
    const char *colon = std::strchr(p, ':');
    std::string a = colon ? std::string(p, colon) : std::string(p);
    if (!fw_port(a)) return false;
    if (!colon) return true;
    unsigned b = fw_port(colon + 1);
    // A range must not run backwards: "6881:6889" and "21:21" pass, "6889:6881" does not. A b of 0
    // means the second port was refused.
    return b && b >= fw_port(a);
}

// These are the five class numbers of the tree. A service marked with any other level would match
// none of the class filters.
bool level_ok(int level) { return level == 10 || level == 20 || level == 30 || level == 40 || level == 100; }

// An IPv4 address or network a.b.c.d[/len].
bool address_ok(const char *a) {
    const char *slash = std::strchr(a, '/');
    std::string addr = slash ? std::string(a, slash) : std::string(a);
    if (!valid_ipv4(addr.c_str())) return false;
    if (!slash) return true;
    std::size_t n = std::strlen(slash + 1);
    if (n == 0 || n > 2 || std::strspn(slash + 1, "0123456789") != n) return false;
    return std::atoi(slash + 1) <= 32;
}

// The entries of a "|"-ended list: each is read from its start with its
// format; the next starts after the next "|" following that start. fn gets
// the entry's text and returns false when it does not parse (the list ends).
template <typename F>
void walk_entries(const char *list, F fn) {
    // fn sees the rest of the list, not a text cut at the "|", so its format decides how far it
    // reads. A caller that wants to skip a bad entry has to return true; false drops the entries
    // after it as well. A last entry without "|" is still read, then strchr gives null and the
    // loop ends.
    const char *at = list;
    while (at && *at) {
        while (*at == ' ') ++at;
        if (!*at) break;
        if (!fn(at)) break;
        at = std::strchr(at, '|');
        if (at) ++at;
    }
}

// Applies one range to all four numbers, the level in n[3] included. 0 is allowed because
// add_client_classes takes a rate of 0 as the line rate. The first bad number ends the check, so
// an entry gives one note.
bool client_numbers_ok(qos_plan &p, const char *key, const char *who, const int n[4]) {
    for (int k = 0; k < 4; ++k)
        if (n[k] < 0 || n[k] > 10000000) {
            note(p, "%s: the entry of %s has a number out of range (%d): skipped", key, loggable(who).c_str(), n[k]);
            return false;
        }
    return true;
}

}  // namespace

int count_wet_interfaces(void) {
    int n = 0;
    std::string names = getIfLists();
    // The length is passed along with the pointer through "%.*s", so the word needs no terminating
    // zero of its own.
    for (auto w : split_words(names))
        if (nvram_nmatch("wet", "%.*s_mode", static_cast<int>(w.size()), w.data())) ++n;
    return n;
}

// Reads the store afresh on each call. The state is set to the reason for stopping before the
// checks that may return with it, and becomes start once both rates are good. Fields read after a
// return keep their defaults, which is why stop_qos looks up the LAN bridge itself when lan_if is
// empty.
qos_plan qos_read_plan(void) {
    qos_plan p;
    if (!nvram_matchi("wshaper_enable", 1)) return p;
    p.wan_mode = nvram_match("wshaper_dev", "WAN");
    p.lan_mode = nvram_match("wshaper_dev", "LAN");
    p.state = qos_state::wan_off;
    if (p.wan_mode && (nvram_match("wan_proto", "disabled") || count_wet_interfaces() != 0)) return p;
    p.state = qos_state::no_rates;
    // Rates that were not filled in end the plan without a note; a filled-in but unusable rate
    // gets one below. Both rates are checked before returning, so two bad values are both
    // reported.
    if (nvram_empty("wshaper_downlink") || nvram_empty("wshaper_uplink")) return p;
    p.uplink = rate_of(nvram_safe_get("wshaper_uplink"));
    p.downlink = rate_of(nvram_safe_get("wshaper_downlink"));
    if (!p.uplink) note(p, "wshaper_uplink: not a rate in kbit/s (%s): QoS not started", fw_quote(nvram_safe_get("wshaper_uplink")).c_str());
    if (!p.downlink)
        note(p, "wshaper_downlink: not a rate in kbit/s (%s): QoS not started", fw_quote(nvram_safe_get("wshaper_downlink")).c_str());
    if (!p.uplink || !p.downlink) return p;
    p.state = qos_state::start;

    char face[32];
    safe_get_wan_face(face, sizeof face);
    // With no WAN face, or with the bridge as WAN face, wandev stays empty. The tc side then skips
    // the WAN device, and qos_start hands the library "xx".
    if (*face && std::strcmp(face, "br0") != 0) {
        // A trailing "+" is a wildcard to iptables but names no device for tc. The index is valid
        // because an empty face was ruled out above.
        if (fw_valid_ifname(face) && face[std::strlen(face) - 1] != '+') p.wandev = face;
        else note(p, "wan_ifname: the WAN face is not an interface name (%s): no shaping on it", fw_quote(face).c_str());
    }
    if (const char *lan = fw_key_ifname("lan_ifname", true)) p.lan_if = lan;
    // Can be true only outside WAN mode, since the same two conditions have already ended a WAN
    // plan as wan_off.
    p.everything_to_imq1 = count_wet_interfaces() != 0 || nvram_match("wan_proto", "disabled");
    p.mtu = get_mtu_val();
    p.root = nvram_match("qos_type", "0") || nvram_empty("qos_type") ? "htb" : "hfsc";
    p.aqd = nvram_safe_get("svqos_aqd");
    // An empty value and "none" count as known, so they keep the kernel's default leaf and are not
    // turned into sfq.
    if (!qos_known_leaf(p.aqd)) {
        note(p, "svqos_aqd: unknown leaf discipline (%s): sfq is used", fw_quote(p.aqd).c_str());
        p.aqd = "sfq";
    }
    p.ipv6 = nvram_match("ipv6_enable", "1");

    walk_entries(nvram_safe_get("svqos_svcs"), [&p](const char *e) {
        char name[32], proto[32], ports[32];
        int level;
        // The fields are name, protocol, ports and level: "ssh tcp 22:22 10 |" gives a tcp service
        // at level 10. The widths of 31 leave room for the terminating zero. Fewer than four
        // fields end the list, while a complete entry with a bad field is skipped.
        if (std::sscanf(e, "%31s %31s %31s %d ", name, proto, ports, &level) != 4) return false;
        if (!word_ok(name) || !word_ok(proto) || !ports_ok(ports) || !level_ok(level))
            note(p, "svqos_svcs: the entry of %s is refused (%s %s %d): skipped", fw_quote(name).c_str(),
                 fw_quote(proto).c_str(), fw_quote(ports).c_str(), level);
        else p.svcs.push_back({name, proto, ports, level});
        return true;
    });
    static const std::set<std::string> flags{"ACK", "SYN", "FIN", "RST", "URG", "PSH", "ICMP"};
    for (auto w : split_words(nvram_safe_get("svqos_pkts"))) {
        // Words are cut to four characters before the lookup, which is enough because no known
        // name is longer.
        std::string t(w.substr(0, 4));
        if (flags.count(t)) p.pkts.push_back(t);
        else note(p, "svqos_pkts: unknown packet class (%s): skipped", fw_quote(t).c_str());
    }

    // One counter runs through all three lists, so each accepted client gets its own block of ten:
    // 210, 220, 230 and so on, clear of the levels 10 to 100. Skipped entries use no number. The
    // mangle rules and the tc classes agree on a client only through this numbering, and
    // qos_mangle_rules reads its own plan, so changing the order here affects both sides.
    int base = 210;
    walk_entries(nvram_safe_get("svqos_macs"), [&](const char *e) {
        qos_client c;
        char mac[32], word[32];
        // The word between the second and third number is read to keep the fields in step and is
        // not used. sscanf does not count the closing "|", so 6 means the six fields were read.
        if (std::sscanf(e, "%31s %d %d %31s %d %d |", mac, &c.n[0], &c.n[1], word, &c.n[2], &c.n[3]) != 6) return false;
        if (!valid_mac(mac)) {
            note(p, "svqos_macs: not a MAC address (%s): entry skipped", fw_quote(mac).c_str());
            return true;
        }
        if (!client_numbers_ok(p, "svqos_macs", mac, c.n)) return true;
        c.who = mac;
        c.base = base;
        base += 10;
        p.macs.push_back(c);
        return true;
    });
    walk_entries(nvram_safe_get("svqos_ips"), [&](const char *e) {
        qos_client c;
        char addr[32];
        if (std::sscanf(e, "%31s %d %d %d %d |", addr, &c.n[0], &c.n[1], &c.n[2], &c.n[3]) != 5) return false;
        if (!address_ok(addr)) {
            note(p, "svqos_ips: not an address or network (%s): entry skipped", fw_quote(addr).c_str());
            return true;
        }
        if (!client_numbers_ok(p, "svqos_ips", addr, c.n)) return true;
        c.who = addr;
        c.base = base;
        base += 10;
        p.ips.push_back(c);
        return true;
    });
    walk_entries(nvram_safe_get("svqos_devs"), [&](const char *e) {
        qos_client c;
        char dev[32], filter[32] = "";
        // The service filter is optional. In "eth1 0 0 0 10 |" the last %31s picks up the "|"
        // itself and got is 6, which is why "|" is treated below as no filter.
        int got = std::sscanf(e, "%31s %d %d %d %d %31s |", dev, &c.n[0], &c.n[1], &c.n[2], &c.n[3], filter);
        if (got < 5) return false;
        if (!fw_valid_ifname(dev) || dev[std::strlen(dev) - 1] == '+') {
            note(p, "svqos_devs: not an interface name (%s): entry skipped", fw_quote(dev).c_str());
            return true;
        }
        if (!client_numbers_ok(p, "svqos_devs", dev, c.n)) return true;
        std::string f = got == 6 ? filter : "";
        if (f == "|" || f == "none") f.clear();
        if (!f.empty() && !word_ok(f.c_str())) {
            note(p, "svqos_devs: the service filter of %s is refused (%s): none used", dev, fw_quote(f).c_str());
            f.clear();
        }
        c.who = dev;
        c.filter = f;
        // Decides in client_rules whether the device is matched as a bridge port or as an
        // interface.
        c.bridged = nvram_nmatch("1", "%s_bridged", dev);
        c.base = base;
        base += 10;
        p.devs.push_back(c);
        return true;
    });
    // base is already one step past the last client, whose highest mark is its base + 3. The last
    // base that fits is 4090 (4093 is within 4095), which makes 389 clients; one more would need
    // 4103. Without clients the sum is 203 and passes.
    if (base - 10 + 3 > QOS_MAX_LEVEL) {
        note(p, "svqos_macs, svqos_ips, svqos_devs: more client entries than the marks can tell apart: QoS not started");
        // Any state but start and wan_off makes qos_start log the notes and stop, so this one
        // serves here too.
        p.state = qos_state::no_rates;
    }
    return p;
}

// ---- Mangle rules ------------------------------------------------------------------------------

namespace {

// The service marks of svqos_svcs in SVQOS_SVCS.
void service_marks(const qos_plan &p, const fw_run &run) {
    // Each service is matched by port for tcp and udp, then by content for l7 and p2p. Level 10
    // becomes the mark 0xa0/0xfff0. "both" with one port range writes four rules, as either end of
    // the connection may hold the service port.
    for (const auto &s : p.svcs) {
        char mark[32];
        qos_nfmark(mark, sizeof mark, s.level);
        for (const char *proto : {"udp", "tcp"}) {
            if (s.proto.find(proto) == std::string::npos && s.proto.find("both") == std::string::npos) continue;
            for (const char *dir : {"--dport", "--sport"})
                ruleset_line("-A SVQOS_SVCS -p %s -m %s %s %s -j MARK --set-mark %s", proto, proto, dir, s.ports.c_str(), mark);
        }
        // These names are matched by their ports alone; the content matches below are not tried
        // for them.
        if (s.name == "windows-telemetry" || s.name == "ubnt-telemetry" || s.name == "ad-telemetry") continue;
        bool l7 = s.proto.find("l7") != std::string::npos, p2p = s.proto.find("p2p") != std::string::npos;
        // A restore file is applied a table at a time, so one rule with a match the kernel lacks
        // would cost the whole mangle table. Leaving the rule out with a note keeps the rest.
        if ((l7 || p2p) && !run.all_extensions && !fw_extension_available(l7 ? "layer7" : "ipp2p")) {
            fw_note("svqos_svcs: %s needs the %s match, which this kernel lacks: left out", s.name.c_str(),
                    l7 ? "layer7" : "ipp2p");
            continue;
        }
        if (l7) ruleset_line("-A SVQOS_SVCS -m layer7 --l7proto %s -j MARK --set-mark %s", s.name.c_str(), mark);
        if (p2p) {
            static const struct {
                const char *name, *word;
            } p2p_words[] = {{"applejuice", "apple"}, {"ares", "ares"},     {"bearshare", "gnu"}, {"bittorrent", "bit"},
                             {"directconnect", "dc"}, {"edonkey", "edk"},   {"gnutella", "gnu"},  {"kazaa", "kazaa"},
                             {"mute", "mute"},        {"soulseek", "soul"}, {"waste", "waste"},   {"winmx", "winmx"},
                             {"xdcc", "xdcc"}};
            for (const auto &w : p2p_words) {
                if (strcasecmp(w.name, s.name.c_str()) != 0) continue;
                ruleset_line("-A SVQOS_SVCS -p tcp -m ipp2p --%s -j MARK --set-mark %s", w.word, mark);
                // The check above asked for ipp2p, so layer7 needs its own before these extra
                // BitTorrent rules are written.
                if (std::strcmp(w.word, "bit") == 0 && (run.all_extensions || fw_extension_available("layer7"))) {
                    ruleset_line("-A SVQOS_SVCS -m length --length 0:550 -m layer7 --l7proto bt -j MARK --set-mark %s", mark);
                    ruleset_line("-A SVQOS_SVCS -m layer7 --l7proto bt2 -j MARK --set-mark %s", mark);
                }
            }
        }
    }
}

// The order of the rules carries the priority. MARK does not end the chain, so a client's service
// filters come first and set base + 1; the rule for base + 3 tests for the unclassified mark and
// takes what is left. For base 210 the marks are 0xd30 (211) and 0xd50 (213).
void client_rules(const qos_plan &p, bool v6) {
    char nomark[32], mark[32];
    qos_nfmark(nomark, sizeof nomark, 0);
    for (const auto &c : p.macs) {
        for (const auto &s : p.svcs)
            add_client_mac_srvfilter(s.name.c_str(), s.proto.c_str(), s.ports.c_str(), s.level, c.base, c.who.c_str());
        qos_nfmark(mark, sizeof mark, c.base + 3);
        // FILTER_IN alone, because it hangs on PREROUTING; the mac match cannot be used in
        // POSTROUTING.
        ruleset_line("-A FILTER_IN -m mac --mac-source %s -m mark --mark %s -j MARK --set-mark %s", c.who.c_str(), nomark, mark);
    }
    // Address clients are IPv4 addresses: no IPv6 twins.
    for (const auto &c : v6 ? std::vector<qos_client>{} : p.ips) {
        for (const auto &s : p.svcs)
            add_client_ip_srvfilter(s.name.c_str(), s.proto.c_str(), s.ports.c_str(), s.level, c.base, c.who.c_str());
        qos_nfmark(mark, sizeof mark, c.base + 3);
        // The client may be the source or the destination in either chain. Once one rule has set
        // the mark, the others no longer match the packet.
        for (const char *chain : {"FILTER_OUT", "FILTER_IN"})
            for (const char *dir : {"-s", "-d"})
                ruleset_line("-A %s %s %s -m mark --mark %s -j MARK --set-mark %s", chain, dir, c.who.c_str(), nomark, mark);
    }
    // Devices: their chains, the jumps to them, their service filters, their
    // own mark and the return.
    qos_filter *filters = get_filters_list();
    static const char *const protos[] = {"", "tcp", "udp", "both", "l7", "dpi", "p2p", "risk"};
    for (const auto &c : p.devs) {
        const char *d = c.who.c_str();
        std::string in = "FILTER_" + c.who + "_IN", out = "FILTER_" + c.who + "_OUT";
        if (c.bridged) {
            // For traffic through a bridge, -i and -o see the bridge and not its port, so the port
            // has to be matched with physdev.
            ruleset_line("-A FILTER_IN -m physdev --physdev-in %s -j %s", d, in.c_str());
            ruleset_line("-A FILTER_OUT -m physdev --physdev-is-bridged --physdev-out %s -j %s", d, out.c_str());
        } else {
            ruleset_line("-A FILTER_IN -i %s -j %s", d, in.c_str());
            ruleset_line("-A FILTER_OUT -o %s -j %s", d, out.c_str());
        }
        // A named filter replaces the svqos_svcs services for this device and takes its level from
        // the entry's fourth number. No base + 3 rule is written in this case, so other traffic
        // returns unmarked and goes on to SVQOS_SVCS.
        if (!c.filter.empty()) {
            for (qos_filter *f = filters; f->name; ++f) {
                if (c.filter != f->name) continue;
                // Guards the index into protos, which has eight entries; a number outside 1 to 7
                // gives an empty protocol word.
                const char *proto = f->proto >= 1 && f->proto <= 7 ? protos[f->proto] : "";
                std::string ports = std::to_string(f->portfrom) + ":" + std::to_string(f->portto);
                for (const auto &chain : {in, out})
                    add_client_dev_srvfilter(f->name, proto, ports.c_str(), c.n[3], c.base, chain.c_str());
            }
        } else {
            for (const auto &s : p.svcs)
                for (const auto &chain : {in, out})
                    add_client_dev_srvfilter(s.name.c_str(), s.proto.c_str(), s.ports.c_str(), s.level, c.base, chain.c_str());
            qos_nfmark(mark, sizeof mark, c.base + 3);
            for (const auto &chain : {in, out})
                ruleset_line("-A %s -m mark --mark %s -j MARK --set-mark %s", chain.c_str(), nomark, mark);
        }
        for (const auto &chain : {in, out}) ruleset_line("-A %s -j RETURN", chain.c_str());
    }
    free_filters(filters);
}

}  // namespace

namespace {

// The rules of one family: v6 gives the IPv6 twins (no address clients, no
// loopback mark: that one is about the WAN's IPv4 address).
void mangle_rules(const qos_plan &p, const fw_run &run, bool v6) {
    char nomark[32];
    qos_nfmark(nomark, sizeof nomark, 0);
    // Chains have to be declared before a rule names them, the two chains of each device included.
    ruleset_line(":SVQOS_SVCS - [0:0]\n:FILTER_OUT - [0:0]\n:FILTER_IN - [0:0]");
    for (const auto &c : p.devs) ruleset_line(":FILTER_%s_IN - [0:0]\n:FILTER_%s_OUT - [0:0]", c.who.c_str(), c.who.c_str());
    // Restoring comes first in both chains: a packet of a connection classified earlier gets its
    // mark back, and the tests for the unclassified mark then pass it by.
    ruleset_line("-A FILTER_OUT -j CONNMARK --restore-mark");
    ruleset_line("-A FILTER_IN -j CONNMARK --restore-mark");
    ruleset_line("-I PREROUTING 1 -j FILTER_IN");
    ruleset_line("-I POSTROUTING 1 -j FILTER_OUT");
    client_rules(p, v6);

    // NAT loopback: LAN traffic to the router's own WAN address.
    const char *wanaddr = get_wan_ipaddr();
    if (!v6 && !p.wandev.empty() && p.wandev != "wwan0" && wanactive(wanaddr) &&
        (nvram_matchi("block_loopback", 0) || nvram_match("filter", "off"))) {
        char fwd[32];
        get_NFServiceMark(fwd, sizeof fwd, "FORWARD", 1);
        ruleset_line("-A PREROUTING ! -i %s -d %s -j MARK --set-mark %s", p.wandev.c_str(), wanaddr, fwd);
        // FILTER_IN was inserted at the head of PREROUTING and has saved the connection's mark by
        // now, so the forwarding mark needs a save of its own.
        ruleset_line("-A PREROUTING -j CONNMARK --save-mark");
    }
    // Stands after the client rules so that it puts OSPF packets back to level 0 even when a
    // client's rule marked them.
    if (nvram_match("wk_mode", "ospf")) ruleset_line("-A FILTER_OUT -p ospf -j MARK --set-mark %s", nomark);
    service_marks(p, run);

    // The general services see only what no client rule has marked, so a client's own class wins.
    ruleset_line("-A FILTER_IN -m mark --mark %s -j SVQOS_SVCS", nomark);
    // The saved mark is what the ingress redirect restores for download packets, and it has to be
    // saved after the last rule of this chain that can change it.
    ruleset_line("-A FILTER_IN -j CONNMARK --save-mark");
    ruleset_line("-A FILTER_IN -j RETURN");
    ruleset_line("-A FILTER_OUT -m mark --mark %s -j SVQOS_SVCS", nomark);
    for (const auto &t : p.pkts) {
        // CLASSIFY picks the class directly and leaves the mark alone, so the save below does not
        // carry 1:100 over to the rest of the connection.
        if (t == "ICMP") ruleset_line("-A FILTER_OUT -p %s -j CLASSIFY --set-class 1:100", v6 ? "icmpv6" : "icmp");
        else ruleset_line("-A FILTER_OUT -p tcp -m tcp --tcp-flags %s %s -m length --length 0:64 -j CLASSIFY --set-class 1:100",
                          t.c_str(), t.c_str());
    }
    ruleset_line("-A FILTER_OUT -j CONNMARK --save-mark");
    ruleset_line("-A FILTER_OUT -j RETURN");
    ruleset_line("-A SVQOS_SVCS -j RETURN");
}

}  // namespace

// In any other state nothing is written, so the mangle table gets neither the chains nor the
// jumps.
void qos_mangle_rules(const fw_run &run) {
    qos_plan p = qos_read_plan();
    if (p.state == qos_state::start) mangle_rules(p, run, false);
}

std::string qos_mangle6_text(const qos_plan &p) {
    fw_run run = fw_run_inputs();
    // fw_capture collects the lines that mangle_rules writes, so they end up in this text and not
    // in a ruleset being built. The table header and COMMIT are added because ip6tables-restore
    // needs both.
    fw_build b = fw_capture(run, [&] { mangle_rules(p, run, true); });
    return "*mangle\n" + b.text + "COMMIT\n";
}

// ---- tc side ------------------------------------------------------------------------------------

void qos_tc_rules(const qos_plan &p) {
    bool wan = p.wan_mode && !p.wandev.empty();
    if (wan) qos_class_filters(p.wandev.c_str(), p.ipv6);
    qos_class_filters("imq0", p.ipv6);
    if (p.lan_mode) qos_class_filters("imq1", p.ipv6);
    if (wan) init_ackprio(p.wandev.c_str());

    // What the firmware does with IMQ targets: the download side of the WAN
    // to imq0, in LAN mode the LAN side to imq1.
    if (wan) qos_ingress_redirect(p.wandev.c_str(), "imq0");
    if (p.lan_mode) {
        if (p.everything_to_imq1) {
            if (!p.lan_if.empty()) qos_ingress_redirect(p.lan_if.c_str(), "imq1");
        } else if (!p.wandev.empty()) {
            qos_ingress_redirect(p.wandev.c_str(), "imq0");
            if (!p.lan_if.empty()) qos_ingress_redirect(p.lan_if.c_str(), "imq1");
        }
        for (const auto &c : p.devs)
            if (c.who != p.wandev && c.who != p.lan_if) qos_ingress_redirect(c.who.c_str(), "imq0");
    }
    for (const auto *list : {&p.macs, &p.ips, &p.devs})
        for (const auto &c : *list) add_client_classes(c.base, c.n[0], c.n[1], c.n[2], c.n[3]);
}
