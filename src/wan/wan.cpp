// WAN bring-up: the physical WAN side (MAC, MTU, queue length) and the
// branch of the connection type.

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "boot/boot.h"
#include "firewall/firewall.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wan/wan_routines.h"
#include "wireless/wireless.h"

namespace {

constexpr int BOARD_PCI_MAC = 48409;  // takes its WAN MAC from pci/1/1/macaddr

bool is(const std::string &proto, const char *name) { return proto == name; }

bool is_ppp_port_type(const std::string &proto) {
    return is(proto, "pppoe") || is(proto, "pppoe_dual") || is(proto, "l2tp") || is(proto, "pptp");
}

// "ifconfig <if> <addr> netmask <mask> up", with the address checked first.
void bring_up_with_address(const char *ifname, const char *addr, const char *mask) {
    if (!valid_ipv4(addr) || mask_to_prefix(mask) < 0) {
        vx_logerror("wan", "%s: address \"%s\" netmask \"%s\" is not a valid address and mask: %s brought up without it",
                    ifname, loggable(addr).c_str(), loggable(mask).c_str(), ifname);
        ifconfig(ifname, IFUP, nullptr, nullptr);
        return;
    }
    if (ifconfig(ifname, IFUP, addr, mask) < 0)
        vx_logerror("wan", "%s: cannot set address %s/%s: %s", ifname, addr, mask, std::strerror(errno));
}

// The MAC text of step 12 (see start_wan).
std::string choose_mac(const std::string &proto, const char *device, const char *wclient) {
    const char *clone = nvram_safe_get("def_hwaddr");
    if (nvram_matchi("mac_clone_enable", 1) && *clone && std::strcmp(clone, "00:00:00:00:00:00"))
        return clone;
    if (*wclient && (!std::strcmp(wclient, device) || is_ppp_port_type(proto))) {
        if (nvram_matchi("port_swap", 1)) {
            const char *et1 = nvram_safe_get("et1macaddr");
            return *et1 ? mac_add(et1, 2) : mac_add(nvram_safe_get("et0macaddr"), 3);
        }
        if (getRouterBrand() == BOARD_PCI_MAC) return nvram_safe_get("pci/1/1/macaddr");
        return mac_add(getSystemMac().c_str(), 2);
    }
    char mac[18];
    compute_wan_mac(mac);
    return mac;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Step 14: the stored MTU, clamped for the type and written back.
int clamp_wan_mtu(const std::string &proto) {
    int mtu = nvram_geti("wan_mtu");
    bool enabled = nvram_matchi("mtu_enable", 1);
    if (is(proto, "pppoe") || is(proto, "pppoe_dual")) {
        if (!enabled) {
            nvram_seti("mtu_enable", 1);
            mtu = 1492;
        } else {
            mtu = clamp(mtu, 576, 1492);
        }
    } else if (is(proto, "pptp") || is(proto, "l2tp")) {
        mtu = clamp(mtu, 1200, 1460);
    } else if (!enabled) {
        mtu = 1500;
    } else if (mtu < 576) {
        mtu = 576;
    }
    nvram_seti("wan_mtu", mtu);
    return mtu;
}

void store_hwaddr(const char *ifname) {
    std::string mac = get_hwaddr(ifname);
    if (!mac.empty()) nvram_set("wan_hwaddr", mac.c_str());
}

// The port gets its address by DHCP; the PPP link follows from the event.
void port_by_dhcp(const char *port) {
    nvram_set("wan_get_dns", "");
    start_dhcpc(port, nullptr, nullptr);
}

void branch_pppoe_dual(int status, const char *port) {
    set_tvnicfrom();
    if (nvram_matchi("pptp_use_dhcp", 1)) {
        port_by_dhcp(port);
        return;
    }
    const char *sta = getSTA();
    std::string iface = sta && *sta ? sta : nvram_safe_get("wan_iface");
    if (!valid_ifname(iface.c_str())) {
        vx_logerror("wan", "wan_iface \"%s\" is not an interface name: static port not configured",
                    loggable(iface.c_str()).c_str());
        return;
    }
    bring_up_with_address(iface.c_str(), nvram_safe_get("wan_ipaddr_static"), nvram_safe_get("wan_netmask_static"));
    dns_to_resolv();
    const char *gw = nvram_safe_get("pptp_wan_gateway_static");
    if (valid_ipv4(gw)) {
        for (const std::string &dns : get_dns_list(DNS_LIST_IPV4))
            route_add(iface.c_str(), 0, dns.c_str(), gw, "255.255.255.255");
        route_del(iface.c_str(), 0, "0.0.0.0", gw, "0.0.0.0");
    } else {
        vx_logerror("wan", "pptp_wan_gateway_static \"%s\" is not an address: no server routes", loggable(gw).c_str());
    }
    start_firewall();
    start_pppoe_dual(status);
}

void branch_l2tp(int status, const char *port) {
    set_tvnicfrom();
    if (nvram_matchi("l2tp_use_dhcp", 1))
        port_by_dhcp(port);
    else
        start_l2tp(status);
}

struct raw_socket {
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ~raw_socket() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

void compute_wan_mac(char *text) {
    std::string mac = getSystemMac();
    if (getRouterBrand() != BOARD_PCI_MAC && !nvram_match("wan_proto", "disabled")) {
        mac = mac_add(mac.c_str(), 1);
        if (nvram_matchi("port_swap", 1)) {
            const char *et1 = nvram_safe_get("et1macaddr");
            if (*et1) mac = et1;
            mac = mac_add(mac.c_str(), 1);
        }
    }
    vx_snprintf(text, 18, "%s", mac.c_str());
}

void start_wan(int status) {
    wan_action_lock lock;
    if (!lock.held()) vx_logerror("wan", "another WAN action is still running: starting the WAN anyway");
    unlink(WAN_STOPPED);

    // 1. The WAN face and the type.
    char face[64] = "";  // room to see a name that is too long
    safe_get_wan_face(face, sizeof face);
    const std::string proto = nvram_safe_get("wan_proto");
    const char *wan_ifname = nvram_safe_get("wan_ifname");
    if (!is(proto, "disabled") && !valid_ifname(face)) {
        vx_logerror("wan", "WAN interface \"%s\" is not an interface name: WAN not started", loggable(face).c_str());
        return;
    }

    // 2. A wireless station WAN: wait for its interface.
    const char *sta_name = getSTA();
    std::string sta = sta_name ? sta_name : "";
    if (!sta.empty())
        for (int i = 0; i < 10 && !ifexists(sta.c_str()); ++i) sleep(1);

    // 3., 4., 5.
    rmmod("n_hdlc");
    if (std::strcmp(face, "wwan0") && valid_ifname(wan_ifname)) {
        set_allmulti(wan_ifname, true);
        set_promisc(wan_ifname, true);
    }
    start_firewall();

    // 6. Test mode runs everything as a boot start.
    if (nvram_matchi("wan_testmode", 1)) {
        std::fputs("[SERVICE WAN] testmode\n", stderr);
        status = 0;
    }

    // 7. The multicast proxy.
    if ((nvram_invmatchi("dtag_vlan8", 1) && nvram_matchi("dtag_bng", 1)) || nvram_matchi("wan_vdsl", 0)) stop_igmprt();

    // 8. The port.
    std::string port = !sta.empty() ? sta : wan_ifname;

    // 9. The raw socket is the gate: without it nothing more can be done.
    raw_socket sock;
    if (sock.fd < 0) {
        std::perror("socket");
        return;
    }

    // 10. The device, taken down.
    std::string device = is_ppp_port_type(proto) ? port : face;
    if (!valid_ifname(device.c_str())) {
        if (is(proto, "disabled")) {
            // Nothing to set up on the port; the completion still runs.
            vx_logerror("wan", "\"%s\" is not an interface name: no WAN port set up", loggable(device.c_str()).c_str());
            wan_done(face);
        } else {
            vx_logerror("wan", "WAN port \"%s\" is not an interface name: WAN not started",
                        loggable(device.c_str()).c_str());
        }
        return;
    }
    // The LAN's bridge (the face of a disabled WAN) is never taken down.
    const char *lan = nvram_safe_get("lan_ifname");
    bool lan_device = device == "br0" || device == lan;
    if (!lan_device) ifconfig(device.c_str(), 0, nullptr, nullptr);

    // 11. The wireless client interface.
    std::string wclient = sta;
    if (wclient.empty()) {
        const char *wet = getWET();
        wclient = wet ? wet : "";
    }

    // 12., 13. The MAC.
    std::string mac = choose_mac(proto, device.c_str(), wclient.c_str());
    if (!is(proto, "disabled")) {
        unsigned char bytes[6] = {};
        if (!ether_atoe(mac.c_str(), bytes)) std::memset(bytes, 0, sizeof bytes);
        static const unsigned char zero[6] = {};
        if (!std::memcmp(bytes, zero, 6)) {
            std::perror("Write WAN mac fail : \n");
        } else if (wclient.empty() && std::strcmp(face, "br0") && std::strcmp(face, "wwan0") && !lan_device) {
            ifconfig(device.c_str(), 0, nullptr, nullptr);
            if (set_hwaddr(device.c_str(), mac.c_str()) < 0)
                vx_logerror("wan", "%s: cannot set MAC %s: %s", device.c_str(), loggable(mac).c_str(), std::strerror(errno));
        }
    }

    // 14., 15. The MTU.
    // The stored MTU holds for every type without a PPP link, 1500 too (so
    // a WAN set lower once comes back to 1500); the PPP types keep the port's.
    int mtu = clamp_wan_mtu(proto);
    int device_mtu = std::atoi(getMTU(device.c_str()).c_str());
    if (!is_ppp_port_type(proto)) device_mtu = mtu;
    if (device_mtu > 0) set_mtu(device.c_str(), device_mtu);

    // 16. The queue length of the WAN face.
    if (valid_ifname(face)) {
        int qlen = std::atoi(getTXQ(face).c_str());
        if (qlen > 0) set_txqueuelen(face, qlen);
    }

    // 17. Disabled: done.
    if (is(proto, "disabled")) {
        store_hwaddr(device.c_str());
        wan_done(face);
        return;
    }

    // 18., 19., 20.
    ifconfig(device.c_str(), IFUP, nullptr, nullptr);
    if (nvram_match("wl0_mode", "infra")) {
        eval_va("wl", "infra", "0", nullptr);
        eval_va("wl", "ssid", nvram_safe_get("wl0_ssid"), nullptr);
    }
    set_host_domain_name();
    nvram_set("pppd_pppifname", "");

    // 21. The branch of the type.
    if (is(proto, "dhcp") || is(proto, "dhcp_auth") || is(proto, "heartbeat")) {
        start_dhcpc(face, nullptr, nullptr);
    } else if (is(proto, "pppoe")) {
        start_wan_pppoe(status, port.c_str());
    } else if (is(proto, "pppoe_dual")) {
        branch_pppoe_dual(status, port.c_str());
    } else if (is(proto, "pptp")) {
        start_wan_pptp(status, port.c_str());
    } else if (is(proto, "l2tp")) {
        branch_l2tp(status, port.c_str());
    } else {
        // "static" and every other type.
        bring_up_with_address(face, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
        wan_done(face);
        log_eval_va("gratarp", face, nullptr);
    }

    // 22. Common tail.
    store_hwaddr(!std::strncmp(face, "ppp", 3) ? wan_ifname : face);
    if (is(proto, "l2tp")) {
        char now[64] = "";
        safe_get_wan_face(now, sizeof now);
        del_default_routes(now);
    }
    if (isbridge("br0")) br_set_stp_state("br0", getBridgeSTP("br0"));
}

void start_wan_boot(void) { start_wan(0); }

void start_wan_redial(void) { start_wan(1); }

void start_wan_service(void) {
    stop_process_monitor();
    stop_ddns();
    start_process_monitor();
    start_ddns();
}
