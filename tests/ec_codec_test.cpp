// EC key codec: the TA's point and ECPrivateKey writers checked against
// OpenSSL's readers, OpenSSL's encodings read back by the TA, and the
// refusals of malformed input.
#define OPENSSL_SUPPRESS_DEPRECATED 1  // the codec's interface is EC_KEY

#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "openssl_util.h"
#include "tee/testing.h"
#include "test_support.h"
#include "x509/asn1ec.h"
#include "x509/asn1gen.h"
#include "x509/da_cert_gencer.h"

namespace {

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::create_error_queue;
using vexir_test::from_hex;
using vexir_test::heap_in_use;
using vexir_test::to_hex;

// Returns a key the caller must free, or null if the PEM cannot be read. The BIO reads straight
// from `pem` without copying it, so the vector has to outlive the BIO.
EC_KEY *load_ec_pem(const std::string &name) {
    const Bytes pem = vexir_test::read_file(std::string(VEXIR_TEST_DATA_DIR) + "/certgen/" + name);
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EC_KEY *k = PEM_read_bio_ECPrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
}

EC_KEY *new_secp256k1() { return EC_KEY_new_by_curve_name(NID_secp256k1); }

// A secp256k1 key with the given private number and its matching point.
EC_KEY *key_from_private(const Bytes &priv_be) {
    EC_KEY *k = new_secp256k1();
    BIGNUM *d = BN_bin2bn(priv_be.data(), static_cast<int>(priv_be.size()), nullptr);
    const EC_GROUP *g = EC_KEY_get0_group(k);
    EC_POINT *p = EC_POINT_new(g);
    // Computes the public point as d times the curve's generator, so the two halves of the key
    // belong together.
    EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr);
    // Both setters store copies, which is why `p` and `d` are still freed here.
    EC_KEY_set_private_key(k, d);
    EC_KEY_set_public_key(k, p);
    EC_POINT_free(p);
    BN_free(d);
    return k;
}

// An uncompressed point is 1 + 32 + 32 = 65 bytes: the 04 prefix, X and Y. If OpenSSL fails it
// returns 0 and the result is empty.
Bytes openssl_point(const EC_KEY *k) {
    Bytes out(65);
    const size_t n = EC_POINT_point2oct(EC_KEY_get0_group(k), EC_KEY_get0_public_key(k),
                                        POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    out.resize(n);
    return out;
}

// EC_POINT_cmp gives 0 for equal, 1 for different and -1 on error, so an error counts as "not the
// same". Both keys must be on the same curve, because only the group of `a` is used.
bool same_point(const EC_KEY *a, const EC_KEY *b) {
    return EC_POINT_cmp(EC_KEY_get0_group(a), EC_KEY_get0_public_key(a),
                        EC_KEY_get0_public_key(b), nullptr) == 0;
}

// The TA's SubjectPublicKeyInfo of `k`: the builder's list under a SEQUENCE.
Bytes ta_spki(const EC_KEY *k) {
    tee::testing::TaContext in_ta;
    ta::asn1_gen_t *list = ta::asn1_build_pub_ec(k);
    // A null list means that the builder refused the key; the caller sees an empty result.
    if (list == nullptr) return {};
    Bytes out(256);
    const int32_t n = ta::asn1_gen_sequence(out.data(), static_cast<uint32_t>(out.size()), list);
    // The list belongs to the caller of the builder and is freed whether or not the encoding
    // succeeded. The heap comparison in the public key test relies on this.
    ta::asn1_free_ext(list);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

Bytes ta_private(const EC_KEY *k, int32_t *status = nullptr) {
    tee::testing::TaContext in_ta;
    Bytes out(256);
    // In and out: the capacity goes in, the number of bytes written comes back. On failure it is
    // ignored and the result is empty.
    uint32_t len = static_cast<uint32_t>(out.size());
    const int32_t r = ta::asn1_build_pri_ec(out.data(), &len, k);
    if (status) *status = r;
    out.resize(r == 0 ? len : 0);
    return out;
}

// Gives each test a freshly loaded secp256k1 key. If loading fails, the fatal check in SetUp skips
// the test body, and TearDown then frees a null pointer, which OpenSSL allows.
class EcCodec : public ::testing::Test {
protected:
    void SetUp() override {
        create_error_queue();
        key_ = load_ec_pem("subject_secp256k1.pem");
        ASSERT_NE(key_, nullptr);
    }
    void TearDown() override { EC_KEY_free(key_); }
    EC_KEY *key_ = nullptr;
};

TEST_F(EcCodec, PublicKeyInfoIsReadByOpenSslAsTheSameKey) {
    const size_t before = heap_in_use();
    const Bytes spki = ta_spki(key_);
    EXPECT_EQ(heap_in_use(), before);
    // 24 fixed bytes up to and including the 04 prefix, then X and Y of 32 bytes each: 24 + 64 =
    // 88. The outer length byte 0x56 is 86, the total without its own two-byte header.
    ASSERT_EQ(spki.size(), 88u);
    EXPECT_EQ(to_hex(Bytes(spki.begin(), spki.begin() + 24)),
              "3056301006072a8648ce3d020106052b8104000a03420004");

    const unsigned char *p = spki.data();
    EVP_PKEY *pk = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_NE(pk, nullptr);
    // d2i moves `p` past what it consumed, so this shows that the encoding has no bytes left over.
    EXPECT_EQ(p, spki.data() + spki.size());
    // Borrowed from `pk`, so it must not be freed separately and is gone once `pk` is freed.
    const EC_KEY *read = EVP_PKEY_get0_EC_KEY(pk);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(read)), NID_secp256k1);
    EXPECT_TRUE(same_point(read, key_));
    EVP_PKEY_free(pk);
}

