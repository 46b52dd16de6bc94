// The bodies of the IPv4 filter table: INPUT (traffic to the router), the
// OUTPUT rules of the extra bridges, FORWARD (traffic through the router),
// and the reduced rules used while the WAN has no usable address.
//
// Every stored name, address and port passes its check before it is put in
// a rule; a rule whose value fails is left out with a note naming the key.

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot.h"
#include "firewall/filter_chains.h"
#include "firewall/forwarding.h"
#include "firewall/restrictions.h"
#include "firewall/ruleset.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

// For br1 the key is br1_isolation. The INPUT, FORWARD and reduced rules all ask here, so they
// agree on which interfaces are isolated.
bool isolated(const std::string &name) { return nvram_nmatch("1", "%s_isolation", name.c_str()); }

// Compares whole strings against up to three names, so "pptp" does not match "pptp_x". Omitted
// names are null and are skipped.
bool proto_is(const char *a, const char *b = nullptr, const char *c = nullptr) {
    const char *proto = nvram_safe_get("wan_proto");
    return !std::strcmp(proto, a) || (b && !std::strcmp(proto, b)) || (c && !std::strcmp(proto, c));
}

// The isolation and separate-network rules of one of the other interfaces.
void other_interface_input(const std::string &name) {
    const char *n = name.c_str();
    // Order matters, because the first matching rule that accepts or drops ends the walk. DHCP and
    // DNS requests to the router are let in first, then every other new connection is dropped.
    if (isolated(name)) {
        ruleset_input("-i %s -p udp --dport 67 -j %s", n, target_accept);
        ruleset_input("-i %s -p udp --dport 53 -j %s", n, target_accept);
        ruleset_input("-i %s -p tcp --dport 53 -j %s", n, target_accept);
        ruleset_input("-i %s -m state --state NEW -j %s", n, target_drop);
    }
    // On an interface that is also isolated this comes after the drop of new connections, so it
    // adds just packets of other states. Without isolation it opens the router to the whole
    // separate network.
    if (is_separate_network(n)) ruleset_input("-i %s -j %s", n, target_accept);
}

// An isolated interface reaches neither the LAN (its new connections to the
// LAN subnet are dropped) nor is reached from it.
void isolation_to_lan_rule(const std::string &name, const char *lanip, const char *lanmask) {
    // Callers pass null when the LAN address or netmask key gave no usable value; the rule is then
    // left out, as it has no subnet to name.
    if (lanip && lanmask)
        ruleset_forward("-i %s -d %s/%s -m state --state NEW -j %s", name.c_str(), lanip, lanmask, target_drop);
}
void isolation_from_lan_rule(const std::string &name, const char *lan) {
    if (*lan) ruleset_forward("-i %s -o %s -m state --state NEW -j %s", lan, name.c_str(), target_drop);
}

// A PPTP link's own GRE packets from its server, on the port it runs over
// (connection tracking cannot pair the two directions of PPTP's GRE without
// its helper).
void pptp_tunnel_input(const char *port) {
    const char *server = nvram_safe_get("pptp_server_ip");
    // Does nothing unless wan_proto is exactly pptp and the stored server is a valid IPv4 address,
    // so callers need no protocol test of their own.
    if (!proto_is("pptp") || !*port || !fw_valid_ipv4(server)) return;
    ruleset_input("-i %s -p 47 -s %s -j %s", port, server, target_accept);
}

// The WAN side while it has no usable address: the router's services are
// not offered there (only DHCP replies, what the router itself asked for and
// the PPTP link's GRE come in), and nothing is forwarded from it.
void closed_wan_side(const char *ifname) {
    ruleset_input("-i %s -p udp --sport 67 --dport 68 -j %s", ifname, target_accept);
    ruleset_input("-i %s -m state --state RELATED,ESTABLISHED -j %s", ifname, target_accept);
    pptp_tunnel_input(ifname);
    // Must follow the three accepts above, since it matches everything arriving on the interface.
    // FORWARD gets no such exceptions, so there even replies from this side are dropped.
    ruleset_input("-i %s -j %s", ifname, target_drop);
    ruleset_forward("-i %s -j %s", ifname, target_drop);
}

