// Hotspot gateways: the captive portal daemon (plain mode from the chilli
// keys, or the provider mode), its firewall scripts, and the splash gateway.

#include "services/hotspot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "platform/daemons.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"

namespace {

constexpr const char *CHILLI_DIR = "/tmp/chilli";
constexpr const char *CHILLI_CONF = "/tmp/chilli/chilli.conf";
constexpr const char *HOTSS_CONF = "/tmp/chilli/hotss.conf";
// The same path is spelled out again in STARTED_WITH and in the daemon's --statedir and --pidfile
// arguments in start_chilli, so all of them have to change together.
constexpr const char *STATE_DIR = "/var/run/chilli1";

// The provider's fixed data; each value is a setting with this default.
constexpr const char *PROVIDER_RADIUS1 = "radius1.hotspot-provider.invalid";
constexpr const char *PROVIDER_RADIUS2 = "radius2.hotspot-provider.invalid";
constexpr const char *PROVIDER_SECRET = "hs0secret";
constexpr const char *PROVIDER_PORTAL = "portal.hotspot-provider.invalid";
constexpr const char *PROVIDER_DOMAIN = "key.hotspot-provider.invalid";
constexpr const char *PROVIDER_REGISTER = "https://register.hotspot-provider.invalid";
constexpr const char *PROVIDER_SSID_PREFIX = "HotSpot";
constexpr const char *DEFAULT_MACPASSWD = "macauths";

// Either a USB stick mounted at jffs, which takes all four usb_ settings, or a mounted jffs
// partition will do. start_chilli asks once and hands the answer to the configuration writers, so
// the con-up and con-down scripts are named in the file exactly when start_chilli also sets them
// up.
bool storage_available(void) {
    return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) && nvram_matchi("usb_automnt", 1) &&
            nvram_match("usb_mntpoint", "jffs")) ||
           nvram_matchi("jffs_mounted", 1);
}

// "<directive> <value>\n", or nothing (logged) when the value would break
// the file (a line break; another control character, which the daemons take
// for a blank).
std::string line(const char *directive, const std::string &value, const char *key) {
    // The bytes are read as unsigned: with a signed char, the bytes of UTF-8 text would be
    // negative, compare below 0x20 and be rejected.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            // The message names the key and the directive but not the value, because passwords and
            // shared secrets pass through here too.
            vx_logerror("chilli", "%s holds a line break or a control character: \"%s\" is left out", key, directive);
            return "";
        }
    // An empty value is not filtered: it gives the directive followed by a blank. Callers that
    // want no line at all for an unset key test it with nvram_empty first.
    return std::string(directive) + " " + value + "\n";
}

std::string keyline(const char *directive, const char *key) { return line(directive, nvram_safe_get(key), key); }

// Tests only for "nothing set", not for a well-formed address. It is therefore also used on whole
// server lists, whose words dns_words then checks one by one.
bool usable_dns(const std::string &v) { return !v.empty() && v != "0.0.0.0"; }

// dns1/dns2 of the first two words of a server list.
std::string dns_words(const char *key) {
    std::string out;
    int n = 0;
    for (auto w : split_words(nvram_safe_get(key))) {
        if (n == 2) break;
        // An invalid word is skipped before the counter moves, so the numbering has no gaps. For
        // the list "A bad B C" with A, B and C valid, the result is dns1 A and dns2 B, and the
        // loop ends at C.
        if (!valid_ipv4(std::string(w).c_str())) continue;
        out += "dns" + std::to_string(++n) + " " + std::string(w) + "\n";
    }
    return out;
}

// Follows the same hotss_enable test by which start_chilli picks the configuration, so the scripts
// and the dhcpif line speak of the same interface.
std::string portal_interface(void) {
    const char *key = nvram_matchi("hotss_enable", 1) ? "hotss_interface" : "chilli_interface";
    return nvram_safe_get(key);
}

// The WAN interface and address of the scripts' SNAT lines. The scripts run
// through a shell: false (with a log line; the lines are left out) when
// either is not what its name says.
bool snat_source(std::string &wan, std::string &ip) {
    // wan and ip are filled in even when the result is false; callers may put them into a script
    // only after true.
    char face[16];
    wan = safe_get_wan_face(face, sizeof face);
    ip = get_wan_ipaddr();
    if (valid_ifname(wan.c_str()) && valid_ipv4(ip.c_str())) return true;
    vx_logerror("chilli", "the WAN interface \"%s\" or address \"%s\" is not one: no SNAT lines in the scripts",
                loggable(wan).c_str(), loggable(ip).c_str());
    return false;
}

}  // namespace

