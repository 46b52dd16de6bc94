// The local time of each given second since the epoch, one line each, as a
// static executable of the project computes it (TZ from the environment; the
// C library's time zone rules are read through the project's scanner there).

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::time_t t = static_cast<std::time_t>(std::strtoll(argv[i], nullptr, 10));
        std::tm tm{};
        if (!localtime_r(&t, &tm)) return 1;
        std::printf("%d %d %d %d %d %ld %s\n", tm.tm_year, tm.tm_yday, tm.tm_hour, tm.tm_min, tm.tm_isdst, tm.tm_gmtoff,
                    tm.tm_zone ? tm.tm_zone : "");
    }
    return 0;
}
