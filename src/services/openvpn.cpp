// The OpenVPN client: /tmp/openvpncl with its key files, openvpn.conf and the
// route-up/route-down scripts (which write and run /tmp/openvpncl_fw.sh),
// policy routing through table 10 and the kill switch.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/firewall.h"
#include "core/hooks.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/openvpn.h"
#include "services/services.h"

namespace {

// Runs an OpenVPN client from stored settings: it writes the keys, openvpn.conf and two shell
// scripts, sets up routing table 10 and the kill switch, and then starts the daemon. The daemon
// later runs route-up.sh, which writes and runs the firewall script using values of the live
// tunnel, and route-down.sh, which undoes it. Both scripts come from builders that test the same
// settings, so a rule added in one needs its removal in the other. Policy lines pass through one
// parser, whose result feeds both the ip rules and the policy_ips file the scripts read.
constexpr const char *TAG = "openvpn";
// The key table, the configuration and the scripts spell this path out in full, so a change here
// has to be made there as well.
constexpr const char *DIR = "/tmp/openvpncl";
constexpr const char *FW_SCRIPT = "/tmp/openvpncl_fw.sh";
// The rule text of a policy line is cut at 128 bytes on the firmware; a line
// that does not fit is refused rather than cut in the middle of an address.
constexpr std::size_t RULE_MAX = 127;

// The modules a client or server may need; missing ones are fine.
constexpr const char *CRYPTO_MODULES =
    "geniv seqiv ghash_generic ctr chacha20_generic chacha20_x86_64 chacha20_ssse3-x86_64 "
    "chacha20_avx512vl-x86_64 chacha20_avx2-x86_64 poly1305_generic poly1305_x86_64 chacha20poly1305 gcm ccm "
    "ovpn-dco-v2";

// Pairs of setting and file. start_openvpn writes them, openvpncl_conf names the same paths in its
// options, and remove_files deletes them.
const char *const KEY_FILES[][2] = {
    {"openvpncl_ca", "/tmp/openvpncl/ca.crt"},       {"openvpncl_client", "/tmp/openvpncl/client.crt"},
    {"openvpncl_key", "/tmp/openvpncl/client.key"},  {"openvpncl_tlsauth", "/tmp/openvpncl/ta.key"},
    {"openvpncl_pkcs12", "/tmp/openvpncl/cert.p12"}, {"openvpncl_static", "/tmp/openvpncl/static.key"},
};

// An empty protocol is not UDP here, so openvpncl_conf then leaves out the UDP options.
bool udp(std::string_view proto) { return proto == "udp" || proto == "udp4" || proto == "udp6"; }

bool digits(std::string_view v) {
    // Nine digits at most keep std::stoi within a 32-bit int: 999999999 still fits.
    return !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// A server name or address for "remote": letters, digits, ".", "-", ":", "_".
bool host_ok(std::string_view v) {
    if (v.empty() || v.size() > 253) return false;
    // With no spaces, quotes or line breaks allowed, a value cannot add words to the "remote" line
    // or start another option.
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '_') return false;
    return true;
}

// The address check of policy words: four dot-separated groups of digits,
// each at most 255, and an optional prefix length 1 to 32.
bool policy_address_ok(std::string_view word) {
    std::size_t slash = word.find('/');
    // Without a slash the position is npos, and substr then takes the whole word as the address.
    std::string_view addr = word.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::string_view len = word.substr(slash + 1);
        if (!digits(len) || len.size() > 2) return false;
        int n = std::stoi(std::string(len));
        if (n < 1 || n > 32) return false;
    }
    int groups = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = addr.find('.', pos);
        std::string_view g = addr.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // digits runs first, so std::stoi gets neither empty nor non-numeric text. An empty group,
        // as in "1..2.3", fails here.
        if (!digits(g) || g.size() > 3 || std::stoi(std::string(g)) > 255) return false;
        ++groups;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // "1.2.3" ends with three groups and is refused; a fifth group is refused the same way.
    return groups == 4;
}

bool tap_bridged(const std::string &dev) {
    // Both settings are needed: a tap device with NAT on is treated as routed, even if bridging is
    // set.
    return dev.rfind("tap", 0) == 0 && nvram_matchi("openvpncl_bridge", 1) && nvram_matchi("openvpncl_nat", 0);
}

std::string wan_face() {
    char buf[16];
    // The return type makes a string copy before the local buffer goes away.
    return safe_get_wan_face(buf, sizeof buf);
}

void remove_files() {
    // Results are ignored because which files exist depends on the settings of the last start.
    for (auto &k : KEY_FILES) unlink(k[1]);
    for (const char *f : {"/tmp/openvpncl/openvpn.conf", "/tmp/openvpncl/route-up.sh", "/tmp/openvpncl/route-down.sh",
                          "/tmp/openvpncl/credentials", "/tmp/openvpncl/mgmt.pw", FW_SCRIPT, "/tmp/OVPNDEL"})
        unlink(f);
}

}  // namespace

