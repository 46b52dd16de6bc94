// Remote access daemons: the SSH server (dropbear, its host key kept in the
// store), telnetd, the MAC-Telnet server and the web server.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "boot/defaults.h"
#include "core/hooks.h"
#include "core/service.h"
#include "platform/daemons.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/remote_access.h"
#include "services/services.h"

namespace {

constexpr const char *SSH_DIR = "/tmp/root/.ssh";
constexpr const char *HOST_KEY = "/tmp/root/.ssh/ssh_host_ed25519_key";
// The key in OpenSSH form on its way into the store: inside root's 0700
// directory, not at a fixed name in /tmp where anyone may plant a link.
constexpr const char *HOST_KEY_EXPORT = "/tmp/root/.ssh/.host_key_export";
constexpr const char *HOST_KEY_CONVERTED = "/tmp/root/.ssh/.host_key_dropbear";
constexpr const char *AUTHORIZED_KEYS = "/tmp/root/.ssh/authorized_keys";
constexpr const char *MACTELNETD_USERS = "/tmp/mactelnetd.users";
constexpr const char *HTTPD_PID = "/var/run/httpd.pid";
constexpr size_t HOST_KEY_MAX = 4095;  // what is read back of a generated key

// No remote shell while the web interface keeps the factory log-in.
bool factory_rule_applies(const char *tag) {
    if (!factory_credentials_in_place()) return false;
    vx_loginfo(tag, "the factory web credentials are unchanged: not started");
    return true;
}

// Root's key directory: ours, 0700, not a link.
bool ssh_dir_ready(void) {
    return own_private_dir("/tmp/root", "dropbear") && own_private_dir(SSH_DIR, "dropbear");
}

// A new host key: made by dropbearkey, stored in OpenSSH form. True when the
// store holds the new key.
bool generate_host_key(void) {
    unlink(HOST_KEY);
    const char *gen[] = {"dropbearkey", "-t", "ed25519", "-f", HOST_KEY, nullptr};
    int rc = _log_evalpid(gen, EVAL_SILENT, 30, nullptr);
    if (rc != 0) {
        vx_logerror("dropbear", "dropbearkey failed (exit status %d): no host key", rc);
        return false;
    }
    unlink(HOST_KEY_EXPORT);
    const char *conv[] = {"dropbearconvert", "dropbear", "openssh", HOST_KEY, HOST_KEY_EXPORT, nullptr};
    rc = _evalpid(conv, EVAL_SILENT, 30, nullptr);
    auto text = read_file(HOST_KEY_EXPORT);
    unlink(HOST_KEY_EXPORT);
    if (rc != 0 || !text || text->empty()) {
        vx_logerror("dropbear", "dropbearconvert failed (exit status %d): the host key is not kept", rc);
        return false;
    }
    if (text->size() > HOST_KEY_MAX) text->resize(HOST_KEY_MAX);
    nvram_set("sshd_ed25519_host_key", text->c_str());
    return true;
}

// The key file in dropbear's own form. The conversion writes beside it and
// the result replaces the file only when it is complete, so a failed one
// (a full /tmp, a key file already converted) leaves the file as it was.
void convert_host_key(void) {
    unlink(HOST_KEY_CONVERTED);
    const char *conv[] = {"dropbearconvert", "openssh", "dropbear", HOST_KEY, HOST_KEY_CONVERTED, nullptr};
    int rc = _evalpid(conv, EVAL_SILENT, 30, nullptr);
    struct stat st;
    if (rc == 0 && stat(HOST_KEY_CONVERTED, &st) == 0 && st.st_size > 0 && chmod(HOST_KEY_CONVERTED, MODE_SECRET) == 0 &&
        rename(HOST_KEY_CONVERTED, HOST_KEY) == 0)
        return;
    unlink(HOST_KEY_CONVERTED);
    if (rc != 0) vx_logerror("dropbear", "dropbearconvert failed (exit status %d) on the host key", rc);
    else vx_logerror("dropbear", "the converted host key could not be put in place: the key file is left as it was");
}

void remove_file(const char *path) {
    if (unlink(path) != 0 && errno != ENOENT) vx_logerror("dropbear", "cannot remove %s: %s", path, std::strerror(errno));
}

}  // namespace

// The dropbear argument vector of the store's settings.
std::vector<std::string> dropbear_argv(void) {
    std::vector<std::string> argv = {"dropbear", "-b", "/tmp/loginprompt", "-r", HOST_KEY,
                                     "-p", nvram_safe_get("sshd_port"), "-W", nvram_safe_get("sshd_rw")};
    if (nvram_invmatchi("sshd_passwd_auth", 1)) argv.push_back("-s");
    if (nvram_matchi("sshd_forwarding", 1)) {
        argv.push_back("-a");
    } else {
        // dropbear's -a only opens forwarded ports to other hosts; without
        // these two, forwarding would stay allowed.
        argv.push_back("-j");
        argv.push_back("-k");
    }
    return argv;
}

