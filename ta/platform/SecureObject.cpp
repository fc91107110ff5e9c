/*
 * Wraps and unwraps secure objects through the trusted OS and logs each step. The key-blob
 * functions are thin layers: saving goes through wrap, and both loaders end in unwrap. Every
 * failure reaches the caller as the same error code, so the OS's own result is found only in the
 * log. Log lines show lengths and at most the first two and last two bytes of the wrapped form,
 * never bytes of the plain data.
 */
#include "platform/SecureObject.h"

#include <string.h>

#include "common/DebugPrint.h"
#include "zelt_secure_object.h"

namespace ta {
namespace {

// Byte `i` of a string of `len` bytes for the log lines, 0 where the string
// is too short to have it, so that short strings are never read past.
unsigned byteAt(const uint8_t *data, uint32_t len, uint32_t i) {
    return (data != nullptr && i < len) ? data[i] : 0u;
}

// `back` counts from 1 at the last byte: with len 5, back 2 reads data[3]. A back of 0 or beyond
// the length gives 0.
unsigned byteFromEnd(const uint8_t *data, uint32_t len, uint32_t back) {
    return (data != nullptr && back <= len && back != 0) ? data[len - back] : 0u;
}

}  // namespace

int32_t wrap(uint8_t *inData, uint32_t inDataLen, uint8_t *outData, uint32_t *outDataLen,
             uint8_t *TID, uint32_t TIDLen) {
    // The record names at most 16 bytes; a longer TID would name some other
    // application than the caller meant, so it is refused, not cut.
    if (TIDLen > TID_MAX_LEN || (TID == nullptr && TIDLen != 0)) {
        printf("[E]VEXIR Wrapping refused: TID of %u bytes\n", static_cast<unsigned>(TIDLen));
        return VEXIR_ERR_PROCESSING;
    }
    // Checked here because the length is read through this pointer for the log once wrapping has
    // succeeded.
    if (outDataLen == nullptr) {
        printf("[E]VEXIR Wrapping failed, error %x\n", static_cast<unsigned>(0xFFFF0006u));
        return VEXIR_ERR_PROCESSING;
    }
    SO_AccessControlInfoType ac;
    // Clearing first zero-fills the rest of a short TID: one of 5 bytes leaves bytes 5 to 15 zero.
    // With no TID the whole id stays zero.
    memset(&ac, 0, sizeof(ac));
    if (TIDLen != 0) memcpy(ac.ta_id.uuid, TID, TIDLen);
    ac.access_flags = ZELT_ACCESS_TA_ONLY;

    printf("[D]VEXIR Wrapping %d bytes\n", static_cast<int>(inDataLen));
    const uint32_t res = ZELT_WrapSecureObject(inData, inDataLen, outData, outDataLen, &ac);
    if (res != 0) {
        printf("[E]VEXIR Wrapping failed, error %x\n", static_cast<unsigned>(res));
        return VEXIR_ERR_PROCESSING;
    }
    const uint32_t n = *outDataLen;
    printf("[D]VEXIR Wrapped %d bytes 0x%x 0x%x ... 0x%x 0x%x\n", static_cast<int>(n),
           byteAt(outData, n, 0), byteAt(outData, n, 1), byteFromEnd(outData, n, 2),
           byteFromEnd(outData, n, 1));
    return 0;
}

// The input bytes are logged before any check, which a null or short input survives because the
// helpers then yield 0.
int32_t unwrap(uint8_t *inData, uint32_t inDataLen, uint8_t *outData, uint32_t *outDataLen) {
    printf("[D]VEXIR Unwrapping %d bytes 0x%x 0x%x ... 0x%x 0x%x\n", static_cast<int>(inDataLen),
           byteAt(inData, inDataLen, 0), byteAt(inData, inDataLen, 1),
           byteFromEnd(inData, inDataLen, 2), byteFromEnd(inData, inDataLen, 1));
    if (outDataLen == nullptr) {
        printf("[E]VEXIR Unwrapping failed, error %x\n", static_cast<unsigned>(0xFFFF0006u));
        return VEXIR_ERR_PROCESSING;
    }
    const uint32_t res = ZELT_UnwrapSecureObject(inData, inDataLen, outData, outDataLen);
    if (res != 0) {
        printf("[E]VEXIR Unwrapping failed, error %x\n", static_cast<unsigned>(res));
        return VEXIR_ERR_PROCESSING;
    }
    printf("[D]VEXIR Unwrapped %d bytes\n", static_cast<int>(*outDataLen));
    return 0;
}

int32_t loadVEXIRKeyBlob(uint8_t *wrapped, uint32_t wrappedLen, KeyInfo_t *,
                         uint8_t *keyBlob, uint32_t *keyBlobLen) {
    if (unwrap(wrapped, wrappedLen, keyBlob, keyBlobLen) != 0) {
        printf("[E]VEXIR unwrap failed\n");
        return VEXIR_ERR_PROCESSING;
    }
    return 0;
}

// Takes the same path as loadVEXIRKeyBlob, so the blob's kind is not told apart here and failures
// log the same lines.
int32_t loadZEMKeyBlob(uint8_t *wrapped, uint32_t wrappedLen, KeyInfo_t *keyInfo,
                       uint8_t *keyBlob, uint32_t *keyBlobLen) {
    return loadVEXIRKeyBlob(wrapped, wrappedLen, keyInfo, keyBlob, keyBlobLen);
}

// The plain key blob is the input and wrappedOut the result; the TID limits of wrap apply
// unchanged.
int32_t saveKeyBlob(uint8_t *keyBlob, uint32_t keyBlobLen, KeyInfo_t *, uint8_t *wrappedOut,
                    uint32_t *wrappedOutLen, uint8_t *TID, uint32_t TIDLen) {
    if (wrap(keyBlob, keyBlobLen, wrappedOut, wrappedOutLen, TID, TIDLen) != 0) {
        printf("[E]VEXIR wrap failed\n");
        return VEXIR_ERR_PROCESSING;
    }
    return 0;
}

}  // namespace ta
