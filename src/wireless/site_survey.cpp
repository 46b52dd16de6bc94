// The site survey: a scan of one radio, its networks decoded from their
// information elements into the fixed records of /tmp/site_survey. The
// elements come from the air, so every read is checked against its length.

#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/rtnl.h"
#include "platform/shutils.h"
#include "wireless/sta.h"
#include "wireless/wireless.h"

namespace {

// Appends a word to the space-separated enc list. Null and empty words are ignored, so callers can
// pass on the null that cipher_name and akm_name give for unknown suites.
void add_word(survey_record &r, const char *w) {
    if (!w || !*w) return;
    std::string_view enc(r.enc, strnlen(r.enc, sizeof r.enc));
    // Whole names, each once ("IEEE 802.1X" is one name).
    size_t at = 0;
    std::string_view word(w);
    while ((at = enc.find(word, at)) != std::string_view::npos) {
        // A hit counts only between spaces or the ends of the list. If enc is "PSK2" and the word
        // is "PSK", the match at 0 is followed by "2", so the search goes on and PSK is added as a
        // word of its own.
        bool start = at == 0 || enc[at - 1] == ' ';
        bool end = at + word.size() == enc.size() || enc[at + word.size()] == ' ';
        if (start && end) return;
        at += 1;
    }
    // Counts the separating space, and >= keeps a byte for the terminator. A word that does not
    // fit is left out whole instead of being cut.
    if (enc.size() + (enc.empty() ? 0 : 1) + word.size() >= sizeof r.enc) return;
    if (!enc.empty()) vx_strncat(r.enc, sizeof r.enc, " ");
    vx_strncat(r.enc, sizeof r.enc, w);
}

// Needs four readable bytes: three of OUI and one of type. The bytes 00 0f ac 04 give "CCMP". Both
// OUIs share one table, but the older WPA one may use only its first six entries. Unknown suites
// give null.
const char *cipher_name(const uint8_t *s) {
    static const char *names[] = {"Use group cipher suite", "WEP-40", "TKIP", "", "CCMP", "WEP-104", "AES-128-CMAC",
                                  "NO-GROUP", "GCMP-128", "GCMP-256", "CCMP-256", "AES-128-GMAC", "AES-256-GMAC",
                                  "AES-256-CMAC"};
    if (s[0] == 0x00 && s[1] == 0x0f && s[2] == 0xac && s[3] < 14) return names[s[3]];
    if (s[0] == 0x00 && s[1] == 0x50 && s[2] == 0xf2 && s[3] < 6) return names[s[3]];
    return nullptr;
}

// Accepts the RSN and the WPA OUI alike; rsn changes only the names of types 1 and 2. For example,
// type 2 is "PSK2" in an RSN element and "PSK" in a WPA one. Needs four readable bytes.
const char *akm_name(const uint8_t *s, bool rsn) {
    bool oui = (s[0] == 0x00 && s[1] == 0x0f && s[2] == 0xac) || (s[0] == 0x00 && s[1] == 0x50 && s[2] == 0xf2);
    if (!oui) return nullptr;
    switch (s[3]) {
    case 1: return rsn ? "EAP/WPA2" : "EAP/WPA";
    case 2: return rsn ? "PSK2" : "PSK";
    case 3: return "FT/EAP";
    case 4: return "FT/PSK";
    case 5: return "EAP/SHA-256";
    case 6: return "PSK/SHA-256";
    case 7: return "TDLS/TPK";
    case 8: return "SAE/PSK3";
    case 9: return "FT/SAE";
    case 11: return "EAP/SUITE-B";
    case 12: return "EAP/SUITE-B-192";
    case 14: return "FILS/SHA256";
    case 15: return "FILS/SHA384";
    case 16: return "FT-FILS/SHA256";
    case 17: return "FT-FILS/SHA384";
    case 18: return "OWE";
    default: return nullptr;
    }
}

int freq_to_channel(int f) {
    // Channel 14 lies off the 5 MHz grid, and the formula of the next line would make it 15.
    if (f == 2484) return 14;
    // Each band counts from its own base: 2437 gives (2437 - 2407) / 5 = 6, 5180 gives 36, 5955
    // gives 1 and 58320 gives 1. Frequencies outside the listed ranges give 0.
    if (f >= 2412 && f < 2484) return (f - 2407) / 5;
    if (f >= 5955 && f <= 7115) return (f - 5950) / 5;
    if (f >= 4910 && f <= 5885) return (f - 5000) / 5;
    if (f >= 58320 && f <= 70200) return (f - 56160) / 2160;
    return 0;
}

// Built from single bytes, so neither the alignment of the data nor the byte order of the CPU
// matters. Two bytes must be readable.
unsigned le16(const uint8_t *p) { return p[0] | (p[1] << 8); }

// The words of an RSN or WPA element.
void suites(survey_record &r, const uint8_t *d, size_t len, bool rsn, const char *def) {
    // Two bytes of version and four of group cipher are the least that can be decoded; with less,
    // the caller's default cipher is entered.
    if (len < 6) {
        add_word(r, def);
        return;
    }
    add_word(r, cipher_name(d + 2));
    size_t pos = 6;
    // pos never passes len, here or below, so the unsigned difference cannot wrap. An element with
    // one pairwise and one key management suite and its capabilities moves pos through 6, 8, 12,
    // 14, 18 and 20.
    if (len - pos < 2) return;
    size_t n = le16(d + pos);
    pos += 2;
    // The count comes from the air, so the whole list must fit in what is left before any of it is
    // read. If it does not, decoding stops and the words found so far stay.
    if (n * 4 > len - pos) return;
    for (size_t i = 0; i < n; ++i, pos += 4) add_word(r, cipher_name(d + pos));
    // Without a list of key management suites the standard's default applies, which is 802.1X.
    if (len - pos < 2) {
        add_word(r, "IEEE 802.1X");
        return;
    }
    n = le16(d + pos);
    pos += 2;
    if (n * 4 > len - pos) return;
    for (size_t i = 0; i < n; ++i, pos += 4) add_word(r, akm_name(d + pos, rsn));
    if (len - pos < 2) return;
    pos += 2;  // capabilities
    if (len - pos < 2) return;
    n = le16(d + pos);
    pos += 2;
    // PMKIDs of 16 bytes each are stepped over to reach the group management cipher behind them.
    if (n * 16 > len - pos) return;
    pos += n * 16;
    if (len - pos >= 4) add_word(r, cipher_name(d + pos));
}

// Clears the whole field first, which ends the name with a zero byte and leaves nothing of a
// longer earlier name in the record. At most size - 1 bytes are taken, so size must not be 0.
void copy_name(char *dst, size_t size, const uint8_t *src, size_t len) {
    size_t n = len < size - 1 ? len : size - 1;
    std::memset(dst, 0, size);
    std::memcpy(dst, src, n);
}

// Picks the decoder by the three OUI bytes and, for most vendors, the type byte behind them.
// Elements too short for both, or from other vendors, leave the record as it is.
void vendor(survey_record &r, const uint8_t *d, size_t len) {
    if (len < 4) return;
    const uint8_t *oui = d;
    uint8_t type = d[3];
    const uint8_t *p = d + 4;
    size_t plen = len - 4;
    if (oui[0] == 0x00 && oui[1] == 0x50 && oui[2] == 0xf2 && type == 1) {
        // p starts behind the OUI and type, at the version field, so the WPA element has the same
        // layout for suites as an RSN element. TKIP is its default cipher.
        if (plen >= 2) suites(r, p, plen, false, "TKIP");
    } else if (oui[0] == 0x50 && oui[1] == 0x6f && oui[2] == 0x9a && type == 28) {
        if (plen >= 1) add_word(r, "OWE");
    } else if (oui[0] == 0x00 && oui[1] == 0x10 && oui[2] == 0x18 && type == 2) {
        if (len >= 7) {
            r.numsta = d[4];
            if (d[6] & 0x80) r.flags = 0x10;
        }
    } else if (oui[0] == 0x00 && oui[1] == 0x0c && oui[2] == 0x42) {
        // The order matters: the first test makes the length byte d[17] readable, the second
        // limits the name to 15 bytes and the third makes sure that the element really holds it.
        if (len >= 18 && d[17] <= 15 && len >= 18u + d[17]) {
            copy_name(r.devname, sizeof r.devname, d + 18, d[17]);
            if (d[8] & 0x04) r.flags = 0x20;
        }
    }
}

}  // namespace

