#pragma once

// Traffic shaping.
// Service operations of this subsystem, referenced by the service table.

// QoS setup
void start_qos(void);
void stop_qos(void);
// The start at the end of a firewall build: the mangle rules are in the
// ruleset just loaded, and the build holds the firewall lock.
void start_qos_after_ruleset(void);
