// The PPP WANs against real peers: an ISP network namespace inside the VM
// runs Debian's pppoe-server, xl2tpd (as LNS) or pptpd, the router runs
// `service wan_boot start`, and pppd's own up and down events come back
// through /tmp/ppp/ip-up -> /sbin/rc. Read back: the store, ip -j, the files.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vm/vmtest.h"

using testing_support::put;
using testing_support::Result;
using testing_support::run;
using testing_support::service;
using testing_support::shell;
using testing_support::slurp;
using namespace vmtest;

namespace {

constexpr const char *PASSWORD = "s3cret pass";  // a blank in it: quoted in the files
constexpr const char *ISP_DIR = "/etc/netns/isp";
constexpr const char *SYSLOG = "/tmp/syslog.txt";

// The value is cut at the first newline so it compares equal to a plain string. Output without a
// newline comes back whole, since substr takes npos as "to the end". The exit status is not looked
// at.
std::string key(const char *k) {
    std::string v = run({"nvram", "get", k}).out;
    return v.substr(0, v.find('\n'));
}

// Polls every 200 ms on the steady clock, so a clock change in the guest cannot shorten or stretch
// the wait. The check after the loop counts a condition that came true during the last sleep, and
// makes a wait of 0 seconds still test once. The time ok() itself takes is not bounded.
bool wait_for(const std::function<bool()> &ok, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return ok();
}

// pidof succeeds when at least one process has the name. A network namespace does not hide
// processes, so a pppd on the ISP's side counts here as well as the router's.
bool has_pid(const char *name) { return run({"pidof", name}).status == 0; }

std::string routes_default() { return run({"ip", "route", "show", "default"}).out; }

// lstat does not follow links, so a symlink reports its own mode. A path that is missing gives -1
// cast to mode_t, which equals none of the modes the tests expect.
mode_t mode(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

// Every argument vector of every process.
std::string all_cmdlines() {
    std::string out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        // In /proc only the numeric names are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string c = slurp(std::string("/proc/") + e->d_name + "/cmdline");
        // The kernel separates arguments with NUL bytes. As blanks they let a search match across
        // two arguments, and the text prints whole in a failure message.
        for (char &ch : c)
            if (ch == '\0') ch = ' ';
        out += c + "\n";
    }
    closedir(d);
    return out;
}

// The ISP's own /etc/ppp (ip netns exec binds /etc/netns/isp/ppp over it).
void isp_ppp_files(const std::string &secret) {
    put(std::string(ISP_DIR) + "/ppp/options", "lock\n");
    // The fields are client, server, secret and allowed addresses. The quotes keep a secret with a
    // blank in it one field; the stars accept any server name and any address.
    put(std::string(ISP_DIR) + "/ppp/chap-secrets", "\"alice\" * \"" + secret + "\" *\n", 0600);
    put(std::string(ISP_DIR) + "/ppp/pap-secrets", "\"alice\" * \"" + secret + "\" *\n", 0600);
    // The two ms-dns addresses are what the tests later look for in wan_get_dns. An echo each
    // second with three failures allowed makes the server give up on a silent peer after about 3
    // seconds.
    put(std::string(ISP_DIR) + "/ppp/pppoe-server-options",
        "require-chap\nms-dns 192.0.2.53\nms-dns 192.0.2.54\nlcp-echo-interval 1\nlcp-echo-failure 3\n");
}

// The router's WAN port ixp1 is one end of a veth pair, and the other end, isp0, sits in the
// namespace isp. SetUp builds only the wires, the log and the common settings. Each test then
// starts its own ISP daemon, stores wan_proto and what goes with it, calls start_wan and waits for
// wan_up before it reads anything back.
class VmPpp : public VmCase {
protected:
    void SetUp() override {
        VmCase::SetUp();
        // A skip inside the base SetUp returns only from that function, so it has to be asked for
        // here before anything touches the machine.
        if (IsSkipped()) return;
        must({"modprobe", "-a", "ppp_generic", "pppoe", "ppp_async", "ppp_synctty", "ppp_mppe"});
        must({"ip", "netns", "add", "isp"});
        must({"ip", "link", "add", "ixp1", "type", "veth", "peer", "name", "isp0"});
        // Moving an interface into another namespace takes it down, so isp0 is brought up only
        // after the move. ixp1 is not brought up here: that is left to the WAN start.
        must({"ip", "link", "set", "isp0", "netns", "isp"});
        must({"ip", "-n", "isp", "link", "set", "isp0", "up"});
        must({"ip", "-n", "isp", "link", "set", "lo", "up"});
        // The system log, for pppd's own lines.
        run({"busybox", "syslogd", "-O", SYSLOG});
        // The firmware's /etc/ppp is /tmp/ppp: Debian's pppd reads its secrets there.
        run({"mkdir", "-p", "/etc/ppp"});
        for (const char *f : {"chap-secrets", "pap-secrets"}) {
            // symlink fails on a name that exists, so the old file goes first. The links may
            // dangle until the router writes its secrets under /tmp/ppp.
            unlink((std::string("/etc/ppp/") + f).c_str());
            symlink((std::string("/tmp/ppp/") + f).c_str(), (std::string("/etc/ppp/") + f).c_str());
        }
        store({{"wan_ifname", "ixp1"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
               {"lan_netmask", "255.255.255.0"}, {"et0macaddr", "02:00:00:00:00:10"}, {"ipv6_enable", "0"},
               {"ppp_username", "alice"}, {"ppp_passwd", PASSWORD}, {"ppp_redialperiod", "30"}});
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp. Without this check the pkill and rm below
        // would hit the host.
        if (in_vm()) {
            run({"service", "wan", "stop"});
            // With -x the whole process name must match, so "pptp" does not also end pptpd, which
            // has its own entry.
            for (const char *p : {"pppoe-server", "xl2tpd", "lns-xl2tpd", "pptpd", "pppd", "pptp"}) run({"pkill", "-x", p});
            // pppd gets up to 5 seconds to finish before its namespace, its files and the log are
            // removed under it.
            wait_for([] { return !has_pid("pppd"); }, 5);
            run({"pkill", "-x", "syslogd"});
            run({"ip", "netns", "del", "isp"});
            run({"rm", "-rf", ISP_DIR, "/tmp/ppp", SYSLOG, "/tmp/lns", "/tmp/pptpd"});
        }
        VmCase::TearDown();
    }

    void start_pppoe_server(const std::string &secret) {
        isp_ppp_files(secret);
        must({"ip", "netns", "exec", "isp", "pppoe-server", "-I", "isp0", "-L", "198.51.100.1", "-R", "198.51.100.10",
              "-N", "10", "-O", "/etc/ppp/pppoe-server-options"});
    }

    // An ASSERT needs a function returning void and leaves only this helper: after a failed start
    // the test itself goes on to its wait.
    void start_wan() {
        Result r = service({"wan_boot", "start"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Both signs are needed: the flag in the store and the marker file. A test may write wanup
    // itself, as the redial case does.
    bool wan_up() { return key("wanup") == "1" && testing_support::exists("/tmp/ppp/link"); }

    // No secret in our log, the system log or any argument vector.
    void expect_password_nowhere() {
        std::string ours = slurp("/var/log/service.log");
        EXPECT_EQ(ours.find(PASSWORD), std::string::npos) << ours;
        std::string sys = slurp(SYSLOG);
        EXPECT_EQ(sys.find(PASSWORD), std::string::npos) << sys;
        std::string argv = all_cmdlines();
        // Only the first word is searched for, so a password that was split at its blank or quoted
        // in some other way is still found.
        EXPECT_EQ(argv.find("s3cret"), std::string::npos) << argv;
    }
};

TEST_F(VmPpp, PppoeComesUpThroughTheHooksAndComesBackAfterTheIspDropsIt) {
    start_pppoe_server(PASSWORD);
    store({{"wan_proto", "pppoe"}});
    start_wan();
    ASSERT_TRUE(wait_for([&] { return wan_up(); }, 40)) << slurp(SYSLOG) << slurp("/var/log/service.log");

    // The session's values, from pppd's environment through ip-up.
    EXPECT_EQ(key("wan_ipaddr"), "198.51.100.10");
    EXPECT_EQ(key("wan_gateway"), "198.51.100.1");
    // A PPP link is point to point, so the address stands alone with a full host mask.
    EXPECT_EQ(key("wan_netmask"), "255.255.255.255");
    // Both ms-dns lines of the server, in their order and joined by one blank.
    EXPECT_EQ(key("wan_get_dns"), "192.0.2.53 192.0.2.54");
    EXPECT_EQ(key("pppd_pppifname"), "ppp0");
    EXPECT_EQ(key("pppoe_ifname"), "ppp0");
    EXPECT_EQ(slurp("/tmp/ppp/link"), "ppp0");
    json::Value ppp0 = json::parse(run({"ip", "-j", "addr", "show", "dev", "ppp0"}).out);
    // This has to be an ASSERT, because items[0] is read below.
    ASSERT_EQ(ppp0.items.size(), 1u);
    bool local = false;
    // On a point-to-point link ip -j puts our own end in "local" and the peer's in "address".
    for (const auto &a : ppp0.items[0]["addr_info"].items) local = local || a["local"].str() == "198.51.100.10";
    EXPECT_TRUE(local) << run({"ip", "addr", "show", "dev", "ppp0"}).out;
    EXPECT_NE(routes_default().find("dev ppp0"), std::string::npos) << routes_default();
    EXPECT_EQ(run({"busybox", "ping", "-c", "1", "-W", "3", "198.51.100.1"}).status, 0);
    std::string resolv = slurp("/tmp/resolv.dnsmasq");
    EXPECT_NE(resolv.find("nameserver 192.0.2.53"), std::string::npos) << resolv;
    EXPECT_NE(resolv.find("nameserver 192.0.2.54"), std::string::npos) << resolv;

    // The files: private, the password quoted, this pppd's plugin and hooks.
    EXPECT_EQ(mode("/tmp/ppp"), 0700u);
    EXPECT_EQ(mode("/tmp/ppp/options.pppoe"), 0600u);
    std::string opts = slurp("/tmp/ppp/options.pppoe");
    EXPECT_NE(opts.find("nic-ixp1\n"), std::string::npos) << opts;
    EXPECT_NE(opts.find("password 's3cret pass'\n"), std::string::npos) << opts;
    EXPECT_NE(opts.find("plugin pppoe.so\n"), std::string::npos) << opts;
    EXPECT_NE(opts.find("ip-up-script /tmp/ppp/ip-up\n"), std::string::npos) << opts;
    // The hook is a link to rc, so when pppd runs ip-up it starts rc under that name.
    EXPECT_EQ(run({"readlink", "/tmp/ppp/ip-up"}).out, "/sbin/rc\n");
    expect_password_nowhere();

    // The ISP ends the session: pppd's persist dials again, the down and up
    // events pass through the hooks once more.
    store({{"wanup", "0"}});
    // Only the ISP's pppd (the namespace shares our process list).
    ASSERT_EQ(shell("n=0; for p in $(ip netns pids isp); do [ \"$(cat /proc/$p/comm)\" = pppd ] && kill $p && n=1; done; "
                    "[ $n = 1 ]").status, 0);
    // wanup was set to 0 before the ISP's pppd was killed, so a 1 here was written by a new
    // session and is not left over from the first. The 60 seconds leave room for the
    // ppp_redialperiod of 30 stored in SetUp.
    ASSERT_TRUE(wait_for([&] { return key("wanup") == "1"; }, 60)) << slurp(SYSLOG);
    // The default route has a wait of its own, since the flag alone does not show that the route
    // is already in place.
    EXPECT_TRUE(wait_for([&] { return routes_default().find("dev ppp0") != std::string::npos; }, 10));

    // The stop ends pppd and the link marker.
    Result r = service({"wan", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    // has_pid sees both sides, so this becomes true only once the ISP's pppd for the session has
    // ended too.
    EXPECT_TRUE(wait_for([] { return !has_pid("pppd"); }, 5));
    EXPECT_FALSE(testing_support::exists("/tmp/ppp/link"));
    EXPECT_EQ(key("wanup"), "0");
}

TEST_F(VmPpp, AWrongPasswordLeavesTheWanDownWithALogLineAndNoSecretAnywhere) {
    // Only the ISP's secret differs; the router still dials with PASSWORD, which is why the search
    // at the end looks for that one.
    start_pppoe_server("another one");
    store({{"wan_proto", "pppoe"}});
    start_wan();
    // Either spelling of the message counts. The wait must come before the checks below: until the
    // login was really refused, a WAN that is down proves nothing.
    EXPECT_TRUE(wait_for([] { return slurp(SYSLOG).find("authentication failed") != std::string::npos ||
                                      slurp(SYSLOG).find("Authentication failed") != std::string::npos; },
                         30))
        << slurp(SYSLOG);
    EXPECT_NE(key("wanup"), "1");
    EXPECT_FALSE(testing_support::exists("/tmp/ppp/link"));
    expect_password_nowhere();
}

TEST_F(VmPpp, PppoeOverAPortThatKeepsItsOwnStaticAddress) {
    start_pppoe_server(PASSWORD);
    // PPPoE runs on bare Ethernet frames and needs no address on isp0. This one exists only as a
    // neighbour for the router's port to reach beside the session.
    must({"ip", "-n", "isp", "addr", "add", "203.0.113.1/24", "dev", "isp0"});
    store({{"wan_proto", "pppoe_dual"}, {"wan_iface", "ixp1"}, {"pptp_use_dhcp", "0"},
           {"wan_ipaddr_static", "203.0.113.2"}, {"wan_netmask_static", "255.255.255.0"},
           {"pptp_wan_gateway_static", "203.0.113.1"}});
    start_wan();
    ASSERT_TRUE(wait_for([&] { return wan_up(); }, 40)) << slurp(SYSLOG) << slurp("/var/log/service.log");
    std::string port = run({"ip", "-4", "-o", "addr", "show", "dev", "ixp1"}).out;
    EXPECT_NE(port.find("203.0.113.2/24"), std::string::npos) << port;
    // In this mode wan_ipaddr holds the session's address while the port keeps 203.0.113.2. In the
    // PPTP test below wan_ipaddr stays the port's own.
    EXPECT_EQ(key("wan_ipaddr"), "198.51.100.10");
    EXPECT_NE(routes_default().find("dev ppp0"), std::string::npos) << routes_default();
    // The port still reaches its own neighbours.
    EXPECT_EQ(run({"busybox", "ping", "-c", "1", "-W", "2", "203.0.113.1"}).status, 0);
}

TEST_F(VmPpp, VdslRunsPppoeOnVlan7WithTheIptvVlan8BesideIt) {
    must({"modprobe", "8021q"});
    // The server listens on isp0.7 only, so a session can come up only if the router tags its
    // PPPoE frames with VLAN 7. Nothing answers on VLAN 8; for that one just the router's side is
    // checked.
    must({"ip", "-n", "isp", "link", "add", "link", "isp0", "name", "isp0.7", "type", "vlan", "id", "7"});
    must({"ip", "-n", "isp", "link", "set", "isp0.7", "up"});
    // start_pppoe_server would listen on the untagged isp0, so its two steps are repeated here for
    // isp0.7.
    isp_ppp_files(PASSWORD);
    must({"ip", "netns", "exec", "isp", "pppoe-server", "-I", "isp0.7", "-L", "198.51.100.1", "-R", "198.51.100.10",
          "-N", "10", "-O", "/etc/ppp/pppoe-server-options"});
    store({{"wan_proto", "pppoe"}, {"wan_vdsl", "1"}, {"dtag_vlan8", "1"}, {"dtag_bng", "0"}});
    start_wan();
    ASSERT_TRUE(wait_for([&] { return wan_up(); }, 40)) << slurp(SYSLOG) << slurp("/var/log/service.log");
    // The VLAN id is padded to four digits in the interface name: id 7 on ixp1 becomes ixp1.0007.
    EXPECT_EQ(ip_link("ixp1.0007")["linkinfo"]["info_data"]["id"].integer(), 7);
    EXPECT_EQ(ip_link("ixp1.0008")["linkinfo"]["info_data"]["id"].integer(), 8);
    EXPECT_EQ(key("tvnicfrom"), "ixp1.0008");
    EXPECT_EQ(run({"readlink", "/tmp/dhcpc_tv"}).out, "/sbin/rc\n");
    EXPECT_NE(slurp("/tmp/ppp/options.pppoe").find("nic-ixp1.0007\n"), std::string::npos);
    EXPECT_EQ(key("wan_ipaddr"), "198.51.100.10");
    // The stop takes VLAN 7 away, not the port (which also carries VLAN 8).
    Result r = service({"wan", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ip_link("ixp1.0007").is_null());
    EXPECT_FALSE(ip_link("ixp1").is_null());
}

class VmPppTunnel : public VmPpp {};

TEST_F(VmPppTunnel, L2tpDialsTheLnsByNameAndCompletesTheWan) {
    must({"modprobe", "-a", "l2tp_core", "l2tp_netlink", "l2tp_ppp"});
    isp_ppp_files(PASSWORD);
    must({"ip", "-n", "isp", "addr", "add", "203.0.113.1/24", "dev", "isp0"});
    // The LNS hands out .20 to .30 and is .1 itself, so the test can name the gateway exactly but
    // only the start of the client's address.
    put("/tmp/lns/xl2tpd.conf",
        "[global]\nport = 1701\n[lns default]\nip range = 198.51.100.20-198.51.100.30\nlocal ip = 198.51.100.1\n"
        "require chap = yes\nrefuse pap = yes\nrequire authentication = yes\nname = lns\n"
        "pppoptfile = /tmp/lns/options\nlength bit = yes\n");
    put("/tmp/lns/options", "ms-dns 192.0.2.53\nms-dns 192.0.2.54\nnoccp\nnodefaultroute\nlcp-echo-interval 5\n");
    // Under a name of its own: the router's stops end every "xl2tpd" of the machine.
    must({"cp", "/usr/sbin/xl2tpd", "/tmp/lns/lns-xl2tpd"});
    // The pid file and control pipe are given explicitly, so this daemon does not share xl2tpd's
    // default paths with the router's own.
    must({"ip", "netns", "exec", "isp", "/tmp/lns/lns-xl2tpd", "-c", "/tmp/lns/xl2tpd.conf", "-p", "/tmp/lns/pid", "-C",
          "/tmp/lns/control"});
    // The hosts entry lets the router resolve the name without a DNS server; the grep keeps a
    // second run from adding it twice.
    shell("grep -q lns.example /etc/hosts || echo '203.0.113.1 lns.example' >> /etc/hosts");
    store({{"wan_proto", "l2tp"}, {"l2tp_use_dhcp", "0"}, {"wan_ipaddr", "203.0.113.2"},
           {"wan_netmask", "255.255.255.0"}, {"l2tp_wan_gateway", "203.0.113.1"}, {"l2tp_server_name", "lns.example"},
           {"l2tp_req_chap", "0"}, {"l2tp_ref_pap", "0"}, {"l2tp_req_auth", "0"}});
    start_wan();
    ASSERT_TRUE(wait_for([&] { return wan_up(); }, 60)) << slurp(SYSLOG) << slurp("/var/log/service.log");
    EXPECT_EQ(key("l2tp_server_ip"), "203.0.113.1");
    // rfind with position 0 finds the text only at the very start, so this reads "begins with
    // 198.51.100.".
    EXPECT_EQ(key("l2tp_get_ip").rfind("198.51.100.", 0), 0u) << key("l2tp_get_ip");
    EXPECT_EQ(key("wan_gateway"), "198.51.100.1");
    EXPECT_EQ(key("wan_get_dns"), "192.0.2.53 192.0.2.54");
    EXPECT_EQ(mode("/tmp/ppp/chap-secrets"), 0600u);
    EXPECT_NE(routes_default().find("dev ppp0"), std::string::npos) << routes_default();
    EXPECT_EQ(run({"busybox", "ping", "-c", "1", "-W", "3", "198.51.100.1"}).status, 0);
    EXPECT_EQ(mode("/tmp/xl2tpd"), 0700u);
    // The section keeps the configured name, while the lns line carries the address it resolved
    // to.
    EXPECT_NE(slurp("/tmp/xl2tpd/xl2tpd.conf").find("[lac lns.example]\nlns = 203.0.113.1\n"), std::string::npos);
    // The server stays reachable outside the tunnel.
    std::string to_server = run({"ip", "route", "get", "203.0.113.1"}).out;
    // Were the server routed through ppp0, the tunnel's own packets would be sent into the tunnel
    // and the link would choke on itself.
    EXPECT_NE(to_server.find("dev ixp1"), std::string::npos) << to_server;
    expect_password_nowhere();
    Result r = service({"wan", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_for([] { return !has_pid("xl2tpd") && !has_pid("pppd"); }, 5));
}

TEST_F(VmPppTunnel, PptpRunsPppdWithThePptpClientAsItsPty) {
    // The result is not checked here; whether the tunnel works is left to the wait for wan_up.
    run({"modprobe", "-a", "gre", "pptp"});
    isp_ppp_files(PASSWORD);
    must({"ip", "-n", "isp", "addr", "add", "203.0.113.1/24", "dev", "isp0"});
    put("/tmp/pptpd/pptpd.conf", "option /tmp/pptpd/options\nlocalip 198.51.100.1\nremoteip 198.51.100.40-50\n");
    // No MPPE and no CCP on the server match pptp_encrypt=0 on the router; both ends have to agree
    // on this.
    put("/tmp/pptpd/options", "name pptpd\nrequire-chap\nnomppe\nnoccp\nms-dns 192.0.2.53\nnodefaultroute\nlock\n");
    must({"ip", "netns", "exec", "isp", "pptpd", "-c", "/tmp/pptpd/pptpd.conf"});
    store({{"wan_proto", "pptp"}, {"pptp_use_dhcp", "0"}, {"wan_ipaddr", "203.0.113.2"},
           {"wan_netmask", "255.255.255.0"}, {"pptp_wan_gateway", "203.0.113.1"}, {"pptp_server_name", "203.0.113.1"},
           {"pptp_encrypt", "0"}, {"pptp_reorder", "1"}});
    start_wan();
    // PPTP needs both a TCP control connection and GRE packets, and either can fail alone. The
    // message therefore also carries the firewall rules, routes, IP counters and loaded modules.
    ASSERT_TRUE(wait_for([&] { return wan_up(); }, 60))
        << slurp(SYSLOG) << slurp("/var/log/service.log") << run({"iptables-save"}).out << run({"ip", "route"}).out
        << slurp("/proc/net/snmp") << run({"lsmod"}).out;
    EXPECT_EQ(key("pptp_get_ip").rfind("198.51.100.", 0), 0u) << key("pptp_get_ip");
    EXPECT_EQ(key("wan_ipaddr"), "203.0.113.2");  // the port keeps its own
    EXPECT_EQ(key("wan_gateway"), "198.51.100.1");
    EXPECT_NE(routes_default().find("dev ppp0"), std::string::npos) << routes_default();
    EXPECT_EQ(run({"busybox", "ping", "-c", "1", "-W", "3", "198.51.100.1"}).status, 0);
    std::string opts = slurp("/tmp/ppp/options.pptp");
    // pppd starts the pptp client itself and speaks PPP over its terminal, so the client must not
    // launch a second pppd. The command holds blanks and has to be quoted to stay one option
    // value.
    EXPECT_NE(opts.find("pty 'pptp 203.0.113.1 --localbind 203.0.113.2 --nolaunchpppd'\n"), std::string::npos)
        << opts;
    expect_password_nowhere();
    Result r = service({"wan", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    // pidof compares whole names, so the ISP's pptpd, still running, does not keep this from
    // becoming true.
    EXPECT_TRUE(wait_for([] { return !has_pid("pptp") && !has_pid("pppd"); }, 5));
    EXPECT_FALSE(testing_support::exists("/tmp/ppp/link"));
}

}  // namespace
