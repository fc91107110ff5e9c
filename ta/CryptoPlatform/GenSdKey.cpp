#include "CryptoPlatform/CryptoPlatform.h"
#include "common/DebugPrint.h"

namespace ta {

int32_t getOTA_SD_PK(KeyInfo_t *, void *, uint32_t *, void *, uint32_t, uint8_t *, uint32_t,
                uint8_t *, uint32_t) {
    printf("[E]VEXIR Not built yet\n");
    return VEXIR_ERR_PROCESSING;
}

}  // namespace ta
