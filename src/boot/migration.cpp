// start_nvram: at every boot, run-time keys of the last boot are cleared and
// old values normalised; a store written by older firmware is then migrated
// step by step to the current layout (nvram_ver 10). Each step raises the
// version only when its work is done, so a step cut short runs again.
//
// The migration renames interface names (ath<N> became wlan<N>) in key names
// and in the values of keys that hold interface names; no other value is
// touched, so SSIDs, passphrases, keys and scripts come through byte for byte.

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "platform/board.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

constexpr int CURRENT_VERSION = 10;
constexpr int HW_TYPE_BCM4702 = 6;

// ---- Every boot ---------------------------------------------------------------

void unset_existing(const std::set<std::string> &keys, const std::string &key) {
    if (keys.count(key)) nvram_unset(key.c_str());
}

// Splits a text into its blank-separated words.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// A QoS list: entries of `fields` blank-separated fields, each closed by "|".
// An entry of an older layout has fewer fields: the missing last ones (at
// most `pad`) become "0". Reading stops at the first entry that does not
// parse; the entries read so far are kept. drop: entries whose fourth field
// is one of these are left out.
std::string rewrite_qos_list(const char *value, std::size_t fields, std::size_t pad,
                             std::initializer_list<const char *> drop) {
    std::string out;
    std::string_view rest(value);
    while (!rest.empty()) {
        std::size_t bar = rest.find('|');
        if (bar == std::string_view::npos) break;
        std::vector<std::string> entry = words_of(rest.substr(0, bar));
        rest.remove_prefix(bar + 1);
        if (entry.size() > fields || entry.size() + pad < fields) break;
        while (entry.size() < fields) entry.emplace_back("0");
        bool dropped = false;
        for (const char *d : drop)
            if (entry[3] == d) dropped = true;
        if (dropped) continue;
        if (!out.empty()) out += ' ';
        for (const std::string &f : entry) out += f + ' ';
        out += '|';
    }
    return out;
}

void clear_runtime_keys(void) {
    std::set<std::string> keys;
    for (auto &[k, v] : nvram_pairs()) keys.insert(k);

    for (const char *k : {"wl0_hwaddr", "action_service", "sshd_keyready"}) unset_existing(keys, k);
    for (const char *k : {"wan_get_dns", "openvpn_get_dns", "ddns_change", "wan_get_domain", "ping_ip", "ping_times",
                          "filter_port", "upnp_wan_proto"})
        nvram_set(k, "");
    nvram_seti("filter_id", 1);

    for (int i = 0; i < 1000; ++i) unset_existing(keys, "forward_port" + std::to_string(i));
    nvram_seti("forward_cur", 0);

    if (check_hw_type() == HW_TYPE_BCM4702) {
        nvram_seti("opo", 0);
        nvram_seti("ag0", 0);
    }
    for (int port = 1; port <= 4; ++port) {
        std::string key = "svqos_port" + std::to_string(port) + "bw";
        if (nvram_match(key.c_str(), "full")) nvram_set(key.c_str(), "FULL");
    }
    for (int i = 0; i <= 7; ++i) unset_existing(keys, "filter_services" + std::to_string(i));
    for (int i = 1; i <= 20; ++i) unset_existing(keys, "tod" + std::to_string(i) + "_enabled");
    for (const char *k : {"3gcontrol", "3gdata", "wan_3g_mode", "wan_3g_signal", "wan_3g_status", "wan_3g_imsi"})
        unset_existing(keys, k);

    for (const char *k : {"openvpn_lzo", "openvpncl_lzo"}) {
        if (nvram_match(k, "0"))
            nvram_set(k, "no");
        else if (nvram_match(k, "1"))
            nvram_set(k, "adaptive");
    }
    for (const char *k : {"vdsl_state", "fromvdsl", "do_reboot"}) unset_existing(keys, k);
    nvram_seti("auth_time", 0);
    nvram_set("dist_type", "std");

    if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
        nvram_seti("hopdwell", 1000);
        nvram_seti("hopseq", 0);
    }
    unset_existing(keys, "lasthour");

    if (nvram_exists("svqos_aqd") && !nvram_match("svqos_aqd", "codel") && !nvram_match("svqos_aqd", "fq_codel") &&
        !nvram_match("svqos_aqd", "pie"))
        nvram_set("svqos_aqd", "sfq");

    if (!nvram_empty("svqos_macs")) {
        std::string list = rewrite_qos_list(nvram_safe_get("svqos_macs"), 6, 2, {"hostapd", "pppd"});
        nvram_set("svqos_macs", list.c_str());
    }
    if (!nvram_empty("svqos_ips")) {
        std::string list = rewrite_qos_list(nvram_safe_get("svqos_ips"), 5, 2, {});
        nvram_set("svqos_ips", list.c_str());
    }
}