// The heartbeat login's server, let in on its UDP port since the login
// (the client's connected call stores both).
void heartbeat_input(const fw_run &run) {
    const char *wan = run.wan_if.c_str();
    // The rule names the WAN address as destination, so it can't be formed before that address is
    // known.
    if (!*wan || !proto_is("heartbeat") || run.wan_addr.empty()) return;
    const char *src = nvram_safe_get("hb_login_server");
    unsigned port = fw_key_port("hb_login_port", true);
    if (port && fw_valid_ipv4(src))
        ruleset_input("-i %s -p udp -s %s -d %s --dport %u -j %s", wan, src, run.wan_addr.c_str(), port, target_accept);
}

// While the WAN has no usable address: the guests' rules (isolation
// included: the FORWARD chain has no final drop here), and the WAN side
// closed: the WAN face, and under a PPP face without its link also the
// physical port below it.
void reduced_input_rules(const fw_run &run) {
    // The guests' INPUT rules are written for every other interface, isolated or not; the loop
    // also finds out whether the LAN address and netmask are needed at all.
    auto others = fw_other_interfaces(run);
    bool any_isolated = false;
    for (auto &name : others) {
        other_interface_input(name);
        any_isolated = any_isolated || isolated(name);
    }
    // Both directions are blocked here: new connections from the isolated interface to the LAN
    // subnet, and new ones from the LAN out to that interface.
    if (any_isolated) {
        const char *lanip = fw_key_ipv4("lan_ipaddr");
        const char *lanmask = fw_key_netmask("lan_netmask");
        for (auto &name : others) {
            if (!isolated(name)) continue;
            isolation_to_lan_rule(name, lanip, lanmask);
            isolation_from_lan_rule(name, run.lan_if.c_str());
        }
    }
    const char *wan = run.wan_if.c_str();
    // When the WAN and LAN faces are the same interface, closing it would cut the LAN off from the
    // router, so nothing is closed. The same goes for a disabled WAN.
    if (!*wan || run.wan_if == run.lan_if || proto_is("disabled")) return;
    closed_wan_side(wan);
    // Under a PPP face without its link, the port below it (the station
    // interface for a wireless WAN) is closed the same way.
    const char *sta = getSTA();
    const char *port = sta && *sta ? sta : nvram_safe_get("wan_ifname");
    // A port equal to the WAN face was closed just above, and one equal to the LAN face must stay
    // open. With ppp0 over vlan2, for example, both ppp0 and vlan2 end up closed.
    if (*port && run.wan_if != port && run.lan_if != port) {
        if (fw_valid_ifname(port)) closed_wan_side(port);
        else fw_note("wan_ifname: %s is not an interface name; the WAN port's rules are left out", fw_quote(port).c_str());
    }
}

void output_rules(void) {
    for (int radio = 0; radio < 2; ++radio) {
        if (nvram_nmatch("1", "wl%d_br1_enable", radio) && !nvram_nmatch("1", "wl%d_br1_nat", radio) &&
            nvram_invmatch("wl_br1_nat", "2"))
            ruleset_append("OUTPUT -o br1 -j %s", target_accept);
    }
}

// The remote services that are off are dropped on the WAN side.
void wan_side_drops(const fw_run &run) {
    // Used in place of input_chain_rules when the filter is off or the router is no gateway. No
    // final INPUT drop is written on that path, so each service that is off needs a drop of its
    // own.
    const char *wan = run.wan_if.c_str();
    if (!*wan) return;
    if (!run.remote_web) {
        if (unsigned port = fw_key_port("http_wanport")) ruleset_input("-p tcp -i %s --dport %u -j %s", wan, port, target_drop);
        ruleset_input("-p tcp -i %s --dport 80 -j %s", wan, target_drop);
        ruleset_input("-p tcp -i %s --dport 443 -j %s", wan, target_drop);
        ruleset_input("-p tcp -i %s --dport 69 -j %s", wan, target_drop);
    }
    if (!run.remote_ssh)
        if (unsigned port = fw_key_port("sshd_port")) ruleset_input("-i %s -p tcp --dport %u -j %s", wan, port, target_drop);
    if (!run.remote_telnet) ruleset_input("-p tcp -i %s --dport 23 -j %s", wan, target_drop);
}

