// DER cursor: what each reader consumes, what it refuses, and that a
// refused read leaves the cursor where it was. Inputs sit in heap blocks of
// exactly their size, so a read past the end is caught by the sanitizer
// and valgrind builds.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "x509/asn1.h"

namespace {

using vexir_test::Bytes;
using vexir_test::from_hex;
using vexir_test::to_hex;

struct Exact {
    explicit Exact(const Bytes &b) : n(b.size()), p(new uint8_t[b.size() ? b.size() : 1]) {
        if (n) std::memcpy(p.get(), b.data(), n);
    }
    ta::asn1_cursor cursor() const { return ta::asn1_cursor_init(p.get(), n); }
    size_t n;
    std::unique_ptr<uint8_t[]> p;
};

std::string hex_of(const ta::asn1_cursor &c) { return c.left ? to_hex(c.pos, c.left) : ""; }

enum Reader { SEQ, ANY, HEADER, SKIP, INTEGER, UINT32, OID, OID_ARCS, BITS, BOOL, OPT_SEQ };

// Runs one reader; `out` receives what it hands back, as hex.
bool run(Reader r, ta::asn1_cursor *c, std::string *out) {
    ta::asn1_cursor sub{};
    ta::asn1_hdr hdr{};
    bool ok = false;
    switch (r) {
        case SEQ: ok = ta::asn1_read(c, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE, &sub); break;
        case ANY: ok = ta::asn1_read_any(c, &hdr, &sub); break;
        case HEADER: ok = ta::asn1_read_header(c, &hdr); break;
        case SKIP: ok = ta::asn1_skip(c); break;
        case INTEGER: ok = ta::asn1_read_integer(c, &sub); break;
        case UINT32: {
            uint32_t v = 0xDEADBEEF;
            ok = ta::asn1_read_uint32(c, &v);
            *out = std::to_string(v);
            return ok;
        }
        case OID: ok = ta::asn1_read_oid(c, &sub); break;
        case OID_ARCS: {
            ta::asn1_oid oid{};
            ok = ta::asn1_read_oid_arcs(c, &oid);
            char text[64];
            ta::asn1_oid_to_str(&oid, text, sizeof text);
            *out = ok ? text : "";
            return ok;
        }
        case BITS: ok = ta::asn1_read_bit_string(c, &sub); break;
        case BOOL: {
            uint8_t v = 0x5A;
            ok = ta::asn1_read_boolean(c, &v);
            *out = std::to_string(v);
            return ok;
        }
        case OPT_SEQ: {
            bool present = true;
            ok = ta::asn1_read_optional(c, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE, &sub,
                                        &present);
            *out = present ? "present " + hex_of(sub) : "absent";
            return ok;
        }
    }
    *out = hex_of(sub);
    return ok;
}

TEST(DerCursor, ReadersConsumeOrLeaveTheCursorAlone) {
    struct Case {
        Reader reader;
        const char *hex;
        bool ok;
        const char *out;   // what the reader hands back
        const char *rest;  // what the cursor holds afterwards
    };
    const Case cases[] = {
        // headers: the tolerances of the one-header reader carry over
        {SEQ, "3003020105ff", true, "020105", "ff"},
        {SEQ, "", false, "", ""},
        {SEQ, "30", false, "", "30"},                        // no length octet
        {SEQ, "3082", false, "", "3082"},                    // length octets cut off
        {SEQ, "30820003", false, "", "30820003"},
        {SEQ, "3005020105", false, "", "3005020105"},        // length past the end
        {SEQ, "3080020105", true, "", "020105"},             // indefinite form: empty
        {SEQ, "308103020105", true, "020105", ""},           // non-minimal long form
        {SEQ, "30840000000102", true, "02", ""},
        {SEQ, "3085000000000102", false, "", "3085000000000102"},  // five length octets
        {SEQ, "30ff00", false, "", "30ff00"},                // reserved length octet
        {SEQ, "1000", true, "", ""},                         // constructed bit not examined
        {SEQ, "3100", false, "", "3100"},                    // SET is another tag
        {SEQ, "b000", false, "", "b000"},                    // same number, other class
        {ANY, "a1020500ff", true, "0500", "ff"},
        {ANY, "a103", false, "", "a103"},
        {HEADER, "30030201050401aa", true, "", "0201050401aa"},  // content stays ahead
        {HEADER, "3004020105", false, "", "3004020105"},
        {SKIP, "0400aa", true, "", "aa"},
        {SKIP, "0401", false, "", "0401"},
        // INTEGER as magnitude: one leading zero octet goes, the rest stays
        {INTEGER, "020300ff01", true, "ff01", ""},
        {INTEGER, "02020000", true, "00", ""},
        {INTEGER, "020180", true, "80", ""},
        {INTEGER, "0200", true, "", ""},
        {INTEGER, "0a0101", false, "", "0a0101"},
        // INTEGER folded into 32 bits: the last four octets
        {UINT32, "020105", true, "5", ""},
        {UINT32, "0200", true, "0", ""},
        {UINT32, "02050102030405", true, "33752069", ""},  // 0x02030405
        {UINT32, "0201ff", true, "255", ""},              // no sign taken
        {UINT32, "8201050a", false, "3735928559", "8201050a"},  // untouched on failure
        // OBJECT IDENTIFIER
        {OID, "06032a864806", true, "2a8648", "06"},
        {OID, "0600", false, "", "0600"},                  // empty content refused
        {OID, "26032a8648", true, "2a8648", ""},          // constructed bit not examined
        {OID_ARCS, "06032a8648", true, "1.2.840", ""},
        {OID_ARCS, "06022a86", false, "", "06022a86"},    // ends inside a sub-identifier
        // BIT STRING: the unused-bits octet is part of what comes back
        {BITS, "03020780", true, "0780", ""},
        {BITS, "0300", true, "", ""},
        {BITS, "0400", false, "", "0400"},
        // BOOLEAN: exactly one octet, returned as it stands
        {BOOL, "0101ff", true, "255", ""},
        {BOOL, "01010700", true, "7", "00"},
        {BOOL, "0100", false, "90", "0100"},
        {BOOL, "010200ff", false, "90", "010200ff"},
        // optional element
        {OPT_SEQ, "", true, "absent", ""},
        {OPT_SEQ, "0201050500", true, "absent", "0201050500"},
        {OPT_SEQ, "30020500ff", true, "present 0500", "ff"},
        {OPT_SEQ, "3005", false, "absent", "3005"},       // unreadable is not absent
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hex) + " reader " + std::to_string(c.reader));
        Exact in(from_hex(c.hex));
        ta::asn1_cursor cur = in.cursor();
        std::string out;
        EXPECT_EQ(run(c.reader, &cur, &out), c.ok);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(hex_of(cur), c.rest);
        // What is left is always the tail of the input.
        if (cur.left != 0) {
            EXPECT_EQ(cur.pos, in.p.get() + (in.n - cur.left));
        }
    }
}

