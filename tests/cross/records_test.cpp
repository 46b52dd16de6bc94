// The fixed-record files, on every board: the site survey's 256 records of
// /tmp/site_survey are in the board's own byte order (the web interface reads
// them as an array of its structs), and so is the legacy driver's scan table
// they are read from; the DUID file holds its length in the board's order and
// the DUID itself in network order, whatever the board. These cases run
// natively and under emulation (big-endian s390x, 32-bit ARM). With
// PORTABLE_OUT each run leaves its files, with its byte order, in
// PORTABLE_OUT/native-order/; with PORTABLE_PEER the files another
// architecture left are decoded in the order that one named.

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/testing.h"
#include "wan/ipv6_daemons.h"
#include "wireless/sta.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

const bool big_endian = std::endian::native == std::endian::big;

std::string dir_of(const char *var) {
    const char *v = std::getenv(var);
    return v ? v : "";
}

// An unsigned field of n bytes at off, in the order named.
uint64_t field(const std::string &s, std::size_t off, int n, bool big) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        int at = big ? i : n - 1 - i;
        v = v << 8 | static_cast<unsigned char>(s[off + at]);
    }
    return v;
}

// A field as this board writes it: n bytes of v in its own order.
void put_native(Bytes &b, std::size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
        int at = big_endian ? n - 1 - i : i;
        b[off + at] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// ---- The survey records ----------------------------------------------------------

// Values whose bytes all differ, so a swapped field cannot pass.
constexpr uint64_t ACTIVE = 0x0102030405060708ull, BUSY = 0x0000000000a0b0c0ull;

std::string survey_buffer() {
    auto ch = std::make_unique<survey_channels>();
    std::memset(ch.get(), 0, sizeof *ch);
    {
        nl_msg *m = nlmsg_alloc();
        genlmsg_put(m, 0, 0, 20, 0, 0, NL80211_CMD_NEW_SURVEY_RESULTS, 0);
        nlattr *info = nla_nest_start(m, NL80211_ATTR_SURVEY_INFO);
        nla_put_u32(m, NL80211_SURVEY_INFO_FREQUENCY, 2437);
        nla_put_u8(m, NL80211_SURVEY_INFO_NOISE, (uint8_t)(int8_t)-92);
        nla_put_u64(m, NL80211_SURVEY_INFO_TIME, ACTIVE);
        nla_put_u64(m, NL80211_SURVEY_INFO_TIME_BUSY, BUSY);
        nla_nest_end(m, info);
        survey_on_survey(*ch, nlmsg_hdr(m));
        nlmsg_free(m);
    }
    std::vector<survey_record> recs(SURVEY_RECORDS);
    std::memset(recs.data(), 0, recs.size() * sizeof(survey_record));
    for (auto &r : recs) r.numsta = -1;
    std::size_t count = 0;
    nl_msg *m = nlmsg_alloc();
    genlmsg_put(m, 0, 0, 20, 0, 0, NL80211_CMD_NEW_SCAN_RESULTS, 0);
    nlattr *n = nla_nest_start(m, NL80211_ATTR_BSS);
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    nla_put(m, NL80211_BSS_BSSID, 6, mac);
    nla_put_u32(m, NL80211_BSS_FREQUENCY, 2437);
    nla_put_u16(m, NL80211_BSS_BEACON_INTERVAL, 0x0164);
    nla_put_u16(m, NL80211_BSS_CAPABILITY, 0x0431);
    nla_put_u32(m, NL80211_BSS_SIGNAL_MBM, (uint32_t)-5500);
    // SSID, DS parameters (channel 6), TIM (DTIM period 3), HT capabilities
    // with 40 MHz and MCS 0-15 (rate 300, channel word |= 0x2000).
    Bytes ies = {0, 5, 'b', 'o', 'a', 'r', 'd', 3, 1, 6, 5, 4, 0, 3, 0, 0, 45, 26, 0x42, 0};
    ies.resize(ies.size() + 24, 0);
    ies[20 + 1] = 0xff, ies[20 + 2] = 0xff;  // MCS bits 0-15
    nla_put(m, NL80211_BSS_INFORMATION_ELEMENTS, (int)ies.size(), ies.data());
    nla_nest_end(m, n);
    survey_on_bss(recs.data(), &count, *ch, nlmsg_hdr(m));
    nlmsg_free(m);
    EXPECT_EQ(count, 1u);
    // What site_survey_main writes: the records as they lie in memory.
    return std::string(reinterpret_cast<const char *>(recs.data()), recs.size() * sizeof(survey_record));
}

// The first record of a survey file, decoded in the order named.
void expect_survey_file(const std::string &f, bool big) {
    ASSERT_EQ(f.size(), SURVEY_RECORDS * SURVEY_RECORD_SIZE);
    EXPECT_EQ(std::string(f.c_str()), "board");
    EXPECT_EQ(std::string(f.c_str() + 33), "02:11:22:33:44:55");
    EXPECT_EQ(field(f, 52, 2, big), 0x2006u);  // channel word: 40 MHz capability, channel 6
    EXPECT_EQ(field(f, 54, 2, big), 2437u);
    EXPECT_EQ(static_cast<int16_t>(field(f, 56, 2, big)), -55);
    EXPECT_EQ(static_cast<int16_t>(field(f, 58, 2, big)), -92);
    EXPECT_EQ(field(f, 60, 2, big), 0x0164u);
    EXPECT_EQ(field(f, 62, 2, big), 0x0431u);
    EXPECT_EQ(field(f, 64, 2, big), 0x02u);  // HT
    EXPECT_EQ(std::string(f.c_str() + 66), "HT40SGI");
    EXPECT_EQ(field(f, 196, 4, big), 300u);
    EXPECT_EQ(field(f, 200, 1, big), 3u);
    EXPECT_EQ(field(f, 208, 8, big), ACTIVE);
    EXPECT_EQ(field(f, 216, 8, big), BUSY);
    EXPECT_EQ(static_cast<int16_t>(field(f, 224, 2, big)), -1);
    // The second record is empty but for the unknown station count; the
    // list ends at its frequency 0.
    EXPECT_EQ(field(f, SURVEY_RECORD_SIZE + 54, 2, big), 0u);
    EXPECT_EQ(static_cast<int16_t>(field(f, SURVEY_RECORD_SIZE + 224, 2, big)), -1);
}

// ---- The legacy driver's table ---------------------------------------------------------

struct LegacyEntry {
    uint16_t freq;
    int8_t noise;
    uint8_t rssi;
    uint8_t mac_last;
    std::string ssid;
    Bytes ies;
    int32_t rate;
    uint64_t active, busy;
    std::size_t pad = 0;  // bytes the driver adds after the elements
};

// One entry as the driver lays it out on this board.
Bytes legacy_entry(const LegacyEntry &e) {
    Bytes b(LEGACY_SCAN_HEADER, 0);
    std::size_t len = LEGACY_SCAN_HEADER + e.ssid.size() + e.ies.size() + e.pad;
    put_native(b, 0, len, 2);
    put_native(b, 2, e.freq, 2);
    b[6] = static_cast<uint8_t>(e.noise);
    b[7] = e.rssi;
    put_native(b, 8, 100, 2);       // beacon interval
    put_native(b, 10, 0x0011, 2);   // capability
    const uint8_t mac[6] = {0x00, 0x0c, 0x42, 0xaa, 0xbb, e.mac_last};
    std::memcpy(&b[12], mac, 6);
    b[18] = static_cast<uint8_t>(e.ssid.size());
    put_native(b, 20, e.ies.size(), 2);
    put_native(b, 24, static_cast<uint32_t>(e.rate), 4);
    put_native(b, 32, e.active, 8);
    put_native(b, 40, e.busy, 8);
    b.insert(b.end(), e.ssid.begin(), e.ssid.end());
    b.insert(b.end(), e.ies.begin(), e.ies.end());
    b.resize(b.size() + e.pad, 0);
    return b;
}

}  // namespace

