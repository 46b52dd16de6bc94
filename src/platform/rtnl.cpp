// Requests to the kernel's routing netlink: one socket per request, the
// answer (or the dump) read back before it is closed.

#include "platform/rtnl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Sets errno and gives -1 in one step, so each error path can return it directly.
int fail(int err) {
    errno = err;
    return -1;
}
}  // namespace

// Zeroing the whole buffer also clears the padding that nl_attr later skips over. The returned
// pointer leads into m.buf, so the caller fills in the fixed header there, and m must outlive its
// use. Calling this again on the same m discards the earlier request.
void *nl_init(nl_msg &m, int type, int flags, std::size_t payload) {
    std::memset(m.buf, 0, sizeof m.buf);
    m.overflow = false;
    nlmsghdr *h = m.hdr();
    h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload));
    h->nlmsg_type = static_cast<std::uint16_t>(type);
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    return NLMSG_DATA(h);
}

// Appends at the aligned end of the message. rta_len holds the unpadded size while nlmsg_len
// advances by the padded one: "eth0" with its NUL is 5 bytes, giving rta_len 9 and 12 bytes used.
// When it does not fit, the message stays as it was but overflow is set, so a caller may ignore
// the result and let the send fail with EINVAL.
bool nl_attr(nl_msg &m, int type, const void *data, std::size_t len) {
    nlmsghdr *h = m.hdr();
    std::size_t at = NLMSG_ALIGN(h->nlmsg_len);
    std::size_t alen = RTA_LENGTH(len);
    if (at + RTA_ALIGN(alen) > sizeof m.buf) {
        m.overflow = true;
        return false;
    }
    auto *rta = reinterpret_cast<rtattr *>(m.buf + at);
    rta->rta_type = static_cast<unsigned short>(type);
    rta->rta_len = static_cast<unsigned short>(alen);
    if (len) std::memcpy(RTA_DATA(rta), data, len);
    h->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(alen));
    return true;
}

bool nl_attr_u32(nl_msg &m, int type, std::uint32_t v) { return nl_attr(m, type, &v, sizeof v); }
bool nl_attr_str(nl_msg &m, int type, const std::string &s) { return nl_attr(m, type, s.c_str(), s.size() + 1); }

// The position is taken before nl_attr moves the end of the message. Attributes added from here
// until nl_nest_end become the content of the nest.
rtattr *nl_nest_begin(nl_msg &m, int type) {
    nlmsghdr *h = m.hdr();
    auto *rta = reinterpret_cast<rtattr *>(m.buf + NLMSG_ALIGN(h->nlmsg_len));
    if (!nl_attr(m, type, nullptr, 0)) return nullptr;
    return rta;
}

// The length runs from the nest's header to the current end of the message: one u32 inside gives 4
// + 8 = 12. Inner nests must be closed before outer ones. A null nest, from a begin that did not
// fit, is ignored.
void nl_nest_end(nl_msg &m, rtattr *nest) {
    if (!nest) return;
    nest->rta_len = static_cast<unsigned short>(m.buf + m.hdr()->nlmsg_len - reinterpret_cast<unsigned char *>(nest));
}

static int nl_open(int protocol) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (s < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        int err = errno;
        close(s);
        return fail(err);
    }
    return s;
}

// Only a send of the full message length counts as success; a signal that interrupts it leads to
// another try.
static bool nl_send(int s, nl_msg &m, std::uint32_t seq) {
    m.hdr()->nlmsg_seq = seq;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t n = sendto(s, m.buf, m.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(m.hdr()->nlmsg_len);
    }
}

// Walks the replies to request seq: each message other than DONE/ERROR goes to
// cb. Ends at the acknowledgement (a request) or DONE (a dump).
static int nl_recv(int s, std::uint32_t seq, const std::function<void(const nlmsghdr *)> &cb) {
    // One buffer per thread, overwritten by the next recv: cb must copy what it wants to keep and
    // must not start another request on the same thread.
    alignas(NLMSG_ALIGNTO) static thread_local unsigned char rbuf[65536];
    for (;;) {
        ssize_t n = recv(s, rbuf, sizeof rbuf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return fail(EIO);
        int len = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(rbuf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            // Messages that do not carry this request's number are passed over.
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                // The kernel acknowledges with an error message whose code is 0; a failure carries
                // a negative errno, so -17 becomes errno 17.
                if (e->error == 0) return 0;
                return fail(-e->error);
            }
            if (cb) cb(h);
        }
    }
}

int nl_talk_on(int protocol, nl_msg &m, const std::function<void(const nlmsghdr *)> &cb) {
    if (m.overflow) return fail(EINVAL);
    int s = nl_open(protocol);
    if (s < 0) return -1;
    m.hdr()->nlmsg_flags |= NLM_F_ACK;
    static std::uint32_t seq = 1;
    // The low 16 bits of the process id fill the upper half of the number and the counter is added
    // below: process 1000 starts with 2 + 65536000 = 65536002.
    std::uint32_t my = ++seq + static_cast<std::uint32_t>(getpid()) * 65536u;
    int rc = -1;
    if (nl_send(s, m, my))
        rc = nl_recv(s, my, cb);
    // close may change errno, so the cause of a failure is kept across it.
    int err = errno;
    close(s);
    errno = err;
    return rc;
}

int nl_dump_on(int protocol, nl_msg &m, const std::function<void(const nlmsghdr *)> &cb) {
    if (m.overflow) return fail(EINVAL);
    int s = nl_open(protocol);
    if (s < 0) return -1;
    m.hdr()->nlmsg_flags |= NLM_F_DUMP;
    std::uint32_t my = 77u + static_cast<std::uint32_t>(getpid()) * 65536u;
    int rc = -1;
    if (nl_send(s, m, my)) rc = nl_recv(s, my, cb);
    int err = errno;
    close(s);
    errno = err;
    return rc;
}

int nl_talk(nl_msg &m) { return nl_talk_on(NETLINK_ROUTE, m, nullptr); }

int nl_dump(nl_msg &m, const std::function<void(const nlmsghdr *)> &cb) { return nl_dump_on(NETLINK_ROUTE, m, cb); }

// tb needs room for max + 1 pointers, and they point into data, which must outlive them.
void nl_parse_attrs(const nlattr **tb, int max, const void *data, std::size_t len) {
    for (int i = 0; i <= max; ++i) tb[i] = nullptr;
    const auto *p = static_cast<const unsigned char *>(data);
    while (len >= NLA_HDRLEN) {
        const auto *a = reinterpret_cast<const nlattr *>(p);
        if (a->nla_len < NLA_HDRLEN || a->nla_len > len) break;
        // The mask strips the nested and byte-order flag bits, so a flagged attribute is still
        // found under its plain type.
        int type = a->nla_type & NLA_TYPE_MASK;
        if (type <= max) tb[type] = a;
        std::size_t step = NLA_ALIGN(a->nla_len);
        // The last attribute may come without its padding: with 5 bytes left and a length of 5,
        // step is 8, and subtracting it would wrap the unsigned len.
        if (step >= len) break;
        p += step, len -= step;
    }
}
