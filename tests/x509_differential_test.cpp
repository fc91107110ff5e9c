// Differential test against OpenSSL on certificates nobody here wrote: the
// system's trust store. Every certificate both parsers accept must decode
// to the same fields; every certificate the TA refuses must be refused by a
// rule this file can show applies (judged from OpenSSL's decoding); every
// self-signed RSA root signed with SHA-1/256/512 must get the same
// signature verdict from the TA as from X509_verify.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "crypto/rsa/rsa_wrapper.h"
#include "tee/testing.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"
#include "x509/x509v3.h"
#include "x509_test_util.h"

using namespace x509t;
using vexir_test::to_hex;

namespace {

const char *const kTrustStore = "/etc/ssl/certs";

// One certificate in two forms: der is what the TA's parser is given, x is OpenSSL's decoding to
// compare it with. In the hand-made cases further down x may be null, when OpenSSL refuses the
// bytes.
struct StoreCert {
    std::string file;
    X509Ptr x;
    Bytes der;
};

// The store's certificates. A store that exists but cannot be listed or
// read is an error, not an empty store: on a 32-bit build without
// large-file support readdir() fails with EOVERFLOW, which once made this
// test skip silently.
std::vector<StoreCert> load_store(std::string *error) {
    std::vector<StoreCert> out;
    DIR *d = opendir(kTrustStore);
    if (d == nullptr) {
        // A missing directory leaves error untouched and returns an empty list, which the test
        // turns into a skip. Any other failure to open sets error and fails the test.
        if (errno != ENOENT) *error = std::string("opendir: ") + std::strerror(errno);
        return out;
    }
    std::vector<std::string> names;
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared before the loop and looked at before closedir(), which may change it.
    errno = 0;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0) names.push_back(n);
    }
    if (errno != 0) *error = std::string("readdir: ") + std::strerror(errno);
    closedir(d);
    // Directory order is arbitrary; sorting keeps the order of runs and of their messages stable.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        Bytes pem;
        // One unreadable file doesn't end the loop, but it leaves error set, so the caller still
        // fails. With several such files the message names the last.
        if (!vexir_test::try_read_file(std::string(kTrustStore) + "/" + n, &pem)) {
            *error = "cannot open " + n + ": " + std::strerror(errno);
            continue;
        }
        X509Ptr x = vexir_test::x509_from_pem(pem);
        // A file from which no certificate can be read is passed over without an error, so it
        // isn't counted in the store at all.
        if (!x) continue;
        StoreCert c{n, std::move(x), {}};
        c.der = to_der(c.x.get());
        out.push_back(std::move(c));
    }
    return out;
}

std::string obj_str(const ASN1_OBJECT *o) {
    char buf[128];
    // The last argument, 1, asks for the dotted number even for objects OpenSSL has a name for, so
    // the text can be compared with oid_text's whatever names OpenSSL knows.
    OBJ_obj2txt(buf, sizeof(buf), o, 1);
    return buf;
}

std::string bytes_hex(const unsigned char *p, size_t n) { return to_hex(p, n); }

// The TA's attribute kind of an OpenSSL name entry, or NOT_USED.
ta::x509_name_attr_type kind_of(int nid) {
    switch (nid) {
        case NID_commonName: return ta::X509_NAME_ATTR_CN;
        case NID_countryName: return ta::X509_NAME_ATTR_C;
        case NID_localityName: return ta::X509_NAME_ATTR_L;
        case NID_stateOrProvinceName: return ta::X509_NAME_ATTR_ST;
        case NID_organizationName: return ta::X509_NAME_ATTR_O;
        case NID_organizationalUnitName: return ta::X509_NAME_ATTR_OU;
        case NID_domainComponent: return ta::X509_NAME_ATTR_DC;
        case NID_userId: return ta::X509_NAME_ATTR_UID;
        default: return ta::X509_NAME_ATTR_NOT_USED;
    }
}

// What the TA should keep of an OpenSSL name: the first entry of every RDN
// if it is of a recognised kind, and the last emailAddress.
struct ExpectedName {
    std::vector<std::pair<int, std::string>> attrs;  // kind, value hex
    std::string email_hex;
    bool has_email = false;
    bool zero_octet = false;  // in a kept value
};

