// Default routes, the owner's static routes and policy-routing rules.
//
// Entries of static_route and pbr_rule are lists of positional fields
// separated by any of "><:," with empty fields kept in place
// ("a::b" has an empty field 1). Routes and rules go to the kernel
// directly; every change is traced at debug level as the ip command line
// that would do the same.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lan/lan.h"
#include "lan/lan_routines.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/wan_routines.h"

namespace {

constexpr const char *PBR_OLD = "/tmp/pbr_old";
// The routing protocol number the owner's policy rules carry: a delete
// touches only rules with it, so the kernel's own rules and those other
// programs add (a VPN's) never go with an entry of pbr_rule.
constexpr std::uint8_t PBR_PROTOCOL = 210;

// Fields of an entry; every separator starts a new field, so empty fields stay.
std::vector<std::string> entry_fields(const char *entry) {
    std::vector<std::string> out(1);
    for (const char *p = entry; *p; ++p) {
        if (std::strchr("><:,", *p)) out.emplace_back();
        else out.back() += *p;
    }
    return out;
}

std::string field(const std::vector<std::string> &f, std::size_t i) { return i < f.size() ? f[i] : std::string(); }

bool parse_number(const std::string &s, long lo, long hi, long *out) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Points the main default route at gw (replacing the one there, so a
// failure keeps the working route). Anything but an address is no gateway.
void set_default_gateway(const char *key, const char *gw) {
    if (!valid_ipv4(gw)) {
        vx_loginfo("routes", "%s \"%s\" is not an address: default route left as it is", key, loggable(gw).c_str());
        return;
    }
    vx_debug(0, "ip route replace default via %s\n", gw);
    route_spec r;
    r.gw = gw;
    if (route_replace_spec(r) < 0)
        vx_loginfo("routes", "default route via %s: %s", gw, std::strerror(errno));
}

std::string route_text(const route_spec &r) {
    std::string t = "ip route add to " + r.dst + "/" + std::to_string(r.prefixlen);
    if (!r.gw.empty()) t += " via " + r.gw;
    if (!r.dev.empty()) t += " dev " + r.dev;
    if (r.metric >= 0) t += " metric " + std::to_string(r.metric);
    if (!r.src.empty()) t += " src " + r.src;
    if (r.scope >= 0) t += " scope " + std::to_string(r.scope);
    if (r.table) t += " table " + std::to_string(r.table);
    if (r.mtu >= 0) t += " mtu " + std::to_string(r.mtu);
    if (r.advmss >= 0) t += " advmss " + std::to_string(r.advmss);
    return t;
}

void add_static_route(const char *entry) {
    auto f = entry_fields(entry);
    if (f.size() < 5) {
        vx_loginfo("routes", "static route \"%s\" lacks fields, skipped", loggable(entry).c_str());
        return;
    }
    const std::string &dst = f[0], &mask = f[1], &gw = f[2], &metric = f[3], &dev = f[4];
    unsigned long flags = std::strtoul(field(f, 6).c_str(), nullptr, 16);
    int prefix = mask_to_prefix(mask.c_str());
    long metric_v = 0;
    if (!valid_ipv4(dst.c_str()) || prefix < 0 || !valid_ipv4(gw.c_str()) ||
        !parse_number(metric, 0, 0xffffffffL, &metric_v) || (dev != "any" && !valid_ifname(dev.c_str()))) {
        vx_loginfo("routes", "static route \"%s\": bad destination, netmask, gateway, metric or interface, skipped",
                   loggable(entry).c_str());
        return;
    }
    route_spec r;
    r.dst = dst;
    r.prefixlen = prefix;
    if (gw != "0.0.0.0") r.gw = gw;
    if (dev != "any") r.dev = dev;
    if (metric != "0") r.metric = metric_v;
    bool bad = false;
    std::string v;
    if ((flags & 0x01) && !(v = field(f, 7)).empty()) {
        if (valid_ipv4(v.c_str())) r.src = v;
        else bad = true;
    }
    if ((flags & 0x02) && !(v = field(f, 8)).empty()) {
        r.scope = rt_scope_id(v.c_str());
        bad |= r.scope < 0;
    }
    if ((flags & 0x04) && !(v = field(f, 9)).empty()) {
        long t = rt_table_id(v.c_str());
        if (t > 0) r.table = static_cast<std::uint32_t>(t);
        else bad = true;
    }
    long n;
    if ((flags & 0x08) && !(v = field(f, 10)).empty()) {
        if (parse_number(v, 0, 65535, &n)) r.mtu = static_cast<int>(n);
        else bad = true;
    }
    if ((flags & 0x10) && !(v = field(f, 11)).empty()) {
        if (parse_number(v, 0, 65535, &n)) r.advmss = static_cast<int>(n);
        else bad = true;
    }
    if (bad) {
        vx_loginfo("routes", "static route \"%s\": bad source, scope, table, mtu or advmss, skipped", loggable(entry).c_str());
        return;
    }
    if (dst == "0.0.0.0") {
        if (gw == "0.0.0.0") return;
        if (!(flags & 0x04)) set_default_gateway("static_route", gw.c_str());
    }
    std::string text = route_text(r);
    vx_debug(0, "%s\n", text.c_str());
    if (route_add_spec(r) < 0 && !(errno == EEXIST && dst == "0.0.0.0"))
        vx_loginfo("routes", "%s: %s", text.c_str(), std::strerror(errno));
}

// The selector of a pbr_rule entry; false when it selects nothing.
bool rule_selector(const char *entry, rule_spec &r, std::string &text) {
    char flag_text[32];
    if (!getentrybyidx(flag_text, entry, 0)) return false;
    unsigned long flags = std::strtoul(flag_text, nullptr, 16);
    auto f = entry_fields(entry);
    struct part {
        unsigned long bit;
        std::size_t idx;
        const char *word;
        std::string rule_spec::*member;
    };
    static const part parts[] = {
        {0x0002, 1, "from", &rule_spec::from},
        {0x0004, 2, "to", &rule_spec::to},
        {0x0008, 3, "priority", &rule_spec::priority},
        {0x0010, 4, "tos", &rule_spec::tos},
        {0x0020, 5, "fwmark", &rule_spec::fwmark},
        {0x0040, 6, "realms", &rule_spec::realms},
        {0x0080, 7, "table", &rule_spec::table},
        {0x0100, 8, "suppress_prefixlength", &rule_spec::suppress_prefixlength},
        {0x0200, 9, "iif", &rule_spec::iif},
        {0x8000, 15, "oif", &rule_spec::oif},
        {0x0400, 10, "nat", &rule_spec::nat},
        {0x0800, 11, "type", &rule_spec::type},
        {0x1000, 12, "ipproto", &rule_spec::ipproto},
        {0x2000, 13, "sport", &rule_spec::sport},
        {0x4000, 14, "dport", &rule_spec::dport},
    };
    text.clear();
    if (flags & 0x0001) {
        r.invert = true;
        text += " not";
    }
    for (const part &p : parts) {
        if (!(flags & p.bit)) continue;
        std::string v = field(f, p.idx);
        if (v.empty()) continue;
        r.*(p.member) = v;
        text += std::string(" ") + p.word + " " + v;
    }
    return !text.empty();
}

// The previous rule list, when the file is one root wrote; removed after.
std::string take_pbr_old(void) {
    int fd = open_trusted_file(PBR_OLD, TRUSTED_ROOT_WRITES_ONLY);
    if (fd < 0) {
        if (errno == ELOOP) {
            vx_loginfo("routes", "%s is a symbolic link: not used", PBR_OLD);
            unlink(PBR_OLD);
        } else if (errno == EPERM) {
            vx_loginfo("routes", "%s is not a regular file that only root may write: not used", PBR_OLD);
            unlink(PBR_OLD);
        }
        return {};
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    unlink(PBR_OLD);
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

}  // namespace

void apply_policy_rules(const char *op, const char *list) {
    if (!op || !list) return;
    bool add = std::strcmp(op, "add") == 0;
    if (!add && std::strcmp(op, "del") != 0) return;
    char entry[512];
    foreach_word(entry, list, next) {
        rule_spec r;
        r.protocol = PBR_PROTOCOL;
        std::string text;
        if (!rule_selector(entry, r, text)) continue;
        // Every copy of exactly this rule goes before it is added once; a
        // rule that only shares some of its fields stays.
        // (Traced once the values parsed: only then are they fit for a log.)
        if (rule_del_exact(r) < 0 && errno == EINVAL) {
            vx_loginfo("routes", "policy rule \"%s\": bad selector, skipped", loggable(entry).c_str());
            continue;
        }
        vx_debug(0, "ip rule del%s\n", text.c_str());
        if (!add) continue;
        vx_debug(0, "ip rule add%s\n", text.c_str());
        if (rule_add(r) < 0) vx_loginfo("routes", "ip rule add%s: %s", loggable(text).c_str(), std::strerror(errno));
    }
}

void start_set_routes(void) {
    // 1, 2. Default routes: the LAN gateway, then the WAN's.
    const char *lan_gw = nvram_safe_get("lan_gateway");
    if (std::strcmp(lan_gw, "0.0.0.0") != 0) set_default_gateway("lan_gateway", lan_gw);
    const char *proto = nvram_safe_get("wan_proto");
    const char *key = std::strcmp(proto, "pptp") == 0   ? "pptp_get_ip"
                      : std::strcmp(proto, "l2tp") == 0 ? "l2tp_get_ip"
                                                        : "wan_gateway";
    const char *wan_gw = nvram_safe_get(key);
    if (std::strcmp(wan_gw, "0.0.0.0") != 0 && std::strcmp(proto, "disabled") != 0) set_default_gateway(key, wan_gw);

    // 3. Static routes.
    char entry[512];
    foreach_word(entry, nvram_safe_get("static_route"), next) add_static_route(entry);

    // 4. Policy rules: the old list goes, the current one is put in place.
    std::string old = take_pbr_old();
    if (!old.empty()) apply_policy_rules("del", old.c_str());
    apply_policy_rules("add", nvram_safe_get("pbr_rule"));

    // 5. Route lists left by the DHCP clients are data for the route script.
    struct stat st;
    if (lstat("/tmp/tvrouting", &st) == 0) run_route_list("/tmp/tvrouting");
    if (lstat("/tmp/udhcpstaticroutes", &st) == 0) run_route_list("/tmp/udhcpstaticroutes");
}
