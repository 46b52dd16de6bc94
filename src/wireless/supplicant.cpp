// wpa_supplicant files of client-side interfaces (station, WET, WDS station,
// ad hoc, mesh point) and the wext start of the supplicant service.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/board.h"
#include "platform/files.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wireless/sta.h"
#include "wireless/wifi_internal.h"
#include "wireless/wireless.h"

namespace {

// Turns the stored NVRAM settings of one client interface into wpa_supplicant configuration text,
// writes it under /tmp and, for the wext case, starts the daemon on it. supplicant_conf builds
// everything in memory: small line writers append to one string, and the PSK, SAE and WEP writers
// return false when no usable network can be written, which discards the whole result.
// write_supplicant_file then stores the certificates first, strips options the installed
// supplicant refuses, and writes the configuration last. NVRAM is more than input here, since
// building the text also sets some cipher and key management flags in it.
const char *k_tag = "wpa_supplicant";
const char *k_crypto_modules = "crypto_hash crypto_null aead ctr ccm cmac";

// Callers test the result for null, unlike the nvram_safe_get values, which are used directly.
const char *key(const char *I, const char *word) { return nvram_nget("%s_%s", I, word); }
std::string skey(const char *I, const char *word) { return std::string(I) + "_" + word; }

bool in_list(const char *value, std::initializer_list<const char *> list) {
    for (const char *v : list)
        if (!std::strcmp(value, v)) return true;
    return false;
}

// These three lists decide which disable lines a block gets. The HE modes are a subset of the full
// rate modes, and those a subset of the HT modes, so "acn-mixed" on an ax radio keeps HT and VHT
// but turns HE off.
bool full_rate_mode(const char *n) { return in_list(n, {"ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed", "axg-only"}); }
bool he_mode(const char *n) { return in_list(n, {"ax-only", "xacn-mixed", "mixed", "axg-only"}); }
bool ht_mode(const char *n) {
    return in_list(n, {"n-only", "n2-only", "ac-only", "acn-mixed", "xacn-mixed", "ax-only", "n5-only", "na-only",
                       "ng-only", "mixed", "axg-only"});
}

// The loop variable is unsigned so that bytes from 0x80 up compare as large values and are
// refused. An empty string passes, so callers that need content check the length themselves.
bool printable_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}
// True for an empty string as well; the callers test the length first. The cast matters because
// isxdigit is undefined for negative char values.
bool all_hex(std::string_view v) {
    for (char c : v)
        if (!std::isxdigit((unsigned char)c)) return false;
    return true;
}

// A text value for wpa_supplicant: quoted when that reads back unchanged,
// otherwise as hex, which the supplicant takes byte for byte. So no value
// can end its line, its block or the quoting.
std::string str_value(std::string_view v) {
    // The quoted form is used only without '"' and '#'. The name Cafe #1 therefore becomes
    // 43616665202331, with no quotes around it.
    if (printable_ascii(v) && v.find('"') == std::string_view::npos && v.find('#') == std::string_view::npos)
        return "\"" + std::string(v) + "\"";
    if (v.empty()) return "\"\"";
    std::string hex;
    // Taking the byte as unsigned keeps it at two digits: 0xc3 held in a signed char would be
    // sign-extended and print as ffffffc3.
    for (unsigned char c : v) hex += strprintf("%02x", c);
    return hex;
}

// The station's view of the cipher keys: the pairwise and group lists of
// the cipher keys that are set (flag: mesh, no TKIP in the group), as the
// access point's file has them.
void cipher_lists(const char *I, std::string &pairwise, std::string &group, bool flag) {
    build_cipher_lists(I, pairwise, &group, flag);
}

// The cipher lines of a pre-shared key block (and the cipher keys stored
// for the choice in I_crypto).
void psk_ciphers(std::string &o, const char *I, bool mesh) {
    // Cipher keys that are already set win; I_crypto is only the fallback when they give no
    // pairwise list. In the fallback the matching cipher keys are also set to 1 in NVRAM, so this
    // call changes stored settings.
    std::string pw, gr;
    cipher_lists(I, pw, gr, mesh);
    if (mesh) o += "\tnoscan=1\n";
    if (!pw.empty()) {
        o += "\tpairwise=" + pw + "\n\tgroup=" + gr + "\n";
        return;
    }
    const char *crypto = key(I, "crypto");
    // With neither cipher keys nor I_crypto, no cipher line is written and the supplicant's own
    // defaults apply.
    if (!crypto) return;
    auto set = [&](const char *w) { nvram_nseti(1, "%s_%s", I, w); };
    if (!std::strcmp(crypto, "aes")) {
        set("ccmp");
        o += "\tpairwise=CCMP\n";
        // A station accepts TKIP as group cipher beside CCMP pairwise, because an access point in
        // mixed WPA/WPA2 mode sends its broadcast traffic with TKIP. A mesh gets CCMP alone.
        o += mesh ? "\tgroup=CCMP\n" : "\tgroup=CCMP TKIP\n";
    }
    if (!std::strcmp(crypto, "tkip")) {
        set("tkip");
        o += "\tpairwise=TKIP\n\tgroup=TKIP\n";
    }
    if (!std::strcmp(crypto, "ccmp-256")) {
        set("ccmp-256");
        o += "\tpairwise=CCMP-256\n\tgroup=CCMP-256\n";
    }
    if (!std::strcmp(crypto, "gcmp")) {
        set("gcmp");
        o += "\tpairwise=GCMP\n\tgroup=GCMP\n";
    }
    if (!std::strcmp(crypto, "gcmp-256")) {
        set("gcmp-256");
        o += "\tpairwise=GCMP-256\n\tgroup=GCMP-256\n";
    }
    if (!std::strcmp(crypto, "tkip+aes")) {
        set("tkip");
        set("ccmp");
        o += "\tpairwise=CCMP TKIP\n\tgroup=CCMP TKIP\n";
    }
}

