// The LAN: the bridge br0 with the board's ports, its address and MAC, the
// loopback, the LAN default route, static routes and the hosts file.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lan/hosts.h"
#include "lan/lan.h"
#include "lan/lan_routines.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/wan_routines.h"
#include "wireless/wireless.h"

namespace {

// Builds the LAN from the settings store in one fixed sequence. start_lan tests that a raw socket
// can be opened, records the interface names, resets the radios, creates the bridge, prepares each
// port that exists and hands it to attach_lan_port, then sets address, MAC, routes and the hosts
// file. The store is the link between the two ends: stop_lan takes down what lan_ifname,
// wan_ifname and lan_ifnames say, as start_lan left them. A malformed LAN address, port MAC or
// gateway is logged and passed over, and the sequence goes on. The hosts functions edit the text
// in memory and hand it over whole.
constexpr const char *LAN_BRIDGE = "br0";
constexpr int BOARD_ONE_PORT = 10511;   // a single on-chip port
constexpr int BOARD_MAC_REWRITE = 15895;

// The names a board may have, in the order the ports are set up. The list includes the WAN port
// and names that may not exist, so a loop over it has to skip both.
const char *board_ports(int board) {
    return board == BOARD_ONE_PORT ? "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm"
                                   : "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";
}

// Used when wan_ifname2 is empty. Either result is also in the board_ports list.
const char *board_wan_port(int board) { return board == BOARD_ONE_PORT ? "ixp0" : "ixp1"; }

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Text that does not parse gives false too, so false alone does not mean a usable address;
// good_mac tests the parsing separately.
bool is_zero_mac(const char *mac) {
    unsigned char e[6];
    if (!ether_atoe(mac, e)) return false;
    for (unsigned char b : e)
        if (b) return false;
    return true;
}

// A usable unicast MAC text.
bool good_mac(const char *mac) {
    unsigned char e[6];
    // The parse comes first because e has no defined content until it succeeds. The lowest bit of
    // the first byte marks a group address: 01:00:5e:00:00:01 is refused, 02:00:00:00:00:01
    // passes.
    return ether_atoe(mac, e) && !is_zero_mac(mac) && !(e[0] & 1);
}

// Gives ifname the address addr/mask after checking both; a bad pair is
// logged and the interface is only brought up.
int up_with_address(const char *ifname, const char *addr_key, const char *mask_key) {
    const char *addr = nvram_safe_get(addr_key);
    const char *mask = nvram_safe_get(mask_key);
    if (!valid_ipv4(addr) || !valid_ipv4_mask(mask)) {
        vx_loginfo("lan", "%s: invalid address %s=\"%s\" %s=\"%s\", interface left without it", ifname, addr_key,
                   loggable(addr).c_str(), mask_key, loggable(mask).c_str());
        // 1 means the interface is up but has no address, -1 that it could not even be brought up.
        return ifconfig(ifname, IFUP, nullptr, nullptr) < 0 ? -1 : 1;
    }
    int rc = ifconfig(ifname, IFUP, addr, mask);
    if (rc < 0) vx_loginfo("lan", "%s: cannot set address %s/%s: %s", ifname, addr, mask, std::strerror(errno));
    return rc;
}

// The whole hosts file when it is a regular file; never through a link.
std::string read_hosts(void) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting for
    // a writer if the path is a FIFO. The type is then checked on the open descriptor, so the file
    // checked is the file read.
    int fd = open(HOSTS_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A file that cannot be opened counts as empty, so the first append_host_entry can create it.
    if (fd < 0) return {};
    struct stat st;
    std::string out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[8192];
        // Reading stops at about 4 MiB (1 << 22 bytes). The size is tested before the append, so
        // the last block may go past that by less than one buffer.
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 22)) out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

bool has_hosts_word(const std::string &content, const std::string &word) {
    std::size_t i = 0;
    while (i < content.size()) {
        while (i < content.size() && std::isspace(static_cast<unsigned char>(content[i]))) ++i;
        std::size_t j = i;
        while (j < content.size() && !std::isspace(static_cast<unsigned char>(content[j]))) ++j;
        // After the final newline i and j both stand at the end; j > i keeps that empty stretch
        // from counting as a word.
        if (j > i && content.compare(i, j - i, word) == 0) return true;
        i = j;
    }
    return false;
}

