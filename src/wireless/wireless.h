#pragma once

// Wireless radios and their daemons.
// Service operations of this subsystem, referenced by the service table.

// Wireless bring-up and teardown
void start_configurewifi(void);
void start_deconfigurewifi(void);
// The reset and configuration of every radio; radio `keep` (>= 0) keeps its
// interfaces, daemons and association: a LAN start passes the radio of a
// station WAN (station_wan_radio: mode "sta", mac80211, its supplicant
// running, no mesh or station beside it), else -1.
void deconfigure_wifi_keeping(int keep);
void configure_wifi_keeping(int keep);
int station_wan_radio(void);
void start_hostapdwan(void);
void start_radio_off(void);
void stop_radio_off(void);
void start_radio_off_0(void);
void stop_radio_off_0(void);
void start_radio_off_1(void);
void stop_radio_off_1(void);
void start_radio_off_2(void);
void stop_radio_off_2(void);
void start_radio_on(void);
void stop_radio_on(void);
void start_radio_on_0(void);
void stop_radio_on_0(void);
void start_radio_on_1(void);
void stop_radio_on_1(void);
void start_radio_on_2(void);
void stop_radio_on_2(void);
void start_radio_timer(void);
void stop_radio_timer(void);
void start_vifs(void);
void stop_vifs(void);
void start_wifi_drivers(void);
void start_wland(void);
void stop_wland(void);
void start_wlconf(void);
void stop_wlconf(void);

// Station supplicant configuration
int supplicant_main(int argc, char *argv[]);

// Wireless daemon supervision
void start_checkhostapd(void);
void start_restarthostapd(void);
void start_restarthostapd_ifneeded(void);

// Site survey
int site_survey_main(int argc, char *argv[]);

// Mesh and capability routines
void start_duallink(void);
int mesh_params_main(int argc, char *argv[]);
int vhtcaps_main(int argc, char *argv[]);