// With log_enable off the level counts as 0 and nothing is logged. Level 1 logs only the drops,
// level 2 and above the accepted traffic as well.
fw_targets hotspot_targets(void) {
    int level = nvram_matchi("log_enable", 1) ? nvram_geti("log_level") : 0;
    if (level <= 0) return {"ACCEPT", "DROP"};
    if (level == 1) return {"ACCEPT", "logdrop"};
    return {"logaccept", "logdrop"};
}

// $DEV, $NET and $MASK stay as shell variables, filled in when the script runs, while the portal
// interface, the targets and the WAN data are fixed when the text is made. A change to the log
// level or the WAN address thus reaches the rules only through newly written scripts. portal_if
// goes in unquoted, so the caller must have checked it, as start_chilli does.
std::string chilli_ip_up(const std::string &portal_if) {
    fw_targets t = hotspot_targets();
    std::string a = t.accept, d = t.drop;
    std::string s = "#!/bin/sh\n";
    // Each rule is deleted before it is inserted, so running the script again does not pile up
    // duplicates. On the first run the deletions find nothing and merely fail, which does not end
    // the script.
    for (const char *op : {"-D", "-I"}) {
        s += std::string("iptables ") + op + " INPUT -i $DEV -j " + a + "\n";
        s += std::string("iptables ") + op + " FORWARD -i $DEV -j " + a + "\n";
        s += std::string("iptables ") + op + " FORWARD -o $DEV -j " + a + "\n";
    }
    // This drops what enters the portal interface from an address outside the portal's own
    // network. On br0 the same rule would cut the ordinary LAN hosts off from the router, so the
    // bridge is left out.
    if (!portal_if.empty() && portal_if != "br0")
        for (const char *op : {"-D", "-I"})
            s += std::string("iptables -t filter ") + op + " INPUT -i " + portal_if + " ! -s $NET/$MASK -j " + d + "\n";
    // Without a WAN there is no fixed address to translate to; MASQUERADE takes the address of
    // whichever interface the packet leaves by.
    if (nvram_match("wan_proto", "disabled")) {
        s += "iptables -t nat -D POSTROUTING -s $NET/$MASK -j MASQUERADE\n";
        s += "iptables -t nat -I POSTROUTING -s $NET/$MASK -j MASQUERADE\n";
    } else {
        std::string wan, ip;
        if (snat_source(wan, ip))
            for (const char *op : {"-D", "-I"})
                s += std::string("iptables -t nat ") + op + " POSTROUTING -o " + wan +
                     " -s $NET/$MASK -j SNAT --to-source=" + ip + "\n";
    }
    // Turns on strict reverse path filtering: the kernel drops packets whose source address it
    // would not route back out of this interface.
    if (!portal_if.empty()) s += "echo 1 > /proc/sys/net/ipv4/conf/" + portal_if + "/rp_filter\n";
    return s;
}

// iptables -D removes only a rule that matches in full, so every deletion here has to repeat the
// text of its insertion in chilli_ip_up, target included. A rule inserted with logaccept is not
// found by a deletion that says ACCEPT. start_chilli writes both scripts in one go, from the same
// settings.
std::string chilli_ip_down(const std::string &portal_if) {
    fw_targets t = hotspot_targets();
    std::string a = t.accept, d = t.drop;
    std::string s = "#!/bin/sh\n";
    s += "iptables -D INPUT -i $DEV -j " + a + "\n";
    s += "iptables -D FORWARD -i $DEV -j " + a + "\n";
    s += "iptables -D FORWARD -o $DEV -j " + a + "\n";
    if (!portal_if.empty() && portal_if != "br0")
        s += "iptables -t filter -D INPUT -i " + portal_if + " ! -s $NET/$MASK -j " + d + "\n";
    if (nvram_match("wan_proto", "disabled")) {
        s += "iptables -t nat -D POSTROUTING -s $NET/$MASK -j MASQUERADE\n";
    } else {
        std::string wan, ip;
        if (snat_source(wan, ip))
            s += "iptables -t nat -D POSTROUTING -o " + wan + " -s $NET/$MASK -j SNAT --to-source=" + ip + "\n";
    }
    return s;
}

