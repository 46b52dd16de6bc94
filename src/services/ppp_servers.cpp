// PPP servers: the PPTP server (pptpd with pppd), the PPPoE server
// (pppoe-server with pppd) and the PPPoE relay, the per-session scripts and
// the accounting of connect time and traffic per user.

#include "services/ppp_servers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot.h"
#include "platform/daemons.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "core/hooks.h"
#include "services/services.h"
#include "wan/wan_routines.h"

namespace {

constexpr const char *PPTPD_DIR = "/tmp/pptpd";
constexpr const char *PPPOE_DIR = "/tmp/pppoeserver";
// Live sessions, one per line: PID, interface, remote address and peer name, split by single tabs.
// addpppoeconnected_main adds lines, delpppoeconnected_main removes them by PID, and
// stop_pppoeserver deletes the file.
constexpr const char *PPPOE_CONNECTED = "/tmp/pppoe_connected";
// Totals per user, one per line: seconds, sent, received and name, split by double tabs.
// addpppoetime_main writes this layout and the awk call in pppoe_ip_down reads it, so they must
// change together.
constexpr const char *PPPOE_PEER_DB = "/tmp/pppoe_peer.db";
constexpr const char *PPPOE_UPTIME = "/tmp/pppoe_uptime";

// One line "<keyword> <value>\n" of pptpd's own file (it takes the rest of
// the line); a value with a line break or another control character is left
// out with a log line naming its key.
std::string conf_line(const char *tag, const char *opt, const char *key) {
    // Blanks inside the value are kept, since pptpd takes the rest of the line. The loop reads
    // unsigned characters so that bytes above 0x7f do not turn negative and pass for control
    // characters.
    std::string v = nvram_safe_get(key);
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            vx_logerror(tag, "%s holds a line break or a control character: \"%s\" is left out", key, opt);
            return "";
        }
    return std::string(opt) + " " + v + "\n";
}

// One pppd option "<option> <value>\n". pppd reads its files as words, not
// lines: the value must be one word (a blank would start another option, an
// empty value would take the next option as its own), else the option is left
// out with a log line naming its key.
std::string option(const char *tag, const char *opt, const char *key) {
    // For example "1400 debug" as an MTU is refused, as pppd would read debug as an option of its
    // own. Quotes, backslash and # are refused too, because they have a meaning of their own in
    // pppd's files.
    std::string v = nvram_safe_get(key);
    bool word = !v.empty();
    for (unsigned char c : v)
        if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#') word = false;
    if (!word) {
        vx_logerror(tag, "%s is not one word: \"%s\" is left out", key, opt);
        return "";
    }
    return std::string(opt) + " " + v + "\n";
}

// Goes by settings, not by a look at the mount. Either all four USB keys fit, with the mount point
// jffs, or jffs_mounted is 1.
bool storage_available(void) {
    return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) && nvram_matchi("usb_automnt", 1) &&
            nvram_match("usb_mntpoint", "jffs")) ||
           nvram_matchi("jffs_mounted", 1);
}

bool wins_set(void) { return !nvram_empty("wan_wins") && nvram_invmatch("wan_wins", "0.0.0.0"); }

// The per-session rate limit from the RADIUS attributes pppd's radattr
// plugin leaves for the session.
const char *RADIUS_RATE_LIMIT =
    "IN=$(grep -i RP-Upstream-Speed-Limit /var/run/radattr.$1 | awk '{print $2}')\n"
    "OUT=$(grep -i RP-Downstream-Speed-Limit /var/run/radattr.$1 | awk '{print $2}')\n"
    "if [ -n \"$IN\" ] && [ \"$IN\" -gt 0 ]; then\n"
    "\ttc qdisc del dev $1 ingress\n"
    "\ttc qdisc add dev $1 handle ffff: ingress\n"
    "\ttc filter add dev $1 parent ffff: protocol ip prio 50 u32 match ip src 0.0.0.0/0 police rate \"$IN\"kbit "
    "burst \"$IN\"kbit drop flowid :1\n"
    "fi\n"
    "if [ -n \"$OUT\" ] && [ \"$OUT\" -gt 0 ]; then\n"
    "\ttc qdisc del root dev $1\n"
    "\ttc qdisc add dev $1 root tbf rate \"$OUT\"kbit latency 50ms burst \"$OUT\"kbit\n"
    "fi\n";

