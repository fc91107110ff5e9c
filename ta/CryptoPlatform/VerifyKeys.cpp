// CMD_VERIFY_VX_CERT and CMD_VERIFY_SERVICE_KEY: is a stored key set still
// good at the caller's time? The issuing certificate (SM1, DRK) must not
// have expired; the service certificate (SD, VX) must be signed by it and
// not have expired; the stored private key must belong to the service
// certificate.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/WorkArea.h"
#include "common/DebugPrint.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "platform/SecureObject.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"
#include "x509/x509v3.h"

namespace ta {

namespace {

// Static for the stack's sake, like the work area; cleared after use.
x509_certificate certRecord;

// The parts of an unwrapped key set the check needs, pointing into the
// unwrap buffer: the issuing certificate, the service certificate and the
// service private key.
struct KeySetParts {
    uint8_t *issuerCert;
    uint32_t issuerCertLen;
    uint8_t *serviceCert;
    uint32_t serviceCertLen;
    uint8_t *privKey;
    uint32_t privKeyLen;
};

int32_t vexirParts(uint8_t *blob, uint32_t blobLen, KeySetParts *parts) {
    // SM0 must be there, although nothing here looks at it.
    uint8_t *certSM0 = nullptr;
    uint32_t certSM0Len = 0;
    return getVEXIRKeys(&certSM0, &certSM0Len, &parts->issuerCert, &parts->issuerCertLen,
                        &parts->serviceCert, &parts->serviceCertLen, &parts->privKey,
                        &parts->privKeyLen, blob, blobLen);
}

int32_t zemParts(uint8_t *blob, uint32_t blobLen, KeySetParts *parts) {
    return getZEMKeys(&parts->issuerCert, &parts->issuerCertLen, &parts->serviceCert,
                      &parts->serviceCertLen, &parts->privKey, &parts->privKeyLen, blob, blobLen);
}

// What tells the two key-set families apart: how the set is unwrapped and
// taken apart, the progress lines, and whether a failure on the issuing
// certificate answers the checker's own status or -3.
struct KeySetFamily {
    int32_t (*load)(uint8_t *wrapped, uint32_t wrappedLen, KeyInfo_t *keyInfo, uint8_t *blob,
                    uint32_t *blobLen);
    int32_t (*split)(uint8_t *blob, uint32_t blobLen, KeySetParts *parts);
    const char *issuerInvalidLog;
    const char *issuerLog;
    const char *serviceLog;
    const char *correctLog;
    bool issuerOwnStatus;
};

const KeySetFamily kVexirFamily = {
    loadVEXIRKeyBlob,
    vexirParts,
    "[E]VEXIR Device root certificate is invalid\n",
    "[E]VEXIR SM certificate validation...\n",
    "[E]VEXIR SD certificate validation...\n",
    "[D]VEXIR SD key is correct!\n",
    false,
};

const KeySetFamily kZemFamily = {
    loadZEMKeyBlob,
    zemParts,
    "[E]VEXIR DRK certificate is invalid\n",
    "[D]VEXIR DRK certificate validation...\n",
    "[D]VEXIR ServiceKey certificate validation...\n",
    "[D]VEXIR ServiceKey is correct!\n",
    true,
};

int32_t verifyKeySet(const KeySetFamily *family, void *wrapped, uint32_t wrappedLen,
                     uint8_t *timeData, uint32_t timeDataLen) {
    uint8_t *const blob = workArea.unwrap;
    uint32_t blobLen = kWorkUnwrapLen;
    KeySetParts parts = {nullptr, 0, nullptr, 0, nullptr, 0};
    x509_certificate *const cert = &certRecord;
    RSA *rsaService = nullptr;
    RSA *rsaIssuer = nullptr;
    int32_t res = VEXIR_ERR_PROCESSING;

    memset(cert, 0, sizeof(*cert));
    rsaService = vexir_RSA_new();
    rsaIssuer = vexir_RSA_new();
    if (rsaService == nullptr || rsaIssuer == nullptr) goto out;

    res = family->load(static_cast<uint8_t *>(wrapped), wrappedLen, nullptr, blob, &blobLen);
    if (res != 0) goto out;
    res = family->split(blob, blobLen, &parts);
    if (res != 0) goto out;

    // The issuing certificate: parsed, not expired, its key read.
    res = x509_certificate_parse(parts.issuerCert, parts.issuerCertLen, cert);
    if (res != X509_PARSE_OK) {
        printf("%s", family->issuerInvalidLog);
        if (!family->issuerOwnStatus) res = VEXIR_ERR_PROCESSING;
        goto out;
    }
    printf("%s", family->issuerLog);
    res = asn1_check_cert_expiration_time(cert, timeData, timeDataLen);
    if (res != 0) {
        printf("[E]VEXIR check_cert_expiration_time() failed\n");
        if (!family->issuerOwnStatus) res = VEXIR_ERR_PROCESSING;
        goto out;
    }
    if (rsa_public_key_parse(cert->public_key, cert->public_key_len, rsaIssuer) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        res = VEXIR_ERR_PROCESSING;
        goto out;
    }

    // The service certificate: signed by the issuer, not expired, and the
    // stored private key its own.
    res = checkRSACertificate(parts.serviceCert, parts.serviceCertLen, rsaIssuer);
    if (res != 0) {
        printf("[E]VEXIR Verification of Auth RSA certificate failed! Error code: %d\n", res);
        goto out;
    }
    if (rsa_private_key_parse(parts.privKey, parts.privKeyLen, rsaService) != RSA_PARSE_OK) {
        printf("[E]VEXIR Service private key blob is wrong!\n");
        res = VEXIR_ERR_KEY_MISMATCH;
        goto out;
    }
    if (x509_certificate_parse(parts.serviceCert, parts.serviceCertLen, cert) !=
        X509_PARSE_OK) {
        printf("[E]VEXIR Service certificate is invalid\n");
        res = VEXIR_ERR_PROCESSING;
        goto out;
    }
    printf("%s", family->serviceLog);
    if (asn1_check_cert_expiration_time(cert, timeData, timeDataLen) != 0) {
        printf("[E]VEXIR check_cert_expiration_time() failed\n");
        res = VEXIR_ERR_PROCESSING;
        goto out;
    }
    res = VEXIR_ERR_KEY_MISMATCH;
    if (rsa_public_key_parse(cert->public_key, cert->public_key_len, rsaService) !=
        RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        goto out;
    }
    if (vexir_rsa_check_keypair(rsaService) != 0) {
        printf("[E]VEXIR Service keypair is wrong!\n");
        goto out;
    }
    printf("%s", family->correctLog);
    res = 0;

out:
    vexir_RSA_free(rsaIssuer);
    vexir_RSA_free(rsaService);
    memset(cert, 0, sizeof(*cert));
    wipeWorkArea();
    return res;
}

}  // namespace

int32_t verifySDKey(void *wrapped, uint32_t wrappedLen, uint8_t *timeData, uint32_t timeDataLen) {
    return verifyKeySet(&kVexirFamily, wrapped, wrappedLen, timeData, timeDataLen);
}

int32_t verifyServiceKey(void *wrapped, uint32_t wrappedLen, uint8_t *timeData,
                         uint32_t timeDataLen) {
    return verifyKeySet(&kZemFamily, wrapped, wrappedLen, timeData, timeDataLen);
}

}  // namespace ta
