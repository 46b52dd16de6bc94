#pragma once
// Helpers for the tests that run inside the test VM (tests/vm/vm-run). One
// boot runs one group of cases, one after the other, in the guest's own
// network namespace (the bonding module makes its bonds there); every case
// starts from an empty store and a network with nothing but the loopback, as
// VmCase's SetUp leaves it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testing.h"
#include "vm/json.h"

namespace vmtest {

// True inside the test VM (vm-run sets VM=1).
bool in_vm();

// A file's contents without the trailing newline; "" when unreadable.
std::string sys(const std::string &path);

// The kernel's view of one interface: the object `ip -j -d link show dev X`
// prints, and the one of `bridge -j -d link show dev X` (null when absent).
json::Value ip_link(const std::string &dev);
json::Value bridge_link(const std::string &dev);
// The names of the interfaces that exist, in index order.
std::vector<std::string> links();
bool module_loaded(const std::string &name);

// Deletes every interface but the loopback and the radios' (which
// mac80211_hwsim owns), removes the bonding module and clears the store.
void reset_guest();

// Sets store keys through the nvram tool, as a user would.
void store(const std::vector<std::pair<std::string, std::string>> &pairs);

// Runs a command of the test's own (argv), expecting it to succeed.
testing_support::Result must(const std::vector<std::string> &argv);

}  // namespace vmtest

// Every case of the VM stage: skipped outside the VM, a clean guest inside.
class VmCase : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vmtest::in_vm()) GTEST_SKIP() << "runs only in the test VM (ctest -L vm)";
        vmtest::reset_guest();
    }
    void TearDown() override {
        if (vmtest::in_vm()) vmtest::reset_guest();
    }
};
