// The PPP links: PPPoE (also over a port with its own address), PPTP and
// L2TP through pppd and xl2tpd, the older PPPoE client, and their stops.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "core/hooks.h"
#include "firewall/firewall.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netlink_vlan.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/ppp_platform.h"
#include "platform/shutils.h"
#include "services/services.h"
#include "wan/ppp_files.h"
#include "wan/wan.h"
#include "wan/wan_routines.h"
#include "wireless/wireless.h"

// ---- Shared files --------------------------------------------------------------------

bool private_dir_ready(const char *dir) {
    // The directory will hold passwords, so it has to be a real directory, owned by this process
    // and closed to others, before a file goes in. A directory that already exists is checked and
    // tightened too.
    if (mkdir_p(dir, MODE_PRIVATE_DIR) < 0) {
        vx_logerror("ppp", "cannot create %s: %s", dir, std::strerror(errno));
        return false;
    }
    struct stat st;
    // lstat and not stat: a symbolic link is judged as a link and refused, even if it points to a
    // directory.
    if (lstat(dir, &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        vx_logerror("ppp", "%s is not a directory of ours: PPP files not written", dir);
        return false;
    }
    if ((st.st_mode & 07777) != MODE_PRIVATE_DIR && chmod(dir, MODE_PRIVATE_DIR) < 0) {
        vx_logerror("ppp", "cannot make %s private: %s", dir, std::strerror(errno));
        return false;
    }
    return true;
}

bool ppp_dir_ready() { return private_dir_ready(PPP_DIR); }

void link_hook(const char *path, const char *target) {
    // symlink fails when the name exists, so the old entry goes first. Calling this again is
    // therefore harmless, and a failure is logged without stopping the caller.
    unlink(path);
    if (symlink(target, path) < 0) vx_logerror("ppp", "cannot link %s to %s: %s", path, target, std::strerror(errno));
}

void link_ppp_hooks() {
    link_hook("/tmp/ppp/ip-up", HOOK_ENTRY);
    link_hook("/tmp/ppp/ip-down", HOOK_ENTRY);
}

bool ppp_credential(const char *key, std::string &out) {
    std::string v = nvram_safe_get(key);
    // Cut before the check, so a forbidden character beyond the 79th does not refuse the value.
    if (v.size() > 79) v.resize(79);
    // Quotes would end the quoted word in the options and secrets files, and a newline would start
    // another line there. Blanks pass because the value is written inside quotes, and bytes from
    // 0x80 up pass as well. An empty value is accepted.
    for (unsigned char c : v)
        if (c == '\'' || c == '"' || c < 0x20 || c == 0x7f) {
            vx_logerror("ppp", "%s holds a quote or a control character, which pppd's files cannot carry: "
                        "link not started", key);
            return false;
        }
    out = v;
    return true;
}

// Inside quotes pppd reads a backslash as an escape, so each one is doubled: a\b is written a\\b.
// Quotes are not handled here; ppp_credential has to refuse them first.
std::string ppp_quoted(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

int write_ppp_secrets(const std::string &user, const std::string &password) {
    // The fields are client, server, secret and allowed addresses, with * for any server and any
    // address. PAP and CHAP get the same line, so the peer may ask for either.
    std::string line = "\"" + ppp_quoted(user) + "\" * \"" + ppp_quoted(password) + "\" *\n";
    for (const char *path : {"/tmp/ppp/pap-secrets", "/tmp/ppp/chap-secrets"})
        if (write_file(path, line, MODE_SECRET) < 0) {
            std::perror(path);
            return -1;
        }
    return 0;
}

int write_ppp_options(const char *path, const std::string &text, const char *link) {
    // The text passes through ppp_options_for_platform with the link's name, so the file can
    // differ from what the option builders return. Its mode is secret because the PPPoE text
    // carries the password.
    if (write_file(path, ppp_options_for_platform(text, link), MODE_SECRET) < 0) {
        std::perror(path);
        return -1;
    }
    return 0;
}

bool valid_server(const char *key, const char *value) {
    if (value && (valid_ipv4(value) || valid_hostname(value))) return true;
    vx_logerror("ppp", "%s \"%s\" is not a host name or an address: link not started", key, loggable(value).c_str());
    return false;
}

int l2tp_control_connect(const char *name) {
    // The name becomes part of a one-line command, so this check also keeps blanks and newlines
    // out of the pipe.
    if (!valid_hostname(name) && !valid_ipv4(name)) {
        vx_logerror("ppp", "l2tp_server_name \"%s\" is not a host name or an address: no dial command",
                    loggable(name).c_str());
        return -1;
    }
    struct stat st;
    if (lstat(L2TP_CONTROL, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        vx_logerror("ppp", "%s is not xl2tpd's control pipe: no dial command", L2TP_CONTROL);
        return -1;
    }
    // Without O_NONBLOCK the open would hang until somebody reads the pipe; with it, a missing
    // reader shows at once as ENXIO. O_NOFOLLOW refuses a link put in place after the lstat.
    int fd = open(L2TP_CONTROL, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        vx_logerror("ppp", "%s: %s", L2TP_CONTROL, errno == ENXIO ? "xl2tpd is not reading it" : std::strerror(errno));
        return -1;
    }
    // "c" asks xl2tpd to connect the section of that name, so name must equal the one xl2tpd_conf
    // wrote after "lac".
    std::string command = std::string("c ") + name + "\n";
    bool ok = write_all(fd, command);
    close(fd);
    if (!ok) vx_logerror("ppp", "%s: cannot write the dial command", L2TP_CONTROL);
    return ok ? 0 : -1;
}

void set_tvnicfrom() {
    if (nvram_matchi("pptp_iptv", 1))
        nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
    else
        nvram_unset("tvnicfrom");
}

void enable_ip_forward() {
    const char *path = "/proc/sys/net/ipv4/ip_forward";
    if (writeproc(path, "1") < 0) std::perror(path);
}

namespace {


std::string the_port() {
    const char *sta = getSTA();
    // A station interface, when there is one, takes the place of the configured WAN port.
    return sta && *sta ? sta : nvram_safe_get("wan_ifname");
}

// The store counts minutes and the daemons count seconds: 5 becomes "300".
std::string idle_seconds() { return std::to_string(nvram_geti("ppp_idletime") * 60); }

// An MTU text of the store as it may go into an options file.
bool positive_number(const char *text) {
    // Digits alone are accepted, so the text can be copied into an options line as it stands:
    // "1492" passes, while "", "0", "+5" and "1492 debug" do not.
    if (!*text) return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return std::atoi(text) > 0;
}

}  // namespace

// ---- PPPoE ---------------------------------------------------------------------------

bool mppe_line_ok(std::string_view line) {
    static const char *const words[] = {"nomppe",         "require-mppe",    "require-mppe-40", "require-mppe-128",
                                        "nomppe-40",      "nomppe-128",      "nomppe-stateful", "mppe-stateful",
                                        "refuse-mppe-40", "refuse-mppe-128", "nomppc",          "mppc"};
    // A small state machine: "mppe" must be followed by one word of suboptions, as in "mppe
    // required,stateless". That word is checked by its characters and the others against the
    // table.
    bool list = false, any = false;  // list: the word after "mppe"
    for (std::string_view w : split_words(line)) {
        if (w.empty()) continue;
        any = true;
        if (list) {
            if (w.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789,") != std::string_view::npos) return false;
            list = false;
        } else if (w == "mppe") {
            list = true;
        } else if (std::find(std::begin(words), std::end(words), w) == std::end(words)) {
            return false;
        }
    }
    // Refuses a blank line, and a line that ends in "mppe" with its suboption word still due.
    return any && !list;
}

std::string pppoe_options(pppoe_mode mode, const std::string &nic, const std::string &user,
                          const std::string &password, bool demand) {
    std::string o;
    if (demand) o += "connect true\n";
    // The plugin comes before its own words: pppd knows the service name, host-uniq and nic-
    // options only once rp-pppoe is loaded.
    o += "plugin /usr/lib/rp-pppoe.so\n";
    const char *service = nvram_safe_get("pppoe_service");
    const char *uniq = nvram_safe_get("pppoe_host_uniq");
    // Both values are written without quotes. pppoe_names_ok has to pass before this is called, or
    // a blank or newline in them would bring in further options.
    if (*service) o += strprintf(" rp_pppoe_service %s", service);
    if (*uniq) o += strprintf(" host-uniq %s", uniq);
    o += "\n";
    o += "nic-" + nic + "\n";
    o += nvram_matchi("ppp_compression", 1) ? "mppc\n" : "noccp\nnomppc\n";
    o += "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n";
    const char *mppe = nvram_safe_get("ppp_mppe");
    if (!*mppe) o += "nomppe\n";
    else if (mppe_line_ok(mppe)) o += std::string(mppe) + "\n";
    else vx_logerror("ppp", "ppp_mppe \"%s\" is not a line of MPPE options: left out", loggable(mppe).c_str());
    if (nvram_matchi("ppp_mlppp", 1)) o += "mp\n";
    o += "usepeerdns\nuser '" + ppp_quoted(user) + "'\npassword '" + ppp_quoted(password) + "'\n";
    o += nvram_matchi("ppp_asyncmap", 1) ? "asyncmap 0\n" : "default-asyncmap\n";
    // With mtu_enable one number sets both directions. Otherwise the two PPPoE keys apply
    // separately, and one that is no positive number is left out, which leaves that value to pppd.
    if (nvram_matchi("mtu_enable", 1)) {
        const char *mtu = nvram_safe_get("wan_mtu");
        if (positive_number(mtu)) o += strprintf("mtu %s\nmru %s\n", mtu, mtu);
    } else {
        const char *mtu = nvram_safe_get("pppoe_ppp_mtu");
        const char *mru = nvram_safe_get("pppoe_ppp_mru");
        if (positive_number(mtu)) o += strprintf("mtu %s\n", mtu);
        if (positive_number(mru)) o += strprintf("mru %s\n", mru);
    }
    if (nvram_matchi("ppp_debug", 1)) o += "debug\n";
    if (demand) {
        int idle = nvram_geti("ppp_idletime") * 60;
        // The address pair gives the interface something to come up with before the first dial,
        // and the accept options let the peer replace both. An idle time of 5 gives idle 300 and
        // an echo interval of 600.
        o += strprintf("demand\nidle %d\n10.112.112.112:10.112.112.113\nlcp-echo-interval %d\nlcp-echo-failure 10\n"
                       "lcp-echo-adaptive\nipcp-accept-remote\nipcp-accept-local\nktune\n",
                       idle, idle * 2);
    } else {
        // Twenty unanswered echoes, 3 seconds apart, end the link after about a minute of silence;
        // persist then makes pppd connect again.
        o += "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n";
    }
    if (nvram_matchi("ipv6_enable", 1)) {
        if (mode == pppoe_mode::dual)
            o += "ipv6 ,\n";
        else
            o += demand ? "+ipv6\nipv6 ,::123\n" : "+ipv6\n";
    }
    return o;
}

// The values of the service line: the plugin takes them as words (a '#' at
// a word's start would make the rest of the line a comment for pppd).
bool pppoe_names_ok() {
    for (const char *key : {"pppoe_service", "pppoe_host_uniq"}) {
        const char *v = nvram_safe_get(key);
        // The test up to ' ' covers blanks, tabs and newlines, and the cast keeps bytes from 0x80
        // up out of it. A '#' further inside the word is allowed, and so is an empty value.
        for (const char *p = v; *p; ++p)
            if (static_cast<unsigned char>(*p) <= ' ' || *p == '\'' || *p == '"' || *p == '\\' || *p == 0x7f ||
                (*p == '#' && p == v)) {
                vx_logerror("ppp", "%s \"%s\" is not one word: PPPoE not started", key, loggable(v).c_str());
                return false;
            }
    }
    return true;
}

namespace {

// The base of the IPTV VLANs of a port.
std::string vlan_base(const std::string &port) { return port.compare(0, 4, "vlan") ? port : "eth0"; }

std::string vlan_of(const std::string &base, int id) {
    char name[32];
    // The ID is padded to four digits: eth0 and 7 give "eth0.0007". Creation, lookup and removal
    // all build the name here and so agree on it.
    vx_snprintf(name, sizeof name, "%s.%04d", base.c_str(), id);
    return name;
}

bool ensure_vlan(const std::string &base, int id, std::string &name) {
    name = vlan_of(base, id);
    if (!valid_ifname(name.c_str())) {
        vx_logerror("ppp", "VLAN %d of %s has no valid interface name", id, loggable(base.c_str()).c_str());
        return false;
    }
    // An existing VLAN is reused and just brought up, so a repeated start does not fail on it.
    if (!ifexists(name.c_str())) {
        // Sets the kernel's naming scheme to device plus padded ID before the add, the same form
        // vlan_of builds.
        vlan_set_name_type(VLAN_NAME_DEV_PLUS_VID);
        if (vlan_add(base.c_str(), name.c_str(), id, VLAN_PROTO_8021Q) < 0) {
            vx_logerror("ppp", "cannot add VLAN %s: %s", name.c_str(), std::strerror(errno));
            return false;
        }
    }
    ifconfig(name.c_str(), IFUP, nullptr, nullptr);
    return true;
}

void remove_iptv_vlans(const std::string &base) {
    for (int id : {7, 8}) {
        std::string name = vlan_of(base, id);
        if (valid_ifname(name.c_str()) && ifexists(name.c_str())) link_delete(name.c_str());
    }
}

// The interface PPPoE runs on (VDSL: VLAN 7, with the IPTV client on VLAN 8).
bool pppoe_interface(const std::string &port, std::string &nic) {
    std::string base = vlan_base(port);
    if (!nvram_matchi("wan_vdsl", 1)) {
        // Without VDSL, VLANs left from an earlier VDSL setup are removed and PPPoE takes the port
        // directly.
        remove_iptv_vlans(base);
        nic = port;
        return true;
    }
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 0)) {
        std::string tv;
        // A failed IPTV VLAN is logged in ensure_vlan and does not hold up PPPoE; the result
        // depends on VLAN 7 alone.
        if (ensure_vlan(base, 8, tv)) {
            nvram_set("tvnicfrom", tv.c_str());
            link_hook("/tmp/dhcpc_tv", HOOK_ENTRY);
            start_dhcpc(tv.c_str(), "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv");
        }
    }
    return ensure_vlan(base, 7, nic);
}

void remove_pppd_logs() {
    for (const char *f : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"}) unlink(f);
}

void run_pppd(const char *options) {
    const char *argv[] = {"pppd", "file", options, nullptr};
    _log_evalpid(argv, EVAL_INHERIT, 0, nullptr);
}

// options.pppoe written, the hooks linked, the other clients stopped and pppd
// started; false (logged) when the file cannot be written.
bool launch_pppoe(const std::string &options, const char *label) {
    // The file is written before anything is stopped, so a failed write leaves the present
    // connection running.
    if (write_ppp_options("/tmp/ppp/options.pppoe", options, "pppoe") < 0) {
        vx_logerror("ppp", "no PPPoE options file: pppd not started");
        return false;
    }
    // The hooks have to be in place before pppd runs, since it calls them when the link changes.
    link_ppp_hooks();
    remove_pppd_logs();
    stop_dhcpc();
    stop_pptp();
    stop_daemon("pppd", label);
    start_pppmodules();
    run_pppd("/tmp/ppp/options.pppoe");
    return true;
}

// The demand link: pppd brings the interface up with placeholder addresses
// at once; they are the WAN's until the first dial.
void take_demand_addresses(const char *ifname, const char *addr_key, const char *mask_key, const char *gw_key) {
    // Up to six tries, a second apart, because pppd may not have created the interface yet. With
    // up to four more for each address below, the wait is about 14 seconds at most, and the keys
    // are set even if it runs out.
    for (int i = 0; i < 6; ++i) {
        if (ifexists(ifname) && ifconfig(ifname, IFUP, nullptr, nullptr) == 0) break;
        sleep(1);
    }
    std::string addr, peer;
    for (int i = 0; i < 4 && (addr = get_ipv4addr(ifname)).empty(); ++i) {
        std::perror(ifname);
        sleep(1);
    }
    for (int i = 0; i < 4 && (peer = get_ipv4dstaddr(ifname)).empty(); ++i) {
        std::perror(ifname);
        sleep(1);
    }
    // Nothing read: the WAN has no address yet, rather than a stale one.
    nvram_set(addr_key, addr.empty() ? "0.0.0.0" : addr.c_str());
    // A point-to-point link has one peer, so the mask covers a single address.
    nvram_set(mask_key, "255.255.255.255");
    nvram_set(gw_key, peer.empty() ? "0.0.0.0" : peer.c_str());
}

// A static port for a tunnel: up with its address, then the server's address
// looked up through the port's gateway and a host route kept to it.
std::string static_tunnel_port(const std::string &port, const char *gw_key, const char *name_key, const char *ip_key) {
    const char *gw = nvram_safe_get(gw_key);
    const char *addr = nvram_safe_get("wan_ipaddr");
    const char *mask = nvram_safe_get("wan_netmask");
    // An unusable address still brings the port up, and the steps below go on.
    if (valid_ipv4(addr) && mask_to_prefix(mask) >= 0)
        ifconfig(port.c_str(), IFUP, addr, mask);
    else
        vx_logerror("ppp", "wan_ipaddr \"%s\" / wan_netmask \"%s\" is no address: %s brought up without it",
                    loggable(addr).c_str(), loggable(mask).c_str(), port.c_str());
    dns_to_resolv();
    std::vector<std::string> dns = get_dns_list(DNS_LIST_IPV4);
    bool routed = valid_ipv4(gw);
    // The name has to be looked up before the tunnel exists, so the DNS servers get host routes
    // and the port a default route for that time.
    if (routed) {
        for (const std::string &d : dns) route_add(port.c_str(), 0, d.c_str(), gw, "255.255.255.255");
        route_add(port.c_str(), 0, "0.0.0.0", gw, "0.0.0.0");
    }
    std::string server = getIPFromName(nvram_safe_get(name_key));
    if (routed) {
        // Taken away again after the lookup, so that the default route is free for the PPP link.
        route_del(port.c_str(), 0, "0.0.0.0", gw, "0.0.0.0");
        for (const std::string &d : dns) route_del(port.c_str(), 0, d.c_str(), gw, "255.255.255.255");
    }
    nvram_set(ip_key, server.c_str());
    // This route stays. Once PPP owns the default route, the tunnel's own packets would otherwise
    // be sent into the tunnel itself.
    if (routed && std::strcmp(gw, "0.0.0.0") && valid_ipv4(server.c_str()))
        route_add(port.c_str(), 0, server.c_str(), gw, "255.255.255.255");
    return server;
}

}  // namespace

void start_wan_pppoe(int status, const char *port_text) {
    std::string port = port_text ? port_text : "";
    std::string user, password;
    // The stored values and the directory are checked before any interface or process is touched,
    // so a refusal here leaves the present link alone.
    if (!ppp_credential("ppp_username", user) || !ppp_credential("ppp_passwd", password) || !pppoe_names_ok()) return;
    if (!ppp_dir_ready()) return;
    std::string nic;
    if (!pppoe_interface(port, nic)) return;
    bool demand = nvram_matchi("ppp_demand", 1);
    if (!launch_pppoe(pppoe_options(pppoe_mode::wan, nic, user, password, demand), "PPP daemon")) return;

    if (demand) {
        // A demand link has its interface before it has dialled, so the WAN is completed at once
        // with the placeholder addresses.
        take_demand_addresses("ppp0", "wan_ipaddr", "wan_netmask", "wan_gateway");
        wan_done("ppp0");
        // A connect asked for by the user dials now instead of waiting for traffic. The key is
        // cleared so that the request counts once.
        if (nvram_match("action_service", "start_pppoe")) {
            sleep(3);
            start_force_to_dial();
            nvram_unset("action_service");
        }
    } else if (status != 1) {
        start_redial();
    }
}

void start_pppoe_dual(int status) {
    std::string port = the_port();
    // The stops come before the checks below, so a bad port name or credential leaves the WAN
    // without its old PPP link.
    stop_pppoe();
    stop_pptp();
    stop_l2tp();
    stop_pppoe_dual();
    if (!valid_ifname(port.c_str())) {
        vx_logerror("ppp", "WAN port \"%s\" is not an interface name: PPPoE not started", loggable(port.c_str()).c_str());
        return;
    }
    // With a static port the address comes from the *_static keys, not from wan_ipaddr, which
    // carries the link's own address while PPP is up.
    if (nvram_matchi("pptp_use_dhcp", 0)) {
        const char *addr = nvram_safe_get("wan_ipaddr_static");
        const char *mask = nvram_safe_get("wan_netmask_static");
        if (valid_ipv4(addr) && mask_to_prefix(mask) >= 0) ifconfig(port.c_str(), IFUP, addr, mask);
        else vx_logerror("ppp", "wan_ipaddr_static/wan_netmask_static is no address: %s keeps its own", port.c_str());
    }
    std::string user, password;
    if (!ppp_credential("ppp_username", user) || !ppp_credential("ppp_passwd", password) || !pppoe_names_ok()) return;
    if (!ppp_dir_ready()) return;
    remove_iptv_vlans(vlan_base(nvram_safe_get("wan_ifname")));
    // PPPoE runs on the port itself (a station WAN's too).
    if (!launch_pppoe(pppoe_options(pppoe_mode::dual, port, user, password, false), "daemon")) return;
    if (status != 1) start_redial();
    // The link's up event completes the WAN.
}

// ---- PPTP ----------------------------------------------------------------------------

int write_pptp_options(const char *server, const char *user) {
    // Makes everything pppd needs for PPTP except the secrets, and -1 means it must not be
    // started. wan_ipaddr is read anew at each call, so a call made after the port changed its
    // address puts the new one into the file.
    if (!ppp_dir_ready()) return -1;
    link_ppp_hooks();
    link_hook("/tmp/ppp/connect-errors", "/dev/null");
    // pppd runs the pty line through a shell: only a host name or an address
    // goes into it.
    const char *local = nvram_safe_get("wan_ipaddr");
    if (!valid_server("pptp_server_name", server)) return -1;
    if (!valid_ipv4(local)) {
        vx_logerror("ppp", "wan_ipaddr \"%s\" is not an address: PPTP not started", loggable(local).c_str());
        return -1;
    }
    if (!nvram_matchi("ppp_demand", 1)) start_redial();
    return write_ppp_options("/tmp/ppp/options.pptp", pptp_options(server, local, user ? user : ""), "pptp");
}

std::string pptp_options(const char *server, const char *local, const std::string &user) {
    std::string o = "defaultroute\nusepeerdns\n";
    o += strprintf("pty 'pptp %s --localbind %s --nolaunchpppd", server, local);
    // The pty command is still inside its opening quote here. The next statement closes it in both
    // branches, so another pptp argument has to be added before that.
    if (nvram_matchi("pptp_reorder", 0)) o += " --nobuffer";
    // With synchronous mode both ends must agree: --sync goes to pptp inside the quotes and sync
    // to pppd on a line of its own.
    o += nvram_matchi("pptp_synchronous", 1) ? " --sync'\nsync\n" : "'\n";
    o += "user '" + ppp_quoted(user) + "'\n";
    if (nvram_matchi("mtu_enable", 1) && positive_number(nvram_safe_get("wan_mtu")))
        o += strprintf("mtu %s\n", nvram_safe_get("wan_mtu"));
    // The placeholder pair lets pppd bring the interface up before dialling, and the accept
    // options let the server replace it.
    if (nvram_matchi("ppp_demand", 1)) {
        o += "idle " + idle_seconds() + "\n";
        o += "demand\npersist\n10.64.64.64:10.112.112.112\nipcp-accept-remote\nipcp-accept-local\nconnect true\n"
             "noipdefault\nktune\n";
    }
    o += nvram_matchi("pptp_encrypt", 0) ? "nomppe\nnoccp\n" : "mppe required,stateless\n";
    o += "default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\nlcp-echo-failure 20\nlcp-echo-interval 3\n"
         "lcp-echo-adaptive\nnoipdefault\nlock\nnoauth\n";
    // The owner's own pppd options, one a line; a line that is no option word
    // is left out.
    for (std::string_view line : split_words(nvram_safe_get("pptp_extraoptions"), '\n')) {
        // A text saved with CR LF line ends keeps the CR after the split at '\n'; without this the
        // control-character test below would refuse each such line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        unsigned char first = static_cast<unsigned char>(line.front());
        // pppd options begin with a letter, a digit, '+' or '-', so comment lines and lines with a
        // leading blank are dropped too. A tab counts as a control character and refuses its line.
        bool word = std::isalnum(first) || first == '+' || first == '-';
        bool printable = true;
        for (unsigned char c : line)
            if (c < 0x20 || c == 0x7f) printable = false;
        if (!word || !printable) {
            vx_logerror("ppp", "pptp_extraoptions: line \"%s\" is not a pppd option: left out",
                        loggable(std::string(line)).c_str());
            continue;
        }
        // These lines end the file, after the generated options.
        o.append(line);
        o += '\n';
    }
    return o;
}

void start_wan_pptp(int status, const char *port_text) {
    std::string port = port_text ? port_text : "";
    set_tvnicfrom();
    stop_dhcpc();
    stop_pppoe();
    stop_vpn_modules();
    std::string user, password;
    if (!ppp_credential("ppp_username", user) || !ppp_credential("ppp_passwd", password)) return;
    // With status 1 the modules and the secrets of an earlier start are kept. On the static path
    // below, so is the options file.
    if (status != 1) {
        start_pppmodules();
        insmod("gre pptp");
        if (write_pptp_options(nvram_safe_get("pptp_server_name"), user.c_str()) < 0) return;
        if (write_ppp_secrets(user, password) < 0) return;
        enable_ip_forward();
    }
    nvram_set("pptp_ifname", port.c_str());
    if (nvram_matchi("pptp_use_dhcp", 1)) {
        nvram_set("wan_get_dns", "");
        // Cleared before the client starts; a value left from an earlier lease would end the wait
        // at once.
        nvram_unset("dhcpc_done");
        start_dhcpc(port.c_str(), nullptr, nullptr);
        {
            // The lease's event takes the WAN action lock: let go of it while waiting.
            wan_action_pause pause;
            // At most 60 seconds. The start goes on without a lease after that, and the lock is
            // held again when the block ends.
            for (int i = 0; i < 60 && !nvram_matchi("dhcpc_done", 1); ++i) sleep(1);
        }
        stop_dhcpc();
        // Written again with the server's stored address in place of its name, and with the
        // wan_ipaddr that is in the store after the wait.
        if (write_pptp_options(nvram_safe_get("pptp_server_ip"), user.c_str()) < 0) return;
    } else {
        std::string server = static_tunnel_port(port, "pptp_wan_gateway", "pptp_server_name", "pptp_server_ip");
        // An unresolved server is logged and pppd is started all the same.
        if (!valid_ipv4(server.c_str()) || server == "0.0.0.0")
            vx_logerror("ppp", "PPTP server \"%s\" cannot be resolved",
                        loggable(nvram_safe_get("pptp_server_name")).c_str());
    }
    run_pppd("/tmp/ppp/options.pptp");
    if (nvram_matchi("ppp_demand", 1)) {
        // A connect asked for by the user dials at once and uses up the request. Otherwise
        // "listen" is run on the LAN interface, and stop_pptp ends it.
        if (nvram_match("action_service", "start_pptp") || nvram_match("action_service", "start_l2tp")) {
            start_force_to_dial();
            nvram_unset("action_service");
        } else {
            const char *lan = nvram_safe_get("lan_ifname");
            if (valid_ifname(lan)) eval_va("listen", lan, nullptr);
        }
    }
    stop_wland();
    // The filter is rebuilt after pppd has been started, with wland stopped around it.
    stop_firewall();
    start_firewall();
    start_wland();
}

// ---- L2TP ----------------------------------------------------------------------------

std::string l2tp_options(const std::string &user) {
    std::string o;
    // Read as a number, unlike in the PPPoE and PPTP texts, and written only when above 0; mtu and
    // mru get the same value.
    int mtu = nvram_geti("wan_mtu");
    if (nvram_matchi("mtu_enable", 1) && mtu > 0) o += strprintf("mtu %d\nmru %d\n", mtu, mtu);
    o += "defaultroute\nusepeerdns\nuser '" + ppp_quoted(user) + "'\n";
    if (nvram_matchi("ppp_demand", 1))
        o += "idle " + idle_seconds() + "\nipcp-accept-remote\nipcp-accept-local\nnoipdefault\nconnect true\nktune\n";
    o += "default-asyncmap\ncrtscts\nnopcomp\nrefuse-eap\nnoaccomp\n";
    // MPPE takes its keys from the MS-CHAP exchange, so requiring encryption also requires that
    // authentication.
    o += nvram_matchi("l2tp_encrypt", 0) ? "nomppe\nnoccp\n" : "mppe required,stateless\nrequire-mschap-v2\n";
    // Twelve unanswered echoes at 30 seconds make about six minutes before a silent peer counts as
    // gone.
    o += "novj\nnobsdcomp\nnodeflate\nlcp-echo-failure 12\nlcp-echo-interval 30\nlcp-echo-adaptive\nlock\nnoauth\n";
    if (nvram_matchi("ipv6_enable", 1)) o += "+ipv6\n";
    return o;
}

std::string xl2tpd_conf(const char *name, const char *server, const std::string &user) {
    // A stored 0 writes "no"; other values write "yes".
    auto yes = [](const char *key) { return nvram_matchi(key, 0) ? "no" : "yes"; };
    // The values go in unquoted, one a line, so name, server and user must have passed
    // valid_server and ppp_credential. The pppoptfile path has to match the one start_l2tp writes.
    return strprintf("[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\ndebug state = no\n"
                     "debug tunnel = no\n[lac %s]\nlns = %s\nrequire chap = %s\nrefuse pap = %s\nredial = yes\n"
                     "redial timeout = 15\nrequire authentication = %s\nname = %s\n"
                     "pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n",
                     name, server, yes("l2tp_req_chap"), yes("l2tp_ref_pap"), yes("l2tp_req_auth"), user.c_str());
}

namespace {

// Waits (bounded) for xl2tpd to make its control pipe.
void wait_for_control_pipe() {
    struct stat st;
    // Twenty tries of 100 ms, so two seconds at most. Nothing is reported on a timeout, since
    // l2tp_control_connect tests the pipe again and logs it.
    for (int i = 0; i < 20 && (lstat(L2TP_CONTROL, &st) < 0 || !S_ISFIFO(st.st_mode)); ++i) usleep(100000);
}

}  // namespace

void start_l2tp(int status) {
    std::string port = the_port();
    stop_pppoe();
    stop_pptp();
    // Also removes the host route to the old server while l2tp_server_ip still holds its address;
    // static_tunnel_port below overwrites that key.
    stop_l2tp();
    insmod("n_hdlc");
    if (nvram_matchi("l2tp_use_dhcp", 0)) {
        if (!valid_ifname(port.c_str())) {
            vx_logerror("ppp", "WAN port \"%s\" is not an interface name: L2TP not started",
                        loggable(port.c_str()).c_str());
            return;
        }
        static_tunnel_port(port, "l2tp_wan_gateway", "l2tp_server_name", "l2tp_server_ip");
    }
    std::string user, password;
    if (!ppp_credential("ppp_username", user) || !ppp_credential("ppp_passwd", password)) return;
    // Read after static_tunnel_port, which has just stored the looked-up address. With
    // l2tp_use_dhcp on, the address has to be in the store already.
    const char *name = nvram_safe_get("l2tp_server_name");
    const char *server = nvram_safe_get("l2tp_server_ip");
    if (!valid_server("l2tp_server_name", name) || !valid_server("l2tp_server_ip", server)) return;
    if (!std::strcmp(server, "0.0.0.0")) {
        vx_logerror("ppp", "L2TP server \"%s\" cannot be resolved: xl2tpd not started", loggable(name).c_str());
        return;
    }
    // A redial (status 1) uses the files, directories and modules of the earlier start and just
    // runs xl2tpd again.
    if (status != 1) {
        start_pppmodules();
        insmod("ipv6 udp_tunnel ip6_udp_tunnel l2tp_core l2tp_netlink l2tp_ppp");
        if (!ppp_dir_ready() || !private_dir_ready("/var/run/xl2tpd") || !private_dir_ready("/tmp/xl2tpd")) return;
        link_ppp_hooks();
        link_hook("/tmp/ppp/connect-errors", "/dev/null");
        if (write_file("/tmp/xl2tpd/xl2tpd.conf", xl2tpd_conf(name, server, user), MODE_SECRET) < 0) {
            std::perror("/tmp/xl2tpd/xl2tpd.conf");
            return;
        }
        if (!nvram_matchi("ppp_demand", 1)) start_redial();
        if (write_ppp_options("/tmp/ppp/options.l2tp", l2tp_options(user), "l2tp") < 0) return;
        if (write_ppp_secrets(user, password) < 0) return;
        enable_ip_forward();
    }
    // The argument vector comes from the platform layer and is given the configuration path
    // written above.
    std::vector<std::string> argv = xl2tpd_argv_for_platform("/tmp/xl2tpd/xl2tpd.conf");
    eval_argv(argv);
    sleep(1);
    if (nvram_matchi("ppp_demand", 1)) {
        if (nvram_match("action_service", "start_l2tp")) {
            start_force_to_dial();
            nvram_unset("action_service");
        } else {
            const char *lan = nvram_safe_get("lan_ifname");
            if (valid_ifname(lan)) eval_va("listen", lan, nullptr);
        }
    } else {
        // Without demand the call is placed here through the pipe, which xl2tpd creates shortly
        // after it starts, hence the wait.
        wait_for_control_pipe();
        l2tp_control_connect(name);
    }
}

void start_l2tp_boot(void) { start_l2tp(0); }
void start_l2tp_redial(void) { start_l2tp(1); }

// ---- The older PPPoE client ------------------------------------------------------------

namespace {

// Link 0 uses the plain key and link 1 the key with "_1": ppp_username and ppp_username_1. The
// pppoe_ifname and pppoe_pid keys are numbered for both links instead.
std::string indexed(const char *key, int index) { return index ? std::string(key) + "_1" : key; }
const char *link_file(int index) { return index ? PPP_LINK_1 : PPP_LINK; }

}  // namespace

void start_pppoecd(int index) {
    if (index != 0 && index != 1) return;
    std::string port = the_port();
    std::string ifkey = strprintf("pppoe_ifname%d", index);
    // Emptied first, so that the demand branch below cannot take the interface name of an earlier
    // run for this one's.
    nvram_set(ifkey.c_str(), "");
    std::string user, password;
    if (!ppp_credential(indexed("ppp_username", index).c_str(), user) ||
        !ppp_credential(indexed("ppp_passwd", index).c_str(), password))
        return;
    bool demand = nvram_matchi(indexed("ppp_demand", index).c_str(), 1);
    // A redial period of 30 gives 5 and one of 10 gives 1. Below 5 the division gives 0, the
    // result is -1, and it is raised to 0.
    int period = nvram_geti("ppp_redialperiod") / 5 - 1;
    if (period < 0) period = 0;
    std::string mtu = nvram_safe_get("wan_mtu");
    // The client takes its password on the command line (it has no other
    // way): this start is never logged.
    std::vector<std::string> argv = {"pppoecd", port, "-u", user, "-p", password, "-r", mtu, "-t", mtu,
                                     "-i", demand ? idle_seconds() : "0", "-I", "10", "-T", "20",
                                     "-P", std::to_string(index), "-N", std::to_string(period),
                                     "-C", "disconnected_pppoe"};
    if (index == 0) argv.push_back("-R");
    std::string svc = nvram_safe_get(indexed("ppp_service", index).c_str());
    std::string ac = nvram_safe_get(indexed("ppp_ac", index).c_str());
    if (!svc.empty()) argv.insert(argv.end(), {"-s", svc});
    if (!ac.empty()) argv.insert(argv.end(), {"-a", ac});
    if (nvram_matchi("ppp_static", 1)) argv.insert(argv.end(), {"-L", nvram_safe_get("ppp_static_ip")});
    argv.push_back("-k");

    // Needed before the hook links are made, as they lie in this directory.
    if (!ppp_dir_ready()) return;
    link_ppp_hooks();
    link_hook("/tmp/ppp/set-pppoepid", HOOK_ENTRY);
    for (const char *f : {"/tmp/ppp/log", "/tmp/ppp/options.pppoe", "/tmp/ppp/connect-errors"}) unlink(f);
    start_pppmodules();
    pid_t pid = -1;
    eval_argv(argv, EVAL_INHERIT, 0, &pid);

    if (demand) {
        std::string ifname = nvram_safe_get(ifkey.c_str());
        // The name is read from the store after the client was started. While it is still empty
        // there is no interface to take addresses from, and the start ends here.
        if (!valid_ifname(ifname.c_str())) {
            vx_logerror("ppp", "%s \"%s\" is not an interface name: no demand addresses", ifkey.c_str(),
                        loggable(ifname.c_str()).c_str());
            return;
        }
        take_demand_addresses(ifname.c_str(), indexed("wan_ipaddr", index).c_str(),
                              indexed("wan_netmask", index).c_str(), indexed("wan_gateway", index).c_str());
        wan_done(ifname.c_str());
        if (nvram_match("action_service", "start_pppoe") || nvram_match("action_service", "start_pppoe_1")) {
            sleep(3);
            start_force_to_dial();
            nvram_unset("action_service");
        }
    }
}

int disconnected_pppoe_main(int argc, char *argv[]) {
    // start_pppoecd passes this command's name to the client with -C. Just the exact texts "0" and
    // "1" are accepted, which makes the digit subtraction below valid.
    if (argc < 2 || !argv[1] || (std::strcmp(argv[1], "0") && std::strcmp(argv[1], "1"))) {
        std::fprintf(stderr, "usage: disconnected_pppoe 0|1\n");
        return 0;
    }
    int index = argv[1][0] - '0';
    // Links without demand are left alone, and so is one for which an action is pending in
    // action_service.
    if (!nvram_matchi(indexed("ppp_demand", index).c_str(), 1) || !nvram_empty("action_service")) return 0;
    std::string pidkey = strprintf("pppoe_pid%d", index);
    const char *text = nvram_safe_get(pidkey.c_str());
    char *end = nullptr;
    long pid = std::strtol(text, &end, 10);
    std::string comm;
    // The whole text has to be a number above 1: kill treats 0 and negative values as groups of
    // processes, and 1 is init.
    if (*text && end && !*end && pid > 1)
        comm = read_file(strprintf("/proc/%ld/comm", pid).c_str()).value_or("");
    // The process name is compared, since the ID may have passed to another process meanwhile.
    // /proc ends the name with a newline, so the text compared has one too.
    if (comm == "pppoecd\n")
        kill(static_cast<pid_t>(pid), SIGTERM);
    else
        vx_logerror("ppp", "%s \"%s\" is no PPPoE client: nothing signalled", pidkey.c_str(), loggable(text).c_str());
    // The cleanup and the new start follow whether or not a process was signalled, so a client
    // that is already gone is replaced as well.
    unlink(link_file(index));
    nvram_unset(strprintf("pppoe_ifname%d", index).c_str());
    nvram_set(indexed("wan_get_dns", index).c_str(), "");
    start_pppoecd(index);
    dns_to_resolv();
    restart_dnsmasq();
    return 0;
}

// ---- Stops -----------------------------------------------------------------------------

void stop_pppoe(void) {
    unlink(PPP_LINK);
    stop_daemon("pppd", "pppoe process");
    if (nvram_matchi("wan_vdsl", 1)) {
        // PPPoE ran on VLAN 7 of the port, not on the port itself.
        std::string vlan = vlan_of(vlan_base(nvram_safe_get("wan_ifname")), 7);
        // The VLAN may never have been made, for instance when the start failed early, so its
        // existence is tested before it is taken down and deleted.
        if (valid_ifname(vlan.c_str()) && ifexists(vlan.c_str())) {
            ifconfig(vlan.c_str(), 0, nullptr, nullptr);
            link_delete(vlan.c_str());
        }
    }
}

void stop_pppoe_dual(void) {
    unlink(PPP_LINK);
    stop_daemon("pppd", "pppoe daemon");
}

namespace {
void del_server_route(const char *key) {
    const char *server = nvram_safe_get(key);
    const char *port = nvram_safe_get("wan_ifname");
    // The opposite of the host route that static_tunnel_port keeps. A server key that is empty or
    // no address means there is nothing to delete.
    if (valid_ipv4(server) && valid_ifname(port)) route_del(port, 0, server, nullptr, "255.255.255.255");
}
}  // namespace

void stop_pptp(void) {
    del_server_route("pptp_server_ip");
    unlink(PPP_LINK);
    // pptp runs under pppd through the pty line of the options file, so pppd is stopped first and
    // then any pptp that remains.
    stop_daemon("pppd", "daemon");
    stop_daemon("pptp", "daemon");
    stop_daemon("listen", "activity daemon");
}

void stop_l2tp(void) {
    del_server_route("l2tp_server_ip");
    unlink(PPP_LINK);
    stop_daemon("pppd", "daemon");
    stop_daemon("xl2tpd", "daemon");
    // The listener belongs to demand mode; it is stopped here in every mode, because the setting
    // may have changed since the start.
    stop_daemon("listen", "connectivity listener");
}
