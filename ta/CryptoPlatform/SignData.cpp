// CMD_SIGN_DATA: RSASSA-PKCS1-v1_5 over a data blob with a stored key,
// SHA-256 with the VX key of a ZEM set, SHA-1 with the SD key of a VEXIR
// set. The record's modulus comes from the certificate, so the signature
// has the certificate's key size.
#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/KeySet.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "crypto/digest_ids.h"
#include "crypto/mem_clr.h"
#include "crypto/rsa/rsa_wrapper.h"

namespace ta {

namespace {

const KeySetOpenLines kSignOpenLines = {nullptr, "[E]VEXIR Error while extracting key!\n"};

// Signs the digest of `data` with the key pair in `rsa` into `sig` of
// `*sigLen` bytes' room, `*sigLen` then the signature's length.
int32_t signDigest(const KeySetFamily *family, RSA *rsa, uint8_t *data, uint32_t dataLen,
                   uint8_t *sig, uint32_t *sigLen) {
    uint8_t digest[SHA256_DIGEST_LEN] = {0};
    const uint32_t modulusLen = static_cast<uint32_t>(rsa_modulus_len(rsa));
    // The engine writes a whole modulus-sized block; never past the answer.
    if (modulusLen == 0 || modulusLen > *sigLen) {
        printf("[E]VEXIR Cannot sign data block!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (family->digest(data, dataLen, digest) != 0) {
        printf("[E]VEXIR Cannot calculate %s digest!\n", family->hashName);
        return VEXIR_ERR_PROCESSING;
    }
    // The signature is checked with the certificate's public key before it
    // leaves: a private key that does not belong to the certificate, or a
    // fault in the CRT private operation, must not produce an answer (a
    // faulty CRT signature gives the key away).
    if (vexir_rsa_pkcs1_sign(rsa, family->hashId, family->hashLen, digest, sig) != 0 ||
        vexir_rsa_pkcs1_verify(rsa, family->hashId, family->hashLen, digest, sig) != 0) {
        mem_clr(sig, modulusLen);
        printf("[E]VEXIR Cannot sign data block!\n");
        return VEXIR_ERR_PROCESSING;
    }
    *sigLen = modulusLen;
    return 0;
}

}  // namespace

int32_t signDataWithKey(KeyInfo_t *keyInfo, void *signData, uint32_t *signDataLen,
                        void *wrappedIn, uint32_t wrappedInLen, uint8_t *, uint32_t,
                        uint8_t *attr, uint32_t attrLen) {
    uint8_t *data = nullptr;
    uint32_t dataLen = 0;
    const KeySetFamily *family = nullptr;
    uint32_t crt = 0;
    KeySet ks;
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
    family = keySetFamilyOf(crt);
    if (family == nullptr) return VEXIR_ERR_PROCESSING;

    keySetBegin(&ks, family);
    res = keySetOpen(&ks, KS_ITEM_SERVICE | KS_ITEM_KEY, wrappedIn, wrappedInLen, keyInfo,
                     &kSignOpenLines);
    if (res != 0) goto out;
    res = VEXIR_ERR_PROCESSING;
    rsa = vexir_RSA_new();
    if (rsa == nullptr) {
        printf("[E]VEXIR Couldn't allocate RSA struct\n");
        goto out;
    }
    res = keySetLoadKeyPair(&ks, family->certType[KS_SERVICE], rsa,
                            "[E]VEXIR ZEM private key blob is wrong!\n", nullptr, nullptr);
    if (res != 0) goto out;
    res = signDigest(family, rsa, data, dataLen, static_cast<uint8_t *>(signData), signDataLen);

out:
    vexir_RSA_free(rsa);
    keySetClose(&ks);
    return res;
}

}  // namespace ta
