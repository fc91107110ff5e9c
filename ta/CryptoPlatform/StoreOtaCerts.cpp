// CMD_STORE_OTA_CERTS: the second half of provisioning. The certificates
// delivered over the air are accepted only if they chain to the compiled-in
// root (root -> SM0 -> SM1 -> SD) and the SD certificate certifies the
// private key of the wrapped key set; the complete set is then re-wrapped.
#include <string.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "CryptoPlatform/RootCert.h"
#include "CryptoPlatform/WorkArea.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "platform/SecureObject.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"
#include "x509/x509v3.h"

namespace ta {

namespace {

// Parsed records point into the request and the root certificate only.
struct ChainRecords {
    x509_certificate root;
    x509_certificate sm0;
    x509_certificate sm1;
    x509_certificate sd;
};
// One static set of records serves every call, so storeOTACerts zeroes it before use and again at
// the end, when the request its pointers lead into is no longer theirs to reference.
ChainRecords chainRecords;

// One link of the chain: parses `der` into `cert`, reads its public key
// into a fresh record `*rsa` (the caller's to release, on failure too) and,
// below the root, checks the signature of `issuer` on it. `name` goes into
// the log lines.
int32_t checkLink(const char *name, const uint8_t *der, uint32_t derLen, x509_certificate *cert,
                  RSA **rsa, RSA *issuer) {
    int32_t res = 0;
    if (x509_certificate_parse(der, derLen, cert) != X509_PARSE_OK) {
        printf("[E]VEXIR %s certificate is invalid\n", name);
        return VEXIR_ERR_PROCESSING;
    }
    *rsa = vexir_RSA_new();
    // *rsa is assigned only after the certificate has parsed. On an earlier failure the caller's
    // pointer keeps its initial nullptr, which the cleanup passes to vexir_RSA_free as it is.
    if (*rsa == nullptr) {
        printf("[E]VEXIR Couldn't allocate RSA struct for %s\n", name);
        return VEXIR_ERR_PROCESSING;
    }
    if (rsa_public_key_parse(cert->public_key, cert->public_key_len, *rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() on %s failed\n", name);
        return VEXIR_ERR_PROCESSING;
    }
    // Only the root comes without an issuer. It is the compiled-in starting point, so its key is
    // read but no signature on it is checked.
    if (issuer == nullptr) return 0;
    res = verify_cert_signature_rsa(cert, issuer);
    if (res != 0) {
        // The verifier's own code goes to the log only; callers see VEXIR_ERR_PROCESSING for any
        // failed link.
        printf("[E]VEXIR Verification of %s RSA certificate failed! Error code: %d\n", name, res);
        return VEXIR_ERR_PROCESSING;
    }
    return 0;
}

}  // namespace

// Works from public to secret: find the three certificates, verify the chain, unwrap the private
// key, match it with the SD certificate, then build and wrap the full set. Each link hands its
// public key to the next check: rsaRUR verifies SM0, rsaSM0 verifies SM1 and rsaSM1 verifies SD.
int32_t storeOTACerts(KeyInfo_t *keyInfo, void *wrappedOut, uint32_t *wrappedOutLen,
                      void *wrappedIn, uint32_t wrappedInLen, uint8_t *TID, uint32_t TIDLen,
                      uint8_t *attr, uint32_t attrLen) {
    uint8_t *certSM0 = nullptr;
    uint32_t certSM0Len = 0;
    uint8_t *certSM1 = nullptr;
    uint32_t certSM1Len = 0;
    uint8_t *certSD = nullptr;
    uint32_t certSDLen = 0;
    uint8_t *privSD = nullptr;
    uint32_t privSDLen = 0;
    uint8_t *const blob = workArea.unwrap;
    uint32_t blobLen = kWorkUnwrapLen;
    uint8_t *const output = workArea.output;
    int outputLen = 0;
    RSA *rsaRUR = nullptr;
    RSA *rsaSM0 = nullptr;
    RSA *rsaSM1 = nullptr;
    RSA *rsaSD = nullptr;
    int32_t res = VEXIR_ERR_PROCESSING;

    // Up to the memset below, failures return directly: no RSA record exists and the work area has
    // not been filled.
    if (keyInfo == nullptr || wrappedOut == nullptr || wrappedOutLen == nullptr ||
        wrappedIn == nullptr || wrappedInLen == 0 || attr == nullptr || attrLen == 0) {
        printf("[E]VEXIR Bad input data!\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (_validateKeyInfo(keyInfo) != 0) {
        printf("[E]VEXIR Key Info is invalid!\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    // The certificate pointers found here are used twice, for the chain check and again when the
    // new container is filled, so the set stores the same bytes that were verified.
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
    res = checkLink("RUR", cert_RUR, cert_RUR_len, &chainRecords.root, &rsaRUR, nullptr);
    if (res != 0) goto out;
    res = checkLink("SM0", certSM0, certSM0Len, &chainRecords.sm0, &rsaSM0, rsaRUR);
    if (res != 0) goto out;
    res = checkLink("SM1", certSM1, certSM1Len, &chainRecords.sm1, &rsaSM1, rsaSM0);
    if (res != 0) goto out;

    // The SD certificate issues nothing, so it does not go through checkLink. Its public key is
    // read further down, into the record that also takes the private key.
    if (x509_certificate_parse(certSD, certSDLen, &chainRecords.sd) != X509_PARSE_OK) {
        printf("[E]VEXIR cert_SD certificate is invalid\n");
        res = VEXIR_ERR_PROCESSING;
        goto out;
    }
    res = verify_cert_signature_rsa(&chainRecords.sd, rsaSM1);
    if (res != 0) {
        printf("[E]VEXIR Verification of Auth RSA certificate failed! Error code: %d\n", res);
        res = VEXIR_ERR_PROCESSING;
        goto out;
    }

    // Only a chain that verified gets the private key unwrapped.
    res = loadVEXIRKeyBlob(static_cast<uint8_t *>(wrappedIn), wrappedInLen, keyInfo, blob,
                           &blobLen);
    if (res != 0) goto out;
    // The null pairs skip the certificate lookups. This is what lets a set from getOTA_SD_PK,
    // which has only TLV_PRIV_SD, be accepted here.
    res = getVEXIRKeys(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &privSD, &privSDLen,
                       blob, blobLen);
    if (res != 0) goto out;

    rsaSD = vexir_RSA_new();
    if (rsaSD == nullptr) {
        printf("[E]VEXIR Couldn't allocate RSA struct\n");
        res = VEXIR_ERR_PROCESSING;
        goto out;
    }
    // Set once for the three checks that follow: an unreadable private key, an unreadable
    // certificate key and a pair that does not match all answer VEXIR_ERR_KEY_MISMATCH.
    res = VEXIR_ERR_KEY_MISMATCH;
    if (rsa_private_key_parse(privSD, privSDLen, rsaSD) != RSA_PARSE_OK) {
        printf("[E]VEXIR Service private key blob is wrong!\n");
        goto out;
    }
    // Parsed into the same record as the private key, and after it, so that the public half comes
    // from the certificate. The pair check then compares the certificate with the stored key; with
    // the private key's own public half it would say nothing about the certificate.
    if (rsa_public_key_parse(chainRecords.sd.public_key, chainRecords.sd.public_key_len,
                             rsaSD) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        goto out;
    }
    if (vexir_rsa_check_keypair(rsaSD) != 0) {
        printf("[E]VEXIR Service keypair is wrong!\n");
        goto out;
    }

    res = VEXIR_ERR_PROCESSING;
    // The new container needs a buffer of its own, because privSD still points into the unwrapped
    // blob and is copied from there by the last tlvAdd.
    if (tlvInit(output, kWorkOutputLen) != 0) {
        printf("[E]VEXIR tlvInit(output, outputLen)\n");
        goto out;
    }
    // The additions stop at the first failure, and a partly filled container is never wrapped.
    // These are the four members getVEXIRKeys looks for, so the finished set also serves
    // getVEXIRCert.
    if (tlvAdd(output, kWorkOutputLen, TLV_CERT_SM0, certSM0, certSM0Len) != 0 ||
        tlvAdd(output, kWorkOutputLen, TLV_CERT_SM1, certSM1, certSM1Len) != 0 ||
        tlvAdd(output, kWorkOutputLen, TLV_CERT_SD, certSD, certSDLen) != 0 ||
        tlvAdd(output, kWorkOutputLen, TLV_PRIV_SD, privSD, privSDLen) != 0) {
        printf("[E]VEXIR tlvAdd TLV_CERT_SM0 | TLV_CERT_SM1 | TLV_CERT_SD | TLV_PRIV_SD error\n");
        goto out;
    }
    // Gives the number of bytes in use, so the unused rest of the work buffer is not wrapped. On a
    // negative result res is still VEXIR_ERR_PROCESSING from above.
    outputLen = tlvSize(output, kWorkOutputLen);
    if (outputLen < 0) goto out;

    // The status of this last step is the answer's status. *wrappedOutLen goes in as the capacity
    // and comes out as the wrapped length.
    res = saveKeyBlob(output, static_cast<uint32_t>(outputLen), keyInfo,
                      static_cast<uint8_t *>(wrappedOut), wrappedOutLen, TID, TIDLen);

// Common exit for success and failure. Records not reached yet are still nullptr, for example
// rsaSD when the chain fails. The wipe matters on success too, since the private key then lies in
// both work buffers, once as unwrapped and once in the new container.
out:
    vexir_RSA_free(rsaSD);
    vexir_RSA_free(rsaSM1);
    vexir_RSA_free(rsaSM0);
    vexir_RSA_free(rsaRUR);
    memset(&chainRecords, 0, sizeof(chainRecords));
    wipeWorkArea();
    return res;
}

}  // namespace ta
