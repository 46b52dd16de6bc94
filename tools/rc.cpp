// The firmware's hook entry, installed as /sbin/rc. Daemons run it under the
// names of their hooks (symbolic links such as /tmp/dhcpc or /tmp/ppp/ip-up);
// each name becomes the main operation of a service, with the hook's own
// arguments and environment unchanged:
//
//   dhcpc ARGS...   ->  service dhcpc main ARGS...
//   rc WORDS...     ->  service WORDS...
//
// /sbin/service replaces this process (no shell, no PATH search), so the exit
// status is the service's.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr const char *SERVICE_PATH = "/sbin/service";

struct hook_name {
    const char *hook;     // the name the daemon runs us under
    const char *service;  // the service whose main operation handles it
};

constexpr hook_name hooks[] = {
    {"dhcpc", "dhcpc"},                          // udhcpc events
    {"dhcpc_tv", "dhcpc_tv"},                    // udhcpc events, second client
    {"ip-up", "ipup"},                           // pppd link up
    {"ip-down", "ipdown"},                       // pppd link down
    {"dhcp6c-state", "dhcp6c_state"},            // DHCPv6 client state
    {"addpppoeconnected", "addpppoeconnected"},  // PPPoE server sessions
    {"addpppoetime", "addpppoetime"},
    {"delpppoeconnected", "delpppoeconnected"},
    {"filter", "filter"},                        // cron lines of the access restriction schedules
};

std::string_view base_name(const char *path) {
    std::string_view p = path;
    auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

const char *service_for(std::string_view hook) {
    for (const hook_name &h : hooks)
        if (hook == h.hook) return h.service;
    return nullptr;
}

}  // namespace

int main(int argc, char *argv[]) {
    std::string_view self = argc > 0 && argv[0] ? base_name(argv[0]) : std::string_view{};
    std::vector<const char *> args{SERVICE_PATH};
    if (self == "rc") {
        if (argc < 2) {
            std::fprintf(stderr, "usage: rc servicename start|stop|restart|main args... [-f]\n");
            return 1;
        }
    } else {
        const char *service = service_for(self);
        if (!service) {
            std::fprintf(stderr, "rc: unknown hook name \"%.*s\"\n", static_cast<int>(self.size()), self.data());
            return 1;
        }
        args.push_back(service);
        args.push_back("main");
    }
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(SERVICE_PATH, const_cast<char *const *>(args.data()));
    std::fprintf(stderr, "rc: %s: %s\n", SERVICE_PATH, std::strerror(errno));
    return 127;
}