// Restriction rules that need the RELATED,ESTABLISHED accept after lan2wan.
bool restrictions_present(void) {
    // Looks through slots 1 to 20 and stops at the first hit. A slot counts when it has a web host
    // or URL entry, or when its rule text begins with $STAT:1 or $STAT:2; a rule beginning with
    // $STAT:0 alone does not count.
    for (int n = 1; n <= 20; ++n) {
        if (*nvram_nget("filter_web_host%d", n) || *nvram_nget("filter_web_url%d", n)) return true;
        const char *rule = nvram_nget("filter_rule%d", n);
        if (!std::strncmp(rule, "$STAT:1", 7) || !std::strncmp(rule, "$STAT:2", 7)) return true;
    }
    return false;
}

// The entries of a space-separated list whose field 0 is given by getentrybyidx.
std::string entry_field(std::string_view entry, int idx) {
    // getentrybyidx takes a C string, and a string_view into a longer list has no terminator at
    // its end, hence the copy. A missing field comes back as an empty string; entry_has_field is
    // there to tell whether a field was found.
    std::string e(entry);
    char buf[256];
    return getentrybyidx(buf, e.c_str(), idx) ? std::string(buf) : std::string();
}

bool entry_has_field(std::string_view entry, int idx) {
    std::string e(entry);
    char buf[256];
    return getentrybyidx(buf, e.c_str(), idx) != nullptr;
}

}  // namespace

int doMultiCast(void) {
    // The result is a count, but callers only ask whether it is above zero. With block_multicast
    // at 0 and br1_multicast at 1 it is 2; with block_multicast at 1 and the same br1 setting it
    // is still 1, so multicast rules are written for that one interface.
    int count = nvram_match("block_multicast", "0") ? 1 : 0;
    char face[32];
    safe_get_wan_face(face, sizeof face);
    const std::string iflist = getIfLists();
    for (auto word : split_words(iflist)) {
        std::string name(word);
        // The WAN and LAN faces are passed over, so a multicast key stored for either of them does
        // not raise the count.
        if (name == face || name == nvram_safe_get("lan_ifname")) continue;
        if (nvram_nmatch("1", "%s_multicast", name.c_str())) ++count;
    }
    return count;
}

// Besides writing one accept rule per bridge, this brings each bridge up through fw_action.
// filter_chain_rules can reach it for INPUT, OUTPUT and FORWARD in one run, so the bring-up step
// must stand being repeated.
void bridge_accept_rules(const fw_run &run, const char *chain, bool forwarding) {
    const char *wan = run.wan_if.c_str();
    for (auto entry : split_words(nvram_safe_get("bridges"))) {
        std::string bridge = entry_field(entry, 0);
        // An entry with no name ends the whole list, while a bad name or a bridge that does not
        // exist skips just that entry.
        if (bridge.empty()) break;
        if (!fw_valid_ifname(bridge)) {
            fw_note("bridges: %s is not an interface name; its rules are left out", fw_quote(bridge).c_str());
            continue;
        }
        if (!ifexists(bridge.c_str())) continue;
        std::string addr_key = bridge + "_ipaddr", mask_key = bridge + "_netmask";
        const char *addr = nvram_get(addr_key.c_str());
        const char *mask = nvram_get(mask_key.c_str());
        if (addr && mask && std::strcmp(addr, "0.0.0.0") && std::strcmp(mask, "0.0.0.0")) {
            if (fw_valid_ipv4(addr) && fw_valid_netmask(mask)) {
                // The action captures these strings by value, so it holds its own copies instead
                // of the pointers nvram_get returned.
                std::string a = addr, m = mask;
                fw_action("ifconfig " + bridge + " " + a + " netmask " + m + " up",
                          [bridge, a, m] { ifconfig(bridge.c_str(), IFUP, a.c_str(), m.c_str()); });
            } else {
                fw_note("%s/%s: %s/%s is no address and netmask; %s is brought up without one", addr_key.c_str(),
                        mask_key.c_str(), fw_quote(addr).c_str(), fw_quote(mask).c_str(), bridge.c_str());
                fw_action("ifconfig " + bridge + " up", [bridge] { ifconfig(bridge.c_str(), IFUP, nullptr, nullptr); });
            }
        } else {
            fw_action("ifconfig " + bridge + " up", [bridge] { ifconfig(bridge.c_str(), IFUP, nullptr, nullptr); });
        }
        // For br2 and WAN vlan2 this gives -i br2 -o vlan2, so the rule opens the way to the WAN
        // and not to the LAN. With no WAN interface the FORWARD call falls through to the last
        // branch, which accepts from the bridge towards any interface.
        if (forwarding && *wan) ruleset_forward("-i %s -o %s -j %s", bridge.c_str(), wan, target_accept);
        else if (!std::strcmp(chain, "OUTPUT")) ruleset_append("%s -o %s -j %s", chain, bridge.c_str(), target_accept);
        else ruleset_append("%s -i %s -j %s", chain, bridge.c_str(), target_accept);
    }
}

