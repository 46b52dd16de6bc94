// The system log (a real logger line in the file and at a remote listener),
// the cron job files and a job that the real cron daemon runs from them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/daemons.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/logging.h"
#include "services/services.h"
#include "lab/lab.h"
#include "services_helpers.h"

using namespace services_test;

namespace {

// Checks the log and cron services from the stored settings to their effects. The builders
// cron_job_files and adapt_daemon_argv are called directly and their results compared; the rest
// goes through start and stop commands with real daemons, a UDP listener or a stub. Settings are
// stored before a start, and results are polled with wait_for because daemons work on their own
// time. The lab test also needs the lab and the WAN up before its listener starts.
bool file_has(const std::string &path, const std::string &text) {
    return slurp(path).find(text) != std::string::npos;
}

// The result points into files, so it is good until that vector is assigned anew. A job that is
// off is still listed, with write false; null means that no entry has the name.
const cron_file *job(const std::vector<cron_file> &files, const std::string &name) {
    for (auto &f : files)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace

TEST(Syslog, ALoggerLineReachesTheLogFileAndTheRemoteHost) {
    // A UDP listener standing in for the remote log host.
    pid_t listener = spawn({"python3", "-c",
                            "import socket\n"
                            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                            "s.bind(('127.0.0.1',5514))\n"
                            "while True:\n"
                            "  d=s.recv(4096)\n"
                            "  open('/tmp/remote.log','ab').write(d+b'\\n')\n"});
    // A datagram sent before the port is bound would be lost, as UDP does not send it again.
    ASSERT_TRUE(wait_for([] { return udp_listening(5514); }));
    set_keys({{"syslogd_enable", "1"}, {"klogd_enable", "0"}, {"syslogd_rem_ip", "127.0.0.1:5514"}});
    service({"syslog", "start"});
    // logger writes to the /dev/log socket, which can appear later than the process.
    ASSERT_TRUE(wait_for([] { return pidof("syslogd") > 0 && exists("/dev/log"); }));
    // In busybox, -R alone sends lines away without keeping them; -L adds the local file, and both
    // checks below depend on it.
    EXPECT_TRUE(log_has("syslogd -t -L -R 127.0.0.1:5514"));
    EXPECT_TRUE(log_has("syslogd : daemon successfully started"));
    EXPECT_EQ(run({"logger", "-t", "probe", "line one"}).status, 0);
    EXPECT_TRUE(wait_for([] { return file_has("/var/log/messages", "probe: line one"); }));
    EXPECT_TRUE(wait_for([] { return file_has("/tmp/remote.log", "probe: line one"); }));

    service({"syslog", "stop"});
    EXPECT_EQ(pidof("syslogd"), -1);
    kill(listener, SIGTERM);
}

TEST(Syslog, TheFlashLogKeepsTwoGenerations) {
    set_keys({{"syslogd_enable", "1"}, {"klogd_enable", "0"}, {"syslogd_jffs2", "1"}, {"flash_active", "0"}});
    put("/jffs/log/messages", "current\n");
    put("/jffs/log/messages.old", "older\n");
    service({"syslog", "start"});
    ASSERT_TRUE(wait_for([] { return pidof("syslogd") > 0; }));
    // messages.old has to move before messages takes its name; the other way round the older text
    // would be overwritten.
    EXPECT_EQ(slurp("/jffs/log/messages.old.old"), "older\n");
    EXPECT_EQ(slurp("/jffs/log/messages.old"), "current\n");
    EXPECT_EQ(mode_of("/jffs/log"), 0700);
    run({"logger", "-t", "probe", "to flash"});
    EXPECT_TRUE(wait_for([] { return file_has("/jffs/log/messages", "probe: to flash"); }));
}

TEST(Syslog, OffMeansNoDaemonsAndABadRemoteHostIsNotPassedOn) {
    set_keys({{"syslogd_enable", "0"}});
    service({"syslog", "start"});
    EXPECT_EQ(pidof("syslogd"), -1);

    // Passed on, a value that starts with a dash could be taken for syslogd's own -O option. The
    // start goes on without the remote host.
    set_keys({{"syslogd_enable", "1"}, {"klogd_enable", "0"}, {"syslogd_rem_ip", "-O/etc/passwd"}});
    service({"syslog", "start"});
    ASSERT_TRUE(wait_for([] { return pidof("syslogd") > 0; }));
    EXPECT_TRUE(log_has("syslogd_rem_ip is not a host"));
    EXPECT_FALSE(log_has("-R -O/etc/passwd"));
}

TEST(DaemonTable, OptionsTheStandInLacksAreLeftOut) {
    // The table applies when busybox stands in for syslogd; with a real one on the path the
    // expected words could be different.
    ASSERT_FALSE(program_on_path("syslogd"));
    std::string exec;
    // -b goes together with its value 5, which would be left as a stray word, while -O and its
    // path stay.
    auto argv = adapt_daemon_argv({"syslogd", "-t", "-Z", "-b", "5", "-L", "-O", "/jffs/log/messages"}, &exec);
    EXPECT_EQ(argv, (std::vector<std::string>{"syslogd", "-t", "-L", "-O", "/jffs/log/messages"}));
    // argv[0] stays syslogd although busybox is the program run, since busybox picks its applet by
    // that name.
    EXPECT_NE(exec.find("busybox"), std::string::npos);
    // A daemon without an entry runs as asked.
    argv = adapt_daemon_argv({"dnsmasq", "-Z"}, &exec);
    EXPECT_EQ(argv, (std::vector<std::string>{"dnsmasq", "-Z"}));
    EXPECT_EQ(exec, "dnsmasq");
    // Every entry says why it is there.
    for (const daemon_difference *d = daemon_differences(); d->name; ++d) EXPECT_TRUE(d->why && *d->why) << d->name;
}

TEST(CronJobs, FilesOfTheStoredSettings) {
    set_keys({{"reconnect_enable", "1"}, {"reconnect_minutes", "30"}, {"reconnect_hours", "4"},
              {"schedule_enable", "1"}, {"schedule_hour_time", "1"}, {"schedule_minutes", "0"},
              {"schedule_hours", "3"}, {"schedule_weekdays", "*"}, {"jffs_mounted", "1"},
              {"pppoeserver_enabled", "0"}, {"pptpd_enable", "0"}, {"cron_jobs", "1 2 * * * root a\r\n3 4 * * * root b"},
              {"hotss_enable", "1"}, {"hotss_operatorid", "op'1"}, {"hotss_locationid", "50%"}});
    auto files = cron_job_files(58);
    EXPECT_EQ(job(files, "check_ps")->text, "*/2 * * * * root /sbin/check_ps\n");
    EXPECT_EQ(job(files, "pppoe_reconnect")->text, "30 4 * * * root /sbin/service wan_redial start\n");
    EXPECT_FALSE(job(files, "check_schedules")->write);  // hour_time 1: no reboot job
    EXPECT_TRUE(job(files, "ppp_peer_backup")->write);    // flash mounted: an empty file
    EXPECT_EQ(job(files, "ppp_peer_backup")->text, "");
    // Carriage returns go and a line break is added at the end, without which cron could pass over
    // the last line.
    EXPECT_EQ(job(files, "cron_jobs")->text, "1 2 * * * root a\n3 4 * * * root b\n");
    const std::string &hot = job(files, "hotss_checkalive")->text;
    EXPECT_EQ(hot.rfind("1 * * * * root /usr/bin/wget ", 0), 0u) << hot;  // 58 + 3 wraps to minute 1
    // op'1 is quoted for the shell by closing the quote, adding an escaped one and opening it
    // again. The percent sign gets a backslash because cron reads a bare one as a line break.
    EXPECT_NE(hot.find("nasid=\"'op'\\''1'_'50\\%'\""), std::string::npos) << hot;

    set_keys({{"schedule_hour_time", "2"}, {"pppoeserver_enabled", "1"}, {"jffs_mounted", "0"}});
    files = cron_job_files(10);
    EXPECT_EQ(job(files, "check_schedules")->text,
              "0 3 * * * root /sbin/service run_rc_shutdown start; /sbin/reboot\n");
    EXPECT_FALSE(job(files, "ppp_peer_backup")->write);
}

TEST(CronJobs, AValueThatWouldAddAJobLineIsRefused) {
    set_keys({{"reconnect_enable", "1"}, {"reconnect_minutes", "0"}, {"reconnect_hours", "1\n* * * * * root reboot"},
              {"hotss_enable", "1"}, {"hotss_operatorid", "a\nb"}, {"hotss_locationid", "1"}});
    auto files = cron_job_files(0);
    // The whole job is withheld, not just its bad field: without the check the hours value would
    // end its line and start a second one that reboots.
    EXPECT_FALSE(job(files, "pppoe_reconnect")->write);
    EXPECT_FALSE(job(files, "hotss_checkalive")->write);
    EXPECT_TRUE(log_has("reconnect_hours is not a cron time field"));
    EXPECT_TRUE(log_has("hotss_operatorid holds a line break"));
}

TEST(Cron, TheDaemonRunsAJobOfTheStoreWithinItsMinute) {
    set_keys({{"cron_enable", "1"}, {"cron_jobs", "* * * * * root echo ran >> /tmp/cron_ran"},
              {"reconnect_enable", "0"}});
    put("/tmp/mycron.d/extra", "* * * * * root touch /tmp/extra_ran\n");
    // Left from an earlier run; with reconnect_enable 0 the start has to delete it, or cron would
    // go on reading it.
    put("/tmp/cron.d/pppoe_reconnect", "stale\n");
    service({"cron", "start"});
    ASSERT_TRUE(wait_for([] { return pidof("cron") > 0; }));
    EXPECT_TRUE(log_has("cron : daemon successfully started"));
    EXPECT_FALSE(exists("/tmp/cron.d/pppoe_reconnect"));  // its condition is gone
    EXPECT_EQ(mode_of("/tmp/cron.d"), 0700);
    EXPECT_TRUE(file_has("/etc/passwd", "crontabs:*:0:0:"));
    // Cron looks at its jobs once a minute, so the first run can be up to 60 seconds away; 75
    // leaves some room.
    EXPECT_TRUE(wait_for([] { return exists("/tmp/cron_ran") && exists("/tmp/extra_ran"); }, 75))
        << slurp("/var/log/service.log");

    service({"cron", "stop"});
    EXPECT_EQ(pidof("cron"), -1);
    // A second start keeps one daemon and the user's entry once.
    service({"cron", "start"});
    service({"cron", "start"});
    EXPECT_TRUE(wait_for([] { return pidsof("cron").size() == 1; }));
    EXPECT_EQ(shell("grep -c '^crontabs:' /etc/passwd").out, "1\n");
}

// In the lab: with the remote log host at the ISP, the router's lines reach
// a listener there over the WAN.
TEST(SyslogLab, LinesReachAListenerAtTheIsp) {
    ASSERT_TRUE(lab::up());
    ASSERT_EQ(service({"wan_boot", "start"}).status, 0);
    ASSERT_TRUE(lab::wait_key("wanup", "1", 15));
    // The listener is in the ISP's network namespace, but /tmp is shared, so the test can read its
    // file directly. It takes port 514, the syslog default, because the setting below names no
    // port.
    pid_t listener = spawn({"ip", "netns", "exec", "isp", "python3", "-c",
                            "import socket\n"
                            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                            "s.bind(('0.0.0.0',514))\n"
                            "while True:\n"
                            "  d=s.recv(4096)\n"
                            "  open('/tmp/isp-remote.log','ab').write(d+b'\\n')\n"});
    ASSERT_TRUE(wait_for([] {
        return shell("ip netns exec isp ss -Huln 'sport = :514' | grep -q .").status == 0;
    }));
    set_keys({{"syslogd_enable", "1"}, {"klogd_enable", "0"}, {"syslogd_rem_ip", lab::ISP}});
    service({"syslog", "start"});
    ASSERT_TRUE(wait_for([] { return pidof("syslogd") > 0 && exists("/dev/log"); }));
    run({"logger", "-t", "probe", "over the wan"});
    EXPECT_TRUE(wait_for([] { return file_has("/tmp/isp-remote.log", "probe: over the wan"); }));
    kill(listener, SIGTERM);
    lab::down();
}

// A job directory planted by another user is not used: cron would run its
// files as root.
TEST(Cron, AJobDirectoryOfAnotherUserIsRefused) {
    install_stub("cron");
    ASSERT_EQ(shell("mkdir -m 0777 /tmp/cron.d && chown 65534:65534 /tmp/cron.d").status, 0);
    set_keys({{"cron_enable", "1"}, {"cron_jobs", "* * * * * root true"}});
    service({"cron", "start"});
    // The directory can be written to, so the missing file shows that the start refused it, and
    // cron is not started at all.
    EXPECT_FALSE(exists("/tmp/cron.d/cron_jobs"));
    EXPECT_TRUE(stub_calls("cron").empty());
    EXPECT_TRUE(log_has("/tmp/cron.d is not a directory of ours"));
}
