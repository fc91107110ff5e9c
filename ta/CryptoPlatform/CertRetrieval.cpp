// The certificate getters. The unwrapped key set (private key included)
// lies in the work area only while a getter runs.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/WorkArea.h"
#include "common/DebugPrint.h"
#include "platform/SecureObject.h"

namespace ta {
namespace {

// The answer is written only when it fits the capacity the caller gave.
int32_t answer(const uint8_t *cert, uint32_t certLen, uint8_t *out, uint32_t *outLen) {
    // *outLen still holds the capacity here. A refusal changes neither the buffer nor the length.
    if (certLen > *outLen) {
        printf("[E]VEXIR Certificate of %u bytes does not fit the answer\n",
               static_cast<unsigned>(certLen));
        return VEXIR_ERR_BAD_INPUT;
    }
    // An empty certificate is a success with length 0; the copy is skipped because memcpy wants
    // valid pointers even for a count of zero.
    if (certLen != 0) memcpy(out, cert, certLen);
    *outLen = certLen;
    return 0;
}

}  // namespace

// Unwraps the whole key set, locates all four members and copies out one. Every member must be
// present whichever certificate is asked for: a set fresh from getOTA_SD_PK holds only
// TLV_PRIV_SD, so it fails at the SM0 lookup until storeOTACerts has completed it.
int32_t getVEXIRCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                     uint32_t wrappedLen) {
    uint8_t *const blob = workArea.unwrap;
    uint32_t blobLen = kWorkUnwrapLen;
    uint8_t *sm0 = nullptr, *sm1 = nullptr, *sd = nullptr, *priv = nullptr;
    uint32_t sm0Len = 0, sm1Len = 0, sdLen = 0, privLen = 0;
    int32_t res = VEXIR_ERR_PROCESSING;

    // These refusals return directly, since nothing has been unwrapped yet and there is nothing to
    // wipe.
    if (out == nullptr || outLen == nullptr || wrapped == nullptr || wrappedLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    res = loadVEXIRKeyBlob(static_cast<uint8_t *>(wrapped), wrappedLen, nullptr, blob, &blobLen);
    if (res != 0) goto out;
    // The loader left res at 0, so it is set back to an error before the length check; otherwise
    // an oversized blob would end as a success without an answer.
    res = VEXIR_ERR_PROCESSING;
    if (blobLen > kWorkUnwrapLen) goto out;
    res = getVEXIRKeys(&sm0, &sm0Len, &sm1, &sm1Len, &sd, &sdLen, &priv, &privLen, blob, blobLen);
    if (res != 0) goto out;

    // The pointers lead into the work area, so the copy has to happen before the wipe below.
    switch (certType) {
        case CERT_SM0: res = answer(sm0, sm0Len, out, outLen); break;
        case CERT_SM1: res = answer(sm1, sm1Len, out, outLen); break;
        case CERT_SD: res = answer(sd, sdLen, out, outLen); break;
        default: res = VEXIR_ERR_PROCESSING; break;
    }

out:
    wipeWorkArea();
    return res;
}

// Same sequence as getVEXIRCert, but ZEM items are found by position: the first certificate is
// CERT_DRK, the second CERT_VX. All three items must be well formed, even to fetch the first.
int32_t getZEMCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                   uint32_t wrappedLen) {
    uint8_t *const blob = workArea.unwrap;
    uint32_t blobLen = kWorkUnwrapLen;
    uint8_t *drk = nullptr, *vx = nullptr, *prk = nullptr;
    uint32_t drkLen = 0, vxLen = 0, prkLen = 0;
    int32_t res = VEXIR_ERR_PROCESSING;

    if (out == nullptr || outLen == nullptr || wrapped == nullptr || wrappedLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    res = loadZEMKeyBlob(static_cast<uint8_t *>(wrapped), wrappedLen, nullptr, blob, &blobLen);
    if (res != 0) {
        printf("[E]VEXIR Failed to load key blob, res = %d\n", res);
        goto out;
    }
    res = VEXIR_ERR_PROCESSING;
    if (blobLen > kWorkUnwrapLen) goto out;
    res = getZEMKeys(&drk, &drkLen, &vx, &vxLen, &prk, &prkLen, blob, blobLen);
    if (res != 0) {
        printf("[E]VEXIR Failed to get ZEM keys, res = %d\n", res);
        goto out;
    }

    // The type is examined only after the blob is loaded and split, so a damaged key set is
    // reported ahead of an unknown type.
    switch (certType) {
        case CERT_DRK: res = answer(drk, drkLen, out, outLen); break;
        case CERT_VX: res = answer(vx, vxLen, out, outLen); break;
        default:
            printf("[E]VEXIR Unknown cert type %d\n", static_cast<int>(certType));
            res = VEXIR_ERR_PROCESSING;
            break;
    }

// Success and failure both pass here, because even a failed load or split may leave key material
// in the work area.
out:
    wipeWorkArea();
    return res;
}

}  // namespace ta
