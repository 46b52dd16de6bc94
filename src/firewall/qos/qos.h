#pragma once

// Traffic shaping.
// Service operations of this subsystem, referenced by the service table.

#include <string>

// QoS setup
void start_qos(void);
void stop_qos(void);
// The start at the end of a firewall build: the mangle rules are in the
// ruleset just loaded, and the build holds the firewall lock.
void start_qos_after_ruleset(void);

// Word lists (words up to 255 characters, separated by single spaces).
bool word_in_list(const std::string &list, const char *word);
void word_list_add(std::string &list, const char *word);
