// Extension decoder: each case is one extension list inside an otherwise
// valid version 3 certificate.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "x509/x509v3.h"
#include "x509_test_util.h"

using namespace x509t;
using vexir_test::ConsoleCapture;
using vexir_test::to_hex;

namespace {

const char *const kSki = "551d0e";
const char *const kKu = "551d0f";
const char *const kSan = "551d11";
const char *const kIan = "551d12";
const char *const kBc = "551d13";
const char *const kCrl = "551d1f";
const char *const kAki = "551d23";
const char *const kEku = "551d25";
const char *const kAia = "2b06010505070101";
const char *const kUnknownCe = "551d20";  // certificatePolicies: not decoded
const char *const kUnknown = "2b0601040182370a0301";

struct Parsed {
    Bytes der;  // owns what the record points into
    ta::x509_certificate cert;
    int ret;
};

Parsed parse_with(const Bytes &ext_element) {
    CertParts p;
    p.after_key = ext_element;
    Parsed r{p.der(), {}, 0};
    r.ret = ta::x509_certificate_parse(r.der.data(), r.der.size(), &r.cert);
    return r;
}

std::string field(const ta::x509_ext_data &d) {
    return d.data ? to_hex(d.data, static_cast<size_t>(d.length)) : "";
}
std::string text(const char *p, size_t n) { return p ? std::string(p, n) : ""; }

}  // namespace

TEST(X509Extensions, RootCertificate) {
    const Bytes der = root_der();
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);
    EXPECT_EQ(c.exts.extensions_present, 0x065u);
    EXPECT_EQ(c.exts.ca, 255);
    EXPECT_EQ(c.exts.path_len_constraint, 0u);
    EXPECT_EQ(c.exts.key_usage, 0x060u);
    EXPECT_EQ(field(c.exts.subjectKeyIdentifier), "5edd4927a7add184c78f818f28d20c8321e25f17");
    EXPECT_EQ(field(c.exts.authorityKeyIdentifier), field(c.exts.subjectKeyIdentifier));
}

