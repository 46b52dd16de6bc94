// The antenna alignment aids: their usage errors, the LED's rhythm for a
// fixed signal-to-noise ratio, and the buzzer waiting for a station.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services_helpers.h"

using namespace services_test;

TEST(LinkSignal, UsageErrors) {
    Result r = service({"beep", "main", "wlan0", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("<interface> <gpio> <polarity>"), std::string::npos) << r.err;
    r = service({"ledtracking", "main", "wlan0", "5", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("<interfacex> <gpio> <polarity> <snr-max>"), std::string::npos) << r.err;
}

TEST(LinkSignal, TheLedTogglesBelowTheMaximumAndHoldsAboveIt) {
    // snr-max 60: snr_min 10, range 50; snr 35 is level 25, a 281.5 ms pause
    // and a toggling output.
    Result r = run({"timeout", "1", "/sbin/service", "ledtracking", "main", "wlan0", "7", "1", "60", "35"});
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 5u) << r.out;
    EXPECT_EQ(out[0], "use testsnr 35");
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.begin() + 5),
              (std::vector<std::string>{"else", "7,1", "else", "7,0"}));
    EXPECT_LE(out.size(), 9u);  // about 3 changes a second at that pause

    r = run({"timeout", "0.5", "/sbin/service", "ledtracking", "main", "wlan0", "7", "1", "60", "70"});
    out = lines(r.out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1], "snr >= snr_max - snr_min");
    EXPECT_EQ(out[2], "7,1");
}

TEST(LinkSignal, TheBuzzerWaitsForAStation) {
    install_stub("iw");  // no station
    Result r = run({"timeout", "1", "/sbin/service", "beep", "main", "wlan0", "7", "0"});
    EXPECT_NE(r.err.find("not associated, wait 5 seconds"), std::string::npos) << r.err;
    EXPECT_NE(stub_calls("iw").size(), 0u);
}
