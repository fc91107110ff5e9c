// X.509 certificate parser and extension decoder. Each step reads its
// element through a checked DER cursor (x509/asn1.h), which hands the next
// step only what is left of its own element; nothing is copied or
// allocated.
#include "x509/x509v3.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "common/DebugPrint.h"

namespace ta {

namespace {

bool has_zero_octet(const asn1_cursor &c) {
    return c.left != 0 && memchr(c.pos, 0, c.left) != nullptr;
}

// Extension values are stored with an int length.
bool fits_int(size_t len) { return len <= static_cast<size_t>(INT_MAX); }

// ---------------------------------------------------------------- names

void x509_reset_name(x509_name *name) { memset(name, 0, sizeof(*name)); }

enum { NAME_TYPE_SKIP = -1, NAME_TYPE_EMAIL = -2 };

struct NameType {
    asn1_oid_der id;
    int kind;
};

constexpr NameType kNameTypes[] = {
    {asn1_oid_encode({2, 5, 4, 3}), X509_NAME_ATTR_CN},
    {asn1_oid_encode({2, 5, 4, 6}), X509_NAME_ATTR_C},
    {asn1_oid_encode({2, 5, 4, 7}), X509_NAME_ATTR_L},
    {asn1_oid_encode({2, 5, 4, 8}), X509_NAME_ATTR_ST},
    {asn1_oid_encode({2, 5, 4, 10}), X509_NAME_ATTR_O},
    {asn1_oid_encode({2, 5, 4, 11}), X509_NAME_ATTR_OU},
    {asn1_oid_encode({0, 9, 2342, 19200300, 100, 1, 25}), X509_NAME_ATTR_DC},
    {asn1_oid_encode({0, 9, 2342, 19200300, 100, 1, 1}), X509_NAME_ATTR_UID},
    {asn1_oid_encode({1, 2, 840, 113549, 1, 9, 1}), NAME_TYPE_EMAIL},
};

// Matched on the content octets (asn1_oid_content_is), not on decoded
// arcs: the type of an attribute is never stored.
int name_attr_type(const asn1_cursor &raw, bool padded) {
    for (const NameType &t : kNameTypes) {
        if (asn1_oid_content_is(raw, padded, t.id)) return t.kind;
    }
    return NAME_TYPE_SKIP;
}

// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue, of which
// only the first is read. Consumes the SET from `rdns`.
int x509_parse_rdn(asn1_cursor *rdns, x509_name *name) {
    asn1_cursor set = {};
    asn1_cursor atv = {};
    asn1_cursor value = {};
    asn1_hdr value_hdr = {};
    asn1_cursor type = {};
    bool padded = false;
    if (!asn1_read(rdns, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SET, &set)) {
        return X509_PARSE_ERROR_INVALID_SET;
    }
    if (!asn1_read(&set, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &atv)) {
        return X509_PARSE_ERROR_INVALID_SEQUENCE;
    }
    if (!asn1_read_oid(&atv, &type) || !asn1_oid_content_check(type.pos, type.left, &padded)) {
        return X509_PARSE_ERROR_INVALID_OID;
    }
    if (!asn1_read_any(&atv, &value_hdr, &value) || value_hdr.class_ != ASN1_CLASS_UNIVERSAL) {
        return X509_PARSE_ERROR_UNDEFINED;
    }

    const int kind = name_attr_type(type, padded);
    if (kind == NAME_TYPE_SKIP) return 0;
    if (kind == NAME_TYPE_EMAIL) {
        name->email = reinterpret_cast<const char *>(value.pos);
        name->email_len = value.left;
        return 0;
    }
    if (name->num_attr >= X509_MAX_NAME_ATTRIBUTES) return X509_PARSE_ERROR_UNDEFINED;
    if (has_zero_octet(value)) return X509_PARSE_ERROR_UNDEFINED;
    x509_name_attr *attr = &name->attr[name->num_attr++];
    attr->type = static_cast<x509_name_attr_type>(kind);
    attr->value = reinterpret_cast<const char *>(value.pos);
    attr->value_size = value.left;
    return 0;
}

// Name ::= SEQUENCE OF RelativeDistinguishedName. Consumes it from `in`;
// the record is cleared when an RDN fails.
int x509_parse_name(asn1_cursor *in, x509_name *name) {
    asn1_cursor rdns = {};
    if (!asn1_read(in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &rdns)) {
        return X509_PARSE_ERROR_INVALID_SEQUENCE;
    }
    while (!asn1_cursor_empty(&rdns)) {
        const int ret = x509_parse_rdn(&rdns, name);
        if (ret != 0) {
            x509_reset_name(name);
            return ret;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- times

// The value of the two decimal digits at `text` (both already checked).
int two_digits(const uint8_t *text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// UTCTime YYMMDDHHMMSSZ or GeneralizedTime YYYYMMDDHHMMSSZ, nothing else:
// the length is known once the form is, so every character before the
// final Z is checked to be a digit before any field is taken. `*val` is
// all zero on failure.
int x509_parse_time(const uint8_t *buf, size_t len, uint32_t tag, x509_parser_time *val) {
    memset(val, 0, sizeof(*val));
    size_t year_digits = 0;
    if (tag == ASN1_TAG_UTCTIME && len == 13) {
        year_digits = 2;
    } else if (tag == ASN1_TAG_GENERALIZEDTIME && len == 15) {
        year_digits = 4;
    } else {
        return -1;
    }
    if (buf[len - 1] != 'Z') return -1;
    for (size_t i = 0; i < len - 1; i++) {
        if (buf[i] < '0' || buf[i] > '9') return -1;
    }
    int year = two_digits(buf);
    if (year_digits == 4) {
        year = year * 100 + two_digits(buf + 2);
    } else {
        year += year >= 50 ? 1900 : 2000;
    }
    const uint8_t *fields = buf + year_digits;  // MMDDHHMMSS
    val->year = static_cast<uint16_t>(year);
    val->mon = static_cast<uint8_t>(two_digits(fields));
    val->mday = static_cast<uint8_t>(two_digits(fields + 2));
    val->hour = static_cast<uint8_t>(two_digits(fields + 4));
    val->min = static_cast<uint8_t>(two_digits(fields + 6));
    val->sec = static_cast<uint8_t>(two_digits(fields + 8));
    val->start = buf;
    val->end = buf + len - 1;
    return 0;
}

// Time ::= CHOICE { UTCTime, GeneralizedTime }, consumed from `in`.
int x509_parse_time_element(asn1_cursor *in, x509_parser_time *val) {
    asn1_hdr hdr = {};
    asn1_cursor text = {};
    if (!asn1_read_any(in, &hdr, &text) || hdr.class_ != ASN1_CLASS_UNIVERSAL) return -1;
    return x509_parse_time(text.pos, text.left, hdr.tag, val);
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }; anything after
// notAfter is ignored.
int x509_parse_validity(asn1_cursor *in, x509_certificate *cert) {
    asn1_cursor validity = {};
    if (!asn1_read(in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &validity)) return -1;
    if (x509_parse_time_element(&validity, &cert->not_before) != 0 ||
        x509_parse_time_element(&validity, &cert->not_after) != 0) {
        return -1;
    }
    return 0;
}

// ------------------------------------------------- algorithms and keys

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY
// OPTIONAL }; the parameters are kept only when they are an OID.
int x509_parse_algorithm_identifier(asn1_cursor *in, x509_algorithm_identifier *id) {
    asn1_cursor seq = {};
    if (!asn1_read(in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &seq)) return -1;
    if (!asn1_read_oid_arcs(&seq, &id->oid)) return -1;
    if (!asn1_read_oid_arcs(&seq, &id->oid_custom_1)) {
        // Parameters that are not an identifier (NULL, absent, anything).
        memset(&id->oid_custom_1, 0, sizeof(id->oid_custom_1));
    }
    return 0;
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
// subjectPublicKey BIT STRING }; the unused-bits octet is not examined.
int x509_parse_public_key(asn1_cursor *in, x509_certificate *cert) {
    asn1_cursor spki = {};
    asn1_cursor bits = {};
    uint8_t unused_bits = 0;
    if (!asn1_read(in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &spki)) return -1;
    if (x509_parse_algorithm_identifier(&spki, &cert->public_key_alg) != 0) return -1;
    if (!asn1_read_bit_string(&spki, &bits) || !asn1_cursor_get_u8(&bits, &unused_bits)) {
        return -1;
    }
    cert->public_key = bits.pos;
    cert->public_key_len = bits.left;
    return 0;
}

// ---------------------------------------------------------------- TBS

// Records which check failed and passes its status on unchanged.
x509_parser_error_t refuse(x509_parse_reason_t *why, x509_parse_reason_t reason, x509_parser_error_t status) {
    *why = reason;
    return status;
}

// TBSCertificate, the whole element in `in`.
int x509_parse_tbs_certificate(asn1_cursor *in, x509_certificate *cert, x509_parse_reason_t *why) {
    asn1_cursor tbs = {};
    asn1_cursor field = {};
    asn1_hdr hdr = {};
    bool present = false;
    if (!asn1_read(in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &tbs)) {
        return refuse(why, X509_PARSE_REASON_TBS_SEQUENCE, X509_PARSE_ERROR_INVALID_SEQUENCE);
    }

    if (!asn1_peek(&tbs, &hdr)) return refuse(why, X509_PARSE_REASON_FIRST_ELEMENT, X509_PARSE_ERROR_INVALID_HEADER);
    if (hdr.class_ == ASN1_CLASS_CONTEXT_SPECIFIC) {
        // [0] EXPLICIT Version. The wrapper is stepped into rather than
        // over: the serial number is read right after the INTEGER.
        asn1_read_header(&tbs, &hdr);
        uint32_t v = 0;
        if (!asn1_peek(&tbs, &hdr)) {
            return refuse(why, X509_PARSE_REASON_VERSION_INTEGER, X509_PARSE_ERROR_INVALID_HEADER);
        }
        if (hdr.length != 1 || !asn1_read_uint32(&tbs, &v) || v > X509_CERT_V3) {
            return refuse(why, X509_PARSE_REASON_VERSION_VALUE, X509_PARSE_ERROR_VERSION_TAG);
        }
        cert->version = static_cast<cert_version_t>(v);
    } else {
        cert->version = X509_CERT_V1;
    }

    if (!asn1_peek(&tbs, &hdr)) return refuse(why, X509_PARSE_REASON_SERIAL_HEADER, X509_PARSE_ERROR_INVALID_HEADER);
    if (!asn1_read_uint32(&tbs, &cert->serial_number)) {
        return refuse(why, X509_PARSE_REASON_SERIAL, X509_PARSE_ERROR_INVALID_TAG);
    }
    if (x509_parse_algorithm_identifier(&tbs, &cert->signature) != 0) {
        return refuse(why, X509_PARSE_REASON_TBS_SIGNATURE, X509_PARSE_ERROR_ALGORITHM_IDENTIFIER);
    }
    if (x509_parse_name(&tbs, &cert->issuer) != 0) return refuse(why, X509_PARSE_REASON_ISSUER, X509_PARSE_ERROR_NAME);
    if (x509_parse_validity(&tbs, cert) != 0) return refuse(why, X509_PARSE_REASON_VALIDITY, X509_PARSE_ERROR_VALIDITY);
    if (x509_parse_name(&tbs, &cert->subject) != 0) {
        return refuse(why, X509_PARSE_REASON_SUBJECT, X509_PARSE_ERROR_NAME);
    }
    if (x509_parse_public_key(&tbs, cert) != 0) {
        return refuse(why, X509_PARSE_REASON_PUBLIC_KEY, X509_PARSE_ERROR_PUBLIC_KEY);
    }

    // Whatever follows the key of a version 1 certificate is not examined.
    if (asn1_cursor_empty(&tbs) || cert->version == X509_CERT_V1) return X509_PARSE_OK;

    // issuerUniqueID [1], subjectUniqueID [2], extensions [3], all
    // optional, in this order, and then the end of the TBS: an element out
    // of order, unknown or after the extensions is refused, since a reader
    // that stopped there would not see extensions behind it.
    if (!asn1_peek(&tbs, &hdr) || hdr.class_ != ASN1_CLASS_CONTEXT_SPECIFIC) {
        return refuse(why, X509_PARSE_REASON_AFTER_KEY, X509_PARSE_ERROR_INVALID_HEADER);
    }
    asn1_read_optional(&tbs, ASN1_CLASS_CONTEXT_SPECIFIC, 1, &field, &present);
    if (present) {
        if (asn1_cursor_empty(&tbs)) return X509_PARSE_OK;
        if (!asn1_peek(&tbs, &hdr) || hdr.class_ != ASN1_CLASS_CONTEXT_SPECIFIC) {
            return refuse(why, X509_PARSE_REASON_AFTER_ISSUER_UID, X509_PARSE_ERROR_INVALID_TAG);
        }
    }
    asn1_read_optional(&tbs, ASN1_CLASS_CONTEXT_SPECIFIC, 2, &field, &present);
    if (present) {
        if (asn1_cursor_empty(&tbs)) return X509_PARSE_OK;
        if (!asn1_peek(&tbs, &hdr) || hdr.class_ != ASN1_CLASS_CONTEXT_SPECIFIC) {
            return refuse(why, X509_PARSE_REASON_AFTER_SUBJECT_UID, X509_PARSE_ERROR_INVALID_HEADER);
        }
    }
    asn1_read_optional(&tbs, ASN1_CLASS_CONTEXT_SPECIFIC, 3, &field, &present);
    if (!present) return refuse(why, X509_PARSE_REASON_UNEXPECTED_ELEMENT, X509_PARSE_ERROR_INVALID_TAG);
    if (cert->version != X509_CERT_V3) {
        return refuse(why, X509_PARSE_REASON_EXTENSIONS_VERSION, X509_PARSE_ERROR_EXTENSIONS);
    }
    if (x509_parse_extensions(cert, field.pos, field.left) < 0) {
        return refuse(why, X509_PARSE_REASON_EXTENSIONS, X509_PARSE_ERROR_EXTENSIONS);
    }
    if (!asn1_cursor_empty(&tbs)) {
        return refuse(why, X509_PARSE_REASON_AFTER_EXTENSIONS, X509_PARSE_ERROR_INVALID_TAG);
    }
    return X509_PARSE_OK;
}

// ---------------------------------------------------------- extensions

// Each decoder gets the content of the extension's OCTET STRING.

// KeyUsage ::= BIT STRING, at least the unused-bits octet.
int x509_parse_ext_key_usage(x509_certificate *cert, const uint8_t *pos, size_t len) {
    asn1_cursor value = asn1_cursor_init(pos, len);
    asn1_cursor bits = {};
    if (!asn1_read_bit_string(&value, &bits) || asn1_cursor_empty(&bits)) return -1;
    cert->exts.extensions_present |= X509_EXT_KEY_USAGE;
    cert->exts.key_usage = asn1_bit_string_to_long(bits.pos, bits.left);
    return 0;
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
// pathLenConstraint INTEGER OPTIONAL }.
int x509_parse_ext_basic_constraints(x509_certificate *cert, const uint8_t *pos, size_t len) {
    const asn1_cursor whole = asn1_cursor_init(pos, len);
    asn1_cursor value = whole;
    asn1_cursor seq = {};
    asn1_cursor *path_len_from = &seq;
    asn1_hdr hdr = {};
    uint32_t path_len = 0;
    if (!asn1_read(&value, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &seq)) return -1;
    cert->exts.extensions_present |= X509_EXT_BASIC_CONSTRAINTS;
    if (asn1_cursor_empty(&seq)) return 0;

    if (asn1_peek_tag(&seq, ASN1_CLASS_UNIVERSAL, ASN1_TAG_BOOLEAN)) {
        uint8_t ca = 0;
        if (!asn1_read_boolean(&seq, &ca)) return -1;
        cert->exts.ca = ca;
        // After cA the constraint is looked for up to the end of the
        // extension value, not of the SEQUENCE: step into the SEQUENCE and
        // over cA on the whole value.
        value = whole;
        asn1_read_header(&value, &hdr);
        asn1_skip(&value);
        if (asn1_cursor_empty(&value)) return 0;
        path_len_from = &value;
    }
    if (!asn1_read_uint32(path_len_from, &path_len)) return -1;
    cert->exts.path_len_constraint = path_len;
    cert->exts.extensions_present |= X509_EXT_PATH_LEN_CONSTRAINT;
    return 0;
}

// SubjectKeyIdentifier ::= OCTET STRING (the class is not examined).
int x509_parse_ext_subject_key_identifier(x509_certificate *cert, const uint8_t *pos,
                                          size_t len) {
    asn1_cursor value = asn1_cursor_init(pos, len);
    asn1_cursor key_id = {};
    asn1_hdr hdr = {};
    if (!asn1_read_any(&value, &hdr, &key_id) || hdr.tag != ASN1_TAG_OCTETSTRING ||
        !fits_int(key_id.left)) {
        return -1;
    }
    cert->exts.extensions_present |= X509_EXT_SUBJECT_KEY_IDENTIFIER;
    cert->exts.subjectKeyIdentifier.length = static_cast<int>(key_id.left);
    cert->exts.subjectKeyIdentifier.data = key_id.pos;
    return 0;
}

// AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] ... }; only a
// key identifier in the first place is taken.
int x509_parse_ext_authority_key_identifier(x509_certificate *cert, const uint8_t *pos,
                                            size_t len) {
    asn1_cursor value = asn1_cursor_init(pos, len);
    asn1_cursor seq = {};
    asn1_cursor key_id = {};
    if (!asn1_read(&value, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &seq)) {
        asn1_hdr hdr = {};
        asn1_peek(&value, &hdr);
        printf("[D]VEXIR x509_parse_ext_authority_key_identifier: not a sequence, tag=%d, "
               "class=%d\n",
               static_cast<int>(hdr.tag), static_cast<int>(hdr.class_));
        return -1;
    }
    if (!asn1_read(&seq, ASN1_CLASS_CONTEXT_SPECIFIC, 0, &key_id) || !fits_int(key_id.left)) {
        printf("[D]VEXIR x509_parse_ext_authority_key_identifier: not a expl_0\n");
        return -1;
    }
    cert->exts.extensions_present |= X509_EXT_AUTHORITY_KEY_IDENTIFIER;
    cert->exts.authorityKeyIdentifier.length = static_cast<int>(key_id.left);
    cert->exts.authorityKeyIdentifier.data = key_id.pos;
    return 0;
}

// CRLDistributionPoints: a SEQUENCE, kept whole, undecoded.
int x509_parse_ext_crl_distribution_points(x509_certificate *cert, const uint8_t *pos,
                                           size_t len) {
    asn1_cursor value = asn1_cursor_init(pos, len);
    asn1_cursor seq = {};
    if (!asn1_read(&value, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &seq) || !fits_int(len)) {
        return -1;
    }
    cert->exts.CRLDistributionPoints.length = static_cast<int>(len);
    cert->exts.CRLDistributionPoints.data = pos;
    cert->exts.extensions_present |= X509_EXT_CRL_DISTRIBUTION_POINTS;
    return 0;
}

// AuthorityInfoAccessSyntax ::= SEQUENCE OF AccessDescription, kept whole
// once its first entry is a SEQUENCE.
int x509_parse_ext_authority_info_access(x509_certificate *cert, const uint8_t *pos,
                                         size_t len) {
    asn1_cursor value = asn1_cursor_init(pos, len);
    asn1_cursor seq = {};
    if (!asn1_read(&value, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &seq) ||
        !asn1_peek_tag(&seq, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE) || !fits_int(len)) {
        return -1;
    }
    cert->exts.authorityInformationAccess.length = static_cast<int>(len);
    cert->exts.authorityInformationAccess.data = pos;
    cert->exts.extensions_present |= X509_EXT_AUTHORITY_INFO_ACCESS;
    return 0;
}

// GeneralName kinds that are text: a zero octet inside is refused, since
// the values are later handled as C text by their users.
int x509_parse_alt_name_text(const char **field, size_t *field_len, const asn1_cursor &value) {
    *field = reinterpret_cast<const char *>(value.pos);
    *field_len = value.left;
    if (has_zero_octet(value)) {
        *field = nullptr;
        *field_len = 0;
        return -1;
    }
    return 0;
}

int x509_parse_alt_name_rfc8222(x509_name *name, const asn1_cursor &value) {
    return x509_parse_alt_name_text(&name->alt_email, &name->alt_email_len, value);
}

int x509_parse_alt_name_dns(x509_name *name, const asn1_cursor &value) {
    return x509_parse_alt_name_text(&name->dns, &name->dns_len, value);
}

int x509_parse_alt_name_uri(x509_name *name, const asn1_cursor &value) {
    return x509_parse_alt_name_text(&name->uri, &name->uri_len, value);
}

int x509_parse_alt_name_ip(x509_name *name, const asn1_cursor &value) {
    name->ip = value.pos;
    name->ip_len = value.left;
    return 0;
}

int x509_parse_alt_name_rid(x509_name *name, const asn1_cursor &value) {
    return asn1_parse_oid(value.pos, value.left, &name->rid) == 0 ? 0 : -1;
}

// GeneralNames ::= SEQUENCE OF GeneralName, the content in `names`; kinds
// outside the record are skipped.
int x509_parse_ext_alt_name(x509_name *name, asn1_cursor names) {
    while (!asn1_cursor_empty(&names)) {
        asn1_hdr hdr = {};
        asn1_cursor value = {};
        if (!asn1_read_any(&names, &hdr, &value)) return -1;
        if (hdr.class_ != ASN1_CLASS_CONTEXT_SPECIFIC) continue;
        int ret = 0;
        switch (hdr.tag) {
            case 1: ret = x509_parse_alt_name_rfc8222(name, value); break;
            case 2: ret = x509_parse_alt_name_dns(name, value); break;
            case 6: ret = x509_parse_alt_name_uri(name, value); break;
            case 7: ret = x509_parse_alt_name_ip(name, value); break;
            case 8: ret = x509_parse_alt_name_rid(name, value); break;
            default: break;  // otherName, x400Address, directoryName, ...
        }
        if (ret != 0) return ret;
    }
    return 0;
}

int x509_parse_ext_any_alt_name(x509_name *name, uint32_t flag, x509_certificate *cert,
                                const uint8_t *pos, size_t len) {
    asn1_cursor value = asn1_cursor_init(pos, len);
    asn1_cursor names = {};
    if (!asn1_read(&value, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &names)) return -1;
    cert->exts.extensions_present |= flag;
    return x509_parse_ext_alt_name(name, names);
}

int x509_parse_ext_subject_alt_name(x509_certificate *cert, const uint8_t *pos, size_t len) {
    return x509_parse_ext_any_alt_name(&cert->subject, X509_EXT_SUBJECT_ALT_NAME, cert, pos,
                                       len);
}

int x509_parse_ext_issuer_alt_name(x509_certificate *cert, const uint8_t *pos, size_t len) {
    return x509_parse_ext_any_alt_name(&cert->issuer, X509_EXT_ISSUER_ALT_NAME, cert, pos,
                                       len);
}

// A decoder of one extension value; extKeyUsage has none.
typedef int (*ext_decoder)(x509_certificate *cert, const uint8_t *pos, size_t len);

struct KnownExtension {
    asn1_oid_der id;
    ext_decoder decode;
};

// Matched on the whole identifier: 2.5.29.19.1 is not basicConstraints.
constexpr KnownExtension kKnownExtensions[] = {
    {asn1_oid_encode({2, 5, 29, 14}), x509_parse_ext_subject_key_identifier},
    {asn1_oid_encode({2, 5, 29, 15}), x509_parse_ext_key_usage},
    {asn1_oid_encode({2, 5, 29, 17}), x509_parse_ext_subject_alt_name},
    {asn1_oid_encode({2, 5, 29, 18}), x509_parse_ext_issuer_alt_name},
    {asn1_oid_encode({2, 5, 29, 19}), x509_parse_ext_basic_constraints},
    {asn1_oid_encode({2, 5, 29, 31}), x509_parse_ext_crl_distribution_points},
    {asn1_oid_encode({2, 5, 29, 35}), x509_parse_ext_authority_key_identifier},
    {asn1_oid_encode({2, 5, 29, 37}), nullptr},  // extKeyUsage: accepted, not decoded
    {asn1_oid_encode({1, 3, 6, 1, 5, 5, 7, 1, 1}), x509_parse_ext_authority_info_access},
};

constexpr int kUnknownExtension = -1;

// Index in kKnownExtensions of the identifier `raw`, or kUnknownExtension.
int x509_known_extension(const asn1_cursor &raw, bool padded) {
    for (size_t i = 0; i < sizeof(kKnownExtensions) / sizeof(kKnownExtensions[0]); i++) {
        if (asn1_oid_content_is(raw, padded, kKnownExtensions[i].id)) return static_cast<int>(i);
    }
    return kUnknownExtension;
}

// One extension's identifier as read: its content octets, whether a
// sub-identifier is padded, and its place among the known ones.
struct ExtensionId {
    asn1_cursor raw;
    bool padded;
    int known;
};

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE,
// extnValue OCTET STRING }, consumed from `list`; `*id` is its identifier.
// An extension that is not recognised fails only when it is critical.
int x509_parse_extension(x509_certificate *cert, asn1_cursor *list, ExtensionId *id) {
    asn1_cursor ext = {};
    asn1_cursor value = {};
    uint8_t critical = 0;
    if (!asn1_read(list, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &ext)) return -1;
    if (!asn1_read_oid(&ext, &id->raw) ||
        !asn1_oid_content_check(id->raw.pos, id->raw.left, &id->padded)) {
        return -1;
    }
    if (asn1_peek_tag(&ext, ASN1_CLASS_UNIVERSAL, ASN1_TAG_BOOLEAN) &&
        !asn1_read_boolean(&ext, &critical)) {
        return -1;
    }
    if (!asn1_read(&ext, ASN1_CLASS_UNIVERSAL, ASN1_TAG_OCTETSTRING, &value)) return -1;
    id->known = x509_known_extension(id->raw, id->padded);
    if (id->known == kUnknownExtension) return critical != 0 ? -1 : 0;
    const ext_decoder decode = kKnownExtensions[id->known].decode;
    return decode != nullptr ? decode(cert, value.pos, value.left) : 0;
}

// True when two identifiers read from extensions are the same one. Only
// a padded sub-identifier makes equal identifiers differ in their octets.
bool x509_same_extension_id(const asn1_cursor &a, bool a_padded, const ExtensionId &b) {
    if (a.left == b.raw.left && memcmp(a.pos, b.raw.pos, a.left) == 0) return true;
    return (a_padded || b.padded) && asn1_oid_content_equal(a.pos, a.left, b.raw.pos, b.raw.left);
}

// ---------------------------------------------- repeated identifiers

// Sorts `n` entries in place by `less`: heapsort, n log n comparisons
// whatever the order they come in, and no room beyond the entries.
template <typename Less>
void x509_heap_sort(uint32_t *a, size_t n, Less less) {
    auto sift_down = [a, &less](size_t root, size_t end) {
        for (;;) {
            size_t child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && less(a[child], a[child + 1])) child++;
            if (!less(a[root], a[child])) return;
            const uint32_t t = a[root];
            a[root] = a[child];
            a[child] = t;
            root = child;
        }
    };
    for (size_t i = n / 2; i-- > 0;) sift_down(i, n);
    for (size_t end = n; end-- > 1;) {
        const uint32_t t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift_down(0, end);
    }
}

// Finds, for the extensions of a list read one after the other, the first
// whose identifier an earlier one has already had, in n log n comparisons.
//
// A window of consecutive extensions is read ahead, each kept as one entry:
// a 16-bit hash of its identifier above its 16-bit offset in the window.
// Sorted, the entries of one identifier stand together, in the order of the
// list; where hashes collide, the run of equal hashes is sorted again by
// identifier. The first repeat inside the window is then the least offset
// that follows an equal entry, and a repeat of an extension before the
// window is found by looking each of those up (binary search).
//
// A request is at most 8 KiB, and the shortest extension, 30 05 06 01 xx
// 04 00, takes 7 octets: a list a request can bring holds at most
// 8192 / 7 = 1170 extensions and fits one window, read once. Longer lists
// (only normal-world callers have them) take more windows, each of which
// looks up every extension before it: about n * n / 2340 lookups in all.
// The worst case within one window is the same as the usual one: colliding
// hashes only move the work from the first sort to the second.
class RepeatFinder {
public:
    explicit RepeatFinder(const asn1_cursor &all) : all_(all) {}

    // True when the extension at the front of `rest` (the list from that
    // extension on) has the identifier of an extension before it. Asked
    // in list order; an extension is looked at once its own element has
    // been read, so the window never starts at an element that fails.
    bool repeats(const asn1_cursor &rest) {
        const size_t at = offset_in_list(rest.pos);
        if (at < begin_ || at >= end_) read_window(rest);
        return at == first_repeat_;
    }

private:
    // 8192 / 7 (see above). 4680 bytes of stack.
    static constexpr size_t kWindow = 1170;
    static constexpr size_t kNone = ~size_t{0};

    size_t offset_in_list(const uint8_t *p) const { return static_cast<size_t>(p - all_.pos); }
    static uint32_t offset_of(uint32_t entry) { return entry & 0xFFFFu; }
    static uint32_t hash_of(uint32_t entry) { return entry >> 16; }
    static uint32_t hash16(const asn1_cursor &raw) {
        return asn1_oid_content_hash(raw.pos, raw.left) >> 16;
    }

    // The identifier of the extension at `offset` in the list; that
    // extension has been read once already.
    asn1_cursor id_at(size_t offset) const {
        asn1_cursor c = {all_.pos + offset, all_.left - offset};
        asn1_cursor ext = {};
        asn1_cursor raw = {};
        asn1_read(&c, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &ext);
        asn1_read_oid(&ext, &raw);
        return raw;
    }
    asn1_cursor id_of(uint32_t entry) const { return id_at(begin_ + offset_of(entry)); }

    // Hash, then identifier: the order entries are looked up in.
    int compare(uint32_t hash, const asn1_cursor &id, uint32_t entry) const {
        if (hash != hash_of(entry)) return hash < hash_of(entry) ? -1 : 1;
        const asn1_cursor other = id_of(entry);
        return asn1_oid_content_compare(id.pos, id.left, other.pos, other.left);
    }

    // The window from the extension at the front of `rest`: as many
    // extensions as are kept, whose elements start within 64 KiB, up to one
    // whose identifier does not read (the list fails there anyway).
    void read_window(const asn1_cursor &rest) {
        begin_ = offset_in_list(rest.pos);
        count_ = 0;
        asn1_cursor c = rest;
        while (!asn1_cursor_empty(&c) && count_ < kWindow) {
            const size_t offset = offset_in_list(c.pos) - begin_;
            if (offset > 0xFFFFu) break;
            asn1_cursor next = c;
            asn1_cursor ext = {};
            asn1_cursor raw = {};
            bool padded = false;
            if (!asn1_read(&next, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &ext) ||
                !asn1_read_oid(&ext, &raw) || !asn1_oid_content_check(raw.pos, raw.left, &padded)) {
                break;
            }
            entry_[count_++] = hash16(raw) << 16 | static_cast<uint32_t>(offset);
            c = next;
        }
        end_ = offset_in_list(c.pos);

        x509_heap_sort(entry_, count_, [](uint32_t x, uint32_t y) { return x < y; });
        for (size_t i = 0; i < count_;) {
            size_t j = i + 1;
            while (j < count_ && hash_of(entry_[j]) == hash_of(entry_[i])) j++;
            if (j - i > 1) {
                x509_heap_sort(entry_ + i, j - i, [this](uint32_t x, uint32_t y) {
                    const int by_id = compare(hash_of(x), id_of(x), y);
                    return by_id != 0 ? by_id < 0 : offset_of(x) < offset_of(y);
                });
            }
            i = j;
        }

        size_t first = kNone;
        for (size_t i = 1; i < count_; i++) {
            if (compare(hash_of(entry_[i - 1]), id_of(entry_[i - 1]), entry_[i]) == 0 &&
                offset_of(entry_[i]) < first) {
                first = offset_of(entry_[i]);
            }
        }
        asn1_cursor earlier = {all_.pos, begin_};
        while (!asn1_cursor_empty(&earlier)) {
            asn1_cursor ext = {};
            asn1_cursor raw = {};
            if (!asn1_read(&earlier, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &ext) ||
                !asn1_read_oid(&ext, &raw)) {
                break;
            }
            const uint32_t hash = hash16(raw);
            size_t lo = 0;
            size_t hi = count_;
            while (lo < hi) {
                const size_t mid = lo + (hi - lo) / 2;
                if (compare(hash, raw, entry_[mid]) > 0) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            // The first of equal entries has the least offset.
            if (lo < count_ && compare(hash, raw, entry_[lo]) == 0 &&
                offset_of(entry_[lo]) < first) {
                first = offset_of(entry_[lo]);
            }
        }
        first_repeat_ = first == kNone ? kNone : begin_ + first;
    }

    const asn1_cursor all_;
    // The window: the extensions starting at offsets [begin_, end_) of
    // the list, and the offset of the first of them that repeats one.
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t first_repeat_ = kNone;
    size_t count_ = 0;
    uint32_t entry_[kWindow];
};

// ------------------------------------------------------ name comparison

bool x509_whitespace(char c) { return c == ' ' || c == '\t'; }

const char *x509_strn_strip_whitespace(const char *a, size_t *plen) {
    if (a == nullptr || plen == nullptr) return nullptr;
    size_t len = *plen;
    if (len == 0) return a;
    while (len > 0 && x509_whitespace(*a)) {
        a++;
        len--;
    }
    while (len > 0 && x509_whitespace(a[len - 1])) len--;
    *plen = len;
    return a;
}

int strncasecmp(const char *s1, const char *s2, size_t n) {
    for (size_t i = 0; i < n; i++) {
        int c1 = static_cast<unsigned char>(s1[i]);
        int c2 = static_cast<unsigned char>(s2[i]);
        if (c1 >= 'A' && c1 <= 'Z') c1 += 'a' - 'A';
        if (c2 >= 'A' && c2 <= 'Z') c2 += 'a' - 'A';
        if (c1 != c2) return c1 - c2;
        if (c1 == 0) return 0;
    }
    return 0;
}

// An absent value and an empty one are the same; two of them are equal.
int x509_strn_compare(const char *a, size_t a_len, const char *b, size_t b_len) {
    const bool a_empty = a == nullptr || a_len == 0;
    const bool b_empty = b == nullptr || b_len == 0;
    if (a_empty && b_empty) return 0;
    if (a_empty) return -1;
    if (b_empty) return 1;
    a = x509_strn_strip_whitespace(a, &a_len);
    b = x509_strn_strip_whitespace(b, &b_len);
    if (a_len < b_len) return -1;
    if (a_len > b_len) return 1;
    return strncasecmp(a, b, a_len);
}

const char *x509_name_attr_str(x509_name_attr_type type) {
    switch (type) {
        case X509_NAME_ATTR_NOT_USED: return "[N/A]";
        case X509_NAME_ATTR_DC: return "DC";
        case X509_NAME_ATTR_CN: return "CN";
        case X509_NAME_ATTR_C: return "C";
        case X509_NAME_ATTR_L: return "L";
        case X509_NAME_ATTR_ST: return "ST";
        case X509_NAME_ATTR_O: return "O";
        case X509_NAME_ATTR_OU: return "OU";
        case X509_NAME_ATTR_UID: return "UID";
        default: return "?";
    }
}

int print_len(size_t len) {
    return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

}  // namespace

// ------------------------------------------------------------ interface

x509_parser_error_t x509_certificate_parse(const uint8_t *buf, size_t len,
                                           x509_certificate *cert) {
    x509_parse_reason_t reason = X509_PARSE_REASON_NONE;
    return x509_certificate_parse_reason(buf, len, cert, &reason);
}

x509_parser_error_t x509_certificate_parse_reason(const uint8_t *buf, size_t len,
                                                  x509_certificate *cert,
                                                  x509_parse_reason_t *why) {
    *why = X509_PARSE_REASON_NONE;
    if (buf == nullptr || len == 0 || cert == nullptr) {
        return refuse(why, X509_PARSE_REASON_ARGUMENTS, X509_PARSE_ERROR_INVALID_ARGUMENTS);
    }
    memset(cert, 0, sizeof(*cert));
    cert->cert_start = buf;
    cert->cert_len = len;

    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
    // signatureValue BIT STRING }
    asn1_cursor in = asn1_cursor_init(buf, len);
    asn1_cursor whole = {};
    asn1_cursor body = {};
    asn1_cursor tbs = {};
    asn1_cursor bits = {};
    uint8_t unused_bits = 0;
    if (!asn1_read_element(&in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &whole)) {
        return refuse(why, X509_PARSE_REASON_CERTIFICATE, X509_PARSE_ERROR_INVALID_SEQUENCE);
    }
    cert->cert_len = whole.left;
    asn1_read(&whole, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &body);

    cert->tbs_cert_start = body.pos;
    if (!asn1_read_element(&body, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &tbs)) {
        return refuse(why, X509_PARSE_REASON_TBS_ELEMENT, X509_PARSE_ERROR_INVALID_SEQUENCE);
    }
    const asn1_cursor tbs_element = tbs;
    const int ret = x509_parse_tbs_certificate(&tbs, cert, why);
    if (ret != 0) return static_cast<x509_parser_error_t>(ret);
    cert->tbs_cert_len = tbs_element.left;

    if (x509_parse_algorithm_identifier(&body, &cert->signature_alg) != 0) {
        return refuse(why, X509_PARSE_REASON_SIGNATURE_ALGORITHM, X509_PARSE_ERROR_ALGORITHM_IDENTIFIER);
    }
    if (!asn1_read_bit_string(&body, &bits)) {
        return refuse(why, X509_PARSE_REASON_SIGNATURE_VALUE, X509_PARSE_ERROR_EXPECTED_BITSTRING);
    }
    if (!asn1_cursor_get_u8(&bits, &unused_bits)) {
        return refuse(why, X509_PARSE_REASON_SIGNATURE_EMPTY, X509_PARSE_ERROR_INVALID_HEADER);
    }
    if (unused_bits != 0) {
        return refuse(why, X509_PARSE_REASON_SIGNATURE_UNUSED_BITS, X509_PARSE_ERROR_SIGNATURE_LENGTH);
    }
    cert->sign_value = bits.pos;
    cert->sign_value_len = bits.left;
    return X509_PARSE_OK;
}

// Extensions ::= SEQUENCE OF Extension, no identifier twice (RFC 5280 4.2)
int x509_parse_extensions(x509_certificate *cert, const uint8_t *pos, size_t len) {
    if (cert == nullptr || pos == nullptr) return -1;
    asn1_cursor value = asn1_cursor_init(pos, len);
    asn1_cursor list = {};
    // Nothing may follow the list inside [3]: a second list there would
    // go unread.
    if (!asn1_read(&value, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &list) ||
        !asn1_cursor_empty(&value)) {
        return -1;
    }
    // A known identifier is its place in the table, so a second copy of
    // one is a bit already set. The first unknown identifiers are kept for
    // comparing the later ones with, so that a usual certificate never
    // reads its list twice; past them a RepeatFinder reads ahead.
    enum { kKept = 16 };
    static_assert(sizeof(kKnownExtensions) / sizeof(kKnownExtensions[0]) <= 32,
                  "one bit per known extension");
    uint32_t known_seen = 0;
    asn1_cursor kept[kKept] = {};
    uint32_t kept_padded = 0;  // bit i: kept[i] has a padded sub-identifier
    size_t unknown = 0;
    RepeatFinder finder(list);
    while (!asn1_cursor_empty(&list)) {
        const asn1_cursor rest = list;
        ExtensionId id = {};
        if (x509_parse_extension(cert, &list, &id) < 0) return -1;
        bool twice = false;
        if (id.known != kUnknownExtension) {
            const uint32_t bit = 1u << id.known;
            twice = (known_seen & bit) != 0;
            known_seen |= bit;
        } else {
            if (unknown <= kKept) {
                for (size_t i = 0; i < unknown && !twice; i++)
                    twice = x509_same_extension_id(kept[i], (kept_padded >> i) & 1, id);
            } else {
                twice = finder.repeats(rest);
            }
            if (unknown < kKept) {
                kept[unknown] = id.raw;
                kept_padded |= static_cast<uint32_t>(id.padded) << unknown;
            }
            unknown++;
        }
        if (twice) return -1;
    }
    return 0;
}

void x509_certificate_reset(x509_certificate *cert) {
    if (cert == nullptr) return;
    memset(cert, 0, sizeof(*cert));
}

void x509_certificate_chain_free(x509_certificate *cert) {
    while (cert != nullptr) {
        x509_certificate *next = cert->next;
        cert->next = nullptr;
        x509_certificate_reset(cert);
        cert = next;
    }
}

x509_certificate *x509_certificate_get_by_subject(x509_certificate *chain,
                                                  const x509_name *name) {
    for (x509_certificate *c = chain; c != nullptr; c = c->next) {
        if (x509_name_compare(&c->subject, name) == 0) return c;
    }
    return nullptr;
}

int x509_certificate_self_signed(const x509_certificate *cert) {
    if (cert == nullptr) return 0;
    return x509_name_compare(&cert->issuer, &cert->subject) == 0 ? 1 : 0;
}

int x509_name_compare(const x509_name *a, const x509_name *b) {
    if (a == nullptr && b != nullptr) return -1;
    if (a != nullptr && b == nullptr) return 1;
    if (a == nullptr && b == nullptr) return 0;
    if (a->num_attr < b->num_attr) return -1;
    if (a->num_attr > b->num_attr) return 1;
    for (size_t i = 0; i < a->num_attr && i < X509_MAX_NAME_ATTRIBUTES; i++) {
        if (a->attr[i].type != b->attr[i].type) return -1;
        const int ret = x509_strn_compare(a->attr[i].value, a->attr[i].value_size,
                                          b->attr[i].value, b->attr[i].value_size);
        if (ret != 0) return ret;
    }
    return x509_strn_compare(a->email, a->email_len, b->email, b->email_len);
}

void x509_name_string(const x509_name *name, char *buf, size_t len) {
    if (buf == nullptr || len == 0) return;
    buf[0] = '\0';
    if (name != nullptr) {
        size_t pos = 0;
        bool cut = false;
        for (size_t i = 0; i < name->num_attr && i < X509_MAX_NAME_ATTRIBUTES; i++) {
            const x509_name_attr &attr = name->attr[i];
            const int n = snprintf(buf + pos, len - pos, "%s=%.*s, ", x509_name_attr_str(attr.type),
                                   print_len(attr.value_size), attr.value ? attr.value : "");
            if (n < 0 || static_cast<size_t>(n) >= len - pos) {
                cut = true;
                break;
            }
            pos += static_cast<size_t>(n);
        }
        if (!cut) {
            if (pos > 1 && buf[pos - 2] == ',' && buf[pos - 1] == ' ') {
                pos -= 2;
                buf[pos] = '\0';
            }
            if (name->email != nullptr) {
                snprintf(buf + pos, len - pos, "/emailAddress=%.*s", print_len(name->email_len),
                         name->email);
            }
        }
    }
    buf[len - 1] = '\0';
}

const char *x509_parser_error_name(int code) {
    switch (code) {
        case X509_PARSE_OK: return "X509_PARSE_OK";
        case X509_PARSE_ERROR_UNDEFINED: return "X509_PARSE_ERROR_UNDEFINED";
        case X509_PARSE_ERROR_INVALID_ARGUMENTS: return "X509_PARSE_ERROR_INVALID_ARGUMENTS";
        case X509_PARSE_ERROR_INVALID_SEQUENCE: return "X509_PARSE_ERROR_INVALID_SEQUENCE";
        case X509_PARSE_ERROR_EXPECTED_BITSTRING: return "X509_PARSE_ERROR_EXPECTED_BITSTRING";
        case X509_PARSE_ERROR_INVALID_HEADER: return "X509_PARSE_ERROR_INVALID_HEADER";
        case X509_PARSE_ERROR_SIGNATURE_LENGTH: return "X509_PARSE_ERROR_SIGNATURE_LENGTH";
        case X509_PARSE_ERROR_INVALID_SET: return "X509_PARSE_ERROR_INVALID_SET";
        case X509_PARSE_ERROR_INVALID_OID: return "X509_PARSE_ERROR_INVALID_OID";
        case X509_PARSE_ERROR_VERSION_TAG: return "X509_PARSE_ERROR_VERSION_TAG";
        case X509_PARSE_ERROR_INVALID_TAG: return "X509_PARSE_ERROR_INVALID_TAG";
        case X509_PARSE_ERROR_ALGORITHM_IDENTIFIER: return "X509_PARSE_ERROR_ALGORITHM_IDENTIFIER";
        case X509_PARSE_ERROR_NAME: return "X509_PARSE_ERROR_NAME";
        case X509_PARSE_ERROR_VALIDITY: return "X509_PARSE_ERROR_VALIDITY";
        case X509_PARSE_ERROR_PUBLIC_KEY: return "X509_PARSE_ERROR_PUBLIC_KEY";
        case X509_PARSE_ERROR_EXTENSIONS: return "X509_PARSE_ERROR_EXTENSIONS";
        default: return "unknown";
    }
}

const char *x509_parse_reason_name(int reason) {
    switch (reason) {
        case X509_PARSE_REASON_NONE: return "X509_PARSE_REASON_NONE";
        case X509_PARSE_REASON_ARGUMENTS: return "X509_PARSE_REASON_ARGUMENTS";
        case X509_PARSE_REASON_CERTIFICATE: return "X509_PARSE_REASON_CERTIFICATE";
        case X509_PARSE_REASON_TBS_ELEMENT: return "X509_PARSE_REASON_TBS_ELEMENT";
        case X509_PARSE_REASON_TBS_SEQUENCE: return "X509_PARSE_REASON_TBS_SEQUENCE";
        case X509_PARSE_REASON_FIRST_ELEMENT: return "X509_PARSE_REASON_FIRST_ELEMENT";
        case X509_PARSE_REASON_VERSION_INTEGER: return "X509_PARSE_REASON_VERSION_INTEGER";
        case X509_PARSE_REASON_VERSION_VALUE: return "X509_PARSE_REASON_VERSION_VALUE";
        case X509_PARSE_REASON_SERIAL_HEADER: return "X509_PARSE_REASON_SERIAL_HEADER";
        case X509_PARSE_REASON_SERIAL: return "X509_PARSE_REASON_SERIAL";
        case X509_PARSE_REASON_TBS_SIGNATURE: return "X509_PARSE_REASON_TBS_SIGNATURE";
        case X509_PARSE_REASON_ISSUER: return "X509_PARSE_REASON_ISSUER";
        case X509_PARSE_REASON_VALIDITY: return "X509_PARSE_REASON_VALIDITY";
        case X509_PARSE_REASON_SUBJECT: return "X509_PARSE_REASON_SUBJECT";
        case X509_PARSE_REASON_PUBLIC_KEY: return "X509_PARSE_REASON_PUBLIC_KEY";
        case X509_PARSE_REASON_AFTER_KEY: return "X509_PARSE_REASON_AFTER_KEY";
        case X509_PARSE_REASON_AFTER_ISSUER_UID: return "X509_PARSE_REASON_AFTER_ISSUER_UID";
        case X509_PARSE_REASON_AFTER_SUBJECT_UID: return "X509_PARSE_REASON_AFTER_SUBJECT_UID";
        case X509_PARSE_REASON_UNEXPECTED_ELEMENT: return "X509_PARSE_REASON_UNEXPECTED_ELEMENT";
        case X509_PARSE_REASON_EXTENSIONS_VERSION: return "X509_PARSE_REASON_EXTENSIONS_VERSION";
        case X509_PARSE_REASON_EXTENSIONS: return "X509_PARSE_REASON_EXTENSIONS";
        case X509_PARSE_REASON_AFTER_EXTENSIONS: return "X509_PARSE_REASON_AFTER_EXTENSIONS";
        case X509_PARSE_REASON_SIGNATURE_ALGORITHM: return "X509_PARSE_REASON_SIGNATURE_ALGORITHM";
        case X509_PARSE_REASON_SIGNATURE_VALUE: return "X509_PARSE_REASON_SIGNATURE_VALUE";
        case X509_PARSE_REASON_SIGNATURE_EMPTY: return "X509_PARSE_REASON_SIGNATURE_EMPTY";
        case X509_PARSE_REASON_SIGNATURE_UNUSED_BITS: return "X509_PARSE_REASON_SIGNATURE_UNUSED_BITS";
        default: return "unknown";
    }
}

}  // namespace ta
