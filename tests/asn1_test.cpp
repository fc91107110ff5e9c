// DER reader: header decoding with its tolerances and limits, object
// identifiers (checked against OpenSSL's own decoder), BIT STRING masks.
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "guarded_buffer.h"
#include "test_support.h"
#include "x509/asn1.h"

namespace {

using vexir_test::Bytes;
using vexir_test::from_hex;
using vexir_test::GuardedBuffer;

std::string oid_text(const ta::asn1_oid &oid) {
    char buf[256];
    ta::asn1_oid_to_str(&oid, buf, sizeof buf);
    return buf;
}

TEST(Asn1GetNext, HeadersAndTheirTolerances) {
    struct Case {
        const char *hex;
        int result;
        uint8_t cls, constructed;
        uint32_t tag, length;
        long payload_at;  // offset of payload, -1 for null
    };
    const Case cases[] = {
        {"", -1, 0, 0, 0, 0, -1},
        {"30", -1, 0, 1, 16, 0, -1},                      // no length octet
        {"3080aabbcc", 0, 0, 1, 16, 0, 2},                 // indefinite form: length 0
        {"3081050102030405", 0, 0, 1, 16, 5, 3},           // non-minimal long form
        {"3084000000050102030405", 0, 0, 1, 16, 5, 6},
        {"308500000000050102030405", -1, 0, 1, 16, 0, -1},  // five length octets
        {"30ff00", -1, 0, 1, 16, 0, -1},                   // reserved
        {"3082", -1, 0, 1, 16, 0, -1},                     // length octets cut off
        {"308200", -1, 0, 1, 16, 0, -1},
        {"3084ffffffff00", -1, 0, 1, 16, 0xFFFFFFFF, -1},  // longer than the input
        {"1f81000501020304ff", 0, 0, 0, 128, 5, 4},        // high tag number
        {"1f", -1, 0, 0, 0, 0, -1},
        {"1f81", -1, 0, 0, 0, 0, -1},                      // input ends inside the tag
        {"df1e00", 0, 3, 0, 30, 0, 3},                     // high form below 31 accepted
        {"1f8fffffff7f00", 0, 0, 0, 0xFFFFFFFF, 0, 7},     // tag bits beyond 32 drop off
        {"a0030201ff", 0, 2, 1, 0, 3, 2},
        {"6100", 0, 1, 1, 1, 0, 2},
        {"020a010203040506070809", -1, 0, 0, 2, 10, -1},   // one content octet short
        {"020a01020304050607080900", 0, 0, 0, 2, 10, 2},
        {"0400", 0, 0, 0, 4, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        GuardedBuffer in(from_hex(c.hex));
        ta::asn1_hdr hdr;
        std::memset(&hdr, 0xAB, sizeof hdr);
        EXPECT_EQ(ta::asn1_get_next(in.data(), in.size(), &hdr), c.result);
        EXPECT_EQ(hdr.class_, c.cls);
        EXPECT_EQ(hdr.constructed, c.constructed);
        EXPECT_EQ(hdr.tag, c.tag);
        EXPECT_EQ(hdr.length, c.length);
        if (c.payload_at < 0) {
            EXPECT_EQ(hdr.payload, nullptr);
        } else {
            EXPECT_EQ(hdr.payload, in.data() + c.payload_at);
            EXPECT_EQ(hdr.identifier, in.data()[0]);
        }
    }
}

TEST(Asn1GetNext, LengthCountsOnlyTheOctetsGiven) {
    // The same element read with less input than it claims.
    const Bytes der = from_hex("3006020101020102");
    for (size_t n = 0; n < der.size(); ++n) {
        SCOPED_TRACE(n);
        GuardedBuffer in(Bytes(der.begin(), der.begin() + static_cast<long>(n)));
        ta::asn1_hdr hdr{};
        EXPECT_EQ(ta::asn1_get_next(in.data(), in.size(), &hdr), -1);
        EXPECT_EQ(hdr.payload, nullptr);
    }
    ta::asn1_hdr hdr{};
    ASSERT_EQ(ta::asn1_get_next(der.data(), der.size(), &hdr), 0);
    // Stepping inside: two INTEGERs, then the end.
    const uint8_t *p = hdr.payload;
    const uint8_t *end = hdr.payload + hdr.length;
    int count = 0;
    while (p < end) {
        ta::asn1_hdr in{};
        ASSERT_EQ(ta::asn1_get_next(p, static_cast<size_t>(end - p), &in), 0);
        EXPECT_EQ(in.tag, 2u);
        p = in.payload + in.length;
        ++count;
    }
    EXPECT_EQ(count, 2);
}

TEST(Asn1ParseOid, ContentDecoding) {
    struct Case {
        const char *hex;
        int result;
        const char *text;
    };
    const Case cases[] = {
        {"2a864886f70d", 0, "1.2.840.113549"},
        {"8837", 0, "2.999"},
        {"50", 0, "2.0"},
        {"00", 0, "0.0"},
        {"27", 0, "0.39"},
        {"28", 0, "1.0"},
        {"4f", 0, "1.39"},
        {"7f", 0, "2.47"},
        {"", 0, ""},
        {"2a8fffffff7f", 0, "1.2.4294967295"},  // 35 bits: wraps in 32
        {"2a86", -1, ""},                        // ends inside a sub-identifier
        {"80", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        GuardedBuffer in(from_hex(c.hex));
        ta::asn1_oid oid;
        std::memset(&oid, 0xCD, sizeof oid);
        const int r = ta::asn1_parse_oid(in.data(), in.size(), &oid);
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_EQ(oid_text(oid), c.text);
        }
    }
}

TEST(Asn1ParseOid, TwentyArcsAtMost) {
    // 1.2 then 18 more arcs is 20; one more is a 21st.
    Bytes twenty = from_hex("2a");
    for (int i = 0; i < 18; ++i) twenty.push_back(static_cast<uint8_t>(i + 1));
    Bytes twenty_one = twenty;
    twenty_one.push_back(0x05);

    ta::asn1_oid oid{};
    ASSERT_EQ(ta::asn1_parse_oid(twenty.data(), twenty.size(), &oid), 0);
    EXPECT_EQ(oid.len, 20u);
    EXPECT_EQ(oid.oid[19], 18u);
    EXPECT_EQ(ta::asn1_parse_oid(twenty_one.data(), twenty_one.size(), &oid), -1);
}

// OpenSSL's decoder of the same element is the oracle for real identifiers.
TEST(Asn1GetOid, AgreesWithOpenSsl) {
    const char *oids[] = {"1.2.840.113549.1.1.11", "2.5.29.15", "2.5.4.3",
                          "1.3.6.1.5.5.7.3.2", "2.16.840.1.101.3.4.2.1",
                          "1.2.840.10045.3.1.7", "2.999.1234567", "0.9.2342.19200300.100.1.25"};
    for (const char *text : oids) {
        SCOPED_TRACE(text);
        ASN1_OBJECT *obj = OBJ_txt2obj(text, 1);
        ASSERT_NE(obj, nullptr);
        unsigned char *der = nullptr;
        const int n = i2d_ASN1_OBJECT(obj, &der);
        ASSERT_GT(n, 0);
        char expect[128];
        OBJ_obj2txt(expect, sizeof expect, obj, 1);

        GuardedBuffer in(Bytes(der, der + n));
        ta::asn1_oid oid{};
        const uint8_t *next = nullptr;
        EXPECT_EQ(ta::asn1_get_oid(in.data(), in.size(), &oid, &next), 0);
        EXPECT_EQ(next, in.data() + in.size());
        EXPECT_EQ(oid_text(oid), expect);
        OPENSSL_free(der);
        ASN1_OBJECT_free(obj);
    }
}

TEST(Asn1GetOid, ElementChecks) {
    struct Case {
        const char *hex;
        int result;
        long next_at;  // -1: *next untouched
    };
    const Case cases[] = {
        {"0600", -1, -1},           // empty content
        {"26032a8648", 0, 5},       // constructed bit not examined
        {"46032a8648", -1, -1},     // application class
        {"05032a8648", -1, -1},     // wrong tag
        {"06032a86", -1, -1},       // content cut off
        {"06022a86ff", -1, 4},      // content ends inside an arc: next already set
        {"06012a0500", 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        GuardedBuffer in(from_hex(c.hex));
        ta::asn1_oid oid{};
        const uint8_t *next = nullptr;
        EXPECT_EQ(ta::asn1_get_oid(in.data(), in.size(), &oid, &next), c.result);
        if (c.next_at < 0) {
            EXPECT_EQ(next, nullptr);
        } else {
            EXPECT_EQ(next, in.data() + c.next_at);
        }
    }
    ta::asn1_oid oid{};
    const Bytes ok = from_hex("26032a8648");
    const uint8_t *next = nullptr;
    ASSERT_EQ(ta::asn1_get_oid(ok.data(), ok.size(), &oid, &next), 0);
    EXPECT_EQ(oid_text(oid), "1.2.840");
}

TEST(Asn1OidToStr, CutsShortAndAlwaysTerminates) {
    ta::asn1_oid oid{};
    const Bytes content = from_hex("2a864886f70d");
    ASSERT_EQ(ta::asn1_parse_oid(content.data(), content.size(), &oid), 0);
    struct Case {
        size_t len;
        const char *text;
    };
    const Case cases[] = {
        {64, "1.2.840.113549"}, {15, "1.2.840.113549"}, {14, "1.2.840.11354"},
        {10, "1.2.840.1"},      {2, "1"},               {1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        char buf[80];
        std::memset(buf, 'x', sizeof buf);
        ta::asn1_oid_to_str(&oid, buf, c.len);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.len], 'x');  // nothing beyond the buffer
    }
    char untouched = 'x';
    ta::asn1_oid_to_str(&oid, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

// Content octets of the identifier OpenSSL encodes for `text`.
Bytes openssl_oid_content(const char *text) {
    ASN1_OBJECT *obj = OBJ_txt2obj(text, 1);
    if (obj == nullptr) return {};
    const Bytes content(OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj));
    ASN1_OBJECT_free(obj);
    return content;
}

// Arcs that do not fit 32 bits: the text stays whole (OpenSSL's own text
// of the same content is the oracle) and the identifier equals no known
// one, however its low 32 bits read.
TEST(Asn1ParseOid, WideArcsArePrintedInFullAndMatchNothing) {
    struct Case {
        const char *text;
        bool wide;
        std::vector<uint32_t> known;  // an identifier it must not equal, or its own arcs
    };
    const Case cases[] = {
        {"2.5.29.4294967315", true, {2, 5, 29, 19}},                   // basicConstraints + 2^32
        {"1.2.840.113549.1.1.4294967307", true, {1, 2, 840, 113549, 1, 1, 11}},
        {"1.2.840.113549.1.1.4294967297", true, {1, 2, 840, 113549, 1, 1, 1}},
        {"2.5.4.4294967299", true, {2, 5, 4, 3}},                       // CN + 2^32
        {"2.4294967296", true, {2, 0}},
        {"2.25.329800735698586629295641978511506172918", true, {2, 25, 0}},  // a UUID arc
        {"1.3.18446744073709551616", true, {1, 3, 0}},                  // 2^64
        {"2.18446744073709551535", true, {2, 4294967215u}},             // first octets 2^64 - 1
        {"2.18446744073709551536", true, {2, 4294967216u}},             // first octets 2^64
        {"1.2.840.113549.1.1.4294967295", false, {1, 2, 840, 113549, 1, 1, 4294967295u}},
        {"2.4294967215", false, {2, 4294967215u}},                      // first octets 2^32 - 1
        {"2.4294967216", false, {2, 4294967216u}},                      // first octets 2^32
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes content = openssl_oid_content(c.text);
        ASSERT_FALSE(content.empty());
        GuardedBuffer in(content);
        ta::asn1_oid oid;
        std::memset(&oid, 0xCD, sizeof oid);
        ASSERT_EQ(ta::asn1_parse_oid(in.data(), in.size(), &oid), 0);
        EXPECT_EQ(oid_text(oid), c.text);
        EXPECT_EQ(oid.wide != nullptr, c.wide);
        EXPECT_EQ(ta::asn1_oid_is(&oid, c.known.data(), c.known.size()), !c.wide);
        if (c.wide) {
            EXPECT_EQ(oid.wide, in.data());
            EXPECT_EQ(oid.wide_len, in.size());
            EXPECT_EQ(oid.oid[oid.len - 1], UINT32_MAX);
        }
    }
    // The non-minimal form decodes as the minimal one does.
    const Bytes loose = from_hex("551d809080808013");
    ta::asn1_oid oid{};
    ASSERT_EQ(ta::asn1_parse_oid(loose.data(), loose.size(), &oid), 0);
    EXPECT_EQ(oid_text(oid), "2.5.29.4294967315");
}

TEST(Asn1OidIs, WholeArcSequenceOnly) {
    const uint32_t bc[] = {2, 5, 29, 19};
    struct Case {
        const char *content_hex;
        bool equal;
    };
    const Case cases[] = {
        {"551d13", true},
        {"551d8013", true},    // non-minimal arc, same identifier
        {"551d1301", false},   // 2.5.29.19.1: longer
        {"551d", false},       // 2.5.29: shorter
        {"551d14", false},
        {"561d13", false},     // 2.6.29.19
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content_hex);
        const Bytes content = from_hex(c.content_hex);
        ta::asn1_oid oid{};
        ASSERT_EQ(ta::asn1_parse_oid(content.data(), content.size(), &oid), 0);
        EXPECT_EQ(ta::asn1_oid_is(&oid, bc, 4), c.equal);
    }
    EXPECT_FALSE(ta::asn1_oid_is(nullptr, bc, 4));
    ta::asn1_oid empty{};
    EXPECT_TRUE(ta::asn1_oid_is(&empty, bc, 0));
}

TEST(Asn1OidContentEqual, SameIdentifierWhateverTheEncoding) {
    struct Case {
        const char *a, *b;
        bool equal;
    };
    const Case cases[] = {
        {"551d13", "551d13", true},
        {"551d13", "551d8013", true},
        {"80551d13", "551d13", true},                   // padded first sub-identifier
        {"551d9080808013", "551d809080808013", true},   // wide arc, padded
        {"551d9080808013", "551d9080808014", false},    // wide arcs differing low
        {"551d13", "551d1301", false},
        {"551d1301", "551d13", false},
        {"551d13", "551d14", false},
        {"551d8113", "551d13", false},                  // 0x81 is not padding
        {"551d80", "551d80", false},                    // does not decode
        {"", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        GuardedBuffer a(from_hex(c.a)), b(from_hex(c.b));
        EXPECT_EQ(ta::asn1_oid_content_equal(a.data(), a.size(), b.data(), b.size()), c.equal);
    }
}

// The order used to sort identifiers must see the same identifiers as
// asn1_oid_content_equal, be a total order on the others, and hash equal
// identifiers alike whatever their padding.
TEST(Asn1OidContentCompare, EqualExactlyWhenTheContentIs) {
    const char *const ids[] = {
        "551d13", "551d8013", "80551d13", "8080551d808013", "551d14", "551d1301", "551d8113",
        "551d9080808013", "551d809080808013", "551d9080808014", "2a", "2b", "802a", "2a00",
        "2a8000", "7f", "8100", "818000", "00", "8000", "",
    };
    const size_t n = sizeof ids / sizeof ids[0];
    std::vector<Bytes> all;
    for (const char *id : ids) all.push_back(from_hex(id));
    auto hash = [](const Bytes &a) {
        GuardedBuffer x(a);
        return ta::asn1_oid_content_hash(x.data(), x.size());
    };
    std::vector<std::vector<int>> order(n, std::vector<int>(n));
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            SCOPED_TRACE(std::string(ids[i]) + " vs " + ids[j]);
            GuardedBuffer x(all[i]), y(all[j]);
            const bool equal = ta::asn1_oid_content_equal(x.data(), x.size(), y.data(), y.size());
            order[i][j] = ta::asn1_oid_content_compare(x.data(), x.size(), y.data(), y.size());
            EXPECT_EQ(order[i][j] == 0, equal);
            if (equal) {
                EXPECT_EQ(hash(all[i]), hash(all[j]));
            }
        }
    }
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            EXPECT_EQ(order[i][j] < 0, order[j][i] > 0) << ids[i] << " vs " << ids[j];
            for (size_t k = 0; k < n; k++) {
                if (order[i][j] <= 0 && order[j][k] <= 0) {
                    EXPECT_LE(order[i][k], 0) << ids[i] << " <= " << ids[j] << " <= " << ids[k];
                }
            }
        }
    }
    EXPECT_NE(hash(from_hex("551d13")), hash(from_hex("551d14")));
}

