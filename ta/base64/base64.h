// One-shot Base64 decoding on top of libb64's incremental decoder.
#pragma once

#include <stdint.h>

namespace ta {

// Decodes the `bufLen` characters at `buf` into `outBuf`, skipping every
// character outside the standard alphabet. 0 with the byte count in
// `*outLen`, or -1 (null input, nothing decoded). `outBuf` needs room for
// 3 bytes per 4 alphabet characters plus one: the decoder writes ahead.
int base64_decodebuf(const uint8_t *buf, uint32_t bufLen, uint8_t *outBuf, uint32_t *outLen);

}  // namespace ta
