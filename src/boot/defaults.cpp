// Filling the store from the defaults (restore_defaults, defaults) and the
// boot-failure guard (check_bootfails, reset_bootfails).

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "boot/defaults.h"
#include "core/hooks.h"
#include "platform/board.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

constexpr const char *INIT_TAG = "init";
constexpr int BOOT_FAILS_RESET = 4;  // the check finding this many resets the store
constexpr int BOOT_FAILS_HOPELESS = 6;

// Keys that a factory reset removes although no default brings them back.
constexpr const char *RESET_REMOVED[] = {
    "ppp_username_1", "ppp_passwd_1", "ppp_idletime_1", "ppp_demand_1", "ppp_redialperiod_1",
    "ppp_service_1", "mpppoe_enable", "mpppoe_dname", "hsiab_mode", "hsiab_provider", "hsiab_device_id",
    "hsiab_device_password", "hsiab_admin_url", "hsiab_registered", "hsiab_configured", "hsiab_register_ops",
    "hsiab_session_ops", "hsiab_config_ops", "hsiab_manual_reg_ops", "hsiab_proxy_host", "hsiab_proxy_port",
    "hsiab_conf_time", "hsiab_stats_time", "hsiab_session_time", "hsiab_sync", "hsiab_config",
    "artemis_enable", "artemis_SVCGLOB", "artemis_HB_DB", "artemis_provisioned",
};

bool starts_with(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool is_interface_key(const char *key) {
    for (const nvram_default *d = interface_defaults(); d->name; ++d)
        if (std::strcmp(d->name, key) == 0) return true;
    return false;
}

bool is_credential_key(const char *key) {
    return std::strcmp(key, "http_username") == 0 || std::strcmp(key, "http_passwd") == 0;
}

// Keys of radios the board does not have.
bool radio_missing(const char *key, int radios) {
    if (radios <= 1 && (starts_with(key, "wl1_") || starts_with(key, "wl2_"))) return true;
    return radios == 2 && starts_with(key, "wl2_");
}

void del_wds_wsec(int radio, int index) {
    char key[48];
    vx_snprintf(key, sizeof key, "wlan%d_wds%d_wsec", radio, index);
    nvram_safe_unset(key);
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The web style: the stored one when /www/style has it, else the first
// other than "pwc".
void check_router_style(bool full_reset) {
    DIR *dir = opendir("/www/style");
    if (!dir) return;
    std::string fallback;
    bool found = false;
    const char *current = nvram_safe_get("router_style");
    while (struct dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        if (name[0] == '.') continue;
        if (std::strcmp(name, current) == 0) found = true;
        if (fallback.empty() && std::strcmp(name, "pwc") != 0) fallback = std::string(name).substr(0, 31);
    }
    closedir(dir);
    if (!found && !fallback.empty()) {
        nvram_set("router_style", fallback.c_str());
        if (!full_reset) nvram_async_commit();
    }
}

void apply_interface_defaults(bool all) {
    for (const nvram_default *d = interface_defaults(); d->name; ++d)
        if (all || !nvram_exists(d->name)) nvram_set(d->name, d->value);
}

}  // namespace

void write_default_store(void) {
    nvram_clear();
    const nvram_default *table = load_defaults();
    for (const nvram_default *d = table; d->name; ++d)
        if (!is_interface_key(d->name)) nvram_set(d->name, d->value);
    free_defaults(table);
    apply_interface_defaults(true);
}

void start_restore_defaults(void) {
    const nvram_default *table = load_defaults();
    int brand = getRouterBrand();

    bool full_reset = nvram_invmatchi("sv_restore_defaults", 0) || !nvram_exists("router_name");
    if (nvram_match("product_name", "INSPECTION")) {
        nvram_unset("product_name");
        full_reset = true;
    }
    if (full_reset) nvram_clear();

    int radios = (brand == 43797 || brand == 46106) ? 2 : getdevicecount();
    run_config_scripts(".pf");

    // The credentials are a pair: the rule below sets them together.
    bool no_password = nvram_empty("http_passwd");
    apply_interface_defaults(full_reset);
    for (const nvram_default *d = table; d->name; ++d) {
        if (is_interface_key(d->name) || is_credential_key(d->name)) continue;
        if (!full_reset && nvram_exists(d->name)) continue;
        if (radio_missing(d->name, radios)) {
            nvram_safe_unset(d->name);
            continue;
        }
        nvram_set(d->name, d->value);
    }
    free_defaults(table);

    // The factory login only where no password is stored: a stored hash is
    // never replaced. The plain "admin" of an older layout is the factory
    // user name and becomes the factory hash itself (a hash of its own would
    // hide the factory login from the checks that hold the remote shells
    // back); so does a plain "admin" password.
    if (no_password) {
        nvram_set("http_username", factory_http_username());
        nvram_set("http_passwd", factory_http_passwd());
    } else if (nvram_empty("http_username") || nvram_match("http_username", "admin")) {
        nvram_set("http_username", factory_http_username());
        if (nvram_match("http_passwd", "admin")) nvram_set("http_passwd", factory_http_passwd());
    }

    if (full_reset) nvram_set("lan_ipaddr", "192.168.1.1");

    nvram_seti("os_version", BUILD_REVISION);
    nvram_set("os_date", BUILD_DATE);
    for (const char *k : {"shutdown", "probe_working", "probe_blacklist"}) nvram_safe_unset(k);

    if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
        std::string freq = nvram_safe_get("clkfreq");
        freq = freq.substr(0, freq.find(',')).substr(0, 63);
        nvram_set("overclocking", freq.c_str());
    }

    nvram_safe_unset("flash_active");
    for (const char *k : {"service_running", "ntp_success", "wanup", "sysup", "ddns_once"}) nvram_seti(k, 0);
    for (const char *k : {"rc_opt_run", "ipv6_get_dns", "ipv6_get_domain", "ipv6_get_sip_name", "ipv6_get_sip_servers"})
        nvram_safe_unset(k);

    // An older layout kept only the last octet of the pool's first address.
    std::string start = nvram_safe_get("dhcp_start");
    struct in_addr lan;
    if (start.size() <= 3 && all_digits(start) && inet_pton(AF_INET, nvram_safe_get("lan_ipaddr"), &lan) == 1) {
        const auto *octet = reinterpret_cast<const unsigned char *>(&lan.s_addr);
        std::string full = strprintf("%d.%d.%d.%s", octet[0], octet[1], octet[2], start.c_str());
        nvram_set("dhcp_start", full.c_str());
    }

    if (check_now_boot()) nvram_seti("portprio_support", 0);
    check_router_style(full_reset);

    if (full_reset) {
        for (const char *k : RESET_REMOVED) nvram_safe_unset(k);
        setWifiPass();
        nvram_async_commit();
        for (int radio = 0; radio <= 1; ++radio)
            for (int index = 0; index <= 255; ++index) del_wds_wsec(radio, index);
    }
}

