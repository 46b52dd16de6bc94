// Configuration keys whose change makes a new start necessary, and the
// process names the start decision looks for.

#include "core/service.h"

// start_service hands this space-separated list to nvram_states twice: before the start to look
// for a change, afterwards to record the values.
const char *mactelnetd_deps(void) { return "mactelnetd_enable mactelnetd_passwd"; }
const char *mactelnetd_proc(void) { return "mactelnetd"; }
const char *notifier_deps(void) { return "warn_enabled"; }
const char *notifier_proc(void) { return "notifier"; }
const char *snmp_deps(void) {
    return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity snmpd_rwcommunity";
}
const char *snmp_proc(void) { return "snmpd"; }
// Shares http_username and http_passwd with telnetd_deps, so a change to either key calls for a
// new start of both services.
const char *sshd_deps(void) {
    // Adjacent literals are joined, so the space after sshd_rw must stay or two keys would merge
    // into one.
    return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys sshd_port sshd_rw "
           "sshd_passwd_auth sshd_forwarding";
}
// The lookup needs the process's own name, which differs from the sshd prefix used elsewhere.
const char *sshd_proc(void) { return "dropbear"; }
const char *syslog_deps(void) { return "syslogd_enable syslogd_rem_ip klogd_enable"; }
const char *syslog_proc(void) { return "syslogd"; }
const char *telnetd_deps(void) { return "telnetd_enable http_username http_passwd"; }
const char *telnetd_proc(void) { return "telnetd"; }
const char *ttraff_deps(void) { return "ttraff_enable ttraff_iface wan_proto"; }
const char *ttraff_proc(void) { return "ttraff"; }
const char *vpn_modules_deps(void) { return "pptp_pass"; }
const char *wol_deps(void) { return "wol_enable"; }
const char *wol_proc(void) { return "wol"; }
