// Kernel modules the configuration calls for: the PPP stack and the PPTP/GRE
// connection-tracking helpers. The driver services have no work of their own.

#include "boot/boot.h"
#include "core/service.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

constexpr const char *PPP_MODULES =
    "zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async ppp_synctty ppp_mppe "
    "pppox pppoe";
// The zlib modules stay loaded: others may use them.
constexpr const char *PPP_MODULES_UNLOAD =
    "pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc crc-ccitt";

constexpr const char *VPN_LOG_TAG = "vpn modules";
constexpr const char *VPN_MODULES_UNLOAD =
    "nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp ip_nat_proto_gre "
    "ip_conntrack_pptp ip_conntrack_proto_gre";

// Each list names a module under its newer and its older kernel name;
// whichever exists loads.
struct vpn_module {
    const char *names;
    const char *loaded;
};
constexpr vpn_module VPN_MODULES[] = {
    {"nf_conntrack_proto_gre ip_conntrack_proto_gre", "nf_conntrack_proto_gre successfully loaded"},
    {"nf_nat_proto_gre ip_nat_proto_gre", "nf_nat_proto_gre successfully loaded"},
    {"nf_conntrack_pptp ip_conntrack_pptp", "nf_conntrack_pptp successfully loaded"},
    {"nf_nat_pptp ip_nat_pptp", "nf_nat_pptp successfully loaded"},
};

}  // namespace

void start_pppmodules(void) { insmod(PPP_MODULES); }
void stop_pppmodules(void) { rmmod(PPP_MODULES_UNLOAD); }

void start_vpn_modules(void) {
    stop_vpn_modules();
    if (!nvram_matchi("pptp_pass", 1)) return;
    for (const vpn_module &m : VPN_MODULES) {
        insmod(m.names);
        vx_loginfo(VPN_LOG_TAG, "%s", m.loaded);
    }
}

void stop_vpn_modules(void) {
    rmmod(VPN_MODULES_UNLOAD);
    vx_loginfo(VPN_LOG_TAG, "vpn modules successfully unloaded");
    nvram_delstates(vpn_modules_deps());
}

void start_drivers(void) {}
void stop_drivers(void) {}
void start_drivers_net(void) {}
