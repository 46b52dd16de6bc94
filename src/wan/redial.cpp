// Keeping a dial-up style WAN connected (the redial watcher, a dial now),
// the WAN address for other daemons, and the owner's WAN-up scripts.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/ppp_files.h"
#include "wan/wan.h"
#include "wan/wan_routines.h"

namespace {

constexpr const char *REDIAL_LINK = "/tmp/ppp/redial";
constexpr const char *REDIAL_WATCHER = "/sbin/redial";
// The watcher puts itself in the background; one that does not is given this
// long before the WAN start goes on without it.
constexpr int REDIAL_START_LIMIT_S = 5;

// The interface's first global IPv6 address, "" when it has none.
std::string global_ipv6(const char *ifname) {
    std::string out;
    struct ifaddrs *list = nullptr;
    if (!ifname || getifaddrs(&list) < 0) return out;
    for (struct ifaddrs *a = list; a && out.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || std::strcmp(a->ifa_name, ifname)) continue;
        const in6_addr &addr = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&addr) || IN6_IS_ADDR_LOOPBACK(&addr) || IN6_IS_ADDR_MULTICAST(&addr)) continue;
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &addr, text, sizeof text)) out = text;
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

void start_redial(void) {
    if (pidof("redial") > 0) stop_redial();
    if (!ppp_dir_ready()) return;
    link_hook(REDIAL_LINK, REDIAL_WATCHER);
    const char *period = nvram_safe_get("ppp_redialperiod");
    std::string seconds = *period && std::strspn(period, "0123456789") == std::strlen(period) ? period : "30";
    // The link is in a directory only root may write.
    const char *argv[] = {REDIAL_LINK, seconds.c_str(), nullptr};
    int rc = _evalpid(argv, EVAL_INHERIT, REDIAL_START_LIMIT_S, nullptr);
    vx_logstart("ppp_redial", rc);
}

void stop_redial(void) { stop_daemon("redial", "ppp redial daemon"); }

void start_force_to_dial(void) {
    std::string gw = nvram_safe_get("wan_gateway");
    if (gw.size() > 51) gw.resize(51);
    const char *proto = nvram_safe_get("wan_proto");
    // A PPTP demand link waits on its own placeholder peer, not the port's gateway.
    if (!std::strcmp(proto, "pptp")) {
        char face[32] = "";
        safe_get_wan_face(face, sizeof face);
        std::string peer = valid_ifname(face) ? get_ipv4dstaddr(face) : "";
        if (!peer.empty()) gw = peer;
    }
    sleep(1);
    if (!std::strcmp(proto, "l2tp")) {
        l2tp_control_connect(nvram_safe_get("l2tp_server_name"));
    } else if (!std::strcmp(proto, "heartbeat")) {
        start_heartbeat_boot();
    } else if (valid_ipv4(gw.c_str())) {
        const char *argv[] = {"ping", "-c", "1", gw.c_str(), nullptr};
        _evalpid(argv, EVAL_SILENT, 3, nullptr);
    } else {
        vx_logerror("ppp", "wan_gateway \"%s\" is not an address: nothing to dial towards", loggable(gw).c_str());
    }
}

void stop_force_to_dial(void) {}

int checkwanip_main(int, char *[]) {
    if (!check_wan_link(0)) return -1;
    const char *proto = nvram_safe_get("wan_proto");
    std::string addr;
    if (!std::strcmp(proto, "pptp"))
        addr = nvram_safe_get("pptp_get_ip");
    else if (!std::strcmp(proto, "l2tp"))
        addr = nvram_safe_get("l2tp_get_ip");
    else if (!std::strcmp(proto, "disabled"))
        return -1;
    else
        addr = nvram_safe_get("wan_ipaddr");

    const char *provider = std::getenv("INADYN_PROVIDER");
    if (provider && std::strstr(provider, "ipv6")) {
        char face[32] = "";
        safe_get_wan_face(face, sizeof face);
        const char *typ = nvram_safe_get("ipv6_typ");
        std::string v6;
        if (!std::strcmp(typ, "ipv6native") || !std::strcmp(typ, "ipv6pd")) {
            v6 = global_ipv6(face);
        } else if (!std::strcmp(typ, "ipv6in4")) {
            v6 = global_ipv6("ip6tun");
            if (v6.empty()) v6 = global_ipv6(face);
        }
        if (!v6.empty()) addr = v6;
    }
    if (addr.empty() || addr == "0.0.0.0") return -1;
    std::printf("%s\n", addr.c_str());
    return 0;
}

void start_wanup(void) { run_config_scripts(".wanup"); }
