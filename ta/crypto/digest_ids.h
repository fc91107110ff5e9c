// Hash identifiers and digest lengths: the numbering the RSA engine signs
// under and the digest service computes, named once below both.
#pragma once

namespace ta {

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

}  // namespace ta
