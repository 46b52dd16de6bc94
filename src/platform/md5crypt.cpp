// MD5 (RFC 1321) and the "$1$" password hash built on it.

#include "platform/md5crypt.h"

#include <cstring>

namespace {

// Computes MD5 digests piece by piece and builds the salted "$1$" password hash from them. A
// digest takes md5_init, then md5_update as often as needed, then md5_final; a context must be
// initialised again before its next digest. md5_ctx carries the chaining state, the byte count and
// the unfinished block between calls, and md5_update passes each full 64-byte block to md5_block.
// md5_crypt runs many such digests over password, salt and earlier results, then encodes the last
// one as text.
constexpr std::uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rotation counts, four for each group of 16 steps, used in turn: step 21 is in group 1 at
// position 1, so it takes R[5] = 9.
constexpr unsigned char R[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The counts in R
// keep to this.
std::uint32_t rotl(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void md5_block(std::uint32_t st[4], const unsigned char *p) {
    std::uint32_t m[16];
    // MD5 reads words low byte first; building them from bytes gives the same result on every host
    // and needs no alignment of p.
    for (int i = 0; i < 16; ++i)
        m[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
               std::uint32_t(p[4 * i + 3]) << 24;
    std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (unsigned i = 0; i < 64; ++i) {
        std::uint32_t f;
        // g picks the message word; each group of 16 steps visits all 16 in its own order. Step 17
        // takes (5 * 17 + 1) % 16 = 6.
        unsigned g;
        switch (i / 16) {
            case 0: f = (b & c) | (~b & d), g = i; break;
            case 1: f = (d & b) | (~d & c), g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d, g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d), g = (7 * i) % 16; break;
        }
        std::uint32_t t = d;
        d = c;
        c = b;
        b += rotl(a + f + K[i] + m[g], R[(i / 16) * 4 + i % 4]);
        a = t;
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d;
}

}  // namespace

void md5_init(md5_ctx &c) {
    c.state[0] = 0x67452301, c.state[1] = 0xefcdab89, c.state[2] = 0x98badcfe, c.state[3] = 0x10325476;
    c.bytes = 0;
}

void md5_update(md5_ctx &c, const void *data, std::size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    // The byte count also tells how full block is, so it must be read before len is added. With 60
    // bytes held and 10 arriving, 4 complete the block and 6 start the next.
    std::size_t used = c.bytes % 64;
    c.bytes += len;
    if (used) {
        std::size_t n = len < 64 - used ? len : 64 - used;
        std::memcpy(c.block + used, p, n);
        p += n, len -= n, used += n;
        if (used < 64) return;
        md5_block(c.state, c.block);
    }
    for (; len >= 64; p += 64, len -= 64) md5_block(c.state, p);
    if (len) std::memcpy(c.block, p, len);
}

void md5_final(md5_ctx &c, unsigned char digest[16]) {
    // Taken before the padding, because md5_update counts the padding bytes too.
    std::uint64_t bits = c.bytes * 8;
    static const unsigned char pad[64] = {0x80};
    std::size_t used = c.bytes % 64;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used it adds 53; with 56
    // used there is no room left, so it adds 64 and spills into another block.
    md5_update(c, pad, used < 56 ? 56 - used : 120 - used);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_update(c, len, 8);
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(c.state[i / 4] >> (8 * (i % 4)));
}

std::string md5_crypt(std::string_view password, std::string_view setting) {
    static const char magic[] = "$1$";
    static const char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The setting may be a bare salt or a whole stored hash: "$1$ab$..." yields the salt "ab", so
    // hashing with a stored hash as the setting reuses its salt.
    if (setting.substr(0, 3) == magic) setting.remove_prefix(3);
    std::string_view salt = setting.substr(0, setting.find('$'));
    if (salt.size() > 8) salt = salt.substr(0, 8);
    const char *pw = password.data();
    std::size_t pl = password.size();

    unsigned char fin[16];
    md5_ctx alt;
    md5_init(alt);
    md5_update(alt, pw, pl);
    md5_update(alt, salt.data(), salt.size());
    md5_update(alt, pw, pl);
    md5_final(alt, fin);

    md5_ctx ctx;
    md5_init(ctx);
    md5_update(ctx, pw, pl);
    md5_update(ctx, magic, 3);
    md5_update(ctx, salt.data(), salt.size());
    // Adds as many digest bytes as the password has, repeating the digest: a length of 20 takes
    // 16, then 4.
    for (std::size_t n = pl; n > 0; n -= n > 16 ? 16 : n) md5_update(ctx, fin, n > 16 ? 16 : n);
    // Adds one byte for each binary digit of the length, lowest first. Length 4 (100) adds the
    // first password byte twice, then one byte from the other source.
    for (std::size_t i = pl; i; i >>= 1) md5_update(ctx, (i & 1) ? "" : pw, 1);
    md5_final(ctx, fin);

    // A thousand rounds, to make guessing slow.
    for (int i = 0; i < 1000; ++i) {
        // fin is both input and result, so each round depends on the one before. Round 0 hashes
        // digest and password; round 1 hashes password, salt, password, digest.
        md5_init(ctx);
        if (i & 1) md5_update(ctx, pw, pl);
        else md5_update(ctx, fin, 16);
        if (i % 3) md5_update(ctx, salt.data(), salt.size());
        if (i % 7) md5_update(ctx, pw, pl);
        if (i & 1) md5_update(ctx, fin, 16);
        else md5_update(ctx, pw, pl);
        md5_final(ctx, fin);
    }

    std::string out = std::string(magic) + std::string(salt) + "$";
    // Packs three digest bytes into 24 bits and writes n characters of six bits each, lowest bits
    // first.
    auto put = [&](unsigned a, unsigned b, unsigned c, int n) {
        std::uint32_t v = std::uint32_t(fin[a]) << 16 | std::uint32_t(fin[b]) << 8 | fin[c];
        for (; n > 0; --n, v >>= 6) out += itoa64[v & 0x3f];
    };
    put(0, 6, 12, 4);
    put(1, 7, 13, 4);
    put(2, 8, 14, 4);
    put(3, 9, 15, 4);
    put(4, 10, 5, 4);
    // Byte 11 is the one left over from the five triples; its 8 bits need two characters, for 22
    // in all.
    std::uint32_t v = fin[11];
    for (int n = 2; n > 0; --n, v >>= 6) out += itoa64[v & 0x3f];
    std::memset(fin, 0, sizeof fin);
    return out;
}
