// Routing daemons: the generated files pass the daemons' own dry run, the
// supervisor command, the stored texts, and in the lab an OSPF adjacency and
// RIP with FRR's daemons at the ISP.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lab/lab.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/routing.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

void set_keys(const std::vector<std::pair<const char *, const char *>> &keys) {
    for (auto &[k, v] : keys) nvram_set(k, v);
}

// The daemon's dry run of a file: "" when clean, else what it complained of.
std::string dry_run(const std::string &daemon, const std::string &path) {
    shell("mkdir -p /var/run/frr && chown frr:frr /var/run/frr");
    auto r = run({"/usr/lib/frr/" + daemon, "-C", "-f", path});
    std::string out = r.out + r.err, bad;
    for (auto &l : lines(out))
        if (l.find("No such command") != std::string::npos || l.find("Config Failed") != std::string::npos ||
            l.find("Unknown command") != std::string::npos || l.find("rror") != std::string::npos)
            bad += l + "\n";
    return r.status == 0 ? bad : "status " + std::to_string(r.status) + ": " + out;
}

// The daemons and the supervisor replaced by recording stubs (the real
// daemons kept in /usr/sbin/frr-keep for the dry runs).
void stub_supervisor() {
    shell("mkdir -p /usr/sbin/frr-keep; for p in watchfrr zebra ospfd ospf6d bgpd ripd; do "
          "[ -e /usr/sbin/frr-keep/$p ] || cp /usr/lib/frr/$p /usr/sbin/frr-keep/$p; "
          "cp \"$(dirname \"$(readlink -f /sbin/service)\")/stub\" /usr/lib/frr/$p; done");
}

