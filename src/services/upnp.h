#pragma once
// The UPnP port-mapping daemon: the configuration the firmware's upnpd is
// started with, written for the daemon that stands in for it here.

#include <string>

// The daemon's file for the WAN interface wan, from the store (the LAN
// bridge, network and name). A value that would break it is left out with a
// log line naming its key; "" when no daemon can run from it (no usable LAN
// interface or WAN interface).
std::string miniupnpd_conf(const std::string &wan);

// True when the daemon's rules reach the firewall's netfilter backend (see
// the platform table of daemon differences); else false with a log line.
bool upnp_backend_usable(void);
