// The driver loader on a fixture PCI bus, and the radio daemons the radio
// services start and stop (stand-ins that put themselves in the background,
// as the real ones do).

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "boot/boot_fixture.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace boot_test;

namespace {

void pci_slot(const std::string &slot, const std::string &id) {
    put("/sys/bus/pci/devices/0000:00:" + slot + "/device", id + "\n");
}

int running(const std::string &name) { return (int)lines(run({"pgrep", "-x", name}).out).size(); }

void daemon_standin(const std::string &name) {
    install_script("/usr/local/sbin/" + name, "(while :; do sleep 1; done) > /dev/null 2>&1 &\n");
}

}  // namespace

class DriverLoader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mount("fixture", "/sys/bus/pci/devices", "tmpfs", 0, "mode=0755"), 0);
        install_stub("/usr/local/sbin/insmod");
        install_stub("/usr/local/sbin/modprobe");
    }
};

// Module loads by name go through modprobe, which this kernel lacks (no
// module support: the system layer tries nothing); the loads with an
// argument are insmod command lines, recorded here.
TEST_F(DriverLoader, PciIdsPickTheFamiliesAndTheLegacyDriverGetsItsRateControl) {
    pci_slot("0a.0", "0x002a");
    pci_slot("0b.0", "0x0013");
    pci_slot("0c.0", "0x1234");
    Result r = service({"wifi_drivers", "start"});
    EXPECT_EQ(r.status, 0);
    // Legacy first; the ath9k stack ends at compat, which cannot load here.
    EXPECT_EQ(stub_calls("insmod"),
              (std::vector<std::string>{"insmod ath_pci ratectl=minstrel", "insmod ath_ahb ratectl=minstrel"}));
    auto log = log_lines();
    auto at = [&log](const std::string &s) {
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].find(s) != std::string::npos) return (int)i;
        return -1;
    };
    EXPECT_GE(at("load ATH 802.11 a/b/g Driver"), 0);
    EXPECT_GT(at("load ATH9K 802.11n Driver"), at("load ATH 802.11 a/b/g Driver"));
    EXPECT_EQ(std::string(nvram_safe_get("rate_control")), "minstrel");
}

TEST_F(DriverLoader, ARateControlThatIsNotOneWordIsNotPassed) {
    pci_slot("03.0", "0x0013");
    nvram_set("rate_control", "minstrel debug=1");
    service({"wifi_drivers", "start"});
    EXPECT_TRUE(stub_calls("insmod").empty());
    bool logged = false;
    for (const auto &l : log_lines()) logged = logged || l.find("rate_control") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(DriverLoader, NoKnownDeviceLoadsNothing) {
    pci_slot("00.0", "0x7190");
    service({"wifi_drivers", "start"});
    EXPECT_TRUE(stub_calls("insmod").empty());
    for (const auto &l : log_lines()) EXPECT_EQ(l.find("load ATH"), std::string::npos) << l;
}

TEST(RadioDaemons, WlandStartsOnceAndStops) {
    daemon_standin("wland");
    service({"wland", "start"});
    service({"wland", "start"});
    EXPECT_EQ(running("wland"), 1);
    service({"wland", "stop"});
    EXPECT_EQ(running("wland"), 0);
}

TEST(RadioDaemons, RadioTimerOnlyWithATimerAndAnEnabledRadio) {
    daemon_standin("radio_timer");
    for (const char *k : {"radio0_timer_enable", "radio1_timer_enable", "radio2_timer_enable"}) nvram_set(k, "0");
    service({"radio_timer", "start"});
    EXPECT_EQ(running("radio_timer"), 0);
    nvram_set("radio1_timer_enable", "1");
    for (const char *k : {"wlan0_net_mode", "wlan1_net_mode", "wlan2_net_mode"}) nvram_set(k, "disabled");
    service({"radio_timer", "start"});
    EXPECT_EQ(running("radio_timer"), 0);
    nvram_set("wlan1_net_mode", "mixed");
    service({"radio_timer", "start"});
    service({"radio_timer", "start"});
    EXPECT_EQ(running("radio_timer"), 1);  // a second start replaces the first
    service({"radio_timer", "stop"});
    EXPECT_EQ(running("radio_timer"), 0);
}

TEST(RadioDaemons, TeardownRemovesMarkersAndRunFiles) {
    put("/var/run/ath0", "x");
    put("/var/run/athx.pid", "x");
    service({"deconfigurewifi", "start"});
    EXPECT_FALSE(exists("/var/run/ath0"));
    EXPECT_FALSE(exists("/var/run/athx.pid"));
}
