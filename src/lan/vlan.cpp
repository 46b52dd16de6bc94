// VLANs and switch ports: the board switch's VLAN tables under /proc/switch,
// the VLAN interfaces that match them, user-defined 802.1Q and 802.1ad
// interfaces, and per-port bridge settings on request.
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lan/bridges.h"
#include "lan/lan.h"
#include "platform/netif.h"
#include "platform/netlink_vlan.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

// The switch device: the first of eth0, eth1, eth2 that the switch driver
// shows, eth0 when it shows none.
const char *switch_device(void) {
    // The result is one of the literals here, so a caller may keep the pointer for good. The proc
    // files are looked up again on each call.
    static const char *const devices[] = {"eth0", "eth1", "eth2"};
    for (const char *d : devices)
        if (f_exists(strprintf("/proc/switch/%s/enable", d).c_str())) return d;
    return "eth0";
}

namespace {

constexpr int SWITCH_VLANS = 16;      // config_vlan's VLAN tables 0..15
constexpr int MAX_PORT_VLANS = 4095;  // setup_vlans' matrix, VLAN numbers 0..4094
// These flags stand in the same port<n>vlans lists as the VLAN numbers. In start_setup_vlans a
// value below 16000 is a VLAN number and a value from there on is a flag, so a new flag must stay
// at or above this one.
constexpr int PORT_FLAG_TAGGED = 16000;
constexpr int PORT_FLAG_FIXED = 17000;
constexpr int PORT_FLAG_100 = 18000;
constexpr int PORT_FLAG_10 = 19000;
constexpr int PORT_FLAG_HALF = 20000;
constexpr int PORT_FLAG_DISABLED = 21000;

// Takes plain digits only: no sign, no blanks, no empty text. At most nine digits keeps the sum at
// 999999999 or less, which fits even a 32-bit long. On failure *out is left untouched, and callers
// rely on that for their defaults.
bool parse_uint(const char *text, long hi, long *out) {
    if (!text || !*text || std::strlen(text) > 9) return false;
    long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    if (v > hi) return false;
    *out = v;
    return true;
}

// Gives a VLAN interface its own address from <name>_ipaddr and
// <name>_netmask, or brings it up without one when none is set (or the
// address is refused).
void address_vlan_if(const char *tag, const char *name) {
    const char *ip = nvram_nget("%s_ipaddr", name);
    const char *mask = nvram_nget("%s_netmask", name);
    if (*ip && ifconfig(name, IFUP, ip, mask) == 0) return;
    if (*ip)
        vx_loginfo(tag, "%s: address %s netmask %s refused (%s), brought up without", name, loggable(ip).c_str(), loggable(mask).c_str(),
                   std::strerror(errno));
    ifconfig(name, IFUP, "0.0.0.0", nullptr);
}

// A tagged interface of vlan_tags: bridged (<name>_bridged 1 or unset) means
// up without an address, else its own address.
void configure_tagged_if(const char *name) {
    const char *bridged = nvram_nget("%s_bridged", name);
    // The existence test is what makes an unset variable mean bridged. One that is set to
    // something other than "1" gives the interface its own address.
    if (!nvram_exists(strprintf("%s_bridged", name).c_str()) || std::strcmp(bridged, "1") == 0)
        ifconfig(name, IFUP, "0.0.0.0", nullptr);
    else
        address_vlan_if("vlantagging", name);
}

// Filled by tag_entry_of. The three text buffers start out uninitialised, and vid and name are
// settled only once that function has returned tag_step::use.
struct tag_entry {
    char parent[128];
    char id[128];
    char prio[128];
    int vid = -1;
    int vlan_prio = 0;
    bool ad = false;
    std::string name;
};

enum class tag_step { use, skip, end };

// A vlan_tags entry: parent>id>priority>type. The walk ends at the first
// entry without parent or ID; an entry with a bad name, ID, priority or type
// is skipped with a log line (start and stop alike).
tag_step tag_entry_of(const char *word, tag_entry &e) {
    // Parent and ID are the two required fields. Priority and type may be missing, so "eth0>10" is
    // a full entry: priority 0, 802.1Q.
    if (!getentrybyidx(e.parent, word, 0) || !getentrybyidx(e.id, word, 1)) {
        vx_loginfo("vlantagging", "entry \"%s\" lacks the VLAN ID, the rest of vlan_tags is left out", loggable(word).c_str());
        return tag_step::end;
    }
    if (!valid_ifname(e.parent)) {
        vx_loginfo("vlantagging", "skipping entry \"%s\": \"%s\" is not an interface name", loggable(word).c_str(), loggable(e.parent).c_str());
        return tag_step::skip;
    }
    e.vid = parse_vlan_id(e.id);
    if (e.vid < 0) {
        vx_loginfo("vlantagging", "skipping entry \"%s\": VLAN ID \"%s\" is not from 0 to 4094", loggable(word).c_str(), loggable(e.id).c_str());
        return tag_step::skip;
    }
    // p keeps its 0 when the priority is missing or empty. The order of the tests matters: e.prio
    // is read only after getentrybyidx has filled it.
    long p = 0;
    if (getentrybyidx(e.prio, word, 2) && *e.prio && !parse_uint(e.prio, 7, &p)) {
        vx_loginfo("vlantagging", "skipping entry \"%s\": priority \"%s\" is not from 0 to 7", loggable(word).c_str(), loggable(e.prio).c_str());
        return tag_step::skip;
    }
    e.vlan_prio = static_cast<int>(p);
    char type[128];
    // A missing type becomes the empty string, which passes both tests below and leaves ad false,
    // that is, 802.1Q.
    if (!getentrybyidx(type, word, 3)) type[0] = 0;
    if (std::strcmp(type, "1") == 0)
        e.ad = true;
    else if (*type && std::strcmp(type, "0") != 0) {
        vx_loginfo("vlantagging", "skipping entry \"%s\": tag type \"%s\" is neither 0 (802.1Q) nor 1 (802.1ad)", loggable(word).c_str(),
                   loggable(type).c_str());
        return tag_step::skip;
    }
    // The interface is called parent.ID (the ID as a plain number, so that
    // start and stop agree on "eth0.010" and "eth0.10").
    e.name = strprintf("%s.%d", e.parent, e.vid);
    // The parent passed this check alone, but the suffix can push it over Linux's limit of 15
    // characters: a 12-character parent with ID 100 makes 16.
    if (!valid_ifname(e.name.c_str())) {
        vx_loginfo("vlantagging", "skipping entry \"%s\": %s is longer than an interface name may be", loggable(word).c_str(),
                   e.name.c_str());
        return tag_step::skip;
    }
    return tag_step::use;
}

// The usable entries of vlan_tags, in order (each malformed one reported once).
std::vector<tag_entry> tag_entries() {
    std::vector<tag_entry> out;
    char word[256];
    foreach_word(word, nvram_safe_get("vlan_tags"), next) {
        // A fresh entry for each word, so that ad, vid and the priority of one entry cannot carry
        // over into the next.
        tag_entry e;
        tag_step step = tag_entry_of(word, e);
        // Entries collected before this point are still returned and used.
        if (step == tag_step::end) break;
        if (step == tag_step::use) out.push_back(e);
    }
    return out;
}

// The CPU port marker of the switch's port lists: the LAN's VLAN port list
// says how the CPU port is written ("5*", "8*", "7u").
int cpu_port_marker() {
    // vlan0ports is the default, also when lan_ifnames holds none of the three. Another list is
    // read only if the lower-numbered VLANs are absent from lan_ifnames.
    const char *key = "vlan0ports";
    bool v0 = nvhas("lan_ifnames", "vlan0"), v1 = nvhas("lan_ifnames", "vlan1"), v2 = nvhas("lan_ifnames", "vlan2");
    if (v1 && !v0)
        key = "vlan1ports";
    else if (v2 && !v1 && !v0)
        key = "vlan2ports";
    const char *ports = nvram_safe_get(key);
    int marker = 0;
    // The tests run in turn without else, so the last match wins. The result 0 means no marker was
    // found, and start_setup_vlans then writes the port words unchanged.
    if (std::strstr(ports, "5*")) marker = 5;
    if (std::strstr(ports, "8*")) marker = 8;
    if (std::strstr(ports, "7u")) marker = 7;
    return marker;
}

// The speed flags build on each other: fixed alone is gigabit, fixed with fast is 100, and fixed
// with fast and ten is 10. ten is looked at only when fast is set. A port list with 17000, 18000
// and 20000 gives "100HD".
const char *media_of(bool fixed, bool fast, bool ten, bool half) {
    if (!fixed) return "AUTO";
    if (fast) {
        if (ten) return half ? "10HD" : "10FD";
        return half ? "100HD" : "100FD";
    }
    return half ? "1000HD" : "1000FD";
}

}  // namespace