void bssid_line(std::string &o, const char *I) {
    std::string b;
    // Spaces are dropped before the length test, so an address stored with padding still counts as
    // 17 characters. An unset, wrongly sized or all-zero value gives no line and no log entry.
    for (char c : std::string_view(nvram_safe_get(skey(I, "bssid").c_str())).substr(0, 31))
        if (c != ' ') b += c;
    unsigned v[6];
    char tail;
    if (b.size() != 17 || b == "00:00:00:00:00:00") return;
    // The trailing %c detects leftovers: exactly six conversions means nothing follows the
    // address. "0:11:22:33:44:55x" is 17 characters long but converts seven items, so it is
    // refused.
    if (std::sscanf(b.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) {
        vx_logerror(k_tag, "%s_bssid is not an address: not used", I);
        return;
    }
    o += "\tbssid=" + b + "\n";
}

void shortgi_line(std::string &o, const char *I, const sta_radio &radio) {
    if (radio.mac80211 && nvram_nmatch("0", "%s_shortgi", I)) o += "\tdisable_sgi=1\n";
}

// The 40 MHz word and the centre offset (in 5 MHz steps, signed) of the
// channel at freq for a width.
const char *channel_offset(int freq, int width, int *index) {
    *index = 0;
    // In the 2.4 GHz band only the direction of the second channel matters and the index stays 0.
    // 2437 MHz is channel 6 and pairs upwards, 2462 MHz is channel 11 and pairs downwards.
    if (freq < 4000) {
        int ch = (freq - 2407) / 5;
        return ch <= 7 ? "HT40+" : "HT40-";
    }
    int ch = (freq - 5000) / 5;
    // Position of the 20 MHz channel within its 80 MHz group, 0 to 3. The second modulo keeps
    // channels below 36 from giving a negative index. The division by 4 absorbs the shifted
    // numbering of the upper band: channel 149 gives 113 % 16 = 1, so position 0, and its centre
    // is 5745 + 30 = 5775 MHz.
    int pos80 = ((ch - 36) % 16 + 16) % 16 / 4;
    bool up = pos80 % 2 == 0;
    if (width == 160) {
        // The same for groups of eight channels: 5300 MHz is channel 60, 24 / 4 = position 6,
        // offset -10, so the centre is 5300 - 50 = 5250 MHz.
        int pos160 = ((ch - 36) % 32 + 32) % 32 / 4;
        static const int c16[] = {14, 10, 6, 2, -2, -6, -10, -14};
        *index = c16[pos160];
    } else if (width >= 80) {
        static const int c[] = {6, 2, -2, -6};
        *index = c[pos80];
    }
    return up ? "HT40+" : "HT40-";
}

void mesh_freq_lines(std::string &o, const char *I, bool adhoc, bool mesh, const sta_radio &radio) {
    if (mesh)
        o += strprintf("\tmode=5\n\tmesh_fwding=%d\n", std::atoi(nvram_default_nget("1", "%s_mesh_fwding", I)));
    else
        o += "\tmode=1\n";
    // I_channel is used as a frequency in MHz, not as a channel number: it goes straight into the
    // frequency line, and the centre frequencies below are computed from it.
    int f = std::atoi(nvram_default_nget("0", "%s_channel", I));
    o += strprintf("\tfixed_freq=1\n\tfrequency=%d\n", f);
    std::string bw = nvram_default_nget("20", "%s_channelbw", I);
    std::string word = "20";
    int index = 0;
    int width = std::atoi(bw.c_str());
    // A width outside this list leaves the block at HT20. For "2040" the numeric width is 2040, so
    // an index may be computed, but only the 80 MHz and wider cases below use it.
    if (bw != "20" && in_list(bw.c_str(), {"40", "2040", "80", "80+80", "160"})) {
        // The + 2 skips the leading "HT", leaving "40+" or "40-"; the htmode line puts the prefix
        // back. 80+80 is looked up as 80 because the index describes only the first segment.
        word = channel_offset(f, bw == "80+80" ? 80 : width, &index) + 2;
        o += "\tht40=1\n";
    }
    o += "\thtmode=HT" + word + "\n";
    if (bw == "80" || bw == "80+80" || bw == "160") {
        o += "\tvht=1\n";
        if (radio.ax) o += "\the=1\n";
        // The index counts 5 MHz steps from the primary channel to the centre. With 5220 MHz
        // (channel 44) the position is 2 and the index -2, so the centre is 5220 - 10 = 5210 MHz.
        if (bw == "80") o += strprintf("\tmax_oper_chwidth=1\n\tvht_center_freq1=%d\n", f + 5 * index);
        if (bw == "80+80")
            o += strprintf("\tmax_oper_chwidth=3\n\tvht_center_freq1=%d\n\tvht_center_freq2=%d\n", f + 5 * index,
                           std::atoi(nvram_safe_get(skey(I, "channel2").c_str())));
        if (bw == "160") o += strprintf("\tmax_oper_chwidth=2\n\tvht_center_freq1=%d\n", f + 5 * index);
    }
    if (adhoc) {
        const char *cell = nvram_safe_get(skey(I, "cellid").c_str());
        unsigned v[6];
        char tail;
        // The cell address is checked by the same six-conversion test as in bssid_line but written
        // as stored. An empty value is skipped silently, a malformed one is logged, and the block
        // is written either way.
        if (*cell && std::sscanf(cell, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) == 6)
            o += strprintf("\tbssid=%s\n", cell);
        else if (*cell)
            vx_logerror(k_tag, "%s_cellid is not an address: not used", I);
    }
}

// The psk line: 64 hex digits are the key itself, 8..63 printable
// characters a passphrase. Anything else the supplicant would refuse, so
// the block is not written.
bool psk_line(std::string &o, const char *I) {
    std::string k = nvram_safe_get(skey(I, "wpa_psk").c_str());
    // The key goes out unquoted, which is how the supplicant tells a raw key from a passphrase. A
    // 64-character value that is not all hex falls through and fails the length test below.
    if (k.size() == 64 && all_hex(k)) {
        o += "\tpsk=" + k + "\n";
        return true;
    }
    if (k.size() < 8 || k.size() > 63 || !printable_ascii(k)) {
        vx_logerror(k_tag, "%s_wpa_psk must be 8 to 63 printable characters or 64 hex digits: no network for %s", I, I);
        return false;
    }
    // The supplicant reads a '#' after a quote as the start of a comment,
    // and a passphrase has no escaped form.
    size_t quote = k.find('"');
    // The search for '#' starts at the first quote, so only that order is refused: a#b"cdefg is
    // written, while a"b#cdefg is not.
    if (quote != std::string::npos && k.find('#', quote) != std::string::npos) {
        vx_logerror(k_tag, "%s_wpa_psk holds a '\"' before a '#', which the supplicant's file cannot hold: no network for %s", I, I);
        return false;
    }
    o += "\tpsk=\"" + k + "\"\n";
    return true;
}

void string_line(std::string &o, const char *name, const char *value) { o += strprintf("\t%s=%s\n", name, str_value(value).c_str()); }

void eap_keymgmt(std::string &o, const char *I) {
    std::string akm = skey(I, "akm");
    bool x = nvhas(akm.c_str(), "802.1x"), wpa = nvhas(akm.c_str(), "wpa"), wpa2 = nvhas(akm.c_str(), "wpa2");
    std::string pw, gr;
    cipher_lists(I, pw, gr, false);
    // The cipher lists belong to WPA and WPA2 only; with plain 802.1x they are left out even if
    // cipher keys are set.
    if (!pw.empty() && (wpa || wpa2)) o += "\tpairwise=" + pw + "\n\tgroup=" + gr + "\n";
    o += "\tkey_mgmt=";
    if (wpa || wpa2) o += "WPA-EAP ";
    if (x) o += "IEEE8021X ";
    // An EAP method without a key management word still needs one line
    // that the supplicant takes.
    if (!wpa && !wpa2 && !x) o += "WPA-EAP IEEE8021X ";
    o += "\n";
}

// The optional phase and anonymous identity lines of a method.
void eap_tail_lines(std::string &o, const char *I, const char *m) {
    const char *p2 = nvram_safe_get(strprintf("%s_%s8021xphase2", I, m).c_str());
    if (*p2) string_line(o, "phase2", p2);
    const char *anon = nvram_safe_get(strprintf("%s_%s8021xanon", I, m).c_str());
    if (*anon) string_line(o, "anonymous_identity", anon);
}

void eap_networks(std::string &o, sta_conf &conf, const char *I, const char *ssid, bool sgi, const sta_radio &radio) {
    std::string dir = strprintf("/tmp/%s", I);
    // Reads one setting of one method, so v("peap", "ca") returns the value of I_peap8021xca.
    auto v = [&](const char *m, const char *w) { return nvram_safe_get(strprintf("%s_%s8021x%s", I, m, w).c_str()); };
    for (const char *m : {"tls", "peap", "ttls", "leap"}) {
        if (!nvhas(skey(I, "akm").c_str(), m)) continue;
        std::string ca = v(m, "ca");
        // A tunnelled method without a CA would hand the password to any
        // server that answers: that block is not written.
        if ((!std::strcmp(m, "peap") || !std::strcmp(m, "ttls")) && ca.empty()) {
            vx_logerror(k_tag, "%s_%s8021xca is empty: no %s network for %s, the server could not be checked", I, m, m, I);
            continue;
        }
        // Each method enabled in I_akm gets its own block, built apart and appended when complete.
        // A skipped method thus leaves no partial text, and if all are skipped the caller finds no
        // "network={" and gives up.
        std::string b = "network={\n";
        if (sgi) shortgi_line(b, I, radio);
        string_line(b, "ssid", ssid ? ssid : nvram_safe_get(skey(I, "ssid").c_str()));
        bssid_line(b, I);
        b += "\tscan_ssid=1\n";
        eap_keymgmt(b, I);
        if (!std::strcmp(m, "tls")) {
            b += "\teap=TLS\n";
            string_line(b, "identity", v(m, "user"));
            // The certificates are only queued here; write_supplicant_file creates them before the
            // configuration that names their paths.
            conf.files.push_back({dir + "/ca.pem", ca});
            conf.files.push_back({dir + "/user.pem", v(m, "pem")});
            conf.files.push_back({dir + "/user.prv", v(m, "prv")});
            b += "\tca_cert=\"" + dir + "/ca.pem\"\n\tclient_cert=\"" + dir + "/user.pem\"\n\tprivate_key=\"" + dir +
                 "/user.prv\"\n";
            string_line(b, "private_key_passwd", v(m, "passwd"));
            b += "\teapol_flags=3\n";
        } else if (!std::strcmp(m, "peap")) {
            b += "\teap=PEAP\n";
            string_line(b, "identity", v(m, "user"));
            string_line(b, "password", v(m, "passwd"));
            conf.files.push_back({dir + "/ca.pem", ca});
            b += "\tca_cert=\"" + dir + "/ca.pem\"\n";
            const char *p1 = nvram_safe_get(skey(I, "peap8021xphase1").c_str());
            string_line(b, "phase1", *p1 ? p1 : "peapver=0");
        } else if (!std::strcmp(m, "ttls")) {
            b += "\teap=TTLS\n";
            string_line(b, "identity", v(m, "user"));
            string_line(b, "password", v(m, "passwd"));
            conf.files.push_back({dir + "/ca.pem", ca});
            b += "\tca_cert=\"" + dir + "/ca.pem\"\n";
        } else {
            b += "\teap=LEAP\n\tauth_alg=LEAP\n\tproto=WPA RSN\n";
            string_line(b, "identity", v(m, "user"));
            string_line(b, "password", v(m, "passwd"));
        }
        eap_tail_lines(b, I, m);
        const char *addopt = v(m, "addopt");
        // I_<method>8021xaddopt is supplicant syntax rather than a value, so it is written
        // unquoted, inside the block.
        if (*addopt) b += strprintf("\t%s\n", addopt);
        b += "}\n";
        o += b;
    }
}

// The WEP lines; false when no key is set.
bool wep_lines(std::string &o, const char *I) {
    o += nvram_nmatch("shared", "%s_authmode", I) ? "auth_alg=SHARED\n" : "auth_alg=OPEN\n";
    // Zero-based index of the first key accepted, kept as the fallback for the transmit key; -1
    // means none was.
    int first = -1;
    for (int n = 1; n <= 4; ++n) {
        std::string k = nvram_safe_get(strprintf("%s_key%d", I, n).c_str());
        if (k.empty()) continue;
        // 10, 26 and 32 hex digits hold the same 5, 13 and 16 bytes as the text forms. The two
        // sets of lengths do not overlap, so the length alone decides between hex and text.
        bool hex = (k.size() == 10 || k.size() == 26 || k.size() == 32) && all_hex(k);
        bool ascii = (k.size() == 5 || k.size() == 13 || k.size() == 16) && printable_ascii(k) &&
                     k.find('"') == std::string::npos;
        if (!hex && !ascii) {
            vx_logerror(k_tag, "%s_key%d is not a WEP key: not written", I, n);
            continue;
        }
        // Stored keys are numbered 1 to 4, the supplicant's 0 to 3: I_key2 becomes wep_key1.
        if (first < 0) first = n - 1;
        o += strprintf("wep_key%d=%s\n", n - 1, hex ? k.c_str() : ("\"" + k + "\"").c_str());
    }
    if (first < 0) {
        vx_logerror(k_tag, "no WEP key set for %s", I);
        return false;
    }
    // An empty or non-numeric I_key gives 0 - 1 = -1 and so takes the fallback. The range test
    // must come first in the condition below, since the index is used to form the name of the key
    // looked up.
    int idx = std::atoi(nvram_safe_get(skey(I, "key").c_str())) - 1;
    if (idx < 0 || idx > 3 || !nvram_nget("%s_key%d", I, idx + 1) || !*nvram_nget("%s_key%d", I, idx + 1)) {
        vx_loginfo(k_tag, "%s_key names no set key: key %d is used", I, first + 1);
        idx = first;
    }
    o += strprintf("wep_tx_keyidx=%d\n", idx);
    return true;
}

// An SAE block: WPA3 personal, and the security of a mesh.
bool sae_lines(std::string &o, const char *I, bool mesh) {
    std::string k = nvram_safe_get(skey(I, "wpa_psk").c_str());
    // Unlike psk_line there is no 8 to 63 limit, as SAE passwords have none. A '"' or '#' is no
    // obstacle either, because str_value can write the password as hex.
    if (k.empty() || !printable_ascii(k)) {
        vx_logerror(k_tag, "%s_wpa_psk must be printable characters for SAE: no network for %s", I, I);
        return false;
    }
    o += "\tkey_mgmt=SAE\n";
    std::string pw, gr;
    // The flag is true for a plain WPA3 station too, not just for a mesh. Empty lists become CCMP
    // below, so an SAE block always names its ciphers.
    cipher_lists(I, pw, gr, true);
    if (mesh) o += "\tnoscan=1\n";
    o += "\tpairwise=" + (pw.empty() ? std::string("CCMP") : pw) + "\n";
    o += "\tgroup=" + (gr.empty() ? std::string("CCMP") : gr) + "\n";
    // Management frame protection is required, not optional, as WPA3 personal demands.
    o += "\tieee80211w=2\n";
    o += "\tsae_password=" + str_value(k) + "\n";
    return true;
}

sta_radio radio_of(const char *I) {
    sta_radio r;
    // Only cfg80211 drivers have the phy80211 link in sysfs, so its presence marks an nl80211
    // radio.
    r.mac80211 = d_exists(strprintf("/sys/class/net/%s/phy80211", I).c_str());
    if (r.mac80211) {
        std::string phy = strprintf("/sys/class/net/%s/phy80211/name", I);
        auto name = read_file(phy.c_str());
        if (name) {
            std::string n = name->substr(0, name->find('\n'));
            char tmp[] = "/tmp/.sta_phyinfoXXXXXX";
            int fd = mkstemp(tmp);
            // The temporary file only carries the output of iw from the child process back here.
            // If any step fails, ax stays false and the options tied to ax radios are not written.
            if (fd >= 0) {
                close(fd);
                eval_argv({"iw", "phy", n, "info"}, tmp);
                auto info = read_file(tmp);
                unlink(tmp);
                r.ax = info && info->find("HE Iftypes") != std::string::npos;
            }
        }
    }
    return r;
}

void led_for(const char *I) {
    // Only the first five characters are compared, so a virtual interface such as wlan0.1 drives
    // the LED of its radio.
    if (!std::strncmp(I, "wlan0", 5)) led_control(17, 0);
    if (!std::strncmp(I, "wlan1", 5)) led_control(18, 0);
}

}  // namespace

