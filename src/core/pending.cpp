// Operations whose subsystems are not built yet. Each one says so on standard
// error and does nothing else. An operation leaves this file when the code that
// really does it lands beside its subsystem.

#include <cstdio>

#include "boot/boot.h"
#include "core/hooks.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wireless/wireless.h"
#include "wireless/wifi_internal.h"

namespace {
void not_yet(const char *op) { std::fprintf(stderr, "%s: not available yet\n", op); }
}  // namespace

void start_upnpd(void) { not_yet("start_upnpd"); }
void stop_upnpd(void) { not_yet("stop_upnpd"); }
