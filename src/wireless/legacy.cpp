// Radios of the legacy driver: a parent device wifi<i> per radio, on which
// wlanconfig creates the access points and stations, tuned with iwpriv and
// iwconfig and through /proc/sys/dev/wifi<i>/. Every command is an argument
// vector; a stored value that is not of the type its command takes leaves
// that command out, with a log line naming the key.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wireless/sta.h"
#include "wireless/wifi_internal.h"
#include "wireless/wireless.h"

namespace {

// The most virtual-interface slots any radio of this run asked for.
long g_maxvaps = 0;

std::string key_of(const char *I, const char *suffix) { return strprintf("%s_%s", I, suffix); }
// Reads <I>_<suffix>, so dget("wlan0", "mode", "ap") asks for wlan0_mode. Use it where a setting
// has a default, and get() where an unset value must stay recognisable as empty.
std::string dget(const char *I, const char *suffix, const char *def) {
    return nvram_default_get(key_of(I, suffix).c_str(), def);
}
std::string get(const char *I, const char *suffix) { return nvram_safe_get(key_of(I, suffix).c_str()); }

// An exact, case-sensitive comparison of the whole text; an empty v matches nothing in the sets
// used here.
bool one_of(const std::string &v, std::initializer_list<const char *> set) {
    for (const char *s : set)
        if (v == s) return true;
    return false;
}
// "infra" is not counted as a station here, so configure_single_legacy tests for it separately
// where the two must be treated alike.
bool station_mode(const std::string &m) { return one_of(m, {"sta", "wdssta", "wdssta_mtik", "wet"}); }
// Overlaps with station_mode: "wdssta" and "wdssta_mtik" are in both sets, "wdsap" only in this
// one.
bool wds_mode(const std::string &m) { return one_of(m, {"wdssta", "wdsap", "wdssta_mtik"}); }

// A decimal integer (optional sign), or a decimal number when frac is set.
bool numeric(const std::string &v, bool frac = false) {
    // An unset setting counts as no number, so a caller without a default leaves its command out.
    if (v.empty()) return false;
    char *end;
    if (frac)
        (void)std::strtod(v.c_str(), &end);
    else
        (void)std::strtol(v.c_str(), &end, 10);
    // strtol and strtod accept more than the tools should see: leading blanks, and for strtod also
    // hex, exponents, "inf" and "nan". The two searches refuse those forms, so the text can be
    // passed on unchanged. "12" and "-5" pass, "1.5" passes only with frac, and " 12", "0x10",
    // "1e3" and "12M" fail. Whether the value suits its setting is not judged here.
    return end != v.c_str() && *end == 0 && v.find_first_of(" \t\n") == std::string::npos &&
           v.find_first_of("xXpPeEiInN") == std::string::npos;
}

// The key serves the log line only. A false result means the caller must skip its command, not
// send a substitute.
bool checked(const std::string &key, const std::string &v, bool frac = false) {
    if (numeric(v, frac)) return true;
    vx_loginfo("wireless", "%s: \"%s\" is no number; its setting is left out", key.c_str(), loggable(v).c_str());
    return false;
}

// The result is dropped on purpose of continuing: one iwpriv call that fails does not stop the
// rest of the setup. As each element is one argument, a value with spaces, such as an SSID, stays
// whole.
void run(const std::vector<std::string> &argv) { eval_argv(argv); }

// iwpriv I <name> <value of key>, when the value is a number.
void iwpriv_key(const char *I, const char *name, const std::string &key, const std::string &value) {
    if (checked(key, value)) run({"iwpriv", I, name, value});
}

// An integer setting of the store, or nullopt (logged) when it is none.
std::optional<long> int_setting(const std::string &key, const char *def) {
    std::string v = nvram_default_get(key.c_str(), def);
    // After this check strtol is known to consume the whole text. Callers take nullopt as "do not
    // touch the driver's setting".
    if (!checked(key, v)) return std::nullopt;
    return std::strtol(v.c_str(), nullptr, 10);
}

// Turns a stored shift into a step count with the opposite sign, 5 to a step: "15" gives "-3" and
// "-10" gives "2". Anything else gives "0", so the result is a valid number and callers pass it on
// without checked().
std::string channelshift(const char *M) {
    std::string s = dget(M, "chanshift", "0");
    if (s == "15") return "-3";
    if (s == "10") return "-2";
    if (s == "5") return "-1";
    if (s == "-5") return "1";
    if (s == "-10") return "2";
    if (s == "-15") return "3";
    return "0";
}

// iwconfig I channel 0, or freq <channel>M.
void set_channel(const char *I, const std::string &key, const std::string &ch) {
    // Apart from "0", the stored value is a frequency in MHz and not a channel number: "5180"
    // becomes "freq 5180M". Text that is no number sends nothing and leaves the channel as it was.
    if (ch == "0")
        run({"iwconfig", I, "channel", "0"});
    else if (checked(key, ch))
        run({"iwconfig", I, "freq", strprintf("%sM", ch.c_str())});
}

// An interface of its own: MTU, queue length and address.
void own_address(const char *I) {
    // MTU and queue length are set before the address is looked at, so they apply even when the
    // address is refused below.
    set_mtu(I, std::atoi(getMTU(I).c_str()));
    set_txqueuelen(I, std::atoi(getTXQ(I).c_str()));
    std::string a = get(I, "ipaddr"), m = get(I, "netmask");
    // Both values must be good. Otherwise the function returns before the ifconfig call, which is
    // also the one that would bring the interface up.
    if (!valid_ipv4(a.c_str()) || !valid_ipv4_mask(m.c_str())) {
        vx_loginfo("wireless", "%s_ipaddr/%s_netmask: \"%s\"/\"%s\" is no address; %s left without one", I, I,
                   loggable(a).c_str(), loggable(m).c_str(), I);
        return;
    }
    ifconfig(I, IFUP, a.c_str(), m.c_str());
}

void bridge_port(const char *I) {
    char br[32];
    ifconfig(I, IFUP, "0.0.0.0", nullptr);
    br_add_interface(getBridge(I, br, sizeof br), I);
}

// The words of wlan<i>_vifs that can name an interface.
std::vector<std::string> vifs_of(int i) {
    // The order of the words is kept and matters: the first name is the one set_legacy_netmode is
    // applied to, and it may become the carrier of the WDS links.
    std::vector<std::string> out;
    char v[80];
    std::string k = strprintf("wlan%d_vifs", i);
    foreach_word(v, nvram_safe_get(k.c_str()), next) {
        // These names go on into commands, store keys and file paths, so a bad word is dropped
        // here once and the loops over the list need no check of their own.
        if (valid_ifname(v))
            out.push_back(v);
        else
            vx_loginfo("wireless", "%s: \"%s\" is no interface name; left out", k.c_str(), loggable(v).c_str());
    }
    return out;
}

// The interface must exist by now, which is why the callers run this after wlanconfig has created
// it. The buffer starts as an empty string, so there is defined text to store even if nothing is
// written to it.
void store_hwaddr(const char *I, const std::string &key) {
    char mac[32] = "";
    format_wireless_hwaddr(I, mac, sizeof mac);
    nvram_set(key.c_str(), mac);
}

// The WEP access point's file; a key that would break it is left out (logged).
std::string wep_conf(const char *I) {
    std::string o = strprintf("interface=%s\n", I);
    if (get(I, "bridged") == "1") {
        char br[32];
        o += strprintf("bridge=%s\n", getBridge(I, br, sizeof br));
    }
    o += "driver=madwifi\n";
    o += "logger_syslog=-1\nlogger_syslog_level=2\nlogger_stdout=-1\nlogger_stdout_level=2\ndebug=0\n";
    std::string am = get(I, "authmode");
    // auth_algs is a bit mask: 1 is open, 2 is shared key, and "auto" sets both bits for 3. An
    // unset or unknown authmode falls to open.
    o += am == "shared" ? "auth_algs=2\n" : am == "auto" ? "auth_algs=3\n" : "auth_algs=1\n";
    // The store counts keys from 1 and hostapd from 0, so <I>_key1 becomes wep_key0. Empty slots
    // are skipped without shifting the later ones: with only key3 set, the file holds wep_key2.
    for (int n = 1; n <= 4; ++n) {
        std::string k = strprintf("%s_key%d", I, n), v = nvram_safe_get(k.c_str());
        if (v.empty()) continue;
        // The file has one setting per line, so a line break inside a key would start a new
        // setting. The log line names the key's slot and leaves its value out.
        if (!is_single_line(v)) {
            vx_loginfo("wireless", "%s: the key holds a line break; left out", k.c_str());
            continue;
        }
        o += strprintf("wep_key%d=%s\n", n - 1, v.c_str());
    }
    std::string dk = get(I, "key");
    // The index moves down by one like the keys above: "2" gives wep_default_key=1. When it is no
    // number, the line is missing from the file.
    if (checked(key_of(I, "key"), dk)) o += strprintf("wep_default_key=%d\n", std::atoi(dk.c_str()) - 1);
    return o;
}

}  // namespace

