// Extra bridges, bridge ports, getbridge and the station bridge relay, against
// the kernel of the test's own network namespace (bonds need the bonding
// driver: they are proven in the VM stage, tests/vm/lan_vmtest.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lan/net_helpers.h"
#include "platform/shutils.h"
#include "vm/json.h"

using namespace lan_test;

namespace {

// The kernel gives the bridge timers in hundredths of a second, so a setting of 10 s reads as 1000
// here.
std::string brsys(const std::string &br, const std::string &attr) {
    return trim(slurp("/sys/class/net/" + br + "/bridge/" + attr));
}
// The brport directory exists only while the interface belongs to a bridge, so the values read
// here are those of a joined port.
std::string portsys(const std::string &port, const std::string &attr) {
    return trim(slurp("/sys/class/net/" + port + "/brport/" + attr));
}
// bridge prints a JSON array even for a single device, hence the [0]. The -d option adds details
// such as the hairpin flag.
json::Value bridge_port(const std::string &dev) {
    return json::parse(run({"bridge", "-j", "-d", "link", "show", "dev", dev}).out)[0];
}
json::Value link_of(const std::string &dev) {
    return json::parse(run({"ip", "-j", "-d", "link", "show", "dev", dev}).out)[0];
}

// Everything bridging and bridgesif set, as one comparable text.
std::string bridge_state() {
    // A bridge that is made again gets a new interface index, so ip's output is reduced to named
    // fields. Otherwise two equal setups would compare as different.
    std::string s;
    for (const auto &l : json::parse(run({"ip", "-j", "-d", "link", "show"}).out).items) {
        const auto &d = l["linkinfo"]["info_data"];
        s += l["ifname"].str() + " master=" + l["master"].str() + " addr=" + l["address"].str() +
             " kind=" + l["linkinfo"]["info_kind"].str() + " stp=" + d["stp_state"].str() +
             " prio=" + d["priority"].str() + " fd=" + d["forward_delay"].str() + " age=" + d["max_age"].str() + "\n";
    }
    s += run({"bridge", "-j", "-d", "link", "show"}).out;
    return s;
}

class Bridges : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *p : {"veth0", "veth2", "veth4"}) veth(p);
        // The fallback address: an extra bridge without a hwaddr key of its own takes this one, as
        // br2 does in the first test.
        set_keys({{"lan_hwaddr", "02:00:00:00:00:01"}});
    }
};

}  // namespace

TEST_F(Bridges, ExtraBridgesGetTheirSpanningTreePriorityTimersAndAddress) {
    // The fields are name, spanning tree, priority, MTU, forward delay and max age, the last two
    // in seconds. br2 ends after the second field, so the rest has to come from defaults.
    set_keys({{"bridges", "br1>On>4096>1400>10>12 br2>Off"}, {"br1_hwaddr", "02:00:00:00:01:01"}});
    Result r = service({"bridging", "start"});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(brsys("br1", "stp_state"), "1");
    EXPECT_EQ(brsys("br1", "priority"), "4096");
    // 10 s and 12 s from the entry, in hundredths. For br2 below, 1500 and 2000 are the kernel's
    // defaults of 15 s and 20 s.
    EXPECT_EQ(brsys("br1", "forward_delay"), "1000");
    EXPECT_EQ(brsys("br1", "max_age"), "1200");
    EXPECT_EQ(link_of("br1")["address"].str(), "02:00:00:00:01:01");
    EXPECT_TRUE(link_up("br1"));
    EXPECT_EQ(key("br1_mtu"), "1400");

    EXPECT_EQ(brsys("br2", "stp_state"), "0");
    EXPECT_EQ(brsys("br2", "forward_delay"), "1500");
    EXPECT_EQ(brsys("br2", "max_age"), "2000");
    EXPECT_EQ(link_of("br2")["address"].str(), "02:00:00:00:00:01");
    EXPECT_TRUE(link_up("br2"));
    // nvram_get is used because null tells an unset key from an empty one: an entry without an MTU
    // must not create the key.
    EXPECT_EQ(nvram_get("br2_mtu"), nullptr);

    ASSERT_EQ(service({"bridging", "stop"}).status, 0);
    EXPECT_FALSE(has_link("br1"));
    EXPECT_FALSE(has_link("br2"));
}

