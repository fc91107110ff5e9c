#include "common/DebugPrint.h"

#include <stdarg.h>

#include "tee_platform.h"

namespace ta {

int printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = tee_console_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace ta
