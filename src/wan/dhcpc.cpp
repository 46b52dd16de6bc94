// The DHCP client of the WAN: udhcpc's command line, its events (udhcpc runs
// /tmp/dhcpc, a link to the hook entry /sbin/rc, which becomes
// `service dhcpc main <event>` with the lease in the environment), the
// lease-expiry file and the IPTV client.
//
// Every lease value is checked before use: addresses as dotted quads, the
// DNS list as addresses, the domain as a domain name, the lease time as a
// number, the interface as an interface name. A value that fails (a newline
// or a shell metacharacter among them) is refused with a log line and
// handled as absent; no lease value ever reaches a shell.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "firewall/firewall.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netlink_vlan.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wan/wan_routines.h"
#include "wireless/wireless.h"

namespace {

constexpr const char *HOOK_ENTRY = "/sbin/rc";
constexpr const char *UDHCPC_LOG = "/var/log/udhcpc.log";
// The client's log is bounded: past this size its text moves to the log's
// ".1" (the older one goes) and the log starts again.
constexpr off_t UDHCPC_LOG_MAX = 64 * 1024;
// How long a client event waits for another WAN action: after the first
// figure the wait is logged, after the second the event is given up.
constexpr int EVENT_WAIT_LOG_S = 15;
constexpr int EVENT_WAIT_MAX_S = 150;

// The client writes its log with O_APPEND, so after the cut it goes on at
// the start of the emptied file.
void bound_client_log() {
    int fd = open(UDHCPC_LOG, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > UDHCPC_LOG_MAX) {
        // The newest part only, of a log grown large before the bound held.
        off_t from = st.st_size > 4 * UDHCPC_LOG_MAX ? st.st_size - 4 * UDHCPC_LOG_MAX : 0;
        std::string text(static_cast<std::size_t>(st.st_size - from), '\0');
        ssize_t n = pread(fd, text.data(), text.size(), from);
        if (n >= 0) {
            text.resize(static_cast<std::size_t>(n));
            std::string old = std::string(UDHCPC_LOG) + ".1";
            if (write_file(old.c_str(), text, MODE_FILE) == 0 && ftruncate(fd, 0) == 0)
                vx_loginfo("udhcpc", "%s moved to %s at %lld bytes", UDHCPC_LOG, old.c_str(), static_cast<long long>(st.st_size));
        }
    }
    close(fd);
}

// ---- Lease values ---------------------------------------------------------------------

enum class kind { address, netmask, router, dns, domain, number, ifname };

const char *what(kind k) {
    switch (k) {
        case kind::address: return "not an IPv4 address";
        case kind::netmask: return "not a netmask";
        case kind::router: return "not a list of IPv4 addresses";
        case kind::dns: return "not a list of addresses";
        case kind::domain: return "not a domain name";
        case kind::number: return "not a number of seconds";
        case kind::ifname: return "not an interface name";
    }
    return "";
}

bool acceptable(kind k, const std::string &v) {
    switch (k) {
        case kind::address: return valid_ipv4(v.c_str());
        case kind::netmask: return valid_ipv4(v.c_str()) && mask_to_prefix(v.c_str()) >= 0;
        case kind::router: return valid_address_list(v, false);
        case kind::dns: return valid_address_list(v, true);
        case kind::domain: return valid_hostname(v);
        case kind::number:
            return !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos &&
                   std::strtoll(v.c_str(), nullptr, 10) <= INT_MAX;
        case kind::ifname: return valid_ifname(v.c_str());
    }
    return false;
}

// The variable's value with its line end removed (chomp), when present and
// acceptable; a refused value is logged and counts as absent.
std::optional<std::string> lease(const char *name, kind k) {
    const char *raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string v = raw;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    if (!acceptable(k, v)) {
        vx_logerror("dhcpc", "lease value %s=\"%s\" refused: %s", name, loggable(v.c_str()).c_str(), what(k));
        return std::nullopt;
    }
    // Several routers: the first one is the gateway.
    if (k == kind::router) v = std::string(split_words(v).front());
    return v;
}

std::string event_interface() {
    auto v = lease("interface", kind::ifname);
    return v ? *v : "";
}

bool is_proto(const char *p) { return nvram_match("wan_proto", p); }

// PPTP, L2TP or dual PPPoE over an address the DHCP client got.
bool ppp_over_dhcp() {
    return (is_proto("pptp") && nvram_matchi("pptp_use_dhcp", 1)) ||
           (is_proto("l2tp") && nvram_matchi("l2tp_use_dhcp", 1)) ||
           (is_proto("pppoe_dual") && nvram_matchi("pptp_use_dhcp", 1));
}

// Stores value under key; true when it differs from what was there.
bool store(const char *key, const std::string &value) {
    bool changed = value != nvram_safe_get(key);
    if (changed || !nvram_exists(key)) nvram_set(key, value.c_str());
    return changed;
}

// The classless static routes of the lease (option 121, else 249), as
// "net/len gateway" pairs: applied as routes on the interface, each pair
// checked; the default route stays the gateway's (wan_done).
void apply_lease_routes(const std::string &ifname) {
    const char *var = "staticroutes";
    const char *raw = std::getenv(var);
    if (!raw || !*raw) {
        var = "msstaticroutes";
        raw = std::getenv(var);
    }
    if (!raw || !*raw || ifname.empty()) return;
    auto words = split_words(raw);
    if (words.size() % 2) {
        vx_logerror("dhcpc", "lease value %s refused: not a list of route and gateway pairs", var);
        return;
    }
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        std::string net(words[i]), gw(words[i + 1]);
        auto slash = net.find('/');
        std::string dst = net.substr(0, slash);
        int len = slash == std::string::npos ? -1 : std::atoi(net.c_str() + slash + 1);
        bool digits = slash != std::string::npos && net.size() > slash + 1 && net.size() <= slash + 3 &&
                      net.find_first_not_of("0123456789", slash + 1) == std::string::npos;
        if (!valid_ipv4(dst.c_str()) || !digits || len < 0 || len > 32 || !valid_ipv4(gw.c_str())) {
            vx_logerror("dhcpc", "lease route \"%s %s\" refused: not a network and a gateway",
                        loggable(net.c_str()).c_str(), loggable(gw.c_str()).c_str());
            continue;
        }
        if (len == 0) continue;
        in_addr m;
        m.s_addr = htonl(len == 32 ? 0xffffffffu : ~(0xffffffffu >> len));
        char mask[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &m, mask, sizeof mask);
        route_add(ifname.c_str(), 0, dst.c_str(), gw == "0.0.0.0" ? nullptr : gw.c_str(), mask);
    }
}

