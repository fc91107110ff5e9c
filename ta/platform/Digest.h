// SHA digests through the trusted OS's digest operations. All three share
// one signature so that callers can pick one by hash identifier.
#pragma once

#include <stdint.h>

#include "crypto/digest_ids.h"

namespace ta {

// 0 with the digest in `digest`, or -3 (then `digest` is untouched).
// `digest` may overlap `data`.
typedef int32_t (*hashCallback_t)(uint8_t *data, uint32_t len, uint8_t *digest);

int32_t getSHA1Digest(uint8_t *data, uint32_t len, uint8_t *digest);
int32_t getSHA256Digest(uint8_t *data, uint32_t len, uint8_t *digest);
int32_t getSHA512Digest(uint8_t *data, uint32_t len, uint8_t *digest);

}  // namespace ta
