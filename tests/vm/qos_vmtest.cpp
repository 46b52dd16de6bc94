// Traffic shaping measured on real traffic: a LAN client (namespace lan, and
// lan2 for a second one), the router (the guest) and an ISP (namespace isp)
// running an iperf3 server. Rates are what iperf3 -J reports the receiver
// got; the tree is read back with tc -j.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/nvram.h"
#include "vm/vmtest.h"

using testing_support::Result;
using testing_support::run;
using testing_support::service;
using testing_support::shell;
using namespace vmtest;

namespace {

// The same numbers are stored as text in wshaper_uplink and wshaper_downlink by SetUp, and the two
// places must change together.
constexpr double UPLINK = 2000, DOWNLINK = 8000;  // kbit/s

// Traffic runs from a client namespace over br0 to the router, out of eth1 and to the iperf3
// servers in isp. SetUp only lays the wires and fills the store; a test starts the firewall, which
// brings QoS up with it, or restarts qos alone after changing a setting. The checks then compare
// both the tc tree and the measured rates.
class VmQos : public VmCase {
protected:
    // -1 marks a server that was not started. TearDown must not pass it on, as kill with -1
    // signals every process it can reach.
    pid_t server = -1, server2 = -1;

    void SetUp() override {
        VmCase::SetUp();
        if (IsSkipped()) return;
        Result r = shell(
            "set -e\n"
            "ip netns add isp; ip netns add lan; ip netns add lan2\n"
            "ip link add eth1 type veth peer name ispv netns isp\n"
            "ip addr add 10.0.0.2/24 dev eth1; ip link set eth1 up\n"
            "ip -n isp addr add 10.0.0.1/24 dev ispv; ip -n isp link set ispv up; ip -n isp link set lo up\n"
            "ip link add br0 type bridge; ip addr add 192.168.1.1/24 dev br0; ip link set br0 up\n"
            "for n in 1 2; do ns=lan; [ $n = 2 ] && ns=lan2\n"
            "  ip link add lp$n type veth peer name lh netns $ns; ip link set lp$n master br0 up\n"
            "  ip -n $ns addr add 192.168.1.$((4 + n))/24 dev lh; ip -n $ns link set lh up; ip -n $ns link set lo up\n"
            "  ip -n $ns route add default via 192.168.1.1\n"
            "done\n");
        ASSERT_EQ(r.status, 0) << r.err;
        server = testing_support::spawn({"ip", "netns", "exec", "isp", "iperf3", "-s", "-p", "5201"});
        // An iperf3 server runs one test at a time, so two clients at once need two ports. This
        // one is started last and is the one the loop below waits for, up to 50 times 100 ms.
        server2 = testing_support::spawn({"ip", "netns", "exec", "isp", "iperf3", "-s", "-p", "5202"});
        store({{"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"wan_ipaddr", "10.0.0.2"},
               {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "10.0.0.1"}, {"wk_mode", "gateway"},
               {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
               {"filter", "on"}, {"sfe", "0"}, {"log_enable", "0"}, {"block_loopback", "0"}, {"ipv6_enable", "0"},
               {"wshaper_dev", "WAN"}, {"wshaper_uplink", "2000"}, {"wshaper_downlink", "8000"}, {"qos_type", "0"},
               {"svqos_aqd", "sfq"}, {"wshaper_enable", "1"}});
        // The server answers once it listens.
        for (int k = 0; k < 50 && run({"ip", "netns", "exec", "isp", "ss", "-ltn", "sport", "=", ":5202"}).out.find("5202") ==
                                      std::string::npos;
             ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    void TearDown() override {
        // Outside the guest nothing was set up, and flushing iptables would hit the host.
        if (!in_vm()) return;
        for (pid_t p : {server, server2})
            if (p > 0) {
                // ip netns exec replaces itself with iperf3, so the pid is the server's own.
                // waitpid then reaps it.
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        service({"qos", "stop"});
        // A chain can be deleted only when it is empty and no rule points to it, so each table is
        // flushed before -X. Deleting a namespace destroys its veth ends and with them their
        // peers, eth1 and the bridge ports.
        shell("for t in mangle nat filter; do iptables -t $t -F; iptables -t $t -X; done\n"
              "ip netns del isp; ip netns del lan; ip netns del lan2\n");
        VmCase::TearDown();
    }

    // kbit/s the receiver got in an iperf3 run from namespace ns: upload, or
    // download with reverse.
    static double iperf(const std::string &ns, bool reverse, int port = 5201, int seconds = 3) {
        // -O 1 leaves the first second out of the result, so TCP's start and the first burst do
        // not distort a short run.
        std::vector<std::string> argv{"ip", "netns", "exec", ns, "iperf3", "-J", "-c", "10.0.0.1", "-p",
                                      std::to_string(port), "-t", std::to_string(seconds), "-O", "1"};
        // With -R the server sends and the client receives, which turns the same connection into a
        // download.
        if (reverse) argv.push_back("-R");
        Result r = run(argv);
        json::Value v = json::parse(r.out);
        // The receiver's figure is used because the sender's would also count data still waiting
        // in the shaper's queue.
        double bps = v["end"]["sum_received"]["bits_per_second"].num;
        EXPECT_GT(bps, 0) << r.out.substr(0, 400) << r.err;
        return bps / 1000;
    }

    // tc of this release prints classes and some qdiscs only as text.
    static std::vector<std::vector<std::string>> tc_words(const std::string &what, const std::string &dev) {
        std::vector<std::vector<std::string>> out;
        for (const auto &l : testing_support::lines(run({"tc", what, "show", "dev", dev}).out)) {
            std::vector<std::string> w;
            // Splits at blanks and drops empty words, so an indent or a double blank does not
            // shift the positions the callers rely on: "class  htb 1:10" gives class, htb, 1:10.
            for (std::size_t at = 0; at < l.size();) {
                std::size_t sp = l.find(' ', at);
                if (sp == std::string::npos) sp = l.size();
                if (sp > at) w.push_back(l.substr(at, sp - at));
                at = sp + 1;
            }
            if (!w.empty()) out.push_back(w);
        }
        return out;
    }

    static std::set<std::string> classes(const std::string &dev) {
        std::set<std::string> out;
        // A line reads "class htb 1:10 parent ...", so the third word is the class id.
        for (const auto &w : tc_words("class", dev))
            if (w.size() > 2 && w[0] == "class") out.insert(w[2]);
        return out;
    }

    static bool is_root(const std::vector<std::string> &w) {
        for (const auto &x : w)
            if (x == "root") return true;
        return false;
    }

    // "qdisc htb 1: root ..." gives "htb 1:". A device that is missing or has no root qdisc listed
    // gives the empty string.
    static std::string root_kind(const std::string &dev) {
        for (const auto &w : tc_words("qdisc", dev))
            if (w.size() > 2 && w[0] == "qdisc" && is_root(w)) return w[1] + " " + w[2];
        return "";
    }

    static int leaves_of(const std::string &dev, const std::string &kind) {
        int n = 0;
        // The root is left out because a device's default root qdisc may be of the same kind as
        // the leaves and would be counted with them.
        for (const auto &w : tc_words("qdisc", dev))
            if (w.size() > 2 && w[0] == "qdisc" && w[1] == kind && !is_root(w)) ++n;
        return n;
    }

    // Everything QoS made, as one comparable text.
    static std::string tc_state() {
        // tc is called without -s, so no packet counters enter the text and two identical trees
        // compare equal even after traffic.
        std::string s;
        for (const char *dev : {"eth1", "imq0", "imq1", "br0"})
            for (const char *what : {"qdisc", "class", "filter"})
                s += dev + std::string(" ") + what + ": " + run({"tc", what, "show", "dev", dev}).out + "\n";
        // The ingress filters hang on a hook of their own and are not in the plain filter listing
        // above.
        s += run({"tc", "filter", "show", "dev", "eth1", "ingress"}).out;
        return s;
    }
};

// Six ids, but the filters point to five of them, which carry the leaf qdiscs; 1:1 is the class
// that none points to.
const std::set<std::string> FIVE = {"1:1", "1:10", "1:20", "1:30", "1:40", "1:100"};

// Extra classes are allowed, so the same check holds when clients have classes of their own.
bool has_all(const std::set<std::string> &have, const std::set<std::string> &want) {
    for (const auto &w : want)
        if (!have.count(w)) return false;
    return true;
}

}  // namespace

TEST_F(VmQos, HtbShapesUploadAndDownloadAndStopRemovesItAll) {
    // The same path without QoS first.
    store({{"wshaper_enable", "0"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    // Measured before shaping, this is the proof that a low rate later comes from the shaper and
    // not from a slow guest.
    double free_up = iperf("lan", false);
    EXPECT_EQ(root_kind("eth1").rfind("htb", 0), std::string::npos);

    store({{"wshaper_enable", "1"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(nvram_safe_get("qos_done"), std::string("1"));
    EXPECT_EQ(root_kind("eth1"), "htb 1:");
    EXPECT_EQ(root_kind("imq0"), "htb 1:");
    EXPECT_TRUE(has_all(classes("eth1"), FIVE));
    EXPECT_TRUE(has_all(classes("imq0"), FIVE));
    EXPECT_EQ(leaves_of("eth1", "sfq"), 5);
    EXPECT_TRUE(ip_link("imq1").is_null());
    json::Value imq0 = ip_link("imq0");
    EXPECT_EQ(imq0["mtu"].integer(), 1500);
    EXPECT_EQ(imq0["txqlen"].integer(), 30);
    // The device is called imq0 but is an ifb.
    EXPECT_EQ(imq0["linkinfo"]["info_kind"].str(), "ifb");
    // The class filters: the preference and the class of each.
    std::set<std::string> filters;
    // In "filter parent 1: protocol ip pref 15 ..." word 6 is the preference, and the word after
    // flowid is the class. Joined they give "15>1:100", which ties each preference to its class in
    // one comparison.
    for (const auto &w : tc_words("filter", "eth1"))
        for (std::size_t k = 0; k + 1 < w.size(); ++k)
            if ((w[k] == "flowid" || w[k] == "*flowid") && w.size() > 6) filters.insert(w[6] + ">" + w[k + 1]);
    for (const char *f : {"15>1:100", "13>1:10", "11>1:20", "9>1:30", "3>1:40", "1>1:100"})
        EXPECT_TRUE(filters.count(f)) << f << "\n" << run({"tc", "filter", "show", "dev", "eth1"}).out;
    std::string mangle = run({"iptables", "-t", "mangle", "-S"}).out;
    EXPECT_NE(mangle.find("-A PREROUTING -j FILTER_IN"), std::string::npos) << mangle;
    EXPECT_NE(mangle.find("-A FILTER_IN -j CONNMARK --restore-mark"), std::string::npos) << mangle;

    double up = iperf("lan", false), down = iperf("lan", true);
    // The bounds allow 10% above and 30% below the limit: 1400 to 2200 kbit/s up, 5600 to 8800
    // down.
    EXPECT_LE(up, UPLINK * 1.10);
    EXPECT_GE(up, UPLINK * 0.70);
    EXPECT_LE(down, DOWNLINK * 1.10);
    EXPECT_GE(down, DOWNLINK * 0.70);
    EXPECT_GT(free_up, UPLINK * 3) << "the unshaped path is not much faster than the shaped one";

    // A second start leaves the same state as one.
    std::string once = tc_state();
    ASSERT_EQ(service({"qos", "start"}).status, 0);
    // A start on top of a running setup must replace it; filters or classes added twice would show
    // up in the text.
    EXPECT_EQ(tc_state(), once);

    ASSERT_EQ(service({"qos", "stop"}).status, 0);
    EXPECT_EQ(nvram_safe_get("qos_done"), std::string("0"));
    EXPECT_EQ(root_kind("eth1").rfind("htb", 0), std::string::npos);
    EXPECT_TRUE(ip_link("imq0").is_null());
    EXPECT_EQ(run({"tc", "filter", "show", "dev", "eth1", "ingress"}).out, "");
    // The switch exists only while the bridge netfilter module is loaded.
    if (testing_support::exists("/proc/sys/net/bridge/bridge-nf-call-iptables")) {
        EXPECT_EQ(sys("/proc/sys/net/bridge/bridge-nf-call-iptables"), "0");
    }

    ASSERT_EQ(service({"qos", "start"}).status, 0);
    // Starting after a full stop must give the same tree as the first start through the firewall.
    EXPECT_EQ(tc_state(), once);

    // The firewall's stop takes QoS down with it.
    ASSERT_EQ(service({"firewall", "stop"}).status, 0);
    EXPECT_EQ(nvram_safe_get("qos_done"), std::string("0"));
    EXPECT_EQ(root_kind("imq0"), "");
    EXPECT_EQ(root_kind("eth1").rfind("htb", 0), std::string::npos);
    EXPECT_TRUE(ip_link("imq0").is_null());
}

TEST_F(VmQos, HfscWithFqCodelShapesTheSameWay) {
    // Only the scheduler and the leaf qdisc differ from SetUp; rates, class ids and tolerances
    // stay the same.
    store({{"qos_type", "1"}, {"svqos_aqd", "fq_codel"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(root_kind("eth1"), "hfsc 1:");
    EXPECT_TRUE(has_all(classes("eth1"), FIVE));
    EXPECT_EQ(leaves_of("imq0", "fq_codel"), 5);
    double up = iperf("lan", false), down = iperf("lan", true);
    EXPECT_LE(up, UPLINK * 1.10);
    EXPECT_GE(up, UPLINK * 0.70);
    EXPECT_LE(down, DOWNLINK * 1.10);
    EXPECT_GE(down, DOWNLINK * 0.70);
}

TEST_F(VmQos, ClientWithItsOwnClassGetsItsShareWhileAnotherSaturates) {
    // Client 192.168.1.5 may use 1000 kbit/s up, 4000 down; the other is
    // unclassified and saturates the line at the same time.
    store({{"svqos_ips", "192.168.1.5 1000 4000 0 0 |"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    // The client's own classes come in addition to the common ones and exist on both devices, one
    // for each direction.
    EXPECT_TRUE(has_all(classes("eth1"), {"1:210", "1:211", "1:213"}));
    EXPECT_TRUE(has_all(classes("imq0"), {"1:210", "1:211", "1:213"}));
    double a = 0, b = 0;
    // The second client needs port 5202, since 5201 is busy with the first. b is read only after
    // the join, so the two threads do not touch it at once.
    std::thread other([&b] { b = iperf("lan2", false, 5202, 4); });
    a = iperf("lan", false, 5201, 4);
    other.join();
    EXPECT_GE(a, 1000 * 0.75) << "the client's own class did not get its share; the other got " << b;
    EXPECT_LE(a, 1000 * 1.10);
    // A client's class borrows from the same line: both together must stay within 2200 kbit/s.
    EXPECT_LE(a + b, UPLINK * 1.10);
    EXPECT_GE(b, 300) << "the unclassified client got nothing";
}

TEST_F(VmQos, PrioritisedPacketsKeepALowLatencyUnderABulkUpload) {
    // A plain FIFO leaf makes the queue long: what is not prioritised waits
    // behind the bulk transfer.
    auto rtt_under_load = [this] {
        pid_t bulk = testing_support::spawn(
            {"ip", "netns", "exec", "lan", "iperf3", "-c", "10.0.0.1", "-p", "5201", "-t", "6"});
        // After 2.5 seconds the queue has filled. Six pings 0.3 s apart go out over about 1.5 s,
        // so the last leaves near second 4, well within the 6-second upload.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        Result p = run({"ip", "netns", "exec", "lan", "busybox", "ping", "-c", "6", "-i", "0.3", "-W", "8", "10.0.0.1"});
        // Waiting for the upload to end frees port 5201 for the next measurement.
        waitpid(bulk, nullptr, 0);
        // "round-trip min/avg/max = a/b/c ms"
        auto at = p.out.find(" = ");
        EXPECT_NE(at, std::string::npos) << p.out << p.err;
        // A huge value makes a failed ping miss the 60 ms limit below instead of passing as a fast
        // one.
        if (at == std::string::npos) return 1e9;
        auto slash = p.out.find('/', at);
        // The first slash after " = " ends the minimum, and stod stops at the next one: " =
        // 1.2/3.4/5.6 ms" gives the average, 3.4.
        return std::stod(p.out.substr(slash + 1));
    };
    store({{"svqos_aqd", "none"}, {"svqos_pkts", ""}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    double plain = rtt_under_load();
    store({{"svqos_pkts", "ICMP"}});
    ASSERT_EQ(service({"qos", "start"}).status, 0);
    // iptables prints the class with padded digits: 0001:0100 is 1:100 in tc.
    EXPECT_NE(run({"iptables", "-t", "mangle", "-S", "FILTER_OUT"}).out.find("-p icmp -j CLASSIFY --set-class 0001:0100"),
              std::string::npos);
    double prioritised = rtt_under_load();
    EXPECT_LT(prioritised, 60) << "unprioritised: " << plain;
    // The absolute limit alone could be met by an empty queue, so the unprioritised time must also
    // be more than three times as long.
    EXPECT_GT(plain, prioritised * 3) << "the bulk transfer did not fill the queue";
}