TEST(DerCursor, ContentCursorEndsAtItsElement) {
    // The inner INTEGER claims two octets; the buffer has them, the
    // SEQUENCE does not.
    Exact in(from_hex("3003020205060301ff"));
    ta::asn1_cursor outer = in.cursor();
    ta::asn1_cursor seq{};
    ASSERT_TRUE(ta::asn1_read(&outer, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE, &seq));
    EXPECT_EQ(seq.pos, in.p.get() + 2);
    EXPECT_EQ(seq.left, 3u);
    uint32_t v = 0;
    EXPECT_FALSE(ta::asn1_read_uint32(&seq, &v));
    EXPECT_EQ(seq.left, 3u);
    EXPECT_FALSE(ta::asn1_skip(&outer));  // 06 03, two octets left
    EXPECT_EQ(hex_of(outer), "060301ff");

    ta::asn1_cursor rest = outer;
    ta::asn1_cursor taken{};
    EXPECT_FALSE(ta::asn1_cursor_get_bytes(&rest, 5, &taken));
    EXPECT_EQ(rest.left, 4u);
    ASSERT_TRUE(ta::asn1_cursor_get_bytes(&rest, 4, &taken));
    EXPECT_EQ(taken.pos, outer.pos);
    EXPECT_TRUE(ta::asn1_cursor_empty(&rest));
    uint8_t octet = 0;
    EXPECT_FALSE(ta::asn1_cursor_get_u8(&rest, &octet));
}

TEST(DerCursor, ElementCoversHeaderAndPointsIntoTheInput) {
    Exact in(from_hex("308200030201070500"));
    ta::asn1_cursor c = in.cursor();
    ta::asn1_cursor element{};
    ASSERT_TRUE(ta::asn1_read_element(&c, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE,
                                      &element));
    EXPECT_EQ(element.pos, in.p.get());
    EXPECT_EQ(element.left, 7u);
    EXPECT_EQ(hex_of(c), "0500");
    EXPECT_FALSE(ta::asn1_read_element(&c, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE,
                                       &element));
    EXPECT_EQ(element.left, 0u);
    EXPECT_EQ(hex_of(c), "0500");
}

TEST(DerCursor, PeekReportsThePartialHeaderOfARefusedElement) {
    Exact in(from_hex("a40a0500"));
    const ta::asn1_cursor c = in.cursor();
    ta::asn1_hdr hdr{};
    EXPECT_FALSE(ta::asn1_peek(&c, &hdr));
    EXPECT_EQ(hdr.class_, ta::ASN1_CLASS_CONTEXT_SPECIFIC);
    EXPECT_EQ(hdr.tag, 4u);
    EXPECT_EQ(hdr.length, 10u);
    EXPECT_EQ(hdr.payload, nullptr);
    EXPECT_FALSE(ta::asn1_peek_tag(&c, ta::ASN1_CLASS_CONTEXT_SPECIFIC, 4));

    const ta::asn1_cursor none = ta::asn1_cursor_init(nullptr, 8);
    EXPECT_TRUE(ta::asn1_cursor_empty(&none));
}

}  // namespace
