// The VM stage itself: a real kernel with modules, the host's programs and
// the project's build inside the guest.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "vm/vmtest.h"

using testing_support::run;
using testing_support::service;
using namespace vmtest;

namespace {
// Each entry in this directory is one radio; names starting with a dot are the directory's own.
// The directory is missing while no wireless stack is loaded, and that counts as 0.
int phys() {
    int n = 0;
    if (DIR *d = opendir("/sys/class/ieee80211")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
}  // namespace

class VmSmoke : public VmCase {};

TEST_F(VmSmoke, TheKernelIsTheUnpackedPackageWithItsModules) {
    const char *release = std::getenv("VM_KERNEL_RELEASE");
    // This has to be an ASSERT: building a std::string from a null pointer below would be
    // undefined.
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(must({"uname", "-r"}).out, std::string(release) + "\n");
    // modprobe looks up a module and its dependencies in this index, so without it the loads in
    // the next test could not work.
    EXPECT_TRUE(testing_support::exists("/lib/modules/" + std::string(release) + "/modules.dep"));
    EXPECT_TRUE(testing_support::exists("/proc/modules"));
    // The host's root is below, read-only; writes land in the guest's overlay.
    testing_support::put("/etc/vm-smoke", "x");
    EXPECT_EQ(testing_support::slurp("/etc/vm-smoke"), "x");
}

TEST_F(VmSmoke, RealModulesLoad) {
    const std::vector<std::string> mods{"8021q", "bonding", "dummy", "sch_sfq", "pppoe", "mac80211_hwsim"};
    // With -a modprobe takes every name as a module; without it the later names would be read as
    // parameters of the first.
    std::vector<std::string> argv{"modprobe", "-a"};
    argv.insert(argv.end(), mods.begin(), mods.end());
    must(argv);
    for (const auto &m : mods) EXPECT_TRUE(module_loaded(m)) << m;
    // mac80211_hwsim makes two radios by default.
    EXPECT_EQ(phys(), 2);
    EXPECT_FALSE(ip_link("wlan0").is_null());
    EXPECT_FALSE(ip_link("wlan1").is_null());
}

TEST_F(VmSmoke, AVlanAndABondComeUp) {
    must({"ip", "link", "add", "dummy0", "type", "dummy"});
    must({"ip", "link", "add", "dummy1", "type", "dummy"});
    must({"ip", "link", "add", "link", "dummy0", "name", "dummy0.7", "type", "vlan", "id", "7"});
    // The lower device goes up first, because the kernel refuses to bring a VLAN up while the
    // device under it is down.
    must({"ip", "link", "set", "dummy0", "up"});
    must({"ip", "link", "set", "dummy0.7", "up"});
    json::Value vlan = ip_link("dummy0.7");
    EXPECT_EQ(vlan["linkinfo"]["info_kind"].str(), "vlan");
    EXPECT_EQ(vlan["linkinfo"]["info_data"]["protocol"].str(), "802.1Q");
    EXPECT_EQ(vlan["linkinfo"]["info_data"]["id"].integer(), 7);
    EXPECT_EQ(vlan["link"].str(), "dummy0");
    EXPECT_EQ(vlan["operstate"].str(), "UP");
    EXPECT_TRUE(std::find_if(vlan["flags"].items.begin(), vlan["flags"].items.end(),
                             [](const json::Value &f) { return f.str() == "UP"; }) != vlan["flags"].items.end());

    must({"ip", "link", "add", "bond0", "type", "bond", "mode", "active-backup"});
    // A bond takes an interface only while that is down, and dummy1 has not been brought up before
    // this.
    must({"ip", "link", "set", "dummy1", "master", "bond0"});
    must({"ip", "link", "set", "bond0", "up"});
    std::string bonding = testing_support::slurp("/proc/net/bonding/bond0");
    EXPECT_NE(bonding.find("Bonding Mode: fault-tolerance (active-backup)"), std::string::npos) << bonding;
    EXPECT_NE(bonding.find("Slave Interface: dummy1"), std::string::npos) << bonding;
    EXPECT_EQ(sys("/sys/class/net/bond0/bonding/slaves"), "dummy1");
    EXPECT_EQ(ip_link("dummy1")["master"].str(), "bond0");
}

TEST_F(VmSmoke, TheProjectsServiceRunsFromTheHostsBuild) {
    char target[PATH_MAX] = {0};
    // readlink adds no terminating zero. The zero-filled buffer and the size less one keep target
    // a proper string, and a length above 0 means rfind below has a path to search.
    ASSERT_GT(readlink("/sbin/service", target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).substr(std::string(target).rfind('/')), "/service");
    EXPECT_EQ(access(target, X_OK), 0);

    auto usage = service({});
    // An exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(usage.status, 255);
    EXPECT_NE(usage.out.find("List of services:"), std::string::npos);

    // The first field is the bridge's name and the last its priority. 4096 differs from the
    // kernel's default of 32768, so reading it back shows that the setting was really applied.
    store({{"bridges", "br7>On>4096"}});
    EXPECT_EQ(run({"nvram", "get", "bridges"}).out, "br7>On>4096\n");
    EXPECT_EQ(service({"bridging", "start"}).status, 0);
    json::Value br = ip_link("br7");
    EXPECT_EQ(br["linkinfo"]["info_kind"].str(), "bridge");
    EXPECT_EQ(br["linkinfo"]["info_data"]["priority"].integer(), 4096);
}