// OpenSSL gives entries of the same RDN the same set number. For {CN=a + OU=b}, {O=c} the numbers
// are 0, 0, 1, and the result is CN=a, O=c.
ExpectedName expected_name(const X509_NAME *n) {
    ExpectedName e;
    int last_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(n); i++) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(n, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (set == last_set) continue;  // later members of a multi-valued RDN
        // Noted before the kind is looked at, so an unrecognised first entry still uses up its
        // RDN: a recognised second member isn't taken in its place.
        last_set = set;
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        const ASN1_STRING *v = X509_NAME_ENTRY_get_data(entry);
        const std::string hex = bytes_hex(ASN1_STRING_get0_data(v), ASN1_STRING_length(v));
        // A later address overwrites an earlier one, which leaves the last. Addresses stay out of
        // attrs, so they count neither towards the attribute limit nor towards zero_octet.
        if (nid == NID_pkcs9_emailAddress) {
            e.email_hex = hex;
            e.has_email = true;
            continue;
        }
        const ta::x509_name_attr_type kind = kind_of(nid);
        if (kind == ta::X509_NAME_ATTR_NOT_USED) continue;
        if (std::memchr(ASN1_STRING_get0_data(v), 0, ASN1_STRING_length(v))) e.zero_octet = true;
        e.attrs.emplace_back(kind, hex);
    }
    return e;
}

void compare_name(const ta::x509_name &got, const X509_NAME *want_name, const char *which) {
    SCOPED_TRACE(which);
    const ExpectedName want = expected_name(want_name);
    // The counts must match before the loop indexes both lists by the same i. A failed ASSERT
    // leaves only this helper; the caller goes on with its other comparisons.
    ASSERT_EQ(got.num_attr, want.attrs.size());
    for (size_t i = 0; i < got.num_attr; i++) {
        EXPECT_EQ(got.attr[i].type, want.attrs[i].first) << i;
        // Compared by explicit length as hex, so that the check doesn't depend on a terminator and
        // a mismatch prints legibly.
        EXPECT_EQ(bytes_hex(reinterpret_cast<const unsigned char *>(got.attr[i].value),
                            got.attr[i].value_size),
                  want.attrs[i].second)
            << i;
    }
    EXPECT_EQ(got.email != nullptr, want.has_email);
    if (want.has_email) {
        EXPECT_EQ(bytes_hex(reinterpret_cast<const unsigned char *>(got.email), got.email_len),
                  want.email_hex);
    }
}

void compare_time(const ta::x509_parser_time &got, const ASN1_TIME *want, const char *which) {
    SCOPED_TRACE(which);
    struct tm tm = {};
    ASSERT_EQ(ASN1_TIME_to_tm(want, &tm), 1);
    // struct tm counts years from 1900 and months from 0, so January 2030 arrives as 130 and 0 and
    // is compared as 2030 and 1. Using vectors shows all six fields when one differs.
    EXPECT_EQ((std::vector<int>{got.year, got.mon, got.mday, got.hour, got.min, got.sec}),
              (std::vector<int>{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec}));
}

// The content octets of the serial as encoded (two's complement).
Bytes serial_content(const X509 *x) {
    // ASN1_INTEGER holds sign and magnitude apart, without the padding octet, so the serial is
    // encoded again and its header skipped. Serial 128 encodes as 02 02 00 80 and yields 00 80.
    const ASN1_INTEGER *s = X509_get0_serialNumber(x);
    unsigned char *der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself; it is released with OPENSSL_free once
    // copied.
    const int n = i2d_ASN1_INTEGER(s, &der);
    Bytes b(der, der + n);
    OPENSSL_free(der);
    long len = 0;
    int tag = 0, cls = 0;
    const unsigned char *p = b.data();
    ASN1_get_object(&p, &len, &tag, &cls, n);
    return Bytes(p, p + len);
}

// Length of the first element inside the certificate, read with
// OpenSSL's own DER reader.
size_t tbs_length(const Bytes &der) {
    const unsigned char *p = der.data();
    long len = 0;
    int tag = 0, cls = 0;
    // The first call steps over the outer SEQUENCE's header, leaving p at the first element. The
    // second moves p past that element's own header, so p - tbs is the header's length. With a
    // header of 30 82 03 10 the result is 4 + 784 = 788.
    ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
    const unsigned char *tbs = p;
    ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size() - (p - der.data())));
    return static_cast<size_t>(p - tbs) + static_cast<size_t>(len);
}

// ASN.1 numbers named bits from the most significant bit of the first octet, while the result has
// bit n at 1 << n. The octet 0x06 has bits 5 and 6 set and gives 0x60. Bits from 32 on are left
// out.
uint32_t named_bits(const ASN1_BIT_STRING *bits) {
    uint32_t out = 0;
    for (int n = 0; n < 32 && n / 8 < bits->length; n++) {
        if (bits->data[n / 8] & (0x80 >> (n % 8))) out |= 1u << n;
    }
    return out;
}

