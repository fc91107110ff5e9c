// Certificate generation from a static DER generator template.
//
// The template is filled for each generation (every node that varies gets
// its kind and value each time, so nothing of an earlier generation carries
// over), encoded with an all-zero signature of the signing key's length,
// parsed back to find the signed octets, signed in place and checked again.

#include "x509/da_cert_gencer.h"
#include "x509/da_cert_gencer_keys.h"

#include <string.h>

#include <openssl/bn.h>

#include "common/ByteOrder.h"
#include "common/DebugPrint.h"
#include "crypto/rand/rand_lib.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "crypto/sec_alloc.h"
#include "platform/Digest.h"
#include "x509/asn1ec.h"
#include "x509/da_cert_parcer.h"

namespace ta {

// ---- Object identifiers -------------------------------------------------

namespace {

const uint32_t sha256WithRSAEncryptionOID[] = {1, 2, 840, 113549, 1, 1, 11};
const uint32_t commonNameOID[] = {2, 5, 4, 3};
const uint32_t countryNameOID[] = {2, 5, 4, 6};
const uint32_t localityNameOID[] = {2, 5, 4, 7};
const uint32_t organizationalUnitNameOID[] = {2, 5, 4, 11};
const uint32_t uidOID[] = {0, 9, 2342, 19200300, 100, 1, 1};
const uint32_t keyUsageOID[] = {2, 5, 29, 15};
const uint32_t extKeyUsageOID[] = {2, 5, 29, 37};
const uint32_t authorityKeyIdentifierOID[] = {2, 5, 29, 35};

}  // namespace

const asn1_object_t sha256WithRSAEncryption = asn1_object_of(sha256WithRSAEncryptionOID);
const asn1_object_t commonName = asn1_object_of(commonNameOID);
const asn1_object_t countryName = asn1_object_of(countryNameOID);
const asn1_object_t localityName = asn1_object_of(localityNameOID);
const asn1_object_t organizationalUnitName = asn1_object_of(organizationalUnitNameOID);
const asn1_object_t uidObject = asn1_object_of(uidOID);
const asn1_object_t keyUsage = asn1_object_of(keyUsageOID);
const asn1_object_t extKeyUsage = asn1_object_of(extKeyUsageOID);
const asn1_object_t authorityKeyIdentifier = asn1_object_of(authorityKeyIdentifierOID);


// ---- The template ---------------------------------------------------------

namespace {

// Indices of the TBSCertificate nodes that vary per generation.
enum {
    // The values are positions in TBSCertificate below. Reordering that array without these
    // constants would make genCertASN1 overwrite the wrong node.
    TBS_VERSION = 0,
    TBS_SERIAL = 1,
    TBS_SIGNATURE = 2,
    TBS_ISSUER = 3,
    TBS_VALIDITY = 4,
    TBS_SUBJECT = 5,
    TBS_PUBLIC_KEY = 6,
    TBS_EXTENSIONS = 7,
};
// Three positions plus one for the end node. The optional extension comes last because an unused
// slot holds ASN1_TYPE_END, and a gap in the middle would cut off whatever follows it.
enum { EXT_KEY_USAGE = 0, EXT_AUTHORITY_KEY_ID = 1, EXT_EXT_KEY_USAGE = 2, EXT_SLOTS = 4 };

uint8_t keyUsageStringRaw[] = {0xF0};
// digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment
asn1_string_t keyUsageString = {1, keyUsageStringRaw, 4};
// Encodes to 03 02 04 F0: tag, length 2, the count of 4 unused bits, then the flags.
// asn1_build_ext wraps these four octets in the extension's OCTET STRING.
const asn1_gen_t keyUsageBitString = {ASN1_TYPE_BITSTRING, &keyUsageString};

asn1_gen_t Version[] = {{ASN1_TYPE_LONG, asn1_long_value(X509_CERT_V3)}, {ASN1_TYPE_END, nullptr}};
// Used twice in the template, inside the signed part and next to the signature. X.509 wants both
// to be equal, and sharing one array keeps them so when genCertASN1 substitutes the algorithm.
asn1_gen_t AlgorithmIdentifier[] = {
    {ASN1_TYPE_OBJECT, &sha256WithRSAEncryption}, {ASN1_TYPE_NULL, nullptr}, {ASN1_TYPE_END, nullptr}};

// With the IMPL_0 node around it, a key identifier of 20 octets encodes to 80 14 and the octets;
// the SEQUENCE above adds 30 16 in front. The RAW node adds no tag of its own.
asn1_gen_t authorityKeyIdentifier80[] = {{ASN1_TYPE_RAW, nullptr}, {ASN1_TYPE_END, nullptr}};
asn1_gen_t authorityKeyIdentifierInc[] = {{ASN1_TYPE_IMPL_0, authorityKeyIdentifier80},
                                          {ASN1_TYPE_END, nullptr}};
const asn1_gen_t authorityKeyIdentifierExt = {ASN1_TYPE_SEQUENCE, authorityKeyIdentifierInc};

// Start, end and the end node. genCertASN1 picks the node kind for each time, as the two can need
// different encodings.
asn1_gen_t Validity[3];
asn1_gen_t Extensions[EXT_SLOTS];
asn1_gen_t ExtensionsA3[] = {{ASN1_TYPE_SEQUENCE, Extensions}, {ASN1_TYPE_END, nullptr}};

// The signature is generated as zeros and written into the output later;
// this array itself is never written.
uint8_t signatureValue[CERT_MAX_SIGNATURE_LEN];
// The size is set for each generation to the signing key's length, at most the size of
// signatureValue.
asn1_string_t signature = {0, signatureValue, 0};

// The null SEQUENCE values are placeholders. asn1_validate refuses the tree while one of them is
// unfilled, so genCertASN1 must set issuer, subject and public key before encoding.
asn1_gen_t TBSCertificate[] = {
    {ASN1_TYPE_EXPL_0, Version},
    {ASN1_TYPE_LONG, asn1_long_value(0)},
    {ASN1_TYPE_SEQUENCE, AlgorithmIdentifier},
    {ASN1_TYPE_SEQUENCE, nullptr},  // issuer
    {ASN1_TYPE_SEQUENCE, Validity},
    {ASN1_TYPE_SEQUENCE, nullptr},  // subject
    {ASN1_TYPE_SEQUENCE, nullptr},  // subject public key info
    {ASN1_TYPE_EXPL_3, ExtensionsA3},
    {ASN1_TYPE_END, nullptr},
};

asn1_gen_t Certificate[] = {
    {ASN1_TYPE_SEQUENCE, TBSCertificate},
    {ASN1_TYPE_SEQUENCE, AlgorithmIdentifier},
    {ASN1_TYPE_BITSTRING, &signature},
    {ASN1_TYPE_END, nullptr},
};

// For the fields genCertASN1 reads, null data means no substitution and the default is generated.
struct substitute_attrs_t {
    asn1_string_t exponent;
    asn1_string_t subject;
    asn1_string_t keyusage;
    asn1_string_t extKeyusage;
    asn1_string_t signAlgo;
};
substitute_attrs_t substituteAttrs;

// Backs the subject's UID attribute after genCertStruct returns. The next call overwrites it, so a
// certificate record filled earlier must not be used past that point.
char uid[CERT_UID_BUF_LEN];

// Non-zero BOOLEAN value: TRUE.
const void *const ASN1_TRUE = asn1_long_value(1);

}  // namespace

// ---- Attribute substitution -----------------------------------------------

int32_t setAttrSubst(TlvTag_t attr, const uint8_t *raw, int size) {
    // Records a replacement for one attribute. Which form raw needs follows from its use in
    // genCertASN1: subject and algorithm go in as RAW nodes and so must bring their own tag and
    // length, while key usage and extended key usage become the content of the extension's OCTET
    // STRING.
    asn1_string_t *field = nullptr;
    switch (attr) {
        case TLV_EXPONENT: field = &substituteAttrs.exponent; break;
        case TLV_HASH_ALGO: field = &substituteAttrs.signAlgo; break;
        case TLV_SUBJECT: field = &substituteAttrs.subject; break;
        case TLV_KEYUSAGE: field = &substituteAttrs.keyusage; break;
        case TLV_EXT_KEYUSAGE: field = &substituteAttrs.extKeyusage; break;
        default:
            printf("[E]VEXIR setAttrSubst: unsupported attribute\n");
            return -2;
    }
    // A negative size would turn into a huge read at generation time.
    if (size < 0) {
        printf("[E]VEXIR setAttrSubst: bad size %d\n", size);
        return -2;
    }
    if (field == nullptr) {
        printf("[E]VEXIR setAttrSubst: ptr is NULL!\n");
        return -3;
    }
    // The pointer is kept, not the octets, so the caller's buffer must stay valid and unchanged
    // until generation is over.
    field->data = const_cast<uint8_t *>(raw);
    field->size = size;
    return 0;
}

// Substitutions stay in force from one generation to the next; this call is what drops them,
// together with the pointers to the caller's buffers.
void initAttrSubst(void) { memset(&substituteAttrs, 0, sizeof(substituteAttrs)); }

// ---- Serial, UID, validity ------------------------------------------------

uint16_t gen_serial_number(void) {
    uint8_t bytes[2] = {0, 0};
    // 0x8000 lies outside the 15-bit range of real serials, so it can serve as the failure value
    // that genCertStruct tests for.
    if (getRandBlock(bytes, sizeof(bytes)) != 0) return 0x8000;
    const uint16_t serial = load_le16(bytes);
    // Clearing the top bit keeps the result within 0 to 0x7FFF: octets 34 F2 load as 0xF234 and
    // give 0x7234.
    return static_cast<uint16_t>(serial & 0x7FFF);
}

// Builds issuer UID, service, ':', model, ':', serial number. No separator is put between the
// issuer UID and the service name. issuer_uid must not lie inside out, which is cleared before the
// copy.
int32_t gen_uid(char *out, int out_len, const KeyInfo_t *keyinfo, const char *issuer_uid,
                int issuer_uid_len) {
    if (issuer_uid == nullptr || issuer_uid_len <= 0) {
        printf("[E]VEXIR Issuer UID must be specified\n");
        return -2;
    }
    if (out == nullptr || keyinfo == nullptr || out_len < issuer_uid_len) return -2;
    printf("[D]VEXIR Generating UID: issuer_uid = '%.*s', issuer_uid_len=%d, space available: %d\n",
           issuer_uid_len, issuer_uid, issuer_uid_len, out_len);

    memset(out, 0, static_cast<size_t>(out_len));
    // A zero octet inside the given length ends the issuer UID early; the space check below still
    // counts the full length.
    const size_t issuer_len = strnlen(issuer_uid, static_cast<size_t>(issuer_uid_len));
    memcpy(out, issuer_uid, issuer_len);

    const char *service = reinterpret_cast<const char *>(keyinfo->serviceName);
    const char *model = reinterpret_cast<const char *>(keyinfo->model);
    const char *serialno = reinterpret_cast<const char *>(keyinfo->serialno);
    // The bounded length accepts a field that is filled to its last octet and has no terminator.
    const size_t service_len = strnlen(service, sizeof(keyinfo->serviceName));
    const size_t model_len = strnlen(model, sizeof(keyinfo->model));
    const size_t serial_len = strnlen(serialno, sizeof(keyinfo->serialno));
    // The 2 stands for the colons. With names of 5, 4 and 6 characters need is 17; an issuer UID
    // of 10 then requires out_len of at least 28, because left must exceed need to leave room for
    // the terminator.
    const size_t need = service_len + model_len + serial_len + 2;
    const size_t left = static_cast<size_t>(out_len - issuer_uid_len);
    if (left <= need) {
        printf("[D]VEXIR Additional space for UID required: %d\n", static_cast<int>(need));
        printf("[E]VEXIR Not enough space to store UID\n");
        return -2;
    }

    size_t pos = issuer_len;
    memcpy(out + pos, service, service_len);
    pos += service_len;
    out[pos++] = ':';
    memcpy(out + pos, model, model_len);
    pos += model_len;
    out[pos++] = ':';
    memcpy(out + pos, serialno, serial_len);
    pos += serial_len;
    out[pos] = '\0';
    printf("[D]VEXIR UID generated, length=%d\n", static_cast<int>(pos));
    return 0;
}

namespace {

// Writes the last two decimal digits of v with a leading zero, so 7 becomes "07"; no terminator is
// added.
void put2(char *p, unsigned v) {
    p[0] = static_cast<char>('0' + (v / 10) % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// UTCTime covers 1950..2049 only; outside it a two-digit year would read
// back a century off, so those years are written as GeneralizedTime.
bool time_needs_generalized(const x509_parser_time &t) { return t.year < 1950 || t.year > 2049; }

// Writes YYMMDDhhmmssZ, or the same with a four-digit year when UTCTime cannot express it. 3
// February 2031, 04:05:06 gives 310203040506Z (13 characters); the same day in 2050 gives
// 20500203040506Z (15).
int32_t write_time(char *buf, int cap, const x509_parser_time &t) {
    if (buf == nullptr) return -2;
    // Plain range checks, so that every field fits its two digits. Whether the day exists in that
    // month is not examined.
    if (t.mon < 1 || t.mon > 12 || t.mday < 1 || t.mday > 31 || t.hour > 23 || t.min > 59 ||
        t.sec > 59)
        return -2;
    const bool generalized = time_needs_generalized(t);
    if (generalized && t.year > 9999) return -2;
    const int text_len = generalized ? 15 : 13;
    // One more than the text for the terminator, which genCertASN1 needs to measure the result
    // with strlen.
    if (cap < text_len + 1) return -2;
    char *p = buf;
    if (generalized) {
        put2(p, t.year / 100u);
        // After the century p moves on by two, so the fixed offsets below serve both forms.
        p += 2;
    }
    put2(p, t.year % 100u);
    put2(p + 2, t.mon);
    put2(p + 4, t.mday);
    put2(p + 6, t.hour);
    put2(p + 8, t.min);
    put2(p + 10, t.sec);
    p[12] = 'Z';
    p[13] = '\0';
    return 0;
}

}  // namespace

int32_t build_utc_time(char *notbefore, int notbefore_len, char *notafter, int notafter_len,
                       const x509_certificate *cert) {
    // 14 is the shorter form with its terminator; write_time checks for the longer one itself. If
    // the second time is refused, notbefore has already been written.
    if (cert == nullptr || notbefore_len < 14 || notafter_len < 14) return -2;
    if (write_time(notbefore, notbefore_len, cert->not_before) != 0) return -2;
    if (write_time(notafter, notafter_len, cert->not_after) != 0) return -2;
    return 0;
}

// ---- Names --------------------------------------------------------------------

asn1_gen_t *asn1_build_attr(const asn1_object_t *oid, asn1_type_t type, const char *value,
                            size_t value_size) {
    // SIZE_MAX is refused because value_size + 1 would wrap to 0 and the copy would run past the
    // allocation.
    if (oid == nullptr || (value == nullptr && value_size != 0) || value_size == SIZE_MAX)
        return nullptr;
    // Three separate blocks make up one RDN: the array for the SET, the attribute's SEQUENCE
    // members and the text. asn1_free releases them again by following the nodes.
    asn1_gen_t *rdn = static_cast<asn1_gen_t *>(sec_malloc(2 * sizeof(asn1_gen_t)));
    asn1_gen_t *attr = static_cast<asn1_gen_t *>(sec_malloc(3 * sizeof(asn1_gen_t)));
    char *copy = static_cast<char *>(sec_malloc(value_size + 1));
    if (rdn == nullptr || attr == nullptr || copy == nullptr) {
        sec_free(copy);
        sec_free(attr);
        sec_free(rdn);
        return nullptr;
    }
    if (value_size != 0) memcpy(copy, value, value_size);
    // String nodes are read up to a terminator, which the length-counted source need not have.
    copy[value_size] = '\0';
    // The identifier is referenced, not copied, and asn1_free leaves it alone, so it must outlive
    // the tree.
    attr[0] = {ASN1_TYPE_OBJECT, oid};
    attr[1] = {type, copy};
    attr[2] = {ASN1_TYPE_END, nullptr};
    rdn[0] = {ASN1_TYPE_SEQUENCE, attr};
    rdn[1] = {ASN1_TYPE_END, nullptr};
    return rdn;
}

// Turns a parsed name into a list of SET nodes, one attribute per RDN and in the given order. The
// caller releases the list with asn1_free. An attribute type without an identifier here fails the
// whole name instead of being left out.
asn1_gen_t *asn1_build_name(const x509_name *name) {
    // Declared ahead of the first goto, since C++ forbids jumping forward past an initialised
    // local that is still in scope at the label.
    asn1_gen_t *list = nullptr;
    asn1_gen_t *rdn = nullptr;
    size_t nodes = 0;
    size_t stored = 0;

    if (name == nullptr || name->num_attr > X509_MAX_NAME_ATTRIBUTES) return nullptr;
    nodes = name->num_attr + 1;
    list = static_cast<asn1_gen_t *>(sec_malloc(nodes * sizeof(asn1_gen_t)));
    if (list == nullptr) return nullptr;
    // Ending every slot beforehand keeps the list terminated at each step, so asn1_free can walk a
    // half-filled one on the error path.
    for (size_t i = 0; i < nodes; i++) list[i] = {ASN1_TYPE_END, nullptr};

    for (size_t i = 0; i < name->num_attr; i++) {
        const x509_name_attr &a = name->attr[i];
        const asn1_object_t *oid = nullptr;
        asn1_type_t kind = ASN1_TYPE_UTF8STRING;
        switch (a.type) {
            case X509_NAME_ATTR_CN: oid = &commonName; break;
            // X.520 defines countryName as PrintableString, unlike the other attributes, which may
            // be UTF8String.
            case X509_NAME_ATTR_C: oid = &countryName; kind = ASN1_TYPE_PRINTABLE_STRING; break;
            case X509_NAME_ATTR_L: oid = &localityName; break;
            case X509_NAME_ATTR_OU: oid = &organizationalUnitName; break;
            case X509_NAME_ATTR_UID: oid = &uidObject; break;
            default:
                printf("[D]VEXIR Unknown attribute with id %d\n", static_cast<int>(a.type));
                break;
        }
        rdn = oid != nullptr ? asn1_build_attr(oid, kind, a.value, a.value_size) : nullptr;
        if (rdn == nullptr) {
            printf("[E]VEXIR Error while generation of attribute with id %d\n",
                   static_cast<int>(a.type));
            goto err;
        }
        if (stored + 1 >= nodes) {
            printf("[E]VEXIR Not enough space to set all attributes\n");
            goto err;
        }
        list[stored++] = {ASN1_TYPE_SET, rdn};
        // The list owns the RDN from here on. Without the reset, an error at a later attribute
        // could release it twice.
        rdn = nullptr;
    }
    if (list[stored].type != ASN1_TYPE_END) {
        printf("[E]VEXIR asn1_build_name() is broken\n");
        goto err;
    }
    return list;
err:
    asn1_free(rdn);
    asn1_free(list);  // releases every stored RDN, then the list
    return nullptr;
}

// ---- Extensions -----------------------------------------------------------------

asn1_gen_t *asn1_build_ext_helper(const asn1_object_t *oid, uint8_t *value, int valueLen,
                                  int crit) {
    // Takes over value on success only. On null the caller still owns the buffer, which is why
    // both callers below free it in that case.
    if (oid == nullptr || value == nullptr || valueLen < 0) return nullptr;
    const size_t nodes = crit ? 4 : 3;
    asn1_gen_t *list = static_cast<asn1_gen_t *>(sec_malloc(nodes * sizeof(asn1_gen_t)));
    asn1_string_t *str = static_cast<asn1_string_t *>(sec_malloc(sizeof(asn1_string_t)));
    if (list == nullptr || str == nullptr) {
        sec_free(str);
        sec_free(list);
        return nullptr;
    }
    str->size = valueLen;
    str->data = value;
    str->unused = 0;
    size_t i = 0;
    list[i++] = {ASN1_TYPE_OBJECT, oid};
    // DER leaves out a field that equals its default, and critical defaults to FALSE, so the
    // BOOLEAN is present for critical extensions only.
    if (crit) list[i++] = {ASN1_TYPE_BOOLEAN, ASN1_TRUE};
    list[i++] = {ASN1_TYPE_OCTETSTRING, str};
    list[i] = {ASN1_TYPE_END, nullptr};
    return list;
}

// For a value that is already encoded. It is copied because asn1_free_ext later frees the data,
// which must not happen to the caller's buffer.
asn1_gen_t *asn1_build_ext_raw(const asn1_object_t *oid, const uint8_t *value, int valueLen,
                               int crit) {
    if (valueLen < 0 || (value == nullptr && valueLen != 0)) return nullptr;
    uint8_t *copy = static_cast<uint8_t *>(sec_malloc(static_cast<size_t>(valueLen)));
    if (copy == nullptr) return nullptr;
    if (valueLen != 0) memcpy(copy, value, static_cast<size_t>(valueLen));
    asn1_gen_t *ext = asn1_build_ext_helper(oid, copy, valueLen, crit);
    if (ext == nullptr) sec_free(copy);
    return ext;
}

// Encodes the value tree into a buffer of its own first, because an extension carries its value as
// the content of an OCTET STRING. The tree is no longer referenced after the call.
asn1_gen_t *asn1_build_ext(const asn1_object_t *oid, const asn1_gen_t *value, int crit) {
    if (value == nullptr) return nullptr;
    const uint32_t len = asn1_get_field_bytes(value);
    // The upper bound keeps the length within the int that the helper takes and the int32_t that
    // the string node stores.
    if (len == 0 || len > 0x7FFFFFFFu) return nullptr;
    uint8_t *buf = static_cast<uint8_t *>(sec_malloc(len));
    if (buf == nullptr) return nullptr;
    memset(buf, 0, len);
    const int32_t written = asn1_gen_field(buf, len, value);
    if (written <= 0) {
        sec_free(buf);
        return nullptr;
    }
    if (static_cast<uint32_t>(written) != len) printf("[E]VEXIR asn1_build_ext: incomplete value\n");
    asn1_gen_t *ext = asn1_build_ext_helper(oid, buf, static_cast<int>(len), crit);
    if (ext == nullptr) sec_free(buf);
    return ext;
}

// ---- Generation ---------------------------------------------------------------------

namespace {

bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Derives the new certificate's fields from the issuer and the key information. The names are
// plain struct copies whose attribute values still point to the issuer's text, so the issuer's
// data must outlive cert.
int32_t genCertStruct(x509_certificate *cert, const x509_certificate *issuer,
                      const KeyInfo_t *keyinfo) {
    if (cert == nullptr || issuer == nullptr || keyinfo == nullptr) return -2;
    const uint16_t serial = gen_serial_number();
    if (serial == 0x8000) return -3;
    // The issuer's subject key identifier becomes this certificate's authority key identifier, so
    // an issuer without one cannot be used.
    if ((issuer->exts.extensions_present & X509_EXT_SUBJECT_KEY_IDENTIFIER) == 0) return -2;

    cert->version = X509_CERT_V3;
    cert->serial_number = serial;
    cert->issuer = issuer->subject;
    // The subject starts as the issuer's name and differs from it in the UID attribute alone,
    // which is replaced below.
    cert->subject = issuer->subject;

    x509_name &subject = cert->subject;
    x509_name_attr *uid_attr = nullptr;
    for (size_t i = 0; i < subject.num_attr && i < X509_MAX_NAME_ATTRIBUTES; i++) {
        if (subject.attr[i].type == X509_NAME_ATTR_UID) {
            uid_attr = &subject.attr[i];
            break;
        }
    }
    if (uid_attr == nullptr) {
        if (subject.num_attr >= X509_MAX_NAME_ATTRIBUTES) return -3;
        uid_attr = &subject.attr[subject.num_attr++];
        uid_attr->type = X509_NAME_ATTR_UID;
        uid_attr->value = nullptr;
        uid_attr->value_size = 0;
    }
    const size_t issuer_uid_len = uid_attr->value_size;
    // Checked before the cast to int, so a huge length cannot turn negative on its way into
    // gen_uid.
    if (issuer_uid_len > CERT_UID_BUF_LEN) return -3;
    if (gen_uid(uid, CERT_UID_BUF_LEN, keyinfo, uid_attr->value, static_cast<int>(issuer_uid_len)) != 0)
        return -3;
    // Redirects the subject's copy of the attribute; cert->issuer keeps the issuer's own UID.
    uid_attr->value = uid;
    uid_attr->value_size = strnlen(uid, CERT_UID_BUF_LEN);

    x509_parser_time &nb = cert->not_before;
    memset(&nb, 0, sizeof(nb));
    nb.year = keyinfo->year;
    nb.mon = keyinfo->mon;
    nb.mday = keyinfo->mday;
    nb.hour = keyinfo->hour;
    nb.min = keyinfo->min;
    nb.sec = keyinfo->sec;

    x509_parser_time &na = cert->not_after;
    na = nb;
    // Counts months from zero and adds ten years. February 2024 gives 1 + 120 = 121, so 121 / 12 =
    // 10 years on is 2034 and 121 % 12 + 1 = 2 is February again. A month of 0 wraps to 119, and
    // write_time refuses it in not_before.
    const unsigned months = static_cast<unsigned>(nb.mon) - 1u + 120u;
    const unsigned year = static_cast<unsigned>(nb.year) + months / 12u;
    // Clamped because a plain cast would wrap: 65530 + 10 would become year 4. 0xFFFF is above
    // 9999, the limit in write_time.
    na.year = year > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(year);  // refused later
    na.mon = static_cast<uint8_t>(months % 12u + 1u);
    // Ten years after 29 February is not always a leap year; such a date
    // does not exist and would make the certificate unreadable.
    if (na.mon == 2 && na.mday == 29 && !is_leap_year(na.year)) na.mday = 28;

    cert->exts.authorityKeyIdentifier = issuer->exts.subjectKeyIdentifier;
    return 0;
}

// Fills the shared template, encodes it and releases what was built. out_len is the capacity on
// entry and the encoded length on success; a failure leaves it unchanged. public_key stays with
// the caller. Calls must not overlap, since they work on the same static nodes.
int32_t genCertASN1(uint8_t *out, uint32_t *out_len, const x509_certificate *cert,
                    asn1_gen_t *public_key) {
    if (out == nullptr || out_len == nullptr || cert == nullptr || public_key == nullptr) return -2;

    // Null from the start, so the common exit can release the trees no matter how far the function
    // got.
    asn1_gen_t *issuer_name = nullptr;
    asn1_gen_t *subject_name = nullptr;
    asn1_gen_t *key_usage_ext = nullptr;
    asn1_gen_t *aki_ext = nullptr;
    asn1_gen_t *eku_ext = nullptr;
    // Time text, with room in front for a GeneralizedTime's tag and length,
    // which the generator has no node kind for.
    uint8_t not_before[2 + 16] = {};
    uint8_t not_after[2 + 16] = {};
    asn1_string_t not_before_raw = {0, not_before, 0};
    asn1_string_t not_after_raw = {0, not_after, 0};
    asn1_string_t *const raw_times[2] = {&not_before_raw, &not_after_raw};
    int32_t written = 0;
    asn1_string_t aki = {cert->exts.authorityKeyIdentifier.length,
                         const_cast<uint8_t *>(cert->exts.authorityKeyIdentifier.data), 0};
    // The result for each early exit that does not set a code of its own.
    int32_t ret = -3;

    Version[0] = {ASN1_TYPE_LONG, asn1_long_value(static_cast<uint32_t>(cert->version))};
    // A serial of 0 is stored as a null pointer, which asn1_validate permits for LONG nodes.
    TBSCertificate[TBS_SERIAL] = {ASN1_TYPE_LONG, asn1_long_value(cert->serial_number)};
    TBSCertificate[TBS_PUBLIC_KEY] = {ASN1_TYPE_SEQUENCE, public_key};
    if (substituteAttrs.signAlgo.data != nullptr)
        AlgorithmIdentifier[0] = {ASN1_TYPE_RAW, &substituteAttrs.signAlgo};
    else
        AlgorithmIdentifier[0] = {ASN1_TYPE_OBJECT, &sha256WithRSAEncryption};
    for (size_t i = 0; i < EXT_SLOTS; i++) Extensions[i] = {ASN1_TYPE_END, nullptr};
    // Points to a local, so the exit path has to clear it again.
    authorityKeyIdentifier80[0] = {ASN1_TYPE_RAW, &aki};
    signature.size = static_cast<int32_t>(cert->sign_value_len);

    // The generator reads signature.size octets from signatureValue, so a greater length would run
    // past that array. Leaving here is early enough, as nothing has been encoded yet.
    if (cert->sign_value_len > CERT_MAX_SIGNATURE_LEN) goto out;

    issuer_name = asn1_build_name(&cert->issuer);
    if (issuer_name == nullptr) goto out;
    TBSCertificate[TBS_ISSUER] = {ASN1_TYPE_SEQUENCE, issuer_name};

    if (substituteAttrs.subject.data != nullptr) {
        // The RAW node replaces the whole subject, tag included, and the subject in cert is then
        // not encoded.
        TBSCertificate[TBS_SUBJECT] = {ASN1_TYPE_RAW, &substituteAttrs.subject};
    } else {
        subject_name = asn1_build_name(&cert->subject);
        if (subject_name == nullptr) goto out;
        TBSCertificate[TBS_SUBJECT] = {ASN1_TYPE_SEQUENCE, subject_name};
    }

    ret = build_utc_time(reinterpret_cast<char *>(not_before + 2), 16,
                         reinterpret_cast<char *>(not_after + 2), 16, cert);
    if (ret != 0) goto out;
    // build_utc_time left 0 here; without the reset a later failure would be reported as success.
    ret = -3;
    for (int i = 0; i < 2; i++) {
        uint8_t *text = raw_times[i]->data;
        const size_t len = strlen(reinterpret_cast<char *>(text + 2));
        // 13 characters can only be the UTCTime form, as write_time produces 13 or 15. The text
        // starts at offset 2 either way.
        if (len == 13) {
            Validity[i] = {ASN1_TYPE_UTCTIME, text + 2};
        } else {
            text[0] = 0x18;  // GeneralizedTime
            text[1] = static_cast<uint8_t>(len);
            // For the 15-character form this makes 17 octets: 18 0F and the text. One length octet
            // is enough below 128.
            raw_times[i]->size = static_cast<int32_t>(len + 2);
            Validity[i] = {ASN1_TYPE_RAW, raw_times[i]};
        }
    }
    Validity[2] = {ASN1_TYPE_END, nullptr};

    if (substituteAttrs.keyusage.data != nullptr)
        key_usage_ext = asn1_build_ext_raw(&keyUsage, substituteAttrs.keyusage.data,
                                           substituteAttrs.keyusage.size, 0);
    else
        key_usage_ext = asn1_build_ext(&keyUsage, &keyUsageBitString, 0);
    if (key_usage_ext == nullptr) goto out;
    Extensions[EXT_KEY_USAGE] = {ASN1_TYPE_SEQUENCE, key_usage_ext};

    aki_ext = asn1_build_ext(&authorityKeyIdentifier, &authorityKeyIdentifierExt, 0);
    if (aki_ext == nullptr) goto out;
    Extensions[EXT_AUTHORITY_KEY_ID] = {ASN1_TYPE_SEQUENCE, aki_ext};

    // Without a substitution no extended key usage is generated, and the slot keeps the end node
    // set above.
    if (substituteAttrs.extKeyusage.data != nullptr) {
        eku_ext = asn1_build_ext_raw(&extKeyUsage, substituteAttrs.extKeyusage.data,
                                     substituteAttrs.extKeyusage.size, 0);
        // a null list fails the validation below
        Extensions[EXT_EXT_KEY_USAGE] = {ASN1_TYPE_SEQUENCE, eku_ext};
    }

    // Runs before encoding, so a node without its value is reported here and out stays untouched.
    if (asn1_validate(Certificate) != 0) {
        printf("[E]VEXIR Certificate has wrong ASN.1 structure!\n");
        goto out;
    }
    written = asn1_gen_sequence(out, *out_len, Certificate);
    if (written < 0) {
        ret = written;
        goto out;
    }
    *out_len = static_cast<uint32_t>(written);
    ret = 0;
out:
    // The lists built for extensions go through asn1_free_ext and the names through asn1_free,
    // matching the way each was allocated.
    asn1_free_ext(eku_ext);
    asn1_free_ext(aki_ext);
    asn1_free_ext(key_usage_ext);
    asn1_free(subject_name);
    asn1_free(issuer_name);
    // Leave no pointer to released or stack memory in the template.
    TBSCertificate[TBS_ISSUER].value = nullptr;
    TBSCertificate[TBS_SUBJECT] = {ASN1_TYPE_SEQUENCE, nullptr};
    TBSCertificate[TBS_PUBLIC_KEY].value = nullptr;
    for (size_t i = 0; i < EXT_SLOTS; i++) Extensions[i] = {ASN1_TYPE_END, nullptr};
    for (size_t i = 0; i < 3; i++) Validity[i] = {ASN1_TYPE_END, nullptr};
    authorityKeyIdentifier80[0].value = nullptr;
    return ret;
}

// Generates, locates, signs and checks one certificate. Apart from refused arguments and errors of
// genCertStruct, failures are reported as -3. After a late failure out may already hold an
// unsigned or unverified certificate, so its content counts only when 0 is returned.
int32_t genCertHelper(uint8_t *out, uint32_t *out_len, const KeyInfo_t *keyinfo,
                      const x509_certificate *issuer, asn1_gen_t *pub_key, RSA *ca) {
    if (out == nullptr || out_len == nullptr || keyinfo == nullptr || issuer == nullptr ||
        pub_key == nullptr || ca == nullptr)
        return -2;

    x509_certificate cert;
    memset(&cert, 0, sizeof(cert));
    uint8_t digest[SHA256_DIGEST_LEN] = {};
    printf("[D]VEXIR Begin of certificate generation, available space: %d B\n",
           static_cast<int>(*out_len));

    // The signature field holds at most 512 bytes; refuse larger keys before
    // anything is written.
    const int sig_len = ca->n != nullptr ? (BN_num_bits(ca->n) + 7) / 8 : 0;
    // The bit length is rounded up to octets: 2048 bits give 256, and so do 2047. A missing or
    // zero modulus gives 0 and is refused here.
    if (sig_len <= 0 || sig_len > CERT_MAX_SIGNATURE_LEN) {
        printf("[E]VEXIR genCertHelper: signing key of %d bytes not supported\n", sig_len);
        return -3;
    }

    int32_t ret = genCertStruct(&cert, issuer, keyinfo);
    if (ret != 0) {
        printf("[E]VEXIR genCertStruct() failed\n");
        return ret;
    }
    // Makes genCertASN1 reserve exactly as many zero octets as the signature will fill, so signing
    // changes no length in the encoding.
    cert.sign_value_len = static_cast<size_t>(sig_len);

    if (genCertASN1(out, out_len, &cert, pub_key) != 0) {
        printf("[E]VEXIR genCertASN1() failed\n");
        return -3;
    }

    // From here on cert describes the encoded octets instead of the input fields. Clearing it
    // keeps values of the first use from mixing with the parsed ones.
    memset(&cert, 0, sizeof(cert));
    if (x509_certificate_parse(out, *out_len, &cert) != X509_PARSE_OK) {
        printf("[E]VEXIR Couldn't parse generated certificate\n");
        return -3;
    }
    // The signed octets and the signature must be where they were
    // generated: inside `out`, the signature as long as the key.
    const uint8_t *const end = out + *out_len;
    if (cert.tbs_cert_start < out || cert.tbs_cert_len > static_cast<size_t>(end - cert.tbs_cert_start) ||
        cert.sign_value < out || cert.sign_value_len != static_cast<size_t>(sig_len) ||
        cert.sign_value_len > static_cast<size_t>(end - cert.sign_value)) {
        printf("[E]VEXIR Couldn't parse generated certificate\n");
        return -3;
    }
    // Rebuilt from offsets into out, which gives writable pointers to the places the parser found.
    uint8_t *const tbs = out + (cert.tbs_cert_start - out);
    uint8_t *const sig = out + (cert.sign_value - out);

    // Taken from the encoded certificate, because a substituted algorithm can call for another
    // hash than the default SHA-256.
    const int hash_id = getCertSignHash(&cert);
    if (hash_id < 0) {
        printf("[E]VEXIR genCertHelper: unable to recognize hash algorithm\n");
        return -3;
    }
    hashCallback_t hash = nullptr;
    int digest_len = 0;
    if (hash_id == HASH_ID_SHA1) {
        hash = getSHA1Digest;
        digest_len = SHA1_DIGEST_LEN;
    } else if (hash_id == HASH_ID_SHA256) {
        hash = getSHA256Digest;
        digest_len = SHA256_DIGEST_LEN;
    } else {
        printf("[E]VEXIR genCertHelper: unknown hash algorithm\n");
        return -3;
    }
    // The signature field lies outside the signed part, so writing the signature afterwards does
    // not invalidate this digest. The buffer has SHA-256 size, which also holds the shorter SHA-1
    // result.
    if (hash(tbs, static_cast<uint32_t>(cert.tbs_cert_len), digest) != 0) {
        printf("[E]VEXIR genCertHelper: hash digest failed\n");
        return -3;
    }

    // Writes straight over the zeros in out; no copy of the certificate is made.
    if (vexir_rsa_pkcs1_sign(ca, hash_id, digest_len, digest, sig) != 0) {
        printf("[E]VEXIR vexir_rsa_pkcs1_sign() failed\n");
        return -3;
    }
    // Verifies with the same key record, so public numbers that do not belong to the private ones
    // lead to a failure instead of an unusable certificate.
    if (vexir_rsa_pkcs1_verify(ca, hash_id, digest_len, digest, sig) != 0) {
        printf("[E]VEXIR FUNC TEST: Signature verification of signed certificate is failed\n");
        return -3;
    }
    printf("[D]VEXIR FUNC TEST: Signature of signed certificate is correct\n");

    // The earlier parse saw the zero signature; this one covers the final octets.
    memset(&cert, 0, sizeof(cert));
    if (x509_certificate_parse(out, *out_len, &cert) != X509_PARSE_OK) {
        printf("[E]VEXIR FUNC TEST: Generated certificate is invalid!\n");
        return -3;
    }
    printf("[D]VEXIR FUNC TEST: Generated certificate is parsed correctly\n");
    return 0;
}

// Certifies an RSA public key. The key's node list is built for this call and released whether or
// not generation succeeds; the signing key ca is separate from the key being certified.
int32_t genCertRSA(uint8_t *out, uint32_t *out_len, const KeyInfo_t *keyinfo,
                   const x509_certificate *issuer, const RSA *rsa, RSA *ca) {
    if (rsa == nullptr) return -2;
    asn1_gen_t *key = asn1_build_pub_rsa_struct(rsa);
    if (key == nullptr) {
        printf("[E]VEXIR Error while generation ASN.1 RSA public key\n");
        return -3;
    }
    const int32_t ret = genCertHelper(out, out_len, keyinfo, issuer, key, ca);
    // Possible at this point because genCertASN1 has already removed the list from the template.
    asn1_free_ext(key);
    return ret;
}

// The EC counterpart: the certified key is an EC key, but the certificate is still signed with the
// RSA key ca.
int32_t genCertEC(uint8_t *out, uint32_t *out_len, const KeyInfo_t *keyinfo,
                  const x509_certificate *issuer, const EC_KEY *ec, RSA *ca) {
    if (ec == nullptr) return -2;
    asn1_gen_t *key = asn1_build_pub_ec(ec);
    if (key == nullptr) {
        printf("[E]VEXIR Error while generation ASN.1 EC public key\n");
        return -3;
    }
    const int32_t ret = genCertHelper(out, out_len, keyinfo, issuer, key, ca);
    asn1_free_ext(key);
    return ret;
}

}  // namespace ta
