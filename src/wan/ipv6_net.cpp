// IPv6 kernel calls of the WAN: the interface's global address, and the
// 6in4 tunnel (a sit interface, its addresses and its route) with its
// teardown, through rtnetlink.

#include <arpa/inet.h>
#include <linux/if_tunnel.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netlink_vlan.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/rtnl.h"
#include "platform/shutils.h"
#include "wan/ipv6_daemons.h"
#include "wan/wan_routines.h"

namespace {

// Builds rtnetlink requests for the WAN's IPv6 side: it reads an interface's global address, and
// makes and removes the 6in4 tunnel with its addresses and route. start_ipv6_tunnel first calls
// stop_ipv6_tunnel, because sit_add refuses a name that already exists, then adds the link, brings
// it up, addresses it and the LAN, and last routes through it. Only a failed sit_add ends the
// start; later failures go through step, which logs errno and lets the rest run. The stored
// ipv6_typ decides what a stop removes.
constexpr const char *TUNNEL = "ip6tun";

int sit_add(const char *name, const char *local, const char *remote, int ttl) {
    in_addr l{}, r{};
    // An empty or malformed endpoint ends here with EINVAL, before any request is built, so the
    // caller can report errno as for a kernel refusal.
    if (!valid_ifname(name) || inet_pton(AF_INET, local, &l) != 1 || inet_pton(AF_INET, remote, &r) != 1) {
        errno = EINVAL;
        return -1;
    }
    nl_msg m;
    // NLM_F_EXCL makes the kernel refuse an existing name instead of changing that link.
    nl_init(m, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, sizeof(ifinfomsg));
    nl_attr_str(m, IFLA_IFNAME, name);
    rtattr *info = nl_nest_begin(m, IFLA_LINKINFO);
    nl_attr_str(m, IFLA_INFO_KIND, "sit");
    rtattr *data = nl_nest_begin(m, IFLA_INFO_DATA);
    // inet_pton has already put both addresses in network order, which is how the kernel wants
    // them, so they are passed as raw bytes.
    nl_attr(m, IFLA_IPTUN_LOCAL, &l.s_addr, 4);
    nl_attr(m, IFLA_IPTUN_REMOTE, &r.s_addr, 4);
    nl_attr_val<unsigned char>(m, IFLA_IPTUN_TTL, static_cast<unsigned char>(ttl));
    // The nests close from the inside out; each end fixes the length of its attribute, and the
    // outer one has to include the inner.
    nl_nest_end(m, data);
    nl_nest_end(m, info);
    return nl_talk(m);
}

int route6_add_dev(const char *dst, int len, const char *ifname) {
    in6_addr d;
    // An index of 0 stands for no such interface and is refused with EINVAL.
    unsigned idx = valid_ifname(ifname) ? ifindex(ifname) : 0;
    if (!idx || inet_pton(AF_INET6, dst, &d) != 1) {
        errno = EINVAL;
        return -1;
    }
    nl_msg m;
    // NLM_F_REPLACE lets a repeated start overwrite a route that is still there instead of failing
    // on it.
    auto *rt = static_cast<rtmsg *>(nl_init(m, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, sizeof(rtmsg)));
    rt->rtm_family = AF_INET6;
    rt->rtm_dst_len = static_cast<unsigned char>(len);
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_BOOT;
    rt->rtm_scope = RT_SCOPE_UNIVERSE;
    rt->rtm_type = RTN_UNICAST;
    nl_attr(m, RTA_DST, &d, sizeof d);
    // The route names an output interface and no gateway, which suits a point-to-point tunnel.
    nl_attr_u32(m, RTA_OIF, idx);
    return nl_talk(m);
}

// Only a sit tunnel goes ("ip tunnel del" removes nothing else): never the
// WAN port or a VLAN of the same name.
bool is_sit(const char *name) {
    if (!name || !valid_ifname(name) || !link_exists(name)) return false;
    auto type = read_file(strprintf("/sys/class/net/%s/type", name).c_str());
    return type && std::atoi(type->c_str()) == 776;  // ARPHRD_SIT
}

// rc has to come straight from the call being reported: errno is read here, and another call in
// between could change it.
void step(const char *what, int rc) {
    if (rc < 0) vx_logerror("ipv6", "%s: %s", what, std::strerror(errno));
}

}  // namespace