bool valid_host_address(const char *addr) {
    if (valid_ipv4(addr)) return true;
    in6_addr a6;
    return addr && std::strchr(addr, ':') && inet_pton(AF_INET6, addr, &a6) == 1;
}

// Adds the entry to content; 1 added, 0 already there, -1 skipped.
int add_host_entry(std::string &content, const char *name, const char *addr, bool with_domain) {
    // An absent name or address is skipped without a log line, unlike a malformed one further
    // down.
    if (!name || !*name || !addr || !*addr) return -1;
    std::string host(name, strnlen(name, 99));
    const char *domain = nvram_safe_get("lan_domain");
    if (with_domain && *domain && std::strcmp(name, "localhost") != 0) {
        host = host + "." + domain;
        // The cut can leave a dot at the end: a 98-character name plus "." fills all 99 places and
        // the domain is lost. The check for a trailing dot below refuses that result.
        if (host.size() > 99) host.resize(99);
    }
    if (!valid_hostname(host) || host.back() == '.') {
        vx_loginfo("lan", "hosts: \"%s\" is not a host name, entry skipped", loggable(host.c_str()).c_str());
        return -1;
    }
    if (!valid_host_address(addr)) {
        vx_loginfo("lan", "hosts: \"%s\" is not an address, entry for %s skipped", loggable(addr).c_str(), host.c_str());
        return -1;
    }
    // Only the name decides: one already listed with another address keeps its old line and still
    // gives 0. The checks above run first, so an invalid name gives -1 whatever the file holds.
    if (has_hosts_word(content, host)) return 0;
    content += addr;
    content += '\t';
    content += host;
    content += '\n';
    return 1;
}

}  // namespace

// ---- Hosts file ---------------------------------------------------------------------

int append_host_entry(const char *name, const char *addr, bool with_domain) {
    std::string content = read_hosts();
    int rc = add_host_entry(content, name, addr, with_domain);
    if (rc < 0) return -1;
    // The name is already there, so the file is not rewritten.
    if (rc == 0) return 0;
    return write_file(HOSTS_FILE, content, MODE_FILE);
}

void write_hosts_file(void) {
    // Starting from empty text drops the entries that append_host_entry added earlier; they have
    // to be added again after a rebuild.
    std::string content;
    add_host_entry(content, "localhost", "127.0.0.1", false);
    const char *name = nvram_safe_get("wan_hostname");
    if (!*name) name = nvram_safe_get("router_name");
    if (*name) {
        const char *lan = nvram_safe_get("lan_ipaddr");
        // With the name "router" and lan_domain "lan" these calls add "router" and "router.lan".
        // With an empty lan_domain the second builds the same name again and has_hosts_word stops
        // the duplicate.
        add_host_entry(content, name, lan, false);
        add_host_entry(content, name, lan, true);
    }
    write_file(HOSTS_FILE, content, MODE_FILE);
}

// ---- Ports and MAC --------------------------------------------------------------------

void attach_lan_port(const char *port) {
    if (!valid_ifname(port)) return;
    std::string key = std::string(port) + "_bridged";
    // A port without a <port>_bridged setting counts as bridged; only a setting that is present
    // and not 1 leads to an address of its own.
    if (!nvram_exists(key.c_str()) || nvram_matchi(key.c_str(), 1)) {
        char bridge[32];
        getBridge(port, bridge, sizeof bridge);
        if (br_add_interface(bridge, port) < 0)
            vx_loginfo("lan", "%s: cannot join bridge %s: %s", port, loggable(bridge).c_str(), std::strerror(errno));
        return;
    }
    std::string addr = std::string(port) + "_ipaddr", mask = std::string(port) + "_netmask";
    up_with_address(port, addr.c_str(), mask.c_str());
    log_eval_va("gratarp", port, nullptr);
}

