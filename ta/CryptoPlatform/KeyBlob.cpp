/*
 * Splits an unwrapped key blob into pointer and length pairs, with one path for each format.
 * getVEXIRKeys looks members up by tag, so their order in the container does not matter;
 * getZEMKeys walks three items in fixed order through getNextZEMKey. The results stay usable only
 * as long as the caller's blob is neither wiped nor overwritten.
 */
#include "CryptoPlatform/KeyBlob.h"

#include <vexir/abi.h>

#include "common/ByteOrder.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"

namespace ta {
namespace {

// One tag byte plus two length bytes.
enum { kZemItemHeader = 3 };

int32_t getPair(uint8_t **value, uint32_t *len, TlvTag_t tag, uint8_t *blob, uint32_t blobLen) {
    // A missing pointer means the caller does not want this member, so it counts as success and
    // its absence from the blob goes unnoticed.
    if (value == nullptr || len == nullptr) return 0;
    return tlvGet(blob, blobLen, tag, len, value);
}

}  // namespace

int32_t getVEXIRKeys(uint8_t **certSM0, uint32_t *certSM0Len, uint8_t **certSM1,
                     uint32_t *certSM1Len, uint8_t **certSD, uint32_t *certSDLen,
                     uint8_t **privSD, uint32_t *privSDLen, uint8_t *blob, uint32_t blobLen) {
    int32_t status = getPair(certSM0, certSM0Len, TLV_CERT_SM0, blob, blobLen);
    if (status == 0) status = getPair(certSM1, certSM1Len, TLV_CERT_SM1, blob, blobLen);
    if (status == 0) status = getPair(certSD, certSDLen, TLV_CERT_SD, blob, blobLen);
    if (status == 0) status = getPair(privSD, privSDLen, TLV_PRIV_SD, blob, blobLen);
    return status;
}

int32_t getNextZEMKey(uint8_t **key, uint32_t *keyLen, uint8_t tag, uint8_t *blob,
                      uint32_t blobLen) {
    if (key == nullptr || keyLen == nullptr || blob == nullptr || blobLen == 0) {
        printf("[E]VEXIR Some data is invalid\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    // Keeps the subtraction below from wrapping around. For a 10-byte blob the value may then take
    // up to 7 bytes; a length of 8 is refused.
    if (blobLen < kZemItemHeader) return VEXIR_ERR_BAD_INPUT;
    if (blob[0] != tag) {
        printf("[E]VEXIR Wrong tag field in blob, expecting %d\n", static_cast<int>(tag));
        return VEXIR_ERR_BAD_INPUT;
    }
    const uint32_t len = load_le16(blob + 1);
    // A value running past the blob is as malformed as a short header.
    if (len > blobLen - kZemItemHeader) {
        printf("[E]VEXIR ZEM item of %u bytes runs past the blob\n", static_cast<unsigned>(len));
        return VEXIR_ERR_BAD_INPUT;
    }
    *keyLen = len;
    *key = blob + kZemItemHeader;
    return 0;
}

int32_t getZEMKeys(uint8_t **devCert, uint32_t *devCertLen, uint8_t **cert, uint32_t *certLen,
                   uint8_t **prk, uint32_t *prkLen, uint8_t *blob, uint32_t blobLen) {
    int32_t status = getNextZEMKey(devCert, devCertLen, ZEM_TAG_CERT, blob, blobLen);
    if (status != 0) return status;
    // getNextZEMKey guarantees 3 + length <= blobLen, so the advance stays
    // inside the blob.
    uint32_t step = kZemItemHeader + *devCertLen;
    blob += step;
    blobLen -= step;
    // The first step was computed before this call because both pairs may be the same variables,
    // and this call overwrites the length. If the first item filled the blob, blobLen is 0 and the
    // call refuses it.
    status = getNextZEMKey(cert, certLen, ZEM_TAG_CERT, blob, blobLen);
    if (status != 0) return status;
    step = kZemItemHeader + *certLen;
    blob += step;
    blobLen -= step;
    return getNextZEMKey(prk, prkLen, ZEM_TAG_PRIVATE_KEY, blob, blobLen);
}

}  // namespace ta