// Outcome and decoded fields of single extensions.
TEST(X509Extensions, DecodedValues) {
    struct {
        const char *what;
        Bytes ext;
        int ret;
        uint32_t flags;
        int ca;
        uint32_t path_len;
        uint32_t key_usage;
    } cases[] = {
        {"unknown critical", ext(kUnknown, kCritical, from_hex("0500")), -15, 0, 0, 0, 0},
        {"unknown non-critical", ext(kUnknown, kNoFlag, from_hex("0500")), 0, 0, 0, 0, 0},
        {"unknown id-ce critical", ext(kUnknownCe, kCritical, from_hex("3000")), -15, 0, 0, 0, 0},
        {"unknown id-pe critical", ext("2b06010505070103", kCritical, from_hex("3000")), -15, 0, 0, 0, 0},
        {"critical extKeyUsage", ext(kEku, kCritical, from_hex("300a06082b06010505070302")), 0, 0, 0, 0, 0},
        {"explicit FALSE", ext(kUnknown, from_hex("010100"), from_hex("0500")), 0, 0, 0, 0, 0},
        {"critical BOOLEAN of two octets", ext(kBc, from_hex("0102ffff"), from_hex("3000")), -15, 0, 0, 0, 0},
        {"BC empty", ext(kBc, kNoFlag, from_hex("3000")), 0, 0x001, 0, 0, 0},
        {"BC path length only", ext(kBc, kNoFlag, from_hex("3003020105")), 0, 0x003, 0, 5, 0},
        {"BC TRUE and path 0", ext(kBc, kCritical, from_hex("30060101ff020100")), 0, 0x003, 255, 0, 0},
        {"BC TRUE", ext(kBc, kCritical, from_hex("30030101ff")), 0, 0x001, 255, 0, 0},
        {"BC path of four octets", ext(kBc, kNoFlag, from_hex("30060204deadbeef")), 0, 0x003, 0, 0xdeadbeef, 0},
        {"BC OCTET STRING inside", ext(kBc, kNoFlag, from_hex("3003040100")), -15, 0, 0, 0, 0},
        {"BC BOOLEAN of two octets", ext(kBc, kNoFlag, from_hex("30040102ffff")), -15, 0, 0, 0, 0},
        {"BC not a SEQUENCE", ext(kBc, kNoFlag, from_hex("0500")), -15, 0, 0, 0, 0},
        {"BC lying inner length", ext(kBc, kNoFlag, from_hex("3003020505")), -15, 0, 0, 0, 0},
        {"KU digitalSignature, keyEncipherment", ext(kKu, kNoFlag, from_hex("030205a0")), 0, 0x004, 0, 0, 0x005},
        {"KU keyCertSign, cRLSign", ext(kKu, kCritical, from_hex("03020106")), 0, 0x004, 0, 0, 0x060},
        {"KU decipherOnly", ext(kKu, kNoFlag, from_hex("0303070080")), 0, 0x004, 0, 0, 0x100},
        {"KU empty BIT STRING", ext(kKu, kNoFlag, from_hex("0300")), -15, 0, 0, 0, 0},
        {"KU not a BIT STRING", ext(kKu, kNoFlag, from_hex("040105")), -15, 0, 0, 0, 0},
        {"AIA empty", ext(kAia, kNoFlag, from_hex("3000")), -15, 0, 0, 0, 0},
        {"AIA entry not a SEQUENCE", ext(kAia, kNoFlag, from_hex("30020500")), -15, 0, 0, 0, 0},
        {"CRL not a SEQUENCE", ext(kCrl, kNoFlag, from_hex("0500")), -15, 0, 0, 0, 0},
        {"SKI not an OCTET STRING", ext(kSki, kNoFlag, from_hex("0500")), -15, 0, 0, 0, 0},
        {"SKI of class context tag 4", ext(kSki, kNoFlag, from_hex("8401aa")), 0, 0x020, 0, 0, 0},
        {"AKI not a SEQUENCE", ext(kAki, kNoFlag, from_hex("0401aa")), -15, 0, 0, 0, 0},
        {"AKI empty", ext(kAki, kNoFlag, from_hex("3000")), -15, 0, 0, 0, 0},
        {"SAN not a SEQUENCE", ext(kSan, kNoFlag, from_hex("0500")), -15, 0, 0, 0, 0},
        {"SAN empty", ext(kSan, kNoFlag, from_hex("3000")), 0, 0x008, 0, 0, 0},
        {"IAN empty", ext(kIan, kNoFlag, from_hex("3000")), 0, 0x010, 0, 0, 0},
        {"SAN entry unreadable", ext(kSan, kNoFlag, from_hex("30028205")), -15, 0, 0, 0, 0},
        {"SAN bad registeredID", ext(kSan, kNoFlag, from_hex("3003880186")), -15, 0, 0, 0, 0},
        {"extension without extnValue", seq({oid_hex(kBc)}), -15, 0, 0, 0, 0},
        {"extension with NULL for extnValue", seq({oid_hex(kBc), from_hex("0500")}), -15, 0, 0, 0, 0},
        {"BOOLEAN then no extnValue", seq({oid_hex(kBc), kCritical}), -15, 0, 0, 0, 0},
        {"extnID not an OID", seq({from_hex("0500"), tlv(0x04, from_hex("3000"))}), -15, 0, 0, 0, 0},
        {"extension not a SEQUENCE", tlv(0x31, cat({oid_hex(kBc), tlv(0x04, from_hex("3000"))})), -15, 0, 0, 0, 0},
        {"bytes after extnValue ignored", seq({oid_hex(kBc), tlv(0x04, from_hex("3000")), from_hex("0500")}), 0, 0x001, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed r = parse_with(tlv(0xA3, seq({c.ext})));
        EXPECT_EQ(r.ret, c.ret);
        if (r.ret != 0) continue;
        EXPECT_EQ(r.cert.exts.extensions_present, c.flags);
        EXPECT_EQ(r.cert.exts.ca, c.ca);
        EXPECT_EQ(r.cert.exts.path_len_constraint, c.path_len);
        EXPECT_EQ(r.cert.exts.key_usage, c.key_usage);
    }
}

TEST(X509Extensions, ExtensionListFraming) {
    // [3] holding something other than a SEQUENCE, and an empty list.
    EXPECT_EQ(parse_with(tlv(0xA3, from_hex("3100"))).ret, -15);
    EXPECT_EQ(parse_with(tlv(0xA3, {})).ret, -15);
    Parsed r = parse_with(exts({}));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.cert.exts.extensions_present, 0u);
    // An extension whose length runs past the list.
    EXPECT_EQ(parse_with(tlv(0xA3, tlv(0x30, from_hex("3010060355")))).ret, -15);
}

