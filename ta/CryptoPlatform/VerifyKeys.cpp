// CMD_VERIFY_VX_CERT and CMD_VERIFY_SERVICE_KEY: is a stored key set still
// good at the caller's time? The issuing certificate (SM1, DRK) must not
// have expired; the service certificate (SD, VX) must be signed by it and
// not have expired; the stored private key must belong to the service
// certificate.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "common/DebugPrint.h"
#include "crypto/mem_clr.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "platform/SecureObject.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"
#include "x509/x509v3.h"

namespace ta {

namespace {

enum { kUnwrapBufferLen = 8192 };

// Static, not on the stack: with the entry point's 8 KiB answer buffer an
// 8 KiB unwrap buffer and a certificate record would overrun the TA's
// declared 16 KiB stack. One command runs at a time, so both checks share
// them. Aligned because the TLV layout follows the address. The buffer
// comes to hold a private key in the clear; it is wiped before every
// return once used, and so is zero at every start.
alignas(8) uint8_t unwrapBuffer[kUnwrapBufferLen];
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

// Steps shared by both checks once the key set is taken apart, from the
// service certificate's signature on. `rsaIssuer` holds the issuing
// certificate's public key, `rsaService` is empty; `serviceLog` is the
// family's progress line.
int32_t checkServiceKey(const KeySetParts *parts, uint8_t *timeData, uint32_t timeDataLen,
                        RSA *rsaIssuer, RSA *rsaService, x509_certificate *cert,
                        const char *serviceLog) {
    int32_t res = checkRSACertificate(parts->serviceCert, parts->serviceCertLen, rsaIssuer);
    if (res != 0) {
        printf("[E]VEXIR Verification of Auth RSA certificate failed! Error code: %d\n", res);
        return res;
    }
    if (rsa_private_key_parse(parts->privKey, parts->privKeyLen, rsaService) != RSA_PARSE_OK) {
        printf("[E]VEXIR Service private key blob is wrong!\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    if (x509_certificate_parse(parts->serviceCert, parts->serviceCertLen, cert) !=
        X509_PARSE_OK) {
        printf("[E]VEXIR Service certificate is invalid\n");
        return VEXIR_ERR_PROCESSING;
    }
    printf("%s", serviceLog);
    if (asn1_check_cert_expiration_time(cert, timeData, timeDataLen) != 0) {
        printf("[E]VEXIR check_cert_expiration_time() failed\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (rsa_public_key_parse(cert->public_key, cert->public_key_len, rsaService) !=
        RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    if (vexir_rsa_check_keypair(rsaService) != 0) {
        printf("[E]VEXIR Service keypair is wrong!\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    return 0;
}

int32_t verifySD(void *wrapped, uint32_t wrappedLen, uint8_t *timeData, uint32_t timeDataLen,
                 RSA *rsa_sd, RSA *rsa_sm1, uint8_t *blob) {
    uint32_t blobLen = kUnwrapBufferLen;
    uint8_t *certSM0 = nullptr;
    uint32_t certSM0Len = 0;
    KeySetParts parts = {nullptr, 0, nullptr, 0, nullptr, 0};
    x509_certificate &cert = certRecord;
    memset(&cert, 0, sizeof(cert));

    int32_t res =
        loadVEXIRKeyBlob(static_cast<uint8_t *>(wrapped), wrappedLen, nullptr, blob, &blobLen);
    if (res != 0) return res;
    // SM0 must be there, although nothing here looks at it.
    res = getVEXIRKeys(&certSM0, &certSM0Len, &parts.issuerCert, &parts.issuerCertLen,
                       &parts.serviceCert, &parts.serviceCertLen, &parts.privKey,
                       &parts.privKeyLen, blob, blobLen);
    if (res != 0) return res;

    if (x509_certificate_parse(parts.issuerCert, parts.issuerCertLen, &cert) != X509_PARSE_OK) {
        printf("[E]VEXIR Device root certificate is invalid\n");
        return VEXIR_ERR_PROCESSING;
    }
    printf("[E]VEXIR SM certificate validation...\n");
    if (asn1_check_cert_expiration_time(&cert, timeData, timeDataLen) != 0) {
        printf("[E]VEXIR check_cert_expiration_time() failed\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (rsa_public_key_parse(cert.public_key, cert.public_key_len, rsa_sm1) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        return VEXIR_ERR_PROCESSING;
    }
    res = checkServiceKey(&parts, timeData, timeDataLen, rsa_sm1, rsa_sd, &cert,
                          "[E]VEXIR SD certificate validation...\n");
    if (res != 0) return res;
    printf("[D]VEXIR SD key is correct!\n");
    return 0;
}

int32_t verifyZEM(void *wrapped, uint32_t wrappedLen, uint8_t *timeData, uint32_t timeDataLen,
                  RSA *rsa_sk, RSA *rsa_drk, uint8_t *blob) {
    uint32_t blobLen = kUnwrapBufferLen;
    KeySetParts parts = {nullptr, 0, nullptr, 0, nullptr, 0};
    x509_certificate &cert = certRecord;
    memset(&cert, 0, sizeof(cert));

    int32_t res =
        loadZEMKeyBlob(static_cast<uint8_t *>(wrapped), wrappedLen, nullptr, blob, &blobLen);
    if (res != 0) return res;
    res = getZEMKeys(&parts.issuerCert, &parts.issuerCertLen, &parts.serviceCert,
                     &parts.serviceCertLen, &parts.privKey, &parts.privKeyLen, blob, blobLen);
    if (res != 0) return res;

    res = x509_certificate_parse(parts.issuerCert, parts.issuerCertLen, &cert);
    if (res != X509_PARSE_OK) {
        printf("[E]VEXIR DRK certificate is invalid\n");
        return res;
    }
    printf("[D]VEXIR DRK certificate validation...\n");
    res = asn1_check_cert_expiration_time(&cert, timeData, timeDataLen);
    if (res != 0) {
        printf("[E]VEXIR check_cert_expiration_time() failed\n");
        return res;
    }
    if (rsa_public_key_parse(cert.public_key, cert.public_key_len, rsa_drk) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        return VEXIR_ERR_PROCESSING;
    }
    res = checkServiceKey(&parts, timeData, timeDataLen, rsa_drk, rsa_sk, &cert,
                          "[D]VEXIR ServiceKey certificate validation...\n");
    if (res != 0) return res;
    printf("[D]VEXIR ServiceKey is correct!\n");
    return 0;
}

}  // namespace

int32_t verifySDKey(void *wrapped, uint32_t wrappedLen, uint8_t *timeData, uint32_t timeDataLen) {
    RSA *rsa_sd = vexir_RSA_new();
    RSA *rsa_sm1 = vexir_RSA_new();
    if (rsa_sd == nullptr || rsa_sm1 == nullptr) {
        vexir_RSA_free(rsa_sm1);
        vexir_RSA_free(rsa_sd);
        return VEXIR_ERR_PROCESSING;
    }
    const int32_t status = verifySD(wrapped, wrappedLen, timeData, timeDataLen, rsa_sd, rsa_sm1,
                                    unwrapBuffer);
    vexir_RSA_free(rsa_sm1);
    vexir_RSA_free(rsa_sd);
    memset(&certRecord, 0, sizeof(certRecord));
    mem_clr(unwrapBuffer, sizeof(unwrapBuffer));
    return status;
}

int32_t verifyServiceKey(void *wrapped, uint32_t wrappedLen, uint8_t *timeData,
                         uint32_t timeDataLen) {
    RSA *rsa_sk = vexir_RSA_new();
    RSA *rsa_drk = vexir_RSA_new();
    if (rsa_sk == nullptr || rsa_drk == nullptr) {
        vexir_RSA_free(rsa_drk);
        vexir_RSA_free(rsa_sk);
        return VEXIR_ERR_PROCESSING;
    }
    const int32_t status = verifyZEM(wrapped, wrappedLen, timeData, timeDataLen, rsa_sk, rsa_drk,
                                     unwrapBuffer);
    vexir_RSA_free(rsa_drk);
    vexir_RSA_free(rsa_sk);
    memset(&certRecord, 0, sizeof(certRecord));
    mem_clr(unwrapBuffer, sizeof(unwrapBuffer));
    return status;
}

}  // namespace ta
