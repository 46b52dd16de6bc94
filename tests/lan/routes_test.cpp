// service set_routes start: default routes, static routes and policy rules,
// read back with ip -j route show table all and ip -j rule show.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lan/net_helpers.h"
#include "platform/netif.h"

using namespace lan_test;

namespace {

// ixp0 192.168.1.1/24 (gateways .2, .253, .254 on it), ixp1 10.0.0.2/24 (10.0.0.1).
class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        veth("ixp0");
        veth("ixp1");
        ASSERT_EQ(ifconfig("ixp0", IFUP, "192.168.1.1", "255.255.255.0"), 0);
        ASSERT_EQ(ifconfig("ixp1", IFUP, "10.0.0.2", "255.255.255.0"), 0);
        // A veth end has carrier only while its peer is up too, so both ends are raised before
        // routes go over them.
        ASSERT_EQ(run({"ip", "link", "set", "ixp0p", "up"}).status, 0);
        ASSERT_EQ(run({"ip", "link", "set", "ixp1p", "up"}).status, 0);
        set_keys({{"lan_gateway", "0.0.0.0"}, {"wan_proto", "dhcp"}, {"wan_gateway", "0.0.0.0"}});
    }
    static Result set_routes(const std::map<std::string, std::string> &env = {}) {
        return service({"set_routes", "start"}, env);
    }
    static std::string defaults(const std::string &table = "main") {
        return jq("ip -4 -j route show table all", "[.[] | select(.dst == \"default\" and (.table // \"main\") == \"" +
                                                       table + "\") | [.gateway, .dev]]");
    }
    // Counting, rather than just finding, lets a test notice a rule that was added twice as well
    // as one that is gone.
    static int rules_matching(const std::string &select) {
        return std::stoi(jq("ip -j rule show", "[.[] | select(" + select + ")] | length"));
    }
};

}  // namespace