TEST(Records, SurveyFileIsInTheBoardsByteOrder) {
    std::string f = survey_buffer();
    expect_survey_file(f, big_endian);
    if (std::string out = dir_of("PORTABLE_OUT"); !out.empty()) {
        put(out + "/native-order/site_survey", f);
        put(out + "/native-order/byte_order", big_endian ? "big" : "little");
    }
}

TEST(Records, DuidFileHasItsLengthInTheBoardsOrderAndTheDuidInNetworkOrder) {
    const unsigned char mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    std::string d = duid_record(mac);
    ASSERT_EQ(d.size(), 12u);
    EXPECT_EQ(field(d, 0, 2, big_endian), 10u);
    EXPECT_EQ(d.substr(2), std::string("\x00\x03\x00\x01\x02\xaa\xbb\xcc\xdd\xee", 10));
    if (std::string out = dir_of("PORTABLE_OUT"); !out.empty()) put(out + "/native-order/duid", d);
}

TEST(Records, FilesOfAnotherArchitectureInTheOrderItNamed) {
    std::string peer = dir_of("PORTABLE_PEER");
    if (peer.empty()) GTEST_SKIP() << "no PORTABLE_PEER";
    std::string order = slurp(peer + "/native-order/byte_order");
    ASSERT_TRUE(order == "big" || order == "little") << order;
    bool big = order == "big";
    expect_survey_file(slurp(peer + "/native-order/site_survey"), big);
    std::string d = slurp(peer + "/native-order/duid");
    ASSERT_EQ(d.size(), 12u);
    EXPECT_EQ(field(d, 0, 2, big), 10u);
    // The DUID itself is the same bytes on every board.
    EXPECT_EQ(d.substr(2), std::string("\x00\x03\x00\x01\x02\xaa\xbb\xcc\xdd\xee", 10));
}

