// The command-line dispatcher: service <name> start|stop|restart|main args... [-f]

#include "core/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lan/lan.h"
#include "platform/board.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/services.h"
#include "wan/wan.h"

namespace {

bool force_flag = false;

// Width of the operation tags in the listing.
constexpr std::size_t TAG_SIZE = 128;

// The network base and the system log go down last, in the order of
// shutdown_last; the table walk skips them.
constexpr const char *shutdown_skipped[] = {"lan", "wan", "bridging", "bridgesif", "vlantagging", "syslog"};
struct final_stop {
    const char *name;
    void (*stop)(void);
};
constexpr final_stop shutdown_last[] = {{"wan", stop_wan},           {"vlantagging", stop_vlantagging},
                                        {"bridgesif", stop_bridgesif}, {"bridging", stop_bridging},
                                        {"syslog", stop_syslog},     {"lan", stop_lan}};

bool skipped_at_shutdown(const char *name) {
    for (const char *s : shutdown_skipped)
        if (std::strcmp(s, name) == 0) return true;
    return false;
}

void print_listed(const char *name, const char *tags) {
    std::size_t len = std::strlen(name);
    if (len > 15)
        std::printf("\t%s\t%s\n", name, tags);
    else if (len >= 8)
        std::printf("\t%s\t\t%s\n", name, tags);
    else
        std::printf("\t%s\t\t\t%s\n", name, tags);
}

int usage(const char *argv0) {
    std::printf("%s servicename start|stop|restart|shutdown|main args... [-f]\n", argv0);
    std::fputs("commands:\n"
               "start    : starts a registered service\n"
               "stop     : stops a registered service\n"
               "restart  : stops a registered service\n"
               "shutdown : shutdown all service\n\n"
               "options:\n"
               "-f : force start of service, no matter if neccessary\n"
               "List of services:\n",
               stdout);
    for (std::size_t i = 0; i < service_count; ++i) {
        const service_entry &e = service_table[i];
        if (!e.start && !e.stop) continue;
        char tags[TAG_SIZE] = "";
        if (e.start) vx_strncat(tags, sizeof tags, "[start] ");
        if (e.stop) vx_strncat(tags, sizeof tags, "[stop] ");
        if (e.start && e.stop)
            vx_strncat(tags, sizeof tags, e.restart ? "[restart] (native) " : "[restart] (emulated) ");
        else if (e.restart)
            vx_strncat(tags, sizeof tags, "[restart] (native) ");
        print_listed(e.name, tags);
    }
    std::fputs("\nList of main routines:\n", stdout);
    for (std::size_t i = 0; i < service_count; ++i)
        if (service_table[i].main) print_listed(service_table[i].name, "[main]");
    return -1;
}

// The start decision: a service with recorded keys starts when they changed,
// when its daemon is gone, or when forced; any other service always starts.
void start_service(const service_entry &e) {
    vx_debug(2, "call start for %s\n", e.name);
    if (!e.deps) {
        e.start();
        return;
    }
    const char *keys = e.deps();
    vx_debug(2, "%s_deps exists, check nvram params %s\n", e.name, keys);
    bool run = nvram_states(keys) != 0;
    if (!run && e.proc) {
        vx_debug(2, "%s_proc exists, check process\n", e.name);
        if (pidof(e.proc()) == -1) {
            vx_debug(2, "process died or is not existing, trigger restart\n");
            run = true;
        }
    }
    if (!run && !force_flag) return;
    e.start();
    nvram_states(keys);  // record the values as they stand after the start
}

// Operations that run before the store can exist: devinit mounts the /tmp
// that the live store lives in.
constexpr const char *store_not_needed[] = {"devinit"};

// An unreadable store reads as "every key unset": an operation run on it
// would stop what the configuration runs and write empty files. It is not
// run, and the log says why. The live store in place is taken as readable
// without opening it here (an operation that never reads it pays nothing);
// should it turn out unreadable at the operation's first read after all,
// the operation ends there.
std::string running;  // "<service> <operation>", for the handler

void stop_on_unreadable_store(void) {
    vx_logerror("service", "%s stopped: the configuration store cannot be read", running.c_str());
    std::fprintf(stderr, "service: %s stopped: the configuration store cannot be read\n", running.c_str());
    std::fflush(nullptr);
    _exit(1);
}

bool store_usable_for(const char *name, const char *op) {
    for (const char *n : store_not_needed)
        if (std::strcmp(n, name) == 0) return true;
    running = *op ? std::string(name) + " " + loggable(op) : std::string(name);
    if (nvram_live_store_present() || nvram_readable()) {
        nvram_on_unreadable(stop_on_unreadable_store);
        return true;
    }
    vx_logerror("service", "%s not run: the configuration store cannot be read", running.c_str());
    std::fprintf(stderr, "service: %s not run: the configuration store cannot be read\n", running.c_str());
    return false;
}

int call_main(const service_entry &e, int argc, char *argv[]) {
    vx_debug(2, "call main for %s\n", e.name);
    char **args = static_cast<char **>(vx_malloc(sizeof(char *) * static_cast<std::size_t>(argc)));
    args[0] = const_cast<char *>(e.name);
    for (int i = 3; i < argc; ++i) args[i - 2] = argv[i];
    args[argc - 2] = nullptr;
    int status = e.main(argc - 2, args);
    std::free(args);
    return status;
}

}  // namespace

bool service_forced(void) { return force_flag; }

const service_entry *find_service(const char *name) {
    for (std::size_t i = 0; i < service_count; ++i)
        if (std::strcmp(service_table[i].name, name) == 0) return &service_table[i];
    return nullptr;
}

void service_shutdown(void) {
    for (std::size_t i = 0; i < service_count; ++i) {
        const service_entry &e = service_table[i];
        if (!e.stop || skipped_at_shutdown(e.name)) continue;
        vx_debug(3, "shutdown: stop_%s\n", e.name);
        e.stop();
    }
    for (const final_stop &f : shutdown_last) {
        vx_debug(3, "shutdown: stop_%s\n", f.name);
        f.stop();
    }
}

int service_main(int argc, char *argv[]) {
    airbag_init();
    if (argc < 2 || (argc < 3 && std::strcmp(argv[1], "shutdown") != 0)) return usage(argv[0]);
    const char *name = argv[1];
    vx_debug(2, "call service for %s\n", name);
    if (argc > 3 && std::strcmp(argv[3], "-f") == 0) force_flag = true;
    airbag_setpostinfo(name);
    if (std::strcmp(name, "shutdown") == 0) {
        if (!store_usable_for(name, "")) return 1;
        service_shutdown();
        return 0;
    }
    const char *op = argv[2];
    const service_entry *e = find_service(name);
    if (!e) {
        vx_debug(2, "function %s_%s not found\n", op, name);
        std::fprintf(stderr, "method %s not found\n", name);
        return -1;
    }
    if (!store_usable_for(e->name, op)) return 1;
    if (std::strcmp(op, "start") == 0 && e->start) {
        start_service(*e);
        return 0;
    }
    if (std::strcmp(op, "stop") == 0 && e->stop) {
        vx_debug(2, "call stop for %s\n", name);
        e->stop();
        return 0;
    }
    if (std::strcmp(op, "restart") == 0 && (e->restart || (e->start && e->stop))) {
        vx_debug(2, "call restart for %s\n", name);
        if (e->restart) {
            e->restart();
        } else {
            e->stop();
            e->start();
        }
        return 0;
    }
    if (std::strcmp(op, "main") == 0 && e->main) return call_main(*e, argc, argv);
    vx_debug(2, "function %s_%s not found\n", op, name);
    return -1;
}