// The inline header decoder takes the usual forms itself and hands every
// other one to the full decoder: on every identifier octet, every first
// length octet and every input length up to a few octets past the
// header, both must give the same answer, the same fields and the same
// cursor.
TEST(Asn1Header, InlineDecoderAgreesWithTheFullOne) {
    // Octets after the first length octet: the length of a 0x81 or 0x82
    // form, each fitting some of the input lengths tried and not others.
    const uint8_t more[][2] = {{0x00, 0x00}, {0x03, 0x00}, {0x7F, 0x01}, {0x80, 0x00}, {0x01, 0x00}};
    const size_t lefts[] = {0, 1, 2, 3, 4, 5, 6, 7, 130, 131, 258, 259, 260, 261};
    std::vector<uint8_t> in(261, 0x00);
    for (int id = 0; id < 256; ++id) {
        for (int l = 0; l < 256; ++l) {
            for (const auto &m : more) {
                in[0] = static_cast<uint8_t>(id);
                in[1] = static_cast<uint8_t>(l);
                in[2] = m[0];
                in[3] = m[1];
                for (const size_t left : lefts) {
                    ta::asn1_cursor fast{in.data(), left}, full{in.data(), left};
                    ta::asn1_hdr a, b;
                    std::memset(&a, 0xAB, sizeof a);
                    std::memset(&b, 0xAB, sizeof b);
                    const bool ra = ta::asn1_detail::decode_header(&fast, &a);
                    const bool rb = ta::asn1_detail::decode_header_full(&full, &b);
                    const auto fields = [](const ta::asn1_hdr &h) {
                        return std::make_tuple(h.payload, h.identifier, h.class_, h.constructed,
                                               h.tag, h.length);
                    };
                    if (ra == rb && fields(a) == fields(b) && fast.pos == full.pos &&
                        fast.left == full.left) {
                        continue;
                    }
                    FAIL() << "identifier " << id << ", length octets " << l << " " << int(m[0])
                           << " " << int(m[1]) << ", " << left << " octets";
                }
            }
        }
    }
}

