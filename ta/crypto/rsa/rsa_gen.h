// Two-prime RSA key generation into the TA's own record.
#pragma once

#include "crypto/rsa/rsa.h"

namespace ta {

// Fills `rsa` with a fresh key of `bits` bits and public exponent `e`:
// p > q, n = p*q, d = e^-1 mod (p-1)(q-1) and the CRT values. Empty number
// slots get fresh numbers, set ones are reused. 1 on success, 0 on failure
// (the record then holds whatever was made so far; the caller frees it).
int generate_RSA_key(RSA *rsa, int bits, unsigned long e);

}  // namespace ta
