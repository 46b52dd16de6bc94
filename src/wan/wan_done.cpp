// WAN completion (once the WAN has an address, whatever its type) and the
// WAN teardown.

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wan/wan_routines.h"
#include "wireless/wireless.h"

namespace {

// The WAN connection LED and its codes as the board layer takes them.
constexpr int LED_WAN = 4;
constexpr int LED_WAN_OFF = 1;
constexpr int LED_WAN_ON = 0;

constexpr const char *WANUPTIME = "/tmp/.wanuptime";

bool is(const std::string &proto, const char *name) { return proto == name; }

// A name usable in /proc/sys/net/ipv6/conf/<name>/: an interface name, never
// "." or "..".
bool usable_ifname(const char *name) {
    return valid_ifname(name) && std::strcmp(name, ".") && std::strcmp(name, "..") && !std::strchr(name, '/');
}

void set_accept_ra(const char *ifname) {
    if (!usable_ifname(ifname)) {
        vx_logerror("wan", "\"%s\" is not an interface name: accept_ra not set", loggable(ifname).c_str());
        return;
    }
    writevaproc("2", "/proc/sys/net/ipv6/conf/%s/accept_ra", ifname);
}

void ipv6_default_route(const char *ifname) {
    if (!usable_ifname(ifname)) return;
    route6_add_default(ifname, 2048);
}

// The LAN's IPv6 address: ipv6_addr, else the prefix with its last group 1;
// canonical text, or "" when neither gives an address.
std::string lan_ipv6_address() {
    in6_addr a;
    const char *addr = nvram_safe_get("ipv6_addr");
    if (*addr) {
        if (inet_pton(AF_INET6, addr, &a) != 1) {
            vx_logerror("wan", "ipv6_addr \"%s\" is not an IPv6 address", loggable(addr).c_str());
            return "";
        }
    } else {
        const char *prefix = nvram_safe_get("ipv6_prefix");
        if (!*prefix) return "";
        if (inet_pton(AF_INET6, prefix, &a) != 1) {
            vx_logerror("wan", "ipv6_prefix \"%s\" is not an IPv6 prefix", loggable(prefix).c_str());
            return "";
        }
        a.s6_addr[14] = 0;
        a.s6_addr[15] = 1;
    }
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
}

void start_ipv6_part(const std::string &proto, const char *face) {
    const char *lan = nvram_safe_get("lan_ifname");
    const char *v6if = is(proto, "disabled") ? lan : face;
    // Only the WAN's and the LAN's global addresses go: other interfaces
    // (tunnels, other bridges) keep theirs.
    if (usable_ifname(face)) addr6_flush_global(face);
    if (usable_ifname(lan) && std::strcmp(lan, face)) addr6_flush_global(lan);

    const char *typ = nvram_safe_get("ipv6_typ");
    if (!std::strcmp(typ, "ipv6native")) {
        set_accept_ra(v6if);
        std::string addr = lan_ipv6_address();
        if (!addr.empty()) {
            int len = nvram_geti("ipv6_pf_len");
            if (len <= 0 || len > 128) len = 64;
            if (!usable_ifname(lan))
                vx_logerror("wan", "lan_ifname \"%s\" is not an interface name: no LAN IPv6 address", loggable(lan).c_str());
            else if (addr6_add(lan, addr.c_str(), len) < 0)
                vx_logerror("wan", "%s: cannot add %s/%d: %s", lan, addr.c_str(), len, std::strerror(errno));
        }
        ipv6_default_route(v6if);
    } else if (!std::strcmp(typ, "ipv6pd")) {
        set_accept_ra(face);
        eval_va("stopservice", "dhcp6c", "-f", nullptr);
        eval_va("startservice", "dhcp6c", "-f", nullptr);
        ipv6_default_route(v6if);
    } else if (!std::strcmp(typ, "ipv6in4")) {
        stop_ipv6_tunnel(face);
        start_ipv6_tunnel(face);
    }
    eval_va("stopservice", "dhcp6s", "-f", nullptr);
    eval_va("startservice", "dhcp6s", "-f", nullptr);
}

// The owner's PPTP up script: written into a root-only directory and run.
void run_pptp_customipup() {
    const char *dir = "/tmp/ppp";
    if (mkdir_p(dir, 0700) < 0) return;
    struct stat st;
    if (lstat(dir, &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        vx_logerror("wan", "%s is not a directory only root may write: PPTP up script not run", dir);
        return;
    }
    const char *path = "/tmp/ppp/sh_pptp_customipup";
    if (write_file(path, nvram_safe_get("pptp_customipup"), MODE_SCRIPT) == 0) eval_va(path, nullptr);
}

// The tunnel endpoint update, bounded in time, the URL checked.
void update_tunnel_endpoint() {
    const char *url = nvram_safe_get("ipv6_tun_upd_url");
    if (!*url) return;
    if (std::strncmp(url, "http://", 7) && std::strncmp(url, "https://", 8)) {
        vx_logerror("wan", "ipv6_tun_upd_url is not an http or https URL: tunnel endpoint not updated");
        return;
    }
    const char *argv[] = {"wget", "-q", "-T", "10", "-O", "/tmp/tunnelstat", "--", url, nullptr};
    _evalpid(argv, EVAL_SILENT, 30, nullptr);
}

// Step 10: a WAN subnet that overlaps the LAN's.
void warn_subnet_overlap(const std::string &proto) {
    in_addr wan, wmask, lan, lmask;
    if (is(proto, "disabled")) return;
    if (inet_pton(AF_INET, get_wan_ipaddr(), &wan) != 1 || wan.s_addr == 0) return;
    if (inet_pton(AF_INET, nvram_safe_get("wan_netmask"), &wmask) != 1) wmask.s_addr = 0xffffffff;
    if (inet_pton(AF_INET, nvram_safe_get("lan_ipaddr"), &lan) != 1) return;
    if (inet_pton(AF_INET, nvram_safe_get("lan_netmask"), &lmask) != 1) lmask.s_addr = 0xffffffff;
    uint32_t x = wan.s_addr ^ lan.s_addr;
    if ((x & wmask.s_addr) == 0 || (x & lmask.s_addr) == 0) {
        vx_logerror("wan", "the WAN address %s is in the LAN's subnet", loggable(get_wan_ipaddr()).c_str());
        eval_va("ledtool", "5", nullptr);
    }
}

void write_wan_uptime() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return;
    write_file(WANUPTIME, strprintf("%u", static_cast<unsigned>(info.uptime)), MODE_FILE);
}

// Steps 2 and 3: the WAN's default route. The new route goes in first and
// the old ones of the WAN's interfaces go only once it is in, so a gateway
// the kernel refuses (outside the leased subnet) leaves the working route.
void set_default_route(const std::string &proto, const char *face) {
    std::string gw = is(proto, "pptp") ? nvram_safe_get("pptp_get_ip") : nvram_safe_get("wan_gateway");
    if (is(proto, "disabled")) return;  // no WAN route to replace; the LAN's default route stays
    // Without a usable gateway the working default route is kept.
    if (gw != "0.0.0.0" && !valid_ipv4(gw.c_str())) {
        vx_logerror("wan", "gateway \"%s\" is not an address: default route left as it is", loggable(gw.c_str()).c_str());
        return;
    }
    std::vector<std::string> faces = {face};
    if (is(proto, "l2tp") && valid_ifname(nvram_safe_get("wan_ifname"))) faces.push_back(nvram_safe_get("wan_ifname"));
    if ((is(proto, "pppoe") || is(proto, "pppoe_dual")) && check_wan_link(1)) {
        const char *second = nvram_safe_get("wan_ifname_1");
        if (valid_ifname(second)) faces.push_back(second);
    }
    if (gw != "0.0.0.0") {
        bool demand = (is(proto, "pppoe") || is(proto, "pppoa") || is(proto, "pppoe_dual")) && nvram_matchi("ppp_demand", 1);
        int tries = demand ? 6 : 1;
        route_spec r;
        r.gw = gw;
        r.dev = face;
        r.metric = 0;
        bool added = false;
        for (int i = 0; i < tries && !added; ++i) {
            if (i > 0) sleep(1);
            added = route_append_spec(r) == 0 || errno == EEXIST;
        }
        if (!added) {
            vx_logerror("wan", "cannot add the default route via %s dev %s: %s; the old default route stays", gw.c_str(), face,
                        std::strerror(errno));
            return;
        }
    }
    for (const route_entry &e : route_list()) {
        if (e.dst != "0.0.0.0" || e.prefixlen != 0) continue;
        if (std::find(faces.begin(), faces.end(), e.dev) == faces.end()) continue;
        if (e.dev == face && e.gw == gw && e.metric == 0) continue;  // the new one
        route_spec old;
        old.gw = e.gw;
        old.dev = e.dev;
        old.metric = e.metric;
        route_del_spec(old);
    }
}

// The WAN has its address: a valid one stored, and on the WAN interface
// (a PPP link's own address is pppd's to set: any address of it counts).
bool wan_address_set(const std::string &proto, const char *face) {
    if (is(proto, "disabled")) return true;
    const char *addr = get_wan_ipaddr();
    if (!wanactive(addr) || !valid_ifname(face)) return false;
    auto list = addr_list(face);
    if (!std::strncmp(face, "ppp", 3)) return !list.empty();
    return std::any_of(list.begin(), list.end(), [&](const ipv4_addr_entry &e) { return e.addr == addr; });
}

void host_route_del(const char *ifname, const char *dst, const char *gw) {
    if (valid_ipv4(dst)) route_del(ifname, 0, dst, gw, "255.255.255.255");
}

void host_route_add(const char *ifname, const char *dst, const char *gw) {
    if (valid_ipv4(dst)) route_add(ifname, 0, dst, gw, "255.255.255.255");
}

// Step 4: routes to the tunnel servers.
void set_tunnel_routes(const std::string &proto) {
    const char *iface = nvram_safe_get("wan_iface");
    if (!valid_ifname(iface)) return;
    if (is(proto, "pptp")) {
        host_route_del(iface, nvram_safe_get("wan_gateway"), nullptr);
        host_route_del(iface, nvram_safe_get("pptp_server_ip"), nullptr);
        host_route_add(iface, nvram_safe_get("pptp_get_ip"), nullptr);
    } else if (is(proto, "l2tp")) {
        host_route_del(iface, nvram_safe_get("wan_gateway"), nullptr);
        host_route_add(iface, nvram_safe_get("l2tp_get_ip"), nullptr);
        if (nvram_matchi("l2tp_use_dhcp", 1)) {
            const char *gw = nvram_safe_get("wan_gateway_buf");
            const char *port = nvram_safe_get("wan_ifname");
            if (valid_ipv4(gw) && valid_ifname(port)) host_route_add(port, nvram_safe_get("l2tp_server_ip"), gw);
        }
    }
}

}  // namespace

