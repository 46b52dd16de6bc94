// The access points' hostapd file: the radio section, then one section per
// BSS with its security settings. The text is built from the store and the
// radio's capabilities; write_hostapd_config puts it into /tmp/<M>_hostap.conf.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/daemons.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/board.h"
#include "platform/shutils.h"
#include "wireless/wifi_internal.h"

namespace {

// False where the installed wpa_supplicant has no link to the radio's hostapd.
bool supplicant_steers_hostapd() {
    // A daemon without an entry, or with an entry that has no list of lacking options, counts as
    // having the link. The list ends at the first element whose option is null.
    const daemon_difference *d = find_daemon_difference("wpa_supplicant");
    for (const daemon_option *o = d && d->lacks ? d->lacks : nullptr; o && o->option; ++o)
        if (!std::strcmp(o->option, "-H")) return false;
    return true;
}

// Radio values of the last radio section written, for the BSS sections.
struct radio_values {
    // radio_section fills these and bss_section reads them when it writes VHT lines for a 2.4 GHz
    // primary BSS. Both run inside the same hostapd_section call, radio first, so the values
    // belong to the radio being written. The width is not kept here; bss_section asks width_of
    // again.
    int F = 0, F2 = 0, s = 0, c = 0;
    std::string vht;
} g_radio;

const char *of(const char *name, const char *suffix) { return nvram_nget("%s_%s", name, suffix); }
// The key is a temporary string, and the result is copied into a std::string, so a caller may keep
// it across further store calls. The plain pointers from of() are used at once or copied by the
// caller instead.
std::string def(const char *name, const char *suffix, const char *d) {
    return nvram_default_get(strprintf("%s_%s", name, suffix).c_str(), d);
}
bool is(const char *name, const char *suffix, const char *value) { return std::strcmp(of(name, suffix), value) == 0; }

bool one_of(const std::string &v, std::initializer_list<const char *> set) {
    for (const char *s : set)
        if (v == s) return true;
    return false;
}

// The modes of vht_mode and burst_mode are subsets of this list, so a mode that gets VHT lines
// also gets the HT ones. axg-only is HT and burst but not VHT. A new mode name has to be entered
// in each list it belongs to, and in the literal lists inside radio_section.
bool ht_mode(const std::string &m) {
    return one_of(m, {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "ax-only", "axg-only", "acn-mixed",
                      "xacn-mixed", "mixed"});
}
bool vht_mode(const std::string &m) { return one_of(m, {"mixed", "ac-only", "acn-mixed", "ax-only", "xacn-mixed"}); }
bool burst_mode(const std::string &m) {
    return one_of(m, {"ac-only", "mixed", "acn-mixed", "ax-only", "axg-only", "xacn-mixed"});
}

// Width codes: 5, 10, 20, 40, 80, 160, and 8080 for 80+80.
int width_of(const char *main_if) {
    // "80+80" must be compared as text first, because atoi stops at the plus sign and would give
    // 80. The 20/40 setting "2040" folds into 40 here, so radio_section reads channelbw again to
    // tell the two apart. An empty or unknown value ends up as 20.
    std::string bw = of(main_if, "channelbw");
    if (bw == "80+80") return 8080;
    int v = std::atoi(bw.c_str());
    switch (v) {
        case 160: return 160;
        case 80: return 80;
        case 2040: return 40;
        case 5: return 5;
        case 10: return 10;
        case 40: return 40;
        default: return 20;
    }
}

// The centre is counted from the primary channel F in MHz: s is the direction and c the number of
// 5 MHz steps. With F=5500, s=1, c=6 an 80 MHz block is centred on 5530; with c=14 a 160 MHz block
// is centred on 5570. For 40 MHz the distance is a fixed 10 MHz, so c plays no part. At 20 MHz and
// below no centre is written. The prefix ("vht" or "he") lets the same sums serve both option
// families.
std::string vht_oper(int W, int F, int F2, int c, int s, const char *prefix) {
    std::string o;
    if (W == 8080) {
        o += strprintf("%s_oper_chwidth=3\n", prefix);
        o += strprintf("%s_oper_centr_freq_seg0_idx_freq=%d\n", prefix, F + 5 * c * s);
        o += strprintf("%s_oper_centr_freq_seg1_idx_freq=%d\n", prefix, F2);
    } else if (W == 160) {
        o += strprintf("%s_oper_chwidth=2\n", prefix);
        o += strprintf("%s_oper_centr_freq_seg0_idx_freq=%d\n", prefix, F + 5 * c * s);
    } else if (W == 40) {
        o += strprintf("%s_oper_chwidth=0\n", prefix);
        o += strprintf("%s_oper_centr_freq_seg0_idx_freq=%d\n", prefix, F + 10 * s);
    } else if (W == 80) {
        o += strprintf("%s_oper_chwidth=1\n", prefix);
        o += strprintf("%s_oper_centr_freq_seg0_idx_freq=%d\n", prefix, F + 5 * c * s);
    } else {
        o += strprintf("%s_oper_chwidth=0\n", prefix);
    }
    return o;
}

// Shared by both bands. Only the 2.4 GHz caller asks for ieee80211ax=1 here, since the 5 GHz
// branch of radio_section has already written that line by the time it calls this.
std::string he_block(const char *M, bool g24) {
    std::string o;
    if (is(M, "mubf", "1")) o += "he_mu_beamformer=1\n";
    if (is(M, "subf", "1")) o += "he_su_beamformer=1\nhe_su_beamformee=1\n";
    if (g24) o += "ieee80211ax=1\n";
    o += "he_default_pe_duration=4\nhe_rts_threshold=1023\n";
    o += "he_mu_edca_qos_info_param_count=0\nhe_mu_edca_qos_info_q_ack=0\n"
         "he_mu_edca_qos_info_queue_request=0\nhe_mu_edca_qos_info_txop_request=0\n";
    o += "he_mu_edca_ac_be_aifsn=8\nhe_mu_edca_ac_be_aci=0\nhe_mu_edca_ac_be_ecwmin=9\nhe_mu_edca_ac_be_ecwmax=10\n"
         "he_mu_edca_ac_be_timer=255\n";
    o += "he_mu_edca_ac_bk_aifsn=15\nhe_mu_edca_ac_bk_aci=1\nhe_mu_edca_ac_bk_ecwmin=9\nhe_mu_edca_ac_bk_ecwmax=10\n"
         "he_mu_edca_ac_bk_timer=255\n";
    o += "he_mu_edca_ac_vi_ecwmin=5\nhe_mu_edca_ac_vi_ecwmax=7\nhe_mu_edca_ac_vi_aifsn=5\nhe_mu_edca_ac_vi_aci=2\n"
         "he_mu_edca_ac_vi_timer=255\n";
    o += "he_mu_edca_ac_vo_aifsn=5\nhe_mu_edca_ac_vo_aci=3\nhe_mu_edca_ac_vo_ecwmin=5\nhe_mu_edca_ac_vo_ecwmax=7\n"
         "he_mu_edca_ac_vo_timer=255\n";
    const char *color = of(M, "bss_color");
    // An unset colour becomes 128, while a stored 0, or text that atoi reads as 0, leaves the
    // he_bss_color line out altogether.
    int bss_color = *color ? std::atoi(color) : 128;
    if (bss_color > 0) o += strprintf("he_bss_color=%d\n", bss_color);
    o += strprintf("he_bss_color_partial=%d\n", is(M, "bss_color_partial", "1") ? 1 : 0);
    o += strprintf("he_twt_required=%d\n", is(M, "twt_required", "1") ? 1 : 0);
    return o;
}

const char *country_code(void) {
    // The regulatory domain is read from wlan0 whatever radio is being written, so the radios
    // share one country. A name without an ISO code falls back to DE.
    const char *iso = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
    return iso ? iso : "DE";
}

// Builds the part of the file that precedes interface=. It returns nullopt when the stored channel
// cannot be used, and the radio then stays down. The order inside matters: the channel is settled
// first, then offset and centre values, then the capability lines that depend on them. On the way
// it leaves F, F2, c, s and the VHT capability text in g_radio.
std::optional<std::string> radio_section(const char *M, bool repeater, const radio_caps &caps) {
    std::string o;
    o += "driver=nl80211\nctrl_interface=/var/run/hostapd\n";
    o += "wmm_ac_bk_cwmin=4\nwmm_ac_bk_cwmax=10\nwmm_ac_bk_aifs=7\nwmm_ac_bk_txop_limit=0\nwmm_ac_bk_acm=0\n"
         "wmm_ac_be_aifs=3\nwmm_ac_be_cwmin=4\nwmm_ac_be_cwmax=10\nwmm_ac_be_acm=0\n"
         "wmm_ac_vi_aifs=2\nwmm_ac_vi_cwmin=3\nwmm_ac_vi_cwmax=4\nwmm_ac_vi_txop_limit=94\nwmm_ac_vi_acm=0\n"
         "wmm_ac_vo_aifs=2\nwmm_ac_vo_cwmin=2\nwmm_ac_vo_cwmax=3\nwmm_ac_vo_txop_limit=47\nwmm_ac_vo_acm=0\n";
    o += "tx_queue_data3_aifs=7\ntx_queue_data3_cwmin=15\ntx_queue_data3_cwmax=1023\ntx_queue_data3_burst=0\n"
         "tx_queue_data2_aifs=3\ntx_queue_data2_cwmin=15\ntx_queue_data2_cwmax=63\n"
         "tx_queue_data1_aifs=1\ntx_queue_data1_cwmin=7\ntx_queue_data1_cwmax=15\ntx_queue_data1_burst=3.0\n"
         "tx_queue_data0_aifs=1\ntx_queue_data0_cwmin=3\ntx_queue_data0_cwmax=7\ntx_queue_data0_burst=1.5\n";
    o += strprintf("country_code=%s\n", country_code());

    std::string mode = of(M, "net_mode");
    if (burst_mode(mode))
        o += "tx_queue_data2_burst=2.0\nwmm_ac_be_txop_limit=0\n";
    else
        o += "tx_queue_data2_burst=0\nwmm_ac_be_txop_limit=64\n";

    int W = width_of(M);
    int s = 0, c = 6, F2 = 0, F = 0;
    const char *word = "HT20";
    bool wep = is(M, "akm", "wep");
    // Modes without VHT or HE switch the feature off explicitly when the radio has it. axg-only is
    // spared the second line, as its HE settings come later from he_block.
    if (caps.ac && !vht_mode(mode)) o += "ieee80211ac=0\n";
    if (caps.ax && !one_of(mode, {"xacn-mixed", "ax-only", "axg-only", "mixed"})) o += "ieee80211ax=0\n";
    const char *chan = of(M, "channel");
    char *chan_end = nullptr;
    // The range is tested on the long before it is narrowed to int, so an overflowing number is
    // refused as well. An empty channel passes and gives 0, which means automatic choice further
    // down. "5180" passes and "5180x" is refused. A channel number such as "36" passes here and is
    // caught by the comparison with the radio's frequency list below, if the radio has one.
    long freq_l = std::strtol(chan, &chan_end, 10);
    if (*chan && (*chan_end || freq_l < 0 || freq_l > 100000)) {
        vx_loginfo("hostapd", "%s_channel: \"%s\" is no frequency in MHz; radio left down", M, loggable(chan).c_str());
        return std::nullopt;
    }
    int freq = (int)freq_l;
    // A repeater's access point takes a placeholder channel and follows its
    // station through the supplicant's link to hostapd; where the installed
    // supplicant has no such link (the daemon table), a stored channel is
    // used instead, the station's own.
    if (repeater && freq && !supplicant_steers_hostapd()) repeater = false;
    // The check is skipped for a repeater, whose stored channel gives way to a placeholder, for
    // the automatic 0, and for a radio that reports no frequencies at all. It has to come after
    // the line that may clear the repeater flag, because from there on the stored channel is
    // really used.
    if (!repeater && freq && !caps.freqs.empty() &&
        std::find(caps.freqs.begin(), caps.freqs.end(), freq) == caps.freqs.end()) {
        vx_loginfo("hostapd", "%s_channel: %d MHz is not a usable channel of this radio; radio left down", M, freq);
        return std::nullopt;
    }
    // WEP is not allowed together with HT, so a WEP radio gets no ieee80211n line and keeps the
    // word HT20 unless a placeholder channel below replaces it.
    if (ht_mode(mode) && !wep) {
        if (!one_of(mode, {"ng-only", "mixed", "na-only"})) o += "require_ht=1\n";
        o += "ieee80211n=1\n";
        // Only the stored "2040" lets hostapd change between 20 and 40 MHz at run time. A fixed
        // width sets noscan, which keeps hostapd from dropping to 20 MHz because of neighbouring
        // networks.
        if (std::atoi(of(M, "channelbw")) == 2040)
            o += "dynamic_ht40=1\n";
        else
            o += "noscan=1\ndynamic_ht40=0\n";
        if (W == 8080 || W == 160 || W == 80)
            word = channeloffset_for(freq, W, &s, &c);
        else if (W == 40) {
            // For 40 MHz only the direction s is wanted from the lookup. The step count goes to a
            // scratch variable so that c keeps its starting value of 6.
            int unused = c;
            word = channeloffset_for(freq, W, &s, &unused);
        } else
            word = "HT20";
    }
    // 5 GHz wins where the radio can do both bands; 0 means it reports neither.
    auto band_default = [&caps] { return caps.g5 ? 5500 : caps.g2 ? 2437 : 0; };
    if (repeater) {
        if (W == 8080 || W == 80) {
            // The placeholder has to be a consistent set: primary 5500 with six steps upward gives
            // centre 5530, and 5775 is the centre of the second 80 MHz half. For 160 MHz, fourteen
            // steps give 5570. Changing F alone would leave a centre that does not match the
            // primary channel.
            s = 1, c = 6, F2 = 5775, word = "HT40+", F = 5500;
        } else if (W == 160) {
            s = 1, c = 14, word = "HT40+", F = 5500;
        } else if (W == 40) {
            word = "HT40+", F = band_default();
        } else {
            word = "HT20", F = band_default();
        }
    } else {
        F = freq;
        F2 = std::atoi(of(M, "channel2"));
        if (F == 0) {
            // No survey of our own: the placeholder channels, as when the
            // automatic choice finds nothing.
            std::fprintf(stderr, "call mac80211autochannel for interface: %s\n", M);
            F = caps.g2 ? 2437 : 0;
            // A radio with 5 GHz overrides the 2437 set just above. The width then decides offset
            // and steps with the same values as for a repeater.
            if (caps.g5) {
                F = 5500;
                if (W == 8080 || W == 80)
                    s = 1, c = 6, F2 = 5775, word = "HT40+";
                else if (W == 160)
                    s = 1, c = 14, word = "HT40+";
                else if (W == 40)
                    s = 1, word = "HT40+";
                else
                    word = "HT20";
            }
        }
    }
    // LDPC is forced on for the VHT modes and axg-only, whatever is stored. In other modes the
    // stored key decides, with 1 as its default.
    bool ldpc = vht_mode(mode) || mode == "axg-only" || nvram_default_matchi(strprintf("%s_ldpc", M).c_str(), 1, 1);
    int smps = std::atoi(of(M, "smps"));
    bool sgi = nvram_default_matchi(strprintf("%s_shortgi", M).c_str(), 1, 1);
    std::string capstext = mac80211_get_caps(caps, sgi, nvram_default_matchi(strprintf("%s_gf", M).c_str(), 1, 0),
                                             W > 20, ldpc, smps);
    // Power save is advertised only where the radio reports that kind. A stored 1 or 2 on a radio
    // without it adds nothing to ht_capab.
    const char *smps_word = smps == 1 && caps.static_smps ? "[SMPS-STATIC]"
                            : smps == 2 && caps.dynamic_smps ? "[SMPS-DYNAMIC]"
                                                             : "";
    if (word && *word)
        o += strprintf("ht_capab=[%s]%s%s\n", word, capstext.c_str(), smps_word);
    else if (*smps_word)
        o += strprintf("ht_capab=%s%s\n", capstext.c_str(), smps_word);
    // Stored before the band test below, because a 2.4 GHz radio skips that block and yet
    // bss_section may still need these values for its own VHT lines.
    g_radio.F = F, g_radio.F2 = F2, g_radio.c = c, g_radio.s = s;
    g_radio.vht = mac80211_get_vhtcaps(caps, sgi, W == 80 || W == 160 || W == 8080, W == 160, W == 8080,
                                       is(M, "subf", "1"), is(M, "mubf", "1"));
    // 4000 MHz is the dividing line between the bands, here and for hw_mode below. VHT lines need
    // a 5 GHz channel, an AC radio, a VHT mode and a non-empty capability text; if one is missing,
    // the whole block is left out.
    if (caps.ac && F >= 4000 && caps.g5 && vht_mode(mode) && !g_radio.vht.empty()) {
        o += "vht_capab=" + g_radio.vht + "\n";
        if (mode == "ac-only")
            o += "ieee80211ac=1\nrequire_vht=1\nieee80211d=1\nieee80211h=1\n";
        else if (mode == "acn-mixed")
            o += "ieee80211ac=1\nrequire_ht=1\nieee80211d=1\nieee80211h=1\n";
        else if ((mode == "xacn-mixed" || mode == "ax-only") && caps.ax) {
            o += "ieee80211ax=1\nieee80211ac=1\nrequire_ht=1\nieee80211d=1\nieee80211h=1\n";
            if (mode == "ax-only") o += "require_vht=1\nrequire_he=1\n";
        } else if (mode == "mixed") {
            if (caps.ax) o += "ieee80211ax=1\n";
            o += "ieee80211ac=1\nieee80211d=1\nieee80211h=1\n";
        }
        // "mixed" takes HE as an extra where the radio has it. The operating width and centre are
        // then written twice from the same values, once per prefix, so the VHT and HE views of the
        // channel agree.
        bool he = caps.ax && one_of(mode, {"mixed", "xacn-mixed", "ax-only"});
        if (he) o += he_block(M, false);
        o += "no_country_ie=1\n";
        o += vht_oper(W, F, F2, c, s, "vht");
        if (he) o += vht_oper(W, F, F2, c, s, "he");
    }
    nvram_default_get(strprintf("%s_cell_density", M).c_str(), "0");
    nvram_default_get(strprintf("%s_legacy", M).c_str(), "1");
    int d = std::atoi(of(M, "cell_density"));
    int l = std::atoi(of(M, "legacy"));
    // Rates are in units of 100 kbit/s, so 60 is 6 Mbit/s and 540 is 54. A higher cell density
    // drops the slow rates: 1 starts at 6, 2 at 12 and 3 at 24 Mbit/s. A density of 0 writes no
    // rate lines here and leaves the choice to hostapd.
    if (F >= 4000) {
        o += "hw_mode=a\n";
        if (d == 1) o += "supported_rates=60 90 120 180 240 360 480 540\nbasic_rates=60 120 240\n";
        if (d == 2) o += "supported_rates=120 180 240 360 480 540\nbasic_rates=120 240\n";
        if (d == 3) o += "supported_rates=240 360 480 540\nbasic_rates=240\n";
    } else if (mode == "b-only") {
        o += "hw_mode=b\n";
        if (d == 1) o += "supported_rates=55 110\nbasic_rates=55 110\n";
        if (d > 2) o += "supported_rates=110\nbasic_rates=110\n";
    } else {
        if ((mode == "mixed" || mode == "axg-only") && caps.ax) {
            if (mode == "axg-only") o += "require_he=1\n";
            o += he_block(M, true);
        }
        o += "hw_mode=g\n";
        // A density of 0 or 1 falls to the last branch. A non-zero legacy value keeps 802.11b
        // rates in the list: with density 2 that is 11 Mbit/s, which also becomes the only basic
        // rate, while without it the list starts at 12. From density 3 on, legacy makes no
        // difference.
        if (d > 2 || d < 0)
            o += "supported_rates=240 360 480 540\nbasic_rates=240\n";
        else if (d == 2)
            o += l ? "supported_rates=110 120 180 240 360 480 540\nbasic_rates=110\n"
                   : "supported_rates=120 180 240 360 480 540\nbasic_rates=120 240\n";
        else
            o += l ? "supported_rates=10 20 55 60 90 110 120 180 240 360 480 540\nbasic_rates=55 110\n"
                   : "supported_rates=60 90 120 180 240 360 480 540\nbasic_rates=60 120 240\n";
    }
    o += strprintf("channel=%d\nfrequency=%d\n", ieee80211_mhz2ieee(F), F);
    const char *bcn_text = nvram_default_get(strprintf("%s_bcn", M).c_str(), "100");
    char *end = nullptr;
    long b = std::strtol(bcn_text, &end, 10);
    // The three text tests catch an empty value, one with no leading number, and trailing
    // characters such as "100ms". The value is replaced rather than the radio refused, since a
    // wrong beacon interval has a workable default and a wrong channel has none.
    if (end == bcn_text || *end || b < 15 || b > 65535) {
        // hostapd refuses the whole file for an interval outside 15..65535.
        vx_loginfo("hostapd", "%s_bcn: beacon interval \"%s\" is not 15..65535, using 100", M,
                   loggable(bcn_text).c_str());
        b = 100;
    }
    // A radio with this limit needs at least 100 once it carries virtual interfaces: a stored 50
    // becomes 100, a stored 200 stays.
    if (*of(M, "vifs") && caps.beacon_limit && b <= 99) b = 100;
    o += strprintf("beacon_int=%ld\n\n", b);
    return o;
}

// Accepts 0x20 to 0x7e, blanks included. An empty string passes too, so the callers test emptiness
// or length themselves before they rely on this.
bool printable_ascii(const std::string &v) {
    for (unsigned char ch : v)
        if (ch < 0x20 || ch > 0x7e) return false;
    return true;
}

// A value that goes onto a line of its own as it is: one line, no NUL.
bool line_safe(const std::string &v) { return is_single_line(v) && v.find('\0') == std::string::npos; }

// "option=<B_suffix>\n"; "" (with a log line naming the key) for a value
// that would break its line: that setting is left to hostapd's default.
std::string setting_line(const char *B, const char *suffix, const char *option, const std::string &v) {
    if (line_safe(v)) return strprintf("%s=%s\n", option, v.c_str());
    vx_loginfo("hostapd", "%s_%s: the value holds a line break; %s left out", B, suffix, option);
    return "";
}

std::string logger_lines(const char *B) {
    std::string o = "logger_syslog=-1\n";
    const char *dbg = nvram_nget("%s_wpa_debug", B);
    // An unset key gives level 2, and a stored value other than 1, 2 or 3 writes no syslog level
    // at all. In hostapd a lower level logs more, so "3" maps to 0, the most talkative.
    if (!nvram_exists(strprintf("%s_wpa_debug", B).c_str()))
        o += "logger_syslog_level=2\n";
    else if (!std::strcmp(dbg, "1"))
        o += "logger_syslog_level=1\n";
    else if (!std::strcmp(dbg, "2"))
        o += "logger_syslog_level=2\n";
    else if (!std::strcmp(dbg, "3"))
        o += "logger_syslog_level=0\n";
    o += "logger_stdout=-1\nlogger_stdout_level=2\n";
    return o;
}

std::string bridge_line(const char *B) {
    char br[32];
    // The name may point into the local buffer br, so it must not leave this function as a
    // pointer; strprintf copies it into the returned string.
    const char *name = getBridge(B, br, sizeof br);
    if (*name && !valid_config_ifname(name)) {
        vx_loginfo("hostapd", "%s: the bridge \"%s\" (bridgesif, lan_ifname) is no interface name; bridge line left out", B,
                   loggable(name).c_str());
        return "";
    }
    return strprintf("bridge=%s\n", name);
}

// The 802.1X lines; false (with a log line) when a value cannot be written.
bool dot1x_lines(const char *B, std::string &o) {
    // Lines are appended to o as they are made, so o holds a half-written block when this returns
    // false. Both callers then discard their whole section.
    o += "ieee8021x=1\n";
    std::string local = def(B, "local_ip", "0.0.0.0");
    if (local != "0.0.0.0") {
        if (!valid_ipv4(local.c_str())) {
            vx_loginfo("hostapd", "%s_local_ip: \"%s\" is no address; BSS %s left down", B, loggable(local).c_str(), B);
            return false;
        }
        o += "radius_client_addr=" + local + "\nown_ip_addr=" + local + "\n";
    } else {
        // The LAN address is used unless the WAN is enabled and already has an address, which then
        // takes its place.
        std::string own = nvram_safe_get("lan_ipaddr");
        if (!nvram_match("wan_proto", "disabled") && *get_wan_ipaddr()) own = get_wan_ipaddr();
        o += "own_ip_addr=" + own + "\n";
    }
    o += "eap_server=0\nauth_algs=1\n";
    o += "radius_retry_primary_interval=" + def(B, "radius_retry", "600") + "\n";
    // key is the prefix in the store, line the prefix of the hostapd option. They differ so that
    // "radius" and "radius2" can both be written as auth_server_*. hostapd takes a repeated
    // auth_server_addr as a further server and applies the port and secret that follow to it, so
    // the three lines must stay together in this order. A line break fails the BSS here, since a
    // server without its address or secret would be of no use.
    auto server_lines = [&](const char *key, const char *line) -> bool {
        std::string addr = of(B, strprintf("%s_ipaddr", key).c_str());
        std::string port = of(B, strprintf("%s_port", key).c_str());
        std::string secret = of(B, strprintf("%s_key", key).c_str());
        if (!line_safe(addr) || !line_safe(port) || !line_safe(secret)) {
            vx_loginfo("hostapd", "%s_%s_*: a value holds a line break; BSS %s left down", B, key, B);
            return false;
        }
        o += strprintf("%s_server_addr=%s\n%s_server_port=%s\n%s_server_shared_secret=%s\n", line, addr.c_str(),
                       line, port.c_str(), line, secret.c_str());
        return true;
    };
    if (!server_lines("radius", "auth")) return false;
    std::string r2 = def(B, "radius2_ipaddr", "0.0.0.0");
    if (!r2.empty() && r2 != "0.0.0.0" && *of(B, "radius2_port"))
        if (!server_lines("radius2", "auth")) return false;
    if (is(B, "acct", "1"))
        if (!server_lines("acct", "acct")) return false;
    return true;
}

bool has(const char *B, const char *word) { return nvhas(strprintf("%s_akm", B).c_str(), word); }

// The security words we write, and what each adds.
struct akm_word {
    const char *word;
    const char *mgmt;  // key management name, or null (written the Part's way)
    int pmf;           // 0 none, 1 optional, 2 required
};
// bss_section refuses akm words that are neither in this table nor wep, radius or disabled. A word
// with a management name is written by the loop in wpa_section; one with a null name needs its own
// handling there, as psk, psk2, wpa and wpa2 have. A new word that uses a passphrase must also be
// added to needs_key.
constexpr akm_word k_akm_words[] = {
    {"psk", nullptr, 0},
    {"psk2", nullptr, 0},
    {"wpa", nullptr, 0},
    {"wpa2", nullptr, 0},
    {"psk3", "SAE", 2},
    {"psk2-sha256", "WPA-PSK-SHA256", 1},
    {"wpa2-sha256", "WPA-EAP-SHA256", 1},
    {"wpa2-sha384", "WPA-EAP-SUITE-B-192", 2},
    {"wpa3", "WPA-EAP-SHA256", 2},
    {"wpa3-128", "WPA-EAP-SUITE-B", 2},
    {"wpa3-192", "WPA-EAP-SUITE-B-192", 2},
    {"owe", "OWE", 2},
};

}  // namespace