// Derives a rate in Mbit/s from the HT MCS bitmap. With the first two bytes ff and the rest 0, the
// highest index is 15, two streams, which gives 300. An empty bitmap or a highest index that ends
// no block of eight gives 0.
int survey_mcs_rate(const uint8_t mcs[16]) {
    int last = -1;
    bool run = true;
    for (int bit = 0; bit <= 76; ++bit) {
        // MCS 32 is a special 40 MHz mode outside the blocks of eight per stream, so it must not
        // break or extend the run.
        if (!(mcs[bit / 8] & (1 << (bit % 8))) || bit == 32) continue;
        run = bit == last + 1;
        last = bit;
    }
    if (!run) return 0;
    switch (last) {
    case 7: return 150;
    case 15: return 300;
    case 23: return 450;
    case 31: return 600;
    default: return 0;
    }
}

// Walks the elements, each an id byte, a length byte and a body, and adds what it finds to the
// record. It sets bits in flags and channel on top of what is there, so the record has to be
// cleared before the first call.
void survey_decode_elements(survey_record &r, int *rate, const uint8_t *ie, size_t len) {
    size_t pos = 0;
    while (len - pos >= 2) {
        uint8_t id = ie[pos];
        size_t l = ie[pos + 1];
        // A body longer than the remaining data ends the walk; what earlier elements gave is kept.
        if (l > len - pos - 2) break;
        const uint8_t *d = ie + pos + 2;
        // Moved on before the switch, so an element that is ignored or has the wrong length cannot
        // stall the loop.
        pos += 2 + l;
        switch (id) {
        case 0:
            // Flag 0x01 marks a name taken from a mesh id, which an SSID element must not
            // overwrite.
            if (l <= 32 && !(r.flags & 0x01)) copy_name(r.ssid, sizeof r.ssid, d, l);
            break;
        case 1:
        // At first rate is only the number of rates listed: 8 in one element and 4 in the other
        // give 12. A later HT element with a known MCS set replaces it with a figure in Mbit/s.
        case 50: *rate += (int)l; break;
        case 3:
            // This assigns the whole field, so width bits from other elements last only if those
            // come later, as they do when the ids ascend.
            if (l == 1) r.channel = d[0];
            break;
        case 5:
            // The second byte of the TIM element is the DTIM period.
            if (l >= 4) r.dtim = d[1];
            break;
        case 45:
            if (l == 26) {
                r.flags |= 0x02;
                // Bit 0x02 tells that 40 MHz is supported; 0x20 and 0x40 stand for the short guard
                // interval at 20 and at 40 MHz.
                unsigned cap = le16(d);
                if (cap & 0x02) {
                    r.channel |= 0x2000;
                    add_word(r, cap & 0x40 ? "HT40SGI" : "HT40");
                } else {
                    add_word(r, cap & 0x20 ? "HT20SGI" : "HT20");
                }
                // The MCS set begins behind two bytes of capabilities and one of A-MPDU
                // parameters. The length test above ensures its 16 bytes are there.
                int v = survey_mcs_rate(d + 3);
                if (v) *rate = v;
            }
            break;
        case 48:
            if (l >= 2) suites(r, d, l, true, "CCMP");
            break;
        case 61:
            if (l == 22) {
                r.channel |= 0x1000;
                r.flags |= 0x02;
                // The two low bits give the position of the secondary channel; nonzero means that
                // a 40 MHz channel is in use.
                if (d[1] & 0x03) r.flags |= 0x0A;
            }
            break;
        case 114:
            if (l <= 32) {
                // A mesh id replaces any SSID found before it, and the flag keeps a later SSID
                // from replacing the mesh id.
                r.flags |= 0x01;
                copy_name(r.ssid, sizeof r.ssid, d, l);
            }
            break;
        case 133:
            // 28 bytes cover both reads: the name at 10 to 24 and the station count at 26 and 27.
            if (l >= 28) {
                r.numsta = (int16_t)le16(d + 26);
                copy_name(r.devname, sizeof r.devname, d + 10, 15);
            }
            break;
        case 191:
            if (l >= 12) {
                r.flags |= 0x04;
                // The top byte is widened to unsigned before the shift, as shifting it into the
                // sign bit of an int would not be portable.
                uint32_t cap = d[0] | (d[1] << 8) | (d[2] << 16) | ((uint32_t)d[3] << 24);
                // These two bits hold the supported width: 0 is 80 MHz, 1 adds 160, 2 adds both
                // 160 and 80+80.
                switch ((cap >> 2) & 3) {
                case 0: add_word(r, cap & 0x20 ? "VHT80SGI" : "VHT80"); break;
                case 1:
                    add_word(r, cap & 0x40 ? "VHT160SGI" : "VHT160");
                    r.channel |= 0x1100;
                    break;
                case 2:
                    add_word(r, "VHT160");
                    add_word(r, "VHT80+80");
                    r.channel |= 0x1200;
                    break;
                default: break;
                }
            }
            break;
        case 192:
            if (l >= 5) {
                r.channel |= 0x1000;
                if (d[0] == 1) r.channel |= 0x1100;
                // Together with 0x1000 from above this makes 0x1200, the value the 80+80
                // capability sets too.
                if (d[0] == 2 || d[0] == 3) r.channel |= 0x0200;
                r.flags |= 0x04;
            }
            break;
        case 221: vendor(r, d, l); break;
        case 255:
            // Element 255 carries its real id in the first body byte, and 35 is HE capabilities.
            // The length is tested without that byte.
            if (l >= 1 && d[0] == 35 && l - 1 >= 21 && l - 1 <= 54) r.flags |= 0x40;
            break;
        default: break;
        }
    }
}

