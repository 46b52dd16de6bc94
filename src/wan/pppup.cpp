// The PPP up and down events: pppd runs /tmp/ppp/ip-up and ip-down (links
// to the hook entry) with the link's values in its environment.

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/hooks.h"
#include "platform/board.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"
#include "wan/ppp_files.h"
#include "wan/wan.h"
#include "wan/wan_routines.h"

namespace {

constexpr int WAN_LED = 4;  // the WAN connection LED, and its off code
constexpr int WAN_LED_OFF = 1;

bool is_proto(const char *p) { return nvram_match("wan_proto", p); }
bool pppoe_type() { return is_proto("pppoe") || is_proto("pppoe_dual"); }

enum class env_kind { ifname, address, number, name };

// Decides whether a blank-free value may be stored. An empty address or number has no special
// pass, but an empty name is accepted, so a variable that is set but blank overwrites the stored
// name with nothing.
bool fits(env_kind kind, const std::string &v) {
    switch (kind) {
        case env_kind::ifname: return valid_ifname(v.c_str());
        case env_kind::address: return valid_ipv4(v.c_str());
        case env_kind::number:
            // At most 19 digits and no sign, so the text can't be negative. 19 digits can still
            // exceed a long long, and strtoll then returns LLONG_MAX.
            return !v.empty() && v.size() < 20 && v.find_first_not_of("0123456789") == std::string::npos;
        case env_kind::name:
            // Access concentrator and service names: printable words without
            // the characters a shell or a configuration file gives a meaning.
            for (unsigned char c : v)
                if (c < 0x21 || c > 0x7e || std::strchr("'\"`$;&|<>\\(){}[]*?!#~^", c)) return false;
            return true;
    }
    return false;
}

// The variable with every blank removed, at most 127 characters; nothing
// when it is unset, or (logged) when what is left is not a value of its kind.
std::optional<std::string> get_env_nospaces(const char *name, env_kind kind) {
    const char *raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string v;
    // The limit counts kept characters, not blanks, and the check below sees the shortened text.
    // "My AC" is stored as "MyAC".
    for (const char *p = raw; *p && v.size() < 127; ++p)
        if (*p != ' ' && *p != '\t') v += *p;
    if (!fits(kind, v)) {
        vx_logerror("ppp", "environment %s \"%s\" is not a valid value: ignored", name, loggable(raw).c_str());
        return std::nullopt;
    }
    return v;
}

long long stored_count(const char *key) {
    const char *text = nvram_safe_get(key);
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // The whole text must be a number: "12x", a negative count or an empty entry restarts the
    // total from 0.
    return (end && !*end && v > 0) ? v : 0;
}

long long env_count(const char *name) {
    auto v = get_env_nospaces(name, env_kind::number);
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

// Both counts are 0 or more; a sum past the largest count stays there
// instead of wrapping to a negative one.
void add_count(const char *key, const char *env) {
    // The test subtracts because a signed a + b could overflow before it was compared. With a 5
    // below LLONG_MAX and b = 10, b > 5 holds and LLONG_MAX is stored; 1000 and 500 simply give
    // 1500.
    long long a = stored_count(key), b = env_count(env);
    std::string sum = strprintf("%lld", b > LLONG_MAX - a ? LLONG_MAX : a + b);
    nvram_set(key, sum.c_str());
}

// The MASQUERADE rule of the PPTP port, once.
void masquerade_port(const char *port) {
    if (!valid_ifname(port)) return;
    // Each -D removes one matching rule, so the loop runs until iptables fails for want of
    // another. The bound of 16 keeps it from spinning if the command goes on reporting success.
    for (int i = 0; i < 16 && eval_va_silence("iptables", "-t", "nat", "-D", "POSTROUTING", "-o", port, "-j", "MASQUERADE", nullptr) == 0; ++i) {
    }
    eval_va("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", port, "-j", "MASQUERADE", nullptr);
}

// The port's gateway to go back to when the tunnel goes down: the DHCP
// lease's, or the configured one of a static port.
std::string port_gateway(const char *static_key, const char *use_dhcp_key) {
    const char *buf = nvram_safe_get("wan_gateway_buf");
    if (nvram_matchi(use_dhcp_key, 1)) return buf;
    const char *configured = nvram_safe_get(static_key);
    return valid_ipv4(configured) ? configured : buf;
}

}  // namespace

int ipup_main(int argc, char *argv[]) {
    // 1., 2.
    std::string iface = get_env_nospaces("IFNAME", env_kind::ifname).value_or("");
    // This call returns before the lock is taken and before any PPP state is touched.
    if (argc > 2 && !std::strcmp(argv[1], "wwan0") && !std::strcmp(argv[2], "fastpath")) {
        wan_done("wwan0");
        return 0;
    }
    // 4. Another WAN action first ends (bounded): the up event is not lost.
    wan_action_lock lock;
    if (!lock.held()) {
        vx_logerror("ppp", "link %s up while another WAN action runs on: up event not handled", iface.c_str());
        return -1;
    }
    // 3.
    stop_daemon("listen", "activity listener");
    nvram_set("wan_iface", iface.c_str());

    // 5.
    const char *marker = argc > 1 && argv[1] ? argv[1] : "";
    if (append_file(PPP_LINK, marker) < 0) {
        // Saved first, because perror may change errno and the caller gets this value as the exit
        // code.
        int err = errno;
        std::perror(PPP_LINK);
        return err;
    }

    // 6.
    nvram_set("pppd_pppifname", iface.c_str());
    if (pppoe_type()) nvram_set("pppoe_ifname", iface.c_str());

    // 7.
    if (auto local = get_env_nospaces("IPLOCAL", env_kind::address)) {
        if (valid_ifname(iface.c_str())) ifconfig(iface.c_str(), IFUP, local->c_str(), "255.255.255.255");
        if (pppoe_type()) {
            // The old address must be saved before the next line replaces it. PPTP and L2TP leave
            // wan_ipaddr alone and keep the tunnel's address under a key of their own.
            nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
            nvram_set("wan_ipaddr", local->c_str());
            nvram_set("wan_netmask", "255.255.255.255");
        } else if (is_proto("pptp")) {
            nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
            nvram_set("pptp_get_ip", local->c_str());
        } else if (is_proto("l2tp")) {
            nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
            nvram_set("l2tp_get_ip", local->c_str());
        }
    }

    // 8.
    if (auto remote = get_env_nospaces("IPREMOTE", env_kind::address)) {
        nvram_set("wan_gateway", remote->c_str());
        if (is_proto("pptp") && valid_ifname(iface.c_str())) {
            // The existing default route is removed first so that traffic goes into the tunnel;
            // ipdown_main points it back at the port's gateway.
            route_del_default();
            route_add(iface.c_str(), 0, "0.0.0.0", remote->c_str(), "0.0.0.0");
        }
    }

    // 9.
    std::string dns;
    for (const char *name : {"DNS1", "DNS2"})
        if (auto d = get_env_nospaces(name, env_kind::address)) dns += (dns.empty() ? "" : " ") + *d;
    if (dns.size() > 255) dns.resize(255);
    nvram_set("wan_get_dns", dns.c_str());

    // 10.
    if (auto ac = get_env_nospaces("AC_NAME", env_kind::name)) nvram_set("ppp_get_ac", ac->c_str());
    if (auto srv = get_env_nospaces("SRV_NAME", env_kind::name)) nvram_set("ppp_get_srv", srv->c_str());
    if (auto mtu = get_env_nospaces("MTU", env_kind::number)) nvram_set("wan_run_mtu", mtu->c_str());

    // 11.
    if (valid_ifname(iface.c_str()))
        wan_done(iface.c_str());
    else
        vx_logerror("ppp", "IFNAME is no interface name: WAN not completed");
    return 0;
}

int ipdown_main(int, char *[]) {
    wan_action_lock lock;
    if (!lock.held()) {
        vx_logerror("ppp", "link down while another WAN action runs on: down event not handled");
        return -1;
    }
    // 2., 3.
    run_config_scripts(".ipdown");
    led_control(WAN_LED, WAN_LED_OFF);
    stop_ddns();
    stop_ntpc();
    unlink(PPP_LINK);

    // The port beneath the tunnel, not the PPP interface: the routes restored below go through it.
    const char *port = nvram_safe_get("wan_ifname");
    // 4.
    if (is_proto("l2tp")) {
        nvram_set("wan_get_dns", "");
        dns_to_resolv();
        const char *buf = nvram_safe_get("wan_gateway_buf");
        const char *server = nvram_safe_get("l2tp_server_ip");
        if (valid_ifname(port) && valid_ipv4(server) && valid_ipv4(buf))
            route_del(port, 0, server, buf, "255.255.255.255");
        std::string gw = port_gateway("l2tp_wan_gateway", "l2tp_use_dhcp");
        nvram_set("wan_gateway", gw.c_str());
        if (valid_ifname(port) && valid_ipv4(gw.c_str())) route_add(port, 0, "0.0.0.0", gw.c_str(), "0.0.0.0");
    }
    // 5.
    if (is_proto("pptp")) {
        route_del_default();
        std::string gw = port_gateway("pptp_wan_gateway", "pptp_use_dhcp");
        nvram_set("wan_gateway", gw.c_str());
        if (valid_ipv4(gw.c_str())) {
            // A bad port name doesn't skip the route as it does for L2TP: the gateway is passed on
            // without a device.
            const char *dev = valid_ifname(port) ? port : nullptr;
            route_add(dev, 0, "0.0.0.0", gw.c_str(), "0.0.0.0");
        }
        masquerade_port(nvram_safe_get("pptp_ifname"));
    }
    // 6.
    nvram_set("pppoe_ifname", "");
    nvram_set("pppd_pppifname", "");

    // 7.
    if (nvram_matchi("ppp_traffic", 1)) {
        add_count("ppp_byte_in", "BYTES_RCVD");
        add_count("ppp_byte_out", "BYTES_SENT");
        time_t now = time(nullptr);
        // A clock at or below this limit is stored as "0" instead of as a time.
        std::string stamp = now <= 1087818159 ? "0" : strprintf("%lld", static_cast<long long>(now));
        nvram_set("ppp_byte_stamp", stamp.c_str());
        nvram_async_commit();
    }

    // 8.
    if (nvram_matchi("ppp_demand", 1) &&
        (is_proto("pptp") || is_proto("l2tp") || is_proto("pppoe_dual") || is_proto("pppoe"))) {
        // Any earlier listener is stopped before a new one starts on the LAN interface, so two
        // don't run together. ipup_main stops it again once the link is up.
        stop_daemon("listen", "activity listener");
        const char *lan = nvram_safe_get("lan_ifname");
        if (valid_ifname(lan)) eval_va("listen", lan, nullptr);
    }
    return 1;
}
