/*
 * Forwards formatted text to the trusted OS console and builds hex dumps on top of that, one
 * record per line.
 */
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

void debugPrintRawData(const uint8_t *data, int len) {
    static const char hex[] = "0123456789abcdef";
    if (data == nullptr || len <= 0) return;
    // Each byte takes three characters, so a full line needs 8 * 3 + 1 = 25 of these 64.
    char line[64];
    int pos = 0;
    for (int i = 0; i < len; ++i) {
        line[pos++] = hex[data[i] >> 4];
        line[pos++] = hex[data[i] & 0x0F];
        line[pos++] = ' ';
        if (i % 8 == 7) {
            line[pos] = '\0';
            printf("[D]VEXIR %s\n", line);
            pos = 0;
        }
    }
    if (pos != 0) {
        line[pos] = '\0';
        printf("[D]VEXIR %s\n", line);
    }
}

}  // namespace ta