namespace {

// Needs an attribute whose length covers at least its header; a smaller one would wrap to a huge
// size.
std::size_t attr_len(const nlattr *a) { return a->nla_len - NLA_HDRLEN; }
const uint8_t *attr_data(const nlattr *a) { return reinterpret_cast<const uint8_t *>(a) + NLA_HDRLEN; }
template <class T>
T attr_get(const nlattr *a) {
    // A missing or too short attribute gives 0, so callers may pass an empty table slot. memcpy is
    // used because a 64-bit value in a netlink message may be aligned to only four bytes.
    T v = 0;
    if (a && attr_len(a) >= sizeof v) std::memcpy(&v, attr_data(a), sizeof v);
    return v;
}
uint32_t attr_u32(const nlattr *a) { return attr_get<uint32_t>(a); }
uint16_t attr_u16(const nlattr *a) { return attr_get<uint16_t>(a); }
uint64_t attr_u64(const nlattr *a) { return attr_get<uint64_t>(a); }

// The attributes of a generic netlink message.
void parse_genl(const nlattr **tb, int max, const void *msg) {
    const auto *h = static_cast<const nlmsghdr *>(msg);
    std::size_t head = NLMSG_HDRLEN + GENL_HDRLEN;
    // A message shorter than its two headers counts as having no attributes, where the plain
    // subtraction would wrap.
    std::size_t len = h->nlmsg_len > head ? h->nlmsg_len - head : 0;
    nl_parse_attrs(tb, max, reinterpret_cast<const unsigned char *>(h) + head, len);
}
void parse_nested(const nlattr **tb, int max, const nlattr *a) { nl_parse_attrs(tb, max, attr_data(a), attr_len(a)); }

}  // namespace

