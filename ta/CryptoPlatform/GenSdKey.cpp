// CMD_GEN_SD_KEY: a fresh SD key pair. The public key leaves as DER; the
// private key leaves only inside a VEXIR key set wrapped for the TID.
#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/KeySet.h"
#include "common/ByteOrder.h"
#include "common/DebugPrint.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_gencer_keys.h"

namespace ta {

namespace {

enum : uint32_t {
    PUB_KEY_BUF_LEN = 1800,
    PRIV_KEY_BUF_LEN = 1300,
    // Container header, element header, alignment gap and the DER.
    CONTAINER_BUF_LEN = 1306,
    // Size of the length in front of the public key. The key starts at offset 4 and the wrapped
    // object at 4 + pubKeyLen, so at 298 for a 294-byte key.
    PUB_KEY_LEN_FIELD = 4,
};

const KeySetSealLines kGenSealLines = {"[E]VEXIR tlvAdd TLV_PRIV_SD error\n",
                                       "[E]VEXIR tlvAdd TLV_PRIV_SD error\n"};

int32_t generate(RSA *rsa, uint32_t keyLen) {
    const int32_t status =
        vexir_rsa_gen_key(rsa, static_cast<int>(keyLen), vexir_rsa_get_exponent());
    if (status != 0) {
        printf("[E]VEXIR Error while generation of RSA key pair! Error code: %d\n", status);
        return VEXIR_ERR_PROCESSING;
    }
    printf("[D]VEXIR RSA keypair is generated\n");
    if (vexir_rsa_check_keypair(rsa) != 0) {
        printf("[E]VEXIR Generated service keypair is wrong\n");
        return VEXIR_ERR_PROCESSING;
    }
    printf("[D]VEXIR Generated service keypair is valid\n");
    return 0;
}

// The public key into `pubKey`, the private key into the set's unwrap
// area (it is put in the key slot), read back to prove it usable.
int32_t encode(RSA *rsa, uint8_t *pubKey, uint32_t *pubKeyLen, KeySet *ks) {
    uint8_t *const privKey = ks->unwrap;
    uint32_t privKeyLen = PRIV_KEY_BUF_LEN;
    if (asn1_build_pub_rsa(rsa, pubKey, pubKeyLen) < 0) {
        printf("[E]VEXIR Error while building ASN.1 of public key\n");
        return VEXIR_ERR_PROCESSING;
    }
    const int32_t status = asn1_build_pri_rsa(privKey, &privKeyLen, rsa);
    if (status != 0) {
        printf("[E]VEXIR Error while building ASN.1 of private key\n");
        return status;
    }
    if (rsa_private_key_parse(privKey, privKeyLen, rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR Generated ASN.1 private RSA key is invalid!\n");
        return VEXIR_ERR_PROCESSING;
    }
    printf("[D]VEXIR Generated ASN.1 private RSA key is correct\n");
    keySetPut(ks, KS_KEY, privKey, privKeyLen);
    return 0;
}

// The answer's public part, in front of the wrapped object: `*room`
// shrinks by what it takes.
int32_t answerPublic(uint8_t *answer, uint32_t *room, const uint8_t *pubKey, uint32_t pubKeyLen) {
    if (*room < PUB_KEY_LEN_FIELD + pubKeyLen) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    store_le32(answer, pubKeyLen);
    for (uint32_t i = 0; i < pubKeyLen; ++i) answer[PUB_KEY_LEN_FIELD + i] = pubKey[i];
    *room -= PUB_KEY_LEN_FIELD + pubKeyLen;
    printf("[D]VEXIR written pub_key_SD %d bytes\n", static_cast<int>(pubKeyLen));
    return 0;
}

}  // namespace

int32_t getOTA_SD_PK(KeyInfo_t *keyInfo, void *wrappedOut, uint32_t *wrappedOutLen,
                     void * /*wrappedDevice*/, uint32_t /*wrappedDeviceLen*/, uint8_t *TID,
                     uint32_t TIDLen, uint8_t * /*attr*/, uint32_t /*attrLen*/) {
    uint8_t pubKey[PUB_KEY_BUF_LEN] = {0};
    uint32_t pubKeyLen = sizeof(pubKey);
    uint8_t *const answer = static_cast<uint8_t *>(wrappedOut);
    KeySet ks;
    RSA *rsa = nullptr;
    int32_t status = VEXIR_ERR_PROCESSING;

    if (keyInfo == nullptr || wrappedOut == nullptr || wrappedOutLen == nullptr) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (_validateKeyInfo(keyInfo) != 0) {
        printf("[E]VEXIR Key Info is invalid!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    rsa = vexir_RSA_new();
    if (rsa == nullptr) {
        printf("[E]VEXIR Couldn't init RSA contexts\n");
        return VEXIR_ERR_PROCESSING;
    }

    keySetBegin(&ks, &kVexirKeySet);
    status = generate(rsa, keyInfo->keyLen);
    if (status == 0) status = encode(rsa, pubKey, &pubKeyLen, &ks);
    if (status == 0) status = answerPublic(answer, wrappedOutLen, pubKey, pubKeyLen);
    if (status == 0)
        status = keySetSeal(&ks, KS_ITEM_KEY, CONTAINER_BUF_LEN, &kGenSealLines, keyInfo,
                            answer + PUB_KEY_LEN_FIELD + pubKeyLen, wrappedOutLen, TID, TIDLen);
    if (status == 0) {
        printf("[D]VEXIR written rawServiceBlob %d bytes\n", static_cast<int>(*wrappedOutLen));
        *wrappedOutLen += PUB_KEY_LEN_FIELD + pubKeyLen;
        printf("[D]VEXIR total bytes written %d\n", static_cast<int>(*wrappedOutLen));
    }

    keySetClose(&ks);
    vexir_RSA_free(rsa);
    return status;
}

}  // namespace ta
