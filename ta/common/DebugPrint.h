// The TA's console and its byte-dump helper. Every call of printf is one
// console record; the trusted OS decides where it goes.
#pragma once

#include <stdint.h>

namespace ta {

int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs `len` bytes as lines of up to eight lower-case hex bytes.
void debugPrintRawData(const uint8_t *data, int len);

}  // namespace ta
