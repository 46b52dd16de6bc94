// The board switch's VLAN tables and port settings, against a fixture tree
// at /proc/switch (no board switch exists here), and the VLAN services' bad
// input. The VLAN interfaces themselves need the 8021q driver: they are
// proven in the VM stage (tests/vm/lan_vmtest.cpp).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "lan/net_helpers.h"
#include "vm/switch_fixture.h"

using namespace lan_test;

namespace {

// Runs the setup_vlans, config_vlan and vlantagging services and checks what they leave in a fake
// switch directory, in nvram, in the log and on the interfaces. A switch test first lays out empty
// files with make_switch, then sets the nvram keys, then runs the service through
// service_with_switch, which points it at the fixture. written() then returns the files that are
// no longer empty, so one comparison shows both the values written and that no other file was
// touched. The fixture is shared state on disk: tables that compare its files case by case delete
// and rebuild it first.
constexpr const char *FIXTURE = "/tmp/switch";

Result service_with_switch(const std::vector<std::string> &args) { return switch_fixture::service(FIXTURE, args); }

// A switch device's files, all empty: enable, reset, enable_vlan, the port
// lists of the given VLAN IDs and the enable and media files of ports 0..5.
void make_switch(const std::string &dev, const std::vector<int> &vlans) {
    std::string d = std::string(FIXTURE) + "/" + dev;
    for (const char *f : {"enable", "reset", "enable_vlan"}) put(d + "/" + f, "");
    // The IDs are the switch's own VLAN IDs, as in vlan/10/ports, and not the matrix indexes used
    // by the portNvlans keys.
    for (int v : vlans) put(d + "/vlan/" + std::to_string(v) + "/ports", "");
    for (int p = 0; p <= 5; ++p) {
        put(d + "/port/" + std::to_string(p) + "/enable", "");
        put(d + "/port/" + std::to_string(p) + "/media", "");
    }
}

// Walks dir recursively and stores each file's contents under its path relative to the first
// directory. rel is that prefix, either empty or ending in a slash: "eth0/" and "vlan/" and "10/"
// build up to the key "eth0/vlan/10/ports". A directory that cannot be opened adds nothing, and
// lstat keeps the walk from descending through a link.
void tree(const std::string &dir, const std::string &rel, std::map<std::string, std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        std::string path = dir + "/" + n;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            tree(path, rel + n + "/", out);
        else
            out[rel + n] = slurp(path);
    }
    closedir(d);
}

// Every file of the fixture that is not empty, with its contents.
std::map<std::string, std::string> written() {
    std::map<std::string, std::string> all, out;
    tree(FIXTURE, "", all);
    for (auto &[k, v] : all)
        if (!v.empty()) out[k] = v;
    return out;
}

using Files = std::map<std::string, std::string>;

}  // namespace

