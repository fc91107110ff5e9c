// The device-integrity flag that gates every command.
#pragma once

#include <stdint.h>

namespace ta {

// 0 while the device's integrity is intact; otherwise the platform's flag,
// or -3 when the platform cannot tell (fail closed).
int32_t getOemFlag();

}  // namespace ta
