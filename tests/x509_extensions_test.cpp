// Extension decoder: each case is one extension list inside an otherwise
// valid version 3 certificate.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "x509/x509v3.h"
#include "x509_test_util.h"

using namespace x509t;
using vexir_test::ConsoleCapture;
using vexir_test::to_hex;

namespace {

// Identifiers are hex strings of the OBJECT IDENTIFIER content octets alone, without tag and
// length. The first octet joins two arcs as 40 * first + second, so 55 is 85 = 2 * 40 + 5 and
// "551d0e" is 2.5.29.14. In the same way 2b is 1.3, which makes kAia 1.3.6.1.5.5.7.1.1.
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

// The buffer and the record must stay together: pointers in cert lead into der, so they are good
// only while this object, or one it was moved into, is alive. A copy would have its own der, but
// its cert would still point into the buffer of the first.
struct Parsed {
    Bytes der;  // owns what the record points into
    ta::x509_certificate cert;
    int ret;
};

// The element is put right behind the public key as it stands, with no wrapping. The caller
// therefore supplies the whole [3] element, broken on purpose if the case needs it, or other
// elements that may stand before it, as AfterUniqueIdentifiers does.
Parsed parse_with(const Bytes &ext_element) {
    CertParts p;
    p.after_key = ext_element;
    // The encoded certificate is stored in r before it is parsed. Parsing a separate local buffer
    // would leave the record pointing into memory that is gone when the function returns.
    Parsed r{p.der(), {}, 0};
    r.ret = ta::x509_certificate_parse(r.der.data(), r.der.size(), &r.cert);
    return r;
}

// A null data pointer, which is what an absent extension has, reads as an empty string, so callers
// can compare without testing for null first.
std::string field(const ta::x509_ext_data &d) {
    return d.data ? to_hex(d.data, static_cast<size_t>(d.length)) : "";
}
// The length comes from the record, not from a terminator: the names lie inside the certificate,
// where the next element follows at once.
std::string text(const char *p, size_t n) { return p ? std::string(p, n) : ""; }

}  // namespace

TEST(X509Extensions, RootCertificate) {
    const Bytes der = root_der();
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);
    // 0x065 is 0x001 basicConstraints, 0x004 keyUsage, 0x020 subjectKeyIdentifier and 0x040
    // authorityKeyIdentifier. Bit 0x002, path length present, is not set, so the 0 expected for
    // path_len_constraint below means that no limit is given, not a limit of 0.
    EXPECT_EQ(c.exts.extensions_present, 0x065u);
    EXPECT_EQ(c.exts.ca, 255);
    EXPECT_EQ(c.exts.path_len_constraint, 0u);
    // 0x060 is keyCertSign (bit 5) and cRLSign (bit 6).
    EXPECT_EQ(c.exts.key_usage, 0x060u);
    EXPECT_EQ(field(c.exts.subjectKeyIdentifier), "5edd4927a7add184c78f818f28d20c8321e25f17");
    // The two identifiers are equal because a root is signed with its own key.
    EXPECT_EQ(field(c.exts.authorityKeyIdentifier), field(c.exts.subjectKeyIdentifier));
}

