#pragma once
// Helpers of the LAN tests: veth pairs, reading the kernel's state back with
// ip/bridge and jq, recording stubs, store keys. Every test case runs in a
// sandbox of its own (fresh network namespace and /tmp).

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/testing.h"

namespace lan_test {

using namespace testing_support;

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A veth pair NAME / NAMEp (or the given peer name), both down.
inline void veth(const std::string &name, const std::string &peer = "") {
    std::string p = peer.empty() ? name + "p" : peer;
    Result r = run({"ip", "link", "add", name, "type", "veth", "peer", "name", p});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Runs a fixed command of the test's own and gives its output, trimmed.
inline std::string sh(const std::string &script) {
    Result r = shell(script);
    return trim(r.out);
}

// The compact jq answer of filter over the JSON a command prints.
inline std::string jq(const std::string &command, const std::string &filter) {
    return sh(command + " | jq -c '" + filter + "'");
}

// The master of an interface as ip shows it ("" when none).
inline std::string master_of(const std::string &ifname) {
    return jq("ip -j link show dev " + ifname, ".[0].master // \"\" ");
}

inline bool link_up(const std::string &ifname) {
    return jq("ip -j link show dev " + ifname, ".[0].flags | index([\"UP\"]) != null") == "true";
}

// The raw (unquoted) jq answer.
inline std::string jqr(const std::string &command, const std::string &filter) {
    return sh(command + " | jq -r '" + filter + "'");
}

// IPv4 addresses of an interface as "a.b.c.d/len" words, in order.
inline std::string addrs_of(const std::string &ifname) {
    return jqr("ip -j -4 addr show dev " + ifname,
              "[.[0].addr_info[]? | \"\\(.local)/\\(.prefixlen)\"] | join(\" \")");
}

inline std::string mac_of(const std::string &ifname) {
    return jq("ip -j link show dev " + ifname, ".[0].address");
}

inline bool has_link(const std::string &ifname) {
    return run({"ip", "link", "show", "dev", ifname}).status == 0;
}

// Replaces a program by the sandbox's recording stub.
inline void stub(const std::string &path) {
    char target[PATH_MAX];
    ssize_t n = readlink("/sbin/service", target, sizeof target - 1);
    ASSERT_GT(n, 0);
    target[n] = 0;
    std::string bin(target);
    bin = bin.substr(0, bin.rfind('/')) + "/stub";
    Result r = run({"install", "-D", "-m", "0755", bin, path});
    ASSERT_EQ(r.status, 0) << r.err;
}

inline void set_keys(const std::map<std::string, std::string> &keys) {
    for (auto &[k, v] : keys) ASSERT_EQ(nvram_set(k.c_str(), v.c_str()), 0) << k;
}

inline std::string key(const char *name) { return nvram_safe_get(name); }

// Log lines (VX_LOGFILE) that contain text.
inline int log_count(const std::string &text) {
    int n = 0;
    for (auto &l : log_lines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace lan_test
