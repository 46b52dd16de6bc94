// The SNMP agent: its configuration from the store, a running agent reloaded.

#include <string>

#include "core/hooks.h"
#include "core/service.h"
#include "platform/daemons.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"

// The agent's configuration of the store's settings. A value with a line
// break would add a directive of its own: its line is left out and logged.
std::string snmpd_conf(void) {
    std::string text;
    for (auto [directive, key] : {std::pair{"syslocation", "snmpd_syslocation"}, {"syscontact", "snmpd_syscontact"},
                                  {"sysname", "snmpd_sysname"}, {"rocommunity", "snmpd_rocommunity"},
                                  {"rwcommunity", "snmpd_rwcommunity"}}) {
        std::string v = nvram_safe_get(key);
        if (v.empty()) continue;
        if (!is_single_line(v)) {
            vx_logerror("snmpd", "%s holds a line break: its line is left out", key);
            continue;
        }
        text += std::string(directive) + " " + v + "\n";
    }
    text += "sysservices 9\n";
    text += "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n";
    return text;
}

void start_snmp(void) {
    if (nvram_matchi("snmpd_enable", 0)) {
        stop_snmp();
        return;
    }
    std::string path = default_config_path("snmpd.conf");
    // The owner's own file on flash is used as it is.
    if (path.rfind("/tmp/", 0) == 0 && write_file(path.c_str(), snmpd_conf(), MODE_SECRET) != 0) return;
    if (reload_daemon("snmpd") == 0) return;
    if (start_adapted("snmpd", {"snmpd", "-c", path}) == 0) vx_logstart("snmpd", 0);
}

void stop_snmp(void) {
    stop_daemon("snmpd", "SNMP daemon");
    nvram_delstates(snmp_deps());
}

void restart_snmp(void) { start_snmp(); }
