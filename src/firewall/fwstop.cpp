// Firewall stop, the fast path (forwarding accelerators), connection
// tracking limits and the packet-queue daemon.

#include <unistd.h>

#include <cstring>
#include <string>

#include "core/hooks.h"
#include "firewall/firewall.h"
#include "firewall/qos/qos.h"
#include "firewall/ruleset.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

constexpr const char *ECM_WRITES[] = {
    "/sys/kernel/debug/ecm/front_end_ipv4_stop",
    "/sys/kernel/debug/ecm/front_end_ipv6_stop",
    "/sys/kernel/debug/ecm/ecm_db/defunct_all",
};
constexpr const char *NSS_REDIRECT = "/proc/sys/dev/nss/general/redirect";
constexpr const char *CTF = "/proc/ctf";

void ecm_stop(void) {
    for (const char *path : ECM_WRITES) writeproc(path, "1");
}

bool module_loaded(const char *name) {
    std::string path = std::string("/sys/module/") + name;
    for (char &c : path)
        if (c == '-') c = '_';
    return d_exists(path.c_str());
}

// A module with a parameter ("ecm front_end_selection=1"); a kernel without
// module support is left alone.
void load_module_with(const char *name, const char *parameter) {
    if (!f_exists("/proc/modules") || module_loaded(name)) return;
    eval_va_silence("modprobe", "-q", name, parameter, nullptr);
}

// Every engine stopped, without a message; true when none is left running.
bool stop_engines(void) {
    rmmod("fast-classifier shortcut-fe-ipv6 shortcut-fe");
    ecm_stop();
    writeproc(NSS_REDIRECT, "0");
    rmmod("ecm hyfi-bridging qca-nss-sfe");
    writeproc(CTF, "0");
    for (const char *m : {"fast-classifier", "shortcut-fe-ipv6", "shortcut-fe", "ecm", "hyfi-bridging", "qca-nss-sfe"})
        if (module_loaded(m)) return false;
    auto ctf = read_file(CTF);
    return !ctf || ctf->empty() || (*ctf)[0] != '1';
}

void start_ecm(const char *selection, const char *redirect, const char *message) {
    rmmod("fast-classifier shortcut-fe-ipv6 shortcut-fe");
    writeproc(CTF, "0");
    load_module_with("qca-nss-sfe", nullptr);
    insmod("hyfi-bridging");
    load_module_with("ecm", selection);
    writeproc(NSS_REDIRECT, redirect);
    if (module_loaded("ecm")) vx_loginfo("ecm-nss", "%s", message);
    else vx_logerror("ecm-nss", "the connection manager (ECM) could not be loaded; forwarding stays in software");
}

}  // namespace

void start_sfe(void) {
    const char *mode = nvram_safe_get("sfe");
    if (!std::strcmp(mode, "1")) {
        eval_va_silence("modprobe", "ipv6", nullptr);
        int missing = insmod("shortcut-fe shortcut-fe-ipv6 fast-classifier");
        writeproc(CTF, "0");
        ecm_stop();
        rmmod("ecm hyfi-bridging qca-nss-sfe");
        writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
        writeproc(NSS_REDIRECT, "0");
        if (missing == 0) vx_loginfo("sfe", "shortcut (SFE) forwarding engine successfully started");
        else vx_logerror("sfe", "the shortcut forwarding engine (SFE) could not be loaded; forwarding stays in software");
    } else if (!std::strcmp(mode, "2")) {
        rmmod("fast-classifier shortcut-fe-ipv6 shortcut-fe");
        ecm_stop();
        rmmod("ecm hyfi-bridging qca-nss-sfe");
        int rc = writeproc(CTF, "1");
        writeproc(NSS_REDIRECT, "0");
        if (rc == 0) vx_loginfo("ctf", "fast path (CTF) forwarding successfully started");
        else vx_logerror("ctf", "this board has no fast path (CTF) (%s); forwarding stays in software", CTF);
    } else if (!std::strcmp(mode, "3")) {
        start_ecm("front_end_selection=1", "1", "Enhanced Connection Manager (ECM) forwarding engine successfully started");
    } else if (!std::strcmp(mode, "4")) {
        start_ecm("front_end_selection=2", "0", "shortcut (NSS-SFE) forwarding engine successfully started");
    } else if (!std::strcmp(mode, "5")) {
        start_ecm("front_end_selection=4", "1",
                  "Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully started");
    } else {
        stop_engines();
    }
}

