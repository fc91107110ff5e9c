// The provisioning and attestation operations behind the key and
// certificate commands: the operations module's one interface, as the
// dispatcher uses it. Each operation lives in the source named after it
// (GenSdKey, StoreOtaCerts, SignData, VerifyKeys, CertRetrieval).
// Answer buffers are the dispatcher's 8192 bytes; lengths by pointer
// carry the capacity in and the length out.
#pragma once

#include <stdint.h>

#include <vexir/abi.h>

#include "CryptoPlatform/KeyInfo.h"

namespace ta {

// The shape shared by the three operations that take a KeyInfo record:
// KeyInfo, answer, answer length, wrapped key set and its length, TID and
// its length, attribute container and its length.
typedef int32_t (*genSKCallback_t)(KeyInfo_t *keyInfo, void *out, uint32_t *outLen,
                                   void *wrapped, uint32_t wrappedLen, uint8_t *TID,
                                   uint32_t TIDLen, uint8_t *attr, uint32_t attrLen);

// CMD_GEN_SD_KEY: a freshly generated SD key pair; answers the public key (32-bit length
// and SubjectPublicKeyInfo DER) followed by the wrapped private key set.
int32_t getOTA_SD_PK(KeyInfo_t *keyInfo, void *wrappedOut, uint32_t *wrappedOutLen,
                     void *wrappedDevice, uint32_t wrappedDeviceLen, uint8_t *TID,
                     uint32_t TIDLen, uint8_t *attr, uint32_t attrLen);

// CMD_STORE_OTA_CERTS: checks the delivered chain and the key pair, answers
// the complete key set re-wrapped for the TID.
int32_t storeOTACerts(KeyInfo_t *keyInfo, void *wrappedOut, uint32_t *wrappedOutLen,
                      void *wrappedIn, uint32_t wrappedInLen, uint8_t *TID, uint32_t TIDLen,
                      uint8_t *attr, uint32_t attrLen);

// CMD_SIGN_DATA: RSASSA-PKCS1-v1_5 over the attribute's TLV_SIGN_DATA_BLOB
// with the key keyInfo->crt names (CERT_VX: SHA-256, CERT_SD: SHA-1).
int32_t signDataWithKey(KeyInfo_t *keyInfo, void *signData, uint32_t *signDataLen,
                        void *wrappedIn, uint32_t wrappedInLen, uint8_t *TID, uint32_t TIDLen,
                        uint8_t *attr, uint32_t attrLen);

// The shape of the two key-set verifications: wrapped key set and its
// length, time stamp and its length.
typedef int32_t (*verifyKeyOp_t)(void *wrapped, uint32_t wrappedLen, uint8_t *timeData,
                                 uint32_t timeDataLen);

// CMD_VERIFY_VX_CERT and CMD_VERIFY_SERVICE_KEY: expiry, signature and
// key-pair checks of a VEXIR, respectively ZEM, key set at `timeData`.
int32_t verifySDKey(void *wrapped, uint32_t wrappedLen, uint8_t *timeData, uint32_t timeDataLen);
int32_t verifyServiceKey(void *wrapped, uint32_t wrappedLen, uint8_t *timeData,
                         uint32_t timeDataLen);

// The certificate getters: CERT_SM0, CERT_SM1, CERT_SD from a VEXIR key
// set; CERT_DRK, CERT_VX from a ZEM key set. `out` must hold 8192 bytes.
int32_t getVEXIRCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                     uint32_t wrappedLen);
int32_t getZEMCert(certType_t certType, uint8_t *out, uint32_t *outLen, void *wrapped,
                   uint32_t wrappedLen);

}  // namespace ta
