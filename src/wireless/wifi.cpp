// Every radio down and up again: drivers, teardown, the regulatory domain,
// the per-radio configuration and the radio-wide settings after it; and the
// small wireless services (radio on/off, the radio timer, wland, vifs).

#include <dirent.h>
#include <signal.h>
#include <sys/syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "lan/lan_routines.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/wan_routines.h"
#include "wireless/wifi_internal.h"
#include "wireless/wireless.h"

namespace {

// Matched by strcmp against the text sysfs gives for a device, so an entry must keep the same
// form: 0x and four lowercase hex digits. "0x002A" would never match.
const char *const k_ath9k_ids[] = {"0x0023", "0x0024", "0x0027", "0x0029", "0x002a", "0x002b", "0x002c",
                                   "0x002d", "0x002e", "0x0030", "0x0031", "0x0032", "0x0033", "0x0034",
                                   "0x0035", "0x0036", "0x0037", "0x0038", "0x000b", "0xabcd"};
// A hit here loads the ath_hal, ath_pci and ath_ahb set. It is tested independently of the table
// above, so a board with a card from each gets both driver sets.
const char *const k_legacy_ids[] = {"0x001b", "0x0013", "0x0207", "0x0007", "0xff16", "0x0012", "0x1014",
                                    "0x101a", "0x0015", "0x0016", "0x0017", "0x0018", "0x0019", "0x001a",
                                    "0x018a", "0x001c", "0x001d", "0x9013", "0xff1a"};

// Driver loader state of this invocation.
int g_highest_phys = -1;
// Raised by phy_count_grew for each driver that brought new radios. start_wifi_drivers only asks
// whether it is still zero, in which case the shared ath module is unloaded again.
int g_growing_modules = 0;

// The radio a reset leaves as it is (a station carrying the WAN), or -1.
int g_keep_radio = -1;

// Sets g_keep_radio for one block and puts the old value back on every way out. Scopes nest:
// configure_wifi_keeping calls deconfigure_wifi_keeping with the same radio, and when the inner
// scope ends the outer value is still in force for the rest of the configuration.
struct keep_radio_scope {
    int saved;
    explicit keep_radio_scope(int keep) : saved(g_keep_radio) { g_keep_radio = keep; }
    ~keep_radio_scope() { g_keep_radio = saved; }
};

// Reads the leading number of a pid file, ignoring what follows it, such as a newline. A missing
// file, text without a number, zero, a negative value or anything from 4194304 up gives -1, which
// equals no real process id.
pid_t pid_from_file(const std::string &path) {
    auto text = read_file(path.c_str());
    if (!text) return -1;
    char *end = nullptr;
    long v = std::strtol(text->c_str(), &end, 10);
    return end != text->c_str() && v > 0 && v < (1L << 22) ? (pid_t)v : -1;
}

// Stops every process called `name` but the kept radio's (its pid file);
// without a kept radio, all of them.
void stop_radio_daemons(const char *name, const char *description, const char *pidfile_format) {
    // With no radio to keep there is nothing to spare, so the plain stop by name does the whole
    // job.
    if (g_keep_radio < 0) {
        stop_daemon(name, description);
        return;
    }
    std::string kept_if = strprintf("wlan%d", g_keep_radio);
    // If the kept radio has no usable pid file this is -1, no process matches it, and every
    // process of that name is stopped.
    pid_t kept = pid_from_file(strprintf(pidfile_format, kept_if.c_str()));
    // Looks the processes up afresh on each call, so the wait loop below sees those that have
    // exited meanwhile drop out of the list.
    auto others = [&] {
        std::vector<pid_t> out;
        for (pid_t p : pidsof(name))
            if (p != kept) out.push_back(p);
        return out;
    };
    std::vector<pid_t> pids = others();
    if (pids.empty()) return;
    for (pid_t p : pids) kill(p, SIGTERM);
    // Polls every 100 ms for at most 50 rounds, about 5 seconds, and ends early once only the kept
    // process is left. Whatever remains in pids after that gets SIGKILL.
    for (int i = 0; i < 50 && !(pids = others()).empty(); ++i) usleep(100000);
    if (!pids.empty()) {
        vx_loginfo(name, "%s hanging, send SIGKILL", description);
        for (pid_t p : pids) kill(p, SIGKILL);
    }
    vx_loginfo(name, "%s successfully stopped (the one of %s left running)", description, kept_if.c_str());
}

// False for every index when no radio is kept, so callers can test it without checking
// g_keep_radio first.
bool kept_radio(int i) { return g_keep_radio >= 0 && i == g_keep_radio; }

// Puts the program name in front and the terminating null behind, so callers pass only the
// arguments. The words are kept as bare pointers and must stay alive until the call returns.
int iw(std::initializer_list<const char *> words) {
    std::vector<const char *> argv{"iw"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(nullptr);
    return _evalpid(argv.data(), EVAL_INHERIT, 10, nullptr);
}

// Counts the radios registered with the kernel's wireless stack, skipping "." and "..". Without
// the directory, as before any such driver is loaded, the result is 0.
int phy_entries() {
    int n = 0;
    if (DIR *d = opendir("/sys/class/ieee80211")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The regulatory domain from wlan0_regdomain: the world first, then the country.
void set_regdomain() {
    // Goes through the world domain so that the country is applied from a neutral state, even if
    // it was already the current one.
    iw({"reg", "set", "00"});
    const char *iso = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
    // A country name that getIsoName cannot translate falls back to DE, so a country code is
    // always requested.
    iw({"reg", "set", iso ? iso : "DE"});
}

// A module parameter word: one name=value with no blanks.
bool module_word(const char *v) {
    // An empty value is refused as well; start_wifi_drivers then loads the modules without a
    // ratectl argument.
    if (!*v) return false;
    for (const char *p = v; *p; ++p)
        if (!(std::isalnum((unsigned char)*p) || *p == '_' || *p == '-')) return false;
    return true;
}

// Removes the generated hostapd and wpa_supplicant configurations of a radio and the supplicant
// ones of its virtual interfaces. Files that do not exist are simply passed over. The interface
// list comes from nvram, and only words that pass valid_ifname are built into a path.
void remove_files_of(const char *main_if) {
    for (const char *f : {"/tmp/%s_hostap.conf", "/tmp/%s_hostap.conf.run", "/tmp/%s_wpa_supplicant.conf"})
        unlink(strprintf(f, main_if).c_str());
    char v[80];
    for (const char *c = foreach_first(nvram_nget("%s_vifs", main_if), v, ' ', sizeof v); c;
         c = foreach_last(c, v, ' ', sizeof v)) {
        if (!valid_ifname(v)) continue;
        unlink(strprintf("/tmp/%s_wpa_supplicant.conf", v).c_str());
    }
}

// Takes the interface out of br0 before bringing it down. An absent interface is left alone, which
// lets the teardown try a whole range of numbered names without knowing which of them exist.
void legacy_down(const char *name) {
    if (!ifexists(name)) return;
    br_del_interface("br0", name);
    ifconfig(name, 0, nullptr, nullptr);
}

}  // namespace

// ---- Drivers ------------------------------------------------------------------------

const char *read_pci_device_id(const char *slot) {
    // One static buffer serves all calls, so a result holds only until the next call. A slot
    // without a device yields an empty string, which matches no table entry. Reading with %31s
    // also drops the newline that sysfs appends.
    static char buf[32];
    buf[0] = 0;
    auto text = read_file(strprintf("/sys/bus/pci/devices/0000:00:%s/device", slot).c_str());
    if (text) std::sscanf(text->c_str(), "%31s", buf);
    return buf;
}

// Tells whether the driver just loaded added a radio, by comparing the count with the highest seen
// so far. If ath9k brings up two, the mark becomes 2 and the result is true; if ath9k_htc then
// adds none, the count is still 2, the result is false and the caller unloads it. Each call that
// sees growth moves the mark, so it must be asked once per driver, in loading order.
bool phy_count_grew() {
    int count = phy_entries();
    if (count == 0) return false;
    if (count > g_highest_phys) {
        g_highest_phys = count;
        ++g_growing_modules;
        return true;
    }
    return false;
}

// Deletes the network interfaces of one phy, or of all phys when given null. The drivers create a
// default interface for a new radio, and the configuration starts without it. Each interface
// leaves its bridge and goes down before iw deletes it.
void delete_ath9k_devices(const char *phy) {
    syslog(LOG_DEBUG, "mac80211: start %s", "delete_ath9k_devices");
    std::string pattern = strprintf("/sys/class/ieee80211/%s/device/net/*", phy ? phy : "phy*");
    // The closing slash matters: without it, keeping phy1 would also spare the interfaces of
    // phy10.
    std::string kept = g_keep_radio >= 0 ? strprintf("/sys/class/ieee80211/phy%d/", get_ath9k_phy_idx(g_keep_radio)) : "";
    for (const std::string &path : glob_paths(pattern)) {
        if (!kept.empty() && path.compare(0, kept.size(), kept) == 0) continue;
        // The last path component is the interface name, so a path ending in phy0/device/net/wlan0
        // gives wlan0.
        std::string name = path.substr(path.rfind('/') + 1).substr(0, 31);
        std::string br = bridge_of(name.c_str());
        if (!br.empty()) br_del_interface(br.c_str(), name.c_str());
        ifconfig(name.c_str(), 0, nullptr, nullptr);
        iw({name.c_str(), "del"});
    }
    syslog(LOG_DEBUG, "mac80211: leave %s", "delete_ath9k_devices");
}

// Scans slots 00.0 to 0f.0 of PCI bus 0 for known ids, loads the matching drivers, unloads those
// that brought no radio, and finally waits for radios to appear. configure_wifi_keeping calls it
// with the kept radio already set, so the interface cleanup in here spares that radio.
void start_wifi_drivers(void) {
    bool ath9k = false, legacy = false;
    static const char digits[] = "0123456789abcdef";
    for (int s = 0; s < 16; ++s) {
        char slot[8];
        vx_snprintf(slot, sizeof slot, "0%c.0", digits[s]);
        const char *id = read_pci_device_id(slot);
        for (const char *x : k_ath9k_ids) ath9k = ath9k || !std::strcmp(id, x);
        for (const char *x : k_legacy_ids) legacy = legacy || !std::strcmp(id, x);
    }
    const char *rate = nvram_default_get("rate_control", "minstrel");
    bool loaded = false;
    if (legacy) {
        vx_loginfo("sysinit", "load ATH 802.11 a/b/g Driver");
        insmod("ath_hal");
        if (*rate && module_word(rate)) {
            std::string arg = strprintf("ratectl=%.63s", rate);
            eval_va("insmod", "ath_pci", arg.c_str(), nullptr);
            eval_va("insmod", "ath_ahb", arg.c_str(), nullptr);
        } else {
            if (*rate) vx_loginfo("sysinit", "rate_control: \"%s\" is not one word, not passed", loggable(rate).c_str());
            insmod("ath_pci");
            insmod("ath_ahb");
        }
        loaded = true;
    }
    if (ath9k) {
        vx_loginfo("sysinit", "load ATH9K 802.11n Driver");
        insmod("xxhash zstd_common zstd_compress zstd_decompress lzo_compress lzo_decompress lz4_compress "
               "lz4_decompress lzma_compress lzma_decompress");
        // The wireless modules below build on compat. If it does not load, the function ends here,
        // before the remaining drivers and the wait for radios.
        if (insmod("compat") != 0) return;
        // The order follows the dependencies: mac80211 needs cfg80211, and the ath9k drivers need
        // all of these.
        insmod("compat_firmware_class cfg80211 mac80211 ath");
        if (!nvram_match("no_ath9k", "1")) {
            std::string arg = strprintf("overdrive=%d", nvram_geti("power_overdrive"));
            eval_va("insmod", "ath9k", arg.c_str(), nullptr);
            // Judged before ath9k_htc is loaded, so that radios of the second driver cannot be
            // credited to the first.
            if (!phy_count_grew()) rmmod("ath9k");
            eval_va("insmod", "ath9k_htc", nullptr);
            // ath9k_htc registers its radio after loading its firmware.
            bool grew = false;
            // Checks at once and then every 100 ms, for up to about 2 seconds. The assignment
            // inside the condition keeps the last answer for the unload decision after the loop.
            for (int w = 0; w < 20 && !(grew = phy_count_grew()); ++w) usleep(100000);
            if (!grew) rmmod("ath9k_htc");
        }
        // Also reached with no_ath9k set to 1, where neither driver was tried and the counter has
        // not moved.
        if (g_growing_modules == 0) rmmod("ath");
        delete_ath9k_devices(nullptr);
        loaded = true;
    }
    insmod("thermal_sys hwmon");
    if (!nvram_match("noath11k", "1")) insmod("ath11k qrtr mhi qrtr-mhi ath11k_pci");
    // Only a driver we loaded can still be bringing its radios up.
    if (!loaded) return;
    // Waits up to 6 seconds in one-second steps, and not at all if a radio is already there.
    for (int t = 0; t < 6 && getdevicecount() == 0; ++t) sleep(1);
}

// ---- Teardown and bring-up -------------------------------------------------------

void deconfigure_wifi(void) { deconfigure_wifi_keeping(-1); }

// Takes all radios down except the one given; -1 keeps none. The daemons are stopped first, while
// their interfaces still exist, and then each radio is dismantled according to its driver family.
// The channel cache is dropped last, since it describes interfaces that are now gone.
void deconfigure_wifi_keeping(int keep) {
    keep_radio_scope scope(keep);
    stop_daemon("tvx-radauth", "Radius daemon");
    stop_radio_daemons("hostapd", "hostapd daemon", "/var/run/%s_hostapd.pid");
    stop_radio_daemons("wpa_supplicant", "wpa_supplicant daemon", "/var/run/%s_wpa_supplicant.pid");
    for (const std::string &path : glob_paths("/var/run/ath*")) unlink(path.c_str());
    int n = getdevicecount();
    for (int i = 0; i < n; ++i) {
        if (kept_radio(i)) continue;
        if (i == 0) led_control(17, 1), led_control(11, 1);
        if (i == 1) led_control(18, 1), led_control(12, 1);
        std::string M = strprintf("wlan%d", i);
        if (is_mac80211(M.c_str())) {
            syslog(LOG_DEBUG, "mac80211: start %s", "deconfigure_single_ath9k");
            // The phy number need not equal the radio index, so it is looked up and then used to
            // delete just this radio's interfaces, the virtual ones included.
            int p = get_ath9k_phy_idx(i);
            std::fprintf(stderr, "ath9k deconfigure_single: phy%d wlan%d\n", p, i);
            remove_files_of(M.c_str());
            delete_ath9k_devices(strprintf("phy%d", p).c_str());
            syslog(LOG_DEBUG, "mac80211: leave %s", "deconfigure_single_ath9k");
        } else {
            // Legacy radios have no phy to list interfaces from, so the possible names are tried
            // one by one. Everything is brought down first, and only then are the main interface
            // and its virtual ones destroyed with wlanconfig.
            for (int k = 0; k <= 9; ++k) legacy_down(strprintf("wlan%d.wds%d", i, k).c_str());
            legacy_down(M.c_str());
            for (int k = 1; k <= 9; ++k) {
                std::string v = strprintf("wlan%d.%d", i, k);
                if (ifexists(v.c_str())) ifconfig(v.c_str(), 0, nullptr, nullptr);
            }
            if (ifexists(M.c_str())) eval_va("wlanconfig", M.c_str(), "destroy", nullptr);
            for (int k = 1; k <= 9; ++k) {
                std::string v = strprintf("wlan%d.%d", i, k);
                if (ifexists(v.c_str())) eval_va("wlanconfig", v.c_str(), "destroy", nullptr);
            }
        }
        unlink(strprintf("/tmp/wlan%d_configured", i).c_str());
    }
    invalidate_channelcache();
}

void configure_wifi(void) { configure_wifi_keeping(-1); }

// Loads the drivers, tears down whatever is configured, then builds each radio anew and applies
// the settings that span radios: regulatory domain, transmit power, br1 and the WDS links. The
// radio given by keep is passed over in teardown, setup and transmit power, though its br1 and WDS
// settings are still worked through. It must be the same radio for the nested teardown, or a
// running link would be cut.
void configure_wifi_keeping(int keep) {
    keep_radio_scope scope(keep);
    start_wifi_drivers();
    const char *sfe = nvram_safe_get("sfe");
    writeproc("/proc/sys/dev/nss/general/redirect", (!std::strcmp(sfe, "3") || !std::strcmp(sfe, "5")) ? "1" : "0");
    invalidate_channelcache();
    deconfigure_wifi_keeping(keep);
    // Counted only after the drivers are loaded and the old interfaces are gone.
    int n = getdevicecount();
    bool domain = false;
    // One mac80211 radio is enough to need the domain, which is set through iw for the whole
    // system and not per radio.
    for (int i = 0; i < n && !domain; ++i)
        if (is_mac80211(strprintf("wlan%d", i).c_str())) domain = true;
    if (domain) set_regdomain();
    for (int i = 0; i < n; ++i) adjust_regulatory(i);
    // Runs from the highest index down to 0: with three radios the order is 2, 1, 0.
    for (int i = n - 1; i >= 0; --i) {
        if (kept_radio(i)) {
            // Its interfaces and daemons run on; only the bridge ports of
            // its access points are made again when the bridge is new.
            reattach_radio_ports(i);
            continue;
        }
        unlink(strprintf("/tmp/wlan%d_configured", i).c_str());
        configure_single(i);
    }
    if (domain) set_regdomain();
    for (int i = 0; i < n; ++i) adjust_regulatory(i);
    for (int i = 0; i < n; ++i) {
        // The radio's own phy: phy numbers grow across driver reloads.
        int p = get_ath9k_phy_idx(i);
        if (p < 0 || kept_radio(i)) continue;
        // iw takes the power in mBm, hundredths of a dBm, so the default of 16 dBm becomes 1600.
        std::string mbm = std::to_string(nvram_default_ngeti(16, "wlan%d_txpwrdbm", i) * 100);
        std::string phy = strprintf("phy%d", p);
        iw({"phy", phy.c_str(), "set", "txpower", "fixed", mbm.c_str()});
    }
    invalidate_channelcache();
    killall("roaming_daemon", 9);

    n = getdevicecount();
    for (int i = 0; i < n; ++i) {
        // Each entry is split at the equals sign: for radio 0, "br1_enable=0" gives the key
        // wlan0_br1_enable with the value 0. It is stored only where the key is missing, so a
        // user's setting is never overwritten.
        for (const char *kd : {"br1_enable=0", "br1_ipaddr=0.0.0.0", "br1_netmask=255.255.255.0"}) {
            std::string kv(kd);
            std::string key = strprintf("wlan%d_%s", i, kv.substr(0, kv.find('=')).c_str());
            if (!nvram_exists(key.c_str())) nvram_set(key.c_str(), kv.substr(kv.find('=') + 1).c_str());
        }
        if (nvram_ngeti("wlan%d_br1_enable", i) == 1) {
            // A br1 that already carries ports keeps them.
            if (br_ports("br1").empty()) {
                ifconfig("br1", 0, nullptr, nullptr);
                br_del_bridge("br1");
            }
            br_add_bridge("br1");
            br_set_stp_state("br1", getBridgeSTP("br1"));
            br_set_bridge_max_age("br1", getBridgeMaxAge("br1"));
            br_set_bridge_forward_delay("br1", getBridgeForwardDelay("br1"));
            const char *addr = nvram_nget("wlan%d_br1_ipaddr", i);
            const char *mask = nvram_nget("wlan%d_br1_netmask", i);
            if (std::strcmp(addr, "0.0.0.0") != 0) {
                if (valid_ipv4(addr) && valid_ipv4_mask(mask)) {
                    ifconfig("br1", IFUP, addr, mask);
                    br_set_stp_state("br1", getBridgeSTP("br1"));
                } else {
                    vx_loginfo("wireless", "wlan%d_br1_ipaddr/netmask: \"%s\"/\"%s\" is no address; br1 left without one",
                               i, loggable(addr).c_str(), loggable(mask).c_str());
                }
            }
        }
        for (int k = 1; k <= 10; ++k) {
            std::string ek = strprintf("wlan%d_wds%d_enable", i, k);
            if (!nvram_exists(ek.c_str())) nvram_set(ek.c_str(), "0");
            const char *wif = nvram_nget("wlan%d_wds%d_if", i, k);
            if (!*wif) continue;
            if (!valid_ifname(wif) || !ifexists(wif)) {
                vx_loginfo("wireless", "wlan%d_wds%d_if: no interface \"%s\"", i, k, loggable(wif).c_str());
                continue;
            }
            // The link starts from down, and only a mode handled below brings it up again. It
            // therefore stays down with mode 0, or with mode 2 while this radio's br1 is not
            // enabled.
            ifconfig(wif, 0, nullptr, nullptr);
            int mode = nvram_geti(ek.c_str());
            // Mode 1 gives the link an address of its own, mode 2 makes it a port of br1, and mode
            // 3 a port of the bridge that getBridge names for it.
            if (mode == 1) {
                const char *addr = nvram_nget("wlan%d_wds%d_ipaddr", i, k);
                const char *mask = nvram_nget("wlan%d_wds%d_netmask", i, k);
                if (valid_ipv4(addr) && valid_ipv4_mask(mask))
                    ifconfig(wif, IFUP, addr, mask);
                else
                    vx_loginfo("wireless", "wlan%d_wds%d_ipaddr: \"%s\" is no address", i, k, loggable(addr).c_str());
            } else if (mode == 2 && nvram_ngeti("wlan%d_br1_enable", i) == 1) {
                ifconfig(wif, IFUP, nullptr, nullptr);
                br_add_interface("br1", wif);
            } else if (mode == 3) {
                char br[32];
                ifconfig(wif, IFUP, nullptr, nullptr);
                br_add_interface(getBridge(wif, br, sizeof br), wif);
            }
        }
    }
    std::string hw = get_hwaddr("wlan0");
    // Without a wlan0 address the stored wl0_hwaddr is left as it was.
    if (!hw.empty()) nvram_set("wl0_hwaddr", hw.c_str());
    set_lan_hwaddr(nvram_safe_get("lan_ifname"));
    for (int p = 0; p < 3; ++p) writevaproc("1", "/sys/kernel/debug/ieee80211/phy%d/ath11k/ext_rx_stats", p);
}

// Finds the radio whose station interface carries the WAN and can be left running through a reset.
// Any doubt gives -1, the same value the keeping functions take for no radio, so the result can be
// handed to them directly.
int station_wan_radio(void) {
    if (nvram_match("wan_proto", "disabled")) return -1;
    const char *sta = getSTA();
    int i = -1;
    char tail = 0;
    // Accepts a main interface only. "wlan0" converts one item and passes; "wlan0.1" also fills
    // tail, converts two and is refused, as is an empty name.
    if (std::sscanf(sta, "wlan%d%c", &i, &tail) != 1 || i < 0) return -1;
    if (!nvram_nmatch("sta", "wlan%d_mode", i) || !is_mac80211(sta) || !ifexists(sta)) return -1;
    pid_t pid = pid_from_file(strprintf("/var/run/%s_wpa_supplicant.pid", sta));
    auto cmd = pid > 0 ? read_file(strprintf("/proc/%d/cmdline", (int)pid).c_str()) : std::nullopt;
    // The arguments in cmdline are separated by null bytes, so going through c_str() cuts the text
    // after the program name. Comparing its last path component proves that the pid still belongs
    // to a supplicant and was not reused by another process after the file was written.
    std::string argv0 = cmd ? std::string(cmd->c_str()) : "";
    if (argv0.empty() || argv0.substr(argv0.rfind('/') + 1) != "wpa_supplicant") return -1;
    // A mesh or station beside it runs a supplicant of its own without a
    // pid file: such a radio is made anew.
    char v[80];
    foreach_word(v, nvram_nget("wlan%d_vifs", i), next) {
        const char *m = nvram_nget("%s_mode", v);
        if (!std::strcmp(m, "mesh") || !std::strcmp(m, "sta")) return -1;
    }
    return i;
}

// ---- Services -------------------------------------------------------------------

void start_configurewifi(void) { configure_wifi(); }
void start_deconfigurewifi(void) { deconfigure_wifi(); }
void start_hostapdwan(void) {}
void start_wlconf(void) {}
void stop_wlconf(void) {}

// The suffix of these services becomes the radio index, and the ones without a suffix pass -1. The
// stop functions do nothing: undoing a radio_off is the task of start_radio_on.
void start_radio_off(void) { radio_off(-1); }
void stop_radio_off(void) {}
void start_radio_off_0(void) { radio_off(0); }
void stop_radio_off_0(void) {}
void start_radio_off_1(void) { radio_off(1); }
void stop_radio_off_1(void) {}
void start_radio_off_2(void) { radio_off(2); }
void stop_radio_off_2(void) {}
void start_radio_on(void) { radio_on(-1); }
void stop_radio_on(void) {}
void start_radio_on_0(void) { radio_on(0); }
void stop_radio_on_0(void) {}
void start_radio_on_1(void) { radio_on(1); }
void stop_radio_on_1(void) {}
void start_radio_on_2(void) { radio_on(2); }
void stop_radio_on_2(void) {}

void stop_radio_timer(void) { stop_daemon("radio_timer", "daemon"); }

// Needs at least one radio with its timer enabled and at least one whose network mode is not
// disabled. The two are tested separately, so they need not be the same radio.
void start_radio_timer(void) {
    if (nvram_matchi("radio0_timer_enable", 0) && nvram_matchi("radio1_timer_enable", 0) &&
        nvram_matchi("radio2_timer_enable", 0))
        return;
    if (nvram_match("wlan0_net_mode", "disabled") && nvram_match("wlan1_net_mode", "disabled") &&
        nvram_match("wlan2_net_mode", "disabled"))
        return;
    // One timer at a time.
    stop_radio_timer();
    const char *argv[] = {"radio_timer", nullptr};
    _log_evalpid(argv, EVAL_INHERIT, 0, nullptr);
}

void stop_wland(void) { stop_daemon("wland", "daemon"); }

// Stops a running instance first, so repeated starts do not pile up daemons.
void start_wland(void) {
    stop_wland();
    const char *argv[] = {"wland", nullptr};
    _log_evalpid(argv, EVAL_INHERIT, 0, nullptr);
}

// Sends maccmd 3 in every case, then for deny or allow the matching maccmd and each address of the
// list through addmac. With any other macmode nothing follows the first command.
void setup_legacy_macfilter(const char *v) {
    eval_va("iwpriv", v, "maccmd", "3", nullptr);
    const char *mode = nvram_nget("%s_macmode", v);
    bool deny = !std::strcmp(mode, "deny"), allow = !std::strcmp(mode, "allow");
    if (!deny && !allow) return;
    eval_va("iwpriv", v, "maccmd", deny ? "2" : "1", nullptr);
    char mac[32];
    for (const char *c = foreach_first(nvram_nget("%s_maclist", v), mac, ' ', sizeof mac); c;
         c = foreach_last(c, mac, ' ', sizeof mac))
        eval_va("iwpriv", v, "addmac", mac, nullptr);
}

// Brings up the virtual interfaces listed for each radio, as bridge ports or with an address of
// their own. An unset mode counts as ap and an unset bridged flag as 1, so an interface without
// settings ends up in a bridge.
void start_vifs(void) {
    int n = getdevicecount();
    for (int i = 0; i < n; ++i) {
        char v[80];
        for (const char *c = foreach_first(nvram_nget("wlan%d_vifs", i), v, ' ', sizeof v); c;
             c = foreach_last(c, v, ' ', sizeof v)) {
            if (!valid_ifname(v)) continue;
            setup_legacy_macfilter(v);
            // Stations are left out here, but only after their MAC filter commands have been
            // issued.
            if (!std::strcmp(nvram_default_get(strprintf("%s_mode", v).c_str(), "ap"), "sta")) continue;
            if (nvram_default_matchi(strprintf("%s_bridged", v).c_str(), 1, 1)) {
                char br[32];
                // A bridge port carries no address itself, so any old one is cleared as the
                // interface comes up.
                ifconfig(v, IFUP, "0.0.0.0", nullptr);
                br_add_interface(getBridge(v, br, sizeof br), v);
            } else {
                // MTU and queue length are set before the interface comes up with its own address.
                set_mtu(v, std::atoi(getMTU(v).c_str()));
                set_txqueuelen(v, std::atoi(getTXQ(v).c_str()));
                ifconfig(v, IFUP, nvram_nget("%s_ipaddr", v), nvram_nget("%s_netmask", v));
            }
        }
    }
}

// Only brings the interfaces down. They stay in existence and nothing here takes them out of their
// bridges; listed names without an interface are skipped.
void stop_vifs(void) {
    int n = getdevicecount();
    for (int i = 0; i < n; ++i) {
        char v[80];
        for (const char *c = foreach_first(nvram_nget("wlan%d_vifs", i), v, ' ', sizeof v); c;
             c = foreach_last(c, v, ' ', sizeof v))
            if (valid_ifname(v) && ifexists(v)) ifconfig(v, 0, nullptr, nullptr);
    }
}
