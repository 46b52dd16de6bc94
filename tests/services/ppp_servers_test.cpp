// PPP servers: the pppd options every server writes, judged by Debian's own
// pppd; the secrets files; the starts; and the session scripts run for real
// with pppd's environment, recording the sessions through /sbin/rc.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/daemons.h"
#include "platform/nvram.h"
#include "services/ppp_servers.h"
#include "services_helpers.h"

using namespace services_test;

namespace {

// pppd's verdict on an options file: "" when it takes every line.
std::string pppd_verdict(const std::string &path) {
    // With dryrun pppd reads its options and exits without opening a link, so no peer or device is
    // needed.
    auto r = run({"pppd", "file", path, "dryrun"});
    std::string all = r.out + r.err;
    return all.find("In file") == std::string::npos && all.find("unrecognized") == std::string::npos ? "" : all;
}

Keys pppoe_keys() {
    return {{"pppoeserver_enabled", "1"}, {"pppoeradius_enabled", "0"},   {"pppoeserver_interface", "br0"},
            {"lan_ipaddr", "192.168.1.1"}, {"pppoeserver_mtu", "1492"},    {"pppoeserver_mru", "1492"},
            {"pppoeserver_lcpechoint", "10"}, {"pppoeserver_lcpechofail", "5"}, {"pppoeserver_idle", "0"},
            {"pppoeserver_sessionlimit", "1"}, {"pppoeserver_clcount", "10"}, {"pppoeserver_pool", "10.7.0.10"},
            {"pppoeserver_chaps", "alice:pw1:0.0.0.0:on bob:pw2:10.7.0.20:on eve:pw3:0.0.0.0:off carl:pw4"},
            {"filter", "on"},              {"wan_proto", "dhcp"}};
}

// A session script run as pppd runs it: interface, tty, speed, local and
// remote address, ipparam; the session in the environment.
Result session_script(const std::string &script, const std::string &peer, const std::string &pid,
                      const std::string &seconds = "0", const std::string &sent = "0", const std::string &rcvd = "0") {
    // Interface and addresses are the same for every session made here, so the scripts can tell
    // sessions apart just by PPPD_PID and PEERNAME. The three counters default to 0 for the up
    // script, as pppd knows them when the link ends.
    return run({script, "ppp0", "/dev/pts/1", "0", "10.7.0.1", "10.7.0.10", ""}, "",
               {{"PEERNAME", peer}, {"PPPD_PID", pid}, {"CONNECT_TIME", seconds}, {"BYTES_SENT", sent},
                {"BYTES_RCVD", rcvd}});
}

}  // namespace

TEST(PppoeServer, FilesThatPppdTakesAndTheDaemonsArguments) {
    // The stub takes the daemon's place and records its command line, so the start runs in full
    // without a real server.
    install_stub("pppoe-server");
    set_keys(pppoe_keys());
    service({"pppoeserver", "start"});
    // The comparison takes the whole list, so a second start or an extra argument fails too. The
    // values trace back to the keys: -x 1 is the session limit, -N 10 the client count, -R the
    // first address of the pool.
    EXPECT_EQ(stub_calls("pppoe-server"),
              std::vector<std::string>{"pppoe-server -O /tmp/pppoeserver/pppoe-server-options -I br0 -L 192.168.1.1 "
                                       "-i -x 1 -N 10 -R 10.7.0.10 -X /var/run/pppoeserver.pid"});
    EXPECT_EQ(pppd_verdict("/tmp/pppoeserver/pppoe-server-options"), "");
    std::string opts = slurp("/tmp/pppoeserver/pppoe-server-options");
    EXPECT_NE(opts.find("proxyarp\nktune\n"), std::string::npos);
    EXPECT_EQ(slurp("/tmp/pppoeserver/chap-secrets"), "alice * pw1 *\nbob * pw2 10.7.0.20\n");
    EXPECT_EQ(mode_of("/tmp/pppoeserver"), 0700);
    EXPECT_EQ(mode_of("/tmp/pppoeserver/chap-secrets"), 0600);
    EXPECT_EQ(slurp("/etc/ppp/chap-secrets"), slurp("/tmp/pppoeserver/chap-secrets"));  // where Debian's pppd reads
    EXPECT_EQ(mode_of("/tmp/pppoeserver/ip-up.sh"), 0700);
    // Without a PPP WAN the sessions are let through by the blanket rules.
    EXPECT_NE(run({"iptables-save", "-t", "filter"}).out.find("-A FORWARD -i ppp+ -j ACCEPT"), std::string::npos);
}

