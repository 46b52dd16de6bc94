// Dynamic DNS: /tmp/ddns/inadyn.conf for the selected provider, the inadyn
// client, and the success hook that keeps the provider's cache in the store
// so that an unchanged setup resumes from it after a reboot.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/ddns.h"
#include "services/services.h"

namespace {

constexpr const char *TAG = "ddns";
constexpr const char *DIR = "/tmp/ddns";
constexpr const char *CONF = "/tmp/ddns/inadyn.conf";
constexpr const char *LOG = "/tmp/ddns/ddns.log";
constexpr int CUSTOM = 5;
constexpr const char *SUCCESS_HOOK = "/sbin/service ddns_success main";

// Provider numbers of the web interface and the installed inadyn's provider
// names (its built-in plugins). A number whose provider this inadyn does not
// know has no entry: selecting it leaves dynamic DNS off, with a log line.
const char *const PROVIDERS_V4[66] = {
    nullptr,
    "default@dyndns.org",         // 1
    "default@freedns.afraid.org",  // 2
    "default@zoneedit.com",        // 3
    "default@no-ip.com",           // 4
    nullptr,                       // 5: the custom provider
    "default@easydns.com",         // 6
    "default@tunnelbroker.net",    // 7 (every 900 s)
    "default@dnsomatic.com",       // 8
    "default@dynv6.com",           // 9
    "default@duckdns.org",         // 10
    "default@freemyip.com",        // 11 (a token, no user name)
    "default@changeip.com",        // 12
    "default@dnsexit.com",         // 13
    "default@dynu.com",            // 14
    "default@selfhost.de",         // 15
    "ipv4@nsupdate.info",          // 16
    "default@loopia.com",          // 17
    "default@ovh.com",             // 18
    "default@spdyn.de",            // 19
    "default@strato.com",          // 20
    "dyndns@he.net",               // 21
    "default@cloudflare.com",      // 22
    "default@ddnss.de",            // 23
    "default@dhis.org",            // 24
    "default@sitelutions.com",     // 25
    "default@duiadns.net",         // 26
    "default@domains.google.com",  // 27 (a token as user name)
    "default@duckdns.org",         // 28 (a token, no user name)
    "dyndns@3322.org",             // 29
    "default@gira.de",             // 30
    "default@dnspod.cn",           // 31
    "default@cloudxns.net",        // 32 (a token as user name)
    "default@pdd.yandex.ru",       // 33
    "default@ipv4.dynv6.com",      // 34
};
// The providers that take IPv6 updates, with the name of their IPv6 plugin.
const char *const PROVIDERS_V6[66] = {
    nullptr, "default@dyndns.org", "default@freedns.afraid.org", nullptr, "default@no-ip.com", nullptr, nullptr,
    "ipv6tb@he.net", nullptr, "default@dynv6.com", "default@duckdns.org", nullptr, nullptr, nullptr, "default@dynu.com",
    nullptr, nullptr, nullptr, nullptr, "default@spdyn.de", nullptr, "ipv6tb@he.net",
    "default@cloudflare.com",
};

constexpr const char *USER_AGENT = "router-firmware-ddns/1.0";
// "no password": the token providers take the token as their user name.
constexpr const char *PLACEHOLDER_PASSWORD = "nopasswd";
constexpr const char *ECHO_SERVER_V6 = "checkip-server = \"ipv6.icanhazip.com\"\n";

int provider() {
    int p = nvram_geti("ddns_enable");
    return p >= 1 && p <= 65 ? p : 0;
}

std::string suffix(int p) { return p == 1 ? "" : strprintf("_%d", p); }
std::string key(const char *base, int p) { return base + suffix(p); }

// A quoted text of the configuration: backslash and quote escaped. A value
// with a line break, or another control character, is no value of a line:
// nullopt (the caller logs the key).
bool quoted(std::string_view v, std::string &out) {
    out = "\"";
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '\\' || c == '"') out += '\\';
        out += static_cast<char>(c);
    }
    out += '"';
    return true;
}

bool hostname_ok(std::string_view h) {
    if (h.empty() || h.size() > 253 || h.front() == '.' || h.front() == '-') return false;
    for (unsigned char c : h)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
    return h.find("..") == std::string_view::npos;
}

