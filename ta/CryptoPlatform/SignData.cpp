// CMD_SIGN_DATA: RSASSA-PKCS1-v1_5 over a data blob with a stored key,
// SHA-256 with the VX key of a ZEM set, SHA-1 with the SD key of a VEXIR
// set. The record's modulus comes from the certificate, so the signature
// has the certificate's key size.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/WorkArea.h"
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

// Static for the stack's sake, like the work area; cleared after use.
x509_certificate certRecord;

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
    uint32_t crt = 0;
    uint8_t *const blob = workArea.unwrap;
    uint32_t blobLen = kWorkUnwrapLen;
    x509_certificate *const parsed = &certRecord;
    uint8_t *const sig = static_cast<uint8_t *>(signData);
    uint32_t sigLen = 0;
    uint8_t digest[SHA256_DIGEST_LEN] = {0};
    int hashId = 0;
    int hashLen = 0;
    RSA *rsa = nullptr;
    int32_t res = VEXIR_ERR_PROCESSING;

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
    crt = keyInfo->crt;
    if (crt != CERT_VX && crt != CERT_SD) return VEXIR_ERR_PROCESSING;

    if (crt == CERT_VX)
        res = loadZEMKeyBlob(static_cast<uint8_t *>(wrappedIn), wrappedInLen, keyInfo, blob,
                             &blobLen);
    else
        res = loadVEXIRKeyBlob(static_cast<uint8_t *>(wrappedIn), wrappedInLen, keyInfo, blob,
                               &blobLen);
    if (res != 0) goto out;
    // For VX the DRK certificate lands in the same pair first and is then
    // overwritten by the VX certificate.
    if (crt == CERT_VX)
        res = getZEMKeys(&cert, &certLen, &cert, &certLen, &key, &keyLen, blob, blobLen);
    else
        res = getVEXIRKeys(nullptr, nullptr, nullptr, nullptr, &cert, &certLen, &key, &keyLen,
                           blob, blobLen);
    if (res != 0) {
        printf("[E]VEXIR Error while extracting key!\n");
        goto out;
    }

    res = VEXIR_ERR_PROCESSING;
    rsa = vexir_RSA_new();
    if (rsa == nullptr) {
        printf("[E]VEXIR Couldn't allocate RSA struct\n");
        goto out;
    }
    memset(parsed, 0, sizeof(*parsed));
    if (rsa_private_key_parse(key, keyLen, rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR ZEM private key blob is wrong!\n");
        res = VEXIR_ERR_KEY_MISMATCH;
        goto out;
    }
    if (x509_certificate_parse(cert, certLen, parsed) != X509_PARSE_OK) {
        printf("[E]VEXIR Service certificate is invalid\n");
        goto out;
    }
    if (rsa_public_key_parse(parsed->public_key, parsed->public_key_len, rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        res = VEXIR_ERR_KEY_MISMATCH;
        goto out;
    }
    sigLen = static_cast<uint32_t>(rsa_modulus_len(rsa));
    // The engine writes a whole modulus-sized block; never past the answer.
    if (sigLen == 0 || sigLen > *signDataLen) {
        printf("[E]VEXIR Cannot sign data block!\n");
        res = VEXIR_ERR_BAD_INPUT;
        goto out;
    }

    // VX keys sign SHA-256, SD keys SHA-1.
    hashId = crt == CERT_VX ? HASH_ID_SHA256 : HASH_ID_SHA1;
    hashLen = crt == CERT_VX ? SHA256_DIGEST_LEN : SHA1_DIGEST_LEN;
    if ((crt == CERT_VX ? getSHA256Digest(data, dataLen, digest)
                        : getSHA1Digest(data, dataLen, digest)) != 0) {
        printf("[E]VEXIR Cannot calculate %s digest!\n", crt == CERT_VX ? "sha256" : "sha1");
        goto out;
    }

    // The signature is checked with the certificate's public key before it
    // leaves: a private key that does not belong to the certificate, or a
    // fault in the CRT private operation, must not produce an answer (a
    // faulty CRT signature gives the key away).
    if (vexir_rsa_pkcs1_sign(rsa, hashId, hashLen, digest, sig) != 0 ||
        vexir_rsa_pkcs1_verify(rsa, hashId, hashLen, digest, sig) != 0) {
        mem_clr(sig, sigLen);
        printf("[E]VEXIR Cannot sign data block!\n");
        goto out;
    }
    *signDataLen = sigLen;
    res = 0;

out:
    vexir_RSA_free(rsa);
    memset(parsed, 0, sizeof(*parsed));
    wipeWorkArea();
    return res;
}

}  // namespace ta