TEST_F(Routes, StaticRoutesWithAttributes) {
    // The fields are destination, netmask, gateway, metric and interface, then optional ones.
    // Field 7 is a hexadecimal mask saying which of fields 8 to 12 apply: 1 source, 2 scope, 4
    // table, 8 mtu, 10 advmss. 1D is 10 + 8 + 4 + 1, so just the scope, left empty here, is passed
    // over.
    set_keys({{"static_route",
               "10.0.0.0:255.0.0.0:192.168.1.2:0:any "
               "172.16.0.0:255.240.0.0:192.168.1.2:5:ixp0:0:1D:192.168.1.1::100:1400:1360"}});
    Result r = set_routes({{"VX_DEBUG", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Metric 0 and interface "any" are left out of the command, so the kernel finds ixp0 from the
    // gateway and the listing shows no metric.
    EXPECT_EQ(jq("ip -j route show table main 10.0.0.0/8", ".[0] | [.dst, .gateway, .dev, .metric]"),
              "[\"10.0.0.0/8\",\"192.168.1.2\",\"ixp0\",null]");
    EXPECT_EQ(jq("ip -j route show table 100", ".[0] | [.dst, .gateway, .dev, .metric, .prefsrc, .metrics]"),
              "[\"172.16.0.0/12\",\"192.168.1.2\",\"ixp0\",5,\"192.168.1.1\",[{\"mtu\":1400,\"advmss\":1360}]]");
    // With VX_DEBUG set to 1 the commands appear on standard error, which lets the test check the
    // exact arguments as well as their effect.
    EXPECT_NE(r.err.find("ip route add to 10.0.0.0/8 via 192.168.1.2\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ip route add to 172.16.0.0/12 via 192.168.1.2 dev ixp0 metric 5 src 192.168.1.1 table 100 "
                         "mtu 1400 advmss 1360\n"),
              std::string::npos)
        << r.err;

    // Again: the routes are there once, the second add is refused and said so.
    ASSERT_EQ(set_routes().status, 0);
    EXPECT_EQ(jq("ip -j route show table all 172.16.0.0/12", "length"), "1");
    EXPECT_EQ(jq("ip -j route show table all 10.0.0.0/8", "length"), "1");
}

struct DefaultCase {
    const char *name;
    std::map<std::string, std::string> keys;
    const char *main_default;  // after the run
    const char *table100;
};

// googletest finds this by the argument's type and prints the row's name instead of the bytes of
// the struct.
void PrintTo(const DefaultCase &c, std::ostream *os) { *os << c.name; }

class RouteDefaults : public Routes, public ::testing::WithParamInterface<DefaultCase> {};

// A default route via 10.0.0.1 is there before each run.
TEST_P(RouteDefaults, Table) {
    const DefaultCase &c = GetParam();
    ASSERT_EQ(run({"ip", "route", "add", "default", "via", "10.0.0.1"}).status, 0);
    set_keys(c.keys);
    ASSERT_EQ(set_routes().status, 0);
    EXPECT_EQ(defaults(), c.main_default);
    EXPECT_EQ(defaults("100"), c.table100);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteDefaults,
    ::testing::Values(
        DefaultCase{"StaticDefault", {{"static_route", "0.0.0.0:0.0.0.0:192.168.1.254:0:any"}},
                    "[[\"192.168.1.254\",\"ixp0\"]]", "[]"},
        DefaultCase{"StaticDefaultInATable", {{"static_route", "0.0.0.0:0.0.0.0:192.168.1.253:0:any:0:4:::100"}},
                    "[[\"10.0.0.1\",\"ixp1\"]]", "[[\"192.168.1.253\",\"ixp0\"]]"},
        DefaultCase{"StaticDefaultWithoutGateway", {{"static_route", "0.0.0.0:0.0.0.0:0.0.0.0:0:any"}},
                    "[[\"10.0.0.1\",\"ixp1\"]]", "[]"},
        DefaultCase{"LanThenWanGateway",
                    {{"lan_gateway", "192.168.1.254"}, {"wan_proto", "dhcp"}, {"wan_gateway", "10.0.0.1"}},
                    "[[\"10.0.0.1\",\"ixp1\"]]", "[]"},
        DefaultCase{"PptpGateway",
                    {{"lan_gateway", "192.168.1.254"}, {"wan_proto", "pptp"}, {"pptp_get_ip", "10.0.0.1"},
                     {"wan_gateway", "192.168.1.2"}},
                    "[[\"10.0.0.1\",\"ixp1\"]]", "[]"},
        DefaultCase{"L2tpGateway", {{"wan_proto", "l2tp"}, {"l2tp_get_ip", "192.168.1.253"}},
                    "[[\"192.168.1.253\",\"ixp0\"]]", "[]"},
        DefaultCase{"WanDisabled",
                    {{"lan_gateway", "192.168.1.254"}, {"wan_proto", "disabled"}, {"wan_gateway", "10.0.0.1"}},
                    "[[\"192.168.1.254\",\"ixp0\"]]", "[]"},
        // An empty or invalid gateway never takes the working route away.
        DefaultCase{"EmptyWanGateway", {{"lan_gateway", "192.168.1.254"}, {"wan_gateway", ""}},
                    "[[\"192.168.1.254\",\"ixp0\"]]", "[]"},
        DefaultCase{"UnsetLanGateway", {{"wan_gateway", ""}}, "[[\"10.0.0.1\",\"ixp1\"]]", "[]"},
        DefaultCase{"BadWanGateway", {{"wan_gateway", "10.0.0.1 10.0.0.9"}}, "[[\"10.0.0.1\",\"ixp1\"]]", "[]"},
        DefaultCase{"UnreachableGateway", {{"wan_gateway", "172.31.9.9"}}, "[[\"10.0.0.1\",\"ixp1\"]]", "[]"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(Routes, EmptyGatewayIsLogged) {
    // One key is absent and the other is empty; both are logged as "" and neither makes the
    // command fail.
    nvram_unset("lan_gateway");
    set_keys({{"wan_gateway", ""}});
    ASSERT_EQ(set_routes().status, 0);
    EXPECT_GE(log_count("lan_gateway \"\" is not an address"), 1);
    EXPECT_GE(log_count("wan_gateway \"\" is not an address"), 1);
}

TEST_F(Routes, BadEntriesAreSkipped) {
    // The one good entry stands last, so its route appears only if the walk goes on after each of
    // the six bad ones.
    set_keys({{"static_route",
               "10.0.0.0:255.0.0.0:192.168.1.2 "          // fields 3 and 4 missing
               "10.30.0.0:255.0.255.0:192.168.1.2:0:any "  // not a netmask
               "10.40.0.0:255.255.0.0:192.168.1.x:0:any "  // not a gateway
               "10.50.0.0:255.255.0.0:192.168.1.2:0:averyveryverylongif "
               "10.60.0.0:255.255.0.0:192.168.1.2:0:any:0:4:::no-such-table "
               "10.70.0.0:255.255.0.0:192.168.1.2:abc:any "
               "10.20.0.0:255.255.0.0:192.168.1.2:0:any"}});
    Result r = set_routes();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jq("ip -j route show table main", "[.[] | .dst | select(startswith(\"10.\"))] | sort"),
              "[\"10.0.0.0/24\",\"10.20.0.0/16\"]");
    EXPECT_GE(log_count("lacks fields"), 1);
    // The four are 10.30 (netmask), 10.40 (gateway), 10.50 (interface name too long) and 10.70
    // (metric abc). 10.60 fails later, on its table name.
    EXPECT_GE(log_count("bad destination, netmask, gateway, metric or interface"), 4);
    EXPECT_GE(log_count("bad source, scope, table, mtu or advmss"), 1);
}

TEST_F(Routes, PolicyRulesReplaceNotAccumulate) {
    // The first field is a hexadecimal mask in which bit n switches on field n + 1; bit 0 has no
    // field of its own and means "not". So 6 is from (2) and to (4), and 87 is not (1), from (2),
    // to (4) and table (80), with the table in field 8.
    const std::string rules = "6:10.1.0.0/16:10.2.0.0/16 87:10.3.0.0/16:10.4.0.0/16:::::100";
    set_keys({{"pbr_rule", rules}});
    Result r = set_routes({{"VX_DEBUG", "1"}});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("ip rule add from 10.1.0.0/16 to 10.2.0.0/16\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ip rule add not from 10.3.0.0/16 to 10.4.0.0/16 table 100\n"), std::string::npos);
    // The same list runs again; a count of 1 below shows that the rules were replaced and not
    // added a second time.
    ASSERT_EQ(set_routes().status, 0);
    const std::string first = ".src == \"10.1.0.0\" and .srclen == 16 and .dst == \"10.2.0.0\" and .table == \"main\"";
    const std::string second = ".src == \"10.3.0.0\" and .dst == \"10.4.0.0\" and .table == \"100\" and has(\"not\")";
    EXPECT_EQ(rules_matching(first), 1);
    EXPECT_EQ(rules_matching(second), 1);

    // The old list goes; the new one comes.
    put("/tmp/pbr_old", rules);
    // The new list no longer names the two earlier rules, so /tmp/pbr_old is what tells the run to
    // delete them.
    set_keys({{"pbr_rule", "2:10.9.0.0/16"}});
    ASSERT_EQ(set_routes().status, 0);
    EXPECT_EQ(rules_matching(first), 0);
    EXPECT_EQ(rules_matching(second), 0);
    EXPECT_EQ(rules_matching(".src == \"10.9.0.0\""), 1);
    // The old list is used up by the run, so a later run does not delete by it again.
    EXPECT_FALSE(exists("/tmp/pbr_old"));
    // The kernel's three standing rules (local, main, default) and the one new rule make four.
    EXPECT_EQ(jq("ip -j rule show", "length"), "4");
}

// Deleting a pbr_rule entry's rule takes exactly that rule: never another
// entry's rule that shares some fields, a rule another program added (a VPN's
// "from 10.1.0.0/16 lookup 10"), or the kernel's own rules.
struct ExactRuleCase {
    const char *name;
    const char *pbr_rule;      // set_routes runs twice with it
    const char *pbr_old;       // then, when not null: this old list and pbr_rule2
    const char *pbr_rule2;
    std::vector<std::pair<std::string, int>> counts;  // jq selection -> rules
};

void PrintTo(const ExactRuleCase &c, std::ostream *os) { *os << c.name; }

class ExactRules : public Routes, public ::testing::WithParamInterface<ExactRuleCase> {};

// The rule another program owns. It shares its source with the entries under test, so a deletion
// by source alone could take it.
const std::string VPN = ".src == \"10.1.0.0\" and .table == \"10\"";
const std::string LOCAL = ".priority == 0 and .table == \"local\"";
const std::string MAIN = ".priority == 32766 and .table == \"main\" and .src == \"all\"";
// The entry with a mark has the same source and also looks up main, so it must be excluded here or
// it would be counted as well.
const std::string FROM_MAIN = ".src == \"10.1.0.0\" and .table == \"main\" and (has(\"fwmark\") | not)";
const std::string FROM_100 = ".src == \"10.1.0.0\" and .table == \"100\"";
const std::string FROM_MARK = ".src == \"10.1.0.0\" and .fwmark == \"0x5\"";

TEST_P(ExactRules, OnlyTheEntrysOwnRuleGoes) {
    const ExactRuleCase &c = GetParam();
    // This rule is in place before the first run, so every deletion in the test has the chance to
    // hit it.
    ASSERT_EQ(sh("ip rule add from 10.1.0.0/16 table 10 priority 100 && echo ok"), "ok");
    set_keys({{"pbr_rule", c.pbr_rule}});
    ASSERT_EQ(set_routes().status, 0);
    // The second run has the first run's rules to delete before it adds them again, which is where
    // a loose match would do harm.
    ASSERT_EQ(set_routes().status, 0);
    if (c.pbr_old) {
        put("/tmp/pbr_old", c.pbr_old);
        set_keys({{"pbr_rule", c.pbr_rule2}});
        ASSERT_EQ(set_routes().status, 0);
    }
    // The full rule list is added to the message, since a wrong count alone does not say which
    // rule was lost or doubled.
    for (const auto &[select, n] : c.counts) EXPECT_EQ(rules_matching(select), n) << select << "\n" << sh("ip rule");
    EXPECT_EQ(rules_matching(VPN), 1);
    EXPECT_EQ(rules_matching(LOCAL), 1);
    EXPECT_EQ(rules_matching(MAIN), 1);
    // The router still reaches itself.
    EXPECT_EQ(sh("ip route get 127.0.0.1 | head -1 | cut -d' ' -f1"), "local");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExactRules,
    ::testing::Values(
        ExactRuleCase{"SharedSource", "2:10.1.0.0/16 82:10.1.0.0/16::::::100 22:10.1.0.0/16::::5", nullptr, nullptr,
                      {{FROM_MAIN, 1}, {FROM_100, 1}, {FROM_MARK, 1}}},
        ExactRuleCase{"NotAlone", "1:", nullptr, nullptr, {{"has(\"not\")", 1}}},
        ExactRuleCase{"OldListWithAVpnsSelector", "2:10.1.0.0/16 82:10.1.0.0/16::::::100", "2:10.1.0.0/16",
                      "82:10.1.0.0/16::::::100", {{FROM_MAIN, 0}, {FROM_100, 1}}},
        ExactRuleCase{"OldListNotAlone", "1: 2:10.2.0.0/16", "1:", "2:10.2.0.0/16",
                      {{"has(\"not\")", 0}, {".src == \"10.2.0.0\"", 1}}}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(Routes, PolicyRuleSelectors) {
    // Fields by position: every ":" starts the next one.
    auto colons = [](int n) { return std::string(static_cast<std::size_t>(n), ':'); };
    // The mask bits lead to the fields: 88 is table (80) and priority (8, field 4); A0 is table
    // and fwmark (20, field 6); 7000 is fields 13 to 15; 8202 is from, iif (200, field 10) and oif
    // (8000, field 16); 802 is from and type (800, field 12). Mask 0 switches nothing on, so its
    // address is ignored and no rule is made. A prefix of 99 is beyond 32 and is logged, and the
    // entry after it is still added.
    set_keys({{"pbr_rule", "88" + colons(3) + "99" + colons(4) + "100 " +                // priority, table
                               "A0" + colons(5) + "0x10/0xff" + colons(2) + "101 " +     // fwmark, table
                               "7000" + colons(12) + "tcp:80:1000-2000 " +               // ipproto, sport, dport
                               "8202:10.5.0.0/16" + colons(8) + "ixp0" + colons(6) + "ixp1 " +  // from, iif, oif
                               "802:10.6.0.0/16" + colons(10) + "prohibit " +             // from, type
                               "0:10.7.0.0/16 " +                                          // selects nothing
                               "2:10.1.0.0/99 " +                                          // bad value
                               "2:10.8.0.0/16"}});
    ASSERT_EQ(set_routes().status, 0);
    EXPECT_EQ(rules_matching(".priority == 99 and .table == \"100\""), 1);
    EXPECT_EQ(rules_matching(".fwmark == \"0x10\" and .fwmask == \"0xff\""), 1);
    EXPECT_EQ(rules_matching(".ipproto == \"tcp\" and .sport == 80 and .dport_start == 1000 and .dport_end == 2000"), 1);
    EXPECT_EQ(rules_matching(".src == \"10.5.0.0\" and .iif == \"ixp0\" and .oif == \"ixp1\""), 1);
    EXPECT_EQ(rules_matching(".src == \"10.6.0.0\" and .action == \"prohibit\""), 1);
    EXPECT_EQ(rules_matching(".src == \"10.7.0.0\""), 0);
    EXPECT_EQ(rules_matching(".src == \"10.8.0.0\""), 1);
    EXPECT_GE(log_count("bad selector"), 1);
}

TEST_F(Routes, UntrustedOldRuleListIsNotUsed) {
    set_keys({{"pbr_rule", "2:10.1.0.0/16"}});
    ASSERT_EQ(set_routes().status, 0);
    // Planted by someone else: it would delete the rule.
    put("/tmp/pbr_old", "2:10.1.0.0/16");
    ASSERT_EQ(chown("/tmp/pbr_old", 65534, 65534), 0);
    // With an empty pbr_rule, the old list is the one thing that could name the rule for deletion,
    // so the rule still being there shows that the file was not used.
    set_keys({{"pbr_rule", ""}});
    ASSERT_EQ(set_routes().status, 0);
    EXPECT_EQ(rules_matching(".src == \"10.1.0.0\""), 1);
    EXPECT_GE(log_count("/tmp/pbr_old is not a regular file that only root may write"), 1);
    put("/tmp/list", "2:10.1.0.0/16");
    // symlink fails if the name exists, so this step also requires that the run above removed the
    // file it refused. The content behind the link would match the rule, so again the count of 1
    // shows that the link was not followed.
    ASSERT_EQ(symlink("/tmp/list", "/tmp/pbr_old"), 0);
    ASSERT_EQ(set_routes().status, 0);
    EXPECT_EQ(rules_matching(".src == \"10.1.0.0\""), 1);
    EXPECT_GE(log_count("/tmp/pbr_old is a symbolic link"), 1);
}

// The route lists the DHCP clients leave are data for the route script, and
// only when root wrote them.
TEST_F(Routes, RouteListsAreHandedToTheScript) {
    stub("/etc/cidrroute.sh");
    // Run as shell code, this line would create /tmp/pwned. The script stub gets just the path as
    // its argument, so the absence of that file shows that the content was not executed.
    put("/tmp/udhcpstaticroutes", "touch /tmp/pwned\n");
    put("/tmp/tvrouting", "touch /tmp/pwned\n");
    ASSERT_EQ(set_routes().status, 0);
    EXPECT_EQ(stub_calls("cidrroute.sh"),
              (std::vector<std::string>{"cidrroute.sh /tmp/tvrouting", "cidrroute.sh /tmp/udhcpstaticroutes"}));
    EXPECT_FALSE(exists("/tmp/pwned"));

    // The chown succeeds only if the list is still there: unlike /tmp/pbr_old, these files outlast
    // the run that reads them.
    ASSERT_EQ(chown("/tmp/udhcpstaticroutes", 65534, 65534), 0);
    // The name must be free before the link can be made.
    unlink("/tmp/tvrouting");
    put("/tmp/elsewhere", "x\n");
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/tvrouting"), 0);
    ASSERT_EQ(set_routes().status, 0);
    // The two calls of the first run are still counted, so 2 means that the second run made none.
    EXPECT_EQ(stub_calls("cidrroute.sh").size(), 2u);
    EXPECT_GE(log_count("/tmp/udhcpstaticroutes is not a regular file that only root may write"), 1);
    EXPECT_GE(log_count("/tmp/tvrouting is a symbolic link"), 1);
    EXPECT_FALSE(exists("/tmp/pwned"));
}