// Handles one reply of the survey dump and files it under its frequency in MHz, where
// survey_on_bss looks it up later. Replies without a frequency are ignored.
void survey_on_survey(survey_channels &ch, const void *msg) {
    const nlattr *tb[NL80211_ATTR_MAX + 1];
    const nlattr *si[NL80211_SURVEY_INFO_MAX + 1];
    parse_genl(tb, NL80211_ATTR_MAX, msg);
    if (!tb[NL80211_ATTR_SURVEY_INFO]) return;
    parse_nested(si, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO]);
    if (!si[NL80211_SURVEY_INFO_FREQUENCY]) return;
    uint32_t f = attr_u32(si[NL80211_SURVEY_INFO_FREQUENCY]);
    // The frequency is the array index below, so larger ones must stop here.
    if (f >= (uint32_t)SURVEY_MAX_FREQ) return;
    const nlattr *noise = si[NL80211_SURVEY_INFO_NOISE];
    ch.noise[f] = noise && attr_len(noise) >= 1 ? (int8_t)attr_data(noise)[0] : -95;
    // Both times are needed to compute a load. If either is missing both become 0, and survey_line
    // then shows a quality of 100.
    if (si[NL80211_SURVEY_INFO_TIME] && si[NL80211_SURVEY_INFO_TIME_BUSY]) {
        ch.active[f] = attr_u64(si[NL80211_SURVEY_INFO_TIME]);
        ch.busy[f] = attr_u64(si[NL80211_SURVEY_INFO_TIME_BUSY]);
    } else {
        ch.active[f] = ch.busy[f] = 0;
    }
}

