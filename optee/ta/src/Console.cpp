// The TA's console on OP-TEE: each line as the TA formats it becomes one
// log record of the TA, which OP-TEE's core writes to the secure console
// as it is, with no prefix of its own. The record goes straight to the log
// call, not through the dev kit's printf, so that the dev kit's trace
// level does not decide what the TA logs.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "tee_platform.h"

#include <utee_syscalls.h>

namespace ta {
namespace optee {
namespace {

// Longer than any line the TA writes; a longer one is cut, keeping its
// line end so that it does not run into the next record.
char line[512];

}  // namespace
}  // namespace optee
}  // namespace ta

extern "C" int tee_console_vprintf(const char *fmt, va_list ap) {
    char *const buf = ta::optee::line;
    const size_t cap = sizeof ta::optee::line;
    const int n = vsnprintf(buf, cap, fmt, ap);
    if (n <= 0) return n;
    size_t len = static_cast<size_t>(n);
    if (len >= cap) {
        len = cap - 1;
        // The TA's records are lines: a cut one still ends one.
        buf[len - 1] = '\n';
    }
    _utee_log(buf, len);
    return n;
}
