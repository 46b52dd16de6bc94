// The system log daemons, the cron daemon with the router's job files, and
// the stop of the NTP client.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "core/service.h"
#include "platform/daemons.h"
#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/logging.h"
#include "services/services.h"

namespace {

// Turns stored settings into running syslogd, klogd and cron daemons. start_syslog clears the old
// pair with stop_syslog, then picks the arguments for flash or ordinary logging. For cron,
// cron_job_files works out names and texts without touching a job file; start_cron stops the old
// daemon, writes or removes those files, lays the owner's files over them and then starts cron.
// Settings that end up in the remote log argument, a time field or the check-in command are
// checked first, and a refused value drops that part with a log line.
constexpr const char *CRON_DIR = "/tmp/cron.d";
constexpr const char *FLASH_LOG_DIR = "/jffs/log";
constexpr const char *FLASH_LOG = "/jffs/log/messages";

bool flash_mounted(void) { return nvram_matchi("jffs_mounted", 1); }

// The flash log's two older generations, then an empty current file. False
// when the current file cannot be created.
bool rotate_flash_log(void) {
    // The chmod sets the private mode on a directory that was there before, too. A failure here
    // sends start_syslog to its branch without a log file.
    if (mkdir_p(FLASH_LOG_DIR, MODE_PRIVATE_DIR) != 0 || chmod(FLASH_LOG_DIR, MODE_PRIVATE_DIR) != 0) return false;
    // The older pair goes first. With A in messages, B in .old and C in .old.old, the result is an
    // empty messages, A in .old and B in .old.old; the other order would leave A in both old
    // files.
    for (auto [from, to] : {std::pair{"/jffs/log/messages.old", "/jffs/log/messages.old.old"},
                            std::pair{FLASH_LOG, "/jffs/log/messages.old"}}) {
        // A generation that cannot be read is skipped, so a first run without old logs still
        // succeeds.
        if (auto text = read_file(from)) write_file(to, *text, 0600);
    }
    return write_file(FLASH_LOG, "", 0600) == 0;
}

// A cron time field: digits, '*', ',', '-', '/', and names (mon, jan).
bool cron_field(std::string_view v) {
    // Refusing an empty value lets time_field use "" as its one sign of failure.
    if (v.empty()) return false;
    for (char c : v)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '*' || c == ',' || c == '-' || c == '/'))
            return false;
    // The check is on characters: no space or line break gets through, so a value stays one field
    // of its line. Number ranges are left to cron.
    return true;
}

// The key's value as a cron time field, or "" with a log line naming it.
std::string time_field(const char *key) {
    std::string v = nvram_safe_get(key);
    if (cron_field(v)) return v;
    vx_logerror("cron", "%s is not a cron time field (%s): its job is not written", key, loggable(v).c_str());
    return "";
}

// A value inside a single-quoted word of a cron command: cron turns an
// unescaped '%' into a line break, the shell ends the word at a quote.
std::string cron_quoted(std::string_view v) {
    std::string out = "'";
    // For example a'b%c becomes 'a'\''b\%c': the quote closes the word, adds an escaped quote and
    // opens the word again.
    for (char c : v) {
        if (c == '\'') out += "'\\''";
        else if (c == '%') out += "\\%";
        else out += c;
    }
    return out + "'";
}

}  // namespace

void start_syslog(void) {
    stop_syslog();
    // Tested after the stop, so switching the setting to 0 also ends daemons that were running.
    if (nvram_matchi("syslogd_enable", 0)) return;
    std::vector<std::string> remote;
    std::string rem = nvram_safe_get("syslogd_rem_ip");
    if (!rem.empty()) {
        // An address or host name, with an optional port: one word.
        bool ok = is_single_line(rem) && rem.find_first_of(" \t") == std::string::npos && rem[0] != '-';
        // A leading dash was refused because syslogd could read the word as an option. A refused
        // value leaves the list empty, which adds nothing to either argument list below.
        if (ok) remote = {"-R", rem};
        else vx_logerror("syslogd", "syslogd_rem_ip is not a host (%s): logging locally only", loggable(rem).c_str());
    }
    std::vector<std::string> argv;
    // The rotation stands last in the condition because it changes files: it runs when flash
    // logging is wanted and flash_active is not 1. If it fails, logging still starts through the
    // other branch.
    if (nvram_matchi("syslogd_jffs2", 1) && nvram_invmatchi("flash_active", 1) && rotate_flash_log()) {
        argv = {"syslogd", "-t", "-Z", "-b", "5", "-L"};
        argv.insert(argv.end(), remote.begin(), remote.end());
        argv.insert(argv.end(), {"-O", FLASH_LOG});
    } else {
        argv = {"syslogd", "-t", "-Z", "-L"};
        argv.insert(argv.end(), remote.begin(), remote.end());
    }
    if (start_adapted("syslogd", argv) == 0) vx_logstart("syslogd", 0);
    // klogd does not depend on syslogd having started; it is left out when its own setting is 0.
    if (nvram_invmatchi("klogd_enable", 0) && start_adapted("klogd", {"klogd"}) == 0) vx_logstart("klogd", 0);
}

