// Certificate parser: structure rules and limits, byte-level malformations,
// and bounds (guard-page buffers make any read past the input fault).
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "x509/x509v3.h"
#include "x509_test_util.h"

using namespace x509t;
using vexir_test::to_hex;

namespace {

// Content octets of an object identifier in hex, without tag and length. Its uses below mark the
// extension critical and put it where the structure rules refuse the certificate, so an accepted
// parse there would mean that a critical extension went unread.
const char *const kUnknownExt = "2b0601040182370a0301";

// Tests that [p, p+n) lies within [buf, buf+len). A null pointer passes only with length 0. The
// two position tests come first, so the subtraction cannot be negative, and n is compared with the
// room left instead of forming q + n, which could overflow. With len 10 and p at offset 8, n may
// be 0, 1 or 2; p at the very end passes with n = 0.
bool inside(const void *p, size_t n, const uint8_t *buf, size_t len) {
    if (p == nullptr) return n == 0;
    const uint8_t *q = static_cast<const uint8_t *>(p);
    return q >= buf && q <= buf + len && n <= static_cast<size_t>(buf + len - q);
}

// Every pointer of a parsed record lies inside the parsed buffer.
void expect_inside(const ta::x509_certificate &c, const uint8_t *buf, size_t len) {
    EXPECT_TRUE(inside(c.public_key, c.public_key_len, buf, len));
    EXPECT_TRUE(inside(c.sign_value, c.sign_value_len, buf, len));
    EXPECT_TRUE(inside(c.tbs_cert_start, c.tbs_cert_len, buf, len));
    EXPECT_TRUE(inside(c.cert_start, c.cert_len, buf, len));
    for (const ta::x509_name *n : {&c.issuer, &c.subject}) {
        // ASSERT returns from this helper, so a count above 20 is reported once and never used to
        // index attr below.
        ASSERT_LE(n->num_attr, 20u);
        for (size_t i = 0; i < n->num_attr; i++) {
            EXPECT_TRUE(inside(n->attr[i].value, n->attr[i].value_size, buf, len));
        }
        EXPECT_TRUE(inside(n->email, n->email_len, buf, len));
        EXPECT_TRUE(inside(n->alt_email, n->alt_email_len, buf, len));
        EXPECT_TRUE(inside(n->dns, n->dns_len, buf, len));
        EXPECT_TRUE(inside(n->uri, n->uri_len, buf, len));
        EXPECT_TRUE(inside(n->ip, n->ip_len, buf, len));
    }
    for (const ta::x509_ext_data *d :
         {&c.exts.subjectKeyIdentifier, &c.exts.authorityKeyIdentifier,
          &c.exts.authorityInformationAccess, &c.exts.CRLDistributionPoints}) {
        // The length is signed. A negative one has to stop here, because the cast below would turn
        // -1 into the largest size_t.
        ASSERT_GE(d->length, 0);
        EXPECT_TRUE(inside(d->data, static_cast<size_t>(d->length), buf, len));
    }
}

// Parses from a guarded copy of the input and, on status 0, checks the record's pointers while
// that copy still exists. Tests that read text or compare pointers after parsing can't use this
// helper: they keep their own buffer alive and call the parser directly.
int parse(const Bytes &der, ta::x509_certificate *out = nullptr) {
    GuardedBuffer buf(der);
    ta::x509_certificate cert;
    const int ret = ta::x509_certificate_parse(buf.data(), buf.size(), &cert);
    if (ret == 0) expect_inside(cert, buf.data(), buf.size());
    if (out) *out = cert;  // pointers dangle after return; callers read only numbers
    return ret;
}

// Parsed values carry a length and no terminator, so the string is built from both. A null
// pointer, as an absent value may have, gives an empty string, since std::string must not be built
// from null.
std::string text(const char *p, size_t n) { return p ? std::string(p, n) : std::string(); }

}  // namespace

TEST(X509Parser, RootCertificateFields) {
    // Parsed straight from this vector, not through parse(), because the checks below read through
    // the record's pointers and compare two of them with der.data(). The vector has to outlive c
    // and stay unmodified.
    const Bytes der = root_der();
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), ta::X509_PARSE_OK);
    EXPECT_EQ(c.version, ta::X509_CERT_V3);
    // The field holds the low 32 bits of the serial; VersionsAndSerials shows the cut with a
    // 20-octet one.
    EXPECT_EQ(c.serial_number, 0x857B63B6u);
    EXPECT_EQ(oid_text(c.signature.oid), "1.2.840.113549.1.1.13");
    EXPECT_EQ(oid_text(c.signature_alg.oid), "1.2.840.113549.1.1.13");
    EXPECT_EQ(c.signature.oid_custom_1.len, 0u);  // NULL parameters
    EXPECT_EQ(oid_text(c.public_key_alg.oid), "1.2.840.113549.1.1.1");
    for (const ta::x509_name *n : {&c.issuer, &c.subject}) {
        ASSERT_EQ(n->num_attr, 2u);
        EXPECT_EQ(n->attr[0].type, ta::X509_NAME_ATTR_CN);
        EXPECT_EQ(text(n->attr[0].value, n->attr[0].value_size), "RUR Root CA");
        EXPECT_EQ(n->attr[1].type, ta::X509_NAME_ATTR_O);
    }
    EXPECT_EQ(ta::x509_certificate_self_signed(&c), 1);
    // The years come from two digits, 12 and 32. Both are below 50 and so fall in the 2000s; the
    // Times test covers the turning point.
    const ta::x509_parser_time &nb = c.not_before, &na = c.not_after;
    EXPECT_EQ((std::vector<int>{nb.year, nb.mon, nb.mday, nb.hour, nb.min, nb.sec}),
              (std::vector<int>{2012, 10, 23, 10, 26, 44}));
    EXPECT_EQ((std::vector<int>{na.year, na.mon, na.mday, na.hour, na.min, na.sec}),
              (std::vector<int>{2032, 10, 23, 10, 26, 44}));
    // start and end bracket the digits alone: end points at the Z, so the 13-character UTCTime
    // gives a span of 12.
    EXPECT_EQ(text(reinterpret_cast<const char *>(na.start), na.end - na.start), "321023102644");
    EXPECT_EQ(*na.end, 'Z');
    // The length leaves out the BIT STRING header and its unused-bits octet. 526 fits a 512-octet
    // modulus: 4 for the SEQUENCE header, 4 + 513 for the modulus INTEGER with its leading zero
    // octet, and 5 for the exponent INTEGER.
    EXPECT_EQ(c.public_key_len, 526u);
    EXPECT_EQ(c.public_key[0], 0x30);  // the RSAPublicKey DER itself
    EXPECT_EQ(c.sign_value_len, 512u);
    // Both lengths include the element's own header, which the sum confirms: 4 octets of outer
    // header, 915 of TBS, 15 of signature algorithm with NULL parameters, and 5 + 512 of BIT
    // STRING header, unused-bits octet and signature make 1451.
    EXPECT_EQ(c.tbs_cert_len, 915u);
    EXPECT_EQ(c.tbs_cert_start, der.data() + 4);
    EXPECT_EQ(c.cert_len, 1451u);
    EXPECT_EQ(c.cert_start, der.data());
    EXPECT_EQ(c.next, nullptr);
}

