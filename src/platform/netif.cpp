// Network interfaces, bridges, addresses, routes and rules through the kernel.
//
// Interface flags, MTU, queue length and hardware addresses go through ioctl
// on a datagram socket, bridges through the bridge ioctls and sysfs
// (/sys/class/net/<bridge>/bridge/*, /sys/class/net/<port>/brport/*),
// addresses, routes and rules through a small rtnetlink client below: one
// request, one acknowledgement, or one dump.

#include "platform/netif.h"

#include "platform/rtnl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <functional>

namespace {

// ---- small helpers ------------------------------------------------------------

int fail(int err) {
    // Lets a caller set the error and leave in one statement, as in return fail(EINVAL), so
    // failures here look like those of a system call.
    errno = err;
    return -1;
}

// The cast to unsigned char matters because isalnum is undefined for a negative char, which a byte
// above 127 can be. A '/' does not pass, so a checked name stays one component when it is put into
// a sysfs path.
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Parses a dotted quad into network order.
bool parse_ipv4(const char *text, in_addr_t *out) {
    if (!text) return false;
    unsigned parts[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        unsigned v = 0;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            // Checked at each digit, so v stays small and a long run of digits cannot overflow it.
            if (++digits > 3 || v > 255) return false;
            ++p;
        }
        parts[i] = v;
        if (i < 3) {
            if (*p != '.') return false;
            ++p;
        }
    }
    if (*p) return false;
    std::uint32_t host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    *out = htonl(host);
    return true;
}

// Takes network order, as parse_ipv4 gives it. An empty string stands for a failed conversion.
std::string ntoa(in_addr_t a) {
    char buf[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = a;
    if (!inet_ntop(AF_INET, &in, buf, sizeof buf)) return {};
    return buf;
}

int prefix_of(in_addr_t mask_net) {
    std::uint32_t m = ntohl(mask_net);
    int len = 0;
    while (len < 32 && (m & (0x80000000u >> len))) ++len;
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    std::uint32_t expect = len == 0 ? 0 : (0xffffffffu << (32 - len));
    return m == expect ? len : -1;
}

// Network order, the inverse of prefix_of: 24 gives 255.255.255.0. Both ends return early, which
// also keeps the shift below between 1 and 31. Lengths outside 0 to 32 are clamped, so callers
// that must refuse them check first.
in_addr_t mask_of(int len) {
    if (len <= 0) return 0;
    if (len >= 32) return 0xffffffffu;
    return htonl(0xffffffffu << (32 - len));
}

// Parses a decimal number within [lo, hi].
bool parse_long(const char *text, long lo, long hi, long *out, int base = 10) {
    if (!text || !*text) return false;
    // strtol itself would skip leading blanks and take a '+'. A '-' is let through, and the lower
    // bound decides about negative numbers.
    if (std::isspace(static_cast<unsigned char>(*text)) || *text == '+') return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, base);
    if (errno || !end || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The first character must be a digit because strtoul accepts "-1" and wraps it to a huge value.
// With the default base 0 the prefix chooses the base: "0x10" is 16 and "010" is 8. Callers that
// want plain decimal pass 10.
bool parse_ulong(const char *text, unsigned long hi, unsigned long *out, int base = 0) {
    if (!text || !*text || !std::isdigit(static_cast<unsigned char>(*text))) return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, base);
    if (errno || !end || *end || v > hi) return false;
    *out = v;
    return true;
}

// ---- ioctl --------------------------------------------------------------------------

int ioctl_sock() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Copying at most IFNAMSIZ - 1 bytes over a zeroed structure keeps the name terminated. The
// zeroing also means that fields a caller does not set reach the kernel as zero.
bool fill_ifreq(ifreq &ifr, const char *ifname) {
    std::memset(&ifr, 0, sizeof ifr);
    if (!valid_ifname(ifname)) return false;
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    return true;
}

// Runs one interface ioctl; 0 or -1 with errno kept.
int if_ioctl(unsigned long req, ifreq &ifr) {
    // The socket is only a handle for the ioctl. It lives for one request, so no descriptor is
    // kept between calls.
    int s = ioctl_sock();
    if (s < 0) return -1;
    int rc = ioctl(s, req, &ifr);
    // close can change errno, so the ioctl's own value is saved and put back. set_hwaddr relies on
    // this when it looks for EBUSY.
    int err = errno;
    close(s);
    errno = err;
    return rc < 0 ? -1 : 0;
}

// Reads the current flags, changes the named bits and writes the result back, so other flags keep
// their state. A bit in both set and clear ends up cleared. When nothing would change, no write is
// made. The read and the write are two requests, not one atomic step.
int change_flags(const char *ifname, short set, short clear) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname)) return fail(EINVAL);
    if (if_ioctl(SIOCGIFFLAGS, ifr) < 0) return -1;
    short want = static_cast<short>((ifr.ifr_flags | set) & ~clear);
    if (want == ifr.ifr_flags) return 0;
    ifr.ifr_flags = want;
    return if_ioctl(SIOCSIFFLAGS, ifr);
}

// Shared by the address, mask and peer getters, which differ only in the ioctl number. An empty
// string covers a bad name, a missing interface and an interface without an address.
std::string get_in_addr(const char *ifname, unsigned long req) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname)) return {};
    ifr.ifr_addr.sa_family = AF_INET;
    if (if_ioctl(req, ifr) < 0) return {};
    sockaddr_in sin;
    // Copied instead of cast, because ifr_addr is a generic sockaddr and reading it through
    // another type would break the aliasing rules.
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    return ntoa(sin.sin_addr.s_addr);
}

int set_in_addr(const char *ifname, unsigned long req, in_addr_t a) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname)) return fail(EINVAL);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = a;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    return if_ioctl(req, ifr);
}

// ---- sysfs ----------------------------------------------------------------------------

std::string sysnet(const char *ifname, const char *rest) {
    return std::string("/sys/class/net/") + ifname + "/" + rest;
}

int write_sys(const std::string &path, long value) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The longest long takes 20 characters with its sign, so 24 bytes hold it with the newline and
    // the terminator.
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%ld\n", value);
    ssize_t w = write(fd, buf, static_cast<std::size_t>(n));
    int err = errno;
    close(fd);
    // A short write leaves no errno of its own, so it is reported as EIO. A failed write keeps the
    // error saved before close.
    if (w != n) return fail(w < 0 ? err : EIO);
    return 0;
}

bool path_exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Attributes of a message after its fixed header of hdrlen bytes.
void parse_attrs(const nlmsghdr *h, std::size_t hdrlen, const rtattr *tb[], int max) {
    // Fills tb, indexed by attribute type, with pointers into the message; the caller must provide
    // max + 1 entries. The pointers are valid only as long as the message buffer. A type above max
    // is skipped, and if a type occurs twice the last one wins.
    for (int i = 0; i <= max; ++i) tb[i] = nullptr;
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(hdrlen));
    // A message shorter than its fixed header has no attributes, and the cleared table already
    // says so.
    if (len < 0) return;
    auto *rta = reinterpret_cast<const rtattr *>(static_cast<const unsigned char *>(NLMSG_DATA(h)) + NLMSG_ALIGN(hdrlen));
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
        if (rta->rta_type <= max) tb[rta->rta_type] = rta;
}

