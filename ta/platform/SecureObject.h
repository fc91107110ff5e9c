// Wrapping and unwrapping of secure objects through the trusted OS, and the
// key-blob load/save names the provisioning operations use. All return 0
// or -3; lengths by pointer carry the capacity in and the length out.
#pragma once

#include <stdint.h>

#include <vexir/abi.h>

namespace ta {

// Largest TID the access-control record can name.
enum { TID_MAX_LEN = 16 };

// Wraps `inData` so that only the trusted application `TID` may open it.
// A TID longer than 16 bytes is refused.
int32_t wrap(uint8_t *inData, uint32_t inDataLen, uint8_t *outData, uint32_t *outDataLen,
             uint8_t *TID, uint32_t TIDLen);
int32_t unwrap(uint8_t *inData, uint32_t inDataLen, uint8_t *outData, uint32_t *outDataLen);

// `keyInfo` is not read; it is part of the signature for the callers.
int32_t loadVEXIRKeyBlob(uint8_t *wrapped, uint32_t wrappedLen, KeyInfo_t *keyInfo,
                         uint8_t *keyBlob, uint32_t *keyBlobLen);
int32_t loadZEMKeyBlob(uint8_t *wrapped, uint32_t wrappedLen, KeyInfo_t *keyInfo,
                       uint8_t *keyBlob, uint32_t *keyBlobLen);
int32_t saveKeyBlob(uint8_t *keyBlob, uint32_t keyBlobLen, KeyInfo_t *keyInfo, uint8_t *wrappedOut,
                    uint32_t *wrappedOutLen, uint8_t *TID, uint32_t TIDLen);

}  // namespace ta