std::string fonusers(void) {
    std::string out;
    char word[128];
    foreach_word(word, nvram_safe_get("fon_userlist"), next) {
        // Only the first '=' separates, so a password may contain more of them: "ann=x=y" becomes
        // "ann:x=y". A word without '=' is no user and is passed over. Cutting the word at the '='
        // also leaves just the name for the log message below.
        char *eq = std::strchr(word, '=');
        if (!eq) continue;
        *eq = '\0';
        std::string entry = std::string(word) + ":" + (eq + 1);
        // One user a line: a line break or another control character would
        // add a user of its own.
        bool plain = true;
        for (unsigned char ch : entry)
            if (ch < 0x20 || ch == 0x7f) plain = false;
        if (!plain) {
            vx_logerror("chilli", "fon_userlist: user %s holds a control character: left out", loggable(word).c_str());
            continue;
        }
        out += entry + "\n";
    }
    return out;
}

// Builds the plain-mode file from the chilli keys. It changes nothing itself: the scripts and the
// user file named in it are written by start_chilli.
std::string chilli_conf(bool storage) {
    std::string c = "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\n";
    c += keyline("radiusserver1", "chilli_radius");
    c += keyline("radiusserver2", "chilli_backup");
    c += keyline("radiussecret", "chilli_pass");
    c += keyline("dhcpif", "chilli_interface");
    c += keyline("uamserver", "chilli_url");
    if (storage) c += "conup /jffs/etc/chilli/con-up.sh\ncondown /jffs/etc/chilli/con-down.sh\n";
    if (!nvram_empty("fon_userlist")) c += "localusers /tmp/chilli/fonusers.local\n";
    std::string local = nvram_safe_get("sv_localdns");
    if (usable_dns(nvram_safe_get("chilli_dns1"))) {
        c += keyline("dns1", "chilli_dns1");
        if (usable_dns(local)) c += keyline("dns2", "sv_localdns");
    } else if (usable_dns(nvram_safe_get("wan_get_dns"))) {
        c += dns_words("wan_get_dns");
    } else if (usable_dns(nvram_safe_get("wan_dns"))) {
        c += dns_words("wan_dns");
    } else {
        if (usable_dns(local)) c += keyline("dns1", "sv_localdns");
        if (usable_dns(nvram_safe_get("altdns1"))) c += keyline("dns2", "altdns1");
    }
    if (!nvram_empty("chilli_uamsecret")) c += keyline("uamsecret", "chilli_uamsecret");
    // An unset key counts as on; only an explicit 0 leaves the directive out.
    if (nvram_invmatchi("chilli_uamanydns", 0) || nvram_empty("chilli_uamanydns")) c += "uamanydns\n";
    if (!nvram_empty("chilli_uamallowed")) c += keyline("uamallowed", "chilli_uamallowed");
    char dom[64];
    // Each word of the list gets a uamdomain line of its own, so a rejected word costs only
    // itself.
    foreach_word(dom, nvram_safe_get("chilli_uamdomain"), next) c += line("uamdomain", dom, "chilli_uamdomain");
    if (!nvram_empty("chilli_net")) c += keyline("net", "chilli_net");
    if (nvram_matchi("chilli_macauth", 1)) {
        c += "macauth\n";
        c += line("macpasswd", nvram_default_get("chilli_macpasswd", DEFAULT_MACPASSWD), "chilli_macpasswd");
    }
    if (nvram_matchi("chilli_802.1Xauth", 1)) c += "eapolenable\n";
    if (!nvram_empty("chilli_radiusnasid")) c += keyline("radiusnasid", "chilli_radiusnasid");
    // The owner's extra lines may be many, so they cannot go through line(), which refuses line
    // breaks. Only the carriage returns of text with CR LF endings are taken out, since they would
    // otherwise end up inside the values.
    std::string extra;
    for (char ch : std::string(nvram_safe_get("chilli_additional")))
        if (ch != '\r') extra += ch;
    c += extra;
    return c;
}

