// The command dispatcher and its request handlers.
#pragma once

#include <stdint.h>

#include <vexir/abi.h>

namespace ta {

// Runs one command: `inData`/`inDataLen` is the request (a private copy),
// `outData`/`*outDataLen` the answer buffer (capacity in, length out).
int32_t handleCmd(int32_t cmdId, uint8_t *inData, uint32_t inDataLen, uint8_t *outData,
                  uint32_t *outDataLen);

}  // namespace ta
