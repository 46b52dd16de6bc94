// The site survey's decoders on crafted input: element lists as the air
// brings them, and nl80211 replies built with libnl as the kernel sends them.

#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/testing.h"
#include "wireless/sta.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one element as it is on the air: id, length, payload. el(3, {6}) gives the bytes 3, 1, 6.
// The length is a single byte, so data may hold at most 255 bytes.
Bytes el(uint8_t id, const Bytes &data) {
    Bytes out(data.size() + 2);
    out[0] = id;
    out[1] = (uint8_t)data.size();
    for (size_t i = 0; i < data.size(); ++i) out[i + 2] = data[i];
    return out;
}
// Joins elements in the given order, which matters to the decoder: of two names in a list, the
// first is kept.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        for (uint8_t b : p) out.push_back(b);
    return out;
}

// HT capabilities: capability info, A-MPDU, then the MCS set (16 bytes).
Bytes ht_caps(uint16_t cap, std::initializer_list<int> mcs_bits) {
    // Capability info takes bytes 0 and 1, low byte first, and the A-MPDU byte 2 stays zero. The
    // MCS set therefore begins at byte 3.
    Bytes d(26, 0);
    d[0] = cap & 0xff;
    d[1] = cap >> 8;
    // One bit per MCS, lowest bit first: MCS 8 is bit 0 of d[4], and MCS 32 is bit 0 of d[7].
    for (int b : mcs_bits) d[3 + b / 8] |= (uint8_t)(1 << (b % 8));
    return el(45, d);
}

// Suite 4 stands both as the group cipher and as the only pairwise cipher, yet the decoded text
// has to name CCMP once.
const Bytes k_rsn_psk2 = el(48, {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0});

// The rate is kept beside the record because the decoder returns it through its own pointer. It
// starts at 0, which the table below expects where no rate is found.
struct Decoded {
    survey_record rec{};
    int rate = 0;
};

Decoded decode(const Bytes &ies) {
    Decoded d;
    // -1 means that no station count was announced, which a plain 0 could not tell from an empty
    // network. The decoder has to leave it alone unless an element brings a count.
    d.rec.numsta = -1;
    // A copy of exactly the list's size, so the sanitizer sees any read past it.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[ies.size() ? ies.size() : 1]);
    std::memcpy(buf.get(), ies.data(), ies.size());
    survey_decode_elements(d.rec, &d.rate, buf.get(), ies.size());
    return d;
}

}  // namespace

