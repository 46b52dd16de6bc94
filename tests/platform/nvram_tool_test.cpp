// The nvram command (/usr/sbin/nvram in the sandbox). The test process
// shares the store with it, so what one does the other sees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/testing.h"

namespace ts = testing_support;
namespace fs = std::filesystem;

namespace {

// The tool's path is put in front of the arguments, and input becomes the child's standard input,
// which is what "import -" reads. The result carries the exit status, standard output and standard
// error separately, and the tests below check the three apart.
ts::Result nvram(const std::vector<std::string> &args, std::string_view input = {}) {
    std::vector<std::string> argv{"/usr/sbin/nvram"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ts::run(argv, input);
}

// Rows are appended until the text is long enough, then cut to the exact size, so the last row may
// be partial: big_text(25) is the 19 bytes of row 0 and then "row 1 ". The rows hold equals signs,
// both kinds of quotes and newlines, so a long value is also an awkward one.
std::string big_text(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i) s += "row " + std::to_string(i) + " a=b 'q' \"dq\"\n";
    s.resize(size);
    return s;
}

// Values chosen to break careless quoting or splitting: an empty one, one that begins with "=",
// newlines at the end, and commands that would leave a file behind if a shell expanded them. The
// import and escaped text tests reuse this table.
const std::map<std::string, std::string> kValues = {
    {"empty", ""},
    {"wl0_ssid", "My Home Network"},
    {"equals", "=a=b="},
    {"newlines", "one\ntwo\n"},
    {"quotes", "'single' \"double\""},
    {"shell", "$(touch /tmp/pwned); `touch /tmp/pwned` | touch /tmp/pwned"},
    {"text_64k", big_text(64 * 1024)},
};

TEST(NvramTool, SetGetAndBackFromTheImage) {
    for (auto &[key, value] : kValues) {
        auto r = nvram({"set", key + "=" + value});
        ASSERT_EQ(r.status, 0) << key << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
    for (auto &[key, value] : kValues) {
        auto r = nvram({"get", key});
        EXPECT_EQ(r.status, 0) << key;
        // get adds one newline after the value whatever it ends in, so "one\ntwo\n" is printed
        // with two at the end and an empty value as a bare newline. The comparison is inside
        // EXPECT_TRUE so that a failure reports a size and not 64 KB of text.
        EXPECT_TRUE(r.out == value + "\n") << key << ": " << r.out.size() << " bytes printed";
        EXPECT_TRUE(nvram_safe_get(key.c_str()) == value) << key;  // the same store in-process
    }
    ASSERT_EQ(nvram({"commit"}).status, 0);
    // The order matters: commit first writes the image, then this process lets go of its store,
    // and then the live directory is deleted. The gets that follow can find the values only by
    // loading the committed image.
    nvram_close();
    fs::remove_all(NVRAM_LIVE_DIR);
    for (auto &[key, value] : kValues) {
        auto r = nvram({"get", key});
        EXPECT_EQ(r.status, 0) << key;
        EXPECT_TRUE(r.out == value + "\n") << key << ": " << r.out.size() << " bytes printed";
        EXPECT_EQ(r.err, "") << key;
    }
    // The "shell" value tries to create this file in three ways, so its absence shows that the
    // text passed through set, commit and get as plain data.
    EXPECT_FALSE(ts::exists("/tmp/pwned"));
}

TEST(NvramTool, SetForms) {
    struct Case {
        std::string arg;
        int status;
        const char *key;    // checked when status is 0
        const char *value;
    };
    // The first "=" ends the key and the rest is value, further equals signs included: "k=a=b"
    // stores "a=b" and "k==" stores "=". Refused are an empty key, an argument without "=", and a
    // key with a newline in it.
    const std::vector<Case> cases = {
        {"k=", 0, "k", ""},
        {"k=a=b", 0, "k", "a=b"},
        {"k==", 0, "k", "="},
        {"=v", 1, nullptr, nullptr},
        {"nokey", 1, nullptr, nullptr},
        {"a\nb=v", 1, nullptr, nullptr},
        {"", 1, nullptr, nullptr},
    };
    for (auto &c : cases) {
        auto r = nvram({"set", c.arg});
        EXPECT_EQ(r.status, c.status) << c.arg;
        if (c.status == 0) {
            EXPECT_STREQ(nvram_get(c.key), c.value) << c.arg;
        } else {
            EXPECT_NE(r.err, "") << c.arg;
        }
    }
    // The accepted forms overwrite the same key, so one pair is left. A second one would mean that
    // a refused argument had stored something. The count relies on the store being empty when the
    // test starts.
    EXPECT_EQ(nvram_pairs().size(), 1u);  // only "k"
}

// For get, a missing key is status 1 with nothing printed; for unset it is a success, so a script
// can unset without looking first. A name containing "=" could not be a key, and unset reports it
// as an error instead of treating it as absent.
TEST(NvramTool, GetAndUnset) {
    auto r = nvram({"get", "absent"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(nvram_set("k", "v"), 0);
    EXPECT_EQ(nvram({"unset", "k"}).status, 0);
    EXPECT_FALSE(nvram_exists("k"));
    EXPECT_EQ(nvram({"unset", "k"}).status, 0);  // absent already
    r = nvram({"unset", "a=b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
}

// The keys are set out of order so that the sorting shows. Pairs go to standard output and the
// size to standard error, which keeps the size line out of a pipe or a redirected listing.
TEST(NvramTool, ShowListsSortedPairsAndTheSize) {
    ASSERT_EQ(nvram_set("zeta", "last"), 0);
    ASSERT_EQ(nvram_set("alpha", "first"), 0);
    ASSERT_EQ(nvram_set("mid", "a=b"), 0);
    auto r = nvram({"show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "alpha=first\nmid=a=b\nzeta=last\n");
    EXPECT_EQ(r.err, "size: " + std::to_string(nvram_size()) + " bytes\n");
}

TEST(NvramTool, UsageForAnythingElse) {
    // Too few arguments, too many, an unknown option, an unknown command and a command in the
    // wrong case all end in the same way. The usage text must go to standard error, so that
    // $(nvram get) in a script doesn't capture it as a value.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"bogus"}, {"get"}, {"get", "a", "b"}, {"set"}, {"set", "a=1", "b=2"}, {"unset"},
        {"show", "x"}, {"commit", "now"}, {"export", "x"}, {"import"}, {"import", "--replace"},
        {"import", "-x", "file"}, {"import", "a", "b", "c"}, {"GET", "a"},
    };
    for (auto &args : cases) {
        auto r = nvram(args);
        std::string joined;
        for (auto &a : args) joined += a + " ";
        EXPECT_EQ(r.status, 1) << joined;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << joined;
        EXPECT_EQ(r.out, "") << joined;
    }
    // Several cases resemble valid commands, such as set with two pairs. The empty store shows
    // that the arguments are checked before anything is carried out, so "a=1" was not stored ahead
    // of the complaint about "b=2".
    EXPECT_TRUE(nvram_pairs().empty());
}

TEST(NvramTool, ImportFromStandardInputAndExportRoundTrip) {
    ASSERT_EQ(nvram_set("kept", "1"), 0);
    // Comment lines are skipped but still counted, which makes "broken line" number 3. The good
    // lines on both sides of it are stored even though the status is 1, and without --replace the
    // key "kept" survives.
    auto r = nvram({"import", "-"}, "# settings\nlan_ipaddr=192.168.1.1\nbroken line\nwan_proto=dhcp\n");
    EXPECT_EQ(r.status, 1) << "a refused line makes the import incomplete";
    EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 line refused, 2 keys imported"), std::string::npos) << r.err;
    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
    EXPECT_STREQ(nvram_safe_get("kept"), "1");

    for (auto &[key, value] : kValues) ASSERT_EQ(nvram_set(key.c_str(), value.c_str()), 0);
    auto before = nvram_pairs();
    auto image = nvram({"export"});
    ASSERT_EQ(image.status, 0) << image.err;
    ASSERT_EQ(nvram_clear(), 0);
    // "stray" is not in the exported image, so the comparison with the earlier pairs holds only if
    // --replace removes keys that the import doesn't mention.
    ASSERT_EQ(nvram_set("stray", "x"), 0);
    r = nvram({"import", "--replace", "-"}, image.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nvram_pairs() == before);

    ts::put("/tmp/saved.img", image.out);
    ASSERT_EQ(nvram_clear(), 0);
    // The same command takes a binary image here and took text lines above; no option says which,
    // so the tool has to tell them apart by content.
    EXPECT_EQ(nvram({"import", "/tmp/saved.img"}).status, 0);
    EXPECT_TRUE(nvram_pairs() == before);

    // Half an image has to be refused as a whole. With --replace, a tool that cleared the store
    // before checking its input would lose everything, which the comparison with the earlier pairs
    // would show.
    ts::put("/tmp/cut.img", image.out.substr(0, image.out.size() / 2));
    r = nvram({"import", "--replace", "/tmp/cut.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/tmp/cut.img"), std::string::npos) << r.err;
    EXPECT_TRUE(nvram_pairs() == before);
    EXPECT_EQ(nvram({"import", "/tmp/absent"}).status, 1);
}

TEST(NvramTool, ConcurrentSetsLoseNothing) {
    // Four shells of the test's own, each running the tool 25 times at once.
    std::vector<pid_t> pids;
    // The argument after the script becomes $0, so shell 2 writes p2_0 to p2_24 with the counter
    // as value. The writers share no key; what they compete for is the store itself. A failed set
    // ends its shell with status 1, which the wait loop checks.
    for (int c = 0; c < 4; ++c)
        pids.push_back(ts::spawn({"/bin/sh", "-c",
                                  "i=0; while [ $i -lt 25 ]; do /usr/sbin/nvram set p$0_$i=$i || exit 1; "
                                  "i=$((i+1)); done",
                                  std::to_string(c)}));
    for (pid_t p : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    int found = 0;
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 25; ++i) {
            std::string key = "p";
            key += std::to_string(c);
            key += "_";
            key += std::to_string(i);
            // Each match adds one, so 4 shells times 25 keys must give 100. A writer that saved a
            // stale copy of the store over another's change would lower the sum.
            found += nvram_match(key.c_str(), std::to_string(i).c_str());
        }
    EXPECT_EQ(found, 100);
}

// show prints a value as it is, so a line of a multi-line value that looks
// like KEY=VALUE would come back from a plain import as a key of its own; the
// escaped text form brings every value back exactly.
TEST(NvramTool, TheEscapedTextFormRoundTripsEveryValue) {
    std::map<std::string, std::string> values = kValues;
    // The second and third lines of this value look like settings. If newlines were exported raw,
    // the import would create http_passwd and lan_ipaddr as keys, which the last check of this
    // test rules out for http_passwd.
    values["rc_startup"] = "#!/bin/sh\nhttp_passwd=x\nlan_ipaddr=6.6.6.6\n";
    values["backslashes"] = "C:\\new\\table \\n \\x41 \\";
    values["controls"] = std::string("cr\r tab\t bell\x07 del\x7f esc\x1b end", 29);
    values["utf8"] = "r\xc3\xa9seau";
    for (auto &[key, value] : values) ASSERT_EQ(nvram_set(key.c_str(), value.c_str()), 0);
    auto before = nvram_pairs();

    auto text = nvram({"export", "--text"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("#nvram-text escaped\n", 0), 0u);
    // The header takes one line and the 11 values one each, 12 in all, however many newlines a
    // value contains.
    EXPECT_EQ(ts::lines(text.out).size(), values.size() + 1) << "one line a key";
    EXPECT_NE(text.out.find("rc_startup=#!/bin/sh\\nhttp_passwd=x\\nlan_ipaddr=6.6.6.6\\n\n"), std::string::npos);

    ASSERT_EQ(nvram_clear(), 0);
    auto r = nvram({"import", "--replace", "-"}, text.out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(nvram_pairs() == before);
    EXPECT_FALSE(nvram_exists("http_passwd"));
}

TEST(NvramTool, AnEscapedLineThatCannotBeReadIsRefusedAndSaid) {
    ASSERT_EQ(nvram_set("kept", "1"), 0);
    auto r = nvram({"import", "-"}, "#nvram-text escaped\n"
                                    "good=a\\nb\n"
                                    "bad1=trailing\\\n"
                                    "bad2=\\q\n"
                                    "bad3=\\x4\n"
                                    "bad4=\\x00\n"
                                    "noequals\n");
    EXPECT_EQ(r.status, 1);
    for (const char *line : {"line 3", "line 4", "line 5", "line 6", "line 7", "5 lines refused, 1 key imported"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " in " << r.err;
    EXPECT_STREQ(nvram_safe_get("good"), "a\nb");
    for (const char *key : {"bad1", "bad2", "bad3", "bad4"}) EXPECT_FALSE(nvram_exists(key)) << key;
    EXPECT_STREQ(nvram_safe_get("kept"), "1");
}

TEST(NvramTool, AnEndlessImportIsRefusedAndChangesNothing) {
    ASSERT_EQ(nvram_set("kept", "1"), 0);
    for (const char *source : {"/dev/zero", "-"}) {
        SCOPED_TRACE(source);
        ts::Result r;
        // The endless pipe needs a real shell, because the nvram helper passes its input as one
        // finished string. The pipeline ends with the tool, so its status is the one checked.
        // "kept" must survive --replace, so the limit has to be noticed before the store is
        // touched.
        if (std::string(source) == "-")
            r = ts::shell("yes lan_ipaddr=1.2.3.4 | /usr/sbin/nvram import --replace -");
        else
            r = nvram({"import", "--replace", source});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("holds more than"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
        EXPECT_EQ(nvram_pairs().size(), 1u);
        EXPECT_STREQ(nvram_safe_get("kept"), "1");
    }
}

// "Unset" and "cannot be read" are different answers.
TEST(NvramTool, AStoreThatCannotBeReadIsNotReportedAsUnset) {
    // mkdir must succeed, so the live directory may not exist yet, and nothing before this line
    // may open the store. The chown to a foreign user needs root rights in the sandbox.
    ASSERT_EQ(mkdir(NVRAM_LIVE_DIR, 0700), 0);
    ASSERT_EQ(chown(NVRAM_LIVE_DIR, 4242, 4242), 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"get", "wan_proto"}, {"show"}, {"export"}, {"export", "--text"}}) {
        auto r = nvram(args);
        // Status 2 sets this apart from the 1 that get gives for a missing key. Without it, a
        // script would take an unreadable store for an unset value, or an export for an empty one.
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("owned by user 4242"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << args[0];
    }
}

}  // namespace
