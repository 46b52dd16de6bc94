// The store's import of an image or a text file: whatever it loads, the
// escaped text form written back loads to the same pairs, and an image
// written from them loads to the same pairs too.
#include <cstdio>
#include <cstdlib>

#include "fuzz.h"
#include "platform/nvram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!fuzz::load_store(std::string_view(reinterpret_cast<const char *>(data), size))) return 0;
    auto pairs = nvram_pairs();
    if (nvram_export_text("/tmp/.fuzz-text") != 0 || nvram_export_file("/tmp/.fuzz-img") != 0) std::abort();
    for (const char *path : {"/tmp/.fuzz-text", "/tmp/.fuzz-img"}) {
        int refused = 0;
        if (nvram_import_file(path, true, &refused) != static_cast<int>(pairs.size()) || refused != 0 ||
            nvram_pairs() != pairs) {
            std::fprintf(stderr, "%s does not load back to the %zu pairs\n", path, pairs.size());
            std::abort();
        }
    }
    return 0;
}
