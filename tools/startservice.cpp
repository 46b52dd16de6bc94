// The service commands of the firmware, one program under five names (by the
// base name of argv[0]):
//
//   startservice NAME...     service NAME start      for each name, in order
//   startservice_f NAME...   service NAME start -f
//   stopservice NAME...      service NAME stop
//   startservices            starts the boot services below, in order
//   stopservices             stops them, in reverse order
//
// A word "-f" among the names is not a name: it forces the starts, as
// startservice_f does (callers write "startservice dhcp6c -f").
// Each service runs to its end before the next one starts; /sbin/service is
// run directly from an argument vector, never through a shell. The exit
// status is 0 when every run succeeded, otherwise that of the last run that
// failed.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

constexpr const char *SERVICE_PATH = "/sbin/service";

// The services that the boot leaves to startservices: it runs after the LAN,
// its bridges and VLANs are up and before the WAN starts. These are the
// LAN-side daemons a router needs whether or not its WAN ever comes up, which
// neither the boot sequence nor the WAN completion starts: the hardware
// watchdog and sensors first, then DNS/DHCP for the LAN, the scheduler,
// remote login, monitoring and the servers that face the LAN. Everything
// bound to the WAN (firewall, routing daemons, UPnP, DHCP forwarder, VPN
// client, DDNS...) is started by the WAN completion instead. Each start
// checks its own enable key.
constexpr const char *boot_services[] = {
    "watchdog",          // hardware watchdog daemon
    "hwmon",             // temperature sensor limits
    "dnsmasq",           // DNS and DHCP for the LAN
    "cron",              // scheduler
    "sshd",              // remote login
    "telnetd",
    "mactelnetd",
    "snmp",              // monitoring
    "wol",               // wake on LAN
    "notifier",          // conntrack notifier
    "iptqueue",          // packet-queue daemon
    "pppoerelay",        // PPPoE relay towards the LAN
    "pptpd",             // PPTP server
    "openvpnserversys",  // OpenVPN server independent of the WAN
};

std::string_view base_name(const char *path) {
    std::string_view p = path;
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// service NAME OP [-f]; its exit status, 128 + signal, or 127 when it could
// not be started.
int run_service(const char *name, const char *op, bool force) {
    const char *argv[] = {SERVICE_PATH, name, op, force ? "-f" : nullptr, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, SERVICE_PATH, nullptr, nullptr, const_cast<char *const *>(argv), environ);
    if (rc != 0) {
        std::fprintf(stderr, "%s: %s\n", SERVICE_PATH, std::strerror(rc));
        return 127;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 127;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

int run_all(const std::vector<const char *> &names, const char *op, bool force) {
    int result = 0;
    for (const char *name : names) {
        int status = run_service(name, op, force);
        if (status != 0) result = status;
    }
    return result;
}

}  // namespace

int main(int argc, char *argv[]) {
    std::string_view self = argc > 0 && argv[0] ? base_name(argv[0]) : std::string_view{};

    if (self == "startservices" || self == "stopservices") {
        std::vector<const char *> names(std::begin(boot_services), std::end(boot_services));
        if (self == "startservices") return run_all(names, "start", false);
        return run_all({names.rbegin(), names.rend()}, "stop", false);
    }

    bool start;
    bool force = false;
    if (self == "startservice") {
        start = true;
    } else if (self == "startservice_f") {
        start = true;
        force = true;
    } else if (self == "stopservice") {
        start = false;
    } else {
        std::fprintf(stderr, "startservice: unknown command name \"%.*s\"\n", static_cast<int>(self.size()),
                     self.data());
        return 1;
    }

    std::vector<const char *> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0)
            force = true;
        else
            names.push_back(argv[i]);
    }
    if (names.empty()) {
        std::fprintf(stderr, "usage: %.*s servicename...\n", static_cast<int>(self.size()), self.data());
        return 1;
    }
    return run_all(names, start ? "start" : "stop", force && start);
}
