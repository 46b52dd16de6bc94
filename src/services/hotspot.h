#pragma once
// Hotspot gateways: the files of the store's settings (pure).

#include <string>

struct fw_targets {
    const char *accept;
    const char *drop;
};
// The targets of the scripts by logging level.
fw_targets hotspot_targets(void);

// The portal's session scripts for the interface (empty: none of its own
// INPUT rule); chilli runs them with DEV, NET and MASK in the environment.
std::string chilli_ip_up(const std::string &portal_if);
std::string chilli_ip_down(const std::string &portal_if);
std::string chilli_conf(bool storage);
std::string hotss_conf(bool storage);
std::string fonusers(void);
std::string nodogsplash_conf(void);
// The provider's 12-digit remote key of a MAC text.
std::string hotss_remote_key(const std::string &mac);