// Tells whether the WAN link is itself a ppp interface. In that case a rule for "ppp+" would open
// the WAN link too, so pppoe_ip_up adds rules for each session's interface; otherwise
// start_pppoeserver adds one wide pair.
bool ppp_wan(void) {
    return nvram_match("wan_proto", "pppoe") || nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "pppoe_dual");
}

// Writes a pppd options file, adapted to this system's pppd.
int write_pppd_options(const char *path, const std::string &text) {
    return write_file(path, adapt_daemon_file("pppd", text), MODE_SECRET);
}

// A source that cannot be read leaves the target untouched, so a first start without a saved file
// does no harm to the current one.
void copy_file(const char *from, const char *to) {
    if (auto text = read_file(from)) write_file(to, *text, 0600);
}

// Lines of a file whose field `field` (separated by sep) is not `value`.
std::string without_field(const char *path, const std::string &sep, size_t field, const std::string &value) {
    std::string kept;
    auto text = read_file(path);
    if (!text) return kept;
    // A last line without a line break is still taken, because nl is then set to the end of the
    // text.
    size_t start = 0;
    while (start < text->size()) {
        size_t nl = text->find('\n', start);
        if (nl == std::string::npos) nl = text->size();
        std::string line = text->substr(start, nl - start);
        start = nl + 1;
        // The separator is matched as a whole string. A line with 60, 5, 9 and bob split by double
        // tabs gives four fields, so field 3 is bob; splitting at single tabs would put empty
        // fields between them.
        std::vector<std::string> fields;
        size_t p = 0;
        while (true) {
            size_t q = line.find(sep, p);
            fields.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + sep.size();
        }
        // Lines with too few fields are kept, since they cannot match; empty lines are dropped.
        if (fields.size() > field && fields[field] == value) continue;
        if (!line.empty()) kept += line + "\n";
    }
    return kept;
}

// An accounting field: one line, no tab.
bool account_field(const char *what, const char *v) {
    // Tabs separate the fields of both account files and a line break ends a record, so either one
    // inside a peer name would shift the fields or start a false record.
    if (v && *v && is_single_line(v) && !std::strchr(v, '\t')) return true;
    vx_logerror("pppoeserver", "bad %s for the session accounts: %s", what, loggable(v).c_str());
    return false;
}

}  // namespace

