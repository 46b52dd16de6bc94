// The board layer the bring-up reads: flash partitions, the EEPROM, radios,
// big-endian words and the digests of device lists.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>

#include "boot_fixture.h"
#include "platform/board.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {

TEST(BoardLayer, FlashPartitionsByName) {
    EXPECT_EQ(getMTD("RedBoot"), -1) << "no table: no partitions";
    put("/etc/board/mtd",
        "dev:    size   erasesize  name\n"
        "mtd0: 00040000 00020000 \"RedBoot\"\n"
        "mtd3: 00020000 00020000 \"oops\"\n"
        "mtd12: 00020000 00020000 \"nvram\"\n"
        "mtdx: 1 1 \"broken\"\n");
    // The name must match whole and in case, so the prefix "nvra" and "Redboot" both fail.
    // "broken" is in the table, but mtdx carries no number. mtd12 checks that both digits are
    // read.
    const struct {
        const char *name;
        int number;
    } cases[] = {{"RedBoot", 0}, {"oops", 3}, {"nvram", 12}, {"nvra", -1}, {"Redboot", -1}, {"broken", -1}, {"", -1}};
    for (const auto &c : cases) EXPECT_EQ(getMTD(c.name), c.number) << c.name;
    EXPECT_EQ(mtd_block_path(4), "/dev/mtdblock/4");
}

TEST(BoardLayer, ReadsAtOffsetsAndBigEndianWords) {
    // The four bytes sit at 0x80 in an image of 256 bytes. The first byte is the most significant,
    // so 20 02 11 03 reads as 0x20021103.
    std::string image(0x100, '\0');
    image.replace(0x80, 4, bytes({0x20, 0x02, 0x11, 0x03}));
    put("/tmp/part", image);
    unsigned char word[4];
    ASSERT_TRUE(board_read_at("/tmp/part", 0x80, word, 4));
    EXPECT_EQ(read_be32(word), 0x20021103u);
    // Only two bytes remain from 0xfe, and a partial read counts as failure.
    EXPECT_FALSE(board_read_at("/tmp/part", 0xfe, word, 4)) << "past the end";
    EXPECT_FALSE(board_read_at("/tmp/none", 0, word, 4));
}

TEST(BoardLayer, TheEepromFromTheFirstPathThatOpens) {
    ASSERT_TRUE(mount_platform_fixture());
    unsigned char buf[16];
    EXPECT_FALSE(board_read_eeprom(buf, sizeof buf));
    // The second path is filled while the first is still absent, so success here proves the
    // fallback. The last byte being 16 shows the buffer was filled to its end.
    put(BOARD_EEPROM_PATHS[1], bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    ASSERT_TRUE(board_read_eeprom(buf, sizeof buf));
    EXPECT_EQ(buf[15], 16);
    // The second path still holds 16 good bytes, yet the read fails: only a path that cannot be
    // opened is passed over, not one that is too short.
    put(BOARD_EEPROM_PATHS[0], bytes({9, 9, 9}));
    EXPECT_FALSE(board_read_eeprom(buf, sizeof buf)) << "the first path opens, and is short";
}

TEST(BoardLayer, UsableMacAddresses) {
    // Broadcast, all-zero and group addresses (lowest bit of the first byte set, as in 01) are
    // refused. A locally administered address, as with 02, is accepted. Formatting works for
    // unusable addresses too.
    const struct {
        std::string mac;
        bool usable;
        const char *text;
    } cases[] = {
        {bytes({0x00, 0x0d, 0xb9, 0x01, 0x02, 0x03}), true, "00:0D:B9:01:02:03"},
        {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), false, "FF:FF:FF:FF:FF:FF"},
        {bytes({0, 0, 0, 0, 0, 0}), false, "00:00:00:00:00:00"},
        {bytes({0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}), false, "01:00:5E:00:00:01"},
        {bytes({0x02, 0xab, 0xcd, 0xef, 0x00, 0x10}), true, "02:AB:CD:EF:00:10"},
    };
    for (const auto &c : cases) {
        auto *p = reinterpret_cast<const unsigned char *>(c.mac.data());
        EXPECT_EQ(usable_mac(p), c.usable) << c.text;
        EXPECT_EQ(format_mac(p), c.text);
    }
}

TEST(BoardLayer, DigestsAreStableAndTellInputsApart) {
    char a[DIGEST_SIZE], b[DIGEST_SIZE];
    ASSERT_NE(hash_string(" 80860d57 ", a, sizeof a), nullptr);
    ASSERT_NE(hash_string(" 80860d57 ", b, sizeof b), nullptr);
    EXPECT_STREQ(a, b);
    EXPECT_LE(std::string(a).size(), 39u);
    // One changed digit, one extra space, an empty list and a longer list must each give another
    // digest, so spacing counts. Only b is overwritten; a keeps the first digest for the file
    // check below.
    for (const char *other : {" 80860d58 ", " 80860d57  ", "", " 10ec8169  80860d57 "}) {
        hash_string(other, b, sizeof b);
        EXPECT_STRNE(a, b) << other;
    }
    // A buffer too small for the digest gives null rather than a cut-off text.
    char small[8];
    EXPECT_EQ(hash_string("x", small, sizeof small), nullptr);

    put("/tmp/list", " 80860d57 ");
    ASSERT_NE(hash_file_string("/tmp/list", b, sizeof b), nullptr);
    EXPECT_STREQ(a, b) << "a file digests as its contents";
    EXPECT_EQ(hash_file_string("/tmp/none", b, sizeof b), nullptr);
}

TEST(BoardLayer, RadiosAreTheWirelessPhys) {
    EXPECT_EQ(getdevicecount(), 0) << "no radios in the sandbox";
    // Files cannot be created in sysfs, so a tmpfs covers it. This must follow the check for zero
    // radios, which looks at the sandbox as it is.
    ASSERT_EQ(mount("fixture", "/sys/class", "tmpfs", 0, nullptr), 0);
    put("/sys/class/ieee80211/phy0/index", "0");
    put("/sys/class/ieee80211/phy1/index", "1");
    EXPECT_EQ(getdevicecount(), 2);
}

TEST(BoardLayer, ChipTypeAndBootFlagFromTheBoardFiles) {
    EXPECT_EQ(check_hw_type(), 0);
    EXPECT_FALSE(check_now_boot());
    put("/etc/board/hwtype", "6\n");
    put("/etc/board/now_boot", "1\n");
    EXPECT_EQ(check_hw_type(), 6);
    EXPECT_TRUE(check_now_boot());
    // Text that is not a number gives 0, the same as no file. The earlier 6 must not survive, so
    // the file has to be read again on each call.
    put("/etc/board/hwtype", "six\n");
    EXPECT_EQ(check_hw_type(), 0);
}

}  // namespace
