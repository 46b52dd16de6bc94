// The static executables' sscanf: the project's scanner (platform/shutils.h,
// vx_vsscanf) in place of the C library's, whose general one would bring its
// floating-point and wide-character readers along. The program and the C
// library's time zone code use only conversions the scanner has; the tests
// check it against the C library's own. Linked into the static executables
// only (the tests keep the library's).

#include <cstdarg>

#include "platform/shutils.h"

extern "C" int __isoc99_sscanf(const char *text, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vsscanf(text, fmt, ap);
    va_end(ap);
    return n;
}