std::string attr_ipv4(const rtattr *a) {
    // A missing attribute and one too short for an address both give an empty string, so callers
    // may pass a table entry without testing it.
    if (!a || RTA_PAYLOAD(a) < 4) return {};
    in_addr_t v;
    std::memcpy(&v, RTA_DATA(a), 4);
    return ntoa(v);
}

std::string attr_str(const rtattr *a) {
    if (!a) return {};
    const char *p = static_cast<const char *>(RTA_DATA(a));
    // The length is bounded by the payload, so the text is read correctly with or without a
    // terminating zero.
    return std::string(p, strnlen(p, RTA_PAYLOAD(a)));
}

// Missing or short gives 0. Where 0 is a meaningful value, as for the suppressed prefix length in
// rule_identity, the caller has to test the pointer first.
std::uint32_t attr_u32(const rtattr *a) {
    if (!a || RTA_PAYLOAD(a) < 4) return 0;
    std::uint32_t v;
    std::memcpy(&v, RTA_DATA(a), 4);
    return v;
}

std::string name_of_index(int index) {
    char name[IF_NAMESIZE] = {0};
    // An interface can vanish between a dump and this lookup; the name is then empty, not an
    // error.
    if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), name)) return {};
    return name;
}

// Builds one add or delete request for an IPv4 address. The caller has already checked the values
// and resolved the index; a is in network order.
int addr_change(int type, int flags, int index, in_addr_t a, int prefixlen, const char *label) {
    nl_msg m;
    auto *ifa = static_cast<ifaddrmsg *>(nl_init(m, type, flags, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = static_cast<unsigned char>(prefixlen);
    ifa->ifa_index = static_cast<unsigned>(index);
    // Loopback addresses, 127.x.x.x, get host scope, since they mean nothing outside this machine.
    // The shift needs host order to find the first octet.
    ifa->ifa_scope = (ntohl(a) >> 24) == 127 ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
    nl_attr(m, IFA_LOCAL, &a, 4);
    nl_attr(m, IFA_ADDRESS, &a, 4);
    if (type == RTM_NEWADDR && prefixlen < 31) {
        in_addr_t b = a | ~mask_of(prefixlen);
        nl_attr(m, IFA_BROADCAST, &b, 4);
    }
    if (label && *label) nl_attr_str(m, IFA_LABEL, label);
    return nl_talk(m);
}

// ---- routes ---------------------------------------------------------------------------

int route_request(int type, int flags, const route_spec &r) {
    in_addr_t dst;
    if (!parse_ipv4(r.dst.c_str(), &dst) || r.prefixlen < 0 || r.prefixlen > 32) return fail(EINVAL);
    if ((dst & ~mask_of(r.prefixlen)) != 0) return fail(EINVAL);
    in_addr_t gw = 0, src = 0;
    if (!r.gw.empty() && !parse_ipv4(r.gw.c_str(), &gw)) return fail(EINVAL);
    if (!r.src.empty() && !parse_ipv4(r.src.c_str(), &src)) return fail(EINVAL);
    int index = 0;
    if (!r.dev.empty()) {
        if (!valid_ifname(r.dev.c_str())) return fail(EINVAL);
        index = static_cast<int>(ifindex(r.dev.c_str()));
        if (!index) return fail(ENODEV);
    }
    // std::cmp_greater compares by mathematical value. With a plain >, a metric of -1 could be
    // converted to a large unsigned number and be refused instead of meaning not given.
    if (r.scope > 255 || r.mtu > 65535 || r.advmss > 65535 || std::cmp_greater(r.metric, 0xffffffffU)) return fail(EINVAL);
    std::uint32_t table = r.table ? r.table : RT_TABLE_MAIN;

    nl_msg m;
    auto *rtm = static_cast<rtmsg *>(nl_init(m, type, flags, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = static_cast<unsigned char>(r.prefixlen);
    // The header field has only eight bits. An id of 256 or more is sent as unspecified here, and
    // the RTA_TABLE attribute below carries the full number in either case.
    rtm->rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
    if (type == RTM_DELROUTE) {
        // For a delete, RT_SCOPE_NOWHERE tells the kernel to match a route of any scope.
        rtm->rtm_scope = r.scope >= 0 ? static_cast<unsigned char>(r.scope) : static_cast<unsigned char>(RT_SCOPE_NOWHERE);
    } else {
        rtm->rtm_protocol = RTPROT_BOOT;
        rtm->rtm_type = RTN_UNICAST;
        // Without an explicit scope, a route with a gateway is universe and one without is link,
        // meaning the destination is reached directly on the device.
        if (r.scope >= 0) rtm->rtm_scope = static_cast<unsigned char>(r.scope);
        else rtm->rtm_scope = gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    }
    nl_attr_u32(m, RTA_TABLE, table);
    // A default route has length 0 and is sent without a destination attribute.
    if (r.prefixlen > 0 || dst) nl_attr(m, RTA_DST, &dst, 4);
    if (gw) nl_attr(m, RTA_GATEWAY, &gw, 4);
    if (index) nl_attr_u32(m, RTA_OIF, static_cast<std::uint32_t>(index));
    // Metric 0 is sent as an explicit value; only a negative one is left out. For a delete the
    // difference counts, because without the attribute the kernel does not compare metrics.
    if (r.metric >= 0) nl_attr_u32(m, RTA_PRIORITY, static_cast<std::uint32_t>(r.metric));
    if (src) nl_attr(m, RTA_PREFSRC, &src, 4);
    if (r.mtu >= 0 || r.advmss >= 0) {
        // MTU and MSS are not attributes of the route itself but entries nested in RTA_METRICS.
        // The nest is opened only if there is something to put in it.
        rtattr *nest = nl_nest_begin(m, RTA_METRICS);
        if (r.mtu >= 0) nl_attr_u32(m, RTAX_MTU, static_cast<std::uint32_t>(r.mtu));
        if (r.advmss >= 0) nl_attr_u32(m, RTAX_ADVMSS, static_cast<std::uint32_t>(r.advmss));
        nl_nest_end(m, nest);
    }
    return nl_talk(m);
}

// Names from an iproute2 table file ("NUMBER NAME" lines).
long lookup_id_file(const char *name, const char *file) {
    // The 'e' in the mode opens the file close-on-exec, so a child program does not inherit it. A
    // file that cannot be opened gives the same -1 as a name that is not listed.
    FILE *f = std::fopen(file, "re");
    if (!f) return -1;
    char line[256];
    long found = -1;
    while (found < 0 && std::fgets(line, sizeof line, f)) {
        char *p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '#' || *p == '\n' || !*p) continue;
        unsigned long id;
        char nm[128];
        // The width 127 leaves room for the terminator in nm. Text after the name, such as a
        // trailing comment, is ignored, and the first matching line ends the search.
        if (std::sscanf(p, "%lu %127s", &id, nm) == 2 && std::strcmp(nm, name) == 0) found = static_cast<long>(id);
    }
    std::fclose(f);
    return found;
}

long lookup_id(const char *name, const char *base) {
    // Searched in this order, so an entry under /etc overrides the one a distribution installs
    // under /usr.
    const char *dirs[] = {"/etc/iproute2/", "/usr/share/iproute2/", "/usr/lib/iproute2/"};
    for (const char *d : dirs) {
        std::string path = std::string(d) + base;
        long id = lookup_id_file(name, path.c_str());
        if (id >= 0) return id;
    }
    return -1;
}

bool parse_prefix(const std::string &text, in_addr_t *addr, int *len) {
    if (text == "all" || text == "any" || text == "default") {
        *addr = 0;
        *len = 0;
        return true;
    }
    auto slash = text.find('/');
    std::string a = text.substr(0, slash);
    if (!parse_ipv4(a.c_str(), addr)) return false;
    *len = 32;
    if (slash != std::string::npos) {
        long l;
        if (!parse_long(text.c_str() + slash + 1, 0, 32, &l)) return false;
        *len = static_cast<int>(l);
    }
    return true;
}

bool parse_port_range(const std::string &text, fib_rule_port_range *out) {
    // Without a dash find returns npos, and substr then yields the whole text. "80" becomes the
    // range 80 to 80, and "1000-2000" gives both ends.
    auto dash = text.find('-');
    long a, b;
    if (!parse_long(text.substr(0, dash).c_str(), 0, 65535, &a)) return false;
    b = a;
    if (dash != std::string::npos && !parse_long(text.c_str() + dash + 1, 0, 65535, &b)) return false;
    if (b < a) return false;
    out->start = static_cast<std::uint16_t>(a);
    out->end = static_cast<std::uint16_t>(b);
    return true;
}

// A number of up to 255, in the bases parse_ulong accepts, or a name from the rt_realms file. The
// result is -1 when neither fits or the file's id is above 255.
long realm_id(const std::string &text) {
    unsigned long v;
    if (parse_ulong(text.c_str(), 255, &v)) return static_cast<long>(v);
    if (text == "unknown") return 0;
    long id = lookup_id(text.c_str(), "rt_realms");
    return id > 255 ? -1 : id;
}

// The request for rule r into m; 0, or -1 (EINVAL) for a value that does
// not parse.
int rule_build(nl_msg &m, int type, const rule_spec &r) {
    // CREATE with EXCL makes the kernel refuse a rule that already exists instead of adding it
    // twice.
    int flags = type == RTM_NEWRULE ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
    auto *frh = static_cast<fib_rule_hdr *>(nl_init(m, type, flags, sizeof(fib_rule_hdr)));
    frh->family = AF_INET;
    if (r.invert) frh->flags |= FIB_RULE_INVERT;
    // A new rule looks up a table unless r.type below says otherwise. A delete request gets an
    // action only when the type is named, so leaving the type out does not narrow the match.
    if (type == RTM_NEWRULE) frh->action = FR_ACT_TO_TBL;
    bool have_table = false;

    if (!r.from.empty()) {
        in_addr_t a;
        int len;
        if (!parse_prefix(r.from, &a, &len)) return fail(EINVAL);
        frh->src_len = static_cast<unsigned char>(len);
        // A prefix of length 0 matches everything, so "all" needs no address attribute; the zero
        // length in the header is enough.
        if (len) nl_attr(m, FRA_SRC, &a, 4);
    }
    if (!r.to.empty()) {
        in_addr_t a;
        int len;
        if (!parse_prefix(r.to, &a, &len)) return fail(EINVAL);
        frh->dst_len = static_cast<unsigned char>(len);
        if (len) nl_attr(m, FRA_DST, &a, 4);
    }
    if (!r.priority.empty()) {
        unsigned long v;
        if (!parse_ulong(r.priority.c_str(), 0xffffffffUL, &v)) return fail(EINVAL);
        nl_attr_u32(m, FRA_PRIORITY, static_cast<std::uint32_t>(v));
    }
    if (!r.tos.empty()) {
        static const struct { const char *name; unsigned v; } tos_names[] = {
            {"lowdelay", 0x10}, {"throughput", 0x08}, {"reliability", 0x04}, {"mincost", 0x02}};
        unsigned long v;
        bool ok = parse_ulong(r.tos.c_str(), 255, &v);
        // Names are tried only after the number failed to parse. v has no value until one of the
        // two ways sets it, which is why ok is tested before it is used.
        for (auto &t : tos_names)
            if (!ok && r.tos == t.name) { v = t.v; ok = true; }
        if (!ok) return fail(EINVAL);
        frh->tos = static_cast<unsigned char>(v);
    }
    if (!r.fwmark.empty()) {
        auto slash = r.fwmark.find('/');
        unsigned long mark, mask = 0;
        if (!parse_ulong(r.fwmark.substr(0, slash).c_str(), 0xffffffffUL, &mark)) return fail(EINVAL);
        if (slash != std::string::npos && !parse_ulong(r.fwmark.c_str() + slash + 1, 0xffffffffUL, &mask))
            return fail(EINVAL);
        nl_attr_u32(m, FRA_FWMARK, static_cast<std::uint32_t>(mark));
        // The mask is sent only if it was written out. "0x10/0xff" sends mark 16 and mask 255;
        // "0x10" sends the mark alone, which the kernel compares in full.
        if (slash != std::string::npos) nl_attr_u32(m, FRA_FWMASK, static_cast<std::uint32_t>(mask));
    }
    if (!r.realms.empty()) {
        auto slash = r.realms.find('/');
        long from = 0, to;
        if (slash != std::string::npos) {
            from = realm_id(r.realms.substr(0, slash));
            to = realm_id(r.realms.substr(slash + 1));
        } else {
            to = realm_id(r.realms);
        }
        if (from < 0 || to < 0) return fail(EINVAL);
        // Both realms share one 32-bit value, source in the upper half: "1/2" gives 65536 + 2 =
        // 65538. A single realm is the destination, with source 0. realm_id keeps each at 255 or
        // below, so the halves cannot overlap.
        nl_attr_u32(m, FRA_FLOW, static_cast<std::uint32_t>((from << 16) | to));
    }
    if (!r.table.empty()) {
        long id = rt_table_id(r.table.c_str());
        // Besides the failure value -1 this refuses table 0, which is the unspecified table and
        // not one to look up.
        if (id <= 0) return fail(EINVAL);
        // As with routes, the header holds ids below 256 only; the FRA_TABLE attribute has the
        // whole number.
        frh->table = id < 256 ? static_cast<unsigned char>(id) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
        nl_attr_u32(m, FRA_TABLE, static_cast<std::uint32_t>(id));
        have_table = true;
    }
    if (!r.suppress_prefixlength.empty()) {
        long v;
        if (!parse_long(r.suppress_prefixlength.c_str(), 0, 32, &v)) return fail(EINVAL);
        nl_attr_u32(m, FRA_SUPPRESS_PREFIXLEN, static_cast<std::uint32_t>(v));
    }
    if (!r.iif.empty()) {
        if (!valid_ifname(r.iif.c_str())) return fail(EINVAL);
        nl_attr_str(m, FRA_IIFNAME, r.iif);
    }
    if (!r.oif.empty()) {
        if (!valid_ifname(r.oif.c_str())) return fail(EINVAL);
        nl_attr_str(m, FRA_OIFNAME, r.oif);
    }
    if (!r.nat.empty()) {
        in_addr_t a;
        if (!parse_ipv4(r.nat.c_str(), &a)) return fail(EINVAL);
    }
    if (!r.type.empty()) {
        // Runs after the default action was set, so a named type replaces it. The table default
        // further down depends on the action chosen here.
        static const struct { const char *name; unsigned char action; } types[] = {
            {"unicast", FR_ACT_TO_TBL},           {"blackhole", FR_ACT_BLACKHOLE},
            {"unreachable", FR_ACT_UNREACHABLE}, {"prohibit", FR_ACT_PROHIBIT},
            {"nop", FR_ACT_NOP}};
        bool ok = false;
        for (auto &t : types)
            if (r.type == t.name) {
                frh->action = t.action;
                ok = true;
            }
        if (!ok) return fail(EINVAL);
    }
    if (!r.ipproto.empty()) {
        static const struct { const char *name; unsigned char v; } protos[] = {
            {"icmp", 1}, {"igmp", 2}, {"tcp", 6}, {"udp", 17}, {"gre", 47}, {"esp", 50},
            {"ah", 51},  {"ipv6-icmp", 58}, {"sctp", 132}, {"udplite", 136}};
        unsigned long v;
        // Base 10, unlike the other numbers of a rule, so "010" is protocol 10 and not 8. The
        // names are a fixed list, and the system's protocols file is not read.
        bool ok = parse_ulong(r.ipproto.c_str(), 255, &v, 10);
        for (auto &p : protos)
            if (!ok && r.ipproto == p.name) { v = p.v; ok = true; }
        if (!ok) return fail(EINVAL);
        unsigned char b = static_cast<unsigned char>(v);
        nl_attr(m, FRA_IP_PROTO, &b, 1);
    }
    if (!r.sport.empty()) {
        fib_rule_port_range pr;
        if (!parse_port_range(r.sport, &pr)) return fail(EINVAL);
        nl_attr(m, FRA_SPORT_RANGE, &pr, sizeof pr);
    }
    if (!r.dport.empty()) {
        fib_rule_port_range pr;
        if (!parse_port_range(r.dport, &pr)) return fail(EINVAL);
        nl_attr(m, FRA_DPORT_RANGE, &pr, sizeof pr);
    }
    // Only a new rule that looks up a table needs one, and main is the default. A blackhole or
    // prohibit rule stays without, and a delete without a table is left open so that it can match
    // a rule for any table.
    if (type == RTM_NEWRULE && !have_table && frh->action == FR_ACT_TO_TBL) {
        frh->table = RT_TABLE_MAIN;
        nl_attr_u32(m, FRA_TABLE, RT_TABLE_MAIN);
    }
    if (r.protocol) nl_attr_val<std::uint8_t>(m, FRA_PROTOCOL, r.protocol);
    // The overflow flag is looked at once, after all attributes were added, so the calls above
    // need no check of their own.
    return m.overflow ? fail(EINVAL) : 0;
}

int rule_request(int type, const rule_spec &r) {
    nl_msg m;
    if (rule_build(m, type, r) < 0) return -1;
    return nl_talk(m);
}

// What tells one rule from another, as the kernel keeps it: the header's
// lengths, tos, action and inversion, and the selector attributes (the
// priority only when the wanted rule names one). A mark without a mask has
// the full mask.
std::string rule_identity(const nlmsghdr *h, bool with_priority) {
    auto *frh = static_cast<const fib_rule_hdr *>(NLMSG_DATA(h));
    const rtattr *tb[FRA_MAX + 1];
    parse_attrs(h, sizeof(fib_rule_hdr), tb, FRA_MAX);
    // Each number is followed by a '|', so that neighbouring fields cannot run together: 1 and 12
    // must not look like 11 and 2.
    auto num = [](unsigned long v) { return std::to_string(v) + "|"; };
    std::string id = num(frh->family) + num(frh->src_len) + num(frh->dst_len) + num(frh->tos) + num(frh->action) +
                     num(frh->flags & FIB_RULE_INVERT);
    // Attributes listed only when they are set.
    for (int type : {FRA_SRC, FRA_DST, FRA_IP_PROTO, FRA_SPORT_RANGE, FRA_DPORT_RANGE}) {
        const rtattr *a = tb[type];
        // The raw payload is compared, not its text form. A missing attribute is written as '-',
        // which keeps it apart from one that is present with an empty payload.
        id += a ? std::string(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a)) + "|" : "-|";
    }
    id += attr_str(tb[FRA_IIFNAME]) + "|" + attr_str(tb[FRA_OIFNAME]) + "|";
    // Values whose zero is the same as their absence.
    std::uint32_t mark = attr_u32(tb[FRA_FWMARK]);
    // A mark of 16 without a mask gives 4294967295, the same as a listed rule that spells out the
    // full mask. No mark and no mask gives 0 for both.
    std::uint32_t mask = tb[FRA_FWMASK] ? attr_u32(tb[FRA_FWMASK]) : mark ? 0xffffffffu : 0;
    id += num(mark) + num(mask) + num(attr_u32(tb[FRA_FLOW])) + num(attr_u32(tb[FRA_TABLE]));
    // Here zero is a real value, suppressing only default routes, so absence needs a number of its
    // own.
    id += num(tb[FRA_SUPPRESS_PREFIXLEN] ? attr_u32(tb[FRA_SUPPRESS_PREFIXLEN]) : 0xffffffffu);  // -1: none
    id += num(tb[FRA_PROTOCOL] && RTA_PAYLOAD(tb[FRA_PROTOCOL]) >= 1 ? *static_cast<const unsigned char *>(RTA_DATA(tb[FRA_PROTOCOL])) : 0);
    // Without a priority in the wanted rule, rules that differ only in priority count as the same,
    // and rule_del_exact removes all that match.
    if (with_priority) id += num(attr_u32(tb[FRA_PRIORITY]));
    return id;
}

}  // namespace

// ---- Interfaces ---------------------------------------------------------------------

bool valid_ifname(const char *ifname) {
    if (!ifname) return false;
    std::size_t n = strnlen(ifname, IFNAMSIZ);
    // With IFNAMSIZ at 16 a name has 1 to 15 characters. strnlen stops at 16, so the length of an
    // overlong string is not counted to its end.
    if (n == 0 || n >= IFNAMSIZ) return false;
    // These two consist of accepted characters but would point a sysfs path at another directory.
    if (std::strcmp(ifname, ".") == 0 || std::strcmp(ifname, "..") == 0) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!name_char(ifname[i])) return false;
    return true;
}

