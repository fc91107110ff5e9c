// The platform services of the OP-TEE images beyond the GlobalPlatform
// API: the device-integrity flag, read from the TA's object in RPMB secure
// storage, and fault injection, which no image has.
#include <stdint.h>
#include <string.h>

#include "IntegrityFlagStore.h"
#include "common/DebugPrint.h"
#include "tee_platform.h"

namespace ta {
namespace optee {
namespace {

const char kObjectId[] = "vexir.integrity-flag";
// "VXF1", then the flag as a 32-bit little-endian integer.
constexpr uint32_t kRecordLen = 8;
const uint8_t kMagic[4] = {'V', 'X', 'F', '1'};

// The flag for the life of this TA instance (one session): every command
// asks for it, and only this instance's own write can change it meanwhile.
bool cached = false;
TEE_Result cachedResult = TEE_ERROR_GENERIC;
int32_t cachedFlag = kFlagWhenAbsent;

TEE_Result readRecord(int32_t *flag) {
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    TEE_Result r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE_RPMB, kObjectId, sizeof kObjectId - 1,
                                            TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_SHARE_READ, &h);
    if (r == TEE_ERROR_ITEM_NOT_FOUND) {
        printf("vexir-flag: no integrity flag in RPMB secure storage: it reads as set (%d)\n",
               static_cast<int>(kFlagWhenAbsent));
        *flag = kFlagWhenAbsent;
        return TEE_SUCCESS;
    }
    if (r != TEE_SUCCESS) {
        printf("vexir-flag: RPMB secure storage unreadable (0x%x): the integrity flag cannot be read\n",
               static_cast<unsigned>(r));
        return r;
    }
    uint8_t rec[kRecordLen + 1] = {};
    size_t n = 0;
    r = TEE_ReadObjectData(h, rec, sizeof rec, &n);
    TEE_CloseObject(h);
    if (r != TEE_SUCCESS) {
        printf("vexir-flag: integrity flag object unreadable (0x%x)\n", static_cast<unsigned>(r));
        return r;
    }
    if (n != kRecordLen || memcmp(rec, kMagic, sizeof kMagic) != 0) {
        printf("vexir-flag: integrity flag object malformed (%u bytes)\n", static_cast<unsigned>(n));
        return TEE_ERROR_CORRUPT_OBJECT;
    }
    *flag = static_cast<int32_t>(static_cast<uint32_t>(rec[4]) | static_cast<uint32_t>(rec[5]) << 8 |
                                 static_cast<uint32_t>(rec[6]) << 16 | static_cast<uint32_t>(rec[7]) << 24);
    return TEE_SUCCESS;
}

}  // namespace

TEE_Result storeIntegrityFlag(int32_t flag, bool remove) {
    cached = false;
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    TEE_Result r = TEE_SUCCESS;
    if (remove) {
        r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE_RPMB, kObjectId, sizeof kObjectId - 1,
                                     TEE_DATA_FLAG_ACCESS_WRITE_META, &h);
        if (r == TEE_ERROR_ITEM_NOT_FOUND) return TEE_SUCCESS;
        if (r != TEE_SUCCESS) return r;
        return TEE_CloseAndDeletePersistentObject1(h);
    }
    const uint32_t v = static_cast<uint32_t>(flag);
    const uint8_t rec[kRecordLen] = {kMagic[0], kMagic[1], kMagic[2], kMagic[3],
                                     static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                     static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return storeIntegrityFlagRecord(rec, sizeof rec);
}

TEE_Result storeIntegrityFlagRecord(const uint8_t *rec, uint32_t len) {
    cached = false;
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    const TEE_Result r = TEE_CreatePersistentObject(
        TEE_STORAGE_PRIVATE_RPMB, kObjectId, sizeof kObjectId - 1,
        TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META |
            TEE_DATA_FLAG_OVERWRITE,
        TEE_HANDLE_NULL, rec, len, &h);
    if (r != TEE_SUCCESS) return r;
    TEE_CloseObject(h);
    return TEE_SUCCESS;
}

}  // namespace optee
}  // namespace ta

// An unreadable flag is an error here, which the TA reads as a compromised
// device; an absent one is set.
extern "C" TEE_Result tee_get_integrity_flag(int32_t *flag) {
    using namespace ta::optee;
    if (flag == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    if (!cached) {
        cachedResult = readRecord(&cachedFlag);
        cached = true;
    }
    if (cachedResult != TEE_SUCCESS) return cachedResult;
    *flag = cachedFlag;
    return TEE_SUCCESS;
}

