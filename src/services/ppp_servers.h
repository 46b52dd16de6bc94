#pragma once
// PPP servers: the files the store's settings make (pure), for the starts
// and for tests.

#include <string>

std::string pptpd_options(void);
std::string pptpd_conf(void);
// Session scripts; broadcast is the LAN broadcast address.
std::string pptpd_ip_up(const std::string &broadcast);
std::string pptpd_ip_down(const std::string &broadcast);

std::string pppoe_server_options(void);
std::string pppoe_chap_secrets(void);
std::string pppoe_ip_up(void);
std::string pppoe_ip_down(void);

// A value as one word of a pppd secrets file: quoted when it holds a
// blank, a quote, '#' or a backslash. Empty when it cannot be written
// (a line break, a NUL or another control character).
std::string secrets_word(const std::string &value);
