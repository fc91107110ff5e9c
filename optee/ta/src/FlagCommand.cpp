// CMD_FACTORY_SET_FLAG of the factory and flag-set images: writes the
// device-integrity flag to the TA's RPMB secure storage. The link wraps
// the TA's command entry point in this one (--wrap), so that the command is
// served ahead of the flag's own gate: a device the factory has not yet
// provisioned reads as set, and the factory must be able to clear it. Like
// the emulated OS's service that sets its flag, it logs none of the TA's
// own lines; what it did goes to the secure console as vexir-flag: lines.
#include <stdint.h>

#include <tee_internal_api.h>
#include <vexir/abi.h>

#include "IntegrityFlagStore.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "vexir_image_config.h"

namespace {

// One container with one 4-byte element, with room for padding.
constexpr uint32_t kMaxRequest = 32;

int32_t setFlag(uint32_t paramTypes, TEE_Param params[4]) {
    if (params == nullptr || TEE_PARAM_TYPE_GET(paramTypes, 0) != TEE_PARAM_TYPE_MEMREF_INOUT ||
        TEE_PARAM_TYPE_GET(paramTypes, 1) != TEE_PARAM_TYPE_VALUE_INPUT)
        return VEXIR_ERR_BAD_INPUT;
    const uint32_t len = static_cast<uint32_t>(params[0].memref.size);
    if (len > kMaxRequest || (len != 0 && params[0].memref.buffer == nullptr)) return VEXIR_ERR_BAD_INPUT;
    // Copied out of shared memory before it is read.
    alignas(4) uint8_t req[kMaxRequest] = {};
    if (len != 0) TEE_MemMove(req, params[0].memref.buffer, len);
    params[0].memref.size = 0;

    bool remove = len == 0;
    int32_t flag = 0;
    if (!remove) {
        uint8_t *value = nullptr;
        uint32_t valueLen = 0;
        const int t = ta::tlvGet(req, len, TLV_INTEGRITY_FLAG, &valueLen, &value);
#if !VEXIR_IMAGE_FACTORY
        // The test image only: TLV_FACTORY_PLAIN instead stores its bytes
        // as the object, so that the tests can leave a malformed one.
        if (t == VEXIR_ERR_MISSING_FIELD &&
            ta::tlvGet(req, len, TLV_FACTORY_PLAIN, &valueLen, &value) == 0) {
            const TEE_Result r = ta::optee::storeIntegrityFlagRecord(value, valueLen);
            ta::printf("vexir-flag: %u raw bytes written as the integrity flag object (0x%x)\n",
                       static_cast<unsigned>(valueLen), static_cast<unsigned>(r));
            return r == TEE_SUCCESS ? VEXIR_OK : VEXIR_ERR_PROCESSING;
        }
#endif
        if (t != 0) return t;
        if (valueLen != 4) return VEXIR_ERR_BAD_INPUT;
        flag = static_cast<int32_t>(static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
                                    static_cast<uint32_t>(value[2]) << 16 |
                                    static_cast<uint32_t>(value[3]) << 24);
    }
    const TEE_Result r = ta::optee::storeIntegrityFlag(flag, remove);
    if (r != TEE_SUCCESS) {
        ta::printf("vexir-flag: RPMB secure storage refused the integrity flag (0x%x)\n",
                   static_cast<unsigned>(r));
        return VEXIR_ERR_PROCESSING;
    }
    if (remove)
        ta::printf("vexir-flag: integrity flag removed from RPMB secure storage\n");
    else
        ta::printf("vexir-flag: integrity flag %d written to RPMB secure storage\n", static_cast<int>(flag));
    return VEXIR_OK;
}

}  // namespace

extern "C" TEE_Result __real_TA_InvokeCommandEntryPoint(void *session, uint32_t commandID,
                                                        uint32_t paramTypes, TEE_Param params[4]);

extern "C" TEE_Result __wrap_TA_InvokeCommandEntryPoint(void *session, uint32_t commandID,
                                                        uint32_t paramTypes, TEE_Param params[4]) {
    if (commandID != CMD_FACTORY_SET_FLAG)
        return __real_TA_InvokeCommandEntryPoint(session, commandID, paramTypes, params);
    return static_cast<TEE_Result>(setFlag(paramTypes, params));
}
