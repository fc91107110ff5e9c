// Fixed-width output of big numbers.
#pragma once

#include <openssl/bn.h>

namespace ta {

// Writes `n` as an unsigned big-endian number of exactly `size` bytes,
// zero-padded at the front. 0; -2 if it needs more than `size` bytes; -3
// if the conversion writes an unexpected number of bytes.
int bn_dump(const BIGNUM *n, unsigned char *output, int size);

// Empties libcrypto's error queue after a failed call. Its records hold
// copies of file and function names, allocated on the secure heap while
// the TA runs; left queued they would outlive the command.
void bn_discard_errors(void);

}  // namespace ta