TEST_F(Bridges, StartStopStartLeavesTheStateOfOneStart) {
    // A port entry reads bridge, port, priority, hairpin mode, one more field, then path cost. The
    // fields after the port may be left out, as for veth2.
    set_keys(
        {{"bridges", "br1>On>4096>1400>10>12 br2>Off"}, {"bridgesif", "br1>veth0>32>1>0>100 br2>veth2 br1>veth4>16"}});
    ASSERT_EQ(service({"bridging", "start"}).status, 0);
    ASSERT_EQ(service({"bridgesif", "start"}).status, 0);
    std::string once = bridge_state();
    // Ports leave before the bridges are deleted, the reverse of the start, where a bridge has to
    // exist before a port can join it.
    ASSERT_EQ(service({"bridgesif", "stop"}).status, 0);
    ASSERT_EQ(service({"bridging", "stop"}).status, 0);
    // master_of returns JSON text, quotes included, so a port without a bridge reads as a pair of
    // quotes.
    for (const char *p : {"veth0", "veth2", "veth4"}) EXPECT_EQ(master_of(p), "\"\"") << p;
    ASSERT_EQ(service({"bridging", "start"}).status, 0);
    ASSERT_EQ(service({"bridgesif", "start"}).status, 0);
    EXPECT_EQ(bridge_state(), once);
}

TEST_F(Bridges, MalformedBridgesEntries) {
    // The bridges in "made" must exist after a start and be gone after a stop, and those in
    // "absent" must not appear. The log text has to occur in exactly one line.
    struct Case {
        const char *bridges;
        std::vector<std::string> made, absent;
        const char *log;
    } cases[] = {
        // the first entry lacks the spanning tree field: the walk ends there
        {"br1 br3>On", {}, {"br1", "br3"}, "lacks the spanning tree field"},
        // a bad number leaves the kernel's default; the next entry still comes
        {"br5>On>4096>1500>15>abc br6>Off", {"br5", "br6"}, {}, "max age \"abc\" is not a number"},
        {"br5>On>high br6>Off", {"br5", "br6"}, {}, "priority \"high\" is not a number"},
        // not an interface name: skipped, the walk goes on
        {"averyverylongbridgename>On br6>Off", {"br6"}, {"averyverylongbr"}, "not an interface name"},
        {"br;x>On br6>Off", {"br6"}, {}, "not an interface name"},
        {"br7>On>4096>14x0", {"br7"}, {}, "MTU \"14x0\" is not a number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bridges);
        // Cleared for each row, since the count of 1 below would otherwise include messages from
        // earlier rows.
        clear_log();
        set_keys({{"bridges", c.bridges}});
        Result r = service({"bridging", "start"});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto &b : c.made) EXPECT_TRUE(has_link(b)) << b;
        // "averyverylongbr" is the overlong name cut to the 15 characters Linux allows: the entry
        // must be skipped, not shortened into a bridge of another name.
        for (const auto &b : c.absent) EXPECT_FALSE(has_link(b)) << b;
        EXPECT_EQ(log_count(c.log), 1) << testing::PrintToString(log_lines());
        // Fatal on purpose: the rows reuse br5 and br6, so a bridge left over would make the next
        // row's result meaningless.
        ASSERT_EQ(service({"bridging", "stop"}).status, 0);
        for (const auto &b : c.made) EXPECT_FALSE(has_link(b)) << "stop left " << b;
    }
    // What a bad number left alone is the kernel's default.
    set_keys({{"bridges", "br5>On>4096>1500>15>abc"}});
    ASSERT_EQ(service({"bridging", "start"}).status, 0);
    EXPECT_EQ(brsys("br5", "priority"), "4096");
    EXPECT_EQ(brsys("br5", "forward_delay"), "1500");
    EXPECT_EQ(brsys("br5", "max_age"), "2000");
    EXPECT_EQ(nvram_get("br5_mtu"), std::string("1500"));
}