// For names as they stand in the configuration. The rules differ from valid_ifname: '@' is
// accepted as well, and the letters are fixed ASCII ranges that do not depend on the locale. With
// wildcard a final '+' is allowed after at least one character: "eth+" passes, "+" and "e+h" do
// not.
bool valid_config_ifname(std::string_view name, bool wildcard) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '@' || c == '-';
        if (wildcard && c == '+' && i == name.size() - 1 && i > 0) ok = true;
        if (!ok) return false;
    }
    return true;
}

// A label is an interface name, optionally followed by ':' and more text: "br0" and "br0:1" pass,
// "br0:" does not. The 15-character limit applies to the whole label, and further colons may
// follow the first.
bool valid_iflabel(const char *label) {
    if (!label) return false;
    std::size_t n = strnlen(label, IFNAMSIZ);
    if (n == 0 || n >= IFNAMSIZ) return false;
    const char *colon = std::strchr(label, ':');
    std::string base(label, colon ? static_cast<std::size_t>(colon - label) : n);
    if (!valid_ifname(base.c_str())) return false;
    if (!colon) return true;
    if (!colon[1]) return false;
    for (const char *p = colon + 1; *p; ++p)
        if (!name_char(*p) && *p != ':') return false;
    return true;
}

unsigned ifindex(const char *ifname) {
    if (!valid_ifname(ifname)) return 0;
    // The network namespace's own sysfs lists its interfaces; ask the kernel
    // by name only for one that is there (or when sysfs is not mounted yet).
    if (access("/sys/class/net", F_OK) == 0) {
        std::string path = std::string("/sys/class/net/") + ifname;
        if (access(path.c_str(), F_OK) != 0) return 0;
    }
    return if_nametoindex(ifname);
}

