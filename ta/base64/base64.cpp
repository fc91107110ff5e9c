/*
 * Decodes a whole Base64 text in one call through libb64, whose state is set up afresh each time,
 * so no partial group carries over.
 */
#include "base64/base64.h"

#include <limits.h>

extern "C" {
#include <b64/cdecode.h>
}

namespace ta {

int base64_decodebuf(const uint8_t *buf, uint32_t bufLen, uint8_t *outBuf, uint32_t *outLen) {
    if (buf == nullptr || outBuf == nullptr || outLen == nullptr) return -1;
    // The decoder counts in int.
    if (bufLen > static_cast<uint32_t>(INT_MAX)) return -1;
    base64_decodestate state;
    base64_init_decodestate(&state);
    const int n = base64_decode_block(reinterpret_cast<const char *>(buf),
                                      static_cast<int>(bufLen),
                                      reinterpret_cast<char *>(outBuf), &state);
    // TWFu gives n = 3; zero means too few alphabet characters for one byte.
    if (n <= 0) return -1;
    *outLen = static_cast<uint32_t>(n);
    return 0;
}

}  // namespace ta
