// CMD_VERIFY_VX_CERT and CMD_VERIFY_SERVICE_KEY: is a stored key set still
// good at the caller's time? The issuing certificate (SM1, DRK) must not
// have expired; the service certificate (SD, VX) must be signed by it and
// not have expired; the stored private key must belong to the service
// certificate.
#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/KeySet.h"
#include "common/DebugPrint.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"

namespace ta {

namespace {

struct CheckTime {
    const char *line;
    uint8_t *timeData;
    uint32_t timeDataLen;
};

// The service certificate's expiry, between its parse and its key.
int32_t serviceNotExpired(const x509_certificate *cert, void *ctx) {
    const CheckTime *time = static_cast<const CheckTime *>(ctx);
    printf("%s", time->line);
    if (asn1_check_cert_expiration_time(cert, time->timeData, time->timeDataLen) != 0) {
        printf("[E]VEXIR check_cert_expiration_time() failed\n");
        return VEXIR_ERR_PROCESSING;
    }
    return 0;
}

// The issuing certificate: parsed, not expired, its key read.
int32_t checkIssuer(KeySet *ks, RSA *rsaIssuer, uint8_t *timeData, uint32_t timeDataLen) {
    const KeySetFamily *const family = ks->family;
    x509_certificate *cert = nullptr;
    int32_t res = keySetParseCert(ks, KS_ISSUER, &cert);
    if (res != X509_PARSE_OK) {
        printf("%s", family->issuerInvalidLine);
        return family->issuerOwnStatus ? res : VEXIR_ERR_PROCESSING;
    }
    printf("%s", family->issuerLine);
    res = asn1_check_cert_expiration_time(cert, timeData, timeDataLen);
    if (res != 0) {
        printf("[E]VEXIR check_cert_expiration_time() failed\n");
        return family->issuerOwnStatus ? res : VEXIR_ERR_PROCESSING;
    }
    if (rsa_public_key_parse(cert->public_key, cert->public_key_len, rsaIssuer) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        return VEXIR_ERR_PROCESSING;
    }
    return 0;
}

// The service certificate: signed by the issuer, not expired, and the
// stored private key its own.
int32_t checkService(KeySet *ks, RSA *rsaIssuer, RSA *rsaService, uint8_t *timeData,
                     uint32_t timeDataLen) {
    const KeySetFamily *const family = ks->family;
    CheckTime time = {family->serviceLine, timeData, timeDataLen};
    int32_t res =
        checkRSACertificate(ks->slot[KS_SERVICE], ks->slotLen[KS_SERVICE], rsaIssuer);
    if (res != 0) {
        printf("[E]VEXIR Verification of Auth RSA certificate failed! Error code: %d\n", res);
        return res;
    }
    res = keySetLoadKeyPair(ks, family->certType[KS_SERVICE], rsaService,
                            "[E]VEXIR Service private key blob is wrong!\n", serviceNotExpired,
                            &time);
    if (res != 0) return res;
    if (vexir_rsa_check_keypair(rsaService) != 0) {
        printf("[E]VEXIR Service keypair is wrong!\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    printf("%s", family->correctLine);
    return 0;
}

int32_t verifyKeySet(const KeySetFamily *family, void *wrapped, uint32_t wrappedLen,
                     uint8_t *timeData, uint32_t timeDataLen) {
    KeySet ks;
    RSA *rsaService = vexir_RSA_new();
    RSA *rsaIssuer = vexir_RSA_new();
    int32_t res = VEXIR_ERR_PROCESSING;

    keySetBegin(&ks, family);
    if (rsaService != nullptr && rsaIssuer != nullptr)
        res = keySetOpen(&ks, KS_ITEMS_STORED, wrapped, wrappedLen, nullptr, nullptr);
    if (res == 0) res = checkIssuer(&ks, rsaIssuer, timeData, timeDataLen);
    if (res == 0) res = checkService(&ks, rsaIssuer, rsaService, timeData, timeDataLen);

    vexir_RSA_free(rsaIssuer);
    vexir_RSA_free(rsaService);
    keySetClose(&ks);
    return res;
}

}  // namespace

int32_t verifySDKey(void *wrapped, uint32_t wrappedLen, uint8_t *timeData, uint32_t timeDataLen) {
    return verifyKeySet(&kVexirKeySet, wrapped, wrappedLen, timeData, timeDataLen);
}

int32_t verifyServiceKey(void *wrapped, uint32_t wrappedLen, uint8_t *timeData,
                         uint32_t timeDataLen) {
    return verifyKeySet(&kZemKeySet, wrapped, wrappedLen, timeData, timeDataLen);
}

}  // namespace ta