// Works in two passes over the same VLAN numbers: first the switch's port tables, then a Linux
// interface for each VLAN whose vlan<n>hwname leads to a MAC address found on this system.
void start_config_vlan(void) {
    const char *d = switch_device();
    writevaproc("1", "/proc/switch/%s/reset", d);
    writevaproc("1", "/proc/switch/%s/enable_vlan", d);
    for (int i = 0; i < SWITCH_VLANS; ++i) {
        const char *ports = nvram_nget("vlan%dports", i);
        // An unset list is not written at all, so that table stays as the reset left it.
        if (*ports) writevaproc(ports, "/proc/switch/%s/vlan/%d/ports", d, i);
    }
    vlan_set_name_type(VLAN_NAME_VLAN_PLUS_VID_NO_PAD);

    // The socket only serves as a handle for the interface ioctls below; nothing is sent on it. If
    // it cannot be opened, the port tables are already written but no VLAN interface is made.
    int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (s < 0) return;
    for (int i = 0; i < SWITCH_VLANS; ++i) {
        const char *hw = nvram_nget("vlan%dhwname", i);
        if (!*hw) continue;
        if (!valid_ifname(hw)) {
            vx_loginfo("config_vlan", "vlan%dhwname \"%s\" is not a hardware name, skipped", i, loggable(hw).c_str());
            continue;
        }
        // The hardware name is no Linux interface name. It leads to <hw>macaddr, and the loop
        // below looks for the Ethernet interface that carries this address.
        const char *mac = nvram_nget("%smacaddr", hw);
        if (!*mac) continue;
        unsigned char want[6];
        if (!ether_atoe(mac, want)) {
            vx_loginfo("config_vlan", "%smacaddr \"%s\" is not a MAC address, VLAN %d skipped", hw, loggable(mac).c_str(), i);
            continue;
        }
        for (int index = 1; index <= 16; ++index) {
            // Cleared for each index because the index, hardware address and flags share one union
            // in ifreq: each ioctl overwrites the last answer. Only ifr_name lies outside it and
            // carries over from SIOCGIFNAME to the calls after it.
            ifreq ifr{};
            ifr.ifr_ifindex = index;
            // Interface indexes can have gaps, so a failed lookup moves on to the next index and
            // does not end the search.
            if (ioctl(s, SIOCGIFNAME, &ifr) < 0) continue;
            if (ioctl(s, SIOCGIFHWADDR, &ifr) < 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) continue;
            if (std::memcmp(ifr.ifr_hwaddr.sa_data, want, 6) != 0) continue;
            if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) break;
            char name[IFNAMSIZ];
            std::snprintf(name, sizeof name, "%s", ifr.ifr_name);
            if (!(ifr.ifr_flags & IFF_UP)) ifconfig(name, IFUP, "0.0.0.0", nullptr);
            std::string vname = vlan_name(VLAN_NAME_VLAN_PLUS_VID_NO_PAD, name, i);
            if (vlan_add(name, vname.c_str(), i, VLAN_PROTO_8021Q) < 0)
                vx_loginfo("config_vlan", "cannot add VLAN %d on %s: %s", i, name, std::strerror(errno));
            // The first interface with the address settles this VLAN, whether or not the VLAN
            // could be added.
            break;
        }
    }
    close(s);
}

