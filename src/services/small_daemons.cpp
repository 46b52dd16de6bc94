// The smaller daemons: the IGMP proxy, the DHCP relay, wake-on-LAN, the
// traffic counter, the connection notifier, the process monitor, the
// hardware temperature limits and the wireless-security LEDs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/service.h"
#include "platform/board.h"
#include "platform/daemons.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/dnsmasq.h"
#include "services/services.h"
#include "services/small_daemons.h"

namespace {

constexpr const char *IGMP_CONF = "/tmp/igmpproxy.conf";
// Its directory does not exist by itself; start_dhcpfwd creates it before writing.
constexpr const char *DHCPFWD_CONF = "/tmp/dhcp-fwd/dhcp-fwd.conf";

std::string wan_face(void) {
    // Room for a Linux interface name of 15 characters and its terminator. The result becomes a
    // std::string before buf goes out of scope.
    char buf[16];
    return safe_get_wan_face(buf, sizeof buf);
}

// An interface name for a configuration line, or "" with a log line.
std::string conf_ifname(const char *tag, const char *what, const std::string &name) {
    // Callers take the empty result as the sign to omit the line, so a bad store value never
    // reaches a configuration file.
    if (valid_config_ifname(name)) return name;
    vx_logerror(tag, "%s is not an interface name (%s): left out", what, loggable(name).c_str());
    return "";
}

}  // namespace

// ---- IGMP proxy ---------------------------------------------------------------

igmp_conf igmpproxy_conf(const std::string &wan) {
    const char *T = "igmprt";
    igmp_conf c;
    std::string proto = nvram_safe_get("wan_proto");
    // Empty both when tvnicfrom is unset and when it holds a bad name; either way the branch with
    // a separate TV upstream cannot be taken.
    std::string tv = nvram_exists("tvnicfrom") ? conf_ifname(T, "tvnicfrom", nvram_safe_get("tvnicfrom")) : "";
    bool tv_proto = proto == "pptp" || proto == "l2tp" || proto == "pppoe_dual" || proto == "dhcp_auth";
    // Tested first, so this combination keeps the WAN as upstream even when tvnicfrom names a
    // usable interface.
    if (nvram_matchi("dtag_bng", 1) && nvram_matchi("wan_vdsl", 1) && proto == "pppoe") {
        c.text = "quickleave\nphyint " + wan + " upstream  ratelimit 0  threshold 1\n";
    } else if (((nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) || (tv_proto && nvram_exists("tvnicfrom"))) &&
               !tv.empty()) {
        c.text = "quickleave\nphyint " + tv + " upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n";
        c.text += "phyint " + wan + " disabled\n";
    } else {
        c.text = "quickleave\nphyint " + wan + " upstream  ratelimit 0  threshold 1\n";
    }
    std::string lan = conf_ifname(T, "lan_ifname", nvram_safe_get("lan_ifname"));
    if (!lan.empty()) {
        // The LAN is served only when block_multicast is 0. Otherwise it is disabled together with
        // its :0 alias and does not count as downstream.
        if (nvram_matchi("block_multicast", 0)) {
            c.text += "phyint " + lan + " downstream  ratelimit 0  threshold 1\n";
            c.downstream = 1;
        } else {
            c.text += "phyint " + lan + " disabled\nphyint " + lan + ":0 disabled\n";
        }
    }
    std::string list = getIfLists();
    // Only the first 255 characters of the interface list are considered.
    if (list.size() > 255) list.resize(255);
    char name[80];
    foreach_word(name, list.c_str(), next) {
        std::string n = name;
        // wan and lan already have their lines, and a second phyint line for the same name must
        // not follow.
        if (n == wan || n == lan || n == tv || !valid_config_ifname(n)) continue;
        // An interface qualifies if it is unbridged or is itself a bridge, and it must also have
        // its _multicast key set to 1. For example, br1 with br1_multicast=1 gets a downstream
        // line; with the LAN served too, downstream ends at 2.
        bool own = nvram_nmatch("0", "%s_bridged", name) || isbridge(name);
        if (own && nvram_nmatch("1", "%s_multicast", name)) {
            c.text += "phyint " + n + " downstream  ratelimit 0  threshold 1\n";
            ++c.downstream;
        } else {
            c.text += "phyint " + n + " disabled\n";
        }
    }
    c.text += "phyint lo disabled\n";
    return c;
}

void start_igmprt(void) {
    std::string wan = wan_face();
    if (nvram_match("wan_proto", "disabled") || wan.empty()) return;
    if (!valid_config_ifname(wan)) {
        vx_logerror("igmprt", "the WAN interface is not an interface name: no IGMP proxy");
        return;
    }
    igmp_conf c = igmpproxy_conf(wan);
    if (write_file(IGMP_CONF, c.text, MODE_FILE) != 0) return;
    // Without a downstream interface the proxy would have nobody to serve, so only the file is
    // written. A proxy that already runs is not restarted; stop_igmprt has to come first for a new
    // file to be read.
    if (c.downstream > 0 && pidof("igmprt") <= 0 && start_adapted("igmprt", {"igmprt", IGMP_CONF}) == 0)
        vx_logstart("igmprt", 0);
}

