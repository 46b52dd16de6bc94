#pragma once
// The bodies of the IPv4 filter table: INPUT, OUTPUT and FORWARD.

#include "firewall/ruleset.h"

// Chooses and writes the body for the run: the reduced INPUT rules while the
// WAN has no address, else INPUT (gateway mode with the filter on) or the
// WAN-side drops, then FORWARD.
void filter_chain_rules(const fw_run &run);

void input_chain_rules(const fw_run &run);
void forward_chain_rules(const fw_run &run);
// chain: "INPUT", "OUTPUT" or "FORWARD".
void bridge_accept_rules(const fw_run &run, const char *chain, bool forwarding);

// Positive when multicast forwarding from the WAN is on: the number of
// interfaces the multicast proxy serves (the LAN unless block_multicast is
// set, and every interface with <name>_multicast 1).
int doMultiCast(void);