// Each extension is checked for presence in both directions first, so one that only a single
// parser sees is a failure, and for its value only if OpenSSL has it. The X509_get_ext_d2i results
// are owned here and freed; the key identifiers from the get0 calls belong to x and must not be.
void compare_extensions(const ta::x509_certificate &c, X509 *x) {
    const uint32_t flags = c.exts.extensions_present;
    int crit = 0;
    BASIC_CONSTRAINTS *bc =
        static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
    EXPECT_EQ((flags & ta::X509_EXT_BASIC_CONSTRAINTS) != 0, bc != nullptr);
    if (bc) {
        // Both sides are reduced to true or false, since OpenSSL stores a DER TRUE as 0xFF and not
        // as 1.
        EXPECT_EQ(c.exts.ca != 0, bc->ca != 0);
        EXPECT_EQ((flags & ta::X509_EXT_PATH_LEN_CONSTRAINT) != 0, bc->pathlen != nullptr);
        if (bc->pathlen) {
            EXPECT_EQ(static_cast<long>(c.exts.path_len_constraint), ASN1_INTEGER_get(bc->pathlen));
        }
        BASIC_CONSTRAINTS_free(bc);
    }
    ASN1_BIT_STRING *ku =
        static_cast<ASN1_BIT_STRING *>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr));
    EXPECT_EQ((flags & ta::X509_EXT_KEY_USAGE) != 0, ku != nullptr);
    if (ku) {
        EXPECT_EQ(c.exts.key_usage, named_bits(ku));
        ASN1_BIT_STRING_free(ku);
    }
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(x);
    EXPECT_EQ((flags & ta::X509_EXT_SUBJECT_KEY_IDENTIFIER) != 0, skid != nullptr);
    if (skid) {
        EXPECT_EQ(bytes_hex(c.exts.subjectKeyIdentifier.data, c.exts.subjectKeyIdentifier.length),
                  bytes_hex(skid->data, skid->length));
    }
    const ASN1_OCTET_STRING *akid = X509_get0_authority_key_id(x);
    EXPECT_EQ((flags & ta::X509_EXT_AUTHORITY_KEY_IDENTIFIER) != 0, akid != nullptr);
    if (akid) {
        EXPECT_EQ(bytes_hex(c.exts.authorityKeyIdentifier.data, c.exts.authorityKeyIdentifier.length),
                  bytes_hex(akid->data, akid->length));
    }
}

void compare_all(const ta::x509_certificate &c, const StoreCert &s) {
    X509 *x = s.x.get();
    // Both hold the encoded number, which is one less than the usual name: 2 for a v3 certificate.
    EXPECT_EQ(static_cast<long>(c.version), X509_get_version(x));
    const Bytes serial = serial_content(x);
    // The TA's number is made of the last four content octets at most, most significant first. 01
    // 02 03 04 05 gives 0x02030405, and a shorter serial such as 00 80 gives 0x80. A negative
    // serial is not sign-extended: FF gives 0xFF.
    const size_t keep = serial.size() < 4 ? serial.size() : 4;
    uint32_t last4 = 0;
    for (size_t i = serial.size() - keep; i < serial.size(); i++) last4 = (last4 << 8) | serial[i];
    EXPECT_EQ(c.serial_number, last4);

    // A certificate names its signature algorithm twice, inside the signed part and beside the
    // signature. Each is compared with its own counterpart, so mixing up the two would show
    // wherever they differ.
    EXPECT_EQ(oid_text(c.signature.oid), obj_str(X509_get0_tbs_sigalg(x)->algorithm));
    const ASN1_BIT_STRING *sig = nullptr;
    const X509_ALGOR *outer = nullptr;
    X509_get0_signature(&sig, &outer, x);
    EXPECT_EQ(oid_text(c.signature_alg.oid), obj_str(outer->algorithm));
    EXPECT_EQ(bytes_hex(c.sign_value, c.sign_value_len), bytes_hex(sig->data, sig->length));

    compare_time(c.not_before, X509_get0_notBefore(x), "notBefore");
    compare_time(c.not_after, X509_get0_notAfter(x), "notAfter");
    compare_name(c.issuer, X509_get_issuer_name(x), "issuer");
    compare_name(c.subject, X509_get_subject_name(x), "subject");

    const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(x);
    EXPECT_EQ(bytes_hex(c.public_key, c.public_key_len), bytes_hex(key->data, key->length));
    ASN1_OBJECT *key_alg = nullptr;
    // Only the algorithm is asked for; the null arguments skip the rest. The object returned
    // belongs to x and isn't freed.
    X509_PUBKEY_get0_param(&key_alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x));
    EXPECT_EQ(oid_text(c.public_key_alg.oid), obj_str(key_alg));

    EXPECT_EQ(c.tbs_cert_len, tbs_length(s.der));
    EXPECT_EQ(c.cert_len, s.der.size());
    compare_extensions(c, x);
}