// Turns one reply of the scan dump into the next free record. The count goes up only at the very
// end, so a reply that is turned away uses no record. The caller must have cleared the records and
// collected the channel data before.
void survey_on_bss(survey_record *recs, std::size_t *count, const survey_channels &ch, const void *msg) {
    const nlattr *tb[NL80211_ATTR_MAX + 1];
    const nlattr *bss[NL80211_BSS_MAX + 1];
    parse_genl(tb, NL80211_ATTR_MAX, msg);
    if (!tb[NL80211_ATTR_BSS]) {
        std::fprintf(stderr, "bss info missing!\n");
        return;
    }
    parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS]);
    const nlattr *b = bss[NL80211_BSS_BSSID];
    if (!b || attr_len(b) < 6) return;
    // Beyond the records the file holds, the rest is dropped.
    if (*count >= SURVEY_RECORDS) return;
    survey_record &r = recs[*count];
    std::memset(r.enc, 0, sizeof r.enc);
    int rate = 0;
    const uint8_t *m = attr_data(b);
    std::snprintf(r.bssid, sizeof r.bssid, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    uint32_t f = attr_u32(bss[NL80211_BSS_FREQUENCY]);
    r.frequency = (uint16_t)f;
    r.beacon = attr_u16(bss[NL80211_BSS_BEACON_INTERVAL]);
    r.capability = attr_u16(bss[NL80211_BSS_CAPABILITY]);
    // The signal comes in hundredths of a dBm and is carried as unsigned, so it is made signed
    // before dividing: -6700 becomes -67.
    r.rssi = (int16_t)((int32_t)attr_u32(bss[NL80211_BSS_SIGNAL_MBM]) / 100);
    // The beacon's elements are used only when the general set is missing.
    const nlattr *ies =
        bss[NL80211_BSS_INFORMATION_ELEMENTS] ? bss[NL80211_BSS_INFORMATION_ELEMENTS] : bss[NL80211_BSS_BEACON_IES];
    if (ies) survey_decode_elements(r, &rate, attr_data(ies), attr_len(ies));
    // Also covers networks that send their SSID as zero bytes, since the first byte alone decides.
    if (!r.ssid[0]) std::snprintf(r.ssid, sizeof r.ssid, "hidden");
    r.rate = rate;
    if (f < (uint32_t)SURVEY_MAX_FREQ) {
        r.noise = ch.noise[f];
        r.active = ch.active[f];
        r.busy = ch.busy[f];
    }
    // The low byte is the channel number, the bits above it describe the width. If no element
    // named a channel it comes from the frequency: 0x1100 at 5180 MHz becomes 0x1124, which is
    // channel 36 with its width bits kept.
    if (!(r.channel & 0xff)) r.channel |= (uint16_t)(freq_to_channel((int)f) & 0xff);
    ++*count;
}

