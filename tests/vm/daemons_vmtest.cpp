// Daemons that need the full kernel: the PPPoE and PPTP servers with real
// clients (Debian's pppd, its PPPoE plugin and pptp, in namespaces of their
// own) and the IGMP proxy with multicast routing.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vm/vmtest.h"

using testing_support::Result;
using testing_support::run;
using testing_support::service;
using testing_support::slurp;
using namespace vmtest;

namespace {

// Waits for a condition by trying it about every 100 ms. The condition is tried before the clock
// is looked at, so it runs at least once, and a slow one can overrun the limit. The steady clock
// keeps the limit right if the system time is changed meanwhile.
bool poll(const std::function<bool()> &pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Cleans up after the PPP tests, also when an assertion has ended one early. Results are ignored,
// because a test may have stopped before creating the namespace or starting a server.
class VmDaemons : public VmCase {
protected:
    void TearDown() override {
        // Outside the VM these commands would act on the machine running the tests. The base
        // class's TearDown runs in both cases.
        if (in_vm()) {
            run({"ip", "netns", "pids", "client"});
            // Deleting a namespace removes its name, but a process inside keeps it alive. With the
            // processes gone the kernel can destroy it along with cl0, and srv0 goes with its
            // peer, so the next test can reuse the names.
            run({"sh", "-c", "for p in $(ip netns pids client); do kill $p; done"});
            run({"ip", "netns", "del", "client"});
            service({"pppoeserver", "stop"});
            service({"pptpd", "stop"});
        }
        VmCase::TearDown();
    }
};

}  // namespace

// Follows a session from start to end: the client dials in over a veth pair, gets the first pool
// address, is listed as connected, and is moved to the peer file after it hangs up.
TEST_F(VmDaemons, AClientGetsAPppoeSessionAndItIsAccounted) {
    must({"modprobe", "-a", "ppp_generic", "ppp_async", "pppoe"});
    must({"ip", "netns", "add", "client"});
    must({"ip", "link", "add", "srv0", "type", "veth", "peer", "name", "cl0"});
    // The move comes first because changing namespace takes a link down. Neither end is given an
    // IP address here, as PPPoE discovery works on bare Ethernet frames.
    must({"ip", "link", "set", "cl0", "netns", "client"});
    must({"ip", "link", "set", "srv0", "up"});
    must({"ip", "netns", "exec", "client", "ip", "link", "set", "cl0", "up"});
    store({{"pppoeserver_enabled", "1"}, {"pppoeradius_enabled", "0"}, {"pppoeserver_interface", "srv0"},
           {"srv0_ipaddr", "10.7.0.1"}, {"pppoeserver_pool", "10.7.0.10"}, {"pppoeserver_clcount", "5"},
           {"pppoeserver_sessionlimit", "1"}, {"pppoeserver_mtu", "1492"}, {"pppoeserver_mru", "1492"},
           {"pppoeserver_lcpechoint", "10"}, {"pppoeserver_lcpechofail", "5"}, {"pppoeserver_idle", "0"},
           {"pppoeserver_chaps", "alice:pw1:0.0.0.0:on"}, {"filter", "on"}, {"wan_proto", "dhcp"}});
    Result r = service({"pppoeserver", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(poll([] { return run({"pidof", "pppoe-server"}).status == 0; }, 5)) << slurp("/var/log/service.log");

    // With nodetach pppd stays in the foreground, and ip replaces itself with the command it runs,
    // so this pid is pppd's own and can be signalled later.
    pid_t client = testing_support::spawn({"ip", "netns", "exec", "client", "pppd", "plugin", "pppoe.so", "nic-cl0",
                                           "user", "alice", "password", "pw1", "noauth", "nodetach", "noipdefault",
                                           "nodefaultroute", "logfile", "/tmp/client-pppd.log"});
    ASSERT_GT(client, 0);
    bool up = poll([] {
        return run({"ip", "netns", "exec", "client", "ip", "-4", "addr", "show", "dev", "ppp0"}).out.find("10.7.0.10") !=
               std::string::npos;
    }, 30);
    EXPECT_TRUE(up) << slurp("/tmp/client-pppd.log");
    // The tabs and the newline tie address and user to the end of one line, so a match elsewhere
    // in the file does not count.
    EXPECT_TRUE(poll([] { return slurp("/tmp/pppoe_connected").find("\t10.7.0.10\talice\n") != std::string::npos; }, 10))
        << slurp("/tmp/pppoe_connected");
    // A wrong password would not have been let in: the secrets are the stored ones.
    EXPECT_NE(slurp("/etc/ppp/chap-secrets").find("alice * pw1 *"), std::string::npos);

    // SIGTERM lets pppd close the session properly, so the server sees a disconnect. The wait is
    // for the peer record. The connected list is then checked once without waiting, so its entry
    // has to be gone by the time that record appears.
    kill(client, SIGTERM);
    EXPECT_TRUE(poll([] { return slurp("/tmp/pppoe_peer.db").find("\t\talice\n") != std::string::npos; }, 15))
        << slurp("/var/log/service.log");
    EXPECT_EQ(slurp("/tmp/pppoe_connected").find("alice"), std::string::npos);
}

TEST_F(VmDaemons, APptpClientReachesTheRoutersPptpServer) {
    must({"modprobe", "-a", "ppp_generic", "ppp_async", "ppp_mppe", "gre"});
    must({"ip", "netns", "add", "client"});
    must({"ip", "link", "add", "srv0", "type", "veth", "peer", "name", "cl0"});
    must({"ip", "link", "set", "cl0", "netns", "client"});
    // PPTP runs over IP, so both ends need addresses before the client can reach the server.
    must({"ip", "addr", "add", "10.9.0.1/24", "dev", "srv0"});
    must({"ip", "link", "set", "srv0", "up"});
    must({"ip", "link", "set", "lo", "up"});
    must({"ip", "netns", "exec", "client", "ip", "addr", "add", "10.9.0.2/24", "dev", "cl0"});
    must({"ip", "netns", "exec", "client", "ip", "link", "set", "cl0", "up"});
    store({{"pptpd_enable", "1"}, {"pptpd_forcemppe", "1"}, {"pptpd_mtu", "1400"}, {"pptpd_mru", "1400"},
           {"pptpd_lip", "10.8.0.1"}, {"pptpd_rip", "10.8.0.10-12"}, {"pptpd_conn", "3"},
           {"pptpd_auth", "alice * s3cret *"}, {"lan_ipaddr", "10.9.0.1"}, {"lan_netmask", "255.255.255.0"},
           {"dnsmasq_enable", "1"}});
    Result r = service({"pptpd", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(poll([] { return run({"pidof", "pptpd"}).status == 0; }, 5)) << slurp("/var/log/service.log");

    // Here pppd runs pptp as its line through pty, and --nolaunchpppd keeps pptp from starting a
    // pppd of its own. Because of require-mppe-128 the link does not come up unless encryption is
    // agreed.
    pid_t client = testing_support::spawn({"ip", "netns", "exec", "client", "pppd", "pty",
                                           "pptp 10.9.0.1 --nolaunchpppd", "name", "alice", "password", "s3cret",
                                           "remotename", "pptpd", "require-mppe-128", "noauth", "nodetach",
                                           "noipdefault", "nodefaultroute", "logfile", "/tmp/pptp-client.log"});
    ASSERT_GT(client, 0);
    bool up = poll([] {
        return run({"ip", "netns", "exec", "client", "ip", "-4", "addr", "show", "dev", "ppp0"}).out.find("10.8.0.1") !=
               std::string::npos;
    }, 30);
    EXPECT_TRUE(up) << slurp("/tmp/pptp-client.log");
    EXPECT_TRUE(poll([] { return slurp("/tmp/pptp_connected").find("alice") != std::string::npos; }, 10))
        << slurp("/tmp/pptp_connected");
    kill(client, SIGTERM);
    EXPECT_TRUE(poll([] { return slurp("/tmp/pptp_peer.db").find("alice ") != std::string::npos; }, 15));
}

// The IGMP proxy (Debian's igmpproxy standing in for the firmware's): with a
// group joined behind the LAN interface, traffic from the upstream side makes
// it install the multicast route.
TEST_F(VmDaemons, TheIgmpProxyInstallsTheRouteOfAJoinedGroup) {
    // Sender and receiver sit in separate namespaces, so a packet from s0 to r0 has to cross up0
    // and dn0. The fixture does not know these two names, so the test deletes them itself at the
    // end.
    for (auto ns : {"src", "rcv"}) must({"ip", "netns", "add", ns});
    must({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "s0"});
    must({"ip", "link", "add", "dn0", "type", "veth", "peer", "name", "r0"});
    must({"ip", "link", "set", "s0", "netns", "src"});
    must({"ip", "link", "set", "r0", "netns", "rcv"});
    must({"ip", "addr", "add", "10.6.0.1/24", "dev", "up0"});
    must({"ip", "addr", "add", "10.6.1.1/24", "dev", "dn0"});
    for (auto dev : {"up0", "dn0"}) must({"ip", "link", "set", dev, "up"});
    must({"ip", "-n", "src", "addr", "add", "10.6.0.2/24", "dev", "s0"});
    must({"ip", "-n", "src", "link", "set", "s0", "up"});
    must({"ip", "-n", "src", "route", "add", "224.0.0.0/4", "dev", "s0"});
    must({"ip", "-n", "rcv", "addr", "add", "10.6.1.2/24", "dev", "r0"});
    must({"ip", "-n", "rcv", "link", "set", "r0", "up"});
    store({{"wan_proto", "static"}, {"wan_ifname", "up0"}, {"lan_ifname", "dn0"}, {"block_multicast", "0"}});
    Result r = service({"igmprt", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(poll([] { return run({"pidof", "igmprt"}).status == 0; }, 5)) << slurp("/var/log/service.log");

    // The group membership lasts as long as the socket is open. The sleep of 60 seconds outlasts
    // the 20 seconds of polling below.
    pid_t member = testing_support::spawn(
        {"ip", "netns", "exec", "rcv", "python3", "-c",
         "import socket,struct,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('',5000))\n"
         "s.setsockopt(socket.IPPROTO_IP,socket.IP_ADD_MEMBERSHIP,struct.pack('4s4s',socket.inet_aton('239.1.1.1'),"
         "socket.inet_aton('10.6.1.2')))\ntime.sleep(60)\n"});
    // Each try sends a new packet, since the kernel asks for a multicast route when traffic
    // arrives and an early packet may precede the join. The TTL is raised to 8 because the
    // multicast default of 1 does not survive forwarding.
    bool routed = poll([] {
        run({"ip", "netns", "exec", "src", "python3", "-c",
             "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
             "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_TTL,8)\ns.sendto(b'x',('239.1.1.1',5000))\n"});
        std::string m = run({"ip", "mroute", "show"}).out;
        // A route entry can exist without an outgoing interface, so dn0 has to be listed as well
        // as the source and group.
        return m.find("(10.6.0.2,239.1.1.1)") != std::string::npos && m.find("dn0") != std::string::npos;
    }, 20);
    EXPECT_TRUE(routed) << run({"ip", "mroute", "show"}).out << slurp("/tmp/igmpproxy.conf");
    kill(member, SIGTERM);
    service({"igmprt", "stop"});
    // Checked once, straight after the stop, so the service command must not return before the
    // daemon is gone.
    EXPECT_NE(run({"pidof", "igmprt"}).status, 0);
    for (auto ns : {"src", "rcv"}) run({"ip", "netns", "del", ns});
}