// ---- Policy list ------------------------------------------------------------------

openvpn_policy_line openvpn_parse_policy_line(std::string_view line) {
    // Blank, comment and refused lines return before ok is set, and callers skip them on that
    // flag.
    openvpn_policy_line out;
    if (line.empty() || line[0] == '#') return out;
    // Cutting at the comment sign also drops a carriage return behind it; the carriage return is
    // searched for when there is no comment.
    std::size_t cut = line.find('#');
    if (cut == std::string_view::npos) cut = line.find('\r');
    line = line.substr(0, cut);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) return out;
    // A line that begins with a digit is taken as a source address and gets the selector "from".
    // "iif br0 # lan" stays "iif br0" and yields the words iif and br0.
    std::string rule = (std::isdigit(static_cast<unsigned char>(line[0])) ? "from " : "") + std::string(line);
    // The added "from " counts too, so a line that begins with an address may have 122 characters.
    if (rule.size() > RULE_MAX) {
        vx_loginfo(TAG, "ip rule %s is too long, not added to table 10", loggable(rule).c_str());
        return out;
    }
    // The scripts read the list back as shell words: only the characters of
    // addresses, interface names, selectors and numbers may pass.
    for (unsigned char c : rule)
        if (!std::isalnum(c) && c != ' ' && c != '.' && c != '/' && c != ':' && c != '_' && c != '-') {
            vx_loginfo(TAG, "ip rule %s holds characters no rule has, not added to table 10", loggable(rule).c_str());
            return out;
        }
    for (auto w : split_words(rule)) {
        if (w.empty()) continue;
        out.rule.emplace_back(w);
        // A word is checked as an address if it begins with a digit and holds a dot. Plain numbers
        // such as ports pass, and so do interface names like eth0.2.
        if (std::isdigit(static_cast<unsigned char>(w[0])) && w.find('.') != std::string_view::npos &&
            !policy_address_ok(w)) {
            vx_loginfo(TAG, "ip rule %s has NO valid IP address, not added to table %s", rule.c_str(), "10");
            // Words collected before the bad one are dropped, so no partial rule is handed back.
            out.rule.clear();
            return out;
        }
    }
    out.ok = !out.rule.empty();
    // Kept without the added "from": the scripts look for a leading digit and put their own -s in
    // front.
    out.line = std::string(line);
    return out;
}

std::string openvpncl_policy_ips(void) {
    std::string out;
    std::string_view list = nvram_safe_get("openvpncl_route");
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find('\n', pos);
        std::string_view line = list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // A last line without a newline moves the position to the end of the list, which ends the
        // loop after that line.
        pos = end == std::string_view::npos ? list.size() : end + 1;
        auto p = openvpn_parse_policy_line(line);
        // Each line gets its newline, the last one too, since the shell's "while read" would pass
        // over an unfinished last line.
        if (p.ok) out += p.line + "\n";
    }
    return out;
}

// ---- openvpn.conf ---------------------------------------------------------------------