void stop_syslog(void) {
    // klogd hands its messages to syslogd, so it is stopped first.
    stop_daemon("klogd", "kernel log daemon");
    stop_daemon("syslogd", "syslog daemon");
    nvram_delstates(syslog_deps());
}

// A job that is switched off still gets an entry, with write false, so that start_cron removes the
// file an earlier start left behind.
std::vector<cron_file> cron_job_files(int minute_now) {
    std::vector<cron_file> files;
    files.push_back({"check_ps", "*/2 * * * * root /sbin/check_ps\n", true});

    cron_file reconnect{"pppoe_reconnect", "", false};
    if (nvram_matchi("reconnect_enable", 1)) {
        std::string m = time_field("reconnect_minutes"), h = time_field("reconnect_hours");
        if (!m.empty() && !h.empty()) {
            // Minutes 30 and hours 4 give "30 4 * * * root /sbin/service wan_redial start". One
            // bad field is enough to leave the job out.
            reconnect.text = m + " " + h + " * * * root /sbin/service wan_redial start\n";
            reconnect.write = true;
        }
    }
    files.push_back(reconnect);

    cron_file schedule{"check_schedules", "", false};
    if (nvram_matchi("schedule_enable", 1) && nvram_matchi("schedule_hour_time", 2)) {
        std::string m = time_field("schedule_minutes"), h = time_field("schedule_hours"),
                    d = time_field("schedule_weekdays");
        if (!m.empty() && !h.empty() && !d.empty()) {
            // Minutes 0, hours 3 and weekdays 1 give "0 3 * * 1": Mondays at 3:00. The semicolon
            // lets the reboot follow even when the shutdown service reports an error.
            schedule.text = m + " " + h + " * * " + d + " root /sbin/service run_rc_shutdown start; /sbin/reboot\n";
            schedule.write = true;
        }
    }
    files.push_back(schedule);

    // The write flag follows the flash mount because both copies go to /jffs. They run at 0:01 and
    // 12:01, and each server adds its own line.
    cron_file backup{"ppp_peer_backup", "", flash_mounted()};
    if (nvram_matchi("pppoeserver_enabled", 1))
        backup.text += "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/freeradius/\n";
    if (nvram_matchi("pptpd_enable", 1))
        backup.text += "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/freeradius/\n";
    files.push_back(backup);

    cron_file jobs{"cron_jobs", "", false};
    std::string user = nvram_safe_get("cron_jobs");
    if (!user.empty()) {
        // Carriage returns from text with CRLF line ends would become part of the commands. The
        // closing newline completes the last line, which cron needs to accept it.
        for (char c : user)
            if (c != '\r') jobs.text += c;
        jobs.text += "\n";
        jobs.write = true;
    }
    files.push_back(jobs);

    cron_file checkin{"hotss_checkalive", "", false};
    if (nvram_matchi("hotss_enable", 1)) {
        std::string op = nvram_safe_get("hotss_operatorid"), loc = nvram_safe_get("hotss_locationid");
        std::string host = nvram_default_get("hotss_checkin_host", "checkin.hotspot-provider.invalid");
        // The whole check-in is one crontab line, so a line break in a value would begin another
        // entry. The host needs the stricter character list below because it stands in double
        // quotes, where the shell still expands text.
        if (!is_single_line(op)) {
            vx_logerror("cron", "hotss_operatorid holds a line break: the check-in job is not written");
        } else if (!is_single_line(loc)) {
            vx_logerror("cron", "hotss_locationid holds a line break: the check-in job is not written");
        } else if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:") !=
                                       std::string::npos) {
            vx_logerror("cron", "hotss_checkin_host is not a host name: the check-in job is not written");
        } else {
            // The job runs hourly, three minutes past the minute of this start; the modulo wraps,
            // so minute 58 gives 1. The URL closes its double quotes around the two ids, which
            // bring their own single quotes, and the shell joins the pieces into one word.
            checkin.text = std::to_string((minute_now + 3) % 60) +
                           " * * * * root /usr/bin/wget -q -O /tmp/lastup.html \"http://" + host +
                           "/up.php?mac=$(/usr/sbin/nvram get wl0_hwaddr | tr : -)&nasid=\"" + cron_quoted(op) +
                           "_" + cron_quoted(loc) +
                           "\"&os_date=$(/usr/sbin/nvram get os_date | tr ' ' -)&install=2&uptime="
                           "$(uptime | sed -e 's/ /\\%20/g' -e 's/:/\\%3A/g' -e 's/,/\\%2C/g')\"\n";
            checkin.write = true;
        }
    }
    files.push_back(checkin);
    return files;
}

