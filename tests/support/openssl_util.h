// OpenSSL as the independent side of the tests: owned handles, keys and
// certificates read from and written to DER or PEM, digests and signature
// checks. Header-only and free of gtest, like builders.h.
#pragma once

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "builders.h"

namespace vexir_test {

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Null when the key has no such number.
inline Bn key_param(const EVP_PKEY *k, const char *name) {
    BIGNUM *b = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return Bn();
    return Bn(b);
}

// Big-endian, no leading zeros; empty for null.
inline Bytes bn_bytes(const BIGNUM *b) {
    if (b == nullptr) return {};
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// libcrypto keeps a per-thread error queue, made on the first error. Made
// here, outside the TA, it does not count as the TA's heap use.
inline void create_error_queue() {
    ERR_raise(ERR_LIB_USER, 1);
    ERR_clear_error();
}

// Null when the file holds no private key.
inline Pkey load_pem_private_key(const std::string &path) {
    const Bytes pem = read_file(path);
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return Pkey(key);
}

// Null when `der` does not start with a SubjectPublicKeyInfo.
inline Pkey public_key_from_der(const Bytes &der) {
    const unsigned char *p = der.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Null when `der` does not start with a certificate.
inline X509Ptr x509_from_der(const Bytes &der) {
    const unsigned char *p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Null when `pem` holds no certificate.
inline X509Ptr x509_from_pem(const Bytes &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return X509Ptr(x);
}

// The DER that one of OpenSSL's i2d_ functions writes for `obj`; empty
// when it fails.
template <class T>
Bytes i2d_bytes(int (*i2d)(const T *, unsigned char **), const T *obj) {
    unsigned char *p = nullptr;
    const int n = i2d(obj, &p);
    Bytes out;
    if (n > 0) out.assign(p, p + n);
    OPENSSL_free(p);
    return out;
}

inline Bytes to_der(const X509 *x) { return i2d_bytes(i2d_X509, x); }
// For an RSA key, the PKCS#1 RSAPrivateKey.
inline Bytes pkcs1_private(const EVP_PKEY *key) { return i2d_bytes(i2d_PrivateKey, key); }
// SubjectPublicKeyInfo.
inline Bytes spki(const EVP_PKEY *key) { return i2d_bytes(i2d_PUBKEY, key); }

inline Bytes digest(const EVP_MD *md, const Bytes &data) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

inline Bytes sha1(const Bytes &data) { return digest(EVP_sha1(), data); }

// A signature over `data` with `md` (PKCS#1 v1.5 for an RSA key).
inline bool signature_verifies(EVP_PKEY *key, const EVP_MD *md, const Bytes &data,
                               const Bytes &sig) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The same against the key a certificate carries; false for a
// certificate OpenSSL cannot read.
inline bool cert_signature_verifies(const Bytes &certDer, const EVP_MD *md, const Bytes &data,
                                    const Bytes &sig) {
    X509Ptr cert = x509_from_der(certDer);
    return cert && signature_verifies(X509_get0_pubkey(cert.get()), md, data, sig);
}

}  // namespace vexir_test
