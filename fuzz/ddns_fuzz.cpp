// The provider sections of inadyn's file from any store: every line one
// setting, a quoted value closes on its own line; in the replay, inadyn
// --check-config takes the file.
#include "fuzz.h"
#include "services/ddns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    std::string text = "period = 600\n";
    if (ddns_provider_setup(&text) != 0) return 0;
    fuzz::check_block_lines(text);
    if (fuzz::slow_checks()) fuzz::must_accept("/tmp/.fuzz-inadyn.conf", text, {"inadyn", "--check-config", "-f"});
    return 0;
}