std::string ipv6_global_address(const char *ifname) {
    unsigned idx = valid_ifname(ifname) ? ifindex(ifname) : 0;
    if (!idx) return "";
    nl_msg m;
    auto *req = static_cast<ifaddrmsg *>(nl_init(m, RTM_GETADDR, 0, sizeof(ifaddrmsg)));
    req->ifa_family = AF_INET6;
    std::string found;
    // The kernel's answer covers more than this interface, so each message is filtered by index
    // and by global scope, which drops link-local addresses. The callback cannot end the dump
    // early; once found is set it ignores the remaining messages, and so the first match wins.
    nl_dump(m, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWADDR || !found.empty()) return;
        auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
        if (ifa->ifa_index != idx || ifa->ifa_scope != RT_SCOPE_UNIVERSE) return;
        int len = static_cast<int>(IFA_PAYLOAD(h));
        for (auto *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
            if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) == sizeof(in6_addr)) {
                char text[INET6_ADDRSTRLEN];
                if (inet_ntop(AF_INET6, RTA_DATA(rta), text, sizeof text)) found = text;
            }
    });
    return found;
}

void stop_ipv6_tunnel(const char *wan_face) {
    const char *typ = nvram_safe_get("ipv6_typ");
    bool six = !std::strcmp(typ, "ipv6rd") || !std::strcmp(typ, "ipv6to4");
    // In these two modes the WAN face is itself the sit link; in ipv6in4 mode it is a separate
    // link with a fixed name. is_sit guards both deletes.
    if (six && is_sit(wan_face)) step("tunnel delete", link_delete(wan_face));
    if (!std::strcmp(typ, "ipv6in4") && is_sit(TUNNEL)) step("tunnel delete", link_delete(TUNNEL));
    const char *lan = nvram_safe_get("lan_ifname");
    // Takes away the LAN's global addresses, which in these modes belong to the tunnel's prefix.
    if (six && valid_ifname(lan)) step("LAN address flush", addr6_flush_global(lan));
}

void start_ipv6_tunnel(const char *wan_face) {
    // The 20 bytes are the outer IPv4 header: a WAN MTU of 1500 leaves 1480 inside the tunnel.
    int mtu = !nvram_empty("ipv6_mtu") ? nvram_geti("ipv6_mtu") : nvram_default_geti("wan_mtu", 1500) - 20;
    stop_ipv6_tunnel(wan_face);
    const char *local = get_wan_ipaddr();
    const char *remote = nvram_safe_get("ipv6_tun_end_ipv4");
    if (sit_add(TUNNEL, local, remote, 64) < 0) {
        vx_logerror("ipv6", "cannot add the tunnel %s from \"%s\" to \"%s\": %s", TUNNEL, loggable(local).c_str(),
                    loggable(remote).c_str(), std::strerror(errno));
        return;
    }
    step("tunnel MTU", set_mtu(TUNNEL, mtu));
    step("tunnel up", ifconfig(TUNNEL, IFUP, nullptr, nullptr));
    const char *addr = nvram_safe_get("ipv6_tun_client_addr");
    int plen = ipv6_prefix_length(nvram_safe_get("ipv6_tun_client_addr_pref"));
    // An empty (0) or refused (-1) length falls back to 64.
    if (*addr) step("tunnel address", addr6_add(TUNNEL, addr, plen > 0 ? plen : 64));
    // The LAN takes prefix::1, not the prefix's anycast address.
    const char *prefix = nvram_safe_get("ipv6_prefix");
    in6_addr p;
    const char *lan = nvram_safe_get("lan_ifname");
    if (*prefix && inet_pton(AF_INET6, prefix, &p) == 1 && valid_ifname(lan)) {
        // Overwrites the last 16 bits with 1, so a stored prefix ending in "::" gives the address
        // "::1" under it. The bits above stay as stored.
        p.s6_addr[14] = 0;
        p.s6_addr[15] = 1;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &p, text, sizeof text);
        int len = ipv6_prefix_length(nvram_safe_get("ipv6_pf_len"));
        step("LAN address", addr6_add(lan, text, len > 0 ? len : 64));
    }
    // 2000::/3 fixes just the top three bits to 001, the range of global unicast addresses, so
    // link-local and multicast traffic does not enter the tunnel.
    step("tunnel route", route6_add_dev("2000::", 3, TUNNEL));
}
