// 802.11s mesh parameters, the VHT capability text of an interface, and the
// policy routing of a dual-link setup.

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wireless/sta.h"
#include "wireless/wireless.h"

namespace {

// name serves twice: as the parameter iw knows and as the suffix of the store key. A misspelt name
// would therefore miss both. def is text because it goes to iw as an argument.
struct mesh_param {
    const char *name, *def;
};

// In the order they are applied.
const mesh_param k_mesh_params[] = {
    {"mesh_fwding", "1"},
    {"mesh_retry_timeout", "100"},
    {"mesh_confirm_timeout", "100"},
    {"mesh_holding_timeout", "100"},
    {"mesh_max_peer_links", "3"},
    {"mesh_max_retries", "3"},
    {"mesh_ttl", "5"},
    {"mesh_element_ttl", "3"},
    {"mesh_auto_open_plinks", "1"},
    {"mesh_hwmp_max_preq_retries", "2"},
    {"mesh_path_refresh_time", "1000"},
    {"mesh_min_discovery_timeout", "100"},
    {"mesh_hwmp_active_path_timeout", "5000"},
    {"mesh_hwmp_preq_min_interval", "10"},
    {"mesh_hwmp_net_diameter_traversal_time", "50"},
    {"mesh_hwmp_rootmode", "0"},
    {"mesh_hwmp_rann_interval", "5000"},
    {"mesh_gate_announcements", "0"},
    {"mesh_sync_offset_max_neighor", "10"},
    {"mesh_rssi_threshold", "-80"},
    {"mesh_hwmp_active_path_to_root_timeout", "6000"},
    {"mesh_hwmp_confirmation_interval", "5000"},
    {"mesh_power_mode", "active"},
    {"mesh_awake_window", "10"},
    {"mesh_plink_timeout", "0"},
    {"mesh_nolearn", "0"},
    {"mesh_connected_to_gate", "0"},
    {"mesh_connected_to_as", "0"},
};

void set_mesh_params(const char *I) {
    vx_debug(1, "mac80211: start %s", "set_mesh_params");
    // Each parameter is set by its own iw call, so one that is refused is logged and the rest
    // still go through. With wlan0_mesh_ttl unset, the call is "iw dev wlan0 set mesh_param
    // mesh_ttl 5".
    for (const mesh_param &p : k_mesh_params) {
        const char *v = nvram_default_nget(p.def, "%s_%s", I, p.name);
        if (eval_va("iw", "dev", I, "set", "mesh_param", p.name, v, nullptr) != 0)
            vx_loginfo("mesh", "%s: %s %s not taken (is the mesh joined yet?)", I, p.name, loggable(v).c_str());
    }
    vx_debug(1, "mac80211: leave %s", "set_mesh_params");
}

bool in_mode(const char *I, const char *mode) { return nvram_nmatch(mode, "%s_mode", I); }

// The VHT capability word of the radio behind I, from the kernel's report.
unsigned vht_capa_of(const char *I) {
    // iw reports capabilities per phy and not per interface, so the phy's name is looked up first.
    // Each failure in this function returns 0, which vhtcaps_text turns into an empty text.
    auto phy = read_file(strprintf("/sys/class/net/%s/phy80211/name", I).c_str());
    if (!phy) return 0;
    char tmp[] = "/tmp/.vhtcapsXXXXXX";
    int fd = mkstemp(tmp);
    if (fd < 0) return 0;
    // mkstemp is used to get a unique file; the descriptor can go at once, since the command's
    // output is directed to the file by its path.
    close(fd);
    // The sysfs file ends in a line break, which must not become part of the phy's name.
    eval_argv({"iw", "phy", phy->substr(0, phy->find('\n')), "info"}, tmp);
    auto info = read_file(tmp);
    // Removed before the result is looked at, so the file is gone whether or not it could be read.
    unlink(tmp);
    if (!info) return 0;
    size_t at = info->find("VHT Capabilities (0x");
    // Offset 18 lands on the "0x" after the bracket, a prefix strtoul accepts in base 16, and
    // reading stops at the closing bracket. "VHT Capabilities (0x000000b2)" gives 0xb2.
    return at == std::string::npos ? 0 : (unsigned)std::strtoul(info->c_str() + at + 18, nullptr, 16);
}

}  // namespace

