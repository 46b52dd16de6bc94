#pragma once
// Client-side wireless: the wpa_supplicant files of station, ad hoc and mesh
// interfaces, and the scan result file of the site survey.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Supplicant files ------------------------------------------------------------
// What the writer needs to know about the radio behind an interface.
struct sta_radio {
    bool mac80211 = true;  // an nl80211 radio (the short guard interval line applies)
    bool ax = false;       // 802.11ax capable
};

// A file the supplicant reads beside its configuration (EAP certificates).
struct sta_file {
    std::string path;
    std::string content;
};

struct sta_conf {
    std::string text;             // the configuration file
    std::vector<sta_file> files;  // written 0600 into /tmp/<I>/ (0700)
};

// Interface names that may form a path: 1..15 of [A-Za-z0-9._-], not "." or "..".
bool sta_ifname_ok(std::string_view name);

// The configuration for interface I from the store. wext selects the file of
// the wext start; ssid, when not null, replaces I_ssid (wext). nullopt when
// the stored security cannot be written as stored (an unsupported suite, a
// passphrase wpa_supplicant would refuse): no file is wanted then, and the
// reason was logged.
std::optional<sta_conf> supplicant_conf(const char *I, int adhoc, bool wext, const char *ssid, const sta_radio &radio);

// What Debian's wpa_supplicant lacks: the network options of the firmware's
// supplicant that another build may refuse (the only lines ever left out for
// that reason), those of them the wpa_supplicant on PATH refuses (asked
// once), and the file text without them.
const std::vector<const char *> &supplicant_firmware_options(void);
std::vector<std::string> supplicant_unsupported_options(void);
std::string supplicant_strip(const std::string &text, const std::vector<std::string> &unsupported);

// The writers: /tmp/<I>_wpa_supplicant.conf (0600) and its certificates. An
// old file is removed when nothing can be written, so no daemon starts on a
// stale one. True when a file was written.
bool write_supplicant_file(const char *I, int adhoc, bool wext, const char *ssid);
void write_supplicant_config(const char *ifname, int adhoc);
// Writes the wext file and starts wpa_supplicant on it: the start's result,
// or -1 when nothing was started.
int start_supplicant_wext(const char *ifname, const char *ssid);

// ---- Site survey ---------------------------------------------------------------
// One record of /tmp/site_survey, in the host's byte order. The web interface
// reads the file as an array of these: the layout is fixed.
struct survey_record {
    char ssid[33];
    char bssid[18];
    uint8_t pad0;
    uint16_t channel;  // low byte: channel number; high bits: width flags
    uint16_t frequency;
    int16_t rssi;
    int16_t noise;
    uint16_t beacon;
    uint16_t capability;
    uint16_t flags;
    char enc[128];
    uint8_t pad1[2];
    int32_t rate;
    uint8_t dtim;
    uint8_t pad2[7];
    uint64_t active;
    uint64_t busy;
    int16_t numsta;
    char devname[22];
};
inline constexpr std::size_t SURVEY_RECORDS = 256;
inline constexpr std::size_t SURVEY_RECORD_SIZE = 248;
static_assert(sizeof(survey_record) == SURVEY_RECORD_SIZE);
static_assert(offsetof(survey_record, bssid) == 33);
static_assert(offsetof(survey_record, channel) == 52);
static_assert(offsetof(survey_record, frequency) == 54);
static_assert(offsetof(survey_record, rssi) == 56);
static_assert(offsetof(survey_record, noise) == 58);
static_assert(offsetof(survey_record, beacon) == 60);
static_assert(offsetof(survey_record, capability) == 62);
static_assert(offsetof(survey_record, flags) == 64);
static_assert(offsetof(survey_record, enc) == 66);
static_assert(offsetof(survey_record, rate) == 196);
static_assert(offsetof(survey_record, dtim) == 200);
static_assert(offsetof(survey_record, active) == 208);
static_assert(offsetof(survey_record, busy) == 216);
static_assert(offsetof(survey_record, numsta) == 224);
static_assert(offsetof(survey_record, devname) == 226);
inline constexpr const char *SURVEY_FILE = "/tmp/site_survey";

// Decodes one BSS's information elements into the record (the rate value
// accumulates into *rate). Hostile input: every read is bounded by len.
void survey_decode_elements(survey_record &rec, int *rate, const uint8_t *ies, std::size_t len);
// The rate the HT MCS set (16 bytes) stands for, or 0 for none.
int survey_mcs_rate(const uint8_t mcs[16]);
// The frequency tables of the survey (noise, active and busy per MHz).
inline constexpr int SURVEY_MAX_FREQ = 7300;
struct survey_channels {
    int8_t noise[SURVEY_MAX_FREQ];
    uint64_t active[SURVEY_MAX_FREQ];
    uint64_t busy[SURVEY_MAX_FREQ];
};
// The handlers of the two nl80211 dumps, one netlink message each (the
// generic netlink header and its attributes). The BSS handler fills
// recs[*count] and advances *count, never past SURVEY_RECORDS.
void survey_on_survey(survey_channels &ch, const void *nlmsg);
void survey_on_bss(survey_record *recs, std::size_t *count, const survey_channels &ch, const void *nlmsg);
// The stderr line of a record.
std::string survey_line(int index, const survey_record &rec);

// The legacy driver's scan table (its private ioctl 35321 fills a buffer of
// LEGACY_SCAN_TABLE bytes): entries one after the other, in the board's byte
// order, each a header of this layout, then its SSID bytes, then its
// information elements; `len` is the whole entry (header, SSID, elements).
struct legacy_scan_entry {
    uint16_t len;
    uint16_t freq;      // MHz
    uint16_t flags;     // the driver's channel flags (unused here)
    int8_t noise;       // dBm, 0 when the driver has none
    uint8_t rssi;       // above the noise
    uint16_t intval;    // beacon interval
    uint16_t capinfo;
    uint8_t bssid[6];
    uint8_t ssid_len;
    uint8_t erp;
    uint16_t ie_len;
    uint8_t pad0[2];
    int32_t rate;
    uint8_t pad1[4];
    uint64_t active;    // channel active time
    uint64_t busy;      // channel busy time
    uint8_t reserved[16];
};
inline constexpr std::size_t LEGACY_SCAN_TABLE = 24576;
inline constexpr std::size_t LEGACY_SCAN_HEADER = 64;
static_assert(sizeof(legacy_scan_entry) == LEGACY_SCAN_HEADER);
static_assert(offsetof(legacy_scan_entry, bssid) == 12);
static_assert(offsetof(legacy_scan_entry, rate) == 24);
static_assert(offsetof(legacy_scan_entry, active) == 32);

// Fills recs (SURVEY_RECORDS of them, zeroed by the caller) from the legacy
// table's first len bytes; the number of records filled. Hostile input: an
// entry whose length is shorter than its header or runs past the table ends
// the walk; SSID and elements are read within their entry only.
std::size_t survey_read_legacy_table(survey_record *recs, const uint8_t *table, std::size_t len);
// The stderr line of a legacy record.
std::string survey_legacy_line(int index, const survey_record &rec);

// ---- Mesh and capabilities ------------------------------------------------------
// The VHT flags of a hostapd file for the radio's VHT capability word and
// the choices (short GI, width 80 or more, 160, 80+80, SU and MU beamforming).
std::string vhtcaps_text(unsigned vht_capa, bool sgi, bool w80, bool w160, bool w8080, bool subf, bool mubf);
