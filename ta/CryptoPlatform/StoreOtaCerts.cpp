// CMD_STORE_OTA_CERTS: the second half of provisioning. The certificates
// delivered over the air are accepted only if they chain to the compiled-in
// root (root -> SM0 -> SM1 -> SD) and the SD certificate certifies the
// private key of the wrapped key set; the complete set is then re-wrapped.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/RootCert.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "crypto/mem_clr.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "platform/SecureObject.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"
#include "x509/x509v3.h"

namespace ta {

namespace {

enum {
    kUnwrapBufferLen = 8192,
    kOutputBlobLen = 6712,
};

// The working buffers live in static storage, not on the stack: together
// they take over 20 KiB, more than the TA's whole declared stack (16 KiB,
// of which the entry point's answer buffer already takes half). The TA
// runs one command at a time, so one set serves every call. Aligned
// because the TLV layout follows the address the container lies at.
// Both buffers come to hold the SD private key in the clear; they are
// wiped before every return once used, and so are zero at every start.
alignas(8) uint8_t unwrapBuffer[kUnwrapBufferLen];
alignas(8) uint8_t outputBuffer[kOutputBlobLen];

// Parsed records point into the request and the root certificate only.
struct ChainRecords {
    x509_certificate root;
    x509_certificate sm0;
    x509_certificate sm1;
    x509_certificate sd;
};
ChainRecords chainRecords;

// What one call holds, released by storeOTACerts on every exit.
struct StoreRecords {
    RSA *rsaRUR;
    RSA *rsaSM0;
    RSA *rsaSM1;
    RSA *rsaSD;
};

// Parses `der` into `cert` and reads its public key into a fresh record.
// The log lines are the caller's, picked by which step failed.
enum CertStep { CERT_STEP_OK, CERT_STEP_PARSE, CERT_STEP_ALLOC, CERT_STEP_KEY };

CertStep parseCertWithKey(const uint8_t *der, uint32_t derLen, x509_certificate *cert,
                          RSA **rsa) {
    if (x509_certificate_parse(der, derLen, cert) != X509_PARSE_OK) return CERT_STEP_PARSE;
    *rsa = vexir_RSA_new();
    if (*rsa == nullptr) return CERT_STEP_ALLOC;
    if (rsa_public_key_parse(cert->public_key, cert->public_key_len, *rsa) != RSA_PARSE_OK)
        return CERT_STEP_KEY;
    return CERT_STEP_OK;
}

int32_t storeChecked(KeyInfo_t *keyInfo, void *wrappedOut, uint32_t *wrappedOutLen,
                     void *wrappedIn, uint32_t wrappedInLen, uint8_t *TID, uint32_t TIDLen,
                     uint8_t *attr, uint32_t attrLen, StoreRecords *rec, uint8_t *blob,
                     uint8_t *output) {
    uint8_t *certSM0 = nullptr;
    uint32_t certSM0Len = 0;
    uint8_t *certSM1 = nullptr;
    uint32_t certSM1Len = 0;
    uint8_t *certSD = nullptr;
    uint32_t certSDLen = 0;
    uint8_t *privSD = nullptr;
    uint32_t privSDLen = 0;
    uint32_t blobLen = kUnwrapBufferLen;
    int32_t res = 0;

    if (_validateKeyInfo(keyInfo) != 0) {
        printf("[E]VEXIR Key Info is invalid!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (tlvGet(attr, attrLen, TLV_CERT_SM0, &certSM0Len, &certSM0) != 0) {
        printf("[E]VEXIR attr buffer doesn't have TLV_CERT_SM0\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (tlvGet(attr, attrLen, TLV_CERT_SM1, &certSM1Len, &certSM1) != 0) {
        printf("[E]VEXIR attr buffer doesn't have TLV_CERT_SM1\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (tlvGet(attr, attrLen, TLV_CERT_SD, &certSDLen, &certSD) != 0) {
        printf("[E]VEXIR attr buffer doesn't have TLV_CERT_SD\n");
        return VEXIR_ERR_BAD_INPUT;
    }

    memset(&chainRecords, 0, sizeof(chainRecords));
    x509_certificate &rootCert = chainRecords.root;
    x509_certificate &sm0Cert = chainRecords.sm0;
    x509_certificate &sm1Cert = chainRecords.sm1;
    x509_certificate &sdCert = chainRecords.sd;

    switch (parseCertWithKey(cert_RUR, cert_RUR_len, &rootCert, &rec->rsaRUR)) {
        case CERT_STEP_OK:
            break;
        case CERT_STEP_PARSE:
            printf("[E]VEXIR RUR certificate is invalid\n");
            return VEXIR_ERR_PROCESSING;
        case CERT_STEP_ALLOC:
            printf("[E]VEXIR Couldn't allocate RSA struct for RUR\n");
            return VEXIR_ERR_PROCESSING;
        case CERT_STEP_KEY:
            printf("[E]VEXIR rsa_public_key_parse() on RUR failed\n");
            return VEXIR_ERR_PROCESSING;
    }

    switch (parseCertWithKey(certSM0, certSM0Len, &sm0Cert, &rec->rsaSM0)) {
        case CERT_STEP_OK:
            break;
        case CERT_STEP_PARSE:
            printf("[E]VEXIR SM0 certificate is invalid\n");
            return VEXIR_ERR_PROCESSING;
        case CERT_STEP_ALLOC:
            printf("[E]VEXIR Couldn't allocate RSA struct for SM0\n");
            return VEXIR_ERR_PROCESSING;
        case CERT_STEP_KEY:
            printf("[E]VEXIR rsa_public_key_parse() on SM0 failed\n");
            return VEXIR_ERR_PROCESSING;
    }
    res = verify_cert_signature_rsa(&sm0Cert, rec->rsaRUR);
    if (res != 0) {
        printf("[E]VEXIR Verification of SM0 RSA certificate failed! Error code: %d\n", res);
        return VEXIR_ERR_PROCESSING;
    }

    switch (parseCertWithKey(certSM1, certSM1Len, &sm1Cert, &rec->rsaSM1)) {
        case CERT_STEP_OK:
            break;
        case CERT_STEP_PARSE:
            printf("[E]VEXIR SM1 certificate is invalid\n");
            return VEXIR_ERR_PROCESSING;
        case CERT_STEP_ALLOC:
            printf("[E]VEXIR Couldn't allocate RSA struct for SM1\n");
            return VEXIR_ERR_PROCESSING;
        case CERT_STEP_KEY:
            printf("[E]VEXIR rsa_public_key_parse() on SM1 failed\n");
            return VEXIR_ERR_PROCESSING;
    }
    res = verify_cert_signature_rsa(&sm1Cert, rec->rsaSM0);
    if (res != 0) {
        printf("[E]VEXIR Verification of SM1 RSA certificate failed! Error code: %d\n", res);
        return VEXIR_ERR_PROCESSING;
    }

    if (x509_certificate_parse(certSD, certSDLen, &sdCert) != X509_PARSE_OK) {
        printf("[E]VEXIR cert_SD certificate is invalid\n");
        return VEXIR_ERR_PROCESSING;
    }
    res = verify_cert_signature_rsa(&sdCert, rec->rsaSM1);
    if (res != 0) {
        printf("[E]VEXIR Verification of Auth RSA certificate failed! Error code: %d\n", res);
        return VEXIR_ERR_PROCESSING;
    }

    // Only a chain that verified gets the private key unwrapped.
    res = loadVEXIRKeyBlob(static_cast<uint8_t *>(wrappedIn), wrappedInLen, keyInfo, blob,
                           &blobLen);
    if (res != 0) return res;
    res = getVEXIRKeys(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &privSD, &privSDLen,
                       blob, blobLen);
    if (res != 0) return res;

    rec->rsaSD = vexir_RSA_new();
    if (rec->rsaSD == nullptr) {
        printf("[E]VEXIR Couldn't allocate RSA struct\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (rsa_private_key_parse(privSD, privSDLen, rec->rsaSD) != RSA_PARSE_OK) {
        printf("[E]VEXIR Service private key blob is wrong!\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    if (rsa_public_key_parse(sdCert.public_key, sdCert.public_key_len, rec->rsaSD) !=
        RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    if (vexir_rsa_check_keypair(rec->rsaSD) != 0) {
        printf("[E]VEXIR Service keypair is wrong!\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }

    if (tlvInit(output, kOutputBlobLen) != 0) {
        printf("[E]VEXIR tlvInit(output, outputLen)\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (tlvAdd(output, kOutputBlobLen, TLV_CERT_SM0, certSM0, certSM0Len) != 0 ||
        tlvAdd(output, kOutputBlobLen, TLV_CERT_SM1, certSM1, certSM1Len) != 0 ||
        tlvAdd(output, kOutputBlobLen, TLV_CERT_SD, certSD, certSDLen) != 0 ||
        tlvAdd(output, kOutputBlobLen, TLV_PRIV_SD, privSD, privSDLen) != 0) {
        printf("[E]VEXIR tlvAdd TLV_CERT_SM0 | TLV_CERT_SM1 | TLV_CERT_SD | TLV_PRIV_SD error\n");
        return VEXIR_ERR_PROCESSING;
    }
    const int outputLen = tlvSize(output, kOutputBlobLen);
    if (outputLen < 0) return VEXIR_ERR_PROCESSING;

    return saveKeyBlob(output, static_cast<uint32_t>(outputLen), keyInfo,
                       static_cast<uint8_t *>(wrappedOut), wrappedOutLen, TID, TIDLen);
}

}  // namespace

int32_t storeOTACerts(KeyInfo_t *keyInfo, void *wrappedOut, uint32_t *wrappedOutLen,
                      void *wrappedIn, uint32_t wrappedInLen, uint8_t *TID, uint32_t TIDLen,
                      uint8_t *attr, uint32_t attrLen) {
    if (keyInfo == nullptr || wrappedOut == nullptr || wrappedOutLen == nullptr ||
        wrappedIn == nullptr || wrappedInLen == 0 || attr == nullptr || attrLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_PROCESSING;
    }

    StoreRecords rec = {nullptr, nullptr, nullptr, nullptr};

    const int32_t status = storeChecked(keyInfo, wrappedOut, wrappedOutLen, wrappedIn,
                                        wrappedInLen, TID, TIDLen, attr, attrLen, &rec,
                                        unwrapBuffer, outputBuffer);

    vexir_RSA_free(rec.rsaSD);
    vexir_RSA_free(rec.rsaSM1);
    vexir_RSA_free(rec.rsaSM0);
    vexir_RSA_free(rec.rsaRUR);
    memset(&chainRecords, 0, sizeof(chainRecords));
    mem_clr(outputBuffer, sizeof(outputBuffer));
    mem_clr(unwrapBuffer, sizeof(unwrapBuffer));
    return status;
}

}  // namespace ta