std::string hotss_conf(bool storage) {
    std::string c;
    if (storage) c += "conup /jffs/etc/chilli/con-up.sh\ncondown /jffs/etc/chilli/con-down.sh\n";
    c += "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\n";
    // One value serves twice, as radiussecret here and as uamsecret below.
    std::string secret = nvram_default_get("hotss_radiussecret", PROVIDER_SECRET);
    c += line("radiusserver1", nvram_default_get("hotss_radius1", PROVIDER_RADIUS1), "hotss_radius1");
    c += line("radiusserver2", nvram_default_get("hotss_radius2", PROVIDER_RADIUS2), "hotss_radius2");
    c += line("radiussecret", secret, "hotss_radiussecret");
    c += keyline("dhcpif", "hotss_interface");
    if (!nvram_empty("hotss_net")) c += keyline("net", "hotss_net");
    std::string proto = nvram_default_get("hotss_customuamproto", "https");
    // A custom portal host replaces the provider's. The login page, the home page and the
    // uamallowed entry below are all built from this one value and so stay on the same host.
    std::string portal = nvram_empty("hotss_customuam") ? nvram_default_get("hotss_portal", PROVIDER_PORTAL)
                                                        : nvram_safe_get("hotss_customuam");
    c += line("uamserver", proto + "://" + portal + "/customer/hotspotlogin.php", "hotss_customuam");
    if (usable_dns(nvram_safe_get("wan_get_dns"))) c += dns_words("wan_get_dns");
    else if (usable_dns(nvram_safe_get("wan_dns"))) c += dns_words("wan_dns");
    else {
        c += keyline("dns1", "sv_localdns");
        c += keyline("dns2", "altdns1");
    }
    std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
    c += line("uamsecret", secret, "hotss_radiussecret");
    c += "uamanydns\n";
    // Operator 7 at location 12 reports itself as "7_12".
    c += line("radiusnasid", op + "_" + loc, "hotss_operatorid");
    // With hotss_loginonsplash at 1 there is no separate home page. Otherwise operator 7 and
    // location 12 give "?operator=7&location=12", with "&forward=1" added for a custom splash
    // page.
    if (!nvram_matchi("hotss_loginonsplash", 1))
        c += line("uamhomepage",
                  proto + "://" + portal + "/customer/index.php?operator=" + op + "&location=" + loc +
                      (nvram_matchi("hotss_customsplash", 1) ? "&forward=1" : ""),
                  "hotss_locationid");
    c += "coaport 3799\ncoanoipcheck\n";
    c += line("domain", nvram_default_get("hotss_domain", PROVIDER_DOMAIN), "hotss_domain");
    if (nvram_matchi("hotss_uamenable", 1)) {
        if (!nvram_empty("hotss_uamallowed")) c += keyline("uamallowed", "hotss_uamallowed");
        char dom[64];
        foreach_word(dom, nvram_safe_get("hotss_uamdomain"), next) c += line("uamdomain", dom, "hotss_uamdomain");
    }
    // Clients must reach the portal and the payment hosts before they have logged in, or the login
    // page could not load. These entries are therefore written whether or not the owner's own list
    // is enabled above.
    c += line("uamallowed", "pay.hotspot-provider.invalid," + portal, "hotss_customuam");
    for (const char *range : {"192.0.2.0/28", "198.51.100.0/28", "198.51.100.64/28", "203.0.113.0/28",
                              "203.0.113.128/28"})
        c += std::string("uamallowed ") + range + "\n";
    for (const char *dom : {"pay.hotspot-provider.invalid", "payments.example", "hotspot-provider.invalid"})
        c += std::string("uamdomain ") + dom + "\n";
    c += "interval 300\n";
    return c;
}

// The result depends on the MAC text alone, so the same router gets the same key again if the
// stored one is lost. The spelling counts: upper and lower case give different keys.
std::string hotss_remote_key(const std::string &mac) {
    // FNV-1a over the MAC text, as twelve decimal digits.
    std::uint64_t h = 1469598103934665603ull;
    for (char ch : mac) {
        // The cast keeps a byte above 0x7f from being sign-extended, which would flip the upper
        // bits of the hash too.
        h ^= static_cast<unsigned char>(ch);
        h *= 1099511628211ull;
    }
    char buf[16];
    // The remainder is below 10^12 and padded with zeros, so there are always exactly twelve
    // digits: 42 becomes "000000000042". provider_setup relies on this, as it takes a stored key
    // of another length for missing.
    std::snprintf(buf, sizeof buf, "%012llu", static_cast<unsigned long long>(h % 1000000000000ull));
    return buf;
}