void input_chain_rules(const fw_run &run) {
    const char *wan = run.wan_if.c_str();
    const char *lan = run.lan_if.c_str();
    bool filter_off = nvram_match("filter", "off");
    if (!*wan) fw_note("no WAN interface: the INPUT rules for the WAN side are left out");

    // Stands first so that packets of known connections pass before any drop below. The later
    // drops, such as the PPTP lockdown, therefore act on traffic that is not yet part of a
    // connection.
    ruleset_input("-m state --state RELATED,ESTABLISHED -j %s", target_accept);
    if (nvram_matchi("filter_invalid", 1)) ruleset_input("-m state --state INVALID -j %s", target_drop);
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1))
        if (const char *tv = fw_key_ifname("tvnicfrom")) ruleset_input("-i %s -j %s", tv, target_accept);
    bool pptpd = nvram_matchi("pptpd_enable", 1);
    // The jump to logbrute has to come before the accept for port 1723 below; after it, no such
    // packet would get there.
    if (*wan && pptpd && nvram_matchi("limit_pptp", 1)) ruleset_input("-i %s -p tcp --dport %d -j logbrute", wan, 1723);
    if (*wan && proto_is("dhcp", "dhcp_auth")) ruleset_input("-i %s -p udp --sport 67 --dport 68 -j %s", wan, target_accept);
    if (pptpd || nvram_matchi("pptpd_client_enable", 1) || proto_is("pptp")) {
        if (*wan) {
            ruleset_input("-i %s -p tcp --dport %d -j %s", wan, 1723, target_accept);
            ruleset_input("-i %s -p 47 -j %s", wan, target_accept);
        }
        // When this port is the WAN face, the rule above already takes GRE from any source, so the
        // narrower rule tied to the server is needed for a different port only.
        if (const char *port = fw_key_ifname("pptp_ifname", true); port && std::strcmp(port, wan)) pptp_tunnel_input(port);
        if (nvram_matchi("pptpd_lockdown", 1) && *lan) {
            // Locked down, the LAN reaches the router only for its DHCP
            // requests and for the PPTP server it is locked into.
            ruleset_input("-i %s -p udp --sport 68 --dport 67 -j %s", lan, target_accept);
            ruleset_input("-i %s -p tcp --dport %d -j %s", lan, 1723, target_accept);
            ruleset_input("-i %s -p 47 -j %s", lan, target_accept);
            // Closes INPUT for the LAN. The LAN accepts written further down, for port 520 and for
            // new connections, are not reached while this rule stands.
            ruleset_input("-i %s -j %s", lan, target_drop);
        }
    }
    if (nvram_matchi("openvpn_enable", 1)) {
        const char *proto = nvram_safe_get("openvpn_proto");
        bool udp = !std::strcmp(proto, "udp") || !std::strcmp(proto, "udp4") || !std::strcmp(proto, "udp6");
        // Server forms of TCP are recognised here. Any other value, tcp-client for example, leaves
        // both flags false and no port is opened.
        bool tcp = !std::strcmp(proto, "tcp-server") || !std::strcmp(proto, "tcp4-server") || !std::strcmp(proto, "tcp6-server");
        if (*wan && (udp || tcp))
            if (unsigned port = fw_key_port("openvpn_port"))
                ruleset_input("-i %s -p %s --dport %u -j %s", wan, udp ? "udp" : "tcp", port, target_accept);
        if (nvram_match("openvpn_tuntap", "tun")) {
            // The format joins "tun" and the 2 into tun2. The FORWARD accept beside it is written
            // before forward_chain_rules runs, so it stands ahead of that method's rules, the kill
            // switch included.
            ruleset_input("-i %s2 -j %s", "tun", target_accept);
            ruleset_forward("-i %s2 -j %s", "tun", target_accept);
        }
    }
    if (run.wan_active && *wan && nvram_invmatch("dr_wan_rx", "0"))
        ruleset_input("-p udp -i %s --dport %d -j %s", wan, 520, target_accept);
    if (*lan && nvram_invmatch("dr_lan_rx", "0")) ruleset_input("-p udp -i %s --dport %d -j %s", lan, 520, target_accept);
    for (auto word : split_words(nvram_safe_get("no_route_if"))) {
        if (fw_valid_ifname(word)) ruleset_input("-p udp -i %s --dport %d -j %s", std::string(word).c_str(), 520, target_drop);
        else fw_note("no_route_if: %s is not an interface name; its rule is left out", fw_quote(word).c_str());
    }
    // Protocol 41 is IPv6 carried inside IPv4, which a tunnel ending on the router receives on its
    // WAN side.
    if (*wan && nvram_matchi("ipv6_enable", 1)) ruleset_input("-i %s -p 41 -j %s", wan, target_accept);
    if (*wan && nvram_match("wk_mode", "ospf")) ruleset_input("-i %s -p ospf -j %s", wan, target_accept);
    if (*wan && nvram_match("wk_mode", "bgp")) ruleset_input("-i %s -p tcp --dport 179 -j %s", wan, target_accept);
    for (int radio = 0; radio < 2; ++radio)
        if (nvram_nmatch("1", "wl%d_br1_enable", radio) && !nvram_nmatch("1", "wl%d_br1_nat", radio) &&
            !nvram_nmatch("2", "wl%d_br1_nat", radio))
            ruleset_input("-i br1 -j %s", target_accept);

    // Remote management from the WAN only through its destination NAT, which
    // holds the allowed sources: a packet a WAN-side neighbour routes straight
    // to the LAN address is not let in.
    if (*wan && (run.remote_web || run.remote_ssh || run.remote_telnet)) {
        // INPUT sees a packet after destination NAT has rewritten it, so these rules match the LAN
        // address and the router's own port. Without a valid lan_ipaddr none of the remote
        // services is let in.
        const char *lanip = fw_key_ipv4("lan_ipaddr");
        const char *dnat = "-m conntrack --ctstate DNAT";
        if (lanip && run.remote_web)
            ruleset_input("-i %s -p tcp -d %s --dport %d %s -j %s", wan, lanip, web_lanport, dnat, target_accept);
        if (lanip && run.remote_ssh) {
            if (unsigned port = fw_key_port("sshd_port")) {
                // As with PPTP, the logbrute jump precedes the accept for the same packets, which
                // would otherwise end the walk first.
                if (nvram_matchi("limit_ssh", 1))
                    ruleset_input("-i %s -p tcp -d %s --dport %u %s -j logbrute", wan, lanip, port, dnat);
                ruleset_input("-i %s -p tcp -d %s --dport %u %s -j %s", wan, lanip, port, dnat, target_accept);
            }
        }
        if (lanip && run.remote_telnet) {
            if (nvram_matchi("limit_telnet", 1)) ruleset_input("-i %s -p tcp -d %s --dport 23 %s -j logbrute", wan, lanip, dnat);
            ruleset_input("-i %s -p tcp -d %s --dport 23 %s -j %s", wan, lanip, dnat, target_accept);
        }
    }
    if (*wan) {
        if (run.wan_active)
            ruleset_input("-i %s -p icmp -j %s", wan,
                          filter_off ? target_accept : nvram_matchi("block_wan", 1) ? target_drop : target_accept);
        // IGMP carries the multicast group messages, so it is let in under the same condition that
        // makes forward_chain_rules consider multicast traffic.
        ruleset_input("-i %s -p igmp -j %s", wan, doMultiCast() ? target_accept : target_drop);
        if (nvram_matchi("snmpd_enable", 1) && (nvram_matchi("block_snmp", 0) || filter_off))
            ruleset_input("-i %s -p udp --dport 161 -j %s", wan, target_accept);
        if (nvram_matchi("block_ident", 0) || filter_off)
            ruleset_input("-i %s -p tcp --dport %d -j %s", wan, 113, target_accept);
    }
    ruleset_input("-i lo -m state --state NEW -j ACCEPT");
    // This gives the LAN access to the router's services: new connections are accepted here, and
    // their later packets match the state rule at the top.
    if (*lan) ruleset_input("-i %s -m state --state NEW -j %s", lan, target_accept);
    for (auto word : split_words(nvram_safe_get("no_firewall_if"))) {
        if (fw_valid_ifname(word))
            ruleset_input("-i %s -m state --state NEW -j %s", std::string(word).c_str(), target_accept);
        else fw_note("no_firewall_if: %s is not an interface name; its rule is left out", fw_quote(word).c_str());
    }
    for (auto &name : fw_other_interfaces(run)) other_interface_input(name);
    bridge_accept_rules(run, "INPUT", false);
    // Anything not accepted above ends here, so an INPUT rule appended later has no effect; a
    // later one must be inserted at the head, as the port 8118 rule in forward_chain_rules is.
    ruleset_input("-j %s", target_drop);
}

