#pragma once
// Port forwarding, port triggers, DMZ, UPnP and DNS redirection: the rule
// blocks the ruleset builder asks for in the nat and filter tables. They
// write through the writers of ruleset.h.

#include <string>

#include "firewall/ruleset.h"

// nat PREROUTING and upnp: remote management, forwards, DMZ, UPnP, DNS
// redirection; called when the WAN address is active.
void forwarding_nat_rules(const fw_run &run);
// DNS redirection to the router, for every interface but skip_if (null: none).
void dns_redirect_rules(const char *skip_if, const fw_run &run);
// The one-to-one NAT of forward_ip: mode 0 destination NAT, 1 source NAT.
void forward_ip_rules(int mode, const fw_run &run);
// The complete FORWARD and upnp lines collected by forwarding_nat_rules,
// handed over once: the collection is empty afterwards.
std::string take_pending_forward_rules(void);
// The port triggers of port_trigger, into trigger_out.
void port_trigger_rules(const char *port_trigger, const fw_run &run);
