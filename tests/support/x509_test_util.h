// Helpers of the certificate tests: a small DER writer for hand-made
// certificates (one part replaced per case), and OpenSSL-made keys and
// certificates as independent material.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "guarded_buffer.h"
#include "openssl_util.h"
#include "test_support.h"
#include "x509/asn1.h"

namespace x509t {

using vexir_test::Bytes;
using vexir_test::cat;
using vexir_test::from_hex;
using vexir_test::GuardedBuffer;
using vexir_test::Pkey;
using vexir_test::root_der;
using vexir_test::timestamp;
using vexir_test::to_der;
using vexir_test::X509Ptr;
using vexir_test::x509_from_der;

inline Bytes der_len(size_t n) {
    if (n < 0x80) return {static_cast<uint8_t>(n)};
    Bytes b;
    while (n) {
        b.insert(b.begin(), static_cast<uint8_t>(n & 0xFF));
        n >>= 8;
    }
    b.insert(b.begin(), static_cast<uint8_t>(0x80 | b.size()));
    return b;
}

// One element: identifier octet, DER length, content.
inline Bytes tlv(uint8_t id, const Bytes &content) {
    return cat({Bytes{id}, der_len(content.size()), content});
}
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }
inline Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline Bytes utf8(const std::string &s) { return tlv(0x0C, str(s)); }
inline Bytes oid_hex(const std::string &content_hex) { return tlv(0x06, from_hex(content_hex)); }

// Object identifier contents (hex) used by the cases.
inline const char *const kOidCN = "550403";
inline const char *const kOidO = "55040a";
inline const char *const kOidC = "550406";
inline const char *const kOidUID = "0992268993f22c640101";
inline const char *const kOidDC = "0992268993f22c640119";
inline const char *const kOidEmail = "2a864886f70d010901";
inline const char *const kOidSha256Rsa = "2a864886f70d01010b";
inline const char *const kOidSha1Rsa = "2a864886f70d010105";
inline const char *const kOidSha384Rsa = "2a864886f70d01010c";
inline const char *const kOidSha512Rsa = "2a864886f70d01010d";
inline const char *const kOidRsa = "2a864886f70d010101";
inline const char *const kOidEcdsaSha256 = "2a8648ce3d040302";
inline const char *const kOidEcPublicKey = "2a8648ce3d0201";
inline const char *const kOidPrime256v1 = "2a8648ce3d030107";

inline Bytes attr(const char *oid, const Bytes &value) { return set({seq({oid_hex(oid), value})}); }
inline Bytes name(std::initializer_list<Bytes> rdns) { return seq(rdns); }
inline Bytes alg(const char *oid, bool null_params = true) {
    return null_params ? seq({oid_hex(oid), Bytes{0x05, 0x00}}) : seq({oid_hex(oid)});
}
inline Bytes utc(const std::string &s) { return tlv(0x17, str(s)); }
inline Bytes gen_time(const std::string &s) { return tlv(0x18, str(s)); }

// Extension { extnID, critical (omitted when `critical` is empty), extnValue }.
inline Bytes ext(const char *oid, const Bytes &critical, const Bytes &value) {
    return seq({oid_hex(oid), critical, tlv(0x04, value)});
}
inline const Bytes kCritical{0x01, 0x01, 0xFF};
inline const Bytes kNoFlag{};
// [3] { SEQUENCE OF Extension }
inline Bytes exts(std::initializer_list<Bytes> list) { return tlv(0xA3, seq(list)); }

// A certificate assembled from parts; each case replaces the one it tests.
struct CertParts {
    Bytes version = from_hex("a003020102");
    Bytes serial = from_hex("020900e3eeb15c857b63b6");
    Bytes sig_alg = alg(kOidSha256Rsa);
    Bytes issuer = name({attr(kOidCN, utf8("Test CA")), attr(kOidO, utf8("Org"))});
    Bytes validity = seq({utc("200101000000Z"), utc("300101000000Z")});
    Bytes subject = name({attr(kOidCN, utf8("Test EE"))});
    Bytes spki = seq({alg(kOidRsa), tlv(0x03, from_hex("00300602010b020103"))});
    Bytes after_key;  // unique identifiers, extensions
    Bytes outer_alg = alg(kOidSha256Rsa);
    Bytes sig_value = tlv(0x03, from_hex("0001020304"));

    Bytes tbs() const {
        return tlv(0x30, cat({version, serial, sig_alg, issuer, validity, subject, spki,
                              after_key}));
    }
    Bytes der() const { return tlv(0x30, cat({tbs(), outer_alg, sig_value})); }
};

// ------------------------------------------------------------ OpenSSL

inline Pkey rsa_key(int bits) { return Pkey(EVP_RSA_gen(static_cast<unsigned>(bits))); }

// A certificate for `subject_key`, signed by `issuer_key` with `md`.
// `ext_conf` is a list of (name, value) pairs for X509V3_EXT_conf_nid.
inline X509Ptr make_cert(EVP_PKEY *subject_key, EVP_PKEY *issuer_key, const EVP_MD *md,
                         const std::string &cn, const std::string &issuer_cn,
                         const std::vector<std::pair<int, std::string>> &ext_conf = {},
                         long not_after_days = 3650) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), not_after_days * 86400L);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(issuer_cn.c_str()), -1,
                               -1, 0);
    X509_set_pubkey(x.get(), subject_key);
    for (const auto &[nid, value] : ext_conf) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (e == nullptr) return nullptr;
        X509_add_ext(x.get(), e, -1);
        X509_EXTENSION_free(e);
    }
    if (X509_sign(x.get(), issuer_key, md) <= 0) return nullptr;
    return x;
}

// OpenSSL's key-usage value (the first two BIT STRING octets, bit 0x80 of
// the first being named bit 0) as named bit n = 1 << n.
inline uint32_t named_key_usage(uint32_t openssl_ku) {
    uint32_t out = 0;
    for (int n = 0; n < 16; n++) {
        const uint32_t bit = n < 8 ? 0x80u >> n : 0x8000u >> (n - 8);
        if (openssl_ku & bit) out |= 1u << n;
    }
    return out;
}

// Dotted text of an object identifier as the TA decoded it: from its arcs,
// or, for one with an arc wider than 32 bits, as the TA writes it.
inline std::string oid_text(const ta::asn1_oid &oid) {
    if (oid.wide != nullptr) {
        char text[512];
        ta::asn1_oid_to_str(&oid, text, sizeof text);
        return text;
    }
    std::string s;
    for (size_t i = 0; i < oid.len; i++) s += (i ? "." : "") + std::to_string(oid.oid[i]);
    return s;
}

}  // namespace x509t
