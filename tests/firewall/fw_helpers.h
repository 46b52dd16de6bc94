#pragma once
// Helpers of the firewall tests: a router's interfaces in the sandbox's own
// network namespace, store setups, and the rules the kernel holds.
//
// The router: eth1 is the WAN port (10.0.0.2/24), a veth whose other end,
// wp, sits in the namespace "wan" (10.0.0.1, the ISP's side); br0 is the
// LAN bridge (192.168.1.1/24) with lp, a veth port whose other end, lh, is
// the LAN host 192.168.1.5 in the namespace "lan".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firewall/ruleset.h"
#include "platform/nvram.h"
#include "support/testing.h"

namespace fwtest {

using testing_support::lines;
using testing_support::Result;
using testing_support::shell;

using Keys = std::vector<std::pair<std::string, std::string>>;

inline void set_keys(const Keys &keys) {
    for (auto &[k, v] : keys) nvram_set(k.c_str(), v.c_str());
}

// A gateway with a DHCP WAN that has its address, and the filter on.
inline Keys gateway_keys() {
    return {
        {"wan_proto", "dhcp"},      {"wan_ifname", "eth1"},         {"wan_ipaddr", "10.0.0.2"},
        {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "10.0.0.1"}, {"wk_mode", "gateway"},
        {"lan_ifname", "br0"},      {"lan_ipaddr", "192.168.1.1"},  {"lan_netmask", "255.255.255.0"},
        {"lan_proto", "dhcp"},      {"filter", "on"},               {"sfe", "0"},
        {"log_enable", "0"},        {"block_loopback", "0"},        {"block_wan", "1"},
        {"block_ident", "1"},       {"block_multicast", "1"},       {"dr_wan_rx", "0"},
        {"dr_lan_rx", "0"},         {"remote_management", "0"},     {"http_wanport", "8080"},
        {"sshd_port", "22"},        {"ipv6_enable", "0"},           {"pptp_pass", "1"},
        {"l2tp_pass", "1"},         {"ipsec_pass", "1"},
    };
}

// The router's interfaces: WAN port, LAN bridge, and the two peers in
// namespaces of their own.
inline void make_router() {
    auto r = shell(
        "set -e\n"
        "ip netns add wan\n"
        "ip netns add lan\n"
        "ip link add eth1 type veth peer name wp netns wan\n"
        "ip addr add 10.0.0.2/24 dev eth1\n"
        "ip link set eth1 up\n"
        "ip link add br0 type bridge\n"
        "ip addr add 192.168.1.1/24 dev br0\n"
        "ip link set br0 up\n"
        "ip link add lp type veth peer name lh netns lan\n"
        "ip link set lp master br0 up\n"
        "ip -n wan addr add 10.0.0.1/24 dev wp\n"
        "ip -n wan link set wp up\n"
        "ip -n wan link set lo up\n"
        "ip -n lan addr add 192.168.1.5/24 dev lh\n"
        "ip -n lan link set lh up\n"
        "ip -n lan link set lo up\n"
        "ip -n lan route add default via 192.168.1.1\n");
    ASSERT_EQ(r.status, 0) << r.err;
}

// The rules of one chain as iptables -S shows them ("-A INPUT ..."), or of
// a whole table without its chain declarations.
inline std::vector<std::string> chain_rules(const std::string &table, const std::string &chain) {
    auto r = testing_support::run({IPTABLES, "-t", table, "-S", chain});
    std::vector<std::string> out;
    for (auto &l : lines(r.out))
        if (l.rfind("-A ", 0) == 0) out.push_back(l);
    return out;
}

// The ruleset in force, without comments and counters.
inline std::string saved_rules() {
    auto r = testing_support::run({"iptables-save"});
    std::string out;
    for (auto l : lines(r.out)) {
        if (l.empty() || l[0] == '#') continue;
        if (l[0] == ':') l = l.substr(0, l.rfind(' ')) + " [0:0]";
        out += l + "\n";
    }
    return out;
}

inline bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

inline std::vector<std::string> grep(const std::vector<std::string> &v, const std::string &needle) {
    std::vector<std::string> out;
    for (auto &s : v)
        if (s.find(needle) != std::string::npos) out.push_back(s);
    return out;
}

// The text the builder writes for the store as it is, with every optional
// extension assumed present.
inline fw_build build_text(bool all_extensions = true) {
    fw_run run = fw_run_inputs();
    run.all_extensions = all_extensions;
    return generate_ruleset(run);
}

// The lines of the restore file that append to a chain ("-A INPUT ...").
inline std::vector<std::string> appended(const std::string &text, const std::string &chain) {
    std::vector<std::string> out;
    for (auto &l : lines(text))
        if (l.rfind("-A " + chain + " ", 0) == 0) out.push_back(l);
    return out;
}

// TCP connections from a namespace ("" for the sandbox's own), all tried at
// once: for each "addr:port", true when it connected within a second.
inline std::map<std::string, bool> reachable(const std::string &ns, const std::vector<std::string> &targets) {
    std::string prefix = ns.empty() ? "" : "ip netns exec " + ns + " ";
    std::string script;
    for (auto &t : targets) {
        std::string addr = t.substr(0, t.rfind(':')), port = t.substr(t.rfind(':') + 1);
        script += "( " + prefix + "busybox nc -w 1 " + addr + " " + port + " </dev/null >/dev/null 2>&1; echo \"" + t +
                  " $?\" ) &\n";
    }
    script += "wait\n";
    std::map<std::string, bool> out;
    for (auto &l : lines(shell(script).out)) {
        auto sp = l.rfind(' ');
        if (sp != std::string::npos) out[l.substr(0, sp)] = l.substr(sp + 1) == "0";
    }
    return out;
}

// TCP from a namespace ("" for the router itself): true when it connects
// within a second.
inline bool connects(const std::string &ns, const std::string &addr, int port) {
    std::string prefix = ns.empty() ? "" : "ip netns exec " + ns + " ";
    return shell(prefix + "busybox nc -w 1 " + addr + " " + std::to_string(port) + " </dev/null >/dev/null 2>&1").status == 0;
}

// A TCP listener in a namespace that accepts any number of connections.
inline void listen_on(const std::string &ns, int port) {
    std::string prefix = ns.empty() ? "" : "ip netns exec " + ns + " ";
    shell(prefix + "busybox nc -ll -p " + std::to_string(port) + " -e /bin/true </dev/null >/dev/null 2>&1 &");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The log lines of the firewall.
inline std::vector<std::string> firewall_log() {
    std::vector<std::string> out;
    for (auto &l : testing_support::log_lines())
        if (l.rfind("firewall: ", 0) == 0) out.push_back(l);
    return out;
}

}  // namespace fwtest
