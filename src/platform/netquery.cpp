// Queries about the router's interfaces and addresses.

#include "platform/netquery.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

// A null text is stored as "" and a long one is cut to size - 1 characters plus the NUL. With a
// null buf or a size of 0 nothing is written and buf comes back as it was.
const char *copy_out(char *buf, std::size_t size, const char *text) {
    if (!buf || size == 0) return buf;
    std::snprintf(buf, size, "%s", text ? text : "");
    return buf;
}

bool is_ppp_proto(const char *proto) {
    static const char *const ppp[] = {"pppoe", "pppoe_dual", "pptp", "l2tp"};
    for (const char *p : ppp)
        if (std::strcmp(proto, p) == 0) return true;
    return false;
}

// A number within [lo, hi] from a key, or -1.
long key_number(const char *key, long lo, long hi) {
    const char *v = nvram_safe_get(key);
    if (!*v) return -1;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // strtol alone would take leading blanks and a sign, so the first character must be a digit:
    // "1500" passes, while "+5", " 12" and "1500x" give -1. As -1 means "no number", callers pass
    // a lo of 0 or more.
    if (!std::isdigit(static_cast<unsigned char>(*v)) || *end || n < lo || n > hi) return -1;
    return n;
}

// The `bridges` entry of a bridge, or "".
std::string bridges_entry(const char *bridge) {
    char word[256];
    char name[128], stp[128];
    foreach_word(word, nvram_safe_get("bridges"), next) {
        // An entry whose first two fields cannot be read ends the search, so entries after it are
        // not looked at.
        if (!getentrybyidx(name, word, 0) || !getentrybyidx(stp, word, 1)) break;
        // word is a local array; the std::string return type copies it before it goes out of
        // scope.
        if (std::strcmp(name, bridge) == 0) return word;
    }
    return {};
}

// Takes a numeric field by its zero-based index: in "br1>On>32768>1500>15>20", index 4 gives 15
// and index 5 gives 20. An empty entry, a missing field or text that is not plain digits gives
// def; the range is not checked here.
long entry_number(const std::string &entry, int idx, long def) {
    char field[128];
    if (entry.empty() || !getentrybyidx(field, entry.c_str(), idx) || !*field) return def;
    char *end = nullptr;
    long n = std::strtol(field, &end, 10);
    if (*end || !std::isdigit(static_cast<unsigned char>(field[0]))) return def;
    return n;
}

// The radio (wlan0..wlan3) whose mode is one of modes, or "".
const char *radio_in_mode(char *buf, std::size_t size, const char *const *modes) {
    // Stays "" when no radio matches, so buf must have room for at least one character.
    buf[0] = 0;
    for (int i = 0; i < 4; ++i) {
        if (nvram_nmatch("disabled", "wlan%d_net_mode", i)) continue;
        const char *mode = nvram_nget("wlan%d_mode", i);
        // The list ends with a null pointer. Radios are the outer loop, so the lowest-numbered
        // matching radio wins whatever the order of modes.
        for (const char *const *m = modes; *m; ++m)
            if (std::strcmp(mode, *m) == 0) {
                std::snprintf(buf, size, "wlan%d", i);
                return buf;
            }
    }
    return buf;
}

}  // namespace

// ---- WAN ----------------------------------------------------------------------------

const char *safe_get_wan_face(char *buf, std::size_t size) {
    const char *proto = nvram_safe_get("wan_proto");
    if (std::strcmp(proto, "disabled") == 0) {
        const char *lan = nvram_safe_get("lan_ifname");
        return copy_out(buf, size, *lan ? lan : "br0");
    }
    // Tested before the station lookup, so a PPP session running over a wireless station still
    // answers with the PPP interface.
    if (is_ppp_proto(proto)) {
        const char *ppp = nvram_safe_get("pppd_pppifname");
        return copy_out(buf, size, *ppp ? ppp : "ppp0");
    }
    const char *sta = getSTA();
    if (*sta) return copy_out(buf, size, sta);
    return copy_out(buf, size, nvram_safe_get("wan_ifname"));
}

// The pointer is the store's own kept text, which stays valid until the process ends; the caller
// must not free it.
const char *get_wan_ipaddr(void) {
    if (nvram_match("wan_proto", "pptp")) return nvram_safe_get("pptp_get_ip");
    if (nvram_match("wan_proto", "l2tp")) return nvram_safe_get("l2tp_get_ip");
    return nvram_safe_get("wan_ipaddr");
}

bool has_gateway(void) { return nvram_match("wk_mode", "gateway"); }

bool wanactive(const char *addr) {
    // The order matters: strcmp runs only on text valid_ipv4 has accepted. An unset wan_proto
    // reads as "" and so does not count as disabled.
    return valid_ipv4(addr) && std::strcmp(addr, "0.0.0.0") != 0 && !nvram_match("wan_proto", "disabled");
}

// ---- Bridges and ports ----------------------------------------------------------------

const char *getBridge(const char *ifname, char *buf, std::size_t size) {
    if (ifname && *ifname) {
        char word[256];
        char br[128], port[128];
        foreach_word(word, nvram_safe_get("bridgesif"), next) {
            if (!getentrybyidx(br, word, 0) || !getentrybyidx(port, word, 1)) break;
            // A port listed under such a name is not matched here; it gets a later entry's bridge
            // or the LAN bridge.
            if (std::strncmp(br, "EOP", 3) == 0) continue;
            if (std::strcmp(port, ifname) == 0) return copy_out(buf, size, br);
        }
    }
    // Also reached for a null, empty or unlisted name, so getting the LAN bridge back does not
    // prove that the port is configured in it.
    const char *lan = nvram_safe_get("lan_ifname");
    return copy_out(buf, size, *lan ? lan : "br0");
}

