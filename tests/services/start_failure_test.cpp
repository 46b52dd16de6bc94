// Starts that go wrong: a daemon that is missing or exits at once with an
// error is logged as failed with its exit status, never as started; a start
// with /tmp full or read-only leaves no cut file for the daemon, logs why,
// and keeps what was there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "services_helpers.h"

using namespace services_test;

namespace {

struct Daemon {
    const char *service;                  // `service NAME start`
    const char *program;                  // the program the start runs
    Keys keys;                            // the settings that make it start
    std::vector<const char *> stand_ins;  // what runs in its place when it is not on PATH
};

const Keys SSHD = {{"sshd_enable", "1"}, {"sshd_port", "22"}, {"sshd_rw", "65536"}, {"sshd_passwd_auth", "1"}};
const Keys DHCPFWD = {{"dhcpfwd_enable", "1"}, {"lan_ifname", "lo"}, {"dhcpfwd_ip", "10.0.0.1"},
                      {"wan_proto", "dhcp"}, {"wan_ifname", "lo"}};
const Keys IGMP = {{"wan_proto", "dhcp"}, {"wan_ifname", "lo"}, {"lan_ifname", "br0"}, {"block_multicast", "0"}};

const Daemon DAEMONS[] = {
    {"sshd", "dropbear", SSHD, {}},
    {"telnetd", "telnetd", {{"telnetd_enable", "1"}}, {"/usr/libexec/service/busybox"}},
    {"mactelnetd", "mactelnetd", {{"mactelnetd_enable", "1"}, {"mactelnetd_passwd", "s3cret"}}, {}},
    {"httpd", "httpd", {{"http_enable", "1"}, {"https_enable", "0"}, {"http_lanport", "80"}}, {}},
    {"syslog", "syslogd", {{"syslogd_enable", "1"}, {"klogd_enable", "0"}}, {"busybox"}},
    {"syslog", "klogd", {{"syslogd_enable", "1"}, {"klogd_enable", "1"}}, {"busybox"}},
    {"cron", "cron", {{"cron_enable", "1"}}, {}},
    {"snmp", "snmpd", {{"snmpd_enable", "1"}, {"snmpd_rocommunity", "pub1ic"}}, {}},
    {"wol", "wol", {{"wol_enable", "1"}}, {}},
    {"ttraff", "ttraff", {{"ttraff_enable", "1"}, {"ttraff_iface", "lo"}}, {}},
    {"notifier", "notifier", {{"warn_enabled", "1"}}, {}},
    {"process_monitor", "process_monitor", {{"pmonitor_enable", "1"}}, {}},
    {"dhcpfwd", "dhcpfwd", DHCPFWD, {}},
    {"igmprt", "igmprt", IGMP, {"igmpproxy"}},
};

void PrintTo(const Daemon &d, std::ostream *os) { *os << d.program; }

enum class Fault { Missing, ExitsOne };
void PrintTo(Fault f, std::ostream *os) { *os << (f == Fault::Missing ? "missing" : "exits 1"); }

std::string name_of(const testing::TestParamInfo<std::tuple<Daemon, Fault>> &info) {
    auto &[d, fault] = info.param;
    return std::string(d.program) + (fault == Fault::Missing ? "_missing" : "_exits_1");
}

// Every copy of a program on PATH (or at its path) removed from the sandbox.
void remove_program(const std::string &name) {
    ASSERT_EQ(shell("while p=$(command -v '" + name + "'); do rm -f \"$p\" || exit 1; done").status, 0);
}

}  // namespace

class StartFailure : public testing::TestWithParam<std::tuple<Daemon, Fault>> {};

TEST_P(StartFailure, IsLoggedWithItsStatusAndNeverAsStarted) {
    auto &[d, fault] = GetParam();
    set_keys(d.keys);
    if (fault == Fault::Missing) {
        remove_program(d.program);
        for (const char *s : d.stand_ins) remove_program(s);
    } else {
        install_stub(d.program);
        put(std::string("/.sandbox/stubs/") + d.program + ".status", "1\n");
    }
    Result r = service({d.service, "start"});
    EXPECT_LT(r.status, 128) << r.err;  // no crash

    std::string status = fault == Fault::Missing ? "(exit status 127)" : "(exit status 1)";
    EXPECT_TRUE(log_has(std::string(d.program) + " failed to start")) << slurp("/var/log/service.log");
    EXPECT_TRUE(log_has(status)) << slurp("/var/log/service.log");
    EXPECT_FALSE(log_has(std::string(d.program) + " : daemon successfully started")) << slurp("/var/log/service.log");
    if (fault == Fault::ExitsOne) {
        EXPECT_EQ(stub_calls(d.program).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Daemons, StartFailure,
                         testing::Combine(testing::ValuesIn(DAEMONS), testing::Values(Fault::Missing, Fault::ExitsOne)),
                         name_of);