// Names and extensions are matched on content octets against identifiers
// encoded at compile time. The encoder agrees with OpenSSL's, and the
// match decides as decoding the arcs and comparing them (asn1_oid_is)
// does, for padded, wide, shorter, longer and malformed identifiers.
TEST(Asn1OidContent, EncodedIdentifiersAreOpenSslsOctets) {
    struct Case {
        ta::asn1_oid_der der;
        const char *text;
    };
    const Case cases[] = {
        {ta::asn1_oid_encode({2, 5, 4, 3}), "2.5.4.3"},
        {ta::asn1_oid_encode({2, 5, 29, 37}), "2.5.29.37"},
        {ta::asn1_oid_encode({1, 3, 6, 1, 5, 5, 7, 1, 1}), "1.3.6.1.5.5.7.1.1"},
        {ta::asn1_oid_encode({0, 9, 2342, 19200300, 100, 1, 25}), "0.9.2342.19200300.100.1.25"},
        {ta::asn1_oid_encode({1, 2, 840, 113549, 1, 9, 1}), "1.2.840.113549.1.9.1"},
        {ta::asn1_oid_encode({2, 999, 4294967295u}), "2.999.4294967295"},
        {ta::asn1_oid_encode({2, 4294967295u}), "2.4294967295"},
        {ta::asn1_oid_encode({0, 0}), "0.0"},
        {ta::asn1_oid_encode({1, 39, 127, 128, 16383, 16384}), "1.39.127.128.16383.16384"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Bytes(c.der.octets, c.der.octets + c.der.len), openssl_oid_content(c.text));
    }
}

