// The wireless capability layer: radios, their phys and what they can do, as
// the kernel's nl80211 stack reports them (sysfs and `iw phy ... info`).

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wireless/sta.h"
#include "wireless/wifi_internal.h"

namespace {

// Directory order is arbitrary, so the numbers are sorted as integers and phy10 comes after phy2.
// An entry without a readable index file is left out, and a missing directory gives an empty list,
// which means no radios.
std::vector<int> phy_numbers() {
    std::vector<int> out;
    if (DIR *d = opendir("/sys/class/ieee80211")) {
        while (dirent *e = readdir(d)) {
            if (std::strncmp(e->d_name, "phy", 3) != 0) continue;
            auto idx = read_file(strprintf("/sys/class/ieee80211/%s/index", e->d_name).c_str());
            if (idx) out.push_back(std::atoi(idx->c_str()));
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Parsed capabilities keyed by phy number, not by radio number. caps_of fills an entry on first
// use and invalidate_channelcache drops them all.
std::map<int, radio_caps> g_caps;

}  // namespace

// Lists sysfs again on every call. A radio of -1 gives -1, so the result of radio_index_of can be
// passed in unchecked.
int get_ath9k_phy_idx(int radio) {
    auto phys = phy_numbers();
    if (radio < 0 || radio >= (int)phys.size()) return -1;
    return phys[radio];
}

// "wlan12" gives 12 and "wlan0.2" gives 0, while "wlan", "wlan1x" and null give -1. Text after the
// dot is not examined.
int radio_index_of(const char *ifname) {
    if (!ifname || std::strncmp(ifname, "wlan", 4) != 0) return -1;
    const char *p = ifname + 4;
    if (*p < '0' || *p > '9') return -1;
    int i = 0;
    while (*p >= '0' && *p <= '9') i = i * 10 + (*p++ - '0');
    return (*p == 0 || *p == '.') ? i : -1;
}

bool is_mac80211(const char *ifname) {
    int i = radio_index_of(ifname);
    return i >= 0 && get_ath9k_phy_idx(i) >= 0;
}

// The match is exact and case-sensitive. The returned pointer is to static text, so it stays valid
// and must not be freed.
const char *getIsoName(const char *country) {
    struct entry {
        const char *name, *iso;
    };
    static const entry table[] = {
        {"UNITED_STATES", "US"}, {"GERMANY", "DE"}, {"UNITED_KINGDOM", "GB"}, {"FRANCE", "FR"},
        {"NETHERLANDS", "NL"},   {"AUSTRIA", "AT"}, {"SWITZERLAND", "CH"},    {"ITALY", "IT"},
        {"SPAIN", "ES"},         {"POLAND", "PL"},  {"SWEDEN", "SE"},         {"NORWAY", "NO"},
        {"DENMARK", "DK"},       {"FINLAND", "FI"}, {"BELGIUM", "BE"},        {"CANADA", "CA"},
        {"JAPAN", "JP"},         {"CHINA", "CN"},   {"AUSTRALIA", "AU"},      {"BRAZIL", "BR"},
        {"RUSSIA", "RU"},        {"INDIA", "IN"},   {"KOREA_REPUBLIC", "KR"}, {"NEW_ZEALAND", "NZ"},
    };
    if (!country) return nullptr;
    for (const auto &e : table)
        if (!std::strcmp(e.name, country)) return e.iso;
    return nullptr;
}

// References handed out by caps_of dangle after this call, so fetch them again.
void invalidate_channelcache(void) { g_caps.clear(); }

// Regulatory rules are applied by the kernel per domain; nothing per radio here.
void adjust_regulatory(int) {}

radio_caps parse_phy_info(const std::string &text) {
    radio_caps c;
    // The band number from a "Band N:" line stays in force for the lines below it, until the next
    // such line.
    int band = 0;
    for (std::string_view line : split_words(text, '\n')) {
        size_t lead = line.find_first_not_of(" \t");
        // sscanf needs a terminated string, which a view does not promise, hence the copy. A blank
        // line becomes an empty string, for which t[0] is still valid to read.
        std::string t(lead == std::string_view::npos ? std::string_view() : line.substr(lead));
        unsigned v;
        if (std::sscanf(t.c_str(), "Band %u:", &v) == 1) band = (int)v;
        if (band == 1) c.g2 = true;
        if (band == 2) c.g5 = true;
        // Bands are merged by OR: 0x11ef on one and 0x1862 on the other give 0x19ef. A bit set
        // here may therefore belong to just one band. The VHT line does not match, as the format
        // is anchored at the start of the text.
        if (std::sscanf(t.c_str(), "Capabilities: 0x%x", &v) == 1) c.ht_capa |= v;
        if (std::sscanf(t.c_str(), "VHT Capabilities (0x%x)", &v) == 1) c.vht_capa |= v, c.ac = true;
        if (t.rfind("HE Iftypes", 0) == 0) c.ax = true;
        if (t.find("Static SM Power Save") != std::string::npos) c.static_smps = true;
        if (t.find("Dynamic SM Power Save") != std::string::npos) c.dynamic_smps = true;
        // The masks are read as hex, so "TX 0x3 RX 0x3" stores 3 in both. A line that does not
        // match leaves the fields alone.
        std::sscanf(t.c_str(), "Available Antennas: TX %x RX %x", &c.tx_antenna, &c.rx_antenna);
        if (t.find("supports AP-side u-APSD") != std::string::npos) c.uapsd = true;
        if (t.find("AIRTIME_FAIRNESS") != std::string::npos) c.airtime = true;
        double mhz;
        // "* 5180 MHz [36] (23.0 dBm)" adds 5180, and a channel marked disabled is skipped. sscanf
        // already returns 1 once the number is read, even for "* 54.0 Mbps", so the search for
        // "MHz [" is what keeps bitrate lines out.
        if (t[0] == '*' && std::sscanf(t.c_str(), "* %lf MHz", &mhz) == 1 && t.find("disabled") == std::string::npos &&
            t.find("MHz [") != std::string::npos)
            c.freqs.push_back((int)mhz);
    }
    return c;
}

// Runs iw once per phy and keeps the result, whatever was printed, until the cache is cleared. A
// name without a phy gets a shared record with everything off, so callers need no null check.
const radio_caps &caps_of(const char *ifname) {
    static const radio_caps none;
    int p = get_ath9k_phy_idx(radio_index_of(ifname));
    if (p < 0) return none;
    auto it = g_caps.find(p);
    if (it != g_caps.end()) return it->second;
    radio_caps c = parse_phy_info(program_output({"iw", "phy", strprintf("phy%d", p), "info"}));
    auto drv = read_file(strprintf("/sys/class/ieee80211/phy%d/device/uevent", p).c_str());
    c.ath9k = drv && drv->find("DRIVER=ath9k") != std::string::npos;
    return g_caps[p] = c;
}

// Either output pointer may be null. *index is written for widths of 80 and up on the 5 GHz path
// and otherwise keeps its old value, so the caller must initialise it.
const char *channeloffset_for(int freq, int width, int *sideband, int *index) {
    int ch = ieee80211_mhz2ieee(freq);
    if (freq < 4000) {
        // 2.4 GHz: a secondary channel above for channels 1..7, below after.
        bool up = ch <= 7;
        if (sideband) *sideband = up ? 1 : -1;
        return up ? "HT40+" : "HT40-";
    }
    // The second modulo keeps the result non-negative for channels below 36. Integer division
    // absorbs the shifted numbering of the upper channels: 149 gives 113 % 16 = 1, position 0, and
    // 153 gives 5 / 4 = 1.
    int pos80 = ((ch - 36) % 16 + 16) % 16 / 4;  // position in its 80 MHz block
    int pos40 = pos80 % 2;
    if (width >= 80) {
        // Channel plus sideband times index is the centre of the block: 36 + 6, 40 + 2, 44 - 2 and
        // 48 - 6 all give 42.
        static const int s[] = {1, 1, -1, -1}, c[] = {6, 2, 2, 6};
        if (width == 160) {
            // The same over eight channels: 100 is position 0 and 128 is position 7, so 100 + 14
            // and 128 - 14 both give centre 114.
            int pos160 = ((ch - 36) % 32 + 32) % 32 / 4;
            static const int s16[] = {1, 1, 1, 1, -1, -1, -1, -1}, c16[] = {14, 10, 6, 2, 2, 6, 10, 14};
            if (sideband) *sideband = s16[pos160];
            if (index) *index = c16[pos160];
            return pos40 == 0 ? "HT40+" : "HT40-";
        }
        if (sideband) *sideband = s[pos80];
        if (index) *index = c[pos80];
        return pos40 == 0 ? "HT40+" : "HT40-";
    }
    if (sideband) *sideband = pos40 == 0 ? 1 : -1;
    return pos40 == 0 ? "HT40+" : "HT40-";
}

// The channel key holds a frequency in MHz. A value that is not a number reads as 0 and takes the
// 2.4 GHz branch, giving "HT40+". Width 40 needs no case of its own, since everything below 80 is
// handled alike.
const char *get_channeloffset(const char *ifname, int *sideband, int *index) {
    int w = 20;
    std::string bw = nvram_nget("%s_channelbw", ifname);
    if (bw == "80+80") w = 80;
    else if (bw == "160") w = 160;
    else if (bw == "80") w = 80;
    return channeloffset_for(std::atoi(nvram_nget("%s_channel", ifname)), w, sideband, index);
}

// Some words need both the caller's flag and the hardware bit; STBC and the A-MSDU size follow the
// hardware alone. Bits 0x19ef with sgi, wide and ldpc give
// [LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][MAX-AMSDU-7935][DSSS_CCK-40].
std::string mac80211_get_caps(const radio_caps &c, bool sgi, bool gf, bool wide, bool ldpc, int) {
    std::string o;
    unsigned h = c.ht_capa;
    if (ldpc && (h & 0x0001)) o += "[LDPC]";
    if (gf && (h & 0x0010)) o += "[GF]";
    if (sgi && (h & 0x0020)) o += "[SHORT-GI-20]";
    if (sgi && wide && (h & 0x0040)) o += "[SHORT-GI-40]";
    if (h & 0x0080) o += "[TX-STBC]";
    switch ((h >> 8) & 3) {
        case 1: o += "[RX-STBC1]"; break;
        case 2: o += "[RX-STBC12]"; break;
        case 3: o += "[RX-STBC123]"; break;
    }
    if (h & 0x0800) o += "[MAX-AMSDU-7935]";
    if (wide && (h & 0x1000)) o += "[DSSS_CCK-40]";
    return o;
}

std::string mac80211_get_vhtcaps(const radio_caps &c, bool sgi, bool w80, bool w160, bool w8080, bool subf, bool mubf) {
    return vhtcaps_text(c.vht_capa, sgi, w80, w160, w8080, subf, mubf);
}

// 2484 is tested first because channel 14 is off the 5 MHz grid. Numbers repeat between bands:
// 2412, 5955 and 58320 all give 1, so a channel number alone does not identify the band. Unknown
// frequencies give 0.
int ieee80211_mhz2ieee(int freq) {
    if (freq == 2484) return 14;
    if (freq >= 2407 && freq < 2484) return (freq - 2407) / 5;
    if (freq >= 4910 && freq <= 4980) return (freq - 4000) / 5;
    if (freq >= 5000 && freq < 5950) return (freq - 5000) / 5;
    if (freq > 5950 && freq <= 7115) return (freq - 5950) / 5;
    if (freq >= 58320 && freq <= 70200) return (freq - 56160) / 2160;
    return 0;
}

int wl_hwaddr(const char *ifname, unsigned char mac[6]) {
    std::string text = get_hwaddr(ifname);
    // For an interface that is gone, such as wlan1.2, the address of radio 1's phy is used
    // instead.
    if (text.empty() || !ether_atoe(text.c_str(), mac)) {
        int p = get_ath9k_phy_idx(radio_index_of(ifname));
        if (p < 0) return -1;
        auto addr = read_file(strprintf("/sys/class/ieee80211/phy%d/macaddress", p).c_str());
        if (!addr) return -1;
        std::string a = addr->substr(0, addr->find('\n'));
        if (!ether_atoe(a.c_str(), mac)) return -1;
    }
    return 0;
}

namespace {
// Every interface of a radio's phy, as sysfs lists them.
std::vector<std::string> phy_interfaces(int p) {
    std::vector<std::string> out;
    if (DIR *d = opendir(strprintf("/sys/class/ieee80211/phy%d/device/net", p).c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// A radio with a running hostapd is switched through its control socket
// (the BSSes go off the air and come back); one without, by its links.
int radio_switch(int radio, bool on) {
    int n = getdevicecount();
    int done = 0;
    for (int i = 0; i < n; ++i) {
        if (radio >= 0 && i != radio) continue;
        int p = get_ath9k_phy_idx(i);
        if (p < 0) continue;
        std::string main_if = strprintf("wlan%d", i);
        if (f_exists(strprintf("/var/run/hostapd/%s", main_if.c_str()).c_str())) {
            int st = -1;
            program_output({"hostapd_cli", "-p", "/var/run/hostapd", "-i", main_if, on ? "enable" : "disable"}, &st);
            // After a successful command the links are left to hostapd. If the command fails,
            // control falls through and the links are switched directly.
            if (st == 0) {
                ++done;
                continue;
            }
        }
        for (const auto &ifname : phy_interfaces(p)) {
            int flags = if_flags(ifname.c_str());
            if (flags < 0) continue;
            // Only the up bit changes; the other flags are written back as read.
            ifconfig(ifname.c_str(), on ? (flags | 0x1) : (flags & ~0x1), nullptr, nullptr);
            ++done;
        }
    }
    // The count mixes units: one per radio switched through hostapd, one per interface otherwise.
    // Zero means nothing was found to switch.
    return done;
}
}  // namespace

int radio_on(int radio) { return radio_switch(radio, true); }
int radio_off(int radio) { return radio_switch(radio, false); }
