#pragma once
// Where the PPP daemons of this machine differ from the firmware's.
//
// The PPP generators write the firmware's text: options files for the
// firmware's pppd, and the firmware's xl2tpd command line. On a system that
// is not the firmware (Debian's pppd and xl2tpd: a development machine, the
// lab, the test VM) the text goes through the one table in ppp_platform.cpp
// on its way to the file or the command. Every difference is a row there,
// with its reason; nothing else in the program knows about them. The choice
// is made once a process, at the first use: the firmware is the system whose
// pppd has its PPPoE plugin at the firmware's path.

#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class ppp_change {
    replace,  // the firmware's line becomes `here`
    drop,     // the line is left out (this pppd has no such option)
    add,      // `here` is added to every options file (`firmware` is empty)
    environment,  // documented only: a path this platform's daemons read elsewhere
};

struct ppp_difference {
    ppp_change change;
    const char *firmware;  // a whole line; ending in a blank: every line that begins with it
    const char *here;
    const char *why;
    const char *scope = nullptr;  // null: every options file; else only the files of that link ("l2tp")
};

// The table, for the checks and the log.
std::span<const ppp_difference> ppp_differences();

// True when running on the firmware (the text is used as the firmware writes it).
bool ppp_platform_is_firmware();

// An options file of pppd as this platform's pppd takes it; link names the
// file's link ("pppoe", "pptp", "l2tp") for the rows of one link only.
std::string ppp_options_for_platform(std::string_view firmware_text, const char *link);
// The argument vector that starts xl2tpd with the firmware's configuration
// file (the firmware's xl2tpd takes it without arguments).
std::vector<std::string> xl2tpd_argv_for_platform(const char *conf_path);
