// A fast modular inverse for the blinding of the private operation.
//
// libcrypto's inversion (a bit-at-a-time binary algorithm up to 2048
// bits, long division above) costs about as much as the private operation
// itself, which would double the price of a fresh blinding value per call.
// This one is the binary extended GCD with its steps batched: 62 steps at a
// time (30 where the compiler has no 128-bit integers) run on
// double-limb approximations of the two values (their top bits at a common
// position and their exact low 62 bits), and the resulting small matrix is
// applied to the full numbers and their cofactors at once (the cofactors
// divided by 2^62 mod m Montgomery-style). Wrong guesses of the
// approximations only cost steps: a negative result is negated with its
// row, so the invariants stay exact.
//
// It runs in variable time. It is only ever given values that are
// themselves uniformly random and independent of any secret (a blinding
// value times a second fresh random value), so its timing shows nothing.
#pragma once

#include <openssl/bn.h>

namespace ta {

// out = y^-1 mod m for an odd m > 1 and 0 < y < m. 1 when done; 0 when
// the batched steps did not finish within their bound (the caller may use
// another inversion); -1 when y has no inverse, the arguments are out of
// range or memory runs out.
int rsa_mod_inverse_vartime(BIGNUM *out, const BIGNUM *y, const BIGNUM *m);

}  // namespace ta