// No board this program runs on is a client-only device or carries the EMP
// card: both questions are answered no.
bool iscpe(void) { return false; }
bool isEMP(const char *) { return false; }

// dev is the parent device, not the access point on it: ("wifi0", "distance", 500) writes "500" to
// /proc/sys/dev/wifi0/distance.
void set_radio_proc(const char *dev, const char *setting, long value) {
    writevaproc(strprintf("%li", value).c_str(), "/proc/sys/dev/%s/%s", dev, setting);
}

// R is the radio whose settings are read, T the interface that gets the commands. They differ when
// a virtual interface has to follow its radio's mode.
void set_legacy_netmode(const char *R, const char *T) {
    // xr is switched off before the mode changes and is set to its stored value only at the end,
    // and only when the width is not 40.
    run({"iwpriv", T, "xr", "0"});
    std::string nm = dget(R, "net_mode", "mixed");
    bool w40 = nvram_default_get(key_of(R, "channelbw").c_str(), "20") == std::string("40");
    // Each call is a separate command, so the last one counts. At width 40, "g-only" sends 3 and
    // then 6, and "a-only" sends 1 and then 5. A net_mode not listed sends no mode command.
    auto mode = [&](const char *m) { run({"iwpriv", T, "mode", m}); };
    if (nm == "mixed") mode("0");
    else if (nm == "b-only") mode("2");
    else if (nm == "g-only") {
        mode("3");
        run({"iwpriv", T, "pureg", "1"});
        if (w40) mode("6");
    } else if (nm == "ng-only") mode("7");
    else if (nm == "na-only") mode("6");
    else if (nm == "bg-mixed") mode("3");
    else if (nm == "a-only") {
        mode("1");
        if (w40) mode("5");
    }
    if (!w40) run({"iwpriv", T, "xr", get(R, "xr") == "1" ? "1" : "0"});
    // Only "1" turns this on; any other stored text becomes "0", so no number check is needed.
    run({"iwpriv", T, "ff", dget(R, "ff", "0") == "1" ? "1" : "0"});
}

