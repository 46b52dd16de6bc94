// Port forwarding and access restrictions in the virtual router lab: after
// the router's boot steps, the ISP reaches a web server on the LAN client
// through a forward and sees its own address there, and a deny rule for the
// LAN client cuts its way to the ISP until `filter del` lifts it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/fw_helpers.h"
#include "lab/lab.h"
#include "platform/nvram.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

constexpr const char *WWW = "/run/fwlab/www";

class ForwardingLab : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lab::up());
        for (auto step : {std::vector<std::string>{"lan", "start"}, {"dnsmasq", "start"}, {"wan_boot", "start"}}) {
            auto r = service(step);
            ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
        }
        ASSERT_TRUE(lab::wait_key("wanup", "1", 15)) << slurp("/var/log/service.log");
        wan = nvram_safe_get("wan_ipaddr");
        put(std::string(WWW) + "/cgi-bin/ip", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s\\n' \"$REMOTE_ADDR\"\n", 0755);
        // A page on each side that shows who asks.
        ASSERT_EQ(lab::run_in("lan", {"busybox", "httpd", "-p", std::string(lab::LAN_CLIENT) + ":8080", "-h", WWW}).status, 0);
        ASSERT_EQ(lab::run_in("isp", {"busybox", "httpd", "-p", std::string(lab::ISP) + ":8080", "-h", WWW}).status, 0);
    }
    void TearDown() override { lab::down(); }

    std::string who_am_i(const std::string &ns, const std::string &addr, int port) {
        auto r = run({"ip", "netns", "exec", ns, "busybox", "nc", "-w", "2", addr, std::to_string(port)},
                     "GET /cgi-bin/ip HTTP/1.0\r\n\r\n");
        auto body = r.out.find("\r\n\r\n");
        return body == std::string::npos ? "" : r.out.substr(body + 4);
    }
    std::string wan;
};

TEST_F(ForwardingLab, IspReachesTheLanServerOnlyThroughTheForward) {
    EXPECT_EQ(who_am_i("isp", wan, 80), "");
    set_keys({{"forward_spec", std::string("web:on:tcp:80>") + lab::LAN_CLIENT + ":8080"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(who_am_i("isp", wan, 80), std::string(lab::ISP) + "\n");
    EXPECT_EQ(who_am_i("isp", wan, 8080), "");
    set_keys({{"forward_spec", std::string("web:off:tcp:80>") + lab::LAN_CLIENT + ":8080"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(who_am_i("isp", wan, 80), "");
}

TEST_F(ForwardingLab, DenyRuleCutsTheLanClientOffUntilLifted) {
    ASSERT_EQ(who_am_i("lan", lab::ISP, 8080), wan + "\n");
    set_keys({{"filter_rule1", "$STAT:1$NAME:client$"}, {"filter_ip_grp1", "100"}});
    ASSERT_EQ(service({"firewall", "start"}).status, 0);
    EXPECT_EQ(who_am_i("lan", lab::ISP, 8080), "");
    EXPECT_EQ(slurp("/tmp/.rule"), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
    ASSERT_EQ(service({"filter", "main", "del", "1"}).status, 0);
    EXPECT_EQ(who_am_i("lan", lab::ISP, 8080), wan + "\n");
    ASSERT_EQ(service({"filter", "main", "add", "1"}).status, 0);
    EXPECT_EQ(who_am_i("lan", lab::ISP, 8080), "");
}

}  // namespace
