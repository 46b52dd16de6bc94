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
#include "wan/wan_routines.h"

namespace {

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

// One netlink message under construction.
struct nl_msg {
    alignas(nlmsghdr) char buf[512];
    nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(buf); }
};

void nl_init(nl_msg &m, int type, int flags, std::size_t body) {
    std::memset(m.buf, 0, sizeof m.buf);
    m.hdr()->nlmsg_len = NLMSG_LENGTH(body);
    m.hdr()->nlmsg_type = static_cast<unsigned short>(type);
    m.hdr()->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
}

bool nl_attr(nl_msg &m, int type, const void *data, std::size_t len) {
    std::size_t at = NLMSG_ALIGN(m.hdr()->nlmsg_len);
    std::size_t need = RTA_LENGTH(len);
    if (at + RTA_ALIGN(need) > sizeof m.buf) return false;
    auto *rta = reinterpret_cast<rtattr *>(m.buf + at);
    rta->rta_type = static_cast<unsigned short>(type);
    rta->rta_len = static_cast<unsigned short>(need);
    std::memcpy(RTA_DATA(rta), data, len);
    m.hdr()->nlmsg_len = static_cast<unsigned>(at + RTA_ALIGN(need));
    return true;
}

int nl_socket() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and waits for its acknowledgement: 0, or -1 with errno.
int nl_talk(nl_msg &m) {
    fd_guard s{nl_socket()};
    if (s.fd < 0) return -1;
    if (send(s.fd, m.buf, m.hdr()->nlmsg_len, 0) < 0) return -1;
    char reply[4096];
    for (;;) {
        ssize_t n = recv(s.fd, reply, sizeof reply, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (auto *h = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto *e = static_cast<nlmsgerr *>(NLMSG_DATA(h));
                if (e->error == 0) return 0;
                errno = -e->error;
                return -1;
            }
        }
    }
}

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
    fd_guard s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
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
    fd_guard s{nl_socket()};
    if (s.fd < 0) return -1;
    nl_msg m;
    nl_init(m, RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
    m.hdr()->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto *req = static_cast<ifaddrmsg *>(NLMSG_DATA(m.hdr()));
    req->ifa_family = AF_INET6;
    if (send(s.fd, m.buf, m.hdr()->nlmsg_len, 0) < 0) return -1;

    struct found {
        in6_addr addr;
        unsigned char plen;
    };
    std::vector<found> doomed;
    std::vector<char> reply(16384);
    bool done = false;
    while (!done) {
        ssize_t n = recv(s.fd, reply.data(), reply.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (auto *h = reinterpret_cast<nlmsghdr *>(reply.data()); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWADDR) continue;
            auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
            if (ifa->ifa_index != idx || ifa->ifa_scope != RT_SCOPE_UNIVERSE) continue;
            int len = static_cast<int>(IFA_PAYLOAD(h));
            for (auto *rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
                if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) == sizeof(in6_addr)) {
                    found f{};
                    std::memcpy(&f.addr, RTA_DATA(rta), sizeof f.addr);
                    f.plen = ifa->ifa_prefixlen;
                    doomed.push_back(f);
                }
            }
        }
    }
    int result = 0;
    for (const found &f : doomed) {
        nl_msg d;
        nl_init(d, RTM_DELADDR, 0, sizeof(ifaddrmsg));
        auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(d.hdr()));
        ifa->ifa_family = AF_INET6;
        ifa->ifa_prefixlen = f.plen;
        ifa->ifa_index = idx;
        nl_attr(d, IFA_LOCAL, &f.addr, sizeof f.addr);
        nl_attr(d, IFA_ADDRESS, &f.addr, sizeof f.addr);
        if (nl_talk(d) < 0) result = -1;
    }
    return result;
}

int addr6_add(const char *ifname, const char *addr, int prefixlen) {
    unsigned idx = index_of(ifname);
    if (!idx) return -1;
    in6_addr a;
    if (!addr || inet_pton(AF_INET6, addr, &a) != 1 || prefixlen < 0 || prefixlen > 128) {
        errno = EINVAL;
        return -1;
    }
    nl_msg m;
    nl_init(m, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, sizeof(ifaddrmsg));
    auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(m.hdr()));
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