void set_scanlist(const char *I) {
    std::string k = key_of(I, "scanlist");
    std::string list = nvram_default_get(k.c_str(), "default");
    // The list is emptied first, because "+" only adds: without this, entries from an earlier
    // setup would remain. "5180 5200" thus runs as -ALL, +5180, +5200.
    run({"iwpriv", I, "setscanlist", "-ALL"});
    if (list.empty() || list == "default") {
        run({"iwpriv", I, "setscanlist", "+ALL"});
        return;
    }
    char w[32];
    // Each word is checked by itself, so one bad entry is logged and skipped while the others are
    // still added.
    foreach_word(w, list.c_str(), next)
        if (checked(k, w)) run({"iwpriv", I, "setscanlist", strprintf("+%s", w)});
}

void set_legacy_protection(const char *I) {
    std::string pm = dget(I, "protmode", "None");
    std::string rts = dget(I, "rts", "0");
    std::string rv = dget(I, "rtsvalue", "500");
    // rtsvalue is looked at only when rts is "1". If it is no number then, neither "rts <n>" nor
    // "rts off" is sent and the threshold stays as it is.
    if (rts == "1") {
        if (checked(key_of(I, "rtsvalue"), rv)) run({"iwconfig", I, "rts", rv});
    } else {
        run({"iwconfig", I, "rts", "off"});
    }
    // The comparison is exact; a protmode outside these three sends no command.
    if (pm == "None") run({"iwpriv", I, "protmode", "0"});
    else if (pm == "CTS") run({"iwpriv", I, "protmode", "1"});
    else if (pm == "RTS/CTS") run({"iwpriv", I, "protmode", "2"});
}

