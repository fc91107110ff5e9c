// Files, encodings and certificate facts for vexirctl.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <vexir/records.h>
#include <vexir/tlv.h>

#include "exit_codes.h"

namespace vexirctl {

using vexir::Bytes;

// A failure that ends the subcommand with `code` (an ExitCode).
struct Failure {
    int code;
    std::string message;
    std::string hint;
    nlohmann::json details = nlohmann::json::object();
};

// The most an input may hold and what sets it, for the message ("data F
// is larger than the 8191 bytes a request can carry").
struct InputLimit {
    size_t bytes;
    const char *why;
};
// Anything sent to the TA: no request carries more.
inline constexpr InputLimit kRequestInput{vexir::kMaxRequestLen, "a request can carry"};
// What is read but never sent (an event log).
inline constexpr InputLimit kNoInputLimit{SIZE_MAX, ""};

// "-" is stdin. Reads at most `limit` bytes (and one more, to tell an input
// that is too large: a device or a sparse file never fills memory).
Bytes read_input(const std::string &path, const std::string &what, InputLimit limit = kRequestInput);

// What publishing an output does to a name that is already taken.
enum class Existing { replace, refuse };

// Who may read a new output. Wrapped objects are sealed by the OS, but
// nobody else needs them: 0600. Certificates, public keys and signatures
// are created as any file of the caller's (0666 less the umask). A file of
// the caller's that is replaced keeps its read permissions and the
// owner's write (never set-id, sticky or execute bits, nor write for others
// beyond what a new file gets); another user's file passes nothing on.
//
// It also decides what is forced to disk: a wrapped object (a key set, a
// register) may hold the only copy of a key or a measurement, and is
// synced before it takes its name, with whatever is written in one set
// with it (gen-key's public key). A public output on its own can be made
// again and is not: after a power cut it may be missing or empty, but it
// is still replaced by rename, so no running process ever sees it torn.
enum class Access { secret, world };

struct OutputFile {
    std::string path;  // "-" is stdout
    Bytes data;
    std::string what;  // how messages call it ("key set")
    Access access = Access::secret;
    // Never written to a FIFO or device (a key set: the only copy of its
    // key would be lost in one).
    bool file_only = false;
};

// A key set output: secret, and only ever a regular file.
inline OutputFile key_set_output(const std::string &path, const Bytes &data) {
    return OutputFile{path, data, "key set", Access::secret, true};
}

// Where outputs bound for stdout ("-", or a name that is stdout itself)
// go instead of being written there; unset: stdout. Throwing from it fails
// the write like any write error.
void set_stdout_sink(std::function<void(const OutputFile &)> sink);

// Writes `files` as one: each regular file is written beside its
// destination, then all are renamed into place; stdout and devices or
// FIFOs (opened first, written in place, never replaced) come last. On any failure none
// of them is left (names already published are put back as they were) and
// no temporary stays. With Existing::refuse a taken name is never
// replaced, even by a process racing this one.
//
// Where an output may land is vexir_tools/output_path.h's rule: symlinks
// on the way are followed (the link keeps pointing at the replaced file)
// only where nobody else can have placed them, the directory is the
// caller's (or root's and root-only or sticky), and a FIFO or device is
// the caller's own (or root's in a root-only directory); it is opened
// without blocking, so a FIFO nobody reads fails at once.
//
// Temporaries of this tool left by a killed run (over an hour old, the
// caller's own) are removed from the destination directory first.
void write_outputs(const std::vector<OutputFile> &files, Existing existing);
// One output, replacing an existing file.
void write_output(const std::string &path, const Bytes &data, const std::string &what,
                  Access access = Access::secret);
// The whole of a file this tool appends to and reads back (an event log):
// opened by open_in_place's rules, and only a regular file.
Bytes read_back(const std::string &path, const std::string &what);
bool file_exists(const std::string &path);
// True when `path` names anything, a dangling symlink included.
bool name_taken(const std::string &path);
// Opens `path` to be written in place (`flags` as for open(2); created
// with `mode` less the umask under O_CREAT), reached under the same
// rules as write_outputs, and only when what is opened is the caller's own
// (or root's in a root-only directory, or one of the caller's
// descriptors); never blocks on a FIFO. Throws Failure{kExitUsage} for a refusal; -1
// with errno set when the open itself fails.
int open_in_place(const std::string &path, const std::string &what, int flags, mode_t mode = 0666);
// open_in_place(path, what, O_WRONLY | O_CREAT | O_APPEND) as a stream;
// null with errno set when the open fails.
FILE *open_append(const std::string &path, const std::string &what);
// Appends one line to a file, creating it; flushed to disk.
void append_line(const std::string &path, const std::string &line, const std::string &what);

// DER as it stands, or the first PEM block's content decoded (exact bytes);
// the DER is held to `limit`.
Bytes der_from_file(const std::string &path, const std::string &what, InputLimit limit = kRequestInput);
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
