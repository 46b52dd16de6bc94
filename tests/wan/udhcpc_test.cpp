// The DHCP client's command line (a recording udhcpc), its hook link, and
// stopping it.

#include <signal.h>
#include <unistd.h>

#include "lab/lab.h"
#include "wan/wan_helpers.h"

using namespace wan_test;
using testing_support::exists;
using testing_support::put;
using testing_support::service;
using testing_support::spawn;
using testing_support::stub_calls;

namespace {

// Runs the DHCP client through service commands and checks what they leave behind: the recorded
// command line, the log, the store, the hook link and the pid file. SetUp makes the veth pair and
// a DHCP WAN on ixp1. A test's own set_keys comes after it and overrides those keys, so it has to
// run before the start.
class Udhcpc : public ::testing::Test {
   protected:
    void SetUp() override {
        add_veth("ixp1", "isp0");
        set_keys({"wan_proto=dhcp", "wan_ifname=ixp1", "lan_ifname=br0"});
    }

    // The command line of the client that `wan_boot start` ran.
    std::string started_command_line() {
        // The stub has to be in place before the start, or there is no recorded call to read back.
        install_stub("/usr/local/sbin/udhcpc");
        auto r = service({"wan_boot", "start"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The client's call may be recorded after the service command returns, hence the wait of
        // up to 5 seconds. EXPECT is used because gtest's ASSERT macros do not compile in a
        // function that returns a value.
        EXPECT_TRUE(lab::wait_for([] { return !stub_calls("udhcpc").empty(); }, 5));
        auto calls = stub_calls("udhcpc");
        return calls.empty() ? "" : calls.back();
    }
};

// The keys are "name=value" pairs laid over the fixture's; expected is the whole command line, so
// the order of the options counts too.
struct command_case {
    std::vector<std::string> keys;
    std::string expected;
};
void PrintTo(const command_case &c, std::ostream *os) {
    if (c.keys.empty()) *os << "defaults";
    for (const std::string &k : c.keys) *os << k << " ";
}

class UdhcpcCommandLine : public Udhcpc, public ::testing::WithParamInterface<command_case> {};

TEST_P(UdhcpcCommandLine, IsThePartsArgumentVector) {
    set_keys(GetParam().keys);
    EXPECT_EQ(started_command_line(), GetParam().expected);
}

// ROUTES is kept apart because dhcpc_121=0 drops both of its requests and leaves just "-O routes".
const std::string BASE = "udhcpc -i ixp1 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes";
const std::string ROUTES = " -O msstaticroutes -O staticroutes";

// The order of the options does not follow that of the keys: dhcp_userclass is set before
// dhcp_authentication but comes out last. Its text is turned into hex (abc gives 616263), while
// the authentication value 0011 is passed as it stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdhcpcCommandLine,
    ::testing::Values(
        command_case{{}, BASE + ROUTES},
        command_case{{"dhcpc_121=0"}, BASE},
        command_case{{"wan_hostname=gw1", "dhcpc_requestip=192.0.2.77", "dhcpc_vendorclass=acme"},
                     BASE + ROUTES + " -V acme -r 192.0.2.77 -x hostname:gw1"},
        command_case{{"wan_proto=dhcp_auth", "dhcp_userclass=abc", "dhcpc_vendorclass=v", "dhcp_authentication=0011"},
                     BASE + ROUTES + " -x 0x5a:0011 -V v -x 0x4d:616263"},
        command_case{{"wan_proto=dhcp_auth", "dhcp_clientid=01aabb"}, BASE + ROUTES + " -x 0x3d:01aabb"},
        // Values that are no host name or address are left out (and logged).
        command_case{{"wan_hostname=gw;reboot", "dhcpc_requestip=192.0.2.300"}, BASE + ROUTES},
        command_case{{"dhcpc_vendorclass=a\nb"}, BASE + ROUTES},
        // The port of an L2TP or dual PPPoE WAN gets its address by DHCP.
        command_case{{"wan_proto=l2tp", "l2tp_use_dhcp=1"}, BASE + ROUTES},
        command_case{{"wan_proto=pppoe_dual", "pptp_use_dhcp=1"}, BASE + ROUTES}));

TEST_F(Udhcpc, TheLogLineMasksTheAuthenticationValues) {
    set_keys({"wan_proto=dhcp_auth", "dhcp_authentication=5ec7e7", "dhcp_clientid=01aabb"});
    started_command_line();
    EXPECT_TRUE(log_has("udhcpc: " + BASE + ROUTES + " -x 0x5a:*** -x 0x3d:***")) << slurp("/var/log/service.log");
    // The value must be missing from the whole log, not just from the client's own line.
    EXPECT_EQ(slurp("/var/log/service.log").find("5ec7e7"), std::string::npos);
}

TEST_F(Udhcpc, StartClearsTheWanKeys) {
    set_keys({"wan_ipaddr=192.0.2.9", "wan_netmask=255.255.255.0", "wan_gateway=192.0.2.1", "wan_get_dns=192.0.2.53",
              "wan_get_domain=old.test"});
    started_command_line();
    for (const char *k : {"wan_ipaddr", "wan_netmask", "wan_gateway", "wan_get_dns", "wan_get_domain"})
        EXPECT_EQ(key(k), "") << k;
}

TEST_F(Udhcpc, AnythingPlantedAtTheHookPathIsReplaced) {
    put("/tmp/dhcpc", "#!/bin/sh\ntouch /tmp/pwned\n", 0755);
    started_command_line();
    char target[64] = {};
    // readlink fails on a regular file, so a positive length shows that a link took the script's
    // place. It adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/tmp/dhcpc", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/sbin/rc");
}

TEST_F(Udhcpc, StopEndsTheRunningClient) {
    // This test needs a process that keeps running, not a stub; busybox picks its applet from the
    // name it is called by.
    ASSERT_EQ(shell("ln -sfn /bin/busybox /usr/local/sbin/udhcpc").status, 0);
    ASSERT_EQ(service({"wan_boot", "start"}).status, 0);
    ASSERT_TRUE(lab::wait_for([] { return exists("/var/run/udhcpc.pid"); }, 5));
    std::string pid = slurp("/var/run/udhcpc.pid");
    pid = pid.substr(0, pid.find('\n'));

    auto r = service({"dhcpc", "stop"});
    EXPECT_EQ(r.status, 0);
    // A client that has ended but is not yet reaped stays in /proc with state Z, so that counts as
    // ended too.
    EXPECT_TRUE(lab::wait_for([&] { return !exists("/proc/" + pid + "/comm") || slurp("/proc/" + pid + "/stat").find(") Z") != std::string::npos; }, 5));
    EXPECT_FALSE(exists("/var/run/udhcpc.pid"));
    EXPECT_TRUE(log_has("udhcpc: udhcp client process successfully stopped"));
}

TEST_F(Udhcpc, StopLeavesAnotherProcessOfAStalePidFileAlone) {
    pid_t other = spawn({"sleep", "30"});
    ASSERT_GT(other, 0);
    // The pid belongs to a live sleep, so stop has to tell it from the client, and still remove
    // the file.
    put("/var/run/udhcpc.pid", std::to_string(other) + "\n");
    EXPECT_EQ(service({"dhcpc", "stop"}).status, 0);
    EXPECT_EQ(kill(other, 0), 0);  // still there
    EXPECT_FALSE(exists("/var/run/udhcpc.pid"));
    kill(other, SIGKILL);
}

}  // namespace
