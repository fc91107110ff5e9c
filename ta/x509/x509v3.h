// X.509 certificate parser (versions 1 to 3, DER) and its extension decoder.
//
// A parsed record does not own anything: names, keys, signature, times and
// extension values point into the buffer the certificate was parsed from,
// which must stay alive and unchanged while the record is used. The parser
// checks structure only; signatures and validity are the business of the
// checks in da_cert_parcer.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "x509/asn1.h"

namespace ta {

typedef enum {
    X509_CERT_V1 = 0,
    X509_CERT_V2 = 1,
    X509_CERT_V3 = 2,
} cert_version_t;

typedef enum {
    X509_PARSE_OK = 0,
    X509_PARSE_ERROR_UNDEFINED = -1,
    X509_PARSE_ERROR_INVALID_ARGUMENTS = -2,
    X509_PARSE_ERROR_INVALID_SEQUENCE = -3,
    X509_PARSE_ERROR_EXPECTED_BITSTRING = -4,
    X509_PARSE_ERROR_INVALID_HEADER = -5,
    X509_PARSE_ERROR_SIGNATURE_LENGTH = -6,
    X509_PARSE_ERROR_INVALID_SET = -7,
    X509_PARSE_ERROR_INVALID_OID = -8,
    X509_PARSE_ERROR_VERSION_TAG = -9,
    X509_PARSE_ERROR_INVALID_TAG = -10,
    X509_PARSE_ERROR_ALGORITHM_IDENTIFIER = -11,
    X509_PARSE_ERROR_NAME = -12,
    X509_PARSE_ERROR_VALIDITY = -13,
    X509_PARSE_ERROR_PUBLIC_KEY = -14,
    X509_PARSE_ERROR_EXTENSIONS = -15,
} x509_parser_error_t;

// Which check a parse stopped at. A status names the field that failed,
// and several checks share one status; the reason tells them apart, for
// tests and fuzzers. X509_PARSE_REASON_NONE exactly when the parse
// succeeded.
typedef enum {
    X509_PARSE_REASON_NONE = 0,
    X509_PARSE_REASON_ARGUMENTS,            // null buffer or record, or no octets
    X509_PARSE_REASON_CERTIFICATE,          // the outer SEQUENCE
    X509_PARSE_REASON_TBS_ELEMENT,          // the TBSCertificate SEQUENCE, seen from the certificate
    X509_PARSE_REASON_TBS_SEQUENCE,         // the TBSCertificate SEQUENCE, read by the TBS step
    X509_PARSE_REASON_FIRST_ELEMENT,        // the TBS's first header
    X509_PARSE_REASON_VERSION_INTEGER,      // the header inside the version wrapper
    X509_PARSE_REASON_VERSION_VALUE,        // not a one-octet INTEGER 0, 1 or 2
    X509_PARSE_REASON_SERIAL_HEADER,        // the header after the version
    X509_PARSE_REASON_SERIAL,               // the serial number is no INTEGER
    X509_PARSE_REASON_TBS_SIGNATURE,        // the TBS's AlgorithmIdentifier
    X509_PARSE_REASON_ISSUER,
    X509_PARSE_REASON_VALIDITY,
    X509_PARSE_REASON_SUBJECT,
    X509_PARSE_REASON_PUBLIC_KEY,
    X509_PARSE_REASON_AFTER_KEY,            // what follows the key: unreadable or not context-specific
    X509_PARSE_REASON_AFTER_ISSUER_UID,     // what follows [1]: unreadable or not context-specific
    X509_PARSE_REASON_AFTER_SUBJECT_UID,    // what follows [2]: unreadable or not context-specific
    X509_PARSE_REASON_UNEXPECTED_ELEMENT,   // neither [1], [2] nor [3] where one was due
    X509_PARSE_REASON_EXTENSIONS_VERSION,   // [3] in a certificate below version 3
    X509_PARSE_REASON_EXTENSIONS,           // x509_parse_extensions refused the [3] content
    X509_PARSE_REASON_AFTER_EXTENSIONS,     // anything after [3]
    X509_PARSE_REASON_SIGNATURE_ALGORITHM,  // the outer signatureAlgorithm
    X509_PARSE_REASON_SIGNATURE_VALUE,      // signatureValue is no BIT STRING
    X509_PARSE_REASON_SIGNATURE_EMPTY,      // signatureValue without its unused-bits octet
    X509_PARSE_REASON_SIGNATURE_UNUSED_BITS,
    X509_PARSE_REASON_COUNT
} x509_parse_reason_t;

typedef struct {
    asn1_oid oid;
    // The first parameter when it is itself an OBJECT IDENTIFIER (the named
    // curve of an EC key); all zero otherwise.
    asn1_oid oid_custom_1;
} x509_algorithm_identifier;

typedef enum {
    X509_NAME_ATTR_NOT_USED = 0,
    X509_NAME_ATTR_DC = 1,
    X509_NAME_ATTR_CN = 2,
    X509_NAME_ATTR_C = 3,
    X509_NAME_ATTR_L = 4,
    X509_NAME_ATTR_ST = 5,
    X509_NAME_ATTR_O = 6,
    X509_NAME_ATTR_OU = 7,
    X509_NAME_ATTR_UID = 8,
} x509_name_attr_type;

typedef struct {
    x509_name_attr_type type;
    const char *value;  // not zero-terminated
    size_t value_size;
} x509_name_attr;

enum { X509_MAX_NAME_ATTRIBUTES = 20 };

typedef struct {
    x509_name_attr attr[X509_MAX_NAME_ATTRIBUTES];
    size_t num_attr;
    // emailAddress attribute of the name itself (the last one met)
    const char *email;
    size_t email_len;
    // from a subjectAltName / issuerAltName extension
    const char *alt_email;
    size_t alt_email_len;
    const char *dns;
    size_t dns_len;
    const char *uri;
    size_t uri_len;
    const uint8_t *ip;
    size_t ip_len;
    asn1_oid rid;
} x509_name;

typedef struct {
    uint16_t year;  // four digits
    uint8_t mon;    // 1..12 as written (not range-checked)
    uint8_t mday;
    uint8_t hour;
    uint8_t min;
    uint8_t sec;
    uint8_t dummy;         // always 0
    const uint8_t *start;  // first character of the time text
    const uint8_t *end;    // the character after the seconds (the final Z)
} x509_parser_time;

typedef struct {
    int length;
    const uint8_t *data;
} x509_ext_data;

// Flags of x509_extensions.extensions_present.
enum {
    X509_EXT_BASIC_CONSTRAINTS = 0x001,
    X509_EXT_PATH_LEN_CONSTRAINT = 0x002,
    X509_EXT_KEY_USAGE = 0x004,
    X509_EXT_SUBJECT_ALT_NAME = 0x008,
    X509_EXT_ISSUER_ALT_NAME = 0x010,
    X509_EXT_SUBJECT_KEY_IDENTIFIER = 0x020,
    X509_EXT_AUTHORITY_KEY_IDENTIFIER = 0x040,
    X509_EXT_AUTHORITY_INFO_ACCESS = 0x080,
    X509_EXT_CRL_DISTRIBUTION_POINTS = 0x100,
};

// Bits of x509_extensions.key_usage: named bit n of the BIT STRING is 1 << n.
enum {
    X509_KEY_USAGE_DIGITAL_SIGNATURE = 0x001,
    X509_KEY_USAGE_NON_REPUDIATION = 0x002,
    X509_KEY_USAGE_KEY_ENCIPHERMENT = 0x004,
    X509_KEY_USAGE_DATA_ENCIPHERMENT = 0x008,
    X509_KEY_USAGE_KEY_AGREEMENT = 0x010,
    X509_KEY_USAGE_KEY_CERT_SIGN = 0x020,
    X509_KEY_USAGE_CRL_SIGN = 0x040,
    X509_KEY_USAGE_ENCIPHER_ONLY = 0x080,
    X509_KEY_USAGE_DECIPHER_ONLY = 0x100,
};

typedef struct {
    uint32_t extensions_present;
    int ca;  // the cA octet as it stands: 255 for a DER TRUE
    uint32_t path_len_constraint;
    x509_ext_data subjectKeyIdentifier;
    x509_ext_data authorityKeyIdentifier;
    x509_ext_data authorityInformationAccess;  // whole extension value
    x509_ext_data CRLDistributionPoints;       // whole extension value
    uint32_t key_usage;
} x509_extensions;

struct x509_certificate {
    x509_certificate *next;  // for chains built by callers; left null
    cert_version_t version;
    uint32_t serial_number;  // last four octets of the serial
    x509_algorithm_identifier signature;
    x509_name issuer;
    x509_name subject;
    x509_parser_time not_before;
    x509_parser_time not_after;
    x509_algorithm_identifier public_key_alg;
    const uint8_t *public_key;  // subjectPublicKey after its unused-bits octet
    size_t public_key_len;
    x509_algorithm_identifier signature_alg;
    const uint8_t *sign_value;  // signatureValue after its unused-bits octet
    size_t sign_value_len;
    x509_extensions exts;
    const uint8_t *cert_start;
    size_t cert_len;  // DER length of the certificate, header included
    const uint8_t *tbs_cert_start;
    size_t tbs_cert_len;  // the octets the signature covers
};

// Parses one DER certificate of `len` octets at `buf` into `cert`, which
// is cleared first. Octets after the certificate's own length are ignored.
// Identifiers are known only when every arc matches; after the public key
// of a version 2 or 3 certificate only [1], [2], [3] may follow, in order,
// with nothing after [3] (else X509_PARSE_ERROR_INVALID_TAG).
x509_parser_error_t x509_certificate_parse(const uint8_t *buf, size_t len,
                                           x509_certificate *cert);

// x509_certificate_parse, and in `reason` (not null) the check that failed.
x509_parser_error_t x509_certificate_parse_reason(const uint8_t *buf, size_t len,
                                                  x509_certificate *cert,
                                                  x509_parse_reason_t *reason);

// Name of a reason ("X509_PARSE_REASON_ISSUER"), "unknown" for others.
const char *x509_parse_reason_name(int reason);

// Clears the record (null is allowed).
void x509_certificate_reset(x509_certificate *cert);

// Unlinks and resets every record of a caller-built chain; frees nothing.
void x509_certificate_chain_free(x509_certificate *cert);

// First record of the chain whose subject equals `name`, or null.
x509_certificate *x509_certificate_get_by_subject(x509_certificate *chain,
                                                  const x509_name *name);

// 1 if issuer and subject are equal names, else 0.
int x509_certificate_self_signed(const x509_certificate *cert);

// 0 when the attributes and the email of the two names are equal (values
// compared case-insensitively, surrounding blanks and tabs ignored).
int x509_name_compare(const x509_name *a, const x509_name *b);

// "CN=Test, O=Org/emailAddress=..." into `buf` of `len` bytes, always
// zero-terminated when `len` > 0 and cut short where it does not fit.
void x509_name_string(const x509_name *name, char *buf, size_t len);

// Decodes the content of the TBSCertificate's [3] element into
// cert->exts and the alternative-name fields. 0 or -1: -1 also for an
// unknown critical extension, an extension whose identifier appears twice,
// or anything after the list.
int x509_parse_extensions(x509_certificate *cert, const uint8_t *pos,
                          size_t len);

// Name of a parser code ("X509_PARSE_ERROR_NAME"), "unknown" for others.
const char *x509_parser_error_name(int code);

}  // namespace ta