// Collects first and writes the port tables last: ids gets the VLAN IDs, the port loop fills
// members and sets up interfaces and port media, and the final loops write the tables. Both
// vectors are indexed by a VLAN's position (0 to portvlan_count - 1), not by its VLAN ID.
void start_setup_vlans(void) {
    if (!nvram_exists("port5vlans") || nvram_match("vlans", "0")) return;
    // With wan_vdsl on, the switch is configured only while fromvdsl is 1. Any other call just
    // sets vdsl_state to 0.
    if (nvram_match("wan_vdsl", "1") && !nvram_match("fromvdsl", "1")) {
        nvram_set("vdsl_state", "0");
        return;
    }
    // An unset count stays 0. Every VLAN number in the port lists is then ignored, but the ports
    // are still enabled or disabled and get their media setting.
    long count = 0;
    const char *count_text = nvram_safe_get("portvlan_count");
    if (*count_text && !parse_uint(count_text, MAX_PORT_VLANS, &count)) {
        vx_loginfo("setup_vlans", "portvlan_count \"%s\" is not a number from 0 to %d, switch left alone", loggable(count_text).c_str(),
                   MAX_PORT_VLANS);
        return;
    }
    const int n = static_cast<int>(count);
    std::vector<std::string> members(static_cast<std::size_t>(n));
    std::vector<int> ids(static_cast<std::size_t>(n));
    // Each VLAN's ID is its own position unless portvlanlist names another one.
    for (int j = 0; j < n; ++j) ids[static_cast<std::size_t>(j)] = j;
    {
        int j = 0;
        char word[256];
        foreach_word(word, nvram_safe_get("portvlanlist"), next) {
            if (j >= n) {
                vx_loginfo("setup_vlans",
                           "portvlanlist names more VLANs than portvlan_count (%d): \"%s\" and later ignored", n, loggable(word).c_str());
                break;
            }
            int id = parse_vlan_id(word);
            if (id < 0)
                vx_loginfo("setup_vlans", "portvlanlist: \"%s\" is not a VLAN ID, VLAN %d keeps ID %d", loggable(word).c_str(), j, j);
            else
                ids[static_cast<std::size_t>(j)] = id;
            // A bad word uses up its position too, so later IDs do not shift: a count of 3 with
            // "10 x 30" gives the IDs 10, 1 and 30.
            ++j;
        }
    }

    const char *d = switch_device();
    int map[6] = {0, 1, 2, 3, 4, 5};
    getPortMapping(map);
    const int marker = cpu_port_marker();
    const char *wan = nvram_safe_get("wan_ifname");

    // p is the port number used in the settings, and phys is the number the switch knows it by.
    // Settings are read by p, the proc files and member lists use phys.
    for (int p = 0; p < 6; ++p) {
        const char *list = nvram_nget("port%dvlans", p);
        const int phys = map[p];
        bool tagged = false, fixed = false, fast = false, ten = false, half = false, disabled = false;
        std::vector<long> vlans;
        char word[256];
        foreach_word(word, list, next) {
            long v;
            // The limit lies well above the highest flag, so that an unknown flag reaches the
            // default case and gets its own log line.
            if (!parse_uint(word, 99999, &v)) {
                vx_loginfo("setup_vlans", "port%dvlans: \"%s\" is neither a VLAN number nor a flag, ignored", p, loggable(word).c_str());
                continue;
            }
            switch (v) {
                case PORT_FLAG_TAGGED:
                    tagged = true;
                    break;
                case PORT_FLAG_FIXED:
                    fixed = true;
                    break;
                case PORT_FLAG_100:
                    fast = true;
                    break;
                case PORT_FLAG_10:
                    ten = true;
                    break;
                case PORT_FLAG_HALF:
                    half = true;
                    break;
                case PORT_FLAG_DISABLED:
                    disabled = true;
                    break;
                default:
                    if (v < PORT_FLAG_TAGGED)
                        vlans.push_back(v);
                    else
                        vx_loginfo("setup_vlans", "port%dvlans: unknown flag %ld ignored", p, v);
            }
        }
        // Runs only after the whole list is read, because a flag may follow the VLAN numbers it
        // applies to: "1 2 16000" makes the port tagged in both VLANs.
        for (long v : vlans) {
            if (v >= n) {
                vx_loginfo("setup_vlans", "port%dvlans: VLAN %ld is outside portvlan_count (%d), ignored", p, v, n);
                continue;
            }
            std::string &text = members[static_cast<std::size_t>(v)];
            std::string add = strprintf(" %d%s", phys, tagged ? "t" : "");
            // Keeps the list within the 64-byte buffers of the final pass. An addition that does
            // not fit is left out whole, so no port word is cut in half.
            if (text.size() + add.size() <= 63) text += add;
            if (p != 5) continue;
            // The CPU port: the Linux interface of this VLAN.
            const int vid = ids[static_cast<std::size_t>(v)];
            vlan_set_name_type(VLAN_NAME_VLAN_PLUS_VID_NO_PAD);
            std::string name = vlan_name(VLAN_NAME_VLAN_PLUS_VID_NO_PAD, d, vid);
            // An interface that already exists, for example from an earlier run, is no error and
            // is set up again below.
            if (vlan_add(d, name.c_str(), vid, VLAN_PROTO_8021Q) < 0 && errno != EEXIST)
                vx_loginfo("setup_vlans", "cannot add VLAN %d on %s: %s", vid, d, std::strerror(errno));
            // The WAN interface is only created here; its hardware address, IP address and bridge
            // are left alone.
            if (name == wan) continue;
            const char *mac = nvram_nget("%s_hwaddr", name.c_str());
            if (*mac) set_hwaddr(name.c_str(), mac);
            // Only "0" turns bridging off here. In configure_tagged_if any set value other than
            // "1" does.
            if (!nvram_nmatch("0", "%s_bridged", name.c_str())) {
                ifconfig(name.c_str(), IFUP, "0.0.0.0", nullptr);
                char bridge[32];
                getBridge(name.c_str(), bridge, sizeof bridge);
                if (br_add_interface(bridge, name.c_str()) < 0)
                    vx_loginfo("setup_vlans", "cannot add %s to %s: %s", name.c_str(), bridge, std::strerror(errno));
            } else {
                address_vlan_if("setup_vlans", name.c_str());
            }
        }

        // The disable flag counts only for switch ports 0 to 4. A port mapped to 5 or above is
        // enabled regardless and, through the continue below, gets no media setting.
        if (phys < 5 && disabled) {
            writevaproc("0", "/proc/switch/%s/port/%d/enable", d, phys);
        } else {
            writevaproc("1", "/proc/switch/%s/port/%d/enable", d, phys);
            if (phys >= 5) continue;
        }
        std::string media_path = strprintf("/proc/switch/%s/port/%d/media", d, phys);
        // Mode "r+" does not create a file, so a port without a media file is passed over.
        if (FILE *f = std::fopen(media_path.c_str(), "r+")) {
            const char *media = media_of(fixed, fast, ten, half);
            if (!fixed) std::fprintf(stderr, "set port %d to AUTO\n", phys);
            std::fputs(media, f);
            std::fclose(f);
        }
    }

    // Port lists as the switch takes them: the CPU port with its marker.
    std::vector<std::string> lists(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        char out[64] = "";
        char word[64];
        foreach_word(word, members[static_cast<std::size_t>(j)].c_str(), next) {
            // The first character is the port number, and a tag suffix may follow. For ports 5, 7
            // and 8 the word is rebuilt from the number alone, so "5t" becomes "5*" when a marker
            // is in use.
            int port = word[0] - '0';
            char repl[16];
            const char *use = word;
            if ((port == 5 || port == 7 || port == 8) && marker != 0) {
                std::snprintf(repl, sizeof repl, "%d*", port);
                use = repl;
            }
            strspcattach(out, sizeof out, use);
        }
        lists[static_cast<std::size_t>(j)] = out;
    }
    // All listed VLANs are emptied before the first one is filled, so a port that changes VLAN is
    // not held by its old table while the new one is written. Tables of unlisted IDs are not
    // touched.
    for (int j = 0; j < n; ++j) writevaproc(" ", "/proc/switch/%s/vlan/%d/ports", d, ids[static_cast<std::size_t>(j)]);
    for (int j = 0; j < n; ++j) {
        std::fprintf(stderr, "configure vlan ports to %s\n", lists[static_cast<std::size_t>(j)].c_str());
        writevaproc(lists[static_cast<std::size_t>(j)].c_str(), "/proc/switch/%s/vlan/%d/ports", d,
                    ids[static_cast<std::size_t>(j)]);
    }
}

