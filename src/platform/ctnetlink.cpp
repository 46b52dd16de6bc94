// The flush request of ctnetlink: an IPCTNL_MSG_CT_DELETE message without
// attributes deletes every entry of the family it names.

#include "platform/ctnetlink.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Sends one delete request and reads replies until the acknowledgement carrying seq arrives; a
// failed send or receive, or an error from the kernel, gives -1 with errno set.
int flush_family(int fd, unsigned char family, unsigned seq) {
    struct {
        nlmsghdr nh;
        nfgenmsg nf;
    } req{};
    req.nh.nlmsg_len = sizeof req;
    // The subsystem sits in the high byte and the message in the low one: 1 and 2 give 0x0102.
    req.nh.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
    // Without NLM_F_ACK a successful delete would send no reply, and the loop below would wait
    // until the receive timeout.
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.nh.nlmsg_seq = seq;
    req.nf.nfgen_family = family;
    req.nf.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) return -1;
    char buf[512];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        auto *h = reinterpret_cast<nlmsghdr *>(buf);
        // NLMSG_NEXT also lowers n, which ends the walk at the end of the datagram.
        for (; NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            // Skips a late acknowledgement of the IPv4 request while the IPv6 one is awaited.
            if (h->nlmsg_seq != seq || h->nlmsg_type != NLMSG_ERROR) continue;
            // The kernel sends a negated errno, so -2 becomes ENOENT, which counts as success.
            int err = -reinterpret_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
            if (err == 0 || err == ENOENT) return 0;
            errno = err;
            return -1;
        }
    }
}

}  // namespace

int conntrack_flush(void) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    // Bounds each recv to two seconds; on expiry it fails with EAGAIN.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc = flush_family(fd, AF_INET, 1);
    // Keeps the IPv4 error, since the IPv6 flush still runs and may overwrite errno, as may close.
    int saved = errno;
    // A kernel without IPv6 connection tracking has nothing to flush there.
    if (flush_family(fd, AF_INET6, 2) != 0 && rc == 0 && errno != EAFNOSUPPORT && errno != EOPNOTSUPP) saved = errno, rc = -1;
    close(fd);
    errno = saved;
    return rc;
}
