// The built-in scanner against the C library's sscanf: the same count and
// the same stored values for the formats the program and the C library's
// time zone code use, over well-formed, odd and broken texts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/shutils.h"
#include "support/testing.h"

namespace {

struct Str {
    // %127s stores up to 127 characters and a zero byte, 128 in all. The bytes beyond keep their
    // marker, so a scanner that writes too far shows up in the comparison.
    char s[160];  // room for the widest conversion used, %127s
    Str() { std::memset(s, '#', sizeof s); }
    bool operator==(const Str &o) const { return std::memcmp(s, o.s, sizeof s) == 0; }
};
template <class T>
T *arg(T &v) { return &v; }
// %s wants a pointer to the first character, so Str hands out its array, while the template above
// passes the plain address of a number or char.
char *arg(Str &v) { return v.s; }

template <class T>
std::string show(const T &v) { return std::to_string(v); }
// A string that was not stored holds marker bytes and no terminator, so the length is bounded by
// the array.
std::string show(const Str &v) { return std::string(v.s, strnlen(v.s, sizeof v.s)); }
std::string show(char c) { return std::string(1, c); }

// Each stored value of the two scans, byte for byte (an unstored one keeps
// the marker on both sides).
template <class Tuple, std::size_t... I>
void compare(const Tuple &want, const Tuple &got, const std::string &what, std::index_sequence<I...>) {
    auto one = [&](const auto &w, const auto &g, std::size_t i) {
        // memcmp and not ==, so that bytes after a string's terminator count too, and a double or
        // an untouched variable is compared as raw bytes.
        EXPECT_TRUE(std::memcmp(&w, &g, sizeof w) == 0)
            << what << ", value " << i << ": " << show(w) << " against " << show(g);
    };
    (one(std::get<I>(want), std::get<I>(got), I), ...);
}

// Both scanners with the same format and text into fresh variables of the
// given types (each filled with a marker first, so a store shows).
template <class... T>
void same(const char *fmt, const char *text) {
    // The two sets of variables are filled with the same byte, so a value that one scanner stores
    // and the other leaves alone differs, unless the stored bytes happen to equal the marker.
    std::tuple<T...> want, got;
    auto fill = [](auto &...v) { ((std::memset(static_cast<void *>(&v), 0x5a, sizeof v)), ...); };
    std::apply(fill, want);
    std::apply(fill, got);
    // The library's result is the expectation, not a number written in the test. The texts can
    // therefore include overflow and other odd cases without stating here what the answer should
    // be.
    int rw = std::apply([&](auto &...v) { return std::sscanf(text, fmt, arg(v)...); }, want);
    int rg = std::apply([&](auto &...v) { return vx_sscanf(text, fmt, arg(v)...); }, got);
    std::string what = std::string("format \"") + fmt + "\" text \"" + text + "\"";
    // The count also separates a text that ends before the first conversion, where sscanf returns
    // EOF, from one that doesn't match, where it returns 0.
    EXPECT_EQ(rg, rw) << what;
    compare(want, got, what, std::index_sequence_for<T...>{});
}

}  // namespace

TEST(Scan, IntegersAsTheLibraryReadsThem) {
    // The texts sit at and just past the 32-bit limits, run far beyond 64 bits, carry long rows of
    // zeros, or have a sign without digits. Reading them with short, int and long also checks that
    // each size modifier stores the right number of bytes.
    for (const char *t : {"42", "  -17", "+5", "0", "007", "2147483647", "2147483648", "-2147483649",
                          "99999999999999999999999", "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000012",
                          "12abc", "abc", "", "   ", "-", "+", "- 3", "4294967295", "-1", "\t\n 8"}) {
        same<int>("%d", t);
        same<unsigned>("%u", t);
        same<long>("%ld", t);
        same<unsigned long>("%lu", t);
        same<short>("%hd", t);
        same<unsigned short>("%hu", t);
    }
    for (const char *t : {"ff", "0x1ce", "0X1CE", "0x", "0xg", "-0x10", "1aG", "g", "00ff", "ffffffffffffffff",
                          "1ffffffffffffffff", " 7f", "0"}) {
        same<unsigned>("%x", t);
        same<unsigned long>("%lx", t);
        // A width limits the characters taken, so "1aG" gives 0x1a with %2x and 1 with %1x. A sign
        // or a "0x" prefix uses up the width too, which is why such texts are in the list.
        same<unsigned>("%2x", t);
        same<unsigned>("%1x", t);
    }
}

