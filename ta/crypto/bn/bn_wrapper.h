// Fixed-width output of big numbers.
#pragma once

#include <openssl/bn.h>

namespace ta {

// Writes `n` as an unsigned big-endian number of exactly `size` bytes,
// zero-padded at the front. 0; -2 if it needs more than `size` bytes; -3
// if the conversion writes an unexpected number of bytes.
int bn_dump(const BIGNUM *n, unsigned char *output, int size);

}  // namespace ta
