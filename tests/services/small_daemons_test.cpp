// The smaller daemons: the IGMP proxy's and the DHCP relay's files, the
// starts and stops of the daemons without files, the temperature limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/small_daemons.h"
#include "services_helpers.h"

using namespace services_test;

// igmpproxy_conf is called directly, so no daemon or sandbox stub is involved: the test compares
// the whole text and the number of downstream interfaces returned beside it.
TEST(IgmpProxy, UpstreamAndDownstreamInterfacesOfTheSettings) {
    set_keys({{"wan_proto", "dhcp"}, {"lan_ifname", "br0"}, {"block_multicast", "0"}});
    igmp_conf c = igmpproxy_conf("eth1");
    EXPECT_EQ(c.text,
              "quickleave\nphyint eth1 upstream  ratelimit 0  threshold 1\n"
              "phyint br0 downstream  ratelimit 0  threshold 1\nphyint lo disabled\n");
    EXPECT_EQ(c.downstream, 1);

    // IPTV over its own interface beside a tunnel WAN.
    set_keys({{"wan_proto", "pptp"}, {"tvnicfrom", "eth2"}, {"block_multicast", "1"}});
    // The store still holds lan_ifname br0 from the first set. The upstream is now eth2 from
    // tvnicfrom, not the ppp0 passed in, which gets a disabled line of its own. With
    // block_multicast at 1, br0 turns from downstream to disabled and the count falls from 1 to 0.
    c = igmpproxy_conf("ppp0");
    EXPECT_EQ(c.text,
              "quickleave\nphyint eth2 upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\nphyint ppp0 disabled\n"
              "phyint br0 disabled\nphyint br0:0 disabled\nphyint lo disabled\n");
    EXPECT_EQ(c.downstream, 0);
}

TEST(IgmpProxy, NoDownstreamMeansNoProxyAndADisabledWanTouchesNothing) {
    install_stub("igmprt");
    set_keys({{"wan_proto", "dhcp"}, {"wan_ifname", "lo"}, {"lan_ifname", "br0"}, {"block_multicast", "1"}});
    service({"igmprt", "start"});
    // The file is written even when the count of downstream interfaces is zero, so only the empty
    // call list shows that the program was not run.
    EXPECT_TRUE(exists("/tmp/igmpproxy.conf"));
    EXPECT_TRUE(stub_calls("igmprt").empty());
    // This one key makes br0 a downstream again. The list then holds exactly one call, which also
    // confirms that the first start made none.
    set_keys({{"block_multicast", "0"}});
    service({"igmprt", "start"});
    EXPECT_EQ(stub_calls("igmprt"), std::vector<std::string>{"igmprt /tmp/igmpproxy.conf"});
    // The file of the earlier start has to go first, or the last check could not tell an untouched
    // /tmp from a rewritten file.
    unlink("/tmp/igmpproxy.conf");
    set_keys({{"wan_proto", "disabled"}});
    service({"igmprt", "start"});
    EXPECT_FALSE(exists("/tmp/igmpproxy.conf"));
}

TEST(DhcpRelay, AForwardedInterfaceTurnsTheRelayOn) {
    install_stub("dhcpfwd");
    // The relay's own switch is 0; the fwd entry for eth2 in mdhcpd is what makes the start go
    // ahead.
    set_keys({{"dhcpfwd_enable", "0"}, {"mdhcpd_count", "1"}, {"mdhcpd", "eth2>fwd>100>50>"}, {"lan_proto", "dhcp"},
              {"lan_ifname", "br0"}, {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"dhcpfwd_ip", "10.0.0.67"}});
    service({"dhcpfwd", "start"});
    // The start itself changes the store: lan_proto was set to dhcp above and reads static
    // afterwards.
    EXPECT_STREQ(nvram_safe_get("lan_proto"), "static");
    std::string c = slurp("/tmp/dhcp-fwd/dhcp-fwd.conf");
    // The search text is one unbroken block, so it also fixes the order: eth2 from the mdhcpd
    // entry, then eth1 from wan_ifname, with no line for br0 between them.
    EXPECT_NE(c.find("ulimit as\t0\nif\teth2\ttrue\tfalse\ttrue\nif\teth1\tfalse\ttrue\ttrue\nname\teth2\tws-c\n"
                     "server\tip\t10.0.0.67\n"),
              std::string::npos)
        << c;
    EXPECT_EQ(stub_calls("dhcpfwd"), std::vector<std::string>{"dhcpfwd -c /tmp/dhcp-fwd/dhcp-fwd.conf"});

    // With pppoe the WAN side is ppp0, although wan_ifname still says eth1. The address now
    // carries a second line, and no part of that line may reach the file.
    set_keys({{"wan_proto", "pppoe"}, {"dhcpfwd_ip", "10.0.0.67\nserver ip 6.6.6.6"}});
    c = dhcpfwd_conf();
    EXPECT_NE(c.find("if\tppp0\tfalse\ttrue\ttrue\n"), std::string::npos);
    EXPECT_EQ(c.find("6.6.6.6"), std::string::npos);
}

TEST(SmallDaemons, StartsFollowTheirSwitchesAndStopsEndThem) {
    struct Case {
        const char *service, *program, *key, *on;
    } cases[] = {{"wol", "wol", "wol_enable", "1"},
                 {"notifier", "notifier", "warn_enabled", "1"},
                 {"process_monitor", "process_monitor", "pmonitor_enable", "1"},
                 {"ttraff", "ttraff", "ttraff_enable", "1"}};
    nvram_set("wan_proto", "dhcp");
    // exec -a gives the sleep the program's name, which is how pidof finds it. It runs in the
    // background with its output redirected, so the script returns at once and holds no inherited
    // pipe open.
    for (auto &c : cases) {
        // A stand-in that stays running, so that the stop has something to end.
        put(std::string("/usr/local/sbin/") + c.program, "#!/bin/bash\n(exec -a " + std::string(c.program) +
                                                             " sleep 60) >/dev/null 2>&1 &\n",
            0755);
        // The off case comes first, while no such process exists yet, so a pid here could only
        // come from a start that ignored its switch.
        nvram_set(c.key, "0");
        service({c.service, "start"});
        EXPECT_EQ(pidof(c.program), -1) << c.service;
        nvram_set(c.key, c.on);
        service({c.service, "start"});
        EXPECT_TRUE(wait_for([&] { return pidof(c.program) > 0; })) << c.service;
        service({c.service, "stop"});
        EXPECT_EQ(pidof(c.program), -1) << c.service;
    }
}

TEST(Hwmon, TheLimitsAreWrittenInHundredthsIntoTheSensorThatExists) {
    // Files cannot be created in sysfs, so a tmpfs is mounted over the directory to hold two empty
    // sensor files. The commands are chained, so a failure in one of them ends the test here.
    ASSERT_EQ(shell("mount -t tmpfs none /sys/devices/platform && mkdir -p "
                    "'/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028' && cd "
                    "'/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028' && : > temp1_max && : > temp1_max_hyst")
                  .status,
              0);
    set_keys({{"hwmon_temp_max", "80"}, {"hwmon_temp_hyst", "75"}});
    service({"hwmon", "start"});
    // A limit of 80 is stored as 8000 and the 75 below as 7500; the whole content is compared.
    EXPECT_EQ(slurp("/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028/temp1_max"), "8000");
    EXPECT_EQ(slurp("/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028/temp1_max_hyst"), "7500");
    EXPECT_TRUE(log_has("hwmon: successfully started"));
}