TEST(X509Extensions, ValuesPointIntoTheCertificate) {
    const Bytes aia = seq({seq({oid_hex("2b06010505073001"), tlv(0x86, str("http://ocsp.example.com"))})});
    const Bytes crl = from_hex("3000");  // content is not decoded
    Parsed r = parse_with(exts({
        ext(kSki, kNoFlag, from_hex("0403010203")),
        ext(kAki, kNoFlag, from_hex("3009800304050681020000")),
        ext(kAia, kNoFlag, aia),
        ext(kCrl, kNoFlag, crl),
    }));
    ASSERT_EQ(r.ret, 0);
    const ta::x509_extensions &e = r.cert.exts;
    EXPECT_EQ(e.extensions_present, 0x020u | 0x040u | 0x080u | 0x100u);
    EXPECT_EQ(field(e.subjectKeyIdentifier), "010203");
    EXPECT_EQ(field(e.authorityKeyIdentifier), "040506");
    EXPECT_EQ(field(e.authorityInformationAccess), to_hex(aia));
    EXPECT_EQ(field(e.CRLDistributionPoints), to_hex(crl));
    const uint8_t *begin = r.der.data(), *end = begin + r.der.size();
    EXPECT_TRUE(e.subjectKeyIdentifier.data > begin && e.subjectKeyIdentifier.data < end);
    EXPECT_TRUE(e.authorityInformationAccess.data > begin && e.authorityInformationAccess.data < end);
}

// RFC 5280 4.2: an extension appears at most once. A second copy would
// overwrite the first (basicConstraints CA:FALSE, then CA:TRUE) or slip
// past as unknown.
TEST(X509Extensions, RepeatedExtensionsAreRefused) {
    const char *const kBcWide = "551d9080808013";  // 2.5.29.(2^32 + 19)
    struct {
        const char *what;
        Bytes list;
        int ret;
    } cases[] = {
        {"basicConstraints CA:FALSE then CA:TRUE",
         exts({ext(kBc, kCritical, from_hex("3000")), ext(kBc, kCritical, from_hex("30030101ff"))}), -15},
        {"basicConstraints and keyUsage, each twice",
         exts({ext(kBc, kNoFlag, from_hex("3003020107")), ext(kKu, kNoFlag, from_hex("03020780")),
               ext(kBc, kNoFlag, from_hex("30030101ff")), ext(kKu, kNoFlag, from_hex("03020204"))}), -15},
        {"the second copy written with a padded arc",
         exts({ext(kBc, kNoFlag, from_hex("3000")), ext("551d8013", kNoFlag, from_hex("30030101ff"))}), -15},
        {"unknown non-critical twice",
         exts({ext(kUnknown, kNoFlag, from_hex("0500")), ext(kSki, kNoFlag, from_hex("0401aa")),
               ext(kUnknown, kNoFlag, from_hex("0500"))}), -15},
        {"unknown twice, the first copy with a padded arc",
         exts({ext("2b060104018237800a0301", kNoFlag, from_hex("0500")), ext(kUnknown, kNoFlag, from_hex("0500"))}), -15},
        {"wide identifier twice, the second copy padded",
         exts({ext(kBcWide, kNoFlag, from_hex("3000")), ext("551d809080808013", kNoFlag, from_hex("3000"))}), -15},
        {"wide identifier twice",
         exts({ext(kBcWide, kNoFlag, from_hex("3000")), ext(kBcWide, kNoFlag, from_hex("3000"))}), -15},
        {"wide identifiers that differ",
         exts({ext(kBcWide, kNoFlag, from_hex("3000")), ext("551d9080808014", kNoFlag, from_hex("3000"))}), 0},
        {"basicConstraints and 2.5.29.19.1",
         exts({ext(kBc, kNoFlag, from_hex("30030101ff")), ext("551d1301", kNoFlag, from_hex("3000"))}), 0},
        {"every known extension once",
         exts({ext(kSki, kNoFlag, from_hex("0401aa")), ext(kKu, kNoFlag, from_hex("03020106")),
               ext(kSan, kNoFlag, from_hex("3000")), ext(kIan, kNoFlag, from_hex("3000")),
               ext(kBc, kNoFlag, from_hex("3000")), ext(kCrl, kNoFlag, from_hex("3000")),
               ext(kAki, kNoFlag, from_hex("30038001aa")), ext(kEku, kNoFlag, from_hex("3000")),
               ext(kAia, kNoFlag, from_hex("30023000"))}), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_with(c.list).ret, c.ret);
    }
}

