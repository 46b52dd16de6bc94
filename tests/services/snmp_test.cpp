// The SNMP agent: the real snmpd answers with the stored location and
// contact, and a second start reloads the running agent.

#include <gtest/gtest.h>

#include <string>

#include "platform/nvram.h"
#include "lab/lab.h"
#include "platform/shutils.h"
#include "services_helpers.h"

using namespace services_test;

namespace {

// -Ovq prints the value alone, with strings in quotes. One second per try and two retries give
// about three seconds before it gives up; the error goes to stderr, so the returned text is then
// empty.
std::string snmpget(const std::string &community, const std::string &oid) {
    return run({"snmpget", "-v2c", "-c", community, "-Ovq", "-t", "1", "-r", "2", "127.0.0.1", oid}).out;
}

// The same from a host of the lab, to one of the router's addresses.
Result snmpget_from(const std::string &ns, const std::string &host, const std::string &oid) {
    // The whole Result is returned, since a caller that expects silence needs the status and the
    // error text too.
    return run({"ip", "netns", "exec", ns, "snmpget", "-v2c", "-c", "pub1ic", "-Ovq", "-t", "1", "-r", "1", host, oid});
}

// Numeric OIDs need no MIB files on the client; the final .0 picks the single instance of a
// scalar.
constexpr const char *SYS_LOCATION = ".1.3.6.1.2.1.1.6.0";
constexpr const char *SYS_CONTACT = ".1.3.6.1.2.1.1.4.0";

}  // namespace

TEST(Snmp, TheAgentAnswersWithTheStoredValuesAndASecondStartReloadsIt) {
    // The empty snmpd_rwcommunity must give no line at all, as the exact file text below shows.
    set_keys({{"snmpd_enable", "1"}, {"snmpd_syslocation", "attic"}, {"snmpd_syscontact", "ops@example.net"},
              {"snmpd_sysname", "gw"}, {"snmpd_rocommunity", "pub1ic"}, {"snmpd_rwcommunity", ""}});
    service({"snmp", "start"});
    // The process exists before it has bound its port, so both are awaited; a query sent earlier
    // could go unanswered.
    ASSERT_TRUE(wait_for([] { return pidof("snmpd") > 0 && udp_listening(161); }));
    EXPECT_EQ(mode_of("/tmp/snmpd.conf"), 0600);
    EXPECT_EQ(slurp("/tmp/snmpd.conf"),
              "syslocation attic\nsyscontact ops@example.net\nsysname gw\nrocommunity pub1ic\nsysservices 9\n"
              "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");
    EXPECT_EQ(snmpget("pub1ic", SYS_LOCATION), "\"attic\"\n");
    EXPECT_EQ(snmpget("pub1ic", SYS_CONTACT), "\"ops@example.net\"\n");
    // A wrong community gets no reply rather than an error reply, so this call lasts until its
    // tries run out.
    EXPECT_EQ(snmpget("wrong", SYS_LOCATION), "");

    pid_t first = pidof("snmpd");
    nvram_set("snmpd_syslocation", "cellar");
    service({"snmp", "start"});
    // The agent may still answer with attic just after the signal, so the query is repeated until
    // cellar appears.
    EXPECT_TRUE(wait_for([] { return snmpget("pub1ic", SYS_LOCATION) == "\"cellar\"\n"; }));
    // The same pid shows that the new value came from a reload, not from a new process.
    EXPECT_EQ(pidof("snmpd"), first);

    service({"snmp", "stop"});
    EXPECT_EQ(pidof("snmpd"), -1);
}

TEST(Snmp, AValueWithALineBreakAddsNoDirective) {
    set_keys({{"snmpd_enable", "1"}, {"snmpd_syslocation", "x\nrwcommunity owned"}, {"snmpd_rocommunity", "pub1ic"}});
    service({"snmp", "start"});
    // The word is searched for in the whole file, so the tail of the value may not survive in
    // another line either.
    EXPECT_EQ(slurp("/tmp/snmpd.conf").find("owned"), std::string::npos);
    EXPECT_TRUE(log_has("snmpd_syslocation holds a line break"));
    ASSERT_TRUE(wait_for([] { return udp_listening(161); }));
    // This test sets no contact, so it only asks for some answer: the agent has to run and accept
    // the community despite the bad location.
    EXPECT_EQ(snmpget("pub1ic", SYS_CONTACT).empty(), false);
}

// In the lab: a LAN client reads the stored values from the router's LAN
// address; from the ISP's side the agent does not answer (the firewall).
TEST(SnmpLab, TheLanReadsTheStoredValuesAndTheWanSideGetsNoAnswer) {
    ASSERT_TRUE(lab::up());
    // The LAN is brought up before the WAN, and a failed step ends the test with the name of that
    // step.
    for (auto step : {std::vector<std::string>{"lan", "start"}, {"wan_boot", "start"}}) {
        auto r = service(step);
        ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
    }
    ASSERT_TRUE(lab::wait_key("wanup", "1", 15)) << slurp("/var/log/service.log");
    // The firewall is started once the WAN is up and before the agent; the silence expected on the
    // ISP's side depends on its rules.
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    set_keys({{"snmpd_enable", "1"}, {"snmpd_syslocation", "attic"}, {"snmpd_syscontact", "ops@example.net"},
              {"snmpd_rocommunity", "pub1ic"}, {"snmpd_rwcommunity", ""}});
    service({"snmp", "start"});
    ASSERT_TRUE(wait_for([] { return pidof("snmpd") > 0 && udp_listening(161); }));

    // The LAN reads come first: they prove that the agent answers, so the later timeout cannot be
    // put down to a dead one.
    Result location = snmpget_from("lan", "192.168.1.1", SYS_LOCATION);
    EXPECT_EQ(location.out, "\"attic\"\n") << location.err;
    EXPECT_EQ(snmpget_from("lan", "192.168.1.1", SYS_CONTACT).out, "\"ops@example.net\"\n");

    std::string wan = nvram_safe_get("wan_ipaddr");
    // With an empty address snmpget would fail for another reason, and the check for a nonzero
    // status would prove nothing.
    ASSERT_FALSE(wan.empty());
    Result isp = snmpget_from("isp", wan, SYS_LOCATION);
    EXPECT_NE(isp.status, 0);
    EXPECT_EQ(isp.out, "");
    EXPECT_NE(isp.err.find("Timeout"), std::string::npos) << isp.err;  // dropped, not refused
    lab::down();
}