// ---------------------------------------------------------- refusals

// Whether a rule the TA applies and OpenSSL does not explains the refusal,
// judged from OpenSSL's decoding of the certificate.
bool name_rule_applies(X509 *x) {
    for (const X509_NAME *n : {X509_get_issuer_name(x), X509_get_subject_name(x)}) {
        const ExpectedName e = expected_name(n);
        // Exactly X509_MAX_NAME_ATTRIBUTES kept attributes are still allowed. The count is the one
        // expected_name makes, so addresses, unrecognised kinds and later members of an RDN don't
        // add to it.
        if (e.attrs.size() > ta::X509_MAX_NAME_ATTRIBUTES || e.zero_octet) return true;
    }
    return false;
}

bool time_rule_applies(X509 *x) {
    for (const ASN1_TIME *t : {X509_get0_notBefore(x), X509_get0_notAfter(x)}) {
        const int len = ASN1_STRING_length(t);
        const unsigned char *d = ASN1_STRING_get0_data(t);
        // 13 is the length of YYMMDDHHMMSSZ and 15 that of YYYYMMDDHHMMSSZ. "3012312359Z", which
        // lacks seconds, has 11 characters, so the rule applies.
        const int want = ASN1_STRING_type(t) == V_ASN1_UTCTIME ? 13 : 15;
        // The length is tested first, so the last octet is read only when there are 13 or 15 of
        // them and an empty string is never indexed.
        if (len != want || d[len - 1] != 'Z') return true;
    }
    return false;
}

bool extension_rule_applies(X509 *x) {
    // The extensions that may be critical without making the rule apply. An OID OpenSSL has no
    // number for becomes NID_undef, which isn't listed, and so counts as unknown.
    static const std::set<int> known = {
        NID_subject_key_identifier, NID_key_usage,         NID_subject_alt_name,
        NID_issuer_alt_name,        NID_basic_constraints, NID_crl_distribution_points,
        NID_authority_key_identifier, NID_ext_key_usage,   NID_info_access,
    };
    for (int i = 0; i < X509_get_ext_count(x); i++) {
        X509_EXTENSION *e = X509_get_ext(x, i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(e));
        if (X509_EXTENSION_get_critical(e) && known.count(nid) == 0) return true;
    }
    // Every pair is compared by object, not by NID: all unregistered OIDs share NID_undef and
    // would look like repeats of each other. For 301 extensions that is at most 45150 comparisons.
    for (int i = 0; i < X509_get_ext_count(x); i++) {
        for (int j = 0; j < i; j++) {
            if (OBJ_cmp(X509_EXTENSION_get_object(X509_get_ext(x, i)),
                        X509_EXTENSION_get_object(X509_get_ext(x, j))) == 0) {
                return true;
            }
        }
    }
    // Reached only when no extension is repeated. That matters because X509_get_ext_d2i also
    // returns null for a repeated one, which would look like an absent one here.
    AUTHORITY_KEYID *akid =
        static_cast<AUTHORITY_KEYID *>(X509_get_ext_d2i(x, NID_authority_key_identifier, nullptr, nullptr));
    // Worked out before the structure is freed; the free functions accept null, so an absent
    // extension needs no branch of its own.
    const bool akid_without_keyid = akid != nullptr && akid->keyid == nullptr;
    AUTHORITY_KEYID_free(akid);
    if (akid_without_keyid) return true;
    AUTHORITY_INFO_ACCESS *aia =
        static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr));
    const bool aia_empty = aia != nullptr && sk_ACCESS_DESCRIPTION_num(aia) == 0;
    AUTHORITY_INFO_ACCESS_free(aia);
    return aia_empty;
}

struct Rule {
    const char *text;
    bool (*applies)(X509 *);
};

// Keyed by the parser's return code. A refusal with a code not listed here fails the trust store
// test, so a new deliberate difference from OpenSSL needs an entry whose function can recognise it
// from the decoded certificate alone.
const std::map<int, Rule> kRefusalRules = {
    {ta::X509_PARSE_ERROR_NAME,
     {"a name keeps at most 20 recognised attributes, none with a zero octet", name_rule_applies}},
    {ta::X509_PARSE_ERROR_VALIDITY,
     {"times are exactly YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ", time_rule_applies}},
    {ta::X509_PARSE_ERROR_EXTENSIONS,
     {"no unknown critical extension; no extension twice; authorityKeyIdentifier carries "
      "keyIdentifier; authorityInfoAccess is not empty",
      extension_rule_applies}},
};