std::string openvpncl_conf(const std::string &dev) {
    std::string c;
    auto set = [](const char *key) { return *nvram_safe_get(key) != '\0'; };
    // The value selects the key mode: 2 is a static key, and with a tlsauth key 0, 1 and 4 choose
    // tls-auth, tls-crypt and tls-crypt-v2 further down.
    int tls_btn = nvram_geti("openvpncl_tls_btn");
    // One form of credentials is written. If the chosen static key or PKCS#12 file is not set, the
    // choice falls through to the separate certificate files.
    if (tls_btn == 2 && set("openvpncl_static")) {
        c += "secret /tmp/openvpncl/static.key\n";
    } else if (nvram_matchi("openvpncl_pkcs", 1) && set("openvpncl_pkcs12")) {
        c += "pkcs12 /tmp/openvpncl/cert.p12\n";
    } else {
        if (set("openvpncl_ca")) c += "ca /tmp/openvpncl/ca.crt\n";
        if (set("openvpncl_client")) c += "cert /tmp/openvpncl/client.crt\n";
        if (set("openvpncl_key")) c += "key /tmp/openvpncl/client.key\n";
    }
    std::string mgmt = openvpn_management_line(DIR, 16);
    c += mgmt;
    // The log cache belongs to the management interface, so it goes in when there is a management
    // line.
    if (!mgmt.empty()) c += "management-log-cache 100\n";
    // script-security 2 is what permits openvpn to run the route-up and route-down scripts.
    c += "verb 3\nmute 3\nsyslog\nwritepid /var/run/openvpncl.pid\nresolv-retry infinite\nscript-security 2\n";
    // Just an explicit 0 turns nobind off; an unset value keeps it.
    if (!nvram_matchi("openvpncl_nobind", 0)) c += "nobind\n";
    // "client" stands for pull plus tls-client, neither of which works with a static key.
    if (tls_btn != 2) c += "client\n";
    c += "dev " + dev + "\n";
    // An empty word leaves the option out, here and for the ciphers below, so openvpn uses its own
    // default.
    std::string proto = openvpn_word("openvpncl_proto");
    if (!proto.empty()) c += "proto " + proto + "\n";
    std::string cipher = openvpn_word("openvpncl_cipher"), auth = openvpn_word("openvpncl_auth");
    if (!cipher.empty()) c += "cipher " + cipher + "\n";
    if (!auth.empty()) c += "auth " + auth + "\n";
    std::string dc = openvpn_data_ciphers("openvpncl");
    if (!dc.empty()) c += "data-ciphers " + dc + "\n";
    if (nvram_matchi("openvpncl_upauth", 1)) c += "auth-user-pass /tmp/openvpncl/credentials\n";
    // A bad name or port drops that one server with a log line; the other servers still go in.
    auto remote = [&](const std::string &ipkey, const std::string &portkey) {
        const char *ip = nvram_safe_get(ipkey.c_str());
        const char *port = nvram_safe_get(portkey.c_str());
        if (!host_ok(ip)) {
            vx_loginfo(TAG, "%s: \"%s\" is not a server name or address; left out", ipkey.c_str(), loggable(ip).c_str());
            return;
        }
        if (!digits(port)) {
            vx_loginfo(TAG, "%s: \"%s\" is not a port; left out", portkey.c_str(), loggable(port).c_str());
            return;
        }
        c += strprintf("remote %s %s\n", ip, port);
    };
    remote("openvpncl_remoteip", "openvpncl_remoteport");
    if (nvram_matchi("openvpncl_multirem", 1)) {
        // Limits the wait for each server to 20 seconds before openvpn tries the next one.
        c += "server-poll-timeout 20\n";
        if (nvram_matchi("openvpncl_randomsrv", 1)) c += "remote-random\n";
        for (int n = 2; n <= 5; ++n) {
            std::string ip = strprintf("openvpncl_remoteip%d", n), port = strprintf("openvpncl_remoteport%d", n);
            // Servers 2 to 5 are optional, so a pair with an unset half is skipped without a log
            // line.
            if (set(ip.c_str()) && set(port.c_str())) remote(ip, port);
        }
    }
    // An unset mode is "off": "scramble" without a mode is no option at all.
    std::string scramble = openvpn_word("openvpncl_scramble");
    if (!scramble.empty() && scramble != "off") {
        c += "disable-dco\n";
        if (scramble == "obfuscate") c += "scramble obfuscate " + openvpn_word("openvpncl_scrmblpw") + "\n";
        else c += "scramble " + scramble + "\n";
    }
    c += openvpn_compress_line("openvpncl_lzo");
    bool route_set = set("openvpncl_route");
    if (route_set && nvram_match("openvpncl_spbr", "1")) {
        // With this policy mode the router's default route must stay on the WAN, since table 10
        // alone sends the chosen sources into the tunnel. For tun a pushed redirect-gateway is
        // therefore ignored; for tap openvpn leaves the interface configuration alone.
        c += "redirect-private def1\n";
        c += dev.rfind("tun", 0) == 0 ? "pull-filter ignore \"redirect-gateway\"\n" : "ifconfig-noexec\n";
    }
    // A static key is no TLS: openvpn refuses "tls-client" beside "secret".
    bool secret = tls_btn == 2 && set("openvpncl_static");
    if (!secret && nvram_invmatch("openvpncl_auth", "none") && nvram_invmatch("openvpncl_tlscip", "0")) c += "tls-client\n";
    const char *mtu = nvram_safe_get("openvpncl_mtu");
    if (*mtu && std::string_view(mtu) != "0") {
        if (digits(mtu)) c += strprintf("tun-mtu %s\n", mtu);
        else vx_loginfo(TAG, "openvpncl_mtu: \"%s\" is not a number; left out", loggable(mtu).c_str());
    }
    const char *frag = nvram_safe_get("openvpncl_fragment");
    // openvpn accepts "fragment" over UDP only. mssfix without a number takes its size from the
    // fragment value.
    if (*frag && udp(proto)) {
        if (digits(frag)) c += strprintf("fragment %s\n", frag);
        else vx_loginfo(TAG, "openvpncl_fragment: \"%s\" is not a number; left out", loggable(frag).c_str());
        if (nvram_matchi("openvpncl_mssfix", 1)) c += "mssfix\n";
    } else {
        c += "mtu-disc yes\n";
    }
    // Demands a certificate marked for server use, so the holder of a client certificate from the
    // same authority cannot pose as the server.
    if (nvram_matchi("openvpncl_certtype", 1)) c += "remote-cert-tls server\n";
    if (udp(proto)) c += "fast-io\n";
    // The three modes share one key file. The 1 after tls-auth is the client's key direction, the
    // counterpart of 0 on the server.
    if (set("openvpncl_tlsauth")) {
        if (tls_btn == 1) c += "tls-crypt /tmp/openvpncl/ta.key\n";
        else if (tls_btn == 4) c += "tls-crypt-v2 /tmp/openvpncl/ta.key\n";
        else if (tls_btn == 0) c += "tls-auth /tmp/openvpncl/ta.key 1\n";
    }
    if (nvram_invmatch("openvpncl_tlscip", "0")) {
        std::string tc = openvpn_word("openvpncl_tlscip");
        if (!tc.empty()) c += "tls-cipher " + tc + "\n";
    }
    // Copies the TOS field of the inner packet to the tunnel packet, where the traffic shaper can
    // still see it.
    if (nvram_matchi("wshaper_enable", 1)) c += "passtos\n";
    // route-pre-down runs before the device is closed, so the script can still work on the
    // interface.
    c += "route-up /tmp/openvpncl/route-up.sh\nroute-pre-down /tmp/openvpncl/route-down.sh\n";
    // The owner's own options come last, and the filter after them covers these lines as well as
    // the generated ones.
    c += std::string(nvram_safe_get("openvpncl_config")) + "\n";
    return openvpn_strip_unsupported(c);
}

