// IPv6: the kernel switch (service ipv6), the DHCPv6 client with its DUID
// and configuration (dhcp6c) and its state hook (dhcp6c_state), the DHCPv6
// server (dhcp6s) and the router advertisements (radvd).
//
// The configuration writers are pure (ipv6_daemons.h: store in, text out);
// the starts write the files and run the daemons.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "firewall/ipv6fw.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/ipv6_daemons.h"
#include "wan/wan.h"
#include "wan/wan_routines.h"

namespace {

constexpr const char *DHCP6C_CONF = "/tmp/dhcp6c.conf";
constexpr const char *DHCP6S_CONF = "/tmp/dhcp6s.conf";
constexpr const char *RADVD_CONF = "/tmp/radvd.conf";
constexpr const char *RADVD_PID = "/var/run/radvd.pid";

bool usable_ifname(const char *name) {
    return name && valid_ifname(name) && std::strcmp(name, ".") && std::strcmp(name, "..");
}

// The interface whose router advertisements the router takes: the LAN
// when the WAN is disabled, else the WAN face.
std::string ipv6_interface(void) {
    if (nvram_match("wan_proto", "disabled")) return nvram_safe_get("lan_ifname");
    char face[40];
    safe_get_wan_face(face, sizeof face);
    return face;
}

void set_accept_ra(const std::string &ifname, const char *value) {
    if (!usable_ifname(ifname.c_str())) {
        vx_logerror("ipv6", "\"%s\" is not an interface name: accept_ra not set", loggable(ifname).c_str());
        return;
    }
    writevaproc(value, "/proc/sys/net/ipv6/conf/%s/accept_ra", ifname.c_str());
}

// The router's base MAC for its DHCPv6 client identity.
std::string client_mac(void) {
    std::string mac = getSystemMac();
    if (nvram_matchi("port_swap", 1)) {
        const char *et1 = nvram_safe_get("et1macaddr");
        mac = *et1 ? et1 : mac_add(mac.c_str(), 1);
    }
    if (mac.empty()) mac = std::string(nvram_safe_get("et0macaddr_safe")).substr(0, 17);
    return mac;
}

// Writes the DUID file of a MAC text, or removes it when the text is no MAC.
void write_duid(const char *path, const std::string &mac) {
    unlink(path);
    unsigned char bytes[6];
    if (!ether_atoe(mac.c_str(), bytes)) {
        vx_logerror("ipv6", "\"%s\" is not a MAC address: no DUID in %s", loggable(mac).c_str(), path);
        return;
    }
    if (write_file(path, duid_record(bytes), MODE_FILE) != 0) vx_logerror("ipv6", "cannot write %s", path);
    // This platform's client and server read their DUID from their own
    // state directory (see platform_differences).
    for (auto &d : platform_differences)
        if (d.duid_from && !std::strcmp(d.duid_from, path) && d_exists("/var/lib/dhcpv6"))
            write_file(d.duid_to, duid_record(bytes), MODE_FILE);
}

bool dropped_option(const char *daemon, const char *option) {
    for (auto &d : platform_differences)
        if (d.daemon && !std::strcmp(d.daemon, daemon) && d.dropped_option && !std::strcmp(d.dropped_option, option))
            return true;
    return false;
}

// One key of the client's environment, checked: the value, or null when
// absent or refused (with a log line).
// A list is stored with its words joined by single blanks.
std::string env_value(const char *name, bool (*ok)(std::string_view), const char *what) {
    const char *v = std::getenv(name);
    if (!v || !*v) return "";
    if (!ok(v)) {
        vx_logerror("dhcp6c", "%s \"%s\" is not %s: refused", name, loggable(v).c_str(), what);
        return "";
    }
    std::string out;
    for (auto w : split_words(v)) out += (out.empty() ? "" : " ") + std::string(w);
    return out;
}

int set_from_env(const char *key, const char *name, bool (*ok)(std::string_view), const char *what) {
    std::string v = env_value(name, ok, what);
    return nvram_set_if_changed(key, v.empty() ? nullptr : v.c_str());
}

bool ipv6_list(std::string_view list) {
    auto words = split_words(list);
    if (words.empty()) return false;
    for (auto w : words) {
        in6_addr a;
        if (w.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, std::string(w).c_str(), &a) != 1) return false;
    }
    return true;
}

bool name_list(std::string_view list) {
    auto words = split_words(list);
    if (words.empty()) return false;
    for (auto w : words)
        if (!valid_hostname(w)) return false;
    return true;
}