// Host routes to every IPv4 DNS server through gw.
void dns_host_routes(const char *ifname, const char *gw) {
    if (!valid_ipv4(gw)) return;
    for (const std::string &dns : get_dns_list(DNS_LIST_IPV4)) route_add(ifname, 0, dns.c_str(), gw, "255.255.255.255");
}

void keep_gateway_buf() {
    if (nvram_exists("wan_gateway"))
        nvram_set("wan_gateway_buf", nvram_safe_get("wan_gateway"));
    else
        nvram_unset("wan_gateway_buf");
}

// The tunnel server, resolved and stored unless unresolvable.
std::string resolve_server(const char *name_key, const char *ip_key) {
    std::string ip = getIPFromName(nvram_safe_get(name_key));
    if (ip != "0.0.0.0") nvram_set(ip_key, ip.c_str());
    return nvram_safe_get(ip_key);
}

// /tmp/dhcpc must be the hook entry and nothing else: anything else found
// there is replaced (a link made beside it, renamed over it).
void link_hook(const char *path) {
    char target[256];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n >= 0) {
        target[n] = 0;
        if (!std::strcmp(target, HOOK_ENTRY)) return;
    }
    std::string tmp = strprintf("%s.%d", path, static_cast<int>(getpid()));
    unlink(tmp.c_str());
    if (symlink(HOOK_ENTRY, tmp.c_str()) < 0 || rename(tmp.c_str(), path) < 0) {
        vx_logerror("dhcpc", "cannot link %s to %s: %s", path, HOOK_ENTRY, std::strerror(errno));
        unlink(tmp.c_str());
    }
}

// "0x4d:" and the user class as upper-case hex.
std::string user_class_option(const char *cls) {
    std::string out = "0x4d:";
    for (const char *p = cls; *p; ++p) out += strprintf("%02X", static_cast<unsigned char>(*p));
    return out;
}