TEST(Records, LegacyTableFillsTheRecords) {
    const Bytes rsn = {48, 2, 1, 0};
    const Bytes wpa = {221, 6, 0x00, 0x50, 0xf2, 1, 1, 0};
    const Bytes wme = {221, 4, 0x00, 0x50, 0xf2, 2};
    const Bytes ath = {221, 4, 0x00, 0x03, 0x7f, 1};
    const Bytes mtik = {221, 5, 0x00, 0x0c, 0x42, 0, 9};
    const Bytes wpa2_vendor = {221, 4, 0x00, 0x0f, 0xac, 1};
    const Bytes short_vendor = {221, 3, 0x00, 0x50, 0xf2};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        LegacyEntry entry;
        const char *ssid, *enc;
        int channel, rssi, noise;
    } cases[] = {
        {{2437, -90, 40, 1, "office", cat({rsn, wme}), 54, ACTIVE, BUSY}, "office", "WPA2 WME", 6, -50, -90},
        {{2412, 0, 30, 2, "cafe", cat({wpa, wpa2_vendor, ath}), 11, 0, 0, 3}, "cafe", "WPA WPA2 ATH", 1, -65, -95},
        {{5180, -100, 5, 3, "", cat({mtik, rsn, wpa2_vendor}), 300, 10, 1}, "", "MTIK WPA2", 36, -95, -100},
        {{2462, -80, 20, 4, std::string(40, 'x'), short_vendor, 1, 0, 0}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "", 11, -60,
         -80},
    };
    Bytes table;
    for (const Case &c : cases) {
        Bytes e = legacy_entry(c.entry);
        table.insert(table.end(), e.begin(), e.end());
    }
    // The driver's leftovers: fewer than a header's bytes end the walk.
    table.resize(table.size() + LEGACY_SCAN_HEADER - 1, 0xee);
    std::vector<survey_record> recs(SURVEY_RECORDS);
    std::memset(recs.data(), 0, recs.size() * sizeof(survey_record));
    ASSERT_EQ(survey_read_legacy_table(recs.data(), table.data(), table.size()), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const survey_record &r = recs[i];
        SCOPED_TRACE(c.entry.ssid);
        EXPECT_STREQ(r.ssid, c.ssid);
        EXPECT_EQ(std::string(r.bssid), "00:0c:42:aa:bb:0" + std::to_string(c.entry.mac_last));
        EXPECT_EQ(r.channel, c.channel);
        EXPECT_EQ(r.frequency, c.entry.freq);
        EXPECT_EQ(r.noise, c.noise);
        EXPECT_EQ(r.rssi, c.rssi);
        EXPECT_EQ(r.beacon, 100);
        EXPECT_EQ(r.capability, 0x0011);
        EXPECT_EQ(r.rate, c.entry.rate);
        EXPECT_EQ(r.active, c.entry.active);
        EXPECT_EQ(r.busy, c.entry.busy);
        EXPECT_STREQ(r.enc, c.enc);
    }
    EXPECT_EQ(recs[std::size(cases)].frequency, 0);
    EXPECT_EQ(survey_legacy_line(0, recs[0]),
              "[ 0] SSID[              office] BSSID[00:0c:42:aa:bb:01] channel[ 6] frequency[2437] rssi[-50] "
              "noise[-90] active[72623859790382856] busy[10531008] quality[100] beacon[100] cap[11] dtim[0] "
              "rate[54] enc[WPA2 WME]\n");
}

