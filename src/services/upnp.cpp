// The UPnP port-mapping daemon. The firmware starts `upnpd -D -W <wan>`; here
// Debian's miniupnpd stands in through its entry in the table of daemon
// differences, from a file written of the same store keys.

#include "services/upnp.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/hooks.h"
#include "firewall/ruleset.h"
#include "firewall/upnp_chains.h"
#include "platform/daemons.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"

namespace {

constexpr const char *TAG = "upnpd";
// The daemon keeps its friendly name in a 64-byte buffer.
constexpr std::size_t FRIENDLY_NAME_MAX = 63;
// Ports a LAN host may map, outside and inside: not the well-known ones,
// where the router's own remote services and the forwards of its owner sit.
constexpr const char *MAPPABLE_PORTS = "1024-65535";

std::string wan_face(void) {
    char buf[32];
    return safe_get_wan_face(buf, sizeof buf);
}

// A store value for a line of the file: one line of printable text without
// the quotes the daemon's parser strips, at most max bytes; else "" with a
// log line naming the key.
std::string conf_value(const char *key, std::size_t max) {
    std::string v = nvram_safe_get(key);
    bool ok = v.size() <= max;
    for (unsigned char c : v) ok = ok && c >= 0x20 && c != 0x7f && c != '"' && c != '\'';
    if (ok) return v;
    vx_logerror(TAG, "%s cannot be written to the daemon's file (%s): left out", key, loggable(v).c_str());
    return "";
}

// A stable device identity from the LAN bridge's hardware address.
std::string device_uuid(void) {
    const char *mac = nvram_safe_get("lan_hwaddr");
    unsigned char e[6];
    if (!*mac) return "";
    if (!valid_mac(mac) || !ether_atoe(mac, e)) {
        vx_logerror(TAG, "lan_hwaddr is not a hardware address (%s): the daemon's own identity is used",
                    loggable(mac).c_str());
        return "";
    }
    return strprintf("6b1d0c52-3f7e-4a9b-8c2d-%02x%02x%02x%02x%02x%02x", e[0], e[1], e[2], e[3], e[4], e[5]);
}

bool daemon_running(void) { return pidof("upnpd") > 0; }

int start_daemon(const std::string &wan) {
    int rc = start_adapted(TAG, {"upnpd", "-D", "-W", wan}, 10);
    if (rc != 0) return rc;  // logged with its status
    // It goes to the background before it reads everything: started is
    // what runs a moment later.
    for (int i = 0; i < 100 && pidof("upnpd") <= 0; ++i) usleep(20000);
    if (pidof("upnpd") <= 0) {
        vx_logerror(TAG, "upnpd ended right after its start");
        return -1;
    }
    vx_logstart(TAG, 0);
    return 0;
}

// The daemon's mappings leave the ruleset with it: a stopped daemon keeps
// nothing open (its lease file brings them back at its next start).
void flush_daemon_chains(void) {
    eval_va_silence(IPTABLES, "-t", "nat", "-F", UPNP_CHAIN, nullptr);
    eval_va_silence(IPTABLES, "-t", "nat", "-F", UPNP_POSTROUTING_CHAIN, nullptr);
    eval_va_silence(IPTABLES, "-t", "filter", "-F", UPNP_CHAIN, nullptr);
}


// Starts and stops one at a time (a WAN event and a firewall rebuild may
// both restart the daemon): two starts at once would start two daemons, of
// which one fails on the other's pid file.
constexpr const char *UPNPD_LOCK = "/tmp/.upnpd_lock";
struct upnp_lock {
    int fd = open_lock_file(UPNPD_LOCK);
    upnp_lock() {
        if (fd < 0) vx_logerror(TAG, "cannot open the lock %s; going on without it", UPNPD_LOCK);
        else
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~upnp_lock() {
        if (fd >= 0) close(fd);
    }
    upnp_lock(const upnp_lock &) = delete;
    upnp_lock &operator=(const upnp_lock &) = delete;
};

void stop_locked(void) {
    stop_daemon("upnpd", "daemon");
    unlink(UPNPD_PIDFILE);
    flush_daemon_chains();
}

}  // namespace

std::string miniupnpd_conf(const std::string &wan) {
    if (!valid_config_ifname(wan)) {
        vx_logerror(TAG, "the WAN interface is not an interface name (%s): no UPnP daemon", loggable(wan).c_str());
        return "";
    }
    std::string lan = nvram_safe_get("lan_ifname");
    if (!valid_config_ifname(lan)) {
        vx_logerror(TAG, "lan_ifname is not an interface name (%s): no UPnP daemon", loggable(lan).c_str());
        return "";
    }
    std::string c = "ext_ifname=" + wan + "\nlistening_ip=" + lan + "\n";
    c += "ipv6_disable=yes\nhttp_port=0\nenable_upnp=yes\nenable_natpmp=yes\n";
    // A client maps ports only to its own address.
    c += "secure_mode=yes\nsystem_uptime=yes\nclean_ruleset_interval=600\n";
    c += std::string("lease_file=") + UPNPD_LEASES + "\n";
    c += std::string("upnp_forward_chain=") + UPNP_CHAIN + "\nupnp_nat_chain=" + UPNP_CHAIN +
         "\nupnp_nat_postrouting_chain=" + UPNP_POSTROUTING_CHAIN + "\n";
    std::string name = conf_value("router_name", FRIENDLY_NAME_MAX);
    if (!name.empty()) c += "friendly_name=" + name + "\n";
    std::string uuid = device_uuid();
    if (!uuid.empty()) c += "uuid=" + uuid + "\n";
    const char *ip = nvram_safe_get("lan_ipaddr");
    const char *mask = nvram_safe_get("lan_netmask");
    int len = valid_ipv4(ip) ? mask_to_prefix(mask) : -1;
    in_addr net{};
    if (len >= 1 && len <= 30 && inet_pton(AF_INET, ip, &net) == 1) {
        net.s_addr &= htonl(~0u << (32 - len));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &net, text, sizeof text);
        c += strprintf("allow %s %s/%d %s\n", MAPPABLE_PORTS, text, len, MAPPABLE_PORTS);
    } else
        vx_logerror(TAG, "lan_ipaddr/lan_netmask is no LAN network (%s/%s): no port can be mapped",
                    loggable(ip).c_str(), loggable(mask).c_str());
    c += "deny 0-65535 0.0.0.0/0 0-65535\n";
    return c;
}

