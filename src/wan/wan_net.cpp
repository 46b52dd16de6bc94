// Kernel calls of the WAN that the shared network layer does not offer: the
// all-multicast flag and the IPv6 address and route steps, through ioctl and
// rtnetlink directly.

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/netif.h"
#include "platform/rtnl.h"
#include "wan/wan_routines.h"

namespace {

// Closes the socket on whichever return path set_allmulti takes. A negative descriptor, as a
// failed socket call leaves, is not passed to close.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

// Returns 0 for failure, since kernel interface indexes start at 1. Callers turn that into -1, and
// errno tells them why: EINVAL for a malformed name, ENODEV for a well-formed one with no
// interface behind it.
unsigned index_of(const char *ifname) {
    if (!valid_ifname(ifname)) {
        errno = EINVAL;
        return 0;
    }
    unsigned idx = ifindex(ifname);
    if (!idx) errno = ENODEV;
    return idx;
}

}  // namespace

int set_allmulti(const char *ifname, bool on) {
    if (!valid_ifname(ifname)) {
        errno = EINVAL;
        return -1;
    }
    // The socket carries no traffic; interface ioctls just need some descriptor to go through.
    fd_guard s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return -1;
    ifreq ifr{};
    // The zeroed ifr and the limit of IFNAMSIZ - 1 keep the name terminated.
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    // SIOCSIFFLAGS writes the whole flag word, so the current flags are read first. Without this
    // step, changing one bit would also clear others such as IFF_UP.
    if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) < 0) return -1;
    if (on)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_ALLMULTI);
    else
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_ALLMULTI);
    return ioctl(s.fd, SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0;
}

int addr6_flush_global(const char *ifname) {
    unsigned idx = index_of(ifname);
    if (!idx) return -1;
    // Dump the IPv6 addresses, then delete the global ones of this interface.
    nl_msg m;
    auto *req = static_cast<ifaddrmsg *>(nl_init(m, RTM_GETADDR, 0, sizeof(ifaddrmsg)));
    req->ifa_family = AF_INET6;
    struct found {
        in6_addr addr;
        unsigned char plen;
    };
    std::vector<found> doomed;
    int dumped = nl_dump(m, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
        // Addresses of other interfaces turn up in the dump and are passed over here. The scope
        // test leaves link-local addresses (fe80::) in place, which IPv6 on the link still needs.
        if (ifa->ifa_index != idx || ifa->ifa_scope != RT_SCOPE_UNIVERSE) return;
        int len = static_cast<int>(IFA_PAYLOAD(h));
        for (auto *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            // The payload size is checked before the copy, so an attribute of another length never
            // fills the 16-byte address.
            if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) == sizeof(in6_addr)) {
                found f{};
                std::memcpy(&f.addr, RTA_DATA(rta), sizeof f.addr);
                // The prefix length is kept with the address because the kernel matches both on
                // deletion.
                f.plen = ifa->ifa_prefixlen;
                doomed.push_back(f);
            }
        }
    });
    if (dumped < 0) return -1;
    int result = 0;
    for (const found &f : doomed) {
        nl_msg d;
        auto *ifa = static_cast<ifaddrmsg *>(nl_init(d, RTM_DELADDR, 0, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_INET6;
        ifa->ifa_prefixlen = f.plen;
        ifa->ifa_index = idx;
        nl_attr(d, IFA_LOCAL, &f.addr, sizeof f.addr);
        nl_attr(d, IFA_ADDRESS, &f.addr, sizeof f.addr);
        // One failed deletion does not stop the rest; it only makes the final result -1. With
        // nothing to delete the result stays 0.
        if (nl_talk(d) < 0) result = -1;
    }
    return result;
}

int addr6_add(const char *ifname, const char *addr, int prefixlen) {
    unsigned idx = index_of(ifname);
    if (!idx) return -1;
    in6_addr a;
    // inet_pton takes a bare address, so "2001:db8::1/64" is refused and the length must come in
    // prefixlen. The range is checked before the cast to unsigned char below, where 256 would
    // become 0.
    if (!addr || inet_pton(AF_INET6, addr, &a) != 1 || prefixlen < 0 || prefixlen > 128) {
        errno = EINVAL;
        return -1;
    }
    nl_msg m;
    // With these two flags, adding an address the interface already has updates it instead of
    // failing with EEXIST.
    auto *ifa = static_cast<ifaddrmsg *>(nl_init(m, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET6;
    ifa->ifa_prefixlen = static_cast<unsigned char>(prefixlen);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = idx;
    nl_attr(m, IFA_LOCAL, &a, sizeof a);
    nl_attr(m, IFA_ADDRESS, &a, sizeof a);
    return nl_talk(m);
}

int route6_add_default(const char *ifname, int metric) {
    unsigned idx = index_of(ifname);
    if (!idx) return -1;
    nl_msg m;
    nl_init(m, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, sizeof(rtmsg));
    auto *rt = static_cast<rtmsg *>(NLMSG_DATA(m.hdr()));
    rt->rtm_family = AF_INET6;
    // A destination length of 0 with no RTA_DST attribute means ::/0. No gateway is given either,
    // so the route names only the outgoing interface.
    rt->rtm_dst_len = 0;
    rt->rtm_table = RT_TABLE_MAIN;
    rt->rtm_protocol = RTPROT_BOOT;
    rt->rtm_scope = RT_SCOPE_UNIVERSE;
    rt->rtm_type = RTN_UNICAST;
    unsigned oif = idx;
    unsigned prio = static_cast<unsigned>(metric);
    nl_attr(m, RTA_OIF, &oif, sizeof oif);
    nl_attr(m, RTA_PRIORITY, &prio, sizeof prio);
    return nl_talk(m);
}