// Most directive names carry their own tab, after which line() adds its blank. The order of the
// rule set blocks matters only in that each must be closed before the next directive begins.
std::string nodogsplash_conf(void) {
    std::string c = "#\n";
    c += line("GatewayInterface\t", nvram_default_get("ND_ifname", nvram_safe_get("lan_ifname")), "ND_ifname");
    c += "FirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n";
    c += "FirewallRuleSet preauthenticated-users {\n\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n";
    char port[16];
    foreach_word(port, nvram_safe_get("ND_ExcludePorts"), next) {
        // Digits only, because the word is pasted into the rule text. A range such as "8000:8010"
        // fails too: strspn stops at 4 while the length is 9.
        if (std::strspn(port, "0123456789") != std::strlen(port)) {
            vx_logerror("nodogsplash", "ND_ExcludePorts: %s is not a port: left out", loggable(port).c_str());
            continue;
        }
        c += std::string("\tFirewallRule allow tcp port ") + port + "\n\tFirewallRule allow udp port " + port + "\n";
    }
    // What clients may reach on the router itself: DNS on 53, DHCP on 67, SSH on 22 and the web
    // ports 80 and 443.
    c += "}\nFirewallRuleSet users-to-router {\n\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n"
         "\tFirewallRule allow udp port 67\n\tFirewallRule allow tcp port 22\n\tFirewallRule allow tcp port 80\n"
         "\tFirewallRule allow tcp port 443\n}\n";
    c += keyline("GatewayName\t", "ND_GatewayName");
    std::string addr = nvram_default_get("ND_GatewayAddr", "0.0.0.0");
    if (addr != "0.0.0.0") c += line("GatewayAddress\t", addr, "ND_GatewayAddr");
    std::string range = nvram_safe_get("ND_GatewayIPRange"), mask = nvram_safe_get("ND_GatewayIPRange_mask");
    // The range needs both the network and its mask; with either one missing no line is written.
    if (!range.empty() && range != "0.0.0.0" && !mask.empty()) {
        std::string r = range + "/" + mask;
        if (r.size() > 63) r.resize(63);
        c += line("GatewayIPRange\t", r, "ND_GatewayIPRange");
    }
    c += keyline("WebRoot\t", "ND_DocumentRoot");
    c += line("StatusPage\t", nvram_default_get("ND_StatusPage", "status.html"), "ND_StatusPage");
    c += line("SplashPage\t", nvram_default_get("ND_SplashPage", "splash.html"), "ND_SplashPage");
    // The redirect takes both a home page and ND_ForcedRedirect at 1; a home page alone has no
    // effect.
    if (!nvram_empty("ND_HomePage") && nvram_match("ND_ForcedRedirect", "1")) c += keyline("RedirectURL\t", "ND_HomePage");
    c += line("GatewayPort\t", nvram_default_get("ND_GatewayPort", "2050"), "ND_GatewayPort");
    c += line("MaxClients\t", nvram_default_get("ND_MaxClients", "250"), "ND_MaxClients");
    c += line("PreAuthIdleTimeout\t", nvram_default_get("ND_PreAuthIdleTimeout", "30"), "ND_PreAuthIdleTimeout");
    // The stored key is called a login timeout, but it sets the idle timeout of clients already
    // logged in.
    c += line("AuthIdleTimeout\t", nvram_default_get("ND_LoginTimeout", "120"), "ND_LoginTimeout");
    c += line("CheckInterval\t", nvram_default_get("ND_CheckInterval", "600"), "ND_CheckInterval");
    c += "TrafficControl yes\n";
    c += line("DownloadLimit\t", nvram_default_get("ND_dl", "0"), "ND_dl");
    c += line("UploadLimit\t", nvram_default_get("ND_ul", "0"), "ND_ul");
    if (!nvram_empty("ND_MACWhiteList")) c += keyline("AllowedMACList\t", "ND_MACWhiteList");
    return c;
}

