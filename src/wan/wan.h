#pragma once

// WAN connection of every type, its completion, PPP, IPv6 and the heartbeat login.
// Service operations of this subsystem, referenced by the service table.

// WAN bring-up
void start_wan_boot(void);
void start_wan_redial(void);
void start_wan_service(void);

// WAN completion and teardown
void stop_wan(void);

// DHCP client
void stop_dhcpc(void);
int dhcpc_main(int argc, char *argv[]);
int dhcpc_tv_main(int argc, char *argv[]);

// PPP links
int disconnected_pppoe_main(int argc, char *argv[]);
void start_l2tp_boot(void);
void start_l2tp_redial(void);
void stop_l2tp(void);
void stop_pppoe(void);
void stop_pppoe_dual(void);
void stop_pptp(void);

// PPP up and down handlers
int ipdown_main(int argc, char *argv[]);
int ipup_main(int argc, char *argv[]);

// Redial and WAN watch
int checkwanip_main(int argc, char *argv[]);
void start_force_to_dial(void);
void stop_force_to_dial(void);
void start_redial(void);
void stop_redial(void);
void start_wanup(void);

// IPv6
int dhcp6c_state_main(int argc, char *argv[]);
void start_dhcp6c(void);
void stop_dhcp6c(void);
void start_dhcp6s(void);
void stop_dhcp6s(void);
void start_ipv6(void);
void stop_ipv6(void);
void start_radvd(void);
void stop_radvd(void);
void restart_radvd(void);

// Heartbeat login
int hb_connect_main(int argc, char *argv[]);
int hb_disconnect_main(int argc, char *argv[]);
void start_heartbeat_boot(void);
void stop_heartbeat_boot(void);
void start_heartbeat_redial(void);
void stop_heartbeat_redial(void);
void stop_heartbeat(void);