bool is_self_signed_rsa_root(X509 *x, int *hash_nid) {
    // Equal names only make the certificate a candidate: the signature isn't checked here, since
    // both verdicts on it are what the test compares. hash_nid is written only when the answer is
    // true.
    if (X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) != 0) return false;
    if (EVP_PKEY_get_base_id(X509_get0_pubkey(x)) != EVP_PKEY_RSA) return false;
    const int nid = X509_get_signature_nid(x);
    if (nid != NID_sha1WithRSAEncryption && nid != NID_sha256WithRSAEncryption &&
        nid != NID_sha512WithRSAEncryption) {
        return false;
    }
    *hash_nid = nid;
    return true;
}

// Adds the non-critical extensions 1.3.6.1.4.1.99999.i for i in each
// range [from, to), in order, each with a NULL value.
void add_unknown_extensions(X509 *x, std::initializer_list<std::pair<int, int>> ranges) {
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    const unsigned char null_der[] = {0x05, 0x00};
    ASN1_OCTET_STRING_set(value, null_der, 2);
    // Ranges may overlap, which is how a repeat is made: {0, 300}, {5, 6} adds 300 distinct
    // extensions and then number 5 again, while {299, 300} as the second range repeats the one
    // just before it.
    for (const auto &[from, to] : ranges) {
        for (int i = from; i < to; i++) {
            ASN1_OBJECT *oid = OBJ_txt2obj(("1.3.6.1.4.1.99999." + std::to_string(i)).c_str(), 1);
            // The extension gets its own copies of the OID and the value, and X509_add_ext adds a
            // copy of the extension, so everything created here is freed here. Position -1
            // appends, which keeps the order.
            X509_EXTENSION *e = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
            X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
            ASN1_OBJECT_free(oid);
        }
    }
    ASN1_OCTET_STRING_free(value);
}

// [3] over `n` distinct non-critical extensions 2.25.(128 + i) with a NULL
// value, followed by `tail`.
Bytes unknown_extensions(int n, const Bytes &tail = {}) {
    Bytes body;
    for (int i = 0; i < n; i++) {
        char oid[16];
        const int arc = 128 + i;
        // 0x69 is 2 * 40 + 25, the first two arcs. Starting at 128 makes the last arc take two
        // octets, seven bits in each: i = 7 is arc 135 and gives 698107, i = 299 is arc 427 and
        // gives 69832b. Two octets suffice up to arc 16383.
        std::snprintf(oid, sizeof oid, "69%02x%02x", 0x80 | (arc >> 7), arc & 0x7F);
        const Bytes e = ext(oid, kNoFlag, from_hex("0500"));
        body.insert(body.end(), e.begin(), e.end());
    }
    body.insert(body.end(), tail.begin(), tail.end());
    return tlv(0xA3, tlv(0x30, body));
}

class X509Differential : public vexir_test::TeeTest {};

}  // namespace

