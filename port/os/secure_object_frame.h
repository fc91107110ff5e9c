// The frame of a wrapped secure object (docs/wrapped-objects.md), for the
// trusted OS side of the port: each implementation of ZELT_WrapSecureObject
// and ZELT_UnwrapSecureObject writes and checks it with these, and keeps
// only its key source and its AES-256-GCM calls. The TA never reads a
// frame, so ta/ does not include this. Freestanding: the OP-TEE TA
// compiles it too.
#ifndef SECURE_OBJECT_FRAME_H
#define SECURE_OBJECT_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vexir/abi.h>

#include "zelt_secure_object.h"

namespace so_frame {

// Internal linkage, not inline variables: an inline one is a unique global
// symbol, which OP-TEE's TA loader does not accept.
constexpr uint8_t kMagic[4] = {'V', 'X', 'S', 'O'};
constexpr uint32_t kVersion = 1;

constexpr size_t kVersionOffset = 4;      // little-endian uint32
constexpr size_t kNonceOffset = 8;        // 12-byte GCM nonce
constexpr size_t kNonceLen = 12;
constexpr size_t kAclOffset = 20;         // access-control record
constexpr size_t kAclLen = 36;
constexpr size_t kCiphertextOffset = 56;  // == length of the AAD
constexpr size_t kTagLen = 16;            // after the ciphertext
constexpr uint32_t kOverhead = 72;        // wrapped = plain + 72

static_assert(kCiphertextOffset == kAclOffset + kAclLen, "layout");
static_assert(kOverhead == kCiphertextOffset + kTagLen, "layout");
static_assert(kOverhead == VEXIR_WRAP_OVERHEAD, "the frame the tools count on");
static_assert(sizeof(SO_AccessControlInfoType) == kAclLen, "record");

inline void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline bool all_zero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// The access-control record as the frame holds it: access_flags
// little-endian, then ta_id and auth_id.
inline void encode_acl(const SO_AccessControlInfoType *access, uint8_t acl[kAclLen]) {
    put_le32(acl, access->access_flags);
    memcpy(acl + 4, access->ta_id.uuid, 16);
    memcpy(acl + 20, access->auth_id.id, 16);
}

// The only access control objects are made with or opened under: TA-only,
// auth_id zero.
inline bool acl_is_ta_only(const uint8_t *acl) {
    return get_le32(acl) == ZELT_ACCESS_TA_ONLY && all_zero(acl + 20, 16);
}

// Whether the record lets the TA whose UUID octets are `ta` open the object.
inline bool acl_admits(const uint8_t *acl, const uint8_t ta[16]) {
    return acl_is_ta_only(acl) && memcmp(acl + 4, ta, 16) == 0;
}

// Magic and version; the caller has checked that a whole frame is there.
inline bool has_header(const uint8_t *in) {
    return memcmp(in, kMagic, sizeof kMagic) == 0 && get_le32(in + kVersionOffset) == kVersion;
}

// Everything of the frame ahead of the ciphertext but the nonce, which the
// caller draws from its own random source.
inline void write_header(uint8_t *o, const uint8_t acl[kAclLen]) {
    memcpy(o, kMagic, sizeof kMagic);
    put_le32(o + kVersionOffset, kVersion);
    memcpy(o + kAclOffset, acl, kAclLen);
}

// A capacity below `need`: tells the caller the length it needs, as both
// services answer TEE_ERROR_SHORT_BUFFER.
inline bool too_short(uint32_t need, uint32_t *len) {
    if (*len >= need) return false;
    *len = need;
    return true;
}

}  // namespace so_frame

#endif  // SECURE_OBJECT_FRAME_H