void forward_chain_rules(const fw_run &run) {
    const char *wan = run.wan_if.c_str();
    const char *lan = run.lan_if.c_str();
    bool filter_off = nvram_match("filter", "off");
    bool restrictions = restrictions_present();
    auto others = fw_other_interfaces(run);

    // This drop is written before the state accept, so established connections leaving by the WAN
    // face are cut as well as new ones. With openvpncl_spbr at 1 the rule is not written.
    if (nvram_matchi("openvpncl_enable", 1) && nvram_matchi("openvpncl_killswitch", 1) && nvram_invmatch("openvpncl_spbr", "1")) {
        if (*wan) ruleset_forward("-o %s -j %s", wan, target_drop);
        fw_action("log the kill switch", [] { vx_loginfo("openvpn", "General Killswitch for OpenVPN enabled via Firewall"); });
    }
    bool any_isolated = false;
    for (auto &name : others) any_isolated = any_isolated || isolated(name);
    // The LAN keys are read once, and just when some interface needs them; null stands for both
    // "not needed" and "not usable", and isolation_to_lan_rule handles either.
    const char *lanip = any_isolated ? fw_key_ipv4("lan_ipaddr") : nullptr;
    const char *lanmask = any_isolated ? fw_key_netmask("lan_netmask") : nullptr;
    for (auto &name : others)
        if (isolated(name)) isolation_to_lan_rule(name, lanip, lanmask);
    // The state accept is written once, here or after lan2wan. Accepted here, a running connection
    // skips lan2wan; with restrictions present it has to pass through that chain on every packet,
    // so the accept waits.
    if (!restrictions) ruleset_forward("-m state --state RELATED,ESTABLISHED -j %s", target_accept);
    // Drops TCP packets of no known connection that would leave by the WAN without the WAN address
    // as their source, meaning packets that address translation did not rewrite.
    if (nvram_matchi("filter_invalid", 1) && *wan)
        if (const char *wanip = fw_key_ipv4("wan_ipaddr"))
            ruleset_forward("! -s %s -o %s -p tcp -m state --state INVALID -j %s", wanip, wan, target_drop);
    ruleset_forward("-j upnp");
    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
        if (const char *tv = fw_key_ifname("tvnicfrom")) {
            ruleset_forward("-i %s -j %s", tv, target_accept);
            ruleset_forward("-o %s -j %s", tv, target_accept);
        }
    }
    for (auto &name : others)
        if (is_separate_network(name.c_str()) && nvram_nmatch("1", "%s_nat", name.c_str()))
            ruleset_forward("-i %s -j lan2wan", name.c_str());
    ruleset_forward("-j lan2wan");
    if (!filter_off && run.webfilter && *wan && *lan) {
        if (fw_extension_available("webstr"))
            ruleset_forward("-i %s -o %s -p tcp -m webstr --content %d -j %s", lan, wan, run.webfilter, target_reject);
        else fw_note("the kernel has no webstr match: the web content filter rule is left out");
    }
    if (restrictions) ruleset_forward("-m state --state RELATED,ESTABLISHED -j %s", target_accept);
    if (*lan) ruleset_forward("-i %s -o %s -j %s", lan, lan, target_accept);
    // Comes after the LAN-to-LAN accept, so traffic routed back into the LAN still passes while
    // new connections from the LAN to anywhere else stop here.
    if (nvram_matchi("pptpd_lockdown", 1) && *lan) ruleset_forward("-i %s -j %s", lan, target_drop);
    if (!filter_off && *lan) {
        for (auto entry : split_words(nvram_safe_get("filter_port"))) {
            // An entry without a third field and one marked disable are skipped without a note; a
            // bad protocol or range is reported.
            if (!entry_has_field(entry, 2)) continue;
            std::string proto = entry_field(entry, 0);
            if (proto == "disable") continue;
            unsigned first = fw_port(entry_field(entry, 1)), last = fw_port(entry_field(entry, 2));
            bool tcp = proto == "tcp" || proto == "both", udp = proto == "udp" || proto == "both";
            // fw_port gives 0 for an unusable port. Fields both, 6000 and 6010 pass and yield a
            // tcp and a udp drop for 6000:6010; 6010 to 6000 is refused because the range runs
            // backwards.
            if (!first || !last || first > last || !(tcp || udp)) {
                fw_note("filter_port: %s is no protocol and port range; its rule is left out", fw_quote(entry).c_str());
                continue;
            }
            if (tcp) ruleset_forward("-i %s -p tcp --dport %u:%u -j %s", lan, first, last, target_drop);
            if (udp) ruleset_forward("-i %s -p udp --dport %u:%u -j %s", lan, first, last, target_drop);
        }
    }
    if (nvram_match("wk_mode", "ospf")) ruleset_forward("-p ospf -j %s", target_accept);
    if (nvram_match("wk_mode", "bgp")) {
        ruleset_forward("-p tcp --sport 179 -j %s", target_accept);
        ruleset_forward("-p tcp --dport 179 -j %s", target_accept);
    }
    if (nvram_matchi("wl0_br1_enable", 1)) {
        // The value picks which side may open connections: 1 lets br0 open them to br1, 2 lets br1
        // open them to br0, and the other side may send replies only. Any other value accepts
        // everything from br1 to br0.
        if (nvram_matchi("wl0_br1_nat", 1)) {
            ruleset_forward("-i br0 -o br1 -j %s", target_accept);
            ruleset_forward("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j %s", target_accept);
        } else if (nvram_matchi("wl0_br1_nat", 2)) {
            ruleset_forward("-o br0 -i br1 -j %s", target_accept);
            ruleset_forward("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j %s", target_accept);
        } else {
            ruleset_forward("-i br1 -o br0 -j %s", target_accept);
        }
        char face[32];
        safe_get_wan_face(face, sizeof face);
        if (fw_valid_ifname(face)) ruleset_forward("-i br1 -o %s -j %s", face, target_accept);
    }
    fw_action("start the VPN modules when pptp_pass changed", [] {
        // nvram_states also records the values it compares, as start_service relies on, so one
        // change of pptp_pass starts the modules once and not on every later run.
        if (nvram_states("pptp_pass")) start_vpn_modules();
    });
    if (!filter_off && *wan) {
        if (nvram_matchi("pptp_pass", 1)) {
            std::string addr;
            const char *a = fw_key_ipv4("lan_ipaddr");
            const char *m = fw_key_netmask("lan_netmask");
            if (a && m) {
                ruleset_forward("-o %s -s %s/%d -p tcp --dport %d -j %s", wan, a, getmask(m), 1723, target_accept);
                ruleset_forward("-o %s -s %s/%d -p gre -j %s", wan, a, getmask(m), target_accept);
            }
        }
        if (nvram_matchi("pptp_pass", 0)) ruleset_forward("-o %s -p tcp --dport %d -j %s", wan, 1723, target_drop);
        if (nvram_matchi("l2tp_pass", 0)) ruleset_forward("-o %s -p udp --dport %d -j %s", wan, 1701, target_drop);
        if (nvram_matchi("ipsec_pass", 0)) ruleset_forward("-o %s -p udp --dport %d -j %s", wan, 500, target_drop);
    }
    // TV counts as present in two cases: the VLAN 8 setting on a VDSL line, or a pptp, l2tp or
    // pppoe_dual WAN with pptp_iptv at 1 and tvnicfrom stored.
    bool tv = (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) ||
              (proto_is("pptp", "l2tp", "pppoe_dual") && nvram_matchi("pptp_iptv", 1) && nvram_exists("tvnicfrom"));
    int multicast = doMultiCast();
    if (tv) {
        if (multicast > 0)
            if (const char *tvif = fw_key_ifname("tvnicfrom"))
                ruleset_forward("-i %s -p udp --destination %s -j %s", tvif, "224.0.0.0/4", target_accept);
    } else if (multicast > 0 && *wan) {
        ruleset_forward("-i %s -p udp --destination %s -j %s", wan, "224.0.0.0/4", target_accept);
    }
    // These rules arrive as finished text and must go in before the final FORWARD drop to have any
    // effect.
    std::string collected = take_pending_forward_rules();
    if (!collected.empty()) {
        ruleset_block(collected);
        ruleset_line("%s", "");
    }
    bool trigger = fw_extension_available("TRIGGER");
    if (*wan && !trigger) fw_note("the kernel has no TRIGGER target: the port trigger rules are left out");
    if (*wan && *lan) {
        if (trigger) ruleset_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan, lan);
        ruleset_forward("-i %s -j trigger_out", lan);
    }
    if (run.dmz && *lan) {
        const char *host = nvram_safe_get("dmz_ipaddr");
        // dmz_ipaddr holds just the last number of the address: prefix 192.168.1. and 50 give
        // 192.168.1.50. fw_port serves as the number check here, with 0 and anything from 255 up
        // refused.
        std::string addr = run.lan_prefix + host;
        if (!run.lan_prefix.empty() && fw_port(host) && fw_port(host) < 255 && fw_valid_ipv4(addr))
            ruleset_forward("-o %s -d %s -j %s", lan, addr.c_str(), target_accept);
        else
            fw_note("dmz_ipaddr: %s with lan_ipaddr %s is no LAN host; the DMZ rule is left out", fw_quote(host).c_str(),
                    fw_quote(nvram_safe_get("lan_ipaddr")).c_str());
    }
    for (auto &name : others) {
        const char *n = name.c_str();
        if (isolated(name)) {
            // Must precede the accept for new LAN connections further down. The opposite direction
            // was already blocked near the top of the chain.
            isolation_from_lan_rule(name, lan);
            if (nvram_matchi("privoxy_transp_enable", 1)) {
                const char *a = fw_key_ipv4("lan_ipaddr");
                const char *m = fw_key_netmask("lan_netmask");
                // Inserted at the head of INPUT, because by now that chain may already hold the
                // isolated interface's drop and its final drop; an appended rule would come too
                // late.
                if (a && m) ruleset_line("-I INPUT -i %s -d %s/%s -p tcp --dport 8118 -j %s", n, a, m, target_accept);
            }
        }
        if (*wan) {
            if (trigger) ruleset_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan, n);
            ruleset_forward("-i %s -j trigger_out", n);
            // An isolated interface gets this accept too, but its new connections to the LAN
            // subnet were dropped earlier, so what remains open is the way to other networks.
            ruleset_forward("-i %s -m state --state NEW -j %s", n, target_accept);
        }
    }
    // The filter_port and passthrough drops stand above this rule, so they win over the general
    // permission for the LAN.
    if (*lan) ruleset_forward("-i %s -m state --state NEW -j %s", lan, target_accept);
    bridge_accept_rules(run, "FORWARD", true);
    // With the filter off no closing drop is written, and packets that match nothing are left to
    // the chain's policy.
    if (!filter_off) ruleset_forward("-j %s", target_drop);
    restriction_group_rules(run);
}

void filter_chain_rules(const fw_run &run) {
    // Without a usable WAN address neither the full INPUT nor the full FORWARD rules are written;
    // the reduced set fills both chains alone.
    if (!run.wan_active) {
        reduced_input_rules(run);
        return;
    }
    // Runs before either INPUT variant, since input_chain_rules ends in a drop that would hide a
    // rule appended after it.
    heartbeat_input(run);
    if (nvram_invmatch("filter", "off") && run.gateway) {
        input_chain_rules(run);
        output_rules();
        bridge_accept_rules(run, "OUTPUT", false);
    } else {
        wan_side_drops(run);
    }
    // Runs for both INPUT variants, and after them, because it inserts into INPUT and its own
    // rules must follow the tun2 accept.
    forward_chain_rules(run);
}