// The parent of the daemon's processes: radvd keeps a privilege-separated
// child of the same name, which a SIGHUP would end.
pid_t main_process(const char *name) {
    auto pids = pidsof(name);
    for (pid_t pid : pids) {
        auto stat = read_file(strprintf("/proc/%d/stat", static_cast<int>(pid)).c_str());
        if (!stat) continue;
        auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        int ppid = std::atoi(stat->c_str() + close + 4);  // ") S <ppid>"
        bool child = false;
        for (pid_t other : pids) child |= other == ppid;
        if (!child) return pid;
    }
    return -1;
}

// SIGHUP to the running daemon, which rereads its file: 0, or -1 when none runs.
int reload_daemon(const char *name) {
    pid_t pid = main_process(name);
    return pid > 0 && kill(pid, SIGHUP) == 0 ? 0 : -1;
}

void make_control_key(const char *path) {
    std::string dir(path, std::strrchr(path, '/') - path);
    if (!d_exists(dir.c_str()) || f_exists(path)) return;
    unsigned char raw[32];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && read(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw);
    if (fd >= 0) close(fd);
    if (!ok) return;
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string key;
    for (std::size_t i = 0; i + 2 < sizeof raw; i += 3) {
        unsigned v = raw[i] << 16 | raw[i + 1] << 8 | raw[i + 2];
        for (int k = 18; k >= 0; k -= 6) key += b64[(v >> k) & 63];
    }
    write_file(path, key + "\n", MODE_SECRET);
}

}  // namespace

// ---- The kernel switch ---------------------------------------------------------------

void start_ipv6(void) {
    if (!nvram_matchi("ipv6_enable", 1)) {
        writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
        return;
    }
    insmod("ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel xfrm6_mode_beet xfrm6_mode_ro "
           "xfrm6_mode_transport xfrm6_mode_tunnel xfrm6_tunnel xfrm_ipcomp ipcomp6");
    // IPv6 comes up behind a closed filter table, never an open one.
    ipv6_close_if_open(nvram_safe_get("lan_ifname"));
    set_accept_ra(ipv6_interface(), "2");
    writeprocsysnet("ipv6/conf/all/disable_ipv6", "0");
    vx_loginfo("ipv6", "successfully started");
}

void stop_ipv6(void) {
    rmmod("ipcomp6 xfrm6_tunnel xfrm6_mode_tunnel xfrm6_mode_transport xfrm6_mode xfrm6_mode_beet ip6_tunnel tunnel6 "
          "mip6 ah6 esp6 ipv6");
    set_accept_ra(ipv6_interface(), "1");
    writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
    vx_loginfo("ipv6", "successfully stopped");
}

// ---- DHCPv6 client ----------------------------------------------------------------------

void start_dhcp6c(void) {
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_match("ipv6_typ", "ipv6pd")) return;
    nvram_unset("ipv6_prefix");
    nvram_unset("ipv6_rtr_addr");
    nvram_unset("ipv6_get_dns");
    write_duid(DHCP6C_DUID, client_mac());

    char face[40];
    safe_get_wan_face(face, sizeof face);
    if (!usable_ifname(face)) {
        vx_logerror("dhcp6c", "WAN face \"%s\" is not an interface name: not started", loggable(face).c_str());
        return;
    }
    if (nvram_matchi("dhcp6c_custom", 1)) {
        // The owner's own file, as stored (it may hold a credential).
        if (nvram_exists("dhcp6c_conf")) write_file(DHCP6C_CONF, nvram_safe_get("dhcp6c_conf"), MODE_SECRET);
    } else if (write_file(DHCP6C_CONF, dhcp6c_config(face), MODE_SECRET) != 0) {
        vx_logerror("dhcp6c", "cannot write %s; starting with what it holds", DHCP6C_CONF);
    }
    if (nvram_match("wan_priority", "1") && isvlan(face)) wan_priority_marking(face);

    std::vector<std::string> argv = {"dhcp6c"};
    if (nvram_match("dhcp6c_norelease", "1") && !dropped_option("dhcp6c", "-n")) argv.push_back("-n");
    argv.insert(argv.end(), {"-c", DHCP6C_CONF});
    if (!dropped_option("dhcp6c", "-T")) argv.insert(argv.end(), {"-T", "LL"});
    argv.push_back(face);
    std::string line;
    for (auto &a : argv) line += (line.empty() ? "" : " ") + a;
    vx_loginfo("dhcp6c", "%s", line.c_str());
    eval_argv(argv);
}

