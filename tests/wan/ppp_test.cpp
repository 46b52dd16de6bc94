// The PPP links' files and commands in the sandbox (pppd, xl2tpd and the
// clients recorded, Debian's pppd parsing the options files), the up and
// down events on a tun device named ppp0, the redial watcher, the WAN
// address, and the heartbeat login's files. The real links are in the VM
// stage (tests/vm/ppp_vmtest.cpp).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/nvram.h"
#include "wan/ppp_files.h"
#include "wan/wan_helpers.h"

using namespace wan_test;
using testing_support::exists;
using testing_support::put;
using testing_support::Result;
using testing_support::service;
using testing_support::stub_calls;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type, so a regular file's 0100600 comes back as 0600. A path that cannot be read gives all
// bits set, which no masked mode can equal, so a comparison with an expected mode fails instead of
// passing by accident.
mode_t mode(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

// readlink ends its output with a line end, which is why the expected targets in the tests carry
// "\n". Something that is not a link gives an empty string.
std::string link_target(const std::string &path) { return run({"readlink", path}).out; }

// xl2tpd's control pipe with this test as its reader.
struct control_pipe {
    int fd = -1;
    control_pipe() {
        shell("mkdir -p -m 0700 /var/run/xl2tpd && mkfifo -m 0600 /var/run/xl2tpd/l2tp-control");
        // Without O_NONBLOCK this open would hang until a writer came. On failure fd stays
        // negative, so a test asserts on fd before it relies on the pipe.
        fd = open("/var/run/xl2tpd/l2tp-control", O_RDONLY | O_NONBLOCK);
    }
    ~control_pipe() {
        if (fd >= 0) close(fd);
    }
    // Takes what has been written so far and does not wait for more. read returns 0 when no writer
    // has the pipe open and -1 when one has but nothing is queued, and both end the loop. The data
    // outlives the writer because this end stays open, so reading after the service has finished
    // is enough.
    std::string read_all() {
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

class Ppp : public ::testing::Test {
   protected:
    void SetUp() override {
        add_veth("ixp1", "isp0", "203.0.113.1/24");
        set_keys({"wan_ifname=ixp1", "lan_ifname=br0", "lan_ipaddr=192.168.1.1", "lan_netmask=255.255.255.0",
                  "et0macaddr=02:00:00:00:00:10", "ipv6_enable=0", "ppp_username=alice", "ppp_passwd=pw one",
                  "ppp_redialperiod=30"});
        // These names resolve to stubs, and stub_calls reads back the argument lines they were
        // given. No stub brings up a link, so a test that needs ppp0, a link marker or an up event
        // has to supply it itself.
        for (const char *p : {"pppd", "xl2tpd", "listen", "gratarp", "ledtool", "bpalogin", "pppoecd"})
            install_stub(std::string("/usr/local/sbin/") + p);
    }
    // Expects status 0 even in the tests where the settings are refused: a refused start shows in
    // the log and in the files and commands that are absent, not in the exit status. The check
    // does not end the test, so the caller's own expectations still run.
    Result wan_boot() {
        Result r = service({"wan_boot", "start"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
};

// ---- PPPoE -------------------------------------------------------------------------------

TEST_F(Ppp, PppoeWritesItsPrivateFilesAndStartsPppdWithThem) {
    set_keys({"wan_proto=pppoe", "mtu_enable=0", "pppoe_service=isp", "ppp_debug=1"});
    wan_boot();
    // The whole text is compared, so an added, dropped or moved option fails here. The 1492 is
    // Ethernet's 1500 bytes less the 8 that the PPPoE and PPP headers take.
    EXPECT_EQ(slurp("/tmp/ppp/options.pppoe"),
              "plugin pppoe.so\n"
              " rp_pppoe_service isp\n"
              "nic-ixp1\n"
              "noccp\n"
              "noipdefault\nnoauth\ndefaultroute\nnoaccomp\nnobsdcomp\nnodeflate\nnopcomp\n"
              "nomppe\n"
              "usepeerdns\nuser 'alice'\npassword 'pw one'\n"
              "default-asyncmap\n"
              "mtu 1492\nmru 1492\n"
              "debug\n"
              "persist\nlcp-echo-interval 3\nlcp-echo-failure 20\nlcp-echo-adaptive\n"
              "ip-up-script /tmp/ppp/ip-up\nip-down-script /tmp/ppp/ip-down\n");
    EXPECT_EQ(mode("/tmp/ppp"), 0700u);
    EXPECT_EQ(mode("/tmp/ppp/options.pppoe"), 0600u);
    EXPECT_EQ(link_target("/tmp/ppp/ip-up"), "/sbin/rc\n");
    EXPECT_EQ(link_target("/tmp/ppp/ip-down"), "/sbin/rc\n");
    // Comparing the whole list proves one start and nothing else on the command line. The user
    // name and password travel only in the options file, which is readable by its owner alone.
    EXPECT_EQ(stub_calls("pppd"), std::vector<std::string>{"pppd file /tmp/ppp/options.pppoe"});
    EXPECT_EQ(lines(run({"pidof", "redial"}).out).size(), 1u);
    EXPECT_EQ(link_target("/tmp/ppp/redial"), "/sbin/redial\n");
    // Not complete until the link's up event.
    EXPECT_NE(key("wanup"), "1");
}

TEST_F(Ppp, PppoeRedialStartDoesNotArmTheWatcherAndAWideOldDirectoryIsNarrowed) {
    // The directory exists beforehand with mode 0777, so creating it with 0700 is not enough: the
    // start has to change the mode of a directory it finds.
    ASSERT_EQ(shell("mkdir -m 0777 /tmp/ppp").status, 0);
    set_keys({"wan_proto=pppoe"});
    Result r = service({"wan_redial", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode("/tmp/ppp"), 0700u);
    EXPECT_EQ(stub_calls("pppd").size(), 1u);
    // pidof fails when no such process runs. A redial start is what the watcher itself triggers,
    // so it leaves the watcher alone, unlike the boot start in the test before.
    EXPECT_NE(run({"pidof", "redial"}).status, 0);
}

TEST_F(Ppp, PppoeOnDemandTakesTheWaitingLinksPlaceholderAddresses) {
    // pppd on demand brings ppp0 up at once with placeholder addresses.
    ASSERT_EQ(shell("ip tuntap add dev ppp0 mode tun && ip addr add 10.112.112.112 peer 10.112.112.113 dev ppp0")
                  .status, 0);
    set_keys({"wan_proto=pppoe", "ppp_demand=1", "ppp_idletime=5"});
    wan_boot();
    std::string o = slurp("/tmp/ppp/options.pppoe");
    // A find from the back limited to position 0 is a test for "starts with", so the connect line
    // must be the first of the file.
    EXPECT_EQ(o.rfind("connect true\n", 0), 0u) << o;
    // The stored idle time is in minutes and pppd's is in seconds: ppp_idletime=5 becomes idle
    // 300. The address pair in the file is the one that ppp0 carries above.
    EXPECT_NE(o.find("demand\nidle 300\n10.112.112.112:10.112.112.113\nlcp-echo-interval 600\n"), std::string::npos)
        << o;
    EXPECT_EQ(key("wan_ipaddr"), "10.112.112.112");
    EXPECT_EQ(key("wan_netmask"), "255.255.255.255");
    EXPECT_EQ(key("wan_gateway"), "10.112.112.113");
    // The WAN counts as up before anything has been dialled, since the placeholder addresses are
    // enough to complete it. pppd dials by itself when traffic comes, so the watcher is not
    // started either.
    EXPECT_EQ(key("wanup"), "1");
    EXPECT_NE(run({"pidof", "redial"}).status, 0);
}

TEST_F(Ppp, PppoeOverAStaticPortNeverDialsOnDemandAndWaitsForTheLink) {
    // The commands are joined by a semicolon, so the asserted status is that of the second one,
    // which makes ixp1.0008.
    ASSERT_EQ(shell("ip link add link ixp1 name ixp1.0007 type veth peer name v7 2>/dev/null; "
                    "ip link add ixp1.0008 type veth peer name v8").status, 0);
    // ppp_demand=1 is set on purpose: with pppoe_dual the options file must hold persist and no
    // demand in spite of it. The port's own address comes from the keys ending in _static.
    set_keys({"wan_proto=pppoe_dual", "wan_iface=ixp1", "pptp_use_dhcp=0", "wan_ipaddr_static=203.0.113.2",
              "wan_netmask_static=255.255.255.0", "pptp_wan_gateway_static=203.0.113.1", "ppp_demand=1"});
    wan_boot();
    std::string o = slurp("/tmp/ppp/options.pppoe");
    EXPECT_NE(o.find("nic-ixp1\n"), std::string::npos) << o;
    EXPECT_NE(o.find("persist\n"), std::string::npos) << o;
    EXPECT_EQ(o.find("demand"), std::string::npos) << o;
    EXPECT_EQ(addresses("ixp1"), "203.0.113.2/24\n");
    // The device made above has to be gone once the start has run.
    EXPECT_FALSE(ip({"link", "show", "dev", "ixp1.0008"}).find("ixp1.0008") != std::string::npos);
    EXPECT_EQ(stub_calls("pppd"), std::vector<std::string>{"pppd file /tmp/ppp/options.pppoe"});
    EXPECT_NE(key("wanup"), "1");  // the link's up event completes the WAN
}

TEST_F(Ppp, WhileTheLinkIsDownThePortIsClosedLikeTheLink) {
    set_keys({"wan_proto=pppoe"});
    wan_boot();
    // iptables sees IP packets only, and PPPoE frames are not IP, so dropping everything else that
    // arrives on ixp1 does not stop the session from being set up. DHCP answers, from port 67 to
    // port 68, keep a rule of their own on both interfaces.
    std::string input = run({"iptables", "-S", "INPUT"}).out;
    for (const char *dev : {"ppp0", "ixp1"}) {
        std::string d = dev;
        EXPECT_NE(input.find("-A INPUT -i " + d + " -p udp -m udp --sport 67 --dport 68 -j ACCEPT"), std::string::npos)
            << input;
        EXPECT_NE(input.find("-A INPUT -i " + d + " -j DROP"), std::string::npos) << input;
    }
    EXPECT_NE(run({"iptables", "-S", "FORWARD"}).out.find("-A FORWARD -i ixp1 -j DROP"), std::string::npos);
}

// Values that pppd's quoting cannot carry stop the start, naming the key.
struct credential_case {
    const char *key, *value;
};
class PppCredential : public Ppp, public ::testing::WithParamInterface<credential_case> {};

// A refused credential must leave no trace that pppd could use: no options file and no start. The
// log names the key so the owner can find it, but must not show the value.
TEST_P(PppCredential, IsRefusedWithTheKeyNamedAndNoPppd) {
    set_keys({"wan_proto=pppoe", std::string(GetParam().key) + "=" + GetParam().value});
    wan_boot();
    EXPECT_TRUE(stub_calls("pppd").empty());
    EXPECT_FALSE(exists("/tmp/ppp/options.pppoe"));
    EXPECT_TRUE(log_has(std::string("ppp: ") + GetParam().key + " holds a quote")) << GetParam().key;
    for (const auto &l : log_lines()) EXPECT_EQ(l.find(GetParam().value), std::string::npos) << l;
}

// A line break and a carriage return are reported with the same words as the two kinds of quote.
// With the second row, an unchecked password would end its line and make "plugin /tmp/evil.so" an
// option of its own.
INSTANTIATE_TEST_SUITE_P(Values, PppCredential,
                         ::testing::Values(credential_case{"ppp_username", "al'ice"},
                                           credential_case{"ppp_passwd", "pw\nplugin /tmp/evil.so"},
                                           credential_case{"ppp_passwd", "p\"w"},
                                           credential_case{"ppp_username", "a\rb"}));

TEST_F(Ppp, BackslashesAreEscapedInTheOptionsAndSecretsFiles) {
    // The C++ literal stands for a\b c with one backslash. In the secrets file it is doubled
    // inside the quotes, a\\b c, because pppd takes a backslash there as an escape and would
    // otherwise read another password.
    set_keys({"wan_proto=pptp", "ppp_passwd=a\\b c", "pptp_use_dhcp=0", "wan_ipaddr=203.0.113.2",
              "wan_netmask=255.255.255.0", "pptp_wan_gateway=203.0.113.1", "pptp_server_name=203.0.113.9"});
    wan_boot();
    EXPECT_EQ(slurp("/tmp/ppp/chap-secrets"), "\"alice\" * \"a\\\\b c\" *\n");
    // Both files hold the same line, so the password works whether the server asks for CHAP or for
    // PAP.
    EXPECT_EQ(slurp("/tmp/ppp/pap-secrets"), slurp("/tmp/ppp/chap-secrets"));
    EXPECT_EQ(mode("/tmp/ppp/chap-secrets"), 0600u);
    EXPECT_EQ(mode("/tmp/ppp/pap-secrets"), 0600u);
}

// The stored encryption line goes into pppd's word stream as it stands: only
// MPPE options may be in it. Anything else (another option after a blank or a
// line break) leaves the line out, with a log line, and the link still starts.
TEST_F(Ppp, PppoeEncryptionLineTakesOnlyMppeOptions) {
    struct Case {
        const char *value;
        bool kept;
    } cases[] = {{"mppe required,stateless", true},
                 {"require-mppe-128 nomppe-stateful", true},
                 {"nomppe\nplugin /tmp/evil.so", false},
                 {"nomppe plugin /tmp/evil.so", false},
                 {"mppe", false},
                 {"mppe required connect", false},
                 {"mppe 'required'", false}};
    for (const Case &c : cases) {
        EXPECT_EQ(mppe_line_ok(c.value), c.kept) << c.value;
        // Stores the value directly and builds the text in this process, so each row is checked
        // without a service run. The start after the loop covers the same path from boot to pppd
        // once.
        nvram_set("ppp_mppe", c.value);
        std::string o = pppoe_options(pppoe_mode::wan, "eth1", "alice", "pw", false);
        // The search text ends in a line end, so a kept value must close its line. For the refused
        // "mppe" the search also matches inside "nomppe", so that row proves that no nomppe line
        // is put in its place.
        EXPECT_EQ(o.find(std::string(c.value) + "\n") != std::string::npos, c.kept) << c.value << "\n" << o;
        EXPECT_EQ(o.find("evil"), std::string::npos) << o;
        // The lines after the encryption line must be intact whether it was kept or left out.
        EXPECT_NE(o.find("usepeerdns\nuser 'alice'\n"), std::string::npos) << o;
    }
    set_keys({"wan_proto=pppoe", "ppp_mppe=nomppe\nplugin /tmp/evil.so"});
    wan_boot();
    EXPECT_EQ(slurp("/tmp/ppp/options.pppoe").find("evil"), std::string::npos);
    bool logged = false;
    // Both texts have to be in the same log line, so two unrelated messages cannot satisfy the
    // check together.
    for (const std::string &l : log_lines()) logged |= l.find("ppp_mppe") != std::string::npos && l.find("left out") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(stub_calls("pppd"), std::vector<std::string>{"pppd file /tmp/ppp/options.pppoe"});
}

// The service line's values are words of pppd's: a blank, a quote, a
// backslash or a leading '#' (which makes the rest of the line a comment,
// so that the option took the next line's word) keeps PPPoE from starting.
TEST_F(Ppp, PppoeServiceNamesThatAreNotOneWordAreRefused) {
    struct Case {
        const char *key, *value;
        bool ok;
    } cases[] = {{"pppoe_service", "isp", true},      {"pppoe_host_uniq", "ab#cd", true},
                 {"pppoe_service", "#isp", false},    {"pppoe_host_uniq", "#", false},
                 {"pppoe_service", "a b", false},     {"pppoe_service", "a'b", false},
                 {"pppoe_host_uniq", "a\\b", false}, {"pppoe_service", "a\tb", false}};
    for (const Case &c : cases) {
        // The check looks at both keys, so both are emptied before each row. Otherwise a refused
        // value from one row would make a good value in the next row fail.
        nvram_set("pppoe_service", "");
        nvram_set("pppoe_host_uniq", "");
        nvram_set(c.key, c.value);
        EXPECT_EQ(pppoe_names_ok(), c.ok) << c.key << "=" << c.value;
    }
}

// ---- PPTP --------------------------------------------------------------------------------

TEST_F(Ppp, PptpStaticPortRoutesTheServerAndWritesAFilePppdAccepts) {
    // The three lines of pptp_extraoptions are judged one by one. The middle one is refused and
    // logged, and the two around it are kept in their order. novj then stands in the file twice,
    // since an extra option is not compared with those already written.
    set_keys({"wan_proto=pptp", "pptp_use_dhcp=0", "wan_ipaddr=203.0.113.2", "wan_netmask=255.255.255.0",
              "pptp_wan_gateway=203.0.113.1", "pptp_server_name=203.0.113.9", "pptp_reorder=0",
              "pptp_synchronous=1", "pptp_encrypt=0", "mtu_enable=1", "wan_mtu=1400",
              "pptp_extraoptions=refuse-eap\n; touch /tmp/x\nnovj"});
    wan_boot();
    std::string o = slurp("/tmp/ppp/options.pptp");
    // pptp_synchronous=1 shows in two places, as --sync for the pptp program and as the word sync
    // for pppd. The pty command sits in single quotes and reaches a shell, which is why the server
    // name is checked before it gets here.
    EXPECT_EQ(o,
              "defaultroute\nusepeerdns\n"
              "pty 'pptp 203.0.113.9 --localbind 203.0.113.2 --nolaunchpppd --nobuffer --sync'\nsync\n"
              "user 'alice'\nmtu 1400\nnomppe\nnoccp\n"
              "default-asyncmap\nnopcomp\nnoaccomp\nnovj\nnobsdcomp\nnodeflate\nlcp-echo-failure 20\n"
              "lcp-echo-interval 3\nlcp-echo-adaptive\nnoipdefault\nlock\nnoauth\n"
              "refuse-eap\nnovj\n"
              "ip-up-script /tmp/ppp/ip-up\nip-down-script /tmp/ppp/ip-down\n");
    EXPECT_TRUE(log_has("pptp_extraoptions: line \"; touch /tmp/x\" is not a pppd option"));
    EXPECT_EQ(key("pptp_server_ip"), "203.0.113.9");
    EXPECT_EQ(key("pptp_ifname"), "ixp1");
    EXPECT_NE(ip({"route", "show", "203.0.113.9"}).find("via 203.0.113.1 dev ixp1"), std::string::npos)
        << ip({"route"});
    EXPECT_EQ(stub_calls("pppd"), std::vector<std::string>{"pppd file /tmp/ppp/options.pptp"});
    EXPECT_EQ(lines(run({"pidof", "redial"}).out).size(), 1u);

    // The stop removes the server's route and the link marker.
    put("/tmp/ppp/link", "ppp0");
    EXPECT_EQ(service({"pptp", "stop"}).status, 0);
    EXPECT_EQ(ip({"route", "show", "203.0.113.9"}), "");
    EXPECT_FALSE(exists("/tmp/ppp/link"));
}

// Every options file the links write, in each variant, parsed by this
// machine's pppd: an option it rejects that the platform table does not
// cover fails here (exit 2). Exit 4 is the missing /dev/ppp, after parsing.
struct parse_case {
    const char *name;
    std::vector<std::string> keys;
    const char *file;
};
// GoogleTest finds this function through the argument's namespace and prints the row's name when a
// case fails. Without it the report would show the raw bytes of the struct.
void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }
class PppdParses : public Ppp, public ::testing::WithParamInterface<parse_case> {};

// Each row boots the WAN with the stub pppd and then gives the file to the real one. The full path
// is what selects the installed program. The expected status rests on the sandbox having no
// /dev/ppp.
TEST_P(PppdParses, TheGeneratedOptions) {
    set_keys(GetParam().keys);
    wan_boot();
    ASSERT_TRUE(exists(GetParam().file)) << log_lines().size();
    // xl2tpd gives pppd its device; a pty stands in for it.
    Result r = run({"/usr/sbin/pppd", "pty", "true", "file", GetParam().file, "dryrun"});
    EXPECT_EQ(r.status, 4) << r.err << slurp(GetParam().file);
    EXPECT_EQ(r.err.find("unrecognized option"), std::string::npos) << r.err;
}

// The port is .2, its gateway .1 is the far end of the test's link, and the server .9 is an
// address nobody answers on. That is enough here, as nothing in these tests has to reach the
// server.
const std::vector<std::string> PPTP_BASE = {"wan_proto=pptp", "pptp_use_dhcp=0", "wan_ipaddr=203.0.113.2",
                                            "wan_netmask=255.255.255.0", "pptp_wan_gateway=203.0.113.1",
                                            "pptp_server_name=203.0.113.9"};
const std::vector<std::string> L2TP_BASE = {"wan_proto=l2tp", "l2tp_use_dhcp=0", "wan_ipaddr=203.0.113.2",
                                            "wan_netmask=255.255.255.0", "l2tp_wan_gateway=203.0.113.1",
                                            "l2tp_server_name=203.0.113.9"};
// Takes both lists by value, so the shared base lists stay as they are. The additions come last,
// and tests rely on this to override a key of the base list, as with a second pptp_server_name.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    Files, PppdParses,
    ::testing::Values(
        parse_case{"pptp", with(PPTP_BASE, {"pptp_encrypt=0"}), "/tmp/ppp/options.pptp"},
        parse_case{"pptp_mppe_sync", with(PPTP_BASE, {"pptp_encrypt=1", "pptp_synchronous=1"}), "/tmp/ppp/options.pptp"},
        parse_case{"pptp_demand", with(PPTP_BASE, {"ppp_demand=1", "ppp_idletime=5"}), "/tmp/ppp/options.pptp"},
        parse_case{"l2tp", with(L2TP_BASE, {"l2tp_encrypt=0", "mtu_enable=1", "wan_mtu=1400"}), "/tmp/ppp/options.l2tp"},
        parse_case{"l2tp_mppe_ipv6", with(L2TP_BASE, {"l2tp_encrypt=1", "ipv6_enable=1"}), "/tmp/ppp/options.l2tp"},
        parse_case{"l2tp_demand", with(L2TP_BASE, {"ppp_demand=1", "ppp_idletime=2"}), "/tmp/ppp/options.l2tp"}),
    [](const auto &p) { return std::string(p.param.name); });

// The PPTP start waits for the lease while it holds the WAN action; the
// lease's event must get through at once, not after the lock's time-out.
TEST_F(Ppp, PptpOverDhcpGetsItsLeaseWhileTheStartWaits) {
    // busybox picks its applet by the name it is called with, so this link provides a working DHCP
    // client in place of a recording stub.
    ASSERT_EQ(shell("ln -sfn /bin/busybox /usr/local/sbin/udhcpc").status, 0);
    pid_t server = testing_support::spawn({"dnsmasq", "--keep-in-foreground", "--port=0", "--interface=isp0",
                                           "--bind-interfaces", "--dhcp-range=203.0.113.50,203.0.113.60,255.255.255.0",
                                           "--dhcp-option=3,203.0.113.1", "--dhcp-leasefile=/tmp/isp.leases"});
    set_keys({"wan_proto=pptp", "pptp_use_dhcp=1", "pptp_server_name=203.0.113.9", "wan_ipaddr=0.0.0.0"});
    auto t0 = std::chrono::steady_clock::now();
    wan_boot();
    auto took = std::chrono::steady_clock::now() - t0;
    kill(server, SIGTERM);
    // The time limit is the point of the test. A lease event held up by the start's own lock would
    // still arrive in the end, so checking the stored keys alone would not show the delay.
    EXPECT_LT(took, std::chrono::seconds(12));
    EXPECT_EQ(key("dhcpc_done"), "1");
    EXPECT_EQ(key("pptp_server_ip"), "203.0.113.9");
    // The match stops after "203.0.113." because the lease may be any address of the offered
    // range.
    EXPECT_NE(slurp("/tmp/ppp/options.pptp").find("pty 'pptp 203.0.113.9 --localbind 203.0.113."), std::string::npos)
        << slurp("/tmp/ppp/options.pptp");
    EXPECT_EQ(stub_calls("pppd"), std::vector<std::string>{"pppd file /tmp/ppp/options.pptp"});
    EXPECT_FALSE(log_has("not handled"));
}

TEST_F(Ppp, PptpServerThatWouldReachThePtyShellIsRefused) {
    // Placed into the options file, this value would close the quote after 'pptp x' and leave
    // touch /tmp/pwned as a command of its own. The log shows it unchanged, since it holds no
    // control character to replace.
    set_keys(with(PPTP_BASE, {"pptp_server_name=x'; touch /tmp/pwned; '"}));
    wan_boot();
    EXPECT_TRUE(stub_calls("pppd").empty());
    EXPECT_FALSE(exists("/tmp/ppp/options.pptp"));
    EXPECT_TRUE(log_has("pptp_server_name \"x'; touch /tmp/pwned; '\" is not a host name or an address"));
}

// ---- L2TP --------------------------------------------------------------------------------

TEST_F(Ppp, L2tpBootWritesXl2tpdsFileAndDialsThroughItsPipe) {
    set_keys(with(L2TP_BASE, {"l2tp_req_chap=2", "l2tp_ref_pap=0", "l2tp_req_auth=0"}));
    // Made before the boot so that the dial command finds a reader. The bytes wait in the pipe
    // until read_all collects them at the end.
    control_pipe xl2tpd;  // read as xl2tpd would
    ASSERT_GE(xl2tpd.fd, 0);
    wan_boot();
    // The stored switches turn into yes and no: l2tp_req_chap=2 gives "require chap = yes",
    // l2tp_ref_pap=0 gives "refuse pap = no".
    EXPECT_EQ(slurp("/tmp/xl2tpd/xl2tpd.conf"),
              "[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\ndebug state = no\n"
              "debug tunnel = no\n[lac 203.0.113.9]\nlns = 203.0.113.9\nrequire chap = yes\nrefuse pap = no\n"
              "redial = yes\nredial timeout = 15\nrequire authentication = no\nname = alice\n"
              "pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n");
    EXPECT_EQ(stub_calls("xl2tpd"), std::vector<std::string>{"xl2tpd -c /tmp/xl2tpd/xl2tpd.conf"});
    EXPECT_EQ(slurp("/proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_EQ(mode("/tmp/xl2tpd"), 0700u);
    EXPECT_EQ(mode("/var/run/xl2tpd"), 0700u);
    EXPECT_EQ(mode("/tmp/ppp/chap-secrets"), 0600u);
    EXPECT_EQ(xl2tpd.read_all(), "c 203.0.113.9\n");
    EXPECT_NE(ip({"route", "show", "203.0.113.9"}).find("via 203.0.113.1 dev ixp1"), std::string::npos);
}

TEST_F(Ppp, L2tpServerNameWithALineEndWritesNoFileAndNoCommand) {
    // Written as it stands, the value would add a second pppoptfile line to the configuration. In
    // the log its line end shows as a question mark, so the message stays on one line.
    set_keys(with(L2TP_BASE, {"l2tp_server_name=vpn.example.net\npppoptfile = /tmp/evil"}));
    wan_boot();
    EXPECT_FALSE(exists("/tmp/xl2tpd/xl2tpd.conf"));
    EXPECT_TRUE(stub_calls("xl2tpd").empty());
    EXPECT_TRUE(log_has("l2tp_server_name \"vpn.example.net?pppoptfile = /tmp/evil\" is not a host name"));
}

TEST_F(Ppp, DialNowWritesOneCommandAndNeverWaitsForAMissingReader) {
    set_keys({"wan_proto=l2tp", "l2tp_server_name=vpn.example.net"});
    ASSERT_EQ(shell("mkdir -p -m 0700 /var/run/xl2tpd && mkfifo -m 0600 /var/run/xl2tpd/l2tp-control").status, 0);
    auto t0 = std::chrono::steady_clock::now();
    // The pipe exists but nobody has opened it for reading. An ordinary open for writing would
    // block there for good, so the service must give up quickly, log the reason and still end with
    // status 0.
    EXPECT_EQ(service({"force_to_dial", "start"}).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(log_has("xl2tpd is not reading it"));

    {
        int fd = open("/var/run/xl2tpd/l2tp-control", O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(service({"force_to_dial", "start"}).status, 0);
        // The command is 18 bytes long and the buffer 64, so a command sent twice would show up in
        // full and fail the comparison.
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "c vpn.example.net\n");
        close(fd);
    }

    // A regular file where the pipe should be is not written to.
    ASSERT_EQ(shell("rm /var/run/xl2tpd/l2tp-control && touch /var/run/xl2tpd/l2tp-control").status, 0);
    EXPECT_EQ(service({"force_to_dial", "start"}).status, 0);
    EXPECT_EQ(slurp("/var/run/xl2tpd/l2tp-control"), "");
}

// ---- The older PPPoE client --------------------------------------------------------------

TEST_F(Ppp, DisconnectionRestartsTheClientWithItsIndexedKeys) {
    set_keys({"ppp_demand_1=0", "ppp_username_1=bob", "ppp_passwd_1=pw1", "ppp_redialperiod=3", "wan_mtu=1492",
              "ppp_service_1=svc"});
    // Index 1 without demand: nothing happens.
    EXPECT_EQ(service({"disconnected_pppoe", "main", "1"}).status, 0);
    EXPECT_TRUE(stub_calls("pppoecd").empty());
    // A user action in progress: nothing happens.
    set_keys({"ppp_demand_1=1", "action_service=x"});
    EXPECT_EQ(service({"disconnected_pppoe", "main", "1"}).status, 0);
    EXPECT_TRUE(stub_calls("pppoecd").empty());
    // A stored pid of another program is not signalled.
    pid_t other = testing_support::spawn({"sleep", "30"});
    // Clearing action_service lifts the block of the stage before. The stored pid now belongs to a
    // sleep, as happens when a client has ended and its number was given out again.
    set_keys({"action_service=", "pppoe_pid1=" + std::to_string(other), "wan_get_dns_1=9.9.9.9"});
    put("/tmp/ppp/link_1", "ppp1");
    EXPECT_EQ(service({"disconnected_pppoe", "main", "1"}).status, 0);
    EXPECT_EQ(kill(other, 0), 0);
    EXPECT_TRUE(log_has("pppoe_pid1 \"" + std::to_string(other) + "\" is no PPPoE client"));
    kill(other, SIGKILL);
    // The old connection's traces, its marker and its DNS servers, must be gone before the new
    // client reports its own.
    EXPECT_FALSE(exists("/tmp/ppp/link_1"));
    EXPECT_EQ(key("wan_get_dns_1"), "");
    // The user, password and service come from the keys ending in _1, so index 1 never falls back
    // to the plain ppp_username that the fixture sets.
    EXPECT_EQ(stub_calls("pppoecd"),
              std::vector<std::string>{"pppoecd ixp1 -u bob -p pw1 -r 1492 -t 1492 -i 0 -I 10 -T 20 -P 1 -N 0 -C "
                                       "disconnected_pppoe -s svc -k"});
    EXPECT_EQ(link_target("/tmp/ppp/set-pppoepid"), "/sbin/rc\n");

    // The client itself is signalled.
    ASSERT_EQ(shell("mkdir -p /tmp/t && cp /bin/sleep /tmp/t/pppoecd").status, 0);
    pid_t client = testing_support::spawn({"/tmp/t/pppoecd", "30"});
    // Until the child has executed the copy, its comm is still the test's own and the service
    // would take it for another program. The wait is at most 50 times 20 ms, one second.
    for (int i = 0; i < 50 && slurp("/proc/" + std::to_string(client) + "/comm") != "pppoecd\n"; ++i) usleep(20000);
    set_keys({"pppoe_pid1=" + std::to_string(client)});
    EXPECT_EQ(service({"disconnected_pppoe", "main", "1"}).status, 0);
    int status = 0;
    // Cannot hang for long: if no signal is sent, the sleep ends by itself after 30 seconds and
    // the check for SIGTERM on the next line fails.
    EXPECT_EQ(waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The client's password is never logged.
    for (const auto &l : log_lines()) EXPECT_EQ(l.find("pw1"), std::string::npos) << l;
}

// ---- Up and down events -----------------------------------------------------------------

class PppEvents : public Ppp {
   protected:
    void SetUp() override {
        Ppp::SetUp();
        // As pppd leaves it before its up event: the local and the peer address.
        ASSERT_EQ(shell("ip tuntap add dev ppp0 mode tun && ip link set ppp0 up && "
                        "ip addr add 100.64.1.2 peer 100.64.0.1 dev ppp0").status, 0);
        ASSERT_EQ(shell("mkdir -m 0700 -p /tmp/ppp").status, 0);
        set_keys({"wan_proto=pppoe", "wan_ipaddr=0.0.0.0"});
    }
    std::map<std::string, std::string> up_env = {{"IFNAME", "ppp0"}, {"IPLOCAL", "100.64.1.2"},
                                                 {"IPREMOTE", "100.64.0.1"}, {"DNS1", "9.9.9.9"},
                                                 {"DNS2", "1.1.1.1"}, {"MTU", "1492"}, {"AC_NAME", "ac1"}};
    Result up(const std::map<std::string, std::string> &env) {
        // pppd's arguments: interface, tty, speed, local, remote, ipparam.
        return service({"ipup", "main", "ppp0", "", "0", "100.64.1.2", "100.64.0.1"}, env);
    }
};

TEST_F(PppEvents, UpStoresTheLinkConfiguresPpp0AndCompletesTheWan) {
    Result r = up(up_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(key("wan_iface"), "ixp1");  // the completion puts the port back
    EXPECT_EQ(key("pppd_pppifname"), "ppp0");
    EXPECT_EQ(key("pppoe_ifname"), "ppp0");
    // The address from before the event, set in SetUp, is kept here while wan_ipaddr takes the
    // link's.
    EXPECT_EQ(key("wan_ipaddr_buf"), "0.0.0.0");
    EXPECT_EQ(key("wan_ipaddr"), "100.64.1.2");
    EXPECT_EQ(key("wan_netmask"), "255.255.255.255");
    EXPECT_EQ(key("wan_gateway"), "100.64.0.1");
    EXPECT_EQ(key("wan_get_dns"), "9.9.9.9 1.1.1.1");
    EXPECT_EQ(key("ppp_get_ac"), "ac1");
    EXPECT_EQ(key("wan_run_mtu"), "1492");
    EXPECT_EQ(slurp("/tmp/ppp/link"), "ppp0");
    EXPECT_NE(ip({"-4", "-o", "addr", "show", "dev", "ppp0"}).find("inet 100.64.1.2 peer 100.64.0.1/32"),
              std::string::npos);
    EXPECT_EQ(key("wanup"), "1");
    EXPECT_NE(default_routes().find("dev ppp0"), std::string::npos) << default_routes();
}

TEST_F(PppEvents, AnUpEventDuringAnotherWanActionWaitsForItInsteadOfBeingLost) {
    ASSERT_EQ(shell("touch /tmp/.wan_action.lock && chmod 600 /tmp/.wan_action.lock").status, 0);
    // flock keeps the WAN action's lock for two seconds. The pause below gives it time to take the
    // lock, so about 1.7 seconds of waiting remain and the limit of one second leaves slack.
    pid_t holder = testing_support::spawn({"flock", "/tmp/.wan_action.lock", "sleep", "2"});
    usleep(300000);
    auto t0 = std::chrono::steady_clock::now();
    Result r = up(up_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(key("wanup"), "1");
    EXPECT_EQ(slurp("/tmp/ppp/link"), "ppp0");
    waitpid(holder, nullptr, 0);
}

// What reaches the store of pppd's DNS and address variables.
struct env_case {
    const char *name;
    std::map<std::string, std::string> env;
    const char *dns, *ipaddr;
};
void PrintTo(const env_case &c, std::ostream *os) { *os << c.name; }
class PppUpEnv : public PppEvents, public ::testing::WithParamInterface<env_case> {};

TEST_P(PppUpEnv, Values) {
    std::map<std::string, std::string> env = {{"IFNAME", "ppp0"}};
    for (const auto &[k, v] : GetParam().env) env[k] = v;
    Result r = up(env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(key("wan_get_dns"), GetParam().dns);
    EXPECT_EQ(key("wan_ipaddr"), GetParam().ipaddr);
}

// Each variable is judged on its own. A line end in IPLOCAL loses the address but DNS1 is still
// stored, and a bad DNS1 leaves DNS2 as the only server, with no blank in front. Blanks around a
// good address are trimmed, not refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PppUpEnv,
    ::testing::Values(env_case{"only_dns2", {{"DNS2", "1.1.1.1"}}, "1.1.1.1", "0.0.0.0"},
                      env_case{"no_dns", {}, "", "0.0.0.0"},
                      env_case{"blanks_removed", {{"IPLOCAL", " 100.64.1.2 "}}, "", "100.64.1.2"},
                      env_case{"newline_refused", {{"IPLOCAL", "100.64.1.2\n1.2.3.4"}, {"DNS1", "9.9.9.9"}}, "9.9.9.9",
                               "0.0.0.0"},
                      env_case{"shell_refused", {{"DNS1", "9.9.9.9;reboot"}, {"DNS2", "1.1.1.1"}}, "1.1.1.1",
                               "0.0.0.0"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(PppEvents, RefusedEnvironmentValuesAreLoggedAndOddNamesNotStored) {
    auto env = up_env;
    env["AC_NAME"] = "ac$(reboot)";
    env["DNS1"] = "9.9.9.9\nnameserver 6.6.6.6";
    EXPECT_EQ(up(env).status, 0);
    EXPECT_TRUE(log_has("environment DNS1 \"9.9.9.9?nameserver 6.6.6.6\" is not a valid value"));
    EXPECT_TRUE(log_has("environment AC_NAME"));
    EXPECT_EQ(key("ppp_get_ac"), "");
    EXPECT_EQ(key("wan_get_dns"), "1.1.1.1");
}

TEST_F(PppEvents, SpecialCallAndAMarkerThatCannotBeWritten) {
    // The mobile modem's interface with its address, as its driver leaves it.
    ASSERT_EQ(shell("ip tuntap add dev wwan0 mode tun && ip link set wwan0 up && "
                    "ip addr add 100.65.0.2/30 dev wwan0").status, 0);
    set_keys({"wan_ipaddr=100.65.0.2"});
    // With "fastpath" the event completes the WAN for the named interface but writes no link
    // marker.
    EXPECT_EQ(service({"ipup", "main", "wwan0", "fastpath"}).status, 0);
    EXPECT_FALSE(exists("/tmp/ppp/link"));
    EXPECT_EQ(key("wanup"), "1");  // completed for wwan0

    set_keys({"wanup=0", "wan_ipaddr=0.0.0.0"});
    // A directory in the marker's place makes opening it for writing fail. The service passes the
    // error number on as its exit status. Neither the address nor wanup may have changed, so a
    // failed marker must stop the event before the link is stored.
    ASSERT_EQ(shell("mkdir /tmp/ppp/link").status, 0);
    Result r = up(up_env);
    EXPECT_EQ(r.status, 21) << r.err;  // EISDIR
    EXPECT_NE(r.err.find("/tmp/ppp/link"), std::string::npos) << r.err;
    EXPECT_NE(key("wanup"), "1");
    EXPECT_EQ(key("wan_ipaddr"), "0.0.0.0");

    // A link planted in its place is not followed.
    ASSERT_EQ(shell("rmdir /tmp/ppp/link && ln -s /tmp/target /tmp/ppp/link").status, 0);
    EXPECT_NE(up(up_env).status, 0);
    // Writing through the link would have created this file.
    EXPECT_FALSE(exists("/tmp/target"));
}

TEST_F(PppEvents, DownCountsTrafficIn64BitsAndRemovesTheMarker) {
    // 3000000000 does not fit a signed 32-bit number. Adding the session's 1000 has to give
    // 3000001000, and 5 plus 7 gives 12.
    set_keys({"ppp_traffic=1", "ppp_byte_in=3000000000", "ppp_byte_out=5"});
    put("/tmp/ppp/link", "ppp0");
    Result r = service({"ipdown", "main", "ppp0"}, {{"BYTES_RCVD", "1000"}, {"BYTES_SENT", "7"}});
    // A down event ends with status 1 in the normal case, so this is not a failure.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(key("ppp_byte_in"), "3000001000");
    EXPECT_EQ(key("ppp_byte_out"), "12");
    long stamp = std::atol(key("ppp_byte_stamp").c_str());
    EXPECT_TRUE(stamp == 0 || std::labs(stamp - time(nullptr)) < 60) << stamp;
    EXPECT_FALSE(exists("/tmp/ppp/link"));
    EXPECT_EQ(key("pppoe_ifname"), "");
}

TEST_F(PppEvents, DownCountsStopAtTheLargestCountInsteadOfWrapping) {
    // Both sums pass the largest signed 64-bit value. The first starts at it, and the second would
    // reach 9223372036854776000, which is 193 too many. Both have to stay at the limit, as a
    // wrapped count would turn negative.
    set_keys({"ppp_traffic=1", "ppp_byte_in=9223372036854775807", "ppp_byte_out=9223372036854775000"});
    Result r = service({"ipdown", "main", "ppp0"},
                       {{"BYTES_RCVD", "9223372036854775807"}, {"BYTES_SENT", "1000"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(key("ppp_byte_in"), "9223372036854775807");
    EXPECT_EQ(key("ppp_byte_out"), "9223372036854775807");
}

TEST_F(PppEvents, PptpUpReplacesTheDefaultRouteAndDownPutsThePortsBackOnce) {
    set_keys({"wan_proto=pptp", "wan_ipaddr=203.0.113.2", "pptp_wan_gateway=203.0.113.1", "pptp_ifname=ixp1",
              "pptp_use_dhcp=0"});
    ASSERT_EQ(shell("ip addr add 203.0.113.2/24 dev ixp1 && ip link set ixp1 up && "
                    "ip route add default via 203.0.113.1 dev ixp1").status, 0);
    EXPECT_EQ(up(up_env).status, 0);
    // With PPTP the port keeps its own address in wan_ipaddr and the tunnel's goes to pptp_get_ip.
    // The down event needs the port's settings to put its route back.
    EXPECT_EQ(key("pptp_get_ip"), "100.64.1.2");
    EXPECT_EQ(key("wan_ipaddr"), "203.0.113.2");
    EXPECT_NE(default_routes().find("dev ppp0"), std::string::npos) << default_routes();
    EXPECT_EQ(default_routes().find("dev ixp1"), std::string::npos) << default_routes();
    // The down event is run twice to show that it can repeat: the port's default route is back and
    // its MASQUERADE rule is there once, not twice.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(service({"ipdown", "main", "ppp0"}).status, 1);
    EXPECT_NE(default_routes().find("via 203.0.113.1 dev ixp1"), std::string::npos) << default_routes();
    std::string nat = run({"iptables-save", "-t", "nat"}).out;
    size_t first = nat.find("-A POSTROUTING -o ixp1 -j MASQUERADE");
    EXPECT_NE(first, std::string::npos) << nat;
    EXPECT_EQ(nat.find("-A POSTROUTING -o ixp1 -j MASQUERADE", first + 1), std::string::npos) << nat;
}

// ---- Redial, the WAN address, WAN-up scripts ------------------------------------------------

TEST_F(Ppp, TheRedialWatcherRunsOnceAndStops) {
    set_keys({"wan_proto=static"});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(service({"redial", "start"}).status, 0);
    EXPECT_EQ(link_target("/tmp/ppp/redial"), "/sbin/redial\n");
    EXPECT_EQ(lines(run({"pidof", "redial"}).out).size(), 1u);
    EXPECT_TRUE(log_has("ppp_redial : daemon successfully started"));
    EXPECT_EQ(service({"redial", "stop"}).status, 0);
    EXPECT_NE(run({"pidof", "redial"}).status, 0);
}

TEST_F(Ppp, TheWatcherRedialsALinkNobodyDialsAnyMore) {
    set_keys({"wan_proto=pppoe", "ppp_redialperiod=1"});
    EXPECT_EQ(service({"redial", "start"}).status, 0);
    // No link and no pppd: the watcher starts the WAN again (which runs pppd).
    auto dialled = [] { return !stub_calls("pppd").empty(); };
    // Waits up to 5 seconds, with a redial period of 1. One call is enough, because the watcher
    // may well dial again before it is stopped.
    for (int i = 0; i < 50 && !dialled(); ++i) usleep(100000);
    EXPECT_TRUE(dialled());
    EXPECT_TRUE(log_has("ppp_redial: WAN link pppoe is down and nothing dials it: redialling"));
    EXPECT_EQ(service({"redial", "stop"}).status, 0);
}

// link says whether the marker file exists when the address is asked for, and status and out are
// what the caller must get.
struct wanip_case {
    const char *name;
    std::vector<std::string> keys;
    bool link;
    int status;
    const char *out;
};
void PrintTo(const wanip_case &c, std::ostream *os) { *os << c.name; }
class CheckWanIp : public Ppp, public ::testing::WithParamInterface<wanip_case> {};

TEST_P(CheckWanIp, PrintsTheAddressOrFails) {
    set_keys(GetParam().keys);
    if (GetParam().link) put("/tmp/ppp/link", "ppp0");
    Result r = service({"checkwanip", "main"});
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
}

// A stored address does not count by itself: without the marker the PPPoE row fails although
// wan_ipaddr is set. PPTP and L2TP answer with the tunnel's address from their own keys, not with
// wan_ipaddr. A zero address and a disabled WAN fail with no output.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckWanIp,
    ::testing::Values(wanip_case{"down", {"wan_proto=pppoe", "wan_ipaddr=100.64.1.2"}, false, 255, ""},
                      wanip_case{"pppoe", {"wan_proto=pppoe", "wan_ipaddr=100.64.1.2"}, true, 0, "100.64.1.2\n"},
                      wanip_case{"pptp", {"wan_proto=pptp", "wan_ipaddr=203.0.113.2", "pptp_get_ip=10.0.0.2"}, true, 0,
                                 "10.0.0.2\n"},
                      wanip_case{"l2tp", {"wan_proto=l2tp", "l2tp_get_ip=10.0.0.3"}, true, 0, "10.0.0.3\n"},
                      wanip_case{"zero", {"wan_proto=pppoe", "wan_ipaddr=0.0.0.0"}, true, 255, ""},
                      wanip_case{"disabled", {"wan_proto=disabled", "wanup=1", "wan_ipaddr=1.2.3.4"}, false, 255, ""}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Ppp, CheckWanIpPrefersTheGlobalIpv6AddressForAnIpv6Provider) {
    // nodad skips duplicate address detection, so the address is usable at once instead of being
    // tentative when the service looks.
    ASSERT_EQ(shell("ip link set ixp1 up && ip -6 addr add 2001:db8::5/64 dev ixp1 nodad").status, 0);
    set_keys({"wan_proto=static", "wanup=1", "wan_ipaddr=203.0.113.2", "ipv6_typ=ipv6native"});
    Result r = service({"checkwanip", "main"}, {{"INADYN_PROVIDER", "default@ipv6.example"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2001:db8::5\n");
    r = service({"checkwanip", "main"}, {{"INADYN_PROVIDER", "default@example"}});
    EXPECT_EQ(r.out, "203.0.113.2\n");
}

TEST_F(Ppp, WanupRunsTheOwnersWanupScripts) {
    put("/tmp/etc/config/a.wanup", "#!/bin/sh\necho ran > /tmp/wanup.marker\n", 0755);
    // The backup is executable as well, so only its name keeps it from running: .wanup has to be
    // the end of the name.
    put("/tmp/etc/config/a.wanup.bak", "#!/bin/sh\necho bak > /tmp/bak.marker\n", 0755);
    EXPECT_EQ(service({"wanup", "start"}).status, 0);
    EXPECT_EQ(slurp("/tmp/wanup.marker"), "ran\n");
    EXPECT_FALSE(exists("/tmp/bak.marker"));
}

// ---- Heartbeat login ----------------------------------------------------------------------

TEST_F(Ppp, HeartbeatWritesItsPrivateFileAndStartsOneClient) {
    set_keys({"wan_proto=heartbeat", "hb_server_ip=10.1.1.1", "ppp_username=bob", "ppp_passwd=pw"});
    EXPECT_EQ(service({"heartbeat_boot", "start"}).status, 0);
    EXPECT_EQ(slurp("/tmp/bpalogin.conf"),
              "username bob\npassword pw\nauthserver 10.1.1.1\nlocalport 5050\nlogging syslog\ndebuglevel 2\n"
              "minheartbeatinterval 60\nmaxheartbeatinterval 420\nconnectedprog hb_connect\n"
              "disconnectedprog hb_disconnect\n");
    EXPECT_EQ(mode("/tmp/bpalogin.conf"), 0600u);
    EXPECT_EQ(key("hb_server_name"), "10.1.1.1");
    EXPECT_EQ(stub_calls("bpalogin"), std::vector<std::string>{"bpalogin -c /tmp/bpalogin.conf"});
    EXPECT_EQ(lines(run({"pidof", "redial"}).out).size(), 1u);
    EXPECT_TRUE(log_has("heartbeat: Connecting to HB server [10.1.1.1]"));

    // A redial start with an earlier login: -t, and no watcher.
    put("/tmp/hb_connect_success", "");
    EXPECT_EQ(service({"heartbeat_redial", "start"}).status, 0);
    EXPECT_EQ(stub_calls("bpalogin").back(), "bpalogin -c /tmp/bpalogin.conf -t");
    EXPECT_EQ(lines(run({"pidof", "redial"}).out).size(), 1u);
}

struct hb_server_case {
    const char *name;
    std::vector<std::string> keys;
    const char *server;
    bool authdomain;
};
void PrintTo(const hb_server_case &c, std::ostream *os) { *os << c.name; }
class HeartbeatServer : public Ppp, public ::testing::WithParamInterface<hb_server_case> {};

TEST_P(HeartbeatServer, IsChosen) {
    // The row's keys are set after these, so a row can rely on the gateway being there as the last
    // choice.
    set_keys({"wan_proto=heartbeat", "wan_gateway=192.0.2.1"});
    set_keys(GetParam().keys);
    EXPECT_EQ(service({"heartbeat_boot", "start"}).status, 0);
    EXPECT_EQ(key("hb_server_name"), GetParam().server);
    std::string conf = slurp("/tmp/bpalogin.conf");
    // The line end is part of the search, so a longer name that merely begins with the expected
    // server does not match.
    EXPECT_NE(conf.find(std::string("authserver ") + GetParam().server + "\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("authdomain ") != std::string::npos, GetParam().authdomain) << conf;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeartbeatServer,
    ::testing::Values(hb_server_case{"provider", {"hb_server_ip=0.0.0.0", "wan_get_domain=hb3.example.net"},
                                     "hb-server.hb3.example.net", true},
                      hb_server_case{"gateway", {"wan_get_domain=other.example"}, "192.0.2.1", false}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Ppp, HeartbeatRefusesAPasswordThatAddsADirective) {
    // Each directive of this file is one line, so the unchecked password would add a connectedprog
    // line and have the client run /tmp/evil.
    set_keys({"wan_proto=heartbeat", "hb_server_ip=10.1.1.1", "ppp_passwd=pw\nconnectedprog /tmp/evil"});
    EXPECT_EQ(service({"heartbeat_boot", "start"}).status, 0);
    EXPECT_FALSE(exists("/tmp/bpalogin.conf"));
    EXPECT_TRUE(stub_calls("bpalogin").empty());
    EXPECT_TRUE(log_has("ppp_passwd holds a control character"));
    // Not a heartbeat WAN: nothing at all.
    set_keys({"wan_proto=dhcp", "ppp_passwd=pw"});
    EXPECT_EQ(service({"heartbeat_boot", "start"}).status, 0);
    EXPECT_TRUE(stub_calls("bpalogin").empty());
}

TEST_F(Ppp, HeartbeatLoginLetsTheServerInOnceAndLogoutTakesTheWanDown) {
    set_keys({"wan_proto=heartbeat", "wan_ipaddr=192.0.2.10", "wan_netmask=255.255.255.0"});
    // The WAN is up only with its address on the port.
    ASSERT_EQ(shell("ip addr add 192.0.2.10/24 dev ixp1").status, 0);
    // The server's address is left out, so the call prints its usage and writes no marker. Status
    // 1 is what a complete login returns, so here it must be something else.
    Result r = service({"hb_connect", "main", "5050", "link-1"});
    EXPECT_NE(r.status, 1);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
    EXPECT_FALSE(exists("/tmp/ppp/link"));

    for (int i = 0; i < 2; ++i) EXPECT_EQ(service({"hb_connect", "main", "5050", "link-1", "10.1.1.1"}).status, 1);
    // The second login appends to the marker instead of replacing it, whereas its firewall rule is
    // not added again.
    EXPECT_EQ(slurp("/tmp/ppp/link"), "link-1link-1");
    EXPECT_EQ(key("wanup"), "1");
    std::string rules = run({"iptables", "-S", "INPUT"}).out;
    // The rule is narrowed to the login server as source, the WAN address as target and UDP port
    // 5050, the localport of the client's configuration.
    std::string rule = "-A INPUT -s 10.1.1.1/32 -d 192.0.2.10/32 -i ixp1 -p udp -m udp --dport 5050 -j ACCEPT";
    size_t at = rules.find(rule);
    EXPECT_NE(at, std::string::npos) << rules;
    EXPECT_EQ(rules.find(rule, at + 1), std::string::npos) << rules;
    // A firewall rebuild keeps it, once.
    EXPECT_EQ(service({"firewall", "start"}).status, 0);
    rules = run({"iptables", "-S", "INPUT"}).out;
    at = rules.find(rule);
    EXPECT_NE(at, std::string::npos) << rules;
    EXPECT_EQ(rules.find(rule, at + 1), std::string::npos) << rules;

    // With the extra argument the event leaves the WAN up. The call without it below is the one
    // that takes the WAN down.
    EXPECT_EQ(service({"hb_disconnect", "main", "1"}).status, 0);
    EXPECT_EQ(key("wanup"), "1");
    // The marker is written anew, so that its absence afterwards is the work of the second call.
    put("/tmp/ppp/link", "x");
    EXPECT_EQ(service({"hb_disconnect", "main"}).status, 0);
    EXPECT_EQ(key("wanup"), "0");
    EXPECT_FALSE(exists("/tmp/ppp/link"));
}

}  // namespace
