/*
 * Declares the entry points that start, stop and restart the network daemons, next to
 * command-style routines that take argc and argv. The operations without arguments return nothing,
 * so a caller cannot tell a failed start from a skipped one. SNMP, UPnP and the smaller daemons
 * read their settings from the store at call time, so a start may find its service switched off
 * and launch nothing.
 */
#pragma once

// The router's network daemons.
// Service operations of this subsystem, referenced by the service table.

// DNS and DHCP server
void start_dns_clear_resolv(void);
void stop_dns_clear_resolv(void);
int restart_dns_main(int argc, char *argv[]);
void start_dnsmasq(void);
void stop_dnsmasq(void);
void restart_dnsmasq(void);

// OpenVPN client
void start_openvpn(void);
void stop_openvpn(void);
void stop_openvpn_wandone(void);

// OpenVPN server
void start_openvpnserver(void);
void stop_openvpnserver(void);
void start_openvpnserversys(void);
void stop_openvpnserversys(void);
void start_openvpnserverwan(void);
void stop_openvpnserverwan(void);

// Hotspot gateways
void start_chilli(void);
void stop_chilli(void);
void restart_chilli(void);
void start_splashd(void);
void stop_splashd(void);

// Dynamic DNS
int ddns_success_main(int argc, char *argv[]);
void start_ddns(void);
void stop_ddns(void);

// Remote access daemons
void start_httpd(void);
void stop_httpd(void);
void start_mactelnetd(void);
void stop_mactelnetd(void);
void start_sshd(void);
void stop_sshd(void);
void start_telnetd(void);
void stop_telnetd(void);

// Routing daemons
void start_quagga_writememory(void);
void start_zebra(void);
void stop_zebra(void);

// PPP servers
int addpppoeconnected_main(int argc, char *argv[]);
int addpppoetime_main(int argc, char *argv[]);
int delpppoeconnected_main(int argc, char *argv[]);
void start_pppoerelay(void);
void stop_pppoerelay(void);
void start_pppoeserver(void);
void stop_pppoeserver(void);
void start_pptpd(void);
void stop_pptpd(void);
int pptpd_main(int argc, char *argv[]);

// Logging, time and scheduling
void start_cron(void);
void stop_cron(void);
void stop_ntpc(void);
void start_syslog(void);
void stop_syslog(void);

// Other daemons and device routines
int beep_main(int argc, char *argv[]);
void start_dhcpfwd(void);
void stop_dhcpfwd(void);
void start_hwmon(void);
void stop_hwmon(void);
void start_igmprt(void);
void stop_igmprt(void);
int ledtracking_main(int argc, char *argv[]);
void start_notifier(void);
void stop_notifier(void);
void start_process_monitor(void);
void stop_process_monitor(void);
// Has no stop counterpart: each call sets both LEDs anew from the current wireless settings.
void start_ses_led_control(void);
void start_snmp(void);
void stop_snmp(void);
// Runs start_snmp, which tries to reload a running agent before it starts a new one.
void restart_snmp(void);
void start_ttraff(void);
void stop_ttraff(void);
// Also applies changed settings: a running daemon is signalled, replaced or stopped, depending on
// the store and its present file.
void start_upnpd(void);
void stop_upnpd(void);
void start_wol(void);
void stop_wol(void);
