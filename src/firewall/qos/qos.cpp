// QoS start and stop: the IFB devices, the queueing tree with its class
// filters and client classes (one tc batch), the mangle rules (in the
// firewall's mangle table), qos_done.

#include "firewall/qos/qos.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "firewall/firewall.h"
#include "firewall/qos/libqos.h"
#include "firewall/qos/qos_rules.h"
#include "firewall/ruleset.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netlink_vlan.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

constexpr const char *TAG = "qos";
// The mangle table alone, for a QoS start outside a firewall build.
constexpr const char *MANGLE_PATH = "/tmp/.ipt.qos";

// The firmware loads its IMQ modules here; this platform's download side is
// IFB with the ingress redirect (libqos.h), so those take their place.
constexpr const char *QOS_MODULES = "ifb sch_ingress act_mirred act_connmark cls_u32 sch_red sch_hfsc sch_htb sch_sfq sch_tbf";
constexpr const char *QOS_RMMOD =
    "xt_IMQ ipt_IMQ imq sch_codel sch_fq_codel sch_fq_codel_fast sch_cake sch_red sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq";

// The WAN device as the library is told it: "xx" for none or the bridge.
std::string library_wandev(const qos_plan &p) { return p.wandev.empty() ? "xx" : p.wandev; }

void prepare_ifb(const char *name) {
    if (qos_make_ifb(name) != 0) {
        vx_logerror(TAG, "cannot make the queueing device %s", name);
        return;
    }
    ifconfig(name, 0, nullptr, nullptr);
    set_mtu(name, 1500);
    set_txqueuelen(name, 30);
    ifconfig(name, IFUP, nullptr, nullptr);
}

// A QoS start outside a firewall build: the firewall's mangle table, with the
// QoS rules in it, loaded alone (the other tables stay as they are).
int load_mangle_table(void) {
    fw_run run = fw_run_inputs();
    fw_build build = generate_mangle_table(run);
    for (auto &n : build.notes) vx_loginfo(TAG, "%s", n.c_str());
    for (auto &a : build.actions) a.run();
    if (write_file(MANGLE_PATH, build.text, MODE_FILE) != 0) return -1;
    int rc = eval_va_silence(IPTABLES_RESTORE, "--wait=10", MANGLE_PATH, nullptr);
    if (rc != 0) vx_logerror(TAG, "the mangle rules in %s were refused (status %d): QoS not started", MANGLE_PATH, rc);
    return rc == 0 ? 0 : -1;
}

// The IPv6 twins of the mangle rules: the IPv6 mangle table is not part of
// the firewall's restore file, so they go in by themselves, the old jumps
// to the chains removed first.
void load_mangle6(const qos_plan &plan) {
    constexpr const char *PATH6 = "/tmp/.ipt6.qos";
    for (const char *jump : {"PREROUTING FILTER_IN", "POSTROUTING FILTER_OUT"}) {
        std::string chain(jump, std::strchr(jump, ' ')), target(std::strchr(jump, ' ') + 1);
        for (int k = 0; k < 4; ++k)
            if (eval_va_silence(IP6TABLES, "-t", "mangle", "-D", chain.c_str(), "-j", target.c_str(), nullptr) != 0) break;
    }
    if (write_file(PATH6, qos_mangle6_text(plan), MODE_FILE) != 0 ||
        eval_va_silence("ip6tables-restore", "--wait=10", "--noflush", PATH6, nullptr) != 0)
        vx_logerror(TAG, "the IPv6 marking rules in %s were refused: IPv6 traffic is not classified", PATH6);
}

// Every interface whose queue stop_qos resets.
std::vector<std::string> prefixed_interfaces(void) {
    static const char *const prefixes[] = {"ixp", "eth", "imq", "ppp", "tun", "tap", "vlan", "wlan", "wl", "ra", "rb"};
    std::vector<std::string> out;
    std::string names = getIfLists();
    for (auto w : split_words(names))
        for (const char *p : prefixes)
            if (w.substr(0, std::strlen(p)) == p) {
                out.emplace_back(w);
                break;
            }
    return out;
}

