#pragma once
// The configuration store's defaults: the table every missing key is filled
// from (defaults_table.cpp, the one place that holds them), the interface
// names of this board, which take precedence over the table, and the factory
// web credentials.

#include <cstddef>

struct nvram_default {
    const char *name;
    const char *value;
};

// The defaults table, in order, ended by an entry whose name is null.
const nvram_default *load_defaults(void);
void free_defaults(const nvram_default *table);
// The board's interface names, ended by an entry whose name is null.
const nvram_default *interface_defaults(void);

// The default of key: from the interface names, else the table; null when
// neither has the key.
const char *default_value(const char *key);

// The factory web credentials: the defaults of http_username and
// http_passwd (md5-crypt hashes). factory_credentials_in_place is true while
// the store still holds both.
const char *factory_http_username(void);
const char *factory_http_passwd(void);
bool factory_credentials_in_place(void);

// Build constants shown in the login prompt and stored as os_version and
// os_date.
extern const char *const BUILD_PRODUCT;
extern const int BUILD_REVISION;
extern const char *const BUILD_FLAVOUR;
extern const char *const BUILD_DATE;  // "Mmm dd yyyy", the day padded with a blank