TEST_F(X509Differential, TrustStoreAgreesWithOpenSsl) {
    std::string error;
    const std::vector<StoreCert> store = load_store(&error);
    // Checked before the store is tested for emptiness, so a store that can't be read fails
    // instead of being skipped.
    ASSERT_EQ(error, "") << kTrustStore;
    if (store.empty()) GTEST_SKIP() << "no certificates under " << kTrustStore;

    int compared = 0, sig_checked = 0, sig_valid = 0;
    std::map<int, int> refused;
    std::map<std::string, int> by_hash;
    for (const StoreCert &s : store) {
        SCOPED_TRACE(s.file);
        GuardedBuffer buf(s.der);
        ta::x509_certificate c;
        const int ret = ta::x509_certificate_parse(buf.data(), buf.size(), &c);
        if (ret != 0) {
            const auto rule = kRefusalRules.find(ret);
            // Fatal, because the rule is used on the next line, and because refused may hold only
            // codes that kRefusalRules has: the summary looks them up with at().
            ASSERT_NE(rule, kRefusalRules.end())
                << "refused with " << ta::x509_parser_error_name(ret) << ", no rule explains it";
            EXPECT_TRUE(rule->second.applies(s.x.get()))
                << "refused with " << ta::x509_parser_error_name(ret) << " but the rule '"
                << rule->second.text << "' does not apply";
            refused[ret]++;
            continue;
        }
        compared++;
        compare_all(c, s);

        int hash_nid = 0;
        if (!is_self_signed_rsa_root(s.x.get(), &hash_nid)) continue;
        // X509_verify returns 1 for a valid signature, 0 for a wrong one and a negative number on
        // error, so anything but 1 counts as not valid.
        const bool openssl_ok = X509_verify(s.x.get(), X509_get0_pubkey(s.x.get())) == 1;
        // The same certificate with the last signature octet flipped.
        Bytes forged = s.der;
        // The signature is the last field of a certificate, so the last octet of the encoding
        // belongs to it. Flipping one bit there changes no tag or length, and both parsers must
        // still accept the result.
        forged.back() ^= 0x01;
        X509Ptr forged_x = x509_from_der(forged);
        ASSERT_TRUE(forged_x);
        const bool openssl_forged_ok = X509_verify(forged_x.get(), X509_get0_pubkey(s.x.get())) == 1;
        ta::x509_certificate forged_c;
        ASSERT_EQ(ta::x509_certificate_parse(forged.data(), forged.size(), &forged_c), 0);
        // Declared outside the block so that the verdicts can be compared after the TA context has
        // ended, while the key is created, used and freed within it.
        int ta_ret = 0, ta_forged_ret = 0;
        {
            tee::testing::TaContext in_ta;
            // Taken before the key is allocated, so the comparison at the end covers the key and
            // whatever either verification might leave behind, the failing one included.
            const size_t before = vexir_test::heap_in_use();
            ta::RSA *key = ta::vexir_RSA_new();
            ASSERT_NE(key, nullptr);
            ASSERT_EQ(ta::rsa_public_key_parse(c.public_key, c.public_key_len, key), ta::RSA_PARSE_OK);
            ta_ret = ta::verify_cert_signature_rsa(&c, key);
            ta_forged_ret = ta::verify_cert_signature_rsa(&forged_c, key);
            ta::vexir_RSA_free(key);
            EXPECT_EQ(vexir_test::heap_in_use(), before);
        }
        // What must match is the verdict, not success: a root whose signature OpenSSL rejects has
        // to be rejected by the TA as well.
        EXPECT_EQ(ta_ret == 0, openssl_ok) << "TA " << ta_ret << ", OpenSSL " << openssl_ok;
        EXPECT_FALSE(openssl_forged_ok);
        EXPECT_EQ(ta_forged_ret == 0, openssl_forged_ok)
            << "forged: TA " << ta_forged_ret << ", OpenSSL " << openssl_forged_ok;
        sig_checked++;
        sig_valid += openssl_ok;
        by_hash[OBJ_nid2sn(hash_nid)]++;
    }

    std::ostringstream summary;
    summary << "x509 differential: " << store.size() << " certificates from " << kTrustStore
            << ", " << compared << " compared field by field, ";
    int total_refused = 0;
    for (const auto &[code, n] : refused) total_refused += n;
    summary << total_refused << " refused";
    for (const auto &[code, n] : refused) {
        summary << " [" << n << " x " << ta::x509_parser_error_name(code) << ": "
                << kRefusalRules.at(code).text << "]";
    }
    summary << ", " << sig_checked << " self-signed RSA roots with the same verdict as OpenSSL, as issued (" << sig_valid
            << " valid;";
    for (const auto &[h, n] : by_hash) summary << " " << h << " " << n;
    summary << ") and with one signature octet flipped (all invalid)";
    std::printf("%s\n", summary.str().c_str());
    // Also kept as a test property, which GoogleTest writes to its XML or JSON report, so the
    // counts can be read without the console output.
    RecordProperty("summary", summary.str());
    // If the TA refused every certificate under a known rule, the loop alone would pass without
    // comparing a single field.
    EXPECT_GT(compared, 0);
}