// The VHT flags of a hostapd file for a capability word and the choices.
std::string vhtcaps_text(unsigned v, bool sgi, bool w80, bool w160, bool, bool subf, bool mubf) {
    // A flag needs the radio's bit and, where there is a choice, the caller's consent. For 0xb2
    // with sgi and w80 set and the rest off, the text is
    // [MAX-MPDU-11454][RXLDPC][SHORT-GI-80][TX-STBC-2BY1].
    if (!v) return {};
    std::string o;
    // The lowest two bits form one number, not two flags, so at most one of these lengths is
    // added, and none for 0.
    if ((v & 3) == 1) o += "[MAX-MPDU-7991]";
    if ((v & 3) == 2) o += "[MAX-MPDU-11454]";
    if (w160 && ((v >> 2) & 3) == 1) o += "[VHT160]";
    if (v & 0x10) o += "[RXLDPC]";
    if (sgi && w80 && (v & 0x20)) o += "[SHORT-GI-80]";
    if (sgi && w160 && (v & 0x40)) o += "[SHORT-GI-160]";
    if (v & 0x80) o += "[TX-STBC-2BY1]";
    // subf governs both single-user roles, sender and receiver; mubf governs only the multi-user
    // sender.
    if (subf && (v & 0x800)) o += "[SU-BEAMFORMER]";
    if (subf && (v & 0x1000)) o += "[SU-BEAMFORMEE]";
    if (mubf && (v & 0x80000)) o += "[MU-BEAMFORMER]";
    return o;
}

int mesh_params_main(int, char *[]) {
    vx_debug(1, "mac80211: start %s", "mesh_params_main");
    int n = getdevicecount();
    for (int i = 0; i < n; ++i) {
        std::string w = strprintf("wlan%d", i);
        // A disabled radio is passed over together with its virtual interfaces, and without the
        // wait below.
        if (nvram_nmatch("disabled", "%s_net_mode", w.c_str()) || in_mode(w.c_str(), "disabled")) continue;
        // Mesh parameters are taken only once the interface has joined its mesh, so each remaining
        // radio is given three seconds first.
        sleep(3);
        if (in_mode(w.c_str(), "mesh")) set_mesh_params(w.c_str());
        char v[32];
        foreach_word(v, nvram_safe_get((w + "_vifs").c_str()), next) {
            if (!sta_ifname_ok(v)) {
                vx_loginfo("mesh", "%s_vifs: \"%s\" is not an interface name", w.c_str(), loggable(v).c_str());
                continue;
            }
            // The virtual interfaces are tested by their own mode, so one can be a mesh while its
            // radio's main interface is not.
            if (in_mode(v, "mesh")) set_mesh_params(v);
        }
    }
    vx_debug(1, "mac80211: leave %s", "mesh_params_main");
    return 0;
}

int vhtcaps_main(int argc, char *argv[]) {
    if (argc < 2 || !sta_ifname_ok(argv[1])) {
        std::fprintf(stderr, "usage: vhtcaps <interface>\n");
        return 1;
    }
    const char *I = argv[1];
    std::string bw = nvram_safe_get(strprintf("%s_channelbw", I).c_str());
    // atoi stops at the first non-digit, so "80+80" gives 80 and an unset width gives 0. That is
    // why 80+80 counts as 80 wide but not as 160 in the call below.
    int width = std::atoi(bw.c_str());
    bool w8080 = bw == "80+80";
    // Short guard interval is on unless switched off; both beamforming choices are off unless
    // switched on.
    bool sgi = nvram_default_nmatchi(1, 1, "%s_shortgi", I);
    bool subf = nvram_default_nmatchi(1, 0, "%s_subf", I);
    bool mubf = nvram_default_nmatchi(1, 0, "%s_mubf", I);
    std::string caps = vhtcaps_text(vht_capa_of(I), sgi, width >= 80 || w8080, width == 160 && !w8080, w8080, subf, mubf);
    std::printf("%s: caps = %s\n", argv[0], caps.c_str());
    return 0;
}