void stop_igmprt(void) { stop_daemon("igmprt", "multicast daemon"); }

// ---- DHCP relay ---------------------------------------------------------------

std::string dhcpfwd_conf(void) {
    // Interfaces are declared first, then named, and the server address comes last. Parts with a
    // bad value are left out, and the rest of the text is still returned.
    const char *T = "dhcpfwd";
    std::string c =
        "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\nloglevel\t1\n"
        "pidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\nulimit data\t32K\nulimit rss\t200K\n"
        "ulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";
    // Collected once because two loops below need the same interfaces, one for the if lines and
    // one for the name lines. Rejected names sit here as empty strings, which both loops skip.
    std::vector<std::string> clients;
    if (nvram_matchi("dhcpfwd_enable", 1)) clients.push_back(conf_ifname(T, "lan_ifname", nvram_safe_get("lan_ifname")));
    int n = nvram_exists("mdhcpd_count") ? nvram_geti("mdhcpd_count") : 0;
    for (int i = 0; i < n; ++i) {
        char f[64];
        // Field 1 of an mdhcpd entry is its mode and field 0 its interface. The mode is compared
        // before f is reused for the interface.
        if (std::strcmp(mdhcpd_field(1, i, f, sizeof f), "fwd") != 0) continue;
        clients.push_back(conf_ifname(T, "mdhcpd", mdhcpd_field(0, i, f, sizeof f)));
    }
    for (auto &ifc : clients)
        if (!ifc.empty()) c += "if\t" + ifc + "\ttrue\tfalse\ttrue\n";
    std::string server;
    std::string proto = nvram_safe_get("wan_proto");
    // An explicit dhcpfwd_ifname wins over the protocol. If it is set but invalid, server stays
    // empty; the choice does not fall back to the WAN protocol.
    if (!nvram_empty("dhcpfwd_ifname")) server = conf_ifname(T, "dhcpfwd_ifname", nvram_safe_get("dhcpfwd_ifname"));
    else if (proto == "pppoe") server = "ppp0";
    else if (*getWET()) server = "";
    else if (proto == "pptp" || proto == "pppoe_dual" || proto == "l2tp" || proto == "heartbeat") server = "ppp0";
    else {
        const char *sta = getSTA();
        // A station interface takes precedence; wan_ifname is used when getSTA gives null or an
        // empty name.
        server = conf_ifname(T, "wan_ifname", sta && *sta ? sta : nvram_safe_get("wan_ifname"));
    }
    // The first two flags are swapped against the client lines: clients have true false, the
    // server side false true.
    if (!server.empty()) c += "if\t" + server + "\tfalse\ttrue\ttrue\n";
    for (auto &ifc : clients)
        if (!ifc.empty()) c += "name\t" + ifc + "\tws-c\n";
    std::string ip = nvram_safe_get("dhcpfwd_ip");
    if (valid_ipv4(ip.c_str())) c += "server\tip\t" + ip + "\n";
    else vx_logerror(T, "dhcpfwd_ip is not an address (%s): no server line", loggable(ip).c_str());
    return c;
}

void start_dhcpfwd(void) {
    // In this case no relay is started, yet lan_proto is still set to static.
    if (*getWET()) {
        nvram_set("lan_proto", "static");
        return;
    }
    int n = nvram_exists("mdhcpd_count") ? nvram_geti("mdhcpd_count") : 0;
    // One mdhcpd entry in fwd mode is enough to need the relay, even when dhcpfwd_enable is not 1.
    bool relay = false;
    for (int i = 0; i < n && !relay; ++i) {
        char f[64];
        relay = std::strcmp(mdhcpd_field(1, i, f, sizeof f), "fwd") == 0;
    }
    if (!relay && !nvram_matchi("dhcpfwd_enable", 1)) return;
    nvram_set("lan_proto", "static");
    // Both directories must exist before the start: the first receives the configuration file, the
    // second is the chroot and pidfile directory that file names.
    mkdir_p("/tmp/dhcp-fwd", MODE_PRIVATE_DIR);
    mkdir_p("/var/run/dhcp-fwd", MODE_PRIVATE_DIR);
    if (write_file(DHCPFWD_CONF, dhcpfwd_conf(), MODE_FILE) != 0) return;
    if (start_adapted("dhcpfwd", {"dhcpfwd", "-c", DHCPFWD_CONF}) == 0) vx_logstart("dhcpfwd", 0);
}

void stop_dhcpfwd(void) { stop_daemon("dhcpfwd", "dhcp forwarder"); }

// ---- Small daemons without files ------------------------------------------------

void start_wol(void) {
    // Stopping first makes this a restart, and it also ends a running daemon when wol_enable is 0.
    stop_wol();
    if (nvram_invmatchi("wol_enable", 0) && start_adapted("wol", {"wol"}) == 0) vx_logstart("wol", 0);
}

