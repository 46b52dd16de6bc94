/*
 * Drives the guest through command-line tools and reads back what they print: JSON from ip and
 * bridge becomes values the tests can index. reset_guest builds on the interface list to delete
 * devices, then unloads bonding, stops relayd and empties the store and the log. store and must
 * record a failed command as a non-fatal failure, so the calling test runs on.
 */
#include "vm/vmtest.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/nvram.h"

using testing_support::Result;
using testing_support::run;

namespace vmtest {

bool in_vm() {
    const char *v = std::getenv("VM");
    return v && std::string(v) == "1";
}

std::string sys(const std::string &path) {
    std::string s = testing_support::slurp(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

namespace {
// The tools print an array even for one device, hence element 0; a non-zero exit gives a null
// value without parsing.
json::Value first_of(const Result &r) {
    if (r.status != 0) return {};
    json::Value v = json::parse(r.out);
    return v[0];
}
}  // namespace

json::Value ip_link(const std::string &dev) { return first_of(run({"ip", "-j", "-d", "link", "show", "dev", dev})); }

json::Value bridge_link(const std::string &dev) {
    return first_of(run({"bridge", "-j", "-d", "link", "show", "dev", dev}));
}

std::vector<std::string> links() {
    std::vector<std::string> out;
    json::Value all = json::parse(run({"ip", "-j", "link", "show"}).out);
    for (const auto &l : all.items) out.push_back(l["ifname"].str());
    return out;
}

bool module_loaded(const std::string &name) {
    struct stat st;
    return stat(("/sys/module/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void reset_guest() {
    // Stacked devices first (VLANs, bonds, bridges), then what is left.
    for (int pass = 0; pass < 3; ++pass) {
        // Listed anew on each pass, as deleting one device can take others with it; a failed
        // delete is ignored and tried again on the next pass.
        for (const auto &name : links()) {
            // rfind at position 0 is a prefix test, so wlan0.1 is kept as well as wlan0.
            if (name == "lo" || name.rfind("wlan", 0) == 0 || name == "hwsim0") continue;
            run({"ip", "link", "delete", "dev", name});
        }
    }
    if (module_loaded("bonding")) run({"modprobe", "-r", "bonding"});
    run({"pkill", "-x", "relayd"});
    nvram_clear();
    testing_support::clear_log();
}

void store(const std::vector<std::pair<std::string, std::string>> &pairs) {
    for (const auto &[k, v] : pairs) {
        Result r = run({"nvram", "set", k + "=" + v});
        EXPECT_EQ(r.status, 0) << "nvram set " << k << ": " << r.err;
    }
}

Result must(const std::vector<std::string> &argv) {
    Result r = run(argv);
    std::string line;
    for (const auto &a : argv) line += a + " ";
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    return r;
}

}  // namespace vmtest