// The lowest rate a channel width takes: false when rate (Mbit/s) is
// outside it.
bool minrate_fits(const std::string &bw, bool xr, double rate) {
    // Comparing doubles with == is sound here: whole and half numbers are stored exactly, so
    // "13.5" and "13.50" from the store both equal 13.5.
    auto in = [rate](std::initializer_list<double> set) {
        for (double d : set)
            if (rate == d) return true;
        return false;
    };
    // Width 20 with xr on matches none of the tests and takes every rate, as does an unset or
    // unknown width. With xr off, 9 is refused at width 20 and 6 is accepted.
    if ((bw == "20" && !xr) || bw == "40") return !in({27, 1.5, 2, 3, 4.5, 9, 13.5});
    // Narrow channels have an upper limit too: at width 10 a rate of 36 is refused, at 5 anything
    // above 13.5, at 2 anything above 6.75.
    if (bw == "10") return !(rate > 27 || in({1.5, 2, 13.5}));
    if (bw == "5") return !(rate > 13.5);
    if (bw == "2") return !(rate > 6.75);
    return true;
}

// Settings come from R and commands go to T, as in set_legacy_netmode, so that the WDS carrier can
// be given its radio's rates.
void set_legacy_rates(const char *R, const char *T) {
    std::string mink = key_of(R, "minrate"), maxk = key_of(R, "maxrate");
    std::string minr = nvram_default_get(mink.c_str(), "0");
    std::string maxr = nvram_default_get(maxk.c_str(), "0");
    std::string nm = dget(R, "net_mode", "mixed");
    // Text that is no number counts as 0 for this run, while the stored value stays as it is.
    if (!checked(mink, minr, true)) minr = "0";
    if (minr != "0" && !minrate_fits(get(R, "channelbw"), get(R, "xr") == "1", std::strtod(minr.c_str(), nullptr))) {
        // A number the width does not take is reset in the store as well, so later readers see the
        // same 0. Width 20, xr off and minrate "9" end as a stored "0" with no minrate command.
        nvram_set(mink.c_str(), "0");
        minr = "0";
    }
    if (nm == "b-only") run({"iwconfig", T, "rate", "11M", "auto"});
    // 0 means no limit was chosen: nothing is sent, and the driver keeps the limit it has.
    if (checked(maxk, maxr, true) && std::strtod(maxr.c_str(), nullptr) > 0) run({"iwpriv", T, "maxrate", maxr});
    if (std::strtod(minr.c_str(), nullptr) > 0) run({"iwpriv", T, "minrate", minr});
}

// Tells whether ifname is the member in an entry of "bondings", where field 0 is the bond and
// field 1 the member. Entries are read in order, and one lacking either field ends the search with
// the answer 0. The caller uses a 1 to keep wdssep off.
int handle_wdsap(const char *ifname) {
    char entry[128];
    foreach_word(entry, nvram_safe_get("bondings"), next) {
        char bond[32], member[32];
        if (!getentrybyidx(bond, entry, 0) || !getentrybyidx(member, entry, 1)) break;
        if (!std::strcmp(member, ifname)) return 1;
    }
    return 0;
}

