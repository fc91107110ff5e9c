// Checks on parsed certificates: the hash of the signature algorithm, the
// RSA signature under an issuer key, expiry against the caller's clock, the
// subject's UID, and the compiled-in certificate-authority key.
#pragma once

#include <stdint.h>

#include "crypto/rsa/rsa.h"
#include "x509/x509v3.h"

namespace ta {

// Size of the broken-down time record (nine int32 fields: tm_sec, tm_min,
// tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst) and the
// part of it the expiry check reads (the first six).
enum {
    CERT_LOCAL_TIME_LEN = 36,
    CERT_LOCAL_TIME_MIN_LEN = 24,
};

// 6 (SHA-256), 7 (SHA-512) or 5 (SHA-1) for the TBS signature algorithm
// sha256/sha512/sha1WithRSAEncryption; -1 for anything else.
int getCertSignHash(const x509_certificate *cert);

// 0 when the certificate's signature over its TBSCertificate verifies with
// `ca`; -2 for an unsupported algorithm or a signature whose length is not
// the modulus length; -3 when digesting fails; else the RSA engine's code.
int32_t verify_cert_signature_rsa(const x509_certificate *cert, RSA *ca);

// Parses `buf` and verifies its signature with `ca`: 0, -3 (does not
// parse) or -7 (signature does not verify).
int32_t checkRSACertificate(const uint8_t *buf, uint32_t len, RSA *ca);

// 0 while notAfter is strictly later than the local time in `localTime`
// (tm_year counts from 1900, tm_mon is compared as it stands, 1..12);
// -3 when expired or `cert` is null; -2 for a time record shorter than
// CERT_LOCAL_TIME_MIN_LEN bytes, which is not read.
int32_t asn1_check_cert_expiration_time(const x509_certificate *cert, const uint8_t *localTime,
                                        uint32_t localTimeLen);

// Copies the subject's first UID attribute into `uid` with a terminating
// zero: 0, or -2 when there is none or `uidLen` leaves no room for the zero.
int32_t getCertUid(const x509_certificate *cert, uint8_t *uid, uint32_t uidLen);

// The compiled-in CA public key (RSA-2048, e = 65537), built on first use
// and kept until the TA is unloaded; callers must not free it. Null when it
// cannot be built.
RSA *getCAPublicKey(void);

}  // namespace ta
