// CMD_STORE_OTA_CERTS: the second half of provisioning. The certificates
// delivered over the air are accepted only if they chain to the compiled-in
// root (root -> SM0 -> SM1 -> SD) and the SD certificate certifies the
// private key of the wrapped key set; the complete set is then re-wrapped.
#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/KeySet.h"
#include "CryptoPlatform/RootCert.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"

namespace ta {

namespace {

const KeySetSealLines kStoreSealLines = {
    "[E]VEXIR tlvAdd TLV_CERT_SM0 | TLV_CERT_SM1 | TLV_CERT_SD | TLV_PRIV_SD error\n", nullptr};

// One link of the chain: parses the certificate in `slot`, reads its
// public key into a fresh record `*rsa` (the caller's to release, on
// failure too) and, below the root, checks the signature of `issuer` on it.
// `name` goes into the log lines.
int32_t checkLink(const char *name, KeySet *ks, KeySetSlot slot, RSA **rsa, RSA *issuer) {
    x509_certificate *cert = nullptr;
    int32_t res = 0;
    if (keySetParseCert(ks, slot, &cert) != X509_PARSE_OK) {
        printf("[E]VEXIR %s certificate is invalid\n", name);
        return VEXIR_ERR_PROCESSING;
    }
    *rsa = vexir_RSA_new();
    if (*rsa == nullptr) {
        printf("[E]VEXIR Couldn't allocate RSA struct for %s\n", name);
        return VEXIR_ERR_PROCESSING;
    }
    if (rsa_public_key_parse(cert->public_key, cert->public_key_len, *rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() on %s failed\n", name);
        return VEXIR_ERR_PROCESSING;
    }
    if (issuer == nullptr) return 0;
    res = verify_cert_signature_rsa(cert, issuer);
    if (res != 0) {
        printf("[E]VEXIR Verification of %s RSA certificate failed! Error code: %d\n", name, res);
        return VEXIR_ERR_PROCESSING;
    }
    return 0;
}

// The delivered certificates, put into the set's slots.
int32_t takeCerts(KeySet *ks, uint8_t *attr, uint32_t attrLen) {
    static const struct {
        TlvTag_t tag;
        KeySetSlot slot;
        const char *line;
    } kCerts[] = {
        {TLV_CERT_SM0, KS_SM0, "[E]VEXIR attr buffer doesn't have TLV_CERT_SM0\n"},
        {TLV_CERT_SM1, KS_ISSUER, "[E]VEXIR attr buffer doesn't have TLV_CERT_SM1\n"},
        {TLV_CERT_SD, KS_SERVICE, "[E]VEXIR attr buffer doesn't have TLV_CERT_SD\n"},
    };
    for (const auto &c : kCerts) {
        uint8_t *der = nullptr;
        uint32_t derLen = 0;
        if (tlvGet(attr, attrLen, c.tag, &derLen, &der) != 0) {
            printf("%s", c.line);
            return VEXIR_ERR_BAD_INPUT;
        }
        keySetPut(ks, c.slot, der, derLen);
    }
    return 0;
}

// root -> SM0 -> SM1 -> SD. The RSA records are the caller's to release.
int32_t checkChain(KeySet *ks, RSA *rsa[3]) {
    x509_certificate *sd = nullptr;
    int32_t res = checkLink("RUR", ks, KS_ROOT, &rsa[0], nullptr);
    if (res == 0) res = checkLink("SM0", ks, KS_SM0, &rsa[1], rsa[0]);
    if (res == 0) res = checkLink("SM1", ks, KS_ISSUER, &rsa[2], rsa[1]);
    if (res != 0) return res;
    if (keySetParseCert(ks, KS_SERVICE, &sd) != X509_PARSE_OK) {
        printf("[E]VEXIR cert_SD certificate is invalid\n");
        return VEXIR_ERR_PROCESSING;
    }
    res = verify_cert_signature_rsa(sd, rsa[2]);
    if (res != 0) {
        printf("[E]VEXIR Verification of Auth RSA certificate failed! Error code: %d\n", res);
        return VEXIR_ERR_PROCESSING;
    }
    return 0;
}

// The stored private key must belong to the delivered SD certificate.
int32_t checkKeyPair(KeySet *ks, RSA *rsaSD) {
    if (rsaSD == nullptr) {
        printf("[E]VEXIR Couldn't allocate RSA struct\n");
        return VEXIR_ERR_PROCESSING;
    }
    const int32_t res = keySetLoadKeyPair(ks, CERT_SD, rsaSD,
                                          "[E]VEXIR Service private key blob is wrong!\n",
                                          nullptr, nullptr);
    if (res != 0) return res;
    if (vexir_rsa_check_keypair(rsaSD) != 0) {
        printf("[E]VEXIR Service keypair is wrong!\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    return 0;
}

}  // namespace

int32_t storeOTACerts(KeyInfo_t *keyInfo, void *wrappedOut, uint32_t *wrappedOutLen,
                      void *wrappedIn, uint32_t wrappedInLen, uint8_t *TID, uint32_t TIDLen,
                      uint8_t *attr, uint32_t attrLen) {
    KeySet ks;
    RSA *chain[3] = {nullptr, nullptr, nullptr};
    RSA *rsaSD = nullptr;
    int32_t res = VEXIR_ERR_PROCESSING;

    if (keyInfo == nullptr || wrappedOut == nullptr || wrappedOutLen == nullptr ||
        wrappedIn == nullptr || wrappedInLen == 0 || attr == nullptr || attrLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (_validateKeyInfo(keyInfo) != 0) {
        printf("[E]VEXIR Key Info is invalid!\n");
        return VEXIR_ERR_BAD_INPUT;
    }

    keySetBegin(&ks, &kVexirKeySet);
    // The slots are read only, the root's too.
    keySetPut(&ks, KS_ROOT, const_cast<uint8_t *>(cert_RUR), cert_RUR_len);
    res = takeCerts(&ks, attr, attrLen);
    if (res == 0) res = checkChain(&ks, chain);
    // Only a chain that verified gets the private key unwrapped.
    if (res == 0) res = keySetOpen(&ks, KS_ITEM_KEY, wrappedIn, wrappedInLen, keyInfo, nullptr);
    if (res == 0) {
        rsaSD = vexir_RSA_new();
        res = checkKeyPair(&ks, rsaSD);
    }
    if (res == 0)
        res = keySetSeal(&ks, KS_ITEMS_STORED, kKeySetOutputLen, &kStoreSealLines, keyInfo,
                         static_cast<uint8_t *>(wrappedOut), wrappedOutLen, TID, TIDLen);

    vexir_RSA_free(rsaSD);
    for (int i = 2; i >= 0; --i) vexir_RSA_free(chain[i]);
    keySetClose(&ks);
    return res;
}

}  // namespace ta