const std::vector<const char *> &supplicant_firmware_options(void) {
    // The names must match what the line writers emit, since supplicant_strip looks for exactly
    // these words. A new option that some builds refuse has to be added here to be probed and
    // stripped.
    static const std::vector<const char *> options = {"disable_he", "smps", "htmode", "he", "noscan"};
    return options;
}

namespace {
// Lets the real wpa_supplicant read a minimal configuration for an interface that does not exist,
// so it ends after parsing without touching a radio. When the test cannot be made, the lines count
// as accepted and nothing is stripped.
bool supplicant_parses(const std::string &network_lines) {
    char path[] = "/tmp/.sta_probeXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return true;
    std::string text = "network={\n\tssid=\"probe\"\n\tkey_mgmt=NONE\n" + network_lines + "}\n";
    bool written = write_all(fd, text);
    close(fd);
    std::string out = std::string(path) + ".out";
    if (written) eval_argv({"wpa_supplicant", "-c", path, "-i", "nosuchif0", "-D", "nl80211"}, out.c_str(), 5);
    auto said = read_file(out.c_str());
    unlink(path);
    unlink(out.c_str());
    // The message is searched for instead of using the exit status, because the missing interface
    // makes the run fail even when the file parses.
    return !said || said->find("Failed to read or parse") == std::string::npos;
}
}  // namespace

