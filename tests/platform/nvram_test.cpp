// The configuration store, used in-process. Each case runs in a sandbox of
// its own: /tmp/nvram and /nvram start out absent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/nvram.h"
#include "support/testing.h"

namespace ts = testing_support;
namespace fs = std::filesystem;

namespace {

using Pairs = std::map<std::string, std::string>;

// Forgets the live store: the next call builds it again from the image.
void drop_live_store() {
    // The handle is closed before the directory goes: a handle left open would keep serving the
    // removed files, and the next call would not build a new store.
    nvram_close();
    fs::remove_all(NVRAM_LIVE_DIR);
}

// Collects the pairs into a map, so tests can compare the whole content at once and a stray or
// missing key shows as a difference.
Pairs store_pairs() {
    Pairs out;
    for (auto &[k, v] : nvram_pairs()) out[k] = v;
    return out;
}

// Reopens the store from the image; returns what it printed on stderr.
std::string reload_from_image() {
    drop_live_store();
    // The capture starts after the old store is dropped, so the result holds only what the import
    // prints; many tests compare it with "" to demand a silent load. gtest allows one stderr
    // capture at a time, so a caller must not have its own running here.
    testing::internal::CaptureStderr();
    nvram_get("any");  // first use: imports the image
    return testing::internal::GetCapturedStderr();
}

std::string big_text(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " = \"v\"\n";
    s.resize(size);
    return s;
}

// Runs fn in a forked child with handles of its own; returns its exit status.
pid_t fork_child(const std::function<int()> &fn) {
    // The parent gets the child's pid back at once, without waiting; wait_status() later turns
    // that pid into an exit status.
    pid_t pid = fork();
    if (pid == 0) {
        // The child first closes the handles it inherited from the parent, so that fn opens the
        // store for itself.
        nvram_close();
        // _exit skips the exit handlers and the flushing of stdio buffers, which would otherwise
        // repeat the parent's pending test output in each child.
        _exit(fn());
    }
    return pid;
}

// "c<c>_k<i>", built by appending (GCC 12 misreads "x" + std::string at -O3).
std::string child_key(int c, int i) {
    std::string key = "c";
    key += std::to_string(c);
    key += "_k";
    key += std::to_string(i);
    return key;
}

// Compares texts that may be big: a failure tells sizes and where they part.
testing::AssertionResult same_text(const char *got, const std::string &want) {
    // A null must be caught before the string_view is built, because constructing one from a null
    // pointer is undefined.
    if (!got) return testing::AssertionFailure() << "unset, expected " << want.size() << " bytes";
    std::string_view g(got);
    if (g == want) return testing::AssertionSuccess();
    // Counts the common prefix. "abc" against "abd" stops at byte 2; if one text is a prefix of
    // the other, i ends at the length of the shorter one.
    std::size_t i = 0;
    while (i < g.size() && i < want.size() && g[i] == want[i]) ++i;
    return testing::AssertionFailure() << g.size() << " bytes where " << want.size() << " were expected, "
                                       << "first difference at byte " << i;
}

// Folds both ways of ending into one number, as a shell does: the exit code itself, or 128 plus
// the signal, so a child killed by SIGKILL (9) gives 137. A failed waitpid gives -1, which no
// child can produce.
int wait_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// All of these pass through the C-string interface, so none contains a NUL. They cover characters
// with a meaning to shells and to the key=value format, and sizes far beyond one memory page.
const std::vector<std::pair<std::string, std::string>> kTrickyValues = {
    {"empty", ""},
    {"plain", "hello"},
    {"spaces", "  a b  "},
    {"newlines", "first\nsecond\n\nfourth\n"},
    {"equals", "a=b==c="},
    {"quotes", "\"double\" 'single' `back` $(not run) ;|&"},
    {"utf8", "r\xc3\xa9seau \xe2\x9c\x93"},
    {"text_64k", big_text(64 * 1024)},
    {"text_300k", big_text(300 * 1024)},
};

// ---- Values -----------------------------------------------------------------

TEST(NvramValues, RoundTripInProcessAndThroughTheImage) {
    // Every value is set before the first one is read back, so a value that disturbed another
    // would be noticed.
    for (auto &[key, value] : kTrickyValues) ASSERT_EQ(nvram_set(key.c_str(), value.c_str()), 0) << key;
    for (auto &[key, value] : kTrickyValues) EXPECT_TRUE(same_text(nvram_get(key.c_str()), value)) << key;
    ASSERT_EQ(nvram_commit(), 0);
    // The live store is gone after this, so the values read below can only come from the committed
    // image.
    EXPECT_EQ(reload_from_image(), "");
    for (auto &[key, value] : kTrickyValues) EXPECT_TRUE(same_text(nvram_get(key.c_str()), value)) << key;
    // The equal count shows that the import added no keys besides the ones set.
    EXPECT_EQ(store_pairs().size(), kTrickyValues.size());
}

TEST(NvramValues, UnsetAndEmptyAreDifferent) {
    // Absent and empty differ only in some calls: nvram_get gives null against "", and
    // nvram_exists false against true, while nvram_safe_get and nvram_empty treat both alike.
    EXPECT_EQ(nvram_get("k"), nullptr);
    EXPECT_STREQ(nvram_safe_get("k"), "");
    EXPECT_FALSE(nvram_exists("k"));
    EXPECT_TRUE(nvram_empty("k"));

    ASSERT_EQ(nvram_set("k", ""), 0);
    ASSERT_NE(nvram_get("k"), nullptr);
    EXPECT_TRUE(nvram_exists("k"));
    EXPECT_TRUE(nvram_empty("k"));

    ASSERT_EQ(nvram_set("k", "x"), 0);
    EXPECT_FALSE(nvram_empty("k"));
    ASSERT_EQ(nvram_unset("k"), 0);
    EXPECT_FALSE(nvram_exists("k"));
    EXPECT_EQ(nvram_unset("k"), 0);  // already gone
    EXPECT_EQ(nvram_safe_unset("k"), 0);
}

TEST(NvramValues, BadKeysAreRefused) {
    // The separator and the newline are refused at any position, and so is the empty key. The
    // 600-character key covers names that are too long.
    const std::vector<std::string> bad = {"", "a=b", "=", "a\nb", "\n", std::string(600, 'k')};
    ASSERT_EQ(nvram_set("good", "1"), 0);
    for (auto &key : bad) {
        EXPECT_EQ(nvram_set(key.c_str(), "v"), -1) << key;
        // The bad key arrives through the format here, so the check has to apply to the formatted
        // name and not to the format string.
        EXPECT_EQ(nvram_nset("v", "%s", key.c_str()), -1) << key;
        EXPECT_EQ(nvram_unset(key.c_str()), -1) << key;
        EXPECT_EQ(nvram_get(key.c_str()), nullptr) << key;
    }
    EXPECT_EQ(nvram_set(nullptr, "v"), -1);
    EXPECT_EQ(nvram_unset(nullptr), -1);
    EXPECT_EQ(nvram_get(nullptr), nullptr);
    // None of the refused calls may have left a trace; only the good key remains.
    EXPECT_EQ(store_pairs(), (Pairs{{"good", "1"}}));
}

TEST(NvramValues, ReturnedTextsStayValidAndAreReusedWhileUnchanged) {
    ASSERT_EQ(nvram_set("k", "one"), 0);
    const char *first = nvram_get("k");
    ASSERT_EQ(nvram_set("k", "two"), 0);
    const char *second = nvram_get("k");
    EXPECT_STREQ(first, "one");  // an old copy is kept alive
    EXPECT_STREQ(second, "two");
    // ASSERT_EQ on two char pointers compares addresses, not texts, so this demands the very same
    // copy on each of the 1000 reads.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(nvram_get("k"), second);  // no new copy per read
    // Setting the first text again must not disturb `second`. Only the content of the new result
    // is checked, so it may or may not share the address of `first`.
    ASSERT_EQ(nvram_set("k", "one"), 0);
    EXPECT_STREQ(nvram_get("k"), "one");
    EXPECT_STREQ(second, "two");
}

TEST(NvramValues, IntegerFormattedAndMatchingHelpers) {
    ASSERT_EQ(nvram_seti("n", -42), 0);
    EXPECT_STREQ(nvram_safe_get("n"), "-42");
    EXPECT_EQ(nvram_geti("n"), -42);
    // Zero is returned both for an absent key and for text that is no number, so a caller who must
    // tell these from a stored 0 has to look at the text itself.
    EXPECT_EQ(nvram_geti("absent"), 0);
    ASSERT_EQ(nvram_set("word", "abc"), 0);
    EXPECT_EQ(nvram_geti("word"), 0);

    // In the nvram_n* setters the value comes first and the key's format last, since the format's
    // arguments follow it. "wlan%d_mode" with 1 names the key wlan1_mode.
    ASSERT_EQ(nvram_nset("eth", "wlan%d_mode", 1), 0);
    ASSERT_EQ(nvram_nseti(7, "wlan%d_txpwr", 1), 0);
    EXPECT_STREQ(nvram_nget("wlan%d_mode", 1), "eth");
    EXPECT_STREQ(nvram_nget("wlan%d_mode", 2), "");
    EXPECT_EQ(nvram_ngeti("wlan%d_txpwr", 1), 7);
    // The name comes first and the prefix second; they are joined by an underscore, so "mode" and
    // "wlan1" read wlan1_mode.
    EXPECT_STREQ(nvram_prefix_get("mode", "wlan1"), "eth");

    EXPECT_TRUE(nvram_match("wlan1_mode", "eth"));
    EXPECT_FALSE(nvram_match("wlan1_mode", "et"));
    EXPECT_TRUE(nvram_invmatch("wlan1_mode", "ap"));
    EXPECT_FALSE(nvram_invmatch("wlan1_mode", "eth"));
    EXPECT_TRUE(nvram_match("absent", ""));  // unset reads as ""
    EXPECT_TRUE(nvram_matchi("wlan1_txpwr", 7));
    EXPECT_TRUE(nvram_invmatchi("wlan1_txpwr", 8));
    EXPECT_TRUE(nvram_nmatch("eth", "wlan%d_mode", 1));
    EXPECT_FALSE(nvram_nmatch("eth", "wlan%d_mode", 0));

    // The double space is deliberate input: the list is split into words whatever the spacing. A
    // word must match whole, so "eth" is not found in "eth0", and the empty word is never found.
    ASSERT_EQ(nvram_set("list", "br0  eth0 wlan0"), 0);
    EXPECT_TRUE(nvhas("list", "eth0"));
    EXPECT_TRUE(nvhas("list", "wlan0"));
    EXPECT_FALSE(nvhas("list", "eth"));
    EXPECT_FALSE(nvhas("list", ""));
    EXPECT_FALSE(nvhas("absent", "eth0"));
}

TEST(NvramValues, DefaultGetStoresTheDefaultOfAnAbsentKey) {
    // The read has a side effect: a default returned for an absent key is also written to the
    // store, so later plain reads see it.
    EXPECT_STREQ(nvram_default_get("lan_proto", "dhcp"), "dhcp");
    EXPECT_TRUE(nvram_exists("lan_proto"));
    EXPECT_TRUE(nvram_nmatch("dhcp", "%s_proto", "lan"));
    EXPECT_STREQ(nvram_default_get("lan_proto", "static"), "dhcp");  // present: kept

    ASSERT_EQ(nvram_set("empty", ""), 0);
    EXPECT_STREQ(nvram_default_get("empty", "x"), "");  // set to "" is present

    // The integer form stores its default as decimal text, which the string read on the next line
    // confirms.
    EXPECT_EQ(nvram_default_geti("mtu", 1500), 1500);
    EXPECT_STREQ(nvram_safe_get("mtu"), "1500");
    EXPECT_STREQ(nvram_default_nget("ap", "wlan%d_mode", 0), "ap");
    EXPECT_EQ(nvram_default_ngeti(3, "wlan%d_txant", 0), 3);
    EXPECT_TRUE(nvram_default_match("wan_proto", "dhcp", "dhcp"));
    // The stored "dhcp" equals neither argument, so the match fails, and the final comparison
    // shows that the key was not overwritten.
    EXPECT_FALSE(nvram_default_match("wan_proto", "pppoe", "static"));  // "dhcp" is stored now
    EXPECT_TRUE(nvram_default_matchi("sshd_enable", 1, 1));
    EXPECT_TRUE(nvram_default_nmatchi(0, 0, "wlan%d_net_mode", 2));
    // Lists the whole store, so a default written under a wrongly formatted name, or over a key
    // already present, would show.
    EXPECT_EQ(store_pairs(), (Pairs{{"empty", ""},
                                    {"lan_proto", "dhcp"},
                                    {"mtu", "1500"},
                                    {"sshd_enable", "1"},
                                    {"wan_proto", "dhcp"},
                                    {"wlan0_mode", "ap"},
                                    {"wlan0_txant", "3"},
                                    {"wlan2_net_mode", "0"}}));
}

TEST(NvramValues, GetallAndSize) {
    // The keys are set out of order on purpose: the results below must come back sorted by key.
    ASSERT_EQ(nvram_set("b", "2"), 0);
    ASSERT_EQ(nvram_set("a", "x=y"), 0);
    ASSERT_EQ(nvram_set("c", ""), 0);
    // The explicit length keeps the embedded NULs, where a plain C string would end after "a=x=y".
    // The 14 bytes are 6 for a, 4 for b, 3 for c, each with its NUL, and 1 closing NUL.
    const std::string expected("a=x=y\0b=2\0c=\0\0", 14);
    ASSERT_EQ(nvram_size(), expected.size());
    std::vector<char> buf(expected.size(), '#');
    // One byte too few is refused outright with -1; the exact size reported by nvram_size() is
    // enough.
    EXPECT_EQ(nvram_getall(buf.data(), buf.size() - 1), -1);
    ASSERT_EQ(nvram_getall(buf.data(), buf.size()), 0);
    EXPECT_EQ(std::string(buf.data(), buf.size()), expected);
    EXPECT_EQ(nvram_getall(nullptr, 100), -1);
    auto pairs = nvram_pairs();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].first, "a");
    EXPECT_EQ(pairs[2].first, "c");

    ASSERT_EQ(nvram_clear(), 0);
    EXPECT_TRUE(nvram_pairs().empty());
    // An empty store still needs the closing NUL, hence 1 and not 0.
    EXPECT_EQ(nvram_size(), 1u);
}

