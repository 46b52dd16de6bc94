// Rule blocks of the firewall whose builders are not written yet. The
// ruleset builder and the filter chains call them where they belong; each
// one here writes nothing. This file is the place the real builders
// replace: when one lands in its own file, its definition leaves this file.

#include <string>

#include "firewall/forwarding.h"
#include "firewall/restrictions.h"

// Port forwarding, triggers, DMZ, UPnP and DNS redirection.
void forwarding_nat_rules(const fw_run &) {}
void dns_redirect_rules(const char *, const fw_run &) {}
void forward_ip_rules(int, const fw_run &) {}
std::string take_pending_forward_rules(void) { return {}; }
void port_trigger_rules(const char *, const fw_run &) {}

// Access restrictions and schedules.
void restriction_group_rules(const fw_run &) {}