TEST(PppoeServer, RadiusFilesWithAndWithoutABackupServer) {
    install_stub("pppoe-server");
    set_keys(pppoe_keys());
    set_keys({{"pppoeradius_enabled", "1"}, {"pppoeserver_authserverip", "10.0.0.5"},
              {"pppoeserver_authserverport", "1812"}, {"pppoeserver_acctserverport", "1813"},
              {"pppoeserver_sharedkey", "k3y"}, {"pppoeserver_authserverip_backup", "0.0.0.0"}});
    service({"pppoeserver", "start"});
    std::string conf = slurp("/tmp/pppoeserver/radius/radiusclient.conf");
    EXPECT_NE(conf.find("authserver 10.0.0.5:1812\nacctserver 10.0.0.5:1813\n"), std::string::npos) << conf;
    EXPECT_EQ(slurp("/tmp/pppoeserver/radius/servers"), "10.0.0.5 k3y\n");
    EXPECT_EQ(mode_of("/tmp/pppoeserver/radius/servers"), 0600);
    EXPECT_EQ(mode_of("/tmp/pppoeserver/radius"), 0700);
    // Looser than the empty verdict asked for elsewhere: other complaints of pppd about these
    // options pass, an option name it does not know does not.
    EXPECT_EQ(pppd_verdict("/tmp/pppoeserver/pppoe-server-options").find("unrecognized"), std::string::npos);

    set_keys({{"pppoeserver_authserverip_backup", "10.0.0.6"}, {"pppoeserver_authserverport_backup", "1812"},
              {"pppoeserver_acctserverport_backup", "1813"}, {"pppoeserver_sharedkey_backup", "b4ck"}});
    service({"pppoeserver", "start"});
    conf = slurp("/tmp/pppoeserver/radius/radiusclient.conf");
    // The backup follows the main server on the same line after a comma, so the order of the
    // addresses matters; the servers file below has a line for each instead.
    EXPECT_NE(conf.find("authserver 10.0.0.5:1812, 10.0.0.6:1812\nacctserver 10.0.0.5:1813, 10.0.0.6:1813\n"),
              std::string::npos);
    EXPECT_EQ(slurp("/tmp/pppoeserver/radius/servers"), "10.0.0.5 k3y\n10.0.0.6 b4ck\n");

    // A secret with a blank would be two words: no servers file with it.
    nvram_set("pppoeserver_sharedkey", "two words");
    service({"pppoeserver", "start"});
    // The file from the start before still held the old secrets, so the checks look at both the
    // message and the file after this new start.
    EXPECT_TRUE(log_has("pppoeserver_sharedkey holds a blank"));
    EXPECT_EQ(slurp("/tmp/pppoeserver/radius/servers").find("two"), std::string::npos);
    // The message names the key, not its value: a shared secret must not reach the log.
    EXPECT_FALSE(log_has("two words"));
}

TEST(PppoeServer, SecretsWordsAreQuotedOrRefused) {
    // An empty expected word means refused, which differs from the empty value: that one is
    // written as two quotes. A tab can be kept inside quotes, while a line break, vertical tab,
    // form feed or delete character cannot be written.
    struct Case {
        std::string value, word;
    } cases[] = {{"plain", "plain"}, {"a\"b", "\"a\\\"b\""}, {"has#hash", "\"has#hash\""},
                 {"back\\slash", "\"back\\\\slash\""}, {"", "\"\""}, {"two\nlines", ""},
                 {"vertical\vtab", ""}, {"form\ffeed", ""}, {"del\x7f", ""}, {"tab\there", "\"tab\there\""}};
    for (auto &c : cases) EXPECT_EQ(secrets_word(c.value), c.word) << c.value;
    // A user whose name or password cannot be written is left out, the others stay.
    nvram_set("pppoeserver_chaps", "alice:pw\v2:0.0.0.0:on bob:pw:10.0.0.9:on c\fx:pw:0.0.0.0:on");
    // alice has a vertical tab in her password and the third user a form feed in the name, so one
    // bad entry is tried before bob and one after him.
    EXPECT_EQ(pppoe_chap_secrets(), "bob * pw 10.0.0.9\n");
    EXPECT_TRUE(log_has("pppoeserver_chaps: user alice has a control character"));
}