TEST(X509Parser, TrailingOctetsAreNotPartOfTheCertificate) {
    Bytes der = root_der();
    // Six octets follow the certificate, starting like another SEQUENCE. The length must come from
    // the outer header, so cert_len stays 1451 although the parser is handed six more.
    der.insert(der.end(), {0x30, 0x03, 0xAA, 0xBB, 0xCC, 0x00});
    ta::x509_certificate c;
    ASSERT_EQ(parse(der, &c), 0);
    EXPECT_EQ(c.cert_len, 1451u);
}

// Every prefix of a real certificate fails, and no byte value at any
// position makes the parser read outside its input.
TEST(X509Parser, TruncationAndMutationStayInsideTheInput) {
    const Bytes der = root_der();
    // Starts at 1 because a length of 0 is an argument error with its own status, checked in
    // OuterFraming. ASSERT stops at the first accepted prefix, as further ones would add no
    // information.
    for (size_t n = 1; n < der.size(); n++) {
        ASSERT_NE(parse(Bytes(der.begin(), der.begin() + n)), 0) << "prefix " << n;
    }
    int accepted = 0;
    for (size_t i = 0; i < der.size(); i++) {
        // Chosen for what they mean as a length octet: 0x7F is the longest short form, 0x80 the
        // indefinite form, 0x81 and 0x84 announce one and four further length octets, and 0xFF is
        // reserved. Seven values at 1451 positions make 10157 parses.
        for (uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0x81, 0x84, 0xFF}) {
            Bytes m = der;
            m[i] = v;
            accepted += parse(m) == 0;
        }
    }
    // parse() checks pointers only for accepted input. Without at least one acceptance the sweep
    // would have exercised the refusal paths alone.
    EXPECT_GT(accepted, 0);  // e.g. changes inside the key or signature
}

// A hand-made certificate in which each case changes one part.
struct Case {
    const char *what;
    // Receives a default CertParts, whose unchanged form parses, and edits its encoded elements in
    // place. Clearing a part leaves that element out of the certificate entirely, which differs
    // from an empty element such as 3000.
    std::function<void(CertParts &)> change;
    // The parser's status as a number, 0 for success. The ErrorNames test ties some of them to
    // names: -12 is X509_PARSE_ERROR_NAME and -15 is X509_PARSE_ERROR_EXTENSIONS.
    int expected;
};