// The command line for the log, with the authentication values masked.
std::string masked_command_line(const std::vector<std::string> &argv) {
    std::string line;
    for (const std::string &a : argv) {
        if (!line.empty()) line += ' ';
        if (!a.compare(0, 5, "0x5a:") || !a.compare(0, 5, "0x3d:"))
            line += a.substr(0, 5) + "***";
        else
            line += loggable(a);
    }
    return line;
}

// An option value from the store for the command line: one line of text.
bool option_value_ok(const char *key, const char *value) {
    if (is_single_line(value)) return true;
    vx_logerror("dhcpc", "%s holds a line break: not sent", key);
    return false;
}

}  // namespace

void wan_priority_marking(const char *ifname) {
    vlan_set_egress_map(ifname, 0, 6);
    vlan_set_egress_map(ifname, 1, 0);
    insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle xt_DSCP xt_CLASSIFY");
    const std::vector<std::vector<std::string>> rules = {
        {"PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark", "0x100000"},
        {"POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark", "0x100000"},
        {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"},
    };
    auto once = [](const char *prog, const std::vector<std::string> &rule) {
        std::vector<std::string> del = {prog, "-t", "mangle", "-D"};
        del.insert(del.end(), rule.begin(), rule.end());
        eval_argv(del, EVAL_SILENT);
        std::vector<std::string> add = {prog, "-t", "mangle", "-A"};
        add.insert(add.end(), rule.begin(), rule.end());
        eval_argv(add);
    };
    for (const auto &rule : rules) once("iptables", rule);
    if (nvram_match("ipv6_enable", "1")) {
        for (const auto &rule : rules) once("ip6tables", rule);
        once("ip6tables", {"POSTROUTING", "-o", ifname, "-p", "udp", "--dport", "547", "-j", "CLASSIFY", "--set-class", "0:0"});
    }
}

namespace {

// ---- Events -------------------------------------------------------------------------------

int on_deconfig() {
    airbag_setpostinfo("dhcpc deconfig");
    std::string ifname = event_interface();
    if (!ifname.empty()) ifconfig(ifname.c_str(), IFUP, "0.0.0.0", "0.0.0.0");
    write_lease_expiry(0);
    nvram_set("wan_ipaddr", "0.0.0.0");
    nvram_set("wan_netmask", "0.0.0.0");
    nvram_set("wan_gateway", "0.0.0.0");
    nvram_set("wan_get_dns", "");
    nvram_set("wan_lease", "0");
    unlink("/tmp/get_lease_time");
    unlink("/tmp/lease_time");
    // A plain DHCP WAN is down without its lease: the flag and the
    // resolver files say so (a tunnel over the lease goes down by itself).
    if (!ppp_over_dhcp() && (is_proto("dhcp") || is_proto("dhcp_auth"))) {
        nvram_set("wanup", "0");
        dns_to_resolv();
    }
    return 0;
}

int on_update() {
    airbag_setpostinfo("dhcpc update");
    bool changed = false, dns_changed = false;
    auto take = [&](const char *var, kind k, const char *key) {
        auto v = lease(var, k);
        if (v && store(key, *v)) {
            changed = true;
            if (!std::strcmp(var, "dns") || !std::strcmp(var, "domain")) dns_changed = true;
        }
        return v;
    };
    take("ip", kind::address, "wan_ipaddr");
    take("subnet", kind::netmask, "wan_netmask");
    take("router", kind::router, "wan_gateway");
    take("dns", kind::dns, "wan_get_dns");
    take("domain", kind::domain, "wan_get_domain");
    if (auto l = take("lease", kind::number, "wan_lease")) write_lease_expiry(std::atol(l->c_str()));
    if (changed) set_host_domain_name();
    if (dns_changed) dns_to_resolv();
    return 0;
}

int on_mbim() {
    airbag_setpostinfo("dhcpc renew");
    stop_firewall_keep_rules();
    wan_done(nvram_safe_get("wan_ifname"));
    nvram_set("dhcpc_done", "1");
    return 0;
}

void iptv_bound() {
    std::string ifname = event_interface();
    auto ip = lease("ip", kind::address);
    auto mask = lease("subnet", kind::netmask);
    if (ifname.empty() || !ip || !mask) {
        vx_logerror("dhcpc_tv", "IPTV lease without a usable interface, address and netmask: not configured");
        return;
    }
    std::string bcast = get_broadcast(ip->c_str(), mask->c_str());
    nvram_set("tvnicaddr", ip->c_str());
    vx_loginfo("dhcpc_tv", "%s: %s netmask %s broadcast %s", ifname.c_str(), ip->c_str(), mask->c_str(), bcast.c_str());
    ifconfig(ifname.c_str(), IFUP, ip->c_str(), mask->c_str());
    run_route_list("/tmp/tvrouting");
}

}  // namespace

// ---- The client ------------------------------------------------------------------------

void write_lease_expiry(long seconds) {
    struct sysinfo info;
    long up = sysinfo(&info) == 0 ? info.uptime : 0;
    if (write_file(DHCPC_EXPIRES, strprintf("%ld", up + seconds), MODE_FILE) < 0) std::perror(DHCPC_EXPIRES);
}

void start_dhcpc(const char *ifname, const char *pidfile, const char *script) {
    // 1.
    const char *hostname = nvram_safe_get("wan_hostname");
    const char *vendor = nvram_safe_get("dhcpc_vendorclass");
    const char *userclass = nvram_safe_get("dhcp_userclass");
    const char *auth = nvram_safe_get("dhcp_authentication");
    const char *clientid = nvram_safe_get("dhcp_clientid");
    const char *requestip = nvram_safe_get("dhcpc_requestip");

    // 2., 3., 4.
    link_hook(DHCPC_SCRIPT);
    bool main_client = !pidfile;
    if (main_client) unlink(WAN_STOPPED);  // the new client's events count
    if (!pidfile) pidfile = DHCPC_PIDFILE;
    if (!script) script = DHCPC_SCRIPT;
    for (const char *key : {"wan_get_dns", "wan_gateway", "wan_ipaddr", "wan_netmask", "wan_get_domain"}) nvram_set(key, "");
    stop_daemon("udhcpc", "DHCP client");

    if (!ifname || !valid_ifname(ifname)) {
        vx_logerror("dhcpc", "\"%s\" is not an interface name: DHCP client not started", loggable(ifname).c_str());
        return;
    }

    // 5. The command line.
    std::vector<std::string> argv = {"udhcpc", "-i", ifname, "-p", pidfile, "-s", script, "-O", "routes"};
    if (nvram_default_matchi("dhcpc_121", 1, 1)) argv.insert(argv.end(), {"-O", "msstaticroutes", "-O", "staticroutes"});
    bool auth_type = nvram_match("wan_proto", "dhcp_auth");
    if (auth_type) {
        if (*auth && option_value_ok("dhcp_authentication", auth)) argv.insert(argv.end(), {"-x", strprintf("0x5a:%s", auth)});
        if (*clientid && option_value_ok("dhcp_clientid", clientid))
            argv.insert(argv.end(), {"-x", strprintf("0x3d:%s", clientid)});
        if (*vendor && option_value_ok("dhcpc_vendorclass", vendor)) argv.insert(argv.end(), {"-V", vendor});
        if (*userclass) argv.insert(argv.end(), {"-x", user_class_option(userclass)});
    }
    if (main_client) {
        if (*vendor && !auth_type && option_value_ok("dhcpc_vendorclass", vendor)) argv.insert(argv.end(), {"-V", vendor});
        if (*requestip) {
            if (valid_ipv4(requestip))
                argv.insert(argv.end(), {"-r", requestip});
            else
                vx_logerror("dhcpc", "dhcpc_requestip \"%s\" is not an address: not requested", loggable(requestip).c_str());
        }
        if (*hostname) {
            if (valid_hostname(hostname) && std::strlen(hostname) < 128 - 9)
                argv.insert(argv.end(), {"-x", strprintf("hostname:%s", hostname)});
            else
                vx_logerror("dhcpc", "wan_hostname \"%s\" is not a host name: not sent", loggable(hostname).c_str());
        }
    }

    // 6. WAN priority on a VLAN.
    if (nvram_match("wan_priority", "1") && isvlan(ifname)) wan_priority_marking(ifname);

    // 7. Started in the background; its output goes to its own log, never
    // to the caller's descriptors (a caller reading our output to its end
    // would otherwise wait for the client).
    vx_loginfo("udhcpc", "%s", masked_command_line(argv).c_str());
    std::vector<const char *> args;
    for (const std::string &a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    pid_t pid = -1;
    bound_client_log();
    if (_evalpid(args.data(), d_exists("/var/log") ? UDHCPC_LOG : EVAL_SILENT, 0, &pid) != 0 || pid <= 0)
        vx_logerror("udhcpc", "cannot start the DHCP client on %s", ifname);
}

namespace {
// The pid in the client's pid file, or 0.
long read_client_pid() {
    auto text = read_file(DHCPC_PIDFILE);
    if (!text) return 0;
    char *end = nullptr;
    long pid = std::strtol(text->c_str(), &end, 10);
    return end == text->c_str() || pid <= 1 || pid > INT_MAX ? 0 : pid;
}

bool is_client(long pid) {
    auto comm = read_file(strprintf("/proc/%ld/comm", pid).c_str());
    return comm && comm->rfind("udhcpc", 0) == 0;
}
}  // namespace

void stop_dhcpc(void) {
    long pid = read_client_pid();
    if (!pid) return;
    // A client that just got its lease goes to the background and its child
    // rewrites the pid file: give it a moment before calling the file stale.
    for (int i = 0; i < 10 && !is_client(pid); ++i) {
        usleep(20000);
        if (long again = read_client_pid()) pid = again;
    }
    // Only our client: a stale pid file may name another process by now.
    if (!is_client(pid)) {
        vx_loginfo("udhcpc", "stale pid file %s: no client to stop", DHCPC_PIDFILE);
        unlink(DHCPC_PIDFILE);
        return;
    }
    vx_loginfo("udhcpc", "udhcp client process successfully stopped");
    kill(static_cast<pid_t>(pid), SIGTERM);
    unlink(DHCPC_PIDFILE);
}

int dhcpc_bound(void) {
    // 1., 2., 3.
    nvram_unset("dhcpc_done");
    std::string ifname = event_interface();
    if (is_proto("iphone")) stop_daemon("ipheth-loop", "IPhone Pairing Daemon");
    run_route_list("/tmp/udhcpstaticroutes");

    // 4. The lease, and whether anything relevant changed.
    bool tunnel = ppp_over_dhcp();
    bool changed = false, dns_changed = false;
    std::string port_addr, port_mask;
    if (auto ip = lease("ip", kind::address)) {
        if (tunnel) port_addr = ip->substr(0, 15);
        if (store("wan_ipaddr", *ip)) changed = true;
    }
    if (auto mask = lease("subnet", kind::netmask)) {
        if (tunnel)
            port_mask = mask->substr(0, 15);
        else if (store("wan_netmask", *mask))
            changed = true;
    }
    if (auto router = lease("router", kind::router))
        if (store("wan_gateway", *router)) changed = true;
    if (auto dns = lease("dns", kind::dns))
        if (store("wan_get_dns", *dns)) dns_changed = true;
    if (auto domain = lease("domain", kind::domain))
        if (store("wan_get_domain", *domain)) changed = true;
    if (auto secs = lease("lease", kind::number)) {
        nvram_set("wan_lease", secs->c_str());
        write_lease_expiry(std::atol(secs->c_str()));
    }

    // 5. Nothing changed but the DNS servers: they reach the resolver files
    // and the DNS server, the WAN itself is left alone.
    if (!changed) {
        if (dns_changed) {
            dns_to_resolv();
            restart_dnsmasq();
            nvram_set("dhcpc_done", "1");
        }
        return 0;
    }

    // 6. The interface.
    stop_firewall_keep_rules();
    const char *addr = tunnel ? port_addr.c_str() : nvram_safe_get("wan_ipaddr");
    const char *mask = tunnel ? port_mask.c_str() : nvram_safe_get("wan_netmask");
    if (ifname.empty() || !valid_ipv4(addr) || mask_to_prefix(mask) < 0)
        vx_logerror("dhcpc", "lease without a usable interface, address and netmask: interface not configured");
    else if (ifconfig(ifname.c_str(), IFUP, addr, mask) < 0)
        vx_logerror("dhcpc", "%s: cannot set %s/%s: %s", ifname.c_str(), addr, mask, std::strerror(errno));
    else
        apply_lease_routes(ifname);

    // 7. What runs over the lease.
    const char *gw = nvram_safe_get("wan_gateway");
    if (is_proto("heartbeat")) {
        for (int failed = 0, calls = 0; failed < 11 && calls < 64; ++calls)
            if (route_del(ifname.c_str(), 0, "0.0.0.0", nullptr, "0.0.0.0") < 0) ++failed;
        if (valid_ipv4(gw)) route_add(ifname.c_str(), 0, "0.0.0.0", gw, "0.0.0.0");
        dns_to_resolv();
        start_firewall();
        stop_wland();
        start_wland();
        start_heartbeat_boot();
    } else if (tunnel && is_proto("pptp")) {
        dns_to_resolv();
        dns_host_routes(ifname.c_str(), gw);
        if (valid_ipv4(gw)) route_add(ifname.c_str(), 0, "0.0.0.0", gw, "0.0.0.0");
        keep_gateway_buf();
        std::string server = resolve_server("pptp_server_name", "pptp_server_ip");
        // A host route to the server through the lease's gateway, so that the
        // tunnel's own packets never enter the tunnel.
        if (valid_ipv4(gw) && valid_ipv4(server.c_str()))
            route_add(ifname.c_str(), 0, server.c_str(), gw, "255.255.255.255");
    } else if (tunnel && is_proto("l2tp")) {
        dns_to_resolv();
        dns_host_routes(ifname.c_str(), gw);
        keep_gateway_buf();
        std::string server = resolve_server("l2tp_server_name", "l2tp_server_ip");
        if (valid_ipv4(gw)) route_del(ifname.c_str(), 0, gw, nullptr, "255.255.255.255");
        const char *buf = nvram_safe_get("wan_gateway_buf");
        if (valid_ipv4(buf) && valid_ipv4(server.c_str()))
            route_add(ifname.c_str(), 0, server.c_str(), buf, "255.255.255.255");
        start_firewall();
        start_l2tp_boot();
    } else if (tunnel && is_proto("pppoe_dual")) {
        dns_to_resolv();
        start_firewall();
        start_pppoe_dual(0);
    } else {
        wan_done(ifname.c_str());
    }

    // 8.
    nvram_set("dhcpc_done", "1");
    return 0;
}

int dhcpc_main(int argc, char *argv[]) {
    if (argc < 2 || !argv[1]) return 22;
    const char *event = argv[1];
    bound_client_log();
    // An event that comes while another WAN action runs waits for it to
    // end: a lease is not lost to a slow start. Only a holder that outlasts
    // any WAN action (the PPTP start waits a minute for its lease) drops it.
    std::optional<wan_action_lock> lock;
    lock.emplace(EVENT_WAIT_LOG_S);
    if (!lock->held()) {
        vx_loginfo("dhcpc", "event %s waits for the WAN action under way", loggable(event).c_str());
        lock.emplace(EVENT_WAIT_MAX_S - EVENT_WAIT_LOG_S);
    }
    if (!lock->held()) {
        vx_logerror("dhcpc", "the WAN action under way did not end in %d s: event %s not handled", EVENT_WAIT_MAX_S,
                    loggable(event).c_str());
        return -1;
    }
    // The WAN was stopped while it waited (or before it came): a lease
    // applied now would bring the stopped WAN back.
    if (wan_stopped()) {
        vx_loginfo("dhcpc", "event %s after the WAN was stopped: not applied", loggable(event).c_str());
        return 0;
    }
    if (std::strstr(event, "deconfig")) return on_deconfig();
    if (std::strstr(event, "bound")) {
        airbag_setpostinfo("dhcpc bound");
        return dhcpc_bound();
    }
    if (std::strstr(event, "renew")) {
        airbag_setpostinfo("dhcpc renew");
        dhcpc_bound();
        return 0;
    }
    if (std::strstr(event, "update")) return on_update();
    if (std::strstr(event, "mbim")) return on_mbim();
    return 22;
}

int dhcpc_tv_main(int argc, char *argv[]) {
    if (argc < 2 || !argv[1]) return 22;
    const char *event = argv[1];
    if (check_action()) {
        wan_action_lock lock;  // waits, bounded, for the other action
        if (!lock.held()) return -1;
    }
    if (std::strstr(event, "deconfig")) return 0;
    if (std::strstr(event, "bound") || std::strstr(event, "renew") || std::strstr(event, "update")) {
        iptv_bound();
        return 0;
    }
    return 22;
}