bool has_log(const std::string &text) {
    for (auto &l : log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Interfaces of a board: eth1 with its own address, wlan1 without one, br0
// the LAN, eth2 the WAN.
void board_interfaces() {
    shell("ip link add eth1 type veth peer name eth1p; ip link add wlan1 type veth peer name wlan1p;"
          "ip link add eth2 type veth peer name eth2p; ip link add br0 type bridge;"
          "for i in eth1 wlan1 eth2 br0; do ip link set $i up; done");
    set_keys({{"eth1_bridged", "0"}, {"eth1_ipaddr", "10.0.0.2"}, {"eth1_netmask", "255.255.255.0"},
              {"wlan1_bridged", "0"}, {"wlan1_ipaddr", "0.0.0.0"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
              {"lan_netmask", "255.255.255.0"}, {"wan_proto", "dhcp"}, {"wan_ifname", "eth2"},
              {"wan_ipaddr", "203.0.113.5"}, {"wan_netmask", "255.255.255.0"}, {"router_name", "rt"}});
}

TEST(RoutingConf, OspfFileAndTheSupervisorCommand) {
    board_interfaces();
    stub_supervisor();
    set_keys({{"wk_mode", "ospf bgp"}, {"dr_lan_tx", "0"}, {"dr_lan_rx", "0"}, {"dr_wan_tx", "0"}, {"dr_wan_rx", "0"},
              {"zebra_copt", "0"}});
    clear_log();
    ASSERT_EQ(service({"zebra", "start"}).status, 0);
    EXPECT_TRUE(exists("/tmp/zebra.conf"));
    EXPECT_FALSE(exists("/tmp/bgpd.conf"));
    EXPECT_TRUE(has_log("(watchquagga -dz -r '%s -d' zebra ospfd) successfully initiated"));
    // The daemons from their files, then the supervisor, without a shell.
    EXPECT_EQ(stub_calls("zebra"), std::vector<std::string>{"zebra -d -f /tmp/zebra.conf"});
    EXPECT_EQ(stub_calls("ospfd"), std::vector<std::string>{"ospfd -d -f /tmp/ospfd.conf"});
    EXPECT_EQ(stub_calls("watchfrr"),
              std::vector<std::string>{"watchfrr -d -r d=%s;\\sexec\\s/usr/lib/frr/$d\\s-d\\s-f\\s/tmp/$d.conf "
                                       "zebra ospfd"});
    std::string conf = slurp("/tmp/ospfd.conf");
    for (const char *l : {"interface eth1\n", "interface eth2\n", "interface br0\n", " network 10.0.0.2/24 area 0.0.0.0\n",
                          " network 203.0.113.5/24 area 0.0.0.0\n", " ospf router-id 192.168.1.1\n", "hostname rt\n"})
        EXPECT_NE(conf.find(l), std::string::npos) << l << conf;
    for (const char *l : {"wlan1", " network 192.168.1.1/24"}) EXPECT_EQ(conf.find(l), std::string::npos) << l;
}

TEST(RoutingConf, EveryGeneratedFilePassesTheDaemonsDryRun) {
    board_interfaces();
    set_keys({{"routing_bgp_as", "65001"}, {"routing_bgp_neighbor_ip", "203.0.113.1"}, {"routing_bgp_neighbor_as", "65002"},
              {"dr_lan_tx", "2"}, {"dr_lan_rx", "0"}, {"dr_wan_tx", "0"}, {"dr_wan_rx", "2"}, {"zebra_log", "1"},
              {"ospfd_default_route", "1"}});
    // The files as the service writes them (the daemons are stubs here).
    stub_supervisor();
    nvram_set("wk_mode", "ospf ospf6 bgp router");
    ASSERT_EQ(service({"zebra", "start"}).status, 0);
    shell("for p in zebra ospfd ospf6d bgpd ripd; do cp /usr/sbin/frr-keep/$p /usr/lib/frr/$p; done");
    for (const char *d : {"zebra", "ospfd", "ospf6d", "bgpd", "ripd"}) {
        std::string path = std::string("/tmp/") + d + ".conf";
        ASSERT_TRUE(exists(path)) << path;
        EXPECT_EQ(dry_run(d, path), "") << d << ":\n" << slurp(path);
    }
    EXPECT_EQ(ripd_conf_text(),
              "router rip\n  network br0\n  network eth2\nredistribute connected\ninterface br0\n"
              "  ip rip send version 2\ninterface eth2\n  ip rip receive version 2\nrouter rip\n"
              "  distribute-list private in  br0\n  distribute-list private out eth2\naccess-list private deny any\n");
    EXPECT_EQ(bgpd_conf_text(),
              "router bgp 65001\n  network 192.168.1.1/24\n  network 203.0.113.5/24\nneighbor 203.0.113.1 remote-as 65002\n"
              "access-list all permit any\n");
}

// A stored value goes into the daemons' files as one word: one with a line
// break or a blank (which would add a line or a statement of its own) leaves
// its line out, with a log line naming the key; the rest is written.
TEST(RoutingConf, AValueThatIsNotOneWordLeavesItsLineOut) {
    struct Case {
        const char *key, *value;
        std::string (*text)(void);
        const char *kept;  // a line the file still has
    } cases[] = {
        {"routing_bgp_neighbor_ip", "203.0.113.1\nneighbor 6.6.6.6 injected", bgpd_conf_text, "router bgp 65001\n"},
        {"routing_bgp_neighbor_as", "65002 injected x", bgpd_conf_text, "  network 192.168.1.1/24\n"},
        {"lan_ipaddr", "192.168.1.1\ninjected rip", ospfd_conf_text, "router ospf\n"},
        {"router_name", "rt\ninjected x", ospfd_conf_text, "router ospf\n"},
        {"lan_ifname", "br0\ninjected eth9", ripd_conf_text, "  network eth2\n"},
        {"dr_wan_rx", "2\ninjected static", ripd_conf_text, "interface eth2\n"},
        {"lan_ifname", "br0 injected", ospf6d_conf_text, "router ospf6\n"},
    };
    for (const Case &c : cases) {
        board_interfaces();
        set_keys({{"routing_bgp_as", "65001"}, {"routing_bgp_neighbor_ip", "203.0.113.1"},
                  {"routing_bgp_neighbor_as", "65002"}, {"dr_lan_tx", "2"}, {"dr_wan_rx", "2"}});
        nvram_set(c.key, c.value);
        std::string text = c.text();
        EXPECT_EQ(text.find("injected"), std::string::npos) << c.key << "=" << c.value << "\n" << text;
        EXPECT_NE(text.find(c.kept), std::string::npos) << c.key << "\n" << text;
        EXPECT_TRUE(has_log(std::string(c.key) + " \"")) << c.key;
    }
}

TEST(RoutingStart, BadFilesAndWords) {
    board_interfaces();
    stub_supervisor();
    set_keys({{"dr_lan_tx", "2"}, {"dr_lan_rx", "0"}, {"dr_wan_tx", "0"}, {"dr_wan_rx", "0"}, {"routing_bgp_as", "65001"}});
    // A file that cannot be written: that daemon is left out, the others go on.
    mkdir("/tmp/ospfd.conf", 0755);
    nvram_set("wk_mode", "ospf bgp ospf6 ospf ospf");
    auto r = service({"zebra", "start"});
    EXPECT_NE(r.err.find("/tmp/ospfd.conf: Is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(stub_calls("watchfrr").size(), 1u);
    EXPECT_NE(stub_calls("watchfrr")[0].find(" zebra bgpd ospf6d"), std::string::npos) << stub_calls("watchfrr")[0];
    EXPECT_EQ(stub_calls("ospfd").size(), 0u);
    rmdir("/tmp/ospfd.conf");
    // Only unknown words: no file, no command.
    for (const char *f : {"/tmp/zebra.conf", "/tmp/bgpd.conf", "/tmp/ospf6d.conf"}) unlink(f);
    nvram_set("wk_mode", "gateway static");
    service({"zebra", "start"});
    EXPECT_FALSE(exists("/tmp/zebra.conf"));
    EXPECT_EQ(stub_calls("watchfrr").size(), 1u);
    // RIP without a direction.
    set_keys({{"wk_mode", "router"}, {"dr_lan_tx", "0"}});
    EXPECT_EQ(service({"zebra", "start"}).err, "zebra disabled.\n");
    EXPECT_EQ(stub_calls("watchfrr").size(), 1u);
}

TEST(RoutingWritememory, FilesGoBackToTheStoreAndAreUsedAsStored) {
    board_interfaces();
    stub_supervisor();
    put("/tmp/zebra.conf", "hostname z\n");
    put("/tmp/ospfd.conf", "router ospf\n ospf router-id 1.2.3.4\n!\n");
    nvram_set("bgpd_conf", "old");
    ASSERT_EQ(service({"quagga_writememory", "start"}).status, 0);
    EXPECT_EQ(std::string(nvram_safe_get("zebra_copt")), "1");
    EXPECT_EQ(std::string(nvram_safe_get("ospfd_conf")), "router ospf\n ospf router-id 1.2.3.4\n!\n");
    EXPECT_EQ(std::string(nvram_safe_get("bgpd_copt")), "0");
    EXPECT_EQ(nvram_get("bgpd_conf"), nullptr);
    unlink("/tmp/ospfd.conf");
    set_keys({{"wk_mode", "ospf"}, {"zebra_log", "1"}});
    service({"zebra", "start"});
    EXPECT_EQ(slurp("/tmp/ospfd.conf"), "router ospf\n ospf router-id 1.2.3.4\n!\n");
    EXPECT_EQ(slurp("/tmp/zebra.conf"), "log file /var/log/zebra.log\nhostname z\n");
}

// ---- In the lab ----------------------------------------------------------------------------

// FRR at the ISP: copies of the daemons under names of their own, in a path
// space of their own, advertising an address of the ISP's.
class RoutingLab : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lab::up());
        lab::run_in("isp", {"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"});
        shell("mkdir -p /run/frr-isp /var/run/frr/isp && chown -R frr:frr /run/frr-isp /var/run/frr;"
              "for d in zebra ospfd ripd; do cp /usr/lib/frr/$d /run/frr-isp/$d-isp; done");
    }
    void TearDown() override {
        service({"zebra", "stop"});
        shell("for p in /var/run/frr/isp/*.pid; do [ -f \"$p\" ] && kill \"$(cat \"$p\")\"; done");
        lab::down();
    }
    void isp_daemon(const std::string &d, const std::string &conf) {
        std::string path = "/run/frr-isp/" + d + ".conf";
        put(path, conf);
        shell("chown frr:frr " + path);
        auto r = lab::run_in("isp", {"/run/frr-isp/" + d + "-isp", "-d", "-N", "isp", "-f", path});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    void router_up() {
        for (auto step : {std::vector<std::string>{"lan", "start"}, {"wan_boot", "start"}})
            ASSERT_EQ(service(step).status, 0);
        ASSERT_TRUE(lab::wait_key("wanup", "1", 20)) << slurp("/var/log/service.log");
    }
    static bool learned(const char *proto) {
        return run({"ip", "route", "show", "198.51.100.1"}).out.find(std::string("proto ") + proto) != std::string::npos;
    }
};

TEST_F(RoutingLab, OspfReachesFullAndLearnsTheIspRoute) {
    isp_daemon("zebra", "hostname isp\n");
    isp_daemon("ospfd", "router ospf\n ospf router-id 192.0.2.1\n network 192.0.2.0/24 area 0.0.0.0\n"
                        " redistribute connected\n!\n");
    nvram_set("wk_mode", "ospf");
    router_up();
    // The WAN's completion started the daemons under the supervisor.
    EXPECT_GT(pidof("watchfrr"), 0);
    EXPECT_GT(pidof("ospfd"), 0);
    // Both sides wait out OSPF's wait interval (40 s) before they elect.
    ASSERT_TRUE(lab::wait_for([] { return learned("ospf"); }, 70)) << run({"vtysh", "-c", "show ip ospf neighbor"}).out;
    EXPECT_NE(run({"vtysh", "-c", "show ip ospf neighbor"}).out.find("Full"), std::string::npos);
    // The running files go back to the store.
    ASSERT_EQ(service({"quagga_writememory", "start"}).status, 0);
    EXPECT_EQ(std::string(nvram_safe_get("ospfd_conf")), slurp("/tmp/ospfd.conf"));
    service({"zebra", "stop"});
    EXPECT_LT(pidof("ospfd"), 0);
    EXPECT_LT(pidof("watchfrr"), 0);
}

TEST_F(RoutingLab, RipLearnsTheIspRoute) {
    isp_daemon("zebra", "hostname isp\n");
    isp_daemon("ripd", "router rip\n network eth0\n redistribute connected\n!\n");
    set_keys({{"wk_mode", "router"}, {"dr_wan_tx", "2"}, {"dr_wan_rx", "2"}, {"dr_lan_tx", "0"}, {"dr_lan_rx", "0"}});
    router_up();
    EXPECT_TRUE(lab::wait_for([] { return learned("rip"); }, 40)) << run({"ip", "route"}).out << slurp("/tmp/ripd.conf");
}

}  // namespace