std::string survey_line(int i, const survey_record &r) {
    // The share of time the channel was idle, in whole percent: 50 busy out of 200 active gives
    // 75. With no active time the division is avoided and 100 is shown.
    unsigned long long q = r.active ? 100 - r.busy * 100 / r.active : 100;
    return strprintf("[%2d] SSID[%20s] BSSID[%s] channel[%2d/%4d] frequency[%4d] numsta[%d] rssi[%d] noise[%d] "
                     "active[%llu] busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] rate[%d] enc[%s]\n",
                     i, r.ssid, r.bssid, r.channel & 0xff, r.channel, r.frequency, r.numsta, r.rssi, r.noise,
                     (unsigned long long)r.active, (unsigned long long)r.busy, q, r.beacon, r.capability, r.dtim,
                     r.rate, r.enc);
}

// ---- The legacy driver's table -------------------------------------------------------

namespace {

// The enc words of a legacy entry's elements.
void legacy_enc(survey_record &r, const uint8_t *ies, size_t len) {
    for (size_t pos = 0; pos + 2 <= len;) {
        uint8_t id = ies[pos], n = ies[pos + 1];
        // An element reaching past the end stops the loop; the words entered so far remain.
        if (pos + 2 + n > len) break;
        const uint8_t *d = ies + pos + 2;
        if (id == 48) {
            add_word(r, "WPA2");
        } else if (id == 221 && n >= 4) {
            struct vendor {
                uint8_t oui[3], type;
                const char *word;
            } static const words[] = {{{0x00, 0x50, 0xf2}, 1, "WPA"},
                                      {{0x00, 0x0f, 0xac}, 1, "WPA2"},
                                      {{0x00, 0x50, 0xf2}, 2, "WME"},
                                      {{0x00, 0x03, 0x7f}, 1, "ATH"},
                                      {{0x00, 0x0c, 0x42}, 0, "MTIK"}};
            // Compares three OUI bytes and the type, which the length test of at least 4 makes
            // readable. add_word keeps WPA2 from appearing twice when element 48 has already
            // entered it.
            for (const vendor &v : words)
                if (!std::memcmp(d, v.oui, 3) && d[3] == v.type) add_word(r, v.word);
        }
        pos += 2 + n;
    }
}

}  // namespace

// Walks entries of varying length and fills one record for each, until the table or the records
// run out. The records must be zeroed beforehand, since the SSID is copied without a terminator.
// Returns how many were filled.
std::size_t survey_read_legacy_table(survey_record *recs, const uint8_t *table, std::size_t len) {
    std::size_t count = 0, pos = 0;
    while (len - pos > LEGACY_SCAN_HEADER - 1 && count < SURVEY_RECORDS) {
        legacy_scan_entry e;
        std::memcpy(&e, table + pos, sizeof e);  // the table need not be aligned
        // An entry must at least cover its header, or pos might not advance, and must end inside
        // the table. The first one that fails ends the walk.
        if (e.len < LEGACY_SCAN_HEADER || e.len > len - pos) break;
        const uint8_t *body = table + pos + LEGACY_SCAN_HEADER;
        size_t room = e.len - LEGACY_SCAN_HEADER;
        // The SSID and then the elements are cut to the space the entry has. With 40 bytes of
        // room, an SSID of 10 and a claimed 100 bytes of elements, 30 are read.
        size_t ssid = e.ssid_len < room ? e.ssid_len : room;
        size_t ies = e.ie_len < room - ssid ? e.ie_len : room - ssid;
        survey_record &r = recs[count++];
        std::memcpy(r.ssid, body, ssid < sizeof r.ssid - 1 ? ssid : sizeof r.ssid - 1);
        std::snprintf(r.bssid, sizeof r.bssid, "%02x:%02x:%02x:%02x:%02x:%02x", e.bssid[0], e.bssid[1], e.bssid[2],
                      e.bssid[3], e.bssid[4], e.bssid[5]);
        r.channel = (uint16_t)(freq_to_channel(e.freq) & 0xff);
        r.frequency = e.freq;
        // Zero counts as no measurement and is replaced by -95, the same fallback as in
        // survey_on_survey.
        r.noise = e.noise ? e.noise : -95;
        // The driver's signal is relative to the noise: 30 over a noise of -95 gives -65.
        r.rssi = (int16_t)(r.noise + e.rssi);
        r.beacon = e.intval;
        r.capability = e.capinfo;
        r.rate = e.rate;
        r.active = e.active;
        r.busy = e.busy;
        legacy_enc(r, body + ssid, ies);
        pos += e.len;
    }
    return count;
}