// Long lists: the check must also see a copy of an extension that stands
// further back than the first few.
TEST(X509Extensions, RepeatsFarApartInALongListAreRefused) {
    // Distinct unknown non-critical extensions 2.25.i.
    // `pad`: 1 writes the copy with a padded arc, 2 the extension it
    // copies, 3 both, padded in different places (the same length).
    auto list = [](int n, int copy_of, int pad) {
        char oid[8];
        Bytes body;
        for (int i = 0; i <= n; i++) {
            if (i == n && copy_of < 0) break;
            const char *form = "69%02x";
            if ((pad == 1 || pad == 3) && i == n) form = pad == 1 ? "6980%02x" : "8069%02x";
            if ((pad == 2 || pad == 3) && i == copy_of) form = "6980%02x";
            std::snprintf(oid, sizeof oid, form, i == n ? copy_of : i);
            const Bytes e = ext(oid, kNoFlag, from_hex("0500"));
            body.insert(body.end(), e.begin(), e.end());
        }
        return tlv(0xA3, tlv(0x30, body));
    };
    struct {
        const char *what;
        int n, copy_of, pad, ret;
    } cases[] = {
        {"40 distinct", 40, -1, 0, 0},
        {"the 17th repeats the 1st", 16, 0, 0, -15},
        {"the 18th repeats the 17th", 17, 16, 0, -15},
        {"the 41st repeats the 1st", 40, 0, 0, -15},
        {"the 41st repeats the 40th", 40, 39, 0, -15},
        {"the 41st repeats the 1st with a padded arc", 40, 0, 1, -15},
        {"the 41st repeats the 30th, which had a padded arc", 40, 29, 2, -15},
        {"the 41st repeats the 30th, each padded elsewhere", 40, 29, 3, -15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_with(list(c.n, c.copy_of, c.pad)).ret, c.ret);
    }
}

// Only the whole identifier selects a decoder: neither a wide arc whose low
// 32 bits are a known arc nor a known identifier with arcs after it. Such
// an extension is unknown: refused when critical, else ignored.
TEST(X509Extensions, OnlyTheWholeIdentifierIsKnown) {
    struct {
        const char *what;
        const char *oid;
        Bytes critical;
        Bytes value;
        int ret;
        uint32_t flags;
        int ca;
    } cases[] = {
        {"2.5.29.(2^32 + 19), CA:TRUE", "551d9080808013", kNoFlag, from_hex("30030101ff"), 0, 0, 0},
        {"2.5.29.(2^32 + 19), CA:TRUE, critical", "551d9080808013", kCritical, from_hex("30030101ff"), -15, 0, 0},
        {"2.5.29.19.1, CA:TRUE, critical", "551d1301", kCritical, from_hex("30030101ff"), -15, 0, 0},
        {"2.5.29.19.1, CA:TRUE", "551d1301", kNoFlag, from_hex("30030101ff"), 0, 0, 0},
        {"2.5.29.15.0, critical", "551d0f00", kCritical, from_hex("03020106"), -15, 0, 0},
        {"1.3.6.1.5.5.7.1.1.2, critical", "2b0601050507010102", kCritical, from_hex("30023000"), -15, 0, 0},
        {"2.5.29.19 with a padded arc", "551d8013", kCritical, from_hex("30030101ff"), 0, 0x001, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed r = parse_with(exts({ext(c.oid, c.critical, c.value)}));
        EXPECT_EQ(r.ret, c.ret);
        if (r.ret != 0) continue;
        EXPECT_EQ(r.cert.exts.extensions_present, c.flags);
        EXPECT_EQ(r.cert.exts.ca, c.ca);
    }
}

TEST(X509Extensions, AlternativeNames) {
    // rfc822Name, two dNSNames, URI, iPAddress, registeredID, otherName,
    // directoryName and a universal element that is stepped over.
    const Bytes san = seq({
        tlv(0x81, str("a@example.com")),
        tlv(0x82, str("first.example")),
        tlv(0x82, str("second.example")),
        tlv(0x86, str("https://example.com/")),
        tlv(0x87, from_hex("c0000201")),
        tlv(0x88, from_hex("2a0304")),
        tlv(0xA0, seq({oid_hex("2b0601"), tlv(0xA0, utf8("x"))})),
        tlv(0xA4, name({attr(kOidCN, utf8("dir"))})),
        utf8("universal"),
    });
    Parsed r = parse_with(exts({ext(kSan, kNoFlag, san),
                                ext(kIan, kNoFlag, seq({tlv(0x82, str("issuer.example"))}))}));
    ASSERT_EQ(r.ret, 0);
    const ta::x509_name &s = r.cert.subject;
    EXPECT_EQ(r.cert.exts.extensions_present, 0x018u);
    EXPECT_EQ(text(s.alt_email, s.alt_email_len), "a@example.com");
    EXPECT_EQ(text(s.dns, s.dns_len), "second.example");
    EXPECT_EQ(text(s.uri, s.uri_len), "https://example.com/");
    EXPECT_EQ(to_hex(s.ip, s.ip_len), "c0000201");
    ASSERT_EQ(s.rid.len, 4u);
    EXPECT_EQ(s.rid.oid[0], 1u);
    EXPECT_EQ(s.rid.oid[3], 4u);
    EXPECT_EQ(text(r.cert.issuer.dns, r.cert.issuer.dns_len), "issuer.example");
    EXPECT_EQ(r.cert.issuer.alt_email, nullptr);

    Parsed other = parse_with(exts({ext(kSan, kNoFlag, seq({tlv(0xA0, seq({oid_hex("2b0601"), tlv(0xA0, utf8("x"))}))}))}));
    ASSERT_EQ(other.ret, 0);
    EXPECT_EQ(other.cert.subject.dns, nullptr);
    EXPECT_EQ(other.cert.subject.alt_email, nullptr);
    EXPECT_EQ(other.cert.subject.ip, nullptr);

    for (uint8_t kind : {0x81, 0x82, 0x86}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Bytes bad = str("evil.example");
        bad.insert(bad.begin() + 4, 0x00);
        EXPECT_EQ(parse_with(exts({ext(kSan, kNoFlag, seq({tlv(kind, bad)}))})).ret, -15);
    }
}

TEST(X509Extensions, AuthorityKeyIdentifierLogs) {
    ConsoleCapture console;
    EXPECT_EQ(parse_with(exts({ext(kAki, kNoFlag, seq({tlv(0xA1, seq({}))}))})).ret, -15);
    EXPECT_TRUE(console.contains("[D]VEXIR x509_parse_ext_authority_key_identifier: not a expl_0\n"))
        << console.joined();
    console.clear();
    EXPECT_EQ(parse_with(exts({ext(kAki, kNoFlag, from_hex("0401aa"))})).ret, -15);
    EXPECT_TRUE(console.contains(
        "[D]VEXIR x509_parse_ext_authority_key_identifier: not a sequence, tag=4, class=0\n"))
        << console.joined();
}

TEST(X509Extensions, AfterUniqueIdentifiers) {
    const Bytes list = exts({ext(kBc, kCritical, from_hex("30030101ff"))});
    for (const char *uids : {"8102aabb", "8202aabb", "8102aabb8202ccdd"}) {
        SCOPED_TRACE(uids);
        Parsed r = parse_with(cat({from_hex(uids), list}));
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.cert.exts.extensions_present, 0x001u);
        EXPECT_EQ(r.cert.exts.ca, 255);
    }
}

