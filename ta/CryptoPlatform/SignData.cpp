// CMD_SIGN_DATA: RSASSA-PKCS1-v1_5 over a data blob with a stored key,
// SHA-256 with the VX key of a ZEM set, SHA-1 with the SD key of a VEXIR
// set. The record's modulus comes from the certificate, so the signature
// has the certificate's key size.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "crypto/mem_clr.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "platform/Digest.h"
#include "platform/SecureObject.h"
#include "x509/asn1rsa.h"
#include "x509/x509v3.h"

namespace ta {

namespace {

enum { kUnwrapBufferLen = 8192 };

// Static, not on the stack: with the entry point's 8 KiB answer buffer an
// 8 KiB unwrap buffer and a certificate record would overrun the TA's
// declared 16 KiB stack; one command runs at a time. Aligned because the
// TLV layout follows the address. The buffer comes to hold the private
// key in the clear; it is wiped before every return once used, and so is
// zero at every start.
alignas(8) uint8_t unwrapBuffer[kUnwrapBufferLen];
x509_certificate certRecord;

int32_t signWithRecord(uint32_t crt, uint8_t *signData, uint32_t *signDataLen,
                       uint8_t *data, uint32_t dataLen, uint8_t *cert, uint32_t certLen,
                       uint8_t *key, uint32_t keyLen, RSA *rsa) {
    x509_certificate &parsed = certRecord;
    memset(&parsed, 0, sizeof(parsed));
    uint8_t sha256[SHA256_DIGEST_LEN] = {0};
    uint8_t sha1[SHA1_DIGEST_LEN] = {0};
    uint8_t *digest = nullptr;
    int hashId = 0;

    if (rsa_private_key_parse(key, keyLen, rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR ZEM private key blob is wrong!\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    if (x509_certificate_parse(cert, certLen, &parsed) != X509_PARSE_OK) {
        printf("[E]VEXIR Service certificate is invalid\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (rsa_public_key_parse(parsed.public_key, parsed.public_key_len, rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    const uint32_t sigLen = static_cast<uint32_t>(rsa_modulus_len(rsa));
    // The engine writes a whole modulus-sized block; never past the answer.
    if (sigLen == 0 || sigLen > *signDataLen) {
        printf("[E]VEXIR Cannot sign data block!\n");
        return VEXIR_ERR_BAD_INPUT;
    }

    if (crt == CERT_VX) {
        if (getSHA256Digest(data, dataLen, sha256) != 0) {
            printf("[E]VEXIR Cannot calculate sha256 digest!\n");
            return VEXIR_ERR_PROCESSING;
        }
        digest = sha256;
        hashId = HASH_ID_SHA256;
    } else {
        if (getSHA1Digest(data, dataLen, sha1) != 0) {
            printf("[E]VEXIR Cannot calculate sha1 digest!\n");
            return VEXIR_ERR_PROCESSING;
        }
        digest = sha1;
        hashId = HASH_ID_SHA1;
    }
    const int hashLen = hashId == HASH_ID_SHA256 ? SHA256_DIGEST_LEN : SHA1_DIGEST_LEN;

    // The signature is checked with the certificate's public key before it
    // leaves: a private key that does not belong to the certificate, or a
    // fault in the CRT private operation, must not produce an answer (a
    // faulty CRT signature gives the key away).
    if (vexir_rsa_pkcs1_sign(rsa, hashId, hashLen, digest, signData) != 0 ||
        vexir_rsa_pkcs1_verify(rsa, hashId, hashLen, digest, signData) != 0) {
        mem_clr(signData, sigLen);
        printf("[E]VEXIR Cannot sign data block!\n");
        return VEXIR_ERR_PROCESSING;
    }
    *signDataLen = sigLen;
    return 0;
}

}  // namespace

int32_t signDataWithKey(KeyInfo_t *keyInfo, void *signData, uint32_t *signDataLen,
                        void *wrappedIn, uint32_t wrappedInLen, uint8_t *, uint32_t,
                        uint8_t *attr, uint32_t attrLen) {
    uint8_t *data = nullptr;
    uint32_t dataLen = 0;
    uint8_t *cert = nullptr;
    uint32_t certLen = 0;
    uint8_t *key = nullptr;
    uint32_t keyLen = 0;

    if (keyInfo == nullptr || signData == nullptr || signDataLen == nullptr ||
        wrappedIn == nullptr || wrappedInLen == 0 || attr == nullptr || attrLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (tlvGet(attr, attrLen, TLV_SIGN_DATA_BLOB, &dataLen, &data) != 0) {
        printf("[E]VEXIR attr buffer is not data blob for signing\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    // Read once: the record lies in the client's buffer.
    const uint32_t crt = keyInfo->crt;
    if (crt != CERT_VX && crt != CERT_SD) return VEXIR_ERR_PROCESSING;

    uint8_t *const blob = unwrapBuffer;
    const uint32_t blobCapacity = kUnwrapBufferLen;
    uint32_t blobLen = kUnwrapBufferLen;
    int32_t res = 0;
    if (crt == CERT_VX)
        res = loadZEMKeyBlob(static_cast<uint8_t *>(wrappedIn), wrappedInLen, keyInfo, blob,
                             &blobLen);
    else
        res = loadVEXIRKeyBlob(static_cast<uint8_t *>(wrappedIn), wrappedInLen, keyInfo, blob,
                               &blobLen);
    if (res != 0) {
        mem_clr(blob, blobCapacity);
        return res;
    }
    // For VX the DRK certificate lands in the same pair first and is then
    // overwritten by the VX certificate.
    if (crt == CERT_VX)
        res = getZEMKeys(&cert, &certLen, &cert, &certLen, &key, &keyLen, blob, blobLen);
    else
        res = getVEXIRKeys(nullptr, nullptr, nullptr, nullptr, &cert, &certLen, &key, &keyLen,
                           blob, blobLen);
    if (res != 0) {
        printf("[E]VEXIR Error while extracting key!\n");
        mem_clr(blob, blobCapacity);
        return res;
    }

    RSA *rsa = vexir_RSA_new();
    if (rsa == nullptr) {
        printf("[E]VEXIR Couldn't allocate RSA struct\n");
        mem_clr(blob, blobCapacity);
        return VEXIR_ERR_PROCESSING;
    }
    res = signWithRecord(crt, static_cast<uint8_t *>(signData), signDataLen, data, dataLen,
                         cert, certLen, key, keyLen, rsa);
    vexir_RSA_free(rsa);
    memset(&certRecord, 0, sizeof(certRecord));
    mem_clr(blob, blobCapacity);
    return res;
}

}  // namespace ta
