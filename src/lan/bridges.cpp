// Extra bridges, bridge ports, bonds and the wireless client bridge relay.
//
// Lists in the store:
//   bridges    name>stp>priority>mtu>forward_delay>max_age   (stp "Off" or on)
//   bridgesif  bridge>interface>port_priority>hairpin>port_stp>path_cost
//   bondings   bond>member
// Fields are split by getentrybyidx (":" or ">"). An entry whose names are
// not interface names, or whose numbers are not numbers, is reported in the
// log and its bad parts are left out; nothing of it reaches a command line
// or a module parameter.
#include "lan/bridges.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks.h"
#include "lan/lan.h"
#include "platform/netif.h"
#include "platform/netlink_vlan.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"


namespace {

// A decimal number within lo..hi (no sign, no blanks), or false.
bool parse_number(const char *text, long lo, long hi, long *out) {
    // Nine digits give at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow and needs no check of its own.
    if (!text || !*text || std::strlen(text) > 9) return false;
    long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    // The range is inclusive at both ends. *out is written only after every check, so a caller's
    // variable keeps its old value when this returns false.
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// One optional numeric setting of an entry: absent fields are skipped
// quietly, malformed ones with a log line.
bool entry_number(const char *tag, const char *entry, int idx, const char *what, long lo, long hi, long *out) {
    // True only when *out holds a number within range, so callers can use the call itself as the
    // condition for applying the setting. False covers both the absent and the malformed field;
    // the log line is the only difference between them.
    char field[128];
    if (!getentrybyidx(field, entry, idx) || !*field) return false;
    if (parse_number(field, lo, hi, out)) return true;
    vx_loginfo(tag, "%s: %s \"%s\" is not a number from %ld to %ld, left alone", loggable(entry).c_str(), what, loggable(field).c_str(), lo, hi);
    return false;
}

// The message is taken from errno, so the operation has to be the call that fills rc, with nothing
// run in between that could change errno. A result of zero or more logs nothing.
void report(const char *tag, int rc, const char *what, const char *name) {
    if (rc < 0) vx_loginfo(tag, "%s %s failed: %s", what, name, std::strerror(errno));
}

// ---- bridges walks --------------------------------------------------------------------

// Name and spanning-tree field of a bridges entry. The walk ends at the first
// entry without both (start and stop alike); an entry whose name is not an
// interface name is skipped.
enum class bridge_step { use, skip, end };
// Shared by start_bridging and stop_bridging, so both act on the same entries. A missing field
// returns end and stops the walk, while a bad name costs only its own entry. For "br1>Off br2
// br3>On", br1 is used, br2 ends the walk and br3 is not reached.
bridge_step bridge_entry(const char *entry, char (&name)[128], char (&stp)[128], const char *tag) {
    if (!getentrybyidx(name, entry, 0) || !getentrybyidx(stp, entry, 1)) {
        vx_loginfo(tag, "entry \"%s\" lacks the spanning tree field, the rest of bridges is left out", loggable(entry).c_str());
        return bridge_step::end;
    }
    if (!valid_ifname(name)) {
        vx_loginfo(tag, "skipping entry \"%s\": not an interface name", loggable(entry).c_str());
        return bridge_step::skip;
    }
    return bridge_step::use;
}

// ---- Bonding options ------------------------------------------------------------------

const char *value_or(const char *key, const char *def) {
    // A key that is set but empty counts as unset and gives the default.
    const char *v = nvram_get(key);
    return v && *v ? v : def;
}

// bonding_number: one reading for the module's max_bonds and for putting the
// bonds back into their bridges (unset: 1). -1 when it is not a number.
int bonding_count() {
    // Zero is a valid count, so failure needs the separate value -1. start_bonding tests for it
    // before the count reaches the module or the loop over the bonds.
    long n;
    const char *text = value_or("bonding_number", "1");
    return parse_number(text, 0, MAX_BONDS, &n) ? static_cast<int>(n) : -1;
}

// ---- relayd ---------------------------------------------------------------------------


}  // namespace

// ---- bridgesif walks ------------------------------------------------------------------

bool bridgesif_entry(const char *entry, char (&bridge)[128], char (&port)[128], const char *tag) {
    // Returns true only when both names are filled in and checked; after false the buffers may
    // hold part of an entry and must not be used. A null tag keeps the walk quiet, which
    // bridge_of_port uses so that a mere lookup does not log every bad entry again.
    if (!getentrybyidx(bridge, entry, 0) || !getentrybyidx(port, entry, 1)) {
        if (tag) vx_loginfo(tag, "skipping malformed entry \"%s\" (bridge>interface...)", loggable(entry).c_str());
        return false;
    }
    // Matches on the first three characters, so "EOP1" is passed over as well. It comes before the
    // name check and leaves without a log line, even when a tag was given.
    if (std::strncmp(bridge, "EOP", 3) == 0) return false;
    if (!valid_ifname(bridge) || !valid_ifname(port)) {
        if (tag) vx_loginfo(tag, "skipping entry \"%s\": not an interface name", loggable(entry).c_str());
        return false;
    }
    return true;
}

// Each setting stands alone: a missing, malformed or refused one does not stop the next.
// "br0>eth1>32>1>0>100" sets priority 32, hairpin on, port spanning tree off and path cost 100,
// while "br0>eth1" changes nothing. The port must already be in the bridge, because these settings
// belong to its membership there.
void apply_port_settings(const char *tag, const char *entry, const char *bridge, const char *port) {
    long v;
    // The kernel takes port priorities 0..63; larger legacy values are
    // refused by it (and reported), as on any current kernel.
    if (entry_number(tag, entry, 2, "port priority", 0, 255, &v))
        report(tag, br_set_port_prio(bridge, port, static_cast<int>(v)), "port priority of", port);
    if (entry_number(tag, entry, 3, "hairpin mode", 0, 1, &v))
        report(tag, br_set_port_hairpin(bridge, port, static_cast<int>(v)), "hairpin mode of", port);
    if (entry_number(tag, entry, 4, "port spanning tree", 0, 1, &v))
        report(tag, br_set_port_stp(bridge, port, static_cast<int>(v)), "port spanning tree of", port);
    if (entry_number(tag, entry, 5, "path cost", 1, 65535, &v))
        report(tag, br_set_path_cost(bridge, port, static_cast<int>(v)), "path cost of", port);
}

// ---- The services ---------------------------------------------------------------------

char *bridge_of_port(const char *ifname, char *buf) {
    // Answers from the stored list, not from the kernel, so the port need not exist or be attached
    // at the moment. The first usable entry for the port wins. buf must hold 256 bytes, the size
    // given to snprintf below. Null means that no entry names the port.
    if (!ifname || !buf) return nullptr;
    char word[256], bridge[128], port[128];
    foreach_word(word, nvram_safe_get("bridgesif"), next) {
        if (!bridgesif_entry(word, bridge, port, nullptr)) continue;
        if (std::strcmp(port, ifname) == 0) {
            std::snprintf(buf, 256, "%s", bridge);
            return buf;
        }
    }
    return nullptr;
}

// Each bridge is created, configured and then brought up. A step that fails is logged and the
// remaining steps are still tried, so a bridge that already exists gets its settings again.
void start_bridging(void) {
    char word[256], name[128], stp[128], field[128];
    foreach_word(word, nvram_safe_get("bridges"), next) {
        bridge_step step = bridge_entry(word, name, stp, "bridging");
        if (step == bridge_step::end) break;
        if (step == bridge_step::skip) continue;

        // The MTU is kept for the bridge's later users (getMTU).
        char prio[128];
        bool has_prio = getentrybyidx(prio, word, 2) != nullptr;
        if (has_prio && getentrybyidx(field, word, 3) && *field) {
            long mtu;
            // "br1>Off>32768>1400" stores br1_mtu as 1400. A missing or empty field leaves an
            // earlier stored value in place.
            if (parse_number(field, 68, 65535, &mtu))
                nvram_nset(field, "%s_mtu", name);
            else
                vx_loginfo("bridging", "%s: MTU \"%s\" is not a number from 68 to 65535, not stored", loggable(word).c_str(), loggable(field).c_str());
        }

        report("bridging", br_add_bridge(name), "creating bridge", name);
        // Only the exact text "Off" turns spanning tree off; any other value turns it on.
        report("bridging", br_set_stp_state(name, std::strcmp(stp, "Off") ? 1 : 0), "spanning tree of", name);
        long v;
        // A missing or empty field becomes 20 here, and 15 for the forward delay below, the usual
        // spanning tree defaults. Text that is present but malformed does not fall back to them:
        // the bridge keeps the value it has.
        if (!getentrybyidx(field, word, 5) || !*field) std::snprintf(field, sizeof field, "20");
        if (parse_number(field, 0, 600, &v))
            report("bridging", br_set_bridge_max_age(name, static_cast<int>(v)), "max age of", name);
        else
            vx_loginfo("bridging", "%s: max age \"%s\" is not a number, left alone", loggable(word).c_str(), loggable(field).c_str());
        if (!getentrybyidx(field, word, 4) || !*field) std::snprintf(field, sizeof field, "15");
        if (parse_number(field, 0, 600, &v))
            report("bridging", br_set_bridge_forward_delay(name, static_cast<int>(v)), "forward delay of", name);
        else
            vx_loginfo("bridging", "%s: forward delay \"%s\" is not a number, left alone", loggable(word).c_str(), loggable(field).c_str());
        // Priority has no default here: without the field the bridge keeps its own.
        if (has_prio && *prio) {
            if (parse_number(prio, 0, 65535, &v))
                report("bridging", br_set_bridge_prio(name, static_cast<int>(v)), "priority of", name);
            else
                vx_loginfo("bridging", "%s: priority \"%s\" is not a number, left alone", loggable(word).c_str(), loggable(prio).c_str());
        }

        const char *mac = nvram_nget("%s_hwaddr", name);
        // br0 takes lan_hwaddr even when br0_hwaddr is set. Other bridges use their own
        // <name>_hwaddr and fall back to lan_hwaddr when it is empty. If that is empty too, the
        // address is not touched.
        if (std::strcmp(name, "br0") == 0 || !*mac) mac = nvram_safe_get("lan_hwaddr");
        if (*mac) report("bridging", set_hwaddr(name, mac), "setting the MAC address of", name);
        report("bridging", ifconfig(name, IFUP, nullptr, nullptr), "bringing up", name);
    }
    // Runs once, after the walk, so that the bridges are already up when routes are set. It is
    // also reached when a malformed entry ended the walk early.
    start_set_routes();
}

void stop_bridging(void) {
    char word[256], name[128], stp[128];
    foreach_word(word, nvram_safe_get("bridges"), next) {
        bridge_step step = bridge_entry(word, name, stp, "bridging");
        if (step == bridge_step::end) break;
        // A bridge that is already gone is passed over, so stopping twice logs no failed
        // deletions.
        if (step == bridge_step::skip || !link_exists(name)) continue;
        // Flags without IFUP take the bridge down. This must come before the deletion, because the
        // kernel refuses to delete a bridge that is still up.
        ifconfig(name, 0, nullptr, nullptr);
        report("bridging", br_del_bridge(name), "deleting bridge", name);
    }
}

void start_bridgesif(void) {
    char stp[8];
    // br0 gets its spanning tree state here even when bridgesif is empty or bridges has no entry
    // for it.
    getBridgeSTPType("br0", stp, sizeof stp);
    br_set_stp_state("br0", std::strcmp(stp, "Off") ? 1 : 0);

    char word[256], bridge[128], port[128];
    foreach_word(word, nvram_safe_get("bridgesif"), next) {
        if (!bridgesif_entry(word, bridge, port, "bridgesif")) continue;
        // The port joins first, since its settings can only be made on a member of the bridge.
        // They are tried whatever the add returned.
        report("bridgesif", br_add_interface(bridge, port), "adding to its bridge", port);
        apply_port_settings("bridgesif", word, bridge, port);
    }
}

void stop_bridgesif(void) {
    char word[256], bridge[128], port[128];
    foreach_word(word, nvram_safe_get("bridgesif"), next) {
        if (!bridgesif_entry(word, bridge, port, "bridgesif") || !link_exists(port)) continue;
        // Removes the port only from the bridge its entry names. A port that has since moved to
        // another bridge stays there.
        if (bridge_of(port) == bridge)
            report("bridgesif", br_del_interface(bridge, port), "removing from its bridge", port);
    }
}

void start_bonding(void) {
    // The old bonds go before the options are checked, so a bad option leaves the router without
    // bonds rather than with the previous ones.
    stop_bonding();

    const char *mode = value_or("bonding_type", "balance-rr");
    const char *policy = value_or("bonding_policy", "layer2+3");
    int count = bonding_count();
    // Collected in a flag instead of returning at the first error, so that one start logs every
    // bad option.
    bool options_ok = true;
    if (!valid_bond_mode(mode)) {
        vx_loginfo("bonding", "bonding_type \"%s\" is not a bonding mode, bonds not set up", loggable(mode).c_str());
        options_ok = false;
    }
    if (!valid_bond_policy(policy)) {
        vx_loginfo("bonding", "bonding_policy \"%s\" is not a hash policy, bonds not set up", loggable(policy).c_str());
        options_ok = false;
    }
    if (count < 0) {
        vx_loginfo("bonding", "bonding_number \"%s\" is not a number from 0 to %d, bonds not set up",
                   loggable(nvram_safe_get("bonding_number")).c_str(), MAX_BONDS);
        options_ok = false;
    }
    if (!options_ok) return;

    bool loaded = false;
    char word[256], bond[128], member[128];
    // Each entry attaches one member, so a bond with two ports is written as two entries:
    // "bond0>eth1 bond0>eth2".
    foreach_word(word, nvram_safe_get("bondings"), next) {
        if (!getentrybyidx(bond, word, 0) || !getentrybyidx(member, word, 1)) {
            vx_loginfo("bonding", "entry \"%s\" lacks the member field, the rest of bondings is left out", loggable(word).c_str());
            break;
        }
        if (!valid_ifname(bond) || !valid_ifname(member)) {
            vx_loginfo("bonding", "skipping entry \"%s\": not an interface name", loggable(word).c_str());
            continue;
        }
        // Applies to members whose names begin with "wlan" and whose <member>_mode is "wdsap". The
        // interface is down while wdssep is set to 0 and comes up again before it is enslaved.
        if (std::strncmp(member, "wlan", 4) == 0 && nvram_nmatch("wdsap", "%s_mode", member)) {
            ifconfig(member, 0, nullptr, nullptr);
            eval_va("iwpriv", member, "wdssep", "0", nullptr);
            ifconfig(member, IFUP, nullptr, nullptr);
        }
        // Mode, count and policy are given when the module is loaded, so a loaded one has to be
        // removed first for new values to count. This happens once, at the first usable entry:
        // repeating it would destroy the bonds already made, and with no usable entry the module
        // is not loaded at all. qca-nss-vlan is taken out before bonding and put back afterwards,
        // even when loading bonding failed.
        if (!loaded) {
            loaded = true;
            rmmod("qca-nss-vlan");
            rmmod("bonding");
            if (bond_load_module(mode, count, policy) < 0)
                vx_loginfo("bonding", "bonding module (mode %s, %d bonds, %s): %s", mode, count, policy,
                           std::strerror(errno));
            insmod("qca-nss-vlan");
        }
        report("bonding", ifconfig(bond, IFUP, "0.0.0.0", nullptr), "bringing up", bond);
        if (bond_enslave(bond, member) < 0)
            vx_loginfo("bonding", "cannot enslave %s to %s: %s", member, bond, std::strerror(errno));
    }

    char bridge[256];
    // Runs after the members are attached. With a count of 2 it looks at bond0 and bond1; one that
    // does not exist or has no bridgesif entry is passed over.
    for (int i = 0; i < count; ++i) {
        std::string name = "bond" + std::to_string(i);
        if (link_exists(name.c_str()) && bridge_of_port(name.c_str(), bridge))
            report("bonding", br_add_interface(bridge, name.c_str()), "adding to its bridge", name.c_str());
    }
}

void stop_bonding(void) {
    char bridge[256];
    // Tries bond0 to bond9 whatever bonding_number says now, so a count lowered since the last
    // start does not leave the higher ones up.
    for (int i = 0; i < 10; ++i) {
        std::string name = "bond" + std::to_string(i);
        if (!link_exists(name.c_str())) continue;
        // Both the stored list and the current state must name the same bridge before the bond is
        // taken out of it. The bond then goes down, and the module is removed only after the loop.
        if (bridge_of_port(name.c_str(), bridge) && bridge_of(name.c_str()) == bridge)
            br_del_interface(bridge, name.c_str());
        ifconfig(name.c_str(), 0, nullptr, nullptr);
    }
    rmmod("bonding");
}

void start_stabridge(void) {
    // One relay at a time: a running one goes first.
    if (pidof("relayd") > 0) stop_stabridge();
    const char *wet = getWET();
    // Without a client bridge interface there is nothing to relay. A relay that was running has
    // already been stopped by then.
    if (!wet || !*wet) return;

    char bridge[32];
    getBridge(wet, bridge, sizeof bridge);
    bool debug = nvram_nmatch("1", "%s_relayd_debug", wet);
    // Held as a string of its own because argv keeps a pointer into it until the program is
    // started.
    std::string gw = nvram_nget("%s_relayd_gw_ipaddr", wet);
    // The longest command line, with a gateway and debugging, has 12 arguments plus the closing
    // null, so 13 of the 16 places are used. Count again when adding options.
    const char *argv[16];
    int n = 0;
    argv[n++] = "relayd";
    argv[n++] = "-I";
    argv[n++] = bridge;
    argv[n++] = "-I";
    argv[n++] = wet;
    // Only an explicit "0" passes the stored gateway; when the key is unset, relayd is started
    // without -G.
    if (nvram_nmatch("0", "%s_relayd_gw_auto", wet)) {
        argv[n++] = "-G";
        argv[n++] = gw.c_str();
    }
    argv[n++] = "-L";
    argv[n++] = nvram_safe_get("lan_ipaddr");
    argv[n++] = "-D";
    argv[n++] = "-B";
    if (debug) argv[n++] = "-dd";
    argv[n] = nullptr;

    if (!debug) {
        // A positive result is the process id; vx_logstart is given 0 for started and -1 for
        // failed.
        vx_logstart("relayd", spawn_detached(argv, -1, -1) > 0 ? 0 : -1);
        return;
    }
    // Debug output goes to the system log through logger, over a pipe of our
    // own (no shell in between).
    int p[2];
    // Close-on-exec keeps the spare pipe ends out of both children. If logger inherited the write
    // end, it would hold its own input open and never see the end of it.
    if (pipe2(p, O_CLOEXEC) < 0) {
        vx_logstart("relayd", -1);
        return;
    }
    const char *logger[] = {"/usr/bin/logger", "-t", "relayd", nullptr};
    // The reader starts before the writer, and each end is closed here once its child has been
    // started. With no write end left in this process, logger reads end of file when relayd exits
    // and can finish too.
    spawn_detached(logger, p[0], -1);
    close(p[0]);
    pid_t pid = spawn_detached(argv, -1, p[1]);
    close(p[1]);
    vx_logstart("relayd", pid > 0 ? 0 : -1);
}

void stop_stabridge(void) { stop_daemon("relayd", "Client Bridge Relay Daemon"); }

int getbridge_main(int argc, char *argv[]) {
    // The syntax message goes to stderr, so standard output carries nothing but the bridge name
    // for a script to read.
    if (argc < 2) {
        std::fprintf(stderr, "syntax: getbridge [ifname]\n");
        return -1;
    }
    char bridge[32];
    std::printf("%s\n", getBridge(argv[1], bridge, sizeof bridge));
    return 0;
}