// ---- Recorded states ----------------------------------------------------------

TEST(NvramStates, NeverRecordedThenUnchanged) {
    ASSERT_EQ(nvram_set("sshd_enable", "1"), 0);
    // Asking also records: the first call finds no record, reports a change and stores the current
    // state, against which the second call compares. An unset key such as sshd_port is part of
    // that state.
    EXPECT_NE(nvram_states("sshd_enable sshd_port"), 0);
    EXPECT_EQ(nvram_states("sshd_enable sshd_port"), 0);
    EXPECT_EQ(nvram_states(" sshd_enable   sshd_port "), 0);  // the same list
    EXPECT_NE(nvram_states("sshd_port sshd_enable"), 0);      // another list
}

TEST(NvramStates, AChangeOfAnyListedKeyIsSeen) {
    const char *list = "a b c";
    // The starting point holds all three kinds of state: a has a value, b is empty and c is unset.
    ASSERT_EQ(nvram_set("a", "1"), 0);
    ASSERT_EQ(nvram_set("b", ""), 0);
    ASSERT_NE(nvram_states(list), 0);
    struct Change {
        const char *what;
        std::function<void()> apply;
    };
    // The changes build on one another in this order, for example c goes from unset to empty and
    // then to "x". Reordering them could turn a step into no change at all.
    const std::vector<Change> changes = {
        {"first key set to another value", [] { nvram_set("a", "2"); }},
        {"empty value becomes unset", [] { nvram_unset("b"); }},
        {"unset key becomes empty", [] { nvram_set("c", ""); }},
        {"last key gets a value", [] { nvram_set("c", "x"); }},
        {"first key unset", [] { nvram_unset("a"); }},
    };
    for (auto &c : changes) {
        c.apply();
        // The first call must see the change and record it; the second proves that the record was
        // brought up to date.
        EXPECT_NE(nvram_states(list), 0) << c.what;
        EXPECT_EQ(nvram_states(list), 0) << c.what;
    }
    nvram_set("unlisted", "1");
    EXPECT_EQ(nvram_states(list), 0);
}

