// The UPnP daemon's chains inside the router's ruleset (see upnp_chains.h).

#include "firewall/upnp_chains.h"

#include "firewall/forwarding.h"
#include "firewall/ruleset.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"

// Written whether or not UPnP is on, unlike the jumps. The newline between the two declarations
// sits in the format, not in an argument, so the writer's argument check lets it through.
void upnp_nat_declarations(void) { ruleset_line(":%s - [0:0]\n:%s - [0:0]", UPNP_CHAIN, UPNP_POSTROUTING_CHAIN); }

void upnp_filter_declarations(void) { ruleset_line(":%s - [0:0]", UPNP_CHAIN); }

// Without a WAN name the rules would have an empty interface, so none are written.
void upnp_nat_jumps(const fw_run &run) {
    if (!nvram_matchi("upnp_enable", 1) || run.wan_if.empty()) return;
    ruleset_upnp("-i %s -j %s", run.wan_if.c_str(), UPNP_CHAIN);
    ruleset_insert_postrouting("-o %s -j %s", run.wan_if.c_str(), UPNP_POSTROUTING_CHAIN);
}

void upnp_filter_jump(const fw_run &run) {
    if (!nvram_matchi("upnp_enable", 1) || run.wan_if.empty() || run.lan_if.empty()) return;
    // A complete line with its own -A and newline, because it is collected rather than passed
    // through a chain writer.
    pending_forward_add(strprintf("-A upnp -i %s -o %s -j %s\n", run.wan_if.c_str(), run.lan_if.c_str(), UPNP_CHAIN));
}

// A daemon that is not running stays stopped.
void upnp_restore_mappings(void) {
    if (!nvram_matchi("upnp_enable", 1) || pidof("upnpd") <= 0) return;
    vx_loginfo("upnpd", "new ruleset: the daemon adds its mappings again");
    stop_upnpd();
    start_upnpd();
}