TEST_F(EcCodec, PrivateKeyIsReadByOpenSslAsTheSameKey) {
    const size_t before = heap_in_use();
    // Starts as a failure value, so the check below cannot pass unless the writer's result was
    // stored.
    int32_t status = -1;
    const Bytes der = ta_private(key_, &status);
    EXPECT_EQ(heap_in_use(), before);
    ASSERT_EQ(status, 0);
    // 2 for the outer header, 3 for the version, 34 for the private number, 9 for the curve and 70
    // for the public point make 118.
    ASSERT_EQ(der.size(), 118u);  // a 32-byte private number

    const unsigned char *p = der.data();
    EC_KEY *read = d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(read)), NID_secp256k1);
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(read), EC_KEY_get0_private_key(key_)), 0);
    EXPECT_TRUE(same_point(read, key_));
    // Checks more than the two comparisons above: the private number must also produce the stored
    // point.
    EXPECT_EQ(EC_KEY_check_key(read), 1);
    EC_KEY_free(read);
}

TEST_F(EcCodec, OpenSslEncodingsAreReadBackByTheTa) {
    const Bytes point = openssl_point(key_);
    ASSERT_EQ(point.size(), 65u);
    // A null pointer makes i2d allocate the buffer itself, so it is copied into `priv` and
    // released with OPENSSL_free.
    unsigned char *der = nullptr;
    const int der_len = i2d_ECPrivateKey(key_, &der);
    ASSERT_GT(der_len, 0);
    const Bytes priv(der, der + der_len);
    OPENSSL_free(der);

    EC_KEY *k = new_secp256k1();
    {
        tee::testing::TaContext in_ta;
        // The point and the private number are read into the same key by separate calls.
        // EC_KEY_check_key below then confirms that the two halves match.
        EXPECT_EQ(ta::ec_public_key_parse(point.data(), point.size(), k), 0);
        EXPECT_EQ(ta::ec_private_key_parse(priv.data(), priv.size(), k), 0);
    }
    EXPECT_TRUE(same_point(k, key_));
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(k), EC_KEY_get0_private_key(key_)), 0);
    EXPECT_EQ(EC_KEY_check_key(k), 1);

    // A key that already has a point gets it replaced.
    EC_KEY *other = key_from_private(from_hex("05"));
    const Bytes other_point = openssl_point(other);
    {
        tee::testing::TaContext in_ta;
        // From here on `k` holds the new point beside its old private number. The halves no longer
        // match, so just the point is compared.
        EXPECT_EQ(ta::ec_public_key_parse(other_point.data(), other_point.size(), k), 0);
    }
    EXPECT_TRUE(same_point(k, other));
    EC_KEY_free(other);
    EC_KEY_free(k);
}

