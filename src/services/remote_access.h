#pragma once
// Remote access daemons: the argument vectors of the store's settings.

#include <string>
#include <vector>

std::vector<std::string> dropbear_argv(void);
// Empty when neither HTTP nor HTTPS is on.
std::vector<std::string> httpd_argv(void);
