// Dynamic DNS: inadyn.conf for the providers (checked by inadyn itself),
// quoting, the cache kept across restarts, and in the lab a real update at
// an HTTPS provider of the test's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/lab.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "services/ddns.h"
#include "services/openvpn_fixture.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

// Sets nvram keys, runs the service's ddns commands and compares the inadyn.conf, cache files and
// keys they leave behind. The configuration tests pass the generated file to inadyn's own check,
// so a start must come first. Where arguments or the cache matter, a recording stub takes inadyn's
// place. The lab tests bring up a network with an HTTPS provider and follow an update from the WAN
// coming up, through the request, to the success hook that stores the address.
Result check_config() { return run({"inadyn", "--check-config", "-f", "/tmp/ddns/inadyn.conf"}); }

TEST(DdnsConf, ProviderThreeText) {
    for (auto [k, v] : std::vector<std::pair<const char *, const char *>>{
             {"ddns_enable", "3"}, {"ddns_username_3", "u"}, {"ddns_passwd_3", "p"},
             {"ddns_hostname_3", "a.example.org b.example.org"}, {"ddns_wildcard_3", "1"}, {"ddns_force", "10"},
             {"ddns_wan_ip", "1"}, {"ddns_once", "1"}})
        nvram_set(k, v);
    ASSERT_EQ(service({"ddns", "start"}).status, 0);
    std::string conf = slurp("/tmp/ddns/inadyn.conf");
    // The user-agent line is left out of the comparison; the text before it and from the following
    // line on must match exactly.
    auto agent = conf.find("user-agent = ");
    ASSERT_NE(agent, std::string::npos);
    // ddns_force counts days: 10 * 86400 = 864000 seconds.
    EXPECT_EQ(conf.substr(0, agent), "period = 600\nforced-update = 864000\n");
    EXPECT_EQ(conf.substr(conf.find('\n', agent) + 1),
              "provider default@zoneedit.com {\nusername = \"u\"\npassword = \"p\"\n"
              "hostname = {\"a.example.org\", \"b.example.org\"}\nwildcard = true\n"
              "checkip-command = \"/sbin/service checkwanip main\"\n}\n\n");
    // The file contains the password, so only its owner may read it.
    EXPECT_EQ(mode_of("/tmp/ddns/inadyn.conf"), 0600);
    auto r = check_config();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    service({"ddns", "stop"});
}

TEST(DdnsConf, EveryKnownProviderPassesInadynsCheck) {
    // Marks the first start as already done, which keeps the start delay out of this test.
    nvram_set("ddns_once", "1");
    nvram_set("ipv6_enable", "1");
    for (int p = 1; p <= 65; ++p) {
        // Numbers without a provider entry are passed over. Number 5 is tried regardless, since it
        // takes its server and path from the ddns_custom_5 and ddns_path_5 keys.
        if (p != 5 && !ddns_provider_v4(p)) continue;
        // Provider 1 uses the keys without a suffix, such as ddns_username; provider 2 uses
        // ddns_username_2, and so on.
        std::string s = p == 1 ? "" : "_" + std::to_string(p);
        nvram_set("ddns_enable", std::to_string(p).c_str());
        nvram_set(("ddns_username" + s).c_str(), "user");
        // The password of provider 9 ends in a backslash and contains a quote, the two characters
        // that could end or extend the quoted text. The check after the loop relies on this value.
        nvram_set(("ddns_passwd" + s).c_str(), p == 9 ? "pa\"ss\\" : "secret");
        nvram_set(("ddns_hostname" + s).c_str(), "h.example.org");
        nvram_set("ddns_custom_5", "ddns.example.net");
        nvram_set("ddns_path_5", "/update?host=%h&ip=%i");
        for (const char *v6 : {"0", "1"}) {
            nvram_set("ddns_ipv6", v6);
            service({"ddns", "start"});
            auto r = check_config();
            EXPECT_EQ(r.status, 0) << p << "/" << v6 << ": " << r.out << r.err << slurp("/tmp/ddns/inadyn.conf");
            service({"ddns", "stop"});
        }
    }
    // A quote and a backslash in a password are escaped, never the end of the text.
    nvram_set("ddns_enable", "9");
    nvram_set("ddns_ipv6", "0");
    service({"ddns", "start"});
    // Without the C++ escapes the file reads "pa\"ss\\": the quote and the backslash each get a
    // backslash in front.
    EXPECT_NE(slurp("/tmp/ddns/inadyn.conf").find("password = \"pa\\\"ss\\\\\"\n"), std::string::npos);
    // Line breaks and names that are no host names are left out, with the key named.
    clear_log();
    // Written as it is, this value would close nothing but begin a second line that inadyn could
    // read as a setting of its own.
    nvram_set("ddns_passwd_9", "x\ncheckip-command = \"/bin/touch /tmp/pwned\"");
    // One valid name among three: it must be kept while the others are dropped, so one bad entry
    // does not cost the whole list.
    nvram_set("ddns_hostname_9", "ok.example.org bad\"name ../../etc");
    service({"ddns", "start"});
    std::string conf = slurp("/tmp/ddns/inadyn.conf");
    EXPECT_EQ(conf.find("pwned"), std::string::npos);
    EXPECT_NE(conf.find("hostname = {\"ok.example.org\"}"), std::string::npos) << conf;
    EXPECT_TRUE(ovpntest::log_has("ddns_passwd_9 holds a line break"));
    EXPECT_TRUE(ovpntest::log_has("ddns_hostname_9: \"../../etc\" is not a host name"));
    EXPECT_EQ(check_config().status, 0);
    service({"ddns", "stop"});
}

