// Network driver detection with a loader of the test's own (it creates an
// eth interface for chosen modules, in the sandbox's network namespace), and
// the PPTP/GRE helper modules with their change record.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "boot/boot_internal.h"
#include "boot_fixture.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {

// The probe reads this kernel file. It cannot be written, so present_pci() covers it with a bind
// mount of a file of the test's own.
constexpr const char *PCI_LIST = "/proc/bus/pci/devices";
constexpr const char *LOADER_LOG = "/tmp/modprobe.log";

// One card a line. The first field is the bus and the device/function number, the second the
// vendor and device id in eight hex digits: 80861004 is vendor 8086, device 1004.
const std::string PCI_FIXTURE =
    "0000\t80860d57\t0\t0\t0\n"
    "0008\t80861004\t0\t4000000004\t0\n"
    "0010\t10ec8169\t0\t4000080004\t0\n";

class Drivers : public ::testing::Test {
protected:
    // The loader logs its arguments joined by a space, so an unload reads as "-r tg3". An
    // interface that exists already makes "ip link add" fail unseen while the script still exits
    // 0. The load then succeeds but brings nothing new, which is why tests delete eth0 and eth1
    // before they expect another full probe.
    void SetUp() override {
        // e1000 and r8169 drive a card each, tg3 loads but finds none,
        // everything else is missing.
        install_script("/usr/local/sbin/modprobe",
                       "echo \"$*\" >>/tmp/modprobe.log\n"
                       "case \"$1\" in\n"
                       "  -r) exit 0 ;;\n"
                       "  e1000) ip link add eth0 type veth peer name peth0 2>/dev/null; exit 0 ;;\n"
                       "  r8169) ip link add eth1 type veth peer name peth1 2>/dev/null; exit 0 ;;\n"
                       "  tg3) exit 0 ;;\n"
                       "  *) exit 1 ;;\n"
                       "esac\n");
        present_pci(PCI_FIXTURE);
    }
    void present_pci(const std::string &list) {
        put("/tmp/pci-devices", list);
        // Takes off the cover of an earlier call so that mounts do not pile up. On the first call
        // nothing is mounted there, hence the ignored result.
        umount2(PCI_LIST, MNT_DETACH);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(mount("/tmp/pci-devices", PCI_LIST, nullptr, MS_BIND, nullptr), 0) << "no PCI list to cover";
    }
    static std::vector<std::string> loader_calls() { return lines(slurp(LOADER_LOG)); }
    // Compares whole lines: "-r tg3" in the log does not count as a call of "tg3".
    static bool called(const std::string &line) {
        auto calls = loader_calls();
        return std::find(calls.begin(), calls.end(), line) != calls.end();
    }
    // Shows whether the store was written: a commit that puts a new file in place changes the
    // inode. Without an image the result is 0.
    static ino_t image_inode() {
        struct stat st;
        return stat("/nvram/nvram.img", &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(Drivers, AFullProbeKeepsTheModulesThatBringAnInterface) {
    EXPECT_TRUE(detect_pci_drivers());
    // The names stand in the order in which the modules were tried.
    EXPECT_STREQ(nvram_safe_get("pcidrivers"), "e1000 r8169");
    EXPECT_TRUE(called("tg3"));
    EXPECT_TRUE(called("-r tg3")) << "loaded without a card: unloaded again";
    EXPECT_TRUE(called("hv_netvsc"));
    EXPECT_FALSE(called("-r hv_netvsc")) << "a module that did not load leaves nothing to undo";
    EXPECT_FALSE(called("-r e1000"));
    EXPECT_FALSE(called("-r r8169"));
    // A driver the kernel has built in is never tried, never removed.
    EXPECT_FALSE(called("virtio_net"));
    EXPECT_FALSE(called("-r virtio_net"));

    std::string digest = nvram_safe_get("pci_detected");
    EXPECT_FALSE(digest.empty());
    EXPECT_LE(digest.size(), 39u);
    std::string image = slurp("/nvram/nvram.img");
    // The closing NUL is part of the search, so a longer list such as "e1000 r8169 tg3" would not
    // match.
    EXPECT_NE(image.find(std::string("pcidrivers=e1000 r8169") + '\0'), std::string::npos) << "committed";
}

TEST_F(Drivers, KnownHardwareLoadsTheRememberedDriversOnly) {
    ASSERT_TRUE(detect_pci_drivers());
    ino_t committed = image_inode();
    std::string digest = nvram_safe_get("pci_detected");
    // Starts a new log, so that the calls of the first probe do not count below.
    unlink(LOADER_LOG);

    EXPECT_TRUE(detect_pci_drivers());
    // The whole log is compared: no other module is tried and nothing is unloaded.
    EXPECT_EQ(loader_calls(), (std::vector<std::string>{"e1000", "r8169"}));
    EXPECT_EQ(image_inode(), committed) << "nothing to commit";
    EXPECT_EQ(nvram_safe_get("pci_detected"), digest);

    // One more card, found at the next start: a new probe.
    present_pci(PCI_FIXTURE + "0018\t14e41677\t0\t0\t0\n");
    // The interfaces of the first probe must go, or e1000 and r8169 would bring nothing new and
    // look like drivers without a card.
    run({"ip", "link", "del", "eth0"});
    run({"ip", "link", "del", "eth1"});
    unlink(LOADER_LOG);
    EXPECT_TRUE(detect_pci_drivers());
    // Tells a walk through the table of 145 names from the two remembered loads. An exact number
    // would depend on the kernel, since built-in drivers are skipped.
    EXPECT_GT(loader_calls().size(), 100u);
    EXPECT_NE(nvram_safe_get("pci_detected"), digest);
}

TEST_F(Drivers, DetectDriversAlwaysProbesInFull) {
    ASSERT_TRUE(detect_pci_drivers());
    // As after a restart: no driver loaded, no interface yet.
    run({"ip", "link", "del", "eth0"});
    run({"ip", "link", "del", "eth1"});
    unlink(LOADER_LOG);
    // The cards are the same and their digest is stored, so detect_pci_drivers() would load just
    // the two remembered modules. hv_netvsc and tg3 in the log prove the walk through the whole
    // table.
    Result r = service({"detectdrivers", "start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(called("hv_netvsc"));
    EXPECT_TRUE(called("-r tg3"));
    EXPECT_STREQ(nvram_safe_get("pcidrivers"), "e1000 r8169");
    EXPECT_STREQ(nvram_safe_get("usb_detected"), "0") << "no USB device list on this kernel";
}

// A machine without a supported card probes once, not at every boot.
TEST_F(Drivers, AProbeThatFoundNothingIsRememberedForTheSameHardware) {
    present_pci("0000\t80860d57\t0\t0\t0\n");  // the host bridge alone
    // Replaces the loader of SetUp(): tg3 loads but adds no interface, every other load fails.
    install_script("/usr/local/sbin/modprobe", "echo \"$*\" >>/tmp/modprobe.log\ncase \"$1\" in -r|tg3) exit 0 ;; esac\nexit 1\n");
    EXPECT_FALSE(detect_pci_drivers());
    EXPECT_TRUE(called("tg3"));
    EXPECT_TRUE(called("-r tg3"));
    auto calls = loader_calls();
    // rfind() with position 0 tests for a prefix, so this counts the unload calls.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string &c) { return c.rfind("-r ", 0) == 0; }),
              1)
        << "only the module that loaded is removed";

    struct Case {
        const char *what;
        std::function<void()> change;
        bool probes;
    };
    // The rows build on each other, as store and PCI list carry over: "the same cards again" means
    // the list set by the row before it. The last row writes pcidrivers_none as the current digest
    // plus the release 2.6.19. The cards still match then, and the kernel release alone must cause
    // the probe.
    const Case cases[] = {
        {"the next boot", [] {}, false},
        {"a start of detectdrivers (which always probes)", [] { service({"detectdrivers", "start"}); }, true},
        {"and the boot after it", [] {}, false},
        {"another card", [this] { present_pci("0000\t80860d57\t0\t0\t0\n0010\t10ec8169\t0\t0\t0\n"); }, true},
        {"the same cards again", [] {}, false},
        {"another kernel", [] { nvram_set("pcidrivers_none", (std::string(nvram_safe_get("pci_detected")) + " 2.6.19").c_str()); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before change() runs, because the probe in the detectdrivers row happens inside
        // change() and has to be counted.
        unlink(LOADER_LOG);
        c.change();
        EXPECT_FALSE(detect_pci_drivers());
        EXPECT_EQ(called("tg3"), c.probes);
        // No driver is remembered for this hardware, so a start without a probe has nothing to
        // load at all.
        if (!c.probes) {
            EXPECT_TRUE(loader_calls().empty());
        }
    }
}

// The running kernel's modules.dep says which modules exist: only those are
// loaded, and a module the kernel will not take from this program directly
// (no right to load modules here) goes to the loader program.
TEST_F(Drivers, OnlyModulesTheKernelHasAreTried) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string dir = std::string("/lib/modules/") + u.release;
    // The path before the colon names the module, the paths after it what it depends on. Plain,
    // .xz and .zst files must all be recognised. mii is listed too but must not be tried as a
    // driver.
    put(dir + "/modules.dep",
        "kernel/drivers/net/mii.ko:\n"
        "kernel/drivers/net/ethernet/intel/e1000/e1000.ko: kernel/drivers/net/mii.ko\n"
        "kernel/drivers/net/ethernet/realtek/r8169.ko.xz:\n"
        "kernel/drivers/net/ethernet/broadcom/tg3.ko.zst:\n"
        "kernel/drivers/net/ethernet/amd/amd8111e.ko:\n");
    put(dir + "/modules.builtin", "kernel/drivers/net/virtio_net.ko\nkernel/drivers/net/vmxnet3.ko\n");
    // The kernel refuses this file, so amd8111e goes on to the loader program. The script fails
    // for it as well, hence no "-r amd8111e" below.
    put(dir + "/kernel/drivers/net/ethernet/amd/amd8111e.ko", "not a module");
    EXPECT_TRUE(detect_pci_drivers());
    EXPECT_STREQ(nvram_safe_get("pcidrivers"), "e1000 r8169");
    EXPECT_EQ(loader_calls(), (std::vector<std::string>{"amd8111e", "e1000", "r8169", "tg3", "-r tg3"}));
}

TEST_F(Drivers, OnlyDriversOfTheTableAreLoadedFromTheStore) {
    ASSERT_TRUE(detect_pci_drivers());
    // Just e1000 is a name of the table. "-f" would reach the loader as an option, and tg3x shows
    // that a name must match in full, not merely begin like tg3.
    nvram_set("pcidrivers", "e1000 /tmp/evil.ko -f tg3x");
    unlink(LOADER_LOG);
    clear_log();
    EXPECT_TRUE(detect_pci_drivers());
    EXPECT_EQ(loader_calls(), std::vector<std::string>{"e1000"});
    auto log = log_lines();
    for (const char *word : {"/tmp/evil.ko", "-f", "tg3x"}) {
        std::string line = std::string("drivers: pcidrivers: refusing \"") + word + "\", not a known network driver";
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << word;
    }
}

// Without a USB device list the function must return before it touches anything: old results stay,
// no module is tried and no image is written.
TEST_F(Drivers, NoDeviceListNoProbe) {
    nvram_set("usb_detected", "old");
    nvram_set("usbdrivers", "asix");
    EXPECT_FALSE(detect_usb_drivers());
    EXPECT_STREQ(nvram_safe_get("usb_detected"), "old");
    EXPECT_STREQ(nvram_safe_get("usbdrivers"), "asix");
    EXPECT_FALSE(exists(LOADER_LOG));
    EXPECT_FALSE(exists("/nvram/nvram.img"));
}

TEST_F(Drivers, EveryTableNameIsAModuleName) {
    for (const char *const *table : {PCI_NET_DRIVERS, USB_NET_DRIVERS}) {
        int n = 0;
        // The tables end with a null pointer.
        for (const char *const *m = table; *m; ++m, ++n) {
            std::string name = *m;
            // No space, slash or dot: a name has to survive as one word of a space-separated store
            // value.
            EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos) << name;
            EXPECT_TRUE(in_driver_table(table, *m));
        }
        // Adding or removing a driver in a table means changing its number here.
        EXPECT_EQ(n, table == PCI_NET_DRIVERS ? 145 : 27);
    }
    EXPECT_FALSE(in_driver_table(PCI_NET_DRIVERS, "asix"));
}

// ---- PPTP/GRE helpers ------------------------------------------------------------

std::vector<std::string> vpn_log() {
    std::vector<std::string> out;
    // The prefix is 13 characters long: "vpn modules: nf_nat_pptp successfully loaded" gives
    // "nf_nat_pptp successfully loaded".
    for (const std::string &line : log_lines())
        if (line.rfind("vpn modules: ", 0) == 0) out.push_back(line.substr(13));
    return out;
}

TEST(VpnModules, LoadTheHelpersOnlyForPptpPassThrough) {
    nvram_set("pptp_pass", "0");
    start_vpn_modules();
    EXPECT_EQ(vpn_log(), std::vector<std::string>{"vpn modules successfully unloaded"});
    clear_log();
    nvram_set("pptp_pass", "1");
    start_vpn_modules();
    // The order counts: the connection tracking modules come before the NAT modules that build on
    // them, and the unloading comes before both.
    EXPECT_EQ(vpn_log(), (std::vector<std::string>{"vpn modules successfully unloaded",
                                                   "nf_conntrack_proto_gre successfully loaded",
                                                   "nf_nat_proto_gre successfully loaded",
                                                   "nf_conntrack_pptp successfully loaded",
                                                   "nf_nat_pptp successfully loaded"}));
}

TEST(VpnModules, TheStartKeepsItsChangeRecordOnlyTheStopDropsIt) {
    nvram_set("pptp_pass", "1");
    // As the firewall build does it: record, then start.
    EXPECT_NE(nvram_states("pptp_pass"), 0);
    start_vpn_modules();
    EXPECT_EQ(nvram_states("pptp_pass"), 0) << "unchanged since the start";

    // Through the dispatcher: a second start with the key unchanged does nothing.
    clear_log();
    // The dispatcher asks the change record first and skips a start whose key is unchanged.
    service({"vpn_modules", "start"});
    EXPECT_TRUE(vpn_log().empty());
    service({"vpn_modules", "stop"});
    EXPECT_EQ(vpn_log(), std::vector<std::string>{"vpn modules successfully unloaded"});
    clear_log();
    service({"vpn_modules", "start"});
    // One line for the unloading and four for the modules.
    EXPECT_EQ(vpn_log().size(), 5u) << "the stop dropped the record: the start ran";
}

}  // namespace