// A status tells which kind of element failed, not where: issuer and subject share -12, and -5
// stands for several places. EachRefusalNamesTheCheckThatFailed separates those.
TEST(X509Parser, StructureRules) {
    // Twenty octets is the longest serial number that RFC 5280 allows. The lambda that uses it
    // captures a copy.
    const Bytes fill20 = from_hex("0102030405060708090a0b0c0d0e0f1011121314");
    // Changes are written as raw DER. In a003020103, a0 is the [0] wrapper with 3 octets of
    // content, and 020103 is INTEGER 3; since 2 already means v3, the result is -9. In the
    // high-form tag case, 8217 encodes 2 * 128 + 23 = 279, whose low eight bits are 23, the
    // UTCTime tag. A reader that kept one octet of the tag number would take it for a time.
    const Case cases[] = {
        {"baseline", [](CertParts &) {}, 0},
        {"version 2 wrapper of any context tag", [](CertParts &p) { p.version = from_hex("a503020101"); }, 0},
        {"version value 3", [](CertParts &p) { p.version = from_hex("a003020103"); }, -9},
        {"version of two octets", [](CertParts &p) { p.version = from_hex("a00402020002"); }, -9},
        {"version not an INTEGER", [](CertParts &p) { p.version = from_hex("a003040102"); }, -9},
        {"version wrapper empty at the TBS end", [](CertParts &p) {
             // The wrapper has no content, and with the later parts cleared no octets follow from
             // which an INTEGER header could be read. That gives -5, whereas a readable element of
             // the wrong type in the wrapper gives -9.
             p.version = from_hex("a000"); p.serial.clear(); p.sig_alg.clear(); p.issuer.clear();
             p.validity.clear(); p.subject.clear(); p.spki.clear(); }, -5},
        {"first TBS element unreadable", [](CertParts &p) {
             // a07f claims 127 octets of content. The later parts are cleared because, if present,
             // they could supply those octets and make the header readable.
             p.version = from_hex("a07f"); p.serial.clear(); p.sig_alg.clear(); p.issuer.clear();
             p.validity.clear(); p.subject.clear(); p.spki.clear(); }, -5},
        {"serial not an INTEGER", [](CertParts &p) { p.serial = from_hex("040101"); }, -10},
        {"serial context-specific", [](CertParts &p) { p.serial = from_hex("820101"); }, -10},
        {"TBS signature not a SEQUENCE", [](CertParts &p) { p.sig_alg = from_hex("3100"); }, -11},
        {"TBS signature without OID", [](CertParts &p) { p.sig_alg = from_hex("30020500"); }, -11},
        {"TBS signature with empty OID", [](CertParts &p) { p.sig_alg = from_hex("30020600"); }, -11},
        {"issuer not a SEQUENCE", [](CertParts &p) { p.issuer = from_hex("3100"); }, -12},
        {"RDN not a SET", [](CertParts &p) { p.issuer = seq({seq({seq({oid_hex(kOidCN), utf8("x")})})}); }, -12},
        {"attribute type not an OID", [](CertParts &p) { p.issuer = name({set({seq({utf8("x"), utf8("x")})})}); }, -12},
        {"attribute value context-specific", [](CertParts &p) { p.issuer = name({set({seq({oid_hex(kOidCN), tlv(0x80, str("x"))})})}); }, -12},
        {"empty RDN SET", [](CertParts &p) { p.subject = name({tlv(0x31, {})}); }, -12},
        {"CN with a zero octet (BMPString)", [](CertParts &p) { p.subject = name({attr(kOidCN, tlv(0x1E, from_hex("00410042")))}); }, -12},
        {"empty name", [](CertParts &p) { p.subject = from_hex("3000"); }, 0},
        {"validity not a SEQUENCE", [](CertParts &p) { p.validity = from_hex("3100"); }, -13},
        {"validity with one time", [](CertParts &p) { p.validity = seq({utc("200101000000Z")}); }, -13},
        {"validity with extra element", [](CertParts &p) { p.validity = seq({utc("200101000000Z"), utc("300101000000Z"), from_hex("0500")}); }, 0},
        {"UTCTime without seconds", [](CertParts &p) { p.validity = seq({utc("0912312359Z"), utc("300101000000Z")}); }, -13},
        {"UTCTime with offset", [](CertParts &p) { p.validity = seq({utc("200101000000Z"), utc("3001010000+0100")}); }, -13},
        {"UTCTime with a non-digit", [](CertParts &p) { p.validity = seq({utc("20010100000AZ"), utc("300101000000Z")}); }, -13},
        {"UTCTime ending without Z", [](CertParts &p) { p.validity = seq({utc("2001010000000"), utc("300101000000Z")}); }, -13},
        {"GeneralizedTime with fraction", [](CertParts &p) { p.validity = seq({utc("200101000000Z"), gen_time("20491231235959.5Z")}); }, -13},
        {"time as OCTET STRING", [](CertParts &p) { p.validity = seq({tlv(0x04, str("200101000000Z")), utc("300101000000Z")}); }, -13},
        {"time context-specific", [](CertParts &p) { p.validity = seq({tlv(0x97, str("200101000000Z")), utc("300101000000Z")}); }, -13},
        {"UTCTime as high-form tag 279", [](CertParts &p) { p.validity = seq({cat({from_hex("1f82170d"), str("200101000000Z")}), utc("300101000000Z")}); }, -13},
        {"SPKI not a SEQUENCE", [](CertParts &p) { p.spki = from_hex("3100"); }, -14},
        {"SPKI empty BIT STRING", [](CertParts &p) { p.spki = seq({alg(kOidRsa), from_hex("0300")}); }, -14},
        {"SPKI key as OCTET STRING", [](CertParts &p) { p.spki = seq({alg(kOidRsa), from_hex("040100")}); }, -14},
        {"SPKI without algorithm", [](CertParts &p) { p.spki = seq({from_hex("030100")}); }, -14},
        {"v3: after the key not context-specific", [](CertParts &p) { p.after_key = from_hex("0500"); }, -5},
        {"v3: after the key unreadable", [](CertParts &p) { p.after_key = from_hex("a305"); }, -5},
        {"v3: issuerUniqueID then universal", [](CertParts &p) { p.after_key = from_hex("8101000500"); }, -10},
        {"v3: subjectUniqueID then universal", [](CertParts &p) { p.after_key = from_hex("8201000500"); }, -5},
        {"v3: issuerUniqueID last", [](CertParts &p) { p.after_key = from_hex("810100"); }, 0},
        {"v3: unknown [5] refused", [](CertParts &p) { p.after_key = from_hex("a5020500"); }, -10},
        // Nothing out of order or unknown may stand before the extensions,
        // nor anything after them, so no extension goes unread.
        {"v3: [4] after the key, critical unknown extension behind it", [](CertParts &p) {
             // The stray [4] wraps a well-formed NULL, so it could be skipped without any decoding
             // error. Skipping it, or stopping there with success, would hide the critical
             // extension behind it.
             p.after_key = cat({from_hex("a4020500"), exts({ext(kUnknownExt, kCritical, from_hex("0500"))})}); }, -10},
        {"v3: [2] before [1]", [](CertParts &p) { p.after_key = from_hex("820100810100"); }, -10},
        {"v3: [2] before [1], extensions behind", [](CertParts &p) {
             // The previous case fails on order alone; this one shows that a valid extension list
             // behind the misplaced [1] doesn't rescue the certificate.
             p.after_key = cat({from_hex("820100810100"), exts({})}); }, -10},
        {"v3: issuerUniqueID twice", [](CertParts &p) { p.after_key = from_hex("810100810100"); }, -10},
        {"v3: [0] after the key", [](CertParts &p) { p.after_key = from_hex("a003020102"); }, -10},
        {"v3: [3] twice", [](CertParts &p) {
             // The first [3] is an acceptable empty list, as the in-order cases show. A parser
             // that stopped after it would accept the certificate and leave the critical extension
             // in the second one unread.
             p.after_key = cat({exts({}), exts({ext(kUnknownExt, kCritical, from_hex("0500"))})}); }, -10},
        {"v3: NULL after the extensions", [](CertParts &p) { p.after_key = cat({exts({}), from_hex("0500")}); }, -10},
        {"v3: a second list inside [3]", [](CertParts &p) {
             // The wrapper may hold one SEQUENCE. The surplus one sits inside [3], so it is the
             // extension parsing that fails, with -15, and not the check for elements after the
             // extensions, with -10.
             p.after_key = tlv(0xA3, cat({seq({}), seq({ext(kUnknownExt, kCritical, from_hex("0500"))})})); }, -15},
        {"v3: [1] [2] [3] in order", [](CertParts &p) { p.after_key = cat({from_hex("810100820100"), exts({})}); }, 0},
        {"v3: [2] then [3]", [](CertParts &p) { p.after_key = cat({from_hex("820100"), exts({})}); }, 0},
        {"v2: [1] [2]", [](CertParts &p) { p.version = from_hex("a003020101"); p.after_key = from_hex("810100820100"); }, 0},
        {"v3: malformed [3]", [](CertParts &p) { p.after_key = from_hex("a3020500"); }, -15},
        {"v2 with [3]", [](CertParts &p) { p.version = from_hex("a003020101"); p.after_key = exts({}); }, -15},
        {"v1 with [3] ignored", [](CertParts &p) { p.version.clear(); p.after_key = from_hex("a3020500"); }, 0},
        {"v1 with junk after the key ignored", [](CertParts &p) { p.version.clear(); p.after_key = from_hex("0500"); }, 0},
        {"outer signature algorithm missing", [](CertParts &p) { p.outer_alg = from_hex("0500"); }, -11},
        {"signature not a BIT STRING", [](CertParts &p) { p.sig_value = from_hex("0401000102"); }, -4},
        {"signature missing", [](CertParts &p) { p.sig_value.clear(); }, -4},
        {"signature context-specific BIT STRING", [](CertParts &p) { p.sig_value = from_hex("830100"); }, -4},
        {"empty signature value", [](CertParts &p) { p.sig_value = from_hex("0300"); }, -5},
        {"signature with unused bits", [](CertParts &p) { p.sig_value = from_hex("030201ff"); }, -6},
        {"signature of only the unused-bits octet", [](CertParts &p) { p.sig_value = from_hex("030100"); }, 0},
        {"serial of 20 octets", [fill20](CertParts &p) { p.serial = tlv(0x02, fill20); }, 0},
    };
    // Parts are rebuilt in each round so that no change carries over. The trace adds the case's
    // name to failures raised inside parse() too.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CertParts parts;
        c.change(parts);
        EXPECT_EQ(parse(parts.der()), c.expected);
    }
}