void stop_dhcp6c(void) { stop_daemon("dhcp6c", "daemon"); }

int nvram_set_if_changed(const char *key, const char *value) {
    if (value) {
        if (nvram_exists(key) && !std::strcmp(nvram_safe_get(key), value)) return 0;
        nvram_set(key, value);
        return 1;
    }
    // Cleared once: a key that is already empty is no change.
    if (!nvram_exists(key) || !*nvram_safe_get(key)) return 0;
    nvram_set(key, "");
    return 1;
}

int dhcp6c_state_main(int, char *[]) {
    // The client runs its script with its own variables only.
    if (!std::getenv("PATH")) setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    const char *lan = nvram_safe_get("lan_ifname");
    std::string rtr = usable_ifname(lan) ? ipv6_global_address(lan) : "";
    int changed = nvram_set_if_changed("ipv6_rtr_addr", rtr.empty() ? nullptr : rtr.c_str());

    int len = ipv6_prefix_length(nvram_safe_get("ipv6_pf_len"));
    std::string prefix = masked_prefix(nvram_safe_get("ipv6_rtr_addr"), len);
    if (!prefix.empty()) changed |= nvram_set_if_changed("ipv6_prefix", prefix.c_str());

    changed |= set_from_env("ipv6_get_dns", "new_domain_name_servers", ipv6_list, "a list of IPv6 addresses");
    changed |= set_from_env("ipv6_get_domain", "new_domain_name", name_list, "a list of domain names");
    changed |= set_from_env("ipv6_get_sip_name", "new_sip_name", name_list, "a list of domain names");
    changed |= set_from_env("ipv6_get_sip_servers", "new_sip_servers", ipv6_list, "a list of IPv6 addresses");
    if (changed) {
        dns_to_resolv();
        stop_radvd();
        start_radvd();
        stop_dhcp6s();
        start_dhcp6s();
    }
    return 0;
}

// ---- DHCPv6 server --------------------------------------------------------------------------

void start_dhcp6s(void) {
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("dhcp6s_enable", 1)) return;
    write_duid(DHCP6S_DUID, nvram_safe_get("lan_hwaddr"));
    const char *lan = nvram_safe_get("lan_ifname");
    if (!usable_ifname(lan)) {
        vx_logerror("dhcp6s", "lan_ifname \"%s\" is not an interface name: not started", loggable(lan).c_str());
        return;
    }
    if (nvram_matchi("dhcp6s_custom", 1)) {
        if (nvram_exists("dhcp6s_conf")) write_file(DHCP6S_CONF, nvram_safe_get("dhcp6s_conf"), MODE_FILE);
    } else if (write_file(DHCP6S_CONF, dhcp6s_config(ipv6_global_address(lan)), MODE_FILE) != 0) {
        vx_logerror("dhcp6s", "cannot write %s: not started", DHCP6S_CONF);
        return;
    }
    make_control_key(DHCP6S_CONTROL_KEY);
    log_eval_va("dhcp6s", "-c", DHCP6S_CONF, lan, nullptr);
}

void stop_dhcp6s(void) { stop_daemon("dhcp6s", "daemon"); }

// ---- Router advertisements ------------------------------------------------------------------

void start_radvd(void) {
    if (!nvram_matchi("ipv6_enable", 1) || !nvram_matchi("radvd_enable", 1)) {
        stop_radvd();
        return;
    }
    // Forwarding is switched on here only over a closed IPv6 filter table.
    ipv6_forwarding_on(true);
    if (nvram_matchi("radvd_custom", 1)) {
        if (nvram_exists("radvd_conf")) write_file(RADVD_CONF, nvram_safe_get("radvd_conf"), MODE_FILE);
    } else {
        char face[40];
        safe_get_wan_face(face, sizeof face);
        std::vector<std::string> dns = get_dns_list(2);
        std::string text = radvd_config(face, dns);
        if (text.empty() || write_file(RADVD_CONF, text, MODE_FILE) != 0) {
            vx_logerror("radvd", "cannot write %s: not started", RADVD_CONF);
            return;
        }
    }
    if (reload_daemon("radvd") == 0) return;
    log_eval_va("radvd", "-C", RADVD_CONF, nullptr);
}

void stop_radvd(void) {
    stop_daemon("radvd", "daemon");
    unlink(RADVD_PID);
}

void restart_radvd(void) { start_radvd(); }
