/*
 * Lets a client hold a 20-byte hash register outside the TA. readPcr turns a request into the
 * plain register value; extendPcr calls it for the old value, appends a digest of the new data,
 * hashes both and wraps the result. No register state stays here between calls, so each extension
 * needs the object answered by the one before. extendPcr's fixed offsets hold because readPcr
 * succeeds only with a length of exactly 20.
 */
#include "CommandHandler/Pcr.h"

#include <string.h>

#include <vexir/abi.h>

#include "common/DebugPrint.h"
#include "crypto/mem_clr.h"
#include "common/TLV.h"
#include "platform/Digest.h"
#include "platform/SecureObject.h"

namespace ta {

int32_t readPcr(uint8_t *inData, uint32_t inDataLen, uint8_t *outData, uint32_t *outDataLen) {
    // Checked ahead of the branches because both memset calls below write 20 bytes without looking
    // at the capacity again.
    if (outData == nullptr || outDataLen == nullptr || *outDataLen < PCR_VALUE_LEN) {
        printf("[E]VEXIR Not enough space to initialize PCR\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (inDataLen == PCR_VALUE_LEN) {
        printf("[D]VEXIR tarnwick PCR\n");
        memset(outData, 0, PCR_VALUE_LEN);
        *outDataLen = PCR_VALUE_LEN;
        return 0;
    }
    if (inDataLen == 0) {
        memset(outData, 0, PCR_VALUE_LEN);
        *outDataLen = PCR_VALUE_LEN;
        return 0;
    }
    // A successful unwrap leaves the content length in *outDataLen, so the buffer size is saved
    // first; both failure paths need it to clear the buffer and to restore the length.
    const uint32_t capacity = *outDataLen;
    int32_t res = unwrap(inData, inDataLen, outData, outDataLen);
    if (res != 0) {
        // The platform promises nothing about the buffer after a failure.
        mem_clr(outData, capacity);
        *outDataLen = capacity;
        return res;
    }
    if (*outDataLen != PCR_VALUE_LEN) {
        // Some other wrapped object, a key set for one: none of its bytes
        // may leave the TA or be hashed into a register.
        const uint32_t contentLen = *outDataLen;
        // The smaller length bounds the clear: with a capacity of 256, a reported 64 bytes clears
        // 64 and a reported 1200 clears 256.
        mem_clr(outData, contentLen < capacity ? contentLen : capacity);
        *outDataLen = capacity;
        printf("[E]VEXIR Wrapped object of %u bytes is no PCR value\n",
               static_cast<unsigned>(contentLen));
        return VEXIR_ERR_PROCESSING;
    }
    return 0;
}

int32_t extendPcr(uint8_t *inData, uint32_t inDataLen, uint8_t *outData, uint32_t *outDataLen) {
    uint8_t tmp[256] = {0};
    uint32_t tmpLen = sizeof(tmp);
    uint8_t *wrappedData = nullptr;
    uint32_t wrappedLen = 0;
    uint8_t *extendData = nullptr;
    uint32_t extendDataLen = 0;
    uint8_t *TID = nullptr;
    uint32_t TIDLen = 0;

    int32_t res = tlvGet(inData, inDataLen, TLV_WRAPPED_PCR, &wrappedLen, &wrappedData);
    if (res != 0) {
        printf("[E]VEXIR Error getting TLV_WRAPPED_PCR\n");
        return res;
    }
    res = tlvGet(inData, inDataLen, TLV_EXTEND_PCR_DATA, &extendDataLen, &extendData);
    if (res != 0) {
        printf("[E]VEXIR Error getting TLV_EXTEND_PCR_DATA\n");
        return res;
    }
    res = tlvGet(inData, inDataLen, TLV_TID, &TIDLen, &TID);
    if (res != 0) {
        printf("[E]VEXIR Error getting TLV_TID\n");
        return res;
    }
    // A TLV_WRAPPED_PCR value of 0 or 20 bytes yields the zero register here, which is how a chain
    // starts without an earlier object.
    res = readPcr(wrappedData, wrappedLen, tmp, &tmpLen);
    if (res != 0) {
        printf("[E]VEXIR readPcr(wrappedData, ...)\n");
        return res;
    }
    // tmpLen is 20 by now, so the digest lands in tmp[20..39], directly behind the old value in
    // tmp[0..19].
    res = getSHA1Digest(extendData, extendDataLen, tmp + tmpLen);
    if (res != 0) {
        printf("[E]VEXIR getSHA1Digest 1 Failed ...\n");
        return res;
    }
    res = getSHA1Digest(tmp, 2 * PCR_VALUE_LEN, tmp);
    if (res != 0) {
        printf("[E]VEXIR getSHA1Digest 2 Failed ...\n");
        return res;
    }
    // Only tmp[0..19], the new register value, is wrapped; the data digest behind it stays out of
    // the object.
    res = wrap(tmp, PCR_VALUE_LEN, outData, outDataLen, TID, TIDLen);
    if (res != 0) {
        printf("[E]VEXIR wrap(tmp, ...\n");
        return res;
    }
    return 0;
}

}  // namespace ta
