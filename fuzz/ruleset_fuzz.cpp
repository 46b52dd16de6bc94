// The ruleset from any store: in the replay, every restore file that comes
// out passes iptables-restore --test.
#include "firewall/ruleset.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    fw_run run = fw_run_inputs();
    run.all_extensions = false;
    fw_build b = generate_ruleset(run);
    if (fuzz::slow_checks()) fuzz::must_accept("/tmp/.fuzz-ipt", b.text, {"iptables-restore", "--test"});
    return 0;
}
