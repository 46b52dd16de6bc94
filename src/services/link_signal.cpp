// Antenna alignment aids: a buzzer (beep) or an LED (ledtracking) on a GPIO
// that follows the signal-to-noise ratio of a wireless client link.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/board.h"
#include "platform/files.h"
#include "platform/netif.h"
#include "platform/shutils.h"
#include "services/services.h"

namespace {

constexpr const char *IW_OUT = "/tmp/.link_signal.iw";
constexpr int NOISE_FLOOR = -95;  // dBm, when the radio reports no noise level

// What iw prints for the interface ("station dump" or "survey dump").
std::string iw(const char *ifname, const char *what) {
    unlink(IW_OUT);
    const char *argv[] = {"iw", "dev", ifname, what, "dump", nullptr};
    if (_evalpid(argv, IW_OUT, 5, nullptr) != 0) return "";
    std::string text = read_file(IW_OUT).value_or("");
    unlink(IW_OUT);
    return text;
}

// The first number after `label` in text, or fallback.
int number_after(const std::string &text, const char *label, int fallback) {
    size_t at = text.find(label);
    if (at == std::string::npos) return fallback;
    return std::atoi(text.c_str() + at + std::strlen(label));
}

// Stations associated with the interface (-1 when it cannot be asked), and
// the signal-to-noise ratio of the first one.
int link_snr(const char *ifname, int *snr) {
    std::string stations = iw(ifname, "station");
    int count = 0;
    for (size_t at = stations.find("Station "); at != std::string::npos; at = stations.find("Station ", at + 1)) ++count;
    if (count == 0) return 0;
    int signal = number_after(stations, "signal:", 0);
    std::string survey = iw(ifname, "survey");
    size_t in_use = survey.find("[in use]");
    int noise = in_use == std::string::npos ? NOISE_FLOOR : number_after(survey.substr(in_use), "noise:", NOISE_FLOOR);
    *snr = signal - noise;
    return count;
}

// Waits until a station is associated; its snr.
int wait_for_station(const char *ifname) {
    int snr = 0;
    while (link_snr(ifname, &snr) <= 0) {
        std::fputs("not associated, wait 5 seconds\n", stderr);
        sleep(5);
    }
    return snr;
}

}  // namespace

int beep_main(int argc, char *argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "%s <interface> <gpio> <polarity>\n", argv[0]);
        return 1;
    }
    const char *ifname = argv[1];
    int gpio = std::atoi(argv[2]), polarity = std::atoi(argv[3]);
    for (;;) {
        int snr = wait_for_station(ifname);
        if (snr < 0) {
            std::fprintf(stderr, "snr is %d, invalid\n", snr);
        } else if (snr > 30) {
            std::fprintf(stderr, "snr perfect, full beep (%d)\n", snr);
            set_gpio(gpio, 1 - polarity);
        } else {
            int d = 31 - snr;
            std::fprintf(stderr, "snr is %d, beep interval %d\n", snr, d * 66);
            set_gpio(gpio, 1 - polarity);
            usleep(static_cast<useconds_t>(d) * 66000);
            set_gpio(gpio, polarity);
            usleep(static_cast<useconds_t>(d) * 66000);
        }
    }
}

int ledtracking_main(int argc, char *argv[]) {
    if (argc <= 4) {
        std::fprintf(stderr, "%s <interfacex> <gpio> <polarity> <snr-max>\n", argv[0]);
        return 1;
    }
    const char *ifname = argv[1];
    int gpio = std::atoi(argv[2]), polarity = std::atoi(argv[3]), snr_max = std::atoi(argv[4]);
    bool fixed = argc == 6;
    int test_snr = fixed ? std::atoi(argv[5]) : 0;
    if (fixed) std::printf("use testsnr %d\n", test_snr);
    int snr_min = snr_max / 6, range = snr_max - snr_min, state = 0;
    for (;;) {
        int snr = fixed ? test_snr : wait_for_station(ifname);
        if (snr < 0) {
            std::printf("snr is %d, invalid\n", snr);
            std::fflush(stdout);
            if (fixed) sleep(1);  // a fixed invalid value would spin
            continue;
        }
        int level = snr - snr_min < 0 ? 0 : snr - snr_min;
        int delay;
        if (range > level) {
            std::printf("else\n");
            delay = 1000 - level * 875 / range;
            state = !state;
        } else {
            std::printf("snr >= snr_max - snr_min\n");
            delay = 100;
            state = polarity;
        }
        usleep(static_cast<useconds_t>(delay) * 500);
        set_gpio(gpio, state);
        std::printf("%d,%d\n", gpio, state);
        std::fflush(stdout);
    }
}