// Returns 0 with mac filled, or -1 with mac untouched. Colons must stand at positions 2, 5, 8, 11
// and 14, and hexadecimal digits elsewhere.
int parse_hwaddr(const char *text, unsigned char mac[6]) {
    // Exactly "xx:xx:xx:xx:xx:xx": the scan alone would take blanks and line
    // breaks before each pair, and the text goes into the file as stored.
    if (!text || std::strlen(text) != 17) return -1;
    for (int i = 0; i < 17; ++i)
        if (i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return -1;
    unsigned v[6];
    if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return -1;
    for (int i = 0; i < 6; ++i) mac[i] = (unsigned char)v[i];
    return 0;
}

// A cipher is on when its own key is 1 or, for the two GCMP rows, when the matching wpa3 word is
// in the akm list. Both outputs are appended to, so words already in them stay. group may be null,
// and flag chooses between the group lists with and without TKIP.
void build_cipher_lists(const char *x, std::string &pairwise, std::string *group, bool flag) {
    struct row {
        const char *key, *akm, *pw, *g_set, *g_clear;
    };
    static const row rows[] = {
        {"ccmp", nullptr, "CCMP", "CCMP", "CCMP TKIP"},
        {"tkip", nullptr, "TKIP", "TKIP", "TKIP"},
        {"ccmp-256", nullptr, "CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP", "CCMP-256 GCMP-256 GCMP CCMP TKIP"},
        {"gcmp-256", "wpa3-192", "GCMP-256", "GCMP-256 GCMP CCMP", "GCMP-256 GCMP CCMP TKIP"},
        {"gcmp", "wpa3-128", "GCMP", "GCMP CCMP", "GCMP CCMP TKIP"},
    };
    std::string scratch;
    for (const row &r : rows) {
        bool on = is(x, r.key, "1") || (r.akm && has(x, r.akm));
        if (!on) continue;
        if (!pairwise.empty()) pairwise += ' ';
        pairwise += r.pw;
        if (!scratch.empty()) scratch += ' ';
        scratch += flag ? r.g_set : r.g_clear;
    }
    if (!group) return;
    // Rows overlap, so repeated words are dropped here. With ccmp and gcmp on and flag set,
    // scratch is "CCMP GCMP CCMP" and the group list becomes "CCMP GCMP".
    for (auto w : split_words(scratch))
        if (!has_word(*group, w)) {
            if (!group->empty()) *group += ' ';
            *group += w;
        }
}

std::string ssid_line(const std::string &ssid, bool *ok) {
    *ok = true;
    // The limit counts bytes, not characters, so a name with accented letters in UTF-8 reaches it
    // sooner. An "é" takes two bytes and is written as c3a9 in the hex form below.
    if (ssid.empty() || ssid.size() > 32) {
        *ok = false;
        return {};
    }
    if (printable_ascii(ssid) && ssid.front() != ' ' && ssid.back() != ' ') return "ssid=" + ssid + "\n";
    // Anything else (line breaks, control and non-ASCII bytes, edge blanks)
    // goes as hex, which hostapd reads byte for byte.
    std::string hex = "ssid2=";
    for (unsigned char ch : ssid) hex += strprintf("%02x", ch);
    return hex + "\n";
}

// Turns the akm words of one BSS into hostapd's WPA lines. On failure ok is false and the text is
// empty, and the caller must drop the BSS rather than write it without security. Besides returning
// text it switches LEDs and stores flags for the BSS.
std::string wpa_section(const char *B, int primary, bool *ok) {
    *ok = true;
    std::string o;
    bool psk2 = has(B, "psk2"), psk = has(B, "psk"), owe = has(B, "owe"), wpa = has(B, "wpa"), wpa2 = has(B, "wpa2");
    bool psk3 = has(B, "psk3");
    int radio = radio_index_of(B);
    if (radio == 0) led_control(17, 0);
    if (radio == 1) led_control(18, 0);
    if (is(B, "bridged", "1")) o += bridge_line(B);
    o += logger_lines(B);
    o += setting_line(B, "eapol_version", "eapol_version", def(B, "eapol_version", "1"));
    o += "eapol_key_index_workaround=0\n";
    if (nvram_default_matchi(strprintf("%s_disable_eapol_key_retries", B).c_str(), 1, 0))
        o += "wpa_disable_eapol_key_retries=1\n";
    std::string extra_mgmt;
    int pmf = 0;
    bool rsn_extra = false, eap_extra = false;
    // Collects the words that have a management name of their own, writing each name once, and
    // keeps the strictest frame protection among them. For "psk2 psk3" the result is "SAE " with
    // pmf 2. The WPA-EAP prefix marks names that need a RADIUS server even when neither plain wpa
    // nor wpa2 is present.
    for (const akm_word &w : k_akm_words) {
        if (!w.mgmt || !has(B, w.word)) continue;
        if (!has_word(extra_mgmt, w.mgmt)) extra_mgmt += std::string(w.mgmt) + " ";
        pmf = std::max(pmf, w.pmf);
        rsn_extra = true;
        if (std::strncmp(w.mgmt, "WPA-EAP", 7) == 0) eap_extra = true;
    }
    // Bit 1 is the older WPA, bit 2 is RSN. "psk psk2" gives 3, and "psk3" alone gives 2 through
    // rsn_extra.
    int bits = ((psk || wpa) ? 1 : 0) + ((psk2 || owe || wpa2 || rsn_extra) ? 2 : 0);
    o += strprintf("wpa=%d\n", bits);
    for (const char *s : {"psk", "psk2", "owe", "wpa", "wpa2"})
        if (has(B, s)) nvram_nseti(1, "%s_%s", B, s);
    std::string key = of(B, "wpa_psk");
    bool needs_key = psk || psk2 || psk3 || has(B, "psk2-sha256");
    if (needs_key) {
        // 64 hexadecimal digits are a finished key and go in as wpa_psk. SAE works from the
        // passphrase itself, so with psk3 in the list such a key falls through both branches and
        // the BSS is refused, even if psk2 is there as well.
        bool hex = key.size() == 64 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (hex && !psk3) {
            o += "wpa_psk=" + key + "\n";
        } else if (key.size() >= 8 && key.size() <= 63 && printable_ascii(key)) {
            o += "wpa_passphrase=" + key + "\n";
        } else {
            vx_loginfo("hostapd", "%s_wpa_psk: %s; BSS %s left down", B,
                       key.size() == 64 ? "SAE takes a passphrase, not a hexadecimal key"
                                        : "not a passphrase of 8 to 63 printable characters or a 64-digit key",
                       B);
            *ok = false;
            return {};
        }
    }
    std::string mgmt = "wpa_key_mgmt=";
    if (psk || psk2) mgmt += "WPA-PSK ";
    if (wpa || wpa2) mgmt += "WPA-EAP ";
    mgmt += extra_mgmt;
    if (mgmt == "wpa_key_mgmt=") {
        vx_loginfo("hostapd", "%s_akm: no key management in \"%s\"; BSS %s left down", B,
                   loggable(of(B, "akm")).c_str(), B);
        *ok = false;
        return {};
    }
    o += mgmt + "\n";
    if (pmf) {
        // Mixed with WPA2 stations: protected frames offered, not required.
        bool legacy = psk || psk2 || wpa || wpa2;
        // For "psk2 psk3" protection is offered (1) so that older WPA2 stations can still join,
        // and sae_require_mfp keeps it mandatory for those using SAE. "psk3" alone writes 2.
        o += strprintf("ieee80211w=%d\n", legacy ? 1 : pmf);
        if (psk3 && legacy) o += "sae_require_mfp=1\n";
    }
    if (wpa || wpa2 || eap_extra)
        if (!dot1x_lines(B, o)) {
            *ok = false;
            return {};
        }
    std::string pw;
    // Only the pairwise list is wanted, so group is null and the flag has no effect. Individual
    // cipher keys take precedence; the single crypto word is looked at only when they give
    // nothing.
    build_cipher_lists(B, pw, nullptr, false);
    if (!pw.empty()) {
        o += "wpa_pairwise=" + pw + "\n";
    } else {
        std::string crypto = of(B, "crypto");
        if (crypto == "aes") nvram_nseti(1, "%s_ccmp", B), o += "wpa_pairwise=CCMP\n";
        else if (crypto == "ccmp-256") nvram_nseti(1, "%s_ccmp-256", B), o += "wpa_pairwise=CCMP-256\n";
        else if (crypto == "gcmp") nvram_nseti(1, "%s_gcmp", B), o += "wpa_pairwise=GCMP\n";
        else if (crypto == "gcmp-256") nvram_nseti(1, "%s_gcmp-256", B), o += "wpa_pairwise=GCMP-256\n";
        else if (crypto == "tkip") {
            nvram_nseti(1, "%s_tkip", B);
            if (!primary) o += "ieee80211n=0\n";
            o += "wpa_pairwise=TKIP\n";
        } else if (crypto == "tkip+aes") {
            nvram_nseti(1, "%s_ccmp", B);
            nvram_nseti(1, "%s_tkip", B);
            o += "wpa_pairwise=TKIP CCMP\n";
        }
    }
    // Without OWE both opportunistic key caching and PMKSA caching are switched off, so a
    // returning station goes through full authentication.
    if (owe)
        o += "okc=1\n";
    else
        o += "okc=0\ndisable_pmksa_caching=1\n";
    o += setting_line(B, "wpa_gtk_rekey", "wpa_group_rekey", of(B, "wpa_gtk_rekey"));
    o += strprintf("wpa_strict_rekey=%d\n", nvram_default_ngeti(0, "%s_wpa_strict_rekey", B));
    return o;
}

namespace {

// The MAC filter lines; the list file is written beside the section.
std::string mac_filter(const char *B) {
    vx_debug(2, "mac80211: start %s", "setMacFilter");
    std::string o, list;
    const char *mode = of(B, "macmode");
    bool deny = !std::strcmp(mode, "deny"), allow = !std::strcmp(mode, "allow");
    // A mode other than deny or allow writes neither lines nor file. With deny, macaddr_acl=0
    // admits stations that are not listed; with allow, 1 admits only those listed. An allow list
    // without valid addresses therefore shuts out everyone.
    if (deny || allow) {
        std::string path = strprintf("/tmp/%s_%s", B, deny ? "deny" : "accept");
        o += strprintf("%s_mac_file=%s\nmacaddr_acl=%d\n", deny ? "deny" : "accept", path.c_str(), deny ? 0 : 1);
        unsigned char mac[6];
        for (auto w : split_words(of(B, "maclist"))) {
            std::string word(w.substr(0, 31));
            if (parse_hwaddr(word.c_str(), mac) != 0) {
                vx_loginfo("hostapd", "%s_maclist: \"%s\" is no MAC address, left out", B, loggable(word).c_str());
                continue;
            }
            list += word + "\n";
        }
        if (write_file(path.c_str(), list, MODE_FILE) != 0) vx_loginfo("hostapd", "cannot write %s", path.c_str());
    }
    vx_debug(2, "mac80211: leave %s", "setMacFilter");
    return o;
}

std::string bssid_of(const char *M, const char *B, int k) {
    std::string base;
    unsigned char mac[6];
    // The base address comes from the first source that parses: the cloned address (wlan0 only),
    // the stored one of the radio, then the driver. An empty result means none was found, and the
    // caller then writes no bssid line.
    const char *clone = nvram_safe_get("def_whwaddr");
    if (nvram_matchi("mac_clone_enable", 1) && *clone && std::strcmp(clone, "00:00:00:00:00:00") &&
        !std::strcmp(M, "wlan0") && parse_hwaddr(clone, mac) == 0) {
        base = clone;
    } else if (*of(M, "hwaddr") && parse_hwaddr(of(M, "hwaddr"), mac) == 0) {
        base = of(M, "hwaddr");
    } else if (wl_hwaddr(M, mac) >= 0) {
        base = strprintf("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    } else {
        return {};
    }
    if (k == 0) return base;
    unsigned char own[6];
    // bss_section stores the address it used, so a derived one is found here the next time and the
    // BSS keeps it.
    if (*of(B, "hwaddr") && parse_hwaddr(of(B, "hwaddr"), own) == 0) return of(B, "hwaddr");
    parse_hwaddr(base.c_str(), mac);
    int brand = getRouterBrand();
    if (brand == 1052929 || brand == (1052929 | 0x1000)) {
        mac[0] |= 0x02;
        // The sum wraps within the last byte: ff plus 1 gives 00 with no carry into the byte
        // before it.
        mac[5] = (unsigned char)(mac[5] + (k % 16));
    } else {
        // The XOR value is 2 for k=1, 6 for k=2 and 10 for k=3, so a base starting with 00 gives
        // 02, 06 and 0A. These have the locally administered bit set and differ from the base and
        // from each other.
        mac[0] ^= (unsigned char)((k - 1) * 4 + 2);
    }
    return strprintf("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The section after interface=/bss=; nullopt when its security cannot be
// written as stored.
std::optional<std::string> bss_section(const char *M, const char *B, int primary, int k, const radio_caps &caps) {
    std::string o;
    o += strprintf("multicast_to_unicast=%d\n", is(B, "m2u", "1") ? 1 : 0);
    bool qam = caps.qam256 && caps.g2 && (width_of(M) < 80 || (is(M, "regulatory", "0") && is(M, "fwtype", "tarvix"))) &&
               is(M, "turbo_qam", "1");
    // VHT on 2.4 GHz is written after interface=, from the values radio_section has just left in
    // g_radio. That is why it is limited to the primary BSS, the one whose call also builds the
    // radio section.
    if (primary && qam) {
        o += "vht_capab=" + g_radio.vht + "\nieee80211ac=1\n";
        o += vht_oper(width_of(M), g_radio.F, g_radio.F2, g_radio.c, g_radio.s, "vht");
    }
    o += "no_country_ie=1\n";
    if (qam) o += "vendor_vht=1\n";
    if (k == 0) o += setting_line(B, "preamble", "preamble", def(B, "preamble", "1"));
    o += setting_line(B, "d_lowack", "disassoc_low_ack", def(B, "d_lowack", "1"));
    std::string bmode = of(B, "mode");
    if (bmode == "wdsap" || bmode == "apup") o += "wds_sta=1\n";
    if (bmode == "apup") o += "apup=1\n";
    o += setting_line(B, "wmm", "wmm_enabled", def(B, "wmm", "1"));
    if (caps.uapsd) o += setting_line(B, "uapsd", "uapsd_advertisement_enabled", def(B, "uapsd", "0"));
    std::string bssid = bssid_of(M, B, k);
    if (bssid.empty()) {
        vx_loginfo("hostapd", "%s: no hardware address; bssid left to the driver", B);
    } else {
        o += "bssid=" + bssid + "\n";
        // A cloned address is not written to the key of the first BSS, because bssid_of reads the
        // radio's stored address from there once cloning is off.
        if (!(k == 0 && nvram_matchi("mac_clone_enable", 1) && bssid == nvram_safe_get("def_whwaddr")))
            nvram_nset(bssid.c_str(), "%s_hwaddr", B);
        std::fprintf(stderr, "setup %s %s\n", B, bssid.c_str());
    }
    o += mac_filter(B);
    if (nvram_default_matchi(strprintf("%s_ap_isolate", B).c_str(), 1, 0)) o += "ap_isolate=1\n";
    o += strprintf("ignore_broadcast_ssid=%d\n", nvram_default_matchi(strprintf("%s_closed", B).c_str(), 1, 0) ? 1 : 0);
    std::string maxassoc = def(B, "maxassoc", "256"), dtim = def(B, "dtim", "2");
    // Unlike the values that go through setting_line, a broken one here takes the BSS down instead
    // of just losing its line.
    if (!line_safe(maxassoc) || !line_safe(dtim)) {
        vx_loginfo("hostapd", "%s_maxassoc/%s_dtim: a value holds a line break; BSS %s left down", B, B, B);
        return std::nullopt;
    }
    o += "max_num_sta=" + maxassoc + "\ndtim_period=" + dtim + "\n";
    bool ok;
    std::string ssid = def(B, "ssid", "tarvix");
    std::string sl = ssid_line(ssid, &ok);
    if (!ok) {
        vx_loginfo("hostapd", "%s_ssid: an SSID is 1 to 32 bytes, this one has %zu; BSS %s left down", B, ssid.size(), B);
        return std::nullopt;
    }
    o += sl;
    if (is(B, "bridged", "1")) o += bridge_line(B);

    std::string akm = of(B, "akm");
    bool known = true;
    // An unknown word must fail the BSS. If it were ignored, a list holding nothing else would
    // produce a section without security lines, which is an open network.
    for (auto w : split_words(akm)) {
        bool found = w == "disabled" || w == "wep" || w == "radius";
        for (const akm_word &a : k_akm_words) found = found || w == a.word;
        if (!found) {
            vx_loginfo("hostapd", "%s_akm: unknown security \"%s\"; BSS %s left down", B,
                       loggable(std::string(w)).c_str(), B);
            known = false;
        }
    }
    if (!known) return std::nullopt;
    // WEP wins over other words in the list; no WPA or RADIUS lines are written beside it.
    if (has(B, "wep")) {
        int radio = radio_index_of(B);
        if (radio == 0) led_control(17, 0);
        if (radio == 1) led_control(18, 0);
        o += logger_lines(B);
        std::string am = of(B, "authmode");
        o += am == "shared" ? "auth_algs=2\n" : am == "auto" ? "auth_algs=3\n" : "auth_algs=1\n";
        int keys = 0;
        // Keys are numbered 1 to 4 in the store and 0 to 3 in hostapd, so a default key of 2
        // becomes wep_default_key=1. The default must name a key that is actually stored, or the
        // BSS is left down.
        for (int n = 1; n <= 4; ++n) {
            std::string key = nvram_nget("%s_key%d", B, n);
            if (key.empty()) continue;
            if (!printable_ascii(key)) {
                vx_loginfo("hostapd", "%s_key%d: a WEP key holds a control character; BSS %s left down", B, n, B);
                return std::nullopt;
            }
            o += strprintf("wep_key%d=%s\n", n - 1, key.c_str());
            ++keys;
        }
        int dk = std::atoi(of(B, "key"));
        if (keys == 0 || dk < 1 || dk > 4 || nvram_nget("%s_key%d", B, dk)[0] == 0) {
            vx_loginfo("hostapd", "%s_key: default WEP key \"%s\" names no stored key; BSS %s left down", B,
                       loggable(of(B, "key")).c_str(), B);
            return std::nullopt;
        }
        o += strprintf("wep_default_key=%d\n", dk - 1);
    } else if (!akm.empty() && akm != "disabled") {
        bool wpa_any = false;
        for (const akm_word &a : k_akm_words) wpa_any = wpa_any || has(B, a.word);
        if (wpa_any) {
            bool sec_ok;
            std::string w = wpa_section(B, primary, &sec_ok);
            if (!sec_ok) return std::nullopt;
            o += w;
        } else if (has(B, "radius")) {
            if (!dot1x_lines(B, o)) return std::nullopt;
        }
    }
    o += setting_line(B, "connect", "signal_connect", def(B, "connect", "-128"));
    o += setting_line(B, "stay", "signal_stay", def(B, "stay", "-128"));
    o += setting_line(B, "poll_time", "signal_poll_time", def(B, "poll_time", "10"));
    o += setting_line(B, "strikes", "signal_strikes", def(B, "strikes", "3"));
    def(B, "protmode", "None");
    def(B, "rts", "0");
    std::string rtsv = def(B, "rtsvalue", "500");
    if (is(B, "rts", "1")) o += setting_line(B, "rtsvalue", "rts_threshold", rtsv);
    o += "\n";
    // Free text from the store, copied as it is, so it may hold several option lines. It comes
    // last and therefore belongs to this BSS.
    o += of(B, "config");
    o += "\n";
    return o;
}

}  // namespace

// Three outcomes: nullopt when something stored cannot be used, an empty string when akm is
// "8021X" and nothing is to be written, or the finished section. The primary BSS brings the radio
// section and interface= with it; further ones start with bss=.
std::optional<std::string> hostapd_section(const char *M, int primary, int k, const radio_caps &caps) {
    std::string B = (k == 0 && primary) ? std::string(M) : strprintf("%s.%d", M, k);
    // A first BSS that is not the radio's own interface, such as wlan0.1, means the radio itself
    // serves as a station, mesh mode excepted. The flag matters only for a primary call.
    bool repeater = B != M && !is(M, "mode", "mesh");
    if (is(B.c_str(), "akm", "8021X")) return std::string();
    std::string head = "bss=" + B + "\n";
    if (primary) {
        auto radio = radio_section(M, repeater, caps);
        if (!radio) return std::nullopt;
        head = *radio + "interface=" + B + "\n";
    }
    auto body = bss_section(M, B.c_str(), primary, k, caps);
    if (!body) return std::nullopt;
    return head + *body;
}

bool write_hostapd_config(const char *M, int primary, int k) {
    std::string path = strprintf("/tmp/%s_hostap.conf", M);
    insmod("crypto_hash crypto_null aead ctr ccm cmac");
    auto text = hostapd_section(M, primary, k, caps_of(M));
    if (primary) {
        // A primary call starts the file afresh: an old file never survives.
        if (!text || text->empty()) {
            // With the file gone, later calls for further BSSs find nothing to extend and return
            // false too, so they cannot attach to settings from an earlier run.
            unlink(path.c_str());
            return false;
        }
        return write_file(path.c_str(), *text, MODE_SECRET) == 0;
    }
    // A failed additional BSS leaves the file as it was, so the sections already written stay in
    // use. Calls must therefore run primary first and once per BSS, as each success appends to
    // what is there.
    if (!text || text->empty()) return false;
    auto old = read_file(path.c_str());
    if (!old) return false;  // no primary BSS: nothing to extend
    return write_file(path.c_str(), *old + *text, MODE_SECRET) == 0;
}
