// The certificate getters. The unwrapped key set (private key included)
// lives in a static buffer: the TA is single-threaded and its stack is
// small. The buffer is wiped before every return once it has been used.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "common/DebugPrint.h"
#include "crypto/mem_clr.h"
#include "platform/SecureObject.h"

namespace ta {
namespace {

enum { kBlobCapacity = 8192 };

// Aligned: the TLV layout of a VEXIR blob follows the address it lies at.
alignas(8) uint8_t blob[kBlobCapacity];

// The answer is written only when it fits the capacity the caller gave.
int32_t answer(const uint8_t *cert, uint32_t certLen, uint8_t *out, uint32_t *outLen) {
    if (certLen > *outLen) {
        printf("[E]VEXIR Certificate of %u bytes does not fit the answer\n",
               static_cast<unsigned>(certLen));
        return VEXIR_ERR_BAD_INPUT;
    }
    if (certLen != 0) memcpy(out, cert, certLen);
    *outLen = certLen;
    return 0;
}

int32_t vexirCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                  uint32_t wrappedLen) {
    uint32_t blobLen = sizeof(blob);
    int32_t res = loadVEXIRKeyBlob(static_cast<uint8_t *>(wrapped), wrappedLen, nullptr, blob,
                                   &blobLen);
    if (res != 0) return res;
    if (blobLen > sizeof(blob)) return VEXIR_ERR_PROCESSING;

    uint8_t *sm0 = nullptr, *sm1 = nullptr, *sd = nullptr, *priv = nullptr;
    uint32_t sm0Len = 0, sm1Len = 0, sdLen = 0, privLen = 0;
    res = getVEXIRKeys(&sm0, &sm0Len, &sm1, &sm1Len, &sd, &sdLen, &priv, &privLen, blob, blobLen);
    if (res != 0) return res;

    switch (certType) {
        case CERT_SM0: return answer(sm0, sm0Len, out, outLen);
        case CERT_SM1: return answer(sm1, sm1Len, out, outLen);
        case CERT_SD: return answer(sd, sdLen, out, outLen);
        default: return VEXIR_ERR_PROCESSING;
    }
}

int32_t zemCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                uint32_t wrappedLen) {
    uint32_t blobLen = sizeof(blob);
    int32_t res = loadZEMKeyBlob(static_cast<uint8_t *>(wrapped), wrappedLen, nullptr, blob,
                                 &blobLen);
    if (res != 0) {
        printf("[E]VEXIR Failed to load key blob, res = %d\n", res);
        return res;
    }
    if (blobLen > sizeof(blob)) return VEXIR_ERR_PROCESSING;

    uint8_t *drk = nullptr, *vx = nullptr, *prk = nullptr;
    uint32_t drkLen = 0, vxLen = 0, prkLen = 0;
    res = getZEMKeys(&drk, &drkLen, &vx, &vxLen, &prk, &prkLen, blob, blobLen);
    if (res != 0) {
        printf("[E]VEXIR Failed to get ZEM keys, res = %d\n", res);
        return res;
    }

    switch (certType) {
        case CERT_DRK: return answer(drk, drkLen, out, outLen);
        case CERT_VX: return answer(vx, vxLen, out, outLen);
        default:
            printf("[E]VEXIR Unknown cert type %d\n", static_cast<int>(certType));
            return VEXIR_ERR_PROCESSING;
    }
}

}  // namespace

int32_t getVEXIRCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                     uint32_t wrappedLen) {
    if (out == nullptr || outLen == nullptr || wrapped == nullptr || wrappedLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    const int32_t res = vexirCert(certType, out, outLen, wrapped, wrappedLen);
    mem_clr(blob, sizeof(blob));
    return res;
}

int32_t getZEMCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                   uint32_t wrappedLen) {
    if (out == nullptr || outLen == nullptr || wrapped == nullptr || wrappedLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    const int32_t res = zemCert(certType, out, outLen, wrapped, wrappedLen);
    mem_clr(blob, sizeof(blob));
    return res;
}

}  // namespace ta
