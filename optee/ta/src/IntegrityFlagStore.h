// The device-integrity flag as the OP-TEE images keep it: one persistent
// object of the TA in RPMB secure storage, out of the normal world's reach
// (it can neither delete nor roll back RPMB, unlike the REE file system).
// Every image reads it; only the factory and flag-set images write it
// (src/FlagCommand.cpp).
#pragma once

#include <stdint.h>

#include <tee_api_defines_extensions.h>  // TEE_STORAGE_PRIVATE_RPMB
#include <tee_internal_api.h>

namespace ta {
namespace optee {

// The value a device without the object reads: never provisioned, or its
// secure storage wiped. Set, so that such a device refuses every command.
constexpr int32_t kFlagWhenAbsent = 1;

// Writes the flag (replacing the object atomically), or removes the object
// when `remove` is true. TEE_SUCCESS or the storage's error.
TEE_Result storeIntegrityFlag(int32_t flag, bool remove);

// Writes `len` bytes as the object, whatever they are: the flag-set test
// image's way to leave a malformed flag behind.
TEE_Result storeIntegrityFlagRecord(const uint8_t *rec, uint32_t len);

}  // namespace optee
}  // namespace ta
