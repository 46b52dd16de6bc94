// Routing daemons: /tmp/zebra.conf and the files of ospfd, ospf6d, bgpd and
// ripd, generated from wk_mode or taken from the stored texts, the
// supervisor that runs them, and quagga_writememory, which saves the files
// as they stand back into the store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/routing.h"
#include "services/services.h"

namespace {

constexpr const char *TAG = "zebra";

// The supervisor. The firmware's is "watchquagga -dz -r '%s -d' zebra
// <daemons>", run through the shell, which starts the daemons and restarts
// those that die. Here the routing suite is FRR: its daemons live in
// /usr/lib/frr, read /etc/frr/<daemon>.conf unless told otherwise, drop root
// for the suite's user and keep their vty sockets in /var/run/frr, owned by
// that user; its supervisor, watchfrr, only watches and restarts daemons that
// are already running (its parent returns once all of them answer). This one
// entry maps the firmware's command onto it, without a shell: each daemon is
// started as "<daemon_dir>/<daemon> -d -f /tmp/<daemon>.conf", zebra first,
// then the supervisor with its fixed arguments and the daemon names. The
// restart template is fixed text of ours, which watchfrr runs with the shell
// itself after substituting the daemon's name for its one "%s".
struct supervisor_entry {
    const char *firmware_command;  // what the log names
    const char *program;
    const char *process_name;      // for stop_daemon
    const char *daemon_dir;
    const char *state_dir;
    const char *user;              // owner of state_dir
    int wait_seconds;              // for the supervisor's parent
    std::vector<const char *> args;
};
const supervisor_entry SUPERVISOR = {
    "watchquagga -dz -r '%s -d' zebra",
    "/usr/lib/frr/watchfrr",
    "watchfrr",
    "/usr/lib/frr",
    "/var/run/frr",
    "frr",
    15,
    {"-d", "-r", "d=%s; exec /usr/lib/frr/$d -d -f /tmp/$d.conf"},
};

bool addr_set(const char *a) { return *a && std::strcmp(a, "0.0.0.0") != 0; }

std::string wan_face() {
    char buf[16];
    return safe_get_wan_face(buf, sizeof buf);
}

int prefix(const char *mask) {
    int p = mask_to_prefix(mask);
    return p < 0 ? 0 : p;
}

bool is_bridge(const std::string &name) { return d_exists(("/sys/class/net/" + name + "/bridge").c_str()); }

// All interfaces, then those beginning with ppp and tun (the firmware's
// lists, each name once).
std::vector<std::string> interface_list() {
    std::vector<std::string> all = if_list(), out = all;
    for (const char *p : {"ppp", "tun"})
        for (auto &n : all)
            if (n.rfind(p, 0) == 0) out.push_back(n);
    return out;
}
std::vector<std::string> bridge_list() {
    std::vector<std::string> out;
    for (auto &n : if_list())
        if (is_bridge(n)) out.push_back(n);
    return out;
}

const char *ifkey(const std::string &ifname, const char *what) { return nvram_nget("%s_%s", ifname.c_str(), what); }

// Writes text to path; perror and false when the file cannot be written.
bool put(const char *path, const std::string &text, int *err = nullptr) {
    // A directory (or anything else) in the way is reported like a failed open.
    struct stat st{};
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
    else if (write_file(path, text, MODE_FILE) == 0) return true;
    if (err) *err = errno;
    std::perror(path);
    return false;
}

// A stored value as it may stand in a daemon's line: letters, digits and
// ". : / - _" (and blanks where blanks is true); otherwise "" with a log line
// naming the key, and the caller leaves its line out. No value adds words
// or lines of its own.
std::string conf_value(const char *key, const char *value, bool blanks = false) {
    std::string v = value ? value : "";
    for (unsigned char c : v)
        if (!(std::isalnum(c) || c == '.' || c == ':' || c == '/' || c == '-' || c == '_' || (blanks && c == ' '))) {
            vx_logerror(TAG, "%s \"%s\" cannot go into the routing files: its line is left out", key,
                        loggable(v).c_str());
            return "";
        }
    return v;
}

bool rip_directions() {
    return nvram_invmatch("dr_lan_tx", "0") || nvram_invmatch("dr_lan_rx", "0") || nvram_invmatch("dr_wan_tx", "0") ||
           nvram_invmatch("dr_wan_rx", "0") || nvram_matchi("zebra_copt", 1);
}

}  // namespace

