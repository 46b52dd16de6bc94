// The OpenVPN server: /tmp/openvpn with its key files, client-config
// directory, connect scripts, user/password check, openvpn.conf and the
// route scripts that write and run /tmp/openvpnsrv_fw.sh. It runs as
// "openvpnserver" (a link to openvpn), so the client can be stopped by name
// without touching it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/hooks.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/openvpn.h"
#include "services/services.h"

namespace {

constexpr const char *TAG = "openvpn";
constexpr const char *DIR = "/tmp/openvpn";
constexpr const char *PROGRAM = "/tmp/openvpnserver";
constexpr const char *OPENVPN_BINARY = "/usr/sbin/openvpn";
constexpr const char *AUTH_FILE = "/tmp/openvpn/openvpn-auth";
constexpr const char *QUICKAUTH = "/tmp/openvpn/quickAuth.sh";

// The names go to insmod as one blank-separated string, so a literal that is continued on the next
// line ends in a blank; without it two module names would fuse.
constexpr const char *CRYPTO_MODULES =
    "geniv seqiv ctr chacha20_generic chacha20_x86_64 chacha20_ssse3-x86_64 chacha20_avx512vl-x86_64 "
    "chacha20_avx2-x86_64 poly1305_generic poly1305_x86_64 chacha20poly1305 ghash_generic gcm ccm ovpn-dco-v2";

// Pairs of nvram key and file. start_openvpnserver writes each row and stop_openvpnserver deletes
// each, so a new key file needs one row here. openvpn_server_conf spells the same paths out
// itself, so a path changed here must change there too.
const char *const KEY_FILES[][2] = {
    {"openvpn_dh", "/tmp/openvpn/dh.pem"},        {"openvpn_ca", "/tmp/openvpn/ca.crt"},
    {"openvpn_crt", "/tmp/openvpn/cert.pem"},     {"openvpn_crl", "/tmp/openvpn/ca.crl"},
    {"openvpn_key", "/tmp/openvpn/key.pem"},      {"openvpn_tlsauth", "/tmp/openvpn/ta.key"},
    {"openvpn_pkcs12", "/tmp/openvpn/cert.p12"},  {"openvpn_static", "/tmp/openvpn/static.key"},
};

bool set(const char *key) { return *nvram_safe_get(key) != '\0'; }
// Any other spelling counts as TCP in openvpn_server_conf, which then writes tcp-nodelay and no
// fragment line.
bool udp(std::string_view p) { return p == "udp" || p == "udp4" || p == "udp6"; }
bool tun() { return nvram_match("openvpn_tuntap", "tun"); }
// Nine digits give at most 999999999, which fits an int, so std::stoi in ipv6_net_ok cannot throw
// for an overlong number.
bool digits(std::string_view v) {
    return !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// An IPv6 network "address/length".
bool ipv6_net_ok(std::string_view v) {
    // The length part may be the slash and up to three digits. In "fd00::/64" the slash is at 6
    // and the size is 9, so 9 - 6 = 3 passes; "fd00::/0064" gives 11 - 6 = 5 and is refused.
    std::size_t slash = v.find('/');
    if (slash == std::string_view::npos || !digits(v.substr(slash + 1)) || v.size() - slash > 4) return false;
    if (std::stoi(std::string(v.substr(slash + 1))) > 128) return false;
    in6_addr a{};
    return inet_pton(AF_INET6, std::string(v.substr(0, slash)).c_str(), &a) == 1;
}

// Says only that IPv6 is wanted, not that the network is well formed. That is why
// openvpn_server_conf and openvpn_server_route_down pair it with ipv6_net_ok, while
// openvpn_server_route_up relies on the check at start.
bool ipv6_used() { return set("openvpn_v6netmask") && nvram_matchi("ipv6_enable", 1); }

// The client network as iptables takes it, from checked values only.
std::string client_net() {
    // Checks nothing itself; two empty keys give "/". openvpn_server_route_down builds the text
    // first and uses it only when its own check of both keys passed.
    return strprintf("%s/%s", nvram_safe_get("openvpn_net"), nvram_safe_get("openvpn_tunmask"));
}

bool jffs_mounted() {
    // The blanks around the name match the whole mount point field, so "/jffs2" or "/mnt/jffs"
    // does not count. An unreadable /proc/mounts counts as not mounted.
    auto mounts = read_file("/proc/mounts");
    return mounts && mounts->find(" /jffs ") != std::string::npos;
}

// The LAN network: the address with the mask applied.
std::string lan_network() {
    const char *ip = nvram_safe_get("lan_ipaddr"), *mask = nvram_safe_get("lan_netmask");
    in_addr a{}, m{};
    if (inet_pton(AF_INET, ip, &a) != 1 || !valid_ipv4_mask(mask) || inet_pton(AF_INET, mask, &m) != 1) return {};
    a.s_addr &= m.s_addr;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace

// OpenVPN accepts the login on exit status 0. ok starts at 1 and drops to 0 only on a match, so an
// empty file refuses everyone. Joining "" to each side forces a string comparison; otherwise awk
// could take 1e3 and 1000 as the same number.
const char *const openvpn_quickauth_script =
    "#!/bin/sh\n"
    "# The client's user name and password arrive in the environment; both are\n"
    "# compared as plain strings with the first two fields of one line.\n"
    "[ -n \"$username\" ] && [ -n \"$password\" ] || exit 1\n"
    "exec awk 'BEGIN { ok = 1 }\n"
    "($1 \"\") == (ENVIRON[\"username\"] \"\") && $2 != \"\" && ($2 \"\") == (ENVIRON[\"password\"] \"\") { ok = 0 }\n"
    "END { exit ok }' /tmp/openvpn/openvpn-auth\n";

// Must pass before openvpn_server_route_up is used, because that function pastes these networks
// into a shell script unchecked. A tap server passes at once, since its configuration and route-up
// script do not use them.
bool openvpn_server_nets_ok(void) {
    if (!tun()) return true;
    const char *net = nvram_safe_get("openvpn_net"), *mask = nvram_safe_get("openvpn_tunmask");
    if (!valid_ipv4(net) || !valid_ipv4_mask(mask)) {
        vx_loginfo(TAG, "openvpn_net/openvpn_tunmask: \"%s\"/\"%s\" is no network and mask; server not started",
                   loggable(net).c_str(), loggable(mask).c_str());
        return false;
    }
    // A malformed IPv6 network stops the server only when IPv6 is in use; with ipv6_enable off the
    // key is ignored.
    if (ipv6_used() && !ipv6_net_ok(nvram_safe_get("openvpn_v6netmask"))) {
        vx_loginfo(TAG, "openvpn_v6netmask: \"%s\" is no IPv6 network; server not started",
                   loggable(nvram_safe_get("openvpn_v6netmask")).c_str());
        return false;
    }
    return true;
}

// Builds the text in three parts: key material, the generated settings when openvpn_switch is 1,
// and the user's openvpn_config last. With the switch off, only the first and last remain. The
// whole text then passes openvpn_strip_unsupported, the user's lines included.
std::string openvpn_server_conf(bool jffs) {
    std::string c;
    // Left out unless openvpn_dh_btn is 0; at 1 the generated part writes "dh none" instead, so
    // the two lines do not meet.
    std::string dh = set("openvpn_dh") && nvram_matchi("openvpn_dh_btn", 0) ? "dh /tmp/openvpn/dh.pem\n" : "";
    int tls_btn = nvram_geti("openvpn_tls_btn");
    // start_openvpnserver uses the same test to decide whether to write the password file and
    // quickAuth.sh. Keep both alike, or the configuration names a script that was not written.
    bool userpass = nvram_matchi("openvpn_enuserpass", 1) && nvram_invmatchi("openvpn_userpassnum", 0);
    // A static key wins over a PKCS#12 bundle, which wins over separate files. If openvpn_tls_btn
    // is 2 but openvpn_static is empty, the choice falls through to the certificate branches.
    if (tls_btn == 2 && set("openvpn_static")) {
        c += "secret /tmp/openvpn/static.key\n";
    } else if (nvram_matchi("openvpn_pkcs", 1) && set("openvpn_pkcs12")) {
        c += dh + "pkcs12 /tmp/openvpn/cert.p12\n";
    } else {
        c += dh;
        if (set("openvpn_ca")) c += "ca /tmp/openvpn/ca.crt\n";
        if (set("openvpn_crt")) c += "cert /tmp/openvpn/cert.pem\n";
        if (set("openvpn_key")) c += "key /tmp/openvpn/key.pem\n";
    }
    if (nvram_matchi("openvpn_switch", 1)) {
        std::string port = nvram_safe_get("openvpn_port");
        if (!digits(port)) {
            vx_loginfo(TAG, "openvpn_port: \"%s\" is not a port; 1194 used", loggable(port).c_str());
            port = "1194";
        }
        std::string proto = openvpn_word("openvpn_proto");
        // The UDP and TCP decisions below test this variable rather than nvram, so the default
        // counts for them as well.
        if (proto.empty()) proto = "udp";
        c += "keepalive 10 120\nverb 3\nmute 3\nsyslog\nwritepid /var/run/openvpnd.pid\n";
        std::string mgmt = openvpn_management_line(DIR, 14);
        c += mgmt;
        if (!mgmt.empty()) c += "management-log-cache 100\n";
        c += "topology subnet\nscript-security 2\nport " + port + "\nproto " + proto + "\n";
        std::string auth = openvpn_word("openvpn_auth"), cipher = openvpn_word("openvpn_cipher");
        if (!auth.empty()) c += "auth " + auth + "\n";
        if (!cipher.empty()) c += "cipher " + cipher + "\n";
        std::string dc = openvpn_data_ciphers("openvpn");
        if (!dc.empty()) c += "data-ciphers " + dc + "\n";
        c += "client-connect /tmp/openvpn/clcon.sh\nclient-disconnect /tmp/openvpn/cldiscon.sh\n";
        // The jffs flag comes from the caller, which uses the same value to choose where DEFAULT
        // is written; the two must agree or OpenVPN looks in the wrong directory.
        c += jffs ? "client-config-dir /jffs/etc/openvpn/ccd\n" : "client-config-dir /tmp/openvpn/ccd\n";
        std::string scramble = openvpn_word("openvpn_scramble");
        if (!scramble.empty() && scramble != "off") c += "disable-dco\nscramble " + scramble + "\n";
        c += openvpn_compress_line("openvpn_lzo");
        if (nvram_invmatch("openvpn_auth", "none")) c += "tls-server\n";
        if (nvram_matchi("openvpn_dupcn", 1)) c += "duplicate-cn\n";
        // Remembered addresses are tied to the client name, which means nothing once duplicate-cn
        // lets several clients share a name. The file is also kept only when openvpn_proxy is 0,
        // the case where a tap server hands out its own addresses.
        if (nvram_matchi("openvpn_dupcn", 0) && nvram_matchi("openvpn_proxy", 0))
            c += "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400\n";
        if (nvram_matchi("openvpn_cl2cl", 1)) c += "client-to-client\n";
        if (nvram_matchi("openvpn_redirgate", 1)) {
            c += ipv6_used() ? "push \"redirect-gateway ipv6 def1\"\n" : "push \"redirect-gateway def1\"\n";
        } else if (nvram_matchi("openvpn_redirgate", 2)) {
            std::string net = lan_network();
            if (!net.empty()) c += strprintf("push \"route %s %s vpn_gateway\"\n", net.c_str(), nvram_safe_get("lan_netmask"));
            else vx_loginfo(TAG, "lan_ipaddr/lan_netmask: no LAN network; no route pushed");
        }
        if (nvram_invmatch("openvpn_tlscip", "0")) {
            std::string tc = openvpn_word("openvpn_tlscip");
            if (!tc.empty()) c += "tls-cipher " + tc + "\n";
        }
        c += udp(proto) ? "fast-io\n" : "tcp-nodelay\n";
        const char *mtu = nvram_safe_get("openvpn_mtu");
        if (*mtu && std::string_view(mtu) != "0") {
            if (digits(mtu)) c += strprintf("tun-mtu %s\n", mtu);
            else vx_loginfo(TAG, "openvpn_mtu: \"%s\" is not a number; left out", loggable(mtu).c_str());
        }
        // Fragmenting exists only over UDP, so a size set for a TCP server is ignored and the else
        // branch applies. A plain mssfix takes its size from the fragment line.
        const char *frag = nvram_safe_get("openvpn_fragment");
        if (*frag && udp(proto)) {
            if (digits(frag)) c += strprintf("fragment %s\n", frag);
            else vx_loginfo(TAG, "openvpn_fragment: \"%s\" is not a number; left out", loggable(frag).c_str());
            if (nvram_matchi("openvpn_mssfix", 1)) c += "mssfix\n";
        } else {
            c += "mtu-disc yes\n";
        }
        if (tun()) {
            if (valid_ipv4(nvram_safe_get("openvpn_net")) && valid_ipv4_mask(nvram_safe_get("openvpn_tunmask")))
                c += strprintf("server %s %s\n", nvram_safe_get("openvpn_net"), nvram_safe_get("openvpn_tunmask"));
            c += "dev tun2\n";
            if (ipv6_used() && ipv6_net_ok(nvram_safe_get("openvpn_v6netmask")))
                c += strprintf("server-ipv6 %s\n", nvram_safe_get("openvpn_v6netmask"));
        } else if (nvram_matchi("openvpn_proxy", 0)) {
            // The order is that of the server-bridge arguments: gateway, mask, first and last pool
            // address. The loop does not stop at the first bad key, so the log names each one. One
            // bad key is enough to fall back to a bridge without an address pool.
            const char *keys[] = {"openvpn_gateway", "openvpn_mask", "openvpn_startip", "openvpn_endip"};
            bool ok = true;
            for (const char *k : keys)
                if (!valid_ipv4(nvram_safe_get(k))) {
                    vx_loginfo(TAG, "%s: \"%s\" is not an address; the server hands out no addresses", k,
                               loggable(nvram_safe_get(k)).c_str());
                    ok = false;
                }
            c += ok ? strprintf("server-bridge %s %s %s %s\ndev tap2\n", nvram_safe_get(keys[0]), nvram_safe_get(keys[1]),
                                nvram_safe_get(keys[2]), nvram_safe_get(keys[3]))
                    : "server-bridge nogw\ndev tap2\n";
        } else if (nvram_matchi("openvpn_redirgate", 1)) {
            // Without "nogw" OpenVPN has clients take their gateway from DHCP over the bridge,
            // which fits a redirected gateway; the other branch leaves gateway information out.
            // The name tap2 is also fixed in openvpn_server_route_up and stop_openvpnserver.
            c += "server-bridge\ndev tap2\n";
        } else {
            c += "server-bridge nogw\ndev tap2\n";
        }
        // One key file serves three modes, chosen by openvpn_tls_btn. The 0 after tls-auth is the
        // key direction, so clients need 1. Any other value, such as 2 for the static key, writes
        // no line.
        if (set("openvpn_tlsauth")) {
            if (tls_btn == 1) c += "tls-crypt /tmp/openvpn/ta.key\n";
            else if (tls_btn == 4) c += "tls-crypt-v2 /tmp/openvpn/ta.key\n";
            else if (tls_btn == 0) c += "tls-auth /tmp/openvpn/ta.key 0\n";
        }
        if (nvram_matchi("openvpn_dh_btn", 1)) c += "dh none\necdh-curve secp384r1\n";
        c += "route-up /tmp/openvpn/route-up.sh\nroute-pre-down /tmp/openvpn/route-down.sh\n";
        if (set("openvpn_crl")) c += "crl-verify /tmp/openvpn/ca.crl\n";
        if (nvram_matchi("wshaper_enable", 1)) c += "passtos\n";
        // Level 3 replaces the script-security 2 written earlier: via-env hands the password to
        // quickAuth.sh in its environment, which OpenVPN refuses to do at level 2.
        if (userpass)
            c += "script-security 3\nusername-as-common-name\nverify-client-cert optional\nauth-user-pass-verify "
                 "/tmp/openvpn/quickAuth.sh via-env\n";
    }
    c += std::string(nvram_safe_get("openvpn_config")) + "\n";
    return openvpn_strip_unsupported(c);
}

std::string openvpn_server_auth(void) {
    std::string out;
    // Counts entries looked at, not lines written. With 2 and the list "alice=a =b bob=c", "=b"
    // uses up the second place and is skipped, so only alice gets a line.
    int left = nvram_geti("openvpn_userpassnum");
    for (auto entry : split_words(nvram_safe_get("openvpn_userpass"))) {
        if (left <= 0) break;
        if (entry.empty()) continue;
        --left;
        // The first "=" splits the entry, so a password may hold more of them: "bob=a=b" becomes
        // "bob a=b".
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            vx_loginfo(TAG, "openvpn_userpass: an entry without a user name and \"=\" skipped");
            continue;
        }
        if (!is_single_line(entry)) {
            vx_loginfo(TAG, "openvpn_userpass: an entry with a line break skipped");
            continue;
        }
        out += std::string(entry.substr(0, eq)) + " " + std::string(entry.substr(eq + 1)) + "\n";
    }
    return out;
}

// Builds a script that OpenVPN runs once the device is up. That script prepares the bridge or
// dnsmasq, writes /tmp/openvpnsrv_fw.sh and has it run. The nvram settings are read now, at start,
// not when the script runs.
std::string openvpn_server_route_up(void) {
    bool t = tun();
    bool tap = !t;
    std::string s = "#!/bin/sh\n";
    if (tap) s += "brctl addif br0 tap2\nifconfig tap2 0.0.0.0 up\n";
    // The firewall restart must come before the rules written below are run, so that they are
    // added to the rebuilt tables.
    if (nvram_matchi("wshaper_enable", 1)) s += "startservice set_routes -f\nrestart firewall\nsleep 5\n";
    if (t) s += "nvram set dnsmasq_addifvpn=$dev\nservice dnsmasq restart\n";
    // EOF is unquoted, so $dev, $ifconfig_local and $(get_wanface) are filled in while route-up.sh
    // runs. The firewall script thus holds finished values and does not need OpenVPN's
    // environment.
    s += "cat << EOF > /tmp/openvpnsrv_fw.sh\n#!/bin/sh\n";
    // Here and in the rules below that pair -D with another command, the old copy is deleted first
    // so that a second run does not pile up duplicates.
    if (nvram_matchi("openvpn_blockmulticast", 1) && tap)
        s += "insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype\n"
             "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP\n"
             "ebtables -t nat -I POSTROUTING -o $dev --pkttype-type multicast -j DROP\n";
    // Keeps DHCP from crossing the bridge in either direction when the server hands out addresses
    // itself, so neither side gets a lease from the other.
    if (nvram_matchi("openvpn_dhcpbl", 1) && tap && nvram_matchi("openvpn_proxy", 0))
        s += "insmod ebtables\ninsmod ebt_ip\ninsmod ebtable_filter\ninsmod ebtable_nat\n"
             "ebtables -t nat -D PREROUTING -i $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n"
             "ebtables -t nat -D POSTROUTING -o $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n"
             "ebtables -t nat -I PREROUTING -i $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n"
             "ebtables -t nat -I POSTROUTING -o $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n";
    if (nvram_default_matchi("openvpn_fw", 1, 0))
        s += "iptables -I INPUT -i $dev -m state --state NEW -j DROP\niptables -I FORWARD -i $dev -m state --state NEW -j DROP\n";
    if (nvram_match("openvpn_mit", "1"))
        s += "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP\n"
             "iptables -t raw -I PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP\n";
    if (t) {
        // The networks were checked at start: they are written as literals.
        std::string net = client_net(), v6 = nvram_safe_get("openvpn_v6netmask");
        if (nvram_matchi("openvpn_allowcnwan", 1)) {
            s += "iptables -t nat -D POSTROUTING -s " + net + " -o $(get_wanface) -j MASQUERADE >/dev/null 2>&1\n";
            s += "iptables -t nat -A POSTROUTING -s " + net + " -o $(get_wanface) -j MASQUERADE\n";
            if (ipv6_used()) {
                s += "ip6tables -t nat -D POSTROUTING -s " + v6 + " -o $(get_wanface) -j MASQUERADE >/dev/null 2>&1\n";
                s += "ip6tables -t nat -A POSTROUTING -s " + v6 + " -o $(get_wanface) -j MASQUERADE\n";
            }
        }
        // LAN hosts then see the router's own address and can answer without a route to the client
        // network. "br+" matches every interface whose name starts with br.
        if (nvram_matchi("openvpn_allowcnlan", 1)) {
            s += "iptables -t nat -D POSTROUTING -o br+ -s " + net + " -j MASQUERADE >/dev/null 2>&1\n";
            s += "iptables -t nat -A POSTROUTING -o br+ -s " + net + " -j MASQUERADE\n";
            if (ipv6_used()) {
                s += "ip6tables -t nat -D POSTROUTING -o br+ -s " + v6 + " -j MASQUERADE >/dev/null 2>&1\n";
                s += "ip6tables -t nat -A POSTROUTING -o br+ -s " + v6 + " -j MASQUERADE\n";
            }
        }
    }
    s += "EOF\nchmod +x /tmp/openvpnsrv_fw.sh\n";
    s += openvpn_fw_script_line("/tmp/openvpnsrv_fw.sh", OPENVPNSRV_FW_LOCK);
    s += "exit 0\n";
    return s;
}

// Takes back what openvpn_server_route_up adds. Both texts are made in the same start from the
// same settings, so a rule changed in one must be changed in the other: iptables -D removes only
// an exact match.
std::string openvpn_server_route_down(void) {
    bool t = tun();
    bool tap = !t;
    std::string s = "#!/bin/sh\n";
    if (nvram_matchi("openvpn_blockmulticast", 1) && tap)
        s += "ebtables -t nat -D POSTROUTING -o $dev --pkttype-type multicast -j DROP\n";
    if (nvram_matchi("openvpn_dhcpbl", 1) && tap && nvram_matchi("openvpn_proxy", 0))
        s += "ebtables -t nat -D PREROUTING -i $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n"
             "ebtables -t nat -D POSTROUTING -o $dev -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP\n";
    if (nvram_matchi("openvpn_fw", 1))
        s += "iptables -D INPUT -i $dev -m state --state NEW -j DROP\niptables -D FORWARD -i $dev -m state --state NEW -j DROP\n";
    if (nvram_match("openvpn_mit", "1"))
        s += "iptables -t raw -D PREROUTING ! -i $dev -d $ifconfig_local/$ifconfig_netmask -j DROP\n";
    // Literal networks only when they are networks (a tap server never checked them).
    bool nets = valid_ipv4(nvram_safe_get("openvpn_net")) && valid_ipv4_mask(nvram_safe_get("openvpn_tunmask"));
    bool v6 = ipv6_used() && ipv6_net_ok(nvram_safe_get("openvpn_v6netmask"));
    std::string net = client_net(), v6net = nvram_safe_get("openvpn_v6netmask");
    if (nvram_matchi("openvpn_allowcnwan", 1)) {
        if (nets) s += "iptables -t nat -D POSTROUTING -s " + net + " -o $(get_wanface) -j MASQUERADE\n";
        if (v6) s += "ip6tables -t nat -D POSTROUTING -s " + v6net + " -o $(get_wanface) -j MASQUERADE >/dev/null 2>&1\n";
    }
    if (nvram_matchi("openvpn_allowcnlan", 1)) {
        if (nets) s += "iptables -t nat -D POSTROUTING -o br+ -s " + net + " -j MASQUERADE\n";
        if (v6) s += "ip6tables -t nat -D POSTROUTING -o br+ -s " + v6net + " -j MASQUERADE >/dev/null 2>&1\n";
    }
    if (t) s += "nvram unset dnsmasq_addifvpn\nservice dnsmasq restart\n";
    if (tap) s += "brctl delif br0 $dev\nifconfig $dev down\n";
    s += "exit 0\n";
    return s;
}

// ---- Services -------------------------------------------------------------------------------

void start_openvpnserver(void) {
    // The order is checks, directories, files, link, daemon. A failed write of the configuration,
    // the connect scripts or the route scripts returns before the daemon is run.
    if (!nvram_matchi("openvpn_enable", 1)) return;
    insmod("tun");
    insmod(CRYPTO_MODULES);
    bool jffs = jffs_mounted();
    vx_loginfo(TAG, "OpenVPN daemon (Server) starting/restarting...");
    // tun() treats every value but "tun" as tap, so a misspelt one has to be stopped here.
    if (!nvram_match("openvpn_tuntap", "tun") && !nvram_match("openvpn_tuntap", "tap")) {
        vx_loginfo(TAG, "openvpn_tuntap: \"%s\" is neither tun nor tap; server not started",
                   loggable(nvram_safe_get("openvpn_tuntap")).c_str());
        return;
    }
    if (!openvpn_server_nets_ok()) return;
    // The chmod calls matter when the directories already exist, since making them again would not
    // narrow their mode. The keys are written only after this succeeds.
    if (mkdir_p("/tmp/openvpn/ccd", MODE_PRIVATE_DIR) != 0 || chmod(DIR, MODE_PRIVATE_DIR) != 0 ||
        chmod("/tmp/openvpn/ccd", MODE_PRIVATE_DIR) != 0) {
        vx_loginfo(TAG, "%s cannot be made; server not started", DIR);
        return;
    }
    for (auto &k : KEY_FILES) openvpn_write_key(k[0], k[1], std::string_view(k[0]) != "openvpn_pkcs12");
    const char *ccddef = nvram_safe_get("openvpn_ccddef");
    // On /jffs an empty openvpn_ccddef leaves an existing DEFAULT in place, while the /tmp copy is
    // written each time, even empty. stop_openvpnserver deletes only the /tmp copy.
    if (jffs) {
        mkdir_p("/jffs/etc/openvpn/ccd", MODE_PRIVATE_DIR);
        if (*ccddef) write_file("/jffs/etc/openvpn/ccd/DEFAULT", ccddef, MODE_SCRIPT);
    } else {
        write_file("/tmp/openvpn/ccd/DEFAULT", ccddef, MODE_SCRIPT);
    }
    // Both scripts are written even when their keys are empty, because the generated configuration
    // names them. The last command's status is the script's result, and a nonzero one from
    // clcon.sh makes OpenVPN turn the client away.
    if (write_file("/tmp/openvpn/clcon.sh", strprintf("#!/bin/sh\n%s\n", nvram_safe_get("openvpn_clcon")), MODE_SCRIPT) != 0 ||
        write_file("/tmp/openvpn/cldiscon.sh", strprintf("#!/bin/sh\n%s\n", nvram_safe_get("openvpn_cldiscon")),
                   MODE_SCRIPT) != 0)
        return;
    if (write_file("/tmp/openvpn/openvpn.conf", openvpn_server_conf(jffs), MODE_FILE) != 0) return;
    if (nvram_matchi("openvpn_enuserpass", 1) && nvram_invmatchi("openvpn_userpassnum", 0)) {
        if (write_file(AUTH_FILE, openvpn_server_auth(), MODE_SECRET) != 0)
            vx_loginfo(TAG, "ERROR: Could not open %s to store usernames and passwords", AUTH_FILE);
        if (write_file(QUICKAUTH, openvpn_quickauth_script, MODE_SCRIPT) != 0)
            vx_loginfo(TAG, "ERROR: Could not open username/password authentication script %s ", QUICKAUTH);
    }
    if (write_file("/tmp/openvpn/route-up.sh", openvpn_server_route_up(), MODE_SCRIPT) != 0 ||
        write_file("/tmp/openvpn/route-down.sh", openvpn_server_route_down(), MODE_SCRIPT) != 0)
        return;
    // The link is made afresh: whatever was planted at its name in /tmp is
    // replaced, never run.
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the length n bounds the view. A negative n covers a
    // missing name and a file that is no link. A link that already points to the binary is kept;
    // anything else is removed first, as symlink fails on an existing name.
    ssize_t n = readlink(PROGRAM, target, sizeof target - 1);
    if (n < 0 || std::string_view(target, static_cast<std::size_t>(n)) != OPENVPN_BINARY) {
        unlink(PROGRAM);
        if (symlink(OPENVPN_BINARY, PROGRAM) != 0) {
            vx_loginfo(TAG, "%s cannot be made; server not started", PROGRAM);
            return;
        }
    }
    run_openvpn(PROGRAM, "openvpn");
}

void stop_openvpnserver(void) {
    // With any result but 1 the files and bridge rules are left as they are.
    if (stop_daemon("openvpnserver", "OpenVPN daemon (Server)") != 1) return;
    // The tap2 DHCP rules are removed here as well as in route-down.sh. A failure is normal and
    // kept quiet: the script may have removed them, or a tun server had none.
    eval_va_silence("ebtables", "-t", "nat", "-D", "POSTROUTING", "-o", "tap2", "-p", "ipv4", "--ip-proto", "udp",
                    "--ip-sport", "67:68", "--ip-dport", "67:68", "-j", "DROP", nullptr);
    eval_va_silence("ebtables", "-t", "nat", "-D", "PREROUTING", "-i", "tap2", "-p", "ipv4", "--ip-proto", "udp",
                    "--ip-sport", "67:68", "--ip-dport", "67:68", "-j", "DROP", nullptr);
    unlink("/tmp/openvpn/ccd/DEFAULT");
    for (auto &k : KEY_FILES) unlink(k[1]);
    for (const char *f : {"/tmp/openvpn/openvpn.conf", "/tmp/openvpn/route-up.sh", "/tmp/openvpn/route-down.sh",
                          "/tmp/openvpnsrv_fw.sh", AUTH_FILE, QUICKAUTH, "/tmp/openvpn/mgmt.pw"})
        unlink(f);
}

void start_openvpnserverwan(void) {
    // openvpn_onwan decides which pair of entry points acts: the wan pair at 1, the sys pair at 0.
    // The other pair does nothing, so callers need not test the key.
    if (nvram_matchi("openvpn_onwan", 1)) start_openvpnserver();
}
void stop_openvpnserverwan(void) {
    if (nvram_matchi("openvpn_onwan", 1)) stop_openvpnserver();
}
void start_openvpnserversys(void) {
    if (nvram_matchi("openvpn_onwan", 0)) start_openvpnserver();
}
void stop_openvpnserversys(void) {
    if (nvram_matchi("openvpn_onwan", 0)) stop_openvpnserver();
}
