// The OpenVPN server: its configuration text, the user/password check, and,
// in the lab, a real client at the ISP that reaches the LAN through it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/lab.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/openvpn.h"
#include "services/openvpn_fixture.h"
#include "support/testing.h"

using namespace testing_support;
using namespace ovpntest;

namespace {

// Checks the server's generated configuration text, its password file and check script, and then a
// running server. The text tests store settings in nvram, call the generator and give the result
// to openvpn's own option parser. The lab tests build a PKI, start the LAN and the WAN, let the
// WAN's completion start the server, and connect a client from the isp namespace. Settings stay in
// nvram between the steps of a test, so a later step changes just the keys it names. Keys a lab
// test needs must be stored before bring_up, since the server reads them when it starts.
void set_keys(const std::vector<std::pair<const char *, const char *>> &keys) {
    for (auto &[k, v] : keys) nvram_set(k, v);
}

// openvpn's own parser takes the configuration (syslog left out so that its
// messages reach us; the files it names exist).
std::string parse_errors(const std::string &conf) {
    // openvpn reports a missing file or a script it cannot execute as an options error, so the
    // named files must exist and the scripts be executable. Their content does not matter at this
    // stage: one letter stands for a certificate.
    shell("mkdir -p /tmp/openvpn/ccd /jffs/etc/openvpn/ccd; for f in ca.crt cert.pem key.pem dh.pem ta.key; do echo x > /tmp/openvpn/$f; done;"
          "for f in route-up.sh route-down.sh clcon.sh cldiscon.sh quickAuth.sh; do printf '#!/bin/sh\\n' > /tmp/openvpn/$f;"
          "chmod 700 /tmp/openvpn/$f; done");
    std::string check;
    // The loop leaves out the line that is exactly "syslog"; with it the messages would go to the
    // system log and the result would look empty.
    for (auto &l : lines(conf))
        if (l != "syslog") check += l + "\n";
    put("/tmp/check.conf", check);
    // A network namespace of its own keeps the trial run off the real interfaces and ports, and
    // timeout ends it after 3 seconds should it get past the parsing.
    auto r = run({"timeout", "3", "unshare", "-n", "openvpn", "--config", "/tmp/check.conf", "--verb", "1"});
    // The placeholder certificates make openvpn fail later on, which is expected here. So the exit
    // status is ignored and just the text "Options error" counts; the full output is returned
    // then, for the failure message.
    return (r.out + r.err).find("Options error") == std::string::npos ? "" : r.out + r.err;
}

TEST(OpenvpnServerConf, TunServerLinesInOrder) {
    // A complete set of keys for a routed server. The steps below build on it: they replace single
    // keys and rely on the others staying as stored here.
    set_keys({{"openvpn_switch", "1"}, {"openvpn_tuntap", "tun"}, {"openvpn_net", "10.8.0.0"},
              {"openvpn_tunmask", "255.255.255.0"}, {"openvpn_proto", "udp"}, {"openvpn_port", "1194"},
              {"openvpn_dh_btn", "1"}, {"openvpn_redirgate", "2"}, {"lan_ipaddr", "192.168.1.1"},
              {"lan_netmask", "255.255.255.0"}, {"openvpn_cl2cl", "1"}, {"openvpn_scramble", "off"}, {"openvpn_lzo", "off"},
              {"openvpn_tlscip", "0"}, {"openvpn_ca", "x"}, {"openvpn_crt", "x"}, {"openvpn_key", "x"}});
    shell("mkdir -p /tmp/openvpn");
    std::string conf = openvpn_server_conf(false);
    // Each search begins where the last match began, so a line that comes earlier in the text than
    // its predecessor in the list is not found. Other lines may stand between the listed ones.
    std::size_t at = 0;
    for (const char *l : {"client-config-dir /tmp/openvpn/ccd\n", "client-to-client\n",
                          "push \"route 192.168.1.0 255.255.255.0 vpn_gateway\"\n", "fast-io\n", "mtu-disc yes\n",
                          "server 10.8.0.0 255.255.255.0\n", "dev tun2\n", "dh none\necdh-curve secp384r1\n",
                          "route-up /tmp/openvpn/route-up.sh\n"}) {
        std::size_t p = conf.find(l, at);
        ASSERT_NE(p, std::string::npos) << l << "\n" << conf;
        at = p;
    }
    EXPECT_EQ(parse_errors(conf), "");
    // A LAN that is not a /24: the pushed network is the address under the mask.
    set_keys({{"lan_ipaddr", "10.1.2.3"}, {"lan_netmask", "255.255.0.0"}});
    EXPECT_NE(openvpn_server_conf(false).find("push \"route 10.1.0.0 255.255.0.0 vpn_gateway\"\n"), std::string::npos);
    // Bridged without a pool; TCP with a fragment; persistent client configs.
    set_keys({{"openvpn_tuntap", "tap"}, {"openvpn_proxy", "1"}, {"openvpn_redirgate", "0"}, {"openvpn_proto", "tcp-server"},
              {"openvpn_fragment", "1300"}});
    // The argument picks the directory of the client configs: true gives the one under /jffs,
    // false the one under /tmp/openvpn expected at the start of this test.
    conf = openvpn_server_conf(true);
    for (const char *l : {"server-bridge nogw\ndev tap2\n", "tcp-nodelay\n", "mtu-disc yes\n",
                          "client-config-dir /jffs/etc/openvpn/ccd\n"})
        EXPECT_NE(conf.find(l), std::string::npos) << l;
    EXPECT_EQ(parse_errors(conf), "");
    // With user/password login and a pool of LAN addresses.
    set_keys({{"openvpn_proxy", "0"}, {"openvpn_gateway", "192.168.1.1"}, {"openvpn_mask", "255.255.255.0"},
              {"openvpn_startip", "192.168.1.200"}, {"openvpn_endip", "192.168.1.210"}, {"openvpn_proto", "udp"},
              {"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "1"}, {"openvpn_userpass", "a=b"}});
    // The device is still tap from the step before, so the four addresses land in one
    // server-bridge line in the order gateway, mask, first and last address of the pool.
    conf = openvpn_server_conf(false);
    EXPECT_NE(conf.find("server-bridge 192.168.1.1 255.255.255.0 192.168.1.200 192.168.1.210\ndev tap2\n"), std::string::npos);
    EXPECT_NE(conf.find("auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env\n"), std::string::npos);
    EXPECT_EQ(parse_errors(conf), "");
    // Login goes off again before the last comparison, which takes the whole text and would fail
    // on a leftover line.
    set_keys({{"openvpn_enuserpass", "0"}});
    // Only the key lines and the owner's text without the switch.
    set_keys({{"openvpn_switch", "0"}, {"openvpn_crt", ""}, {"openvpn_key", ""}, {"openvpn_config", "verb 4"}});
    // An exact comparison: openvpn_ca still holds a value and gives its line, the emptied
    // certificate and key give none, and the tun, tap and pool keys still stored add nothing. The
    // owner's text comes last and gets a line end.
    EXPECT_EQ(openvpn_server_conf(false), "ca /tmp/openvpn/ca.crt\nverb 4\n");
}

TEST(OpenvpnServerAuth, UsersAndTheCheckScript) {
    // The count covers words, not valid pairs: of the first four words "broken" has no equals sign
    // and is skipped, which leaves three users, and carol as the fifth word is cut off.
    set_keys({{"openvpn_userpassnum", "4"}, {"openvpn_userpass", "alice=pw1 broken bob=pw2 num=100 carol=pw3"}});
    EXPECT_EQ(openvpn_server_auth(), "alice pw1\nbob pw2\nnum 100\n");
    put("/tmp/openvpn/openvpn-auth", openvpn_server_auth(), 0600);
    put("/tmp/openvpn/quickAuth.sh", openvpn_quickauth_script, 0700);
    // The refused cases each try a loose comparison: another user's password, a prefix of a name,
    // an empty field, a pattern as the name, 1e2 as a number equal to 100, and a trailing blank.
    struct Case {
        const char *user, *password;
        int status;
    } cases[] = {
        {"alice", "pw1", 0}, {"bob", "pw2", 0}, {"alice", "pw2", 1}, {"al", "pw1", 1}, {"alice", "", 1},
        {"a.*", "pw1", 1},   {"", "pw1", 1},    {"num", "1e2", 1},   {"num", "100", 0}, {"alice", "pw1 ", 1},
    };
    // The script gets the name and password in the environment, as openvpn hands them over with
    // via-env, and answers by its exit status: 0 lets the user in.
    for (auto &c : cases)
        EXPECT_EQ(run({"/tmp/openvpn/quickAuth.sh"}, {}, {{"username", c.user}, {"password", c.password}}).status, c.status)
            << c.user << "/" << c.password;
}

TEST(OpenvpnServerStart, ANetworkThatIsNotOneRefusesTheStart) {
    set_keys({{"openvpn_enable", "1"}, {"openvpn_switch", "1"}, {"openvpn_tuntap", "tun"},
              {"openvpn_net", "10.8.0.0;touch /tmp/pwned"}, {"openvpn_tunmask", "255.255.255.0"}});
    // The log is emptied first so that the message found below comes from this start.
    clear_log();
    service({"openvpnserver", "start"});
    EXPECT_TRUE(log_has("openvpn_net/openvpn_tunmask: \"10.8.0.0;touch /tmp/pwned\"/\"255.255.255.0\" is no network"));
    // The refusal has to come before the scripts are written, because the network's text would end
    // up in them as shell commands.
    EXPECT_FALSE(exists("/tmp/openvpn/route-up.sh"));
    EXPECT_LT(pidof("openvpnserver"), 0);
    EXPECT_FALSE(exists("/tmp/pwned"));
}

class OpenvpnServerLab : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but gtest still calls TearDown. The keys stored
    // are those both device types share; the type itself is left to bring_up.
    void SetUp() override {
        ASSERT_TRUE(make_pki());
        ASSERT_TRUE(lab::up());
        firmware_shell();
        set_keys({{"openvpn_enable", "1"}, {"openvpn_onwan", "1"}, {"openvpn_switch", "1"}, {"openvpn_proto", "udp"},
                  {"openvpn_port", "1194"}, {"openvpn_net", "10.8.0.0"}, {"openvpn_tunmask", "255.255.255.0"},
                  {"openvpn_dh_btn", "1"}, {"openvpn_redirgate", "2"}, {"openvpn_scramble", "off"}, {"openvpn_lzo", "off"},
                  {"openvpn_tlscip", "0"}, {"openvpn_allowcnwan", "1"}});
        // nvram holds the PEM text itself, not a file name. The client's certificate is not
        // stored: the server accepts it because the same CA signed it.
        store_pem("openvpn_ca", "ca.crt");
        store_pem("openvpn_crt", "server.crt");
        store_pem("openvpn_key", "server.key");
    }
    void TearDown() override {
        service({"openvpnserver", "stop"});
        lab::down();
    }
    // Takes "tun" or "tap" and returns with the server running and the WAN address known, which
    // client() needs for its remote line.
    void bring_up(const char *tuntap) {
        nvram_set("openvpn_tuntap", tuntap);
        for (auto step : {std::vector<std::string>{"lan", "start"}, {"wan_boot", "start"}})
            ASSERT_EQ(service(step).status, 0);
        ASSERT_TRUE(lab::wait_key("wanup", "1", 15));
        // The WAN's completion started the server.
        ASSERT_TRUE(lab::wait_for([] { return pidof("openvpnserver") > 0; })) << slurp("/var/log/service.log");
        wan = nvram_safe_get("wan_ipaddr");
    }
    // A client at the ISP; true when its tunnel came up.
    bool client(const std::string &name, const std::string &dev, const std::string &extra) {
        // The remote-cert-tls line makes the client demand a server certificate by its extended
        // key usage, which make_pki writes into server.crt. The extra text goes last and must end
        // in a line break, as start_peer appends its own lines to it.
        std::string conf = "client\ndev " + dev + "\nproto udp\nremote " + wan +
                           " 1194\nnobind\nca /run/pki/ca.crt\ncert /run/pki/client.crt\nkey /run/pki/client.key\n"
                           "remote-cert-tls server\nverb 3\n" + extra;
        if (!start_peer("isp", name, conf)) return false;
        // start_peer returns once the daemon has detached, long before the tunnel is up, so the
        // log is polled. A refused login ends the wait too, instead of using up the whole time.
        bool up = lab::wait_for([&] {
            auto l = peer_log(name);
            return l.find("Initialization Sequence Completed") != std::string::npos || l.find("AUTH_FAILED") != std::string::npos;
        }, 15);
        return up && peer_log(name).find("Initialization Sequence Completed") != std::string::npos;
    }
    std::string wan;
};

TEST_F(OpenvpnServerLab, RoutedClientReachesTheLan) {
    bring_up("tun");
    // Only the configured port is open on the WAN.
    auto input = run({"iptables", "-S", "INPUT"}).out;
    EXPECT_NE(input.find("-A INPUT -i ixp1 -p udp -m udp --dport 1194 -j ACCEPT"), std::string::npos) << input;
    EXPECT_EQ(input.find("--dport 1195"), std::string::npos);
    ASSERT_TRUE(client("c1", "tun9", "")) << peer_log("c1") << slurp("/var/log/service.log");
    EXPECT_EQ(lab::run_in("isp", {"busybox", "ping", "-c1", "-W2", lab::LAN_CLIENT}).status, 0);
    EXPECT_TRUE(lab::wait_for([] {
        return run({"iptables", "-t", "nat", "-S"}).out.find("-s 10.8.0.0/24 -o ixp1 -j MASQUERADE") != std::string::npos;
    }, 5)) << slurp("/tmp/openvpnsrv_fw.sh") << run({"iptables", "-t", "nat", "-S"}).out;
    EXPECT_EQ(mode_of("/tmp/openvpn"), 0700);
    EXPECT_EQ(mode_of("/tmp/openvpn/key.pem"), 0600);
    service({"openvpnserver", "stop"});
    EXPECT_LT(pidof("openvpnserver"), 0);
    // The search is for the network alone, so any NAT rule still naming it fails the test,
    // whatever its target.
    EXPECT_EQ(run({"iptables", "-t", "nat", "-S"}).out.find("10.8.0.0/24"), std::string::npos);
    EXPECT_FALSE(exists("/tmp/openvpn/key.pem"));
}

TEST_F(OpenvpnServerLab, PasswordLogin) {
    set_keys({{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "2"}, {"openvpn_userpass", "alice=pw1 bob=pw2"}});
    bring_up("tun");
    EXPECT_EQ(mode_of("/tmp/openvpn/openvpn-auth"), 0600);
    put("/run/pki/bad.pw", "alice\npw2\n", 0600);
    // The name is right but the password is bob's, so the pair must be checked together. The
    // second client has its own name and device, which keeps the two logs and tunnels apart.
    EXPECT_FALSE(client("bad", "tun8", "auth-user-pass /run/pki/bad.pw\n"));
    // Tells a refused login from a tunnel that failed for another reason, since client() returns
    // false for both.
    EXPECT_NE(peer_log("bad").find("AUTH_FAILED"), std::string::npos) << peer_log("bad");
    put("/run/pki/good.pw", "alice\npw1\n", 0600);
    EXPECT_TRUE(client("good", "tun9", "auth-user-pass /run/pki/good.pw\n")) << peer_log("good");
}

TEST_F(OpenvpnServerLab, BridgedClientGetsALanAddress) {
    set_keys({{"openvpn_proxy", "0"}, {"openvpn_gateway", "192.168.1.1"}, {"openvpn_mask", "255.255.255.0"},
              {"openvpn_startip", "192.168.1.200"}, {"openvpn_endip", "192.168.1.210"}, {"openvpn_dhcpbl", "1"}});
    bring_up("tap");
    ASSERT_TRUE(client("c1", "tap9", "")) << peer_log("c1") << slurp("/var/log/service.log");
    EXPECT_TRUE(lab::wait_for([] { return run({"ip", "-o", "link", "show", "master", "br0"}).out.find("tap2") != std::string::npos; }, 5));
    auto addr = lab::run_in("isp", {"ip", "-4", "-o", "addr", "show", "dev", "tap9"}).out;
    EXPECT_NE(addr.find("inet 192.168.1.2"), std::string::npos) << addr;
    // Bound to tap9, so the ping has to cross the bridge and cannot pass by another route.
    EXPECT_EQ(lab::run_in("isp", {"busybox", "ping", "-c1", "-W2", "-I", "tap9", lab::LAN_CLIENT}).status, 0);
}

}  // namespace