TEST(Asn1OidContent, MatchDecidesAsTheDecodedArcsDo) {
    struct Known {
        ta::asn1_oid_der der;
        std::vector<uint32_t> arcs;
    };
    const Known known[] = {
        {ta::asn1_oid_encode({2, 5, 29, 19}), {2, 5, 29, 19}},
        {ta::asn1_oid_encode({2, 5, 4, 3}), {2, 5, 4, 3}},
        {ta::asn1_oid_encode({0, 9, 2342, 19200300, 100, 1, 1}), {0, 9, 2342, 19200300, 100, 1, 1}},
        {ta::asn1_oid_encode({1, 3, 6, 1, 5, 5, 7, 1, 1}), {1, 3, 6, 1, 5, 5, 7, 1, 1}},
    };
    Bytes nineteen = from_hex("2a"), twenty = from_hex("2a");
    for (int i = 0; i < 18; ++i) nineteen.push_back(static_cast<uint8_t>(i + 1));
    twenty = nineteen;
    twenty.push_back(0x05);
    const Bytes contents[] = {
        from_hex("551d13"), from_hex("551d8013"), from_hex("80551d13"), from_hex("551d808013"),
        from_hex("551d1301"), from_hex("551d"), from_hex("551d14"), from_hex("551d9080808013"),
        from_hex("551d809080808013"), from_hex("551d8113"), from_hex("551d93"), from_hex("80"),
        from_hex("550403"), from_hex("55048003"), from_hex("55049080808003"), from_hex("5504"),
        from_hex("0992268993f22c640101"), from_hex("0992268993f22c64010180"),
        from_hex("099226898093f22c640101"), from_hex("0992268993f22c64010101"),
        from_hex("2b06010505070101"), from_hex("2b0601050507018001"), from_hex("2b060105050701"),
        from_hex("8837"), from_hex("00"), nineteen, twenty, Bytes{},
    };
    for (const Bytes &content : contents) {
        SCOPED_TRACE(vexir_test::to_hex(content));
        GuardedBuffer in(content);
        ta::asn1_oid oid{};
        const bool decodes = ta::asn1_parse_oid(in.data(), in.size(), &oid) == 0;
        bool padded = true;
        EXPECT_EQ(ta::asn1_oid_content_check(in.data(), in.size(), &padded), decodes);
        if (!decodes) continue;
        const ta::asn1_cursor raw{in.data(), in.size()};
        for (const Known &k : known) {
            EXPECT_EQ(ta::asn1_oid_content_is(raw, padded, k.der),
                      ta::asn1_oid_is(&oid, k.arcs.data(), k.arcs.size()));
        }
    }
}

