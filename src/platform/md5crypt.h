#pragma once
// MD5 and the "$1$" password hash of the account files, built in: the
// program links statically, and the system's hashing library would bring
// every other method along.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct md5_ctx {
    std::uint32_t state[4];
    std::uint64_t bytes;
    unsigned char block[64];
};

void md5_init(md5_ctx &c);
void md5_update(md5_ctx &c, const void *data, std::size_t len);
void md5_final(md5_ctx &c, unsigned char digest[16]);

// "$1$<salt>$<22 characters>" of password. The salt is setting's text after
// "$1$" (or setting itself without that prefix) up to a '$', at most 8
// characters. The same hash as crypt(3) gives for such a setting.
std::string md5_crypt(std::string_view password, std::string_view setting);