// ---- Version 4: ath<N> became wlan<N> -----------------------------------------------

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool digit_at(std::string_view text, std::size_t pos) {
    return pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]));
}

// A whole old interface name: ath<N>, or ath<N>.<sub> (a virtual or station
// interface).
bool is_old_ifname(std::string_view word) {
    if (!starts_with(word, "ath") || !digit_at(word, 3)) return false;
    std::size_t i = 3;
    while (digit_at(word, i)) ++i;
    if (i == word.size()) return true;
    if (word[i] != '.' || i + 1 == word.size()) return false;
    for (++i; i < word.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(word[i]))) return false;
    return true;
}

// A key name of the old layout: ath<N>... and bat_ath<N>....
std::string renamed_key(const std::string &key) {
    if (starts_with(key, "ath") && digit_at(key, 3)) return "wlan" + key.substr(3);
    if (starts_with(key, "bat_ath") && digit_at(key, 7)) return "bat_wlan" + key.substr(7);
    return key;
}

// Keys whose values are interface names or lists of them: the name ends in
// one of the suffixes below, or does so before an index ("wan_ifname2",
// "wan_ifname_1").
bool holds_interface_names(std::string_view key) {
    if (key == "wan_default" || key == "wifi_display") return true;
    std::string_view base = key;
    while (!base.empty() && std::isdigit(static_cast<unsigned char>(base.back()))) base.remove_suffix(1);
    if (base.size() < key.size() && !base.empty() && base.back() == '_') base.remove_suffix(1);
    for (std::string_view k : {key, base})
        for (std::string_view suffix :
             {"ifname", "ifnames", "iface", "ifaces", "vifs", "_if", "interface", "interfaces", "_dev", "_devs"})
            if (k.size() >= suffix.size() && k.substr(k.size() - suffix.size()) == suffix) return true;
    return false;
}

// The value with every whole old interface name renamed; all else,
// whitespace included, kept as it is.
std::string renamed_words(std::string_view value) {
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] == ' ') {
            out += value[i++];
            continue;
        }
        std::size_t start = i;
        while (i < value.size() && value[i] != ' ') ++i;
        std::string_view word = value.substr(start, i - start);
        if (is_old_ifname(word)) {
            out += "wlan";
            out += word.substr(3);
        } else {
            out += word;
        }
    }
    return out;
}

// A field of a list entry with a leading old interface name renamed.
std::string converted(const std::string &field) {
    if (starts_with(field, "ath") && digit_at(field, 3)) return "wlan" + field.substr(3);
    return field;
}

// Field idx of an entry (fields separated by ':' or '>'), or def when the
// entry has no such field or it is empty.
std::string field(const std::string &entry, int idx, const char *def = "") {
    char buf[256];
    const char *f = getentrybyidx(buf, entry.c_str(), idx);
    return f && *f ? std::string(f) : std::string(def);
}

// What follows field idx of an entry (without its separator), or "".
std::string after_field(const std::string &entry, int idx) {
    std::size_t pos = 0;
    for (int i = 0; i <= idx; ++i) {
        pos = entry.find_first_of(":>", pos);
        if (pos == std::string::npos) return "";
        ++pos;
    }
    return entry.substr(pos);
}

using entry_rewriter = std::string (*)(const std::string &entry);

