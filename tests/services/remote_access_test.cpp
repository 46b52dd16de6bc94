// Remote access: dropbear with the host key the store keeps, real log-ins
// with the password and with a stored key, the factory-credential rule, and
// the starts of telnetd, the MAC-Telnet server and the web server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "boot/defaults.h"
#include "platform/daemons.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/remote_access.h"
#include "services/services.h"
#include "lab/lab.h"
#include "services_helpers.h"

using namespace services_test;

namespace {

// The router's account layout: /etc/passwd is the generated one (root's
// home /tmp/root), no shadow file, only the files in the name service.
void router_accounts(const std::string &password) {
    ASSERT_EQ(shell("ln -sf /tmp/etc/passwd /etc/passwd && ln -sf /tmp/etc/group /etc/group && "
                    "rm -f /etc/shadow && printf 'passwd: files\\ngroup: files\\nshadow: files\\n' "
                    "> /etc/nsswitch.conf && echo welcome > /tmp/loginprompt")
                  .status,
              0);
    auto r = run({"/sbin/service", "setuserpasswd", "main", "admin"}, password + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
}

void ssh_keys(const std::string &port = "22") {
    set_keys({{"sshd_enable", "1"}, {"sshd_port", port}, {"sshd_rw", "65536"}, {"sshd_passwd_auth", "1"},
              {"sshd_forwarding", "0"}, {"sshd_ed25519_host_key", ""}, {"sshd_authorized_keys", ""}});
}

// A log-in as root over loopback running `echo LOGGEDIN`. accept: take an
// unknown host key (-y); otherwise the client's known hosts must match.
Result login(const std::vector<std::string> &opts, const std::string &password = "", bool accept = true) {
    std::vector<std::string> argv = {"timeout", "15", "dbclient"};
    if (accept) argv.push_back("-y");
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.insert(argv.end(), {"root@127.0.0.1", "echo", "LOGGEDIN"});
    std::map<std::string, std::string> env = {{"HOME", "/tmp/client"}};
    if (!password.empty()) env["DROPBEAR_PASSWORD"] = password;
    shell("mkdir -p /tmp/client/.ssh");
    return run(argv, "", env);
}

bool logged_in(const Result &r) { return r.status == 0 && r.out.find("LOGGEDIN") != std::string::npos; }

// A client key pair; the public line for sshd_authorized_keys.
std::string client_key(const std::string &path) {
    EXPECT_EQ(run({"dropbearkey", "-t", "ed25519", "-f", path}).status, 0);
    for (auto &l : lines(run({"dropbearkey", "-y", "-f", path}).out))
        if (l.rfind("ssh-ed25519 ", 0) == 0) return l;
    return "";
}

bool dropbear_up(int port = 22) {
    return wait_for([&] { return pidof("dropbear") > 0 && tcp_listening(port); });
}

}  // namespace

TEST(Sshd, FactoryCredentialsKeepEveryRemoteShellOff) {
    ssh_keys();
    nvram_set("http_username", factory_http_username());
    nvram_set("http_passwd", factory_http_passwd());
    nvram_set("telnetd_enable", "1");
    install_stub("telnetd");
    service({"sshd", "start"});
    service({"telnetd", "start"});
    EXPECT_EQ(pidof("dropbear"), -1);
    EXPECT_FALSE(log_has("dropbear -b"));
    EXPECT_TRUE(stub_calls("telnetd").empty());
    EXPECT_TRUE(log_has("factory web credentials are unchanged"));

    // The password change from the factory one starts both.
    router_accounts("n3wpw");
    EXPECT_TRUE(dropbear_up());
    EXPECT_EQ(stub_calls("telnetd"), std::vector<std::string>{"telnetd"});
}

TEST(Sshd, PasswordAndStoredKeyLogInsWithAHostKeyKeptInTheStore) {
    router_accounts("n3wpw");
    ssh_keys();
    std::string pub = client_key("/tmp/client_key");
    nvram_set("sshd_authorized_keys", pub.c_str());
    service({"sshd", "start"});
    ASSERT_TRUE(dropbear_up());

    std::string stored = nvram_safe_get("sshd_ed25519_host_key");
    EXPECT_EQ(stored.rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(mode_of("/tmp/root/.ssh"), 0700);
    EXPECT_EQ(mode_of("/tmp/root/.ssh/ssh_host_ed25519_key"), 0600);
    EXPECT_EQ(mode_of("/tmp/root/.ssh/authorized_keys"), 0600);
    // The key is in the persistent image too.
    EXPECT_NE(run({"nvram", "show"}).out.find("sshd_ed25519_host_key=-----BEGIN"), std::string::npos);

    Result good = login({}, "n3wpw");
    EXPECT_TRUE(logged_in(good)) << good.err;
    EXPECT_FALSE(logged_in(login({}, "wrong")));
    Result key = login({"-i", "/tmp/client_key"});
    EXPECT_TRUE(logged_in(key)) << key.err;

    // Stopped and started again: the same host key, not made anew, so the
    // client's known-hosts check passes.
    std::string host_pub;
    for (auto &l : lines(run({"dropbearkey", "-y", "-f", "/tmp/root/.ssh/ssh_host_ed25519_key"}).out))
        if (l.rfind("ssh-ed25519 ", 0) == 0) host_pub = l.substr(0, l.find(' ', 12));  // no comment
    ASSERT_FALSE(host_pub.empty());
    put("/tmp/client/.ssh/known_hosts", "127.0.0.1 " + host_pub + "\n", 0600);
    service({"sshd", "stop"});
    EXPECT_EQ(pidof("dropbear"), -1);
    service({"sshd", "start"});
    ASSERT_TRUE(dropbear_up());
    EXPECT_EQ(log_count("dropbearkey -t ed25519"), 1u);
    EXPECT_EQ(stored, nvram_safe_get("sshd_ed25519_host_key"));
    Result again = login({"-i", "/tmp/client_key"}, "", false);
    EXPECT_TRUE(logged_in(again)) << again.err;

    // A key taken out of the store loses its access.
    nvram_set("sshd_authorized_keys", "");
    service({"sshd", "start"});
    ASSERT_TRUE(dropbear_up());
    EXPECT_FALSE(exists("/tmp/root/.ssh/authorized_keys"));
    EXPECT_FALSE(logged_in(login({"-i", "/tmp/client_key"})));
}

TEST(Sshd, PasswordLogInAndForwardingFollowTheirKeys) {
    router_accounts("n3wpw");
    ssh_keys("2222");
    std::string pub = client_key("/tmp/client_key");
    nvram_set("sshd_authorized_keys", pub.c_str());
    nvram_set("sshd_passwd_auth", "0");
    service({"sshd", "start"});
    ASSERT_TRUE(dropbear_up(2222));
    EXPECT_FALSE(logged_in(login({"-p", "2222"}, "n3wpw")));
    EXPECT_TRUE(logged_in(login({"-p", "2222", "-i", "/tmp/client_key"})));

    // A forwarded connection to the server's own port: with forwarding off
    // the channel is refused, with it on the server's greeting comes back.
    auto forward = [] {
        return run({"timeout", "5", "dbclient", "-y", "-p", "2222", "-i", "/tmp/client_key", "-B", "127.0.0.1:2222",
                    "root@127.0.0.1"},
                   "", {{"HOME", "/tmp/client"}})
            .out;
    };
    EXPECT_EQ(forward().find("SSH-2.0"), std::string::npos);
    nvram_set("sshd_forwarding", "1");
    service({"sshd", "start"});
    ASSERT_TRUE(dropbear_up(2222));
    EXPECT_NE(forward().find("SSH-2.0"), std::string::npos);
}

TEST(Sshd, ArgumentsOfTheStoredSettings) {
    struct Case {
        const char *passwd_auth, *forwarding;
        std::vector<std::string> tail;
    } cases[] = {
        {"0", "1", {"-s", "-a"}},
        {"1", "1", {"-a"}},
        {"1", "0", {"-j", "-k"}},
        {"0", "0", {"-s", "-j", "-k"}},
    };
    set_keys({{"sshd_port", "22"}, {"sshd_rw", "65536"}});
    for (auto &c : cases) {
        set_keys({{"sshd_passwd_auth", c.passwd_auth}, {"sshd_forwarding", c.forwarding}});
        std::vector<std::string> want = {"dropbear", "-b", "/tmp/loginprompt", "-r",
                                         "/tmp/root/.ssh/ssh_host_ed25519_key", "-p", "22", "-W", "65536"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(dropbear_argv(), want) << c.passwd_auth << c.forwarding;
    }
}

TEST(Sshd, AMissingKeyGeneratorIsReportedAndNothingIsStored) {
    router_accounts("n3wpw");
    ssh_keys();
    shell("rm -f $(command -v dropbearkey)");
    service({"sshd", "start"});
    EXPECT_STREQ(nvram_safe_get("sshd_ed25519_host_key"), "");
    EXPECT_TRUE(log_has("dropbearkey failed"));
    EXPECT_FALSE(log_has("dropbear : daemon successfully started"));
    EXPECT_TRUE(log_has("dropbear failed to start (exit status"));
}

TEST(Httpd, ArgumentsOfTheStoredSettings) {
    struct Case {
        const char *http, *https, *port, *sport;
        std::vector<std::string> want;
    } cases[] = {
        {"1", "1", "80", "443", {"httpd", "-n", "-S", "-p", "80", "-m", "443"}},
        {"1", "0", "", "443", {"httpd", "-n"}},
        {"0", "1", "80", "8443", {"httpd", "-S", "-m", "8443"}},
        {"0", "0", "80", "443", {}},
    };
    for (auto &c : cases) {
        set_keys({{"http_enable", c.http}, {"https_enable", c.https}, {"http_lanport", c.port},
                  {"https_lanport", c.sport}});
        EXPECT_EQ(httpd_argv(), c.want) << c.http << c.https;
    }
}

TEST(Httpd, StartsFromWwwAndItsStopRemovesThePidFile) {
    install_stub("httpd");
    set_keys({{"http_enable", "1"}, {"https_enable", "1"}, {"http_lanport", "80"}, {"https_lanport", "443"}});
    put("/var/run/httpd.pid", "123\n");
    service({"httpd", "start"});
    EXPECT_EQ(stub_calls("httpd"), std::vector<std::string>{"httpd -n -S -p 80 -m 443"});
    put("/var/run/httpd.pid", "123\n");
    service({"httpd", "stop"});
    EXPECT_FALSE(exists("/var/run/httpd.pid"));
}

TEST(Mactelnetd, UsersFileIsPrivateAndBadPasswordsStartNothing) {
    install_stub("mactelnetd");
    struct Case {
        const char *passwd;
        bool starts;
    } cases[] = {{"s3cret", true}, {"", false}, {"two\nlines", false}};
    for (auto &c : cases) {
        unlink("/tmp/mactelnetd.users");
        unlink("/.sandbox/stubs/mactelnetd.log");
        set_keys({{"mactelnetd_enable", "1"}, {"mactelnetd_passwd", c.passwd}});
        service({"mactelnetd", "start"});
        if (c.starts) {
            EXPECT_EQ(slurp("/tmp/mactelnetd.users"), "root:s3cret\n");
            EXPECT_EQ(mode_of("/tmp/mactelnetd.users"), 0600);
            EXPECT_EQ(stub_calls("mactelnetd"), std::vector<std::string>{"mactelnetd -n"});
        } else {
            EXPECT_FALSE(exists("/tmp/mactelnetd.users")) << c.passwd;
            EXPECT_TRUE(stub_calls("mactelnetd").empty()) << c.passwd;
        }
    }
    EXPECT_TRUE(log_has("mactelnetd_passwd holds a line break"));
    EXPECT_FALSE(log_has("s3cret"));
}

// The router in the lab: a LAN client logs in; from the ISP's side the SSH
// server is closed by the firewall.
TEST(SshdLab, ALanClientLogsInAndTheWanSideIsClosed) {
    ASSERT_TRUE(lab::up());
    router_accounts("n3wpw");
    ssh_keys();
    for (auto step : {std::vector<std::string>{"lan", "start"}, {"wan_boot", "start"}}) {
        auto r = service(step);
        ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
    }
    ASSERT_TRUE(lab::wait_key("wanup", "1", 15)) << slurp("/var/log/service.log");
    nvram_set("remote_mgt_ssh", "0");
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    service({"sshd", "start"});
    ASSERT_TRUE(dropbear_up());
    auto from = [](const std::string &ns, const std::string &host, const std::string &password) {
        shell("mkdir -p /tmp/client/.ssh");
        return run({"ip", "netns", "exec", ns, "env", "HOME=/tmp/client", "DROPBEAR_PASSWORD=" + password, "timeout",
                    "10", "dbclient", "-y", "root@" + host, "echo", "LOGGEDIN"});
    };
    Result lan = from("lan", "192.168.1.1", "n3wpw");
    EXPECT_TRUE(logged_in(lan)) << lan.err;
    EXPECT_FALSE(logged_in(from("lan", "192.168.1.1", "wrong")));
    std::string wan = nvram_safe_get("wan_ipaddr");
    Result isp = from("isp", wan, "n3wpw");
    EXPECT_FALSE(logged_in(isp));
    EXPECT_EQ(isp.err.find("Remote closed"), std::string::npos) << isp.err;  // never reached the server
    lab::down();
}

// Debian's mactelnetd with the generated users file: a client on the link
// logs in with the stored password, a wrong one is refused.
TEST(Mactelnetd, AClientOnTheLinkLogsInWithTheStoredPassword) {
    if (!program_on_path("mactelnetd") || !program_on_path("mactelnet")) GTEST_SKIP() << "mactelnet-server missing";
    ASSERT_EQ(shell("ip netns add cl && ip link add rt0 type veth peer name c0 && ip link set c0 netns cl && "
                    "ip link set rt0 up && ip -n cl link set c0 up && ip -n cl link set lo up && "
                    "ip addr add 10.5.0.1/24 dev rt0 && ip -n cl addr add 10.5.0.2/24 dev c0")
                  .status,
              0);
    set_keys({{"mactelnetd_enable", "1"}, {"mactelnetd_passwd", "s3cret"}});
    service({"mactelnetd", "start"});
    ASSERT_TRUE(wait_for([] { return pidof("mactelnetd") > 0; }));
    std::string mac = lines(slurp("/sys/class/net/rt0/address")).at(0);
    auto session = [&](const std::string &password) {
        return shell("(sleep 2; echo 'echo MT''OK'; sleep 1; echo exit) | timeout 8 ip netns exec cl mactelnet -n -A "
                     "-u root -p " + password + " " + mac + " 2>&1")
            .out;
    };
    EXPECT_NE(session("s3cret").find("MTOK"), std::string::npos);
    std::string refused = session("wrong");
    EXPECT_EQ(refused.find("MTOK"), std::string::npos);
    EXPECT_NE(refused.find("Login failed"), std::string::npos) << refused;
    service({"mactelnetd", "stop"});
    EXPECT_EQ(pidof("mactelnetd"), -1);
}

// The router's telnetd (BusyBox's applet) in the lab: a LAN client gets the
// login prompt, the ISP's side gets no answer, and the stop ends it.
TEST(TelnetdLab, ALanClientGetsTheLoginPromptAndTheWanSideNoAnswer) {
    ASSERT_TRUE(exists("/usr/libexec/service/busybox")) << "no full BusyBox in the build tree (tests/sandbox/fetch-busybox)";
    ASSERT_TRUE(lab::up());
    nvram_set("telnetd_enable", "1");
    nvram_set("remote_mgt_telnet", "0");
    router_accounts("n3wpw");
    for (auto step : {std::vector<std::string>{"lan", "start"}, {"wan_boot", "start"}}) {
        auto r = service(step);
        ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
    }
    ASSERT_TRUE(lab::wait_key("wanup", "1", 15)) << slurp("/var/log/service.log");
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    service({"telnetd", "start"});
    ASSERT_TRUE(wait_for([] { return pidof("telnetd") > 0 && tcp_listening(23); })) << slurp("/var/log/service.log");
    EXPECT_TRUE(log_has("telnetd : daemon successfully started"));

    // What a client on the port reads in its first seconds.
    auto greeting = [](const std::string &ns, const std::string &host) {
        return run({"ip", "netns", "exec", ns, "timeout", "5", "bash", "-c",
                    "exec 3<>/dev/tcp/" + host + "/23 && timeout 3 cat <&3"})
            .out;
    };
    std::string lan = greeting("lan", "192.168.1.1");
    EXPECT_NE(lan.find("login:"), std::string::npos) << lan;
    std::string wan = nvram_safe_get("wan_ipaddr");
    ASSERT_FALSE(wan.empty());
    EXPECT_NE(lab::sh({"connects", "isp", wan, "23"}).status, 0);

    service({"telnetd", "stop"});
    EXPECT_EQ(pidof("telnetd"), -1);
    EXPECT_FALSE(tcp_listening(23));
    EXPECT_NE(lab::sh({"connects", "lan", "192.168.1.1", "23"}).status, 0);
    lab::down();
}
