// The factory image's extra command, CMD_FACTORY_WRAP: on OP-TEE no
// host-side service can wrap for the TA, so the factory hands the TA the
// plain object (a ZEM set) and a TID and gets the wrapped object back.
// Only the factory image links this file; the others link the
// implementation that knows no command.
#include "platform/PlatformCommand.h"

#include <vexir/abi.h>

#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "platform/SecureObject.h"

namespace ta {
namespace {

int32_t factoryWrap(uint8_t *inData, uint32_t inDataLen, uint8_t *outData,
                    uint32_t *outDataLen) {
    uint8_t *tid = nullptr;
    uint32_t tidLen = 0;
    uint8_t *plain = nullptr;
    uint32_t plainLen = 0;

    // Malformed and missing are one status here: -2.
    if (tlvGet(inData, inDataLen, TLV_TID, &tidLen, &tid) != 0) {
        printf("[E]VEXIR Error getting TLV_TID\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (tidLen > TID_MAX_LEN) {
        printf("[E]VEXIR TID of %u bytes\n", static_cast<unsigned>(tidLen));
        return VEXIR_ERR_BAD_INPUT;
    }
    if (tlvGet(inData, inDataLen, TLV_FACTORY_PLAIN, &plainLen, &plain) != 0) {
        printf("[E]VEXIR Error getting TLV_FACTORY_PLAIN\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (wrap(plain, plainLen, outData, outDataLen, tid, tidLen) != 0) return VEXIR_ERR_PROCESSING;
    return VEXIR_OK;
}

}  // namespace

bool platformCommand(int32_t cmdId, uint8_t *inData, uint32_t inDataLen, uint8_t *outData,
                     uint32_t *outDataLen, int32_t *status) {
    if (cmdId != CMD_FACTORY_WRAP) return false;
    *status = factoryWrap(inData, inDataLen, outData, outDataLen);
    return true;
}

}  // namespace ta
