// The IPv4 ruleset builder: the firewall lock, the restore-file writers and
// run-wide targets, the run inputs, the mangle table, source NAT and NAT
// loopback, the filter table's frame with the brute-force and log chains,
// the loader, and start_firewall with its kernel settings and script hooks.
//
// The ruleset is text made from the store (generate_ruleset: settings in,
// text out). The side effects are in three places only: the firewall lock,
// the actions of a build (start_firewall runs them before the load), and
// load_ruleset, the single iptables-restore of the whole file.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "boot/boot.h"
#include "core/hooks.h"
#include "firewall/filter_chains.h"
#include "firewall/firewall.h"
#include "firewall/forwarding.h"
#include "firewall/ipv6fw.h"
#include "firewall/qos/qos.h"
#include "firewall/qos/qos_rules.h"
#include "firewall/ruleset.h"
#include "firewall/upnp_chains.h"
#include "platform/ctnetlink.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netlink_vlan.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/openvpn.h"
#include "services/services.h"
#include "wan/wan.h"

char target_drop[15] = "DROP";
char target_accept[15] = "ACCEPT";
char target_reject[64] = "REJECT --reject-with tcp-reset";
int web_lanport = 80;

namespace {

constexpr const char *TAG = "firewall";

// The build being written, and its run inputs; null outside generate_ruleset.
fw_build *current = nullptr;
const fw_run *current_run = nullptr;
// Actions recorded once per build whatever the number of callers.
std::set<std::string> *current_once = nullptr;

std::string vformat(const char *fmt, va_list ap) {
    // One pass for the usual rule line; a second one only for a long line.
    char line[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(line, sizeof line, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    if (static_cast<std::size_t>(n) < sizeof line) return std::string(line, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::size_t count_newlines(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if (c == '\n') ++n;
    return n;
}

// The lines of a text, empty ones included (line n is element n - 1).
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool has_control(std::string_view s, bool newline_ok) {
    for (unsigned char c : s) {
        if (c == '\n' && newline_ok) continue;
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// One line into the build: the format's own newlines are the only ones
// allowed, and no other control character may come from the arguments.
void emit(const char *prefix, const char *fmt, va_list ap) {
    if (!current || !fmt) return;
    std::string text = vformat(fmt, ap);
    if (has_control(text, true) || count_newlines(text) != count_newlines(fmt)) {
        fw_note("rule left out: a value holds a line break or a control character (%s)", fw_quote(text).c_str());
        return;
    }
    if (prefix && *prefix) {
        current->text += prefix;
        current->text += ' ';
    }
    current->text += text;
    current->text += '\n';
}

}  // namespace

// ---- Writers --------------------------------------------------------------------

#define FW_WRITER(name, prefix)             \
    void name(const char *fmt, ...) {       \
        va_list ap;                         \
        va_start(ap, fmt);                  \
        emit(prefix, fmt, ap);              \
        va_end(ap);                         \
    }

void ruleset_write(const char *prefix, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(prefix, fmt, ap);
    va_end(ap);
}
FW_WRITER(ruleset_line, nullptr)
FW_WRITER(ruleset_prerouting, "-A PREROUTING")
FW_WRITER(ruleset_postrouting, "-A POSTROUTING")
FW_WRITER(ruleset_insert_postrouting, "-I POSTROUTING")
FW_WRITER(ruleset_forward, "-A FORWARD")
FW_WRITER(ruleset_input, "-A INPUT")
FW_WRITER(ruleset_upnp, "-A upnp")
FW_WRITER(ruleset_append, "-A")
#undef FW_WRITER

void ruleset_block(std::string_view lines) {
    if (!current || lines.empty()) return;
    if (has_control(lines, true)) {
        fw_note("collected rules left out: they hold a control character");
        return;
    }
    current->text.append(lines);
    if (current->text.back() != '\n') current->text += '\n';
}

// ---- Notes and actions ------------------------------------------------------------

void fw_note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string note = vformat(fmt, ap);
    va_end(ap);
    if (current) current->notes.push_back(std::move(note));
    else vx_loginfo(TAG, "%s", note.c_str());
}

void fw_action(std::string what, std::function<void()> run) {
    if (!current) return;
    if (current_once && !current_once->insert(what).second) return;  // the same action once a build
    current->actions.push_back({std::move(what), std::move(run)});
}

void fw_action_modules(const char *modules) {
    std::string list = modules;
    fw_action("insmod " + list, [list] { insmod(list.c_str()); });
}

void fw_action_sysnet(std::string path, std::string value) {
    fw_action("sysctl net/" + path + "=" + value, [path, value] { writeprocsysnet(path.c_str(), value.c_str()); });
}

void fw_action_default(std::string key, std::string value) {
    fw_action("default " + key + "=" + value, [key, value] {
        if (!nvram_exists(key.c_str())) nvram_set(key.c_str(), value.c_str());
    });
}

void fw_action_command(std::vector<std::string> argv, bool silent) {
    std::string what;
    for (auto &a : argv) what += (what.empty() ? "" : " ") + a;
    fw_action(what, [argv, silent] { eval_argv(argv, silent ? EVAL_SILENT : EVAL_INHERIT); });
}

// ---- Checks ---------------------------------------------------------------------------

bool fw_valid_ifname(std::string_view name) { return valid_config_ifname(name, true); }

bool fw_valid_ipv4(std::string_view addr) {
    return addr.find('\0') == std::string_view::npos && valid_ipv4(std::string(addr).c_str());
}

bool fw_valid_netmask(std::string_view mask) {
    return mask.find('\0') == std::string_view::npos && valid_ipv4_mask(std::string(mask).c_str());
}

unsigned fw_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return 0;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535 ? v : 0;
}

std::string fw_quote(std::string_view value) {
    std::string out = "\"";
    std::size_t shown = 0;
    for (unsigned char c : value) {
        if (++shown > 64) {
            out += "...";
            break;
        }
        if (c == '\n') out += "\\n";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

namespace {
const char *key_checked(const char *key, bool quiet_when_empty, bool (*ok)(std::string_view), const char *what) {
    const char *v = nvram_safe_get(key);
    if (ok(v)) return v;
    if (!(*v == '\0' && quiet_when_empty))
        fw_note("%s: %s is not %s; its rule is left out", key, fw_quote(v).c_str(), what);
    return nullptr;
}
}  // namespace

const char *fw_key_ifname(const char *key, bool quiet_when_empty) {
    return key_checked(key, quiet_when_empty, fw_valid_ifname, "an interface name");
}
const char *fw_key_ipv4(const char *key, bool quiet_when_empty) {
    return key_checked(key, quiet_when_empty, fw_valid_ipv4, "an IPv4 address");
}
const char *fw_key_netmask(const char *key, bool quiet_when_empty) {
    return key_checked(key, quiet_when_empty, fw_valid_netmask, "a netmask");
}
unsigned fw_key_port(const char *key, bool quiet_when_empty) {
    const char *v = nvram_safe_get(key);
    unsigned port = fw_port(v);
    if (!port && !(*v == '\0' && quiet_when_empty))
        fw_note("%s: %s is not a port; its rule is left out", key, fw_quote(v).c_str());
    return port;
}

// ---- Extensions ---------------------------------------------------------------------------

bool fw_extension_available(const char *name) {
    if (current_run && current_run->all_extensions) return true;
    const fw_extension *ext = nullptr;
    for (auto &e : fw_optional_extensions)
        if (std::strcmp(e.name, name) == 0) ext = &e;
    // Each kernel list is read once a process (one start, or one switch).
    static std::optional<std::string> lists[2];
    static bool read[2] = {false, false};
    int which = ext && !ext->target ? 0 : 1;
    if (!read[which]) {
        lists[which] = read_file(which == 0 ? "/proc/net/ip_tables_matches" : "/proc/net/ip_tables_targets");
        read[which] = true;
    }
    if (!lists[which]) return false;
    for (auto word : split_words(*lists[which], '\n'))
        if (word == name) return true;
    return false;
}

// ---- Targets and run inputs -----------------------------------------------------------------

int fw_log_level(void) { return nvram_matchi("log_enable", 1) ? nvram_geti("log_level") : 0; }

void fw_set_targets(void) {
    int level = fw_log_level();
    std::snprintf(target_drop, sizeof target_drop, "%s", level >= 1 ? "logdrop" : "DROP");
    std::snprintf(target_accept, sizeof target_accept, "%s", level >= 2 ? "logaccept" : "ACCEPT");
    std::snprintf(target_reject, sizeof target_reject, "%s", level >= 1 ? "logreject" : "REJECT --reject-with tcp-reset");
    auto port_or = [](const char *key, int def) {
        unsigned p = fw_port(nvram_safe_get(key));
        return p ? static_cast<int>(p) : def;
    };
    web_lanport = nvram_matchi("remote_mgt_https", 1) ? port_or("https_lanport", 443) : port_or("http_lanport", 80);
}

bool is_separate_network(const char *name) {
    return nvram_nmatch("0", "%s_bridged", name) || isbridge(name);
}

namespace {
// "neither empty nor 0": a remote service whose outside port is a usable port.
bool remote_port_set(const char *key) {
    const char *v = nvram_safe_get(key);
    if (!*v || std::strcmp(v, "0") == 0) return false;
    if (!fw_port(v)) {
        fw_note("%s: %s is not a port; the remote access it opens stays off", key, fw_quote(v).c_str());
        return false;
    }
    return true;
}
}  // namespace

fw_run fw_run_inputs(void) {
    fw_run run;
    // Notes about the inputs go with the build they are for.
    fw_build scratch;
    fw_build *saved = current;
    current = &scratch;
    const std::string iflist = getIfLists();
    for (auto word : split_words(iflist)) {
        if (fw_valid_ifname(word)) run.iflist += (run.iflist.empty() ? "" : " ") + std::string(word);
        else fw_note("interface list: %s is not an interface name; left out", fw_quote(word).c_str());
    }
    if (const char *lan = fw_key_ifname("lan_ifname")) run.lan_if = lan;

    char face[32];
    safe_get_wan_face(face, sizeof face);
    std::string wan = face;
    if (nvram_match("wan_proto", "pptp") && nvram_empty("pptp_get_ip")) {
        const char *sta = getSTA();
        wan = sta && *sta ? sta : nvram_safe_get("wan_ifname");
    }
    if (fw_valid_ifname(wan)) run.wan_if = wan;
    else if (!wan.empty()) fw_note("WAN interface %s is not an interface name; WAN rules are left out", fw_quote(wan).c_str());

    const char *addr = get_wan_ipaddr();
    if (addr && fw_valid_ipv4(addr)) run.wan_addr = addr;
    run.wan_active = !run.wan_addr.empty() && wanactive(run.wan_addr.c_str());
    run.gateway = has_gateway();

    const char *lanip = nvram_safe_get("lan_ipaddr");
    if (fw_valid_ipv4(lanip)) run.lan_prefix.assign(lanip, std::strrchr(lanip, '.') + 1);

    const char *dmz = nvram_safe_get("dmz_ipaddr");
    run.dmz = run.gateway && nvram_matchi("dmz_enable", 1) && *dmz && std::atoi(dmz) != 0;
    run.remote_web = nvram_matchi("remote_management", 1) && remote_port_set("http_wanport");
    run.remote_ssh = nvram_matchi("remote_mgt_ssh", 1) && nvram_matchi("sshd_enable", 1) && remote_port_set("sshd_wanport");
    run.remote_telnet =
        nvram_matchi("remote_mgt_telnet", 1) && nvram_matchi("telnetd_enable", 1) && remote_port_set("telnet_wanport");
    const char *blocks[] = {"block_java", "block_activex", "block_cookie", "block_proxy"};
    for (int bit = 0; bit < 4; ++bit)
        if (nvram_matchi(blocks[bit], 1)) run.webfilter |= 1 << bit;
    current = saved;
    run.notes = std::move(scratch.notes);
    return run;
}

std::vector<std::string> fw_other_interfaces(const fw_run &run) {
    char face[32];
    safe_get_wan_face(face, sizeof face);
    const char *lan = nvram_safe_get("lan_ifname");
    // The WAN port under a PPP face is no LAN-side network either: new
    // connections from it are never accepted as a guest's would be.
    const char *port = nvram_safe_get("wan_ifname");
    std::vector<std::string> out;
    for (auto word : split_words(run.iflist))
        if (word != face && word != lan && word != port) out.emplace_back(word);
    return out;
}

// ---- Mangle table ---------------------------------------------------------------------------

namespace {

void ip6_mangle_twin(const std::vector<std::string> &rule) {
    std::vector<std::string> del{IP6TABLES, "-t", "mangle", "-D"}, add{IP6TABLES, "-t", "mangle", "-A"};
    del.insert(del.end(), rule.begin(), rule.end());
    add.insert(add.end(), rule.begin(), rule.end());
    fw_action_command(del, true);
    fw_action_command(add, true);
}

void mangle_table(const fw_run &run) {
    const char *wan = run.wan_if.c_str();
    bool ipv6 = nvram_match("ipv6_enable", "1");
    ruleset_line("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");

    bool priority = false;
    if (nvram_matchi("wan_priority", 1) && *wan && isvlan(wan)) {
        priority = true;
        std::string vlan = wan;
        fw_action("egress map " + vlan + " 0:6 1:0", [vlan] {
            vlan_set_egress_map(vlan.c_str(), 0, 6);
            vlan_set_egress_map(vlan.c_str(), 1, 0);
        });
        fw_action_modules("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle xt_DSCP xt_CLASSIFY");
        ruleset_prerouting("-i %s -j MARK --set-mark 0x100000", wan);
        ruleset_postrouting("-o %s -j MARK --set-mark 0x100000", wan);
        ruleset_postrouting("-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
        ruleset_postrouting("-o %s -p udp --dport 67 -j CLASSIFY --set-class 0:0", wan);
        if (ipv6) {
            ip6_mangle_twin({"PREROUTING", "-i", wan, "-j", "MARK", "--set-mark", "0x100000"});
            ip6_mangle_twin({"POSTROUTING", "-o", wan, "-j", "MARK", "--set-mark", "0x100000"});
            ip6_mangle_twin({"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"});
            ip6_mangle_twin({"POSTROUTING", "-o", wan, "-p", "udp", "--dport", "547", "-j", "CLASSIFY", "--set-class", "0:0"});
        }
    }

    if (nvram_matchi("filter_tos", 1)) {
        fw_action_modules("xt_DSCP");
        if (!priority && *wan) {
            ruleset_prerouting("-i %s -j MARK --set-mark 0x100000", wan);
            ruleset_postrouting("-o %s -j MARK --set-mark 0x100000", wan);
        }
        ruleset_postrouting("-m mark --mark 0x100000 -j TOS --set-tos 0x00");
        if (ipv6) ip6_mangle_twin({"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "TOS", "--set-tos", "0x00"});
    }

    ruleset_forward("-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");

    if (nvram_match("wan_proto", "iphone") || nvram_match("wan_proto", "android") || nvram_match("wan_proto", "3g")) {
        fw_action_modules("xt_HL");
        if (*wan) ruleset_insert_postrouting("-o %s -j TTL --ttl-set 65", wan);
    }
    qos_mangle_rules(run);
    ruleset_line("COMMIT");
}

// ---- nat table ------------------------------------------------------------------------------

void nat_table(const fw_run &run) {
    ruleset_line("*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n\n:upnp - [0:0]");
    upnp_nat_declarations();
    if (run.wan_active) {
        forwarding_nat_rules(run);
        nat_postrouting_rules(run);
    } else {
        dns_redirect_rules(nullptr, run);
        notrack_rules();
    }
    ruleset_line("COMMIT");
}

// Fields of a static_route entry, split at any of "><:,".
std::vector<std::string> route_fields(std::string_view entry) {
    std::vector<std::string> out(1);
    for (char c : entry) {
        if (std::strchr("><:,", c)) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// "-s <addr>/<len>" source of a network key pair, or "" with a note.
bool network_of(const char *addr_key, const char *mask_key, std::string &addr, int &len) {
    const char *a = fw_key_ipv4(addr_key);
    const char *m = fw_key_netmask(mask_key);
    if (!a || !m) return false;
    addr = a;
    len = getmask(m);
    return true;
}

std::string read_value(const char *key, const char *def) {
    const char *v = nvram_get(key);
    return v ? v : def;
}

}  // namespace

void notrack_rules(void) {
    // Every filter body of this builder uses connection states, and the DNS
    // redirection of the inactive WAN needs NAT: a catch-all NOTRACK rule
    // would make those rules match nothing. So the raw table gets no NOTRACK
    // rule, and one left from an earlier firmware is removed: once a boot
    // (the marker is ours and /tmp goes with the boot), because an iptables
    // call costs as much as the rest of a build.
    constexpr const char *done = "/tmp/.fw_notrack_removed";
    struct stat st;
    if (lstat(done, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return;
    fw_action("remove a leftover NOTRACK rule", [] {
        eval_va_silence(IPTABLES, "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK", nullptr);
        write_file(done, "", MODE_FILE);
    });
}

void nat_postrouting_rules(const fw_run &run) {
    const char *wan = run.wan_if.c_str();
    const char *wanaddr = run.wan_addr.c_str();
    bool wan_ok = *wan && run.wan_active;
    if (!run.gateway) {
        notrack_rules();
        if (wan_ok && nvram_matchi("wl_br1_enable", 1))
            ruleset_postrouting("-o %s -j SNAT --to-source %s", wan, wanaddr);
        return;
    }

    if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
        const char *tvif = fw_key_ifname("tvnicfrom");
        const char *tvaddr = fw_key_ipv4("tvnicaddr");
        if (tvif && tvaddr) ruleset_postrouting("-o %s -j SNAT --to-source %s", tvif, tvaddr);
    }

    if (wan_ok && nvram_invmatch("br0_nat", "0")) {
        forward_ip_rules(1, run);
        std::string lanaddr;
        int lanlen = 0;
        if (network_of("lan_ipaddr", "lan_netmask", lanaddr, lanlen))
            ruleset_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", lanaddr.c_str(), lanlen, wan, wanaddr);
        for (auto word : split_words(nvram_safe_get("static_route"))) {
            auto f = route_fields(word);
            if (f.size() < 6 || f[0].empty() || f[1].empty() || f[5] != "1") continue;
            if (!fw_valid_ipv4(f[0]) || !fw_valid_netmask(f[1])) {
                fw_note("static_route: %s has no usable network; its source NAT is left out", fw_quote(word).c_str());
                continue;
            }
            ruleset_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", f[0].c_str(), getmask(f[1].c_str()), wan, wanaddr);
        }
    }

    const char *proto = nvram_safe_get("wan_proto");
    if (!std::strcmp(proto, "pppoe_dual") ||
        ((!std::strcmp(proto, "pptp") || !std::strcmp(proto, "l2tp")) && nvram_matchi("wan_dualaccess", 1))) {
        const char *sta = getSTA();
        std::string dual = sta && *sta ? sta : nvram_safe_get("wan_ifname");
        std::string addr = get_ipfrominterface(dual.c_str());
        addr = addr.substr(0, addr.find('/'));
        if (fw_valid_ifname(dual) && fw_valid_ipv4(addr))
            ruleset_postrouting("-o %s -j SNAT --to-source %s", dual.c_str(), addr.c_str());
        else
            fw_note("dual access: interface %s has no IPv4 address; its source NAT is left out", fw_quote(dual).c_str());
    }

    const char *lan = nvram_safe_get("lan_ifname");
    std::vector<std::string> nat_ifs;
    for (auto word : split_words(run.iflist)) {
        std::string name(word);
        if (name == run.wan_if || name == lan || !is_separate_network(name.c_str())) continue;
        std::string key = name + "_nat";
        std::string nat = read_value(key.c_str(), "1");
        fw_action_default(key, "1");
        if (nat != "1") continue;
        nat_ifs.push_back(name);
        std::string addr;
        int len = 0;
        if (!*wan) continue;
        if (network_of((name + "_ipaddr").c_str(), (name + "_netmask").c_str(), addr, len))
            ruleset_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", addr.c_str(), len, wan, wanaddr);
    }

    bool filter_off = nvram_match("filter", "off");
    bool loopback = nvram_matchi("block_loopback", 0) || filter_off;
    if (loopback) fw_action_modules("xt_pkttype");
    for (auto &name : nat_ifs) {
        std::string key = name + "_bloop";
        std::string bloop = read_value(key.c_str(), nvram_safe_get("block_loopback"));
        fw_action_default(key, nvram_safe_get("block_loopback"));
        std::string loop = "ipv4/conf/" + name + "/loop";
        std::string addr;
        int len = 0;
        if ((bloop == "0" || filter_off) && network_of((name + "_ipaddr").c_str(), (name + "_netmask").c_str(), addr, len)) {
            ruleset_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", name.c_str());
            ruleset_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", name.c_str(), addr.c_str(), len, addr.c_str(), len);
            fw_action_sysnet(loop, "1");
        } else {
            fw_action_sysnet(loop, "0");
        }
    }
    if (loopback && !run.lan_if.empty()) {
        std::string addr;
        int len = 0;
        if (network_of("lan_ipaddr", "lan_netmask", addr, len)) {
            ruleset_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", run.lan_if.c_str());
            ruleset_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", run.lan_if.c_str(), addr.c_str(), len,
                                addr.c_str(), len);
        }
    }
    fw_action_sysnet("ipv4/conf/br0/loop", loopback ? "1" : "0");
    notrack_rules();
}

// ---- filter table ------------------------------------------------------------------------------

namespace {

void filter_table(const fw_run &run) {
    int level = fw_log_level();
    ruleset_line("*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n");
    if (level > 0) ruleset_line(":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n");
    ruleset_line(":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]");
    upnp_filter_declarations();
    for (int n = 1; n <= 20; ++n) {
        ruleset_line(":grp_%d - [0:0]", n);
        ruleset_line(":advgrp_%d - [0:0]", n);
    }

    if (nvram_matchi("limit_telnet", 1) || nvram_matchi("limit_pptp", 1) || nvram_matchi("limit_ssh", 1) ||
        nvram_matchi("limit_ftp", 1)) {
        ruleset_line(":logbrute - [0:0]");
        ruleset_append("logbrute -m recent --set --name BRUTEFORCE --rsource");
        ruleset_append("logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE --rsource -j RETURN");
        ruleset_append("logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
        if (nvram_matchi("log_enable", 1) && nvram_matchi("log_dropped", 1))
            ruleset_append("logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options --log-ip-options");
        ruleset_append("logbrute -j DROP");
    }

    filter_chain_rules(run);

    // The log lines carry no TCP sequence numbers: the log may be shown in
    // the web interface or sent in clear to a remote log host.
    if (level > 0) {
        if (nvram_matchi("log_accepted", 1))
            ruleset_append("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" --log-tcp-options --log-ip-options");
        ruleset_append("logaccept -j ACCEPT");
        if (nvram_matchi("log_dropped", 1)) {
            ruleset_append("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" --log-tcp-options --log-ip-options");
            if (run.gateway && nvram_matchi("filter_invalid", 1))
                ruleset_append("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" --log-tcp-options --log-ip-options");
        }
        ruleset_append("logdrop -j DROP");
        if (nvram_matchi("log_rejected", 1))
            ruleset_append("logreject -j LOG --log-prefix \"WEBDROP \" --log-tcp-options --log-ip-options");
        ruleset_append("logreject -p tcp -j REJECT --reject-with tcp-reset");
    }
    ruleset_line("COMMIT");
}

}  // namespace

fw_build fw_capture(const fw_run &run, const std::function<void()> &body) {
    fw_build build;
    build.notes = run.notes;
    std::set<std::string> once;
    fw_build *saved = current;
    const fw_run *saved_run = current_run;
    std::set<std::string> *saved_once = current_once;
    current = &build;
    current_run = &run;
    current_once = &once;
    body();
    current = saved;
    current_run = saved_run;
    current_once = saved_once;
    // The same note from several rules is told once.
    std::set<std::string> seen;
    std::vector<std::string> notes;
    for (auto &n : build.notes)
        if (seen.insert(n).second) notes.push_back(n);
    build.notes = std::move(notes);
    return build;
}

fw_build generate_mangle_table(const fw_run &run) {
    return fw_capture(run, [&run] { mangle_table(run); });
}

fw_build generate_ruleset(const fw_run &run) {
    return fw_capture(run, [&run] {
        fw_set_targets();
        mangle_table(run);
        nat_table(run);
        filter_table(run);
    });
}

// ---- Lock ----------------------------------------------------------------------------------------

namespace {

constexpr auto LOCK_POLL = std::chrono::milliseconds(50);
constexpr auto LOCK_PATIENCE = std::chrono::seconds(10);  // then a log line
constexpr auto LOCK_GIVE_UP = std::chrono::seconds(60);   // then on without the lock

// The lock file, opened without following a link; a link, or anything but a
// regular file of ours, planted under the name is removed first.
int open_lock_file(void) { return ::open_lock_file(FW_LOCK_PATH); }

bool still_at_path(int fd) {
    struct stat held, named;
    if (fstat(fd, &held) != 0 || lstat(FW_LOCK_PATH, &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

fw_lock_handle firewall_lock(void) {
    auto start = std::chrono::steady_clock::now();
    bool told = false;
    int fd = -1;
    for (;;) {
        if (fd < 0) fd = open_lock_file();
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (still_at_path(fd)) {
                // The lock file holds "L" while a firewall operation runs
                // (for the eye only: the lock is the flock).
                bool marked = ftruncate(fd, 0) == 0 && pwrite(fd, "L", 1, 0) == 1;
                (void)marked;
                return {fd};
            }
            // Released and removed by its holder just now: take the new file.
            close(fd);
            fd = -1;
            continue;
        }
        auto waited = std::chrono::steady_clock::now() - start;
        if (fd < 0) {
            vx_logerror(TAG, "cannot open the firewall lock %s: %s; going on without it", FW_LOCK_PATH, std::strerror(errno));
            return {};
        }
        if (waited >= LOCK_GIVE_UP) {
            vx_logerror(TAG, "the firewall lock has been held for %lld s; going on without it",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
            if (fd >= 0) close(fd);
            return {};
        }
        if (waited >= LOCK_PATIENCE && !told) {
            vx_loginfo(TAG, "waiting for the firewall lock (held for 10 s by another firewall operation)");
            told = true;
        }
        std::this_thread::sleep_for(LOCK_POLL);
    }
}

void firewall_unlock(fw_lock_handle &lock) {
    if (lock.fd < 0) return;
    // Removed while still held: a waiter that locks the removed file sees it
    // is gone and takes the next one, so there is never more than one holder.
    if (still_at_path(lock.fd)) unlink(FW_LOCK_PATH);
    close(lock.fd);
    lock.fd = -1;
}

// ---- Loading --------------------------------------------------------------------------------------

namespace {

// run_restore's result when iptables-restore could not be run at all.
constexpr int RESTORE_NOT_RUN = -2;

// Runs iptables-restore on path, its messages collected. scratch: in a new,
// empty network namespace (or with --test where there are none). Its exit
// status; RESTORE_NOT_RUN (errno set) when the program could not be run: its
// exec failed, or it exited 127 as a shell does for a missing program.
int run_restore(const char *path, bool scratch, std::string &messages, const char *program = IPTABLES_RESTORE) {
    int pipefd[2], errfd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    if (pipe2(errfd, O_CLOEXEC) != 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {pipefd[0], pipefd[1], errfd[0], errfd[1]}) close(fd);
        return -1;
    }
    if (pid == 0) {
        const char *argv[5] = {program, "--wait=10", path, nullptr, nullptr};
        if (scratch && unshare(CLONE_NEWNET) != 0) {
            argv[2] = "--test";
            argv[3] = path;
        }
        dup2(pipefd[1], STDOUT_FILENO);
        dup2(pipefd[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        execvp(argv[0], const_cast<char *const *>(argv));
        int err = errno;
        ssize_t w = write(errfd[1], &err, sizeof err);
        (void)w;
        _exit(127);
    }
    close(pipefd[1]);
    close(errfd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (messages.size() < 16384) messages.append(buf, static_cast<std::size_t>(n));
    }
    close(pipefd[0]);
    int exec_errno = 0;
    while ((n = read(errfd[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {}
    close(errfd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        errno = exec_errno;
        return RESTORE_NOT_RUN;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        errno = ENOENT;
        return RESTORE_NOT_RUN;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number after "line" in iptables-restore's messages ("Error occurred
// at line: 22", "line 22: RULE_APPEND failed", "line 23 failed"), or 0.
int refused_line(const std::string &messages) {
    for (std::size_t at = messages.find("line"); at != std::string::npos; at = messages.find("line", at + 4)) {
        std::size_t i = at + 4;
        while (i < messages.size() && (messages[i] == ':' || messages[i] == ' ')) ++i;
        int n = 0;
        bool digits = false;
        while (i < messages.size() && messages[i] >= '0' && messages[i] <= '9') {
            n = n * 10 + (messages[i++] - '0');
            digits = true;
            if (n > 10000000) break;
        }
        if (digits) return n;
    }
    return 0;
}

// iptables-restore's messages on one line, without its usage hint.
std::string first_message(const std::string &messages) {
    std::string out;
    for (auto line : split_words(messages, '\n')) {
        if (line.find("Try `") != std::string_view::npos) continue;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out.empty() ? "no message" : out.substr(0, 200);
}

// The rule a message names ("Chain 'X' does not exist", "Couldn't load
// target `X'") when the line it gives is a table's COMMIT: the first rule of
// the file that holds the quoted name as a word.
int named_line(const std::vector<std::string_view> &all, const std::string &messages) {
    for (std::size_t q = messages.find_first_of("'`"); q != std::string::npos; q = messages.find_first_of("'`", q + 1)) {
        std::size_t end = messages.find('\'', q + 1);
        if (end == std::string::npos || end == q + 1) continue;
        std::string name = messages.substr(q + 1, end - q - 1);
        if (name.find(' ') != std::string::npos) continue;
        for (std::size_t i = 0; i < all.size(); ++i) {
            std::string_view l = all[i];
            if (l.rfind("-A ", 0) != 0 && l.rfind("-I ", 0) != 0) continue;
            std::size_t at = l.find(name);
            if (at == std::string_view::npos) continue;
            bool start = at == 0 || l[at - 1] == ' ', stop = at + name.size() == l.size() || l[at + name.size()] == ' ';
            if (start && stop) return static_cast<int>(i) + 1;
        }
        q = end;
    }
    return 0;
}

// A table the kernel refused as a whole (its COMMIT is the line named): the
// first rule it refuses, found by loading the table's first k rules into a
// scratch namespace for a halving k. Only done after a refusal.
int refused_rule(const std::vector<std::string_view> &all, int commit) {
    int start = commit - 2;  // the table's "*name" line
    while (start >= 0 && (all[static_cast<std::size_t>(start)].empty() || all[static_cast<std::size_t>(start)][0] != '*')) --start;
    if (start < 0) return 0;
    std::string head;
    std::vector<int> rules;
    for (int i = start; i < commit - 1; ++i) {
        std::string_view l = all[static_cast<std::size_t>(i)];
        if (l.rfind("-A ", 0) == 0 || l.rfind("-I ", 0) == 0) rules.push_back(i);
        else if (rules.empty()) head.append(l).append("\n");
    }
    auto loads = [&](std::size_t k) {
        std::string probe = head;
        for (std::size_t r = 0; r < k; ++r) probe.append(all[static_cast<std::size_t>(rules[r])]).append("\n");
        probe += "COMMIT\n";
        std::string path = std::string(RULESET_PATH) + ".probe", ignored;
        if (write_file(path.c_str(), probe, MODE_FILE) != 0) return true;
        bool ok = run_restore(path.c_str(), true, ignored) == 0;
        unlink(path.c_str());
        return ok;
    };
    std::size_t good = 0, bad = rules.size();  // the first good rules load; all of them do not
    if (bad == 0 || loads(bad)) return 0;
    while (bad - good > 1) {
        std::size_t mid = (good + bad) / 2;
        (loads(mid) ? good : bad) = mid;
    }
    return rules[bad - 1] + 1;
}

// What a failed load leaves in force, for its log line.
const char *what_stays(void) {
    return ruleset_in_force() ? "the rules in force stay" : "no ruleset of this router's is in force";
}

void report_refusal(const std::string &text, const std::string &messages, const char *when) {
    int n = refused_line(messages);
    auto all = text_lines(text);
    bool commit = n <= 0 || static_cast<std::size_t>(n) > all.size() || all[static_cast<std::size_t>(n) - 1] == "COMMIT";
    if (commit) {
        if (int named = named_line(all, messages)) n = named;
        else if (n > 0 && static_cast<std::size_t>(n) <= all.size())
            if (int rule = refused_rule(all, n)) n = rule;
    }
    std::string line;
    if (n > 0 && static_cast<std::size_t>(n) <= all.size()) line = std::string(all[static_cast<std::size_t>(n) - 1]);
    std::string msg = first_message(messages);
    const char *outcome = what_stays();
    vx_logerror(TAG, "%s: the new ruleset was refused at line %d %s (%s); %s", when, n, fw_quote(line).c_str(),
                fw_quote(msg).c_str(), outcome);
    std::fprintf(stderr, "firewall: the new ruleset was refused at line %d: %s (%s); %s\n", n, fw_quote(line).c_str(),
                 msg.c_str(), outcome);
}

// iptables-restore could not be run (err: why): nothing was checked or loaded.
void report_not_run(int err) {
    const char *outcome = what_stays();
    vx_logerror(TAG, "%s could not be run (%s): the new ruleset was neither checked nor loaded; %s", IPTABLES_RESTORE,
                std::strerror(err), outcome);
    std::fprintf(stderr, "firewall: %s could not be run (%s); %s\n", IPTABLES_RESTORE, std::strerror(err), outcome);
}

void mark_in_force(const char *which) {
    if (write_file(RULESET_IN_FORCE, which, MODE_FILE) != 0)
        vx_logerror(TAG, "cannot write %s: a later refused ruleset will be replaced by the minimal one", RULESET_IN_FORCE);
}

}  // namespace

namespace {

// The last ruleset that loaded: a second name of the file that loaded
// (RULESET_PATH is always replaced, never rewritten, so the name keeps it).
constexpr const char *RULESET_LOADED_PATH = "/tmp/.ipt.loaded";

// A file of ours that nobody else may write (not a link, not planted).
bool own_file(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void keep_loaded_copy(void) {
    unlink(RULESET_LOADED_PATH);
    if (link(RULESET_PATH, RULESET_LOADED_PATH) != 0) unlink(RULESET_LOADED_PATH);
}

}  // namespace

bool ruleset_in_force(void) { return own_file(RULESET_IN_FORCE); }

int fw_restore(const char *program, const char *path, bool scratch, std::string &messages) {
    int rc = run_restore(path, scratch, messages, program);
    return rc == RESTORE_NOT_RUN ? 127 : rc;
}

int load_ruleset(const std::string &text) {
    if (write_file(RULESET_PATH, text, MODE_FILE) != 0) {
        vx_logerror(TAG, "cannot write %s; %s", RULESET_PATH, what_stays());
        return -1;
    }
    std::string messages;
    // While a ruleset of ours is in force and a copy of it is kept, the file
    // is loaded at once, and a refusal (whose earlier tables may have been
    // committed) puts that copy back. Otherwise the file is first checked in
    // a scratch namespace, so a refusal changes nothing.
    bool fallback = ruleset_in_force() && own_file(RULESET_LOADED_PATH);
    int rc = 0;
    if (!fallback) {
        rc = run_restore(RULESET_PATH, true, messages);
        if (rc == RESTORE_NOT_RUN) {
            report_not_run(errno);
            return -1;
        }
        if (rc != 0) {
            report_refusal(text, messages, "check");
            return -1;
        }
        messages.clear();
    }
    rc = run_restore(RULESET_PATH, false, messages);
    if (rc == RESTORE_NOT_RUN) {
        report_not_run(errno);
        return -1;
    }
    if (rc != 0) {
        if (fallback) {
            std::string ignored;
            if (run_restore(RULESET_LOADED_PATH, false, ignored) != 0) {
                // Part of the refused file may be in force: not ours any more.
                unlink(RULESET_IN_FORCE);
                vx_logerror(TAG, "the last ruleset that loaded (%s) does not load again either", RULESET_LOADED_PATH);
            }
        }
        // Without a kept copy only a change of the kernel's state between the
        // check and the load gets here (memory, a module removed).
        report_refusal(text, messages, "load");
        return -1;
    }
    keep_loaded_copy();
    mark_in_force("full\n");
    return 0;
}

std::string minimal_ruleset(const fw_run &run) {
    std::string out = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n";
    out += "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
    out += "-A INPUT -i lo -j ACCEPT\n";
    const std::string &lan = run.lan_if, &wan = run.wan_if;
    // The WAN side: its face and, under a PPP face, the port below it.
    std::vector<std::string> wan_side;
    if (!wan.empty() && wan != lan) wan_side.push_back(wan);
    std::string port = nvram_safe_get("wan_ifname");
    if (fw_valid_ifname(port) && port != wan && port != lan) wan_side.push_back(port);
    for (auto &w : wan_side) out += "-A INPUT -i " + w + " -p udp --sport 67 --dport 68 -j ACCEPT\n";
    if (!lan.empty()) out += "-A INPUT -i " + lan + " -j ACCEPT\n";
    out += "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
    if (!lan.empty() && lan != wan) out += "-A FORWARD -i " + lan + " -o " + lan + " -j ACCEPT\n";
    out += "COMMIT\n";
    return out;
}

int load_minimal_ruleset(const fw_run &run) {
    std::string text = minimal_ruleset(run);
    if (write_file(MINIMAL_RULESET_PATH, text, MODE_FILE) != 0) {
        vx_logerror(TAG, "cannot write %s: the router has no closed ruleset in force", MINIMAL_RULESET_PATH);
        return -1;
    }
    std::string messages;
    // One table: its restore is whole or nothing, no check needed first.
    int rc = run_restore(MINIMAL_RULESET_PATH, false, messages);
    if (rc != 0) {
        const char *why = rc == RESTORE_NOT_RUN ? std::strerror(errno) : nullptr;
        std::string msg = why ? std::string(IPTABLES_RESTORE) + " could not be run: " + why : first_message(messages);
        vx_logerror(TAG, "the minimal closed ruleset could not be loaded either (%s): the router has no closed ruleset in force",
                    fw_quote(msg).c_str());
        std::fprintf(stderr, "firewall: the minimal closed ruleset could not be loaded (%s)\n", msg.c_str());
        return -1;
    }
    mark_in_force("minimal\n");
    vx_logerror(TAG, "the minimal closed ruleset is in force: the WAN side reaches neither the router nor the LAN, "
                     "the LAN reaches the router; the full ruleset comes with the next firewall start that loads");
    return 0;
}

// ---- The build ---------------------------------------------------------------------------------

namespace {

struct sysnet_default {
    const char *path;
    const char *key;
    const char *def;
};
constexpr sysnet_default kernel_parameters[] = {
    {"core/netdev_max_backlog", "net.core.netdev_max_backlog", "2048"},
    {"ipv4/tcp_fin_timeout", "net.ipv4.tcp_fin_timeout", "40"},
    {"ipv4/tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_intvl", "30"},
    {"ipv4/tcp_keepalive_probes", "net.ipv4.tcp_keepalive_probes", "5"},
    {"ipv4/tcp_keepalive_time", "net.ipv4.tcp_keepalive_time", "120"},
    {"ipv4/tcp_retries2", "net.ipv4.tcp_retries2", "5"},
    {"ipv4/tcp_syn_retries", "net.ipv4.tcp_syn_retries", "3"},
    {"ipv4/tcp_synack_retries", "net.ipv4.tcp_synack_retries", "3"},
    {"ipv4/tcp_tw_recycle", "net.ipv4.tcp_tw_recycle", "0"},
    {"ipv4/tcp_tw_reuse", "net.ipv4.tcp_tw_reuse", "1"},
    {"ipv4/icmp_ignore_bogus_error_responses", "net.ipv4.icmp_ignore_bogus_error_responses", "1"},
    {"ipv4/icmp_echo_ignore_broadcasts", "net.ipv4.icmp_echo_ignore_broadcasts", "1"},
    {"ipv4/tcp_rfc1337", "net.ipv4.tcp_rfc1337", "1"},
    {"ipv4/tcp_syncookies", "net.ipv4.tcp_syncookies", "1"},
    {"netfilter/nf_conntrack_checksum", "net.netfilter.nf_conntrack_checksum", "0"},
    {"ipv4/conf/default/arp_ignore", "net.ipv4.conf.default.arp_ignore", "1"},
    {"ipv4/conf/all/arp_ignore", "net.ipv4.conf.all.arp_ignore", "1"},
};

// Reading either file flushes the connection table on kernels that have it.
// Elsewhere the table is flushed over ctnetlink.
void flush_conntrack(void) {
    bool flushed = false;
    for (const char *path : {"/proc/net/ip_conntrack_flush", "/proc/sys/net/netfilter/nf_conntrack_flush"}) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[256];
        while (read(fd, buf, sizeof buf) > 0) {}
        close(fd);
        flushed = true;
    }
    if (!flushed && conntrack_flush() != 0 && errno != EPROTONOSUPPORT)
        vx_logerror(TAG, "cannot flush the connection tracking table: %s", std::strerror(errno));
}

// A script of ours in /tmp: a regular file of this user that nobody else may
// write (never a link or a file someone else put there).
bool own_script(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void run_rc_firewall(void) {
    write_custom_script("rc_firewall");
    if (!own_script("/tmp/.rc_firewall")) return;
    // The script runs with the firmware's PATH; ours is put back afterwards.
    const char *old = std::getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    eval_va("/bin/sh", "/tmp/.rc_firewall", nullptr);
    if (old) setenv("PATH", saved.c_str(), 1);
    else unsetenv("PATH");
}

void enable_ip_forward(void) {
    const char *path = "/proc/sys/net/ipv4/ip_forward";
    std::FILE *f = std::fopen(path, "r+");
    if (!f) {
        std::perror(path);
        return;
    }
    std::fputc('1', f);
    std::fclose(f);
}

}  // namespace

void fw_run_user_rules(void) { run_rc_firewall(); }

void start_loadfwmodules(void) {
    insmod("iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT xt_limit xt_TCPMSS "
           "xt_connbytes xt_connlimit xt_CLASSIFY xt_recent xt_conntrack xt_state xt_string xt_LOG xt_iprange "
           "xt_tcpmss xt_NETMAP compat_xtables ipt_MASQUERADE iptable_filter nf_reject_ipv4 ipt_REJECT nf_nat_h323 "
           "ipt_TRIGGER nf_nat_masquerade_ipv4 ipt_ah");
}

void start_firewall(void) {
    fw_lock_handle lock = firewall_lock();
    if (nvram_invmatch("sfe", "0")) stop_sfe();
    run_config_scripts(".prewall");
    start_loadfwmodules();
    flush_conntrack();
    writeproc("/proc/net/arp_spoofing_enable", nvram_matchi("arp_spoofing", 1) ? "1" : "0");
    writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
    for (auto &p : kernel_parameters) writeprocsysnet(p.path, nvram_default_get(p.key, p.def));

    fw_run run = fw_run_inputs();
    // Modules of the optional extensions the rules would use, so that the
    // kernel lists them when it has them.
    if (nvram_invmatch("filter", "off") && run.webfilter) insmod("ipt_webstr");
    fw_build build = generate_ruleset(run);
    for (auto &note : build.notes) vx_loginfo(TAG, "%s", note.c_str());
    for (auto &action : build.actions) {
        vx_debug(3, "firewall: %s\n", action.what.c_str());
        action.run();
    }
    // Connections the new rules refuse are cut, those tracked again in the
    // meantime included.
    if (load_ruleset(build.text) == 0) {
        flush_conntrack();
        upnp_restore_mappings();
    } else if (!ruleset_in_force()) {
        load_minimal_ruleset(run);
    }

    bool ipv6_loaded = nvram_invmatch("ipv6_enable", "0") && ipv6_firewall_rules(run) == 0;
    run_config_scripts(".firewall");
    run_rc_firewall();
    start_wanup();
    enable_ip_forward();
    if (nvram_matchi("ipv6_enable", 1)) ipv6_forwarding_on(ipv6_loaded, nvram_default_get("net.ipv6.conf.all.forwarding", "1"));
    if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
        stop_chilli();
        start_chilli();
    }
    if (nvram_matchi("openvpncl_enable", 1) && own_script("/tmp/openvpncl_fw.sh"))
        openvpn_run_fw_script("/tmp/openvpncl_fw.sh", OPENVPNCL_FW_LOCK);
    if (nvram_matchi("openvpn_enable", 1) && own_script("/tmp/openvpnsrv_fw.sh"))
        openvpn_run_fw_script("/tmp/openvpnsrv_fw.sh", OPENVPNSRV_FW_LOCK);
    if (nvram_matchi("pppoeserver_enabled", 1)) {
        stop_pppoeserver();
        start_pppoeserver();
    }
    start_sfe();
    stop_splashd();
    start_splashd();
    start_sysctl_config();
    eval_va("tvxbwmon", "setup", "/tmp/bw.db", nullptr);
    start_qos_after_ruleset();
    firewall_unlock(lock);
}
