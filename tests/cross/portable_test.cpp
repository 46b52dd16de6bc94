// What must come out the same on every board: the store image (one format
// for every byte order and word size) and the texts the pure generators make
// from the same settings. These cases run natively and, in the cross builds,
// under user-mode emulation (big-endian s390x, 32-bit ARM); tests/cross/run.sh
// hands the files one writes to the other and compares them byte for byte.
//
// PORTABLE_OUT: where to write this run's image and texts.
// PORTABLE_PEER: where another architecture wrote its own, to load here.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/dnsmasq.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

// Values that stress lengths and bytes: empty, binary, long, a line break.
const std::vector<std::pair<std::string, std::string>> fixed_pairs{
    {"a", ""},
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"},
    {"lan_proto", "dhcp"},
    {"dhcp_start", "100"},
    {"dhcp_num", "50"},
    {"dhcp_lease", "1440"},
    {"lan_domain", "home.lan"},
    {"router_name", "board"},
    {"static_leases", "00:11:22:33:44:55=pc=192.168.1.20=1440 66:77:88:99:aa:bb=nas=192.168.1.21="},
    {"binary", "\x01\x7f\x80\xff"},
    {"long", std::string(100000, 'z')},
    {"multi", "line one\nline two\r\n\ttab"},
    {"port_forward_spec", "on:tcp:8080>192.168.1.20:80 off:udp:53>192.168.1.21:53"},
};

std::string dir_of(const char *var) {
    const char *v = std::getenv(var);
    return v ? v : "";
}

std::uint32_t le32(const std::string &s, std::size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[off + i]);
    return v;
}

void load_fixed() {
    ASSERT_EQ(nvram_clear(), 0);
    for (auto &[k, v] : fixed_pairs) ASSERT_EQ(nvram_set(k.c_str(), v.c_str()), 0) << k;
}

std::vector<std::pair<std::string, std::string>> sorted_fixed() {
    auto v = fixed_pairs;
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Portable, ImageIsLittleEndianAndLoadsBack) {
    load_fixed();
    ASSERT_EQ(nvram_export_file("/tmp/store.img"), 0);
    std::string img = slurp("/tmp/store.img");
    ASSERT_GE(img.size(), 32u);
    EXPECT_EQ(img.substr(0, 8), std::string("\x89NVRAM\r\n"));
    EXPECT_EQ(le32(img, 8), 1u);                  // version
    EXPECT_EQ(le32(img, 12), fixed_pairs.size());  // records
    EXPECT_EQ(le32(img, 16) + (std::uint64_t{le32(img, 20)} << 32), img.size() - 32);
    ASSERT_EQ(nvram_clear(), 0);
    EXPECT_EQ(nvram_import_file("/tmp/store.img", true), static_cast<int>(fixed_pairs.size()));
    EXPECT_EQ(nvram_pairs(), sorted_fixed());
    if (std::string out = dir_of("PORTABLE_OUT"); !out.empty()) put(out + "/store.img", img, 0600);
}

TEST(Portable, ImageOfAnotherArchitectureLoads) {
    std::string peer = dir_of("PORTABLE_PEER");
    if (peer.empty()) GTEST_SKIP() << "no PORTABLE_PEER";
    ASSERT_EQ(nvram_clear(), 0);
    EXPECT_EQ(nvram_import_file((peer + "/store.img").c_str(), true), static_cast<int>(fixed_pairs.size()));
    EXPECT_EQ(nvram_pairs(), sorted_fixed());
    // And the text form the other one wrote.
    ASSERT_EQ(nvram_clear(), 0);
    EXPECT_EQ(nvram_import_file((peer + "/store.txt").c_str(), true), static_cast<int>(fixed_pairs.size()));
    EXPECT_EQ(nvram_pairs(), sorted_fixed());
}

TEST(Portable, TextFormRoundTrips) {
    load_fixed();
    ASSERT_EQ(nvram_export_text("/tmp/store.txt"), 0);
    ASSERT_EQ(nvram_clear(), 0);
    int refused = -1;
    EXPECT_EQ(nvram_import_file("/tmp/store.txt", true, &refused), static_cast<int>(fixed_pairs.size()));
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(nvram_pairs(), sorted_fixed());
    if (std::string out = dir_of("PORTABLE_OUT"); !out.empty()) put(out + "/store.txt", slurp("/tmp/store.txt"));
}

TEST(Portable, EntrySplitters) {
    struct Case {
        const char *entry;
        int idx;
        std::size_t size;
        const char *want;  // null: no such field
    } cases[] = {
        {"on:tcp:8080>192.168.1.20:80", 0, 64, "on"},
        {"on:tcp:8080>192.168.1.20:80", 3, 64, "192.168.1.20"},
        {"on:tcp:8080>192.168.1.20:80", 4, 64, "80"},
        {"on:tcp:8080>192.168.1.20:80", 5, 64, nullptr},
        {"abcdefgh:x", 0, 4, "abc"},  // cut to the buffer
        {"", 0, 8, ""},
        {"::", 2, 8, ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        char *r = getentrybyidx_n(buf, c.size, c.entry, c.idx);
        if (!c.want) {
            EXPECT_EQ(r, nullptr) << c.entry << " " << c.idx;
        } else {
            ASSERT_NE(r, nullptr) << c.entry << " " << c.idx;
            EXPECT_STREQ(r, c.want) << c.entry << " " << c.idx;
        }
    }
    std::vector<std::string_view> w = split_words("  a bb\tc  ddd ");
    std::vector<std::string_view> want{"a", "bb\tc", "ddd"};
    EXPECT_EQ(w, want);
}

TEST(Portable, DnsmasqText) {
    load_fixed();
    dnsmasq_conf conf = generate_dnsmasq_conf(false, true);
    EXPECT_NE(conf.text.find("\ndomain=home.lan\n"), std::string::npos) << conf.text;
    EXPECT_NE(conf.text.find("\ndhcp-lease-max=50\n"), std::string::npos) << conf.text;
    if (std::string out = dir_of("PORTABLE_OUT"); !out.empty()) put(out + "/dnsmasq.conf", conf.text);
}

}  // namespace
