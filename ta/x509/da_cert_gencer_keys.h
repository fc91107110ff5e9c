// Key writers: the DER forms of RSA private and public keys, and the
// subject public key info node list the EC writers share; built on the
// generator of asn1gen.h.
#pragma once

#include <stdint.h>

#include "crypto/rsa/rsa.h"
#include "x509/asn1gen.h"

namespace ta {

// RSA key writers.

// PKCS#1 RSAPrivateKey (version 0, two primes) of a complete record into
// `out`; `*out_len` is the capacity in, the length written out. 0; -3 if a
// number of the record is missing; the generator's -2 if it does not fit.
int32_t asn1_build_pri_rsa(uint8_t *out, uint32_t *out_len, const RSA *rsa);

// X.509 SubjectPublicKeyInfo (rsaEncryption, RSAPublicKey in the BIT
// STRING) of the record's n and e; `*outLen` as above. 0; -2 if the
// capacity is too small (nothing written, *outLen unchanged); -3 if n or e
// is missing or no work buffer can be had; the generator's code otherwise.
int32_t asn1_build_pub_rsa(const RSA *rsa, uint8_t *out, uint32_t *outLen);

// The content of a SubjectPublicKeyInfo as a generator node list from the
// secure heap: { SEQUENCE over the rsaEncryption AlgorithmIdentifier,
// BITSTRING of the RSAPublicKey DER, end }. The caller places it under a
// SEQUENCE node of its own and releases it with asn1_free_ext (the string
// record's data, the record, the list); null on failure.
asn1_gen_t *asn1_build_pub_rsa_struct(const RSA *rsa);

// The same node list for any key type: { SEQUENCE over `algorithm`,
// BITSTRING of the `key_len` bytes at `key`, end }. The list takes over
// `key` (a secure-heap block); on failure it is released here. Null when
// the heap is exhausted.
asn1_gen_t *asn1_build_spki_list(const asn1_gen_t *algorithm, uint8_t *key, uint32_t key_len);

}  // namespace ta
