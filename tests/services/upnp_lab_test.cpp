// The UPnP daemon in the virtual router lab, on the legacy netfilter backend
// (the one its rules reach): the LAN client maps a port with Debian's upnpc,
// the ISP reaches the client's server through the WAN address and that port
// only, the mapping survives a firewall rebuild, a WAN renew and a restart of
// the daemon, and is gone when the client deletes it; a mapping for another
// LAN host is refused; with UPnP off the start stops the daemon.
//
// The daemon refuses to map behind a reserved WAN address (it takes the
// router for one behind another NAT), so the ISP of this lab hands out an
// address of an ordinary network.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lab/lab.h"
#include "platform/nvram.h"
#include "platform/shutils.h"
#include "support/testing.h"

using namespace testing_support;

namespace {

constexpr const char *ISP = "198.20.0.1";
constexpr const char *WWW = "/run/upnplab/www";
constexpr const char *CLIENT = "192.168.1.100";

class UpnpLab : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *alt : {"iptables", "ip6tables"}) {
            auto r = run({"update-alternatives", "--set", alt, std::string("/usr/sbin/") + alt + "-legacy"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        setenv("LAB_ISP_ADDR", "198.20.0.1/24", 1);
        setenv("LAB_ISP_GW", ISP, 1);
        setenv("LAB_ISP_DNS", ISP, 1);
        setenv("LAB_ISP_DNS2", "198.20.0.53/24", 1);
        setenv("LAB_ISP_RANGE", "198.20.0.50,198.20.0.60,255.255.255.0", 1);
        ASSERT_TRUE(lab::up());
        nvram_set("upnp_enable", "1");
        for (auto step : {std::vector<std::string>{"lan", "start"}, {"wan_boot", "start"}}) {
            auto r = service(step);
            ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
        }
        ASSERT_TRUE(lab::wait_key("wanup", "1", 15)) << slurp("/var/log/service.log");
        wan = nvram_safe_get("wan_ipaddr");
        // The WAN completion started the daemon.
        ASSERT_TRUE(lab::wait_for([] { return pidof("upnpd") > 0; }, 5)) << slurp("/var/log/service.log");
        put(std::string(WWW) + "/cgi-bin/ip", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s\\n' \"$REMOTE_ADDR\"\n",
            0755);
        ASSERT_EQ(lab::run_in("lan", {"busybox", "httpd", "-p", std::string(CLIENT) + ":8080", "-h", WWW}).status, 0);
    }
    void TearDown() override {
        service({"upnpd", "stop"});
        lab::down();
    }

    // upnpc on the LAN client.
    Result upnpc(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"upnpc"};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab::run_in("lan", argv);
    }
    // What the LAN client's server says the ISP's address is, asked through
    // the router's WAN address; "" when nothing answers.
    std::string isp_asks(int port) {
        auto r = run({"ip", "netns", "exec", "isp", "busybox", "nc", "-w", "2", wan, std::to_string(port)},
                     "GET /cgi-bin/ip HTTP/1.0\r\n\r\n");
        auto body = r.out.find("\r\n\r\n");
        return body == std::string::npos ? "" : r.out.substr(body + 4);
    }
    bool isp_gets_through(int port) { return isp_asks(port) == std::string(ISP) + "\n"; }
    std::string rules() { return run({"iptables-save"}).out; }

    std::string wan;
};

TEST_F(UpnpLab, MappedPortReachesTheClientUntilDeleted) {
    EXPECT_FALSE(isp_gets_through(18080));
    auto add = upnpc({"-e", "lab", "-a", CLIENT, "8080", "18080", "TCP"});
    ASSERT_NE(add.out.find("is redirected to internal"), std::string::npos) << add.out << add.err;
    EXPECT_TRUE(isp_gets_through(18080)) << rules();
    EXPECT_FALSE(isp_gets_through(8080));   // only the mapped port
    EXPECT_FALSE(isp_gets_through(18081));

    // A firewall rebuild replaces the tables: the mapping is carried over.
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_TRUE(isp_gets_through(18080)) << rules() << slurp("/var/log/service.log");
    EXPECT_FALSE(isp_gets_through(8080));

    // The WAN lease given back and taken again: the WAN completion restarts
    // the daemon and rebuilds the firewall.
    lab::sh({"release"});
    ASSERT_TRUE(lab::wait_for([&] { return !nvram_match("wan_ipaddr", wan.c_str()); }, 10))
        << nvram_safe_get("wan_ipaddr");
    lab::sh({"renew"});
    ASSERT_TRUE(lab::wait_for([&] { return nvram_match("wan_ipaddr", wan.c_str()) && nvram_match("wanup", "1"); }, 15))
        << nvram_safe_get("wan_ipaddr") << slurp("/var/log/service.log");
    EXPECT_TRUE(lab::wait_for([&] { return isp_gets_through(18080); }, 5)) << rules();
    ASSERT_EQ(service({"upnpd", "restart"}).status, 0);
    ASSERT_TRUE(lab::wait_for([] { return pidof("upnpd") > 0; }, 5));
    EXPECT_TRUE(lab::wait_for([&] { return isp_gets_through(18080); }, 5)) << rules();

    auto del = upnpc({"-d", "18080", "TCP"});
    EXPECT_EQ(del.status, 0) << del.out << del.err;
    EXPECT_FALSE(isp_gets_through(18080));
    EXPECT_EQ(rules().find("-A MINIUPNPD "), std::string::npos) << rules();
}

TEST_F(UpnpLab, MappingForAnotherLanHostIsRefused) {
    auto add = upnpc({"-a", "192.168.1.7", "8080", "18082", "TCP"});
    EXPECT_EQ(add.out.find("is redirected to internal"), std::string::npos) << add.out;
    EXPECT_EQ(rules().find("192.168.1.7"), std::string::npos) << rules();
    // A port below the mappable range, for the client itself.
    add = upnpc({"-a", CLIENT, "8080", "80", "TCP"});
    EXPECT_EQ(add.out.find("is redirected to internal"), std::string::npos) << add.out;
    EXPECT_EQ(rules().find("-A MINIUPNPD "), std::string::npos) << rules();
}

TEST_F(UpnpLab, StartWithUpnpOffStopsTheDaemon) {
    auto add = upnpc({"-a", CLIENT, "8080", "18083", "TCP"});
    ASSERT_NE(add.out.find("is redirected to internal"), std::string::npos) << add.out << add.err;
    nvram_set("upnp_enable", "0");
    ASSERT_EQ(service({"upnpd", "start"}).status, 0);
    EXPECT_EQ(pidof("upnpd"), -1);
    EXPECT_FALSE(exists("/var/run/upnpd.pid"));
    EXPECT_FALSE(isp_gets_through(18083));
    EXPECT_EQ(rules().find("-A MINIUPNPD "), std::string::npos) << rules();
    // And a rebuild with UPnP off has no way to the daemon's chains.
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(rules().find("-j MINIUPNPD"), std::string::npos) << rules();
}

}  // namespace