TEST(Asn1OidToStr, WideTextCutsAtAnArcAndAlwaysTerminates) {
    const Bytes content = openssl_oid_content("2.25.329800735698586629295641978511506172918");
    ta::asn1_oid oid{};
    ASSERT_EQ(ta::asn1_parse_oid(content.data(), content.size(), &oid), 0);
    ASSERT_NE(oid.wide, nullptr);
    struct Case {
        size_t len;
        const char *text;
    };
    const Case cases[] = {
        {80, "2.25.329800735698586629295641978511506172918"},
        {45, "2.25.329800735698586629295641978511506172918"},
        {44, "2.25"},
        {5, "2.25"},
        {4, "2"},
        {2, "2"},
        {1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        char buf[96];
        std::memset(buf, 'x', sizeof buf);
        ta::asn1_oid_to_str(&oid, buf, c.len);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.len], 'x');
    }
}

TEST(Asn1BitString, NamedBitsBecomeMaskBits) {
    struct Case {
        const char *hex;
        uint32_t mask;
    };
    const Case cases[] = {
        {"05a0", 0x05},
        {"0106", 0x60},           // keyCertSign, cRLSign
        {"0780", 0x01},           // digitalSignature
        {"070080", 0x100},        // bit 8 in the second octet
        {"00ffffffffff", 0xFFFFFFFF},
        {"0001020408", 0x10204080},
        {"07", 0},
        {"", 0},
        {"0701", 0x80},           // unused bits are not masked off
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        GuardedBuffer in(from_hex(c.hex));
        EXPECT_EQ(ta::asn1_bit_string_to_long(in.data(), in.size()), c.mask);
    }
    EXPECT_EQ(ta::rotate_bits(0x01), 0x80);
    EXPECT_EQ(ta::rotate_bits(0xF0), 0x0F);
    EXPECT_EQ(ta::rotate_bits(0x12), 0x48);
    EXPECT_EQ(ta::rotate_bits(0xA5), 0xA5);
}

}  // namespace
