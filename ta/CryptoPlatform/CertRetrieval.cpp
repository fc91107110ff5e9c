// The certificate getters. The unwrapped key set (private key included)
// lies in the key-set area only while a getter runs.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/KeySet.h"
#include "common/DebugPrint.h"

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

// The whole set must read, although only one certificate leaves.
int32_t getCert(const KeySetFamily *family, certType_t certType, uint8_t *out, uint32_t *outLen,
                void *wrapped, uint32_t wrappedLen) {
    KeySet ks;
    KeySetSlot slot = KS_SLOTS;
    int32_t res = VEXIR_ERR_PROCESSING;

    if (out == nullptr || outLen == nullptr || wrapped == nullptr || wrappedLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    keySetBegin(&ks, family);
    res = keySetOpen(&ks, KS_ITEMS_STORED, wrapped, wrappedLen, nullptr, &family->getterLines);
    if (res == 0) {
        slot = keySetSlotOf(family, certType);
        if (slot < KS_RECORDS) {
            res = answer(ks.slot[slot], ks.slotLen[slot], out, outLen);
        } else {
            if (family->unknownCertLine != nullptr)
                printf(family->unknownCertLine, static_cast<int>(certType));
            res = VEXIR_ERR_PROCESSING;
        }
    }
    keySetClose(&ks);
    return res;
}

}  // namespace

int32_t getVEXIRCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                     uint32_t wrappedLen) {
    return getCert(&kVexirKeySet, certType, out, outLen, wrapped, wrappedLen);
}

int32_t getZEMCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                   uint32_t wrappedLen) {
    return getCert(&kZemKeySet, certType, out, outLen, wrapped, wrappedLen);
}

}  // namespace ta
