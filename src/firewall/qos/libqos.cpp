// The QoS library: mark texts, the tc batch of the queueing tree and the
// client classes, the client service filters. Decisions: libqos.h.

#include "firewall/qos/libqos.h"

#include <linux/if_link.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firewall/ruleset.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netlink_vlan.h"
#include "platform/nvram.h"
#include "platform/rtnl.h"
#include "platform/shutils.h"

namespace {

// Shapes traffic by collecting tc commands as text and loading them in one go, with packet marks
// choosing the class. A set-up begins with init_qos, which clears the shared batch and tree and
// writes the root and base classes for each usable device. Client classes, filters and redirects
// are then appended through tc_line, and qos_commit hands the text to tc. One refused token spoils
// the whole batch until the next init_qos. The service filters take another path: they write
// iptables MARK rules into the firewall ruleset, whose marks the tc filters match.
constexpr const char *TAG = "qos";

// ---- Marks ------------------------------------------------------------------------

unsigned level_value(int level) {
    // An out-of-range level becomes 0, the level service_rules treats as not yet marked, so the
    // shift can't spill a bad number into other mark bits.
    if (level < 0 || level > QOS_MAX_LEVEL) level = 0;
    return static_cast<unsigned>(level) << QOS_MARK_SHIFT;
}

// ---- The batch --------------------------------------------------------------------

struct tc_batch {
    std::string text;
    // Once false it stays false until init_qos replaces the batch, and qos_commit then refuses to
    // run anything.
    bool ok = true;
};
tc_batch batch;

// What the tree of this start was built on: client classes go to the same
// devices with the same root discipline.
struct shaped_device {
    std::string name;
    int rate;  // kbit/s
};
// Set by init_qos and read by leaf, add_class and add_client_classes, so those need init_qos to
// have run first.
struct tree_state {
    std::string root = "htb";
    std::string aqd;
    int mtu = 1500;
    std::vector<shaped_device> devices;  // [0] upload (WAN), then imq0 (download), imq1 (LAN)
    std::string wandev, imq0, imq1;
} tree;

// A token the batch can carry: tc splits its lines at blanks and knows
// quotes, '#' comments and backslash continuation.
bool batch_token(std::string_view t) {
    if (t.empty()) return false;
    // The test against a blank also catches tabs and newlines, so a token can't end its line and
    // begin a second tc command.
    for (unsigned char c : t)
        if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '#' || c == '\\') return false;
    return true;
}

// Integer shares can round down to 0, which is no usable rate: 3 percent of 20 kbit/s gives 0 and
// is written as 1kbit.
std::string kbit(int rate) { return std::to_string(rate < 1 ? 1 : rate) + "kbit"; }

// The share of a class, of the line rate.
struct class_row {
    int cls;
    int percent;
    int prio;
};
// The shares add up to 100 percent, so the guaranteed rates fit in the line: at 10000 kbit/s they
// are 5000, 2500, 1500, 700 and 300. Each class may still borrow up to the full rate.
constexpr class_row CLASSES[] = {{100, 50, 0}, {10, 25, 1}, {20, 15, 2}, {30, 7, 3}, {40, 3, 4}};

// tc reads the minor number as hexadecimal, so 1:100 is minor 0x100. The mark for the same class
// is computed from the decimal number, and the two agree only through the filters that pair them.
std::string classid(int cls) { return "1:" + std::to_string(cls); }

// With an empty or "none" discipline nothing is written and the class keeps the queue the kernel
// gives it.
void leaf(const std::string &dev, int cls) {
    const std::string &aqd = tree.aqd;
    if (aqd.empty() || aqd == "none") return;
    std::vector<std::string> t{"qdisc", "add", "dev", dev, "parent", classid(cls), "handle", std::to_string(cls) + ":", aqd};
    // sfq rehashes its flows every 10 seconds, so two flows that collide in one bucket don't stay
    // together.
    if (aqd == "sfq") {
        t.push_back("perturb");
        t.push_back("10");
    }
    tc_line(t);
}

