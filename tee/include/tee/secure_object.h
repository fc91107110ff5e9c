// The layout of a wrapped secure object (see docs/wrapped-objects.md).
// Only the OS reads or writes it; normal-world code treats it as opaque.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vexir/abi.h>

namespace tee::secure_object {

inline constexpr uint8_t kMagic[4] = {'V', 'X', 'S', 'O'};
inline constexpr uint32_t kVersion = 1;

inline constexpr size_t kVersionOffset = 4;      // little-endian uint32
inline constexpr size_t kNonceOffset = 8;        // 12-byte GCM nonce
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kAclOffset = 20;         // access-control record
inline constexpr size_t kAclLen = 36;
inline constexpr size_t kCiphertextOffset = 56;  // == length of the AAD
inline constexpr size_t kTagLen = 16;            // after the ciphertext
inline constexpr uint32_t kOverhead = 72;        // wrapped = plain + 72

inline constexpr size_t kDeviceKeyLen = 32;
// HKDF-SHA256 info label; no salt.
inline constexpr char kKdfInfo[] = "VEXIR secure object wrapping key v1";

static_assert(kCiphertextOffset == kAclOffset + kAclLen, "layout");
static_assert(kOverhead == kCiphertextOffset + kTagLen, "layout");
static_assert(kOverhead == VEXIR_WRAP_OVERHEAD, "the frame the tools count on");

}  // namespace tee::secure_object
