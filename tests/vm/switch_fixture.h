#pragma once
// The board switch's /proc/switch tree as a fixture: no kernel here has a
// board switch driver, and procfs takes no new entries, so the program runs
// in a mount namespace of its own whose /proc is a small tmpfs holding links
// to every entry of a real /proc (its own pid's included) and the fixture
// directory bind-mounted at /proc/switch. What the program writes lands in
// the fixture files, which the test then compares file by file.

#include <string>
#include <vector>

#include "support/testing.h"

namespace switch_fixture {

inline const char *const SCRIPT = R"(set -e
fixture=$1; shift
mkdir -p /.realproc
mount -t proc proc /.realproc
mount -t tmpfs -o mode=0755 switchproc /proc
for e in /.realproc/*; do
    n=${e##*/}
    case "$n" in [0-9]*) continue ;; esac
    ln -s "/.realproc/$n" "/proc/$n"
done
# the program's own entry: it keeps this shell's pid
ln -s "/.realproc/$$" "/proc/$$"
mkdir /proc/switch
mount --bind "$fixture" /proc/switch
exec "$@"
)";

// Runs `/sbin/service args...` with the fixture directory as /proc/switch.
inline testing_support::Result service(const std::string &fixture, const std::vector<std::string> &args) {
    std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private",      "sh", "-c",
                                  SCRIPT,    "sh",      fixture,         "/sbin/service"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run(argv);
}

}  // namespace switch_fixture