TEST(X509Parser, OuterFraming) {
    // Complete certificates are altered here after encoding, because these cases concern the outer
    // header.
    const Bytes good = CertParts().der();
    // 0xB0 has the same low five bits as the SEQUENCE octet 0x30 and differs in class, so
    // comparing the tag number alone would accept it. The length 0xffffff00 is near the 32-bit
    // limit: added to an offset of 0x100 in 32 bits it would wrap to 0 and look as if it fitted.
    // In 3005020101 the TBS claims five octets where three remain.
    struct {
        const char *what;
        Bytes der;
        int expected;
    } cases[] = {
        {"outer is a SET", cat({Bytes{0x31}, Bytes(good.begin() + 1, good.end())}), -3},
        {"outer is context-specific [16]", cat({Bytes{0xB0}, Bytes(good.begin() + 1, good.end())}), -3},
        {"outer length beyond the input", cat({from_hex("3084ffffff00"), Bytes(good.begin() + 4, good.end())}), -3},
        {"outer length octet 0xFF", from_hex("30ff"), -3},
        {"TBS is a SET", tlv(0x30, cat({tlv(0x31, {}), alg(kOidSha256Rsa), from_hex("030100")})), -3},
        {"TBS length beyond the certificate", tlv(0x30, from_hex("3005020101")), -3},
        {"TBS empty", tlv(0x30, cat({from_hex("3000"), alg(kOidSha256Rsa), from_hex("030100")})), -5},
        {"single identifier octet", from_hex("30"), -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.der), c.expected);
    }
    ta::x509_certificate cert;
    // A null input with a non-zero length, a real input with length 0 and a null output each yield
    // -2. The first must be refused before a single octet is read.
    EXPECT_EQ(ta::x509_certificate_parse(nullptr, 10, &cert), -2);
    EXPECT_EQ(ta::x509_certificate_parse(good.data(), 0, &cert), -2);
    EXPECT_EQ(ta::x509_certificate_parse(good.data(), good.size(), nullptr), -2);
}