void start_vlantagging(void) {
    const std::vector<tag_entry> tags = tag_entries();
    // 802.1ad (service tag) interfaces first, then 802.1Q.
    for (const tag_entry &e : tags) {
        // The order lets an 802.1Q interface sit on an 802.1ad one: with "eth0.100>10>0>0
        // eth0>100>0>1" the second entry creates eth0.100 here, in time for the first entry to use
        // it as parent in the loop below.
        if (!e.ad) continue;
        int egress[8];
        for (int &p : egress) p = e.vlan_prio;
        if (vlan_add(e.parent, e.name.c_str(), e.vid, VLAN_PROTO_8021AD, egress) < 0) {
            vx_loginfo("vlantagging", "cannot add 802.1ad %s: %s", e.name.c_str(), std::strerror(errno));
            continue;
        }
        // Reached only for an interface this call has created; after a failed add the address and
        // state are left as they are.
        configure_tagged_if(e.name.c_str());
    }
    for (const tag_entry &e : tags) {
        if (e.ad) continue;
        vlan_set_name_type(VLAN_NAME_DEV_PLUS_VID_NO_PAD);
        // The egress map (packet priorities 0..7 to the entry's priority)
        // goes with the creation request.
        int egress[8];
        for (int &p : egress) p = e.vlan_prio;
        if (vlan_add(e.parent, e.name.c_str(), e.vid, VLAN_PROTO_8021Q, egress) < 0) {
            vx_loginfo("vlantagging", "cannot add 802.1Q %s: %s", e.name.c_str(), std::strerror(errno));
            continue;
        }
        configure_tagged_if(e.name.c_str());
    }
    // Comes after both loops, when the interfaces that routes may point to are there. It runs even
    // if vlan_tags is empty.
    start_set_routes();
}

