// hostapd builds differ in the options they take. The file we generate is the
// one the router's own hostapd reads; a hostapd that refuses some of its
// options (Debian's 2.10 refuses every one below) is started on a copy
// without those lines. The table is the only difference between the two
// files, and only the options the running hostapd reports as unknown are
// left out of the copy.

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/shutils.h"
#include "wireless/wifi_internal.h"

namespace {

// Options of the router's hostapd, by what they do there.
const std::vector<const char *> k_firmware_options = {
    "dynamic_ht40",                       // 20/40 MHz switching by the driver
    "noscan",                             // no overlapping-BSS scan before 40 MHz
    "require_he",                         // refuse stations without 802.11ax
    "no_country_ie",                      // leave the country element out of beacons
    "vht_oper_centr_freq_seg0_idx_freq",  // centres given as frequencies, not indexes
    "vht_oper_centr_freq_seg1_idx_freq",
    "he_oper_centr_freq_seg0_idx_freq",
    "he_oper_centr_freq_seg1_idx_freq",
    "frequency",                          // the channel given as a frequency
    "apup",                               // access point chained to an upstream AP
    "signal_connect",                     // signal thresholds for joining and staying
    "signal_stay",
    "signal_poll_time",
    "signal_strikes",
};

std::string option_of(const std::string &line) {
    auto eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

}  // namespace

const std::vector<const char *> &hostapd_firmware_options(void) { return k_firmware_options; }

std::vector<std::string> hostapd_unsupported_options(void) {
    static bool asked = false;
    static std::vector<std::string> unsupported;
    if (asked) return unsupported;
    asked = true;
    // A file holding nothing but the table (and what hostapd needs to read
    // it) on an interface that does not exist: hostapd names every line it
    // does not know, then fails to start.
    std::string probe = "driver=nl80211\ninterface=hostapd-probe\nssid=probe\n";
    for (const char *o : k_firmware_options) probe += std::string(o) + "=1\n";
    char dir[] = "/tmp/.hostapd_probe.XXXXXX";
    if (!mkdtemp(dir)) return unsupported;
    std::string path = std::string(dir) + "/probe.conf";
    if (write_file(path.c_str(), probe, MODE_SECRET) == 0) {
        std::string out = program_output({"timeout", "5", "hostapd", path});
        for (const char *o : k_firmware_options)
            if (out.find(strprintf("unknown configuration item '%s'", o)) != std::string::npos)
                unsupported.push_back(o);
    }
    unlink(path.c_str());
    rmdir(dir);
    return unsupported;
}

std::string hostapd_strip(const std::string &text, const std::vector<std::string> &unsupported) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        std::string opt = option_of(line);
        bool drop = false;
        for (const auto &u : unsupported) drop = drop || opt == u;
        if (!drop) out += line;
        pos = end;
    }
    return out;
}

std::string hostapd_runtime_conf(const char *conf) {
    auto unsupported = hostapd_unsupported_options();
    if (unsupported.empty()) return conf;
    auto text = read_file(conf);
    if (!text) return conf;
    std::string copy = std::string(conf) + ".run";
    if (write_file(copy.c_str(), hostapd_strip(*text, unsupported), MODE_SECRET) != 0) return conf;
    return copy;
}