// A refusal carries the check that failed beside its status: one case per
// reason, the checks that share a status told apart.
TEST(X509Parser, EachRefusalNamesTheCheckThatFailed) {
    using R = ta::x509_parse_reason_t;
    struct {
        const char *what;
        std::function<void(CertParts &)> change;
        // The status alone is ambiguous: in this table six reasons come with -5 and four with -10.
        // Both fields are checked so that a finer reason doesn't shift the status callers already
        // rely on.
        int status;
        R reason;
    } cases[] = {
        {"baseline", [](CertParts &) {}, 0, ta::X509_PARSE_REASON_NONE},
        {"first TBS element unreadable", [](CertParts &p) {
             // The same octets as in StructureRules: the header claims 127 octets that are not
             // there, so the failure belongs to the first element before it is known to be a
             // version.
             p.version = from_hex("a07f"); p.serial.clear(); p.sig_alg.clear(); p.issuer.clear();
             p.validity.clear(); p.subject.clear(); p.spki.clear(); }, -5, ta::X509_PARSE_REASON_FIRST_ELEMENT},
        {"version wrapper empty at the TBS end", [](CertParts &p) {
             // Here the wrapper's header is readable, so the same -5 now belongs to the INTEGER
             // expected inside it.
             p.version = from_hex("a000"); p.serial.clear(); p.sig_alg.clear(); p.issuer.clear();
             p.validity.clear(); p.subject.clear(); p.spki.clear(); }, -5, ta::X509_PARSE_REASON_VERSION_INTEGER},
        {"version value 3", [](CertParts &p) { p.version = from_hex("a003020103"); }, -9,
         ta::X509_PARSE_REASON_VERSION_VALUE},
        {"nothing after the version", [](CertParts &p) {
             // The version stays intact and is the last element, which moves the failure on to the
             // header of the serial. A serial that is present with the wrong type is a different
             // reason and status, as the next case shows.
             p.serial.clear(); p.sig_alg.clear(); p.issuer.clear(); p.validity.clear(); p.subject.clear();
             p.spki.clear(); }, -5, ta::X509_PARSE_REASON_SERIAL_HEADER},
        {"serial not an INTEGER", [](CertParts &p) { p.serial = from_hex("040101"); }, -10, ta::X509_PARSE_REASON_SERIAL},
        {"TBS signature not a SEQUENCE", [](CertParts &p) { p.sig_alg = from_hex("3100"); }, -11,
         ta::X509_PARSE_REASON_TBS_SIGNATURE},
        {"issuer not a SEQUENCE", [](CertParts &p) { p.issuer = from_hex("3100"); }, -12, ta::X509_PARSE_REASON_ISSUER},
        {"validity with one time", [](CertParts &p) { p.validity = seq({utc("200101000000Z")}); }, -13,
         ta::X509_PARSE_REASON_VALIDITY},
        {"subject not a SEQUENCE", [](CertParts &p) { p.subject = from_hex("3100"); }, -12, ta::X509_PARSE_REASON_SUBJECT},
        {"SPKI not a SEQUENCE", [](CertParts &p) { p.spki = from_hex("3100"); }, -14, ta::X509_PARSE_REASON_PUBLIC_KEY},
        {"v3: after the key not context-specific", [](CertParts &p) { p.after_key = from_hex("0500"); }, -5,
         ta::X509_PARSE_REASON_AFTER_KEY},
        {"v3: issuerUniqueID then universal", [](CertParts &p) { p.after_key = from_hex("8101000500"); }, -10,
         ta::X509_PARSE_REASON_AFTER_ISSUER_UID},
        {"v3: subjectUniqueID then universal", [](CertParts &p) { p.after_key = from_hex("8201000500"); }, -5,
         ta::X509_PARSE_REASON_AFTER_SUBJECT_UID},
        {"v3: unknown [5]", [](CertParts &p) { p.after_key = from_hex("a5020500"); }, -10,
         ta::X509_PARSE_REASON_UNEXPECTED_ELEMENT},
        {"v2 with [3]", [](CertParts &p) { p.version = from_hex("a003020101"); p.after_key = exts({}); }, -15,
         ta::X509_PARSE_REASON_EXTENSIONS_VERSION},
        {"v3: malformed [3]", [](CertParts &p) { p.after_key = from_hex("a3020500"); }, -15,
         ta::X509_PARSE_REASON_EXTENSIONS},
        {"v3: NULL after the extensions", [](CertParts &p) { p.after_key = cat({exts({}), from_hex("0500")}); }, -10,
         ta::X509_PARSE_REASON_AFTER_EXTENSIONS},
        {"outer signature algorithm missing", [](CertParts &p) { p.outer_alg = from_hex("0500"); }, -11,
         ta::X509_PARSE_REASON_SIGNATURE_ALGORITHM},
        {"signature not a BIT STRING", [](CertParts &p) { p.sig_value = from_hex("0401000102"); }, -4,
         ta::X509_PARSE_REASON_SIGNATURE_VALUE},
        {"empty signature value", [](CertParts &p) { p.sig_value = from_hex("0300"); }, -5,
         ta::X509_PARSE_REASON_SIGNATURE_EMPTY},
        {"signature with unused bits", [](CertParts &p) { p.sig_value = from_hex("030201ff"); }, -6,
         ta::X509_PARSE_REASON_SIGNATURE_UNUSED_BITS},
    };
    // Runs one input through both entry points, which must agree on the status. Reasons are
    // compared by name so that a failure prints words instead of numbers.
    auto check = [](const Bytes &der, int status, R reason) {
        GuardedBuffer buf(der);
        ta::x509_certificate cert;
        // Starts at a value whose name is "unknown", which no real reason has. A call that left
        // the reason unwritten would therefore fail the comparison, on success as well, where NONE
        // must be stored.
        R got = ta::X509_PARSE_REASON_COUNT;
        EXPECT_EQ(ta::x509_certificate_parse_reason(buf.data(), buf.size(), &cert, &got), status);
        EXPECT_STREQ(ta::x509_parse_reason_name(got), ta::x509_parse_reason_name(reason));
        EXPECT_EQ(ta::x509_certificate_parse(buf.data(), buf.size(), &cert), status);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CertParts parts;
        c.change(parts);
        check(parts.der(), c.status, c.reason);
    }
    // The outer and TBS headers are not parts that a change can edit, so these two inputs are put
    // together by hand.
    const Bytes good = CertParts().der();
    {
        SCOPED_TRACE("outer is a SET");
        check(cat({Bytes{0x31}, Bytes(good.begin() + 1, good.end())}), -3, ta::X509_PARSE_REASON_CERTIFICATE);
    }
    {
        SCOPED_TRACE("TBS is a SET");
        check(tlv(0x30, cat({tlv(0x31, {}), alg(kOidSha256Rsa), from_hex("030100")})), -3,
              ta::X509_PARSE_REASON_TBS_ELEMENT);
    }
    ta::x509_certificate cert;
    // Starts as NONE so that the check below proves the reason is written even when the arguments
    // are refused.
    R got = ta::X509_PARSE_REASON_NONE;
    EXPECT_EQ(ta::x509_certificate_parse_reason(nullptr, 10, &cert, &got), -2);
    EXPECT_EQ(got, ta::X509_PARSE_REASON_ARGUMENTS);
    // Covers the range up to COUNT, so a reason added to the enum without a name fails here. COUNT
    // itself is not a reason and must get the fallback.
    for (int r = 0; r < ta::X509_PARSE_REASON_COUNT; r++) {
        EXPECT_STRNE(ta::x509_parse_reason_name(r), "unknown") << r;
    }
    EXPECT_STREQ(ta::x509_parse_reason_name(ta::X509_PARSE_REASON_COUNT), "unknown");
}

TEST(X509Parser, VersionsAndSerials) {
    ta::x509_certificate c;
    CertParts v1;
    // The version has a default in X.509 and v1 certificates leave it out, so a missing element
    // means v1.
    v1.version.clear();
    ASSERT_EQ(parse(v1.der(), &c), 0);
    EXPECT_EQ(c.version, ta::X509_CERT_V1);

    CertParts v2;
    // The encoded number is one less than the version: 1 stands for v2.
    v2.version = from_hex("a003020101");
    ASSERT_EQ(parse(v2.der(), &c), 0);
    EXPECT_EQ(c.version, ta::X509_CERT_V2);

    struct {
        const char *serial_hex;
        // The last four content octets read as a big-endian unsigned number. 20 octets ending in
        // 11121314 give 0x11121314, a single 80 gives 0x80 without sign extension, and an INTEGER
        // without content gives 0. Different long serials can thus share this value, so it does
        // not identify a certificate by itself.
        uint32_t expected;
    } serials[] = {
        {"020100", 0},
        {"02017f", 0x7F},
        {"020180", 0x80},  // negative: not treated differently
        {"0204ffffffff", 0xFFFFFFFF},
        {"0214" "0102030405060708090a0b0c0d0e0f1011121314", 0x11121314},
        {"0200", 0},
    };
    for (const auto &s : serials) {
        SCOPED_TRACE(s.serial_hex);
        CertParts p;
        p.serial = from_hex(s.serial_hex);
        ASSERT_EQ(parse(p.der(), &c), 0);
        EXPECT_EQ(c.serial_number, s.expected);
    }
}

