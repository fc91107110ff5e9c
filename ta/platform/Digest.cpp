/*
 * Computes SHA-1, SHA-256 and SHA-512 digests of a whole buffer in one call to the trusted OS. The
 * three public functions only pick the algorithm and whether failures are logged; platformDigest
 * does the work for all of them. Each call allocates its own digest operation and frees it again,
 * so nothing is kept between calls.
 */
#include "platform/Digest.h"

#include <string.h>

#include <vexir/abi.h>

#include "common/DebugPrint.h"
#include "crypto/mem_clr.h"
#include "tee_internal_api.h"

namespace ta {
namespace {

// The digest goes to a temporary first, so that `digest` may overlap
// `data` and stays untouched when the platform fails.
int32_t platformDigest(uint32_t algorithm, uint8_t *data, uint32_t len, uint8_t *digest,
                       bool verbose) {
    enum { kMaxDigest = SHA512_DIGEST_LEN };
    // Any algorithm other than SHA-1 and SHA-256 is taken as 64 bytes long, so a new one needs its
    // own branch here.
    const size_t size = algorithm == TEE_ALG_SHA1     ? SHA1_DIGEST_LEN
                        : algorithm == TEE_ALG_SHA256 ? SHA256_DIGEST_LEN
                                                      : SHA512_DIGEST_LEN;
    int32_t status = VEXIR_ERR_PROCESSING;
    uint8_t tmp_digest[kMaxDigest] = {0};
    size_t tmp_digest_len = size;
    TEE_OperationHandle hndl = nullptr;
    TEE_Result res = TEE_ERROR_GENERIC;

    res = TEE_AllocateOperation(&hndl, algorithm, TEE_MODE_DIGEST, 0);
    if (res != TEE_SUCCESS) {
        if (verbose)
            printf("[E]VEXIR TEE_AllocateOperation failed with return value %d\n",
                   static_cast<int>(res));
        // No operation exists yet and the temporary is still all zero, so this path skips the
        // cleanup.
        return VEXIR_ERR_PROCESSING;
    }
    res = TEE_DigestDoFinal(hndl, data, len, tmp_digest, &tmp_digest_len);
    if (res != TEE_SUCCESS) {
        if (verbose)
            printf("[E]VEXIR TEE_DigestDoFinal failed with return value %d\n",
                   static_cast<int>(res));
        goto out;
    }
    memcpy(digest, tmp_digest, size);
    status = 0;

// Success falls through to here as well; status stays an error unless the copy above was reached.
out:
    mem_clr(tmp_digest, sizeof(tmp_digest));
    TEE_FreeOperation(hndl);
    return status;
}

}  // namespace

int32_t getSHA1Digest(uint8_t *data, uint32_t len, uint8_t *digest) {
    return platformDigest(TEE_ALG_SHA1, data, len, digest, false);
}

int32_t getSHA256Digest(uint8_t *data, uint32_t len, uint8_t *digest) {
    return platformDigest(TEE_ALG_SHA256, data, len, digest, false);
}

int32_t getSHA512Digest(uint8_t *data, uint32_t len, uint8_t *digest) {
    return platformDigest(TEE_ALG_SHA512, data, len, digest, true);
}

}  // namespace ta