TEST(Scan, TheProgramsFormats) {
    // %d checks no range, so "256.-1.3.4" converts four numbers. It also skips leading blanks, so
    // the spaces in " 1. 2.3.4" do no harm.
    for (const char *t : {"192.168.1.1", "10.0.0", "1.2.3.4.5", "a.b.c.d", "256.-1.3.4", " 1. 2.3.4", ""})
        same<int, int, int, int>("%d.%d.%d.%d", t);
    for (const char *t : {"7 eth0", "7", "x eth0", "12   a-very-long-name-of-an-interface-that-goes-on", ""})
        same<unsigned long, Str>("%lu %127s", t);
    for (const char *t : {"0008 80861234", "a0 ffff", "zz 1", "10"}) same<unsigned long, unsigned long>("%lx %lx", t);
    for (const char *t : {"00:11:22:aa:BB:cc", "0:1:2:3:4:5", "00:11:22:33:44", "001:11:22:33:44:55", "00-11-22-33-44-55",
                          "00:11:22:33:44:55:66", "00:11:22:33:44:5g"}) {
        // With two digits at most, "001:11:..." stops after the first number, because the format
        // wants ":" where the text has "1".
        same<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned>("%2x:%2x:%2x:%2x:%2x:%2x", t);
        // The extra %c catches trailing text: a plain six-part address gives 6, while
        // "00:11:22:33:44:55:66" gives 7 with ":" stored.
        same<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, char>("%2x:%2x:%2x:%2x:%2x:%2x%c", t);
    }
    for (const char *t : {"Band 1:", "Band 2", "Band x:", "Capabilities: 0x1ce", "Capabilities: 0x"}) {
        // A literal that fails after a conversion doesn't lower the count: "Band 2" gives 1 just
        // like "Band 1:", though the colon is missing.
        same<unsigned>("Band %u:", t);
        same<unsigned>("Capabilities: 0x%x", t);
    }
    same<unsigned>("VHT Capabilities (0x%x)", "VHT Capabilities (0x339071b2):");
    same<unsigned, unsigned>("Available Antennas: TX %x RX %x", "Available Antennas: TX 0x3 RX 0x3");
    same<unsigned, unsigned>("Available Antennas: TX %x RX %x", "Available Antennas: TX 0x3");
    for (const char *t : {"* 2412.0 MHz [1] (20.0 dBm)", "* 5180 MHz", "* x MHz", "*", "* -1e3 MHz", "* 0x10 MHz"})
        same<double>("* %lf MHz", t);
    // The third text is 31 characters long and fits whole. The fourth is cut to
    // "more-than-thirty-one-characters", with the zero byte in the 32nd place.
    for (const char *t : {"  word  ", "", "exactly-thirty-one-characters-x", "more-than-thirty-one-characters-here"})
        same<Str>("%31s", t);
    // The count tells how far the line got: 6 with the trailing "x", 5 without it, and 4 when the
    // days are missing as well.
    for (const char *t : {"08:30 17:45 1-5 x", "8:30 17:45 1-5", "08:30 17:45", "08:30-17:45 1-5 x", "a:b"})
        same<int, int, int, int, Str, char>("%d:%d %d:%d %63s %c", t);
    // In "-2-4" the first minus is a sign and the second the literal, so the numbers are -2 and 4.
    for (const char *t : {"1-5", "3", "-2-4"}) same<int, int>("%d-%d", t);
    for (const char *t : {"ftp tcp 21 10", "ftp tcp 21", "a b c d", "ftp tcp 21 10 extra"})
        same<Str, Str, Str, int>("%31s %31s %31s %d ", t);
    for (const char *t : {"00:11:22:33:44:55 100 200 x 1 2 |", "00:11:22:33:44:55 100 200 x 1 |", "m 1 2 w 3 4"})
        same<Str, int, int, Str, int, int>("%31s %d %d %31s %d %d |", t);
    // In "eth0 1 2 3 4 |" the last %31s takes the bar itself as a word, so the count is 6, the
    // same as with "ftp |".
    for (const char *t : {"eth0 1 2 3 4 ftp |", "eth0 1 2 3 4 |", "eth0 1 2 3 4", "eth0 1 2 3"})
        same<Str, int, int, int, int, Str>("%31s %d %d %d %d %31s |", t);
}