// One class under parent: rate and ceiling in kbit/s, htb priority.
void add_class(const std::string &dev, const std::string &parent, int cls, int rate, int ceil, int prio, bool realtime) {
    std::vector<std::string> t{"class", "add", "dev", dev, "parent", parent, "classid", classid(cls)};
    if (tree.root == "hfsc") {
        // Only the realtime case adds an rt curve, a guarantee served ahead of link sharing; the
        // other classes divide the line by their ls rates. hfsc has no use for prio here.
        if (realtime) t.insert(t.end(), {"hfsc", "rt", "rate", kbit(rate), "ls", "rate", kbit(rate)});
        else t.insert(t.end(), {"hfsc", "ls", "rate", kbit(rate)});
        t.insert(t.end(), {"ul", "rate", kbit(ceil)});
    } else {
        t.insert(t.end(), {"htb", "rate", kbit(rate), "ceil", kbit(ceil), "prio", std::to_string(prio), "quantum",
                           std::to_string(tree.mtu)});
    }
    tc_line(t);
}

// Matches only the QoS bits of the mark, so bits held by other services don't disturb the choice.
// A lower prio is tried first, and one prio under a parent can hold only one protocol.
void mark_filter(const std::string &dev, const char *proto, int prio, int level, int cls) {
    char v[16], m[16];
    std::snprintf(v, sizeof v, "0x%x", level_value(level));
    std::snprintf(m, sizeof m, "0x%x", QOS_MARK_MASK);
    tc_line({"filter", "add", "dev", dev, "protocol", proto, "parent", "1:", "prio", std::to_string(prio), "u32", "match",
             "mark", v, m, "flowid", classid(cls)});
}

// The name "xx" counts as no device, just like null or empty.
bool usable_dev(const char *dev) { return dev && *dev && std::strcmp(dev, "xx") != 0; }

// Runs `tc -batch` on the set-up file (kept, like the firewall's restore
// file), or `tc -force -batch` (on after a failed line) on a teardown file
// that goes afterwards.
int run_batch(const std::string &text, bool teardown) {
    const char *path = teardown ? QOS_TEARDOWN_PATH : QOS_BATCH_PATH;
    if (write_file(path, text, MODE_FILE) != 0) {
        vx_logerror(TAG, "cannot write %s", path);
        return -1;
    }
    // Without -force tc stops at the first line it refuses, and the lines before it have already
    // taken effect.
    if (!teardown) return eval_va("tc", "-batch", path, nullptr);
    int rc = eval_va_silence("tc", "-force", "-batch", path, nullptr);
    unlink(path);
    return rc;
}

}  // namespace

// ---- Marks ----------------------------------------------------------------------------

char *qos_nfmark(char *buf, std::size_t size, int level) {
    // The value/mask form lets iptables test or set the QoS bits and leave the rest of the mark
    // alone.
    std::snprintf(buf, size, "0x%x/0x%x", level_value(level), QOS_MARK_MASK);
    return buf;
}

// Gives the two halves of the mark separately: which equal to 2 yields the mask, any other number
// the value for cls.
char *get_tcfmark(char *buf, int cls, int which) {
    // The caller's buffer holds at least 16 characters.
    if (which == 2) std::snprintf(buf, 16, "0x%x", QOS_MARK_MASK);
    else std::snprintf(buf, 16, "0x%x", level_value(cls));
    return buf;
}

// Each service has its own bit field. HOTSPOT level 3 gives 3 << 20, written as 0x300000/0xf00000.
// A level too large for its field is cut by the mask, not reset to 0 as in level_value: HOTSPOT
// level 16 comes out as 0. An unknown service gives 0x0/0x0.
char *get_NFServiceMark(char *buf, std::size_t size, const char *service, int level) {
    unsigned long shift = 0, mask = 0;
    if (std::strcmp(service, "QOS") == 0) {
        shift = QOS_MARK_SHIFT;
        mask = QOS_MARK_MASK;
    } else if (std::strcmp(service, "HOTSPOT") == 0) {
        shift = 20;
        mask = 0x00f00000;
    } else if (std::strcmp(service, "FORWARD") == 0) {
        shift = 24;
        mask = 0x3f000000;
    }
    unsigned long value = mask ? (static_cast<unsigned long>(level) << shift) & mask : 0UL;
    std::snprintf(buf, size, "0x%lx/0x%lx", value, mask);
    return buf;
}

