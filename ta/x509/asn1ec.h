// EC keys to and from their encodings: the bare uncompressed point
// (04 || X || Y), the content of an EC SubjectPublicKeyInfo for the
// certificate generator, and the ECPrivateKey structure. Everything written
// names the curve secp256k1, the only curve the TA issues for, so the
// writers refuse keys on any other curve.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "x509/asn1gen.h"

namespace ta {

// Sets the public point of `ec` (which must have its group) from the
// uncompressed point octets. 0; -2 for a null key or input that is not an
// uncompressed point of even coordinate length; -3 without a group or when
// libcrypto refuses the point.
int32_t ec_public_key_parse(const uint8_t *buf, size_t len, EC_KEY *ec);

// Sets the private number of `ec` from an ECPrivateKey (only the version
// INTEGER and the privateKey OCTET STRING are read; the group and public
// point stay as they are). 0; -2 for null or malformed input; -3 when
// libcrypto cannot store the number (a key without a group included).
int32_t ec_private_key_parse(const uint8_t *buf, size_t len, EC_KEY *ec);

// Content of an EC SubjectPublicKeyInfo SEQUENCE: SEQUENCE { ecPublicKey,
// secp256k1 }, BIT STRING { 00, 04 || X || Y } with 32-byte coordinates.
// Null on failure. Release with asn1_free_ext.
asn1_gen_t *asn1_build_pub_ec(const EC_KEY *ec);

// Writes the ECPrivateKey of `ec` (version 1, the private number in its
// minimal length, [0] secp256k1, [1] the public point) into `out`;
// `*out_len` is the capacity on entry and the length written on success.
// 0 or -3 (nothing written when the capacity is too small).
int32_t asn1_build_pri_ec(uint8_t *out, uint32_t *out_len, const EC_KEY *ec);

}  // namespace ta
