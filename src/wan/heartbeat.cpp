// The heartbeat cable login: the client's file and start after the DHCP
// lease, and its two callbacks (logged in, logged out).

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hooks.h"
#include "platform/dns.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/netquery.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/ppp_files.h"
#include "wan/wan.h"
#include "wan/wan_routines.h"

namespace {

// Logs the WAN in through bpalogin: the client's configuration is built from the store, the client
// is started, and the two programs it runs on login and logout are handled here. A DHCP lease
// reaches start_heartbeat through start_heartbeat_boot, once wan_gateway and wan_get_domain are
// stored. State passes between the steps through the store and files: hb_connect_main records the
// server's port and address and writes PPP_LINK, and stop_heartbeat clears all three.
constexpr const char *HB_CONF = "/tmp/bpalogin.conf";

// Providers whose heartbeat server is found from the lease's domain: the
// server is HB_SERVER_LABEL "." domain.
constexpr const char *HB_SERVER_LABEL = "hb-server";
constexpr const char *HB_DOMAINS[5] = {"hb1.example.net", "hb2.example.net", "hb3.example.net", "hb4.example.net",
                                       "hb5.example.net"};

// Ties the syslog connection to a scope, so that each early return closes it.
struct hb_log {
    hb_log(int options) { openlog("heartbeat", options, LOG_DAEMON); }
    ~hb_log() { closelog(); }
};

// Lines of bpalogin's file carry no escape: a value with a control
// character would add directives.
bool one_line_value(const char *key, std::string &out) {
    // out is filled even when the value is refused, so callers must go by the result.
    out = nvram_safe_get(key);
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the test as
    // control characters.
    for (unsigned char c : out)
        if (c < 0x20 || c == 0x7f) {
            // Only the key is logged: the value may be the password.
            syslog(LOG_ERR, "%s holds a control character: heartbeat login not started", key);
            vx_logerror("heartbeat", "%s holds a control character: heartbeat login not started", key);
            return false;
        }
    return true;
}

bool valid_port(const char *text) {
    // The length limit comes before atoi, so the number cannot overflow: "99999" gets through to
    // the range test and fails there, "123456" is refused here.
    if (!text || !*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 5) return false;
    int port = std::atoi(text);
    return port >= 1 && port <= 65535;
}

// status is 0 from start_heartbeat_boot and 1 from start_heartbeat_redial; it only decides whether
// start_redial is called at the end.
void start_heartbeat(int status) {
    if (!nvram_match("wan_proto", "heartbeat")) return;
    hb_log log(LOG_PID | LOG_NDELAY);
    syslog(LOG_DEBUG, "hb_server_ip[%s] wan_get_domain[%s]", loggable(nvram_safe_get("hb_server_ip")).c_str(),
           loggable(nvram_safe_get("wan_get_domain")).c_str());

    std::string server, domain;
    const char *ip = nvram_safe_get("hb_server_ip");
    const char *lease_domain = nvram_safe_get("wan_get_domain");
    bool provider = false;
    // The whole domain must match, case included; a subdomain of a listed one does not count.
    for (const char *d : HB_DOMAINS) provider = provider || !std::strcmp(d, lease_domain);
    if (*ip && std::strcmp(ip, "0.0.0.0")) {
        server = ip;
    } else if (provider) {
        server = HB_SERVER_LABEL;
        domain = lease_domain;
    } else {
        syslog(LOG_ERR, "Can't find HB server from domain! Use gateway.");
        vx_logerror("heartbeat", "Can't find HB server from domain! Use gateway.");
        server = nvram_safe_get("wan_gateway");
    }
    std::string name = domain.empty() ? server : server + "." + domain;
    if (name.size() > 253) name.resize(253);
    if (!valid_ipv4(name.c_str()) && !valid_hostname(name)) {
        syslog(LOG_ERR, "heartbeat server \"%s\" is not a host name: login not started", loggable(name).c_str());
        vx_logerror("heartbeat", "heartbeat server \"%s\" is not a host name: login not started", loggable(name).c_str());
        return;
    }
    nvram_set("hb_server_name", name.c_str());
    syslog(LOG_INFO, "Connecting to HB server [%s]", name.c_str());
    vx_loginfo("heartbeat", "Connecting to HB server [%s]", name.c_str());

    std::string user, password;
    if (!one_line_value("ppp_username", user) || !one_line_value("ppp_passwd", password)) return;
    std::string conf = "username " + user + "\npassword " + password + "\nauthserver " + name + "\n";
    if (!domain.empty()) conf += "authdomain " + domain.substr(0, 79) + "\n";
    conf += "localport 5050\nlogging syslog\ndebuglevel 2\nminheartbeatinterval 60\nmaxheartbeatinterval 420\n"
            "connectedprog hb_connect\ndisconnectedprog hb_disconnect\n";
    // MODE_SECRET, as the file holds the password in plain text.
    if (write_file(HB_CONF, conf, MODE_SECRET) < 0) {
        syslog(LOG_ERR, "Can't write %s", HB_CONF);
        std::perror(HB_CONF);
        return;
    }
    // The last check that can refuse the start; all of them come before the stop below, so a
    // refused start leaves a running client alone.
    if (!ppp_dir_ready()) return;
    // One client at a time: a new lease restarts it.
    stop_daemon("bpalogin", "bpalogin");
    if (f_exists("/tmp/hb_connect_success"))
        log_eval_va("bpalogin", "-c", HB_CONF, "-t", nullptr);
    else
        log_eval_va("bpalogin", "-c", HB_CONF, nullptr);
    if (status == 0 && !nvram_matchi("ppp_demand", 1)) start_redial();
}

}  // namespace