void wan_done(const char *wan_face) {
    // 1. Test mode.
    if (nvram_matchi("wan_testmode", 1)) {
        std::fputs("[WAN IF] testmode: skipping wan_done\n", stderr);
        return;
    }
    const std::string proto = nvram_safe_get("wan_proto");
    const char *face = wan_face ? wan_face : "";
    bool face_ok = valid_ifname(face);
    if (!face_ok) vx_logerror("wan", "WAN interface \"%s\" is not an interface name: no WAN routes", loggable(face).c_str());

    // A WAN whose address was never set is not up: the failure is said, and
    // the firewall is built for a WAN without an address.
    if (!wan_address_set(proto, face)) {
        vx_logerror("wan", "WAN interface %s does not carry the WAN address \"%s\": the WAN is not up", loggable(face).c_str(),
                    loggable(get_wan_ipaddr()).c_str());
        led_control(LED_WAN, LED_WAN_OFF);
        nvram_set("wanup", "0");
        start_firewall();
        return;
    }

    // 2.-4. Routes.
    if (face_ok) {
        set_default_route(proto, face);
        set_tunnel_routes(proto);
    }

    // 5. Resolver files.
    dns_to_resolv();

    // 6. IPv6.
    if (!nvram_matchi("ipv6_enable", 0)) start_ipv6_part(proto, face);

    // 7. Routes and the daemons bound to them.
    start_set_routes();
    stop_upnpd();
    stop_zebra();
    start_zebra();
    start_upnpd();
    stop_wland();
    start_wland();

    // 8. The owner's PPTP up script.
    if (is(proto, "pptp") && !nvram_empty("pptp_customipup")) run_pptp_customipup();

    // 9. The LAN bridge's spanning tree.
    const char *lan = nvram_safe_get("lan_ifname");
    if (valid_ifname(lan) && isbridge(lan)) br_set_stp_state(lan, getBridgeSTP(lan));

    // 10., 11.
    warn_subnet_overlap(proto);
    run_config_scripts(".ipup");

    // 12. LED and log.
    led_control(LED_WAN, LED_WAN_OFF);
    if (!is(proto, "disabled")) {
        led_control(LED_WAN, LED_WAN_ON);
        vx_loginfo("wan", "WAN is up. IP: %s", loggable(get_wan_ipaddr()).c_str());
        if (is(proto, "3g")) {
            stop_redial();
            start_redial();
        }
    }

    // 13., 14.
    write_wan_uptime();
    nvram_set("wan_iface", nvram_safe_get("wan_ifname"));

    // 15.-17. The WAN-bound services.
    restart_dnsmasq();
    stop_openvpn_wandone();
    start_openvpn();
    stop_openvpnserverwan();
    start_openvpnserverwan();
    stop_dhcpfwd();
    start_dhcpfwd();
    stop_radvd();
    start_radvd();
    if (!((nvram_matchi("dtag_vlan8", 1) || nvram_matchi("dtag_bng", 1)) && nvram_invmatchi("wan_vdsl", 0))) stop_igmprt();
    start_igmprt();
    start_duallink();
    start_firewall();

    // 18. The IPv6 tunnel's endpoint.
    if (nvram_matchi("ipv6_enable", 1) && nvram_match("ipv6_typ", "ipv6in4")) {
        update_tunnel_endpoint();
        if (nvram_matchi("wshaper_enable", 1)) {
            stop_ipv6_tunnel(face);
            start_ipv6_tunnel(face);
        }
    }

    // 19., 20.
    start_wan_service();
    nvram_set("wanup", "1");
}