void set_lan_hwaddr(const char *bridge) {
    if (!valid_ifname(bridge)) return;
    std::string hw = get_hwaddr(bridge);
    if (!hw.empty()) {
        // Filled only when empty, so a MAC already stored is kept over the bridge's current one.
        if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", hw.c_str());
        // The length test picks out a MAC stored without separators; with colons it would be 17
        // characters long.
        if (getRouterBrand() == BOARD_MAC_REWRITE && std::strlen(nvram_safe_get("et0macaddr")) == 12) {
            // The board MAC is derived from the radio's; only a real one
            // may replace it (the store is committed).
            std::string wl(nvram_safe_get("wl0_hwaddr"), strnlen(nvram_safe_get("wl0_hwaddr"), 31));
            if (good_mac(wl.c_str())) {
                nvram_set("et0macaddr", mac_add(wl.c_str(), -1).c_str());
                // With lan_hwaddr gone, the fallback below fills it from the new et0macaddr in
                // this same call.
                nvram_unset("lan_hwaddr");
                nvram_unset("wan_hwaddr");
                nvram_commit();
                eval_va("event", "5", "1", "15", nullptr);
            } else {
                vx_loginfo("lan", "wl0_hwaddr \"%s\" is not a MAC address, et0macaddr left as it is",
                           loggable(wl.c_str()).c_str());
            }
        }
    }
    if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", nvram_safe_get("et0macaddr"));
    const char *mac = nvram_safe_get("lan_hwaddr");
    // Neither the store nor the board has a MAC, so the bridge keeps the one it has.
    if (!*mac) return;
    if (!good_mac(mac)) {
        vx_loginfo("lan", "%s: lan_hwaddr \"%s\" is not a usable MAC address, left unchanged", bridge, loggable(mac).c_str());
        return;
    }
    if (set_hwaddr(bridge, mac) < 0)
        vx_loginfo("lan", "%s: cannot set MAC %s: %s", bridge, mac, std::strerror(errno));
}

// ---- LAN bring-up and teardown ---------------------------------------------------------