namespace {

// The provider's registration of the remote key: bounded, and marked done
// only when the provider answered, so that a failed report is retried.
void report_remote_key(const std::string &key) {
    std::string mac = nvram_safe_get("wl0_hwaddr");
    // The MAC is sent with dashes, whereas the key was computed over the stored text with its
    // colons.
    for (char &ch : mac)
        if (ch == ':') ch = '-';
    std::string url = std::string(nvram_default_get("hotss_register_url", PROVIDER_REGISTER)) + "/up.php?mac=" + mac +
                      "&operator=" + nvram_safe_get("hotss_operatorid") + "&location=" +
                      nvram_safe_get("hotss_locationid") + "&remotekey=" + key;
    // The settings go into the address without URL encoding, so a blank or line break would spoil
    // the request. Returning here leaves hotss_reported as it is, and the next start tries again.
    if (!is_single_line(url) || url.find_first_of(" \t") != std::string::npos) {
        vx_logerror("chilli", "the provider registration address holds blanks or line breaks: not reported");
        return;
    }
    // One try with ten-second timeouts, as start_chilli waits for this call. The address is a
    // separate argument and not part of a shell command, so its '&' and '?' need no quoting.
    int rc = eval_argv({"wget", "-q", "-T", "10", "-t", "1", "-O", "/dev/null", url}, EVAL_SILENT, 30);
    if (rc == 0) nvram_set("hotss_reported", "1");
    else vx_logerror("chilli", "the remote key was not reported (wget exit status %d): retried at the next start", rc);
}

// Stops cron and does not start it again: start_chilli does that once the provider's configuration
// has been written.
void provider_setup(void) {
    stop_cron();
    // Provider mode needs chilli_enable on. chilli_def_enable at 0 records that it was switched on
    // here and not by the owner, so that start_chilli can undo it when provider mode ends. If the
    // owner already had it on, no mark is set and plain mode survives.
    if (!nvram_matchi("chilli_enable", 1)) {
        nvram_set("chilli_enable", "1");
        nvram_set("chilli_def_enable", "0");
    }
    // Done only once, so a network name the owner changes later is not overwritten. Operator 7 at
    // location 12 gives "HotSpot-7_12" with the default prefix.
    if (!nvram_matchi("hotss_preconfig", 1)) {
        nvram_set("hotss_preconfig", "1");
        std::string ssid = std::string(nvram_default_get("hotss_ssid_prefix", PROVIDER_SSID_PREFIX)) + "-" +
                           nvram_safe_get("hotss_operatorid") + "_" + nvram_safe_get("hotss_locationid");
        if (ssid.size() > 127) ssid.resize(127);
        nvram_set("wl0_ssid", ssid.c_str());
    }
    if (std::strlen(nvram_safe_get("hotss_remotekey")) != 12) {
        std::string mac = nvram_empty("wl0_hwaddr") ? nvram_safe_get("et0macaddr_safe") : nvram_safe_get("wl0_hwaddr");
        nvram_set("hotss_remotekey", hotss_remote_key(mac).c_str());
        // A new key has not been reported yet, whatever was true of the old one; clearing the flag
        // makes the last line of this function send it.
        nvram_set("hotss_reported", "0");
        nvram_async_commit();
    }
    if (!nvram_matchi("hotss_reported", 1)) report_remote_key(nvram_safe_get("hotss_remotekey"));
}

}  // namespace