// Picks the security set-up of one access point from its akm. The order decides when several words
// are present: wep comes before the WPA family, and "radius" counts only as the whole value.
// "8021X" returns with nothing done.
void write_legacy_hostapd_config(const char *I) {
    std::string akmk = key_of(I, "akm");
    std::string akm = nvram_safe_get(akmk.c_str());
    if (akm == "8021X") return;
    insmod("crypto_hash crypto_null aead ctr ccm cmac");
    std::string conf = strprintf("/tmp/%s_hostap.conf", I);
    if (nvhas(akmk.c_str(), "wep")) {
        int r = radio_index_of(I);
        if (r == 0) led_control(17, 0);
        if (r == 1) led_control(18, 0);
        // Mode 0600, because the file holds the keys in plain text. hostapd is launched only after
        // the write succeeded, so it does not start on an old file.
        if (write_file(conf.c_str(), wep_conf(I), 0600) != 0) {
            vx_loginfo("wireless", "%s: cannot be written; no hostapd for %s", conf.c_str(), I);
            return;
        }
        launch_hostapd(conf.c_str(), I);
        return;
    }
    // One matching word is enough, so a mixed setting such as "psk psk2" comes here once, and
    // wpa_section works out the details.
    bool wpa = false;
    for (const char *w : {"psk2", "psk2-sha256", "psk", "psk3", "wpa", "wpa2", "wpa2-sha256", "wpa2-sha384", "wpa3",
                          "wpa3-192", "wpa3-128"})
        wpa = wpa || nvhas(akmk.c_str(), w);
    if (wpa) {
        bool ok = true;
        std::string o = strprintf("interface=%s\ndriver=madwifi\n", I);
        o += wpa_section(I, 1, &ok);
        // Returns before the file is written, so an incomplete section does not reach hostapd.
        if (!ok) return;  // the reason was logged
        o += "\n";
        // The user's own hostapd lines go last, as stored. The line break added above makes them
        // start on a line of their own.
        std::string extra = get(I, "config");
        if (!extra.empty()) o += extra;
        if (write_file(conf.c_str(), o, 0600) != 0) {
            vx_loginfo("wireless", "%s: cannot be written; no hostapd for %s", conf.c_str(), I);
            return;
        }
        launch_hostapd(conf.c_str(), I);
        return;
    }
    if (akm == "radius") {
        // The stored 0, 1 and 2 map to -n1, -n2 and -n3; any other value adds no option at all.
        std::string t = nvram_default_get(key_of(I, "radmactype").c_str(), "0");
        std::string ip = get(I, "radius_ipaddr"), port = get(I, "radius_port"), key = get(I, "radius_key");
        if (!valid_ipv4(ip.c_str())) {
            vx_loginfo("wireless", "%s_radius_ipaddr: \"%s\" is no address; no RADIUS for %s", I,
                       loggable(ip).c_str(), I);
            return;
        }
        // The port has no default here, so an unset one also ends in no RADIUS for this interface.
        if (!checked(key_of(I, "radius_port"), port)) return;
        std::vector<std::string> argv{"tvx-radauth"};
        if (t == "0") argv.push_back("-n1");
        else if (t == "1") argv.push_back("-n2");
        else if (t == "2") argv.push_back("-n3");
        for (const std::string &w : {std::string(I), ip, port, key, std::string("1"), std::string("1"),
                                     std::string("0")})
            argv.push_back(w);
        // Not logged: the line carries the shared secret.
        pid_t pid;
        eval_argv(argv, EVAL_INHERIT, 0, &pid);
        return;
    }
    // Reached when no known security word is set: the key is switched off, which leaves the
    // interface open.
    run({"iwconfig", I, "key", "off"});
}