void stop_sfe(void) {
    if (stop_engines()) vx_loginfo("sfe", "shortcut forwarding engine successfully stopped");
    else vx_logerror("sfe", "a forwarding engine is still loaded after the stop");
}

namespace {

// The firewall stop. flush: the rules go (a real stop: the router is left
// without rules until the next build). Without it, only what goes with the
// WAN is undone (QoS, the fast path, the one-to-one NAT aliases) and the
// rules in force stay until the next build replaces them whole.
void firewall_stop_steps(bool flush) {
    fw_lock_handle lock = firewall_lock();
    stop_qos();
    if (flush) {
        // Nothing built by this router is in force from here on.
        unlink(RULESET_IN_FORCE);
        eval_va_silence(IPTABLES, "-t", "raw", "-F", nullptr);
    }
    if (nvram_invmatch("sfe", "0")) stop_sfe();
    if (flush) {
        eval_va_silence(IPTABLES, "-F", nullptr);
        eval_va_silence(IPTABLES, "-t", "nat", "-F", nullptr);
        eval_va_silence(IPTABLES, "-t", "mangle", "-F", nullptr);
        rmmod("ipt_webstr ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
        if (nvram_invmatch("apd_enable", "0")) {
            rmmod("ipt_mark xt_mark");
            rmmod("ipt_mac xt_mac");
        }
    }
    // The aliases of the one-to-one NAT, one per forward_ip word.
    char face[32];
    safe_get_wan_face(face, sizeof face);
    int k = 0;
    for (auto word : split_words(nvram_safe_get("forward_ip"))) {
        (void)word;
        std::string label = strprintf("%s:%d", face, k++);
        if (valid_ifname(face)) addr_del_label(label.c_str());
    }
    start_sfe();
    firewall_unlock(lock);
    eval_va("tvxbwmon", "setup", "/tmp/bw.db", nullptr);
}

}  // namespace

void stop_firewall(void) { firewall_stop_steps(true); }

void stop_firewall_keep_rules(void) { firewall_stop_steps(false); }

namespace {
// A conntrack setting: digits only (the kernel refuses anything else).
void write_conntrack(const char *key, std::initializer_list<const char *> paths) {
    const char *v = nvram_safe_get(key);
    if (!*v) return;
    if (std::strspn(v, "0123456789") != std::strlen(v) || std::strlen(v) > 10) {
        vx_loginfo("conntrack", "%s: %s is not a number; the kernel setting is left as it is", key, fw_quote(v).c_str());
        return;
    }
    for (const char *p : paths) writeprocsysnet(p, v);
}
}  // namespace

void start_conntrack(void) {
    write_conntrack("ip_conntrack_max", {"ipv4/ip_conntrack_max", "ipv4/netfilter/ip_conntrack_max", "nf_conntrack_max"});
    write_conntrack("ip_conntrack_tcp_timeouts", {"ipv4/netfilter/ip_conntrack_tcp_timeout_established",
                                                  "netfilter/nf_conntrack_tcp_timeout_established"});
    write_conntrack("ip_conntrack_udp_timeouts", {"ipv4/netfilter/ip_conntrack_udp_timeout", "netfilter/nf_conntrack_udp_timeout"});
}

void stop_conntrack(void) {}

void start_iptqueue(void) {
    if (nvram_invmatchi("iptqueue_enable", 0)) log_eval_va("iptqueue", nullptr);
}

void stop_iptqueue(void) { stop_daemon("iptqueue", "daemon"); }