void start_heartbeat_boot(void) { start_heartbeat(0); }
void start_heartbeat_redial(void) { start_heartbeat(1); }
void stop_heartbeat_boot(void) { stop_heartbeat(); }
void stop_heartbeat_redial(void) { stop_heartbeat(); }

// With the stored port and server gone, a later firewall build has no login to let in.
void stop_heartbeat(void) {
    stop_daemon("bpalogin", "bpalogin");
    nvram_unset("hb_login_port");
    nvram_unset("hb_login_server");
    unlink(PPP_LINK);
}

// bpalogin runs this as its connectedprog. The port and address are checked first because both go
// into the store and into an iptables rule.
int hb_connect_main(int argc, char *argv[]) {
    hb_log log(LOG_PID);
    if (argc < 4 || !valid_port(argv[1]) || !valid_ipv4(argv[3])) {
        std::fprintf(stderr, "usage: hb_connect <udp port> <link text> <server address>\n");
        return 22;
    }
    syslog(LOG_INFO, "The user has been logged in successfully");
    vx_loginfo("heartbeat", "The user has been logged in successfully");
    if (!ppp_dir_ready()) return EACCES;
    if (append_file(PPP_LINK, argv[2]) < 0) {
        // Saved at once, since perror may change errno.
        int err = errno;
        std::perror(PPP_LINK);
        return err;
    }
    // The firewall build lets the server in from here on, also after a rebuild.
    nvram_set("hb_login_port", argv[1]);
    nvram_set("hb_login_server", argv[3]);
    char face[32] = "";
    safe_get_wan_face(face, sizeof face);
    wan_done(face);
    const char *local = nvram_safe_get("wan_ipaddr");
    if (!valid_ifname(face) || !valid_ipv4(local)) {
        vx_logerror("heartbeat", "no WAN interface or address: heartbeat replies not let in");
        return 1;
    }
    // Once, at the head of INPUT.
    for (int i = 0; i < 16 && eval_va_silence("iptables", "-D", "INPUT", "-i", face, "-p", "udp", "-s", argv[3], "-d", local, "--dport",
                           argv[1], "-j", "ACCEPT", nullptr) == 0;
         ++i) {
    }
    // Each delete above removes one copy until none is left or 16 are gone, so repeated logins do
    // not pile up rules. Inserting at the head puts the rule before any that would drop the
    // server's packets.
    eval_va("iptables", "-I", "INPUT", "-i", face, "-p", "udp", "-s", argv[3], "-d", local, "--dport", argv[1], "-j",
            "ACCEPT", nullptr);
    return 1;
}

// An argument of exactly "1" leaves the WAN up; anything else, or no argument, stops it.
int hb_disconnect_main(int argc, char *argv[]) {
    hb_log log(LOG_PID);
    syslog(LOG_INFO, "The user has been logged out");
    vx_loginfo("heartbeat", "The user has been logged out");
    if (!(argc > 1 && argv[1] && !std::strcmp(argv[1], "1"))) stop_wan();
    // A marker the stop already removed counts as removed.
    return unlink(PPP_LINK) == 0 || errno == ENOENT ? 0 : errno;
}