TEST_F(Bridges, PortsGetPriorityHairpinAndCost) {
    // The entry for EOPbr1 is passed over and veth2 stays without a bridge, while the walk goes on
    // and veth4 still joins br1.
    set_keys({{"bridges", "br1>Off"}, {"bridgesif", "br1>veth0>32>1>0>100 EOPbr1>veth2 br1>veth4"}});
    ASSERT_EQ(service({"bridging", "start"}).status, 0);
    Result r = service({"bridgesif", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    json::Value p0 = bridge_port("veth0");
    EXPECT_EQ(p0["master"].str(), "br1");
    EXPECT_EQ(p0["priority"].integer(), 32);
    EXPECT_EQ(p0["hairpin"].str(), "true");
    EXPECT_EQ(p0["cost"].integer(), 100);
    EXPECT_EQ(master_of("veth2"), "\"\"");
    EXPECT_EQ(master_of("veth4"), "\"br1\"");

    ASSERT_EQ(service({"bridgesif", "stop"}).status, 0);
    for (const char *p : {"veth0", "veth2", "veth4"}) EXPECT_EQ(master_of(p), "\"\"") << p;
}

TEST_F(Bridges, AKernelRefusalIsNotFatal) {
    // The kernel takes port priorities 0..63 only.
    set_keys({{"bridges", "br1>Off"}, {"bridgesif", "br1>veth0>128>1>0>100 br1>veth4"}});
    ASSERT_EQ(service({"bridging", "start"}).status, 0);
    Result r = service({"bridgesif", "start"});
    EXPECT_EQ(r.status, 0);
    // 128 is out of range, so the port keeps the kernel's default of 32. Hairpin mode and cost,
    // set separately, must still be applied.
    EXPECT_EQ(portsys("veth0", "priority"), "32");
    EXPECT_EQ(portsys("veth0", "hairpin_mode"), "1");
    EXPECT_EQ(portsys("veth0", "path_cost"), "100");
    EXPECT_EQ(master_of("veth4"), "\"br1\"");
    EXPECT_EQ(log_count("port priority of veth0 failed"), 1);
}

TEST_F(Bridges, MalformedPortEntriesAreSkippedByStartAndStopAlike) {
    // In turn: a bad priority before a good hairpin mode, an entry without a port, a bad hairpin
    // mode and cost, a bad bridge name, and a port that does not exist. The last entry is good and
    // shows that the walk reached the end.
    set_keys({{"bridges", "br1>Off"},
              {"bridgesif", "br1>veth0>x>1 br1 br1>veth4>1>2>0>0 bad!name>veth2 br1>nosuchport br1>veth2"}});
    ASSERT_EQ(service({"bridging", "start"}).status, 0);
    Result r = service({"bridgesif", "start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(master_of("veth0"), "\"br1\"");
    EXPECT_EQ(portsys("veth0", "hairpin_mode"), "1");
    EXPECT_EQ(portsys("veth0", "priority"), "32");  // "x" left out
    EXPECT_EQ(master_of("veth4"), "\"br1\"");
    EXPECT_EQ(portsys("veth4", "priority"), "1");
    EXPECT_EQ(portsys("veth4", "hairpin_mode"), "0");  // 2 is no hairpin mode
    // The kernel derives a port's default cost from its link speed, so the check only says that
    // the refused 0 was not stored.
    EXPECT_NE(portsys("veth4", "path_cost"), "0");
    EXPECT_EQ(master_of("veth2"), "\"br1\"");  // the entry after the malformed ones
    EXPECT_EQ(log_count("port priority \"x\" is not a number"), 1);
    EXPECT_EQ(log_count("skipping malformed entry \"br1\""), 1);
    EXPECT_EQ(log_count("hairpin mode \"2\""), 1);
    EXPECT_EQ(log_count("path cost \"0\""), 1);
    EXPECT_EQ(log_count("skipping entry \"bad!name>veth2\""), 1);

    ASSERT_EQ(service({"bridgesif", "stop"}).status, 0);
    for (const char *p : {"veth0", "veth2", "veth4"}) EXPECT_EQ(master_of(p), "\"\"") << p;
}

TEST(GetBridge, Main) {
    struct Case {
        std::vector<std::string> args;
        // A null lan_ifname means the key is unset, and an interface found in no entry then falls
        // back to br0. When the key is set, its value is the fallback, as with br5.
        const char *bridgesif, *lan_ifname, *out, *err;
        // 255 is what a return value of -1 becomes as an exit status, which keeps only the low
        // eight bits.
        int status;
    } cases[] = {
        {{"veth0"}, "br1>veth0", nullptr, "br1\n", "", 0},
        {{"veth4"}, "br1>veth0 br2>veth4>3", nullptr, "br2\n", "", 0},
        {{"eth9"}, "br1>veth0", nullptr, "br0\n", "", 0},
        {{"eth9"}, "", "br5", "br5\n", "", 0},
        {{"veth2"}, "EOPbr1>veth2", nullptr, "br0\n", "", 0},
        {{"veth0", "extra"}, "br1>veth0", nullptr, "br1\n", "", 0},
        {{}, "br1>veth0", nullptr, "", "syntax: getbridge [ifname]\n", 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        nvram_set("bridgesif", c.bridgesif);
        // The key is set or unset for each row because the store outlives a row: br5 from the
        // fourth would otherwise be the answer in the fifth.
        if (c.lan_ifname)
            nvram_set("lan_ifname", c.lan_ifname);
        else
            nvram_unset("lan_ifname");
        std::vector<std::string> argv{"getbridge", "main"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = service(argv);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(Bridges, SetPortPrioAppliesTheEntryToTheNamedBridge) {
    Result usage = service({"setportprio", "main", "br0"});
    EXPECT_EQ(usage.status, 255);
    EXPECT_EQ(usage.err, "syntax: setportprio [bridge] [ifname]\n");
    EXPECT_EQ(usage.out, "");

    ASSERT_EQ(run({"ip", "link", "add", "br0", "type", "bridge"}).status, 0);
    ASSERT_EQ(run({"ip", "link", "set", "veth0", "master", "br0"}).status, 0);
    // The entry places veth0 under br1 while the port really sits in br0. The settings 20, 1 and
    // 50 are found by the port's name and applied without moving it.
    set_keys({{"bridgesif", "br1>veth0>20>1>0>50 br1>veth4>9"}});
    Result r = service({"setportprio", "main", "br0", "veth0"});
    EXPECT_EQ(r.status, 0) << r.err;
    json::Value p = bridge_port("veth0");
    EXPECT_EQ(p["master"].str(), "br0");
    EXPECT_EQ(p["priority"].integer(), 20);
    EXPECT_EQ(p["hairpin"].str(), "true");
    EXPECT_EQ(p["cost"].integer(), 50);
}

// ---- The station bridge relay ------------------------------------------------------

namespace {

// relayd is not packaged: a stand-in that records its argument vector, says
// something on its standard output and stays running as "relayd".
void relayd_stub() {
    // Brackets around each argument make word boundaries visible, so a value holding a space can
    // be told from two arguments. The endless loop gives the stop something to end.
    put("/usr/local/sbin/relayd",
        "#!/bin/sh\n"
        "for a; do printf '[%s]' \"$a\"; done >> /tmp/relayd.calls\n"
        "echo >> /tmp/relayd.calls\n"
        "echo 'relayd: started'\n"
        "while :; do sleep 1; done\n",
        0755);
    put("/usr/bin/logger", "#!/bin/sh\necho \"$*\" > /tmp/logger.args\ncat >> /tmp/logger.in\n", 0755);
}

// The condition is tried before the first pause and then up to 99 times more, so the pauses add up
// to about 3 s before it gives up.
bool wait_for(const std::function<bool()> &done) {
    for (int i = 0; i < 100; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

class StaBridge : public ::testing::Test {
protected:
    void SetUp() override {
        relayd_stub();
        set_keys({{"wlan0_mode", "wet"},
                  {"wlan0_relayd_gw_auto", "0"},
                  {"wlan0_relayd_gw_ipaddr", "192.168.0.1;touch /tmp/pwned"},
                  {"lan_ipaddr", "192.168.1.1"},
                  {"bridgesif", "br0>wlan0"}});
    }
    void TearDown() override { service({"stabridge", "stop"}); }
};

}  // namespace

TEST_F(StaBridge, RelaydGetsItsArgumentsAsSeparateWordsWithoutAShell) {
    Result r = service({"stabridge", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The stub writes its line in pieces: wait for the whole of it.
    ASSERT_TRUE(wait_for([] {
        std::string calls = slurp("/tmp/relayd.calls");
        return !calls.empty() && calls.back() == '\n';
    }));
    // The gateway value stands inside one pair of brackets, semicolon and space included, which
    // proves that it was passed as a single word.
    EXPECT_EQ(slurp("/tmp/relayd.calls"),
              "[-I][br0][-I][wlan0][-G][192.168.0.1;touch /tmp/pwned][-L][192.168.1.1][-D][-B]\n");
    EXPECT_FALSE(exists("/tmp/pwned"));
    EXPECT_FALSE(exists("/tmp/logger.args"));

    EXPECT_EQ(service({"stabridge", "stop"}).status, 0);
    EXPECT_TRUE(wait_for([] { return pidof("relayd") <= 0; }));
}

TEST_F(StaBridge, DebugOutputGoesToLogger) {
    set_keys({{"wlan0_relayd_debug", "1"}, {"wlan0_relayd_gw_auto", "1"}});
    ASSERT_EQ(service({"stabridge", "start"}).status, 0);
    ASSERT_TRUE(wait_for([] { return !slurp("/tmp/logger.in").empty(); }));
    // With the automatic gateway on, -G is left out although an address is still stored, and the
    // debug setting adds -dd at the end.
    EXPECT_EQ(slurp("/tmp/relayd.calls"), "[-I][br0][-I][wlan0][-L][192.168.1.1][-D][-B][-dd]\n");
    EXPECT_EQ(slurp("/tmp/logger.in"), "relayd: started\n");
    EXPECT_EQ(slurp("/tmp/logger.args"), "-t relayd\n");
}

TEST_F(StaBridge, ASecondStartRunsNoSecondRelay) {
    ASSERT_EQ(service({"stabridge", "start"}).status, 0);
    ASSERT_TRUE(wait_for([] { return pidsof("relayd").size() == 1; }));
    ASSERT_EQ(service({"stabridge", "start"}).status, 0);
    // Two recorded lines mean that the second start did launch relayd again. The process count
    // after the pause then shows that just one remains.
    ASSERT_TRUE(wait_for([] { return lines(slurp("/tmp/relayd.calls")).size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pidsof("relayd").size(), 1u);
    ASSERT_EQ(service({"stabridge", "stop"}).status, 0);
    EXPECT_TRUE(wait_for([] { return pidsof("relayd").empty(); }));
}

TEST_F(StaBridge, NoClientBridgeNoRelay) {
    set_keys({{"wlan0_mode", "ap"}});
    ASSERT_EQ(service({"stabridge", "start"}).status, 0);
    // There is no event to wait for when nothing should happen, so a fixed pause gives a wrongly
    // started relay time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pidof("relayd"), -1);
    EXPECT_FALSE(exists("/tmp/relayd.calls"));
}
