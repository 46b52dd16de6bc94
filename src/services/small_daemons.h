#pragma once
// The smaller daemons: configuration files of the store's settings.

#include <string>

struct igmp_conf {
    std::string text;
    int downstream = 0;  // interfaces the proxy serves
};

// The IGMP proxy's file for the WAN interface wan.
igmp_conf igmpproxy_conf(const std::string &wan);
std::string dhcpfwd_conf(void);
