/*
 * Prepares a received KeyInfo record for the key operations: keyInfoFromWire fixes the byte order,
 * then _validateKeyInfo checks the fields and fills in the default key length. Both work on the
 * caller's record in place.
 */
#include "CryptoPlatform/KeyInfo.h"

#include <stddef.h>

#include "common/ByteOrder.h"
#include "common/DebugPrint.h"
#include "common/ServiceName.h"

namespace ta {

// Call it once per record: on a big-endian CPU a second call would swap the integers back.
void keyInfoFromWire(KeyInfo_t *keyInfo) {
    const uint8_t *wire = reinterpret_cast<const uint8_t *>(keyInfo);
    const uint16_t year = load_le16(wire + offsetof(KeyInfo_t, year));
    const uint32_t keyLen = load_le32(wire + offsetof(KeyInfo_t, keyLen));
    const uint32_t crt = load_le32(wire + offsetof(KeyInfo_t, crt));
    keyInfo->year = year;
    keyInfo->keyLen = keyLen;
    keyInfo->crt = crt;
}

int32_t _validateKeyInfo(KeyInfo_t *keyInfo) {
    if (keyInfo == nullptr) {
        printf("[E]VEXIR KeyInfo is NULL\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    // serviceNameValid reads at most 8 bytes, well inside the 52-byte field.
    if (!serviceNameValid(reinterpret_cast<const char *>(keyInfo->serviceName))) {
        printf("[E]VEXIR Service name doesn't belong to the permitted list\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    // The default is written into the record, so code that runs after validation reads 2048 and
    // never sees 0.
    if (keyInfo->keyLen == 0) {
        keyInfo->keyLen = 2048;
        return 0;
    }
    if (keyInfo->keyLen != 2048 && keyInfo->keyLen != 4096) {
        printf("[E]VEXIR The %u bit keys are not supported\n",
               static_cast<unsigned>(keyInfo->keyLen));
        return VEXIR_ERR_BAD_INPUT;
    }
    return 0;
}

}  // namespace ta
