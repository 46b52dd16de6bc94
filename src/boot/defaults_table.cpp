// The defaults of the configuration store: every key a freshly reset router
// needs to come up as a home router on this board, with nothing set by hand:
//
//   LAN     192.168.1.1/24 on br0 (ixp0 and the radios), DHCP server for
//           192.168.1.100-149, DNS forwarding by dnsmasq
//   WAN     DHCP client on ixp1
//   access  web interface on the LAN only; no remote management, SSH or
//           telnet; the firewall on, WAN ping blocked
//
// Add a key by adding a line to its group. Keys holding interface names of
// this board are in BOARD_INTERFACES: they take precedence over the table.
//
// Factory web login: user "admin", password "admin" (md5-crypt). The remote
// shells stay stopped while these are in place; the owner is asked to change
// them on the first visit of the web interface.

#include <cstring>

#include "boot/defaults.h"
#include "platform/nvram.h"

#ifndef SERVICE_REVISION
#define SERVICE_REVISION 1
#endif

const char *const BUILD_PRODUCT = "Tarvix router firmware";
const int BUILD_REVISION = SERVICE_REVISION;
const char *const BUILD_FLAVOUR = "std";
const char *const BUILD_DATE = __DATE__;

namespace {

constexpr nvram_default BOARD_INTERFACES[] = {
    {"lan_ifname", "br0"},
    {"lan_ifnames", "ixp0 wlan0 wlan1 wlan2 wlan3"},
    {"wan_ifname2", "ixp1"},
    {"wan_ifname", "ixp1"},
    {"wan_default", "ixp1"},
    {"wan_ifnames", "ixp1"},
    {nullptr, nullptr},
};

constexpr nvram_default DEFAULTS[] = {
    // ---- System -------------------------------------------------------------
    {"nvram_ver", "10"},  // the current layout: a reset store needs no migration
    {"router_name", "tarvix"},
    {"router_style", "elegant"},
    {"console_loglevel", "1"},
    {"sv_restore_defaults", "0"},
    {"no_bootfails", "0"},
    {"boot_fail_open", "0"},
    {"boot_fail_keepip", "0"},
    {"disable_watchdog", "0"},
    {"radiooff_button", "0"},
    {"radiooff_boot_off", "0"},
    {"mtdoops", "0"},
    {"mtdoops_dev", ""},
    {"time_zone", "UTC"},
    {"ntp_enable", "1"},
    {"ntp_server", ""},
    {"cron_enable", "1"},
    {"syslogd_enable", "0"},
    {"syslogd_rem_ip", ""},
    {"klogd_enable", "0"},

    // ---- Kernel tuning --------------------------------------------------------
    {"tcp_congestion_control", "cubic"},
    {"vm.dirty_writeback_centisecs", "1500"},
    {"svqos_aqd", "fq_codel"},

    // ---- Web interface and remote access ---------------------------------------
    {"http_username", "$1$tvxfactu$FGOsrAURwfAxC2VkcskDp1"},  // factory: admin
    {"http_passwd", "$1$tvxfactp$OcQdGa9Rl4TxkjiIwJzV3."},    // factory: admin
    {"http_enable", "1"},
    {"http_lanport", "80"},
    {"https_enable", "0"},
    {"https_lanport", "443"},
    {"remote_management", "0"},
    {"remote_mgt_https", "0"},
    {"http_wanport", "8080"},
    {"sshd_enable", "0"},
    {"sshd_port", "22"},
    {"sshd_wanport", "22"},
    {"sshd_rw", "24576"},
    {"sshd_passwd_auth", "1"},
    {"sshd_forwarding", "0"},
    {"remote_mgt_ssh", "0"},
    {"telnetd_enable", "0"},
    {"mactelnetd_enable", "0"},

    // ---- LAN --------------------------------------------------------------------
    {"lan_proto", "dhcp"},  // the router serves DHCP on the LAN
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"},
    {"lan_gateway", "0.0.0.0"},
    {"lan_domain", ""},
    {"lan_stp", "0"},
    {"lan_hwaddr", ""},
    {"dhcp_start", "192.168.1.100"},
    {"dhcp_num", "50"},
    {"dhcp_lease", "1440"},  // minutes
    {"dhcpfwd_enable", "0"},
    {"dnsmasq_enable", "1"},
    {"dhcp_dnsmasq", "1"},
    {"dns_dnsmasq", "1"},
    {"local_dns", "0"},
    {"bridgesif", ""},
    {"bridges", ""},
    {"bondings", ""},
    {"bonding_type", "balance-rr"},
    {"bonding_number", "1"},
    {"bonding_policy", "layer2+3"},
    {"static_route", ""},
    {"pbr_rule", ""},
    {"def_hwaddr", "00:00:00:00:00:00"},
    {"def_whwaddr", "00:00:00:00:00:00"},
    {"net.ipv4.neigh.default.gc_interval", "120"},

    // ---- WAN --------------------------------------------------------------------
    {"wan_proto", "dhcp"},
    {"wk_mode", "gateway"},
    {"wan_hostname", ""},
    {"wan_domain", ""},
    {"wan_ipaddr", "0.0.0.0"},
    {"wan_netmask", "0.0.0.0"},
    {"wan_gateway", "0.0.0.0"},
    {"wan_dns", ""},
    {"wan_mtu", "1500"},
    {"mtu_enable", "0"},
    {"wan_hwaddr", ""},
    {"mac_clone_enable", "0"},
    {"ipv6_enable", "0"},

    // ---- Firewall ---------------------------------------------------------------
    {"filter", "on"},
    {"sfe", "0"},        // no fast path: every packet sees the rules
    {"dr_wan_rx", "0"},  // no routing updates accepted from the WAN
    {"dr_lan_rx", "0"},
    {"block_wan", "1"},  // no answer to pings from the WAN
    {"block_loopback", "0"},
    {"block_ident", "1"},
    {"block_multicast", "1"},
    {"pptp_pass", "1"},
    {"l2tp_pass", "1"},
    {"ipsec_pass", "1"},
    {"upnp_enable", "0"},

    // ---- VPN, dynamic DNS, routing daemons (all off) -------------------------------
    {"openvpncl_enable", "0"},
    {"openvpncl_tuntap", "tun"},
    {"openvpncl_proto", "udp"},
    {"openvpncl_remoteport", "1194"},
    {"openvpncl_tls_btn", "0"},
    {"openvpncl_certtype", "1"},  // the server's certificate must be a server's
    {"openvpncl_scramble", "off"},
    {"openvpncl_lzo", "off"},
    {"openvpncl_nat", "1"},
    {"openvpncl_fw", "1"},
    {"openvpncl_spbr", "0"},
    {"openvpncl_splitdns", "0"},
    {"openvpncl_killswitch", "0"},
    {"openvpncl_tlscip", "0"},
    {"openvpn_enable", "0"},
    {"openvpn_onwan", "1"},
    {"openvpn_switch", "1"},
    {"openvpn_tuntap", "tun"},
    {"openvpn_proto", "udp"},
    {"openvpn_port", "1194"},
    {"openvpn_net", "10.8.0.0"},
    {"openvpn_tunmask", "255.255.255.0"},
    {"openvpn_dh_btn", "1"},  // elliptic-curve DH: no DH file needed
    {"openvpn_scramble", "off"},
    {"openvpn_lzo", "off"},
    {"openvpn_tlscip", "0"},
    {"openvpn_proxy", "0"},
    {"openvpn_dupcn", "0"},
    {"openvpn_redirgate", "2"},
    {"ddns_enable", "0"},
    {"ddns_force", "10"},

    // ---- Wireless (radios off until configured) ----------------------------------
    {"wl_lazy_wds", "0"},
    {"wl0_lazy_wds", "0"},
    {"wlan0_net_mode", "disabled"},
    {"wlan1_net_mode", "disabled"},
    {"wlan2_net_mode", "disabled"},
    {"wl0_net_mode", "disabled"},
    {"wl1_net_mode", "disabled"},
    {"wl2_net_mode", "disabled"},

    {nullptr, nullptr},
};

const char *lookup(const nvram_default *table, const char *key) {
    for (const nvram_default *d = table; d->name; ++d)
        if (std::strcmp(d->name, key) == 0) return d->value;
    return nullptr;
}

}  // namespace

const nvram_default *load_defaults(void) { return DEFAULTS; }
void free_defaults(const nvram_default *) {}
const nvram_default *interface_defaults(void) { return BOARD_INTERFACES; }

const char *default_value(const char *key) {
    if (!key) return nullptr;
    const char *v = lookup(BOARD_INTERFACES, key);
    return v ? v : lookup(DEFAULTS, key);
}

const char *factory_http_username(void) { return lookup(DEFAULTS, "http_username"); }
const char *factory_http_passwd(void) { return lookup(DEFAULTS, "http_passwd"); }

bool factory_credentials_in_place(void) {
    return nvram_match("http_username", factory_http_username()) && nvram_match("http_passwd", factory_http_passwd());
}