TEST(NvramStates, DelstatesMakesTheNextCallReportAChange) {
    ASSERT_NE(nvram_states("pptp_pass"), 0);
    ASSERT_EQ(nvram_states("pptp_pass"), 0);
    // Deleting the record makes the key list look never recorded, so the next call reports a
    // change though no value moved. Deleting a record that does not exist succeeds too.
    EXPECT_EQ(nvram_delstates("pptp_pass"), 0);
    EXPECT_NE(nvram_states("pptp_pass"), 0);
    EXPECT_EQ(nvram_states("pptp_pass"), 0);
    EXPECT_EQ(nvram_delstates("never_recorded"), 0);
}

TEST(NvramStates, ValuesWithSpacesCannotCollide) {
    // "x y" and "z" joined by a space give the same text as "x" and "y z" below, so a record made
    // by simple joining would miss the change.
    ASSERT_EQ(nvram_set("a", "x y"), 0);
    ASSERT_EQ(nvram_set("b", "z"), 0);
    ASSERT_NE(nvram_states("a b"), 0);
    ASSERT_EQ(nvram_set("a", "x"), 0);
    ASSERT_EQ(nvram_set("b", "y z"), 0);
    EXPECT_NE(nvram_states("a b"), 0);
    // Both this pair and the next concatenate to "1:=2:x", with the border between the values
    // moved. The values imitate length prefixes, to catch an encoding that could be confused by
    // such text. The call in between records the first pair as the one to compare with.
    ASSERT_EQ(nvram_set("a", "1:=2:x"), 0);
    ASSERT_EQ(nvram_set("b", ""), 0);
    EXPECT_NE(nvram_states("a b"), 0);
    ASSERT_EQ(nvram_set("a", "1:"), 0);
    ASSERT_EQ(nvram_set("b", "=2:x"), 0);
    EXPECT_NE(nvram_states("a b"), 0);
}

TEST(NvramStates, LongListsAndBigValues) {
    std::string list;
    // The names add up to 10 × 28 + 50 × 29 = 1730 characters, far longer than the 600-character
    // key refused elsewhere, so the length limit on keys must not carry over to lists.
    for (int i = 0; i < 60; ++i) list += "some_rather_long_key_name_" + std::to_string(i) + " ";
    ASSERT_GT(list.size(), 1000u);
    // The big value belongs to the last key of the list and the later change to the first, so both
    // ends of a long list have to count.
    ASSERT_EQ(nvram_set("some_rather_long_key_name_59", big_text(100000).c_str()), 0);
    EXPECT_NE(nvram_states(list.c_str()), 0);
    EXPECT_EQ(nvram_states(list.c_str()), 0);
    ASSERT_EQ(nvram_set("some_rather_long_key_name_0", "x"), 0);
    EXPECT_NE(nvram_states(list.c_str()), 0);
    EXPECT_EQ(nvram_delstates(list.c_str()), 0);
    EXPECT_NE(nvram_states(list.c_str()), 0);
}

TEST(NvramStates, StateChangeKeepsItsOwnRecordPerKey) {
    EXPECT_NE(nvram_state_change("wan_ipaddr"), 0);
    EXPECT_EQ(nvram_state_change("wan_ipaddr"), 0);
    EXPECT_NE(nvram_states("wan_ipaddr"), 0);  // a separate record
    ASSERT_EQ(nvram_set("wan_ipaddr", "10.0.0.2"), 0);
    EXPECT_NE(nvram_state_change("wan_ipaddr"), 0);
    EXPECT_EQ(nvram_state_change("wan_ipaddr"), 0);
    EXPECT_NE(nvram_state_change("lan_ipaddr"), 0);
    // The change of wan_ipaddr was so far consumed only by nvram_state_change; the record of
    // nvram_states still holds the earlier unset state and reports it on its own.
    EXPECT_NE(nvram_states("wan_ipaddr"), 0);
}

TEST(NvramStates, RecordsAreNotKeysAndSurviveAReopen) {
    ASSERT_EQ(nvram_set("k", "v"), 0);
    ASSERT_NE(nvram_states("k"), 0);
    ASSERT_NE(nvram_state_change("k"), 0);
    EXPECT_EQ(store_pairs(), (Pairs{{"k", "v"}}));
    // The five bytes are "k=v", its NUL and the closing NUL; the two records just made add nothing
    // to the size.
    EXPECT_EQ(nvram_size(), std::string("k=v\0\0", 5).size());
    // Closing drops only this process's handles and leaves the live files in place, unlike
    // drop_live_store(), so the records must still be there on reopening.
    nvram_close();
    EXPECT_EQ(nvram_states("k"), 0);
    EXPECT_EQ(nvram_state_change("k"), 0);
}

// ---- Many processes -----------------------------------------------------------

TEST(NvramConcurrency, ForkedWritersLoseNoUpdate) {
    ASSERT_EQ(nvram_set("before", "1"), 0);
    constexpr int kChildren = 8, kKeys = 500;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c)
        pids.push_back(fork_child([c] {
            for (int i = 0; i < kKeys; ++i) {
                // The value names its writer and its key: i stays below 500, so c * 10000 + i is
                // unique, for example 30007 for child 3, key 7.
                if (nvram_set(child_key(c, i).c_str(), std::to_string(c * 10000 + i).c_str()) != 0) return 1;
            }
            return 0;
        }));
    for (pid_t p : pids) EXPECT_EQ(wait_status(p), 0);
    Pairs all = store_pairs();
    // Matches are counted instead of asserted one by one, so lost updates give a single failure
    // with their number and not up to 4000 messages.
    int found = 0;
    for (int c = 0; c < kChildren; ++c)
        for (int i = 0; i < kKeys; ++i) {
            auto it = all.find(child_key(c, i));
            if (it != all.end() && it->second == std::to_string(c * 10000 + i)) ++found;
        }
    EXPECT_EQ(found, kChildren * kKeys);
    EXPECT_EQ(all.count("before"), 1u);
}

