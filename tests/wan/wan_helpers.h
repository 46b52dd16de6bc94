#pragma once
// Helpers of the WAN tests: a WAN port (a veth pair ixp1 <-> isp0 in the
// test's own namespace), the store, and what the kernel shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/testing.h"

namespace wan_test {

using testing_support::lines;
using testing_support::log_lines;
using testing_support::run;
using testing_support::shell;
using testing_support::slurp;

inline void set_keys(const std::vector<std::string> &pairs) {
    for (const std::string &kv : pairs) {
        auto eq = kv.find('=');
        nvram_set(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
    }
}

inline std::string key(const char *k) { return nvram_safe_get(k); }

// A veth pair, both ends up; the far end optionally addressed.
inline void add_veth(const std::string &name, const std::string &peer, const std::string &peer_addr = "") {
    std::string cmd = "ip link add " + name + " type veth peer name " + peer + " && ip link set " + peer + " up";
    if (!peer_addr.empty()) cmd += " && ip addr add " + peer_addr + " dev " + peer;
    ASSERT_EQ(shell(cmd).status, 0) << cmd;
}

inline std::string ip(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).out;
}

// "a.b.c.d/len" of the interface's IPv4 addresses, one a line.
inline std::string addresses(const std::string &ifname) {
    return shell("ip -4 -o addr show dev " + ifname + " | awk '{print $4}'").out;
}

inline std::string default_routes() { return ip({"route", "show", "default"}); }

inline bool log_has(const std::string &text) {
    auto l = log_lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string &s) { return s.find(text) != std::string::npos; });
}

// Every line of a resolver file is one directive and one word.
inline void expect_clean_resolver_file(const std::string &path) {
    static const std::regex line("(search|nameserver) [A-Za-z0-9.:-]+");
    for (const std::string &l : lines(slurp(path))) EXPECT_TRUE(std::regex_match(l, line)) << path << ": " << l;
}

// A recording stub of the sandbox in place of a program.
inline void install_stub(const std::string &path) {
    shell("cp \"$(dirname \"$(readlink -f /sbin/service)\")/stub\" " + path);
}

// The store as text, for before/after comparisons.
inline std::string store_snapshot() { return run({"nvram", "show"}).out; }

}  // namespace wan_test