std::vector<std::string> supplicant_unsupported_options(void) {
    // The optional keeps "not asked yet" apart from an empty answer, so a supplicant that refuses
    // nothing is not probed again in this process.
    static std::optional<std::vector<std::string>> cached;
    if (cached) return *cached;
    std::vector<std::string> refused;
    std::string all;
    // All options are tried together first: if they parse, one run is enough. Otherwise each of
    // the five is probed alone, six runs in total.
    for (const char *o : supplicant_firmware_options()) all += strprintf("\t%s=1\n", o);
    if (!supplicant_parses(all))
        for (const char *o : supplicant_firmware_options())
            if (!supplicant_parses(strprintf("\t%s=1\n", o))) refused.push_back(o);
    cached = refused;
    return refused;
}

std::string supplicant_strip(const std::string &text, const std::vector<std::string> &unsupported) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The end lies one past the newline, so every kept line carries its own; a last line
        // without one is taken up to the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + at, end - at);
        at = end;
        bool drop = false;
        // A line goes only if it is a tab, the exact option name and '='. With "he" refused, the
        // line he=1 is dropped while disable_he=1 stays. The size test comes first because it
        // guards the index of the '='.
        for (const auto &o : unsupported)
            if (line.size() > o.size() + 1 && line[0] == '\t' && line.substr(1, o.size()) == o &&
                line[o.size() + 1] == '=')
                drop = true;
        if (!drop) out += line;
    }
    return out;
}