TEST(X509Parser, Times) {
    struct {
        Bytes element;
        // Two-digit years turn at 50: 49 becomes 2049 and 50 becomes 1950, while GeneralizedTime
        // brings all four digits. Month 13 or second 99 is accepted, so code that needs a real
        // date has to check the ranges itself.
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        {utc("491231235959Z"), 2049, 12, 31, 23, 59, 59},
        {utc("500101000000Z"), 1950, 1, 1, 0, 0, 0},
        {utc("000229120000Z"), 2000, 2, 29, 12, 0, 0},
        {gen_time("20491231235959Z"), 2049, 12, 31, 23, 59, 59},
        {gen_time("99991231235959Z"), 9999, 12, 31, 23, 59, 59},
        {utc("991399997599Z"), 1999, 13, 99, 99, 75, 99},  // stored as written
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(to_hex(t.element));
        CertParts p;
        // notBefore stays in 2020 while some cases end in 1950, 1999 or 2000. They still parse, so
        // comparing the two times is left to the caller.
        p.validity = seq({utc("200101000000Z"), t.element});
        // A buffer of its own, since start and end are followed after the parse.
        GuardedBuffer buf(p.der());
        ta::x509_certificate c;
        ASSERT_EQ(ta::x509_certificate_parse(buf.data(), buf.size(), &c), 0);
        const ta::x509_parser_time &na = c.not_after;
        EXPECT_EQ((std::vector<int>{na.year, na.mon, na.mday, na.hour, na.min, na.sec, na.dummy}),
                  (std::vector<int>{t.year, t.mon, t.mday, t.hour, t.min, t.sec, 0}));
        // The encoded element minus two header octets and the Z: 15 - 3 = 12 digits for UTCTime,
        // 17 - 3 = 14 for GeneralizedTime.
        EXPECT_EQ(na.end - na.start, static_cast<long>(t.element.size()) - 3);
        EXPECT_EQ(*na.end, 'Z');
    }
}

TEST(X509Parser, NameAttributes) {
    // Builds a name from runs of repeated RDNs: {cn, 20} appends the encoded RDN twenty times, and
    // the whole is then wrapped in one SEQUENCE.
    auto many = [](std::initializer_list<std::pair<Bytes, int>> runs) {
        Bytes content;
        for (const auto &[rdn, n] : runs)
            for (int i = 0; i < n; i++) content.insert(content.end(), rdn.begin(), rdn.end());
        return tlv(0x30, content);
    };
    const Bytes cn = attr(kOidCN, utf8("n"));
    const Bytes email = attr(kOidEmail, tlv(0x16, str("a@b.c")));
    const Bytes surname = attr("550404", utf8("s"));
    ta::x509_certificate c;
    CertParts p;

    // Twenty stored attributes is the limit. One more refuses the certificate instead of dropping
    // the surplus, so a name is not silently shortened.
    p.subject = many({{cn, 20}});
    ASSERT_EQ(parse(p.der(), &c), 0);
    EXPECT_EQ(c.subject.num_attr, 20u);

    p.subject = many({{cn, 21}});
    EXPECT_EQ(parse(p.der(), &c), ta::X509_PARSE_ERROR_NAME);
    // Moves the overfull name to the issuer and gives the subject a short one, to show that the
    // limit holds for both.
    p.issuer = p.subject;
    p.subject = many({{cn, 1}});
    EXPECT_EQ(parse(p.der(), &c), ta::X509_PARSE_ERROR_NAME);
    // Restores an acceptable issuer; otherwise the cases below would fail on it before reaching
    // the subject.
    p = CertParts();

    // Unrecognised types and the email take no attribute slot.
    p.subject = many({{surname, 30}});
    ASSERT_EQ(parse(p.der(), &c), 0);
    EXPECT_EQ(c.subject.num_attr, 0u);
    // 28 attributes, yet 20 slots suffice. The emails and surnames come after the slots are full,
    // so the limit must be tested when an attribute is stored and not when it is read.
    p.subject = many({{cn, 20}, {email, 3}, {surname, 5}});
    ASSERT_EQ(parse(p.der(), &c), 0);
    EXPECT_EQ(c.subject.num_attr, 20u);
    EXPECT_EQ(c.subject.email_len, 5u);
}

TEST(X509Parser, NameKindsAndMultiValuedRdn) {
    CertParts p;
    // The email occurs twice, and the last one is kept. From the RDN with two attributes only the
    // first is taken, so the O "second" must not appear. 550403ff01 begins with the octets of the
    // CN identifier but has one arc more, so matching a prefix would be wrong.
    p.subject = name({
        attr(kOidDC, tlv(0x16, str("com"))),
        attr(kOidC, tlv(0x13, str("DE"))),
        attr("550407", utf8("City")),
        attr("550408", utf8("State")),
        attr("55040b", utf8("Unit")),
        attr(kOidUID, utf8("uid-1")),
        attr(kOidEmail, tlv(0x16, str("first@x"))),
        set({seq({oid_hex(kOidCN), utf8("first")}), seq({oid_hex(kOidO), utf8("second")})}),
        attr(kOidEmail, tlv(0x16, str("last@x"))),
        attr("550403ff01", utf8("5 arcs")),  // not 2.5.4.3: skipped
    });
    GuardedBuffer buf(p.der());
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(buf.data(), buf.size(), &c), 0);
    const ta::x509_name &n = c.subject;
    // Slots keep the order of the encoding. The email is absent because it has its own field.
    const std::vector<std::pair<ta::x509_name_attr_type, std::string>> expected = {
        {ta::X509_NAME_ATTR_DC, "com"},  {ta::X509_NAME_ATTR_C, "DE"},
        {ta::X509_NAME_ATTR_L, "City"},  {ta::X509_NAME_ATTR_ST, "State"},
        {ta::X509_NAME_ATTR_OU, "Unit"}, {ta::X509_NAME_ATTR_UID, "uid-1"},
        {ta::X509_NAME_ATTR_CN, "first"},
    };
    // ASSERT, because the loop indexes attr by the expected count.
    ASSERT_EQ(n.num_attr, expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(n.attr[i].type, expected[i].first) << i;
        EXPECT_EQ(text(n.attr[i].value, n.attr[i].value_size), expected[i].second) << i;
    }
    EXPECT_EQ(text(n.email, n.email_len), "last@x");
}

