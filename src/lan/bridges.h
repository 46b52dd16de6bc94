#pragma once
// Bridge-port lookups and settings shared by the bridge and VLAN services.

// The bridge that bridgesif puts the interface in, copied into buf (at least
// 256 bytes) and returned; null when no entry names the interface.
char *bridge_of_port(const char *ifname, char *buf);

// The bridge and interface fields of a bridgesif entry, when it is one to act
// on: both present, interface names, and no end marker (a bridge field that
// begins with "EOP"). Every walk of bridgesif skips the other entries alike;
// with a tag, malformed ones are reported in the log under it.
bool bridgesif_entry(const char *entry, char (&bridge)[128], char (&port)[128], const char *tag);

// The optional port settings of a bridgesif entry (port priority, hairpin
// mode, port spanning tree, path cost), applied to port on bridge. Malformed
// numbers are reported under tag and left out.
void apply_port_settings(const char *tag, const char *entry, const char *bridge, const char *port);
