// Validation of the KeyInfo record the key commands carry.
#pragma once

#include <stdint.h>

#include <vexir/abi.h>

namespace ta {

// Turns a record as it arrives (its integers little-endian) into host byte
// order, in place; the operations then read it as a plain record. A no-op
// on little-endian CPUs.
void keyInfoFromWire(KeyInfo_t *keyInfo);

// 0 if the record is usable, -2 otherwise (null record, service name not
// permitted, key length other than 0, 2048 or 4096). A key length of 0 is
// rewritten to 2048 in place.
int32_t _validateKeyInfo(KeyInfo_t *keyInfo);

}  // namespace ta
