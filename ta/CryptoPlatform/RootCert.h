// The compiled-in root certificate "RUR Root CA" (DER) that delivered
// certificate chains must lead to. Its bytes are build configuration: the
// build generates them from the file named by the CMake option
// VEXIR_ROOT_CERT.
#pragma once

#include <stdint.h>

namespace ta {

extern const uint8_t cert_RUR[];
extern const uint32_t cert_RUR_len;

}  // namespace ta