TEST(Records, LegacyTableThatLiesAboutItsLengthsIsReadWithinItsBytes) {
    LegacyEntry e{2437, -90, 40, 1, "net", {48, 2, 1, 0}, 54, 0, 0};
    struct Case {
        const char *name;
        std::size_t len_field;  // 0: the entry's own
        std::size_t ssid_len, ie_len;
        std::size_t records;
        const char *ssid, *enc;
    } cases[] = {
        {"an SSID longer than the entry", 0, 200, 4, 1, "net", ""},
        {"elements longer than the entry", 0, 3, 250, 1, "net", "WPA2"},
        {"an entry shorter than its header", 20, 3, 4, 0, "", ""},
        {"an entry longer than the table", 4000, 3, 4, 0, "", ""},
    };
    for (const Case &c : cases) {
        Bytes b = legacy_entry(e);
        if (c.len_field) put_native(b, 0, c.len_field, 2);
        b[18] = static_cast<uint8_t>(c.ssid_len);
        put_native(b, 20, c.ie_len, 2);
        // An exact copy, so the sanitizer sees a read past the table.
        std::unique_ptr<uint8_t[]> table(new uint8_t[b.size()]);
        std::memcpy(table.get(), b.data(), b.size());
        std::vector<survey_record> recs(SURVEY_RECORDS);
        std::memset(recs.data(), 0, recs.size() * sizeof(survey_record));
        EXPECT_EQ(survey_read_legacy_table(recs.data(), table.get(), b.size()), c.records) << c.name;
        if (c.records) {
            EXPECT_EQ(std::string(recs[0].ssid).substr(0, 3), c.ssid) << c.name;
            EXPECT_STREQ(recs[0].enc, c.enc) << c.name;
        }
    }
    // A table of more entries than the file has records: 256 are read.
    Bytes one = legacy_entry(e), many;
    for (int i = 0; i < 300; ++i) many.insert(many.end(), one.begin(), one.end());
    std::vector<survey_record> recs(SURVEY_RECORDS);
    std::memset(recs.data(), 0, recs.size() * sizeof(survey_record));
    EXPECT_EQ(survey_read_legacy_table(recs.data(), many.data(), many.size()), SURVEY_RECORDS);
}