namespace {

// The cron user the firmware's cron looks for.
void ensure_cron_user(void) {
    // Looking for the name first keeps repeated starts from adding the line again.
    auto passwd = read_file("/etc/passwd");
    if (passwd && passwd->find("crontabs") != std::string::npos) return;
    if (append_file("/etc/passwd", "crontabs:*:0:0:Contab User,,,:/var:/bin/false\n") != 0)
        vx_logerror("cron", "cannot add the cron user to /etc/passwd");
}

// Job names cron reads: letters, digits, '_' and '-'.
bool cron_name(const char *name) {
    // Dots are not allowed, which also skips "." and ".." as well as names such as job.bak.
    if (!*name) return false;
    for (const char *p = name; *p; ++p)
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-')) return false;
    return true;
}

// The owner's own job files, copied over ours.
void copy_user_jobs(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return;
    while (dirent *e = readdir(d)) {
        if (!cron_name(e->d_name)) continue;
        std::string from = std::string(dir) + "/" + e->d_name;
        struct stat st;
        // stat follows links, so a link to a regular file counts as a job while directories are
        // passed over.
        if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (auto text = read_file(from.c_str()))
            write_file((std::string(CRON_DIR) + "/" + e->d_name).c_str(), *text, MODE_FILE);
    }
    closedir(d);
}

}  // namespace

void start_cron(void) {
    if (nvram_matchi("cron_enable", 0)) return;
    ensure_cron_user();
    stop_cron();
    if (!d_exists("/var/spool")) {
        mkdir_p("/var/spool", 0755);
        mkdir_p("/var/spool/cron", MODE_PRIVATE_DIR);
    }
    mkdir_p("/var/spool/cron/crontabs", MODE_PRIVATE_DIR);
    // The jobs run as root, so cron stays stopped when the directory cannot be had on these terms.
    if (!own_private_dir(CRON_DIR, "cron")) {
        vx_logerror("cron", "no job directory: cron is not started");
        return;
    }
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    for (auto &f : cron_job_files(tm.tm_min)) {
        std::string path = std::string(CRON_DIR) + "/" + f.name;
        // A job file is replaced whole; one that cannot be written now keeps
        // its last version.
        if (!f.write) unlink(path.c_str());
        else if (write_file(path.c_str(), f.text, MODE_FILE) != 0)
            vx_logerror("cron", "the job file %s cannot be written: its last version stays", f.name.c_str());
    }
    // The order decides between equal names: /mmc wins over /jffs, /jffs over /tmp, and each of
    // them over a generated job. The copies are in place before cron starts.
    for (const char *dir : {"/tmp/mycron.d", "/jffs/mycron.d", "/mmc/mycron.d"}) copy_user_jobs(dir);
    if (start_adapted("cron", {"cron"}) == 0) vx_logstart("cron", 0);
}

void stop_cron(void) { stop_daemon("cron", "daemon"); }

void stop_ntpc(void) { stop_daemon("ntpclient", "Network Time Protocol client"); }
