// The loader's kept copy of the last ruleset that loaded: a refused file
// puts it back whole, and a copy someone else planted is never used.

#include <unistd.h>

#include <string>

#include "firewall/fw_helpers.h"
#include "support/testing.h"

using namespace testing_support;
using namespace fwtest;

namespace {

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        make_router();
        set_keys(gateway_keys());
        ASSERT_EQ(service({"firewall", "start"}).status, 0);
        before = saved_rules();
        good = slurp("/tmp/.ipt");
        // nat changed and committed first, then a rule the kernel refuses.
        bad = good;
        bad.insert(bad.find("COMMIT\n*filter"), "-A POSTROUTING -o eth1 -j MASQUERADE\n");
        bad.insert(bad.rfind("COMMIT"), "-A INPUT -j NO_SUCH_TARGET\n");
    }
    std::string before, good, bad;
};

TEST_F(Loader, KeptCopyIsTheLastFileThatLoaded) {
    EXPECT_EQ(slurp("/tmp/.ipt.loaded"), good);
    EXPECT_EQ(load_ruleset(bad), -1);
    EXPECT_EQ(saved_rules(), before);
    EXPECT_EQ(slurp("/tmp/.ipt.loaded"), good);
}

TEST_F(Loader, PlantedCopyIsNotUsed) {
    // Someone else's file under the name: a refused file is checked first
    // and changes nothing, and the planted rules never load.
    unlink("/tmp/.ipt.loaded");
    std::string planted = good;
    planted.insert(planted.rfind("COMMIT"), "-A INPUT -s 6.6.6.6 -j ACCEPT\n");
    put("/tmp/.ipt.loaded", planted, 0644);
    ASSERT_EQ(chown("/tmp/.ipt.loaded", 65534, 65534), 0);
    EXPECT_EQ(load_ruleset(bad), -1);
    EXPECT_EQ(saved_rules(), before);
    EXPECT_EQ(saved_rules().find("6.6.6.6"), std::string::npos);
}

}  // namespace