void start_defaults(void) {
    std::fputs("restore nvram to defaults\n", stderr);
    write_default_store();
    nvram_commit();
}

void start_check_bootfails(void) {
    int fails = nvram_geti("boot_fails");
    if (nvram_match("no_bootfails", "1")) return;
    if (fails == 0) {
        vx_loginfo(INIT_TAG, "no previous bootfails detected! (all ok)");
        nvram_seti("boot_fails", 1);
        nvram_async_commit();
        return;
    }
    if (fails > 5) {
        vx_loginfo(INIT_TAG, "boot still failed after reset. hopeless. do not alter count anymore");
        return;
    }
    if (fails < 5) {
        vx_loginfo(INIT_TAG, "boot failed %d times, will reset after 5 attempts", fails);
        if (fails < BOOT_FAILS_RESET) {
            nvram_seti("boot_last_fail", fails + 1);
            nvram_seti("boot_fails", fails + 1);
            nvram_async_commit();
            return;
        }
    }

    vx_loginfo(INIT_TAG, "boot failed %d times, do reset and reboot", 5);
    std::string ip = std::string(nvram_safe_get("lan_ipaddr")).substr(0, 31);
    std::string mask = std::string(nvram_safe_get("lan_netmask")).substr(0, 31);
    std::string gw = std::string(nvram_safe_get("lan_gateway")).substr(0, 31);
    bool open = nvram_matchi("boot_fail_open", 1);
    bool keep_ip = nvram_invmatchi("boot_fail_keepip", 0);

    // The defaults are written here, so that the next boot finds a complete
    // store (not a full reset, which would drop what is kept below).
    write_default_store();
    nvram_seti("boot_last_fail", BOOT_FAILS_HOPELESS);
    nvram_seti("boot_fails", BOOT_FAILS_HOPELESS);
    if (!open) {
        for (int i = 0; i <= 3; ++i) {
            nvram_nset("disabled", "wlan%d_net_mode", i);
            nvram_nset("disabled", "wl%d_net_mode", i);
        }
    } else {
        nvram_seti("boot_fail_open", 1);
    }
    if (keep_ip) {
        nvram_set("lan_ipaddr", ip.c_str());
        nvram_set("lan_netmask", mask.c_str());
        nvram_set("lan_gateway", gw.c_str());
        nvram_seti("boot_fail_keepip", 1);
    }
    nvram_commit();
    kill(1, SIGTERM);
    sleep(20);
}

void start_reset_bootfails(void) {
    if (nvram_invmatchi("boot_fails", 0)) {
        nvram_seti("boot_fails", 0);
        nvram_async_commit();
    }
}