// The refusal rules above are the known differences: certificates OpenSSL
// reads that the TA refuses on purpose, each explained by its rule.
TEST_F(X509Differential, RefusalRulesExplainKnownDifferences) {
    Pkey key = rsa_key(1024);
    ASSERT_TRUE(key);
    struct Variant {
        const char *what;
        void (*change)(X509 *);
        int expected;
    };
    const Variant variants[] = {
        {"21 common names",
         [](X509 *x) {
             // With position -1 and set 0 each entry becomes an RDN of its own, so all 21 are kept
             // and exceed the limit. As members of one RDN only the first would count.
             for (int i = 0; i < 21; i++)
                 X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("n"), -1, -1, 0);
         },
         ta::X509_PARSE_ERROR_NAME},
        {"BMPString common name",
         [](X509 *x) {
             // "AB" with two octets per character: every other octet is zero, which the rule on
             // zero octets catches although the text has no NUL character.
             const unsigned char ucs2[] = {0x00, 'A', 0x00, 'B'};
             X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", V_ASN1_BMPSTRING, ucs2, 4, -1, 0);
         },
         ta::X509_PARSE_ERROR_NAME},
        {"UTCTime without seconds",
         [](X509 *x) { ASN1_TIME_set_string(X509_getm_notAfter(x), "3012312359Z"); },
         ta::X509_PARSE_ERROR_VALIDITY},
        {"authorityKeyIdentifier without keyIdentifier",
         [](X509 *x) {
             // The certificate stands as its own issuer in the context. "issuer:always" asks for
             // the issuer's name and serial number only, so the extension comes out without a
             // keyIdentifier. The name and serial must already be set, which is why change runs
             // after them.
             X509V3_CTX ctx;
             X509V3_set_ctx_nodb(&ctx);
             X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
             X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "issuer:always");
             X509_add_ext(x, e, -1);
             X509_EXTENSION_free(e);
         },
         ta::X509_PARSE_ERROR_EXTENSIONS},
        {"unknown critical extension",
         [](X509 *x) {
             ASN1_OBJECT *oid = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
             ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
             const unsigned char null_der[] = {0x05, 0x00};
             ASN1_OCTET_STRING_set(value, null_der, 2);
             X509_EXTENSION *e = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
             X509_add_ext(x, e, -1);
             X509_EXTENSION_free(e);
             ASN1_OCTET_STRING_free(value);
             ASN1_OBJECT_free(oid);
         },
         ta::X509_PARSE_ERROR_EXTENSIONS},
        {"an extension repeated after 300 others",
         [](X509 *x) { add_unknown_extensions(x, {{0, 300}, {5, 6}}); },
         ta::X509_PARSE_ERROR_EXTENSIONS},
        {"an extension repeated right after 300 others",
         [](X509 *x) { add_unknown_extensions(x, {{0, 300}, {299, 300}}); },
         ta::X509_PARSE_ERROR_EXTENSIONS},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.what);
        X509Ptr x(X509_new());
        // 2 encodes version 3, the version that may carry extensions, which several of the
        // variants add.
        X509_set_version(x.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
        X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("ca"), -1, -1, 0);
        X509_set_pubkey(x.get(), key.get());
        // Applied after the default fields, so that it can replace them (the notAfter variant
        // does), and before signing, so that the signature covers the change.
        v.change(x.get());
        ASSERT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
        const Bytes der = to_der(x.get());
        // The rules are judged on what OpenSSL decodes from the same bytes the TA gets, not on the
        // object built in memory.
        X509Ptr reread = x509_from_der(der);
        ASSERT_TRUE(reread) << "OpenSSL must read it back";

        ta::x509_certificate c;
        EXPECT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), v.expected);
        const auto rule = kRefusalRules.find(v.expected);
        ASSERT_NE(rule, kRefusalRules.end());
        EXPECT_TRUE(rule->second.applies(reread.get())) << rule->second.text;
        // And no other rule claims it.
        for (const auto &[code, other] : kRefusalRules) {
            // Each variant breaks exactly one rule. A rule function that answered true too readily
            // would excuse any refusal in the trust store test, and would be caught here.
            if (code != v.expected) {
                EXPECT_FALSE(other.applies(reread.get())) << other.text;
            }
        }
    }
}