int get_mtu_val(void) {
    const char *v = nvram_safe_get("wan_mtu");
    // Digits only and at most five of them, so atoi can't overflow or see a sign; the range check
    // follows, and whatever fails falls back to 1500.
    if (*v && std::strspn(v, "0123456789") == std::strlen(v) && std::strlen(v) <= 5) {
        int mtu = std::atoi(v);
        if (mtu >= 576 && mtu <= 9000) return mtu;
    }
    return 1500;
}

// The empty name counts as known, so init_qos keeps it and leaf adds no queue, while an unknown
// name or null turns into sfq.
bool qos_known_leaf(std::string_view aqd) {
    for (const char *k : {"", "none", "sfq", "fq_codel", "codel", "pie"})
        if (aqd == k) return true;
    return false;
}

// ---- The batch --------------------------------------------------------------------------

void tc_line(const std::vector<std::string> &tokens) {
    std::string line;
    for (const auto &t : tokens) {
        if (!batch_token(t)) {
            vx_logerror(TAG, "refused a tc argument (%s): QoS is not built", loggable(t).c_str());
            // The refused line is dropped whole. Later lines are still collected, but the batch
            // can't be committed any more.
            batch.ok = false;
            return;
        }
        if (!line.empty()) line += ' ';
        line += t;
    }
    batch.text += line + "\n";
}

bool tc_batch_ok(void) { return batch.ok; }
const std::string &tc_batch_text(void) { return batch.text; }

int init_qos(const char *root, int uplink, int downlink, const char *wandev, int mtu, const char *imq0, const char *aqd,
             const char *imq1) {
    // Both are reset before any check, so nothing from an earlier start survives, even when the
    // rates are refused and the device list stays empty.
    batch = tc_batch{};
    tree = tree_state{};
    tree.root = root && std::strcmp(root, "hfsc") == 0 ? "hfsc" : "htb";
    tree.aqd = aqd && qos_known_leaf(aqd) ? aqd : "sfq";
    tree.mtu = mtu >= 576 && mtu <= 9000 ? mtu : 1500;
    if (uplink <= 0 || downlink <= 0) return -1;
    if (usable_dev(wandev)) tree.devices.push_back({wandev, uplink});
    if (usable_dev(imq0)) tree.devices.push_back({imq0, downlink});
    // What arrives from the LAN side is the upload: the uplink rate.
    if (usable_dev(imq1)) tree.devices.push_back({imq1, uplink});
    // Kept by name so that add_client_classes can tell which rate a device needs. An unusable name
    // is stored as empty, which matches no entry in the device list.
    tree.wandev = usable_dev(wandev) ? wandev : "";
    tree.imq0 = usable_dev(imq0) ? imq0 : "";
    tree.imq1 = usable_dev(imq1) ? imq1 : "";
    for (const auto &d : tree.devices) {
        // Traffic that no filter claims goes to class 1:30.
        tc_line({"qdisc", "add", "dev", d.name, "root", "handle", "1:", tree.root, "default", "30"});
        if (tree.root == "hfsc")
            tc_line({"class", "add", "dev", d.name, "parent", "1:", "classid", "1:1", "hfsc", "sc", "rate", kbit(d.rate),
                     "ul", "rate", kbit(d.rate)});
        else
            tc_line({"class", "add", "dev", d.name, "parent", "1:", "classid", "1:1", "htb", "rate", kbit(d.rate), "ceil",
                     kbit(d.rate), "quantum", std::to_string(tree.mtu)});
        for (const auto &c : CLASSES) {
            // Class 100, where init_ackprio sends bare ACKs, is the only one with a realtime
            // guarantee under hfsc.
            add_class(d.name, "1:1", c.cls, d.rate * c.percent / 100, d.rate, c.prio, c.cls == 100);
            leaf(d.name, c.cls);
        }
    }
    return batch.ok ? 0 : -1;
}

// The mask 0xffc0 requires the length bits from 64 up to be zero: a 52-byte ACK matches, a 64-byte
// packet doesn't. The flags sit at byte 33, 20 of IP header plus 13 of TCP, which holds only
// because the header length is checked to be 5 words. Priority 1 puts this ahead of the mark
// filters.
void init_ackprio(const char *dev) {
    if (!usable_dev(dev)) return;
    // IPv4 without options, TCP, total length below 64, only ACK set.
    tc_line({"filter", "add", "dev", dev, "protocol", "ip", "parent", "1:", "prio", "1", "u32", "match", "ip",
             "protocol", "6", "0xff", "match", "u8", "0x05", "0x0f", "at", "0", "match", "u16", "0x0000", "0xffc0", "at",
             "2", "match", "u8", "0x10", "0xff", "at", "33", "flowid", "1:100"});
}

