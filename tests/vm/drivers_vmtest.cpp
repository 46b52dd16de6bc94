// The network driver probe on Debian's kernel with its modules: a machine
// without a supported card (the VM has none) loads and removes the table's
// modules itself, from their files, without a loader process per module, and
// remembers that it found nothing.
#include <sys/utsname.h>

#include <algorithm>
#include <set>
#include <string>

#include "vm/vmtest.h"

using testing_support::lines;
using testing_support::put;
using testing_support::service;
using testing_support::slurp;
using namespace vmtest;

namespace {

std::set<std::string> loaded_modules() {
    std::set<std::string> out;
    for (const std::string &line : lines(slurp("/proc/modules"))) out.insert(line.substr(0, line.find(' ')));
    return out;
}

// modprobe, insmod and rmmod behind a wrapper that writes each call to
// /tmp/loader.calls; the PATH to use.
std::string counting_loaders() {
    for (const char *prog : {"modprobe", "insmod", "rmmod"}) {
        std::string real = must({"sh", "-c", std::string("command -v ") + prog}).out;
        real.erase(real.find_last_not_of('\n') + 1);
        put(std::string("/tmp/shim/") + prog,
            std::string("#!/bin/sh\necho \"") + prog + " $*\" >>/tmp/loader.calls\nexec " + real + " \"$@\"\n", 0755);
    }
    return "/tmp/shim:" + std::string(std::getenv("PATH"));
}

}  // namespace

class VmDrivers : public VmCase {};

TEST_F(VmDrivers, AProbeWithoutACardLoadsAndRemovesTheModulesItselfAndIsRemembered) {
    std::string path = counting_loaders();
    std::set<std::string> before = loaded_modules();
    must({"dmesg", "-C"});

    auto r = service({"detectdrivers", "start"}, {{"PATH", path}});
    EXPECT_EQ(r.status, 0) << r.err;

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    auto calls = lines(slurp("/tmp/loader.calls"));
    // The modules of the table exist in this kernel and were loaded: each
    // driver's start-up line is in the kernel log, with no loader run for it.
    std::string kernel_log = must({"dmesg"}).out;
    for (const char *driver : {"e1000", "tg3", "8139too", "r8169", "igb"}) {
        SCOPED_TRACE(driver);
        for (const std::string &call : calls) EXPECT_EQ(call.find(std::string(" ") + driver), std::string::npos) << call;
        EXPECT_FALSE(module_loaded(driver)) << "removed again: no card";
    }
    EXPECT_NE(kernel_log.find("e1000: Intel(R) PRO/1000 Network Driver"), std::string::npos) << kernel_log;
    EXPECT_EQ(calls.size(), 7u) << "the USB base list only";
    // The modules they needed went with them (what the kernel loads on its
    // own, crc32c for one, is the kernel's; phylink, and libphy under it,
    // cannot be removed at all: "[permanent]").
    for (const char *dep : {"mdio_devres", "mdio", "ptp", "pps_core"}) {
        if (!before.count(dep)) {
            EXPECT_FALSE(module_loaded(dep)) << dep << " left loaded";
        }
    }
    // Remembered for this hardware and this kernel.
    std::string digest = must({"nvram", "get", "pci_detected"}).out;
    ASSERT_FALSE(digest.empty());
    digest.pop_back();
    EXPECT_EQ(must({"nvram", "get", "pcidrivers_none"}).out, digest + " " + u.release + "\n");
    EXPECT_NE(testing_support::run({"nvram", "get", "pcidrivers"}).status, 0);
}