// ---- Scripts ------------------------------------------------------------------------------

// A value the script uses as a pushed or stored DNS server: only the
// characters of an IPv4 or IPv6 literal may reach the firewall script.
static const char *const DNS_CHECK =
    "case $dns in ''|*[!0-9A-Fa-f.:]*) logger -p user.warning \"OpenVPN DNS server value skipped: not an "
    "address\"; continue;; esac\n";

std::string openvpncl_route_up(const std::string &dev, const std::string &fwd_match) {
    // Whatever does not begin with "tun" is handled as tap.
    bool tun = dev.rfind("tun", 0) == 0, tap = !tun;
    std::string s = "#!/bin/sh\n";
    if (tap_bridged(dev)) {
        s += strprintf("brctl addif br0 %s\nifconfig %s 0.0.0.0 up\n", dev.c_str(), dev.c_str());
        const char *ip = nvram_safe_get("openvpncl_ip"), *mask = nvram_safe_get("openvpncl_mask");
        if (*ip) {
            if (valid_ipv4(ip) && valid_ipv4_mask(mask))
                s += strprintf("ifconfig %s %s netmask %s up\n", dev.c_str(), ip, mask);
            else
                vx_loginfo(TAG, "openvpncl_ip/openvpncl_mask: \"%s\"/\"%s\" is no address and mask; left out",
                           loggable(ip).c_str(), loggable(mask).c_str());
        }
    }
    // The firewall restart and the pause come before the script puts in its own rules, not after
    // them.
    if (nvram_matchi("wshaper_enable", 1)) s += "startservice set_routes -f\nrestart firewall\nsleep 5\n";
    // Set before the here-document, which uses it. Without a netmask it stays empty, and the DROP
    // rule then matches the single tunnel address.
    s += "[[ ! -z \"$ifconfig_netmask\" ]] && vpn_netmask=\"/$ifconfig_netmask\"\n";
    // The EOF is unquoted, so $dev and the addresses are filled in while route-up.sh runs with
    // openvpn's environment. The firewall script holds fixed values and can run again without that
    // environment. The single > starts it afresh on each connect.
    s += "cat << EOF > /tmp/openvpncl_fw.sh\n#!/bin/sh\n";
    // Deleting before inserting keeps one copy of the rule when the script runs again; the error
    // for a missing rule is hidden. The following rules use the same pattern.
    if (nvram_matchi("openvpncl_nat", 1))
        s += "iptables -D POSTROUTING -t nat -o $dev -j MASQUERADE 2> /dev/null\n"
             "iptables -I POSTROUTING -t nat -o $dev -j MASQUERADE\n";
    // Drops packets for the tunnel address that arrive on another interface, before connection
    // tracking sees them.
    if (nvram_match("openvpncl_mit", "1"))
        s += "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP 2> /dev/null\n"
             "iptables -t raw -I PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP\n";
    if (nvram_matchi("openvpncl_blockmulticast", 1) && tap && nvram_matchi("openvpncl_bridge", 1))
        s += "insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype\n"
             "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP\n"
             "ebtables -t nat -I POSTROUTING -o $dev --pkttype-type multicast -j DROP\n";
    if (nvram_matchi("openvpncl_fw", 0) && tun)
        s += "iptables -D INPUT -i $dev -m state --state NEW -j ACCEPT 2> /dev/null\n"
             "iptables -D FORWARD -i $dev -m state --state NEW -j ACCEPT 2> /dev/null\n"
             "iptables -I INPUT -i $dev -m state --state NEW -j ACCEPT\n"
             "iptables -I FORWARD -i $dev -m state --state NEW -j ACCEPT\n";
    // Ends the file made with >. Later steps append with >>, so they have to stay below this line.
    s += "EOF\nchmod +x /tmp/openvpncl_fw.sh\n";
    bool spbr0 = nvram_match("openvpncl_spbr", "0");
    if (tun) {
        // openvpn passes pushed options as variables such as "foreign_option_1=dhcp-option DNS x";
        // the third word is the server, and the result is a list separated by spaces.
        s += "alldns=\"$(env | grep 'dhcp-option DNS' |  awk '{ printf \"%s \",$3 }')\"\n";
        // The provider's resolver file is saved first, because route-down.sh restores it from that
        // copy. The tunnel's servers take its place unless policy mode 1 is combined with split
        // DNS.
        s += "if [[ ! -z \"$alldns\" ]]; then\nspbr=\"$(nvram get openvpncl_spbr)\"\nsplitdns=\"$(nvram get "
             "openvpncl_splitdns)\"\ncat /tmp/resolv.dnsmasq > /tmp/resolv.dnsmasq_isp\n[[ $spbr != \"1\" || "
             "$splitdns = \"0\" ]] && { rm -f /tmp/resolv.dnsmasq; nvram set openvpn_get_dns=\"$alldns\"; }\nset=0\n"
             "for dns in $alldns;do\n";
        // The check skips a value with "continue", so it must stand inside the "for dns" loop.
        s += DNS_CHECK;
        // The route sends queries for a pushed server through the tunnel. A server named in
        // openvpn.conf itself gets no such route.
        s += "[[ $spbr != \"1\" || $splitdns = \"0\" ]] && echo \"nameserver $dns\" >> /tmp/resolv.dnsmasq\n"
             "grep -q \"^dhcp-option DNS $dns\" /tmp/openvpncl/openvpn.conf || ip route add $dns via "
             "$route_vpn_gateway dev $dev 2> /dev/null\n";
        if (nvram_matchi("openvpncl_splitdns", 1) && !spbr0) {
            // The redirects are written once, for the first usable server. In mode 2 the policy
            // sources leave by the WAN, so the WAN's DNS replaces the tunnel's, cut to its first
            // entry.
            s += "if [[ $set -eq 0 ]]; then\nlogger -p user.info \"OpenVPN split DNS invoked\"\n[[ $spbr =  \"2\" ]] "
                 "&& { dns=$(nvram get wan_dns); [[ -z \"$dns\" ]] && dns=$(nvram get wan_get_dns); dns=${dns%% *}; "
                 "}\n";
            // Checked again because mode 2 has just replaced the value. A skip leaves set at 0, so
            // the next server gets its turn.
            s += DNS_CHECK;
            // A line with a leading digit becomes "-s", "iif br1" becomes "-i br1", and other
            // lines are skipped. The delete commands are also collected in OVPNDEL for
            // route-down.sh. set=1 stands after the loop because a loop behind a pipe runs in a
            // subshell and its variables are lost.
            s += "sed '/^[[:blank:]]*#/d;s/#.*//' \"/tmp/openvpncl/policy_ips\" | while read pbrip; do\ncase $pbrip "
                 "in\n[0-9]*)\nsourcepbr=\"-s\"\n;;\niif*)\nsourcepbr=\"-i\"\npbrip=\"${pbrip#iif }\"\n;;\n*)\n"
                 "continue\n;;\nesac\n"
                 "echo \"iptables -t nat -D PREROUTING -p udp $sourcepbr $pbrip --dport 53 -j DNAT --to $dns\" >> "
                 "/tmp/OVPNDEL\n"
                 "echo \"iptables -t nat -D PREROUTING -p tcp $sourcepbr $pbrip --dport 53 -j DNAT --to $dns\" >> "
                 "/tmp/OVPNDEL\n"
                 "echo \"iptables -t nat -D PREROUTING -p udp $sourcepbr $pbrip --dport 53 -j DNAT --to $dns "
                 ">/dev/null 2>&1\" >> /tmp/openvpncl_fw.sh\n"
                 "echo \"iptables -t nat -I PREROUTING -p udp $sourcepbr $pbrip --dport 53 -j DNAT --to $dns\" >> "
                 "/tmp/openvpncl_fw.sh\n"
                 "echo \"iptables -t nat -D PREROUTING -p tcp $sourcepbr $pbrip --dport 53 -j DNAT --to $dns "
                 ">/dev/null 2>&1\" >> /tmp/openvpncl_fw.sh\n"
                 "echo \"iptables -t nat -I PREROUTING -p tcp $sourcepbr $pbrip --dport 53 -j DNAT --to $dns\" >> "
                 "/tmp/openvpncl_fw.sh\n"
                 "done\nset=1\nfi\n";
        }
        s += "done\nelse\nlogger -p user.warning \"OpenVPN No VPN DNS servers available\"\nfi\n";
        // In mode 2 the kill switch blocks forwarding to the WAN, yet the policy sources are meant
        // to go there. The vpn-pbr chain accepts them.
        if (nvram_matchi("openvpncl_killswitch", 1) && nvram_match("openvpncl_spbr", "2")) {
            s += "logger -p user.info \"OpenVPN firewall PBR via WAN escape\"\n";
            s += "echo \"iptables -N vpn-pbr\" >> /tmp/openvpncl_fw.sh\n";
            // Works like the loop above, with one more case: "dport 443" becomes "--dport 443" and
            // gets a tcp and a udp rule, as iptables needs a protocol for a port match.
            s += "sed '/^[[:blank:]]*#/d;s/#.*//' \"/tmp/openvpncl/policy_ips\" | while read pbrip; do\ncase $pbrip "
                 "in\n[0-9]*)\nsourcepbr=\"-s\"\n;;\niif*)\nsourcepbr=\"-i\"\npbrip=\"${pbrip#iif }\"\n;;\n*port*)\n"
                 "sourcepbr=\"port\"\npbrip=\"--$pbrip\"\n;;\n*)\ncontinue\n;;\nesac\nif [[ $sourcepbr = \"port\" "
                 "]];then\necho \"iptables -A vpn-pbr -p tcp $pbrip -j ACCEPT \" >> /tmp/openvpncl_fw.sh\necho "
                 "\"iptables -A vpn-pbr -p udp $pbrip -j ACCEPT \" >> /tmp/openvpncl_fw.sh\nelse\necho \"iptables -A "
                 "vpn-pbr $sourcepbr $pbrip -j ACCEPT \" >> /tmp/openvpncl_fw.sh\nfi\ndone\n";
            s += strprintf("echo \"iptables -D FORWARD %s -o $(get_wanface) -j vpn-pbr\" >> /tmp/openvpncl_fw.sh\n",
                           fwd_match.c_str());
            // Inserted at the top, so the jump comes before the DROP rule that start_openvpn put
            // in earlier. The WAN name is looked up when route-up.sh runs.
            s += strprintf("echo \"iptables -I FORWARD %s -o $(get_wanface) -j vpn-pbr\" >> /tmp/openvpncl_fw.sh\n",
                           fwd_match.c_str());
        }
    }
    // Must follow the last append to the firewall script, or the later rules would be missing from
    // this run.
    s += openvpn_fw_script_line("/tmp/openvpncl_fw.sh", OPENVPNCL_FW_LOCK);
    if (*nvram_safe_get("openvpncl_route") && !spbr0) {
        // Removes rules that send all traffic to table 10, by the priority before the colon:
        // "32765: from all lookup 10" gives 32765. Rules with a source or interface selector stay.
        s += "for i in $(ip rule | grep 'from all lookup 10' | cut -d: -f1); do ip rule del prior $i; done\n";
        if (!tap) {
            s += "ip route flush table 10\n";
            if (nvram_match("openvpncl_spbr", "1")) {
                // The two halves cover all of IPv4 and are more specific than a default route.
                // When they go with the tunnel, the prohibit route takes over; without it the
                // lookup would go on to the main table and out by the WAN.
                s += "ip route add 0.0.0.0/1 via $route_vpn_gateway table 10\n"
                     "ip route add 128.0.0.0/1 via $route_vpn_gateway table 10\n";
                if (nvram_matchi("openvpncl_killswitch", 1)) s += "ip route add prohibit default table 10 >/dev/null 2>&1\n";
            } else {
                const char *gw = nvram_safe_get("wan_gateway");
                if (valid_ipv4(gw)) s += strprintf("ip route add default via %s table 10 >/dev/null 2>&1\n", gw);
                else vx_loginfo(TAG, "wan_gateway: \"%s\" is not an address; no default route in table 10", loggable(gw).c_str());
            }
            // Copies the remaining routes, so policy sources can still reach the local networks
            // through table 10.
            s += "ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do\n\t ip route "
                 "add $route table 10 >/dev/null 2>&1\ndone\n";
        }
        s += "ip route flush cache\necho $ifconfig_remote >>/tmp/gateway.txt\necho $route_vpn_gateway "
             ">>/tmp/gateway.txt\necho $ifconfig_local >>/tmp/gateway.txt\n";
    }
    // Reports success to openvpn whatever the last command returned.
    s += "exit 0\n";
    return s;
}

