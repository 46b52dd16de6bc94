#pragma once
// Routines shared by the wireless sources: the per-radio configuration, the
// hostapd file writer, and the small wireless capability layer behind them.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// ---- Capability layer (radios as the kernel's nl80211 stack shows them) --------
// Radio i is the i-th wireless device (/sys/class/ieee80211) in phy-number
// order, so the answer holds after every interface was deleted and when phy
// numbers have grown across driver reloads.
int get_ath9k_phy_idx(int radio);     // the phy number, or -1
bool is_mac80211(const char *ifname);  // wlan<i> of a radio that is a phy
int radio_index_of(const char *ifname);  // i of wlan<i> or wlan<i>.<n>, or -1
// Two-letter code for a country name of the store ("UNITED_STATES" -> "US"),
// or null when the name is unknown.
const char *getIsoName(const char *country);
void invalidate_channelcache(void);
void adjust_regulatory(int radio);
int radio_on(int radio);   // -1: every radio
int radio_off(int radio);  // -1: every radio

// What a radio can do, read once per invocation from `iw phy phy<p> info`.
struct radio_caps {
    bool ac = false, ax = false, g2 = false, g5 = false;
    bool static_smps = false, dynamic_smps = false;
    bool beacon_limit = false, qam256 = false, uapsd = false;
    bool ath9k = false, airtime = false;
    unsigned ht_capa = 0;   // the HT capability bits
    unsigned vht_capa = 0;  // the VHT capability bits (0: none)
    unsigned tx_antenna = 0, rx_antenna = 0;
    std::vector<int> freqs;  // usable channel frequencies (MHz)
};
const radio_caps &caps_of(const char *ifname);  // of the radio of wlan<i>[.<n>]
// Parses the text `iw phy X info` prints.
radio_caps parse_phy_info(const std::string &text);

// The 40 MHz word of the configured channel ("HT40+", "HT40-", "HT20") with
// the side band s and the centre offset index c (in 5 MHz steps).
const char *get_channeloffset(const char *ifname, int *sideband, int *index);
const char *channeloffset_for(int freq, int width, int *sideband, int *index);
std::string mac80211_get_caps(const radio_caps &caps, bool sgi, bool gf, bool wide, bool ldpc, int smps);
std::string mac80211_get_vhtcaps(const radio_caps &caps, bool sgi, bool w80, bool w160, bool w8080, bool subf,
                                 bool mubf);
int ieee80211_mhz2ieee(int freq);
// The interface's address (or its radio's when the interface is gone);
// negative on failure.
int wl_hwaddr(const char *ifname, unsigned char mac[6]);

// ---- Per-radio configuration -------------------------------------------------------
void configure_single(int radio);
void launch_hostapd(const char *conf, const char *ifname);
// A radio left running: its bridged access points that lost their bridge
// join it again.
void reattach_radio_ports(int radio);
void setRTS(const char *ifname);
const char *gethtmode(const char *ifname);
void format_wireless_hwaddr(const char *ifname, char *buf, std::size_t size);
// Station side and legacy radios, built with their own subsystems.
void write_supplicant_config(const char *ifname, int adhoc);
void configure_single_legacy(int radio);
// The legacy driver's routines (a parent device wifi<i> per radio).
void set_radio_proc(const char *dev, const char *setting, long value);  // /proc/sys/dev/<dev>/<setting>
void set_legacy_netmode(const char *main_if, const char *ifname);
void set_scanlist(const char *ifname);
void set_legacy_protection(const char *ifname);
void set_legacy_rates(const char *main_if, const char *ifname);
int handle_wdsap(const char *ifname);  // 1 when the interface is a member of a bond
void write_legacy_hostapd_config(const char *ifname);
void setup_legacy_macfilter(const char *ifname);
// Yes/no questions of the board: a client-only device, and an EMP card.
bool iscpe(void);
bool isEMP(const char *ifname);

// ---- The hostapd file ---------------------------------------------------------------
// Writes (primary) or extends /tmp/<M>_hostap.conf. True when the BSS was
// written; false when it was left out (with a log line naming the key).
bool write_hostapd_config(const char *main_if, int primary, int k);
// The same as text, for the caps given: the radio section (when primary)
// and the BSS section; nullopt when the BSS cannot be written as stored.
std::optional<std::string> hostapd_section(const char *main_if, int primary, int k, const radio_caps &caps);
std::string wpa_section(const char *bss, int primary, bool *ok);
void build_cipher_lists(const char *ifname, std::string &pairwise, std::string *group, bool flag);
int parse_hwaddr(const char *text, unsigned char mac[6]);
// The ssid line for a network name: as it is when it is plain text, else as
// hex (ssid2=); *ok false for a name that is empty or over 32 bytes.
std::string ssid_line(const std::string &ssid, bool *ok);

// ---- What Debian's hostapd lacks -------------------------------------------------
// The options of the firmware's hostapd that another build may refuse.
const std::vector<const char *> &hostapd_firmware_options(void);
// The options of that table the hostapd on PATH refuses (asked once).
std::vector<std::string> hostapd_unsupported_options(void);
// The file text without the lines of those options.
std::string hostapd_strip(const std::string &text, const std::vector<std::string> &unsupported);
// The file to start hostapd on: conf itself, or a stripped copy beside it.
std::string hostapd_runtime_conf(const char *conf);
