// Validation of the KeyInfo record the key commands carry.
#pragma once

#include <stdint.h>

#include <vexir/abi.h>

namespace ta {

// 0 if the record is usable, -2 otherwise (null record, service name not
// permitted, key length other than 0, 2048 or 4096). A key length of 0 is
// rewritten to 2048 in place.
int32_t _validateKeyInfo(KeyInfo_t *keyInfo);

}  // namespace ta
