// Operations whose subsystems are not built yet. Each one says so on standard
// error and does nothing else. An operation leaves this file when the code that
// really does it lands beside its subsystem.

#include <cstdio>

#include "boot/boot.h"
#include "core/hooks.h"
#include "firewall/firewall.h"
#include "lan/lan.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wireless/wireless.h"
#include "wireless/wifi_internal.h"

namespace {
void not_yet(const char *op) { std::fprintf(stderr, "%s: not available yet\n", op); }
}  // namespace

int addpppoeconnected_main(int, char *[]) { not_yet("addpppoeconnected_main"); return 1; }
int addpppoetime_main(int, char *[]) { not_yet("addpppoetime_main"); return 1; }
int beep_main(int, char *[]) { not_yet("beep_main"); return 1; }
void start_chilli(void) { not_yet("start_chilli"); }
void stop_chilli(void) { not_yet("stop_chilli"); }
void restart_chilli(void) { not_yet("restart_chilli"); }
void configure_single_legacy(int) { not_yet("configure_single_legacy"); }
void start_cron(void) { not_yet("start_cron"); }
void stop_cron(void) { not_yet("stop_cron"); }
int delpppoeconnected_main(int, char *[]) { not_yet("delpppoeconnected_main"); return 1; }
void start_dhcpfwd(void) { not_yet("start_dhcpfwd"); }
void stop_dhcpfwd(void) { not_yet("stop_dhcpfwd"); }
void start_httpd(void) { not_yet("start_httpd"); }
void stop_httpd(void) { not_yet("stop_httpd"); }
void start_hwmon(void) { not_yet("start_hwmon"); }
void stop_hwmon(void) { not_yet("stop_hwmon"); }
void start_igmprt(void) { not_yet("start_igmprt"); }
void stop_igmprt(void) { not_yet("stop_igmprt"); }
int ledtracking_main(int, char *[]) { not_yet("ledtracking_main"); return 1; }
void start_mactelnetd(void) { not_yet("start_mactelnetd"); }
void stop_mactelnetd(void) { not_yet("stop_mactelnetd"); }
void start_notifier(void) { not_yet("start_notifier"); }
void stop_notifier(void) { not_yet("stop_notifier"); }
void stop_ntpc(void) { not_yet("stop_ntpc"); }
void start_pppoerelay(void) { not_yet("start_pppoerelay"); }
void stop_pppoerelay(void) { not_yet("stop_pppoerelay"); }
void start_pppoeserver(void) { not_yet("start_pppoeserver"); }
void stop_pppoeserver(void) { not_yet("stop_pppoeserver"); }
void start_pptpd(void) { not_yet("start_pptpd"); }
void stop_pptpd(void) { not_yet("stop_pptpd"); }
int pptpd_main(int, char *[]) { not_yet("pptpd_main"); return 1; }
void start_process_monitor(void) { not_yet("start_process_monitor"); }
void stop_process_monitor(void) { not_yet("stop_process_monitor"); }
void start_ses_led_control(void) { not_yet("start_ses_led_control"); }
void start_snmp(void) { not_yet("start_snmp"); }
void stop_snmp(void) { not_yet("stop_snmp"); }
void restart_snmp(void) { not_yet("restart_snmp"); }
void start_splashd(void) { not_yet("start_splashd"); }
void stop_splashd(void) { not_yet("stop_splashd"); }
void start_sshd(void) { not_yet("start_sshd"); }
void stop_sshd(void) { not_yet("stop_sshd"); }
void start_syslog(void) { not_yet("start_syslog"); }
void stop_syslog(void) { not_yet("stop_syslog"); }
void start_telnetd(void) { not_yet("start_telnetd"); }
void stop_telnetd(void) { not_yet("stop_telnetd"); }
void start_ttraff(void) { not_yet("start_ttraff"); }
void stop_ttraff(void) { not_yet("stop_ttraff"); }
void start_upnpd(void) { not_yet("start_upnpd"); }
void stop_upnpd(void) { not_yet("stop_upnpd"); }
void start_wol(void) { not_yet("start_wol"); }
void stop_wol(void) { not_yet("stop_wol"); }
