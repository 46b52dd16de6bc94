// The netfilter backend of a test run: FW_BACKEND=legacy (set by the second
// registration of these tests, see tests/CMakeLists.txt) selects
// iptables-legacy for the case's sandbox, before the case begins; otherwise
// the system's default (iptables-nft) stays.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/testing.h"

namespace {

class Backend : public ::testing::Environment {
public:
    void SetUp() override {
        const char *backend = std::getenv("FW_BACKEND");
        if (!backend || !*backend) return;
        std::string which = std::string("/usr/sbin/iptables-") + backend;
        for (const char *alt : {"iptables", "ip6tables"}) {
            std::string path = which;
            if (std::string(alt) == "ip6tables") path = std::string("/usr/sbin/ip6tables-") + backend;
            auto r = testing_support::run({"update-alternatives", "--set", alt, path});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        auto v = testing_support::run({"iptables", "--version"});
        ASSERT_NE(v.out.find(std::string("(") + backend + ")"), std::string::npos) << v.out;
    }
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new Backend);

}  // namespace