int getBridgeSTP(const char *bridge) {
    if (!bridge || !*bridge) return 0;
    std::string entry = bridges_entry(bridge);
    if (!entry.empty()) {
        char field[128];
        // The result needs no test: bridges_entry returned this entry only after reading the same
        // field into a buffer of the same size.
        getentrybyidx(field, entry.c_str(), 1);
        // Only the exact text "Off" means off; any other text in the field counts as on.
        return std::strcmp(field, "Off") != 0;
    }
    const char *lan = nvram_safe_get("lan_ifname");
    if (std::strcmp(bridge, *lan ? lan : "br0") == 0) return nvram_matchi("lan_stp", 1);
    return 0;
}

const char *getBridgeSTPType(const char *bridge, char *buf, std::size_t size) {
    return copy_out(buf, size, getBridgeSTP(bridge) ? "On" : "Off");
}

int getBridgeMaxAge(const char *bridge) {
    if (!bridge) return 20;
    return static_cast<int>(entry_number(bridges_entry(bridge), 5, 20));
}

int getBridgeForwardDelay(const char *bridge) {
    if (!bridge) return 15;
    return static_cast<int>(entry_number(bridges_entry(bridge), 4, 15));
}

std::string getMTU(const char *ifname) {
    if (!ifname || !*ifname) return "1500";
    std::string key = std::string(ifname) + "_mtu";
    // Each source is tried only while v is negative: eth0_mtu "9000" is used as it is, but "60" is
    // below 68, so the interface's current value is asked for.
    long v = key_number(key.c_str(), 68, 65535);
    if (v < 0) v = get_mtu(ifname);
    if (v < 0) v = 1500;
    return std::to_string(v);
}

std::string getTXQ(const char *ifname) {
    if (!ifname || !*ifname) return "1000";
    std::string key = std::string(ifname) + "_txq";
    long v = key_number(key.c_str(), 0, 100000);
    // The test is for below 0, so a configured queue length of 0 is kept and not replaced.
    if (v < 0) v = get_txqueuelen(ifname);
    if (v < 0) v = 1000;
    return std::to_string(v);
}

bool isvlan(const char *ifname) {
    // The name becomes part of a path below, so it is checked first.
    if (!valid_ifname(ifname)) return false;
    std::string proc = std::string("/proc/net/vlan/") + ifname;
    if (access(proc.c_str(), F_OK) == 0) return true;
    const char *dot = std::strrchr(ifname, '.');
    const char *digits = nullptr;
    // The last dot counts: "eth0.1.20" leaves "20". A dot at the very start does not count, and a
    // name with a later dot never reaches the "vlan" test, so "vlan1.x" is judged by "x" and
    // refused.
    if (dot && dot != ifname) digits = dot + 1;
    else if (std::strncmp(ifname, "vlan", 4) == 0) digits = ifname + 4;
    if (!digits || !*digits) return false;
    for (const char *p = digits; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool isbridge(const char *ifname) {
    if (!valid_ifname(ifname)) return false;
    // The kernel creates this directory only for bridge devices.
    std::string path = std::string("/sys/class/net/") + ifname + "/bridge";
    return access(path.c_str(), F_OK) == 0;
}

std::string getIfLists(void) {
    std::string out;
    for (auto &name : if_list()) {
        if (name == "lo") continue;
        if (!out.empty()) out += ' ';
        out += name;
    }
    return out;
}

// ---- Wireless station queries -----------------------------------------------------------

const char *getSTA(void) {
    // Shared by all calls: the next getSTA, including the one inside safe_get_wan_face, rewrites
    // it. getWET has a buffer of its own, so both results can be held at once.
    static char buf[16];
    static const char *const modes[] = {"sta", "infra", "apsta", nullptr};
    return radio_in_mode(buf, sizeof buf, modes);
}

const char *getWET(void) {
    static char buf[16];
    static const char *const modes[] = {"wet", "apstawet", nullptr};
    return radio_in_mode(buf, sizeof buf, modes);
}

const char *get_wdev(void) { return ifexists("wifi0") ? "wifi0" : ""; }

// ---- Addresses ----------------------------------------------------------------------

int getmask(const char *netmask) {
    int len = mask_to_prefix(netmask);
    // A bad mask becomes 0 and then looks the same as a real prefix length of 0.
    return len < 0 ? 0 : len;
}

std::string get_ipfrominterface(const char *ifname) {
    std::string addr = get_ipv4addr(ifname);
    if (addr.empty()) return {};
    int len = mask_to_prefix(get_ipv4mask(ifname).c_str());
    // When the mask gives no prefix length the bare address is returned, so callers cannot count
    // on a "/".
    if (len < 0) return addr;
    return addr + "/" + std::to_string(len);
}

bool sv_valid_ipaddr(const char *addr) { return valid_ipv4(addr); }

int get_single_ip(const char *addr, int idx) {
    if (!valid_ipv4(addr) || idx < 0 || idx > 3) return -1;
    int parts[4];
    if (std::sscanf(addr, "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) return -1;
    return parts[idx];
}

char *strspcattach(char *buf, std::size_t size, const char *word) {
    if (!buf || size == 0 || !word || !*word) return buf;
    std::size_t len = strnlen(buf, size);
    // No NUL within size means buf holds no usable string, so it is left alone.
    if (len >= size) return buf;
    std::size_t need = std::strlen(word) + (len ? 1 : 0);
    // Leaves room for the NUL. With size 16 and "eth0 eth1" (9 characters), "wlan0" needs 6 with
    // its space and fits at 15; "wlan10" needs 7, reaches 16 and is left out.
    if (len + need >= size) return buf;
    if (len) buf[len++] = ' ';
    std::memcpy(buf + len, word, std::strlen(word) + 1);
    return buf;
}

