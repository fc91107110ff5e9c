/*
 * Writes big numbers at a fixed width and empties libcrypto's error queue.
 */
#include "crypto/bn/bn_wrapper.h"

#include <openssl/err.h>

#include "common/DebugPrint.h"

namespace ta {

int bn_dump(const BIGNUM *n, unsigned char *output, int size) {
    if (n == nullptr || output == nullptr) return -3;
    const int num_bytes = (BN_num_bits(n) + 7) / 8;
    if (num_bytes > size) {
        printf("[E]VEXIR num_bytes : %d, size : %d\n", num_bytes, size);
        return -2;
    }
    // 65537 needs 3 bytes, so size 4 gives pad 1 and output 00 01 00 01; zero needs none and is
    // all padding.
    const int pad = size - num_bytes;
    for (int i = 0; i < pad; ++i) output[i] = 0;
    if (num_bytes != 0) {
        const int written = BN_bn2bin(n, output + pad);
        if (written != num_bytes) return -3;
    }
    return 0;
}

void bn_discard_errors(void) { ERR_clear_error(); }

}  // namespace ta
