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
#include "platform/shutils.h"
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

// ---- /tmp full or read-only ----------------------------------------------------

namespace {

struct Writer {
    const char *service;
    const char *program;                // the daemon, a recording stub here
    Keys keys;                          // the settings of the first start
    Keys change;                        // what the second start would write anew
    std::vector<const char *> files;    // what the daemon reads from /tmp
    bool starts_on_last_files;          // the second start runs the daemon on the files kept
};

const Writer WRITERS[] = {
    {"snmp", "snmpd", {{"snmpd_enable", "1"}, {"snmpd_rocommunity", "pub1ic"}, {"snmpd_syslocation", "attic"}},
     {{"snmpd_syslocation", "cellar"}}, {"/tmp/snmpd.conf"}, false},
    {"mactelnetd", "mactelnetd", {{"mactelnetd_enable", "1"}, {"mactelnetd_passwd", "s3cret"}},
     {{"mactelnetd_passwd", "n3w"}}, {"/tmp/mactelnetd.users"}, false},
    {"igmprt", "igmprt", IGMP, {{"lan_ifname", "br1"}}, {"/tmp/igmpproxy.conf"}, false},
    {"dhcpfwd", "dhcpfwd", DHCPFWD, {{"dhcpfwd_ip", "10.0.0.2"}}, {"/tmp/dhcp-fwd/dhcp-fwd.conf"}, false},
    {"cron", "cron",
     {{"cron_enable", "1"}, {"reconnect_enable", "1"}, {"reconnect_minutes", "30"}, {"reconnect_hours", "4"},
      {"cron_jobs", "1 2 * * * root true"}},
     {{"reconnect_minutes", "45"}, {"cron_jobs", "5 6 * * * root false"}},
     {"/tmp/cron.d/check_ps", "/tmp/cron.d/pppoe_reconnect", "/tmp/cron.d/cron_jobs"}, true},
    {"sshd", "dropbear", SSHD, {{"sshd_port", "2222"}}, {"/tmp/root/.ssh/ssh_host_ed25519_key"}, true},
};

void PrintTo(const Writer &w, std::ostream *os) { *os << w.service; }

enum class Tmp { Full, ReadOnly };
void PrintTo(Tmp t, std::ostream *os) { *os << (t == Tmp::Full ? "full" : "read-only"); }

std::string writer_name(const testing::TestParamInfo<std::tuple<Writer, Tmp>> &info) {
    auto &[w, tmp] = info.param;
    return std::string(w.service) + (tmp == Tmp::Full ? "_tmp_full" : "_tmp_read_only");
}

// A small /tmp of its own; the store stays where it was, mounted into it,
// so that only the daemons' files meet the fault.
bool small_tmp() {
    return shell("mkdir -p /tmp/nvram /run/oldtmp && mount --bind /tmp /run/oldtmp && "
                 "mount -t tmpfs -o size=1m,mode=1777 small /tmp && mkdir /tmp/nvram && "
                 "mount --bind /run/oldtmp/nvram /tmp/nvram")
               .status == 0;
}

bool fill_tmp() {
    shell("dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null");
    return shell("echo x > /tmp/probe").status != 0;
}

// Every path under /tmp but the store's, one a line.
std::string tmp_tree() { return shell("find /tmp -mindepth 1 -path /tmp/nvram -prune -o -print | sort").out; }

}  // namespace

class StartOnABrokenTmp : public testing::TestWithParam<std::tuple<Writer, Tmp>> {};

TEST_P(StartOnABrokenTmp, LeavesTheLastFilesWholeAndLogsWhy) {
    auto &[w, tmp] = GetParam();
    ASSERT_TRUE(small_tmp());
    install_stub(w.program);
    set_keys(w.keys);
    ASSERT_LT(service({w.service, "start"}).status, 128);
    std::vector<std::string> first;
    for (const char *f : w.files) {
        first.push_back(slurp(f));
        ASSERT_FALSE(first.back().empty()) << f << "\n" << slurp("/var/log/service.log");
    }
    ASSERT_EQ(stub_calls(w.program).size(), 1u);
    std::string stored_key = nvram_safe_get("sshd_ed25519_host_key");

    set_keys(w.change);
    if (tmp == Tmp::Full) {
        ASSERT_TRUE(fill_tmp()) << "/tmp is not full";
        shell("rm -f /tmp/probe");
    } else {
        ASSERT_EQ(shell("mount -o remount,ro /tmp").status, 0);
    }
    std::string tree = tmp_tree();
    clear_log();
    Result r = service({w.service, "start"});
    EXPECT_LT(r.status, 128) << r.err;  // no crash

    // The files are the last whole ones, and nothing half-written is left.
    for (size_t i = 0; i < w.files.size(); ++i) EXPECT_EQ(slurp(w.files[i]), first[i]) << w.files[i];
    EXPECT_EQ(tmp_tree(), tree);
    EXPECT_TRUE(log_has(tmp == Tmp::Full ? "No space left on device" : "Read-only file system"))
        << slurp("/var/log/service.log");
    EXPECT_EQ(stub_calls(w.program).size(), w.starts_on_last_files ? 2u : 1u) << slurp("/var/log/service.log");
    // A stored host key is never replaced because it could not be written out.
    EXPECT_EQ(nvram_safe_get("sshd_ed25519_host_key"), stored_key);
    EXPECT_EQ(log_count("dropbearkey -t"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writers, StartOnABrokenTmp,
                         testing::Combine(testing::ValuesIn(WRITERS), testing::Values(Tmp::Full, Tmp::ReadOnly)),
                         writer_name);

// A server that runs keeps running when its new users file cannot be
// written: it still has the last one.
TEST(StartOnABrokenTmpMactelnetd, TheRunningServerIsKept) {
    ASSERT_TRUE(small_tmp());
    set_keys({{"mactelnetd_enable", "1"}, {"mactelnetd_passwd", "s3cret"}});
    put("/tmp/mactelnetd.users", "root:s3cret\n", 0600);
    pid_t running = spawn({"bash", "-c", "exec -a mactelnetd sleep 60"});
    ASSERT_TRUE(wait_for([] { return pidof("mactelnetd") > 0; }));
    ASSERT_TRUE(fill_tmp());
    shell("rm -f /tmp/probe");
    nvram_set("mactelnetd_passwd", "n3w");
    service({"mactelnetd", "start"});
    EXPECT_EQ(pidof("mactelnetd"), running) << slurp("/var/log/service.log");
    EXPECT_EQ(slurp("/tmp/mactelnetd.users"), "root:s3cret\n");
    EXPECT_TRUE(log_has("the users file cannot be written: the running server is kept"));
    EXPECT_FALSE(log_has("n3w"));
}
