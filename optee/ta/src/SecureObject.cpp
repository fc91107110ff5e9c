// The secure-object service on OP-TEE: the frame both OSes share
// (port/os/secure_object_frame.h), AES-256-GCM through the GlobalPlatform API,
// under a key that OP-TEE's system pseudo-TA derives from the device's
// hardware-unique key and this TA's UUID. The key is derived for each call
// into a buffer of the TA's own and wiped before the call returns.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vexir/abi.h>

#include "crypto/mem_clr.h"
#include "secure_object_frame.h"
#include "tee_internal_api.h"
#include "zelt_secure_object.h"

#include <pta_system.h>

namespace ta {
namespace optee {
namespace {

using namespace ::so_frame;

// No object the TA makes is larger than its largest answer, and none it is
// given can be larger than its request copy; anything longer is refused
// before any work, and the build-aside area below is sized by it.
constexpr uint32_t kMaxWrapped = VEXIR_MAX_ANSWER_LEN;
static_assert(kMaxWrapped - kOverhead == VEXIR_MAX_WRAP_PLAIN_LEN,
              "the factory's limit is the one the host tools hold to");

constexpr size_t kKeyLen = 32;
// Mixed into the derivation so the key serves this purpose only.
const char kKeyLabel[] = "VEXIR secure object wrapping key v1";

// Objects are assembled here and plain data decrypted here, so that
// nothing reaches the caller's buffer before the tag holds and the
// caller's input and output may overlap. Static: the TA runs one command
// at a time, and 8 KiB would be half its stack.
alignas(8) uint8_t buildArea[kMaxWrapped];

struct WrapKey {
    uint8_t b[kKeyLen];
    WrapKey() { memset(b, 0, sizeof b); }
    ~WrapKey() { mem_clr(b, sizeof b); }
};

// This TA's UUID as the 16 octets a TID holds (timeLow, timeMid and
// timeHiAndVersion big-endian, then clockSeqAndNode).
TEE_Result ownUuidOctets(uint8_t out[16]) {
    TEE_UUID uuid;
    memset(&uuid, 0, sizeof uuid);
    const TEE_Result res = TEE_GetPropertyAsUUID(TEE_PROPSET_CURRENT_TA, "gpd.ta.appID", &uuid);
    if (res != TEE_SUCCESS) return res;
    out[0] = static_cast<uint8_t>(uuid.timeLow >> 24);
    out[1] = static_cast<uint8_t>(uuid.timeLow >> 16);
    out[2] = static_cast<uint8_t>(uuid.timeLow >> 8);
    out[3] = static_cast<uint8_t>(uuid.timeLow);
    out[4] = static_cast<uint8_t>(uuid.timeMid >> 8);
    out[5] = static_cast<uint8_t>(uuid.timeMid);
    out[6] = static_cast<uint8_t>(uuid.timeHiAndVersion >> 8);
    out[7] = static_cast<uint8_t>(uuid.timeHiAndVersion);
    memcpy(out + 8, uuid.clockSeqAndNode, 8);
    return TEE_SUCCESS;
}

TEE_Result deriveKey(WrapKey *key) {
    const TEE_UUID systemPta = PTA_SYSTEM_UUID;
    TEE_TASessionHandle session = TEE_HANDLE_NULL;
    uint32_t origin = 0;
    TEE_Result res = TEE_OpenTASession(&systemPta, TEE_TIMEOUT_INFINITE, 0, nullptr, &session,
                                       &origin);
    if (res != TEE_SUCCESS) return res;

    TEE_Param params[TEE_NUM_PARAMS];
    memset(params, 0, sizeof params);
    params[0].memref.buffer = const_cast<char *>(kKeyLabel);
    params[0].memref.size = sizeof kKeyLabel - 1;
    params[1].memref.buffer = key->b;
    params[1].memref.size = sizeof key->b;
    const uint32_t types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT,
                                           TEE_PARAM_TYPE_MEMREF_OUTPUT, TEE_PARAM_TYPE_NONE,
                                           TEE_PARAM_TYPE_NONE);
    res = TEE_InvokeTACommand(session, TEE_TIMEOUT_INFINITE, PTA_SYSTEM_DERIVE_TA_UNIQUE_KEY,
                              types, params, &origin);
    TEE_CloseTASession(session);
    if (res == TEE_SUCCESS && params[1].memref.size != kKeyLen) res = TEE_ERROR_GENERIC;
    return res;
}

// One AES-256-GCM pass over `len` bytes from `in` to `out`, with the
// object's first 56 bytes (`frame`) as associated data and the nonce they
// hold. Encrypting writes the tag to `tag`; decrypting checks it there.
TEE_Result gcm(uint32_t mode, const WrapKey &key, const uint8_t *frame, const uint8_t *in,
               size_t len, uint8_t *out, uint8_t *tag) {
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    TEE_ObjectHandle keyObject = TEE_HANDLE_NULL;
    TEE_Attribute attr;
    size_t outLen = len;
    size_t tagLen = kTagLen;

    TEE_Result res = TEE_AllocateOperation(&op, TEE_ALG_AES_GCM, mode, kKeyLen * 8);
    if (res != TEE_SUCCESS) goto out;
    res = TEE_AllocateTransientObject(TEE_TYPE_AES, kKeyLen * 8, &keyObject);
    if (res != TEE_SUCCESS) goto out;
    TEE_InitRefAttribute(&attr, TEE_ATTR_SECRET_VALUE, key.b, sizeof key.b);
    res = TEE_PopulateTransientObject(keyObject, &attr, 1);
    if (res != TEE_SUCCESS) goto out;
    res = TEE_SetOperationKey(op, keyObject);
    if (res != TEE_SUCCESS) goto out;
    res = TEE_AEInit(op, frame + kNonceOffset, kNonceLen, kTagLen * 8, kCiphertextOffset, len);
    if (res != TEE_SUCCESS) goto out;
    TEE_AEUpdateAAD(op, frame, kCiphertextOffset);
    if (mode == TEE_MODE_ENCRYPT) {
        res = TEE_AEEncryptFinal(op, in, len, out, &outLen, tag, &tagLen);
        if (res == TEE_SUCCESS && (outLen != len || tagLen != kTagLen)) res = TEE_ERROR_GENERIC;
    } else {
        res = TEE_AEDecryptFinal(op, in, len, out, &outLen, tag, kTagLen);
        if (res == TEE_SUCCESS && outLen != len) res = TEE_ERROR_GENERIC;
    }

out:
    // Freeing the operation and the object releases OP-TEE's copies of
    // the key.
    TEE_FreeTransientObject(keyObject);
    TEE_FreeOperation(op);
    return res;
}

uint32_t wrapObject(const uint8_t *plain, uint32_t plainLen, uint8_t *wrapped,
                    uint32_t *wrappedLen, const SO_AccessControlInfoType *access) {
    if (access == nullptr || wrappedLen == nullptr || (plain == nullptr && plainLen != 0))
        return TEE_ERROR_BAD_PARAMETERS;
    uint8_t acl[kAclLen];
    encode_acl(access, acl);
    if (!acl_is_ta_only(acl)) return TEE_ERROR_BAD_PARAMETERS;
    if (plainLen > VEXIR_MAX_WRAP_PLAIN_LEN) return TEE_ERROR_BAD_PARAMETERS;
    const uint32_t need = plainLen + kOverhead;
    if (too_short(need, wrappedLen)) return TEE_ERROR_SHORT_BUFFER;
    if (wrapped == nullptr) return TEE_ERROR_BAD_PARAMETERS;

    WrapKey key;
    TEE_Result res = deriveKey(&key);
    if (res != TEE_SUCCESS) return res;

    uint8_t *const o = buildArea;
    write_header(o, acl);
    TEE_GenerateRandom(o + kNonceOffset, kNonceLen);
    res = gcm(TEE_MODE_ENCRYPT, key, o, plain, plainLen, o + kCiphertextOffset,
              o + kCiphertextOffset + plainLen);
    if (res == TEE_SUCCESS) {
        TEE_MemMove(wrapped, o, need);
        *wrappedLen = need;
    }
    mem_clr(o, need);
    return res;
}

uint32_t unwrapObject(const uint8_t *in, uint32_t inLen, uint8_t *plain, uint32_t *plainLen) {
    if (in == nullptr || plainLen == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    if (inLen < kOverhead || inLen > kMaxWrapped) return TEE_ERROR_BAD_FORMAT;
    if (!has_header(in)) return TEE_ERROR_BAD_FORMAT;
    uint8_t self[16];
    TEE_Result res = ownUuidOctets(self);
    if (res != TEE_SUCCESS) return TEE_ERROR_BAD_STATE;
    const uint8_t *acl = in + kAclOffset;
    if (!acl_admits(acl, self)) return TEE_ERROR_ACCESS_DENIED;
    const uint32_t n = inLen - kOverhead;
    if (too_short(n, plainLen)) return TEE_ERROR_SHORT_BUFFER;
    if (plain == nullptr && n != 0) return TEE_ERROR_BAD_PARAMETERS;

    WrapKey key;
    res = deriveKey(&key);
    if (res != TEE_SUCCESS) return res;
    // The tag is read from the input, which stays untouched until the copy.
    res = gcm(TEE_MODE_DECRYPT, key, in, in + kCiphertextOffset, n, buildArea,
              const_cast<uint8_t *>(in + kCiphertextOffset + n));
    if (res == TEE_SUCCESS) {
        if (n != 0) TEE_MemMove(plain, buildArea, n);
        *plainLen = n;
    }
    mem_clr(buildArea, n);
    return res;
}

}  // namespace
}  // namespace optee
}  // namespace ta

extern "C" {

uint32_t ZELT_WrapSecureObject(const void *plain, uint32_t plainLen, void *wrapped,
                               uint32_t *wrappedLen, const SO_AccessControlInfoType *access) {
    return ta::optee::wrapObject(static_cast<const uint8_t *>(plain), plainLen,
                                 static_cast<uint8_t *>(wrapped), wrappedLen, access);
}

uint32_t ZELT_UnwrapSecureObject(const void *wrapped, uint32_t wrappedLen, void *plain,
                                 uint32_t *plainLen) {
    return ta::optee::unwrapObject(static_cast<const uint8_t *>(wrapped), wrappedLen,
                                   static_cast<uint8_t *>(plain), plainLen);
}

}  // extern "C"