TEST(X509Parser, AlgorithmParameters) {
    CertParts p;
    p.sig_alg = alg(kOidSha256Rsa, false);  // absent parameters
    // For an EC key the algorithm parameter is itself an identifier, the curve, and lands in
    // oid_custom_1. The key value aabb is no real point: the parser hands on the octets after the
    // leading unused-bits octet, hence 04aabb.
    p.spki = seq({seq({oid_hex(kOidEcPublicKey), oid_hex(kOidPrime256v1)}),
                  tlv(0x03, from_hex("0004aabb"))});
    // A parameter that is neither NULL nor an identifier is tolerated and leaves oid_custom_1
    // empty, the same result as absent parameters.
    p.outer_alg = seq({oid_hex(kOidEcdsaSha256), utf8("any parameter")});
    GuardedBuffer buf(p.der());
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(buf.data(), buf.size(), &c), 0);
    EXPECT_EQ(oid_text(c.signature.oid), "1.2.840.113549.1.1.11");
    EXPECT_EQ(c.signature.oid_custom_1.len, 0u);
    EXPECT_EQ(oid_text(c.public_key_alg.oid), "1.2.840.10045.2.1");
    EXPECT_EQ(oid_text(c.public_key_alg.oid_custom_1), "1.2.840.10045.3.1.7");
    EXPECT_EQ(oid_text(c.signature_alg.oid), "1.2.840.10045.4.3.2");
    EXPECT_EQ(c.signature_alg.oid_custom_1.len, 0u);
    EXPECT_EQ(to_hex(c.public_key, c.public_key_len), "04aabb");

    // A malformed identifier as parameter leaves no partial arcs behind.
    p.sig_alg = seq({oid_hex(kOidSha256Rsa), from_hex("06022a86")});
    GuardedBuffer buf2(p.der());
    ASSERT_EQ(ta::x509_certificate_parse(buf2.data(), buf2.size(), &c), 0);
    // Looks at the whole array and not just len, because arcs 1 and 2 left behind would mislead
    // code that compares arcs directly.
    for (uint32_t arc : c.signature.oid_custom_1.oid) EXPECT_EQ(arc, 0u);
    EXPECT_EQ(c.signature.oid_custom_1.len, 0u);
}

// Identifiers whose low 32 bits, or leading arcs, are those of a known one
// are none of the known ones; their text stays whole.
TEST(X509Parser, WideOrLongerIdentifiersAreNotKnownOnes) {
    // Each octet carries seven bits. 90 contributes 16, which the four octets after it shift by 28
    // bits: 16 * 2^28 = 2^32. The final 03 adds 3, so an arc cut to 32 bits would read as CN.
    const char *const kCnWide = "55049080808003";          // 2.5.4.(2^32 + 3)
    const char *const kRsaWide = "2a864886f70d01019080808001";  // rsaEncryption + 2^32
    CertParts p;
    // A padded arc names the same identifier: that CN is one.
    p.subject = name({attr(kCnWide, utf8("posing")), attr("55040301", utf8("longer")),
                      attr("55048003", utf8("padded")), attr(kOidCN, utf8("real"))});
    p.spki = seq({alg(kRsaWide), tlv(0x03, from_hex("00300602010b020103"))});
    GuardedBuffer buf(p.der());
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(buf.data(), buf.size(), &c), 0);
    ASSERT_EQ(c.subject.num_attr, 2u);
    EXPECT_EQ(c.subject.attr[0].type, ta::X509_NAME_ATTR_CN);
    EXPECT_EQ(text(c.subject.attr[0].value, c.subject.attr[0].value_size), "padded");
    EXPECT_EQ(text(c.subject.attr[1].value, c.subject.attr[1].value_size), "real");
    const uint32_t rsa[] = {1, 2, 840, 113549, 1, 1, 1};
    // Cut to 32 bits, the last arc would be 1 and all seven arcs would match, so the comparison
    // has to know that the arc was too wide.
    EXPECT_FALSE(ta::asn1_oid_is(&c.public_key_alg.oid, rsa, 7));
    char dotted[64];
    ta::asn1_oid_to_str(&c.public_key_alg.oid, dotted, sizeof dotted);
    // 2^32 + 1 in full. Printing the cut arc would show the text of rsaEncryption for a key that
    // does not have that algorithm.
    EXPECT_STREQ(dotted, "1.2.840.113549.1.1.4294967297");
}

// ------------------------------------------------- names: compare, text