TEST(NvramConcurrency, AWriterKilledInItsTransactionBlocksNobody) {
    // The second value is the first one shifted by a byte, so a mixture of the two would equal
    // neither.
    const std::string big = big_text(200000), other = "x" + big;
    for (int round = 0; round < 20; ++round) {
        pid_t child = fork_child([&] {
            for (int i = 0;; ++i) {
                // The writer cycles through 50 keys and switches the text after each full pass: i
                // from 0 to 49 writes `big`, 50 to 99 writes `other`, 100 onward `big` again.
                // Every later write thus replaces a different value.
                std::string key = "w";
                key += std::to_string(i % 50);
                if (nvram_set(key.c_str(), (i / 50 % 2 ? other : big).c_str()) != 0) return 1;
            }
        });
        // The wait grows from 500 to 6200 microseconds over the 20 rounds, so the kills land at
        // different points of the child's work.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * round));
        kill(child, SIGKILL);
        ASSERT_EQ(wait_status(child), 128 + SIGKILL);
        // If the dead writer's lock were still held, this write would block or fail.
        ASSERT_EQ(nvram_seti("round", round), 0);
        ASSERT_EQ(nvram_geti("round"), round);
    }
    // Whatever the killed writers left must be whole values; "round" is skipped because the parent
    // wrote it.
    for (auto &[k, v] : nvram_pairs()) {
        if (k == "round") continue;
        EXPECT_TRUE(v == big || v == other) << k << " holds " << v.size() << " bytes";
    }
}