// Numbers in portNvlans are indexes into portvlanlist, so index 0 means VLAN 10 here and index 1
// means VLAN 20. Port 1 has "0 1 16000" and is therefore expected in both lists, as "1t". Port 5
// has the same value but appears as "5*", because vlan0ports marks it with a star.
TEST(SetupVlans, TheMatrixBecomesPortListsPortEnablesAndMedia) {
    make_switch("eth0", {10, 20});
    set_keys({{"vlans", "1"},
              {"portvlan_count", "2"},
              {"portvlanlist", "10 20"},
              {"port0vlans", "0"},
              {"port1vlans", "0 1 16000"},
              {"port2vlans", "1 17000 18000 19000"},
              {"port3vlans", "0 21000"},
              {"port4vlans", ""},
              {"port5vlans", "0 1 16000"},
              {"lan_ifnames", "vlan0 ixp0"},
              {"vlan0ports", "0 1 5*"}});
    Result r = service_with_switch({"setup_vlans", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole map is compared, so silence counts too: port 5 gets an enable value but no media
    // value, and reset and enable_vlan stay empty. Port 3, which carries 21000, is the one port
    // with enable 0.
    EXPECT_EQ(written(), (Files{{"eth0/vlan/10/ports", "0 1t 3 5*"},
                                {"eth0/vlan/20/ports", "1t 2 5*"},
                                {"eth0/port/0/enable", "1"},
                                {"eth0/port/1/enable", "1"},
                                {"eth0/port/2/enable", "1"},
                                {"eth0/port/3/enable", "0"},
                                {"eth0/port/4/enable", "1"},
                                {"eth0/port/5/enable", "1"},
                                {"eth0/port/0/media", "AUTO"},
                                {"eth0/port/1/media", "AUTO"},
                                {"eth0/port/2/media", "10FD"},
                                {"eth0/port/3/media", "AUTO"},
                                {"eth0/port/4/media", "AUTO"}}));
    EXPECT_NE(r.err.find("set port 0 to AUTO\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("configure vlan ports to 0 1t 3 5*\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("configure vlan ports to 1t 2 5*\n"), std::string::npos) << r.err;
}

TEST(SetupVlans, MediaAndCpuPortMarkers) {
    // Flags added to port 2 and the media they must give. 17000 alone gives 1000FD, 18000 with it
    // gives 100FD, 19000 on top of both gives 10FD, and 20000 turns the FD of a combination into
    // HD.
    struct Case {
        const char *flags, *media;
    } media[] = {
        {"", "AUTO"},
        {"17000 18000 19000 20000", "10HD"},
        {"17000 18000 19000", "10FD"},
        {"17000 18000 20000", "100HD"},
        {"17000 18000", "100FD"},
        {"17000 20000", "1000HD"},
        {"17000", "1000FD"},
    };
    for (const auto &c : media) {
        SCOPED_TRACE(c.flags);
        // A fresh tree makes sure that the media value read below was written by this case and not
        // by the one before.
        run({"rm", "-rf", FIXTURE});
        make_switch("eth1", {0});
        set_keys({{"portvlan_count", "1"}, {"port5vlans", "0"}, {"port2vlans", std::string("0 ") + c.flags}});
        ASSERT_EQ(service_with_switch({"setup_vlans", "start"}).status, 0);
        EXPECT_EQ(slurp(std::string(FIXTURE) + "/eth1/port/2/media"), c.media);
    }
    // The star on port 5 depends on the vlanNports key of the VLAN that lan_ifnames names,
    // whichever port bears the mark there: "1 8*" and "1 7u" both lead to "0 2 5*", while "0 5"
    // leaves a bare 5. No portvlanlist is set here, and index 0 is expected under vlan/0.
    struct Marker {
        const char *lan_ifnames, *key, *value, *ports;
    } markers[] = {
        {"vlan0 ixp0", "vlan0ports", "0 5*", "0 2 5*"},
        {"vlan1 ixp0", "vlan1ports", "1 8*", "0 2 5*"},
        {"vlan2", "vlan2ports", "1 7u", "0 2 5*"},
        {"vlan0", "vlan0ports", "0 5", "0 2 5"},
        // vlan10 is not vlan1: the key stays vlan0ports
        {"vlan10 ixp0", "vlan1ports", "1 8*", "0 2 5"},
    };
    for (const auto &m : markers) {
        SCOPED_TRACE(m.lan_ifnames);
        run({"rm", "-rf", FIXTURE});
        make_switch("eth1", {0});
        // A row sets just one of these keys. The others must be absent, or a marker left by an
        // earlier row could decide this one.
        for (const char *k : {"vlan0ports", "vlan1ports", "vlan2ports"}) nvram_unset(k);
        set_keys({{"portvlan_count", "1"},
                  {"port0vlans", "0"},
                  {"port2vlans", "0"},
                  {"port5vlans", "0"},
                  {"lan_ifnames", m.lan_ifnames},
                  {m.key, m.value}});
        ASSERT_EQ(service_with_switch({"setup_vlans", "start"}).status, 0);
        EXPECT_EQ(slurp(std::string(FIXTURE) + "/eth1/vlan/0/ports"), m.ports);
    }
}

TEST(SetupVlans, GuardsLeaveTheSwitchAlone) {
    // Three reasons to write nothing: vlans is 0, port5vlans is missing, or wan_vdsl is 1 while
    // fromvdsl is 0. The service still exits with 0, and the last case also has to publish
    // vdsl_state.
    struct Case {
        std::map<std::string, std::string> keys;
        const char *vdsl_state;
    } cases[] = {
        {{{"vlans", "0"}, {"port5vlans", "0"}}, nullptr},
        {{{"vlans", "1"}}, nullptr},
        {{{"vlans", "1"}, {"port5vlans", "0"}, {"wan_vdsl", "1"}, {"fromvdsl", "0"}}, "0"},
    };
    for (const auto &c : cases) {
        run({"rm", "-rf", FIXTURE});
        // The second case depends on port5vlans being absent, and the first one has just set it.
        nvram_clear();
        make_switch("eth0", {0});
        // These keys put port 0 into a VLAN whose file exists, so there would be something to
        // write if the guard did not stop the service.
        set_keys({{"portvlan_count", "1"}, {"port0vlans", "0"}});
        set_keys(c.keys);
        ASSERT_EQ(service_with_switch({"setup_vlans", "start"}).status, 0);
        EXPECT_EQ(written(), Files{});
        // A null state means that the key must not exist at all, which is why nvram_get is
        // compared with nullptr and not with an empty string.
        if (c.vdsl_state)
            EXPECT_EQ(key("vdsl_state"), c.vdsl_state);
        else
            EXPECT_EQ(nvram_get("vdsl_state"), nullptr);
    }
}

// With portvlan_count 2 only indexes 0 and 1 are valid. 15999 is still read as a VLAN number and
// refused, while 16000 is a flag and gives port 1 its "t". port5vlans is empty but set, which is
// enough for the service to go on, unlike a missing key.
TEST(SetupVlans, VlanNumbersOutsideTheMatrixAreIgnored) {
    make_switch("eth0", {10, 20, 30});
    set_keys({{"portvlan_count", "2"},
              {"port0vlans", "0 7 9999 x"},
              {"port1vlans", "1 15999 16000"},
              {"port5vlans", ""},
              {"portvlanlist", "10 20 30 40 50"}});
    Result r = service_with_switch({"setup_vlans", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    Files w = written();
    EXPECT_EQ(w["eth0/vlan/10/ports"], "0");
    EXPECT_EQ(w["eth0/vlan/20/ports"], "1t");
    // The file for VLAN 30 exists, so its absence here means that the third name in portvlanlist
    // was passed over because it lies beyond the count.
    EXPECT_EQ(w.count("eth0/vlan/30/ports"), 0u);
    EXPECT_EQ(log_count("VLAN 7 is outside portvlan_count (2)"), 1);
    EXPECT_EQ(log_count("VLAN 9999 is outside portvlan_count (2)"), 1);
    EXPECT_EQ(log_count("VLAN 15999 is outside portvlan_count (2)"), 1);
    EXPECT_EQ(log_count("\"x\" is neither a VLAN number nor a flag"), 1);
    EXPECT_EQ(log_count("portvlanlist names more VLANs than portvlan_count"), 1);

    // A value that is too large, a negative one and one with trailing text are all refused with
    // the same message, and the service still returns 0.
    for (const char *count : {"99999", "-1", "2x"}) {
        clear_log();
        set_keys({{"portvlan_count", count}});
        EXPECT_EQ(service_with_switch({"setup_vlans", "start"}).status, 0);
        EXPECT_EQ(log_count("portvlan_count \"" + std::string(count) + "\" is not a number"), 1) << count;
    }
}

TEST(ConfigVlan, PortListsGoToTheSwitchAndTheVlanToTheInterfaceWithTheMac) {
    make_switch("eth1", {0, 1, 2});
    veth("ixp0", "ixp0p");
    ASSERT_EQ(run({"ip", "link", "set", "ixp0", "address", "02:00:00:00:00:aa"}).status, 0);
    // The interface is found in three steps: vlan0hwname gives et0, et0macaddr gives the MAC, and
    // the MAC matches ixp0. The key is in upper case and the interface was set in lower case, so
    // the match must ignore case. vlan1 has no hwname and gets only its port list; the empty
    // vlan2ports writes nothing.
    set_keys({{"vlan0ports", "1 2 3 5*"},
              {"vlan1ports", "0 5"},
              {"vlan2ports", ""},
              {"vlan0hwname", "et0"},
              {"et0macaddr", "02:00:00:00:00:AA"}});
    Result r = service_with_switch({"config_vlan", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(written(), (Files{{"eth1/reset", "1"},
                                {"eth1/enable_vlan", "1"},
                                {"eth1/vlan/0/ports", "1 2 3 5*"},
                                {"eth1/vlan/1/ports", "0 5"}}));
    // The interface with the MAC was brought up; its VLAN needs 8021q, which
    // this kernel lacks: the failure is told, not fatal.
    EXPECT_TRUE(link_up("ixp0"));
    EXPECT_EQ(log_count("cannot add VLAN 0 on ixp0"), 1);

    // The first run logged the very message that must be missing after the second one: with an
    // unreadable MAC there is no interface to add a VLAN to.
    clear_log();
    set_keys({{"et0macaddr", "zz"}});
    EXPECT_EQ(service_with_switch({"config_vlan", "start"}).status, 0);
    EXPECT_EQ(log_count("et0macaddr \"zz\" is not a MAC address"), 1);
    EXPECT_EQ(log_count("cannot add VLAN"), 0);
}

TEST(VlanTagging, MalformedEntriesAreSkippedWithALogLine) {
    veth("eth0", "eth0p");
    // An entry reads interface>ID>priority>tag type. "averylongname>1000" has a valid ID, but the
    // name "averylongname.1000" would have 18 characters, and Linux allows 15.
    struct Case {
        const char *tags, *log;
    } cases[] = {
        {"eth0>4095>1>1", "VLAN ID \"4095\" is not from 0 to 4094"},
        {"eth0>-1", "VLAN ID \"-1\" is not from 0 to 4094"},
        {"eth0>1e3", "VLAN ID \"1e3\" is not from 0 to 4094"},
        {"eth0>10>8", "priority \"8\" is not from 0 to 7"},
        {"eth0>10>3>2", "tag type \"2\" is neither 0 (802.1Q) nor 1 (802.1ad)"},
        {"eth0;reboot>10", "is not an interface name"},
        {"averylongname>1000", "longer than an interface name may be"},
        {"eth0", "lacks the VLAN ID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tags);
        // Stopping parses the same entries as starting, so it must report the same fault, once,
        // and return 0 as well.
        for (const char *op : {"start", "stop"}) {
            clear_log();
            set_keys({{"vlan_tags", c.tags}});
            EXPECT_EQ(service({"vlantagging", op}).status, 0);
            EXPECT_EQ(log_count(c.log), 1) << op << ": " << testing::PrintToString(log_lines());
        }
    }
    // A well-formed entry reaches the kernel, which has no 8021q here.
    clear_log();
    // Entries are separated by spaces. The first asks for type 1 (802.1ad), and the second leaves
    // the type out and gets 802.1Q. Both messages are expected, so one failed entry must not end
    // the loop.
    set_keys({{"vlan_tags", "eth0>10>3>1 eth0>20>5"}});
    EXPECT_EQ(service({"vlantagging", "start"}).status, 0);
    EXPECT_EQ(log_count("cannot add 802.1ad eth0.10"), 1);
    EXPECT_EQ(log_count("cannot add 802.1Q eth0.20"), 1);
}