// ECPrivateKey forms the reader accepts: only version and privateKey are
// needed, the version's value is not examined.
TEST(EcPrivateKeyParse, AcceptsVersionsAndOptionalParts) {
    // The second byte of each encoding is the SEQUENCE length. The bare form has 3 + 34 = 37 =
    // 0x25, the curve adds 9 for 0x2e, and the two-byte version adds 1 for 0x26. The trailing
    // zeros lie outside the SEQUENCE and are ignored.
    const std::string d = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
    const std::string curve = "a00706052b8104000a";
    struct Case {
        const char *what;
        std::string der;
    } cases[] = {
        {"version 1, bare", "3025020101" "0420" + d},
        {"version 0, bare", "3025020100" "0420" + d},
        {"version 1 with curve", "302e020101" "0420" + d + curve},
        {"long version", "30260202ffff" "0420" + d},
        {"trailing bytes", "3025020101" "0420" + d + "0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes der = from_hex(c.der);
        // A new key for each case, so a number left by an earlier case cannot make a later one
        // pass.
        EC_KEY *k = new_secp256k1();
        {
            tee::testing::TaContext in_ta;
            ASSERT_EQ(ta::ec_private_key_parse(der.data(), der.size(), k), 0);
        }
        Bytes got(32);
        ASSERT_EQ(BN_bn2binpad(EC_KEY_get0_private_key(k), got.data(), 32), 32);
        EXPECT_EQ(to_hex(got), d);
        EC_KEY_free(k);
    }
}

// Each case breaks one thing: a tag, a missing element or a length. "0405aa", for instance,
// announces five bytes where one is left. Malformed data and bad arguments share the status -2.
TEST(EcPrivateKeyParse, RefusesMalformedInput) {
    struct Case {
        const char *what;
        const char *der;
        int32_t status;
    } cases[] = {
        {"not a SEQUENCE", "3103020101", -2},
        {"no version", "30030401aa", -2},
        {"version not INTEGER", "3006040101" "0401aa", -2},
        {"no privateKey", "3003020101", -2},
        {"privateKey not OCTET STRING", "3006020101" "0301aa", -2},
        {"privateKey longer than input", "3006020101" "0405aa", -2},
        {"truncated header", "30", -2},
    };
    EC_KEY *k = new_secp256k1();
    tee::testing::TaContext in_ta;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes der = from_hex(c.der);
        EXPECT_EQ(ta::ec_private_key_parse(der.data(), der.size(), k), c.status);
    }
    // A well-formed 8-byte structure, so the refusals of the zero length and of the null key come
    // from those arguments and not from the data.
    const Bytes ok = from_hex("3006020101" "0401aa");
    EXPECT_EQ(ta::ec_private_key_parse(nullptr, 6, k), -2);
    EXPECT_EQ(ta::ec_private_key_parse(ok.data(), 0, k), -2);
    EXPECT_EQ(ta::ec_private_key_parse(ok.data(), ok.size(), nullptr), -2);
    EC_KEY_free(k);
}