void stop_wol(void) {
    stop_daemon("wol", "Wake On LAN Daemon");
    nvram_delstates(wol_deps());
}

void start_ttraff(void) {
    stop_ttraff();
    if (!nvram_matchi("ttraff_enable", 1)) return;
    std::string iface = nvram_safe_get("ttraff_iface");
    // The name is validated before it becomes part of the /sys path, so a store value with a slash
    // cannot point the check at another directory.
    bool iface_here = !iface.empty() && valid_ifname(iface.c_str()) && d_exists(("/sys/class/net/" + iface).c_str());
    // A present ttraff_iface lets the counter run even with the WAN disabled; only without one do
    // the WAN protocol and getWET decide.
    if (!iface_here && (nvram_match("wan_proto", "disabled") || *getWET())) return;
    if (start_adapted("ttraff", {"ttraff"}) == 0) vx_logstart("ttraff", 0);
}

void stop_ttraff(void) {
    stop_daemon("ttraff", "traffic counter daemon");
    nvram_delstates(ttraff_deps());
}

void start_notifier(void) {
    if (nvram_match("warn_enabled", "1") && start_adapted("notifier", {"notifier"}) == 0) vx_logstart("notifier", 0);
}

void stop_notifier(void) {
    stop_daemon("notifier", "conntrack notifier");
    nvram_delstates(notifier_deps());
}

void start_process_monitor(void) {
    if (nvram_invmatchi("pmonitor_enable", 0) && start_adapted("process_monitor", {"process_monitor"}) == 0)
        vx_logstart("process_monitor", 0);
}

void stop_process_monitor(void) { stop_daemon("process_monitor", "daemon"); }

// The sensor's limits, written into its attribute files directly; a sensor
// that is not there is skipped.
void start_hwmon(void) {
    // The limits are scaled by 100 for the attribute files: a stored 70 is written as 7000.
    int t = nvram_geti("hwmon_temp_max") * 100, h = nvram_geti("hwmon_temp_hyst") * 100;
    // Two sysfs paths for the device at 0-0028, with different attribute names: the first yields
    // temp_max, the second temp1_max.
    struct sensor {
        const char *dir, *prefix;
    } sensors[] = {{"/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0028", "temp"},
                   {"/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028", "temp1"}};
    for (auto &s : sensors) {
        writeint(strprintf("%s/%s_max", s.dir, s.prefix).c_str(), t);
        writeint(strprintf("%s/%s_max_hyst", s.dir, s.prefix).c_str(), h);
    }
    vx_loginfo("hwmon", "successfully started");
}

// There is no process to end; the limits written by start_hwmon stay in place.
void stop_hwmon(void) {}

namespace {

bool secured(const char *ifname) {
    // Fits an interface name of up to 11 characters: 11, plus 4 for _akm, plus the terminator make
    // 16.
    char key[16];
    vx_snprintf(key, sizeof key, "%s_akm", ifname);
    const char *akm = nvram_safe_get(key);
    // wep must be the whole value, while the modes below may be one word among several, as in
    // "psk2 psk3".
    if (std::strcmp(akm, "wep") == 0) return true;
    for (const char *w : {"psk", "psk2", "psk3", "owe", "psk2-sha256", "wpa", "wpa2", "wpa3", "wpa3-128", "wpa3-192",
                          "wpa2-sha256", "wpa2-sha384"})
        if (has_word(akm, w)) return true;
    return false;
}

void light(const char *ifname) {
    // Comparing five characters makes virtual interfaces share their radio's LED: wlan0.1 sets LED
    // 17 just as wlan0 does.
    if (std::strncmp(ifname, "wlan0", 5) == 0) led_control(17, 0);
    else if (std::strncmp(ifname, "wlan1", 5) == 0) led_control(18, 0);
}

}  // namespace

void start_ses_led_control(void) {
    // Both LEDs are set to 1 before the scan, so a radio that is no longer secured does not keep
    // the 0 from an earlier call.
    led_control(17, 1);
    led_control(18, 1);
    int count = getdevicecount();
    for (int i = 0; i < count; ++i) {
        char dev[16];
        vx_snprintf(dev, sizeof dev, "wlan%d", i);
        // A disabled radio is skipped along with its virtual interfaces.
        if (nvram_nmatch("disabled", "%s_net_mode", dev)) continue;
        const char *mode = nvram_nget("%s_mode", dev);
        if ((!std::strcmp(mode, "ap") || !std::strcmp(mode, "wdsap") || !std::strcmp(mode, "apup")) && secured(dev))
            light(dev);
        char vif[80];
        // Virtual interfaces are checked whatever the radio's own mode or security: an open wlan0
        // with a psk2 wlan0.1 still sets LED 17 to 0.
        foreach_word(vif, nvram_nget("%s_vifs", dev), next) if (secured(vif)) light(vif);
    }
}