// Outcome and decoded fields of single extensions.
TEST(X509Extensions, DecodedValues) {
    // Rows that differ in one detail belong together. "3003020105" gives path length 5, while
    // "3003020505" has an INTEGER that claims five octets with one left and is refused. "30028205"
    // claims five octets with none left, and in "880186" the last octet has its continuation bit
    // set with nothing after it. The element 84 01 aa passes as a key identifier although its
    // class is context, since its tag number is 4 like that of an OCTET STRING.
    struct {
        const char *what;
        Bytes ext;
        // Either 0 or -15. Since refusals share one code, a row shows what its name says only if
        // nothing else in it is wrong.
        int ret;
        // Expected extensions_present: 0x001 basicConstraints, 0x002 path length given, 0x004
        // keyUsage, 0x008 subjectAltName, 0x010 issuerAltName, 0x020 subjectKeyIdentifier. An
        // accepted extKeyUsage sets no bit, and neither does an unknown extension.
        uint32_t flags;
        // 255 for a BOOLEAN whose content octet is ff, and 0 when the BOOLEAN is left out.
        int ca;
        // Read together with flag 0x002: "BC TRUE" and "BC TRUE and path 0" both expect 0 here,
        // and only the flag tells no limit from a limit of 0. The value is unsigned, so the octets
        // de ad be ef give 0xdeadbeef although the top bit is set.
        uint32_t path_len;
        // Named bit n of the BIT STRING becomes 1 << n, while the string itself counts from the
        // top bit of its first octet. For "030205a0" five bits are unused and a0 is 1010 0000, so
        // bits 0 and 2 are set: 0x005. In "0303070080" the set bit is the first of the second
        // octet, bit 8: 0x100.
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
        // The list is built here around c.ext as given, so a row can also hold an element that is
        // no proper extension, such as a SET or a SEQUENCE without extnValue.
        Parsed r = parse_with(tlv(0xA3, seq({c.ext})));
        EXPECT_EQ(r.ret, c.ret);
        // After a refusal the record is not looked at, so the zeros in the refused rows are only
        // placeholders.
        if (r.ret != 0) continue;
        EXPECT_EQ(r.cert.exts.extensions_present, c.flags);
        EXPECT_EQ(r.cert.exts.ca, c.ca);
        EXPECT_EQ(r.cert.exts.path_len_constraint, c.path_len);
        EXPECT_EQ(r.cert.exts.key_usage, c.key_usage);
    }
}

// Each failing case breaks a different layer: the type inside [3], the presence of any content,
// and the length of one extension. In the last one, 30 10 announces 16 octets but only 06 03 55
// follow.
TEST(X509Extensions, ExtensionListFraming) {
    // [3] holding something other than a SEQUENCE, and an empty list.
    EXPECT_EQ(parse_with(tlv(0xA3, from_hex("3100"))).ret, -15);
    // A [3] without content is refused, whereas the list that follows, present but holding no
    // extension, is accepted and leaves all flags clear.
    EXPECT_EQ(parse_with(tlv(0xA3, {})).ret, -15);
    Parsed r = parse_with(exts({}));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.cert.exts.extensions_present, 0u);
    // An extension whose length runs past the list.
    EXPECT_EQ(parse_with(tlv(0xA3, tlv(0x30, from_hex("3010060355")))).ret, -15);
}

// The record keeps different spans for different extensions. For the two key identifiers it is the
// bare identifier: 04 03 01 02 03 gives 010203, and the authority's is taken from the [0] element,
// leaving out the [1] behind it. For authorityInformationAccess and CRLDistributionPoints it is
// the whole value with its SEQUENCE header.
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
    // A pointer into a temporary or a separate buffer could still show the right octets, so the
    // addresses are compared too. The lower bound is strict because the certificate's own header
    // stands at begin and no extension value can start there.
    const uint8_t *begin = r.der.data(), *end = begin + r.der.size();
    EXPECT_TRUE(e.subjectKeyIdentifier.data > begin && e.subjectKeyIdentifier.data < end);
    EXPECT_TRUE(e.authorityInformationAccess.data > begin && e.authorityInformationAccess.data < end);
}

