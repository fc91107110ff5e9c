// The images that carry no extra command: the TA on the emulated OS (whose
// factory wraps through the OS's host-side service) and the production
// image on OP-TEE.
#include "platform/PlatformCommand.h"

namespace ta {

bool platformCommand(int32_t, uint8_t *, uint32_t, uint8_t *, uint32_t *, int32_t *) {
    return false;
}

}  // namespace ta
