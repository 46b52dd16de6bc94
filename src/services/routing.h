#pragma once
// Routing daemons: the texts of their configuration files, from the store.

#include <string>

std::string zebra_conf_text(void);
std::string ospfd_conf_text(void);
std::string ospf6d_conf_text(void);
std::string bgpd_conf_text(void);
std::string ripd_conf_text(void);
// /tmp/zebra.conf and /tmp/ospfd.conf: 0, or the error number of the failed write.
int write_ospfd_conf(void);
