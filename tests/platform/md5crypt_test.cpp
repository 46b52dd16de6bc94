// The built-in MD5 and "$1$" password hash, against the RFC's digests and
// against the system's crypt(3) for the same passwords and salts.

#include "platform/md5crypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {
// Checks the built-in MD5 against known digests, checks that feeding it in pieces changes nothing,
// and compares the password hash with the system's crypt(3). The digest calls go in the order
// init, any number of updates, final; md5_hex does this in one go and serves as the reference for
// the split runs.
std::string hex(const unsigned char d[16]) {
    std::string s;
    char b[3];
    for (int i = 0; i < 16; ++i) std::snprintf(b, sizeof b, "%02x", d[i]), s += b;
    return s;
}
std::string md5_hex(const std::string &text) {
    md5_ctx c;
    md5_init(c);
    md5_update(c, text.data(), text.size());
    unsigned char d[16];
    md5_final(c, d);
    return hex(d);
}
}  // namespace

TEST(Md5, DigestsOfTheStandardsTestSuite) {
    const struct {
        const char *text, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) EXPECT_EQ(md5_hex(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5, PiecesGiveTheSameDigestAsTheWholeAcrossBlockEdges) {
    // The padding takes at least 9 bytes, one marker and an 8-byte length. 55 + 9 = 64 just fills
    // a block, while 56 needs a second one; 119 and 120 do the same one block later.
    for (std::size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        std::string text;
        for (std::size_t i = 0; i < len; ++i) text += static_cast<char>('a' + i * 7 % 26);
        // The cuts leave a partly filled buffer that the second update has to complete.
        for (std::size_t cut : {std::size_t(1), std::size_t(7), len / 2, len - 1}) {
            md5_ctx c;
            md5_init(c);
            md5_update(c, text.data(), cut);
            md5_update(c, text.data() + cut, len - cut);
            unsigned char d[16];
            md5_final(c, d);
            EXPECT_EQ(hex(d), md5_hex(text)) << len << " cut at " << cut;
        }
    }
}

TEST(Md5Crypt, SameHashAsTheSystemsCrypt) {
    const std::string long_pw(100, 'x');
    // The lengths 15, 16 and 17 lie around the 16 bytes of an MD5 digest, and the last two entries
    // cover bytes above 127 and a password longer than a 64-byte block.
    const char *passwords[] = {"", "a", "secret", "admin", "0123456789abcde", "0123456789abcdef",
                               "0123456789abcdefg", "pass word$with:colons", "\xc3\xa9t\xc3\xa9\xff",
                               long_pw.c_str()};
    const char *salts[] = {"abcdefgh", "saltsalt", "ab", "./09AZaz", "x"};
    for (const char *pw : passwords)
        for (const char *salt : salts) {
            std::string setting = std::string("$1$") + salt + "$";
            // crypt returns a pointer to storage that its next call overwrites, so the result is
            // compared before the next round.
            const char *want = crypt(pw, setting.c_str());
            ASSERT_NE(want, nullptr);
            EXPECT_EQ(md5_crypt(pw, setting), want) << '"' << pw << "\" salt " << salt;
        }
}

TEST(Md5Crypt, TheSaltEndsAtADollarOrAfterEightCharacters) {
    std::string full = md5_crypt("secret", "$1$abcdefgh$");
    EXPECT_EQ(full.substr(0, 12), "$1$abcdefgh$");
    // The prefix "$1$", eight salt characters and "$" make 12, followed by 22 characters of hash.
    EXPECT_EQ(full.size(), 12u + 22u);
    // A stored hash serves as the setting that checks a password again.
    EXPECT_EQ(md5_crypt("secret", full), full);
    EXPECT_EQ(md5_crypt("secret", "$1$abcdefghijkl$"), full);
    // A setting without the "$1$" prefix is taken as the salt itself.
    EXPECT_EQ(md5_crypt("secret", "abcdefgh"), full);
    EXPECT_EQ(md5_crypt("secret", "$1$abcdefghijkl$"), crypt("secret", "$1$abcdefghijkl$"));
    EXPECT_NE(md5_crypt("Secret", full), full);
}
