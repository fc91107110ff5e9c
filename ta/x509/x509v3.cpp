// X.509 certificate parser and extension decoder. Every length is checked
// against what is left of the input through the DER reader before it is
// used; nothing is copied or allocated.
#include "x509/x509v3.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "common/DebugPrint.h"

namespace ta {

namespace {

// Reads the header at `pos`, limited by `end`. Positions handed around are
// always inside [start of input, end], so `end - pos` never underflows;
// the check keeps it that way should a caller get it wrong.
bool read_hdr(const uint8_t *pos, const uint8_t *end, asn1_hdr *hdr) {
    if (pos == nullptr || end == nullptr || pos > end) {
        memset(hdr, 0, sizeof(*hdr));
        return false;
    }
    return asn1_get_next(pos, static_cast<size_t>(end - pos), hdr) == 0;
}

bool is_universal(const asn1_hdr &hdr, uint32_t tag) {
    return hdr.class_ == ASN1_CLASS_UNIVERSAL && hdr.tag == tag;
}

const uint8_t *content_end(const asn1_hdr &hdr) { return hdr.payload + hdr.length; }

bool oid_equals(const asn1_oid &oid, const uint32_t *arcs, size_t n) {
    if (oid.len != n) return false;
    for (size_t i = 0; i < n; i++) {
        if (oid.oid[i] != arcs[i]) return false;
    }
    return true;
}

bool has_zero_octet(const uint8_t *p, size_t len) {
    return len != 0 && memchr(p, 0, len) != nullptr;
}

// Extension values are stored with an int length.
bool fits_int(uint32_t len) { return len <= static_cast<uint32_t>(INT_MAX); }

// ---------------------------------------------------------------- names

void x509_reset_name(x509_name *name) { memset(name, 0, sizeof(*name)); }

const uint32_t kOidEmail[] = {1, 2, 840, 113549, 1, 9, 1};
const uint32_t kOidDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};
const uint32_t kOidUserId[] = {0, 9, 2342, 19200300, 100, 1, 1};

enum { NAME_TYPE_SKIP = -1, NAME_TYPE_EMAIL = -2 };

int name_attr_type(const asn1_oid &oid) {
    if (oid.len == 4 && oid.oid[0] == 2 && oid.oid[1] == 5 && oid.oid[2] == 4) {
        switch (oid.oid[3]) {
            case 3: return X509_NAME_ATTR_CN;
            case 6: return X509_NAME_ATTR_C;
            case 7: return X509_NAME_ATTR_L;
            case 8: return X509_NAME_ATTR_ST;
            case 10: return X509_NAME_ATTR_O;
            case 11: return X509_NAME_ATTR_OU;
            default: return NAME_TYPE_SKIP;
        }
    }
    if (oid_equals(oid, kOidDomainComponent, 7)) return X509_NAME_ATTR_DC;
    if (oid_equals(oid, kOidUserId, 7)) return X509_NAME_ATTR_UID;
    if (oid_equals(oid, kOidEmail, 7)) return NAME_TYPE_EMAIL;
    return NAME_TYPE_SKIP;
}

// One RelativeDistinguishedName; only its first AttributeTypeAndValue is
// read. `*next` is the position after the SET.
int x509_parse_rdn(const uint8_t *pos, const uint8_t *end, x509_name *name,
                   const uint8_t **next) {
    asn1_hdr set = {};
    if (!read_hdr(pos, end, &set) || !is_universal(set, ASN1_TAG_SET)) {
        return X509_PARSE_ERROR_INVALID_SET;
    }
    *next = content_end(set);

    asn1_hdr atv = {};
    if (!read_hdr(set.payload, content_end(set), &atv) ||
        !is_universal(atv, ASN1_TAG_SEQUENCE)) {
        return X509_PARSE_ERROR_INVALID_SEQUENCE;
    }
    asn1_oid type = {};
    const uint8_t *value_pos = nullptr;
    if (asn1_get_oid(atv.payload, atv.length, &type, &value_pos) != 0) {
        return X509_PARSE_ERROR_INVALID_OID;
    }
    asn1_hdr value = {};
    if (!read_hdr(value_pos, content_end(atv), &value) ||
        value.class_ != ASN1_CLASS_UNIVERSAL) {
        return X509_PARSE_ERROR_UNDEFINED;
    }

    const int kind = name_attr_type(type);
    if (kind == NAME_TYPE_SKIP) return 0;
    if (kind == NAME_TYPE_EMAIL) {
        name->email = reinterpret_cast<const char *>(value.payload);
        name->email_len = value.length;
        return 0;
    }
    if (name->num_attr >= X509_MAX_NAME_ATTRIBUTES) return X509_PARSE_ERROR_UNDEFINED;
    if (has_zero_octet(value.payload, value.length)) return X509_PARSE_ERROR_UNDEFINED;
    x509_name_attr *attr = &name->attr[name->num_attr++];
    attr->type = static_cast<x509_name_attr_type>(kind);
    attr->value = reinterpret_cast<const char *>(value.payload);
    attr->value_size = value.length;
    return 0;
}

int x509_parse_name(const uint8_t *buf, const uint8_t *end, x509_name *name,
                    const uint8_t **next) {
    asn1_hdr seq = {};
    if (!read_hdr(buf, end, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE)) {
        return X509_PARSE_ERROR_INVALID_SEQUENCE;
    }
    *next = content_end(seq);

    const uint8_t *pos = seq.payload;
    const uint8_t *const name_end = content_end(seq);
    while (pos < name_end) {
        const uint8_t *rdn_next = nullptr;
        const int ret = x509_parse_rdn(pos, name_end, name, &rdn_next);
        if (ret != 0) {
            x509_reset_name(name);
            return ret;
        }
        pos = rdn_next;
    }
    return 0;
}

// ---------------------------------------------------------------- times

// 1 with `*val` set when `len` characters are all decimal digits, else 0
// (leaving the partial value).
int x509_atoi(const uint8_t *str, size_t len, int *val) {
    if (val == nullptr) return 0;
    *val = 0;
    for (size_t i = 0; i < len; i++) {
        if (str[i] < '0' || str[i] > '9') return 0;
        *val = *val * 10 + (str[i] - '0');
    }
    return 1;
}

int x509_parse_time(const uint8_t *buf, size_t len, uint32_t tag, x509_parser_time *val) {
    memset(val, 0, sizeof(*val));
    const uint8_t *p = buf;
    int year = 0;
    if (tag == ASN1_TAG_UTCTIME) {
        if (len != 13 || buf[12] != 'Z') return -1;
        if (!x509_atoi(p, 2, &year)) return -1;
        year += year >= 50 ? 1900 : 2000;
        p += 2;
    } else if (tag == ASN1_TAG_GENERALIZEDTIME) {
        if (len != 15 || buf[14] != 'Z') return -1;
        if (!x509_atoi(p, 4, &year)) return -1;
        p += 4;
    } else {
        return -1;
    }
    int fields[5] = {0, 0, 0, 0, 0};  // mon, mday, hour, min, sec
    for (int i = 0; i < 5; i++) {
        if (!x509_atoi(p, 2, &fields[i])) {
            memset(val, 0, sizeof(*val));
            return -1;
        }
        p += 2;
    }
    val->year = static_cast<uint16_t>(year);
    val->mon = static_cast<uint8_t>(fields[0]);
    val->mday = static_cast<uint8_t>(fields[1]);
    val->hour = static_cast<uint8_t>(fields[2]);
    val->min = static_cast<uint8_t>(fields[3]);
    val->sec = static_cast<uint8_t>(fields[4]);
    val->start = buf;
    val->end = p;
    return 0;
}

int x509_parse_validity(const uint8_t *buf, const uint8_t *end, x509_certificate *cert,
                        const uint8_t **next) {
    asn1_hdr seq = {};
    if (!read_hdr(buf, end, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE)) return -1;
    *next = content_end(seq);

    asn1_hdr t = {};
    if (!read_hdr(seq.payload, content_end(seq), &t) || t.class_ != ASN1_CLASS_UNIVERSAL ||
        x509_parse_time(t.payload, t.length, t.tag, &cert->not_before) != 0) {
        return -1;
    }
    const uint8_t *second = content_end(t);
    if (!read_hdr(second, content_end(seq), &t) || t.class_ != ASN1_CLASS_UNIVERSAL ||
        x509_parse_time(t.payload, t.length, t.tag, &cert->not_after) != 0) {
        return -1;
    }
    return 0;
}

// ------------------------------------------------- algorithms and keys

int x509_parse_algorithm_identifier(const uint8_t *buf, const uint8_t *end,
                                    x509_algorithm_identifier *id, const uint8_t **next) {
    asn1_hdr seq = {};
    if (!read_hdr(buf, end, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE)) return -1;
    *next = content_end(seq);

    const uint8_t *params = nullptr;
    if (asn1_get_oid(seq.payload, seq.length, &id->oid, &params) != 0) return -1;
    const uint8_t *after = nullptr;
    if (asn1_get_oid(params, static_cast<size_t>(content_end(seq) - params),
                     &id->oid_custom_1, &after) != 0) {
        // Parameters that are not an identifier (NULL, absent, anything).
        memset(&id->oid_custom_1, 0, sizeof(id->oid_custom_1));
    }
    return 0;
}

int x509_parse_public_key(const uint8_t *buf, const uint8_t *end, x509_certificate *cert,
                          const uint8_t **next) {
    asn1_hdr seq = {};
    if (!read_hdr(buf, end, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE)) return -1;
    *next = content_end(seq);

    const uint8_t *pos = nullptr;
    if (x509_parse_algorithm_identifier(seq.payload, content_end(seq), &cert->public_key_alg,
                                        &pos) != 0) {
        return -1;
    }
    asn1_hdr bits = {};
    if (!read_hdr(pos, content_end(seq), &bits) || !is_universal(bits, ASN1_TAG_BITSTRING) ||
        bits.length == 0) {
        return -1;
    }
    cert->public_key = bits.payload + 1;
    cert->public_key_len = bits.length - 1;
    return 0;
}

// ---------------------------------------------------------------- TBS

int x509_parse_tbs_certificate(const uint8_t *buf, const uint8_t *end, x509_certificate *cert,
                               const uint8_t **next) {
    asn1_hdr hdr = {};
    if (!read_hdr(buf, end, &hdr) || !is_universal(hdr, ASN1_TAG_SEQUENCE)) {
        return X509_PARSE_ERROR_INVALID_SEQUENCE;
    }
    const uint8_t *const tbs_end = content_end(hdr);
    *next = tbs_end;

    if (!read_hdr(hdr.payload, tbs_end, &hdr)) return X509_PARSE_ERROR_INVALID_HEADER;

    if (hdr.class_ == ASN1_CLASS_CONTEXT_SPECIFIC) {
        // [0] EXPLICIT Version
        if (!read_hdr(hdr.payload, tbs_end, &hdr)) return X509_PARSE_ERROR_INVALID_HEADER;
        if (!is_universal(hdr, ASN1_TAG_INTEGER) || hdr.length != 1) {
            return X509_PARSE_ERROR_VERSION_TAG;
        }
        const uint8_t v = hdr.payload[0];
        if (v > X509_CERT_V3) return X509_PARSE_ERROR_VERSION_TAG;
        cert->version = static_cast<cert_version_t>(v);
        if (!read_hdr(content_end(hdr), tbs_end, &hdr)) return X509_PARSE_ERROR_INVALID_HEADER;
    } else {
        cert->version = X509_CERT_V1;
    }

    if (!is_universal(hdr, ASN1_TAG_INTEGER)) return X509_PARSE_ERROR_INVALID_TAG;
    cert->serial_number = 0;
    for (uint32_t i = 0; i < hdr.length; i++) {
        cert->serial_number = (cert->serial_number << 8) | hdr.payload[i];
    }
    const uint8_t *pos = content_end(hdr);

    if (x509_parse_algorithm_identifier(pos, tbs_end, &cert->signature, &pos) != 0) {
        return X509_PARSE_ERROR_ALGORITHM_IDENTIFIER;
    }
    if (x509_parse_name(pos, tbs_end, &cert->issuer, &pos) != 0) return X509_PARSE_ERROR_NAME;
    if (x509_parse_validity(pos, tbs_end, cert, &pos) != 0) return X509_PARSE_ERROR_VALIDITY;
    if (x509_parse_name(pos, tbs_end, &cert->subject, &pos) != 0) return X509_PARSE_ERROR_NAME;
    if (x509_parse_public_key(pos, tbs_end, cert, &pos) != 0) {
        return X509_PARSE_ERROR_PUBLIC_KEY;
    }

    // Whatever follows the key of a version 1 certificate is not examined.
    if (pos == tbs_end || cert->version == X509_CERT_V1) return X509_PARSE_OK;

    if (!read_hdr(pos, tbs_end, &hdr) || hdr.class_ != ASN1_CLASS_CONTEXT_SPECIFIC) {
        return X509_PARSE_ERROR_INVALID_HEADER;
    }
    if (hdr.tag == 1) {  // issuerUniqueID
        if (content_end(hdr) == tbs_end) return X509_PARSE_OK;
        if (!read_hdr(content_end(hdr), tbs_end, &hdr) ||
            hdr.class_ != ASN1_CLASS_CONTEXT_SPECIFIC) {
            return X509_PARSE_ERROR_INVALID_TAG;
        }
    }
    if (hdr.tag == 2) {  // subjectUniqueID
        if (content_end(hdr) == tbs_end) return X509_PARSE_OK;
        if (!read_hdr(content_end(hdr), tbs_end, &hdr) ||
            hdr.class_ != ASN1_CLASS_CONTEXT_SPECIFIC) {
            return X509_PARSE_ERROR_INVALID_HEADER;
        }
    }
    if (hdr.tag != 3) return X509_PARSE_OK;
    if (cert->version != X509_CERT_V3) return X509_PARSE_ERROR_EXTENSIONS;
    if (x509_parse_extensions(cert, hdr.payload, hdr.length) < 0) {
        return X509_PARSE_ERROR_EXTENSIONS;
    }
    return X509_PARSE_OK;
}

// ---------------------------------------------------------- extensions

int x509_parse_ext_key_usage(x509_certificate *cert, const uint8_t *pos, size_t len) {
    asn1_hdr hdr = {};
    if (!read_hdr(pos, pos + len, &hdr) || !is_universal(hdr, ASN1_TAG_BITSTRING) ||
        hdr.length == 0) {
        return -1;
    }
    cert->exts.extensions_present |= X509_EXT_KEY_USAGE;
    cert->exts.key_usage = asn1_bit_string_to_long(hdr.payload, hdr.length);
    return 0;
}

int x509_parse_ext_basic_constraints(x509_certificate *cert, const uint8_t *pos, size_t len) {
    const uint8_t *const value_end = pos + len;
    asn1_hdr seq = {};
    if (!read_hdr(pos, value_end, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE)) return -1;
    cert->exts.extensions_present |= X509_EXT_BASIC_CONSTRAINTS;
    if (seq.length == 0) return 0;

    asn1_hdr hdr = {};
    if (!read_hdr(seq.payload, content_end(seq), &hdr) || hdr.class_ != ASN1_CLASS_UNIVERSAL) {
        return -1;
    }
    if (hdr.tag == ASN1_TAG_BOOLEAN) {
        if (hdr.length != 1) return -1;
        cert->exts.ca = hdr.payload[0];
        if (content_end(hdr) == value_end) return 0;
        if (!read_hdr(content_end(hdr), value_end, &hdr) ||
            hdr.class_ != ASN1_CLASS_UNIVERSAL) {
            return -1;
        }
    }
    if (hdr.tag != ASN1_TAG_INTEGER) return -1;
    uint32_t path_len = 0;
    for (uint32_t i = 0; i < hdr.length; i++) path_len = (path_len << 8) | hdr.payload[i];
    cert->exts.path_len_constraint = path_len;
    cert->exts.extensions_present |= X509_EXT_PATH_LEN_CONSTRAINT;
    return 0;
}

int x509_parse_ext_subject_key_identifier(x509_certificate *cert, const uint8_t *pos,
                                          size_t len) {
    asn1_hdr hdr = {};
    if (!read_hdr(pos, pos + len, &hdr) || hdr.tag != ASN1_TAG_OCTETSTRING ||
        !fits_int(hdr.length)) {
        return -1;
    }
    cert->exts.extensions_present |= X509_EXT_SUBJECT_KEY_IDENTIFIER;
    cert->exts.subjectKeyIdentifier.length = static_cast<int>(hdr.length);
    cert->exts.subjectKeyIdentifier.data = hdr.payload;
    return 0;
}

int x509_parse_ext_authority_key_identifier(x509_certificate *cert, const uint8_t *pos,
                                            size_t len) {
    asn1_hdr seq = {};
    if (!read_hdr(pos, pos + len, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE)) {
        printf("[D]VEXIR x509_parse_ext_authority_key_identifier: not a sequence, tag=%d, "
               "class=%d\n",
               static_cast<int>(seq.tag), static_cast<int>(seq.class_));
        return -1;
    }
    asn1_hdr key_id = {};
    if (!read_hdr(seq.payload, content_end(seq), &key_id) ||
        key_id.class_ != ASN1_CLASS_CONTEXT_SPECIFIC || key_id.tag != 0 ||
        !fits_int(key_id.length)) {
        printf("[D]VEXIR x509_parse_ext_authority_key_identifier: not a expl_0\n");
        return -1;
    }
    cert->exts.extensions_present |= X509_EXT_AUTHORITY_KEY_IDENTIFIER;
    cert->exts.authorityKeyIdentifier.length = static_cast<int>(key_id.length);
    cert->exts.authorityKeyIdentifier.data = key_id.payload;
    return 0;
}

int x509_parse_ext_crl_distribution_points(x509_certificate *cert, const uint8_t *pos,
                                           size_t len) {
    asn1_hdr seq = {};
    if (!read_hdr(pos, pos + len, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE) ||
        len > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    cert->exts.CRLDistributionPoints.length = static_cast<int>(len);
    cert->exts.CRLDistributionPoints.data = pos;
    cert->exts.extensions_present |= X509_EXT_CRL_DISTRIBUTION_POINTS;
    return 0;
}

int x509_parse_ext_authority_info_access(x509_certificate *cert, const uint8_t *pos,
                                         size_t len) {
    asn1_hdr seq = {};
    asn1_hdr first = {};
    if (!read_hdr(pos, pos + len, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE) ||
        !read_hdr(seq.payload, content_end(seq), &first) ||
        !is_universal(first, ASN1_TAG_SEQUENCE) || len > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    cert->exts.authorityInformationAccess.length = static_cast<int>(len);
    cert->exts.authorityInformationAccess.data = pos;
    cert->exts.extensions_present |= X509_EXT_AUTHORITY_INFO_ACCESS;
    return 0;
}

// GeneralName kinds that are text: a zero octet inside is refused, since
// the values are later handled as C text by their users.
int x509_parse_alt_name_text(const char **field, size_t *field_len, const uint8_t *pos,
                             size_t len) {
    *field = reinterpret_cast<const char *>(pos);
    *field_len = len;
    if (has_zero_octet(pos, len)) {
        *field = nullptr;
        *field_len = 0;
        return -1;
    }
    return 0;
}

int x509_parse_alt_name_rfc8222(x509_name *name, const uint8_t *pos, size_t len) {
    return x509_parse_alt_name_text(&name->alt_email, &name->alt_email_len, pos, len);
}

int x509_parse_alt_name_dns(x509_name *name, const uint8_t *pos, size_t len) {
    return x509_parse_alt_name_text(&name->dns, &name->dns_len, pos, len);
}

int x509_parse_alt_name_uri(x509_name *name, const uint8_t *pos, size_t len) {
    return x509_parse_alt_name_text(&name->uri, &name->uri_len, pos, len);
}

int x509_parse_alt_name_ip(x509_name *name, const uint8_t *pos, size_t len) {
    name->ip = pos;
    name->ip_len = len;
    return 0;
}

int x509_parse_alt_name_rid(x509_name *name, const uint8_t *pos, size_t len) {
    return asn1_parse_oid(pos, len, &name->rid) == 0 ? 0 : -1;
}

int x509_parse_ext_alt_name(x509_name *name, const uint8_t *pos, size_t len) {
    const uint8_t *const end = pos + len;
    while (pos < end) {
        asn1_hdr hdr = {};
        if (!read_hdr(pos, end, &hdr)) return -1;
        pos = content_end(hdr);
        if (hdr.class_ != ASN1_CLASS_CONTEXT_SPECIFIC) continue;
        int ret = 0;
        switch (hdr.tag) {
            case 1: ret = x509_parse_alt_name_rfc8222(name, hdr.payload, hdr.length); break;
            case 2: ret = x509_parse_alt_name_dns(name, hdr.payload, hdr.length); break;
            case 6: ret = x509_parse_alt_name_uri(name, hdr.payload, hdr.length); break;
            case 7: ret = x509_parse_alt_name_ip(name, hdr.payload, hdr.length); break;
            case 8: ret = x509_parse_alt_name_rid(name, hdr.payload, hdr.length); break;
            default: break;  // otherName, x400Address, directoryName, ...
        }
        if (ret != 0) return ret;
    }
    return 0;
}

int x509_parse_ext_any_alt_name(x509_name *name, uint32_t flag, x509_certificate *cert,
                                const uint8_t *pos, size_t len) {
    asn1_hdr seq = {};
    if (!read_hdr(pos, pos + len, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE)) return -1;
    cert->exts.extensions_present |= flag;
    if (seq.length == 0) return 0;
    return x509_parse_ext_alt_name(name, seq.payload, seq.length);
}

int x509_parse_ext_subject_alt_name(x509_certificate *cert, const uint8_t *pos, size_t len) {
    return x509_parse_ext_any_alt_name(&cert->subject, X509_EXT_SUBJECT_ALT_NAME, cert, pos,
                                       len);
}

int x509_parse_ext_issuer_alt_name(x509_certificate *cert, const uint8_t *pos, size_t len) {
    return x509_parse_ext_any_alt_name(&cert->issuer, X509_EXT_ISSUER_ALT_NAME, cert, pos,
                                       len);
}

// 2.5.29.x
bool x509_id_ce_oid(const asn1_oid &oid) {
    return oid.len >= 4 && oid.oid[0] == 2 && oid.oid[1] == 5 && oid.oid[2] == 29;
}

// 1.3.6.1.5.5.7.1.x
bool x509_id_pe_oid(const asn1_oid &oid) {
    static const uint32_t kPrefix[] = {1, 3, 6, 1, 5, 5, 7, 1};
    if (oid.len < 9) return false;
    for (size_t i = 0; i < 8; i++) {
        if (oid.oid[i] != kPrefix[i]) return false;
    }
    return true;
}

// 0 decoded, 1 not recognised, negative on failure.
int x509_parse_extension_data(x509_certificate *cert, const asn1_oid &oid, const uint8_t *pos,
                              size_t len) {
    if (x509_id_ce_oid(oid)) {
        switch (oid.oid[3]) {
            case 14: return x509_parse_ext_subject_key_identifier(cert, pos, len);
            case 15: return x509_parse_ext_key_usage(cert, pos, len);
            case 17: return x509_parse_ext_subject_alt_name(cert, pos, len);
            case 18: return x509_parse_ext_issuer_alt_name(cert, pos, len);
            case 19: return x509_parse_ext_basic_constraints(cert, pos, len);
            case 31: return x509_parse_ext_crl_distribution_points(cert, pos, len);
            case 35: return x509_parse_ext_authority_key_identifier(cert, pos, len);
            case 37: return 0;  // extKeyUsage: accepted, not decoded
            default: return 1;
        }
    }
    if (x509_id_pe_oid(oid) && oid.oid[8] == 1) {
        return x509_parse_ext_authority_info_access(cert, pos, len);
    }
    return 1;
}

int x509_parse_extension(x509_certificate *cert, const uint8_t *pos, const uint8_t *end,
                         const uint8_t **next) {
    asn1_hdr ext = {};
    if (!read_hdr(pos, end, &ext) || !is_universal(ext, ASN1_TAG_SEQUENCE)) return -1;
    *next = content_end(ext);

    asn1_oid oid = {};
    const uint8_t *p = nullptr;
    if (asn1_get_oid(ext.payload, ext.length, &oid, &p) != 0) return -1;

    asn1_hdr hdr = {};
    if (!read_hdr(p, content_end(ext), &hdr) || hdr.class_ != ASN1_CLASS_UNIVERSAL ||
        (hdr.tag != ASN1_TAG_BOOLEAN && hdr.tag != ASN1_TAG_OCTETSTRING)) {
        return -1;
    }
    bool critical = false;
    if (hdr.tag == ASN1_TAG_BOOLEAN) {
        if (hdr.length != 1) return -1;
        critical = hdr.payload[0] != 0;
        if (!read_hdr(content_end(hdr), content_end(ext), &hdr) ||
            !is_universal(hdr, ASN1_TAG_OCTETSTRING)) {
            return -1;
        }
    }
    const int ret = x509_parse_extension_data(cert, oid, hdr.payload, hdr.length);
    if (ret < 0) return ret;
    if (ret == 1) return critical ? -1 : 0;
    return 0;
}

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
    if (buf == nullptr || len == 0 || cert == nullptr) {
        return X509_PARSE_ERROR_INVALID_ARGUMENTS;
    }
    memset(cert, 0, sizeof(*cert));
    cert->cert_start = buf;
    cert->cert_len = len;

    asn1_hdr hdr = {};
    if (asn1_get_next(buf, len, &hdr) != 0 || !is_universal(hdr, ASN1_TAG_SEQUENCE)) {
        return X509_PARSE_ERROR_INVALID_SEQUENCE;
    }
    const uint8_t *const end = content_end(hdr);
    cert->cert_len = static_cast<size_t>(end - buf);

    cert->tbs_cert_start = hdr.payload;
    const uint8_t *pos = nullptr;
    const int ret = x509_parse_tbs_certificate(hdr.payload, end, cert, &pos);
    if (ret != 0) return static_cast<x509_parser_error_t>(ret);
    cert->tbs_cert_len = static_cast<size_t>(pos - cert->tbs_cert_start);

    if (x509_parse_algorithm_identifier(pos, end, &cert->signature_alg, &pos) != 0) {
        return X509_PARSE_ERROR_ALGORITHM_IDENTIFIER;
    }
    if (!read_hdr(pos, end, &hdr) || !is_universal(hdr, ASN1_TAG_BITSTRING)) {
        return X509_PARSE_ERROR_EXPECTED_BITSTRING;
    }
    if (hdr.length == 0) return X509_PARSE_ERROR_INVALID_HEADER;
    if (hdr.payload[0] != 0) return X509_PARSE_ERROR_SIGNATURE_LENGTH;
    cert->sign_value = hdr.payload + 1;
    cert->sign_value_len = hdr.length - 1;
    return X509_PARSE_OK;
}

int x509_parse_extensions(x509_certificate *cert, const uint8_t *pos, size_t len) {
    if (cert == nullptr || pos == nullptr) return -1;
    asn1_hdr seq = {};
    if (!read_hdr(pos, pos + len, &seq) || !is_universal(seq, ASN1_TAG_SEQUENCE)) return -1;
    const uint8_t *p = seq.payload;
    const uint8_t *const end = content_end(seq);
    while (p < end) {
        if (x509_parse_extension(cert, p, end, &p) < 0) return -1;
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

}  // namespace ta