namespace {

// The null test comes first because inet_pton must not be given a null pointer.
bool ipv4(const char *text, in_addr *out) { return text && inet_pton(AF_INET, text, out) == 1; }

// The table's subnet route and default route for one radio.
bool duallink_routes(const char *radio, const char *table) {
    in_addr ip, mask, parent;
    const char *a = nvram_nget("%s_ipaddr", radio), *m = nvram_nget("%s_netmask", radio),
               *p = nvram_nget("%s_duallink_parent", radio);
    if (!ipv4(a, &ip) || !ipv4(m, &mask) || !ipv4(p, &parent)) {
        vx_loginfo("duallink", "%s: invalid address, netmask or parent (\"%s\" \"%s\" \"%s\"): no routes", radio,
                   loggable(a).c_str(), loggable(m).c_str(), loggable(p).c_str());
        return false;
    }
    in_addr net;
    net.s_addr = ip.s_addr & mask.s_addr;
    char nbuf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, nbuf, sizeof nbuf);
    int bits = __builtin_popcount(ntohl(mask.s_addr));
    std::string dst = strprintf("%s/%d", nbuf, bits);
    // The results are not looked at: true means the three values were valid, not that both routes
    // were accepted.
    eval_va("ip", "route", "add", dst.c_str(), "dev", radio, "src", a, "table", table, nullptr);
    eval_va("ip", "route", "add", "default", "via", p, "dev", radio, "table", table, nullptr);
    return true;
}

}  // namespace

void start_duallink(void) {
    const char *role = nvram_safe_get("duallink");
    // Any role other than "master" or "slave" returns on the next line with routes and rules
    // untouched.
    bool master = !std::strcmp(role, "master");
    if (!master && std::strcmp(role, "slave")) return;
    // Every value checked before anything changes.
    in_addr tmp;
    for (const char *r : {"wlan0", "wlan1"})
        for (const char *k : {"ipaddr", "netmask", "duallink_parent"})
            if (!ipv4(nvram_nget("%s_%s", r, k), &tmp)) {
                vx_loginfo("duallink", "%s_%s: invalid address \"%s\": nothing changed", r, k,
                           loggable(nvram_nget("%s_%s", r, k)).c_str());
                return;
            }
    // Table 100 leads out through wlan0 and table 200 through wlan1. Traffic marked on br0
    // therefore leaves by wlan1 on a master and by wlan0 on a slave.
    const char *table = master ? "200" : "100";
    // Both tables are emptied so that a repeated start does not collide with the routes of the one
    // before.
    eval_va("ip", "route", "flush", "table", "100", nullptr);
    eval_va("ip", "route", "flush", "table", "200", nullptr);
    // Our own rules go, and only those: other users of the chain keep theirs.
    for (int i = 0; i < 16 && eval_va_silence("ip", "rule", "del", "fwmark", "1", "table", table, nullptr) == 0; ++i) {
    }
    // Each call deletes one matching rule, so it repeats until a call fails because none is left.
    // The limit of 16 keeps the loop finite.
    for (int i = 0; i < 16 && eval_va_silence("iptables", "-t", "mangle", "-D", "PREROUTING", "-i", "br0", "-j", "MARK",
                                              "--set-mark", "1", nullptr) == 0;
         ++i) {
    }
    duallink_routes("wlan0", "100");
    duallink_routes("wlan1", "200");
    // Marking and the rule come after the routes, so marked packets are sent to the table only
    // once it has been filled.
    eval_va("iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK", "--set-mark", "1", nullptr);
    eval_va("ip", "rule", "add", "fwmark", "1", "table", table, nullptr);
}
