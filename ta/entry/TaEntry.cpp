// The TA's face towards the trusted OS: its property record and UUID, read
// by the loader from their image sections, and the five entry points.
#include <stdint.h>
#include <string.h>

#include <vexir/abi.h>

#include "CommandHandler/CommandHandler.h"
#include "common/DebugPrint.h"
#include "crypto/mem_clr.h"
#include "crypto/rsa/rsa_mont_cache.h"
#include "tee_internal_api.h"
#include "tee_ta_property.h"

// The image records have C linkage and are exported (extern), so that
// the loader and tools can find them by name as well as by section.
extern "C" {

// The loader finds this record through the linker's __start_TA_property.
__attribute__((section(TA_PROPERTY_SECTION), used))
extern const tainfo_packed ta_property = {
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x46}},
    0, 0, 0, 0,
    0xFFFFFFFFu,
    16384,
    "ver. none      ",
    "descr. none    ",
    1, 0, 7, 15,
    "plarnok_drv",
    0, {0, 0},
    0, 0,
};

__attribute__((section(TA_UUID_SECTION), used))
extern const ta_uuid_t __uuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x46}};

__attribute__((used)) extern const int32_t __TA_PROPERTY_H_IS_INCLUDED_ = 0;

}  // extern "C"

namespace ta {
namespace {

uint32_t serial = 0;

// The request is copied out of shared memory before anything reads it, so
// the normal world cannot change it under the TA's feet; the handlers use
// the fields in place in this copy.
alignas(8) uint8_t requestCopy[VEXIR_MAX_ANSWER_LEN];
// The answer is built here before it is copied out. Static rather than on
// the stack: at 8 KiB it was half the declared stack, and with it key
// generation came within a few hundred bytes of the limit (and past it
// on s390x, whose frames are larger).
alignas(8) uint8_t answerBuffer[VEXIR_MAX_ANSWER_LEN];

const char kBannerLine[] = "[I]VEXIR ================================================\n";
const char kClosingLine[] = "[D]VEXIR ================================================\n";

// True when [data, data + capacity) lies inside one reference the client
// shares for writing: param[0] itself, or param[2] (an output over the
// whole block, which is what makes a trusted OS map all of it). The OS's
// own access check is not enough alone: with shared memory allowed it
// also passes the TA's own writable pages beyond a short reference.
bool capacityInOneReference(const uint8_t *data, size_t capacity, uint32_t paramTypes,
                            const TEE_Param param[4]) {
    if (capacity <= param[0].memref.size) return true;
    const uint32_t t = TEE_PARAM_TYPE_GET(paramTypes, 2);
    if (t != TEE_PARAM_TYPE_MEMREF_OUTPUT && t != TEE_PARAM_TYPE_MEMREF_INOUT) return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(param[2].memref.buffer);
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    const size_t size = param[2].memref.size;
    return at >= start && at - start <= size && capacity <= size - (at - start);
}

}  // namespace
}  // namespace ta

extern "C" {

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }

// The blinding pairs held for the instance's moduli go with it; the
// cached public contexts hold nothing worth clearing.
void TA_DestroyEntryPoint(void) { ta::rsa_blinding_clear(); }

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param *, void **sessionContext) {
    if (sessionContext != nullptr)
        *sessionContext = reinterpret_cast<void *>(static_cast<uintptr_t>(ta::serial));
    ta::serial++;
    return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

// param[0]: the in/out memory reference (request in, answer out).
// param[1]: a value input whose `a` is the capacity of the shared buffer,
// so that the TA never writes beyond what the client shares. The capacity
// is the client's word only: it must lie inside one writable reference
// (param[0], or param[2] over the whole block), and the OS must confirm
// that all of it is shared and writable, before the TA reads or writes any
// of it.
TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t commandID, uint32_t paramTypes,
                                      TEE_Param param[4]) {
    uint8_t *const dataOut = ta::answerBuffer;
    uint32_t dataOutLen = VEXIR_MAX_ANSWER_LEN;
    int32_t ret = 0;

    ta::printf("%s", ta::kBannerLine);
    ta::printf("[I]VEXIR  VEXIR trustlet v" VEXIR_TA_VERSION_STRING "\n");
    ta::printf("%s", ta::kBannerLine);
    ta::printf("[D]VEXIR Command id %d\n", static_cast<int32_t>(commandID));

    // Anything but the expected pair of parameters is never used as an
    // address.
    if (param == nullptr || TEE_PARAM_TYPE_GET(paramTypes, 0) != TEE_PARAM_TYPE_MEMREF_INOUT ||
        TEE_PARAM_TYPE_GET(paramTypes, 1) != TEE_PARAM_TYPE_VALUE_INPUT) {
        ret = static_cast<int32_t>(TEE_ERROR_BAD_PARAMETERS);
        ta::printf("[D]VEXIR Return code %d\n", ret);
        ta::printf("%s", ta::kClosingLine);
        return TEE_ERROR_BAD_PARAMETERS;
    }

    uint8_t *data = static_cast<uint8_t *>(param[0].memref.buffer);
    const size_t requestLen = param[0].memref.size;
    const size_t capacity = param[1].value.a;

    if (data == nullptr && (requestLen != 0 || capacity != 0)) {
        ta::printf("[E]VEXIR Bad input data!\n");
        ret = VEXIR_ERR_BAD_INPUT;
    } else if (capacity != 0 &&
               (!ta::capacityInOneReference(data, capacity, paramTypes, param) ||
                TEE_CheckMemoryAccessRights(TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE |
                                                TEE_MEMORY_ACCESS_ANY_OWNER,
                                            data, capacity) != TEE_SUCCESS)) {
        ta::printf("[E]VEXIR Capacity not shared (%u bytes)\n", static_cast<unsigned>(capacity));
        ret = VEXIR_ERR_BAD_INPUT;
    } else if (requestLen > sizeof(ta::requestCopy) || requestLen > capacity) {
        ta::printf("[E]VEXIR Request too big (%u bytes)\n", static_cast<unsigned>(requestLen));
        ret = VEXIR_ERR_BAD_INPUT;
    } else {
        if (requestLen != 0) TEE_MemMove(ta::requestCopy, data, requestLen);
        ret = ta::handleCmd(static_cast<int32_t>(commandID), ta::requestCopy,
                            static_cast<uint32_t>(requestLen), dataOut, &dataOutLen);
    }

    if (ret == 0) {
        if (dataOutLen > VEXIR_MAX_ANSWER_LEN) {
            ta::printf("[E]VEXIR Out data too big (%d bytes)\n", static_cast<int32_t>(dataOutLen));
            ret = VEXIR_ERR_PROCESSING;
        } else if (dataOutLen > capacity) {
            ta::printf("[E]VEXIR Out buffer too small (%u bytes needed, %u shared)\n",
                       static_cast<unsigned>(dataOutLen), static_cast<unsigned>(capacity));
            ret = VEXIR_ERR_BAD_INPUT;
        } else {
            param[0].memref.size = dataOutLen;
            if (dataOutLen != 0) TEE_MemMove(data, dataOut, dataOutLen);
        }
    }
    // A failed operation may have left working data in the answer buffer;
    // it must not outlive the command.
    ta::mem_clr(dataOut, sizeof(ta::answerBuffer));

    ta::printf("[D]VEXIR Return code %d\n", ret);
    ta::printf("%s", ta::kClosingLine);
    return static_cast<TEE_Result>(ret);
}

}  // extern "C"