void stop_wan(void) {
    wan_action_lock lock;
    char face[64] = "";
    safe_get_wan_face(face, sizeof face);

    // 1. Events of the client that come after this are not applied.
    if (write_file(WAN_STOPPED, "1\n", MODE_FILE) < 0)
        vx_logerror("wan", "cannot write %s: a DHCP event that waits may still be applied", WAN_STOPPED);
    nvram_set("wanup", "0");
    led_control(LED_WAN, LED_WAN_OFF);
    unlink(WANUPTIME);

    // 2.-4. Everything that runs over the WAN.
    stop_openvpnserverwan();
    stop_openvpn_wandone();
    stop_dhcpfwd();
    stop_firewall_keep_rules();
    stop_ipv6_tunnel(face);
    stop_pppoe();
    stop_pppoe_dual();
    stop_l2tp();
    stop_dhcpc();
    stop_heartbeat();
    stop_pptp();
    stop_ntpc();
    stop_redial();

    // 5.
    nvram_set("wan_get_dns", "");
    nvram_set("pppd_pppifname", "");

    // 6. The WAN face goes down, unless it is the LAN's bridge (WAN disabled).
    const char *lan = nvram_safe_get("lan_ifname");
    if (!valid_ifname(face)) {
        vx_logerror("wan", "WAN interface \"%s\" is not an interface name: not taken down", loggable(face).c_str());
    } else if (!std::strcmp(face, "br0") || !std::strcmp(face, lan)) {
        vx_logerror("wan", "WAN interface %s is the LAN's: left up", face);
    } else {
        ifconfig(face, 0, nullptr, nullptr);
    }
}
