// DER generator: byte-exact encodings of every node type, length forms,
// space checks and their log lines, validation; OpenSSL's DER codecs as
// the oracle for integers, identifiers, big numbers and a public key.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "test_support.h"
#include "x509/asn1gen.h"

namespace {

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::from_hex;
using vexir_test::to_hex;

// Drives a DER generator with lists of {type, value} nodes, each list closed by an end entry, and
// checks the octets, return codes and console lines that come back. Single nodes go through a size
// pass and then a write pass, and the two must agree; whole lists are written inside an outer
// SEQUENCE. Buffers start out filled with this sentinel, so a refused call can be shown to have
// written nothing. Fixed tables pin exact hex, and the later tests compare with OpenSSL. Nodes
// refer to their strings, arcs and child lists by pointer, so those must outlive the encoding.
constexpr uint8_t kSentinel = 0xEE;

// Encodes `node` into a buffer of exactly its computed size.
Bytes encode(const ta::asn1_gen_t &node) {
    // The size pass fixes the buffer length, so a generator that computes one size and writes
    // another fails either its space check or the comparison of the return value below.
    const uint32_t n = ta::asn1_get_field_bytes(&node);
    Bytes out(n, kSentinel);
    const int32_t r = ta::asn1_gen_field(out.data(), n, &node);
    EXPECT_EQ(r, static_cast<int32_t>(n));
    return out;
}

// Writes an end-terminated list through the top-level entry point, which adds the SEQUENCE header
// itself. The 64 KiB buffer is cut down to the returned length; a failure records a test error and
// yields an empty result.
Bytes encode_seq(const ta::asn1_gen_t *seq) {
    Bytes out(1 << 16, kSentinel);
    const int32_t r = ta::asn1_gen_sequence(out.data(), static_cast<uint32_t>(out.size()), seq);
    EXPECT_GE(r, 0);
    // Casting a negative code straight to size_t would ask for an enormous resize, hence the zero
    // on failure.
    out.resize(r < 0 ? 0 : static_cast<size_t>(r));
    return out;
}

// Lists carry no element count, so every list handed to the generator or the validator has to
// finish with this entry.
const ta::asn1_gen_t kEnd = {ta::asn1_type_t::ASN1_TYPE_END, nullptr};

ta::asn1_gen_t node(ta::asn1_type_t t, const void *v) { return {t, v}; }
// A LONG travels in the value slot itself through asn1_long_value, so unlike the other valued
// nodes it needs no storage that has to stay alive.
ta::asn1_gen_t long_node(uint32_t v) { return {ta::ASN1_TYPE_LONG, ta::asn1_long_value(v)}; }

TEST(Asn1Gen, PrimitiveNodes) {
    static const uint32_t rsa_sha256[] = {1, 2, 840, 113549, 1, 1, 11};
    static const uint32_t one_arc[] = {1};
    // The first two arcs share one base-128 number: 2 * 40 + 999 = 1079 = 8 * 128 + 55, which
    // gives 88 37, and the last arc adds 03.
    static const uint32_t big_first[] = {2, 999, 3};
    static const ta::asn1_object_t obj_rsa = {7, rsa_sha256};
    static const ta::asn1_object_t obj_one = {1, one_arc};
    static const ta::asn1_object_t obj_big = {3, big_first};
    // Used twice: as the content octet of the BIT STRING, and as a mere non-null pointer for
    // BOOLEAN, where the octet 06 does not show up because true is written as ff.
    static uint8_t six = 0x06;
    static uint8_t abc[] = {'a', 'b', 'c'};
    // The third member is the number of unused bits, which becomes the first content octet of a
    // BIT STRING: 01, then 06.
    static const ta::asn1_string_t bits_one = {1, &six, 1};
    static const ta::asn1_string_t bits_empty = {0, nullptr, 0};
    static const ta::asn1_string_t octets = {3, abc, 5};  // unused ignored
    static const ta::asn1_string_t raw = {3, abc, 0};

    struct Case {
        const char *name;
        ta::asn1_gen_t n;
        const char *hex;
    };
    // INTEGER content is signed, so a value whose top bit is set gains a leading zero octet: 127
    // stays 7f, 128 becomes 00 80, and the largest 32-bit value takes five octets. A single arc
    // cannot form the combined first number of an OBJECT, so that row expects empty content. RAW
    // adds no header at all.
    const Case cases[] = {
        {"true", node(ta::ASN1_TYPE_BOOLEAN, &six), "0101ff"},
        {"null", node(ta::ASN1_TYPE_NULL, nullptr), "0500"},
        {"long 0", long_node(0), "020100"},
        {"long 127", long_node(127), "02017f"},
        {"long 128", long_node(128), "02020080"},
        {"long 256", long_node(256), "02020100"},
        {"long 0x8000", long_node(0x8000), "0203008000"},
        {"long 0x7fffff", long_node(0x7FFFFF), "02037fffff"},
        {"long max", long_node(0xFFFFFFFF), "020500ffffffff"},
        {"object", node(ta::ASN1_TYPE_OBJECT, &obj_rsa), "06092a864886f70d01010b"},
        {"object one arc", node(ta::ASN1_TYPE_OBJECT, &obj_one), "0600"},
        {"object 2.999.3", node(ta::ASN1_TYPE_OBJECT, &obj_big), "0603883703"},
        {"bits", node(ta::ASN1_TYPE_BITSTRING, &bits_one), "03020106"},
        {"bits empty", node(ta::ASN1_TYPE_BITSTRING, &bits_empty), "030100"},
        {"octets", node(ta::ASN1_TYPE_OCTETSTRING, &octets), "0403616263"},
        {"utf8", node(ta::ASN1_TYPE_UTF8STRING, "abc"), "0c03616263"},
        {"ia5", node(ta::ASN1_TYPE_IA5STRING, "a@b"), "1603614062"},
        {"printable", node(ta::ASN1_TYPE_PRINTABLE_STRING, ""), "1300"},
        {"utctime", node(ta::ASN1_TYPE_UTCTIME, "491231235959Z"),
         "170d3439313233313233353935395a"},
        {"raw", node(ta::ASN1_TYPE_RAW, &raw), "616263"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes want = from_hex(c.hex);
        EXPECT_EQ(ta::asn1_get_field_bytes(&c.n), want.size());
        EXPECT_EQ(to_hex(encode(c.n)), c.hex);

        // One octet short: refused before anything is written.
        Bytes small(want.size() - 1 + 1, kSentinel);
        ConsoleCapture log;
        // The buffer really holds want.size() octets while the call is told one fewer, so even a
        // write of the full encoding would stay in memory that the next check compares.
        EXPECT_EQ(ta::asn1_gen_field(small.data(), static_cast<uint32_t>(want.size() - 1), &c.n),
                  -2);
        EXPECT_EQ(small, Bytes(small.size(), kSentinel));
        EXPECT_TRUE(log.contains("[E]VEXIR asn1_gen_field: not enough space to write ASN.1\n"));
    }
}

TEST(Asn1Gen, ConstructedNodesAndLengthForms) {
    static uint8_t twenty[20];
    static uint8_t octets200[200];
    static uint8_t octets300[300];
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(i);
    std::memset(octets200, 0x42, sizeof octets200);
    std::memset(octets300, 0x43, sizeof octets300);
    static const ta::asn1_string_t raw20 = {20, twenty, 0};
    static const ta::asn1_string_t s200 = {200, octets200, 0};
    static const ta::asn1_string_t s300 = {300, octets300, 0};

    const ta::asn1_gen_t long2[] = {long_node(2), kEnd};
    // The implicit tag replaces the header of its content, so the child is a RAW node: 80, the
    // length 14 (20 octets), then the bare bytes.
    const ta::asn1_gen_t raw_only[] = {node(ta::ASN1_TYPE_RAW, &raw20), kEnd};
    const ta::asn1_gen_t one200[] = {node(ta::ASN1_TYPE_OCTETSTRING, &s200), kEnd};
    const ta::asn1_gen_t one300[] = {node(ta::ASN1_TYPE_OCTETSTRING, &s300), kEnd};
    const ta::asn1_gen_t two[] = {long_node(1), node(ta::ASN1_TYPE_NULL, nullptr), kEnd};
    const ta::asn1_gen_t empty[] = {kEnd};

    struct Case {
        const char *name;
        ta::asn1_gen_t n;
        std::string hex;
    };
    const std::string t20 = to_hex(twenty, 20);
    // Explicit tags wrap a complete INTEGER, so a0 03 is followed by 02 01 02. Lengths from 128 up
    // take the long form: 200 octets need 04 81 c8, 203 octets in all, so the outer length is 81
    // cb. With 300 octets the inner header is 04 82 01 2c, and the outer length is 304, or 82 01
    // 30.
    const Case cases[] = {
        {"expl0", node(ta::ASN1_TYPE_EXPL_0, long2), "a003020102"},
        {"expl1", node(ta::ASN1_TYPE_EXPL_1, long2), "a103020102"},
        {"expl3", node(ta::ASN1_TYPE_EXPL_3, long2), "a303020102"},
        {"impl0 raw", node(ta::ASN1_TYPE_IMPL_0, raw_only), "8014" + t20},
        {"set unsorted", node(ta::ASN1_TYPE_SET, two), "3105020101" "0500"},
        {"empty sequence", node(ta::ASN1_TYPE_SEQUENCE, empty), "3000"},
        {"200 octets", node(ta::ASN1_TYPE_SEQUENCE, one200),
         "3081cb" "0481c8" + to_hex(octets200, 200)},
        {"300 octets", node(ta::ASN1_TYPE_SEQUENCE, one300),
         "30820130" "0482012c" + to_hex(octets300, 300)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ta::asn1_get_field_bytes(&c.n), c.hex.size() / 2);
        EXPECT_EQ(to_hex(encode(c.n)), c.hex);
    }
    // The same list through the top-level entry point: 3 header octets plus 203 of content, two
    // hex digits each.
    EXPECT_EQ(to_hex(encode_seq(one200)).size(), 206u * 2);
}

TEST(Asn1Gen, LongestContentUsesThreeLengthOctetsAndLongerIsRefused) {
    // One octet more than the longest accepted content, so the oversized string further down also
    // points at memory that really has its stated length.
    std::vector<uint8_t> data(0x1000000, 0x11);
    ta::asn1_string_t fits = {0xFFFFFF, data.data(), 0};
    const ta::asn1_gen_t ok = node(ta::ASN1_TYPE_OCTETSTRING, &fits);
    // The header takes 5 octets: the tag, 83, and three length octets. This is an ASSERT because
    // the buffer and the write below depend on it.
    ASSERT_EQ(ta::asn1_get_field_bytes(&ok), 5u + 0xFFFFFF);
    Bytes out(5 + 0xFFFFFF);
    ASSERT_EQ(ta::asn1_gen_field(out.data(), static_cast<uint32_t>(out.size()), &ok),
              static_cast<int32_t>(out.size()));
    EXPECT_EQ(to_hex(out.data(), 5), "0483ffffff");

    // 0x1000000 is the first length that needs a fourth length octet.
    ta::asn1_string_t too_big = {0x1000000, data.data(), 0};
    const ta::asn1_gen_t bad = node(ta::ASN1_TYPE_OCTETSTRING, &too_big);
    ConsoleCapture log;
    const uint32_t n = ta::asn1_get_field_bytes(&bad);
    EXPECT_TRUE(log.contains("[D]VEXIR asn1_get_len_bytes: too big length for ASN.1\n"));
    // Nothing is expected of n for a refused length. The extra 16 octets keep the buffer from
    // being empty, so reading big[0] is valid whatever n turns out to be.
    Bytes big(n + 16, kSentinel);
    EXPECT_EQ(ta::asn1_gen_field(big.data(), static_cast<uint32_t>(big.size()), &bad), -2);
    EXPECT_EQ(big[0], kSentinel);
}

TEST(Asn1Gen, SequenceSpaceChecksAndLogLines) {
    static uint8_t abc[] = {'a', 'b', 'c'};
    static const ta::asn1_string_t s = {3, abc, 0};
    const ta::asn1_gen_t inner[] = {long_node(5), node(ta::ASN1_TYPE_OCTETSTRING, &s), kEnd};
    const ta::asn1_gen_t seq[] = {node(ta::ASN1_TYPE_SEQUENCE, inner), long_node(0x80), kEnd};
    // The inner content is 3 + 5 = 8 octets, 10 with its header; the second INTEGER adds 4, which
    // makes the outer content 14 (0e) and the total 16.
    const std::string want = "300e" "3008" "020105" "0403616263" "02020080";
    ASSERT_EQ(want.size() / 2, 16u);

    Bytes out(16, kSentinel);
    {
        ConsoleCapture log;
        // With one octet too few the whole tree is refused before even the outer header is
        // written. The field reports the cause first and the sequence call adds its own line, so
        // the order of the two lines is part of the check.
        EXPECT_EQ(ta::asn1_gen_sequence(out.data(), 15, seq), -2);
        EXPECT_EQ(out, Bytes(16, kSentinel));
        const std::vector<std::string> lines = {
            "[E]VEXIR asn1_gen_field: not enough space to write ASN.1\n",
            "[D]VEXIR asn1_gen_sequence: error while generation of ASN.1\n"};
        EXPECT_EQ(log.lines(), lines);
    }
    {
        ConsoleCapture log;
        EXPECT_EQ(ta::asn1_gen_sequence(out.data(), 16, seq), 16);
        EXPECT_EQ(to_hex(out), want);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        ConsoleCapture log;
        // Null arguments give the same code as a lack of space but leave no console line.
        EXPECT_EQ(ta::asn1_gen_sequence(nullptr, 16, seq), -2);
        EXPECT_EQ(ta::asn1_gen_sequence(out.data(), 16, nullptr), -2);
        EXPECT_TRUE(log.lines().empty());
    }
    // A list with nothing but the end entry is valid and fills exactly two octets.
    const ta::asn1_gen_t empty[] = {kEnd};
    EXPECT_EQ(ta::asn1_gen_sequence(out.data(), 2, empty), 2);
    EXPECT_EQ(to_hex(out.data(), 2), "3000");
}

TEST(Asn1Gen, UnknownTypeIsLoggedAndRefused) {
    const ta::asn1_gen_t bad = {static_cast<ta::asn1_type_t>(42), nullptr};
    // The valid INTEGER in front shows that one bad node makes the whole list fail, with no
    // partial length returned.
    const ta::asn1_gen_t seq[] = {long_node(1), bad, kEnd};
    ConsoleCapture log;
    Bytes out(64, kSentinel);
    EXPECT_EQ(ta::asn1_gen_sequence(out.data(), 64, seq), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR asn1_get_val_bytes: unknown type: 42\n"));
    EXPECT_TRUE(log.contains("[D]VEXIR asn1_gen_field: unknown type: 42\n"));
    EXPECT_EQ(log.lines().back(), "[D]VEXIR asn1_gen_sequence: error while generation of ASN.1\n");
}

// A null value where the write needs one is refused, not dereferenced.
TEST(Asn1Gen, MissingValuesAreRefusedNotDereferenced) {
    static const ta::asn1_string_t negative = {-1, nullptr, 0};
    static const ta::asn1_object_t no_arcs = {3, nullptr};
    // Covers a null value, a negative length and an arc count with no arc array behind it. The 64
    // octets used below leave room, so a refusal comes from the value and not from the space
    // check.
    const ta::asn1_gen_t cases[] = {
        node(ta::ASN1_TYPE_OCTETSTRING, nullptr), node(ta::ASN1_TYPE_BITSTRING, nullptr),
        node(ta::ASN1_TYPE_RAW, &negative),       node(ta::ASN1_TYPE_OBJECT, &no_arcs),
        node(ta::ASN1_TYPE_UTF8STRING, nullptr),  node(ta::ASN1_TYPE_BIGNUM, nullptr),
        node(ta::ASN1_TYPE_SEQUENCE, nullptr),    node(ta::ASN1_TYPE_OBJECT, nullptr),
    };
    for (const ta::asn1_gen_t &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        Bytes out(64, kSentinel);
        EXPECT_EQ(ta::asn1_gen_field(out.data(), 64, &c), -2);
        // Repeats the case one level down, where the refusal has to travel up through the
        // enclosing sequence.
        const ta::asn1_gen_t seq[] = {c, kEnd};
        EXPECT_EQ(ta::asn1_gen_sequence(out.data(), 64, seq), -2);
    }
}

TEST(Asn1Validate, NullValuesOnlyWhereAllowed) {
    static uint8_t x = 1;
    static const ta::asn1_string_t s = {1, &x, 0};
    // LONG and NULL need no storage behind them, so a LONG of zero and a NULL without a value both
    // pass.
    const ta::asn1_gen_t ok_leaves[] = {long_node(0), node(ta::ASN1_TYPE_NULL, nullptr),
                                        node(ta::ASN1_TYPE_OCTETSTRING, &s), kEnd};
    EXPECT_EQ(ta::asn1_validate(ok_leaves), 0);

    // The null octet string sits below EXPL_3, SET and SEQUENCE, and has valid siblings in front
    // of it on three of the levels. The validator must therefore look past good nodes and descend
    // into each kind of container to find it.
    const ta::asn1_gen_t deep3[] = {long_node(1), node(ta::ASN1_TYPE_OCTETSTRING, nullptr), kEnd};
    const ta::asn1_gen_t deep2[] = {node(ta::ASN1_TYPE_EXPL_3, deep3), kEnd};
    const ta::asn1_gen_t deep1[] = {node(ta::ASN1_TYPE_NULL, nullptr), node(ta::ASN1_TYPE_SET, deep2),
                                    kEnd};
    const ta::asn1_gen_t top[] = {long_node(0), node(ta::ASN1_TYPE_SEQUENCE, deep1), kEnd};
    EXPECT_EQ(ta::asn1_validate(top), -2);

    // A BOOLEAN with a null value does not pass validation; the same goes for a constructed node
    // without a list and for a missing list, while an empty list is accepted.
    const ta::asn1_gen_t false_bool[] = {node(ta::ASN1_TYPE_BOOLEAN, nullptr), kEnd};
    EXPECT_EQ(ta::asn1_validate(false_bool), -2);
    const ta::asn1_gen_t null_seq[] = {node(ta::ASN1_TYPE_EXPL_0, nullptr), kEnd};
    EXPECT_EQ(ta::asn1_validate(null_seq), -2);
    EXPECT_EQ(ta::asn1_validate(nullptr), -2);
    const ta::asn1_gen_t empty[] = {kEnd};
    EXPECT_EQ(ta::asn1_validate(empty), 0);
}

// Decoding with OpenSSL and re-encoding must give back the same octets:
// the generator's output is valid, minimal DER with the intended value.
TEST(Asn1GenOracle, LongsAgreeWithOpenSsl) {
    std::mt19937 rng(11);
    std::vector<uint32_t> values = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFFFF,
                                    0x1000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    // Shifting by a random amount spreads the values over all magnitudes; unshifted 32-bit numbers
    // would nearly all need four or five octets. The fixed seed keeps a failure repeatable.
    for (int i = 0; i < 500; ++i) values.push_back(rng() >> (rng() % 32));
    for (uint32_t v : values) {
        SCOPED_TRACE(v);
        const Bytes der = encode(long_node(v));
        const unsigned char *p = der.data();
        ASN1_INTEGER *ai = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(ai, nullptr);
        // d2i moves p past what it consumed, so this shows that no octets trail the INTEGER.
        EXPECT_EQ(p, der.data() + der.size());
        uint64_t back = 0;
        // The unsigned getter fails on negative numbers, so a missing leading zero octet would be
        // caught here.
        EXPECT_EQ(ASN1_INTEGER_get_uint64(&back, ai), 1);
        EXPECT_EQ(back, v);
        unsigned char *re = nullptr;
        const int n = i2d_ASN1_INTEGER(ai, &re);
        EXPECT_EQ(Bytes(re, re + n), der);
        OPENSSL_free(re);
        ASN1_INTEGER_free(ai);
    }
}

TEST(Asn1GenOracle, BignumsAgreeWithOpenSsl) {
    BIGNUM *bn = BN_new();
    ASSERT_NE(bn, nullptr);
    // Sizes around octet boundaries, including the 2048 and 2040-bit cases
    // with the top bit of the first octet set.
    for (int bits : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1023, 1024, 2040, 2047, 2048, 4096}) {
        // TOP_ONE sets the highest bit, so the number has exactly the requested length and
        // multiples of 8 need a leading zero octet. TOP_ANY may leave that bit clear and give a
        // shorter number.
        for (int top : {BN_RAND_TOP_ONE, BN_RAND_TOP_ANY}) {
            SCOPED_TRACE(::testing::Message() << bits << " bits, top " << top);
            ASSERT_EQ(BN_rand(bn, bits, top, BN_RAND_BOTTOM_ANY), 1);
            const Bytes der = encode(node(ta::ASN1_TYPE_BIGNUM, bn));
            ASN1_INTEGER *ai = BN_to_ASN1_INTEGER(bn, nullptr);
            unsigned char *want = nullptr;
            const int n = i2d_ASN1_INTEGER(ai, &want);
            EXPECT_EQ(to_hex(der), to_hex(want, static_cast<size_t>(n)));
            OPENSSL_free(want);
            ASN1_INTEGER_free(ai);
        }
    }
    ASSERT_EQ(BN_set_word(bn, 65537), 1);
    EXPECT_EQ(to_hex(encode(node(ta::ASN1_TYPE_BIGNUM, bn))), "0203010001");
    // Added to the 65537 already held. The content is 256 octets plus a leading zero, 257 or
    // 0x0101.
    ASSERT_EQ(BN_set_bit(bn, 2047), 1);  // 2048 bits, first octet 0x80
    const Bytes top = encode(node(ta::ASN1_TYPE_BIGNUM, bn));
    EXPECT_EQ(to_hex(top.data(), 5), "0282010100");
    EXPECT_EQ(top.size(), 5u + 256u);
    // Clears bit 2047, which would otherwise stay set. For 2040 bits the leading zero lifts the
    // content from 255 to 256 octets and the length from 81 ff to 82 01 00, so leaving it out of
    // the size would also pick the wrong header.
    BN_zero(bn);
    ASSERT_EQ(BN_set_bit(bn, 2039), 1);  // 2040 bits, first octet 0x80
    const Bytes t2040 = encode(node(ta::ASN1_TYPE_BIGNUM, bn));
    EXPECT_EQ(to_hex(t2040.data(), 5), "0282010000");
    EXPECT_EQ(t2040.size(), 5u + 255u);
    // Zero is the INTEGER 0, not an empty content.
    BN_zero(bn);
    EXPECT_EQ(to_hex(encode(node(ta::ASN1_TYPE_BIGNUM, bn))), "020100");
    BN_free(bn);
}

TEST(Asn1GenOracle, ObjectsAgreeWithOpenSsl) {
    std::mt19937 rng(5);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint32_t> arcs;
        arcs.push_back(rng() % 3);
        // Under 0 and 1 the second arc must stay below 40, since both are packed as 40 * first +
        // second; under 2 it has no such limit.
        arcs.push_back(arcs[0] < 2 ? rng() % 40 : rng() >> (rng() % 32));
        const int more = static_cast<int>(rng() % 10);
        for (int k = 0; k < more; ++k) arcs.push_back(rng() >> (rng() % 32));
        std::string text;
        for (size_t k = 0; k < arcs.size(); ++k) text += (k ? "." : "") + std::to_string(arcs[k]);
        SCOPED_TRACE(text);

        // The object points into the vector, which must not grow again before the encoding is
        // done.
        const ta::asn1_object_t obj = {static_cast<int32_t>(arcs.size()), arcs.data()};
        const Bytes der = encode(node(ta::ASN1_TYPE_OBJECT, &obj));
        // The 1 makes OpenSSL take the text as dotted numbers only, not as a name.
        ASN1_OBJECT *want = OBJ_txt2obj(text.c_str(), 1);
        ASSERT_NE(want, nullptr);
        unsigned char *wd = nullptr;
        const int n = i2d_ASN1_OBJECT(want, &wd);
        EXPECT_EQ(to_hex(der), to_hex(wd, static_cast<size_t>(n)));
        OPENSSL_free(wd);
        ASN1_OBJECT_free(want);
    }
}

// A SubjectPublicKeyInfo assembled from nodes is byte for byte the one
// OpenSSL writes for the same key.
TEST(Asn1GenOracle, RsaSubjectPublicKeyInfoMatchesOpenSsl) {
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    ASSERT_NE(pkey, nullptr);
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller owns it, hence
    // the two BN_free calls at the end.
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, "n", &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, "e", &e), 1);

    const ta::asn1_gen_t rsa_pub[] = {node(ta::ASN1_TYPE_BIGNUM, n), node(ta::ASN1_TYPE_BIGNUM, e),
                                      kEnd};
    const ta::asn1_gen_t rsa_pub_seq = node(ta::ASN1_TYPE_SEQUENCE, rsa_pub);
    // The key must be encoded first, because the BIT STRING carries its finished DER as plain
    // octets; key_der has to stay alive until the outer structure is written.
    Bytes key_der = encode(rsa_pub_seq);

    static const uint32_t rsa_encryption[] = {1, 2, 840, 113549, 1, 1, 1};
    const ta::asn1_object_t alg_oid = {7, rsa_encryption};
    const ta::asn1_gen_t alg[] = {node(ta::ASN1_TYPE_OBJECT, &alg_oid),
                                  node(ta::ASN1_TYPE_NULL, nullptr), kEnd};
    const ta::asn1_string_t bits = {static_cast<int32_t>(key_der.size()), key_der.data(), 0};
    const ta::asn1_gen_t spki[] = {node(ta::ASN1_TYPE_SEQUENCE, alg),
                                   node(ta::ASN1_TYPE_BITSTRING, &bits), kEnd};
    ASSERT_EQ(ta::asn1_validate(spki), 0);
    // The list holds just the algorithm and the key bits; encode_seq supplies the SEQUENCE around
    // them.
    const Bytes ours = encode_seq(spki);

    unsigned char *want = nullptr;
    const int len = i2d_PUBKEY(pkey, &want);
    ASSERT_GT(len, 0);
    EXPECT_EQ(to_hex(ours), to_hex(want, static_cast<size_t>(len)));
    OPENSSL_free(want);
    BN_free(e);
    BN_free(n);
    EVP_PKEY_free(pkey);
}

}  // namespace