void configure_single_legacy(int i) {
    // Radio 0 begins a new run, so it has to be configured before the others. From there the count
    // only grows.
    if (i == 0) g_maxvaps = 0;
    std::string main_if = strprintf("wlan%d", i), dev = strprintf("wifi%d", i);
    const char *M = main_if.c_str(), *D = dev.c_str();
    std::string modek = strprintf("wlan%d_mode", i);
    if (iscpe() && nvram_default_get(modek.c_str(), "ap") == std::string("ap")) nvram_set(modek.c_str(), "sta");
    std::string marker = strprintf("/tmp/wlan%d_configured", i);
    if (dget(M, "net_mode", "mixed") == "disabled") {
        // The marker is written on this early exit too, so it means the radio has been dealt with,
        // not that it is in use.
        write_file(marker.c_str(), "");
        return;
    }
    // polling is true only for exactly "1", while the next line hands the driver whatever number
    // is stored.
    bool polling = dget(M, "pollingmode", "0") == "1";
    if (auto v = int_setting(key_of(M, "pollingmode"), "0")) set_radio_proc(D, "pollingmode", *v);
    std::vector<std::string> vifs = vifs_of(i);
    // One slot for the main interface plus one for each virtual one, at least 4. With 2 virtual
    // interfaces that is 4, with 5 it is 6. As the highest count is kept, a second radio with
    // fewer still gets 6.
    long slots = std::max<long>((long)vifs.size() + 1, 4);
    if (g_maxvaps < slots) g_maxvaps = slots;
    set_radio_proc(D, "maxvaps", g_maxvaps);

    // Interfaces; the first one created carries the WDS links.
    std::string mode = nvram_default_get(modek.c_str(), "ap");
    std::string first;
    // Creates one interface on the parent device and remembers the first name. The order of the
    // calls below therefore decides where the WDS links go: on the main interface for an access
    // point, on the first virtual one for a station that has any.
    auto create = [&](const char *I, const char *wmode, bool nosbeacon) {
        std::vector<std::string> argv{"wlanconfig", I, "create", "wlandev", D, "wlanmode", wmode};
        if (nosbeacon) argv.push_back("nosbeacon");
        run(argv);
        if (first.empty()) first = std::string(I).substr(0, 31);
    };
    // Modes other than access point and station are created as adhoc. The hardware address can be
    // read only once the interface exists, so it is stored right after each creation.
    auto create_vifs = [&] {
        for (const auto &v : vifs) {
            std::string vm = dget(v.c_str(), "mode", "ap");
            if (vm == "ap" || vm == "wdsap")
                create(v.c_str(), "ap", false);
            else if (station_mode(vm))
                create(v.c_str(), "sta", true);
            else
                create(v.c_str(), "adhoc", true);
            store_hwaddr(v.c_str(), key_of(v.c_str(), "hwaddr"));
        }
    };
    // An access point is created before its virtual interfaces. In the other modes they come first
    // and the main interface last, and a station then gets nosbeacon only if there are virtual
    // ones beside it.
    if (mode == "ap" || mode == "wdsap") {
        create(M, "ap", false);
        create_vifs();
    } else {
        create_vifs();
        if (station_mode(mode))
            create(M, "sta", !vifs.empty());
        else
            create(M, "adhoc", true);
    }

    std::string m = nvram_default_get(modek.c_str(), "ap");
    // The first virtual interface is set from the radio's settings, then the main one. The
    // remaining virtual interfaces get no mode command of their own.
    auto netmode = [&] {
        if (!vifs.empty()) set_legacy_netmode(M, vifs[0].c_str());
        set_legacy_netmode(M, M);
    };
    netmode();
    iwpriv_key(M, "bintval", key_of(M, "bcn"), dget(M, "bcn", "100"));
    iwpriv_key(M, "dtim_period", key_of(M, "dtim"), dget(M, "dtim", "2"));
    // Polling forces wmm on, whatever is stored.
    iwpriv_key(M, "wmm", key_of(M, "wmm"), polling ? "1" : dget(M, "wmm", "0"));
    iwpriv_key(M, "doth", key_of(M, "doth"), dget(M, "doth", "0"));
    set_scanlist(M);
    netmode();
    set_legacy_protection(M);
    store_hwaddr(M, strprintf("wlan%d_hwaddr", i));

    // Radio-wide settings of the driver.
    std::optional<long> dist = int_setting(strprintf("wlan%d_distance", i), "500");
    // Polling overrides the stored distance and leaves dynack_count alone. Without it, 0 or less
    // writes 100000 and a count of 20, while a positive value such as 2000 writes a count of 0 and
    // then 2000. Text that is no number writes neither.
    if (polling) {
        set_radio_proc(D, "distance", 100000);
    } else if (dist && *dist <= 0) {
        set_radio_proc(D, "distance", 100000);
        set_radio_proc(D, "dynack_count", 20);
    } else if (dist) {
        set_radio_proc(D, "dynack_count", 0);
        set_radio_proc(D, "distance", *dist);
    }
    if (auto v = int_setting(key_of(M, "csma"), "1")) set_radio_proc(D, "csma", *v);
    if (auto v = int_setting(key_of(M, "intmit"), "-1")) set_radio_proc(D, "intmit", *v);
    // A negative value is replaced by 4, the same as the default.
    if (auto v = int_setting(key_of(M, "noise_immunity"), "4")) set_radio_proc(D, "noise_immunity", *v < 0 ? 4 : *v);
    if (auto v = int_setting(key_of(M, "ofdm_weak_det"), "1")) set_radio_proc(D, "ofdm_weak_det", *v);
    if (isEMP(M) && get(M, "cardtype") == "1") set_radio_proc(D, "powerfix", 7);
    if (auto v = int_setting(strprintf("wlan%d_diversity", i), "0")) set_radio_proc(D, "diversity", *v);
    if (auto v = int_setting(strprintf("wlan%d_rxantenna", i), "1")) set_radio_proc(D, "rxantenna", *v);
    if (auto v = int_setting(strprintf("wlan%d_txantenna", i), "1")) set_radio_proc(D, "txantenna", *v);

    // Worked out once and given to the main and the virtual interfaces alike, since they share one
    // radio.
    std::string shift = channelshift(M);
    iwpriv_key(M, "maxassoc", key_of(M, "maxassoc"), dget(M, "maxassoc", "256"));
    run({"iwpriv", M, "channelshift", shift});
    // "wdsap" turns on both wds and wdssep, "wdssta" only wds, and a plain "ap" just gets wdssep
    // set to 0.
    if (wds_mode(m)) run({"iwpriv", M, "wds", "1"});
    run({"iwpriv", M, "wdssep", m == "wdsap" ? "1" : "0"});

    std::string chk = strprintf("wlan%d_channel", i);
    // There is one channel per radio, so the virtual interfaces below use this value and its key,
    // not one of their own.
    std::string channel = nvram_default_get(chk.c_str(), "0");
    for (const auto &vs : vifs) {
        const char *v = vs.c_str();
        if (dget(v, "net_mode", "mixed") == "disabled") continue;
        std::string vm = dget(v, "mode", "ap");
        iwpriv_key(v, "maxassoc", key_of(v, "maxassoc"), dget(v, "maxassoc", "256"));
        run({"iwpriv", v, "channelshift", shift});
        set_scanlist(M);
        set_legacy_protection(v);
        run({"iwpriv", v, "bgscan", "0"});
        // A station follows the channel of the access point it joins, so none is fixed for it.
        if (!station_mode(vm)) set_channel(v, chk, channel);
        // "--" makes iwconfig take the next word literally; without it, a network named "off" or
        // "any" would be read as an option.
        run({"iwconfig", v, "essid", "--", dget(v, "ssid", "tarvix_vap")});
        iwpriv_key(v, "hide_ssid", key_of(v, "closed"), dget(v, "closed", "0"));
        iwpriv_key(v, "wmm", key_of(v, "wmm"), get(v, "pollingmode") == "1" ? "1" : dget(v, "wmm", "0"));
        // The sense is inverted: isolation on means bridging between clients off.
        if (dget(v, "ap_isolate", "0") == "1") run({"iwpriv", v, "ap_bridge", "0"});
        if (wds_mode(vm)) run({"iwpriv", v, "wds", "1"});
        run({"iwpriv", v, "addmtikie", "1"});
        // Unlike the main interface, a virtual wdsap that is a member of a bond gets 0 here.
        run({"iwpriv", v, "wdssep", vm == "wdsap" && !handle_wdsap(v) ? "1" : "0"});
    }

    run({"iwpriv", M, "addmtikie", "1"});
    if (dget(M, "ap_isolate", "0") == "1") run({"iwpriv", M, "ap_bridge", "0"});
    std::string ssid = nvram_default_get(strprintf("wlan%d_ssid", i).c_str(), "tarvix");
    if (m == "infra") {
        std::string ck = strprintf("wlan%d_cellid", i), cell = nvram_safe_get(ck.c_str());
        unsigned char mac[6];
        if (!cell.empty()) {
            // A cell is either a MAC address or one of three words iwconfig knows. mac only
            // receives the parse result; the stored text itself is passed on.
            if (parse_hwaddr(cell.c_str(), mac) == 0 || one_of(cell, {"any", "off", "auto"}))
                run({"iwconfig", M, "ap", cell});
            else
                vx_loginfo("wireless", "%s: \"%s\" is no cell; left out", ck.c_str(), loggable(cell).c_str());
        }
    }
    run({"iwconfig", M, "essid", "--", ssid});
    iwpriv_key(M, "hide_ssid", strprintf("wlan%d_closed", i), dget(M, "closed", "0"));
    run({"iwpriv", M, "bgscan", "0"});
    run({"iwpriv", M, "shpreamble", dget(M, "preamble", "1") == "1" ? "1" : "0"});
    if (station_mode(m) || m == "infra") run({"iwconfig", M, "essid", "--", ssid});

    if (auto p = int_setting(strprintf("wlan%d_txpwrdbm", i), "16"))
        run({"iwconfig", M, "txpower", strprintf("%ddBm", (int)*p)});
    set_legacy_rates(M, M);
    set_legacy_netmode(M, M);
    setup_legacy_macfilter(M);
    for (const auto &v : vifs) setup_legacy_macfilter(v.c_str());
    if (!station_mode(m)) set_channel(M, chk, channel);
    iwpriv_key(M, "inact_tick", key_of(M, "inact_tick"), dget(M, "inact_tick", "15"));
    iwpriv_key(M, "inact", key_of(M, "inact"), dget(M, "inact", "300"));

    bool bridged = dget(M, "bridged", "1") == "1";
    // "sta" gets an address of its own when bridged is "0" and is not put into a bridge here.
    // "wet" is also brought up without an address first. The remaining modes, "wdssta" among them,
    // go by bridged alone.
    if (m == "sta") {
        if (dget(M, "bridged", "1") == "0") own_address(M);
    } else if (m == "wet") {
        ifconfig(M, IFUP, "0.0.0.0", nullptr);
        if (dget(M, "bridged", "1") == "0") own_address(M);
    } else if (bridged) {
        bridge_port(M);
        ifconfig(M, IFUP, "0.0.0.0", nullptr);
    } else {
        own_address(M);
    }
    for (const auto &vs : vifs) {
        const char *v = vs.c_str();
        iwpriv_key(v, "inact_tick", key_of(v, "inact_tick"), dget(v, "inact_tick", "15"));
        iwpriv_key(v, "inact", key_of(v, "inact"), dget(v, "inact", "300"));
        // Only plain "sta" is skipped; virtual interfaces in "wdssta" or "wet" still join a bridge
        // or get an address.
        if (dget(v, "mode", "ap") == "sta") continue;
        if (dget(v, "bridged", "1") == "1")
            bridge_port(v);
        else
            own_address(v);
    }

    // Daemons.
    if (station_mode(m))
        start_supplicant_wext(M, nullptr);
    else
        write_legacy_hostapd_config(M);
    // By now the interfaces are configured and up. As with the main interface, stations get a
    // supplicant and the others go through the access point set-up.
    for (const auto &v : vifs) {
        if (station_mode(dget(v.c_str(), "mode", "ap")))
            start_supplicant_wext(v.c_str(), nullptr);
        else
            write_legacy_hostapd_config(v.c_str());
    }

    // WDS links.
    auto wds_if = [&](int k) -> std::string {
        // Gives the interface name of link k, or an empty string when the slot is unused: no name,
        // no peer address, or enable set to "0". Only an exact "0" disables, so a slot without
        // that setting counts as enabled.
        std::string ifk = strprintf("%s_wds%d_if", M, k), ifn = nvram_safe_get(ifk.c_str());
        std::string en = nvram_nget("%s_wds%d_enable", M, k);
        std::string hw = nvram_nget("%s_wds%d_hwaddr", M, k);
        if (ifn.empty() || en == "0" || hw.empty()) return {};
        return ifn;
    };
    // All peers are registered before any link interface is brought up in the loop after this one.
    for (int k = 1; k <= 10; ++k) {
        if (wds_if(k).empty()) continue;
        std::string hk = strprintf("%s_wds%d_hwaddr", M, k), hw = nvram_safe_get(hk.c_str());
        unsigned char mac[6];
        if (parse_hwaddr(hw.c_str(), mac) != 0) {
            vx_loginfo("wireless", "%s: \"%s\" is no MAC address; left out", hk.c_str(), loggable(hw).c_str());
            continue;
        }
        run({"iwpriv", first, "wds_add", hw});
        // The links run over the first interface created, so it gets the radio's rates even when
        // it is a virtual one.
        set_legacy_rates(M, first.c_str());
    }
    for (int k = 10; k >= 1; --k) {
        std::string ifn = wds_if(k);
        if (ifn.empty()) continue;
        if (valid_ifname(ifn.c_str()))
            ifconfig(ifn.c_str(), IFUP, "0.0.0.0", nullptr);
        else
            vx_loginfo("wireless", "%s_wds%d_if: \"%s\" is no interface name", M, k, loggable(ifn).c_str());
    }
    if (m == "infra") {
        // Flags of 0 take the interface down; after a second it comes up again with the settings
        // made above.
        ifconfig(M, 0, "0.0.0.0", nullptr);
        sleep(1);
        ifconfig(M, IFUP, "0.0.0.0", nullptr);
    }
    write_file(marker.c_str(), "");
}
