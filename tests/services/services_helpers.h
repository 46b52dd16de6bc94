#pragma once
// Helpers shared by the daemon tests of this directory.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "support/testing.h"

namespace services_test {

using namespace testing_support;
using Keys = std::vector<std::pair<std::string, std::string>>;

inline void set_keys(const Keys &keys) {
    for (auto &[k, v] : keys) nvram_set(k.c_str(), v.c_str());
}

inline bool wait_for(const std::function<bool()> &pred, double seconds = 5) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool log_has(const std::string &text) {
    auto l = log_lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string &s) { return s.find(text) != std::string::npos; });
}

inline size_t log_count(const std::string &text) {
    auto l = log_lines();
    return std::count_if(l.begin(), l.end(), [&](const std::string &s) { return s.find(text) != std::string::npos; });
}

// A recording stub of the sandbox in place of a program (its calls:
// stub_calls(name)).
inline void install_stub(const std::string &name, const std::string &dir = "/usr/local/sbin") {
    shell("mkdir -p " + dir + " && cp \"$(dirname \"$(readlink -f /sbin/service)\")/stub\" " + dir + "/" + name);
}

// Something listens on the TCP port (any address of this namespace).
inline bool tcp_listening(int port) {
    return shell("ss -Htln 'sport = :" + std::to_string(port) + "' | grep -q .").status == 0;
}

inline bool udp_listening(int port) {
    return shell("ss -Huln 'sport = :" + std::to_string(port) + "' | grep -q .").status == 0;
}

}  // namespace services_test