TEST(PppoeServer, SessionScriptsRecordTheSessionsAndAddUpTheTotals) {
    install_stub("pppoe-server");
    set_keys(pppoe_keys());
    // The start writes the two session scripts that the rest of the test runs.
    service({"pppoeserver", "start"});
    const std::string up = "/tmp/pppoeserver/ip-up.sh", down = "/tmp/pppoeserver/ip-down.sh";

    // One name is the beginning of the other, so a script that matched by prefix or substring
    // would touch bobby's lines along with bob's.
    EXPECT_EQ(session_script(up, "bob", "101").status, 0);
    EXPECT_EQ(session_script(up, "bobby", "102").status, 0);
    // The fields are pid, interface, remote address and name, separated by single tabs; the
    // disconnect has to find its line again by them.
    EXPECT_EQ(slurp("/tmp/pppoe_connected"), "101\tppp0\t10.7.0.10\tbob\n102\tppp0\t10.7.0.10\tbobby\n");
    EXPECT_NE(run({"iptables-save", "-t", "filter"}).out.find("-A INPUT -i ppp0 -j ACCEPT"), std::string::npos);

    session_script(down, "bob", "101", "60", "1000", "2000");
    // Both lines share interface and address, so removing by either of these would have emptied
    // the file.
    EXPECT_EQ(slurp("/tmp/pppoe_connected"), "102\tppp0\t10.7.0.10\tbobby\n");
    // The totals are seconds, bytes sent, bytes received and the name, with two tabs between them.
    EXPECT_EQ(slurp("/tmp/pppoe_peer.db"), "60\t\t1000\t\t2000\t\tbob\n");
    // A second session of bob adds to his totals; bobby's are his own.
    session_script(up, "bob", "103");
    // A new pid with the same name: the totals go by name, giving 60 + 40 = 100 seconds, 1000 + 24
    // = 1024 sent and 2000 + 48 = 2048 received.
    session_script(down, "bob", "103", "40", "24", "48");
    session_script(down, "bobby", "102", "5", "6", "7");
    EXPECT_EQ(slurp("/tmp/pppoe_peer.db"), "100\t\t1024\t\t2048\t\tbob\n5\t\t6\t\t7\t\tbobby\n");
    EXPECT_EQ(slurp("/tmp/pppoe_connected"), "");
}

TEST(PppoeServer, TheDisconnectDropsTheUptimeLinesOfThatPeerOnly) {
    // The name is matched as a whole word anywhere in the line: "300 bob" goes as well as "bob"
    // with 100, but bobby stays.
    put("/tmp/pppoe_uptime", "bob\t100\nbobby\t200\n300 bob\n");
    // The pids overlap in the same way, 7 being the beginning of 77, so the pid must be compared
    // as a whole too.
    put("/tmp/pppoe_connected", "7\tppp0\t10.0.0.2\tbob\n77\tppp1\t10.0.0.3\tbobby\n");
    EXPECT_EQ(service({"delpppoeconnected", "main", "7", "bob"}).status, 0);
    EXPECT_EQ(slurp("/tmp/pppoe_uptime"), "bobby\t200\n");
    EXPECT_EQ(slurp("/tmp/pppoe_connected"), "77\tppp1\t10.0.0.3\tbobby\n");
}

TEST(PppoeServer, AccountingMainsRefuseFieldsThatWouldBreakTheirFiles) {
    // Tabs separate the fields of this file, so a name holding one would shift the columns for
    // whoever reads the line later.
    EXPECT_NE(service({"addpppoeconnected", "main", "1", "ppp0", "10.0.0.2", "a\tb"}).status, 0);
    // A line break in the name would split one record into two lines. The call after it lacks the
    // three counters and must fail as well.
    EXPECT_NE(service({"addpppoetime", "main", "x\ny", "1", "2", "3"}).status, 0);
    EXPECT_NE(service({"addpppoetime", "main", "x"}).status, 0);
    // Refusal has to come before the file is opened for writing: not even an empty one may be left
    // behind.
    EXPECT_FALSE(exists("/tmp/pppoe_connected"));
    EXPECT_FALSE(exists("/tmp/pppoe_peer.db"));
}

