// SHA digests through the trusted OS's digest operations. All three share
// one signature so that callers can pick one by hash identifier.
#pragma once

#include <stdint.h>

namespace ta {

// Hash identifiers, the numbering the RSA engine uses as well.
enum {
    HASH_ID_SHA1 = 5,
    HASH_ID_SHA256 = 6,
    HASH_ID_SHA512 = 7,
};

enum {
    SHA1_DIGEST_LEN = 20,
    SHA256_DIGEST_LEN = 32,
    SHA512_DIGEST_LEN = 64,
};

// 0 with the digest in `digest`, or -3 (then `digest` is untouched).
// `digest` may overlap `data`.
typedef int32_t (*hashCallback_t)(uint8_t *data, uint32_t len, uint8_t *digest);

int32_t getSHA1Digest(uint8_t *data, uint32_t len, uint8_t *digest);
int32_t getSHA256Digest(uint8_t *data, uint32_t len, uint8_t *digest);
int32_t getSHA512Digest(uint8_t *data, uint32_t len, uint8_t *digest);

}  // namespace ta