TEST(SurveyElements, TableOfElementLists) {
    // channel carries marks above the channel number: 0x1006 is channel 6 with 0x1000 added. enc
    // is the complete text, so a cipher named twice or a stray space fails the case.
    struct Case {
        const char *name;
        Bytes ies;
        const char *enc;
        int rate;
        unsigned channel, flags;
        const char *ssid;
    };
    // The rate follows the MCS bits and not the width: MCS 0-7 gives 150 with HT40 and with HT20,
    // and MCS 14 and 15 give 300 although 7 is missing. A pairwise count of 9 with one suite
    // present drops the whole list and keeps the group cipher. The element {48, 40, 1, 0} claims
    // 40 bytes and has 2, so the walk stops there, but the SSID before it stays. Elements that are
    // too short must change nothing at all.
    std::vector<Case> cases = {
        {"rsn psk2, CCMP once", k_rsn_psk2, "CCMP PSK2", 0, 0, 0, ""},
        {"wpa with only its version", el(221, {0x00, 0x50, 0xf2, 1, 1, 0}), "TKIP", 0, 0, 0, ""},
        {"sae with management suite",
         el(48, {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 8, 0xc0, 0, 0, 0, 0x00,
                 0x0f, 0xac, 6}),
         "CCMP SAE/PSK3 AES-128-CMAC", 0, 0, 0, ""},
        {"rsn ending after the pairwise list", el(48, {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2}),
         "CCMP TKIP IEEE 802.1X", 0, 0, 0, ""},
        {"rsn pairwise count past the data", el(48, {1, 0, 0x00, 0x0f, 0xac, 4, 9, 0, 0x00, 0x0f, 0xac, 2}), "CCMP", 0,
         0, 0, ""},
        {"ht40 sgi, mcs 0-15", ht_caps(0x0062, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), "HT40SGI", 300,
         0x2000, 0x02, ""},
        {"ht40, mcs 0-7", ht_caps(0x0002, {0, 1, 2, 3, 4, 5, 6, 7}), "HT40", 150, 0x2000, 0x02, ""},
        {"ht20 sgi, mcs 0 only", cat({el(1, {2, 4, 11, 22}), ht_caps(0x0020, {0})}), "HT20SGI", 4, 0, 0x02, ""},
        {"only the last two set bits decide", ht_caps(0x0000, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}), "HT20", 300, 0, 0x02, ""},
        {"last bit alone", ht_caps(0x0000, {0, 1, 2, 3, 5, 7}), "HT20", 0, 0, 0x02, ""},
        {"mcs 0-7 and 32", ht_caps(0x0000, {0, 1, 2, 3, 4, 5, 6, 7, 32}), "HT20", 150, 0, 0x02, ""},
        {"mesh id then ssid", cat({el(114, {'m', 'e', 's', 'h'}), el(0, {'o', 't', 'h', 'e', 'r'})}), "", 0, 0, 0x01,
         "mesh"},
        {"vht 160 sgi", el(191, {0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "VHT160SGI", 0, 0x1100, 0x04, ""},
        {"vht 80+80", el(191, {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "VHT160 VHT80+80", 0, 0x1200, 0x04, ""},
        {"ds then ht operation with a secondary channel",
         cat({el(3, {6}), el(61, {6, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}), "", 0, 0x1006,
         0x0A, ""},
        {"owe", el(221, {0x50, 0x6f, 0x9a, 28, 1}), "OWE", 0, 0, 0, ""},
        {"element past the list ends the walk", cat({el(0, {'a', 'p'}), Bytes{48, 40, 1, 0}}), "", 0, 0, 0, "ap"},
        {"ssid longer than 32 ignored", el(0, Bytes(33, 'x')), "", 0, 0, 0, ""},
        {"short vendor 00:0C:42 ignored", el(221, {0x00, 0x0c, 0x42, 0, 1}), "", 0, 0, 0, ""},
        {"short vendor 00:10:18 ignored", el(221, {0x00, 0x10, 0x18, 2}), "", 0, 0, 0, ""},
        {"short element 133 ignored", el(133, Bytes(10, 0xff)), "", 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        Decoded d = decode(c.ies);
        EXPECT_STREQ(d.rec.enc, c.enc) << c.name;
        EXPECT_EQ(d.rate, c.rate) << c.name;
        EXPECT_EQ(d.rec.channel, c.channel) << c.name;
        EXPECT_EQ(d.rec.flags, c.flags) << c.name;
        EXPECT_STREQ(d.rec.ssid, c.ssid) << c.name;
        // No row holds a complete count or device name, so both must still have their starting
        // values. This catches a short vendor element that is read in part.
        EXPECT_EQ(d.rec.numsta, -1) << c.name;
        EXPECT_STREQ(d.rec.devname, "") << c.name;
    }
}

TEST(SurveyElements, VendorStationCountAndDeviceName) {
    // 18 bytes of head and then the name: byte 17 gives its length and the text begins at byte 18.
    // The name has no terminator in the element, so the decoder has to add one.
    Bytes mt(18 + 5, 0);
    mt[0] = 0x00, mt[1] = 0x0c, mt[2] = 0x42, mt[8] = 0x04, mt[17] = 5;
    std::memcpy(&mt[18], "board", 5);
    Decoded d = decode(el(221, mt));
    EXPECT_STREQ(d.rec.devname, "board");
    EXPECT_EQ(d.rec.flags, 0x20);
    // The name length past the element: ignored.
    mt[17] = 6;
    // A length of 6 would need 18 + 6 = 24 bytes and the element has 23. The name is dropped whole
    // rather than cut to the 5 bytes present.
    EXPECT_STREQ(decode(el(221, mt)).rec.devname, "");
    // The station count is byte 4, here 7.
    d = decode(el(221, {0x00, 0x10, 0x18, 2, 7, 0, 0x80}));
    EXPECT_EQ(d.rec.numsta, 7);
    EXPECT_EQ(d.rec.flags, 0x10);
    // The name field begins at byte 10 and the count is byte 26. 15 characters are copied, which
    // fill bytes 10 to 24, so the final x of the literal is not part of the expected name.
    Bytes cisco(28, 0);
    std::memcpy(&cisco[10], "ap-in-the-hall-x", 15);
    cisco[26] = 3;
    d = decode(el(133, cisco));
    EXPECT_EQ(d.rec.numsta, 3);
    EXPECT_STREQ(d.rec.devname, "ap-in-the-hall-");
}

namespace {

// Owns one netlink message and frees it at the end of the scope, so the pointer from hdr() must
// not outlive the object. A copy would free the same message twice; pass it by reference.
struct Msg {
    nl_msg *m = nlmsg_alloc();
    // The decoders are called directly with the message, so the family id can be a fixed number
    // and no socket has to look it up.
    Msg(uint8_t cmd) { genlmsg_put(m, 0, 0, 20, 0, 0, cmd, 0); }
    ~Msg() { nlmsg_free(m); }
    const nlmsghdr *hdr() const { return nlmsg_hdr(m); }
};

// Leaving the noise out with with_noise is a different case from sending a noise of 0: the decoder
// has to fill in its own value then.
void survey_reply(survey_channels &ch, uint32_t freq, int noise, bool with_noise, uint64_t active, uint64_t busy) {
    Msg msg(NL80211_CMD_NEW_SURVEY_RESULTS);
    nlattr *info = nla_nest_start(msg.m, NL80211_ATTR_SURVEY_INFO);
    nla_put_u32(msg.m, NL80211_SURVEY_INFO_FREQUENCY, freq);
    // The attribute is an unsigned byte that holds a signed dBm value: -92 travels as 164, and the
    // decoder has to turn it back.
    if (with_noise) nla_put_u8(msg.m, NL80211_SURVEY_INFO_NOISE, (uint8_t)(int8_t)noise);
    nla_put_u64(msg.m, NL80211_SURVEY_INFO_TIME, active);
    nla_put_u64(msg.m, NL80211_SURVEY_INFO_TIME_BUSY, busy);
    // Closing the nest writes its final length, so this has to come before the header is handed to
    // the decoder.
    nla_nest_end(msg.m, info);
    survey_on_survey(ch, msg.hdr());
}

// The defaults describe a complete reply. A test changes single fields to leave out one part or to
// move the elements to the beacon attribute.
struct Bss {
    bool bss = true, bssid = true, signal = true, ies_in_beacon = false;
    uint32_t freq = 2437;
    Bytes ies = cat({el(0, {'t', 'e', 's', 't', 'a', 'p'}), k_rsn_psk2});
};

void bss_reply(std::vector<survey_record> &recs, size_t &count, const survey_channels &ch, const Bss &b) {
    Msg msg(NL80211_CMD_NEW_SCAN_RESULTS);
    nla_put_u32(msg.m, NL80211_ATTR_IFINDEX, 3);
    if (b.bss) {
        nlattr *n = nla_nest_start(msg.m, NL80211_ATTR_BSS);
        // The last byte is the number of records so far, cut to 8 bits, so the first record gets
        // an address ending in 0a:00.
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0x0a, (uint8_t)count};
        if (b.bssid) nla_put(msg.m, NL80211_BSS_BSSID, 6, mac);
        nla_put_u32(msg.m, NL80211_BSS_FREQUENCY, b.freq);
        nla_put_u16(msg.m, NL80211_BSS_BEACON_INTERVAL, 100);
        nla_put_u16(msg.m, NL80211_BSS_CAPABILITY, 0x0411);
        // The signal is in hundredths of a dBm and the attribute is unsigned, hence the cast:
        // -3000 has to come out as -30.
        if (b.signal) nla_put_u32(msg.m, NL80211_BSS_SIGNAL_MBM, (uint32_t)-3000);
        nla_put(msg.m, b.ies_in_beacon ? NL80211_BSS_BEACON_IES : NL80211_BSS_INFORMATION_ELEMENTS, (int)b.ies.size(),
                b.ies.data());
        nla_nest_end(msg.m, n);
    }
    // The decoder gets no array size, only the count, which it raises for an accepted reply. The
    // array must therefore have room for SURVEY_RECORDS entries.
    survey_on_bss(recs.data(), &count, ch, msg.hdr());
}

}  // namespace

TEST(SurveyReplies, SurveyAndScanRepliesFillTheRecords) {
    // The tables are indexed directly by frequency in MHz.
    auto ch = std::make_unique<survey_channels>();
    std::memset(ch.get(), 0, sizeof *ch);
    // The channel data has to be in place before the scan replies, since a record takes its noise
    // and times from the table at its own frequency.
    survey_reply(*ch, 2437, -92, true, 64, 8);
    survey_reply(*ch, 2412, 0, false, 0, 0);
    survey_reply(*ch, 7115, -90, true, 5, 1);   // 6 GHz: inside the tables
    survey_reply(*ch, 60000, -90, true, 5, 1);  // beyond them: ignored, no write out of bounds
    EXPECT_EQ(ch->noise[2437], -92);
    // The reply for 2412 had no noise attribute, so the default of -95 is stored.
    EXPECT_EQ(ch->noise[2412], -95);
    EXPECT_EQ(ch->noise[7115], -90);

    std::vector<survey_record> recs(SURVEY_RECORDS);
    for (auto &r : recs) r.numsta = -1;
    size_t count = 0;
    // The capture spans all four replies, so that the comparison below also shows which of them
    // stay silent.
    testing::internal::CaptureStderr();
    bss_reply(recs, count, *ch, Bss{});
    Bss no_bss;
    no_bss.bss = false;
    bss_reply(recs, count, *ch, no_bss);
    Bss no_bssid;
    no_bssid.bssid = false;
    bss_reply(recs, count, *ch, no_bssid);
    Bss beacon_only;
    beacon_only.ies_in_beacon = true;
    beacon_only.signal = false;
    beacon_only.freq = 2412;
    beacon_only.ies = el(0, {});
    bss_reply(recs, count, *ch, beacon_only);
    std::string err = testing::internal::GetCapturedStderr();
    // The message comes once, from the reply without a BSS. The one without an address is skipped
    // without a word.
    EXPECT_EQ(err, "bss info missing!\n");
    // Two of the four replies are refused. ASSERT is needed because the records are read by index
    // from here on.
    ASSERT_EQ(count, 2u);

    const survey_record &a = recs[0];
    EXPECT_STREQ(a.ssid, "testap");
    EXPECT_STREQ(a.bssid, "02:00:00:00:0a:00");
    EXPECT_EQ(a.frequency, 2437);
    // On 2.4 GHz the number is (frequency - 2407) / 5, so 2437 gives 6 and 2412 gives 1.
    EXPECT_EQ(a.channel, 6);
    EXPECT_EQ(a.rssi, -30);
    EXPECT_EQ(a.noise, -92);
    EXPECT_EQ(a.beacon, 100);
    EXPECT_EQ(a.capability, 0x0411);
    EXPECT_EQ(a.active, 64u);
    EXPECT_EQ(a.busy, 8u);
    EXPECT_STREQ(a.enc, "CCMP PSK2");
    EXPECT_NE(survey_line(0, a).find("quality[88]"), std::string::npos) << survey_line(0, a);
    const survey_record &b = recs[1];
    // An SSID element of length 0 is shown as this word.
    EXPECT_STREQ(b.ssid, "hidden");
    // No signal attribute leaves 0, which survey_line turns into a quality of 100.
    EXPECT_EQ(b.rssi, 0);
    EXPECT_EQ(b.noise, -95);
    EXPECT_EQ(b.channel, 1);
    EXPECT_NE(survey_line(1, b).find("quality[100]"), std::string::npos);
    // The next slot is untouched, so a refused reply leaves no half-filled record behind.
    EXPECT_EQ(recs[2].frequency, 0);

    // A flood of networks fills the file's records and no more.
    for (int i = 0; i < 300; ++i) bss_reply(recs, count, *ch, Bss{});
    EXPECT_EQ(count, SURVEY_RECORDS);
}

// A failed survey has to remove the result of an earlier one, or a reader would take the old list
// for a new one. That is why a file is put there first.
TEST(SurveyService, NoRadioIsAnErrorAndNoFile) {
    put(SURVEY_FILE, "old");
    Result r = service({"site_survey", "main", "nosuch0"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("nosuch0"), std::string::npos);
    EXPECT_FALSE(exists(SURVEY_FILE));
    // An interface that is no radio: the legacy driver's table cannot be read.
    run({"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p"});
    r = service({"site_survey", "main", "wlan0"});
    // wlan0 exists by now, so this fails at the scan and not at the name as the call above does.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("unable to get scan results"), std::string::npos);
    EXPECT_FALSE(exists(SURVEY_FILE));
    // A name with a path in it is refused as well.
    r = service({"site_survey", "main", "../x"});
    EXPECT_NE(r.status, 0);
}
