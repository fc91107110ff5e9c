// The test PKI's building blocks: keys, names, certificates and the ZEM
// blob layout, on top of OpenSSL. Failures throw testca::Error with the
// OpenSSL error queue appended; what the caller can fix (an option, an
// input or output file) throws testca::InputError.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vexir/records.h>

namespace testca {

using Bytes = std::vector<uint8_t>;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A usage, input or output-file error: exit 2, with a hint when there is
// one to give.
struct InputError : Error {
    explicit InputError(const std::string &message, std::string fix = "")
        : Error(message), hint(std::move(fix)) {}
    std::string hint;
};

// Throws Error(what + the pending OpenSSL errors) if `ok` is false.
void check(bool ok, const std::string &what);
// The pending OpenSSL errors as "; reason; reason" (the queue emptied).
std::string openssl_errors();

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// One attribute of a distinguished name: short name ("CN", "O", ...) and
// its UTF-8 value. Values are stored as UTF8String without the directory
// upper bounds OpenSSL applies to text input.
using NameAttrs = std::vector<std::pair<std::string, std::string>>;

// What a certificate is for; decides basicConstraints and keyUsage.
enum class Role { Ca, Leaf };

struct CertSpec {
    NameAttrs subject;
    const X509 *issuer = nullptr;     // null: self-issued (issuer = subject)
    EVP_PKEY *subjectKey = nullptr;   // the certified public key
    EVP_PKEY *signingKey = nullptr;   // signs the certificate
    Role role = Role::Leaf;
    Bytes serial;                     // big-endian, positive; empty: 16 random bytes
    vexir::UtcSeconds notBefore = 0;
    vexir::UtcSeconds notAfter = 0;
    std::string hash = "sha256";      // sha1, sha256 or sha512
    bool criticalKeyUsage = true;
};

// `what` names the file in messages ("SD public key").
Bytes read_file(const std::string &path, const std::string &what);

Pkey generate_rsa(unsigned bits);
// A private key in PEM (any OpenSSL form) or DER (PKCS#1 or PKCS#8).
Pkey load_private_key(const std::string &path, const std::string &what);
// A SubjectPublicKeyInfo in DER or PEM.
Pkey load_public_key(const std::string &path, const std::string &what);
Cert load_cert(const std::string &path, const std::string &what);

// Encoded as RFC 5280 asks: UTCTime from 1950 to 2049, GeneralizedTime
// otherwise (years up to 9999).
void set_time(ASN1_TIME *t, vexir::UtcSeconds utc);

Cert build_cert(const CertSpec &want);

Bytes cert_der(const X509 *cert);
Bytes rsa_private_key_der(EVP_PKEY *key);  // PKCS#1 RSAPrivateKey

// ZEM blob: DRK certificate (tag 1), VX certificate (tag 1), VX private
// key (tag 3), each as tag byte, 16-bit little-endian length, value.
Bytes zem_blob(const Bytes &drk, const Bytes &vx, const Bytes &vxKey);

// The test root "RUR Root CA" for `rootKey` (RSA-4096): fixed serial,
// validity, names and extensions, so the same key always gives the same
// 1451 bytes.
Cert build_test_root(EVP_PKEY *rootKey);

}  // namespace testca