// Like survey_line but without the second channel figure and the station count, as the legacy
// table fills in neither width bits nor stations.
std::string survey_legacy_line(int i, const survey_record &r) {
    unsigned long long q = r.active ? 100 - r.busy * 100 / r.active : 100;
    return strprintf("[%2d] SSID[%20s] BSSID[%s] channel[%2d] frequency[%4d] rssi[%d] noise[%d] active[%llu] "
                     "busy[%llu] quality[%llu] beacon[%d] cap[%x] dtim[%d] rate[%d] enc[%s]\n",
                     i, r.ssid, r.bssid, r.channel, r.frequency, r.rssi, r.noise, (unsigned long long)r.active,
                     (unsigned long long)r.busy, q, r.beacon, r.capability, r.dtim, r.rate, r.enc);
}

namespace {

// A generic netlink request: its family, command and flags, no attribute yet.
void genl_init(nl_msg &m, int family, uint8_t cmd, int flags) {
    // nl_init is asked for GENL_HDRLEN bytes of room behind the netlink header, and the command
    // and version go there. Attributes may be added only after this.
    auto *g = static_cast<genlmsghdr *>(nl_init(m, family, flags, GENL_HDRLEN));
    g->cmd = cmd;
    g->version = 1;
}

// The number of a generic netlink family by its name, or -1.
int genl_family(const char *name) {
    // Generic netlink families get their numbers at run time, so the controller, whose own number
    // is fixed, is asked by name. A failed request and a reply without a usable id both give -1.
    nl_msg m;
    genl_init(m, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
    nl_attr_str(m, CTRL_ATTR_FAMILY_NAME, name);
    int family = -1;
    int rc = nl_talk_on(NETLINK_GENERIC, m, [&](const nlmsghdr *h) {
        const nlattr *tb[CTRL_ATTR_MAX + 1];
        parse_genl(tb, CTRL_ATTR_MAX, h);
        if (tb[CTRL_ATTR_FAMILY_ID] && attr_len(tb[CTRL_ATTR_FAMILY_ID]) >= 2)
            family = attr_u16(tb[CTRL_ATTR_FAMILY_ID]);
    });
    return rc == 0 ? family : -1;
}

// One dump request of nl80211 for the interface; the handler runs per reply.
template <class F>
bool dump(int family, uint8_t cmd, unsigned ifindex, F handler) {
    nl_msg m;
    genl_init(m, family, cmd, 0);
    // Limits the dump to this one interface. If the dump fails halfway, whatever the handler has
    // already stored stays there.
    nl_attr_u32(m, NL80211_ATTR_IFINDEX, ifindex);
    return nl_dump_on(NETLINK_GENERIC, m, handler) == 0;
}

// The legacy driver's scan table, through its private ioctl; *got: the
// bytes the driver filled.
int do80211priv(const char *ifname, int request, void *buf, size_t len, size_t *got) {
    // The socket carries no traffic; it only serves as a handle for the interface ioctl.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // Has the layout of the wireless extensions' request with a data pointer, so the order and
    // types of its fields must not change.
    struct {
        char name[IFNAMSIZ];
        void *pointer;
        uint16_t length, flags;
    } req{};
    std::snprintf(req.name, sizeof req.name, "%s", ifname);
    req.pointer = buf;
    // The length field has 16 bits, so larger buffers are announced as 65535 bytes instead of
    // wrapping to a small number.
    req.length = (uint16_t)(len > 0xffff ? 0xffff : len);
    int r = ioctl(s, request, &req);
    close(s);
    if (r < 0) return -1;
    *got = req.length < len ? req.length : len;
    return 0;
}

}  // namespace

int site_survey_main(int argc, char *argv[]) {
    // Removed before anything can fail, so a failed run does not leave the networks of an earlier
    // scan behind.
    unlink(SURVEY_FILE);
    const char *ifname = argc > 1 && argv[1] && *argv[1] ? argv[1] : nvram_safe_get("wifi_display");
    // The name goes into a sysfs path and onto command lines, so it is checked before its first
    // use.
    if (!sta_ifname_ok(ifname)) {
        std::fprintf(stderr, "site_survey: not an interface name: \"%s\"\n", loggable(ifname).c_str());
        return 1;
    }
    unsigned ifindex = if_nametoindex(ifname);
    if (!ifindex) {
        std::fprintf(stderr, "site_survey: no interface %s\n", ifname);
        return 1;
    }
    // Only cfg80211 interfaces have a phy80211 entry. The others take the legacy path, which ends
    // inside this block.
    if (!d_exists(strprintf("/sys/class/net/%s/phy80211", ifname).c_str())) {
        // Starts the scan; the results are then fetched from the driver with the ioctl, not from
        // this command's output.
        eval_va_silence("iwlist", ifname, "scan", nullptr);
        std::vector<uint8_t> table(LEGACY_SCAN_TABLE);
        size_t got = 0;
        if (do80211priv(ifname, 35321, table.data(), table.size(), &got) < 0) {
            std::fprintf(stderr, "unable to get scan results\n");
            return -1;
        }
        std::vector<survey_record> recs(SURVEY_RECORDS);
        std::memset(recs.data(), 0, recs.size() * sizeof(survey_record));
        // -1 marks an unknown number of stations, so that a reported 0 can be told apart.
        for (auto &r : recs) r.numsta = -1;
        survey_read_legacy_table(recs.data(), table.data(), got);
        // The file always gets all SURVEY_RECORDS records, used or not, so its size is fixed.
        // Unused ones have frequency 0.
        if (write_file(SURVEY_FILE, std::string_view((const char *)recs.data(), recs.size() * sizeof(survey_record))) != 0)
            return 1;
        for (size_t i = 0; i < SURVEY_RECORDS && recs[i].frequency && recs[i].channel; ++i)
            std::fputs(survey_legacy_line((int)i, recs[i]).c_str(), stderr);
        return 0;
    }
    int family = genl_family("nl80211");
    if (family < 0) {
        std::fprintf(stderr, "site_survey: nl80211 is not available\n");
        return 1;
    }
    // Kept on the heap because its arrays have a slot for each MHz up to SURVEY_MAX_FREQ. It is
    // cleared as the survey may not report every frequency.
    auto ch = std::make_unique<survey_channels>();
    std::memset(ch.get(), 0, sizeof *ch);
    std::vector<survey_record> recs(SURVEY_RECORDS);
    std::memset(recs.data(), 0, recs.size() * sizeof(survey_record));
    for (auto &r : recs) r.numsta = -1;
    // The scan has to come before both dumps, which only read what the kernel has already
    // collected.
    eval_va_silence("iw", "dev", ifname, "scan", nullptr);
    // Must run before the scan dump, because survey_on_bss copies noise and times out of ch. A
    // failure is only reported: the networks are still listed, with zeros in these fields.
    if (!dump(family, NL80211_CMD_GET_SURVEY, ifindex, [&](const nlmsghdr *h) { survey_on_survey(*ch, h); }))
        std::fprintf(stderr, "site_survey: no channel survey from %s\n", ifname);
    size_t count = 0;
    if (!dump(family, NL80211_CMD_GET_SCAN, ifindex,
              [&](const nlmsghdr *h) { survey_on_bss(recs.data(), &count, *ch, h); }))
        std::fprintf(stderr, "site_survey: no scan results from %s\n", ifname);
    // Written even if the scan dump failed, in which case the file holds what was received up to
    // then.
    if (write_file(SURVEY_FILE, std::string_view((const char *)recs.data(), recs.size() * sizeof(survey_record))) != 0)
        return 1;
    for (size_t i = 0; i < SURVEY_RECORDS && recs[i].frequency; ++i)
        std::fputs(survey_line((int)i, recs[i]).c_str(), stderr);
    return 0;
}