TEST(NvramValues, AnOversizedValueIsRefusedAndTheStoreStaysUsable) {
    ASSERT_EQ(nvram_set("before", "1"), 0);
    // One byte more than 64 MiB, that is 67108865 characters.
    const std::string huge((std::size_t{64} << 20) + 1, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_set("huge", huge.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nvram: set: huge:"), std::string::npos) << err;
    EXPECT_FALSE(nvram_exists("huge"));
    // A write after the refusal shows that the failed one left neither a pending transaction nor a
    // part of the value behind.
    EXPECT_EQ(nvram_set("after", "1"), 0);
    EXPECT_EQ(store_pairs(), (Pairs{{"after", "1"}, {"before", "1"}}));
}

TEST(NvramConcurrency, FirstUseByManyProcessesAtOnce) {
    // An image to import, no live store: every process opens it at the same time.
    ASSERT_EQ(nvram_set("from_image", "yes"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    drop_live_store();
    // The pipe serves as a starting gate. The children block in read() until every write end is
    // closed, and then all see end of file, a result of 0, at nearly the same moment.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < 8; ++c)
        pids.push_back(fork_child([c, &go] {
            // Each child has to close its own copy of the write end; otherwise the end of file
            // would never come and all of them would wait forever.
            close(go[1]);
            char b;
            if (read(go[0], &b, 1) != 0) return 2;  // wait for the start
            if (!nvram_match("from_image", "yes")) return 1;
            // The result of the write becomes the exit status, so the parent sees 0 only if both
            // the import and the write worked.
            return nvram_seti(("child" + std::to_string(c)).c_str(), c);
        }));
    close(go[0]);
    close(go[1]);  // start them all
    for (pid_t p : pids) EXPECT_EQ(wait_status(p), 0);
    Pairs all = store_pairs();
    // Eight keys from the children plus the imported one: no child may have started a store that
    // replaced another child's.
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(all["from_image"], "yes");

    // A process that opens the store later does not import the image again.
    ASSERT_EQ(nvram_unset("from_image"), 0);
    pid_t late = fork_child([] { return nvram_exists("from_image") ? 1 : 0; });
    EXPECT_EQ(wait_status(late), 0);
}

// ---- Persistence ----------------------------------------------------------------

TEST(NvramCommit, WritesAPrivateImageAndNoLeftovers) {
    // With the directory gone, the commit has to create it itself, and its mode can be checked.
    fs::remove_all("/nvram");
    ASSERT_EQ(nvram_set("http_passwd", "secret"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(ts::mode_of("/nvram"), 0700u);
    EXPECT_EQ(ts::mode_of(NVRAM_IMAGE_PATH), 0600u);
    // The second commit is what produces the .prev file, by keeping the image of the first.
    ASSERT_EQ(nvram_set("http_passwd", "changed"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator("/nvram")) names.insert(e.path().filename());
    // Comparing the full set of names also proves that no temporary file is left.
    EXPECT_EQ(names, (std::set<std::string>{"nvram.img", "nvram.img.prev"}));
    EXPECT_EQ(ts::mode_of("/nvram/nvram.img.prev"), 0600u);
    EXPECT_EQ(reload_from_image(), "");
    EXPECT_STREQ(nvram_safe_get("http_passwd"), "changed");
}

TEST(NvramCommit, SetsAfterTheCommitStayOutOfTheImage) {
    ASSERT_EQ(nvram_set("kept", "1"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(nvram_set("not_committed", "1"), 0);
    ASSERT_EQ(nvram_unset("kept"), 0);
    // Both later edits were made only in the live store, so dropping it undoes them: the unset key
    // returns and the added one is gone.
    EXPECT_EQ(reload_from_image(), "");
    EXPECT_EQ(store_pairs(), (Pairs{{"kept", "1"}}));
}

TEST(NvramCommit, AsyncCommitReturnsAndWritesTheImage) {
    ASSERT_EQ(nvram_set("async", "done"), 0);
    ASSERT_EQ(nvram_async_commit(), 0);
    bool seen = false;
    // Polls for at most 500 × 10 ms, about five seconds, since the call returns without telling
    // when the image is written.
    for (int i = 0; i < 500 && !seen; ++i) {
        // The length 11 takes in the NUL that ends the record, so only the complete value counts
        // as found.
        seen = ts::slurp(NVRAM_IMAGE_PATH).find(std::string("async=done\0", 11)) != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen);
    EXPECT_STREQ(nvram_safe_get("async"), "done");  // the parent's handles still work
    ASSERT_EQ(nvram_set("after", "1"), 0);
    EXPECT_STREQ(nvram_safe_get("after"), "1");
}

TEST(NvramCommit, ACommitIsNeverOverwrittenByAnOlderSnapshot) {
    // Another process commits all the time; once our commit returns, the
    // image holds at least what we had set before it.
    const std::string filler = big_text(4000);
    // A hundred values of 4000 bytes make about 400 kB, which gives each commit some duration and
    // the two committers a chance to overlap.
    for (int k = 0; k < 100; ++k) ASSERT_EQ(nvram_set(("key" + std::to_string(k)).c_str(), filler.c_str()), 0);
    pid_t child = fork_child([] {
        for (;;) {
            if (nvram_commit() != 0) return 1;
            usleep(300);  // a moment for the other committer to take the lock
        }
    });
    int stale = 0;
    for (int gen = 1; gen <= 30; ++gen) {
        ASSERT_EQ(nvram_seti("gen", gen), 0);
        ASSERT_EQ(nvram_commit(), 0);
        std::string image = ts::slurp(NVRAM_IMAGE_PATH);
        // The trailing NUL keeps gen=3 from matching inside gen=30. Only this process sets gen, so
        // the other committer may rewrite the image at any time, but never with a value other than
        // the current one unless it wrote an old snapshot.
        if (image.find("gen=" + std::to_string(gen) + '\0') == std::string::npos) ++stale;
    }
    kill(child, SIGKILL);
    // The child's loop ends by itself only if a commit fails, so death by the signal also shows
    // that all its commits succeeded.
    EXPECT_EQ(wait_status(child), 128 + SIGKILL);
    EXPECT_EQ(stale, 0);
}

TEST(NvramCommit, KillDuringCommitLeavesTheOldOrTheNewImage) {
    // A store big enough that a commit takes a while; every generation
    // rewrites all values, so a mix of two generations would show.
    constexpr int kKeys = 200;
    const std::string filler = big_text(6000);
    // Each value starts with its generation and key number, such as "3:17:", so a value that is
    // stale or stored under the wrong key is recognised.
    auto value_of = [&](int gen, int k) { return std::to_string(gen) + ":" + std::to_string(k) + ":" + filler; };
    auto set_generation = [&](int gen) {
        for (int k = 0; k < kKeys; ++k) ASSERT_EQ(nvram_set(("key" + std::to_string(k)).c_str(), value_of(gen, k).c_str()), 0);
        ASSERT_EQ(nvram_seti("gen", gen), 0);
    };
    set_generation(0);
    // One undisturbed commit is timed, to fit the random delays below to the speed of the machine.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(nvram_commit(), 0);
    auto commit_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

    std::mt19937 rng(std::random_device{}());
    // The range runs from 0 to three commits plus 2 ms; with a commit of 1000 µs that is 0 to 5000
    // µs. Kills can thus fall before the first commit ends, or within a later one.
    std::uniform_int_distribution<long> delay(0, 3 * commit_us + 2000);
    int image_gen = 0, old_seen = 0, new_seen = 0;
    for (int gen = 1; gen <= 40; ++gen) {
        set_generation(gen);
        pid_t child = fork_child([] {
            for (;;)
                if (nvram_commit() != 0) return 1;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
        kill(child, SIGKILL);
        ASSERT_EQ(wait_status(child), 128 + SIGKILL);

        // The load must be silent: a kill may leave the old or the new image, but not a damaged or
        // missing one that would need the fallback.
        ASSERT_EQ(reload_from_image(), "") << "generation " << gen;
        int loaded = nvram_geti("gen");
        ASSERT_TRUE(loaded == image_gen || loaded == gen) << "image holds generation " << loaded << " after " << gen;
        (loaded == gen ? new_seen : old_seen)++;
        Pairs now = store_pairs();  // (not nvram_get: its copies are kept for the process's life)
        for (int k = 0; k < kKeys; ++k)
            ASSERT_TRUE(same_text(now["key" + std::to_string(k)].c_str(), value_of(loaded, k))) << "key " << k;
        // The next round accepts what this one loaded as the old image, not simply gen - 1: if
        // generation 5 was killed too early and 4 was loaded, round 6 may find 4 or 6.
        image_gen = loaded;
    }
    std::printf("kills: %d left the old image, %d the new one (one commit: %ld us)\n", old_seen, new_seen,
                static_cast<long>(commit_us));
    // The next commit removes what killed commits left behind.
    ASSERT_EQ(nvram_commit(), 0);
    // The exact list of names fails if any temporary file of the 40 killed children is still
    // there.
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator("/nvram")) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"nvram.img", "nvram.img.prev"}));
}

// ---- Damaged images ---------------------------------------------------------------

class NvramDamagedImage : public testing::Test {
protected:
    // Records as the image holds them: sorted, "key=value\0".
    const Pairs pairs_ = {{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}, {"d", "delta"}, {"e", "echo"}};
    // image_ is the whole committed file, payload_ the records expected at its end; tests damage
    // copies of image_ and keep both members as they are.
    std::string image_, payload_;

    void SetUp() override {
        for (auto &[k, v] : pairs_) {
            ASSERT_EQ(nvram_set(k.c_str(), v.c_str()), 0);
            // The map iterates in key order, which is also the order of the records in the image,
            // so the texts can be compared directly.
            payload_ += k + "=" + v + '\0';
        }
        ASSERT_EQ(nvram_commit(), 0);
        image_ = ts::slurp(NVRAM_IMAGE_PATH);
        ASSERT_GT(image_.size(), payload_.size());
        // The payload must be the exact tail of the file, because header_size() is derived by
        // subtraction and the damage cases count back from the end.
        ASSERT_EQ(image_.substr(image_.size() - payload_.size()), payload_);
    }

    std::size_t header_size() const { return image_.size() - payload_.size(); }

    // The records whose terminating NUL lies in the first `bytes` of the payload.
    Pairs complete_records(std::size_t bytes) const {
        // Adds up the record lengths, where the 2 stands for the equals sign and the NUL. The
        // records end at 8, 16, 26, 34 and 41 bytes, so 20 bytes contain a and b in full and a
        // part of c, which is left out.
        Pairs out;
        std::size_t end = 0;
        for (auto &[k, v] : pairs_) {
            end += k.size() + v.size() + 2;
            if (end <= bytes) out[k] = v;
        }
        return out;
    }

    // Loads `content` as the image; returns stderr.
    std::string load(const std::string &content) {
        // SetUp commits only once, so there is no previous generation to fall back on, and what is
        // loaded comes from this content alone.
        ts::put(NVRAM_IMAGE_PATH, content, 0600);
        return reload_from_image();
    }
};

TEST_F(NvramDamagedImage, EachKindOfDamageIsReported) {
    // `damage` receives a copy of the sound image and returns the file to load; `message` must
    // appear in the report, and `loaded` is the number of records that survive.
    struct Case {
        const char *name;
        std::function<std::string(std::string)> damage;
        const char *message;
        std::size_t loaded;
    };
    // The last record, "e=echo" with its NUL, is 7 bytes long. Cutting 3 bytes breaks it and
    // cutting 7 removes it cleanly, yet both must be reported as truncated with 4 records loaded.
    // Three bytes after the header hold only "a=a", so nothing is loaded.
    const std::vector<Case> cases = {
        {"empty file", [](std::string) { return std::string(); }, "empty file", 0},
        {"garbage", [](std::string) { return std::string("wl0_ssid=not an image\n\x01\x02\x03", 25); }, "bad magic", 0},
        {"magic only", [](std::string s) { return s.substr(0, 8); }, "truncated header", 0},
        {"cut in the header", [](std::string s) { return s.substr(0, 13); }, "truncated header", 0},
        {"flipped count", [](std::string s) { s[12] ^= 0x01; return s; }, "damaged header", 0},
        {"flipped payload byte", [](std::string s) { s[s.size() - 2] ^= 0x20; return s; }, "checksum mismatch", 0},
        {"cut in the last record", [](std::string s) { return s.substr(0, s.size() - 3); }, "truncated", 4},
        {"cut after a record", [](std::string s) { return s.substr(0, s.size() - 7); }, "truncated", 4},
        {"cut in the first record", [this](std::string s) { return s.substr(0, header_size() + 3); }, "truncated", 0},
    };
    for (auto &c : cases) {
        std::string err = load(c.damage(image_));
        EXPECT_NE(err.find(NVRAM_IMAGE_PATH), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // One damaged image gives exactly one line of report, however many checks it would fail.
        EXPECT_EQ(ts::lines(err).size(), 1u) << c.name << ": " << err;
        EXPECT_EQ(store_pairs().size(), c.loaded) << c.name;
    }
}

TEST_F(NvramDamagedImage, EveryFlippedByteIsCaughtAndLoadsNothing) {
    for (std::size_t i = 0; i < image_.size(); ++i) {
        std::string bad = image_;
        // XOR with a non-zero constant always changes the byte, so no round tests an undamaged
        // image by accident.
        bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        std::string err = load(bad);
        EXPECT_NE(err.find(NVRAM_IMAGE_PATH), std::string::npos) << "byte " << i;
        // A changed byte discards everything, even records it does not touch; only a truncated
        // file keeps its complete ones.
        EXPECT_TRUE(store_pairs().empty()) << "byte " << i;
    }
}

TEST_F(NvramDamagedImage, EveryTruncationLoadsOnlyCompleteRecords) {
    for (std::size_t len = 0; len < image_.size(); ++len) {
        std::string err = load(image_.substr(0, len));
        EXPECT_NE(err.find(NVRAM_IMAGE_PATH), std::string::npos) << "length " << len;
        // The length is compared first because both numbers are unsigned: below the header size
        // the subtraction would wrap to a huge value and expect all records.
        Pairs expected = len < header_size() ? Pairs{} : complete_records(len - header_size());
        EXPECT_EQ(store_pairs(), expected) << "length " << len;
    }
    // The full length is left out of the loop and serves as the counter-check: the undamaged image
    // loads silently and completely.
    EXPECT_EQ(load(image_), "");
    EXPECT_EQ(store_pairs(), pairs_);
}

TEST_F(NvramDamagedImage, TheStoreStaysUsable) {
    load("garbage");
    ASSERT_EQ(nvram_set("new", "1"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(reload_from_image(), "");
    EXPECT_EQ(store_pairs(), (Pairs{{"new", "1"}}));
}

// ---- Import and export ------------------------------------------------------------

TEST(NvramImport, TextFileOfPairs) {
    ASSERT_EQ(nvram_set("existing", "1"), 0);
    ts::put("/tmp/cfg.txt",
            "# a comment\n"
            "\n"
            "wl0_ssid=My Network\n"
            "this line has no equals sign\n"
            "forward_port0=on:tcp:80>8080=x\n"
            "=no key\n"
            "   \n"
            "empty=\n"
            "last=no newline");
    testing::internal::CaptureStderr();
    // With false the pairs are merged into the store, so "existing" stays; with true, as further
    // down, they replace all of it. The result is the number of pairs imported.
    EXPECT_EQ(nvram_import_file("/tmp/cfg.txt", false), 4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("line 4"), std::string::npos) << err;
    EXPECT_NE(err.find("line 6"), std::string::npos) << err;
    EXPECT_EQ(ts::lines(err).size(), 2u) << err;
    EXPECT_EQ(store_pairs(), (Pairs{{"existing", "1"},
                                    {"wl0_ssid", "My Network"},
                                    {"forward_port0", "on:tcp:80>8080=x"},
                                    {"empty", ""},
                                    {"last", "no newline"}}));

    ts::put("/tmp/small.txt", "only=this\n");
    EXPECT_EQ(nvram_import_file("/tmp/small.txt", true), 1);
    EXPECT_EQ(store_pairs(), (Pairs{{"only", "this"}}));
}

TEST(NvramImport, ExportedImageImportsBack) {
    for (auto &[key, value] : kTrickyValues) ASSERT_EQ(nvram_set(key.c_str(), value.c_str()), 0);
    Pairs before = store_pairs();
    ASSERT_EQ(nvram_export_file("/tmp/backup.img"), 0);
    EXPECT_EQ(ts::mode_of("/tmp/backup.img"), 0600u);
    ASSERT_EQ(nvram_clear(), 0);
    // The stray key must disappear again, which shows that the import replaces the content and
    // does not merge into it.
    ASSERT_EQ(nvram_set("stray", "1"), 0);
    EXPECT_EQ(nvram_import_file("/tmp/backup.img", true), static_cast<int>(before.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print values of several hundred
    // kilobytes.
    EXPECT_TRUE(store_pairs() == before);
}

TEST(NvramImport, DamagedImageOrMissingFileChangesNothing) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    ASSERT_EQ(nvram_export_file("/tmp/x.img"), 0);
    std::string img = ts::slurp("/tmp/x.img");
    // Set after the export, so b is in the store but not in the file: a replacing import that got
    // anywhere would lose it.
    ASSERT_EQ(nvram_set("b", "2"), 0);
    // A single missing byte is enough to have the import refused.
    ts::put("/tmp/bad.img", img.substr(0, img.size() - 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_import_file("/tmp/bad.img", true), -1);
    EXPECT_EQ(nvram_import_file("/tmp/missing", true), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/tmp/bad.img"), std::string::npos) << err;
    EXPECT_NE(err.find("/tmp/missing"), std::string::npos) << err;
    EXPECT_EQ(store_pairs(), (Pairs{{"a", "1"}, {"b", "2"}}));
}

// ---- Files from keys ----------------------------------------------------------------

TEST(NvramFiles, ValueWrittenAsAPrivateFile) {
    // With the umask cleared, the mode 0600 checked below has to come from the functions
    // themselves.
    umask(0);
    const std::string key = "sshd_ed25519_host_key";
    const std::string value = "-----BEGIN KEY-----\nabc=\n-----END KEY-----\n";
    ASSERT_EQ(nvram_set(key.c_str(), value.c_str()), 0);
    // The argument order differs: nvram2file takes the key first, the other two take the path
    // first.
    ASSERT_EQ(nvram2file(key.c_str(), "/tmp/a.key"), 0);
    ASSERT_EQ(write_nvram("/tmp/b.key", key.c_str()), 0);
    ASSERT_EQ(writenvram("/tmp/c.key", key.c_str()), 0);
    for (const char *p : {"/tmp/a.key", "/tmp/b.key", "/tmp/c.key"}) {
        EXPECT_EQ(ts::slurp(p), value) << p;
        EXPECT_EQ(ts::mode_of(p), 0600u) << p;
    }
    // An absent key is an error and creates no file, not even an empty one.
    EXPECT_EQ(nvram2file("absent", "/tmp/absent.key"), -1);
    EXPECT_FALSE(ts::exists("/tmp/absent.key"));
    EXPECT_EQ(nvram2file(key.c_str(), "/tmp/no/such/dir/k"), -1);
}

TEST(NvramFiles, ASymlinkAtTheTargetIsReplacedNotFollowed) {
    ts::put("/tmp/victim", "keep me");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/out.conf"), 0);
    ASSERT_EQ(nvram_set("k", "new content"), 0);
    ASSERT_EQ(nvram2file("k", "/tmp/out.conf"), 0);
    EXPECT_EQ(ts::slurp("/tmp/victim"), "keep me");
    struct stat st;
    // lstat looks at the name itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(lstat("/tmp/out.conf", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ts::slurp("/tmp/out.conf"), "new content");
}

TEST(NvramFiles, ValueIntoAStream) {
    const std::string value = big_text(70000);
    ASSERT_EQ(nvram_set("k", value.c_str()), 0);
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // Returns the number of bytes written, or -1 for an absent key; the comparison at the end
    // shows that the failed call added nothing to the stream.
    EXPECT_EQ(fwritenvram("k", f), static_cast<int>(value.size()));
    EXPECT_EQ(fwritenvram("absent", f), -1);
    std::rewind(f);
    // The buffer has ten bytes to spare, so surplus output would be read too and not cut off
    // unseen; resize() then trims it to what fread delivered.
    std::string back(value.size() + 10, '\0');
    back.resize(std::fread(back.data(), 1, back.size(), f));
    std::fclose(f);
    EXPECT_TRUE(same_text(back.c_str(), value));
}

// ---- The live directory ---------------------------------------------------------------

TEST(NvramLiveDir, CreatedPrivate) {
    // As the umask no longer hides anything, the private modes of the directory and its files must
    // be set by the store.
    umask(0);
    ASSERT_EQ(nvram_set("k", "v"), 0);
    EXPECT_EQ(ts::mode_of(NVRAM_LIVE_DIR), 0700u);
    for (auto &e : fs::directory_iterator(NVRAM_LIVE_DIR)) EXPECT_EQ(ts::mode_of(e.path()), 0600u) << e.path();
}

TEST(NvramLiveDir, AnOpenDirectoryIsMadePrivate) {
    ASSERT_EQ(mkdir(NVRAM_LIVE_DIR, 0777), 0);
    // mkdir applies the umask, so 0777 may become 0755; chmod makes sure the directory really is
    // open to all.
    ASSERT_EQ(chmod(NVRAM_LIVE_DIR, 0777), 0);
    ASSERT_EQ(nvram_set("k", "v"), 0);
    EXPECT_EQ(ts::mode_of(NVRAM_LIVE_DIR), 0700u);
}

TEST(NvramLiveDir, PlantedDirectoriesAreRefused) {
    // `plant` puts something unsuitable at the path of the live directory, and `message` is what
    // the refusal must say about it.
    struct Case {
        const char *name;
        std::function<void()> plant;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [] {
             EXPECT_EQ(mkdir("/tmp/elsewhere", 0700), 0);
             EXPECT_EQ(symlink("/tmp/elsewhere", NVRAM_LIVE_DIR), 0);
         },
         "symbolic link"},
        {"owned by another user",
         [] {
             // The directory already has the private mode, so its owner is the only reason left to
             // refuse it. Giving it away with chown requires the test to run as root.
             EXPECT_EQ(mkdir(NVRAM_LIVE_DIR, 0700), 0);
             EXPECT_EQ(chown(NVRAM_LIVE_DIR, 4242, 4242), 0);
         },
         "owned by user 4242"},
        {"a plain file", [] { ts::put(NVRAM_LIVE_DIR, "x"); }, "not a directory"},
    };
    for (auto &c : cases) {
        drop_live_store();
        fs::remove_all("/tmp/elsewhere");
        c.plant();
        testing::internal::CaptureStderr();
        // With no usable store each call fails in its own way: writes and commits return -1, reads
        // look like an absent key, and nvram_states reports a change.
        EXPECT_EQ(nvram_set("k", "v"), -1) << c.name;
        EXPECT_EQ(nvram_get("k"), nullptr) << c.name;
        EXPECT_STREQ(nvram_safe_get("k"), "") << c.name;
        EXPECT_NE(nvram_states("k"), 0) << c.name;
        EXPECT_EQ(nvram_commit(), -1) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        // Nothing may have been created through the link in the directory it points to.
        EXPECT_FALSE(ts::exists("/tmp/elsewhere/data.mdb")) << c.name;
        // This removes a link itself and not its target, and it throws on a directory that is not
        // empty, so store files created in the planted directory would be noticed.
        fs::remove(NVRAM_LIVE_DIR);
    }
    drop_live_store();
    EXPECT_EQ(nvram_set("k", "v"), 0);  // usable again once the plant is gone
}

// ---- Generations of the image -----------------------------------------------------------

std::vector<std::string> dir_names(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    for (auto &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename();
        // rfind with position 0 can match only at the start, which makes it a test for the prefix.
        if (name.rfind(prefix, 0) == 0) out.push_back(dir + "/" + name);
    }
    // Directory iteration has no defined order; sorting lets two listings be compared.
    std::sort(out.begin(), out.end());
    return out;
}

std::string flipped(std::string image) {
    // The very last byte is the NUL ending the last record, so this hits the last character of its
    // value and leaves the record structure intact. The parameter is a copy, so the caller's image
    // stays sound.
    image[image.size() - 2] ^= 0x20;  // one byte of the payload
    return image;
}

// SetUp leaves two generations on disk: the image with gen=2 and, as .prev, the one with gen=1.
// The value of gen thus tells which file a test has loaded.
class NvramGenerations : public testing::Test {
protected:
    std::string first_, second_;  // the images of two commits

    void SetUp() override {
        ASSERT_EQ(nvram_set("lan_ipaddr", "10.0.0.1"), 0);
        ASSERT_EQ(nvram_set("gen", "1"), 0);
        ASSERT_EQ(nvram_commit(), 0);
        first_ = ts::slurp(NVRAM_IMAGE_PATH);
        ASSERT_EQ(nvram_set("gen", "2"), 0);
        ASSERT_EQ(nvram_commit(), 0);
        second_ = ts::slurp(NVRAM_IMAGE_PATH);
        ASSERT_EQ(ts::slurp("/nvram/nvram.img.prev"), first_) << "the image before the last commit";
    }
};

TEST_F(NvramGenerations, ADamagedImageFallsBackToThePreviousOneAndIsKeptAside) {
    std::string bad = flipped(second_);
    ts::put(NVRAM_IMAGE_PATH, bad, 0600);
    // Empties the log so that the single line expected below can only come from this reload.
    ts::clear_log();
    std::string err = reload_from_image();
    EXPECT_EQ(store_pairs(), (Pairs{{"gen", "1"}, {"lan_ipaddr", "10.0.0.1"}}));
    EXPECT_EQ(ts::lines(err).size(), 1u) << err;
    EXPECT_NE(err.find("checksum mismatch"), std::string::npos) << err;
    EXPECT_NE(err.find("loaded the previous generation /nvram/nvram.img.prev (2 keys)"), std::string::npos) << err;
    auto log = ts::log_lines();
    ASSERT_EQ(log.size(), 1u);
    // Skips the first seven characters of the stderr line and puts "nvram: " in their place, so
    // the rest of both messages must be identical, and the log line must begin with that name.
    EXPECT_EQ("nvram: " + ts::lines(err)[0].substr(7), log[0]);

    auto aside = dir_names("/nvram", "nvram.img.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ts::slurp(aside[0]), bad);
    // Later commits never remove it, and never make it the previous generation.
    ASSERT_EQ(nvram_set("gen", "3"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(nvram_commit(), 0);
    EXPECT_EQ(dir_names("/nvram", "nvram.img.damaged-"), aside);
    EXPECT_EQ(ts::slurp(aside[0]), bad);
}

TEST_F(NvramGenerations, WhatLoadsWhenTheImageIsDamagedOrMissing) {
    struct Case {
        const char *name;
        std::optional<std::string> image, prev;  // nullopt: no such file
        Pairs loaded;
        const char *message;  // "" for a silent load
        bool set_aside;
    };
    const Pairs gen1{{"gen", "1"}, {"lan_ipaddr", "10.0.0.1"}};
    const Pairs gen2{{"gen", "2"}, {"lan_ipaddr", "10.0.0.1"}};
    // In key order lan_ipaddr is the last record, so the cut breaks it and leaves gen whole; that
    // is why one case expects gen=2 alone.
    const std::string cut = second_.substr(0, second_.size() - 3);  // the last record cut
    // The complete records of a cut image are used only when there is no previous generation; a
    // sound .prev wins over them. A damaged image is set aside in each case, whereas a missing one
    // leaves nothing to keep.
    const std::vector<Case> cases = {
        {"both sound", second_, first_, gen2, "", false},
        {"no previous generation", second_, std::nullopt, gen2, "", false},
        {"image missing", std::nullopt, first_, gen1, "missing; loaded the previous generation", false},
        {"nothing at all", std::nullopt, std::nullopt, {}, "", false},
        {"damaged, no previous", flipped(second_), std::nullopt, {}, "nothing loaded; kept as", true},
        {"cut, no previous: its intact records", cut, std::nullopt, {{"gen", "2"}}, "truncated", true},
        {"cut: the previous generation", cut, first_, gen1, "loaded the previous generation", true},
        {"both damaged", flipped(second_), flipped(first_), {}, "nothing loaded; kept as", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty directory also removes the copy set aside by the case before, so
        // the count at the end of the loop belongs to this case.
        fs::remove_all("/nvram");
        fs::create_directory("/nvram");
        if (c.image) ts::put(NVRAM_IMAGE_PATH, *c.image, 0600);
        if (c.prev) ts::put("/nvram/nvram.img.prev", *c.prev, 0600);
        std::string err = reload_from_image();
        EXPECT_EQ(store_pairs(), c.loaded);
        if (*c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            EXPECT_EQ(ts::lines(err).size(), 1u) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(dir_names("/nvram", "nvram.img.damaged-").size(), c.set_aside ? 1u : 0u);
    }
}

TEST_F(NvramGenerations, ACommitRemovesOnlyItsOwnTemporaryFiles) {
    // Names that come close to a commit's temporary files but are not: some lack the leading dot,
    // and "1234567" has seven characters after the dash where the real pattern, as in "k1LLd9",
    // has six.
    const std::vector<std::string> owners = {"nvram.img.backup", "nvram.img.abcdef", "nvram.img.XXXXXX",
                                             ".nvram.img.tmp-1234567", "nvram.img.tmp-abcdef"};
    for (auto &name : owners) ts::put("/nvram/" + name, "the owner's " + name, 0600);
    ts::put("/nvram/.nvram.img.tmp-k1LLd9", "left by a killed commit", 0600);
    ts::put("/tmp/target", "not ours");
    // "linked" has six characters as well, so this name fits the pattern and only its being a
    // symbolic link keeps it from removal.
    ASSERT_EQ(symlink("/tmp/target", "/nvram/.nvram.img.tmp-linked"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    for (auto &name : owners) EXPECT_EQ(ts::slurp("/nvram/" + name), "the owner's " + name) << name;
    EXPECT_FALSE(ts::exists("/nvram/.nvram.img.tmp-k1LLd9"));
    EXPECT_TRUE(fs::is_symlink("/nvram/.nvram.img.tmp-linked")) << "a link is not a file of ours";
    EXPECT_EQ(ts::slurp("/tmp/target"), "not ours");
}

// ---- A damaged live store ------------------------------------------------------------

// Each case in a separate nvram process: a cut data file mapped and read
// raises SIGBUS.
TEST(NvramLiveStore, ACutDataFileIsRebuiltFromTheImage) {
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(nvram_set(("key" + std::to_string(i)).c_str(), std::string(900, 'a' + i % 26).c_str()), 0);
    ASSERT_EQ(nvram_commit(), 0);
    // This key exists only in the live store, which makes it the marker for a rebuild: it has to
    // be gone afterwards.
    ASSERT_EQ(nvram_set("uncommitted", "1"), 0);
    nvram_close();
    const std::string data = std::string(NVRAM_LIVE_DIR) + "/data.mdb";
    const auto full = fs::file_size(data);
    // More than 16 pages ensure that all the cuts below are really shorter than the file and that
    // half of it lies beyond the three-page cut.
    ASSERT_GT(full, 16u * 4096);
    const std::string saved = ts::slurp(data);
    for (std::size_t size : {std::size_t{100}, std::size_t{4096}, std::size_t{3 * 4096}, full / 2, full - 4096}) {
        SCOPED_TRACE("data.mdb cut to " + std::to_string(size) + " bytes");
        // Each round starts from the same sound file, because the round before has left a rebuilt
        // one in its place.
        ts::put(data, saved, 0600);
        ASSERT_EQ(truncate(data.c_str(), static_cast<off_t>(size)), 0);
        ts::clear_log();
        auto r = ts::run({"/usr/sbin/nvram", "get", "key299"});
        EXPECT_EQ(r.status, 0) << r.err;
        // 299 % 26 is 13, so the value is 900 times the letter n; the command adds the newline.
        EXPECT_EQ(r.out, std::string(900, 'a' + 299 % 26) + "\n");
        EXPECT_NE(r.err.find("is damaged"), std::string::npos) << r.err;
        auto log = ts::log_lines();
        EXPECT_EQ(log.size(), 1u);
        if (!log.empty()) {
            EXPECT_NE(log[0].find("rebuilt from /nvram/nvram.img"), std::string::npos) << log[0];
        }
        // A second process finds the store already rebuilt: it prints nothing on stderr, and
        // status 1 only says that the key is not set.
        r = ts::run({"/usr/sbin/nvram", "get", "uncommitted"});
        EXPECT_EQ(r.status, 1) << "lost with the live store";
        EXPECT_EQ(r.err, "") << "rebuilt once";
    }
}

// ---- A read-only /tmp ----------------------------------------------------------------

TEST(NvramReadOnly, TheStoreIsStillReadAndWritesFail) {
    ASSERT_EQ(nvram_set("wan_proto", "dhcp"), 0);
    // The handles are closed first, since a file still open for writing makes a read-only remount
    // fail, and since the reads below should open the store anew.
    nvram_close();
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(nvram_readable(), 1);
    EXPECT_STREQ(nvram_safe_get("wan_proto"), "dhcp");
    auto r = ts::run({"/usr/sbin/nvram", "get", "wan_proto"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dhcp\n");
    EXPECT_EQ(nvram_set("wan_proto", "static"), -1);  // (said on standard error)
    // The refused write must not show in later reads either.
    EXPECT_STREQ(nvram_safe_get("wan_proto"), "dhcp");
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr), 0);
}

TEST(NvramReadOnly, AStoreThatCannotBeReadSaysSo) {
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"never loaded, /tmp read-only",
         [] { ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); }},
        {"a planted live directory",
         [] {
             ASSERT_EQ(mkdir(NVRAM_LIVE_DIR, 0700), 0);
             ASSERT_EQ(chown(NVRAM_LIVE_DIR, 4242, 4242), 0);
         }},
    };
    for (auto &[name, plant] : cases) {
        SCOPED_TRACE(name);
        // Dropping the store deletes files, so it has to come before the plant, which may make
        // /tmp read-only.
        drop_live_store();
        plant();
        // An unreadable store and an absent key both give null from nvram_get; nvram_readable is
        // what tells them apart.
        EXPECT_EQ(nvram_readable(), 0);
        EXPECT_EQ(nvram_get("wan_proto"), nullptr);
        // /tmp must be writable again before the directory can be removed; for the case that never
        // remounted it, this changes nothing.
        mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr);
        fs::remove_all(NVRAM_LIVE_DIR);
    }
    drop_live_store();
    // With the obstacles gone, a new store is created on demand and counts as readable although it
    // holds no keys.
    EXPECT_EQ(nvram_readable(), 1);
}

}  // namespace