bool upnp_backend_usable(void) {
    std::string v = program_output({IPTABLES, "-V"});
    if (v.find("nf_tables") == std::string::npos) return true;
    vx_logerror(TAG, "the UPnP daemon's rules need the legacy netfilter backend, the firewall uses nf_tables: "
                     "no UPnP daemon");
    return false;
}

void start_upnpd(void) {
    if (nvram_match("wan_proto", "disabled")) return;
    upnp_lock lock;
    // Anything but "1" is off, as for the firewall, which reaches the
    // daemon's chains only then.
    if (!nvram_matchi("upnp_enable", 1)) {
        stop_locked();
        return;
    }
    std::string wan = wan_face();
    std::string text = miniupnpd_conf(wan);
    if (text.empty() || !upnp_backend_usable()) {
        stop_locked();
        return;
    }
    bool dir = own_private_dir(UPNPD_DIR, TAG);
    auto old = dir ? read_file(UPNPD_CONF) : std::nullopt;
    bool same = old && *old == text;
    if (!dir || (!same && write_file(UPNPD_CONF, text, MODE_SECRET) != 0)) {
        vx_logerror(TAG, "cannot write %s: the daemon is left as it is", UPNPD_CONF);
        return;
    }
    if (daemon_running()) {
        // The daemon rereads no settings: SIGUSR1 makes it read the WAN
        // address again, a new file needs a new daemon.
        if (same && killall("upnpd", SIGUSR1) > 0) {
            vx_loginfo(TAG, "settings unchanged: the daemon reads the WAN address again (SIGUSR1)");
            return;
        }
        stop_locked();
    }
    start_daemon(wan);
}

void stop_upnpd(void) {
    upnp_lock lock;
    stop_locked();
}
