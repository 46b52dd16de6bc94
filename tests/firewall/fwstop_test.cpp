// Firewall stop, the fast-path modes, connection tracking limits and the
// packet-queue daemon.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/fw_helpers.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

// Takes the directory from the target of the /sbin/service link, so a link to /x/build/service
// gives /x/build/stub. read_symlink throws if /sbin/service is not a symlink.
std::string stub_binary() {
    return std::filesystem::read_symlink("/sbin/service").parent_path().string() + "/stub";
}

// Puts a copy of the stub under the wanted name; its calls can then be read back with
// stub_calls(name). Overwriting is allowed because a plain copy_file throws when the name already
// exists.
void install_stub(const std::string &name) {
    std::filesystem::create_directories("/.sandbox/stubs");
    std::filesystem::copy_file(stub_binary(), "/usr/local/sbin/" + name,
                               std::filesystem::copy_options::overwrite_existing);
}

// The tvxbwmon stub goes in before each test body, since a firewall stop calls that program and
// the flush test checks the call.
class FirewallStop : public ::testing::Test {
protected:
    void SetUp() override {
        make_router();
        set_keys(gateway_keys());
        install_stub("tvxbwmon");
    }
};

TEST_F(FirewallStop, FlushesTheTablesAndKeepsTheChains) {
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    // Added by hand so that raw PREROUTING surely holds a rule; otherwise the check that it is
    // empty after the stop could pass without any flush.
    ASSERT_EQ(shell("iptables -t raw -A PREROUTING -i eth1 -j ACCEPT").status, 0);
    // The comment lines carry the time of the dump, so they are dropped to let two dumps compare
    // equal.
    std::string ipv6_before = shell("ip6tables-save | grep -v '^#'").out;
    ASSERT_FALSE(chain_rules("filter", "INPUT").empty());
    std::string ipt = slurp("/tmp/.ipt");

    ASSERT_EQ(service({"firewall", "stop"}).status, 0);
    std::string now = saved_rules();
    EXPECT_EQ(now.find("\n-A "), std::string::npos) << now;
    EXPECT_TRUE(chain_rules("raw", "PREROUTING").empty());
    // Saved chains start with ":" and rules with "-A", so a flushed chain that still exists shows
    // as this line alone, with zeroed counters.
    EXPECT_NE(now.find(":grp_1 - [0:0]"), std::string::npos);
    EXPECT_NE(now.find(":lan2wan - [0:0]"), std::string::npos);
    EXPECT_EQ(shell("ip6tables-save | grep -v '^#'").out, ipv6_before);
    EXPECT_FALSE(exists("/tmp/.fw_lock"));
    EXPECT_EQ(slurp("/tmp/.ipt"), ipt);
    EXPECT_EQ(stub_calls("tvxbwmon").back(), "tvxbwmon setup /tmp/bw.db");
}

TEST_F(FirewallStop, RemovesTheOneToOneNatAliases) {
    ASSERT_EQ(shell("ip addr add 10.0.0.20/24 dev eth1 label eth1:0 && ip addr add 10.0.0.21/24 dev eth1 label eth1:1 && "
                    "ip addr add 10.0.0.22/24 dev eth1 label eth1:2")
                  .status,
              0);
    nvram_set("forward_ip", "a>b c>d 10.0.0.22>192.168.1.9");
    ASSERT_EQ(service({"firewall", "stop"}).status, 0);
    auto addrs = grep(lines(shell("ip -4 -o addr show dev eth1").out), "inet ");
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_NE(addrs[0].find("10.0.0.2/24"), std::string::npos);
    EXPECT_NE(shell("ip link show eth1").out.find(",UP"), std::string::npos);  // the port itself stays up
}