// Adds a parent class per client with two children, on each device of the tree. The numbers base,
// base+1 and base+3 must not be in use in the tree, since tc refuses a duplicate class, and base+3
// must not exceed QOS_MAX_LEVEL, or its mark becomes 0.
void add_client_classes(int base, int up, int down, int lan, int /*level*/) {
    const int rates[3] = {up, down, lan};
    for (std::size_t k = 0; k < tree.devices.size(); ++k) {
        const auto &d = tree.devices[k];
        // Which of the client's numbers this device shapes.
        int which = d.name == tree.wandev ? 0 : d.name == tree.imq0 ? 1 : 2;
        // A client rate of 0, or one not below the line, means the line rate. With 2000 on a 10000
        // line the parent gets 2000, and each child 1000 with a ceiling of 2000.
        int rate = rates[which] > 0 && rates[which] < d.rate ? rates[which] : d.rate;
        add_class(d.name, "1:1", base, rate, rate, 1, false);
        add_class(d.name, classid(base), base + 1, rate / 2, rate, 1, false);
        leaf(d.name, base + 1);
        add_class(d.name, classid(base), base + 3, rate / 2, rate, 3, false);
        leaf(d.name, base + 3);
        mark_filter(d.name, "ip", 5, base + 1, base + 1);
        mark_filter(d.name, "ip", 7, base + 3, base + 3);
    }
}

int qos_commit(void) {
    if (!batch.ok) return -1;
    int rc = run_batch(batch.text, false);
    if (rc != 0) {
        vx_logerror(TAG, "tc refused the QoS set-up in %s (status %d)", QOS_BATCH_PATH, rc);
        return -1;
    }
    return 0;
}

// Works from its arguments alone, not from tree, so it can clear a set-up made by an earlier
// process.
int deinit_qos(const char *wandev, const char *imq0, const char *imq1, const std::vector<std::string> &roots,
               const std::vector<std::string> &ingresses) {
    std::string text;
    auto del = [&text](const std::string &dev, const char *what) {
        std::string line = "qdisc del dev " + dev + " " + what + "\n";
        // Skips devices that are gone and lines already present, as one device may be named both
        // as wandev and in a list.
        if (batch_token(dev) && valid_ifname(dev.c_str()) && link_exists(dev.c_str()) && text.find(line) == std::string::npos)
            text += line;
    };
    if (usable_dev(wandev)) {
        del(wandev, "root");
        del(wandev, "ingress");
    }
    for (const auto &e : roots) del(e, "root");
    for (const auto &e : ingresses) del(e, "ingress");
    if (!text.empty()) run_batch(text, true);
    // The ifb devices go last, after the ingress hooks that redirect into them.
    for (const char *ifb : {imq0, imq1})
        if (usable_dev(ifb) && link_exists(ifb)) link_delete(ifb);
    return 0;
}

