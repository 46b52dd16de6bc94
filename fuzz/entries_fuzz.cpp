// The entry splitters of stored lists: a field never overruns its buffer,
// is always terminated, and holds no separator; the word splitters give
// words without separators.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz.h"
#include "platform/shutils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t bufsize = data[0] % 40 + 1;
    int idx = data[1] % 12;
    std::string entry(reinterpret_cast<const char *>(data + 2), size - 2);
    entry = entry.c_str();  // a stored value ends at its first NUL
    char *buf = static_cast<char *>(std::malloc(bufsize));  // exact size: the sanitizer sees an overrun
    if (char *r = getentrybyidx_n(buf, bufsize, entry.c_str(), idx)) {
        std::size_t n = strnlen(r, bufsize);
        if (n >= bufsize || std::strpbrk(r, ":>")) std::abort();
    }
    std::free(buf);
    for (auto w : split_words(entry))
        if (w.empty() || w.find(' ') != std::string_view::npos) std::abort();
    char word[64];
    for (const char *next = foreach_first(entry.c_str(), word, ' ', sizeof word); next;
         next = foreach_last(next, word, ' ', sizeof word))
        if (strnlen(word, sizeof word) >= sizeof word) std::abort();
    return 0;
}