TEST_F(FirewallStop, FastPathModesSayWhatHappened) {
    // No accelerator exists here: every mode that asks for one says it
    // could not start; "0" and unknown values stop everything silently.
    struct Case {
        const char *mode;
        const char *tag;  // "" for no line
    };
    const Case cases[] = {{"0", ""}, {"x", ""}, {"7", ""}, {"1", "sfe: "}, {"2", "ctf: "},
                          {"3", "ecm-nss: "}, {"4", "ecm-nss: "}, {"5", "ecm-nss: "}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("sfe ") + c.mode);
        nvram_set("sfe", c.mode);
        // Cleared for each mode, so the count below sees only this start's lines.
        clear_log();
        ASSERT_EQ(service({"sfe", "start"}).status, 0);
        auto log = log_lines();
        if (!*c.tag) {
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_EQ(log.size(), 1u);
        // rfind from position 0 is a prefix test: mode "2" needs a line that begins with "ctf: ".
        EXPECT_EQ(log[0].rfind(c.tag, 0), 0u) << log[0];
        EXPECT_EQ(log[0].find("successfully"), std::string::npos) << log[0];
    }
    clear_log();
    // The key still holds "5" here, whose start logs under "ecm-nss: ", but the stop reports the
    // sfe line and nothing else.
    ASSERT_EQ(service({"sfe", "stop"}).status, 0);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"sfe: shortcut forwarding engine successfully stopped"}));
}

TEST_F(FirewallStop, ConntrackTimeoutsAreWritten) {
    set_keys({{"ip_conntrack_tcp_timeouts", "3600"}, {"ip_conntrack_udp_timeouts", "60"}});
    ASSERT_EQ(service({"conntrack", "start"}).status, 0);
    EXPECT_EQ(slurp("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established"), "3600\n");
    EXPECT_EQ(slurp("/proc/sys/net/netfilter/nf_conntrack_udp_timeout"), "60\n");
    // A value that is no number leaves the kernel's as it is, with a log line.
    set_keys({{"ip_conntrack_tcp_timeouts", "abc"}, {"ip_conntrack_udp_timeouts", "60 1"}});
    clear_log();
    ASSERT_EQ(service({"conntrack", "start"}).status, 0);
    EXPECT_EQ(slurp("/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established"), "3600\n");
    EXPECT_EQ(grep(log_lines(), "conntrack: ip_conntrack_").size(), 2u);
    EXPECT_EQ(service({"conntrack", "stop"}).status, 0);
}

TEST_F(FirewallStop, PacketQueueDaemonStartsAndStops) {
    // A stand-in that puts itself in the background like the daemon.
    std::filesystem::create_directories("/usr/local/lib/standin");
    // The copied sleep runs under the name iptqueue, which is what pidof looks for.
    std::filesystem::copy_file("/bin/sleep", "/usr/local/lib/standin/iptqueue");
    // The script returns at once and leaves the process behind. Its redirections keep it from
    // holding open any output pipe of the caller.
    put("/usr/local/sbin/iptqueue", "#!/bin/sh\n/usr/local/lib/standin/iptqueue 100 </dev/null >/dev/null 2>&1 &\n", 0755);
    ASSERT_EQ(service({"iptqueue", "start"}).status, 0);
    EXPECT_EQ(pidof("iptqueue"), -1);  // off unless enabled
    nvram_set("iptqueue_enable", "1");
    ASSERT_EQ(service({"iptqueue", "start"}).status, 0);
    bool running = false;
    // The process appears some time after the start returns, so it is polled for up to 100 x 20
    // ms, about 2 seconds.
    for (int i = 0; i < 100 && !running; ++i) {
        running = pidof("iptqueue") > 0;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(running);
    clear_log();
    ASSERT_EQ(service({"iptqueue", "stop"}).status, 0);
    // Checked without polling: the process must be gone by the time the stop returns.
    EXPECT_EQ(pidof("iptqueue"), -1);
    EXPECT_TRUE(contains(log_lines(), "iptqueue: daemon successfully stopped"));
}

}  // namespace