namespace {

// Builds a name without parsing. It stores the pointers and copies no text, so the strings must
// outlive the name, as literals do. The entries are not counted against the size of attr; callers
// pass a few.
ta::x509_name make_name(std::initializer_list<std::pair<ta::x509_name_attr_type, const char *>> attrs,
                        const char *email = nullptr) {
    ta::x509_name n;
    // Leaves the alternative-name fields null with length 0, and the email too unless one is
    // given.
    std::memset(&n, 0, sizeof(n));
    for (const auto &[type, value] : attrs) {
        n.attr[n.num_attr].type = type;
        n.attr[n.num_attr].value = value;
        n.attr[n.num_attr].value_size = std::strlen(value);
        n.num_attr++;
    }
    if (email) {
        n.email = email;
        n.email_len = std::strlen(email);
    }
    return n;
}

// Reduces a comparison result to -1, 0 or 1, so the tests depend on its sign and not on its size.
int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(X509Names, Compare) {
    using A = ta::x509_name_attr_type;
    const A CN = ta::X509_NAME_ATTR_CN, O = ta::X509_NAME_ATTR_O;
    struct {
        const char *what;
        ta::x509_name a, b;
        // Sign of the comparison of a with b. Blanks at the ends and letter case do not count; a
        // missing attribute or email sorts first. '[' (0x5B) and '{' (0x7B) differ by 0x20, just
        // like an upper and a lower case letter, so folding by that bit without checking for
        // letters would make them equal.
        int expected;
    } cases[] = {
        {"blanks and case", make_name({{CN, " Test\t "}}), make_name({{CN, "test"}}), 0},
        {"prefix is shorter", make_name({{CN, "Test"}}), make_name({{CN, "Tester"}}), -1},
        {"longer", make_name({{CN, "Tester"}}), make_name({{CN, "Test"}}), 1},
        {"fewer attributes", make_name({{CN, "a"}}), make_name({{CN, "a"}, {O, "b"}}), -1},
        {"more attributes", make_name({{CN, "a"}, {O, "b"}}), make_name({{CN, "a"}}), 1},
        {"types differ", make_name({{O, "a"}}), make_name({{CN, "a"}}), -1},
        {"email differs", make_name({{CN, "a"}}, "x@y"), make_name({{CN, "a"}}), 1},
        {"email case", make_name({{CN, "a"}}, "X@Y"), make_name({{CN, "a"}}, "x@y"), 0},
        {"empty values equal", make_name({{CN, ""}}), make_name({{CN, ""}}), 0},
        {"empty before non-empty", make_name({{CN, ""}}), make_name({{CN, "a"}}), -1},
        {"letters only fold", make_name({{CN, "["}}), make_name({{CN, "{"}}), -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sign(ta::x509_name_compare(&c.a, &c.b)), c.expected);
    }
    ta::x509_name a = make_name({{CN, "Test"}});
    ta::x509_name b = make_name({{CN, "Test"}});
    b.dns = "other.example";
    b.dns_len = 13;
    EXPECT_EQ(ta::x509_name_compare(&a, &b), 0);  // alternative names do not count
    // Null sorts before a name and equals another null, which keeps the order consistent when
    // either side is missing.
    EXPECT_EQ(ta::x509_name_compare(nullptr, &a), -1);
    EXPECT_EQ(ta::x509_name_compare(&a, nullptr), 1);
    EXPECT_EQ(ta::x509_name_compare(nullptr, nullptr), 0);
}

TEST(X509Names, Text) {
    using A = ta::x509_name_attr_type;
    const A CN = ta::X509_NAME_ATTR_CN, O = ta::X509_NAME_ATTR_O;
    char buf[64];
    ta::x509_name n = make_name({{CN, "Test"}, {O, "Org"}});
    ta::x509_name_string(&n, buf, sizeof(buf));
    EXPECT_STREQ(buf, "CN=Test, O=Org");

    n = make_name({{CN, "Test"}, {O, "Org"}}, "a@b.example");
    ta::x509_name_string(&n, buf, sizeof(buf));
    EXPECT_STREQ(buf, "CN=Test, O=Org/emailAddress=a@b.example");

    // With no attributes the email part still starts with its slash, and no separator precedes it.
    n = make_name({}, "a@b");
    ta::x509_name_string(&n, buf, sizeof(buf));
    EXPECT_STREQ(buf, "/emailAddress=a@b");

    n = make_name({});
    // The old contents are non-zero, so the empty result proves that a terminator was written.
    std::memset(buf, 'x', sizeof(buf));
    ta::x509_name_string(&n, buf, sizeof(buf));
    EXPECT_STREQ(buf, "");

    // 9 is cast to a type that has no label. It prints as "?", so the lookup must handle values
    // outside its known range.
    n = make_name({{ta::X509_NAME_ATTR_NOT_USED, "v"}, {static_cast<A>(9), "w"},
                   {ta::X509_NAME_ATTR_UID, "u"}});
    ta::x509_name_string(&n, buf, sizeof(buf));
    EXPECT_STREQ(buf, "[N/A]=v, ?=w, UID=u");

    // Cut short: terminated inside the buffer, nothing written past it.
    n = make_name({{CN, "Test"}, {O, "Org"}}, "a@b.example");
    // The full text has 39 characters, so every length here forces a cut, some within the
    // attributes and some within the email part.
    for (size_t len : {1, 5, 9, 15, 20}) {
        SCOPED_TRACE(len);
        char small[32];
        std::memset(small, 'x', sizeof(small));
        ta::x509_name_string(&n, small, len);
        EXPECT_LT(std::strlen(small), len);
        // The first byte past the stated length still holds its fill. small has 32 bytes, so this
        // index stays in range even for 20.
        EXPECT_EQ(small[len], 'x');
        // Compares with as much of the full text as was written. How early the function stops is
        // left open, as long as the result is a prefix.
        EXPECT_EQ(std::string(small), std::string("CN=Test, O=Org/emailAddress=a@b.example").substr(0, std::strlen(small)));
    }
    buf[0] = 'x';
    // With length 0 there is no room even for a terminator, so the buffer must stay untouched.
    ta::x509_name_string(&n, buf, 0);
    EXPECT_EQ(buf[0], 'x');
}

TEST(X509Names, ChainHelpers) {
    // Both encodings are kept in named vectors because the records point into them for the rest of
    // the test.
    const Bytes der_a = CertParts().der();
    CertParts pb;
    pb.subject = name({attr(kOidCN, utf8("Other"))});
    const Bytes der_b = pb.der();
    ta::x509_certificate a, b;
    ASSERT_EQ(ta::x509_certificate_parse(der_a.data(), der_a.size(), &a), 0);
    ASSERT_EQ(ta::x509_certificate_parse(der_b.data(), der_b.size(), &b), 0);
    // The parser leaves next null, so the caller links the chain. The search starts at a and has
    // to follow this link to find b.
    a.next = &b;
    // Lower case on purpose: the certificate says "Other", so the lookup must use the tolerant
    // comparison and not compare octets.
    ta::x509_name wanted = make_name({{ta::X509_NAME_ATTR_CN, "other"}});
    EXPECT_EQ(ta::x509_certificate_get_by_subject(&a, &wanted), &b);
    wanted = make_name({{ta::X509_NAME_ATTR_CN, "nobody"}});
    EXPECT_EQ(ta::x509_certificate_get_by_subject(&a, &wanted), nullptr);
    EXPECT_EQ(ta::x509_certificate_self_signed(&a), 0);

    // Both records are local variables, so the chain function must clear them without releasing
    // their memory. It also has to read a.next before clearing it, or b would keep its old
    // pointers.
    ta::x509_certificate_chain_free(&a);
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(a.cert_start, nullptr);
    EXPECT_EQ(b.cert_start, nullptr);
    // Resetting null must do nothing; reaching the end of the test without a crash is the check.
    ta::x509_certificate_reset(nullptr);
}

TEST(X509Names, ErrorNames) {
    EXPECT_STREQ(ta::x509_parser_error_name(0), "X509_PARSE_OK");
    EXPECT_STREQ(ta::x509_parser_error_name(-12), "X509_PARSE_ERROR_NAME");
    EXPECT_STREQ(ta::x509_parser_error_name(-15), "X509_PARSE_ERROR_EXTENSIONS");
    // One step past each end of the named range, -16 below and 1 above, must give the fallback and
    // not read outside a table.
    EXPECT_STREQ(ta::x509_parser_error_name(-16), "unknown");
    EXPECT_STREQ(ta::x509_parser_error_name(1), "unknown");
}
