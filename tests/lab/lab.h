#pragma once
// The virtual router lab (tests/lab/lab.sh) for test cases: the case's own
// sandbox is the router, with the namespaces `lan` (a LAN client behind ixp0)
// and `isp` (dnsmasq as DHCP and DNS server, busybox httpd, behind ixp1).
//
//   TEST(Something, EndToEnd) {
//       ASSERT_TRUE(lab::up());                 // lab up, the store's lab keys
//       service({"wan_boot", "start"});
//       ASSERT_TRUE(lab::wait_key("wanup", "1"));
//       EXPECT_EQ(lab::run_in("lan", {"busybox", "ping", "-c1", "-W1", "192.168.1.1"}).status, 0);
//   }
//
// Addresses (see lab.sh): ISP 192.0.2.1/24 (also 192.0.2.53), leases from
// 192.0.2.50-60 for 120 s with router 192.0.2.1, DNS 192.0.2.1, domain
// isp.test; LAN client 192.168.1.100/24 via 192.168.1.1. The hosts share the
// router's process table: a daemon a test starts on a host runs under a name
// of its own (lab.sh's host_program), or the router's stop of a daemon of
// the same name ends it too.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nvram.h"
#include "support/testing.h"

namespace lab {

inline constexpr const char *ISP = "192.0.2.1";
inline constexpr const char *ISP_DNS2 = "192.0.2.53";
inline constexpr const char *ISP_DOMAIN = "isp.test";
inline constexpr const char *LAN_CLIENT = "192.168.1.100";

// lab.sh beside this header.
inline std::string script() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/') + 1) + "lab.sh";
}

// lab.sh with arguments.
inline testing_support::Result sh(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"bash", script()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run(argv);
}

// Polls pred every 20 ms for at most seconds.
inline bool wait_for(const std::function<bool()> &pred, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool wait_key(const std::string &key, const std::string &value, double seconds = 10) {
    return wait_for([&] { return value == nvram_safe_get(key.c_str()); }, seconds);
}

// The lab up and the router's store set for it; false (with the output on
// standard error) when it could not be brought up.
inline bool up() {
    for (const char *step : {"up", "defaults"}) {
        auto r = sh({step});
        if (r.status != 0) {
            std::fprintf(stderr, "lab.sh %s: %s%s", step, r.out.c_str(), r.err.c_str());
            return false;
        }
    }
    return true;
}

inline void down() { sh({"down"}); }

inline testing_support::Result run_in(const std::string &ns, const std::vector<std::string> &argv) {
    std::vector<std::string> args = {"run-in", ns};
    args.insert(args.end(), argv.begin(), argv.end());
    return sh(args);
}

// A recording stub of the sandbox in place of program name (its calls:
// testing_support::stub_calls(name)); the program found on PATH first.
inline void install_stub(const std::string &name, const std::string &dir = "/usr/local/sbin") {
    testing_support::shell("cp \"$(dirname \"$(readlink -f /sbin/service)\")/stub\" " + dir + "/" + name);
}

}  // namespace lab