std::string rewrite_bridgesif(const std::string &e) {
    return field(e, 0) + ">" + converted(field(e, 1)) + ">" + field(e, 2) + ">" + field(e, 3, "0") + ">" +
           field(e, 4, "1") + ">" + field(e, 5, "100");
}
std::string rewrite_vlan_tags(const std::string &e) {
    return converted(field(e, 0)) + ">" + field(e, 1) + ">" + field(e, 2);
}
// The newer layout's further fields (the route's name...) are kept.
std::string rewrite_static_route(const std::string &e) {
    return field(e, 0) + ":" + field(e, 1) + ":" + field(e, 2) + ":" + field(e, 3) + ":" + converted(field(e, 4)) +
           ":" + after_field(e, 4);
}
std::string rewrite_mdhcpd(const std::string &e) {
    return converted(field(e, 0)) + ">" + field(e, 1) + ">" + field(e, 2) + ">" + field(e, 3) + ">" + field(e, 4);
}
std::string rewrite_olsrd(const std::string &e) {
    std::string out = converted(field(e, 0));
    for (int i = 1; i <= 9; ++i) out += ">" + field(e, i);
    return out;
}

void rewrite_list(const char *key, entry_rewriter rewrite) {
    if (nvram_empty(key)) return;
    std::string out;
    for (const std::string &entry : words_of(nvram_safe_get(key))) {
        if (!out.empty()) out += ' ';
        out += rewrite(entry);
    }
    nvram_set(key, out.c_str());
}

void migrate_wireless_names(void) {
    for (auto &[key, value] : nvram_pairs()) {
        std::string new_key = renamed_key(key);
        std::string new_value = holds_interface_names(new_key) ? renamed_words(value) : value;
        if (new_key == key && new_value == value) continue;
        if (new_key != key) nvram_unset(key.c_str());
        nvram_set(new_key.c_str(), new_value.c_str());
    }
    rewrite_list("bridgesif", rewrite_bridgesif);
    rewrite_list("vlan_tags", rewrite_vlan_tags);
    rewrite_list("static_route", rewrite_static_route);
    rewrite_list("mdhcpd", rewrite_mdhcpd);
    rewrite_list("olsrd_interfaces", rewrite_olsrd);
    nvram_seti("block_multicast", 1);
    nvram_seti("nvram_ver", 5);
    nvram_async_commit();
}

// ---- Version 5: switch-port flags became codes of their own -----------------------------

void migrate_port_flags(void) {
    for (int port = 0; port <= 6; ++port) {
        std::string key = "port" + std::to_string(port) + "vlans";
        if (!nvram_exists(key.c_str())) continue;
        nvram_set(key.c_str(), port_flag_codes(nvram_safe_get(key.c_str())).c_str());
    }
    nvram_seti("portvlan_count", 16);
    nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
    nvram_seti("nvram_ver", 6);
}

}  // namespace

std::string port_flag_codes(const char *value) {
    std::string out;
    for (const std::string &word : words_of(value)) {
        std::string code = word;
        char *end = nullptr;
        long n = std::strtol(word.c_str(), &end, 10);
        if (!word.empty() && *end == '\0' && n >= 16 && n <= 31) {
            switch (n) {
                case 18: n = 19; break;
                case 19: n = 20; break;
                case 20: n = 21; break;
                case 21: n = 18; break;
                default: break;
            }
            code = std::to_string(n * 1000);
        }
        if (!out.empty()) out += ' ';
        out += code;
    }
    return out;
}


void start_nvram(void) {
    clear_runtime_keys();

    int version = nvram_geti("nvram_ver");
    if (version >= CURRENT_VERSION) return;
    if (version <= 4) migrate_wireless_names();
    if (version <= 5) migrate_port_flags();
    if (version <= 6) {
        nvram_set("wifi_display", "wlan0");
        nvram_seti("nvram_ver", 7);
    }
    if (version <= 8) nvram_seti("nvram_ver", 9);
    if (version <= 9) {
        for (int port = 0; port <= 6; ++port) nvram_safe_unset(("port" + std::to_string(port) + "vlans").c_str());
        nvram_seti("vlans", 0);
        nvram_seti("nvram_ver", CURRENT_VERSION);
        nvram_commit();
    }
}