TEST_F(EcCodec, PointParserRefusesWhatIsNotAnUncompressedPoint) {
    const Bytes point = openssl_point(key_);
    Bytes bare(point.begin() + 1, point.end());
    if (bare[0] == 0x04) bare[0] = 0x05;  // keep it from looking like a point
    // 66 bytes in total. The parser counts what follows the 04 prefix, hence 65 in the expected
    // message, and 0 for the input that is just 04.
    Bytes long_point = point;
    long_point.push_back(0x00);
    Bytes compressed(33);
    ASSERT_EQ(EC_POINT_point2oct(EC_KEY_get0_group(key_), EC_KEY_get0_public_key(key_),
                                 POINT_CONVERSION_COMPRESSED, compressed.data(), 33, nullptr),
              33u);
    Bytes off_curve = point;
    // Flips the lowest bit of Y. The size and prefix stay valid, so the input passes the format
    // checks and is refused by the curve arithmetic, with -3 instead of -2.
    off_curve[64] ^= 0x01;

    struct Case {
        const char *what;
        Bytes in;
        int32_t status;
        const char *log;
    } cases[] = {
        {"X || Y without 04", bare, -2,
         "[E]VEXIR ec_public_key_parse: it is not an uncompressed point\n"},
        {"compressed", compressed, -2,
         "[E]VEXIR ec_public_key_parse: it is not an uncompressed point\n"},
        {"odd coordinates", long_point, -2,
         "[E]VEXIR ec_public_key_parse: bad size of key: 65 is not even\n"},
        {"only 04", from_hex("04"), -2,
         "[E]VEXIR ec_public_key_parse: bad size of key: 0 is not even\n"},
        {"point off the curve", off_curve, -3,
         "[E]VEXIR ec_public_key_parse: EC_POINT_set_affine_coordinates_GFp failed\n"},
    };
    // One key serves all the cases, which works because a refused parse must leave it without a
    // point; the last check in the loop verifies that each time.
    EC_KEY *k = new_secp256k1();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleCapture console;
        const size_t before = heap_in_use();
        {
            tee::testing::TaContext in_ta;
            EXPECT_EQ(ta::ec_public_key_parse(c.in.data(), c.in.size(), k), c.status);
        }
        EXPECT_EQ(heap_in_use(), before);
        EXPECT_TRUE(console.contains(c.log)) << console.joined();
        EXPECT_EQ(EC_KEY_get0_public_key(k), nullptr);
    }
    EC_KEY_free(k);

    tee::testing::TaContext in_ta;
    ConsoleCapture console;
    EXPECT_EQ(ta::ec_public_key_parse(point.data(), point.size(), nullptr), -2);
    EXPECT_TRUE(console.contains("[E]VEXIR ec_public_key_parse: key is NULL\n"));
    // EC_KEY_new sets no curve, unlike new_secp256k1. A key without a group gives -3, while a null
    // key gives -2.
    EC_KEY *no_group = EC_KEY_new();
    EXPECT_EQ(ta::ec_public_key_parse(point.data(), point.size(), no_group), -3);
    EXPECT_TRUE(console.contains("[E]VEXIR ec_public_key_parse: ec->group not set\n"));
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // during the call. The 8 is its size in bytes.
    EXPECT_EQ(ta::ec_private_key_parse(from_hex("3006020101" "0401aa").data(), 8, no_group), -3);
    EC_KEY_free(no_group);
}

