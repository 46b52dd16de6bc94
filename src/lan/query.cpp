// Small command-line answers for the firmware's scripts and the web side:
// address arithmetic, the WAN interface and address, netfilter marks,
// prefix lengths, an interface's address, and a GPIO pin.
//
// Answers go to standard output (the WAN ones without a newline, so that
// $(get_wanface) works), usage texts and errors to standard error.

#include <arpa/inet.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firewall/qos/libqos.h"
#include "lan/lan.h"
#include "platform/board.h"
#include "platform/netif.h"
#include "platform/netquery.h"

namespace {

// Answers one question per run: each command takes its arguments, asks a platform helper or does
// the address arithmetic itself, prints the result and returns the exit status. Bad input gives a
// message and status 1, except that ipfmt returns 0 after its usage text and after an unknown
// option. The inet helpers serve ipfmt and keep addresses in network byte order throughout.
// Polling in gpio_main is the one path that does not return.
constexpr int EINVAL_RESULT = -22;

// Dotted quad to network order; -22 when it does not parse.
int inet_aton_strict(const char *text, in_addr *out) {
    // On failure out is left as it was, so callers have to test the result before using it.
    if (!valid_ipv4(text)) return EINVAL_RESULT;
    inet_pton(AF_INET, text, out);
    return 0;
}

// "a.b.c.d/len" (or a bare address: /32) to address and netmask; -22 when
// it does not parse.
int inet_cidr_to_addr(const char *text, in_addr *addr, in_addr *mask) {
    if (!text) return EINVAL_RESULT;
    std::string s(text);
    auto slash = s.find('/');
    // Without a slash the position is npos and substr takes the whole text, which leaves len at
    // 32.
    std::string a = s.substr(0, slash);
    int len = 32;
    if (slash != std::string::npos) {
        std::string l = s.substr(slash + 1);
        // One or two digits only, so atoi cannot overflow; "/", "/+8" and "/024" are all refused,
        // and "/33" falls to the range test below.
        if (l.empty() || l.size() > 2 || l.find_first_not_of("0123456789") != std::string::npos) return EINVAL_RESULT;
        len = std::atoi(l.c_str());
        if (len > 32) return EINVAL_RESULT;
    }
    if (inet_aton_strict(a.c_str(), addr) < 0) return EINVAL_RESULT;
    // The mask is written last, once everything has parsed: a length of 24 gives 255.255.255.0.
    inet_pton(AF_INET, prefix_to_mask(len).c_str(), mask);
    return 0;
}

std::string dotted(in_addr a) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

const char IPFMT_USAGE[] =
    "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\nprint options:\n"
    "        b  : broadcast\n        n  : network\n        c  : cidr\n        N  : netmask\n\n";

}  // namespace

int ipfmt_main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "%s\n", IPFMT_USAGE);
        return 0;
    }
    // Only the first character counts, so "broadcast" works like "b".
    char option = argv[1][0];
    in_addr addr{}, mask{};
    // Three arguments mean a single address with optional length, more mean address and netmask
    // apart.
    if (argc == 3) {
        if (inet_cidr_to_addr(argv[2], &addr, &mask) == EINVAL_RESULT) {
            std::fputs("invalid cidr string\n", stderr);
            return 1;
        }
    } else {
        if (inet_aton_strict(argv[2], &addr) == EINVAL_RESULT) {
            std::fputs("invalid address\n", stderr);
            return 1;
        }
        // Any dotted quad passes the first test, so mask_to_prefix must also find a prefix length
        // for it.
        if (inet_aton_strict(argv[3], &mask) == EINVAL_RESULT || mask_to_prefix(argv[3]) < 0) {
            std::fputs("invalid netmask\n", stderr);
            return 1;
        }
    }
    in_addr net{}, bcast{};
    net.s_addr = addr.s_addr & mask.s_addr;
    bcast.s_addr = net.s_addr | ~mask.s_addr;
    switch (option) {
        case 'N': std::printf("%s\n", dotted(mask).c_str()); break;
        case 'n': std::printf("%s\n", dotted(net).c_str()); break;
        case 'b': std::printf("%s\n", dotted(bcast).c_str()); break;
        case 'c': std::printf("%s/%d\n", dotted(addr).c_str(), mask_to_prefix(dotted(mask).c_str())); break;
        default: std::fprintf(stderr, "invalid option\n%s", IPFMT_USAGE); break;
    }
    return 0;
}

int get_wanface_main(int, char *[]) {
    char face[32];
    std::fputs(safe_get_wan_face(face, sizeof face), stdout);
    return 0;
}

int get_wanip_main(int, char *[]) {
    std::fputs(get_wan_ipaddr(), stdout);
    return 0;
}

int get_nfmark_main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fputs("usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n"
                   "\teg: get_nfmark QOS 10\n",
                   stderr);
        return 1;
    }
    char mark[32];
    // The service name is passed on unchecked, and a mark that is not a number becomes 0 through
    // atoi.
    get_NFServiceMark(mark, sizeof mark, argv[1], std::atoi(argv[2]));
    std::printf("%s\n", mark);
    return 0;
}

int getmask_main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "%s <netmask>\n", argv[0]);
        return 1;
    }
    int len = mask_to_prefix(argv[1]);
    if (len < 0) {
        std::fputs("invalid netmask\n", stderr);
        return 1;
    }
    std::printf("%d", len);
    return 0;
}

int getipmask_main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "%s <ifname>\n", argv[0]);
        return 1;
    }
    std::fputs(get_ipfrominterface(argv[1]).c_str(), stdout);
    return 0;
}

int gpio_main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
        return 1;
    }
    int pin = std::atoi(argv[2]);
    const char *cmd = argv[1];
    if (std::strcmp(cmd, "poll") == 0) {
        // A change is seen within 20 ms; the pause keeps the processor free.
        int last = 0;
        // Makes the first reading print even when it equals the starting value 0 of last.
        bool first = true;
        const timespec pause = {0, 20 * 1000 * 1000};
        for (;;) {
            int v = get_gpio(pin);
            if (first || v != last) {
                // Only the low byte is shown, as two hex digits: 1 prints 01, -1 prints FF.
                std::printf("%02X\n", static_cast<unsigned>(v) & 0xffu);
                // Output to a pipe is held in a buffer, so without the flush a reading script
                // would not see a change when it happens.
                std::fflush(stdout);
                last = v;
                first = false;
            }
            nanosleep(&pause, nullptr);
        }
    }
    // Accepted besides the three commands in the usage text; the value read is dropped.
    if (std::strcmp(cmd, "init") == 0) get_gpio(pin);
    else if (std::strcmp(cmd, "enable") == 0) set_gpio(pin, 1);
    else if (std::strcmp(cmd, "disable") == 0) set_gpio(pin, 0);
    return 0;
}