// An empty result means the value cannot be written, and callers must skip the entry. An empty
// value is not such a case: it comes back as a pair of quotes.
std::string secrets_word(const std::string &value) {
    // pppd splits words at white space (a vertical tab or a form feed too):
    // a control character but the tab (quoted below) has no place in a name
    // or a password.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return "";
    if (!value.empty() && value.find_first_of(" \t\"'#\\") == std::string::npos) return value;
    // Inside double quotes only the quote and the backslash still need a backslash; blanks, # and
    // the single quote lose their meaning. So a#b becomes "a#b" with the quotes, and a"b becomes
    // "a\"b".
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// ---- PPTP server ------------------------------------------------------------

std::string pptpd_options(void) {
    const char *T = "pptpd";
    std::string o;
    bool radius = nvram_matchi("pptpd_radius", 1);
    if (radius) o += "plugin radius.so\nplugin radattr.so\nradius-config-file /tmp/pptpd/radius/radiusclient.conf\n";
    // Refusing the other methods leaves MS-CHAP v2, from whose exchange MPPE derives its keys.
    o += "lock\nname *\nnobsdcomp\nnodeflate\nauth\nrefuse-pap\nrefuse-eap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\n";
    // When forced, 40 and 56 bit keys are refused, which leaves 128 bit; otherwise MPPE is offered
    // but a session may go on without it.
    o += nvram_matchi("pptpd_forcemppe", 1) ? "mppe required,stateless,no40,no56\n" : "mppe stateless\n";
    o += "mppc\ndebug\nlogfd 2\nms-ignore-domain\nchap-secrets /tmp/pptpd/chap-secrets\nip-up-script /tmp/pptpd/ip-up\n"
         "ip-down-script /tmp/pptpd/ip-down\nproxyarp\nipcp-accept-local\nipcp-accept-remote\nlcp-echo-failure 15\n"
         "lcp-echo-interval 4\nlcp-echo-adaptive\n";
    o += option(T, "mtu", "pptpd_mtu");
    o += option(T, "mru", "pptpd_mru");
    if (wins_set()) o += option(T, "ms-wins", "wan_wins");
    for (const char *k : {"pptpd_wins1", "pptpd_wins2"})
        if (!nvram_empty(k)) o += option(T, "ms-wins", k);
    // With dnsmasq on, clients are sent to the router itself; without it they get the IPv4 servers
    // from get_dns_list. The two pptpd_dns keys are added in both cases.
    if (nvram_matchi("dnsmasq_enable", 1)) {
        if (!nvram_empty("lan_ipaddr")) o += option(T, "ms-dns", "lan_ipaddr");
    } else {
        for (auto &dns : get_dns_list(DNS_LIST_IPV4)) o += "ms-dns " + dns + "\n";
    }
    for (const char *k : {"pptpd_dns1", "pptpd_dns2"})
        if (!nvram_empty(k)) o += option(T, "ms-dns", k);
    if (nvram_matchi("ipv6_enable", 1)) o += "+ipv6\n";
    return o;
}

std::string pptpd_conf(void) {
    std::string c;
    // bcrelay runs as a process of its own, which is why stop_pptpd stops it separately.
    if (nvram_matchi("pptpd_bcrelay", 1)) c += conf_line("pptpd", "bcrelay", "lan_ifname");
    c += conf_line("pptpd", "connections", "pptpd_conn");
    c += conf_line("pptpd", "localip", "pptpd_lip");
    c += conf_line("pptpd", "remoteip", "pptpd_rip");
    return c;
}

// pppd passes the interface as $1 and the remote address as $5. The PID comes first on the
// /tmp/pptp_connected line because the ip-down script finds the line by it. The broadcast address
// goes into the DNAT rule and must be the one given to pptpd_ip_down.
std::string pptpd_ip_up(const std::string &broadcast) {
    std::string s = "#!/bin/sh\nstartservice set_routes -f\n"
                    "echo $PPPD_PID $1 $5 $6 $PEERNAME >> /tmp/pptp_connected\n"
                    "iptables -I INPUT -i $1 -j ACCEPT\niptables -I FORWARD -i $1 -j ACCEPT\n"
                    "iptables -t nat -I PREROUTING -i $1 -p udp -m udp --sport 9 -j DNAT --to-destination " +
                    broadcast + "\n" + nvram_safe_get("pptpd_ipdown_script") + "\n";
    // The client's upload arrives at the router, so the upstream limit is policed on ingress,
    // while the downstream limit shapes what is sent out of $1. A limit that is missing or 0 sets
    // nothing.
    if (nvram_matchi("pptpd_radius", 1)) s += RADIUS_RATE_LIMIT;
    return s;
}

// Adds the finished session to the user's totals. pv prints assignments for eval with the stored
// seconds, sent and received, and m says whether an old line must go. Bytes are counted in units
// of 1024: with "bob 100 50 20" stored, a session of 600 s, 2097152 bytes sent and 1048576
// received gives "bob 700 2098 1044".
std::string pptpd_ip_down(const std::string &broadcast) {
    std::string s =
        "#!/bin/sh\n"
        "sed -i \"/^$PPPD_PID /d\" /tmp/pptp_connected\n"
        "[ -e /tmp/pptp_peer.db ] || touch /tmp/pptp_peer.db\n"
        "pv() { awk -v pn=\"$1\" '$1 == pn { m=1; printf \"c=%i; s=%i; r=%i; m=1\", $2, $3, $4 } END { if (!m) print "
        "\"c=0; s=0; r=0; m=0\" }' /tmp/pptp_peer.db; }\n"
        "eval $(pv \"$PEERNAME\")\n"
        "CONTIME=$(($CONNECT_TIME+$c))\n"
        "SENT=$(($BYTES_SENT/1024+$s))\n"
        "RCVD=$(($BYTES_RCVD/1024+$r))\n"
        "[ $m -eq 1 ] && awk -v pn=\"$PEERNAME\" '$1 != pn' /tmp/pptp_peer.db > /tmp/pptp_peer.db.tmp && "
        "mv /tmp/pptp_peer.db.tmp /tmp/pptp_peer.db\n"
        "echo \"$PEERNAME $CONTIME $SENT $RCVD\" >> /tmp/pptp_peer.db\n"
        "iptables -D INPUT -i $1 -j ACCEPT\niptables -D FORWARD -i $1 -j ACCEPT\n"
        "iptables -t nat -D PREROUTING -i $1 -p udp -m udp --sport 9 -j DNAT --to-destination " +
        broadcast + "\n" + nvram_safe_get("pptpd_ipdown_script") + "\n";
    if (nvram_matchi("pptpd_radius", 1)) s += "tc qdisc del root dev $1\ntc qdisc del ingress dev $1\n";
    return s;
}

void start_pptpd(void) {
    if (nvram_matchi("pptpd_enable", 0) && !nvram_empty("pptpd_enable")) return;
    // Stopping first also saves the current totals to /jffs when storage is there. The copy back
    // below would otherwise replace them with an older file.
    stop_pptpd();
    insmod("gre pptp");
    if (storage_available()) {
        mkdir_p("/jffs/etc/pptpd", MODE_PRIVATE_DIR);
        copy_file("/jffs/etc/pptpd/pptp_peer.db", "/tmp/pptp_peer.db");
    }
    // The options, secrets and scripts go into this directory, so nothing is started without it.
    if (!own_private_dir(PPTPD_DIR, "pptpd")) return;
    if (write_pppd_options("/tmp/pptpd/options.pptpd", pptpd_options()) != 0) return;

    if (nvram_matchi("pptpd_radius", 1) && nvram_exists("pptpd_radserver") && nvram_exists("pptpd_radpass")) {
        // Both values go into the servers file, where a tab parts host from secret and each line
        // is one record. A blank would split a field and a line break would add a record.
        std::string server = nvram_safe_get("pptpd_radserver"), pass = nvram_safe_get("pptpd_radpass");
        if (!is_single_line(server) || server.find_first_of(" \t") != std::string::npos) {
            vx_logerror("pptpd", "pptpd_radserver is not a host: no RADIUS files");
        } else if (!is_single_line(pass) || pass.find_first_of(" \t") != std::string::npos) {
            vx_logerror("pptpd", "pptpd_radpass holds a blank or line break: no RADIUS files");
        } else if (own_private_dir("/tmp/pptpd/radius", "pptpd")) {
            std::string conf = "auth_order radius\nlogin_tries 4\nlogin_timeout 60\nradius_timeout 10\n"
                               "nologin /etc/nologin\nservers /tmp/pptpd/radius/servers\ndictionary /etc/dictionary\n"
                               "seqfile /var/run/radius.seq\nmapfile /etc/port-id-map\nradius_retries 3\n";
            conf += "authserver " + server + ":" + nvram_default_get("pptpd_radport", "radius") + "\n";
            if (nvram_exists("pptpd_acctport")) conf += "acctserver " + server + ":" + nvram_safe_get("pptpd_acctport") + "\n";
            if (!is_single_line(conf)) conf.clear();  // never: checked above
            write_file("/tmp/pptpd/radius/radiusclient.conf", conf, MODE_SECRET);
            write_file("/tmp/pptpd/radius/servers", server + "\t" + pass + "\n", MODE_SECRET);
        }
    }
    if (write_file("/tmp/pptpd/pptpd.conf", pptpd_conf(), MODE_FILE) != 0) return;

    // The longest dotted IPv4 address has 15 characters, so the cut at 31 does not touch a valid
    // one. Both scripts get the same broadcast value, without which the -D in ip-down would not
    // match the rule ip-up inserted.
    std::string lan = nvram_safe_get("lan_ipaddr");
    if (lan.size() > 31) lan.resize(31);
    std::string broadcast = get_broadcast(lan.c_str(), nvram_safe_get("lan_netmask"));
    write_file("/tmp/pptpd/ip-up", pptpd_ip_up(broadcast), MODE_SCRIPT);
    write_file("/tmp/pptpd/ip-down", pptpd_ip_down(broadcast), MODE_SCRIPT);

    std::string auth = nvram_safe_get("pptpd_auth");
    // pptpd_auth is written as it stands, with one line break added. The file is made even when
    // the key is empty, and it then holds no user who could log in.
    write_file("/tmp/pptpd/chap-secrets", auth.empty() ? "" : auth + "\n", MODE_SECRET);
    start_pppmodules();
    if (start_adapted("pptpd", {"pptpd", "-c", "/tmp/pptpd/pptpd.conf", "-o", "/tmp/pptpd/options.pptpd"}) == 0)
        vx_logstart("pptpd", 0);
}

void stop_pptpd(void) {
    // start_pptpd runs this too, so it has to work with nothing running and with no totals file;
    // copy_file then copies nothing.
    stop_daemon("pptpd", "pptp server");
    stop_daemon("bcrelay", "pptp broadcast relay");
    unlink("/tmp/pptp_connected");
    if (storage_available()) {
        mkdir_p("/jffs/etc/pptpd", MODE_PRIVATE_DIR);
        copy_file("/tmp/pptp_peer.db", "/jffs/etc/pptpd/pptp_peer.db");
    }
    vx_loginfo("pptpd", "daemon successfully stopped");
}

int pptpd_main(int argc, char *argv[]) {
    // strstr finds "start" inside "restart" as well, and start_pptpd stops the old daemon first,
    // so this one branch serves both words.
    if (argc > 1 && argv[1] && std::strstr(argv[1], "start")) {
        start_pptpd();
        return 0;
    }
    if (argc > 1 && argv[1] && std::strstr(argv[1], "stop")) {
        stop_pptpd();
        return 0;
    }
    std::fputs("usage: poptop [start|stop|restart]\n", stderr);
    return 22;
}

// ---- PPPoE server -----------------------------------------------------------

std::string pppoe_server_options(void) {
    const char *T = "pppoeserver";
    std::string o;
    // The four compression methods go off at 0 and are offered at other values, while encryption
    // is required only at 1.
    o += nvram_matchi("pppoeserver_bsdcomp", 0) ? "nobsdcomp\n" : "bsdcomp 12\n";
    o += nvram_matchi("pppoeserver_deflate", 0) ? "nodeflate\n" : "deflate 12\n";
    o += nvram_matchi("pppoeserver_lzs", 0) ? "nolzs\n" : "lzs\n";
    o += nvram_matchi("pppoeserver_mppc", 0) ? "nomppc\n" : "mppc\n";
    o += nvram_matchi("pppoeserver_encryption", 1) ? "require-mppe-128\n" : "nomppe\n";
    o += "auth\nrefuse-eap\nrefuse-pap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\nnopcomp\ndefault-mru\n";
    o += option(T, "mtu", "pppoeserver_mtu");
    o += option(T, "mru", "pppoeserver_mru");
    o += "default-asyncmap\nnoipdefault\ndefaultroute\nnetmask 255.255.255.255\n"
         "ip-up-script /tmp/pppoeserver/ip-up.sh\nip-down-script /tmp/pppoeserver/ip-down.sh\nlcp-echo-adaptive\n";
    o += option(T, "lcp-echo-interval", "pppoeserver_lcpechoint");
    o += option(T, "lcp-echo-failure", "pppoeserver_lcpechofail");
    o += "lcp-echo-adaptive\n";
    o += option(T, "idle", "pppoeserver_idle");
    // On the LAN bridge the router answers ARP for its PPPoE clients, so LAN hosts can reach
    // clients whose addresses lie in the LAN network.
    o += nvram_match("pppoeserver_interface", "br0") ? "proxyarp\nktune\n" : "noktune\n";
    if (wins_set()) o += option(T, "ms-wins", "wan_wins");
    // Unlike the PPTP server, this one passes on the get_dns_list servers whether dnsmasq runs or
    // not.
    for (auto &dns : get_dns_list(DNS_LIST_IPV4)) o += "ms-dns " + dns + "\n";
    return o;
}

// Turns the enabled entries of pppoeserver_chaps into lines of user, server, password and address.
// An entry that lacks one of its four fields, or whose last field is not exactly "on", is dropped
// without a log line. A bad address or control character is logged, and the other users are still
// written.
std::string pppoe_chap_secrets(void) {
    std::string out;
    std::string list = nvram_safe_get("pppoeserver_chaps");
    char entry[256];
    foreach_word(entry, list.c_str(), next) {
        char user[128], pass[128], addr[128], on[128];
        if (!getentrybyidx(user, entry, 0) || !getentrybyidx(pass, entry, 1) || !getentrybyidx(addr, entry, 2) ||
            !getentrybyidx(on, entry, 3))
            continue;
        if (std::strcmp(on, "on") != 0) continue;
        std::string a = std::strcmp(addr, "0.0.0.0") == 0 ? "*" : addr;
        if (a != "*" && !valid_ipv4(a.c_str())) {
            vx_logerror("pppoeserver", "pppoeserver_chaps: user %s has a bad address: skipped", loggable(user).c_str());
            continue;
        }
        std::string u = secrets_word(user), p = secrets_word(pass);
        // secrets_word quotes an empty value, so an empty result here can only mean a control
        // character.
        if (u.empty() || p.empty()) {
            vx_logerror("pppoeserver", "pppoeserver_chaps: user %s has a control character in the name or "
                        "password: skipped", loggable(user).c_str());
            continue;
        }
        out += u + " * " + p + " " + a + "\n";
    }
    return out;
}

// Written at start and run by pppd for each new session, with the interface as $1 and the remote
// address as $5. The FORWARD rules are for one interface, for the reason given at ppp_wan. The rc
// call passes its fields in the order addpppoeconnected_main stores them.
std::string pppoe_ip_up(void) {
    std::string s = "#!/bin/sh\n";
    if (nvram_match("filter", "on")) s += "iptables -I INPUT -i $1 -j ACCEPT\n";
    if (ppp_wan()) s += "iptables -I FORWARD -i $1 -j ACCEPT\niptables -I FORWARD -o $1 -j ACCEPT\n";
    s += "/sbin/rc addpppoeconnected main \"$PPPD_PID\" \"$1\" \"$5\" \"$PEERNAME\"\n";
    if (nvram_matchi("pppoeradius_enabled", 1)) s += RADIUS_RATE_LIMIT;
    return s;
}

std::string pppoe_ip_down(void) {
    // "set --" keeps the interface as $1 and puts the stored seconds, sent and received into $2 to
    // $4. The awk call must stay unquoted, or the three numbers would arrive as one word. A new
    // user has no line, so ":-0" fills in 0. With 100, 5000 and 700 stored, a session of 60, 1000
    // and 300 gives 160, 6000 and 1000, in plain bytes.
    std::string s = "#!/bin/sh\n"
                    "/sbin/rc delpppoeconnected main \"$PPPD_PID\" \"$PEERNAME\"\n"
                    "set -- \"$1\" $(awk -F '\\t\\t' -v pn=\"$PEERNAME\" '$4 == pn { print $1, $2, $3; exit }' "
                    "/tmp/pppoe_peer.db 2>/dev/null)\n"
                    "CONTIME=$((${CONNECT_TIME:-0}+${2:-0}))\n"
                    "SENT=$((${BYTES_SENT:-0}+${3:-0}))\n"
                    "RCVD=$((${BYTES_RCVD:-0}+${4:-0}))\n"
                    "/sbin/rc addpppoetime main \"$PEERNAME\" $CONTIME $SENT $RCVD\n";
    // These lines still need the interface in $1, which is why the "set --" above passes it on.
    if (ppp_wan()) s += "iptables -D FORWARD -i $1 -j ACCEPT\niptables -D FORWARD -o $1 -j ACCEPT\n";
    if (nvram_match("filter", "on")) s += "iptables -D INPUT -i $1 -j ACCEPT\n";
    if (nvram_matchi("pppoeradius_enabled", 1)) s += "tc qdisc del root dev $1\ntc qdisc del dev $1 ingress\n";
    return s;
}

namespace {

// The RADIUS files of the PPPoE server; false when a value would break them.
bool write_pppoe_radius(void) {
    // The comma is refused as well as blanks, because it parts the main server from the backup on
    // the authserver and acctserver lines.
    auto word = [](const char *key) {
        std::string v = nvram_safe_get(key);
        if (is_single_line(v) && v.find_first_of(" \t,") == std::string::npos) return true;
        vx_logerror("pppoeserver", "%s holds a blank, comma or line break: no RADIUS files", key);
        return false;
    };
    // The backup keys are checked even when no backup is in use, so a bad value there also keeps
    // the files from being written.
    for (const char *k : {"pppoeserver_authserverip", "pppoeserver_authserverport", "pppoeserver_acctserverport",
                          "pppoeserver_sharedkey", "pppoeserver_authserverip_backup",
                          "pppoeserver_authserverport_backup", "pppoeserver_acctserverport_backup",
                          "pppoeserver_sharedkey_backup"})
        if (!word(k)) return false;
    if (!own_private_dir("/tmp/pppoeserver/radius", "pppoeserver")) return false;
    std::string ip = nvram_safe_get("pppoeserver_authserverip"), auth = nvram_safe_get("pppoeserver_authserverport"),
                acct = nvram_safe_get("pppoeserver_acctserverport"), bip = nvram_safe_get("pppoeserver_authserverip_backup");
    bool backup = !bip.empty() && bip != "0.0.0.0";
    std::string conf =
        "auth_order\tradius\nlogin_tries\t4\nlogin_timeout\t60\nnologin\t/etc/nologin\nissue\t/etc/issue\n"
        "servers\t/tmp/pppoeserver/radius/servers\ndictionary\t/etc/dictionary\nlogin_radius\t/usr/local/sbin/login.radius\n"
        "seqfile\t/var/run/radius.seq\nmapfile\t/etc/port-id-map\ndefault_realm\nradius_timeout\t10\nradius_retries\t3\n"
        "login_local\t/bin/login\n";
    std::string servers = ip + " " + nvram_safe_get("pppoeserver_sharedkey") + "\n";
    if (backup) {
        conf += "authserver " + ip + ":" + auth + ", " + bip + ":" + nvram_safe_get("pppoeserver_authserverport_backup") +
                "\nacctserver " + ip + ":" + acct + ", " + bip + ":" +
                nvram_safe_get("pppoeserver_acctserverport_backup") + "\n";
        servers += bip + " " + nvram_safe_get("pppoeserver_sharedkey_backup") + "\n";
    } else {
        conf += "authserver " + ip + ":" + auth + "\nacctserver " + ip + ":" + acct + "\n";
    }
    return write_file("/tmp/pppoeserver/radius/radiusclient.conf", conf, MODE_SECRET) == 0 &&
           write_file("/tmp/pppoeserver/radius/servers", servers, MODE_SECRET) == 0;
}

}  // namespace

void start_pppoeserver(void) {
    if (!nvram_matchi("pppoeserver_enabled", 1)) return;
    const char *ifname = nvram_safe_get("pppoeserver_interface");
    // The name goes on the daemon's command line and also forms an nvram key below, so it is
    // checked before either use.
    if (!valid_ifname(ifname)) {
        vx_logerror("pppoeserver", "pppoeserver_interface is not an interface name (%s): not started",
                    loggable(ifname).c_str());
        return;
    }
    if (!own_private_dir(PPPOE_DIR, "pppoeserver")) return;
    std::string options = pppoe_server_options();
    // Users are checked either by RADIUS or against the local chap-secrets file. The choice must
    // be added to the options before they are written below.
    if (nvram_matchi("pppoeradius_enabled", 1)) {
        options += "login\nplugin radius.so\nplugin radattr.so\nradius-config-file /tmp/pppoeserver/radius/radiusclient.conf\n";
        write_pppoe_radius();
    } else {
        options += "chap-secrets /tmp/pppoeserver/chap-secrets\n";
        if (write_file("/tmp/pppoeserver/chap-secrets", pppoe_chap_secrets(), MODE_SECRET) != 0) return;
    }
    if (write_pppd_options("/tmp/pppoeserver/pppoe-server-options", options) != 0) return;
    write_file("/tmp/pppoeserver/ip-up.sh", pppoe_ip_up(), MODE_SCRIPT);
    write_file("/tmp/pppoeserver/ip-down.sh", pppoe_ip_down(), MODE_SCRIPT);

    if (storage_available()) mkdir_p("/jffs/etc", MODE_PRIVATE_DIR);
    // The saved totals must be back before the first session ends, as the ip-down script adds to
    // them.
    if (storage_available()) {
        mkdir_p("/jffs/etc/pppoeserver", MODE_PRIVATE_DIR);
        copy_file("/jffs/etc/pppoeserver/pppoe_peer.db", PPPOE_PEER_DB);
    }
    // One pair of rules covers all sessions, since no WAN link on ppp can match "ppp+" here.
    // stop_pppoeserver deletes the same pair.
    if (!ppp_wan()) {
        eval_va("/usr/sbin/iptables", "-I", "FORWARD", "-i", "ppp+", "-j", "ACCEPT", nullptr);
        eval_va("/usr/sbin/iptables", "-I", "FORWARD", "-o", "ppp+", "-j", "ACCEPT", nullptr);
    }
    start_pppmodules();
    // The bridge's address is held in lan_ipaddr; any other interface has a key named after it, so
    // vlan3 is looked up as vlan3_ipaddr.
    std::string local = std::strcmp(ifname, "br0") == 0 ? nvram_safe_get("lan_ipaddr") : nvram_nget("%s_ipaddr", ifname);
    if (start_adapted("pppoe-server",
                      {"pppoe-server", "-k", "-I", ifname, "-L", local, "-i", "-x",
                       nvram_safe_get("pppoeserver_sessionlimit"), "-N", nvram_safe_get("pppoeserver_clcount"), "-R",
                       nvram_safe_get("pppoeserver_pool"), "-X", "/var/run/pppoeserver.pid"}) == 0)
        vx_logstart("pppoe-server", 0);
}

void stop_pppoeserver(void) {
    // The generated files, the totals and the FORWARD rules are touched only when stop_daemon
    // returns 1. The totals are copied to /jffs here, for the next start to bring back.
    if (stop_daemon("pppoe-server", "daemon") == 1) {
        for (const char *f : {PPPOE_CONNECTED, "/tmp/pppoeserver/radius/radiusclient.conf",
                              "/tmp/pppoeserver/radius/servers", "/tmp/pppoeserver/ip-up.sh",
                              "/tmp/pppoeserver/ip-down.sh", "/tmp/pppoeserver/pppoe-server-options"})
            unlink(f);
        if (storage_available()) {
            mkdir_p("/jffs/etc/pppoeserver", MODE_PRIVATE_DIR);
            copy_file(PPPOE_PEER_DB, "/jffs/etc/pppoeserver/pppoe_peer.db");
        }
        if (!ppp_wan()) {
            eval_va("/usr/sbin/iptables", "-D", "FORWARD", "-i", "ppp+", "-j", "ACCEPT", nullptr);
            eval_va("/usr/sbin/iptables", "-D", "FORWARD", "-o", "ppp+", "-j", "ACCEPT", nullptr);
        }
    }
}

// ---- PPPoE relay ------------------------------------------------------------

void start_pppoerelay(void) {
    // The stop comes before the test of the key, so calling start after the relay was switched off
    // ends a running one.
    stop_pppoerelay();
    if (!nvram_matchi("pppoerelay_enable", 1)) return;
    // A station interface from getSTA takes the place of wan_ifname; null and an empty name both
    // fall back to the setting.
    const char *sta = getSTA();
    const char *wan = sta && *sta ? sta : nvram_safe_get("wan_ifname");
    if (!valid_ifname(wan)) {
        vx_logerror("pppoe-relay", "the WAN interface is not an interface name (%s): not started", loggable(wan).c_str());
        return;
    }
    if (start_adapted("pppoe-relay", {"pppoe-relay", "-S", wan, "-C", "br0"}) == 0) vx_logstart("pppoe-relay", 0);
}

void stop_pppoerelay(void) { stop_daemon("pppoe-relay", "daemon"); }

// ---- Session accounts ---------------------------------------------------------

int addpppoeconnected_main(int argc, char *argv[]) {
    if (argc < 5) {
        std::fputs("usage: addpppoeconnected PID INTERFACE REMOTE PEER\n", stderr);
        return 1;
    }
    // Every field is checked before the file is read, so a bad one leaves the list as it was.
    for (int i = 1; i < 5; ++i)
        if (!account_field("session field", argv[i])) return 1;
    // A missing file counts as empty, so the first session creates it. The new line is added to
    // the old text and the whole file is written again.
    std::string text = read_file(PPPOE_CONNECTED).value_or("");
    text += std::string(argv[1]) + "\t" + argv[2] + "\t" + argv[3] + "\t" + argv[4] + "\n";
    return write_file(PPPOE_CONNECTED, text, 0600) == 0 ? 0 : 1;
}

int addpppoetime_main(int argc, char *argv[]) {
    if (argc < 5) {
        std::fputs("usage: addpppoetime PEER SECONDS SENT RECEIVED\n", stderr);
        return 1;
    }
    for (int i = 1; i < 5; ++i)
        if (!account_field("account field", argv[i])) return 1;
    // The caller passes new totals, not amounts to add, so the user's old line is dropped first.
    // If it stayed, the awk call in pppoe_ip_down, which stops at the first match, would keep
    // reading the old figures.
    std::string text = without_field(PPPOE_PEER_DB, "\t\t", 3, argv[1]);
    text += std::string(argv[2]) + "\t\t" + argv[3] + "\t\t" + argv[4] + "\t\t" + argv[1] + "\n";
    return write_file(PPPOE_PEER_DB, text, 0600) == 0 ? 0 : 1;
}

int delpppoeconnected_main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fputs("usage: delpppoeconnected PID PEER\n", stderr);
        return 1;
    }
    // The line is found by PID alone, the first field, so other sessions of the same user stay
    // listed.
    write_file(PPPOE_CONNECTED, without_field(PPPOE_CONNECTED, "\t", 0, argv[1]), 0600);
    if (auto uptime = read_file(PPPOE_UPTIME)) {
        // Its writer's layout is not ours: a line goes when one of its words is the name.
        std::string kept;
        for (auto l : split_words(*uptime, '\n')) {
            // Tabs become blanks only in this copy, so that has_word sees separate words; a line
            // that is kept goes back with its own tabs.
            std::string words(l);
            for (char &c : words)
                if (c == '\t') c = ' ';
            if (!has_word(words, argv[2])) kept += std::string(l) + "\n";
        }
        write_file(PPPOE_UPTIME, kept, 0600);
    }
    return 0;
}