TEST(DdnsStart, OutOfRangeProviderDoesNothing) {
    // The first number above the range used by the providers, so neither a file nor a process may
    // appear. The success hook still returns 0 but records nothing.
    nvram_set("ddns_enable", "66");
    service({"ddns", "start"});
    EXPECT_FALSE(exists("/tmp/ddns/inadyn.conf"));
    EXPECT_LT(pidof("inadyn"), 0);
    EXPECT_EQ(service({"ddns_success", "main"}).status, 0);
    EXPECT_EQ(nvram_get("ddns_enable_buf"), nullptr);
}

TEST(DdnsStart, ArgumentsAndTheFirstStartDelay) {
    // The stub lies beside the file that /sbin/service links to, so the link is resolved first.
    // Under the name inadyn it records the calls made to inadyn.
    shell("cp \"$(dirname \"$(readlink -f /sbin/service)\")/stub\" /usr/local/sbin/inadyn");
    for (auto [k, v] : std::vector<std::pair<const char *, const char *>>{
             {"ddns_enable", "4"}, {"ddns_username_4", "u"}, {"ddns_passwd_4", "p"}, {"ddns_hostname_4", "h.example.org"},
             {"ddns_once", "0"}})
        nvram_set(k, v);
    service({"ddns", "start"});
    service({"ddns", "start"});
    auto calls = stub_calls("inadyn");
    ASSERT_EQ(calls.size(), 2u);
    // Written in the stub's notation, where \s is a space inside an argument: the whole hook
    // command is the single value of -e.
    const std::string common = "inadyn --cache-dir=/tmp/ddns -e /sbin/service\\sddns_success\\smain --exec-mode=compat -f /tmp/ddns/inadyn.conf -P "
                               "/var/run/inadyn.pid -l notice";
    // Only the first start, with ddns_once at 0, adds the delay of -t 30. That start sets the key
    // to 1, so the second call lacks it.
    EXPECT_EQ(calls[0], common + " -t 30 -C");
    EXPECT_EQ(calls[1], common + " -C");
    EXPECT_EQ(std::string(nvram_safe_get("ddns_once")), "1");
}

