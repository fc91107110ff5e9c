// Shared by the provisioning tests and benchmarks: certificates issued
// with OpenSSL under the test root (the independent oracle), fixture keys,
// key sets; with the request builders and heap watch of builders.h. Needs
// only OpenSSL and the TA library, and VEXIR_TEST_DATA_DIR.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <vexir/abi.h>

#include "builders.h"
#include "openssl_util.h"

namespace pki_test {

using vexir_test::Bytes;
using vexir_test::cert_signature_verifies;
using vexir_test::heap_in_use;
using vexir_test::key_info;
using vexir_test::Pkey;
using vexir_test::pkcs1_private;
using vexir_test::read_file;
using vexir_test::root_der;
using vexir_test::spki;
using vexir_test::timestamp;
using vexir_test::tlv;
using vexir_test::X509Ptr;
using vexir_test::zem_item;

inline std::string pki_dir() { return std::string(VEXIR_TEST_DATA_DIR) + "/pki"; }

inline Pkey load_pem_key(const std::string &path) {
    Pkey key = vexir_test::load_pem_private_key(path);
    if (!key) throw std::runtime_error("cannot load key " + path);
    return key;
}

// RSA-2048 fixture keys: sm0, sm1, sd, other, drk, vx.
inline Pkey fixture_key(const std::string &name) {
    return load_pem_key(pki_dir() + "/keys/" + name + ".pem");
}
inline Pkey root_key() { return load_pem_key(pki_dir() + "/rur_root_test_key.pem"); }

inline X509Ptr parse_cert(const Bytes &der) {
    X509Ptr x = vexir_test::x509_from_der(der);
    if (!x) throw std::runtime_error("not a certificate");
    return x;
}

struct CertOptions {
    std::string notBefore = "20240101000000Z";
    std::string notAfter = "20320101000000Z";
    const EVP_MD *md = EVP_sha256();
    size_t padding = 0;  // bytes of an unrecognised, non-critical extension
};

// A v3 certificate for `subjectKey`, signed by `signer`, named as issued by
// the subject of `issuerDer` (self-issued when empty).
inline Bytes issue_cert(const std::string &cn, EVP_PKEY *subjectKey, const Bytes &issuerDer,
                        EVP_PKEY *signer, bool ca, const CertOptions &o = {}) {
    X509Ptr x(X509_new());
    X509Ptr issuer = issuerDer.empty() ? nullptr : parse_cert(issuerDer);
    X509_set_version(x.get(), 2);
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
    X509_NAME *name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("VEXIR Test PKI"), -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer.get()) : name);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), o.notBefore.c_str());
    if (ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), o.notAfter.c_str()) != 1)
        throw std::runtime_error("bad time " + o.notAfter);
    X509_set_pubkey(x.get(), subjectKey);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer.get() : x.get(), x.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char *value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error(std::string("extension ") + value);
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_subject_key_identifier, "hash");
    add(NID_authority_key_identifier, "keyid:always");
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (o.padding) {
        ASN1_OBJECT *oid = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
        ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
        Bytes pad(o.padding, 0x5A);
        ASN1_OCTET_STRING_set(value, pad.data(), static_cast<int>(pad.size()));
        X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
        ASN1_OBJECT_free(oid);
    }
    if (X509_sign(x.get(), signer, o.md) <= 0) throw std::runtime_error("X509_sign");
    return vexir_test::to_der(x.get());
}

// A provisioning chain root -> SM0 -> SM1 -> SD for `sdKey`, with one of
// the faults a delivered chain can have.
enum class ChainFault { None, Sm0WrongSigner, Sm1WrongSigner, SdWrongSigner, SdOtherKey };

struct Chain {
    Bytes sm0, sm1, sd;
};

inline Chain make_chain(EVP_PKEY *sdKey, ChainFault fault = ChainFault::None,
                        const CertOptions &o = {}, const CertOptions &leaf = {}) {
    Pkey root = root_key(), sm0 = fixture_key("sm0"), sm1 = fixture_key("sm1"),
         other = fixture_key("other");
    const Bytes rootCert = root_der();
    Chain c;
    c.sm0 = issue_cert("VEXIR Test SM0 CA", sm0.get(), rootCert,
                       fault == ChainFault::Sm0WrongSigner ? other.get() : root.get(), true, o);
    c.sm1 = issue_cert("VEXIR Test SM1 CA", sm1.get(), c.sm0,
                       fault == ChainFault::Sm1WrongSigner ? root.get() : sm0.get(), true, o);
    c.sd = issue_cert("VEXIR Test SD", fault == ChainFault::SdOtherKey ? other.get() : sdKey, c.sm1,
                      fault == ChainFault::SdWrongSigner ? sm0.get() : sm1.get(), false, leaf);
    return c;
}

// The ZEM items: DRK certificate, VX certificate under DRK, VX key.
struct Zem {
    Bytes drk, vx, key;
};

inline Bytes zem_blob(const Zem &z) {
    Bytes blob = zem_item(ZEM_TAG_CERT, z.drk);
    Bytes vx = zem_item(ZEM_TAG_CERT, z.vx), key = zem_item(ZEM_TAG_PRIVATE_KEY, z.key);
    blob.insert(blob.end(), vx.begin(), vx.end());
    blob.insert(blob.end(), key.begin(), key.end());
    return blob;
}

inline Zem make_zem(const CertOptions &o = {}, const CertOptions &leaf = {}) {
    Pkey drk = fixture_key("drk"), vx = fixture_key("vx");
    Zem z;
    z.drk = issue_cert("VEXIR Test DRK", drk.get(), {}, drk.get(), true, o);
    z.vx = issue_cert("VEXIR Test VX", vx.get(), z.drk, drk.get(), false, leaf);
    z.key = pkcs1_private(vx.get());
    return z;
}

// The VEXIR blob of a provisioned key set.
inline Bytes vexir_blob(const Chain &c, const Bytes &priv) {
    return tlv({{TLV_CERT_SM0, c.sm0}, {TLV_CERT_SM1, c.sm1}, {TLV_CERT_SD, c.sd},
                {TLV_PRIV_SD, priv}});
}

// The request of CMD_STORE_OTA_CERTS: a generated key set (wrapped) and
// the chain for it.
inline Bytes store_request(const Bytes &generated, const Bytes &tid, const Chain &c,
                           uint32_t keyBits = 0) {
    return tlv({{TLV_KEY_INFO, key_info("VEXIR", keyBits)},
                {TLV_WRAPPED_KEY, generated},
                {TLV_TID, tid},
                {TLV_ATTRS,
                 tlv({{TLV_CERT_SM0, c.sm0}, {TLV_CERT_SM1, c.sm1}, {TLV_CERT_SD, c.sd}})}});
}

// The request of CMD_SIGN_DATA with the SD key of a provisioned key set.
inline Bytes sign_request(const Bytes &keySet, const Bytes &tid, const Bytes &data) {
    return tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)},
                {TLV_WRAPPED_KEY, keySet},
                {TLV_TID, tid},
                {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, data}})}});
}

}  // namespace pki_test