bool ifexists(const char *ifname) { return ifindex(ifname) != 0; }

// Sets the up or down state and then, if addr is given, the address. A null addr leaves the
// addresses alone, and the mask is ignored with it.
int ifconfig(const char *ifname, int flags, const char *addr, const char *mask) {
    if (!valid_ifname(ifname)) return fail(EINVAL);
    in_addr_t a = 0, mk = 0;
    bool have_mask = mask && *mask;
    if (addr) {
        // All text is checked before the first change, so a bad address or mask leaves the
        // interface as it was.
        if (!parse_ipv4(addr, &a)) return fail(EINVAL);
        if (have_mask && (!parse_ipv4(mask, &mk) || prefix_of(mk) < 0)) return fail(EINVAL);
    }
    int rc;
    if (flags & IFF_UP) {
        short changeable = IFF_UP | IFF_MULTICAST | IFF_NOARP | IFF_DEBUG | IFF_DYNAMIC;
        // When bringing an interface up, flags are only added. A changeable flag missing from the
        // argument keeps its present state, because nothing is passed to clear.
        rc = change_flags(ifname, static_cast<short>(flags & changeable), 0);
    } else {
        rc = change_flags(ifname, 0, IFF_UP);
    }
    if (rc < 0) return -1;
    if (!addr) return 0;
    if (a == 0) return addr_flush(ifname);
    if (set_in_addr(ifname, SIOCSIFADDR, a) < 0) return -1;
    // The mask must come after the address, because setting an address this way makes the kernel
    // choose a mask from the address class.
    if (have_mask && set_in_addr(ifname, SIOCSIFNETMASK, mk) < 0) return -1;
    return 0;
}

