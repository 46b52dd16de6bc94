// Helpers the WAN parts share: the WAN action lock, host and domain names,
// name resolution for tunnel servers, link state, MAC and address texts,
// route loops and the DHCP clients' route lists.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/wan_routines.h"

// ---- WAN action lock ----------------------------------------------------------

namespace {
// Is -1 while the process has no lock file open. During a wan_action_pause it stays open but
// unlocked, so the same descriptor can be locked again.
int lock_fd = -1;    // this process's hold on the lock
// Drops to 0 during a pause too, so a zero here does not mean that lock_fd is -1.
int lock_depth = 0;  // nested holders in this process
}  // namespace

// Only the outermost holder touches the file; nested ones just count. An outer and one nested lock
// take the depth to 1, then 2, and the destructors bring it back to 1, then 0. On failure ok stays
// false and the destructor does nothing, so callers must test held().
wan_action_lock::wan_action_lock(int timeout_s) {
    if (lock_depth > 0) {
        ++lock_depth;
        ok = true;
        return;
    }
    int fd = open_lock_file(WAN_LOCK_PATH);
    if (fd < 0) {
        vx_logerror("wan", "cannot open %s: %s", WAN_LOCK_PATH, std::strerror(errno));
        return;
    }
    // The steady clock keeps the wait the same length when the system time is set meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // flock has no timeout of its own, hence the non-blocking tries every 50 ms. A busy lock or an
    // interrupting signal leads to another try; other errors give up at once. A timeout of 0 still
    // tries once.
    while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close(fd);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lock_fd = fd;
    lock_depth = 1;
    ok = true;
    outer = true;
}

wan_action_lock::~wan_action_lock() {
    if (!ok) return;
    if (--lock_depth == 0 && outer) {
        close(lock_fd);  // releases the lock
        lock_fd = -1;
    }
}

// Saves the nesting depth and zeroes it, so check_action no longer takes the action for this
// process's own. If nothing is held, depth stays 0 and the destructor has nothing to take back.
wan_action_pause::wan_action_pause() {
    if (lock_depth == 0 || lock_fd < 0) return;
    depth = lock_depth;
    lock_depth = 0;
    flock(lock_fd, LOCK_UN);
}