// Where ingress redirects may have been made.
std::vector<std::string> redirected_interfaces(const qos_plan &p) {
    std::vector<std::string> out;
    if (!p.lan_if.empty()) out.push_back(p.lan_if);
    for (const auto &c : p.devs) out.push_back(c.who);
    return out;
}

void qos_start(bool standalone) {
    // 1.-4.
    if (!nvram_match("tcp_congestion_control", "bbr")) writeprocsysnet("core/default_qdisc", "sfq");
    if (!nvram_matchi("wshaper_enable", 1)) {
        start_sfe();
        return;
    }
    stop_sfe();
    qos_plan plan = qos_read_plan();
    if (plan.state == qos_state::wan_off) return;
    writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
    for (auto &n : plan.notes) vx_loginfo(TAG, "%s", n.c_str());
    if (plan.state != qos_state::start) return;

    insmod(QOS_MODULES);
    if (plan.aqd == "codel" || plan.aqd == "fq_codel" || plan.aqd == "pie") insmod(("sch_" + plan.aqd).c_str());
    insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac xt_physdev");
    if (plan.lan_mode) {
        writeprocsysnet("bridge/bridge-nf-call-arptables", "1");
        writeprocsysnet("bridge/bridge-nf-call-ip6tables", "1");
        writeprocsysnet("bridge/bridge-nf-call-iptables", "1");
        insmod("br_netfilter ebtables");
    }

    fw_lock_handle lock;
    if (standalone) {
        lock = firewall_lock();
        if (load_mangle_table() != 0) {
            firewall_unlock(lock);
            return;
        }
    }

    if (plan.ipv6) load_mangle6(plan);

    std::string wandev = library_wandev(plan);
    bool imq1 = !plan.wan_mode;
    // What an earlier start built goes first, so a start after a start
    // leaves the same tree as one start.
    deinit_qos(wandev.c_str(), nullptr, nullptr, {"imq0", "imq1"}, redirected_interfaces(plan));
    prepare_ifb("imq0");
    if (imq1) prepare_ifb("imq1");
    else if (link_exists("imq1")) link_delete("imq1");

    int rc = init_qos(plan.root.c_str(), plan.uplink, plan.downlink, wandev.c_str(), plan.mtu, "imq0", plan.aqd.c_str(),
                      imq1 ? "imq1" : nullptr);
    if (rc == 0) {
        qos_tc_rules(plan);
        rc = qos_commit();
    }
    if (rc != 0) {
        // Never half-built: what the batch made goes again.
        deinit_qos(wandev.c_str(), "imq0", "imq1", {}, redirected_interfaces(plan));
        vx_logerror(TAG, "QoS not started: the queueing tree could not be built");
        if (standalone) firewall_unlock(lock);
        return;
    }

    // No interface was taken down for its queueing (the firmware does that
    // for bridge ports it puts on IMQ; an ingress redirect needs no change of
    // the port), so there is nothing to bring up again here.
    nvram_set("qos_done", "1");
    // The user's firewall scripts again, on top of the QoS chains (a firewall
    // build has just run them too; scripts that add rules add them twice).
    run_config_scripts(".firewall");
    fw_run_user_rules();
    if (standalone) firewall_unlock(lock);
}

}  // namespace

void start_qos(void) { qos_start(true); }

void start_qos_after_ruleset(void) { qos_start(false); }

void stop_qos(void) {
    qos_plan plan = qos_read_plan();
    char face[32];
    safe_get_wan_face(face, sizeof face);
    std::string wandev = *face && std::strcmp(face, "br0") != 0 && fw_valid_ifname(face) ? face : "xx";
    nvram_set("qos_done", "0");
    std::vector<std::string> ingress = redirected_interfaces(plan);
    // The LAN bridge's redirect also when QoS has been switched off since.
    if (const char *lan = fw_key_ifname("lan_ifname", true); lan && plan.lan_if.empty()) ingress.emplace_back(lan);
    deinit_qos(wandev.c_str(), "imq0", "imq1", prefixed_interfaces(), ingress);
    writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
    writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
    writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
    rmmod(QOS_RMMOD);
}
