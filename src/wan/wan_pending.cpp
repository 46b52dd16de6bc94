// Routines of the PPP links and the IPv6 tunnels that the WAN start and
// completion call, until those parts are built (each line leaves this file
// when its routine lands beside its part). Each says so on standard error.

#include <cstdio>

#include "wan/wan_routines.h"

namespace {
void not_yet(const char *op) { std::fprintf(stderr, "%s: not available yet\n", op); }
}  // namespace

void start_ipv6_tunnel(const char *) { not_yet("start_ipv6_tunnel"); }
void stop_ipv6_tunnel(const char *) { not_yet("stop_ipv6_tunnel"); }
