// Files, encodings and certificate facts for vexirctl.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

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

// What publishing an output does to a name that is already taken.
enum class Existing { replace, refuse };

// Who may read a new output. Wrapped objects are sealed by the OS, but
// nobody else needs them: 0600. Certificates, public keys and signatures
// are created as any file of the caller's (0666 less the umask). A file
// replaced keeps its mode either way.
enum class Access { secret, world };

struct OutputFile {
    std::string path;  // "-" is stdout
    Bytes data;
    std::string what;  // how messages call it ("key set")
    Access access = Access::secret;
};

// Where outputs bound for stdout ("-", or a name that is stdout itself)
// go instead of being written there; unset: stdout. Throwing from it fails
// the write like any write error.
void set_stdout_sink(std::function<void(const OutputFile &)> sink);

// Writes `files` as one: each regular file is written beside its
// destination, then all are renamed into place; stdout and devices or
// FIFOs (written in place, never replaced) come last. On any failure none
// of them is left (names already published are put back as they were) and
// no temporary stays. With Existing::refuse a taken name is never
// replaced, even by a process racing this one.
//
// Symlinks on the way are followed (the link keeps pointing at the
// replaced file) only where nobody else can have placed them: never in a
// sticky directory, and only when owned by the caller (or by root in a
// directory of root's that nobody else may write to: /dev/stdout).
//
// Temporaries of this tool left by a killed run (over an hour old, the
// caller's own) are removed from the destination directory first.
void write_outputs(const std::vector<OutputFile> &files, Existing existing);
// One output, replacing an existing file.
void write_output(const std::string &path, const Bytes &data, const std::string &what,
                  Access access = Access::secret);
bool file_exists(const std::string &path);
// True when `path` names anything, a dangling symlink included.
bool name_taken(const std::string &path);
// Opens `path` to be written in place (`flags` as for open(2); created
// with mode 0666 less the umask under O_CREAT), reached under the same symlink rule as
// write_outputs (throws Failure{2} for a refused link). -1 with errno set
// when the open itself fails.
int open_in_place(const std::string &path, const std::string &what, int flags);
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