// Written in the same start as route-up.sh and with the same arguments, so a setting changed while
// the tunnel is up does not make the two scripts disagree.
std::string openvpncl_route_down(const std::string &dev, const std::string &fwd_match) {
    bool tun = dev.rfind("tun", 0) == 0, tap = !tun;
    std::string s = "#!/bin/sh\n";
    if (tap_bridged(dev)) s += strprintf("brctl delif br0 %s\nifconfig %s down\n", dev.c_str(), dev.c_str());
    else if (tap && *nvram_safe_get("openvpncl_ip")) s += "ifconfig $dev down\n";
    if (nvram_matchi("openvpncl_nat", 1)) s += "iptables -D POSTROUTING -t nat -o $dev -j MASQUERADE\n";
    if (nvram_matchi("openvpncl_fw", 0) && tun)
        s += "iptables -D INPUT -i $dev -m state --state NEW -j ACCEPT\n"
             "iptables -D FORWARD -i $dev -m state --state NEW -j ACCEPT\n";
    // The enable setting is read when the script runs. On a reconnect or restart the rules and
    // table 10 stay, so policy sources are not released to the main table; they go once the client
    // is switched off.
    if (*nvram_safe_get("openvpncl_route"))
        s += "if [[ \"$(nvram get openvpncl_enable)\" == '0' ]]; then\n"
             "while ip rule delete from 0/0 to 0/0 table 10; do true; done\n"
             "ip route flush table 10\nip route flush cache\nfi\n";
    if (tun)
        s += "[ -f /tmp/resolv.dnsmasq_isp ] && cp -f /tmp/resolv.dnsmasq_isp /tmp/resolv.dnsmasq && nvram unset "
             "openvpn_get_dns\n";
    // The netmask variable is built again because this script runs in a process of its own.
    if (nvram_match("openvpncl_mit", "1"))
        s += "[[ ! -z \"$ifconfig_netmask\" ]] && vpn_netmask=\"/$ifconfig_netmask\"\n"
             "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local$vpn_netmask -j DROP\n";
    // Runs each delete command that route-up.sh collected, then removes the list so the next
    // connect begins a new one.
    if (nvram_match("openvpncl_splitdns", "1"))
        s += "ovpndel=\"/tmp/OVPNDEL\"\nif [[ -f \"$ovpndel\" ]]; then\n(while read line; do $line >/dev/null 2>&1; "
             "done < $ovpndel)\nrm -f $ovpndel\nfi\n";
    if (nvram_matchi("openvpncl_killswitch", 1) && nvram_match("openvpncl_spbr", "2"))
        s += strprintf("iptables -D FORWARD %s -o $(get_wanface) -j vpn-pbr\niptables -F vpn-pbr\niptables -X vpn-pbr\n",
                       fwd_match.c_str());
    if (nvram_matchi("openvpncl_blockmulticast", 1) && tap && nvram_matchi("openvpncl_bridge", 1))
        s += "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP\n";
    s += "ip route flush cache\nexit 0\n";
    return s;
}

