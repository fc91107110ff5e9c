#include "CryptoPlatform/CryptoPlatform.h"
#include "common/DebugPrint.h"

namespace ta {

int32_t verifySDKey(void *, uint32_t, uint8_t *, uint32_t) {
    printf("[E]VEXIR Not built yet\n");
    return VEXIR_ERR_PROCESSING;
}

int32_t verifyServiceKey(void *, uint32_t, uint8_t *, uint32_t) {
    printf("[E]VEXIR Not built yet\n");
    return VEXIR_ERR_PROCESSING;
}

}  // namespace ta
