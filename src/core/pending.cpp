// Operations whose subsystems are not built yet. Each one says so on standard
// error and does nothing else. An operation leaves this file when the code that
// really does it lands beside its subsystem.

#include <cstdio>

#include "boot/boot.h"
#include "core/hooks.h"
#include "firewall/firewall.h"
#include "firewall/qos/qos.h"
#include "lan/lan.h"
#include "services/services.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace {
void not_yet(const char *op) { std::fprintf(stderr, "%s: not available yet\n", op); }
}  // namespace

void start_checkhostapd(void) { not_yet("start_checkhostapd"); }
int checkwanip_main(int, char *[]) { not_yet("checkwanip_main"); return 1; }
void start_configurewifi(void) { not_yet("start_configurewifi"); }
int ddns_success_main(int, char *[]) { not_yet("ddns_success_main"); return 1; }
void start_ddns(void) { not_yet("start_ddns"); }
void stop_ddns(void) { not_yet("stop_ddns"); }
void start_deconfigurewifi(void) { not_yet("start_deconfigurewifi"); }
int dhcp6c_state_main(int, char *[]) { not_yet("dhcp6c_state_main"); return 1; }
void start_dhcp6c(void) { not_yet("start_dhcp6c"); }
void stop_dhcp6c(void) { not_yet("stop_dhcp6c"); }
void start_dhcp6s(void) { not_yet("start_dhcp6s"); }
void stop_dhcp6s(void) { not_yet("stop_dhcp6s"); }
int disconnected_pppoe_main(int, char *[]) { not_yet("disconnected_pppoe_main"); return 1; }
void start_duallink(void) { not_yet("start_duallink"); }
int filter_main(int, char *[]) { not_yet("filter_main"); return 1; }
int filtersync_main(int, char *[]) { not_yet("filtersync_main"); return 1; }
void start_force_to_dial(void) { not_yet("start_force_to_dial"); }
void stop_force_to_dial(void) { not_yet("stop_force_to_dial"); }
int hb_connect_main(int, char *[]) { not_yet("hb_connect_main"); return 1; }
int hb_disconnect_main(int, char *[]) { not_yet("hb_disconnect_main"); return 1; }
void start_heartbeat_boot(void) { not_yet("start_heartbeat_boot"); }
void stop_heartbeat_boot(void) { not_yet("stop_heartbeat_boot"); }
void start_heartbeat_redial(void) { not_yet("start_heartbeat_redial"); }
void stop_heartbeat_redial(void) { not_yet("stop_heartbeat_redial"); }
void stop_heartbeat(void) { not_yet("stop_heartbeat"); }
void start_hostapdwan(void) { not_yet("start_hostapdwan"); }
int ipdown_main(int, char *[]) { not_yet("ipdown_main"); return 1; }
int ipup_main(int, char *[]) { not_yet("ipup_main"); return 1; }
void start_ipv6(void) { not_yet("start_ipv6"); }
void stop_ipv6(void) { not_yet("stop_ipv6"); }
void start_l2tp_boot(void) { not_yet("start_l2tp_boot"); }
void start_l2tp_redial(void) { not_yet("start_l2tp_redial"); }
void stop_l2tp(void) { not_yet("stop_l2tp"); }
int mesh_params_main(int, char *[]) { not_yet("mesh_params_main"); return 1; }
void start_openvpn(void) { not_yet("start_openvpn"); }
void stop_openvpn(void) { not_yet("stop_openvpn"); }
void start_openvpnserver(void) { not_yet("start_openvpnserver"); }
void stop_openvpnserver(void) { not_yet("stop_openvpnserver"); }
void start_openvpnserversys(void) { not_yet("start_openvpnserversys"); }
void stop_openvpnserversys(void) { not_yet("stop_openvpnserversys"); }
void start_openvpnserverwan(void) { not_yet("start_openvpnserverwan"); }
void stop_openvpnserverwan(void) { not_yet("stop_openvpnserverwan"); }
void stop_openvpn_wandone(void) { not_yet("stop_openvpn_wandone"); }
void stop_pppoe(void) { not_yet("stop_pppoe"); }
void stop_pppoe_dual(void) { not_yet("stop_pppoe_dual"); }
void stop_pptp(void) { not_yet("stop_pptp"); }
void start_qos(void) { not_yet("start_qos"); }
void stop_qos(void) { not_yet("stop_qos"); }
void start_quagga_writememory(void) { not_yet("start_quagga_writememory"); }
void start_radio_off(void) { not_yet("start_radio_off"); }
void stop_radio_off(void) { not_yet("stop_radio_off"); }
void start_radio_off_0(void) { not_yet("start_radio_off_0"); }
void stop_radio_off_0(void) { not_yet("stop_radio_off_0"); }
void start_radio_off_1(void) { not_yet("start_radio_off_1"); }
void stop_radio_off_1(void) { not_yet("stop_radio_off_1"); }
void start_radio_off_2(void) { not_yet("start_radio_off_2"); }
void stop_radio_off_2(void) { not_yet("stop_radio_off_2"); }
void start_radio_on(void) { not_yet("start_radio_on"); }
void stop_radio_on(void) { not_yet("stop_radio_on"); }
void start_radio_on_0(void) { not_yet("start_radio_on_0"); }
void stop_radio_on_0(void) { not_yet("stop_radio_on_0"); }
void start_radio_on_1(void) { not_yet("start_radio_on_1"); }
void stop_radio_on_1(void) { not_yet("stop_radio_on_1"); }
void start_radio_on_2(void) { not_yet("start_radio_on_2"); }
void stop_radio_on_2(void) { not_yet("stop_radio_on_2"); }
void start_radio_timer(void) { not_yet("start_radio_timer"); }
void stop_radio_timer(void) { not_yet("stop_radio_timer"); }
void start_radvd(void) { not_yet("start_radvd"); }
void stop_radvd(void) { not_yet("stop_radvd"); }
void restart_radvd(void) { not_yet("restart_radvd"); }
void start_redial(void) { not_yet("start_redial"); }
void stop_redial(void) { not_yet("stop_redial"); }
void start_restarthostapd(void) { not_yet("start_restarthostapd"); }
void start_restarthostapd_ifneeded(void) { not_yet("start_restarthostapd_ifneeded"); }
int site_survey_main(int, char *[]) { not_yet("site_survey_main"); return 1; }
int supplicant_main(int, char *[]) { not_yet("supplicant_main"); return 1; }
void start_upnpd(void) { not_yet("start_upnpd"); }
void stop_upnpd(void) { not_yet("stop_upnpd"); }
int vhtcaps_main(int, char *[]) { not_yet("vhtcaps_main"); return 1; }
void start_vifs(void) { not_yet("start_vifs"); }
void stop_vifs(void) { not_yet("stop_vifs"); }
void start_wanup(void) { not_yet("start_wanup"); }
void start_wifi_drivers(void) { not_yet("start_wifi_drivers"); }
void start_wland(void) { not_yet("start_wland"); }
void stop_wland(void) { not_yet("stop_wland"); }
void start_wlconf(void) { not_yet("start_wlconf"); }
void stop_wlconf(void) { not_yet("stop_wlconf"); }
void start_zebra(void) { not_yet("start_zebra"); }
void stop_zebra(void) { not_yet("stop_zebra"); }
