// The command dispatcher and its request handlers. Requests are TLV
// containers (except CMD_READ_PCR and CMD_GET_OEM_FLAG); the fields the
// handlers take out stay in place in the request buffer.
#pragma once

#include <stdint.h>

#include <vexir/abi.h>

#include "CryptoPlatform/CryptoPlatform.h"

namespace ta {

// Runs one command: `inData`/`inDataLen` is the request (a private copy),
// `outData`/`*outDataLen` the answer buffer (capacity in, length out).
// While the device-integrity flag is set every command is refused with the
// flag as its status.
int32_t handleCmd(int32_t cmdId, uint8_t *inData, uint32_t inDataLen, uint8_t *outData,
                  uint32_t *outDataLen);

// CMD_GEN_SD_KEY, CMD_SIGN_DATA, CMD_STORE_OTA_CERTS: takes TLV_KEY_INFO
// (exactly 132 bytes), TLV_WRAPPED_KEY (optional), TLV_TID and TLV_ATTRS
// (optional) and calls `func` with them.
int32_t handleComplexCommand(genSKCallback_t func, uint8_t *inData, uint32_t inDataLen,
                             uint8_t *outData, uint32_t *outDataLen);

int32_t handleGetVEXIRCert(certType_t type, uint8_t *inData, uint32_t inDataLen,
                           uint8_t *outData, uint32_t *outDataLen);
int32_t handleGetZEMCert(certType_t certType, uint8_t *inData, uint32_t inDataLen,
                         uint8_t *outData, uint32_t *outDataLen);

// The verifications answer nothing; the dispatcher sets the length to 0.
int32_t handleVerifyVXCert(uint8_t *inData, uint32_t inDataLen, uint8_t *outData,
                           uint32_t *outDataLen);
int32_t handleVerifyServiceKey(uint8_t *inData, uint32_t inDataLen, uint8_t *outData,
                               uint32_t *outDataLen);

}  // namespace ta