TEST(PppoeServer, OffOrABadInterfaceStartsNothing) {
    install_stub("pppoe-server");
    set_keys(pppoe_keys());
    set_keys({{"pppoeserver_enabled", "0"}});
    service({"pppoeserver", "start"});
    // As separate words this value would hand the daemon a second -O option, so it has to be
    // refused as an interface name.
    set_keys({{"pppoeserver_enabled", "1"}, {"pppoeserver_interface", "br0 -O/etc/shadow"}});
    service({"pppoeserver", "start"});
    // Checked once for both starts: neither the one switched off nor the one with the bad
    // interface may have called the daemon.
    EXPECT_TRUE(stub_calls("pppoe-server").empty());
    EXPECT_TRUE(log_has("pppoeserver_interface is not an interface name"));
}

TEST(Pptpd, FilesThatPppdTakesAndTheStart) {
    install_stub("pptpd");
    set_keys({{"pptpd_enable", "1"}, {"pptpd_forcemppe", "1"}, {"pptpd_mtu", "1450"}, {"pptpd_mru", "1450"},
              {"wan_wins", "0.0.0.0"}, {"pptpd_wins1", "192.168.1.5"}, {"dnsmasq_enable", "1"},
              {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"pptpd_dns1", "9.9.9.9"},
              {"pptpd_conn", "5"}, {"pptpd_lip", "192.168.1.1"}, {"pptpd_rip", "192.168.1.200-210"},
              {"pptpd_auth", "alice * s3cret *"}, {"pptpd_radius", "0"}});
    service({"pptpd", "start"});
    EXPECT_EQ(stub_calls("pptpd"),
              std::vector<std::string>{"pptpd -c /tmp/pptpd/pptpd.conf -o /tmp/pptpd/options.pptpd"});
    EXPECT_EQ(pppd_verdict("/tmp/pptpd/options.pptpd"), "");
    std::string opts = slurp("/tmp/pptpd/options.pptpd");
    EXPECT_NE(opts.find("require-mppe-128\n"), std::string::npos);  // required MPPE stays required
    // The order is part of the check: the router's address comes before pptpd_dns1, so clients are
    // told of the router first.
    EXPECT_NE(opts.find("ms-wins 192.168.1.5\nms-dns 192.168.1.1\nms-dns 9.9.9.9\n"), std::string::npos) << opts;
    EXPECT_EQ(opts.find("ms-wins 0.0.0.0"), std::string::npos);
    EXPECT_EQ(slurp("/tmp/pptpd/pptpd.conf"), "connections 5\nlocalip 192.168.1.1\nremoteip 192.168.1.200-210\n");
    EXPECT_EQ(slurp("/tmp/pptpd/chap-secrets"), "alice * s3cret *\n");
    EXPECT_EQ(mode_of("/tmp/pptpd/chap-secrets"), 0600);
    // The same secrets must also be in /etc/ppp, the place where Debian's pppd looks for them.
    EXPECT_EQ(slurp("/etc/ppp/chap-secrets"), "alice * s3cret *\n");
    EXPECT_NE(slurp("/tmp/pptpd/ip-up").find("--to-destination 192.168.1.255\n"), std::string::npos);

    // pppd's options before the firmware's text: what the router writes.
    nvram_set("pptpd_mtu", "1450\nplugin /tmp/evil.so");
    // The line break would have put a plugin line of its own into the options; the value is
    // dropped whole rather than cut at the break.
    EXPECT_EQ(pptpd_options().find("evil"), std::string::npos);
    EXPECT_TRUE(log_has("pptpd_mtu is not one word"));
}