// ---- Services -------------------------------------------------------------------------------

namespace {

void add_policy_rules() {
    std::string_view list = nvram_safe_get("openvpncl_route");
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find('\n', pos);
        std::string_view line = list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? list.size() : end + 1;
        auto p = openvpn_parse_policy_line(line);
        if (!p.ok) continue;
        // "iif br0" becomes "ip rule add iif br0 table 10". The words go as separate arguments,
        // without a shell.
        std::vector<std::string> argv = {"ip", "rule", "add"};
        argv.insert(argv.end(), p.rule.begin(), p.rule.end());
        argv.insert(argv.end(), {"table", "10"});
        eval_argv(argv, EVAL_SILENT);
    }
}

void stop_client(bool unset_dns) {
    if (unset_dns) nvram_unset("openvpn_get_dns");
    // Any result other than 1 ends here, with files, rules and the kill switch left as they are.
    // The DNS value above is cleared in either case.
    if (stop_daemon("openvpn", "OpenVPN daemon (Client)") != 1) return;
    // Done after the daemon's stop, because route-down.sh is among these files.
    remove_files();
    flush_vpn_policy_table();
    std::string wan = wan_face();
    // Silent because the DROP rule exists only if the kill switch was on.
    eval_va_silence("iptables", "-D", "FORWARD", "-o", wan.c_str(), "-j", "DROP", nullptr);
    if (f_exists("/usr/bin/controlovpnwdog.sh")) eval_va("/usr/bin/controlovpnwdog.sh", "0", nullptr);
}

}  // namespace