// The names are worked out again from vlan_tags as it stands now, so this must run before the
// setting is changed: an interface whose entry is gone would not be found.
void stop_vlantagging(void) {
    const std::vector<tag_entry> tags = tag_entries();
    vlan_set_name_type(VLAN_NAME_DEV_PLUS_VID_NO_PAD);
    // The reverse of the start order: 802.1Q interfaces go first, as they may sit on an 802.1ad
    // one. The existence test passes over entries that were never created or are already gone.
    for (const tag_entry &e : tags)
        if (!e.ad && link_exists(e.name.c_str())) link_delete(e.name.c_str());
    for (const tag_entry &e : tags)
        if (e.ad && link_exists(e.name.c_str())) link_delete(e.name.c_str());
}

int setportprio_main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "syntax: setportprio [bridge] [ifname]\n");
        return -1;
    }
    const char *bridge = argv[1];
    const char *port = argv[2];
    if (!valid_ifname(bridge) || !valid_ifname(port)) {
        std::fprintf(stderr, "setportprio: not an interface name\n");
        return -1;
    }
    char word[256], br[128], ifname[128];
    foreach_word(word, nvram_safe_get("bridgesif"), next) {
        if (!bridgesif_entry(word, br, ifname, "setportprio")) continue;
        // There is no break, so each entry that names the port is applied, in list order.
        if (std::strcmp(ifname, port) == 0) apply_port_settings("setportprio", word, bridge, port);
    }
    // Also the result when no entry names the port; only bad arguments give -1.
    return 0;
}