// pppd reads its options as words: a stored value with a blank would load a
// plugin or run a program of its own, an empty one would take the next
// option as its value. Either leaves its option out, the rest is written.
TEST(Pptpd, AnOptionValueThatIsNotOneWordIsLeftOut) {
    // The fields are the nvram key, the value to refuse, and the pppd option that has to be absent
    // because of it.
    struct Case {
        const char *key, *value, *option;
    } cases[] = {{"pptpd_mtu", "1400 plugin /tmp/evil.so", "mtu"},
                 {"pptpd_mru", "", "mru"},
                 {"pptpd_dns1", "9.9.9.9 connect /tmp/evil", "ms-dns"},
                 {"pptpd_wins1", "'x'", "ms-wins"},
                 {"pptpd_mtu", "1400\tplugin", "mtu"},
                 {"pptpd_mru", "1400#", "mru"}};
    for (const Case &c : cases) {
        // Good values are stored again for each case, so that nothing is left from the one before.
        // The case's own pair stands last in order to replace the good value of the same key.
        set_keys({{"pptpd_mtu", "1450"}, {"pptpd_mru", "1450"}, {"pptpd_dns1", ""}, {"pptpd_wins1", ""},
                  {"dnsmasq_enable", "1"}, {"lan_ipaddr", "192.168.1.1"}, {c.key, c.value}});
        std::string opts = pptpd_options();
        // The search starts with a line break, so it finds the option just at the beginning of a
        // line. For the empty value it looks for "mru" followed by a blank, that is, an option
        // written without its value.
        EXPECT_EQ(opts.find(std::string("\n") + c.option + " " + c.value), std::string::npos)
            << c.key << "=" << c.value << "\n" << opts;
        EXPECT_EQ(opts.find("evil"), std::string::npos) << opts;
        EXPECT_NE(opts.find("ms-dns 192.168.1.1\n"), std::string::npos) << opts;  // the rest is written
        EXPECT_TRUE(log_has(std::string(c.key) + " is not one word")) << c.key;
    }
    // pptpd's own file takes the rest of a line: a line break or another
    // control character leaves that line out.
    for (const char *v : {"192.168.0.10-20\nlocalip 10.0.0.1", "192.168.0.10-20\x0b", "192.168.0.10-20\x7f"}) {
        set_keys({{"pptpd_conn", "5"}, {"pptpd_lip", "192.168.0.1"}, {"pptpd_rip", v}});
        // The remoteip line is missing as a whole, including its valid first part, and the second
        // localip hidden behind the line break does not show up.
        EXPECT_EQ(pptpd_conf(), "connections 5\nlocalip 192.168.0.1\n") << v;
        EXPECT_TRUE(log_has("pptpd_rip holds a line break or a control character"));
    }
    // The PPPoE server's options follow the same rule: the mtu is dropped and the idle time,
    // stored correctly, is still written.
    set_keys({{"pppoeserver_mtu", "1492 plugin /tmp/evil.so"}, {"pppoeserver_idle", "600"}});
    std::string opts = pppoe_server_options();
    EXPECT_EQ(opts.find("evil"), std::string::npos) << opts;
    EXPECT_NE(opts.find("idle 600\n"), std::string::npos) << opts;
}

TEST(Pptpd, TheDownScriptAddsUpKibPerUser) {
    install_stub("pptpd");
    set_keys({{"pptpd_enable", "1"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});
    service({"pptpd", "start"});
    // This file separates its fields with blanks and has the name last. The address differs from
    // the one session_script passes, so the line must be found without it.
    put("/tmp/pptp_connected", "201 ppp0 10.0.0.2 x carol\n");
    put("/tmp/pptp_peer.db", "carol 10 1 2\ncarolyn 1 1 1\n");
    // The script gets bytes but the file holds KiB: 2048 and 4096 bytes count as 2 and 4.
    session_script("/tmp/pptpd/ip-down", "carol", "201", "50", "2048", "4096");
    EXPECT_EQ(slurp("/tmp/pptp_connected"), "");
    // carol's sums are 10 + 50 = 60 seconds, 1 + 2 = 3 and 2 + 4 = 6 KiB. Her new line goes to the
    // end, and carolyn, whose name begins the same, keeps her numbers.
    EXPECT_EQ(slurp("/tmp/pptp_peer.db"), "carolyn 1 1 1\ncarol 60 3 6\n");
}

TEST(Pptpd, MainTakesStartRestartAndStop) {
    install_stub("pptpd");
    set_keys({{"pptpd_enable", "1"}});
    // Without an action the command must print its usage and fail, rather than pick a default.
    Result bad = service({"pptpd", "main"});
    EXPECT_EQ(bad.status, 22);
    EXPECT_NE(bad.err.find("usage: poptop [start|stop|restart]"), std::string::npos);
    EXPECT_EQ(service({"pptpd", "main", "restart"}).status, 0);
    // One call in total: the restart made it, and the refused command before it started nothing.
    EXPECT_EQ(stub_calls("pptpd").size(), 1u);
    EXPECT_EQ(service({"pptpd", "main", "stop"}).status, 0);
    EXPECT_TRUE(log_has("pptpd: daemon successfully stopped"));
}
