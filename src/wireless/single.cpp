// One radio from the store: its interfaces, the daemon files, hostapd and
// wpa_supplicant, bridge ports and addresses (stage 1 makes and writes,
// stage 2 starts and attaches).

#include <signal.h>
#include <sys/syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/daemons.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wireless/wifi_internal.h"

namespace {

// Joins the two parts with an underscore to form the store key, so of("wlan0", "mode") reads
// wlan0_mode.
const char *of(const char *name, const char *suffix) { return nvram_nget("%s_%s", name, suffix); }
// Exact, case-sensitive match. strcmp cannot take null, so this counts on the lookup handing back
// a string for an unset key too.
bool is(const char *name, const char *suffix, const char *value) { return !std::strcmp(of(name, suffix), value); }

// Decides which daemon owns the main interface: configure_single writes a wpa_supplicant
// configuration for these modes and a hostapd one for the rest. Mesh, infra and tdma are no client
// modes, yet they belong to the supplicant's side.
bool station_mode(const std::string &m) {
    return m == "sta" || m == "wet" || m == "wdssta" || m == "wdssta_mtik" || m == "mesh" || m == "infra" ||
           m == "tdma";
}

// One of the three words in the interface's akm list is enough. A match makes configure_single
// create a mesh interface without its mesh_id.
bool psk_akm(const char *ifname) {
    std::string k = strprintf("%s_akm", ifname);
    return nvhas(k.c_str(), "psk") || nvhas(k.c_str(), "psk2") || nvhas(k.c_str(), "psk3");
}

// The argument array only borrows the strings of words, which live until the call returns, and it
// must end in a null pointer. Callers in this file ignore the result, so a failed iw command does
// not stop the setup.
int iw(const std::vector<std::string> &words) {
    std::vector<const char *> argv{"iw"};
    for (const auto &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return _evalpid(argv.data(), EVAL_INHERIT, 10, nullptr);
}

// The stored number is an index into algo: with wlan0_fc at 3 and no threshold stored, the command
// is "iw dev wlan0 set compr lz4 512". Index 0 holds null and is never passed on, because 0 and
// numbers outside 1 to 4 switch compression off.
void compression(const char *x) {
    std::string t = nvram_default_get(strprintf("%s_fc_th", x).c_str(), "512");
    static const char *const algo[] = {nullptr, "lzo", "lzma", "lz4", "zstd"};
    int fc = nvram_default_ngeti(0, "%s_fc", x);
    if (fc >= 1 && fc <= 4)
        iw({"dev", x, "set", "compr", algo[fc], t});
    else
        iw({"dev", x, "set", "compr", "off"});
}

// The MTU, queue length and address of an interface that is no bridge port.
void own_address(const char *ifname) {
    // atoi gives 0 for text that is no number, and the tests below then leave the interface's
    // present MTU or queue length alone.
    int mtu = std::atoi(getMTU(ifname).c_str()), txq = std::atoi(getTXQ(ifname).c_str());
    if (mtu > 0) set_mtu(ifname, mtu);
    if (txq > 0) set_txqueuelen(ifname, txq);
    const char *addr = of(ifname, "ipaddr"), *mask = of(ifname, "netmask");
    if (!valid_ipv4(addr) || !valid_ipv4_mask(mask)) {
        vx_loginfo("wireless", "%s_ipaddr/%s_netmask: \"%s\"/\"%s\" is no address; %s left without one", ifname, ifname,
                   loggable(addr).c_str(), loggable(mask).c_str(), ifname);
        // A bad address or mask costs only the address: the interface is still brought up.
        ifconfig(ifname, IFUP, nullptr, nullptr);
        return;
    }
    ifconfig(ifname, IFUP, addr, mask);
}

// Brings the interface up without an IPv4 address and adds it to its configured bridge. The second
// ifconfig runs whether or not the join worked, so a failed join is logged but the interface is
// still up.
void bridge_port(const char *ifname) {
    char br[32];
    ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
    getBridge(ifname, br, sizeof br);
    if (br_add_interface(br, ifname) != 0) vx_loginfo("wireless", "%s: cannot join bridge %s", ifname, br);
    ifconfig(ifname, IFUP, "0.0.0.0", nullptr);
}

// Each result contains -B, which sends wpa_supplicant to the background; without it the daemon
// would stay in the foreground. Levels 1 to 3 add one d each for more detail and s for output to
// syslog. Any other level means no debugging.
const char *supplicant_debug(const char *ifname) {
    switch (nvram_ngeti("%s_wpa_debug", ifname)) {
        case 1: return "-Bds";
        case 2: return "-Bdds";
        case 3: return "-Bddds";
        default: return "-B";
    }
}

// The lists passed here repeat the program name as their first word, as an argument vector needs.
void run_supplicant(const std::vector<std::string> &words) { start_adapted("wpa_supplicant", words); }

// The channel words for mesh and ad hoc: frequency, width word, centres.
std::vector<std::string> channel_words(const char *ifname) {
    // The channel key is used as a frequency in MHz, not as a channel number: the centre below is
    // computed from it directly.
    std::string freq = of(ifname, "channel");
    std::string width = gethtmode(ifname);
    int s = 0, index = 0;
    get_channeloffset(ifname, &s, &index);
    std::vector<std::string> w{freq, width};
    // iw takes no centre frequency for NOHT, HT20, HT40+ or HT40-, so the list ends after two
    // words. The prefix test does not catch "80MHz" and wider words, which do need one.
    if (width == "NOHT" || width.rfind("HT", 0) == 0) return w;
    // The offset counts steps of 5 MHz. With 5180, width 80MHz and an index of 6 the centre is
    // 5180 + 30, and the words are "5180 80MHz 5210".
    w.push_back(std::to_string(std::atoi(freq.c_str()) + 5 * index));
    if (width == "80+80MHz") {
        const char *f2 = of(ifname, "channel2");
        // A split channel needs a second centre as well; 5775 stands in when channel2 is not set.
        w.push_back(*f2 ? f2 : "5775");
    }
    return w;
}

// True for a hostapd process (the pid file may name a reused pid).
bool is_hostapd(pid_t pid) {
    // The kernel separates the arguments in cmdline with zero bytes, so the program name ends at
    // the first one. The file is empty for kernel threads and zombies, which therefore do not
    // count as hostapd.
    auto cmd = read_file(strprintf("/proc/%d/cmdline", (int)pid).c_str());
    if (!cmd || cmd->empty()) return false;
    std::string argv0 = cmd->substr(0, cmd->find('\0'));
    auto slash = argv0.rfind('/');
    // The directory is cut off, so both "hostapd" and "/usr/sbin/hostapd" match, while a longer
    // name such as "hostapd_cli" does not.
    return (slash == std::string::npos ? argv0 : argv0.substr(slash + 1)) == "hostapd";
}

}  // namespace

// Turns the stored bandwidth and network mode into the width word that iw expects. The bandwidth
// is read first, but it matters only if the network mode allows HT and the key management is not
// WEP; otherwise the answer is NOHT. The result points to a string literal, so the caller need not
// copy or free it.
const char *gethtmode(const char *ifname) {
    vx_debug(2, "mac80211: start %s", "gethtmode");
    std::string bw = of(ifname, "channelbw");
    int w = 20;
    // Compared as text before atoi is used, since atoi would stop at the plus sign and read
    // "80+80" as 80.
    if (bw == "80+80") w = 8080;
    else {
        // 2040 counts as 40, and an unknown or empty value leaves w at 20. Widths 5 and 10 are
        // kept but have no word of their own below: they end up as HT20, and configure_single
        // narrows the channel separately through chanbw.
        int v = std::atoi(bw.c_str());
        if (v == 40 || v == 2040) w = 40;
        else if (v == 5 || v == 10) w = v;
        else if (v == 80 || v == 160) w = v;
    }
    std::string mode = of(ifname, "net_mode");
    static const char *const ht[] = {"ng-only", "na-only", "n2-only", "n5-only",    "axg-only",
                                     "ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed"};
    bool htmode = false;
    for (const char *m : ht) htmode = htmode || mode == m;
    const char *word = "NOHT";
    // 802.11n does not allow HT rates with WEP, so WEP forces NOHT whatever bandwidth is stored.
    if (htmode && !is(ifname, "akm", "wep")) {
        if (w == 8080) word = "80+80MHz";
        else if (w == 160) word = "160MHz";
        else if (w == 80) word = "80MHz";
        else if (w == 40) {
            // Only "ull" and "upper" put the second 20 MHz above the main channel. The default
            // "luu" and all other values give HT40-.
            std::string sb = nvram_default_get(strprintf("%s_nctrlsb", ifname).c_str(), "luu");
            word = (sb == "ull" || sb == "upper") ? "HT40+" : "HT40-";
        } else
            word = "HT20";
    }
    vx_debug(2, "mac80211: leave %s", "gethtmode");
    return word;
}

// When the address cannot be read the buffer is left untouched, so the caller has to initialise it
// first, as configure_single does. The full text takes 18 bytes with its terminator.
void format_wireless_hwaddr(const char *ifname, char *buf, std::size_t size) {
    unsigned char mac[6];
    if (wl_hwaddr(ifname, mac) < 0) return;
    vx_snprintf(buf, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The threshold is set on the phy, not on the interface. Interfaces that share a radio therefore
// share one value, and the last call decides it.
void setRTS(const char *ifname) {
    vx_debug(2, "mac80211: start %s", "setRTS");
    nvram_default_get(strprintf("%s_protmode", ifname).c_str(), "None");
    nvram_default_get(strprintf("%s_rts", ifname).c_str(), "0");
    std::string v = nvram_default_get(strprintf("%s_rtsvalue", ifname).c_str(), "500");
    // iwconfig's "rts" is the threshold of cfg80211, set the same way by iw.
    if (is(ifname, "rts", "1")) {
        char *end;
        // The whole text must be a number from 0 to 2347. An empty value fails because end has not
        // moved, "500x" because something is left over. In these cases the present threshold stays
        // as it is.
        long t = std::strtol(v.c_str(), &end, 10);
        if (*end || end == v.c_str() || t < 0 || t > 2347)
            vx_loginfo("wireless", "%s_rtsvalue: \"%s\" is no RTS threshold", ifname, loggable(v).c_str());
        else
            iw({"phy", strprintf("phy%d", get_ath9k_phy_idx(radio_index_of(ifname))), "set", "rts", v});
    } else {
        iw({"phy", strprintf("phy%d", get_ath9k_phy_idx(radio_index_of(ifname))), "set", "rts", "off"});
    }
    vx_debug(2, "mac80211: leave %s", "setRTS");
}

// Replaces the hostapd of this interface: the one named in the pid file is stopped first, then a
// new one is started with the same pid file.
void launch_hostapd(const char *conf, const char *ifname) {
    std::string pidfile = strprintf("/var/run/%s_hostapd.pid", ifname);
    if (auto text = read_file(pidfile.c_str())) {
        char *end;
        long pid = std::strtol(text->c_str(), &end, 10);
        // The range is checked before the cast and the signal. kill with 0 or a negative number
        // would reach whole process groups, and Linux pids stay below 1 << 22 or at most reach it.
        if (pid > 0 && pid < 1L << 22 && is_hostapd((pid_t)pid)) {
            kill((pid_t)pid, SIGTERM);
            // It must let go of its interfaces and control socket first.
            for (int i = 0; i < 40 && kill((pid_t)pid, 0) == 0 && is_hostapd((pid_t)pid); ++i) usleep(50000);
            // Comes after up to 40 waits of 50 ms, about 2 seconds. The name is checked again
            // because the process may have ended meanwhile and its number may belong to another
            // one.
            if (kill((pid_t)pid, 0) == 0 && is_hostapd((pid_t)pid)) kill((pid_t)pid, SIGKILL);
        } else if (pid > 0) {
            vx_loginfo("hostapd", "%s names process %ld, which is no hostapd: not signalled", pidfile.c_str(), pid);
        }
    }
    std::string run = hostapd_runtime_conf(conf);
    std::vector<std::string> words{"hostapd", "-B", "-P", pidfile};
    int dbg = nvram_ngeti("%s_wpa_debug", ifname);
    // Levels 1 to 3 become -d, -dd and -ddd, with the output sent to a file such as
    // /tmp/wlan0_debug. Other levels add nothing.
    if (dbg >= 1 && dbg <= 3) {
        words.push_back(dbg == 1 ? "-d" : dbg == 2 ? "-dd" : "-ddd");
        words.push_back("-f");
        words.push_back(strprintf("/tmp/%s_debug", ifname));
    }
    // hostapd takes its configuration file as a plain argument after the options, so this word
    // goes last.
    words.push_back(run);
    // The pointers are collected only once words is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<const char *> argv;
    for (const auto &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    _log_evalpid(argv.data(), EVAL_INHERIT, 0, nullptr);
}

// Puts a radio's virtual interfaces back into their bridges. The main interface is not touched,
// and names that do not exist at the moment are passed over.
void reattach_radio_ports(int i) {
    std::string M = strprintf("wlan%d", i);
    char v[80];
    foreach_word(v, of(M.c_str(), "vifs"), next) {
        if (!valid_ifname(v) || !ifexists(v) || is(v, "mode", "disabled") || is(v, "mode", "mesh") || is(v, "mode", "sta"))
            continue;
        // Bridging is the default when nothing is stored. An interface that already sits in some
        // bridge is left there, so a repeated call changes nothing for it.
        if (nvram_default_matchi(strprintf("%s_bridged", v).c_str(), 1, 1) && bridge_of(v).empty()) bridge_port(v);
    }
}

// Brings up one radio in two stages that share ap_written, mode and net_mode. Stage 1 creates
// interfaces and writes the daemon files; stage 2 starts the daemons from them and then attaches
// or addresses the interfaces. The local net_mode is the switch for both stages: with "disabled"
// they are skipped.
void configure_single(int i) {
    std::string main_if = strprintf("wlan%d", i);
    const char *M = main_if.c_str();
    if (i == 0) led_control(17, 1);
    if (i == 1) led_control(18, 1);
    if (!is_mac80211(M)) {
        configure_single_legacy(i);
        return;
    }
    // The phy number is looked up because it need not equal the radio number. Phy commands and
    // debugfs paths use p, interface names and store keys use i.
    int p = get_ath9k_phy_idx(i);
    std::string phy = strprintf("phy%d", p);
    syslog(LOG_DEBUG, "mac80211: start %s", "configure_single_ath9k");
    std::fprintf(stderr, "ath9k configure_single: phy%d wlan%d\n", p, i);
    std::string net_mode = nvram_default_get(strprintf("%s_net_mode", M).c_str(), "mixed");
    // Set to 1 here in any case and to 0 below only for an enabled radio, so a disabled one keeps
    // the 1.
    if (i == 0) led_control(11, 1);
    if (i == 1) led_control(12, 1);
    bool ap_written = false;
    std::string mode = nvram_default_get(strprintf("wlan%d_mode", i).c_str(), "ap");
    static const char *const known[] = {"ap",          "wdsap", "apup",  "sta",  "wet",
                                        "wdssta",      "wdssta_mtik", "mesh", "infra", "tdma"};
    bool known_mode = false;
    for (const char *m : known) known_mode = known_mode || mode == m;
    // Without this check an unknown mode would fall into the last branch of the interface
    // creation, ad hoc, and then be configured as an access point. Only the local copy changes;
    // the store keeps its value.
    if (!known_mode && net_mode != "disabled") {
        vx_loginfo("wireless", "wlan%d_mode: unknown mode \"%s\"; radio left down", i, loggable(mode).c_str());
        net_mode = "disabled";
    }
    if (net_mode != "disabled") {
        if (i == 0) led_control(11, 0);
        if (i == 1) led_control(12, 0);
        // Turbo QAM switches of the drivers that have one.
        const char *q = is(M, "turbo_qam", "1") ? "1" : "0";
        for (const char *sub : {"ath10k/", "mt76/", "brcmfmac/", ""})
            writevaproc(q, "/sys/kernel/debug/ieee80211/%s/%sturboqam", phy.c_str(), sub);

        // Antennas: the stored masks, limited to the radio's.
        const radio_caps &caps = caps_of(M);
        unsigned tx = caps.tx_antenna, rx = caps.rx_antenna;
        std::string tk = strprintf("wlan%d_txantenna", i), rk = strprintf("wlan%d_rxantenna", i);
        if (tx && rx) {
            if (*nvram_safe_get(tk.c_str()) && *nvram_safe_get(rk.c_str())) {
                unsigned T = (unsigned)std::atoi(nvram_safe_get(tk.c_str()));
                unsigned R = (unsigned)std::atoi(nvram_safe_get(rk.c_str()));
                // Antennas the radio lacks are dropped, and if none remain all of its antennas are
                // used. With a radio mask of 3, a stored 5 becomes 1 and a stored 4 becomes 3. The
                // corrected masks are written back below.
                unsigned ut = (tx & T) ? (tx & T) : tx, ur = (rx & R) ? (rx & R) : rx;
                if (ut != T || ur != R) {
                    nvram_seti(tk.c_str(), (int)ut);
                    nvram_seti(rk.c_str(), (int)ur);
                }
                tx = ut, rx = ur;
            } else {
                nvram_default_get(tk.c_str(), std::to_string(tx).c_str());
                nvram_default_get(rk.c_str(), std::to_string(rx).c_str());
            }
            iw({"phy", phy, "set", "antenna", std::to_string(tx), std::to_string(rx)});
        }

        bool adhoc = false;
        if (mode == "ap" || mode == "wdsap" || mode == "apup" || mode == "sta" || mode == "wet") {
            // Access point modes start as managed too, since hostapd switches the interface to AP
            // type itself.
            iw({phy, "interface", "add", M, "type", "managed"});
        } else if (mode == "wdssta" || mode == "wdssta_mtik") {
            // Four-address frames let the station carry traffic of other hosts, which it needs as
            // a bridge port.
            iw({phy, "interface", "add", M, "type", "managed", "4addr", "on", "mtikwds",
                mode == "wdssta" ? "off" : "on"});
        } else if (mode == "mesh") {
            nvram_default_get(strprintf("%s_akm", M).c_str(), "disabled");
            auto ch = channel_words(M);
            // With a PSK the mesh id is left out, so the kernel has no mesh to join by itself
            // before wpa_supplicant runs. An open mesh names it here.
            if (psk_akm(M))
                iw({phy, "interface", "add", M, "type", "mp"});
            else
                iw({phy, "interface", "add", M, "type", "mp", "mesh_id", of(M, "ssid")});
            std::vector<std::string> w{"dev", M, "set", "freq"};
            w.insert(w.end(), ch.begin(), ch.end());
            iw(w);
        } else {
            // Only infra and tdma get this far, as unknown modes have disabled the radio above.
            iw({phy, "interface", "add", M, "type", "ibss"});
            // The interface has to be up before the join, because nl80211 refuses an IBSS join on
            // one that is down.
            ifconfig(M, IFUP, nullptr, nullptr);
            auto ch = channel_words(M);
            std::vector<std::string> w{"dev", M, "ibss", "join", of(M, "ssid")};
            w.insert(w.end(), ch.begin(), ch.end());
            iw(w);
            adhoc = true;
        }
        char hw[32] = "";
        format_wireless_hwaddr(M, hw, sizeof hw);
        // Read before set_hwaddr can put a cloned address on the interface, and stored only if no
        // address is there yet.
        if (*hw && !*nvram_nget("wlan%d_hwaddr", i)) nvram_nset(hw, "wlan%d_hwaddr", i);
        // Zero or a negative distance selects iw's "auto"; an unset one counts as 500.
        int d = nvram_default_ngeti(500, "wlan%d_distance", i);
        iw({"phy", phy, "set", "distance", d <= 0 ? std::string("auto") : std::to_string(d)});
        iw({"dev", M, "set", "power_save", "off"});
        setRTS(M);

        // True in station modes, where the main interface is no access point and the first virtual
        // one may have to lead the hostapd configuration. It is cleared after the first virtual
        // interface that is not skipped.
        bool primary_needed = false;
        if (station_mode(mode)) {
            const char *key = mode == "sta" ? "def_hwaddr" : "def_whwaddr";
            const char *clone = nvram_safe_get(key);
            // Cloning needs the switch, a stored address and one that is not all zeros; otherwise
            // the interface keeps its own.
            if (nvram_matchi("mac_clone_enable", 1) && *clone && std::strcmp(clone, "00:00:00:00:00:00"))
                set_hwaddr(M, clone);
            write_supplicant_config(M, adhoc ? 1 : 0);
            primary_needed = true;
        } else {
            ap_written = write_hostapd_config(M, 1, 0);
            primary_needed = false;
        }
        char v[80];
        const char *next = foreach_first(of(M, "vifs"), v, ' ', sizeof v);
        // The count also advances for skipped entries, so k is the position in the list: if the
        // first of three is disabled, the second still gets 2. Stage 2 counts the same way when it
        // picks the control socket.
        for (int k = 1; next; next = foreach_last(next, v, ' ', sizeof v), ++k) {
            if (is(v, "mode", "disabled")) continue;
            if (!valid_ifname(v)) {
                vx_loginfo("wireless", "%s_vifs: \"%s\" is no interface name, left out", M, loggable(v).c_str());
                continue;
            }
            if (is(v, "mode", "mesh")) {
                if (psk_akm(v))
                    iw({phy, "interface", "add", v, "type", "mp"});
                else
                    iw({phy, "interface", "add", v, "type", "mp", "mesh_id", of(v, "ssid")});
                write_supplicant_config(v, 0);
            } else {
                // Only the leading access point interface is created here; hostapd creates the
                // further ones itself.
                if (primary_needed) iw({phy, "interface", "add", v, "type", "managed"});
                bool ok = write_hostapd_config(M, primary_needed ? 1 : 0, k);
                // In an access point mode the result for the main interface stands, and results
                // for virtual interfaces do not change it.
                if (primary_needed) ap_written = ok;
            }
            compression(v);
            setRTS(v);
            primary_needed = false;
        }
        compression(M);
    }

    // Stage 2.
    if (net_mode != "disabled") {
        int w = std::atoi(of(M, "channelbw"));
        // Clamped to 2 through 20: a stored 10 is written as 10, while 40 or 80 becomes 20.
        w = w > 20 ? 20 : w < 2 ? 2 : w;
        writevaproc(std::to_string(w).c_str(), "/sys/kernel/debug/ieee80211/%s/ath9k/chanbw", phy.c_str());
        std::string vifs = of(M, "vifs");
        const char *debug = supplicant_debug(M);
        std::string pidf = strprintf("/var/run/%s_wpa_supplicant.pid", M);
        std::string iopt = strprintf("-i%s", M);
        std::string conf = strprintf("/tmp/%s_wpa_supplicant.conf", M);
        // The store holds dBm and iw wants hundredths of a dBm, so 16 becomes 1600.
        int P = nvram_default_ngeti(16, "%s_txpwrdbm", M) * 100;
        iw({"phy", phy, "set", "txpower", "fixed", std::to_string(P)});
        std::string hostap = strprintf("/tmp/%s_hostap.conf", M);
        char br[32];
        getBridge(M, br, sizeof br);
        bool bridged = nvram_default_matchi(strprintf("%s_bridged", M).c_str(), 1, 1);
        if (!station_mode(mode)) {
            if (ap_written)
                launch_hostapd(hostap.c_str(), M);
            else
                vx_loginfo("hostapd", "%s: no access point configuration written, hostapd not started", M);
        } else {
            // Picks the virtual interface whose control socket the supplicant is given: the first
            // ap or wdsap one, or else the last that is enabled. With a mesh entry followed by an
            // ap entry n is 2. It stays 0 if none is enabled.
            int n = 0, k = 0;
            char v[80];
            for (const char *c = foreach_first(vifs.c_str(), v, ' ', sizeof v); c; c = foreach_last(c, v, ' ', sizeof v)) {
                ++k;
                if (is(v, "net_mode", "disabled") || is(v, "mode", "disabled")) continue;
                n = k;
                if (is(v, "mode", "ap") || is(v, "mode", "wdsap")) break;
            }
            if (n > 0) {
                std::string ctl = strprintf("/var/run/hostapd/%s.%d", M, n);
                bool launched = false;
                // hostapd goes first here, so that its control socket can exist when the
                // supplicant is given its path with -H. For mesh the supplicant goes first and
                // hostapd follows below; launched prevents a second start in infra mode.
                if (mode != "mesh" && ap_written) launch_hostapd(hostap.c_str(), M), launched = true;
                if (mode == "mesh" || mode == "infra") {
                    if (bridged)
                        run_supplicant({"wpa_supplicant", "-P", pidf, "-b", br, debug, "-Dnl80211", iopt, "-c", conf});
                    else
                        run_supplicant({"wpa_supplicant", "-P", pidf, debug, "-Dnl80211", iopt, "-c", conf});
                    if (!launched && ap_written) launch_hostapd(hostap.c_str(), M);
                } else {
                    std::vector<std::string> wv{"wpa_supplicant", "-P", pidf};
                    // A bridged interface receives its EAPOL frames through the bridge, so the
                    // supplicant must be told the bridge's name. Plain sta is left out, as it is
                    // not made a port below.
                    if ((mode == "wdssta" || mode == "wdssta_mtik" || mode == "wet") && bridged)
                        wv.insert(wv.end(), {"-b", br});
                    wv.insert(wv.end(), {debug, "-Dnl80211", iopt});
                    if (ap_written) wv.insert(wv.end(), {"-H", ctl});
                    wv.insert(wv.end(), {"-c", conf});
                    run_supplicant(wv);
                }
            } else if (mode != "tdma") {
                // Reached when no virtual interface is enabled, so there is no hostapd to start or
                // to name with -H. In tdma mode no supplicant is started either.
                std::vector<std::string> wv{"wpa_supplicant", "-P", pidf};
                if ((mode == "wdssta" || mode == "wdssta_mtik" || mode == "wet" || mode == "mesh") && bridged)
                    wv.insert(wv.end(), {"-b", br});
                wv.insert(wv.end(), {debug, "-Dnl80211", iopt, "-c", conf});
                run_supplicant(wv);
            }
        }
        // A plain station is not made a bridge port even though bridged defaults to 1: with
        // three-address frames it cannot send for other hosts. It gets its own address only when
        // bridging is turned off.
        if (mode == "sta") {
            if (!bridged) own_address(M);
        } else if (bridged) {
            bridge_port(M);
        } else {
            own_address(M);
        }
        char v[80];
        for (const char *c = foreach_first(vifs.c_str(), v, ' ', sizeof v); c; c = foreach_last(c, v, ' ', sizeof v)) {
            if (!valid_ifname(v)) continue;
            if (is(v, "mode", "mesh")) {
                char vbr[32];
                getBridge(v, vbr, sizeof vbr);
                std::string vconf = strprintf("/tmp/%s_wpa_supplicant.conf", v);
                std::string vi = strprintf("-i%s", v);
                if (nvram_default_matchi(strprintf("%s_bridged", v).c_str(), 1, 1))
                    run_supplicant({"wpa_supplicant", "-b", vbr, debug, "-Dnl80211", vi, "-c", vconf});
                else
                    run_supplicant({"wpa_supplicant", debug, "-Dnl80211", vi, "-c", vconf});
                continue;
            }
            if (is(v, "mode", "sta")) continue;
            // hostapd makes the interfaces of its further BSSes once the
            // first one is up (after the regulatory update, seconds later).
            bool bridged_v = nvram_default_matchi(strprintf("%s_bridged", v).c_str(), 1, 1);
            // Waits up to 100 times 0.1 s, 10 seconds in all, and only for an interface that needs
            // its own address while an access point was configured. A bridged one that is not
            // there yet is passed over without a message.
            for (int t = 0; t < 100 && ap_written && !bridged_v && !ifexists(v); ++t) usleep(100000);
            if (!ifexists(v)) {
                if (!bridged_v) vx_loginfo("wireless", "%s: no such interface, left without an address", v);
                continue;
            }
            if (nvram_default_matchi(strprintf("%s_bridged", v).c_str(), 1, 1))
                bridge_port(v);
            else
                own_address(v);
        }
        if (mode == "ap" || mode == "wdsap" || mode == "apup") {
            for (int k = 1; k <= 10; ++k) {
                const char *wif = nvram_nget("%s_wds%d_if", M, k);
                const char *peer = nvram_nget("%s_wds%d_hwaddr", M, k);
                // A slot needs an interface name, a peer address and its enable switch; incomplete
                // slots are skipped silently, while malformed ones are logged.
                if (!*wif || nvram_ngeti("%s_wds%d_enable", M, k) == 0 || !*peer) continue;
                if (!valid_ifname(wif) || !valid_mac(peer)) {
                    vx_loginfo("wireless", "%s_wds%d: interface \"%s\" or peer \"%s\" is invalid, left out", M, k,
                               loggable(wif).c_str(), loggable(peer).c_str());
                    continue;
                }
                iw({phy, "interface", "add", wif, "type", "wds"});
                // The peer is set before the interface comes up, because mac80211 does not open a
                // WDS interface without a peer address.
                iw({"dev", wif, "set", "peer", peer});
                ifconfig(wif, IFUP, "0.0.0.0", nullptr);
            }
        }
        // The same power as at the start of stage 2, now set through the interface after the
        // daemons were started.
        iw({"dev", M, "set", "txpower", "fixed", std::to_string(P)});
        if (caps_of(M).ath9k) {
            const char *ani = nvram_default_get(strprintf("%s_intmit", M).c_str(), "1");
            char *end;
            long a = std::strtol(ani, &end, 10);
            // Only a complete number from -1 to 1 is written. Anything else is logged and the
            // driver keeps its present setting.
            if (*ani && !*end && a >= -1 && a <= 1)
                writevaproc(std::to_string(a).c_str(), "/sys/kernel/debug/ieee80211/%s/ath9k/ani", phy.c_str());
            else
                vx_loginfo("wireless", "%s_intmit: \"%s\" is no interference mitigation value", M, loggable(ani).c_str());
        }
        if (caps_of(M).airtime)
            writevaproc(nvram_default_matchi(strprintf("%s_atf", M).c_str(), 1, 1) ? "3" : "0",
                        "/sys/kernel/debug/ieee80211/%s/airtime_flags", phy.c_str());
    }
    // Written for a disabled radio as well, so the file tells that this function ran to its end,
    // not that the radio is up. The path for other drivers returned earlier and does not write it
    // here.
    write_file(strprintf("/tmp/wlan%d_configured", i).c_str(), "", MODE_FILE);
    syslog(LOG_DEBUG, "mac80211: leave %s", "configure_single_ath9k");
}
