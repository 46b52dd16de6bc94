// The shell scripts the services write from the store: the openvpn client's
// and server's route-up and route-down scripts (with the firewall scripts
// they write and run), the PPTP and PPPoE servers' session scripts and the
// hotspot's ip-up and ip-down, each from any store, as their start routines
// call them. No stored value may leave its quoting: every word the shell
// runs as a command (also in substitutions, in the firewall script's
// here-document and in the lines echo appends to a script run later) is one
// the generator writes itself. The owner's own session lines
// (pptpd_ipup_script, pptpd_ipdown_script), scripts by design, are left out.
// In the replay, sh -n also reads each script.
#include <cstdio>
#include <string>

#include "fuzz.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/hotspot.h"
#include "services/openvpn.h"
#include "services/ppp_servers.h"
#include "wan/wan_routines.h"

namespace {

const fuzz::script_rules openvpn_rules{
    {"iptables", "ip6tables", "ebtables", "insmod", "ip", "brctl", "ifconfig", "cat", "chmod", "logger", "grep",
     "awk", "sed", "env", "nvram", "rm", "cp", "startservice", "restart", "service", "sleep", "get_wanface", "cut",
     "flock", "$line", "/tmp/openvpncl_fw.sh", "/tmp/openvpnsrv_fw.sh"},
    {"/tmp/OVPNDEL"}};

const fuzz::script_rules ppp_server_rules{
    {"iptables", "startservice", "sed", "touch", "awk", "eval", "pv", "mv", "tc", "grep", "/sbin/rc"}, {}};

const fuzz::script_rules hotspot_rules{{"iptables"}, {}};

void check(const std::string &script, const fuzz::script_rules &rules) {
    fuzz::check_script(script, rules);
    if (fuzz::slow_checks()) fuzz::must_accept("/tmp/.fuzz-script.sh", script, {"sh", "-n"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    nvram_safe_unset("pptpd_ipup_script");
    nvram_safe_unset("pptpd_ipdown_script");

    // The client: the forward match its start routine passes.
    std::string fwd_match = nvram_match("wan_proto", "disabled") ? "-i br0" : "";
    for (const char *dev : {"tun1", "tap1"}) {
        check(openvpncl_route_up(dev, fwd_match), openvpn_rules);
        check(openvpncl_route_down(dev, fwd_match), openvpn_rules);
    }
    // The server's scripts are written once its networks passed their check.
    if (openvpn_server_nets_ok()) {
        check(openvpn_server_route_up(), openvpn_rules);
        check(openvpn_server_route_down(), openvpn_rules);
    }
    // The PPTP server's broadcast address, from the LAN's as its start takes it.
    std::string lan = nvram_safe_get("lan_ipaddr");
    if (lan.size() > 31) lan.resize(31);
    std::string broadcast = get_broadcast(lan.c_str(), nvram_safe_get("lan_netmask"));
    check(pptpd_ip_up(broadcast), ppp_server_rules);
    check(pptpd_ip_down(broadcast), ppp_server_rules);
    check(pppoe_ip_up(), ppp_server_rules);
    check(pppoe_ip_down(), ppp_server_rules);
    // The hotspot's, for a portal interface that passed its start's check.
    const char *portal = nvram_safe_get(nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface");
    if (valid_config_ifname(portal)) {
        check(chilli_ip_up(portal), hotspot_rules);
        check(chilli_ip_down(portal), hotspot_rules);
    }
    return 0;
}