int if_flags(const char *ifname) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname)) return fail(EINVAL);
    if (if_ioctl(SIOCGIFFLAGS, ifr) < 0) return -1;
    // ifr_flags is a signed short, so a set top bit would make the result negative. The mask keeps
    // the value within 0 to 65535, and only a failure is negative.
    return ifr.ifr_flags & 0xffff;
}

bool if_is_up(const char *ifname) {
    int f = if_flags(ifname);
    return f >= 0 && (f & IFF_UP);
}

int set_mtu(const char *ifname, int mtu) {
    ifreq ifr;
    // 68 is the smallest MTU IPv4 allows, and 65535 the largest size of an IPv4 packet.
    if (!fill_ifreq(ifr, ifname) || mtu < 68 || mtu > 65535) return fail(EINVAL);
    ifr.ifr_mtu = mtu;
    return if_ioctl(SIOCSIFMTU, ifr);
}

int get_mtu(const char *ifname) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname)) return fail(EINVAL);
    if (if_ioctl(SIOCGIFMTU, ifr) < 0) return -1;
    return ifr.ifr_mtu;
}

int set_txqueuelen(const char *ifname, int qlen) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname) || qlen < 0) return fail(EINVAL);
    ifr.ifr_qlen = qlen;
    return if_ioctl(SIOCSIFTXQLEN, ifr);
}

int get_txqueuelen(const char *ifname) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname)) return fail(EINVAL);
    if (if_ioctl(SIOCGIFTXQLEN, ifr) < 0) return -1;
    return ifr.ifr_qlen;
}

int set_promisc(const char *ifname, bool on) {
    return on ? change_flags(ifname, IFF_PROMISC, 0) : change_flags(ifname, 0, IFF_PROMISC);
}

std::string get_hwaddr(const char *ifname) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname)) return {};
    if (if_ioctl(SIOCGIFHWADDR, ifr) < 0) return {};
    return ether_etoa(reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data));
}

int set_hwaddr(const char *ifname, const char *mac) {
    ifreq ifr;
    unsigned char e[6];
    if (!fill_ifreq(ifr, ifname) || !ether_atoe(mac, e)) return fail(EINVAL);
    static const unsigned char zero[6] = {0, 0, 0, 0, 0, 0};
    // An all-zero address and a group address, marked by the lowest bit of the first byte, cannot
    // belong to a single interface: 01:00:5E:00:00:01 is refused, 02:00:00:00:00:01 is accepted.
    if (std::memcmp(e, zero, 6) == 0 || (e[0] & 1)) return fail(EINVAL);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, e, 6);
    // Tried first with the interface as it is, since many drivers accept the change while running.
    // Only EBUSY leads to the detour below; any other error is final.
    if (if_ioctl(SIOCSIFHWADDR, ifr) == 0) return 0;
    if (errno != EBUSY) return -1;
    // The device wants to be down for it.
    if (change_flags(ifname, 0, IFF_UP) < 0) return -1;
    int rc = if_ioctl(SIOCSIFHWADDR, ifr);
    int err = errno;
    // The interface comes up again even if the second try failed. This call may change errno, so
    // the error of that try was saved above.
    change_flags(ifname, IFF_UP, 0);
    errno = err;
    return rc;
}

std::vector<std::string> if_list(void) {
    std::vector<std::string> out;
    struct if_nameindex *ni = if_nameindex();
    if (!ni) return out;
    // The array ends with an entry whose index is 0. The names are copied into the vector before
    // the array is freed.
    for (auto *p = ni; p->if_index; ++p) out.emplace_back(p->if_name);
    if_freenameindex(ni);
    return out;
}

