// Supervision of the wireless daemons: a dead hostapd is started again on
// its file, a dead station supplicant brings a rebuild of the wireless
// setup and a WAN start.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/board.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/wan.h"
#include "wireless/sta.h"
#include "wireless/wifi_internal.h"
#include "wireless/wireless.h"

namespace {

enum { CHECK = 0, FORCE = 1, IFNEEDED = 2 };

// The modes whose interface is run by wpa_supplicant (as the per-radio
// start decides).
bool station_mode(const char *I) {
    const char *m = nvram_safe_get(strprintf("%s_mode", I).c_str());
    for (const char *s : {"sta", "wet", "wdssta", "wdssta_mtik", "mesh", "infra", "tdma"})
        if (!std::strcmp(m, s)) return true;
    return false;
}

// The pid in the file: >0, 0 for a file without a number, -1 for no file.
pid_t pid_in(const std::string &path) {
    auto text = read_file(path.c_str());
    if (!text) return -1;
    char *end = nullptr;
    long v = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || v <= 0 || v > 0x3fffffff) return 0;
    return (pid_t)v;
}

// True when pid runs the daemon (the base name of its first word).
bool runs(pid_t pid, const char *daemon) {
    auto cmd = read_file(strprintf("/proc/%d/cmdline", (int)pid).c_str());
    if (!cmd || cmd->empty()) return false;
    std::string first(cmd->c_str());
    size_t slash = first.rfind('/');
    if (slash != std::string::npos) first = first.substr(slash + 1);
    return first.compare(0, std::strlen(daemon), daemon) == 0;
}

void readdress(const char *I) {
    std::string mtu = getMTU(I), txq = getTXQ(I);
    set_mtu(I, std::atoi(mtu.c_str()));
    set_txqueuelen(I, std::atoi(txq.c_str()));
    ifconfig(I, IFUP, nvram_nget("%s_ipaddr", I), nvram_nget("%s_netmask", I));
}

// Waits (up to 2 s) for a killed daemon to let go of its interfaces and
// control socket; then the pid file that names no daemon goes, so that the
// start does not read a dead pid.
void settle(pid_t pid, const char *daemon, const std::string &pidf) {
    for (int i = 0; i < 40 && pid > 0 && runs(pid, daemon); ++i) usleep(50000);
    if (!(pid > 0 && runs(pid, daemon))) unlink(pidf.c_str());
}

// Checks the daemon of I (the access point's when as_ap, else by its mode);
// true when it restarted the whole wireless setup.
bool supervise_daemon(const char *I, int mode, bool as_ap = false) {
    if (!sta_ifname_ok(I)) {
        vx_loginfo("hostapd", "\"%s\" is not an interface name: not supervised", loggable(I).c_str());
        return false;
    }
    bool station = !as_ap && station_mode(I);
    const char *daemon = station ? "wpa_supplicant" : "hostapd";
    std::string pidf = strprintf(station ? "/var/run/%s_wpa_supplicant.pid" : "/var/run/%s_hostapd.pid", I);
    std::string conf = strprintf(station ? "/tmp/%s_wpa_supplicant.conf" : "/tmp/%s_hostap.conf", I);
    pid_t pid = pid_in(pidf);
    if (pid < 0) {
        // No pid file: in the if-needed walk that is a restart, but only where
        // a daemon is expected at all (its file was written).
        if (mode == IFNEEDED) {
            if (!f_exists(conf.c_str())) return false;
            mode = FORCE;
        }
        if (mode != FORCE) return false;
        pid = 0;
    }
    bool alive = pid > 0 && runs(pid, daemon);
    if (mode == FORCE) {
        // Only the daemon itself is killed: a reused pid names someone else.
        if (alive) kill(pid, SIGKILL);
    } else if (alive) {
        return false;
    }
    vx_loginfo(daemon, mode == FORCE ? "daemon on %s with pid %d is forced to be restarted...."
                                     : "daemon on %s with pid %d died, restarting....",
               I, (int)pid);
    if (station) {
        start_deconfigurewifi();
        start_configurewifi();
        start_wan_boot();
        return true;
    }
    // The per-radio start's own launch: the file as Debian's hostapd takes it.
    settle(pid, daemon, pidf);
    launch_hostapd(conf.c_str(), I);
    if (nvram_nmatch("sta", "%s_mode", I)) return false;
    if (nvram_nmatch("0", "%s_bridged", I)) readdress(I);
    char v[80];
    foreach_word(v, nvram_safe_get(strprintf("%s_vifs", I).c_str()), next)
        if (sta_ifname_ok(v) && nvram_nmatch("0", "%s_bridged", v)) readdress(v);
    return false;
}

// A station radio whose per-radio start also ran hostapd (a repeater's
// access point: its file was written for the radio).
bool repeater_ap(const char *M) {
    return station_mode(M) && f_exists(strprintf("/tmp/%s_hostap.conf", M).c_str());
}

void supervise_all_radios(int mode) {
    int n = getdevicecount();
    for (int i = 0; i < n; ++i) {
        std::string w = strprintf("wlan%d", i);
        if (nvram_nmatch("disabled", "%s_net_mode", w.c_str())) continue;
        bool rebuilt = supervise_daemon(w.c_str(), mode);
        if (is_mac80211(w.c_str())) {
            // One hostapd serves all the radio's access points, a repeater's
            // beside its station too.
            if (!rebuilt && repeater_ap(w.c_str())) supervise_daemon(w.c_str(), mode, true);
            continue;
        }
        char v[80];
        foreach_word(v, nvram_safe_get((w + "_vifs").c_str()), next) supervise_daemon(v, mode);
    }
}

}  // namespace

void start_checkhostapd(void) { supervise_all_radios(CHECK); }
void start_restarthostapd(void) { supervise_all_radios(FORCE); }
void start_restarthostapd_ifneeded(void) { supervise_all_radios(IFNEEDED); }