TEST(DdnsCache, KeptWhileTheSettingsStayAndDroppedWhenTheyChange) {
    shell("cp \"$(dirname \"$(readlink -f /sbin/service)\")/stub\" /usr/local/sbin/inadyn");
    for (auto [k, v] : std::vector<std::pair<const char *, const char *>>{
             {"ddns_enable", "4"}, {"ddns_username_4", "u"}, {"ddns_passwd_4", "p"}, {"ddns_hostname_4", "h.example.org"},
             {"ddns_once", "1"}})
        nvram_set(k, v);
    service({"ddns", "start"});
    // Written by hand, since the stub records its call and never produces a cache file.
    put("/tmp/ddns/h.example.org.cache", "192.0.2.57\n");
    put("/tmp/ddns/ddns.log", "x");
    // The hook stores the address without its line break, together with the host name and provider
    // it belongs to. The next start can compare these with the current settings.
    ASSERT_EQ(service({"ddns_success", "main"}).status, 0);
    EXPECT_EQ(std::string(nvram_safe_get("ddns_cache")), "192.0.2.57");
    EXPECT_EQ(std::string(nvram_safe_get("ddns_hostname_buf")), "h.example.org");
    EXPECT_EQ(std::string(nvram_safe_get("ddns_enable_buf")), "4");
    // A restart with the same settings: the cache file comes back from the store.
    service({"ddns", "stop"});
    EXPECT_FALSE(exists("/tmp/ddns/h.example.org.cache"));
    service({"ddns", "start"});
    // stop removed the file, so this content can only come from the stored key; the missing line
    // break shows it too.
    EXPECT_EQ(slurp("/tmp/ddns/h.example.org.cache"), "192.0.2.57");
    // Another host name: cache, cache files and log are gone.
    put("/tmp/ddns/ddns.log", "x");
    nvram_set("ddns_hostname_4", "other.example.org");
    service({"ddns", "start"});
    // An address stored for the old host name would say nothing about the new one, so the key goes
    // along with the files.
    EXPECT_EQ(nvram_get("ddns_cache"), nullptr);
    EXPECT_FALSE(exists("/tmp/ddns/h.example.org.cache"));
    EXPECT_FALSE(exists("/tmp/ddns/other.example.org.cache"));
    EXPECT_FALSE(exists("/tmp/ddns/ddns.log"));
}

// A provider of the test's own at the ISP: HTTPS with a certificate of the
// test CA, which the router's trust store holds.
class DdnsLab : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ovpntest::make_pki());
        auto r = shell("set -e; cd /run/pki\n"
                       "printf 'subjectAltName=IP:192.0.2.1\\nextendedKeyUsage=serverAuth\\n' > ddns.ext\n"
                       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ddns.key -out ddns.csr "
                       "-subj /CN=192.0.2.1 2>/dev/null\n"
                       "openssl x509 -req -in ddns.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out ddns.crt -days 2 "
                       "-extfile ddns.ext 2>/dev/null\n"
                       "cat ca.crt >> /etc/ssl/certs/ca-certificates.crt\n");
        ASSERT_EQ(r.status, 0) << r.err;
        put("/run/pki/provider.py",
            "import socketserver, http.server, ssl\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        with open('/run/pki/requests', 'a') as f: f.write(self.path + '\\n')\n"
            "        self.send_response(200); self.send_header('Content-Type', 'text/plain'); self.end_headers()\n"
            "        self.wfile.write(b'good\\n')\n"
            "    def log_message(self, *a): pass\n"
            "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "ctx.load_cert_chain('/run/pki/ddns.crt', '/run/pki/ddns.key')\n"
            "s = socketserver.TCPServer(('192.0.2.1', 443), H)\n"
            "s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
            "open('/run/pki/listening', 'w').close()\n"
            "s.serve_forever()\n");
        // The lab must be up before the server starts, because the server runs inside the isp
        // namespace and binds an address there.
        ASSERT_TRUE(lab::up());
        pid_t pid = spawn({"ip", "netns", "exec", "isp", "/usr/bin/python3", "/run/pki/provider.py"});
        ASSERT_GT(pid, 0);
        // The script creates this file after its socket is bound and listening, so an update sent
        // from now on is not refused.
        ASSERT_TRUE(lab::wait_for([] { return exists("/run/pki/listening"); }));
        for (auto step : {std::vector<std::string>{"lan", "start"}, {"wan_boot", "start"}})
            ASSERT_EQ(service(step).status, 0);
        ASSERT_TRUE(lab::wait_key("wanup", "1", 15));
    }
    void TearDown() override {
        // The client is stopped while its network still exists.
        service({"ddns", "stop"});
        lab::down();
    }
};

TEST_F(DdnsLab, CustomProviderGetsTheUpdate) {
    auto probe = service({"checkwanip", "main"});
    // The address check is a separate command; if it reports itself as unavailable, the update
    // cannot be tested this way and the test is skipped.
    if (probe.err.find("not available yet") != std::string::npos)
        GTEST_SKIP() << "the WAN address check (checkwanip) is not built in this tree";
    std::string wan = nvram_safe_get("wan_ipaddr");
    for (auto [k, v] : std::vector<std::pair<const char *, const char *>>{
             {"ddns_enable", "5"}, {"ddns_username_5", "u"}, {"ddns_passwd_5", "p"}, {"ddns_hostname_5", "home.example.org"},
             {"ddns_custom_5", "192.0.2.1"}, {"ddns_path_5", "/update?host=%h&ip=%i"}, {"ddns_wan_ip", "1"},
             {"ddns_once", "1"}})
        nvram_set(k, v);
    // The WAN's completion starts the client.
    lab::sh({"isp-domain", "other.test"});
    lab::sh({"renew"});
    ASSERT_TRUE(lab::wait_for([] { return !slurp("/run/pki/requests").empty(); }, 20))
        << slurp("/tmp/ddns/inadyn.conf") << slurp("/var/log/service.log");
    // In the path setting %h stands for the host name and %i for the address; the provider must
    // receive both filled in.
    EXPECT_NE(slurp("/run/pki/requests").find("/update?host=home.example.org&ip=" + wan), std::string::npos)
        << slurp("/run/pki/requests");
    // The provider logs the request before it answers, and the hook runs only after the answer, so
    // the key may appear a little later.
    ASSERT_TRUE(lab::wait_key("ddns_cache", wan, 10));
    EXPECT_EQ(std::string(nvram_safe_get("ddns_hostname_buf")), "home.example.org");
}