// Decoding agrees with OpenSSL on what OpenSSL itself writes.
TEST(X509Extensions, OpenSslWrittenExtensions) {
    Pkey key = rsa_key(1024);
    ASSERT_TRUE(key);
    X509Ptr x = make_cert(key.get(), key.get(), EVP_sha256(), "leaf", "ca",
                          {{NID_basic_constraints, "critical,CA:TRUE,pathlen:3"},
                           {NID_key_usage, "critical,digitalSignature,nonRepudiation,keyAgreement,decipherOnly"},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid:always"},
                           {NID_subject_alt_name, "DNS:a.example,email:x@example.com,IP:10.0.0.1,URI:urn:x"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_crl_distribution_points, "URI:http://crl.example/ca.crl"},
                           {NID_info_access, "OCSP;URI:http://ocsp.example"}});
    ASSERT_TRUE(x);
    const Bytes der = to_der(x.get());
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);
    EXPECT_EQ(c.exts.extensions_present, 0x1EFu);  // all but issuerAltName
    EXPECT_EQ(c.exts.ca, 255);
    EXPECT_EQ(c.exts.path_len_constraint, 3u);
    EXPECT_EQ(c.exts.key_usage, named_key_usage(X509_get_key_usage(x.get())));
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(x.get());
    EXPECT_EQ(field(c.exts.subjectKeyIdentifier), to_hex(skid->data, skid->length));
    EXPECT_EQ(field(c.exts.authorityKeyIdentifier), field(c.exts.subjectKeyIdentifier));
    EXPECT_EQ(text(c.subject.dns, c.subject.dns_len), "a.example");
    EXPECT_EQ(text(c.subject.alt_email, c.subject.alt_email_len), "x@example.com");
    EXPECT_EQ(to_hex(c.subject.ip, c.subject.ip_len), "0a000001");
    EXPECT_EQ(text(c.subject.uri, c.subject.uri_len), "urn:x");
}