std::vector<std::string> hostnames(int p) {
    std::vector<std::string> out;
    std::string k = key("ddns_hostname", p);
    for (auto h : split_words(nvram_safe_get(k.c_str()))) {
        if (h.empty()) continue;
        if (hostname_ok(h)) out.emplace_back(h);
        else vx_loginfo(TAG, "%s: \"%s\" is not a host name; left out", k.c_str(), loggable(h).c_str());
    }
    return out;
}

// A "name = <quoted value>" line, or nothing (logged) for a value that has
// no place on a line.
std::string line(const char *name, const std::string &k, const char *value) {
    std::string q;
    if (!quoted(value, q)) {
        vx_loginfo(TAG, "%s holds a line break or control character; left out", k.c_str());
        return {};
    }
    return strprintf("%s = %s\n", name, q.c_str());
}

std::string section_body(int p) {
    std::string s;
    std::string user = key("ddns_username", p), pass = key("ddns_passwd", p);
    if (p == 11 || p == 28) {
        s += line("password", pass, nvram_safe_get(pass.c_str()));
    } else {
        s += line("username", user, nvram_safe_get(user.c_str()));
        if (p == 27 || p == 32) s += line("password", pass, PLACEHOLDER_PASSWORD);
        else s += line("password", pass, nvram_safe_get(pass.c_str()));
    }
    s += "hostname = {";
    auto hosts = hostnames(p);
    for (std::size_t i = 0; i < hosts.size(); ++i) s += (i ? ", \"" : "\"") + hosts[i] + "\"";
    s += "}\n";
    if (nvram_match(key("ddns_wildcard", p).c_str(), "1")) s += "wildcard = true\n";
    if (p == CUSTOM) {
        s += line("ddns-server", "ddns_custom_5", nvram_safe_get("ddns_custom_5"));
        s += line("ddns-path", "ddns_path_5", nvram_safe_get("ddns_path_5"));
    }
    return s;
}

}  // namespace

// inadyn keeps one cache file per host name, "<cache dir>/<host>.cache",
// for both address families. The first host name's file is the one the
// store keeps.
std::string ddns_cache_path(void) {
    int p = provider();
    if (!p) return {};
    auto hosts = hostnames(p);
    if (hosts.empty()) return {};
    std::string path = std::string(DIR) + "/" + hosts[0] + ".cache";
    return path.size() <= 127 ? path : std::string();
}

const char *ddns_provider_v4(int p) { return p >= 1 && p <= 65 ? PROVIDERS_V4[p] : nullptr; }

int ddns_provider_setup(std::string *out) {
    int p = provider();
    if (!p) return -1;
    const char *v6 = nvram_matchi("ipv6_enable", 1) && nvram_matchi("ddns_ipv6", 1) ? PROVIDERS_V6[p] : nullptr;
    bool v6_only = v6 && nvram_matchi("ddns_ipv6_only", 1);
    if (!out) return 0;
    std::string &s = *out;
    std::string agent = strprintf("%s %s/%s", USER_AGENT, nvram_safe_get("VX_BOARD"), nvram_safe_get("os_version"));
    std::string q;
    if (quoted(agent, q)) s += "user-agent = " + q + "\n";
    bool wan_ip = nvram_match("ddns_wan_ip", "1");
    auto v4_section = [&] {
        s += p == CUSTOM ? "custom namecheap {\n" : strprintf("provider %s {\n", PROVIDERS_V4[p]);
        s += section_body(p);
        if (wan_ip) s += "checkip-command = \"/sbin/service checkwanip main\"\n";
        s += "}\n";
    };
    auto v6_section = [&] {
        s += strprintf("provider %s {\n", v6);
        s += section_body(p);
        if (wan_ip) s += "checkip-command = \"/sbin/service checkwanip main\"\n";
        else s += std::string(ECHO_SERVER_V6) + "checkip-path = /cdn-cgi/trace\n";
        s += "}\n";
    };
    if (v6) {
        s += "allow-ipv6 = true\n";
        if (p == 16 || v6_only) v6_section();
        else {
            v4_section();
            v6_section();
        }
    } else {
        v4_section();
    }
    return 0;
}