int qos_make_ifb(const char *name) {
    if (!valid_ifname(name)) return -1;
    if (link_exists(name)) return 0;
    // Without numifbs=0 the module makes ifb0 and ifb1 of its own.
    if (access("/sys/module/ifb", F_OK) != 0) eval_va_silence("modprobe", "-q", "ifb", "numifbs=0", nullptr);
    nl_msg r;
    // NLM_F_EXCL makes the request fail, not alter the link, if the name has appeared since the
    // check above.
    auto *ifi = static_cast<ifinfomsg *>(nl_init(r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    nl_attr_str(r, IFLA_IFNAME, name);
    // The kernel picks the driver from the kind, which it looks for inside the link info nest.
    rtattr *info = nl_nest_begin(r, IFLA_LINKINFO);
    nl_attr_str(r, IFLA_INFO_KIND, "ifb");
    nl_nest_end(r, info);
    return nl_talk(r);
}

// Ingress runs before netfilter has marked the packet, so connmark first copies the connection's
// saved mark onto it; the mark filters on the ifb then have something to match. The zero value and
// mask match every packet. The lines join the batch, so call this between init_qos and qos_commit.
void qos_ingress_redirect(const char *dev, const char *ifb) {
    if (!usable_dev(dev) || !usable_dev(ifb)) return;
    tc_line({"qdisc", "add", "dev", dev, "handle", "ffff:", "ingress"});
    tc_line({"filter", "add", "dev", dev, "parent", "ffff:", "protocol", "all", "prio", "10", "u32", "match", "u32", "0",
             "0", "action", "connmark", "action", "mirred", "egress", "redirect", "dev", ifb});
}

void qos_class_filters(const char *dev, bool ipv6) {
    struct row {
        int cls, prio4, prio6;
    };
    // IPv4 and IPv6 need separate priorities, and these stay clear of 1, 5 and 7, which the ACK
    // and client filters use.
    static const row rows[] = {{100, 15, 16}, {10, 13, 14}, {20, 11, 12}, {30, 9, 10}, {40, 3, 4}};
    for (const auto &r : rows) mark_filter(dev, "ip", r.prio4, r.cls, r.cls);
    if (ipv6)
        for (const auto &r : rows) mark_filter(dev, "ipv6", r.prio6, r.cls, r.cls);
}

// ---- Service filters ------------------------------------------------------------------------

namespace {

// The port rules of one service for a client: match is the client's part
// ("-m mac --mac-source X", "-s A", "-o dev" ...), chain where they go.
void service_rules(const char *chain, const std::string &match, const char *proto, const char *ports, int base) {
    // Only packets still at level 0 are marked, so the first matching service rule wins and later
    // ones leave the mark alone.
    char nomark[32], mark[32];
    qos_nfmark(nomark, sizeof nomark, 0);
    qos_nfmark(mark, sizeof mark, base + 1);
    for (const char *p : {"udp", "tcp"}) {
        // A protocol text may name either one or hold "both"; "both" gives four rules, destination
        // and source port for udp and for tcp.
        if (!std::strstr(proto, p) && !std::strstr(proto, "both")) continue;
        for (const char *dir : {"--dport", "--sport"})
            ruleset_line("-A %s %s-p %s -m %s %s %s -m mark --mark %s -j MARK --set-mark %s", chain, match.c_str(), p, p,
                         dir, ports, nomark, mark);
    }
}

}  // namespace

// FILTER_IN only, because the mac match can test a source address but not a destination.
void add_client_mac_srvfilter(const char *, const char *proto, const char *ports, int, int base, const char *mac) {
    service_rules("FILTER_IN", std::string("-m mac --mac-source ") + mac + " ", proto, ports, base);
}

// The client is the source on the way in and the destination on the way out, so "both" gives eight
// rules.
void add_client_ip_srvfilter(const char *, const char *proto, const char *ports, int, int base, const char *addr) {
    service_rules("FILTER_IN", std::string("-s ") + addr + " ", proto, ports, base);
    service_rules("FILTER_OUT", std::string("-d ") + addr + " ", proto, ports, base);
}

// No client match is added: the chain passed in must itself receive only that client's traffic.
void add_client_dev_srvfilter(const char *, const char *proto, const char *ports, int, int base, const char *chain) {
    service_rules(chain, "", proto, ports, base);
}

namespace {
const qos_filter FILTERS[] = {
    {"ftp", 20, 21, 1},      {"ssh", 22, 22, 1},       {"telnet", 23, 23, 1},     {"smtp", 25, 25, 1},
    {"dns", 53, 53, 3},      {"http", 80, 80, 1},      {"pop3", 110, 110, 1},     {"ntp", 123, 123, 2},
    {"imap", 143, 143, 1},   {"snmp", 161, 162, 2},    {"https", 443, 443, 1},    {"imaps", 993, 993, 1},
    {"openvpn", 1194, 1194, 3}, {"sip", 5060, 5061, 3}, {"rdp", 3389, 3389, 1},   {"bittorrent", 6881, 6889, 6},
};
}  // namespace

// Returns a new copy ended by an entry with a null name. The caller owns the array and must give
// it to free_filters; the names point to shared literals and must not be freed.
qos_filter *get_filters_list(void) {
    constexpr std::size_t n = sizeof FILTERS / sizeof FILTERS[0];
    auto *list = new qos_filter[n + 1];
    for (std::size_t k = 0; k < n; ++k) list[k] = FILTERS[k];
    list[n] = {nullptr, 0, 0, 0};
    return list;
}

void free_filters(qos_filter *list) { delete[] list; }