bool sta_ifname_ok(std::string_view n) {
    // "." and ".." consist of permitted characters, so they need a test by name. The slash is not
    // permitted, which keeps the name a single path component in the /tmp and /var/run paths built
    // from it.
    if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
    for (char c : n)
        if (!std::isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

std::optional<sta_conf> supplicant_conf(const char *I, int adhoc, bool wext, const char *ssid, const sta_radio &radio) {
    std::string akmkey = skey(I, "akm");
    const char *akm = nvram_default_get(akmkey.c_str(), "disabled");
    bool psk2 = nvhas(akmkey.c_str(), "psk2"), psk = nvhas(akmkey.c_str(), "psk");
    bool psk3 = nvhas(akmkey.c_str(), "psk3") || nvhas(akmkey.c_str(), "wpa3");
    bool eap = nvhas(akmkey.c_str(), "leap") || nvhas(akmkey.c_str(), "peap") || nvhas(akmkey.c_str(), "tls") ||
               nvhas(akmkey.c_str(), "ttls");
    bool mesh = !wext && nvram_nmatch("mesh", "%s_mode", I);
    // A fixed network stays on a configured frequency instead of searching for an access point.
    // The wext file never has one: there the interface is treated as a plain station, whatever its
    // mode.
    bool fixed = !wext && (mesh || adhoc);
    // Stored even if no configuration comes out of this call.
    if (psk) nvram_nseti(1, "%s_psk", I);
    if (psk2) nvram_nseti(1, "%s_psk2", I);
    const char *N = nvram_safe_get(skey(I, "net_mode").c_str());
    int W = std::atoi(nvram_safe_get(skey(I, "channelbw").c_str()));
    std::string name = ssid ? ssid : nvram_safe_get(skey(I, "ssid").c_str());
    std::string eapol = nvram_default_nget("1", "%s_eapol_version", I);
    if (eapol != "1" && eapol != "2") eapol = "1";
    // The limit counts bytes, not characters: eleven characters of three UTF-8 bytes each make 33
    // and are refused.
    if (name.size() > 32) {
        vx_logerror(k_tag, "the network name for %s is longer than 32 bytes: no network", I);
        return std::nullopt;
    }
    sta_conf conf;
    // The writers append through this reference straight into the result. Returning nullopt
    // discards whatever they had already added.
    std::string &o = conf.text;

    auto head_lines = [&](bool ht_lines) {
        if (!ht_lines) return;
        if (!full_rate_mode(N)) {
            o += "\tdisable_vht=1\n";
            if (radio.ax) o += "\tdisable_he=1\n";
        }
        if (radio.ax && !he_mode(N)) o += "\tdisable_he=1\n";
        if (!ht_mode(N))
            o += "\tdisable_ht=1\n";
        else
            o += strprintf("\tsmps=%d\n", std::atoi(nvram_default_nget("0", "%s_smps", I)));
        // The comparison is numeric, so an unset width counts as 0 and disables 40 MHz just as
        // "20" does, while "2040" and "80+80" leave it on.
        if (W <= 39) o += "\tdisable_ht40=1\n";
    };
    auto where_lines = [&]() {
        if (fixed) {
            mesh_freq_lines(o, I, adhoc, mesh, radio);
        } else {
            bssid_line(o, I);
            // Probes for the network by name, so that one with a hidden SSID is found too.
            o += "\tscan_ssid=1\n";
        }
    };

    // Personal security is tested first: if I_akm holds both a PSK or SAE word and an EAP method,
    // no EAP block is written.
    if (psk || psk2 || psk3) {
        if (!mesh && !adhoc && !wext) o += "ap_scan=1\n";
        // With ap_scan=2 an ad hoc cell is created at once instead of waiting for a scan to find
        // one. A mesh gets neither value.
        if (adhoc && !mesh && !wext) o += "ap_scan=2\n";
        if (wext) o = "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\n";
        else o += "ctrl_interface=/var/run/wpa_supplicant\n";
        o += "fast_reauth=1\neapol_version=" + eapol + "\nnetwork={\n";
        if (!wext) {
            head_lines(true);
            shortgi_line(o, I, radio);
        }
        string_line(o, "ssid", name.c_str());
        where_lines();
        const char *mode = nvram_safe_get(skey(I, "bgscan_mode").c_str());
        if (!wext && (!std::strcmp(mode, "simple") || !std::strcmp(mode, "learn"))) {
            int s = nvram_ngeti("%s_bgscan_short_int", I), t = nvram_ngeti("%s_bgscan_threshold", I),
                l = nvram_ngeti("%s_bgscan_long_int", I);
            // Zero stands for unset, so these three cannot be configured as 0. With nothing stored
            // the simple mode gives "simple:30:-45:300".
            if (!s) s = 30;
            if (!t) t = -45;
            if (!l) l = 300;
            if (!std::strcmp(mode, "simple"))
                o += strprintf("\tbgscan=\"simple:%d:%d:%d\"\n", s, t, l);
            else
                o += strprintf("\tbgscan=\"learn:%d:%d:%d:/tmp/%s_bgscan.db\"\n", s, t, l, I);
        }
        // A mesh's security is SAE, and so is WPA3 personal: the supplicant
        // refuses WPA-PSK for a mesh point.
        if (psk3 || mesh) {
            if (!sae_lines(o, I, mesh)) return std::nullopt;
        } else {
            o += "\tkey_mgmt=WPA-PSK \n";
            psk_ciphers(o, I, false);
            // At least one of psk and psk2 is set in this branch, so the last case means WPA
            // alone.
            if (psk2 && psk) o += "\tproto=WPA RSN\n";
            else if (psk2) o += "\tproto=RSN\n";
            else o += "\tproto=WPA\n";
            if (!psk_line(o, I)) return std::nullopt;
        }
        o += "}\n";
    } else if (eap) {
        o += "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\neapol_version=" + eapol + "\n";
        eap_networks(o, conf, I, ssid, !wext, radio);
        // Reached when every EAP method was skipped, for example PEAP alone without a CA.
        if (o.find("network={") == std::string::npos) return std::nullopt;
    } else if (!std::strcmp(akm, "disabled") || !std::strcmp(akm, "wep") || !*akm) {
        bool wep = !std::strcmp(akm, "wep");
        o += "ctrl_interface=/var/run/wpa_supplicant\n";
        if (wext) o += "ap_scan=1\n";
        else if (!mesh) o += adhoc ? "ap_scan=2\n" : "ap_scan=1\n";
        o += "network={\n";
        if (!wext) {
            if (!in_list(N, {"ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed"})) o += "\tdisable_vht=1\n";
            if (!ht_mode(N)) o += "\tdisable_ht=1\n";
            else if (W <= 39) o += "\tdisable_ht40=1\n";
            shortgi_line(o, I, radio);
        }
        string_line(o, "ssid", name.c_str());
        where_lines();
        o += "\tkey_mgmt=NONE\n";
        // A WEP setting without any usable key gives no file at all, rather than an open network
        // under the same name.
        if (wep && !wep_lines(o, I)) return std::nullopt;
        o += "}\n";
    } else {
        // I_akm set to "wpa2" with no EAP method beside it ends here, for example.
        vx_logerror(k_tag, "%s_akm \"%s\" cannot be used by a station: no network for %s", I, loggable(akm).c_str(), I);
        return std::nullopt;
    }
    // Appended after the closing brace and so read at file level, for every kind of security that
    // got this far.
    o += nvram_safe_get(skey(I, "supplicantext").c_str());
    return conf;
}

bool write_supplicant_file(const char *I, int adhoc, bool wext, const char *ssid) {
    if (!I || !sta_ifname_ok(I)) {
        vx_logerror(k_tag, "not an interface name: \"%s\"", loggable(I).c_str());
        return false;
    }
    insmod(k_crypto_modules);
    std::string path = strprintf("/tmp/%s_wpa_supplicant.conf", I);
    auto conf = supplicant_conf(I, adhoc, wext, ssid, radio_of(I));
    if (!conf) {
        // No daemon may start on an older file with other credentials.
        unlink(path.c_str());
        return false;
    }
    const char *akm = nvram_safe_get(skey(I, "akm").c_str());
    // Only a network with some security set reaches the LED call; an open one leaves the LED
    // alone.
    if (std::strcmp(akm, "disabled") && *akm) led_for(I);
    if (!conf->files.empty()) {
        std::string dir = strprintf("/tmp/%s", I);
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link is removed instead of followed, even
        // one that points to a directory. A real directory is kept.
        if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(dir.c_str());
        // The chmod is needed as well, because a directory that already existed keeps its old
        // mode.
        if (mkdir_p(dir.c_str(), MODE_PRIVATE_DIR) != 0 || chmod(dir.c_str(), MODE_PRIVATE_DIR) != 0) {
            vx_logerror(k_tag, "cannot make %s for the certificates of %s", dir.c_str(), I);
            unlink(path.c_str());
            return false;
        }
        // The certificates come before the configuration so that no file refers to missing ones.
        // On failure the configuration is removed, while certificates already written stay.
        for (const sta_file &f : conf->files)
            if (write_file(f.path.c_str(), f.content, MODE_SECRET) != 0) {
                unlink(path.c_str());
                return false;
            }
    }
    // The firmware's own options that this supplicant refuses are left out,
    // so it still starts on the file.
    std::string text = conf->text;
    auto unsupported = supplicant_unsupported_options();
    if (!unsupported.empty()) text = supplicant_strip(text, unsupported);
    if (write_file(path.c_str(), text, MODE_SECRET) != 0) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

// The result is dropped, so a caller can tell a failure only by the absence of the configuration
// file.
void write_supplicant_config(const char *ifname, int adhoc) { write_supplicant_file(ifname, adhoc, false, nullptr); }

int start_supplicant_wext(const char *I, const char *ssid) {
    if (!write_supplicant_file(I, 0, true, ssid)) return -1;
    const char *dbg = nvram_safe_get(skey(I, "wpa_debug").c_str());
    const char *debug = !std::strcmp(dbg, "1") ? "-Bds" : !std::strcmp(dbg, "2") ? "-Bdds" : !std::strcmp(dbg, "3") ? "-Bddds" : "-B";
    // Both paths are shared with supervise_daemon, which reads the pid from one and tests for the
    // other; they must change together.
    std::string pid = strprintf("/var/run/%s_wpa_supplicant.pid", I);
    std::string conf = strprintf("/tmp/%s_wpa_supplicant.conf", I);
    std::string akm = skey(I, "akm");
    bool eap = !nvhas(akm.c_str(), "psk") && !nvhas(akm.c_str(), "psk2") &&
               (nvhas(akm.c_str(), "leap") || nvhas(akm.c_str(), "peap") || nvhas(akm.c_str(), "tls") ||
                nvhas(akm.c_str(), "ttls"));
    if (eap) eval_va("iwpriv", I, "hostroaming", "2", nullptr);
    std::vector<std::string> argv{"wpa_supplicant", "-P", pid};
    const char *mode = nvram_safe_get(skey(I, "mode").c_str());
    if (in_list(mode, {"wdssta", "mesh", "wdssta_mtik"}) && nvram_nmatch("1", "%s_bridged", I)) {
        // The bridge the interface is a port of, for EAPOL frames too.
        char br[32];
        argv.insert(argv.end(), {"-b", getBridge(I, br, sizeof br)});
    }
    argv.insert(argv.end(), {debug, "-Dwext", std::string("-i") + I, "-c", conf});
    // The pointers refer to the strings in argv, so this list may be built only after the last
    // insert, and argv must outlive the call. The null entry ends the list.
    std::vector<const char *> av;
    for (const auto &a : argv) av.push_back(a.c_str());
    av.push_back(nullptr);
    return _log_evalpid(av.data(), EVAL_INHERIT, 0, nullptr);
}

int supplicant_main(int argc, char *argv[]) {
    if (argc < 2 || !argv[1] || !*argv[1]) {
        std::fprintf(stderr, "usage: supplicant <interface> [ssid]\n");
        return 1;
    }
    if (!sta_ifname_ok(argv[1])) {
        std::fprintf(stderr, "supplicant: not an interface name: %s\n", loggable(argv[1]).c_str());
        return 1;
    }
    // Without a second argument the null pointer selects the stored I_ssid. A result of 0 or more
    // from the start becomes the command's own exit status.
    int r = start_supplicant_wext(argv[1], argc > 2 ? argv[2] : nullptr);
    if (r < 0) {
        std::fprintf(stderr, "supplicant: no supplicant started for %s (see the log)\n", argv[1]);
        return 1;
    }
    return r;
}
