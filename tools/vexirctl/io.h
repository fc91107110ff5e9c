// Files, encodings and certificate facts for vexirctl.
#pragma once

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>
#include <vexir/records.h>
#include <vexir/tlv.h>

namespace vexirctl {

using vexir::Bytes;

// A failure that ends the subcommand with `code` (2 usage/file, 3 a
// verification that ran and failed, 1 anything else).
struct Failure {
    int code;
    std::string message;
    std::string hint;
    nlohmann::json details = nlohmann::json::object();
};

// "-" is stdin.
Bytes read_input(const std::string &path, const std::string &what);
// "-" is stdout. Files are replaced atomically (written beside, then
// renamed), so an existing file is never left half written.
void write_output(const std::string &path, const Bytes &data, const std::string &what);
bool file_exists(const std::string &path);
// Appends one line to a file, creating it; flushed to disk.
void append_line(const std::string &path, const std::string &line, const std::string &what);

// DER as it stands, or the first PEM block's content decoded (exact bytes).
Bytes der_from_file(const std::string &path, const std::string &what);
std::string pem_encode(const Bytes &der, const std::string &label);

Bytes parse_hex_arg(const std::string &text, const std::string &what);
std::string uuid_string(const Bytes &b);

Bytes sha1(const Bytes &d);
Bytes sha256(const Bytes &d);

// OpenSSL's reading of a certificate: subject, issuer, serial, validity,
// fingerprint. {"parse_error": ...} when OpenSSL cannot read it.
nlohmann::json cert_summary(const Bytes &der);
// notAfter in UTC seconds; false when the certificate cannot be read.
bool cert_not_after(const Bytes &der, vexir::UtcSeconds *out);
// RSA modulus bits and exponent of a SubjectPublicKeyInfo; false if not RSA.
bool spki_rsa(const Bytes &spki, int *bits, unsigned long *exponent);
// Modulus bits of a PKCS#1 RSAPublicKey; 0 if it is none.
int pkcs1_public_bits(const Bytes &der);
// RSASSA-PKCS1-v1_5 check of `sig` over `data` with the certificate's key.
bool verify_signature(const Bytes &cert_der, const std::string &hash, const Bytes &data,
                      const Bytes &sig);

}  // namespace vexirctl
