#include "platform/OemFlag.h"

#include <vexir/abi.h>

#include "tee_platform.h"

namespace ta {

int32_t getOemFlag() {
    int32_t flag = VEXIR_ERR_PROCESSING;
    // A platform that cannot tell counts as compromised: the gate closes.
    if (tee_get_integrity_flag(&flag) != TEE_SUCCESS) return VEXIR_ERR_PROCESSING;
    return flag;
}

}  // namespace ta