void start_lan(void) {
    // 1. Kernel settings.
    writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
    // With these three switches at 0, frames that are only bridged between ports do not pass
    // through the arptables, ip6tables and iptables rules.
    writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
    writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
    writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
    const char *gc = nvram_safe_get("net.ipv4.neigh.default.gc_interval");
    // At most nine digits are accepted, so the value always fits a 32-bit int. An empty setting
    // takes 120 silently, a malformed one is logged first.
    bool gc_ok = *gc && std::strlen(gc) < 10;
    for (const char *p = gc; gc_ok && *p; ++p) gc_ok = std::isdigit(static_cast<unsigned char>(*p));
    if (*gc && !gc_ok) vx_loginfo("lan", "net.ipv4.neigh.default.gc_interval \"%s\" is not a number, using 120", loggable(gc).c_str());
    writeprocsysnet("ipv4/neigh/default/gc_interval", gc_ok ? gc : "120");

    // 2. The raw socket is the gate: without it nothing is changed.
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    // On failure only the kernel settings above have been written; the store, radios and bridge
    // are untouched. The socket carries no traffic: it is just held until step 12.
    if (raw < 0) {
        vx_loginfo("lan", "cannot open a raw socket: %s", std::strerror(errno));
        return;
    }

    // 3. Names.
    int board = getRouterBrand();
    const char *ports = board_ports(board);
    std::string wan_port;
    // Cleared first, so it stays empty when a station or wet interface is in use or the WAN is
    // disabled. wan_port is then empty as well and matches no port in step 9, which leaves every
    // wired port to the LAN side.
    nvram_set("wan_ifnames", "");
    const char *sta = getSTA();
    const char *wet = getWET();
    if (!*sta && !*wet && !nvram_match("wan_proto", "disabled")) {
        const char *wan2 = nvram_safe_get("wan_ifname2");
        wan_port = *wan2 ? wan2 : board_wan_port(board);
        nvram_set("wan_ifnames", wan_port.c_str());
    }

    // 4. Board MAC.
    if (nvram_empty("et0macaddr")) {
        std::string mac = get_hwaddr("ixp0");
        if (!mac.empty()) nvram_set("et0macaddr", mac.c_str());
    }

    // 5. Keep the store in step with what is built.
    if (!nvram_match("lan_ifname", LAN_BRIDGE) || !nvram_match("wan_ifname", wan_port.c_str()) ||
        !nvram_match("lan_ifnames", ports)) {
        // Written and committed only when one of the three differs, so an ordinary restart does
        // not commit the store here. lan_ifnames gets the full list with the WAN port in it;
        // stop_lan needs wan_ifname to tell that port apart.
        nvram_set("lan_ifname", LAN_BRIDGE);
        nvram_set("wan_ifname", wan_port.c_str());
        nvram_set("lan_ifnames", ports);
        nvram_async_commit();
    }

    // 6. A station WAN: its interface comes up, its address is not cleared.
    // When it carries the WAN and its supplicant runs, the wireless reset and
    // configuration below leave its radio as it is: the association, address
    // and routes stay and no WAN start is needed.
    if (*sta && ifexists(sta)) ifconfig(sta, IFUP, nullptr, nullptr);
    // Asked once and handed to both the reset and the later configuration, so the two agree on
    // which radio to leave alone. A negative value means none is kept.
    int keep_radio = station_wan_radio();
    if (keep_radio >= 0)
        vx_loginfo("lan", "%s carries the WAN: its radio, association and address are left as they are", sta);

    // 7. Wireless reset.
    std::string wdev(get_wdev(), strnlen(get_wdev(), 9));
    deconfigure_wifi_keeping(keep_radio);
    // The device goes down here and comes up again only after the WAN MAC has been worked out and
    // stored.
    if (!wdev.empty()) ifconfig(wdev.c_str(), 0, nullptr, nullptr);
    if (*sta) {
        char mac[32] = "";
        compute_wan_mac(mac);
        nvram_set("wan_hwaddr", mac);
    }
    if (!wdev.empty()) ifconfig(wdev.c_str(), IFUP, nullptr, nullptr);

    // 8. The bridge.
    if (br_add_bridge(LAN_BRIDGE) < 0)
        vx_loginfo("lan", "cannot create bridge %s: %s", LAN_BRIDGE, std::strerror(errno));
    set_promisc(LAN_BRIDGE, true);
    br_set_stp_state(LAN_BRIDGE, getBridgeSTP(LAN_BRIDGE));
    // A refused timer is logged and the bridge is used with the value it has.
    if (br_set_bridge_max_age(LAN_BRIDGE, getBridgeMaxAge(LAN_BRIDGE)) < 0)
        vx_loginfo("lan", "%s: max age %d refused: %s", LAN_BRIDGE, getBridgeMaxAge(LAN_BRIDGE), std::strerror(errno));
    if (br_set_bridge_forward_delay(LAN_BRIDGE, getBridgeForwardDelay(LAN_BRIDGE)) < 0)
        vx_loginfo("lan", "%s: forward delay %d refused: %s", LAN_BRIDGE, getBridgeForwardDelay(LAN_BRIDGE),
                   std::strerror(errno));

    // 9. The ports.
    char port[80];
    foreach_word(port, ports, next) {
        // The list names possible ports, so a missing one is normal and not logged.
        if (!ifexists(port)) continue;
        std::fprintf(stderr, "check %s\n", port);
        if (wan_port == port) continue;
        // A station WAN is the WAN side: never a LAN port.
        if (*sta && !std::strcmp(sta, port)) continue;
        std::fprintf(stderr, "name=[%s] lan_ifname=[%s]\n", port, LAN_BRIDGE);
        if (ifconfig(port, IFUP, "0.0.0.0", nullptr) < 0) continue;
        bool wlan = starts_with(port, "wlan");
        // Wired ports are down while MTU, queue length and MAC change, because many drivers refuse
        // a new MAC on a running interface. Wireless ports stay up throughout.
        if (!wlan) ifconfig(port, 0, nullptr, nullptr);
        std::string mtu = getMTU(port), txq = getTXQ(port);
        set_mtu(port, std::atoi(mtu.c_str()));
        set_txqueuelen(port, std::atoi(txq.c_str()));
        // For eth0 the key is eth0_hwaddr; when it is empty the port keeps its MAC.
        const char *hw = nvram_nget("%s_hwaddr", port);
        if (*hw) {
            if (!good_mac(hw))
                vx_loginfo("lan", "%s: %s_hwaddr \"%s\" is not a usable MAC address, left unchanged", port, port,
                           loggable(hw).c_str());
            else if (set_hwaddr(port, hw) < 0)
                vx_loginfo("lan", "%s: cannot set MAC %s: %s", port, hw, std::strerror(errno));
        }
        if (!wlan) ifconfig(port, IFUP, nullptr, nullptr);
        // Comes last because a port that is not bridged gets its own address here, which the
        // clearing above would wipe out.
        attach_lan_port(port);
    }

    // 10, 11. Bridge up; the alias some setups leave on eth0 goes.
    ifconfig(LAN_BRIDGE, IFUP, nullptr, nullptr);
    set_promisc(LAN_BRIDGE, true);
    addr_del_label("eth0:0");

    // 12.
    close(raw);

    // 13. MAC cloning of the legacy radio's base device.
    const char *whw = nvram_safe_get("def_whwaddr");
    // An all-zero def_whwaddr counts as no address to clone. Text that does not parse gets past
    // this test, and a refusal by set_hwaddr is logged.
    if (nvram_matchi("mac_clone_enable", 1) && *whw && !is_zero_mac(whw) && ifexists("wifi0")) {
        ifconfig("wifi0", 0, nullptr, nullptr);
        if (set_hwaddr("wifi0", whw) < 0) vx_loginfo("lan", "wifi0: cannot set MAC \"%s\"", loggable(whw).c_str());
    }

    // 14-17. Address, radios, station name, MAC, address again.
    up_with_address(LAN_BRIDGE, "lan_ipaddr", "lan_netmask");
    configure_wifi_keeping(keep_radio);
    nvram_set("sta_ifname", getSTA());
    set_lan_hwaddr(LAN_BRIDGE);
    // A bad pair was already logged by up_with_address, so it is passed over silently here.
    if (valid_ipv4(nvram_safe_get("lan_ipaddr")) && valid_ipv4_mask(nvram_safe_get("lan_netmask")))
        ifconfig(LAN_BRIDGE, IFUP, nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask"));

    // 18.
    log_eval_va("gratarp", LAN_BRIDGE, nullptr);

    // 19. LAN default route.
    const char *gw = nvram_safe_get("lan_gateway");
    if (std::strcmp(gw, "0.0.0.0") != 0) {
        if (!valid_ipv4(gw)) {
            vx_loginfo("lan", "lan_gateway \"%s\" is not an address, no LAN default route", loggable(gw).c_str());
        } else {
            route_spec r;
            r.gw = gw;
            r.dev = LAN_BRIDGE;
            // EEXIST only means that the route is already there. start_set_routes later points the
            // default route at this gateway again, and then at the WAN's if there is one.
            if (route_add_spec(r) < 0 && errno != EEXIST)
                vx_loginfo("lan", "default route via %s dev %s: %s", gw, LAN_BRIDGE, std::strerror(errno));
        }
    }

    // 20. Loopback.
    ifconfig("lo", IFUP, "127.0.0.1", "255.0.0.0");
    route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");

    // 21-23.
    start_set_routes();
    br_set_stp_state(LAN_BRIDGE, getBridgeSTP(LAN_BRIDGE));
    write_hosts_file();
}

void stop_lan(void) {
    // Works from the stored name, not LAN_BRIDGE, so it takes down whatever the store names.
    const char *lan = nvram_safe_get("lan_ifname");
    if (!valid_ifname(lan)) {
        if (*lan) vx_loginfo("lan", "lan_ifname \"%s\" is not an interface name", loggable(lan).c_str());
        return;
    }
    // The bridge goes down first because the kernel refuses to delete one that is up.
    ifconfig(lan, 0, nullptr, nullptr);
    // A LAN on a plain interface has no ports to release, so taking it down was all there was to
    // do.
    if (!starts_with(lan, "br")) return;
    const char *wan = nvram_safe_get("wan_ifname");
    // A station WAN is in the port list but no LAN port: it stays up.
    std::string sta = getSTA();
    char port[80];
    foreach_word(port, nvram_safe_get("lan_ifnames"), next) {
        // The stored list also holds the WAN port and names the board lacks; without this test the
        // WAN would go down with the LAN.
        if (std::strcmp(port, wan) == 0 || sta == port || !ifexists(port)) continue;
        ifconfig(port, 0, nullptr, nullptr);
        br_del_interface(lan, port);
    }
    br_del_bridge(lan);
}