// The generated file at work without the WAN address check: the daemon's own
// address command stands in for it, everything else is as start_ddns leaves
// it (the file, the cache directory, the success hook).
TEST_F(DdnsLab, GeneratedFileUpdatesTheProviderAndTheHookKeepsTheCache) {
    std::string wan = nvram_safe_get("wan_ipaddr");
    // The real inadyn is put aside before the stub takes its place, so the start can be recorded
    // first and carried out afterwards.
    shell("mkdir -p /run/keep && cp /usr/sbin/inadyn /run/keep/inadyn && "
          "cp \"$(dirname \"$(readlink -f /sbin/service)\")/stub\" /usr/local/sbin/inadyn");
    // The backslash in the user name and the quote in the password send escaped values through a
    // real update, not just through the syntax check.
    for (auto [k, v] : std::vector<std::pair<const char *, const char *>>{
             {"ddns_enable", "5"}, {"ddns_username_5", "u\\ser"}, {"ddns_passwd_5", "p\"w"},
             {"ddns_hostname_5", "home.example.org"}, {"ddns_custom_5", "192.0.2.1"},
             {"ddns_path_5", "/update?host=%h&ip=%i"}, {"ddns_wan_ip", "0"}, {"ddns_once", "1"}})
        nvram_set(k, v);
    // The WAN's completion (a renewed lease with a new domain) starts the client.
    lab::sh({"isp-domain", "other.test"});
    lab::sh({"renew"});
    ASSERT_TRUE(lab::wait_for([] { return !stub_calls("inadyn").empty(); }, 10)) << slurp("/var/log/service.log");
    ASSERT_EQ(stub_calls("inadyn").size(), 1u);
    // The recorded arguments of the start, replayed with the real inadyn in
    // the foreground for one round.
    std::vector<std::string> argv;
    // split_words returns views into this string, so it needs a name and must live as long as the
    // loop.
    const std::string call = stub_calls("inadyn")[0];
    for (auto &w : split_words(call)) {
        std::string a;
        // Reverses the stub's escaping for spaces and backslashes: \s becomes a space and a
        // doubled backslash a single one, so the hook command is one argument again.
        for (std::size_t i = 0; i < w.size(); ++i)
            if (w[i] == '\\' && i + 1 < w.size()) a += w[++i] == 's' ? ' ' : w[i];
            else a += w[i];
        argv.push_back(a);
    }
    argv[0] = "/run/keep/inadyn";
    // The address command just prints the WAN address, so the value inadyn sends is known in
    // advance.
    argv.insert(argv.end(), {"-n", "-1", "-l", "debug", "-c", "/bin/echo " + wan});
    auto r = run(argv);
    EXPECT_NE(slurp("/run/pki/requests").find("/update?host=home.example.org&ip=" + wan), std::string::npos)
        << r.out << r.err << slurp("/tmp/ddns/inadyn.conf");
    // The replayed arguments include the hook, so the stored key shows that inadyn ran it after
    // the update.
    EXPECT_TRUE(lab::wait_key("ddns_cache", wan, 10)) << r.out << r.err << stub_calls("inadyn")[0];
    EXPECT_EQ(std::string(nvram_safe_get("ddns_hostname_buf")), "home.example.org");
    // The next start with the same settings keeps the address for inadyn.
    service({"ddns", "stop"});
    service({"ddns", "start"});
    // The stub is still in place for this start, so the service itself must have written the file
    // from the stored address.
    EXPECT_EQ(slurp("/tmp/ddns/home.example.org.cache"), wan);
}

}  // namespace
