// Readers of PKCS#1 RSA keys (RSAPrivateKey, RSAPublicKey DER) into the
// TA's RSA record. Numbers are read as unsigned magnitudes; whatever
// follows the last element read, inside or after the outer SEQUENCE, is
// ignored.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/rsa/rsa.h"

namespace ta {

typedef enum {
    RSA_PARSE_OK = 0,
    RSA_PARSE_ERROR = -1,
} rsa_parse_error_t;

// SEQUENCE { version, n, e, d, p, q, dmp1, dmq1, iqmp }; the version's
// value is not examined. Fills all eight slots (reusing set ones). On
// failure the record may hold a mixture of old and updated values: discard it.
rsa_parse_error_t rsa_private_key_parse(const uint8_t *buf, size_t len, RSA *ctx);

// SEQUENCE { n, e }: replaces only n and e, so that a certificate's key can
// join a stored private key in one record.
rsa_parse_error_t rsa_public_key_parse(const uint8_t *buf, size_t len, RSA *ctx);

}  // namespace ta