void start_openvpn(void) {
    if (!nvram_matchi("openvpncl_enable", 1)) return;
    insmod(CRYPTO_MODULES);
    insmod("tun");
    vx_loginfo(TAG, "OpenVPN daemon (Client) starting/restarting...");
    std::string tuntap = nvram_safe_get("openvpncl_tuntap");
    // The value becomes part of a device name in the configuration and the shell scripts, so just
    // these two words are accepted.
    if (tuntap != "tun" && tuntap != "tap") {
        vx_loginfo(TAG, "openvpncl_tuntap: \"%s\" is neither tun nor tap; client not started", loggable(tuntap).c_str());
        return;
    }
    // The chmod covers a directory left from an earlier run. It comes before the keys are written
    // into it.
    if (mkdir_p(DIR, MODE_PRIVATE_DIR) != 0 || chmod(DIR, MODE_PRIVATE_DIR) != 0) {
        vx_loginfo(TAG, "%s cannot be made; client not started", DIR);
        return;
    }
    // The PKCS#12 entry alone passes false: it is a binary container, while the others are texts.
    for (auto &k : KEY_FILES) openvpn_write_key(k[0], k[1], std::string_view(k[0]) != "openvpncl_pkcs12");

    std::string route = nvram_safe_get("openvpncl_route");
    if (!route.empty() && nvram_invmatch("openvpncl_spbr", "0")) {
        vx_loginfo(TAG, "PBR via tunnel now using setroute_pbr(): %s", loggable(route).c_str());
        // Begins with a clean table, so a second start does not stack rules on those of the first.
        flush_vpn_policy_table();
        if (nvram_matchi("openvpncl_killswitch", 1) && nvram_match("openvpncl_spbr", "1")) {
            // Until route-up.sh adds the tunnel routes, policy sources are refused here instead of
            // leaving by the WAN.
            eval_va_silence("ip", "route", "add", "prohibit", "default", "table", "10", nullptr);
            vx_loginfo(TAG, "PBR killswitch is active using: %s", loggable(route).c_str());
        } else {
            const char *gw = nvram_safe_get("wan_gateway");
            // Without the kill switch, policy sources keep a way out through the WAN until the
            // tunnel is up; in mode 2 route-up.sh sets the same route again.
            if (valid_ipv4(gw)) eval_va_silence("ip", "route", "add", "default", "via", gw, "table", "10", nullptr);
            else vx_loginfo(TAG, "wan_gateway: \"%s\" is not an address; no default route in table 10", loggable(gw).c_str());
            vx_loginfo(TAG, "PBR is active but NO killwitch: %s", loggable(route).c_str());
        }
        vx_system("ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do ip route add "
                  "$route table 10 >/dev/null 2>&1; done");
        // The rules come last, so no traffic is sent to table 10 before its routes are in.
        add_policy_rules();
    }
    std::string fwd_match;
    if (nvram_match("wan_proto", "disabled")) {
        vx_loginfo(TAG, "Router is not in Gateway mode, WAP detected will try to adjust firewall rules but checking is "
                        "necessary!");
        // Limits the vpn-pbr jump to traffic from the bridge. Otherwise the match stays empty and
        // the jump applies to each interface.
        fwd_match = "-i br0";
    }
    if (nvram_matchi("openvpncl_killswitch", 1) && nvram_invmatch("openvpncl_spbr", "1")) {
        vx_loginfo(TAG, "General Killswitch for OpenVPN enabled from OpenVPN");
        std::string wan = wan_face();
        // Delete, then insert: one copy of the rule, at the top of the chain. Mode 1 is left out
        // because its kill switch is the prohibit route in table 10.
        eval_va_silence("iptables", "-D", "FORWARD", "-o", wan.c_str(), "-j", "DROP", nullptr);
        eval_va("iptables", "-I", "FORWARD", "-o", wan.c_str(), "-j", "DROP", nullptr);
        // Connections that exist already should meet the new DROP rule too, hence this restart and
        // the flush below.
        if (nvram_match("sfe", "1")) {
            stop_sfe();
            start_sfe();
        }
        // Reading these files flushes the connection tracking table.
        read_file("/proc/net/ip_conntrack_flush");
        read_file("/proc/sys/net/netfilter/nf_conntrack_flush");
    }
    // Gives tun1 or tap1, the name used in the configuration and both scripts.
    std::string dev = tuntap + "1";
    if (nvram_matchi("openvpncl_upauth", 1)) {
        const char *user = nvram_safe_get("openvpncl_user"), *pass = nvram_safe_get("openvpncl_pass");
        // openvpn reads the user name from the first line and the password from the second; a line
        // break inside either would shift them.
        if (!is_single_line(user) || !is_single_line(pass))
            vx_loginfo(TAG, "openvpncl_user/openvpncl_pass hold a line break; credentials not written");
        else
            write_file("/tmp/openvpncl/credentials", std::string(user) + "\n" + pass + "\n", MODE_SECRET);
    }
    if (write_file("/tmp/openvpncl/openvpn.conf", openvpncl_conf(dev), MODE_FILE) != 0) return;
    // route-up.sh reads this list for its DNS redirects and the vpn-pbr chain, so it is written
    // before the daemon starts.
    if (!route.empty()) write_file("/tmp/openvpncl/policy_ips", openvpncl_policy_ips(), MODE_FILE);
    if (write_file("/tmp/openvpncl/route-up.sh", openvpncl_route_up(dev, fwd_match), MODE_SCRIPT) != 0) return;
    if (write_file("/tmp/openvpncl/route-down.sh", openvpncl_route_down(dev, fwd_match), MODE_SCRIPT) != 0) return;
    run_openvpn("openvpn", "openvpncl");
    // The watchdog starts after the daemon. Its second argument is 1 for a bridged tap device and
    // 0 otherwise.
    if (nvram_matchi("openvpncl_wdog", 1))
        eval_va("/usr/bin/controlovpnwdog.sh", "1", dev == "tap1" && tap_bridged(dev) ? "1" : "0", nullptr);
}

void stop_openvpn(void) { stop_client(true); }

// Differs from stop_openvpn in two ways: it does nothing while the client is disabled, and it
// keeps the stored DNS servers of the tunnel.
void stop_openvpn_wandone(void) {
    if (!nvram_matchi("openvpncl_enable", 1)) return;
    stop_client(false);
}
