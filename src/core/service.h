#pragma once
// The service registry and the command-line dispatcher.

#include <cstddef>

struct service_entry {
    const char *name;
    void (*start)(void);
    const char *(*deps)(void);  // configuration keys whose change makes a start necessary
    const char *(*proc)(void);  // the daemon's process name
    void (*stop)(void);
    int (*main)(int argc, char *argv[]);
    void (*restart)(void);  // native restart; null: stop, then start
};

extern const service_entry service_table[];
extern const std::size_t service_count;

// The first entry called name, or null.
const service_entry *find_service(const char *name);

// The program's entry: service <name> start|stop|restart|main args... [-f]
int service_main(int argc, char *argv[]);

// Whole-system shutdown: every stop in table order, the network base last.
void service_shutdown(void);

// The force flag of this invocation ("-f" in position 3).
bool service_forced(void);

// Recorded-state keys and process names of the services that have them.
const char *mactelnetd_deps(void);
const char *mactelnetd_proc(void);
const char *notifier_deps(void);
const char *notifier_proc(void);
const char *snmp_deps(void);
const char *snmp_proc(void);
const char *sshd_deps(void);
const char *sshd_proc(void);
const char *syslog_deps(void);
const char *syslog_proc(void);
const char *telnetd_deps(void);
const char *telnetd_proc(void);
const char *ttraff_deps(void);
const char *ttraff_proc(void);
const char *vpn_modules_deps(void);
const char *wol_deps(void);
const char *wol_proc(void);
