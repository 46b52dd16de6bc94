// The redial watcher, installed as /sbin/redial and started (through the
// link /tmp/ppp/redial) by the PPP starts with the check period in seconds:
//
//   redial PERIOD
//
// It puts itself in the background at once. Every PERIOD seconds, when the
// WAN link is down and nothing is dialling it any more (pppd, xl2tpd or the
// heartbeat client ended), it starts the WAN again as a redial. pppd's own
// persist covers a session that drops while pppd lives; this covers a pppd
// that gave up or was killed. It skips a round while another WAN action runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/nvram.h"
#include "platform/shutils.h"
#include "wan/wan_routines.h"

namespace {

bool dialer_runs() {
    for (const char *name : {"pppd", "xl2tpd", "pppoecd", "bpalogin"})
        if (pidof(name) > 0) return true;
    return false;
}

bool dial_up_type(const char *proto) {
    for (const char *p : {"pppoe", "pppoe_dual", "pptp", "l2tp", "heartbeat", "3g"})
        if (!std::strcmp(proto, p)) return true;
    return false;
}

void check_once() {
    const char *proto = nvram_safe_get("wan_proto");
    if (!dial_up_type(proto) || check_wan_link(0) || dialer_runs() || check_action()) return;
    vx_loginfo("ppp_redial", "WAN link %s is down and nothing dials it: redialling", proto);
    const char *service = !std::strcmp(proto, "heartbeat") ? "heartbeat_redial" : "wan_redial";
    eval_va("/sbin/service", service, "start", nullptr);
}

}  // namespace

int main(int argc, char *argv[]) {
    int period = argc > 1 ? std::atoi(argv[1]) : 0;
    if (argc != 2 || period < 1 || period > 86400) {
        std::fprintf(stderr, "usage: redial PERIOD (seconds, 1..86400)\n");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    for (;;) {
        sleep(static_cast<unsigned>(period));
        check_once();
    }
}
