#pragma once
// The IPv6 firewall: ip6tables commands run after the IPv4 ruleset is loaded.

#include "firewall/ruleset.h"

void ipv6_firewall_rules(const fw_run &run);