namespace {

const char *const SNAPSHOT[][2] = {
    {"ddns_enable", "ddns_enable_buf"}, {"ddns_username", "ddns_username_buf"}, {"ddns_passwd", "ddns_passwd_buf"},
    {"ddns_hostname", "ddns_hostname_buf"}, {"ddns_ipv6", "ddns_ipv6_buf"}, {"ddns_wildcard", "ddns_wildcard_buf"},
    {"ddns_custom_5", "ddns_custom_buf"}, {"ddns_path_5", "ddns_path_buf"},
};

// The key of the provider's settings a snapshot entry stands for.
std::string snapshot_key(int p, const char *base) {
    std::string_view b = base;
    if (b == "ddns_username" || b == "ddns_passwd" || b == "ddns_hostname" || b == "ddns_wildcard") return key(base, p);
    return base;
}

}  // namespace

void start_ddns(void) {
    int p = provider();
    if (!p) return;
    if (p != CUSTOM && !PROVIDERS_V4[p]) {
        vx_loginfo(TAG, "ddns_enable: provider %d is not known to this inadyn; dynamic DNS off", p);
        return;
    }
    if (mkdir_p(DIR, MODE_PRIVATE_DIR) != 0) {
        std::perror(DIR);
        return;
    }
    chmod(DIR, MODE_PRIVATE_DIR);
    std::string conf = strprintf("period = %s\nforced-update = %ld\n", p == 7 ? "900" : "600",
                                 static_cast<long>(nvram_geti("ddns_force")) * 86400L);
    if (ddns_provider_setup(&conf) != 0) return;
    conf += "\n";
    // The file holds the provider's password.
    if (write_file(CONF, conf, MODE_SECRET) != 0) {
        std::perror(CONF);
        return;
    }
    std::string cache = ddns_cache_path();
    bool changed = false;
    for (auto &s : SNAPSHOT)
        if (nvram_invmatch(snapshot_key(p, s[0]).c_str(), nvram_safe_get(s[1]))) changed = true;
    if (changed) {
        nvram_unset("ddns_cache");
        nvram_unset("ddns_cache_ipv6");
        unlink(LOG);
        // Every cache file: those of earlier host names included.
        vx_system("rm -f /tmp/ddns/*.cache");
    }
    if (!cache.empty()) {
        if (*nvram_safe_get("ddns_cache")) nvram2file("ddns_cache", cache.c_str());
        else if (*nvram_safe_get("ddns_cache_ipv6")) nvram2file("ddns_cache_ipv6", cache.c_str());
    }
    std::string level = nvram_safe_get("ddns_loglevel");
    if (level != "none" && level != "err" && level != "info" && level != "notice" && level != "debug") level = "notice";
    // inadyn runs its success hook with the shell: our fixed text, the full
    // path of the hook's service (there is no "ddns_success" command on PATH).
    std::vector<std::string> argv = {"inadyn", "--cache-dir=/tmp/ddns", "-e", SUCCESS_HOOK, "--exec-mode=compat",
                                     "-f", CONF, "-P", "/var/run/inadyn.pid", "-l", level};
    bool once = nvram_matchi("ddns_once", 0);
    if (once) argv.insert(argv.end(), {"-t", "30"});
    argv.push_back("-C");
    vx_logstart(TAG, eval_argv(argv));
    if (once) nvram_set("ddns_once", "1");
}

void stop_ddns(void) {
    stop_daemon("inadyn", "dynamic dns daemon");
    if (provider()) vx_system("rm -f /tmp/ddns/*.cache");
    if (nvram_matchi("ddns_enable", 0)) unlink(CONF);
    unlink(LOG);
}

int ddns_success_main(int, char *[]) {
    int p = provider();
    if (p) {
        std::string cache = ddns_cache_path();
        if (!cache.empty())
            if (auto text = read_file(cache.c_str())) {
                std::string first = text->substr(0, text->find('\n')).substr(0, 79);
                nvram_set(first.find(':') != std::string::npos ? "ddns_cache_ipv6" : "ddns_cache", first.c_str());
            }
        for (auto &s : SNAPSHOT) nvram_set(s[1], nvram_safe_get(snapshot_key(p, s[0]).c_str()));
    }
    nvram_async_commit();
    return 0;
}