void start_chilli(void) {
    // Provider mode is off but its mark is still there: chilli_enable was on only for its sake, so
    // both are reset and the daemon stopped. nvram_exists makes sure the 0 was really stored.
    if (nvram_matchi("chilli_enable", 1) && nvram_matchi("chilli_def_enable", 0) && nvram_exists("chilli_def_enable") &&
        nvram_invmatchi("hotss_enable", 1)) {
        nvram_unset("chilli_def_enable");
        nvram_set("chilli_enable", "0");
        stop_chilli();
        return;
    }
    if (!nvram_matchi("chilli_enable", 1) && !nvram_matchi("hotss_enable", 1)) {
        nvram_unset("chilli_def_enable");
        return;
    }
    insmod("tun");
    bool storage = storage_available();
    // Has to come before portal_interface, which would otherwise return an empty name on a first
    // start.
    for (const char *k : {"chilli_interface", "hotss_interface"})
        if (nvram_empty(k)) nvram_set(k, get_wdev());
    std::string portal = portal_interface();
    // The name ends up unquoted in the ip-up and ip-down scripts and in a /proc path, so anything
    // else is refused before a script is written.
    if (!valid_config_ifname(portal)) {
        vx_logerror("chilli", "the portal interface is not an interface name (%s): not started", loggable(portal).c_str());
        return;
    }
    if (!own_private_dir(CHILLI_DIR, "chilli")) return;
    if (write_file("/tmp/chilli/ip-up.sh", chilli_ip_up(portal), MODE_SCRIPT) == 0) {
        write_file("/tmp/chilli/ip-down.sh", chilli_ip_down(portal), MODE_SCRIPT);
        if (storage) {
            mkdir_p("/jffs/etc/chilli", MODE_PRIVATE_DIR);
            for (const char *s : {"/jffs/etc/chilli/con-up.sh", "/jffs/etc/chilli/con-down.sh"}) {
                // An existing script belongs to the owner and is kept; a missing one is created as
                // an empty shell script. The mode is set in both cases, because the daemon has to
                // be able to run it.
                if (!f_exists(s)) write_file(s, "#!/bin/sh\n", MODE_SCRIPT);
                chmod(s, MODE_SCRIPT);
            }
        }
    }
    const char *conf = nullptr;
    if (nvram_matchi("hotss_enable", 1)) {
        provider_setup();
        // One mode's file at a time: a stale plain-mode file is never picked.
        unlink(CHILLI_CONF);
        if (write_file(HOTSS_CONF, hotss_conf(storage), MODE_SECRET) == 0) conf = HOTSS_CONF;
        start_cron();
    } else {
        nvram_unset("chilli_def_enable");
        unlink(HOTSS_CONF);
        // chilli_conf strips the carriage returns anyway; this cleans the stored value, and
        // commits only when there was something to remove.
        std::string raw = nvram_safe_get("chilli_additional");
        if (raw.find('\r') != std::string::npos) {
            std::string clean;
            for (char ch : raw)
                if (ch != '\r') clean += ch;
            nvram_set("chilli_additional", clean.c_str());
            nvram_commit();
        }
        // The user file comes first because chilli.conf refers to it, and it is written even for
        // an empty list, so that users removed from the list do not linger. If either write fails,
        // conf stays null and nothing is started.
        if (write_file("/tmp/chilli/fonusers.local", fonusers(), MODE_SECRET) == 0 &&
            write_file(CHILLI_CONF, chilli_conf(storage), MODE_SECRET) == 0)
            conf = CHILLI_CONF;
    }
    if (!conf) {
        vx_logerror("chilli", "no configuration written: chilli is not started");
        return;
    }
    // A running daemon started with the other mode's file must start anew.
    static constexpr const char *STARTED_WITH = "/var/run/chilli1/conf";
    auto previous = read_file(STARTED_WITH);
    // The running daemon is kept only if it was started with this same file and accepts the
    // reload; a missing record, the other mode's path or a failed reload leads to a full stop and
    // start. The record is the bare path without a newline, as the comparison needs.
    if (previous && *previous == conf && reload_daemon("chilli") == 0) return;
    stop_daemon("chilli", "daemon");
    // Set before the start so that the daemon and the programs it launches inherit it.
    setenv("CHILLISTATEDIR", STATE_DIR, 1);
    if (!own_private_dir(STATE_DIR, "chilli")) return;
    write_file(STARTED_WITH, conf, 0600);
    int rc = start_adapted("chilli", {"chilli", "--statedir=/var/run/chilli1", "--pidfile=/var/run/chilli1/chilli.pid",
                                      "-c", conf});
    vx_logstart("chillispot", rc == 0 ? 0 : -1);
    if (rc == 0 && nvram_matchi("hotss_enable", 1)) vx_logstart("hotspotsystem", 0);
}

// The files go only after the daemon has been told to stop: its configuration names ip-down.sh as
// the script to run when the interface goes down.
void stop_chilli(void) {
    if (stop_daemon("chilli", "daemon") == 1)
        for (const char *f : {CHILLI_CONF, HOTSS_CONF, "/tmp/chilli/ip-up.sh", "/tmp/chilli/ip-down.sh"}) unlink(f);
}

// start_chilli itself chooses between a reload and a full restart; stopping first would rule out
// the reload.
void restart_chilli(void) { start_chilli(); }

void start_splashd(void) {
    if (!nvram_matchi("ND_enable", 1)) return;
    insmod("ifb ipt_mark ipt_mac xt_mark xt_mac");
    std::string path = default_config_path("nodogsplash.conf");
    if (path.size() > 127) path.resize(127);
    // Only a path under /tmp/ is generated. Any other path from default_config_path is handed to
    // the daemon as it is and never overwritten.
    if (path.rfind("/tmp/", 0) == 0 && write_file(path.c_str(), nodogsplash_conf(), MODE_FILE) != 0)
        std::perror(path.c_str());
    if (start_adapted("nodogsplash", {"nodogsplash", "-c", path}) == 0)
        vx_loginfo("nodogsplash", "nocatsplash daemon successfully started");
}

void stop_splashd(void) { stop_daemon("nodogsplash", "nodogsplash daemon"); }
