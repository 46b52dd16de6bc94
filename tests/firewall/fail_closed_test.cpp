// The firewall fails closed: a WAN event rebuilds the rules without ever
// leaving the router open, a ruleset that cannot be loaded after a stop is
// replaced by the minimal closed one, and a missing iptables-restore is
// reported as missing. Run on the default netfilter backend and on legacy.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include <string>
#include <vector>

#include "firewall/fw_helpers.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

enum class backend { standard, legacy };

class FailClosed : public ::testing::TestWithParam<backend> {
protected:
    void SetUp() override {
        if (GetParam() == backend::legacy) {
            // The alternatives switched to legacy for this sandbox: the
            // program and the checks below call the plain names.
            auto r = shell(
                "set -e\n"
                "for p in iptables iptables-restore iptables-save; do\n"
                "  ln -sf \"$(command -v ${p%%-*}-legacy${p#iptables})\" /usr/local/sbin/$p\n"
                "done\n"
                "iptables -V | grep -q legacy\n");
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        make_router();
        set_keys(gateway_keys());
    }
};

// One snapshot of the filter table is open when INPUT or FORWARD lets the
// WAN port's new traffic through: no drop policy, no final drop and no drop
// of the WAN port.
bool open_snapshot(const std::string &rules) {
    auto l = lines(rules);
    auto closed = [&](const std::string &chain) {
        return contains(l, ":" + chain + " DROP [0:0]") || contains(l, "-A " + chain + " -j DROP") ||
               contains(l, "-A " + chain + " -i eth1 -j DROP");
    };
    return !closed("INPUT") || !closed("FORWARD");
}

TEST_P(FailClosed, WanEventRebuildsWithoutOpeningTheRouter) {
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    ASSERT_FALSE(open_snapshot(saved_rules()));
    // A poller of the rules in force for the whole event.
    auto poller = spawn({"sh", "-c",
                         "n=0; while [ ! -e /tmp/poll.stop ]; do iptables-save -t filter | grep -v '^#' "
                         "| sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/' > /tmp/poll.$n; n=$((n+1)); done; echo $n > /tmp/poll.count"});
    usleep(100000);
    std::map<std::string, std::string> lease = {{"interface", "eth1"}, {"ip", "10.0.0.3"}, {"subnet", "255.255.255.0"},
                                                {"router", "10.0.0.1"}, {"dns", "10.0.0.1"}, {"lease", "120"}};
    auto r = service({"dhcpc", "main", "bound"}, lease);
    ASSERT_EQ(r.status, 0) << r.err;
    put("/tmp/poll.stop", "");
    int status = 0;
    waitpid(poller, &status, 0);
    int count = std::stoi(slurp("/tmp/poll.count"));
    ASSERT_GT(count, 5) << "the poller saw too little";
    for (int i = 0; i < count; ++i) {
        std::string snap = slurp("/tmp/poll." + std::to_string(i));
        if (snap.empty()) continue;  // caught between its write and the next
        ASSERT_FALSE(open_snapshot(snap)) << "snapshot " << i << " of " << count << ":\n" << snap;
    }
    // The rules are those of the new address.
    EXPECT_TRUE(contains(chain_rules("nat", "POSTROUTING"), "-A POSTROUTING -s 192.168.1.0/24 -o eth1 -j SNAT --to-source 10.0.0.3"));
    EXPECT_TRUE(grep(firewall_log(), "refused").empty());
}

// A restore that refuses the router's file while /tmp/refuse exists, as a
// kernel lacking something the file uses would, and loads anything else.
void refusing_restore(backend b) {
    std::string real = b == backend::legacy ? "/usr/sbin/iptables-legacy-restore" : "/usr/sbin/iptables-restore";
    put("/usr/local/sbin/iptables-restore.new",
        "#!/bin/sh\n"
        "if [ -e /tmp/refuse ]; then\n"
        "  for a in \"$@\"; do [ \"$a\" = /tmp/.ipt ] && { echo 'iptables-restore: line 3 failed' >&2; exit 1; }; done\n"
        "fi\n"
        "exec " + real + " \"$@\"\n",
        0755);
    ASSERT_EQ(rename("/usr/local/sbin/iptables-restore.new", "/usr/local/sbin/iptables-restore"), 0);
    put("/tmp/refuse", "");
}

TEST_P(FailClosed, RefusedRulesetAfterAStopLoadsTheMinimalClosedOne) {
    listen_on("", 80);
    listen_on("lan", 8080);
    // With the router's rules in force, a refused file leaves them.
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    std::string before = saved_rules();
    refusing_restore(GetParam());
    clear_log();
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(saved_rules(), before);
    ASSERT_FALSE(grep(firewall_log(), "refused").empty());
    EXPECT_FALSE(grep(firewall_log(), "the rules in force stay").empty());
    EXPECT_TRUE(grep(firewall_log(), "minimal").empty());

    // After a stop nothing of the router's is in force: the minimal ruleset.
    ASSERT_EQ(service({"firewall", "stop"}).status, 0);
    EXPECT_TRUE(open_snapshot(saved_rules()));
    clear_log();
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    auto log = firewall_log();
    EXPECT_FALSE(grep(log, "refused").empty());
    EXPECT_TRUE(grep(log, "the rules in force stay").empty());
    EXPECT_FALSE(grep(log, "the minimal closed ruleset is in force").empty());
    EXPECT_EQ(chain_rules("filter", "INPUT"),
              (std::vector<std::string>{"-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT", "-A INPUT -i lo -j ACCEPT",
                                        "-A INPUT -i eth1 -p udp -m udp --sport 67 --dport 68 -j ACCEPT",
                                        "-A INPUT -i br0 -j ACCEPT"}));
    EXPECT_FALSE(open_snapshot(saved_rules()));
    auto reached = reachable("wan", {"10.0.0.2:80", "192.168.1.1:80", "192.168.1.5:8080"});
    for (auto &[target, yes] : reached) EXPECT_FALSE(yes) << target;
    EXPECT_TRUE(reachable("lan", {"192.168.1.1:80"})["192.168.1.1:80"]);

    // The next file that loads replaces it.
    unlink("/tmp/refuse");
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_FALSE(chain_rules("nat", "POSTROUTING").empty());
    EXPECT_TRUE(contains(chain_rules("filter", "INPUT"), "-A INPUT -j DROP"));
}

TEST_P(FailClosed, MissingRestoreIsReportedAsMissing) {
    // Gone from every place PATH looks.
    ASSERT_EQ(shell("for d in /usr/local/sbin /usr/sbin /sbin /usr/bin /bin; do rm -f $d/iptables-restore; done; "
                    "! command -v iptables-restore")
                  .status,
              0);
    clear_log();
    auto r = service({"firewall", "start"});
    ASSERT_EQ(r.status, 0);
    auto log = firewall_log();
    EXPECT_TRUE(grep(log, "refused").empty()) << log[0];
    EXPECT_FALSE(grep(log, "iptables-restore could not be run (No such file or directory)").empty());
    EXPECT_FALSE(grep(log, "the minimal closed ruleset could not be loaded either").empty());
    EXPECT_NE(r.err.find("could not be run"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Backends, FailClosed, ::testing::Values(backend::standard, backend::legacy),
                         [](const ::testing::TestParamInfo<backend> &p) { return p.param == backend::legacy ? "legacy" : "standard"; });

}  // namespace