wan_action_pause::~wan_action_pause() {
    if (!depth) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (flock(lock_fd, LOCK_EX | LOCK_NB) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock_depth = depth;
}

// Finds out by trying the lock itself; closing the descriptor drops it again at once. A lock file
// that cannot be opened, such as one not yet created, counts as not busy.
int check_action(void) {
    if (lock_depth > 0) return 0;  // the action under way is ours
    // O_NONBLOCK: a FIFO planted at the name must not hang the check.
    int fd = open(WAN_LOCK_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // Only EWOULDBLOCK means another holder; other flock errors report 0.
    int busy = flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    close(fd);
    return busy;
}

// The marker's content is not read. One that open_trusted_file refuses counts as absent, just like
// a missing one.
bool wan_stopped(void) {
    int fd = open_trusted_file(WAN_STOPPED, TRUSTED_ROOT_WRITES_ONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// ---- Names -----------------------------------------------------------------------

void set_host_domain_name(void) {
    const char *host = nvram_safe_get("wan_hostname");
    if (!*host) host = nvram_safe_get("router_name");
    if (*host) {
        // The host name must be a single label, since the domain is set separately below: "router"
        // is accepted, "router.lan" is logged and the kernel name stays.
        if (valid_hostname(host) && !std::strchr(host, '.'))
            sethostname(host, std::strlen(host));
        else
            vx_logerror("wan", "host name \"%s\" is not a host name: left as it is", loggable(host).c_str());
    }
    const char *domain = nvram_safe_get("wan_domain");
    if (!*domain) domain = nvram_safe_get("wan_get_domain");
    if (*domain) {
        if (valid_hostname(domain))
            setdomainname(domain, std::strlen(domain));
        else
            vx_logerror("wan", "domain \"%s\" is not a domain name: left as it is", loggable(domain).c_str());
    }
}

namespace {

// The first line that lists the name with an IPv4 address wins. When nothing matches, out is left
// untouched.
bool from_hosts_file(const std::string &name, std::string &out) {
    auto text = read_file("/etc/hosts");
    if (!text) return false;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(pos, end - pos);
        pos = end + 1;
        // Cut before the split, so that words in a trailing remark cannot match as host names.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        for (char &c : line)
            if (c == '\t') c = ' ';
        auto words = split_words(line);
        if (words.size() < 2) continue;
        in_addr a;
        std::string addr(words[0]);
        // Skips IPv6 lines such as "::1 localhost", because callers want an IPv4 address.
        if (inet_pton(AF_INET, addr.c_str(), &a) != 1) continue;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (strcasecmp(std::string(words[i]).c_str(), name.c_str()) == 0) {
                out = addr;
                return true;
            }
    }
    return false;
}

// The second file is read only when the first gives no usable server, so the two lists are never
// mixed.
std::vector<std::string> resolver_servers() {
    std::vector<std::string> out;
    for (const char *path : {RESOLV_CONF, "/etc/resolv.conf"}) {
        auto text = read_file(path);
        if (!text) continue;
        for (std::string_view line : split_words(*text, '\n')) {
            auto words = split_words(line);
            if (words.size() >= 2 && words[0] == "nameserver") {
                std::string s(words[1]);
                in_addr a;
                // IPv6 servers are left out, since ask_server opens an IPv4 socket.
                if (inet_pton(AF_INET, s.c_str(), &a) == 1) out.push_back(s);
            }
        }
        if (!out.empty()) break;
    }
    return out;
}

// One A query to one server over UDP; 2 s to answer.
bool ask_server(const std::string &server, const std::string &name, std::string &out) {
    unsigned char q[512];
    std::size_t n = 0;
    std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    unsigned id = rng() & 0xffff;
    // The id goes high byte first: 0x1234 gives 0x12, 0x34. The 0x01 asks the server to recurse,
    // and the later 1 is the count of questions.
    unsigned char head[12] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(q, head, sizeof head);
    n = sizeof head;
    std::string_view rest = name;
    if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    for (std::string_view label : split_words(rest, '.')) {
        // The 6 covers this label's length byte, the closing zero and four bytes of type and
        // class, so the writes after the loop fit in q as well.
        if (n + label.size() + 6 > sizeof q) return false;
        q[n++] = static_cast<unsigned char>(label.size());
        std::memcpy(q + n, label.data(), label.size());
        n += label.size();
    }
    q[n++] = 0;
    q[n++] = 0;
    q[n++] = 1;  // type A
    q[n++] = 0;
    q[n++] = 1;  // class IN
    std::size_t qlen = n;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, server.c_str(), &sa.sin_addr);
    bool found = false;
    // Connecting the UDP socket makes the kernel deliver only datagrams from this server's address
    // and port.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && send(fd, q, qlen, 0) == static_cast<ssize_t>(qlen)) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!found) {
            // The time left is worked out anew each round, so stray datagrams cannot stretch the 2
            // seconds.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
            unsigned char r[1500];
            ssize_t got = recv(fd, r, sizeof r, 0);
            // A short datagram, another id or a packet without the response bit is ignored and the
            // wait goes on. The length test also guarantees that the header bytes read below were
            // received.
            if (got < static_cast<ssize_t>(qlen) || r[0] != q[0] || r[1] != q[1] || !(r[2] & 0x80)) continue;
            if ((r[3] & 0x0f) != 0) break;  // the server says no
            unsigned answers = (r[6] << 8) | r[7];
            std::size_t at = qlen;  // the question is echoed back unchanged
            for (unsigned i = 0; i < answers && at < static_cast<std::size_t>(got); ++i) {
                // name: labels or a compression pointer
                while (at < static_cast<std::size_t>(got)) {
                    // A compression pointer has its top two bits set, takes two bytes and ends the
                    // name, so the record's fixed fields follow directly.
                    if ((r[at] & 0xc0) == 0xc0) {
                        at += 2;
                        break;
                    }
                    if (r[at] == 0) {
                        ++at;
                        break;
                    }
                    at += r[at] + 1u;
                }
                // Ten fixed bytes follow the name: type, class, a four-byte TTL, which is not
                // used, and the data length.
                if (at + 10 > static_cast<std::size_t>(got)) break;
                unsigned type = (r[at] << 8) | r[at + 1];
                unsigned cls = (r[at + 2] << 8) | r[at + 3];
                unsigned len = (r[at + 8] << 8) | r[at + 9];
                at += 10;
                if (at + len > static_cast<std::size_t>(got)) break;
                if (type == 1 && cls == 1 && len == 4) {
                    char text[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, r + at, text, sizeof text);
                    out = text;
                    found = true;
                    break;
                }
                // Steps over records of other kinds. A CNAME ahead of the address is skipped this
                // way, and the A record after it is still found.
                at += len;
            }
            // The first matching reply settles this server, even when it holds no A record.
            break;
        }
    }
    close(fd);
    return found;
}

}  // namespace