// Rules mended in the parser, one hand-made certificate each. Every one
// either decodes to the same fields as in OpenSSL, or is refused by the TA
// where OpenSSL refuses it too, or is refused under a rule of the list
// above that OpenSSL's decoding shows to apply.
TEST_F(X509Differential, MendedRulesAgreeWithOpenSsl) {
    // ta_expected is the parser's return code, 0 for accepted. openssl_reads says whether OpenSSL
    // decodes the certificate at all, which decides what the outcome can be checked against.
    struct Mended {
        const char *what;
        void (*change)(CertParts &);
        int ta_expected;
        bool openssl_reads;
    };
    // In the OIDs with 2^32 the last arc is spelt 90 80 80 80 xx, seven bits to an octet: 0x10 <<
    // 28 is 2^32, and xx is added to it. Kept in 32 bits the arc would wrap to xx alone, so
    // 9080808013 would pass for 19 and the OID for basicConstraints.
    const Mended cases[] = {
        {"2.5.29.(2^32 + 19) with CA:TRUE is an unknown extension, not basicConstraints",
         [](CertParts &p) { p.after_key = exts({ext("551d9080808013", kNoFlag, from_hex("30030101ff"))}); }, 0, true},
        {"1.2.840.113549.1.1.(2^32 + 11) is not sha256WithRSAEncryption",
         [](CertParts &p) { p.sig_alg = p.outer_alg = alg("2a864886f70d0101908080800b"); }, 0, true},
        {"1.2.840.113549.1.1.(2^32 + 1) is not rsaEncryption",
         [](CertParts &p) {
             // The key bits hold a well-formed RSA key, modulus 11 and exponent 3, behind the 00
             // octet for unused bits. Only the algorithm's OID tells that it must not be taken for
             // one.
             p.spki = seq({alg("2a864886f70d01019080808001"), tlv(0x03, from_hex("00300602010b020103"))});
         },
         0, true},
        {"2.5.4.(2^32 + 3) is not commonName",
         [](CertParts &p) { p.subject = name({attr("55049080808003", utf8("posing"))}); }, 0, true},
        {"critical 2.5.29.19.1 is an unknown critical extension",
         [](CertParts &p) { p.after_key = exts({ext("551d1301", kCritical, from_hex("30030101ff"))}); },
         ta::X509_PARSE_ERROR_EXTENSIONS, true},
        {"[4] after the public key hides no extension behind it",
         [](CertParts &p) {
             // a4 02 05 00 is a [4] element holding a NULL. The critical unknown extension behind
             // it would be refused by itself with the extensions error, so the expected tag error
             // shows that parsing stopped at the [4].
             p.after_key = cat({from_hex("a4020500"), exts({ext("551d1301", kCritical, from_hex("30030101ff"))})});
         },
         ta::X509_PARSE_ERROR_INVALID_TAG, false},
        {"subjectUniqueID [2] before issuerUniqueID [1]",
         [](CertParts &p) { p.after_key = cat({from_hex("820100810100"), exts({})}); },
         ta::X509_PARSE_ERROR_INVALID_TAG, false},
        {"basicConstraints twice, CA:FALSE then CA:TRUE",
         [](CertParts &p) {
             // 30 00 is an empty sequence, which leaves CA at its default, FALSE; the second one
             // says TRUE. OpenSSL still reads the certificate, so the repeat has to be explained
             // by the extension rule.
             p.after_key = exts({ext("551d13", kCritical, from_hex("3000")),
                                ext("551d13", kCritical, from_hex("30030101ff"))});
         },
         ta::X509_PARSE_ERROR_EXTENSIONS, true},
        {"300 distinct unknown extensions are all read",
         [](CertParts &p) { p.after_key = unknown_extensions(300); }, 0, true},
        {"basicConstraints after 300 unknown extensions is decoded",
         [](CertParts &p) { p.after_key = unknown_extensions(300, ext("551d13", kCritical, from_hex("30030101ff"))); },
         0, true},
        {"2.25.(128 + 7) after 300 unknown extensions is a repeat",
         [](CertParts &p) { p.after_key = unknown_extensions(300, ext("698107", kNoFlag, from_hex("0500"))); },
         ta::X509_PARSE_ERROR_EXTENSIONS, true},
    };
    for (const Mended &m : cases) {
        SCOPED_TRACE(m.what);
        CertParts parts;
        m.change(parts);
        StoreCert s{m.what, x509_from_der(parts.der()), parts.der()};
        EXPECT_EQ(s.x != nullptr, m.openssl_reads);
        GuardedBuffer buf(s.der);
        ta::x509_certificate c;
        const int ret = ta::x509_certificate_parse(buf.data(), buf.size(), &c);
        EXPECT_EQ(ret, m.ta_expected) << ta::x509_parser_error_name(ret);
        // With an unexpected verdict the steps below don't fit: after a refusal, for instance, c
        // need not hold fields worth comparing.
        if (ret != m.ta_expected) continue;
        if (ret == 0) {
            // The check on openssl_reads above doesn't stop the test, so x may be null here.
            if (s.x) compare_all(c, s);
        } else if (s.x) {
            // Needed only where OpenSSL reads what the TA refuses. Where both refuse, as with the
            // tag errors, there is no difference to explain, and kRefusalRules has no entry for
            // that code.
            const auto rule = kRefusalRules.find(ret);
            ASSERT_NE(rule, kRefusalRules.end());
            EXPECT_TRUE(rule->second.applies(s.x.get())) << rule->second.text;
        }
    }
}
