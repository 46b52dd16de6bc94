// The dnsmasq configuration from any store: every line an option line (no
// value of the store can add or break one); in the replay, dnsmasq --test
// takes the file.
#include <cstdio>

#include "fuzz.h"
#include "services/dnsmasq.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    for (bool jffs : {false, true}) {
        dnsmasq_conf conf = generate_dnsmasq_conf(jffs, true, false);
        fuzz::check_option_lines(conf.text);
        if (!fuzz::slow_checks()) continue;
        for (auto &act : conf.actions) act();  // the files the configuration names
        if (std::FILE *f = std::fopen("/tmp/rfc6761.conf", "a")) std::fclose(f);  // start writes it
        fuzz::must_accept("/tmp/.fuzz-dnsmasq.conf", conf.text, {"dnsmasq", "--test", "-C"});
    }
    return 0;
}
