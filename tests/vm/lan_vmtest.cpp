// Bridges, bonds and VLANs as the full kernel makes them, read back from it
// (ip -j -d link, bridge -j link, /proc/net/bonding, /sys). Dummy devices
// stand for the board's ports.
#include <map>
#include <string>
#include <vector>

#include "platform/netlink_vlan.h"
#include "platform/nvram.h"
#include "vm/switch_fixture.h"
#include "vm/vmtest.h"

using testing_support::Result;
using testing_support::run;
using testing_support::service;
using testing_support::slurp;
using namespace vmtest;

namespace {

// A new dummy device is down; a test that needs its port up has to set it so.
void dummies(const std::vector<std::string> &names) {
    for (const auto &n : names) must({"ip", "link", "add", n, "type", "dummy"});
}

// Relies on ip_link giving null for an interface that does not exist.
bool has_link(const std::string &name) { return !ip_link(name).is_null(); }

// Counts lines, not occurrences, so a result of 1 means that the message was logged once and not
// repeated.
int log_count(const std::string &text) {
    int n = 0;
    for (const auto &l : testing_support::log_lines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

// Compares whole flags: "UP" is the administrative state and does not match "LOWER_UP". A link
// without a flags array has none.
bool has_flag(const json::Value &link, const std::string &flag) {
    for (const auto &f : link["flags"].items)
        if (f.str() == flag) return true;
    return false;
}

// What the services made, as one comparable text: every link with its
// master, kind and kind-specific settings, the bridge ports, the bonds.
std::string net_state() {
    // Settings that a kind of link does not have read as empty text, so one format serves them
    // all. Interface indexes are left out because an interface made again gets a new one, which
    // would make equal states differ. Addresses are not part of the text either.
    std::string s;
    // Taking .items straight from the parsed temporary keeps the whole document alive for the
    // loop; going through operator[] here would leave a dangling reference.
    for (const auto &l : json::parse(run({"ip", "-j", "-d", "link", "show"}).out).items) {
        const auto &d = l["linkinfo"]["info_data"];
        s += l["ifname"].str() + " master=" + l["master"].str() + " up=" + (has_flag(l, "UP") ? "1" : "0") +
             " kind=" + l["linkinfo"]["info_kind"].str() + " stp=" + d["stp_state"].str() +
             " prio=" + d["priority"].str() + " fd=" + d["forward_delay"].str() + " age=" + d["max_age"].str() +
             " mode=" + d["mode"].str() + " proto=" + d["protocol"].str() + " id=" + d["id"].str() + " egress=";
        for (const auto &m : d["egress_qos"].items) s += m["from"].str() + ":" + m["to"].str() + ",";
        s += "\n";
    }
    for (const auto &p : json::parse(run({"bridge", "-j", "-d", "link", "show"}).out).items)
        s += p["ifname"].str() + " in " + p["master"].str() + " prio=" + p["priority"].str() +
             " cost=" + p["cost"].str() + " hairpin=" + p["hairpin"].str() + "\n";
    s += slurp("/proc/net/bonding/bond0");
    return s;
}

// The driver writes mode and hash policy as a name and a number, such as "active-backup 1", and
// the slaves as names with spaces between them.
std::string bonding(const std::string &bond, const std::string &attr) {
    return sys("/sys/class/net/" + bond + "/bonding/" + attr);
}

}  // namespace

// ---- Bridges and bonds ----------------------------------------------------------------

class VmBridging : public VmCase {};

// Starts both services, checks each setting in the kernel, then stops and starts them again and
// expects the same state.
TEST_F(VmBridging, BridgesAndPortsAsTheKernelHasThem) {
    dummies({"port0", "port1"});
    // For br1 the values read back below are STP on, priority 4096 and, last, a forward delay of
    // 10 and a maximum age of 12 seconds. For port0 they are priority 16, hairpin 1 and, at the
    // end, cost 100.
    store({{"lan_hwaddr", "02:00:00:00:00:01"},
           {"bridges", "br1>On>4096>1400>10>12 br2>Off"},
           {"bridgesif", "br1>port0>16>1>0>100 br2>port1>8>0>0>250"}});
    // The bridges have to exist before ports can join them, so bridging starts first; the stop
    // below goes the other way round.
    ASSERT_EQ(service({"bridging", "start"}).status, 0);
    ASSERT_EQ(service({"bridgesif", "start"}).status, 0);

    json::Value br1 = ip_link("br1");
    EXPECT_EQ(br1["linkinfo"]["info_data"]["stp_state"].integer(), 1);
    EXPECT_EQ(br1["linkinfo"]["info_data"]["priority"].integer(), 4096);
    // The kernel reports these times in hundredths of a second: 10 seconds read as 1000, 12 as
    // 1200.
    EXPECT_EQ(br1["linkinfo"]["info_data"]["forward_delay"].integer(), 1000);
    EXPECT_EQ(br1["linkinfo"]["info_data"]["max_age"].integer(), 1200);
    EXPECT_TRUE(has_flag(br1, "UP"));
    json::Value br2 = ip_link("br2");
    EXPECT_EQ(br2["linkinfo"]["info_data"]["stp_state"].integer(), 0);
    // br2 sets no times and reads 15 and 20 seconds, which are also the kernel's defaults for a
    // bridge.
    EXPECT_EQ(br2["linkinfo"]["info_data"]["forward_delay"].integer(), 1500);
    EXPECT_EQ(br2["linkinfo"]["info_data"]["max_age"].integer(), 2000);

    json::Value p0 = bridge_link("port0");
    EXPECT_EQ(p0["master"].str(), "br1");
    EXPECT_EQ(p0["priority"].integer(), 16);
    EXPECT_EQ(p0["hairpin"].str(), "true");
    EXPECT_EQ(p0["cost"].integer(), 100);
    json::Value p1 = bridge_link("port1");
    EXPECT_EQ(p1["master"].str(), "br2");
    EXPECT_EQ(p1["priority"].integer(), 8);
    EXPECT_EQ(p1["hairpin"].str(), "false");
    EXPECT_EQ(p1["cost"].integer(), 250);

    // Taken before the stop, as the state that the second start has to reproduce.
    std::string once = net_state();
    ASSERT_EQ(service({"bridgesif", "stop"}).status, 0);
    ASSERT_EQ(service({"bridging", "stop"}).status, 0);
    EXPECT_FALSE(has_link("br1"));
    EXPECT_FALSE(has_link("br2"));
    ASSERT_EQ(service({"bridging", "start"}).status, 0);
    ASSERT_EQ(service({"bridgesif", "start"}).status, 0);
    EXPECT_EQ(net_state(), once);
}

// Follows one bond through start, restart, stop and a new start, with the driver's own files as
// the witness.
TEST_F(VmBridging, BondsOfTheConfiguredTypeAndPolicyWithTheirSlaves) {
    dummies({"eth1", "eth2"});
    // The test makes br0 itself because only the bonding service runs here; that service puts
    // bond0 into the bridge named in bridgesif.
    must({"ip", "link", "add", "br0", "type", "bridge"});
    store({{"bondings", "bond0>eth1 bond0>eth2"},
           {"bonding_type", "active-backup"},
           {"bonding_number", "1"},
           {"bridgesif", "br0>bond0"}});
    Result r = service({"bonding", "start"});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(bonding("bond0", "mode"), "active-backup 1");
    EXPECT_EQ(bonding("bond0", "slaves"), "eth1 eth2");
    EXPECT_EQ(bonding("bond0", "miimon"), "1000");
    // The driver rounds the delays down to multiples of miimon: 200 ms of
    // a 1000 ms monitor is none.
    EXPECT_EQ(bonding("bond0", "downdelay"), "0");
    EXPECT_EQ(bonding("bond0", "updelay"), "0");
    EXPECT_FALSE(has_link("bond1"));  // max_bonds=1
    std::string proc = slurp("/proc/net/bonding/bond0");
    // The proc file has its own wording for the mode, different from the name in sysfs.
    EXPECT_NE(proc.find("Bonding Mode: fault-tolerance (active-backup)"), std::string::npos) << proc;
    EXPECT_NE(proc.find("Slave Interface: eth1"), std::string::npos) << proc;
    EXPECT_NE(proc.find("Slave Interface: eth2"), std::string::npos) << proc;
    EXPECT_EQ(ip_link("bond0")["master"].str(), "br0");
    EXPECT_TRUE(has_flag(ip_link("bond0"), "UP"));

    // A restart takes the bond out of its bridge and puts it back.
    std::string once = net_state();
    ASSERT_EQ(service({"bonding", "restart"}).status, 0);
    EXPECT_EQ(ip_link("bond0")["master"].str(), "br0");
    EXPECT_EQ(bonding("bond0", "slaves"), "eth1 eth2");
    EXPECT_EQ(net_state(), once);

    ASSERT_EQ(service({"bonding", "stop"}).status, 0);
    EXPECT_FALSE(has_link("bond0"));
    // The number of bonds is a parameter given when the module loads, so a module left behind
    // would keep the old count.
    EXPECT_FALSE(module_loaded("bonding"));
    // A released slave has no master member, which reads as empty text.
    EXPECT_EQ(ip_link("eth1")["master"].str(), "");
    ASSERT_EQ(service({"bonding", "start"}).status, 0);
    EXPECT_EQ(net_state(), once);
}

TEST_F(VmBridging, BondingNumberCountsTheSameForTheModuleAndTheBridges) {
    dummies({"eth1", "eth2"});
    must({"ip", "link", "add", "br0", "type", "bridge"});
    // bridgesif also names bond1, which does not exist while the number is unset; that entry must
    // not make the service fail.
    must({"ip", "link", "add", "br1", "type", "bridge"});
    // Unset: one bond, and it goes back into its bridge after a restart.
    store({{"bondings", "bond0>eth1"}, {"bridgesif", "br0>bond0 br1>bond1"}});
    // Nothing runs yet, so this also shows that a restart works from a stopped state.
    ASSERT_EQ(service({"bonding", "restart"}).status, 0);
    EXPECT_EQ(ip_link("bond0")["master"].str(), "br0");
    EXPECT_FALSE(has_link("bond1"));
    EXPECT_EQ(bonding("bond0", "mode"), "balance-rr 0");

    // Two: bond1 exists without members of its own and joins br1 too.
    store({{"bonding_number", "2"}, {"bondings", "bond0>eth1 bond0>eth2"}});
    // Started without a stop in between: the single bond of the first round is still there, and
    // bond1 can only appear if the new number takes effect over it. The bridgesif entries from the
    // first store still apply.
    ASSERT_EQ(service({"bonding", "start"}).status, 0);
    EXPECT_EQ(ip_link("bond0")["master"].str(), "br0");
    EXPECT_EQ(ip_link("bond1")["master"].str(), "br1");
    EXPECT_EQ(bonding("bond0", "slaves"), "eth1 eth2");
}

TEST_F(VmBridging, BondModesAndHashPolicies) {
    dummies({"eth1"});
    // The driver keeps a hash policy only for the modes that hash.
    struct Case {
        // type and policy are stored as the configuration; mode and hash are what sysfs must then
        // show. A type may be a name or a number: "4" becomes "802.3ad 4".
        const char *type, *policy, *mode, *hash;
    } cases[] = {
        {"balance-xor", nullptr, "balance-xor 2", "layer2+3 2"},
        {"4", "encap3+4", "802.3ad 4", "encap3+4 4"},
        {"balance-alb", "vlan+srcmac", "balance-alb 6", "vlan+srcmac 5"},
    };
    // No round clears the store or stops the bond. Each start must therefore replace the mode of
    // the round before, and a policy once stored stays for later rounds. The case without a policy
    // has to come first, or it would inherit one; it expects layer2+3, where the driver's own
    // default is layer2.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        store({{"bondings", "bond0>eth1"}, {"bonding_type", c.type}});
        if (c.policy) store({{"bonding_policy", c.policy}});
        ASSERT_EQ(service({"bonding", "start"}).status, 0);
        EXPECT_EQ(bonding("bond0", "mode"), c.mode);
        EXPECT_EQ(bonding("bond0", "xmit_hash_policy"), c.hash);
        EXPECT_EQ(bonding("bond0", "slaves"), "eth1");
    }
}

// A refused option shows only in the log and in the missing module: the service still returns 0.
TEST_F(VmBridging, BadBondingOptionsLoadNoModule) {
    dummies({"eth1"});
    struct Case {
        // Two of the values carry a space and a second setting, which would reach the module as a
        // parameter of its own if the text were passed on unchecked. The numbers 65 and -1 are out
        // of range and get the same message as "1 2".
        const char *key, *value, *log;
    } cases[] = {
        {"bonding_type", "balance-rr max_bonds=64", "bonding_type \"balance-rr max_bonds=64\" is not a bonding mode"},
        {"bonding_type", "7", "bonding_type \"7\" is not a bonding mode"},
        {"bonding_policy", "layer5", "bonding_policy \"layer5\" is not a hash policy"},
        {"bonding_policy", "layer2 miimon=1", "bonding_policy \"layer2 miimon=1\" is not a hash policy"},
        {"bonding_number", "1 2", "bonding_number \"1 2\" is not a number"},
        {"bonding_number", "65", "bonding_number \"65\" is not a number"},
        {"bonding_number", "-1", "bonding_number \"-1\" is not a number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Without this the bad value of the round before would still be stored, and its log line
        // could be counted again.
        nvram_clear();
        testing_support::clear_log();
        store({{"bondings", "bond0>eth1"}, {c.key, c.value}});
        EXPECT_EQ(service({"bonding", "start"}).status, 0);
        EXPECT_FALSE(module_loaded("bonding"));
        EXPECT_FALSE(has_link("bond0"));
        EXPECT_EQ(log_count(c.log), 1) << testing::PrintToString(testing_support::log_lines());
    }
    // Malformed entries: the walk ends at the first without a member; bad
    // names are skipped.
    nvram_clear();
    dummies({"eth2"});
    // In order: "eth;1" is a bad name and skipped, eth2 joins, and "bond0" without a member ends
    // the walk, so eth1 is never reached although the device exists.
    store({{"bondings", "bond0>eth;1 bond0>eth2 bond0 bond0>eth1"}});
    ASSERT_EQ(service({"bonding", "start"}).status, 0);
    EXPECT_EQ(bonding("bond0", "slaves"), "eth2");
}

// ---- VLANs ---------------------------------------------------------------------------

class VmVlans : public VmCase {};

// Checks protocol, ID and priority map of each kind of tag, then that a stop removes the
// interfaces and a start makes them again.
TEST_F(VmVlans, TaggedInterfacesWith8021adAnd8021QAndTheirEgressMaps) {
    dummies({"eth0"});
    // A VLAN interface cannot be brought up while the device under it is down.
    must({"ip", "link", "set", "eth0", "up"});
    // An entry is the device, the ID and the priority; a 1 at the end asks for 802.1ad, and
    // without it the tag is 802.1Q. ID 4095 is refused without stopping the entries after it, and
    // 040 is read as decimal 40, not as octal 32.
    store({{"vlan_tags", "eth0>10>3>1 eth0>20>5 eth0>30>0>0 eth0>4095>1 eth0>040>2"},
           {"eth0.30_bridged", "0"},
           {"eth0.30_ipaddr", "10.1.2.3"},
           {"eth0.30_netmask", "255.255.255.0"}});
    Result r = service({"vlantagging", "start"});
    ASSERT_EQ(r.status, 0) << r.err;

    json::Value ad = ip_link("eth0.10");
    EXPECT_EQ(ad["link"].str(), "eth0");
    EXPECT_EQ(ad["linkinfo"]["info_data"]["protocol"].str(), "802.1ad");
    EXPECT_EQ(ad["linkinfo"]["info_data"]["id"].integer(), 10);
    const json::Value &ad_map = ad["linkinfo"]["info_data"]["egress_qos"];
    // The one configured priority applies to all eight packet priorities, so there is an entry for
    // each of 0 to 7 with the same target.
    ASSERT_EQ(ad_map.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(ad_map[k]["from"].integer(), k);
        EXPECT_EQ(ad_map[k]["to"].integer(), 3);
    }
    EXPECT_TRUE(has_flag(ad, "UP"));

    json::Value q = ip_link("eth0.20");
    EXPECT_EQ(q["linkinfo"]["info_data"]["protocol"].str(), "802.1Q");
    EXPECT_EQ(q["linkinfo"]["info_data"]["id"].integer(), 20);
    const json::Value &q_map = q["linkinfo"]["info_data"]["egress_qos"];
    ASSERT_EQ(q_map.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(q_map[k]["from"].integer(), k);
        EXPECT_EQ(q_map[k]["to"].integer(), 5);
    }
    EXPECT_TRUE(has_flag(q, "UP"));
    // This name type gives the device's name, a dot and the ID without padding: eth0.10, not
    // eth0.0010.
    EXPECT_NE(slurp("/proc/net/vlan/config").find("Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD"), std::string::npos)
        << slurp("/proc/net/vlan/config");

    // Not bridged: its own address.
    json::Value addr = json::parse(run({"ip", "-j", "-4", "addr", "show", "dev", "eth0.30"}).out);
    EXPECT_EQ(addr[0]["addr_info"][0]["local"].str(), "10.1.2.3");
    EXPECT_EQ(addr[0]["addr_info"][0]["prefixlen"].integer(), 24);
    EXPECT_FALSE(has_link("eth0.4095"));
    // An ID written with a leading zero names the interface by its number.
    EXPECT_EQ(ip_link("eth0.40")["linkinfo"]["info_data"]["id"].integer(), 40);
    EXPECT_EQ(log_count("VLAN ID \"4095\" is not from 0 to 4094"), 1);

    // The addresses are not in this text, so the comparison covers the links and their maps only.
    std::string once = net_state();
    ASSERT_EQ(service({"vlantagging", "stop"}).status, 0);
    for (const char *n : {"eth0.10", "eth0.20", "eth0.30", "eth0.40"}) EXPECT_FALSE(has_link(n)) << n;
    ASSERT_EQ(service({"vlantagging", "start"}).status, 0);
    EXPECT_EQ(net_state(), once);
}

TEST_F(VmVlans, SetupVlansMakesTheCpuPortVlansAndBridgesThem) {
    // A tree of plain files stands for the switch: the service writes its settings there, and the
    // test reads them back.
    const std::string fixture = "/tmp/switch";
    // Another test uses the same path, and files left from it would change what the switch seems
    // to offer.
    run({"rm", "-rf", fixture});
    for (const char *f : {"enable", "vlan/10/ports", "vlan/20/ports", "port/0/enable", "port/1/enable", "port/5/enable",
                          "port/0/media", "port/1/media"})
        testing_support::put(fixture + "/eth0/" + f, "");
    dummies({"eth0"});
    must({"ip", "link", "set", "eth0", "up"});
    must({"ip", "link", "add", "br0", "type", "bridge"});
    // The numbers in port0vlans and port1vlans are places in portvlanlist, not IDs: place 0 is
    // VLAN 10 and place 1 is VLAN 20. Port 0 is thus in 10, port 1 in 20 and port 5 in both, which
    // gives "0 5*" and "1 5*" below.
    store({{"portvlan_count", "2"},
           {"portvlanlist", "10 20"},
           {"port0vlans", "0"},
           {"port1vlans", "1"},
           {"port5vlans", "0 1 16000"},
           {"vlan20_bridged", "0"},
           {"vlan20_ipaddr", "10.9.8.7"},
           {"vlan20_netmask", "255.255.0.0"},
           {"lan_ifnames", "vlan0 eth0"},
           {"vlan0ports", "0 5*"}});
    Result r = switch_fixture::service(fixture, {"setup_vlans", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(fixture + "/eth0/vlan/10/ports"), "0 5*");
    EXPECT_EQ(slurp(fixture + "/eth0/vlan/20/ports"), "1 5*");

    json::Value v10 = ip_link("vlan10");
    EXPECT_EQ(v10["link"].str(), "eth0");
    EXPECT_EQ(v10["linkinfo"]["info_data"]["protocol"].str(), "802.1Q");
    EXPECT_EQ(v10["linkinfo"]["info_data"]["id"].integer(), 10);
    // vlan10 has no bridged setting and joins br0; vlan20 sets it to 0, so it has no master and
    // gets its own address instead.
    EXPECT_EQ(v10["master"].str(), "br0");
    EXPECT_TRUE(has_flag(v10, "UP"));
    json::Value v20 = ip_link("vlan20");
    EXPECT_EQ(v20["linkinfo"]["info_data"]["id"].integer(), 20);
    EXPECT_EQ(v20["master"].str(), "");
    json::Value addr = json::parse(run({"ip", "-j", "-4", "addr", "show", "dev", "vlan20"}).out);
    EXPECT_EQ(addr[0]["addr_info"][0]["local"].str(), "10.9.8.7");
    EXPECT_EQ(addr[0]["addr_info"][0]["prefixlen"].integer(), 16);
    // Here the name is "vlan" and the ID, as in vlan10, unlike the names with the device in front
    // that vlantagging makes.
    EXPECT_NE(slurp("/proc/net/vlan/config").find("Name-Type: VLAN_NAME_TYPE_PLUS_VID_NO_PAD"), std::string::npos);

    // Run again (the boot does): the interfaces are there already, nothing breaks.
    ASSERT_EQ(switch_fixture::service(fixture, {"setup_vlans", "start"}).status, 0);
    EXPECT_EQ(ip_link("vlan10")["master"].str(), "br0");
}

// The switch's directory is eth1 but the network device is ixp0, so only the MAC address can lead
// the service to the right device.
TEST_F(VmVlans, ConfigVlanPutsTheVlanOnTheInterfaceWithTheMac) {
    const std::string fixture = "/tmp/switch";
    run({"rm", "-rf", fixture});
    for (const char *f : {"enable", "reset", "enable_vlan", "vlan/0/ports", "vlan/1/ports"})
        testing_support::put(fixture + "/eth1/" + f, "");
    dummies({"ixp0"});
    must({"ip", "link", "set", "ixp0", "address", "02:00:00:00:00:aa"});
    // The lookup goes from vlan1hwname to et0, from there to et0macaddr, and from that address to
    // ixp0, which was given the same one above.
    store({{"vlan0ports", "1 2 3 5*"},
           {"vlan1ports", "0 5"},
           {"vlan1hwname", "et0"},
           {"et0macaddr", "02:00:00:00:00:aa"}});
    Result r = switch_fixture::service(fixture, {"config_vlan", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(fixture + "/eth1/reset"), "1");
    EXPECT_EQ(slurp(fixture + "/eth1/vlan/0/ports"), "1 2 3 5*");
    EXPECT_EQ(slurp(fixture + "/eth1/vlan/1/ports"), "0 5");
    // The test left ixp0 down, so the service must have brought it up.
    EXPECT_TRUE(has_flag(ip_link("ixp0"), "UP"));
    json::Value v1 = ip_link("vlan1");
    EXPECT_EQ(v1["link"].str(), "ixp0");
    EXPECT_EQ(v1["linkinfo"]["info_data"]["id"].integer(), 1);
}

// The WAN's priority marking maps packet priorities onto VLAN priorities of a
// VLAN face directly (no vconfig).
TEST_F(VmVlans, EgressMapEntriesOfAVlanInterface) {
    dummies({"eth1"});
    must({"ip", "link", "add", "link", "eth1", "name", "eth1.7", "type", "vlan", "id", "7"});
    // The arguments are the interface, the packet priority and the VLAN priority it maps to.
    ASSERT_EQ(vlan_set_egress_map("eth1.7", 0, 6), 0);
    ASSERT_EQ(vlan_set_egress_map("eth1.7", 3, 5), 0);
    // Reads the map anew on each call and drops targets of 0, so an entry set back to 0 and one
    // that never existed compare equal.
    auto egress = [] {
        std::map<long, long> map;
        // The link needs a name of its own: operator[] returns references into it, and the loop
        // below uses them.
        json::Value link = ip_link("eth1.7");
        for (const auto &m : link["linkinfo"]["info_data"]["egress_qos"].items)
            if (m["to"].integer() != 0) map[m["from"].integer()] = m["to"].integer();
        return map;
    };
    // The second call added its entry and left the first one in place.
    EXPECT_EQ(egress(), (std::map<long, long>{{0, 6}, {3, 5}}));
    ASSERT_EQ(vlan_set_egress_map("eth1.7", 3, 0), 0);  // priority 0: back to no mapping
    EXPECT_EQ(egress(), (std::map<long, long>{{0, 6}}));
    // Bad input is refused before the kernel is asked.
    EXPECT_EQ(vlan_set_egress_map("eth1.7", 0, 8), -1);
    EXPECT_EQ(vlan_set_egress_map("eth1.7", -1, 1), -1);
    // At 25 characters the name is over the 15 that an interface name can have.
    EXPECT_EQ(vlan_set_egress_map("no such name that is long", 0, 1), -1);
    EXPECT_EQ(vlan_set_egress_map("eth1", 0, 1), -1);  // not a VLAN
}
