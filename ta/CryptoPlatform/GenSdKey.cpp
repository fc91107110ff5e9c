// CMD_GEN_SD_KEY: a fresh SD key pair. The public key leaves as DER; the
// private key leaves only inside a VEXIR key set wrapped for the TID.
#include "CryptoPlatform/CryptoPlatform.h"
#include "common/ByteOrder.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "crypto/mem_clr.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "platform/SecureObject.h"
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

}  // namespace

// Generates and checks the pair, encodes both halves, writes the public half to the answer, then
// wraps the private half behind it. The unnamed parameters exist only to match genSKCallback_t.
// The answer counts only when the status is 0, since the public part is already written when a
// later step fails.
int32_t getOTA_SD_PK(KeyInfo_t *keyInfo, void *wrappedOut, uint32_t *wrappedOutLen,
                     void * /*wrappedDevice*/, uint32_t /*wrappedDeviceLen*/, uint8_t *TID,
                     uint32_t TIDLen, uint8_t * /*attr*/, uint32_t /*attrLen*/) {
    uint8_t pubKey[PUB_KEY_BUF_LEN] = {0};
    uint8_t privKey[PRIV_KEY_BUF_LEN] = {0};
    // Aligned: the TLV layout follows the address the container lies at,
    // and every reader of the blob holds it 4-byte aligned.
    alignas(8) uint8_t container[CONTAINER_BUF_LEN] = {0};
    uint32_t pubKeyLen = sizeof(pubKey);
    uint32_t privKeyLen = sizeof(privKey);
    uint32_t containerLen = sizeof(container);
    uint8_t *answer = static_cast<uint8_t *>(wrappedOut);
    RSA *rsa = nullptr;
    int32_t status = VEXIR_ERR_PROCESSING;
    // Declared up here because C++ forbids a goto that jumps forward over an initialised variable
    // in the same scope.
    int size = 0;
    uint32_t written = 0;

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

    // Must follow _validateKeyInfo, which rewrites a requested length of 0; such a request arrives
    // here as 2048.
    status = vexir_rsa_gen_key(rsa, static_cast<int>(keyInfo->keyLen), vexir_rsa_get_exponent());
    if (status != 0) {
        printf("[E]VEXIR Error while generation of RSA key pair! Error code: %d\n", status);
        status = VEXIR_ERR_PROCESSING;
        goto out;
    }
    printf("[D]VEXIR RSA keypair is generated\n");

    if (vexir_rsa_check_keypair(rsa) != 0) {
        printf("[E]VEXIR Generated service keypair is wrong\n");
        status = VEXIR_ERR_PROCESSING;
        goto out;
    }
    printf("[D]VEXIR Generated service keypair is valid\n");

    // This builder signals failure with a negative value, unlike the private key builder below,
    // where anything but 0 is an error. In both, the length goes in as the buffer size and comes
    // out as the DER size.
    if (asn1_build_pub_rsa(rsa, pubKey, &pubKeyLen) < 0) {
        printf("[E]VEXIR Error while building ASN.1 of public key\n");
        status = VEXIR_ERR_PROCESSING;
        goto out;
    }

    status = asn1_build_pri_rsa(privKey, &privKeyLen, rsa);
    if (status != 0) {
        printf("[E]VEXIR Error while building ASN.1 of private key\n");
        goto out;
    }

    // The encoding must read back into a usable key.
    if (rsa_private_key_parse(privKey, privKeyLen, rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR Generated ASN.1 private RSA key is invalid!\n");
        status = VEXIR_ERR_PROCESSING;
        goto out;
    }
    printf("[D]VEXIR Generated ASN.1 private RSA key is correct\n");

    // The answer's public part must fit in front of the wrapped object.
    if (*wrappedOutLen < PUB_KEY_LEN_FIELD + pubKeyLen) {
        printf("[E]VEXIR Bad input data!\n");
        status = VEXIR_ERR_BAD_INPUT;
        goto out;
    }
    // The length is stored little-endian whatever the CPU: 294 (0x126) becomes the bytes 26 01 00
    // 00.
    store_le32(answer, pubKeyLen);
    for (uint32_t i = 0; i < pubKeyLen; ++i) answer[PUB_KEY_LEN_FIELD + i] = pubKey[i];
    *wrappedOutLen -= PUB_KEY_LEN_FIELD + pubKeyLen;
    // From here *wrappedOutLen means the room left behind the public part. With an 8192-byte
    // answer and a 294-byte key it is 8192 - 298 = 7894, the capacity saveKeyBlob is given.
    printf("[D]VEXIR written pub_key_SD %d bytes\n", static_cast<int>(pubKeyLen));

    if (tlvInit(container, containerLen) != 0) {
        printf("[E]VEXIR tlvInit(output, outputLen)\n");
        status = VEXIR_ERR_PROCESSING;
        goto out;
    }
    if (tlvAdd(container, containerLen, TLV_PRIV_SD, privKey, privKeyLen) != 0) {
        printf("[E]VEXIR tlvAdd TLV_PRIV_SD error\n");
        status = VEXIR_ERR_PROCESSING;
        goto out;
    }
    // Only the used part of the container is to be wrapped, so its actual size replaces the buffer
    // size in containerLen. A negative result means the container could not be measured.
    size = tlvSize(container, containerLen);
    if (size < 0) {
        printf("[E]VEXIR tlvAdd TLV_PRIV_SD error\n");
        status = VEXIR_ERR_PROCESSING;
        goto out;
    }
    containerLen = static_cast<uint32_t>(size);

    status = saveKeyBlob(container, containerLen, keyInfo, answer + PUB_KEY_LEN_FIELD + pubKeyLen,
                         wrappedOutLen, TID, TIDLen);
    if (status != 0) goto out;

    // saveKeyBlob has put the wrapped length into *wrappedOutLen; it is kept so that the total can
    // be formed there. With 1500 wrapped bytes and a 294-byte key the caller gets 4 + 294 + 1500 =
    // 1798.
    written = *wrappedOutLen;
    printf("[D]VEXIR written rawServiceBlob %d bytes\n", static_cast<int>(written));
    *wrappedOutLen = PUB_KEY_LEN_FIELD + pubKeyLen + written;
    printf("[D]VEXIR total bytes written %d\n", static_cast<int>(*wrappedOutLen));
    status = VEXIR_OK;

// Every exit after the RSA record exists comes through here. The container and privKey both hold
// the private key in plain form and are cleared; pubKey holds nothing secret. A plain memset on
// arrays about to go out of scope could be optimised away.
out:
    mem_clr(container, sizeof(container));
    mem_clr(privKey, sizeof(privKey));
    vexir_RSA_free(rsa);
    return status;
}

}  // namespace ta