std::string getIPFromName(const char *name) {
    if (!name || !*name) return "0.0.0.0";
    in_addr a;
    if (inet_pton(AF_INET, name, &a) == 1) return name;
    if (!valid_hostname(name)) {
        vx_logerror("wan", "\"%s\" is not a host name: not resolved", loggable(name).c_str());
        return "0.0.0.0";
    }
    std::string out;
    if (from_hosts_file(name, out)) return out;
    for (const std::string &server : resolver_servers())
        if (ask_server(server, name, out)) return out;
    return "0.0.0.0";
}

// ---- Link state, MAC and address texts ------------------------------------------------

int check_wan_link(int num) {
    // The second link is judged by its file alone, whatever wan_proto says.
    if (num == 1) return f_exists("/tmp/ppp/link_1") ? 1 : 0;
    const char *proto = nvram_safe_get("wan_proto");
    if (!std::strcmp(proto, "pppoe") || !std::strcmp(proto, "pppoe_dual") || !std::strcmp(proto, "pptp") ||
        !std::strcmp(proto, "l2tp"))
        return f_exists("/tmp/ppp/link") ? 1 : 0;
    // Protocols without a PPP link file need both the wanup flag and an address that wanactive
    // accepts.
    return nvram_matchi("wanup", 1) && wanactive(get_wan_ipaddr()) ? 1 : 0;
}

std::string getSystemMac(void) {
    // The stored MAC wins if it is well formed; otherwise the one of ixp0 is used.
    const char *mac = nvram_safe_get("et0macaddr");
    if (valid_mac(mac)) return mac;
    std::string hw = get_hwaddr("ixp0");
    if (!hw.empty()) return hw;
    return "";
}

std::string get_broadcast(const char *addr, const char *mask) {
    in_addr a, m;
    if (!addr || !mask || inet_pton(AF_INET, addr, &a) != 1 || inet_pton(AF_INET, mask, &m) != 1) return "";
    in_addr b;
    b.s_addr = a.s_addr | ~m.s_addr;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &b, text, sizeof text);
    return text;
}

// Each pass removes one route, and the first failed deletion ends the loop, which is also how
// running out of routes shows. The result is therefore at most 64.
int del_default_routes(const char *ifname) {
    int n = 0;
    // Bounded: a kernel that kept answering yes must not hold us for ever.
    while (n < 64 && route_del(ifname, 0, "0.0.0.0", nullptr, "0.0.0.0") == 0) ++n;
    return n;
}

void run_route_list(const char *path) {
    // Opened before anything else is decided, and so that a FIFO planted
    // there cannot hold the WAN action (and its lock) for ever.
    int fd = open_trusted_file(path, TRUSTED_ROOT_WRITES_ONLY);
    if (fd < 0) {
        // Only these two refusals are logged; a list that does not exist passes silently.
        if (errno == ELOOP)
            vx_logerror("dhcpc", "%s is a symbolic link: not used", path);
        else if (errno == EPERM)
            vx_logerror("dhcpc", "%s is not a regular file that only root may write: not used", path);
        return;
    }
    close(fd);
    if (!f_exists("/etc/cidrroute.sh")) return;
    // The list is data for the route script, never a script of its own.
    eval_va("/etc/cidrroute.sh", path, nullptr);
}