std::string zebra_conf_text(void) {
    std::string s;
    if (nvram_matchi("zebra_copt", 1) && nvram_matchi("zebra_log", 1)) s += "log file /var/log/zebra.log\n";
    return s + nvram_safe_get("zebra_conf");
}

std::string ospfd_conf_text(void) {
    std::string s, wan = wan_face();
    auto L = interface_list(), B = bridge_list();
    for (auto &i : L) {
        if (i == "etherip0") continue;
        bool own = std::string_view(nvram_nget("%s_bridged", i.c_str())) == "0" && addr_set(ifkey(i, "ipaddr"));
        if (own || (i == wan && addr_set(nvram_safe_get("wan_ipaddr")))) s += "interface " + i + "\n";
    }
    for (auto &b : B) {
        if (b == "br0") {
            if (addr_set(nvram_safe_get("lan_ipaddr"))) s += "interface br0\n";
        } else if (addr_set(ifkey(b, "ipaddr")) || (b == wan && addr_set(nvram_safe_get("wan_ipaddr")))) {
            s += "interface " + b + "\n";
        }
    }
    s += "router ospf\n passive-interface lo\n passive-interface br0:0\n";
    if (std::string id = conf_value("lan_ipaddr", nvram_safe_get("lan_ipaddr")); !id.empty())
        s += " ospf router-id " + id + "\n";
    s += " redistribute kernel metric-type 1\n redistribute connected metric-type 1\n redistribute static metric-type 1\n";
    auto network = [&](const char *addr, const char *mask) {
        if (addr_set(addr) && valid_ipv4(addr)) s += strprintf(" network %s/%d area 0.0.0.0\n", addr, prefix(mask));
    };
    for (auto &i : L) {
        if (i == wan) network(nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
        else if (std::string_view(nvram_nget("%s_bridged", i.c_str())) == "0") {
            std::string a = ifkey(i, "ipaddr"), m = ifkey(i, "netmask");
            network(a.c_str(), m.c_str());
        }
    }
    for (auto &b : B) {
        if (wan == "br0") {
            if (b == "br0") network(nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask"));
            else {
                std::string a = ifkey(b, "ipaddr"), m = ifkey(b, "netmask");
                network(a.c_str(), m.c_str());
            }
        } else if (b == wan) {
            network(nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
        }
    }
    s += nvram_match("ospfd_default_route", "1") ? " default-information originate\n" : " no default-information originate\n";
    if (std::string name = conf_value("router_name", nvram_safe_get("router_name")); !name.empty())
        s += "hostname " + name + "\n";
    if (nvram_matchi("zebra_log", 1)) s += "!\nlog file /var/log/ospf.log\n";
    return s + "!\nline vty\n!\n";
}

std::string ospf6d_conf_text(void) {
    std::string s = "!\n!\n!\n!\n", wan = conf_value("WAN interface", wan_face().c_str());
    if (std::string lan = conf_value("lan_ifname", nvram_safe_get("lan_ifname")); !lan.empty())
        s += "interface " + lan + "\n!\n";
    if (!wan.empty()) s += "interface " + wan + "\n";
    int radios = getifcount("wlan");
    for (int i = 0; i < radios; ++i) {
        if (nvram_nmatch("1", "wlan%d_br1_enable", i)) s += "!\n! 'Subnet' WDS bridge\ninterface br1\n";
        if (nvram_nmatch("ap", "wlan%d_mode", i))
            for (int k = 1; k <= 10; ++k) {
                if (!nvram_nmatch("1", "wlan%d_wds%d_enable", i, k)) continue;
                std::string key = strprintf("wlan%d_wds%d", i, k);
                std::string desc = conf_value((key + "_desc").c_str(), nvram_nget("%s_desc", key.c_str()), true);
                std::string ifname = conf_value((key + "_if").c_str(), nvram_nget("%s_if", key.c_str()));
                if (ifname.empty()) continue;
                s += "!\n! WDS: " + desc + "\ninterface " + ifname + "\n";
                if (int cost = nvram_ngeti("wlan%d_wds%d_ospf", i, k); cost > 0) s += strprintf(" ip ospf cost %d\n", cost);
            }
        s += "!\n";
    }
    s += "router ospf6\n redistribute kernel\n redistribute connected\n redistribute static\n";
    for (int k = 1; k <= 10; ++k)
        if (nvram_ngeti("wl_wds%d_ospf", k) < 0) {
            std::string key = strprintf("wl_wds%d_if", k);
            if (std::string ifname = conf_value(key.c_str(), nvram_safe_get(key.c_str())); !ifname.empty())
                s += " passive-interface " + ifname + "\n";
        }
    if (nvram_matchi("zebra_log", 1)) s += "!\nlog file /var/log/ospf6.log\n";
    return s + "!\nline vty\n!\n";
}

std::string bgpd_conf_text(void) {
    std::string s, wan = wan_face();
    s += "router bgp " + conf_value("routing_bgp_as", nvram_safe_get("routing_bgp_as")) + "\n";
    if (valid_ipv4(nvram_safe_get("lan_ipaddr")))
        s += strprintf("  network %s/%d\n", nvram_safe_get("lan_ipaddr"), prefix(nvram_safe_get("lan_netmask")));
    if (!wan.empty() && addr_set(get_wan_ipaddr()) && valid_ipv4(get_wan_ipaddr()))
        s += strprintf("  network %s/%d\n", get_wan_ipaddr(), prefix(nvram_safe_get("wan_netmask")));
    // The firmware also wrote "neighbor <lan_ifname> local-as <as>" (and the
    // same for the WAN interface): a local-as equal to the router's own AS,
    // for a neighbour with no remote-as, which the daemon refuses and which
    // would do nothing. Only the real neighbour is written.
    std::string ip = conf_value("routing_bgp_neighbor_ip", nvram_safe_get("routing_bgp_neighbor_ip")),
                as = conf_value("routing_bgp_neighbor_as", nvram_safe_get("routing_bgp_neighbor_as"));
    if (!ip.empty() && !as.empty()) s += "neighbor " + ip + " remote-as " + as + "\n";
    return s + "access-list all permit any\n";
}

std::string ripd_conf_text(void) {
    std::string s, wan = conf_value("WAN interface", wan_face().c_str());
    std::string lan = conf_value("lan_ifname", nvram_safe_get("lan_ifname"));
    s += "router rip\n";
    if (!lan.empty()) s += "  network " + lan + "\n";
    if (!wan.empty()) s += "  network " + wan + "\n";
    s += "redistribute connected\n";
    auto iface = [&](const std::string &name, const char *tx, const char *rx) {
        s += "interface " + name + "\n";
        std::string t = conf_value(tx, nvram_safe_get(tx), true), r = conf_value(rx, nvram_safe_get(rx), true);
        if (nvram_invmatch(tx, "0") && !t.empty()) s += "  ip rip send version " + t + "\n";
        if (nvram_invmatch(rx, "0") && !r.empty()) s += "  ip rip receive version " + r + "\n";
    };
    if (!lan.empty()) iface(lan, "dr_lan_tx", "dr_lan_rx");
    if (!wan.empty()) iface(wan, "dr_wan_tx", "dr_wan_rx");
    s += "router rip\n";
    auto dist = [&](const std::string &name, const char *tx, const char *rx) {
        if (nvram_match(tx, "0")) s += "  distribute-list private out " + name + "\n";
        if (nvram_match(rx, "0")) s += "  distribute-list private in  " + name + "\n";
    };
    if (!lan.empty()) dist(lan, "dr_lan_tx", "dr_lan_rx");
    if (!wan.empty()) dist(wan, "dr_wan_tx", "dr_wan_rx");
    return s + "access-list private deny any\n";
}

int write_ospfd_conf(void) {
    int err = 0;
    if (!put("/tmp/zebra.conf", zebra_conf_text(), &err)) return err;
    std::string text = nvram_matchi("ospfd_copt", 1) ? std::string(nvram_safe_get("ospfd_conf")) : ospfd_conf_text();
    if (!put("/tmp/ospfd.conf", text, &err)) return err;
    return 0;
}

void start_zebra(void) {
    struct daemon {
        const char *word, *name;
        std::string (*generate)(void);
        bool needs_rip_keys;
    } const daemons[] = {
        {"ospf", "ospfd", ospfd_conf_text, false},
        {"ospf6", "ospf6d", ospf6d_conf_text, false},
        {"bgp", "bgpd", bgpd_conf_text, true},
        {"router", "ripd", ripd_conf_text, true},
    };
    std::vector<std::string> started;
    for (auto w : split_words(nvram_safe_get("wk_mode"))) {
        if (w.empty() || w.size() > 31) continue;
        for (auto &d : daemons) {
            if (w != d.word) continue;
            // A repeated word configures its daemon once.
            bool dup = false;
            for (auto &s : started) dup = dup || s == d.name;
            if (dup) break;
            if (d.needs_rip_keys && !rip_directions()) {
                if (std::string_view(d.name) == "ripd") std::fputs("zebra disabled.\n", stderr);
                break;
            }
            if (!put("/tmp/zebra.conf", zebra_conf_text())) break;
            std::string path = strprintf("/tmp/%s.conf", d.name);
            std::string copt = strprintf("%s_copt", d.name), conf = strprintf("%s_conf", d.name);
            std::string text = nvram_matchi(copt.c_str(), 1) ? std::string(nvram_safe_get(conf.c_str())) : d.generate();
            if (put(path.c_str(), text)) started.emplace_back(d.name);
            break;
        }
    }
    if (started.empty()) return;
    std::string shown = SUPERVISOR.firmware_command;
    std::vector<std::string> argv = {SUPERVISOR.program};
    argv.insert(argv.end(), SUPERVISOR.args.begin(), SUPERVISOR.args.end());
    argv.push_back("zebra");
    for (auto &s : started) {
        shown += " " + s;
        argv.push_back(s);
    }
    vx_loginfo(TAG, "(%s) successfully initiated", shown.c_str());
    mkdir_p(SUPERVISOR.state_dir, 0755);
    uid_t uid;
    gid_t gid;
    bool has_user = passwd_user_ids(SUPERVISOR.user, &uid, &gid);
    if (has_user && chown(SUPERVISOR.state_dir, uid, gid) != 0) std::perror(SUPERVISOR.state_dir);
    // The daemons write their logs as the suite's user.
    if (nvram_matchi("zebra_log", 1))
        for (const char *log : {"/var/log/zebra.log", "/var/log/ospf.log", "/var/log/ospf6.log"}) {
            int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
            if (fd < 0) continue;
            if (has_user && fchown(fd, uid, gid) != 0) std::perror(log);
            close(fd);
        }
    std::vector<std::string> names = {"zebra"};
    names.insert(names.end(), started.begin(), started.end());
    for (auto &n : names)
        eval_argv({std::string(SUPERVISOR.daemon_dir) + "/" + n, "-d", "-f", "/tmp/" + n + ".conf"}, EVAL_INHERIT,
                  SUPERVISOR.wait_seconds);
    eval_argv(argv, EVAL_INHERIT, SUPERVISOR.wait_seconds);
}

void stop_zebra(void) {
    for (const char *name : {SUPERVISOR.process_name, "zebra", "ripd", "ospfd", "ospf6d", "bgpd"}) stop_daemon(name, "daemon");
}

void start_quagga_writememory(void) {
    for (const char *d : {"zebra", "ospfd", "ospf6d", "bgpd", "ripd"}) {
        std::string path = strprintf("/tmp/%s.conf", d);
        std::string copt = strprintf("%s_copt", d), conf = strprintf("%s_conf", d);
        auto text = read_file(path.c_str());
        if (text) {
            nvram_set(copt.c_str(), "1");
            nvram_set(conf.c_str(), text->c_str());
        } else {
            nvram_set(copt.c_str(), "0");
            nvram_unset(conf.c_str());
        }
    }
    nvram_async_commit();
}