int getifcount(const char *prefix) {
    if (!prefix) return 0;
    std::size_t n = std::strlen(prefix);
    int count = 0;
    for (auto &name : if_list())
        if (name.compare(0, n, prefix) == 0) ++count;
    return count;
}

std::string get_ipv4addr(const char *ifname) { return get_in_addr(ifname, SIOCGIFADDR); }
std::string get_ipv4mask(const char *ifname) { return get_in_addr(ifname, SIOCGIFNETMASK); }
std::string get_ipv4dstaddr(const char *ifname) {
    int f = if_flags(ifname);
    // On an interface that is not point-to-point the kernel would answer with the interface's own
    // address, which is no peer, so the flag is tested first.
    if (f < 0 || !(f & IFF_POINTOPOINT)) return {};
    return get_in_addr(ifname, SIOCGIFDSTADDR);
}

// ---- Addresses ------------------------------------------------------------------------

bool valid_ipv4(const char *addr) {
    in_addr_t a;
    return parse_ipv4(addr, &a);
}

int mask_to_prefix(const char *mask) {
    in_addr_t m;
    if (!parse_ipv4(mask, &m)) return -1;
    return prefix_of(m);
}

bool valid_ipv4_mask(const char *mask) { return mask_to_prefix(mask) >= 0; }

std::string prefix_to_mask(int prefixlen) {
    if (prefixlen < 0 || prefixlen > 32) return {};
    return ntoa(mask_of(prefixlen));
}

int addr_add(const char *ifname, const char *addr, int prefixlen, const char *label) {
    in_addr_t a;
    if (!valid_ifname(ifname) || !parse_ipv4(addr, &a) || a == 0 || prefixlen < 0 || prefixlen > 32)
        return fail(EINVAL);
    if (label && *label) {
        std::size_t n = std::strlen(ifname);
        // The label must be the interface name itself or the name followed by ':'. For br0,
        // "br0:1" passes, while "br01" is refused although it starts with the same letters.
        if (!valid_iflabel(label) || std::strncmp(label, ifname, n) != 0 || (label[n] && label[n] != ':'))
            return fail(EINVAL);
    }
    int index = static_cast<int>(ifindex(ifname));
    if (!index) return fail(ENODEV);
    // CREATE with REPLACE makes the call repeatable: an address that is already there is updated
    // and does not fail with EEXIST.
    return addr_change(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, a, prefixlen, label);
}

int addr_del(const char *ifname, const char *addr, int prefixlen) {
    in_addr_t a;
    if (!valid_ifname(ifname) || !parse_ipv4(addr, &a) || prefixlen < 0 || prefixlen > 32) return fail(EINVAL);
    int index = static_cast<int>(ifindex(ifname));
    if (!index) return fail(ENODEV);
    return addr_change(RTM_DELADDR, 0, index, a, prefixlen, nullptr);
}

// A null ifname lists the addresses of all interfaces. For a given name, an empty list can mean no
// addresses as well as an invalid or unknown name.
std::vector<ipv4_addr_entry> addr_list(const char *ifname) {
    std::vector<ipv4_addr_entry> out;
    unsigned want = 0;
    if (ifname) {
        if (!valid_ifname(ifname)) return out;
        want = ifindex(ifname);
        if (!want) return out;
    }
    nl_msg m;
    auto *ifa = static_cast<ifaddrmsg *>(nl_init(m, RTM_GETADDR, 0, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    nl_dump(m, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        auto *msg = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
        // The request names no interface, so the choice is made here on each entry. want is 0 when
        // all are wanted, which is never a real interface index.
        if (msg->ifa_family != AF_INET || (want && msg->ifa_index != want)) return;
        const rtattr *tb[IFA_MAX + 1];
        parse_attrs(h, sizeof(ifaddrmsg), tb, IFA_MAX);
        ipv4_addr_entry e;
        e.ifname = name_of_index(static_cast<int>(msg->ifa_index));
        // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the own address, so the
        // local one is preferred; elsewhere the two are equal.
        e.addr = attr_ipv4(tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS]);
        e.prefixlen = msg->ifa_prefixlen;
        e.label = attr_str(tb[IFA_LABEL]);
        e.broadcast = attr_ipv4(tb[IFA_BROADCAST]);
        out.push_back(std::move(e));
    });
    return out;
}

int addr_flush(const char *ifname) {
    if (!valid_ifname(ifname)) return fail(EINVAL);
    int index = static_cast<int>(ifindex(ifname));
    if (!index) return fail(ENODEV);
    // Deleting a primary address can take its secondaries along: go again
    // until none is left (bounded).
    for (int round = 0; round < 8; ++round) {
        auto list = addr_list(ifname);
        if (list.empty()) return 0;
        for (auto &e : list) {
            in_addr_t a;
            // The result is not looked at, since an entry of the list may already have gone along
            // with its primary. The fresh list of the next round shows what is really left.
            if (parse_ipv4(e.addr.c_str(), &a)) addr_change(RTM_DELADDR, 0, index, a, e.prefixlen, nullptr);
        }
    }
    return addr_list(ifname).empty() ? 0 : fail(EBUSY);
}

int addr_del_label(const char *label) {
    if (!valid_iflabel(label)) return fail(EINVAL);
    int deleted = 0;
    // The list is complete before the first delete, so removing addresses does not disturb the
    // loop. Labels must match exactly: "br0" does not take "br0:1" along.
    for (auto &e : addr_list(nullptr)) {
        if (e.label != label) continue;
        in_addr_t a;
        int index = static_cast<int>(ifindex(e.ifname.c_str()));
        if (index && parse_ipv4(e.addr.c_str(), &a) && addr_change(RTM_DELADDR, 0, index, a, e.prefixlen, nullptr) == 0)
            ++deleted;
    }
    // The number of addresses this call removed. 0 means that none had the label or none could be
    // deleted, while -1 is kept for an invalid label.
    return deleted;
}

// ---- MAC text arithmetic ----------------------------------------------------------------

bool ether_atoe(const char *mac, unsigned char out[6]) {
    // Six pairs and five separators make exactly 17 characters, which also keeps the fixed offsets
    // below inside the string. The third character sets the separator, ':' or '-', and the rest
    // must use the same one. On failure out may be partly written.
    if (!mac || std::strlen(mac) != 17) return false;
    char sep = mac[2];
    if (sep != ':' && sep != '-') return false;
    for (int i = 0; i < 6; ++i) {
        const char *p = mac + i * 3;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])))
            return false;
        if (i < 5 && p[2] != sep) return false;
        char hex[3] = {p[0], p[1], 0};
        out[i] = static_cast<unsigned char>(std::strtoul(hex, nullptr, 16));
    }
    return true;
}

std::string ether_etoa(const unsigned char mac[6]) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

bool valid_mac(const char *mac) {
    unsigned char e[6];
    return ether_atoe(mac, e);
}

