// Certificate checks. Digests are taken in place over the TBSCertificate;
// nothing is copied.
#include "x509/da_cert_parcer.h"

#include <string.h>

#include <openssl/bn.h>

#include "common/ByteOrder.h"
#include "common/DebugPrint.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "platform/Digest.h"

namespace ta {

namespace {

// The certificate authority's public key, provisioning data of the
// deployment: a 2048-bit modulus, big-endian, and the exponent 65537.
const uint8_t ca_pbk_mod_buf[256] = {
    0xb4, 0x38, 0x81, 0x97, 0xa8, 0x4e, 0x8a, 0x6a, 0x56, 0xb4, 0x00, 0x3a,
    0x1b, 0x8c, 0x19, 0x49, 0x8a, 0x5f, 0x10, 0x46, 0xb6, 0x09, 0xea, 0x00,
    0xc9, 0xe5, 0xd9, 0x0d, 0x25, 0xde, 0xdd, 0xa5, 0x3d, 0x23, 0xf2, 0xe5,
    0x8f, 0x8b, 0x8a, 0x00, 0xe3, 0xa1, 0xee, 0xf4, 0x0a, 0xea, 0xb1, 0x75,
    0xc3, 0x29, 0x34, 0x48, 0x23, 0x28, 0x9a, 0xbc, 0x1d, 0x95, 0x5f, 0x9e,
    0xfa, 0x19, 0x69, 0x56, 0xc1, 0x5a, 0x1d, 0x50, 0x85, 0xe2, 0xa3, 0x99,
    0x9d, 0xec, 0x30, 0x47, 0xb2, 0x9f, 0x99, 0x70, 0x58, 0x59, 0x76, 0x97,
    0xfe, 0xbe, 0xbe, 0x4e, 0x36, 0x1e, 0xca, 0xc5, 0x70, 0x48, 0xc5, 0x00,
    0x95, 0xd7, 0x6d, 0xd5, 0xdd, 0xe5, 0x48, 0x07, 0x3c, 0x01, 0x6b, 0x83,
    0x22, 0x69, 0xbf, 0x7c, 0xb0, 0x0d, 0x0e, 0x89, 0xbf, 0xde, 0xa0, 0x1d,
    0x5e, 0xc0, 0x3d, 0xc1, 0xce, 0x61, 0xa4, 0xaa, 0x35, 0x39, 0x48, 0xa5,
    0xc9, 0x10, 0x1a, 0x45, 0xdb, 0x22, 0x53, 0x69, 0xc3, 0x5c, 0xbf, 0xed,
    0x72, 0x20, 0x68, 0x46, 0xa0, 0x3c, 0x1c, 0x68, 0x79, 0x3f, 0xe0, 0x20,
    0x46, 0x04, 0xd0, 0x9f, 0xd1, 0xd5, 0x0f, 0x45, 0x6b, 0x2a, 0x61, 0xcb,
    0xfd, 0x52, 0xc8, 0x19, 0x7a, 0xb0, 0x3d, 0x62, 0xed, 0x91, 0xd4, 0xf6,
    0x8e, 0x9e, 0xd3, 0x4c, 0x28, 0x0b, 0xe9, 0x77, 0xd2, 0x57, 0x6f, 0xbf,
    0xdc, 0x3e, 0x4e, 0x19, 0x93, 0x5b, 0x34, 0xe7, 0x64, 0x30, 0xc6, 0xa6,
    0x85, 0xc3, 0x4f, 0x36, 0x7d, 0xb6, 0x46, 0xea, 0x8b, 0xef, 0xa1, 0x78,
    0xdb, 0x94, 0x23, 0x9a, 0xe1, 0x4a, 0xcd, 0xaf, 0xd0, 0x11, 0x39, 0xb7,
    0xdb, 0x55, 0xb8, 0xd5, 0x5e, 0xd5, 0x26, 0xc2, 0x39, 0xea, 0xe2, 0xe0,
    0xae, 0x91, 0xb5, 0xc9, 0xad, 0x30, 0xe0, 0x49, 0x4e, 0xae, 0x9c, 0xa8,
    0x5e, 0x37, 0x1e, 0xd5,
};
const uint8_t ca_pbk_exp_buf[3] = {0x01, 0x00, 0x01};

// Cache of getCAPublicKey, null until the first successful load. Callers receive this very
// pointer, so releasing it would leave later calls with a dangling key.
RSA *ca_rsa_ctx = nullptr;

// The whole identifier 1.2.840.113549.1.1.<last_arc>: neither a longer
// one nor one with a wide arc is taken for it.
bool sign_oid_is(const asn1_oid &oid, uint32_t last_arc) {
    // The last arc picks the algorithm within PKCS#1; the length of 7 is passed so that the whole
    // identifier is compared.
    const uint32_t pkcs1[7] = {1, 2, 840, 113549, 1, 1, last_arc};
    return asn1_oid_is(&oid, pkcs1, 7);
}

// Field index of a record of consecutive 32-bit little-endian integers: index 5 reads bytes 20 to
// 23. There is no bounds check here; the caller tests the record length first.
int32_t read_tm_field(const uint8_t *tm, int index) {
    return static_cast<int32_t>(load_le32(tm + 4 * index));
}

// Whether n fits the digest functions' 32-bit length; always on 32-bit
// targets, where the comparison itself would not compile cleanly.
template <class T>
bool fits_u32(T n) {
    // The discarded branch is not instantiated, so with a 32-bit T the comparison, which would
    // always be true, never reaches the compiler's checks.
    if constexpr (sizeof(T) > sizeof(uint32_t)) {
        return n <= UINT32_MAX;
    } else {
        return true;
    }
}

// -1, 0 or 1 as a is smaller than, equal to or greater than b.
int compare_field(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// Maps the signature OID to a digest id: last arc 11 is SHA-256 with RSA, 13 SHA-512 and 5 SHA-1.
// Everything else gives -1, as does a null certificate, and verify_cert_signature_rsa relies on
// that for its own null check.
int getCertSignHash(const x509_certificate *cert) {
    if (cert == nullptr) return -1;
    const asn1_oid &oid = cert->signature.oid;
    if (sign_oid_is(oid, 11)) return HASH_ID_SHA256;
    if (sign_oid_is(oid, 13)) return HASH_ID_SHA512;
    if (sign_oid_is(oid, 5)) return HASH_ID_SHA1;
    return -1;
}

// Picks the digest from the certificate's OID, checks the signature length against the key, hashes
// the TBSCertificate and lets the RSA engine compare. Only 0 means the signature matches; a
// nonzero engine result is passed through unchanged.
int32_t verify_cert_signature_rsa(const x509_certificate *cert, RSA *ca) {
    const int algo = getCertSignHash(cert);
    if (algo < 0) {
        printf("[E]VEXIR verify_cert_signature_rsa: incorrect signature algorithm\n");
        return -2;
    }
    hashCallback_t hash = nullptr;
    int hash_len = 0;
    // Sets function and length together, because the engine is later told hash_len separately from
    // the digest buffer.
    switch (algo) {
        case HASH_ID_SHA256: hash = getSHA256Digest; hash_len = SHA256_DIGEST_LEN; break;
        case HASH_ID_SHA512: hash = getSHA512Digest; hash_len = SHA512_DIGEST_LEN; break;
        case HASH_ID_SHA1: hash = getSHA1Digest; hash_len = SHA1_DIGEST_LEN; break;
        default:
            printf("[E]VEXIR verify_cert_signature_rsa: unknown signature algorithm\n");
            return -3;
    }

    // The engine reads exactly as many signature octets as the modulus is
    // long; anything of another length is not a signature of this key.
    const int k = ca != nullptr ? rsa_modulus_len(ca) : 0;
    // A null ca gives k = 0 and ends here as well. For a 2048-bit key k is 256, so a signature of
    // 255 or 257 bytes is refused before the engine reads it.
    if (k <= 0 || cert->sign_value == nullptr ||
        cert->sign_value_len != static_cast<size_t>(k)) {
        printf("[E]VEXIR verify_cert_signature_rsa: signature length %u does not match the "
               "key (%d)\n",
               static_cast<unsigned>(cert->sign_value_len), k);
        return -2;
    }
    if (cert->tbs_cert_start == nullptr || !fits_u32(cert->tbs_cert_len)) {
        printf("[E]VEXIR Hash digest calculating error\n");
        return -3;
    }

    // Sized for the longest of the three digests, 64 bytes; SHA-256 fills the first 32 and SHA-1
    // the first 20, and hash_len tells the engine how many count.
    uint8_t digest[SHA512_DIGEST_LEN] = {0};
    // The digest functions take non-const data but do not write it.
    if (hash(const_cast<uint8_t *>(cert->tbs_cert_start),
             static_cast<uint32_t>(cert->tbs_cert_len), digest) != 0) {
        printf("[E]VEXIR Hash digest calculating error\n");
        return -3;
    }
    const int ret = vexir_rsa_pkcs1_verify(ca, algo, hash_len, digest,
                                           const_cast<uint8_t *>(cert->sign_value));
    if (ret != 0) printf("[E]VEXIR Error vexir_rsa_pkcs1_verify : %d\n", ret);
    return ret;
}

// Parses the DER and verifies its signature under ca: -3 means it did not parse, -7 that
// verification failed for whatever reason. Expiry is not part of this check;
// asn1_check_cert_expiration_time covers it separately.
int32_t checkRSACertificate(const uint8_t *buf, uint32_t len, RSA *ca) {
    x509_certificate cert;
    // Cleared first so that fields the parser does not fill read as null or zero rather than as
    // stack contents.
    memset(&cert, 0, sizeof(cert));
    const int ret = x509_certificate_parse(buf, len, &cert);
    if (ret != X509_PARSE_OK) {
        printf("[E]VEXIR Cannot parse certificate. Error code: %d\n", ret);
        return -3;
    }
    if (verify_cert_signature_rsa(&cert, ca) != 0) {
        printf("[E]VEXIR Certificate signature verification error\n");
        return -7;
    }
    return 0;
}

// Returns 0 only while not_after is strictly later than the local time; -3 means expired or a null
// certificate, -2 an unusable time record. not_before is not consulted.
int32_t asn1_check_cert_expiration_time(const x509_certificate *cert, const uint8_t *localTime,
                                        uint32_t localTimeLen) {
    if (cert == nullptr) return -3;
    if (localTime == nullptr || localTimeLen < CERT_LOCAL_TIME_MIN_LEN) {
        printf("[E]VEXIR Local time record too short: %u bytes\n",
               static_cast<unsigned>(localTimeLen));
        return -2;
    }
    // The fields follow the order of struct tm: seconds, minutes, hours, day, month, then years
    // since 1900, so a stored 125 means 2025.
    const int32_t tm_sec = read_tm_field(localTime, 0);
    const int32_t tm_min = read_tm_field(localTime, 1);
    const int32_t tm_hour = read_tm_field(localTime, 2);
    const int32_t tm_mday = read_tm_field(localTime, 3);
    const int32_t tm_mon = read_tm_field(localTime, 4);
    // 64 bits: any tm_year the caller sends stays representable.
    const int64_t year = static_cast<int64_t>(read_tm_field(localTime, 5)) + 1900;

    printf("[E]VEXIR Local time = %d:%d:%d  %d:%d:%lld\n\n", tm_hour, tm_min, tm_sec, tm_mday,
           tm_mon, static_cast<long long>(year));
    const x509_parser_time &na = cert->not_after;
    printf("[E]VEXIR Certificate expiration time = %d:%d:%d  %d:%d:%d\n\n", na.hour, na.min,
           na.sec, na.mday, na.mon, na.year);

    // Ordered from the most to the least significant field, which the loop below depends on.
    const int order[6] = {
        compare_field(na.year, year),    compare_field(na.mon, tm_mon),
        compare_field(na.mday, tm_mday), compare_field(na.hour, tm_hour),
        compare_field(na.min, tm_min),   compare_field(na.sec, tm_sec),
    };
    // The first field that differs decides. With not_after 2030-01-01 and local time 2029-12-31
    // the year gives 1 and the result is 0, although month and day compare as smaller.
    for (int i = 0; i < 6; i++) {
        if (order[i] > 0) return 0;
        if (order[i] < 0) return -3;
    }
    return -3;  // notAfter equal to the local time: expired
}

// Copies the subject's first UID attribute into uid as a zero-terminated string; further UID
// attributes are ignored. Both a missing UID and a short buffer give -2, and uid is then left
// untouched.
int32_t getCertUid(const x509_certificate *cert, uint8_t *uid, uint32_t uidLen) {
    const x509_name_attr *found = nullptr;
    if (cert != nullptr) {
        // The second bound keeps the index inside the attr array even if num_attr is larger than
        // its capacity.
        for (size_t i = 0; i < cert->subject.num_attr && i < X509_MAX_NAME_ATTRIBUTES; i++) {
            if (cert->subject.attr[i].type == X509_NAME_ATTR_UID) {
                found = &cert->subject.attr[i];
                break;
            }
        }
    }
    if (found == nullptr) {
        printf("[E]VEXIR There is not UID field within certificate\n");
        return -2;
    }
    // Equality is refused too, since the terminator needs one more byte: a 20-byte UID needs
    // uidLen of at least 21.
    if (uid == nullptr || uidLen <= found->value_size) {
        printf("[E]VEXIR Not enough space in uid buffer\n");
        return -2;
    }
    memcpy(uid, found->value, found->value_size);
    uid[found->value_size] = 0;
    return 0;
}

// Builds the key from the embedded bytes on the first successful call and returns the same object
// afterwards. A failed attempt caches nothing, so the next call tries again. The caller must not
// free the result.
RSA *getCAPublicKey(void) {
    RSA *rsa = nullptr;

    if (ca_rsa_ctx != nullptr) return ca_rsa_ctx;
    rsa = vexir_RSA_new();
    if (rsa == nullptr) goto err;
    // Both numbers are stored in the record before either is tested, so the error path has a
    // single object to release.
    rsa->n = BN_new();
    rsa->e = BN_new();
    if (rsa->n == nullptr || rsa->e == nullptr ||
        BN_bin2bn(ca_pbk_mod_buf, sizeof(ca_pbk_mod_buf), rsa->n) == nullptr ||
        BN_bin2bn(ca_pbk_exp_buf, sizeof(ca_pbk_exp_buf), rsa->e) == nullptr) {
        goto err;
    }
    // Published only once both numbers are loaded, so the cache never holds a half-filled key.
    ca_rsa_ctx = rsa;
    return ca_rsa_ctx;
// Also reached with rsa null, when the record itself could not be allocated.
err:
    vexir_RSA_free(rsa);
    return nullptr;
}

}  // namespace ta
