#pragma once
// Port forwarding, port triggers, DMZ, UPnP and DNS redirection: the rule
// blocks the ruleset builder asks for in the nat and filter tables. They
// write through the writers of ruleset.h.

#include <string>
#include <string_view>
#include <vector>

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

// One line for the FORWARD chain ("-A FORWARD ...\n", "-A upnp ...\n" or
// "-I INPUT ...\n"), collected until take_pending_forward_rules. A line over
// 255 characters is refused whole, with a note.
void pending_forward_add(const std::string &line);
// One protocol of one forward_spec entry: the destination NAT and its
// filter line. source: "" for any.
void forward_spec_rule(const fw_run &run, const char *proto, const char *source, const char *external_port,
                       const char *internal_addr, const char *internal_port, bool disabled);

// The CIDR blocks that cover the addresses first to last exactly, in
// ascending order ("192.168.1.10/31", ...). Ends given the wrong way round
// are swapped. Empty when an end is not a dotted quad with parts 0..255.
std::vector<std::string> range_to_cidrs(std::string_view first, std::string_view last);
// The same blocks as one text, each followed by a space.
std::string range_to_cidr_text(std::string_view first, std::string_view last);

// True when addr lies in the LAN network or in the network of another
// interface of the router that is a network of its own.
bool fw_in_lan_networks(const fw_run &run, std::string_view addr);