// Treats the address as one 48-bit number, so carries run through all bytes: 00:00:00:00:00:FF
// plus 1 is 00:00:00:00:01:00. The result is always in upper case with colons.
std::string mac_add(const char *mac, int n) {
    unsigned char e[6];
    if (!ether_atoe(mac, e)) return {};
    std::uint64_t v = 0;
    for (unsigned char b : e) v = (v << 8) | b;
    // The detour through int64_t extends the sign, so a negative n subtracts. The mask drops
    // everything above 48 bits, so 00:00:00:00:00:00 minus 1 wraps to FF:FF:FF:FF:FF:FF.
    v = (v + static_cast<std::uint64_t>(static_cast<std::int64_t>(n))) & 0xffffffffffffULL;
    for (int i = 5; i >= 0; --i) {
        e[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
    return ether_etoa(e);
}

// ---- Bridges ----------------------------------------------------------------------------

int br_add_bridge(const char *bridge) {
    if (!valid_ifname(bridge)) return fail(EINVAL);
    int s = ioctl_sock();
    if (s < 0) return -1;
    char name[IFNAMSIZ] = {0};
    std::strncpy(name, bridge, IFNAMSIZ - 1);
    int rc = ioctl(s, SIOCBRADDBR, name);
    int err = errno;
    close(s);
    // A bridge that is already there counts as success. If another kind of interface has the name,
    // the sysfs directory is missing and EEXIST is returned.
    if (rc < 0 && err == EEXIST && path_exists(sysnet(bridge, "bridge"))) return 0;
    if (rc < 0) return fail(err);
    return 0;
}

int br_del_bridge(const char *bridge) {
    if (!valid_ifname(bridge)) return fail(EINVAL);
    // Tells two failures apart: EINVAL for an interface that exists but is no bridge, ENODEV for a
    // name that does not exist.
    if (!path_exists(sysnet(bridge, "bridge"))) return fail(ifexists(bridge) ? EINVAL : ENODEV);
    // The kernel refuses to delete a bridge that is still up.
    change_flags(bridge, 0, IFF_UP);
    int s = ioctl_sock();
    if (s < 0) return -1;
    char name[IFNAMSIZ] = {0};
    std::strncpy(name, bridge, IFNAMSIZ - 1);
    int rc = ioctl(s, SIOCBRDELBR, name);
    int err = errno;
    close(s);
    return rc < 0 ? fail(err) : 0;
}

namespace {
// Used for both adding and removing: the request carries the bridge by name and the port by index.
int br_port_ioctl(unsigned long req, const char *bridge, const char *port) {
    ifreq ifr;
    if (!fill_ifreq(ifr, bridge) || !valid_ifname(port)) return fail(EINVAL);
    int index = static_cast<int>(ifindex(port));
    if (!index) return fail(ENODEV);
    ifr.ifr_ifindex = index;
    return if_ioctl(req, ifr);
}

int br_write(const char *bridge, const char *attr, long v) {
    if (!valid_ifname(bridge)) return fail(EINVAL);
    std::string dir = sysnet(bridge, "bridge");
    // Without this check a missing bridge would show up as a failed open of some attribute file;
    // ENODEV says what is wrong.
    if (!path_exists(dir)) return fail(ENODEV);
    return write_sys(dir + "/" + attr, v);
}

int brport_write(const char *bridge, const char *port, const char *attr, long v) {
    if (!valid_ifname(bridge) || !valid_ifname(port)) return fail(EINVAL);
    // The attribute lies under the port, not under the bridge, so the write would also succeed for
    // a port of another bridge. The membership test makes the bridge argument count.
    if (bridge_of(port) != bridge) return fail(ENOENT);
    return write_sys(sysnet(port, "brport/") + attr, v);
}
}  // namespace

int br_add_interface(const char *bridge, const char *port) {
    if (!valid_ifname(bridge) || !valid_ifname(port)) return fail(EINVAL);
    // A port already in this bridge is success, so setup can be repeated. A port of another bridge
    // is passed on, and the kernel decides.
    if (bridge_of(port) == bridge) return 0;
    return br_port_ioctl(SIOCBRADDIF, bridge, port);
}

int br_del_interface(const char *bridge, const char *port) { return br_port_ioctl(SIOCBRDELIF, bridge, port); }

int br_set_stp_state(const char *bridge, int on) { return br_write(bridge, "stp_state", on ? 1 : 0); }

int br_set_bridge_max_age(const char *bridge, int seconds) {
    if (seconds < 0 || seconds > 600) return fail(EINVAL);
    // The kernel's file counts in hundredths of a second: 20 seconds are written as 2000. The
    // forward delay below uses the same unit.
    return br_write(bridge, "max_age", seconds * 100L);
}

int br_set_bridge_forward_delay(const char *bridge, int seconds) {
    if (seconds < 0 || seconds > 600) return fail(EINVAL);
    return br_write(bridge, "forward_delay", seconds * 100L);
}

int br_set_bridge_prio(const char *bridge, int prio) {
    if (prio < 0 || prio > 65535) return fail(EINVAL);
    return br_write(bridge, "priority", prio);
}

int br_set_port_prio(const char *bridge, const char *port, int prio) {
    if (prio < 0 || prio > 255) return fail(EINVAL);
    return brport_write(bridge, port, "priority", prio);
}

int br_set_port_hairpin(const char *bridge, const char *port, int on) {
    return brport_write(bridge, port, "hairpin_mode", on ? 1 : 0);
}

int br_set_path_cost(const char *bridge, const char *port, int cost) {
    if (cost < 1 || cost > 65535) return fail(EINVAL);
    return brport_write(bridge, port, "path_cost", cost);
}

int br_set_port_stp(const char *bridge, const char *port, int) {
    if (!valid_ifname(bridge) || !valid_ifname(port)) return fail(EINVAL);
    return bridge_of(port) == bridge ? 0 : fail(ENOENT);
}

// The sysfs link brport/bridge of a port points to its bridge, and the last part of the target is
// the name. A port in no bridge has no such link and gives an empty string, which is equal to no
// valid bridge name.
std::string bridge_of(const char *port) {
    if (!valid_ifname(port)) return {};
    char target[256];
    ssize_t n = readlink(sysnet(port, "brport/bridge").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    // readlink does not terminate its result; one byte of the buffer was held back for this.
    target[n] = 0;
    const char *slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

std::vector<std::string> br_ports(const char *bridge) {
    std::vector<std::string> out;
    if (!valid_ifname(bridge)) return out;
    DIR *d = opendir(sysnet(bridge, "brif").c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
    // readdir gives no particular order, so the names are sorted to make the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// ---- Routes -----------------------------------------------------------------------------

namespace {
bool route_args(const char *ifname, int metric, const char *dst, const char *gw, const char *mask, route_spec &r) {
    in_addr_t d, m, g = 0;
    if (!parse_ipv4(dst, &d) || !parse_ipv4(mask, &m) || prefix_of(m) < 0) return false;
    if (gw && *gw && !parse_ipv4(gw, &g)) return false;
    if (ifname && *ifname && !valid_ifname(ifname)) return false;
    if (metric < 0) return false;
    r.dst = dst;
    r.prefixlen = prefix_of(m);
    r.gw = g ? gw : "";
    r.dev = ifname ? ifname : "";
    r.metric = metric;
    return true;
}
}  // namespace

int route_add(const char *ifname, int metric, const char *dst, const char *gw, const char *mask) {
    route_spec r;
    if (!route_args(ifname, metric, dst, gw, mask, r)) return fail(EINVAL);
    return route_add_spec(r);
}

int route_del(const char *ifname, int metric, const char *dst, const char *gw, const char *mask) {
    route_spec r;
    if (!route_args(ifname, metric, dst, gw, mask, r)) return fail(EINVAL);
    // For a delete, metric 0 means any metric: -1 makes route_request leave the priority out, so
    // the kernel does not compare it. route_add passes 0 on as it is.
    if (metric == 0) r.metric = -1;
    return route_del_spec(r);
}

// Each successful request removes one route, so it is repeated until the kernel finds no more. The
// limit of 256 ends the loop in any case. The result is the number removed.
int route_del_default(void) {
    route_spec r;
    int n = 0;
    while (n < 256 && route_del_spec(r) == 0) ++n;
    return n;
}

// The flags decide what happens when such a route exists: EXCL fails with EEXIST, REPLACE puts the
// new one in its place, and APPEND adds it after those already there.
int route_add_spec(const route_spec &r) { return route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r); }
int route_replace_spec(const route_spec &r) {
    return route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, r);
}
int route_append_spec(const route_spec &r) { return route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, r); }
int route_del_spec(const route_spec &r) { return route_request(RTM_DELROUTE, 0, r); }

std::vector<route_entry> route_list(std::uint32_t table) {
    std::vector<route_entry> out;
    std::uint32_t want = table ? table : RT_TABLE_MAIN;
    nl_msg m;
    auto *rtm = static_cast<rtmsg *>(nl_init(m, RTM_GETROUTE, 0, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    nl_dump(m, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        auto *msg = static_cast<const rtmsg *>(NLMSG_DATA(h));
        // Local, broadcast and blackhole routes are left out; only unicast routes are listed.
        if (msg->rtm_family != AF_INET || msg->rtm_type != RTN_UNICAST) return;
        const rtattr *tb[RTA_MAX + 1];
        parse_attrs(h, sizeof(rtmsg), tb, RTA_MAX);
        // The header field cannot hold an id above 255, so the attribute is preferred and the
        // header is only the fallback. Filtering by table is done here, not by the request.
        std::uint32_t t = tb[RTA_TABLE] ? attr_u32(tb[RTA_TABLE]) : msg->rtm_table;
        if (t != want) return;
        route_entry e;
        e.dst = tb[RTA_DST] ? attr_ipv4(tb[RTA_DST]) : "0.0.0.0";
        e.prefixlen = msg->rtm_dst_len;
        e.gw = attr_ipv4(tb[RTA_GATEWAY]);
        e.dev = name_of_index(static_cast<int>(attr_u32(tb[RTA_OIF])));
        e.metric = attr_u32(tb[RTA_PRIORITY]);
        e.table = t;
        e.prefsrc = attr_ipv4(tb[RTA_PREFSRC]);
        out.push_back(std::move(e));
    });
    return out;
}

// Tries the fixed names, then a decimal number, then the rt_tables files, so main, local and
// default work without any file and cannot be redefined by one. Returns -1 when nothing fits; a
// plain "0" gives 0, which rule_build refuses.
long rt_table_id(const char *name) {
    if (!name || !*name) return -1;
    static const struct { const char *n; long id; } fixed[] = {
        {"main", RT_TABLE_MAIN}, {"local", RT_TABLE_LOCAL}, {"default", RT_TABLE_DEFAULT}};
    for (auto &f : fixed)
        if (std::strcmp(name, f.n) == 0) return f.id;
    unsigned long v;
    if (parse_ulong(name, 0xffffffffUL, &v, 10)) return static_cast<long>(v);
    if (!std::all_of(name, name + std::strlen(name), name_char)) return -1;
    return lookup_id(name, "rt_tables");
}

// Takes the fixed names or a decimal number up to 255; unlike tables, no file is read. Universe is
// 0, so only a negative result means failure.
int rt_scope_id(const char *name) {
    if (!name || !*name) return -1;
    static const struct { const char *n; int id; } fixed[] = {
        {"global", RT_SCOPE_UNIVERSE}, {"universe", RT_SCOPE_UNIVERSE}, {"site", RT_SCOPE_SITE},
        {"link", RT_SCOPE_LINK},       {"host", RT_SCOPE_HOST},         {"nowhere", RT_SCOPE_NOWHERE}};
    for (auto &f : fixed)
        if (std::strcmp(name, f.n) == 0) return f.id;
    unsigned long v;
    if (parse_ulong(name, 255, &v, 10)) return static_cast<int>(v);
    return -1;
}

// ---- Policy rules -----------------------------------------------------------------------

int rule_add(const rule_spec &r) { return rule_request(RTM_NEWRULE, r); }
int rule_del(const rule_spec &r) { return rule_request(RTM_DELRULE, r); }

int rule_del_exact(const rule_spec &r) {
    // The rule as rule_add would make it, compared with each rule of the
    // kernel's list; a rule that is the same is sent back as it was listed,
    // every attribute of its own with it, so that no other rule goes.
    nl_msg want;
    // Built as a new rule, not as a delete, so that the defaults for action and table are filled
    // in just as the kernel lists them. The message is only compared and never sent.
    if (rule_build(want, RTM_NEWRULE, r) < 0) return -1;
    bool with_priority = !r.priority.empty();
    std::string id = rule_identity(want.hdr(), with_priority);
    std::vector<std::string> found;
    nl_msg m;
    auto *frh = static_cast<fib_rule_hdr *>(nl_init(m, RTM_GETRULE, 0, sizeof(fib_rule_hdr)));
    frh->family = AF_INET;
    if (nl_dump(m, [&](const nlmsghdr *h) {
            // A message larger than the buffer of an nl_msg is passed over, because it could not
            // be copied back into one below.
            if (h->nlmsg_type != RTM_NEWRULE || h->nlmsg_len > sizeof m.buf) return;
            if (rule_identity(h, with_priority) == id)
                found.emplace_back(reinterpret_cast<const char *>(h), h->nlmsg_len);
        }) < 0)
        return -1;
    // Deleting starts only after the listing has finished, working from the copies made above. The
    // result is the number of rules removed, 0 if none matched; a failed delete is not counted.
    int removed = 0;
    for (const std::string &raw : found) {
        nl_msg del;
        std::memcpy(del.buf, raw.data(), raw.size());
        del.overflow = false;
        del.hdr()->nlmsg_type = RTM_DELRULE;
        // The listed message carries flags that belong to a dump, so they are replaced by those of
        // a plain request.
        del.hdr()->nlmsg_flags = NLM_F_REQUEST;
        if (nl_talk(del) == 0) ++removed;
    }
    return removed;
}