// The time zone code's formats, with the positions it reads back.
TEST(Scan, TimeZoneFormatsAndPositions) {
    // %n stores the characters read so far and doesn't add to the count. "5:30" gives a count of 2
    // with positions 1 and 4, and the third number and its position keep their markers.
    for (const char *t : {"5", "5:30", "5:30:15", "05:3x", "12:", ":30", "-3", "x"})
        same<unsigned short, int, unsigned short, int, unsigned short, int>("%hu%n:%hu%n:%hu%n", t);
    for (const char *t : {"M3.2.0", "M10.5.0/3", "M3.2", "M3..0", "J60", "M13.1.1,M1.1.1"})
        same<unsigned short, unsigned short, unsigned short, int>("M%hu.%hu.%hu%n", t);
    // %% matches one percent sign without storing it, so "a%b" returns 0 and yet sets the position
    // to 3.
    for (const char *t : {"a%b", "a%c", "a"}) same<int>("a%%b%n", t);
}

// A static executable of ours takes the scanner as its sscanf, and the C
// library reads the TZ rules with it: the same local times as the library's
// own scanner gives this (dynamically linked) test.
#ifdef TZPROBE
TEST(Scan, TimeZoneRulesReadByAStaticExecutable) {
    // The sign in a TZ string is the reverse of the offset: "IST-5:30" lies ahead of UTC by 5 *
    // 3600 + 30 * 60 = 19800 seconds. The list mixes names in angle brackets, Julian day rules,
    // switch times and broken rules.
    const char *zones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0/2:00:00,M11.1.0/2:00:00", "IST-5:30",
                           "NPT-5:45", "<+0330>-3:30", "AEST-10AEDT,M10.1.0,M4.1.0/3", "UTC0", "JST-9",
                           "XYZ3:15:20", "EST5EDT,J60/2,J300/2", "EST5EDT,59/2,300", "PST8PDT,M3.2.0,M11.1.0",
                           "BAD", "CET-1CEST,M3.5", "ABC+25"};
    // 1711846799 and 1711846800 lie on the two sides of the spring change in the first zone, where
    // the local hour goes from 1 straight to 3.
    const std::vector<std::string> times = {"0", "1700000000", "1711846799", "1711846800", "1720000000",
                                            "1730595600", "2000000000"};
    for (const char *zone : zones) {
        // localtime_r need not look at TZ itself, so tzset has to follow the change before the
        // expected lines are made.
        setenv("TZ", zone, 1);
        tzset();
        std::string want;
        for (const auto &t : times) {
            std::time_t s = static_cast<std::time_t>(std::stoll(t));
            std::tm tm{};
            ASSERT_NE(localtime_r(&s, &tm), nullptr);
            char line[128];
            // This line must match what the probe prints, field for field, since the two outputs
            // are compared as whole texts.
            std::snprintf(line, sizeof line, "%d %d %d %d %d %ld %s\n", tm.tm_year, tm.tm_yday, tm.tm_hour, tm.tm_min,
                          tm.tm_isdst, tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : "");
            want += line;
        }
        std::vector<std::string> argv = {TZPROBE};
        argv.insert(argv.end(), times.begin(), times.end());
        // The probe gets the zone through its own environment and the times as arguments, so it
        // parses the rule afresh in a process of its own.
        testing_support::Result r = testing_support::run(argv, {}, {{"TZ", zone}});
        EXPECT_EQ(r.status, 0) << zone;
        EXPECT_EQ(r.out, want) << zone;
    }
    // TZ belongs to the whole process, so it is removed and reread here; otherwise later tests
    // would run in the last zone of the list.
    unsetenv("TZ");
    tzset();
}
#endif
