// A SHA-1 hash-chain register whose value the client keeps as a wrapped
// 20-byte object: the next value = SHA-1(old value || SHA-1(data)).
#pragma once

#include <stdint.h>

namespace ta {

enum { PCR_VALUE_LEN = 20 };

// CMD_READ_PCR: raw request bytes. Empty, or exactly 20 bytes: the fresh
// register (twenty zero bytes). Otherwise a wrapped PCR object; one whose
// content is not 20 bytes long is refused with -3 and nothing of it is
// left in `outData`.
int32_t readPcr(uint8_t *inData, uint32_t inDataLen, uint8_t *outData, uint32_t *outDataLen);

// CMD_EXTEND_PCR: TLV request with TLV_WRAPPED_PCR, TLV_EXTEND_PCR_DATA and
// TLV_TID; answers the extended value wrapped for the TID.
int32_t extendPcr(uint8_t *inData, uint32_t inDataLen, uint8_t *outData, uint32_t *outDataLen);

}  // namespace ta
