#pragma once

// LAN, bridging and routing.
// Service operations of this subsystem, referenced by the service table.

// LAN bring-up and teardown
void start_lan(void);
void stop_lan(void);

// Bridges, bonding and station bridge
void start_bonding(void);
void stop_bonding(void);
void start_bridgesif(void);
void stop_bridgesif(void);
void start_bridging(void);
void stop_bridging(void);
int getbridge_main(int argc, char *argv[]);
void start_stabridge(void);
void stop_stabridge(void);

// VLANs and switch ports
void start_config_vlan(void);
int setportprio_main(int argc, char *argv[]);
void start_setup_vlans(void);
void start_vlantagging(void);
void stop_vlantagging(void);

// Static routes and policy rules
void start_set_routes(void);

// Query routines
int get_nfmark_main(int argc, char *argv[]);
int get_wanface_main(int argc, char *argv[]);
int get_wanip_main(int argc, char *argv[]);
int getipmask_main(int argc, char *argv[]);
int getmask_main(int argc, char *argv[]);
int gpio_main(int argc, char *argv[]);
int ipfmt_main(int argc, char *argv[]);
