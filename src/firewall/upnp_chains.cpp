// The UPnP daemon's chains inside the router's ruleset (see upnp_chains.h).

#include "firewall/upnp_chains.h"

#include <arpa/inet.h>

#include <cstring>

#include "firewall/forwarding.h"
#include "firewall/ruleset.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

// A dotted quad (optionally "/32") as a host number in host order.
bool host_address(std::string_view text, unsigned *host) {
    if (text.size() > 3 && text.substr(text.size() - 3) == "/32") text.remove_suffix(3);
    if (!fw_valid_ipv4(text)) return false;
    in_addr a{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
    *host = ntohl(a.s_addr);
    return true;
}

bool in_lan(unsigned host, unsigned net, int len) {
    if (len < 1 || len > 30) return false;
    unsigned mask = ~0u << (32 - len);
    if ((host & mask) != (net & mask)) return false;
    unsigned rest = host & ~mask;
    return rest != 0 && rest != ~mask;  // neither the network nor its broadcast
}

// "a.b.c.d:port" towards one LAN host.
bool lan_destination(std::string_view text, unsigned net, int len) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || !fw_port(text.substr(colon + 1))) return false;
    unsigned host;
    return host_address(text.substr(0, colon), &host) && in_lan(host, net, len);
}

// The LAN network of the store, or false.
bool lan_network(unsigned *net, int *len) {
    const char *ip = fw_key_ipv4("lan_ipaddr", true);
    const char *mask = fw_key_netmask("lan_netmask", true);
    unsigned m;
    if (!ip || !mask || !host_address(ip, net) || !host_address(mask, &m)) return false;
    *len = __builtin_popcount(m);
    return true;
}

}  // namespace

std::vector<std::string> upnp_rules_in_force(const char *table) {
    std::vector<std::string> out;
    bool nat = std::strcmp(table, "nat") == 0;
    for (const char *chain : {UPNP_CHAIN, UPNP_POSTROUTING_CHAIN}) {
        if (!nat && chain == UPNP_POSTROUTING_CHAIN) continue;
        int status = -1;
        std::string text = program_output({IPTABLES, "-t", table, "-S", chain}, &status);
        if (status != 0) continue;  // no such chain: nothing in force
        std::string prefix = std::string("-A ") + chain + " ";
        for (auto line : split_words(text, '\n'))
            if (line.substr(0, prefix.size()) == prefix) out.emplace_back(line);
    }
    return out;
}

bool upnp_kept_rule_ok(std::string_view table, std::string_view line, const std::string &wan, unsigned lan_net,
                       int lan_len) {
    auto words = split_words(line);
    if (words.size() < 2 || words[0] != "-A") return false;
    bool nat = table == "nat";
    bool post = words[1] == UPNP_POSTROUTING_CHAIN;
    if (words[1] != UPNP_CHAIN && !(nat && post)) return false;
    if (!nat && table != "filter") return false;
    std::string_view proto, target, src, dst, dport, to_dest;
    bool negate = false;
    for (size_t i = 2; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (w == "!") {
            negate = true;
            continue;
        }
        if (i + 1 >= words.size()) return false;
        std::string_view v = words[++i];
        // Only the outgoing interface may be negated ("! -o <wan>": back out
        // is no way in).
        if (negate && w != "-o") return false;
        negate = false;
        if (w == "-i" || w == "-o") {
            if (v != wan) return false;
        } else if (w == "-p") {
            if (v != "tcp" && v != "udp") return false;
            proto = v;
        } else if (w == "-m") {
            if (v != proto) return false;
        } else if (w == "-s") {
            src = v;
        } else if (w == "-d") {
            dst = v;
        } else if (w == "--dport") {
            if (!fw_port(v)) return false;
            dport = v;
        } else if (w == "--sport" || w == "--to-ports") {
            if (!fw_port(v)) return false;
        } else if (w == "-j") {
            target = v;
        } else if (w == "--to-destination") {
            to_dest = v;
        } else {
            return false;
        }
    }
    if (negate || proto.empty()) return false;
    unsigned host;
    if (nat && post)  // the mapped host's own traffic out, keeping its port
        return target == "MASQUERADE" && host_address(src, &host) && in_lan(host, lan_net, lan_len) && dst.empty();
    if (nat)
        return target == "DNAT" && !dport.empty() && src.empty() && lan_destination(to_dest, lan_net, lan_len) &&
               (dst.empty() || host_address(dst, &host));
    return target == "ACCEPT" && !dport.empty() && src.empty() && to_dest.empty() && host_address(dst, &host) &&
           in_lan(host, lan_net, lan_len);
}

void upnp_nat_declarations(void) { ruleset_line(":%s - [0:0]\n:%s - [0:0]", UPNP_CHAIN, UPNP_POSTROUTING_CHAIN); }

void upnp_filter_declarations(void) { ruleset_line(":%s - [0:0]", UPNP_CHAIN); }

void upnp_nat_jumps(const fw_run &run) {
    if (!nvram_matchi("upnp_enable", 1) || run.wan_if.empty()) return;
    ruleset_upnp("-i %s -j %s", run.wan_if.c_str(), UPNP_CHAIN);
    ruleset_insert_postrouting("-o %s -j %s", run.wan_if.c_str(), UPNP_POSTROUTING_CHAIN);
}

void upnp_filter_jump(const fw_run &run) {
    if (!nvram_matchi("upnp_enable", 1) || run.wan_if.empty() || run.lan_if.empty()) return;
    pending_forward_add(strprintf("-A upnp -i %s -o %s -j %s\n", run.wan_if.c_str(), run.lan_if.c_str(), UPNP_CHAIN));
}

void upnp_kept_rules(const fw_run &run, const char *table) {
    const auto &lines = std::strcmp(table, "nat") == 0 ? run.upnp_nat_in_force : run.upnp_filter_in_force;
    if (lines.empty()) return;
    unsigned net = 0;
    int len = 0;
    bool lan = lan_network(&net, &len);
    for (auto &line : lines) {
        if (lan && !run.wan_if.empty() && upnp_kept_rule_ok(table, line, run.wan_if, net, len))
            ruleset_line("%s", line.c_str());
        else
            fw_note("UPnP mapping in force not carried over (%s table): %s", table, fw_quote(line).c_str());
    }
}