void start_sshd(void) {
    nvram_unset("sshd_rsa_host_key");
    stop_sshd();
    if (nvram_matchi("sshd_enable", 0)) return;
    if (factory_rule_applies("dropbear")) return;
    if (!ssh_dir_ready()) return;
    if (nvram_invmatchi("sshd_keyready", 1)) unlink("/tmp/id_ed25519_ssh");

    bool changed = false;
    // Only an empty store makes a new key: a stored key that cannot be
    // written out now (a full /tmp) is kept, never replaced.
    if (nvram_empty("sshd_ed25519_host_key")) {
        if (generate_host_key()) {
            changed = true;
            write_key_file("sshd_ed25519_host_key", HOST_KEY);
        }
    } else if (write_key_file("sshd_ed25519_host_key", HOST_KEY) != 0) {
        vx_logerror("dropbear", "the stored host key cannot be written out: the key file in place is used");
    }
    if (f_exists(HOST_KEY)) convert_host_key();
    nvram_unset("sshd_dss_host_key");
    if (changed) nvram_commit();

    // A key taken out of the store must not keep its access.
    if (write_key_file("sshd_authorized_keys", AUTHORIZED_KEYS) != 0) remove_file(AUTHORIZED_KEYS);

    stop_sshd();
    if (start_adapted("dropbear", dropbear_argv()) == 0) vx_logstart("dropbear", 0);
}

void stop_sshd(void) {
    stop_daemon("dropbear", "ssh daemon");
    nvram_delstates(sshd_deps());
}

void start_telnetd(void) {
    stop_telnetd();
    if (nvram_matchi("telnetd_enable", 0)) return;
    if (factory_rule_applies("telnetd")) return;
    if (start_adapted("telnetd", {"telnetd"}) == 0) vx_logstart("telnetd", 0);
}

void stop_telnetd(void) {
    stop_daemon("telnetd", "daemon");
    nvram_delstates(telnetd_deps());
}

void start_mactelnetd(void) {
    std::string_view pass = nvram_safe_get("mactelnetd_passwd");
    if (nvram_matchi("mactelnetd_enable", 0) || pass.empty()) {
        stop_mactelnetd();
        return;
    }
    if (!is_single_line(pass)) {
        stop_mactelnetd();
        vx_logerror("mactelnetd", "mactelnetd_passwd holds a line break or NUL: mactelnetd is not started");
        return;
    }
    // The users file first: when it cannot be written, a running server
    // keeps its last one and stays.
    if (write_file(MACTELNETD_USERS, "root:" + std::string(pass) + "\n", MODE_SECRET) != 0) {
        if (pidof("mactelnetd") > 0)
            vx_logerror("mactelnetd", "the users file cannot be written: the running server is kept");
        return;
    }
    stop_mactelnetd();
    if (start_adapted("mactelnetd", {"mactelnetd", "-n"}) == 0) vx_logstart("mactelnetd", 0);
}

void stop_mactelnetd(void) {
    stop_daemon("mactelnetd", "daemon");
    nvram_delstates(mactelnetd_deps());
}

// The web server's argument vector; empty when neither HTTP nor HTTPS is on.
std::vector<std::string> httpd_argv(void) {
    bool http = nvram_invmatchi("http_enable", 0);
    bool https = nvram_invmatchi("https_enable", 0);
    std::vector<std::string> argv = {"httpd"};
    if (http) argv.push_back("-n");
    if (https) argv.push_back("-S");
    if (!http && !https) return {};
    if (http && !nvram_empty("http_lanport")) {
        argv.push_back("-p");
        argv.push_back(nvram_safe_get("http_lanport"));
    }
    if (https && !nvram_empty("https_lanport")) {
        argv.push_back("-m");
        argv.push_back(nvram_safe_get("https_lanport"));
    }
    return argv;
}

void start_httpd(void) {
    stop_httpd();
    if (chdir("/www") != 0) vx_loginfo("httpd", "no /www: started from /");
    std::vector<std::string> argv = httpd_argv();
    if (!argv.empty() && !f_exists(HTTPD_PID) && start_adapted("httpd", argv) == 0) vx_logstart("httpd", 0);
    if (chdir("/") != 0) vx_logerror("httpd", "cannot return to /");
}

void stop_httpd(void) {
    stop_daemon("httpd", "daemon");
    unlink(HTTPD_PID);
}