TEST(EcPrivateKeyWrite, ShortPrivateNumberKeepsItsMinimalLength) {
    // A number with leading zero bytes: 0x00 0x00 0x7f ... (30 significant bytes).
    Bytes d(32, 0x11);
    d[0] = 0x00;
    d[1] = 0x00;
    d[2] = 0x7f;
    EC_KEY *k = key_from_private(d);
    int32_t status = -1;
    const Bytes der = ta_private(k, &status);
    ASSERT_EQ(status, 0);
    // Two bytes fewer than the 118 of a full-length key. The prefix checked below shows it twice:
    // 0x72 is 114 bytes of content, and 0x1e is a 30-byte private number.
    ASSERT_EQ(der.size(), 116u);
    // SEQUENCE, version 1, OCTET STRING of 30 bytes.
    EXPECT_EQ(to_hex(Bytes(der.begin(), der.begin() + 7)), "3072020101041e");

    const unsigned char *p = der.data();
    EC_KEY *by_openssl = d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(by_openssl, nullptr);
    // Compared as numbers, so the dropped leading zeros make no difference. The TA's own reader is
    // held to the same result below.
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(by_openssl), EC_KEY_get0_private_key(k)), 0);
    EC_KEY_free(by_openssl);

    EC_KEY *by_ta = new_secp256k1();
    {
        tee::testing::TaContext in_ta;
        EXPECT_EQ(ta::ec_private_key_parse(der.data(), der.size(), by_ta), 0);
    }
    EXPECT_EQ(BN_cmp(EC_KEY_get0_private_key(by_ta), EC_KEY_get0_private_key(k)), 0);
    EC_KEY_free(by_ta);
    EC_KEY_free(k);
}

TEST_F(EcCodec, PrivateWriterRefusesTooSmallBufferWithoutWriting) {
    tee::testing::TaContext in_ta;
    const size_t before = heap_in_use();
    Bytes out(118, 0xA5);
    // One byte less than the encoding needs, while the real buffer has room for all 118, so a
    // write past the stated length would show up in the 0xA5 fill.
    uint32_t len = 117;
    ConsoleCapture console;
    EXPECT_EQ(ta::asn1_build_pri_ec(out.data(), &len, key_), -3);
    // A refusal leaves the length as it was and does not report the size needed.
    EXPECT_EQ(len, 117u);
    EXPECT_EQ(out, Bytes(118, 0xA5));
    EXPECT_TRUE(console.contains("[E]VEXIR asn1_build_pri_ec: not enough space\n"));
    // The same buffer with the exact size succeeds, so the limit is inclusive.
    len = 118;
    EXPECT_EQ(ta::asn1_build_pri_ec(out.data(), &len, key_), 0);
    EXPECT_EQ(len, 118u);
    EXPECT_EQ(heap_in_use(), before);
}

// The writers name secp256k1 in everything they write, so a key on
// another curve would be mislabelled: it is refused instead.
TEST(EcWriters, RefuseKeysOnOtherCurves) {
    EC_KEY *p256 = load_ec_pem("subject_p256.pem");
    ASSERT_NE(p256, nullptr);
    // Has the right curve but neither a point nor a private number, so the later refusals are due
    // to the missing parts. It is created before the heap reading to keep it out of the
    // comparison.
    EC_KEY *empty = new_secp256k1();
    tee::testing::TaContext in_ta;
    const size_t before = heap_in_use();
    ConsoleCapture console;
    EXPECT_EQ(ta::asn1_build_pub_ec(p256), nullptr);
    Bytes out(256);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(ta::asn1_build_pri_ec(out.data(), &len, p256), -3);
    // Still the full capacity after the refusal, so the later call with `empty` cannot fail for
    // lack of space.
    EXPECT_EQ(len, out.size());
    EXPECT_TRUE(console.contains("[E]VEXIR asn1_build_pub_ec: key is not on curve secp256k1\n"));
    EXPECT_EQ(heap_in_use(), before);

    // Keys without their parts.
    EXPECT_EQ(ta::asn1_build_pub_ec(empty), nullptr);
    EXPECT_EQ(ta::asn1_build_pri_ec(out.data(), &len, empty), -3);
    EXPECT_EQ(ta::asn1_build_pub_ec(nullptr), nullptr);
    // Repeated after the second group of refusals: a writer that gives up must release whatever it
    // had allocated by then.
    EXPECT_EQ(heap_in_use(), before);
    EC_KEY_free(empty);
    EC_KEY_free(p256);
}

}  // namespace
