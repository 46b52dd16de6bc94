#pragma once
// Dynamic DNS (inadyn): the provider sections of its configuration and the
// cache file the store keeps.

#include <string>

// -1 when no provider (1..65) is selected; otherwise 0, with the provider
// sections appended to out when it is given. Values are quoted for the
// file's format; a value that cannot be (a line break) is left out with a
// log line naming its key, a host name that is none likewise.
int ddns_provider_setup(std::string *out);
// The cache file of the first host name, "" when there is none.
std::string ddns_cache_path(void);
// The installed inadyn's name of provider p, or null.
const char *ddns_provider_v4(int p);