// RFC 5280 4.2: an extension appears at most once. A second copy would
// overwrite the first (basicConstraints CA:FALSE, then CA:TRUE) or slip
// past as unknown.
TEST(X509Extensions, RepeatedExtensionsAreRefused) {
    // The last arc is made of the seven-bit groups 10 00 00 00 13, that is 16 * 2^28 + 19. Cut to
    // 32 bits it would be 19, the arc of basicConstraints.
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
        // Room for three octets in hex and the terminator. The arc is written as one octet, so
        // numbers must stay below 128; the cases go up to 39. The leading 69 is 105 = 2 * 40 + 25,
        // hence 2.25.
        char oid[8];
        Bytes body;
        // Steps 0 to n - 1 write the distinct extensions, and step n writes the copy or ends the
        // loop if none is wanted. With n = 40 and copy_of = 0 the list has 41 entries, the last
        // equal to the first.
        for (int i = 0; i <= n; i++) {
            if (i == n && copy_of < 0) break;
            const char *form = "69%02x";
            // With pad 3 the copy is 80 69 xx and its original 69 80 xx. Both have three octets,
            // so neither a difference in length nor a plain comparison of octets reveals that they
            // are the same.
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
        // copy_of counts from 0, so 29 is the 30th extension; -1 stands for no copy.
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

// ------------------------------------------------- repeats in long lists

// Content octets (hex) of the unknown identifier 2.25.i. `pad` 1 puts a
// 0x80 octet before the sub-identifier of i, 2 one before the first
// sub-identifier: other octets, the same identifier.
std::string arc_oid(uint64_t i, int pad = 0) {
    std::string hex = pad == 2 ? "8069" : "69";
    if (pad == 1) hex += "80";
    // A 64-bit value needs at most ten groups of seven bits, as nine hold only 63.
    unsigned groups[10];
    int n = 0;
    // The body runs once even for i = 0, which must still give one octet, 00.
    do {
        groups[n++] = static_cast<unsigned>(i & 0x7F);
        i >>= 7;
    } while (i != 0);
    char octet[3];
    // Groups were gathered lowest first and are written highest first, each but the last with the
    // continuation bit. For 300 the groups are 2c and 02, so the octets are 82 2c. Inside the loop
    // n is already the index of the group at hand, and n == 0 marks the last.
    while (n-- > 0) {
        std::snprintf(octet, sizeof octet, "%02x", groups[n] | (n != 0 ? 0x80 : 0));
        hex += octet;
    }
    return hex;
}

// [3] over the extensions given, in order.
Bytes ext_list(const std::vector<Bytes> &list) {
    Bytes body;
    for (const Bytes &e : list) body.insert(body.end(), e.begin(), e.end());
    return tlv(0xA3, tlv(0x30, body));
}

// Non-critical, so that a single one is ignored: a critical unknown extension would be refused by
// itself and hide whether the repeat was noticed.
Bytes unknown_ext(uint64_t i, int pad = 0) { return ext(arc_oid(i, pad).c_str(), kNoFlag, from_hex("0500")); }

// `n` distinct unknown extensions 2.25.0 to 2.25.(n-1); with `copy_of` not
// negative, one more that repeats extension `copy_of` (written with
// `pad_copy`) goes in at place `at` (the end when negative), and the
// original is written with `pad_original`.
Bytes repeat_list(int n, int copy_of, int at, int pad_copy = 0, int pad_original = 0) {
    std::vector<Bytes> list;
    // From 2.25.128 on the arc takes two octets instead of one, so the extensions of a longer list
    // are not all of one size and their offsets cannot be had by multiplying.
    for (int i = 0; i < n; i++) list.push_back(unknown_ext(i, i == copy_of ? pad_original : 0));
    if (copy_of >= 0) {
        const Bytes copy = unknown_ext(copy_of, pad_copy);
        // `at` is an index from 0 into the list before the insertion: 149 makes the copy the
        // 150th, and the originals from there on move back by one.
        list.insert(at < 0 ? list.end() : list.begin() + at, copy);
    }
    return ext_list(list);
}

// Past the first few, unknown identifiers are checked by reading the list
// ahead in bounded pieces: a repeat must be found wherever its two copies
// stand, in one piece, in two, or one before the first piece.
TEST(X509Extensions, RepeatsAreFoundWhereverTheyStand) {
    struct {
        const char *what;
        // n counts only the distinct extensions, so a list with a copy has n + 1. "the 18th
        // repeats the 1st" therefore has n = 17 and copy_of = 0.
        int n, copy_of, at, pad_copy, pad_original, ret;
    } cases[] = {
        {"17 distinct", 17, -1, -1, 0, 0, 0},
        {"18 distinct", 18, -1, -1, 0, 0, 0},
        {"1170 distinct", 1170, -1, -1, 0, 0, 0},
        {"3000 distinct", 3000, -1, -1, 0, 0, 0},
        {"the 2nd of 300 repeats the 1st", 300, 0, 1, 0, 0, -15},
        {"the 18th repeats the 1st", 17, 0, -1, 0, 0, -15},
        {"the 18th repeats the 17th", 17, 16, -1, 0, 0, -15},
        {"the 19th repeats the 18th", 18, 17, -1, 0, 0, -15},
        {"the 20th repeats the 18th", 19, 17, -1, 0, 0, -15},
        {"the 300th repeats the 299th", 299, 298, -1, 0, 0, -15},
        {"the 300th repeats the 1st", 299, 0, -1, 0, 0, -15},
        {"the 150th of 300 repeats the 100th", 299, 99, 149, 0, 0, -15},
        {"the last of 1171 repeats the 1st", 1170, 0, -1, 0, 0, -15},
        {"the last of 1171 repeats the 18th", 1170, 17, -1, 0, 0, -15},
        {"the last of 1188 repeats the 1187th", 1187, 1186, -1, 0, 0, -15},
        {"the last of 1189 repeats the 1188th", 1188, 1187, -1, 0, 0, -15},
        {"the last of 1189 repeats the 1187th", 1188, 1186, -1, 0, 0, -15},
        {"the last of 1501 repeats the 1000th", 1500, 999, -1, 0, 0, -15},
        {"the last of 3001 repeats the 5th", 3000, 4, -1, 0, 0, -15},
        {"the last of 3001 repeats the 2000th", 3000, 1999, -1, 0, 0, -15},
        {"the last of 3001 repeats the 3000th", 3000, 2999, -1, 0, 0, -15},
        {"the 2500th of 3001 repeats the 2499th", 3000, 2498, 2499, 0, 0, -15},
        {"the last of 501 repeats the 250th with a padded arc", 500, 249, -1, 1, 0, -15},
        {"the last of 501 repeats the 250th, which had a padded arc", 500, 249, -1, 0, 1, -15},
        {"the last of 501 repeats the 250th, each padded elsewhere", 500, 249, -1, 2, 1, -15},
        {"the last of 501 repeats the 5th, each padded elsewhere", 500, 4, -1, 1, 2, -15},
        {"the last of 1501 repeats the 1000th with a padded arc", 1500, 999, -1, 1, 0, -15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_with(repeat_list(c.n, c.copy_of, c.at, c.pad_copy, c.pad_original)).ret, c.ret);
    }
}

// Known and unknown extensions mixed into a long list, and identifiers
// that are close to others without being them.
TEST(X509Extensions, LongListsOfMixedExtensions) {
    std::vector<Bytes> unknown;
    for (unsigned i = 0; i < 400; i++) unknown.push_back(unknown_ext(i));
    // Starts from a fresh copy of the 400 unknown ones for each row. The inserts are made in
    // order, and each place counts in the list as the inserts before it left it: after {3, bc},
    // the entry {200, ku} lands between 2.25.198 and 2.25.199.
    auto with = [&](std::initializer_list<std::pair<size_t, Bytes>> inserts) {
        std::vector<Bytes> list = unknown;
        for (const auto &[at, e] : inserts) list.insert(list.begin() + static_cast<long>(at), e);
        return ext_list(list);
    };
    const Bytes bc = ext(kBc, kNoFlag, from_hex("3000"));
    const Bytes ku = ext(kKu, kNoFlag, from_hex("03020106"));
    struct {
        const char *what;
        Bytes list;
        int ret;
    } cases[] = {
        {"known ones among them", with({{3, bc}, {200, ku}}), 0},
        {"basicConstraints first and last", with({{0, bc}, {400, bc}}), -15},
        {"basicConstraints last, written with a padded arc", with({{0, bc}, {400, ext("551d8013", kNoFlag, from_hex("3000"))}}), -15},
        {"2.5.29.19.1 after basicConstraints", with({{0, bc}, {400, ext("551d1301", kNoFlag, from_hex("3000"))}}), 0},
        {"2.25.5 and 2.25.0.5", with({{400, ext("690005", kNoFlag, from_hex("0500"))}}), 0},
        {"2.25.5 padded is 2.25.5", with({{400, ext("698005", kNoFlag, from_hex("0500"))}}), -15},
        {"2.25.(2^32 + 5) is not 2.25.5", with({{400, ext("699080808005", kNoFlag, from_hex("0500"))}}), 0},
        {"2.25.(2^32 + 5) twice, once padded",
         with({{20, ext("699080808005", kNoFlag, from_hex("0500"))},
               {400, ext("69809080808005", kNoFlag, from_hex("0500"))}}), -15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_with(c.list).ret, c.ret);
    }
}

// Identifiers whose hashes agree (all 32 bits, or the high 16 that an
// index may keep) must still be told apart by their octets.
TEST(X509Extensions, IdentifiersWithEqualHashesAreToldApart) {
    // Calls the library's own hash on the unpadded spelling, so the collisions searched for below
    // are real ones for that function and are found anew if it changes.
    auto hash = [](uint64_t i) {
        const Bytes content = from_hex(arc_oid(i));
        return ta::asn1_oid_content_hash(content.data(), content.size());
    };
    // Past 2.25.999, so that none is one of the 1000 fillers 2.25.0 to
    // 2.25.999; a birthday search among wide arcs for the whole hash.
    std::vector<uint64_t> group, pair;
    // Arcs sorted by the high 16 bits of their hash. There are 65536 such values, so after at most
    // 5 * 65536 + 1 arcs one of them has six members and the loop ends.
    std::unordered_map<uint32_t, std::vector<uint64_t>> high;
    for (uint64_t i = 1000; group.empty(); i++) {
        std::vector<uint64_t> &g = high[hash(i) >> 16];
        g.push_back(i);
        if (g.size() == 6) group = g;
    }
    // A fixed seed makes the search take the same course in each run.
    std::mt19937_64 rng(7);
    std::unordered_map<uint32_t, uint64_t> seen;
    while (pair.empty()) {
        // The shift leaves 49 bits and the OR sets the highest of them, so each arc takes exactly
        // seven octets. Two arcs with one hash then also have the same length, and only the octets
        // themselves can tell them apart.
        const uint64_t arc = (rng() >> 15) | (uint64_t{1} << 48);
        // emplace keeps the older entry when the hash is already there, so `it` leads to the
        // earlier arc. Drawing the same arc twice is not a collision, hence the second comparison.
        // With an even spread over 32 bits, a hit takes some 82000 draws on average.
        const auto [it, fresh] = seen.emplace(hash(arc), arc);
        if (!fresh && it->second != arc) pair = {it->second, arc};
    }
    EXPECT_EQ(hash(pair[0]), hash(pair[1]));

    auto list = [](const std::vector<uint64_t> &ids, int pad_last) {
        std::vector<Bytes> l;
        for (unsigned i = 0; i < 1000; i++) l.push_back(unknown_ext(i));
        // The places 20, 170, 320 and so on spread the identifiers through the list. They rise, so
        // a later insert does not move an earlier one. Only the last identifier, the repeated one
        // in the refusing rows, is written with pad_last.
        for (size_t k = 0; k < ids.size(); k++)
            l.insert(l.begin() + static_cast<long>(20 + 150 * k), unknown_ext(ids[k], k + 1 == ids.size() ? pad_last : 0));
        return ext_list(l);
    };
    struct {
        const char *what;
        std::vector<uint64_t> ids;
        int pad_last;
        int ret;
    } cases[] = {
        {"six with equal high halves", group, 0, 0},
        {"six with equal high halves, the 4th again", {group[0], group[1], group[2], group[3], group[4], group[5], group[3]}, 1, -15},
        {"six with equal high halves, the 1st again", {group[0], group[1], group[2], group[3], group[4], group[5], group[0]}, 0, -15},
        {"two with one hash", pair, 0, 0},
        {"two with one hash, the 1st again", {pair[0], pair[1], pair[0]}, 2, -15},
        {"two with one hash, the 2nd again", {pair[0], pair[1], pair[1]}, 0, -15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_with(list(c.ids, c.pad_last)).ret, c.ret);
    }
}

// An extension of more than 64 KiB in the list: offsets past it are not
// those of the extensions before it.
TEST(X509Extensions, RepeatsAcrossAHugeExtension) {
    // Its value need not be valid DER, because the contents of an unknown extension are not
    // decoded. Arc 5000 is not among the small ones, so it repeats nothing.
    const Bytes huge = ext(arc_oid(5000).c_str(), kNoFlag, Bytes(70000, 0x41));
    auto list = [&](int copy_of) {
        std::vector<Bytes> l;
        for (unsigned i = 0; i < 40; i++) l.push_back(unknown_ext(i));
        // Arcs 0 to 24 stand before the huge extension and 25 to 39 behind it, while the copy
        // comes at the end. The loop below thus has originals on both sides, including its direct
        // neighbours 24 and 25.
        l.insert(l.begin() + 25, huge);
        if (copy_of >= 0) l.push_back(unknown_ext(static_cast<unsigned>(copy_of)));
        return ext_list(l);
    };
    EXPECT_EQ(parse_with(list(-1)).ret, 0);
    for (int copy_of : {0, 20, 24, 25, 39}) {
        SCOPED_TRACE(copy_of);
        EXPECT_EQ(parse_with(list(copy_of)).ret, -15);
    }
    // Here the huge extension is itself the one repeated, and its two copies start more than 64
    // KiB apart.
    std::vector<Bytes> twice;
    for (unsigned i = 0; i < 30; i++) twice.push_back(unknown_ext(i));
    twice.push_back(huge);
    twice.push_back(huge);
    EXPECT_EQ(parse_with(ext_list(twice)).ret, -15);
}

// The check does not decode ahead: a repeat ends the walk before a later
// extension is decoded (and logs), and an extension that fails before the
// repeat fails the list as it always did.
TEST(X509Extensions, RepeatEndsTheWalkWhereItStands) {
    const Bytes bad_aki = ext(kAki, kNoFlag, from_hex("0401aa"));
    // Written only when the decoder reaches bad_aki. Both orders return -15, so this line is what
    // shows which of the two defects ended the walk.
    const char *const line =
        "[D]VEXIR x509_parse_ext_authority_key_identifier: not a sequence, tag=4, class=0\n";
    for (int n : {5, 40, 1500}) {
        for (int copy_of : {0, n - 1}) {
            SCOPED_TRACE(std::to_string(copy_of) + " of " + std::to_string(n));
            std::vector<Bytes> l;
            for (int i = 0; i < n; i++) l.push_back(unknown_ext(static_cast<unsigned>(i)));
            // The same two extensions are added to both lists in opposite order: `after` has the
            // faulty one behind the repeat, `before` has it in front.
            std::vector<Bytes> after = l, before = l;
            after.push_back(unknown_ext(static_cast<unsigned>(copy_of)));
            after.push_back(bad_aki);
            before.push_back(bad_aki);
            before.push_back(unknown_ext(static_cast<unsigned>(copy_of)));

            ConsoleCapture console;
            EXPECT_EQ(parse_with(ext_list(after)).ret, -15);
            EXPECT_FALSE(console.contains(line)) << console.joined();
            // Without this the line count at the end would take in the output of the first parse.
            console.clear();
            EXPECT_EQ(parse_with(ext_list(before)).ret, -15);
            EXPECT_TRUE(console.contains(line)) << console.joined();
            // Exactly one line: the walk stops at the faulty extension, and the repeat behind it
            // adds no message.
            EXPECT_EQ(console.lines().size(), 1u) << console.joined();
        }
    }
}

// Random lists of unknown extensions in several spellings and known ones,
// checked against comparing every pair with asn1_oid_content_equal: refused
// exactly when two extensions have the same identifier.
TEST(X509Extensions, RandomListsRefusedExactlyWhenTwoAreTheSame) {
    // The seed is fixed, but the standard leaves the algorithm of uniform_int_distribution to the
    // library, so the lists can differ between platforms. The bounds on `refused` at the end must
    // allow for that.
    std::mt19937 rng(20270102);
    // "551d8013" is kBc and "80551d0e" is kSki, each with a padded arc, so drawing both spellings
    // counts as a repeat. Every value is valid for its extension, so that a refusal can only come
    // from a repeat.
    const std::vector<std::pair<std::string, Bytes>> known = {
        {kBc, from_hex("3000")},       {"551d8013", from_hex("3000")}, {kKu, from_hex("03020106")},
        {kSki, from_hex("0401aa")},    {kEku, from_hex("3000")},       {"80551d0e", from_hex("0401aa")},
        {kUnknownCe, from_hex("3000")}};
    int refused = 0;
    for (int round = 0; round < 300; round++) {
        // Every third round may reach 1400 extensions, the others 200.
        const int n = std::uniform_int_distribution<int>(0, round % 3 == 0 ? 1400 : 200)(rng);
        // Arcs drawn from about n * n values: a repeat in about half the
        // lists, whatever their length.
        const unsigned range = static_cast<unsigned>(n) * static_cast<unsigned>(n) + 10;
        std::vector<std::string> ids;
        std::vector<Bytes> values;
        for (int i = 0; i < n; i++) {
            const unsigned arc = std::uniform_int_distribution<unsigned>(0, range)(rng);
            // Of the six equally likely draws, 0 and 3 select padding, so about a third of the
            // arcs are padded.
            ids.push_back(arc_oid(arc, std::uniform_int_distribution<int>(0, 5)(rng) % 3 == 0 ? 1 : 0));
            values.push_back(from_hex("0500"));
        }
        // Up to three known extensions are drawn with replacement, so the same one can come twice.
        for (int k = std::uniform_int_distribution<int>(0, 3)(rng); k > 0; k--) {
            const auto &e = known[std::uniform_int_distribution<size_t>(0, known.size() - 1)(rng)];
            const long at = std::uniform_int_distribution<long>(0, static_cast<long>(ids.size()))(rng);
            // ids and values run in parallel and must get their entries at the same place;
            // otherwise a known extension would carry another's value and be refused for that.
            ids.insert(ids.begin() + at, e.first);
            values.insert(values.begin() + at, e.second);
        }
        std::vector<Bytes> list;
        for (size_t i = 0; i < ids.size(); i++) list.push_back(ext(ids[i].c_str(), kNoFlag, values[i]));
        std::vector<Bytes> contents;
        for (const std::string &id : ids) contents.push_back(from_hex(id));
        // The expected verdict, found without any index by comparing each identifier with all
        // before it. Known ones are included, since a repeat of either kind must be refused.
        bool twice = false;
        for (size_t i = 0; i < contents.size() && !twice; i++) {
            for (size_t j = 0; j < i && !twice; j++) {
                twice = ta::asn1_oid_content_equal(contents[i].data(), contents[i].size(),
                                                   contents[j].data(), contents[j].size());
            }
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(ids.size()) + " extensions");
        EXPECT_EQ(parse_with(ext_list(list)).ret, twice ? -15 : 0);
        refused += twice;
    }
    // Both verdicts occur often enough to mean something.
    EXPECT_GT(refused, 60);
    EXPECT_LT(refused, 240);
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
        // Both non-critical look-alikes carry CA:TRUE in their value. If one of them reached the
        // basicConstraints decoder, ca would be 255 and an ordinary certificate would pass for a
        // CA.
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
    // Names from subjectAltName go into the subject record and those from issuerAltName into the
    // issuer record.
    Parsed r = parse_with(exts({ext(kSan, kNoFlag, san),
                                ext(kIan, kNoFlag, seq({tlv(0x82, str("issuer.example"))}))}));
    ASSERT_EQ(r.ret, 0);
    const ta::x509_name &s = r.cert.subject;
    EXPECT_EQ(r.cert.exts.extensions_present, 0x018u);
    EXPECT_EQ(text(s.alt_email, s.alt_email_len), "a@example.com");
    // There is one slot for each kind of name, so the later dNSName replaces the earlier one.
    EXPECT_EQ(text(s.dns, s.dns_len), "second.example");
    EXPECT_EQ(text(s.uri, s.uri_len), "https://example.com/");
    EXPECT_EQ(to_hex(s.ip, s.ip_len), "c0000201");
    ASSERT_EQ(s.rid.len, 4u);
    EXPECT_EQ(s.rid.oid[0], 1u);
    EXPECT_EQ(s.rid.oid[3], 4u);
    EXPECT_EQ(text(r.cert.issuer.dns, r.cert.issuer.dns_len), "issuer.example");
    EXPECT_EQ(r.cert.issuer.alt_email, nullptr);

    // An otherName alone is stepped over without an error and leaves the name fields null.
    Parsed other = parse_with(exts({ext(kSan, kNoFlag, seq({tlv(0xA0, seq({oid_hex("2b0601"), tlv(0xA0, utf8("x"))}))}))}));
    ASSERT_EQ(other.ret, 0);
    EXPECT_EQ(other.cert.subject.dns, nullptr);
    EXPECT_EQ(other.cert.subject.alt_email, nullptr);
    EXPECT_EQ(other.cert.subject.ip, nullptr);

    for (uint8_t kind : {0x81, 0x82, 0x86}) {
        // Cast because a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(kind));
        Bytes bad = str("evil.example");
        // Gives "evil", a zero octet and ".example". Code that treats the name as a C string would
        // see only "evil", so a zero inside these three kinds of name refuses the certificate.
        bad.insert(bad.begin() + 4, 0x00);
        EXPECT_EQ(parse_with(exts({ext(kSan, kNoFlag, seq({tlv(kind, bad)}))})).ret, -15);
    }
}

TEST(X509Extensions, AuthorityKeyIdentifierLogs) {
    ConsoleCapture console;
    // The SEQUENCE is sound but its first element is [1], not the key identifier [0]. This failure
    // has its own message, which sets it apart from the wrong outer type tested next.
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
    // 81 is the tag of issuerUniqueID [1] and 82 that of subjectUniqueID [2]. Either or both may
    // stand between the key and [3], and the parser must get past them to find the extensions.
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
    // Holds pointers into der, which therefore has to outlive it.
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);
    // 0x1EF is 0x1FF without 0x010. extKeyUsage is in the certificate as well, but has no bit to
    // set.
    EXPECT_EQ(c.exts.extensions_present, 0x1EFu);  // all but issuerAltName
    EXPECT_EQ(c.exts.ca, 255);
    EXPECT_EQ(c.exts.path_len_constraint, 3u);
    // OpenSSL numbers the usages differently, with digitalSignature as 0x80, so its mask is
    // converted first. The four usages asked for are bits 0, 1, 4 and 8, which makes 0x113.
    EXPECT_EQ(c.exts.key_usage, named_key_usage(X509_get_key_usage(x.get())));
    // A get0 function hands out a pointer that x still owns, so it must not be freed and is good
    // only as long as x.
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(x.get());
    EXPECT_EQ(field(c.exts.subjectKeyIdentifier), to_hex(skid->data, skid->length));
    // The same key was passed to make_cert in both key places, so the identifiers agree although
    // the names "leaf" and "ca" differ.
    EXPECT_EQ(field(c.exts.authorityKeyIdentifier), field(c.exts.subjectKeyIdentifier));
    EXPECT_EQ(text(c.subject.dns, c.subject.dns_len), "a.example");
    EXPECT_EQ(text(c.subject.alt_email, c.subject.alt_email_len), "x@example.com");
    EXPECT_EQ(to_hex(c.subject.ip, c.subject.ip_len), "0a000001");
    EXPECT_EQ(text(c.subject.uri, c.subject.uri_len), "urn:x");
}
