// The IPv6 firewall: the whole IPv6 filter table as one ip6tables-restore
// file, loaded the way the IPv4 ruleset is (checked in a scratch network
// namespace first, so a refused file is never half in force), the mangle
// rules and the IPv4 tunnel accepts beside it, and the one switch of IPv6
// forwarding, which is only thrown over a closed IPv6 filter table.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firewall/ipv6fw.h"
#include "firewall/ruleset.h"
#include "platform/files.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

constexpr const char *TAG = "firewall";

bool is(const char *key, const char *value) { return nvram_match(key, value); }

// The log options of the log chains (no TCP sequence numbers: they help
// whoever can read the log to forge packets of a connection).
constexpr const char *LOG_OPTIONS = "--log-tcp-options --log-ip-options";

void log_chains(void) {
    if (nvram_matchi("log_accepted", 1))
        ruleset_append("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" %s", LOG_OPTIONS);
    ruleset_append("logaccept -j ACCEPT");
    if (nvram_matchi("log_dropped", 1)) {
        ruleset_append("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" %s", LOG_OPTIONS);
        if (has_gateway() && nvram_matchi("filter_invalid", 1))
            ruleset_append("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" %s", LOG_OPTIONS);
    }
    ruleset_append("logdrop -j DROP");
    if (nvram_matchi("log_rejected", 1))
        ruleset_append("logreject -j LOG --log-prefix \"WEBDROP \" %s", LOG_OPTIONS);
    ruleset_append("logreject -p tcp -j REJECT --reject-with icmp6-adm-prohibited");
}

// ICMPv6 to the router. Echo requests only under the rate limit: over it
// they fall through to the final reject.
void icmpv6_input(void) {
    ruleset_input("-p ipv6-icmp -m icmp6 --icmpv6-type 128 -m limit --limit 30/minute -j %s", target_accept);
    for (int t : {1, 2, 3, 4, 129}) ruleset_input("-p ipv6-icmp -m icmp6 --icmpv6-type %d -j %s", t, target_accept);
    for (int t : {133, 134, 135, 136, 141, 142})
        ruleset_input("-p ipv6-icmp -m icmp6 --icmpv6-type %d -m hl --hl-eq 255 -j %s", t, target_accept);
    for (int t : {130, 131, 132, 143})
        ruleset_input("-s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type %d -j %s", t, target_accept);
    for (int t : {148, 149})
        ruleset_input("-p ipv6-icmp -m icmp6 --icmpv6-type %d -m hl --hl-eq 255 -j %s", t, target_accept);
    for (int t : {151, 152, 153})
        ruleset_input("-s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type %d -m hl --hl-eq 1 -j %s", t, target_accept);
    for (int t : {144, 145, 146, 147}) ruleset_input("-p ipv6-icmp -m icmp6 --icmpv6-type %d -j %s", t, target_accept);
}

// The LAN-side networks: lan_ifname and the separate networks of the
// interface list.
std::vector<std::string> lan_side(const fw_run &run) {
    std::vector<std::string> out;
    if (!run.lan_if.empty()) out.push_back(run.lan_if);
    for (auto &name : fw_other_interfaces(run))
        if (name != run.lan_if && is_separate_network(name.c_str())) out.push_back(name);
    return out;
}

void filter_table(const fw_run &run, const std::string &wan) {
    const char *w = wan.c_str();
    int level = fw_log_level();
    ruleset_line("*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]");
    if (level > 0) ruleset_line(":logdrop - [0:0]\n:logaccept - [0:0]\n:logreject - [0:0]");

    for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"}) ruleset_write("-A", "%s -m rt --rt-type 0 -j %s", chain, target_drop);
    ruleset_input("-m conntrack --ctstate RELATED,ESTABLISHED -j %s", target_accept);
    if (nvram_matchi("filter_invalid", 1)) ruleset_input("-m conntrack --ctstate INVALID -j %s", target_drop);

    if (*w && run.remote_web) ruleset_input("-i %s -p tcp --dport %d -j %s", w, web_lanport, target_accept);
    if (*w && run.remote_ssh)
        if (unsigned port = fw_key_port("sshd_port")) ruleset_input("-i %s -p tcp --dport %u -j %s", w, port, target_accept);
    if (*w && run.remote_telnet) ruleset_input("-i %s -p tcp --dport 23 -j %s", w, target_accept);

    ruleset_input("-i lo -j %s", target_accept);
    ruleset_input("! -i lo -s ::1/128 -j %s", target_drop);
    ruleset_forward("-s ::1/128 -j %s", target_drop);
    if (*w) {
        ruleset_input("-i %s -s fc00::/7 -j %s", w, target_drop);
        ruleset_forward("-i %s -s fc00::/7 -j %s", w, target_drop);
    }
    ruleset_forward("-m conntrack --ctstate RELATED,ESTABLISHED -j %s", target_accept);
    // DHCPv6 replies: servers (and relays) answer from their link-local
    // address, not always from port 547.
    ruleset_input("-s fe80::/10 -p udp --dport 546 -m conntrack --ctstate NEW -j %s", target_accept);

    // Link-local and multicast traffic only from the LAN side: on the WAN
    // link the ICMPv6 and DHCPv6 rules are what the router needs.
    std::vector<std::string> lans = lan_side(run);
    if (!run.lan_if.empty()) {
        const char *lan = run.lan_if.c_str();
        ruleset_input("-i %s -j %s", lan, target_accept);
        ruleset_input("-i %s -s fe80::/10 -j %s", lan, target_accept);
        ruleset_input("-i %s -d ff00::/8 -j %s", lan, target_accept);
        ruleset_forward("-m conntrack --ctstate NEW -i %s -j %s", lan, target_accept);
    }
    for (auto &name : lans) {
        if (name == run.lan_if || name == wan) continue;
        ruleset_forward("-m conntrack --ctstate NEW -i %s -j %s", name.c_str(), target_accept);
        ruleset_input("-i %s -j %s", name.c_str(), target_accept);
    }

    icmpv6_input();
    for (int t : {1, 2, 3, 4, 128, 129})
        ruleset_forward("-p ipv6-icmp -m icmp6 --icmpv6-type %d -j %s", t, target_accept);
    if (is("ipv6_typ", "ipv6in4")) ruleset_forward("-o ip6tun -j %s", target_accept);

    if (nvram_match("filter", "off") || is("wan_proto", "disabled")) {
        ruleset_write("-I", "INPUT -j %s", target_accept);
        ruleset_write("-I", "FORWARD -j %s", target_accept);
    } else if (level < 1) {
        ruleset_input("-j REJECT --reject-with icmp6-adm-prohibited");
        ruleset_forward("-j REJECT --reject-with icmp6-adm-prohibited");
    } else {
        ruleset_input("-j %s", target_reject);
        ruleset_forward("-j %s", target_reject);
    }

    if (nvram_matchi("openvpn_enable", 1) && !nvram_empty("openvpn_v6netmask") && nvram_matchi("ipv6_enable", 1)) {
        const char *proto = nvram_safe_get("openvpn_proto");
        bool udp = !std::strcmp(proto, "udp") || !std::strcmp(proto, "udp6");
        bool tcp = !std::strcmp(proto, "tcp-server") || !std::strcmp(proto, "tcp6-server");
        if (*w && (udp || tcp))
            if (unsigned port = fw_key_port("openvpn_port"))
                ruleset_write("-I", "INPUT -p %s --dport %u -i %s -j %s", udp ? "udp" : "tcp", port, w, target_accept);
        if (nvram_match("openvpn_tuntap", "tun")) {
            ruleset_write("-I", "INPUT -i tun2 -j %s", target_accept);
            ruleset_write("-I", "FORWARD -i tun2 -j %s", target_accept);
        }
    }
    // The log chains exist whenever the log level is above 0.
    if (level > 0) log_chains();
    ruleset_line("COMMIT");
}

// What goes beside the filter table: the mangle rules and the IPv4 accepts
// of the tunnels, each one command whose failure loses that rule only.
void side_rules(const std::string &wan) {
    const char *w = wan.c_str();
    fw_action_modules("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle");
    const std::vector<std::string> mss{"FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j", "TCPMSS", "--clamp-mss-to-pmtu"};
    auto mangle = [](const char *op, const std::vector<std::string> &rule) {
        std::vector<std::string> argv{IP6TABLES, "-w", "-t", "mangle", op};
        argv.insert(argv.end(), rule.begin(), rule.end());
        fw_action_command(argv, true);
    };
    mangle("-D", mss);
    mangle("-A", mss);
    if (*w && (is("wan_proto", "iphone") || is("wan_proto", "android") || is("wan_proto", "3g"))) {
        fw_action_modules("xt_HL");
        const std::vector<std::string> hl{"POSTROUTING", "-o", w, "-j", "HL", "--hl-set", "65"};
        mangle("-D", hl);
        mangle("-I", hl);
    }
    if (is("ipv6_typ", "ipv6rd") || is("ipv6_typ", "ipv6in4") || is("ipv6_typ", "ipv6to4"))
        fw_action_command({IPTABLES, "-w", "-I", "INPUT", "-p", "41", "-j", target_accept}, true);
    if (is("ipv6_typ", "ipv6in4")) {
        const char *end = nvram_safe_get("ipv6_tun_end_ipv4");
        if (*end && std::strcmp(end, "0.0.0.0"))
            if (const char *addr = fw_key_ipv4("ipv6_tun_end_ipv4"))
                fw_action_command({IPTABLES, "-w", "-I", "INPUT", "-p", "icmp", "-s", addr, "-j", target_accept}, true);
    }
}

// The WAN face as the IPv6 rules see it (not the PPTP-adjusted one of the
// IPv4 rules), when it is an interface name.
std::string ipv6_wan_face(void) {
    char face[32];
    safe_get_wan_face(face, sizeof face);
    if (fw_valid_ifname(face)) return face;
    if (*face) fw_note("WAN interface %s is not an interface name; IPv6 WAN rules are left out", fw_quote(face).c_str());
    return "";
}

// True when the IPv6 filter table in force drops what no rule accepts, on
// the way in and through.
bool closed_policies(void) {
    const char *path = "/tmp/.ip6t.policies";
    unlink(path);
    const char *argv[] = {IP6TABLES, "-w", "-S", nullptr};
    int rc = _evalpid(argv, path, 10, nullptr);
    auto out = read_file(path);
    unlink(path);
    if (rc != 0 || !out) return false;
    bool input = false, forward = false;
    for (auto line : split_words(*out, '\n')) {
        if (line == "-P INPUT DROP") input = true;
        if (line == "-P FORWARD DROP") forward = true;
    }
    return input && forward;
}

}  // namespace

fw_build generate_ipv6_ruleset(const fw_run &inputs) {
    // The notes about the inputs went with the IPv4 build.
    fw_run run = inputs;
    run.notes.clear();
    return fw_capture(run, [&run] {
        fw_set_targets();
        std::string wan = ipv6_wan_face();
        side_rules(wan);
        filter_table(run, wan);
    });
}

std::string ipv6_closed_ruleset(const char *lan) {
    std::string text = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n";
    text += "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n";
    text += "-A INPUT -i lo -j ACCEPT\n";
    for (int t : {133, 134, 135, 136})
        text += strprintf("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type %d -m hl --hl-eq 255 -j ACCEPT\n", t);
    text += "-A INPUT -s fe80::/10 -p udp --dport 546 -j ACCEPT\n";
    if (lan && fw_valid_ifname(lan)) text += strprintf("-A INPUT -i %s -j ACCEPT\n", lan);
    text += "-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n";
    text += "COMMIT\n";
    return text;
}

int load_ipv6_ruleset(const std::string &text) {
    if (write_file(IP6_RULESET_PATH, text, MODE_FILE) != 0) {
        vx_logerror(TAG, "cannot write %s; the IPv6 rules in force stay", IP6_RULESET_PATH);
        return -1;
    }
    std::string messages;
    int rc = fw_restore(IP6TABLES_RESTORE, IP6_RULESET_PATH, true, messages);
    if (rc == 0) {
        messages.clear();
        rc = fw_restore(IP6TABLES_RESTORE, IP6_RULESET_PATH, false, messages);
    }
    if (rc == 0) return 0;
    std::string first;
    for (auto line : split_words(messages, '\n'))
        if (!line.empty() && line.find("Try `") == std::string_view::npos) {
            first = std::string(line);
            break;
        }
    if (rc == 127)
        vx_logerror(TAG, "%s could not be run; the IPv6 rules in force stay", IP6TABLES_RESTORE);
    else
        vx_logerror(TAG, "the IPv6 ruleset was refused (%s); the IPv6 rules in force stay", loggable(first).c_str());
    return -1;
}

int ipv6_firewall_rules(const fw_run &run) {
    fw_build build = generate_ipv6_ruleset(run);
    for (auto &note : build.notes) vx_loginfo(TAG, "%s", note.c_str());
    for (auto &action : build.actions) {
        vx_debug(3, "firewall: %s\n", action.what.c_str());
        action.run();
    }
    if (load_ipv6_ruleset(build.text) == 0) return 0;
    // The rules in force stay; when they are not closed (nothing of ours was
    // ever loaded), the closed base takes their place.
    if (!closed_policies()) {
        if (load_ipv6_ruleset(ipv6_closed_ruleset(run.lan_if.c_str())) == 0)
            vx_logerror(TAG, "the closed IPv6 base ruleset is in force instead");
    }
    return -1;
}

void ipv6_close_if_open(const char *lan) {
    if (closed_policies()) return;
    insmod("nf_defrag_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter");
    if (load_ipv6_ruleset(ipv6_closed_ruleset(lan)) != 0)
        vx_logerror(TAG, "IPv6 is switched on without a closed IPv6 filter table");
}

bool ipv6_forwarding_on(bool ruleset_loaded, const char *value) {
    if (value && !std::strcmp(value, "0")) return writeprocsysnet("ipv6/conf/all/forwarding", "0") == 0;
    if (!ruleset_loaded || !closed_policies()) {
        writeprocsysnet("ipv6/conf/all/forwarding", "0");
        vx_logerror(TAG, "no closed IPv6 ruleset is in force: IPv6 forwarding stays off");
        return false;
    }
    return writeprocsysnet("ipv6/conf/all/forwarding", value && *value ? value : "1") == 0;
}
