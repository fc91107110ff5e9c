// Commands that only some images of the TA carry (the factory image's
// wrap, for one). The dispatcher asks this hook about every command id it
// does not know itself, after the integrity gate and with its log lines
// around the call, so such commands are gated and logged like all others.
#pragma once

#include <stdint.h>

namespace ta {

// Runs command `cmdId` if this image has it: then true, with its status in
// `*status` (the same contract as a handler: `outData`/`*outDataLen` is the
// answer buffer, capacity in, length out). False when the image does not
// know the command; nothing is touched then.
bool platformCommand(int32_t cmdId, uint8_t *inData, uint32_t inDataLen, uint8_t *outData,
                     uint32_t *outDataLen, int32_t *status);

}  // namespace ta
