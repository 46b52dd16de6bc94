// The other services' files from any store: the hotspot's (chilli in both
// modes, its local users, the splash gateway's), the routing daemons', the
// IGMP proxy's and the DHCP forwarder's, the SNMP agent's and the cron job
// files. Every line break of a stored value is marked first: no line of any
// file may start with the mark (a value's break made a line of its own) or
// hold a carriage return or a NUL. The commands of the cron jobs run through a
// shell: their command words are the writer's own, and no '%' of theirs is
// left unescaped (cron would end the command there). The owner's own text
// (chilli_additional, cron_jobs, the routing daemons' own files), written
// as typed by design, is left out of the store.
#include <cstdio>
#include <string>

#include "fuzz.h"
#include "platform/nvram.h"
#include "services/hotspot.h"
#include "services/logging.h"
#include "services/routing.h"
#include "services/small_daemons.h"

std::string snmpd_conf(void);

namespace {

const fuzz::script_rules cron_rules{
    {"/sbin/check_ps", "/sbin/service", "/sbin/reboot", "/bin/cp", "/usr/bin/wget", "/usr/sbin/nvram", "tr", "uptime",
     "sed"},
    {}};

// A cron line: five time fields, the user, then a shell command line.
void check_cron(const std::string &text) {
    fuzz::check_marked_lines(text);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::size_t at = 0;
        for (int field = 0; field < 6; ++field) {
            at = line.find(' ', at);
            if (at == std::string::npos) {
                std::fprintf(stderr, "a cron line without its six fields: %s\n", line.c_str());
                std::abort();
            }
            ++at;
        }
        // cron ends the command at its first unescaped '%'
        std::string command = line.substr(at);
        for (std::size_t p = command.find('%'); p != std::string::npos; p = command.find('%', p + 1))
            if (p == 0 || command[p - 1] != '\\') {
                std::fprintf(stderr, "an unescaped %% in a cron command: %s\n", line.c_str());
                std::abort();
            }
        fuzz::check_script(command, cron_rules);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    for (const char *k : {"chilli_additional", "cron_jobs", "zebra_conf", "ospfd_conf", "ospf6d_conf", "bgpd_conf",
                          "ripd_conf"})
        nvram_safe_unset(k);
    for (const char *k : {"zebra_copt", "ospfd_copt", "ospf6d_copt", "bgpd_copt", "ripd_copt"}) nvram_set(k, "0");
    fuzz::mark_line_breaks();

    for (bool storage : {false, true}) {
        fuzz::check_marked_lines(chilli_conf(storage));
        fuzz::check_marked_lines(hotss_conf(storage));
    }
    fuzz::check_marked_lines(fonusers());
    fuzz::check_marked_lines(nodogsplash_conf());
    for (std::string text : {zebra_conf_text(), ospfd_conf_text(), ospf6d_conf_text(), bgpd_conf_text(),
                             ripd_conf_text()})
        fuzz::check_marked_lines(text);
    fuzz::check_marked_lines(igmpproxy_conf("eth1").text);
    fuzz::check_marked_lines(dhcpfwd_conf());
    fuzz::check_marked_lines(snmpd_conf());
    for (const cron_file &f : cron_job_files(7)) check_cron(f.text);
    return 0;
}
