// The RSA key DER codec against OpenSSL's encoders and decoders, and the
// readers' refusals of malformed DER.
// The PKCS#1 decoder d2i_RSAPrivateKey is one of the independent readers.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "rsa_test_helpers.h"
#include "tee/faults.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_gencer_keys.h"
#include "x509/da_cert_gencer.h"
#include "x509_test_util.h"

using namespace rsa_test;
using vexir_test::cat;
using vexir_test::ConsoleCapture;
using x509t::tlv;

namespace {

// The order is that of kRsaParamNames, with the modulus and the public exponent first, so a count
// of 2 yields just the public half.
std::vector<Bytes> openssl_numbers(const EVP_PKEY *k, int count = 8) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) out.push_back(bn_bytes(key_param(k, kRsaParamNames[i]).get()));
    return out;
}

Bytes i2d_public(const EVP_PKEY *k) {  // PKCS#1 RSAPublicKey
    return vexir_test::i2d_bytes(i2d_PublicKey, k);
}

// Hand-made key records are built with the certificate tests' DER writer.
Bytes der_int(const Bytes &magnitude) {  // minimal, non-negative
    // A leading zero octet keeps a number with its top bit set from reading as negative: 80
    // becomes 02 02 00 80. An empty magnitude becomes 02 01 00, the number zero.
    Bytes c = magnitude;
    if (c.empty() || (c[0] & 0x80)) c.insert(c.begin(), 0x00);
    return tlv(0x02, c);
}

class RsaCodecTest : public RsaKeyTest {
protected:
    // The numbers of `key_` as an RSAPrivateKey with the given version and
    // extra elements, built element by element.
    Bytes private_der(const Bytes &version, int numbers = 8, const Bytes &extra = {}) {
        // The version arrives as a complete element, tag included, so that a test can choose its
        // value. Passing 7 for the count leaves out the last number, and an empty extra adds no
        // bytes.
        std::vector<Bytes> parts{version};
        const std::vector<Bytes> nums = openssl_numbers(key_.get());
        for (int i = 0; i < numbers; ++i) parts.push_back(der_int(nums[static_cast<size_t>(i)]));
        parts.push_back(extra);
        return tlv(0x30, cat(parts));
    }
    // An empty record for the parsers to fill. As in the other helpers, the TaContext stays in
    // scope for as long as code from ta:: runs.
    TaRsa fresh() {
        tee::testing::TaContext in_ta;
        return TaRsa(ta::vexir_RSA_new());
    }
    ta::rsa_parse_error_t parse_private(const Bytes &der, ta::RSA *r) {
        tee::testing::TaContext in_ta;
        return ta::rsa_private_key_parse(der.data(), der.size(), r);
    }
    ta::rsa_parse_error_t parse_public(const Bytes &der, ta::RSA *r) {
        tee::testing::TaContext in_ta;
        return ta::rsa_public_key_parse(der.data(), der.size(), r);
    }
    // The buffer is 16 bytes larger than the capacity the writer is told about. It is trimmed to
    // the written length on success and left whole, with its 0xAA filling, on failure, so callers
    // can inspect what was touched.
    int32_t build_private(const ta::RSA *r, Bytes *out, uint32_t capacity) {
        out->assign(capacity + 16, 0xAA);
        uint32_t len = capacity;
        tee::testing::TaContext in_ta;
        const int32_t s = ta::asn1_build_pri_rsa(out->data(), &len, r);
        if (s == 0) out->resize(len);
        return s;
    }
    int32_t build_public(const ta::RSA *r, Bytes *out, uint32_t capacity, uint32_t *len_out = nullptr) {
        out->assign(capacity + 16, 0xAA);
        uint32_t len = capacity;
        const size_t before = heap_in_use();
        tee::testing::TaContext in_ta;
        const int32_t s = ta::asn1_build_pub_rsa(r, out->data(), &len);
        // The writer must have released its temporary memory whether it succeeded or failed.
        // AllocationFailures relies on this check too, with an allocation failing underneath.
        EXPECT_EQ(heap_in_use(), before);
        if (len_out) *len_out = len;
        if (s == 0) out->resize(len);
        return s;
    }

};

TEST_F(RsaCodecTest, ReadsOpenSslEncodings) {
    TaRsa r = fresh();
    ASSERT_EQ(parse_private(vexir_test::pkcs1_private(key_.get()), r.get()), ta::RSA_PARSE_OK);
    EXPECT_EQ(ta_numbers(r.get()), openssl_numbers(key_.get()));

    TaRsa pub = fresh();
    ASSERT_EQ(parse_public(i2d_public(key_.get()), pub.get()), ta::RSA_PARSE_OK);
    std::vector<Bytes> expected = openssl_numbers(key_.get(), 2);
    // Padding to eight adds six empty entries: a public key must leave the private numbers of a
    // fresh record unset.
    expected.resize(8);
    EXPECT_EQ(ta_numbers(pub.get()), expected);
}

// A certificate's public key joins a stored private key: only n and e move.
TEST_F(RsaCodecTest, PublicKeyReplacesOnlyModulusAndExponent) {
    Pkey other = load_pem_key("key2048b.pem");
    // The record starts out holding all eight numbers of key_, so the parse has to replace
    // existing values here and not just fill empty ones.
    TaRsa r = to_ta_rsa(key_.get());
    ASSERT_EQ(parse_public(i2d_public(other.get()), r.get()), ta::RSA_PARSE_OK);
    std::vector<Bytes> expected = openssl_numbers(key_.get());
    const std::vector<Bytes> other_pub = openssl_numbers(other.get(), 2);
    expected[0] = other_pub[0];
    expected[1] = other_pub[1];
    EXPECT_EQ(ta_numbers(r.get()), expected);
}

// The writers' DER is the canonical DER: byte for byte OpenSSL's, and read
// back by OpenSSL and by the readers to the same numbers.
TEST_F(RsaCodecTest, WritersMatchOpenSsl) {
    for (const char *file : {"key2048a.pem", "key4096.pem"}) {
        SCOPED_TRACE(file);
        Pkey k = load_pem_key(file);
        TaRsa r = to_ta_rsa(k.get());
        const bool big = EVP_PKEY_get_bits(k.get()) == 4096;

        Bytes pri;
        ASSERT_EQ(build_private(r.get(), &pri, 4000), 0);
        EXPECT_EQ(pri, vexir_test::pkcs1_private(k.get()));
        // The decoder advances the pointer it is given, so it gets a copy and pri keeps its own.
        const unsigned char *p = pri.data();
        RSA *decoded = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(pri.size()));
        ASSERT_NE(decoded, nullptr);
        // Beyond decoding, this checks that the numbers fit together as one key, which catches two
        // swapped fields.
        EXPECT_EQ(RSA_check_key(decoded), 1);
        RSA_free(decoded);
        TaRsa back = fresh();
        ASSERT_EQ(parse_private(pri, back.get()), ta::RSA_PARSE_OK);
        EXPECT_EQ(ta_numbers(back.get()), ta_numbers(r.get()));

        Bytes spki;
        ASSERT_EQ(build_public(r.get(), &spki, 1800), 0);
        // For 2048 bits the modulus takes 261 bytes (4 header, 1 zero, 256 value) and a three-byte
        // exponent 5. With a 4-byte SEQUENCE header that is 270, and 275 as a BIT STRING with its
        // header and unused-bits octet. The 15-byte algorithm identifier and the outer 4-byte
        // header bring it to 294. A 4096-bit modulus adds 256, giving 550.
        EXPECT_EQ(spki.size(), big ? 550u : 294u);
        EXPECT_EQ(spki, vexir_test::spki(k.get()));
        Pkey pub = public_key_from_der(spki);
        ASSERT_TRUE(pub);
        EXPECT_EQ(openssl_numbers(pub.get(), 2), openssl_numbers(k.get(), 2));
    }
}

TEST_F(RsaCodecTest, WriterCapacities) {
    TaRsa r = to_ta_rsa(key_.get());
    // The private length is measured, not written as a constant, because it depends on the key: a
    // number with its top bit set takes one more octet.
    const size_t pri_len = vexir_test::pkcs1_private(key_.get()).size();
    Bytes out;
    {
        ConsoleCapture log;
        uint32_t len = 0;
        // One byte short of the 294 needed. The public writer refuses before it writes anything
        // and leaves the length as the caller set it.
        EXPECT_EQ(build_public(r.get(), &out, 293, &len), -2);
        EXPECT_EQ(len, 293u);
        EXPECT_EQ(out, Bytes(out.size(), 0xAA)) << "nothing written";
        EXPECT_TRUE(log.contains("[E]VEXIR asn1_build_pub_rsa: buffer too small\n"));
    }
    EXPECT_EQ(build_public(r.get(), &out, 294), 0);
    EXPECT_EQ(out.size(), 294u);
    {
        ConsoleCapture log;
        // The private writer notices the shortage in the field encoder, so this case checks the
        // status and the message but makes no claim about the buffer contents.
        EXPECT_EQ(build_private(r.get(), &out, static_cast<uint32_t>(pri_len - 1)), -2);
        EXPECT_TRUE(log.contains("[E]VEXIR asn1_gen_field: not enough space to write ASN.1\n"))
            << log.joined();
    }
    // The exact length must suffice, so neither writer may demand spare room.
    EXPECT_EQ(build_private(r.get(), &out, static_cast<uint32_t>(pri_len)), 0);
    EXPECT_EQ(out.size(), pri_len);
}

// A record missing a number cannot be written.
TEST_F(RsaCodecTest, WritersRefuseIncompleteRecords) {
    TaRsa r = to_ta_rsa(key_.get());
    {
        tee::testing::TaContext in_ta;
        BN_clear_free(r->iqmp);
        // Clearing the pointer marks the number as missing and keeps the record's release from
        // freeing it a second time.
        r->iqmp = nullptr;
    }
    ConsoleCapture log;
    Bytes out;
    EXPECT_EQ(build_private(r.get(), &out, 2000), -3);
    EXPECT_TRUE(log.contains("[E]VEXIR asn1_build_pri_rsa: wrong ASN.1 format\n"));
    TaRsa no_e = to_ta_rsa(key_.get(), false);
    {
        tee::testing::TaContext in_ta;
        BN_clear_free(no_e->e);
        no_e->e = nullptr;
        // The tree builder has no status to return, so it reports the missing exponent with a null
        // pointer where the flat writer answers -3.
        EXPECT_EQ(ta::asn1_build_pub_rsa_struct(no_e.get()), nullptr);
    }
    EXPECT_EQ(build_public(no_e.get(), &out, 1800), -3);
}

// The tree for the certificate generator encodes, under a SEQUENCE, to the
// SubjectPublicKeyInfo of the flat writer.
TEST_F(RsaCodecTest, PublicKeyTree) {
    TaRsa r = to_ta_rsa(key_.get());
    Bytes spki;
    ASSERT_EQ(build_public(r.get(), &spki, 1800), 0);
    // Taken before the tree exists, so that the comparison at the end shows that freeing the tree
    // gave back what building it took.
    const size_t before = heap_in_use();
    tee::testing::TaContext in_ta;
    ta::asn1_gen_t *list = ta::asn1_build_pub_rsa_struct(r.get());
    ASSERT_NE(list, nullptr);
    // The list holds just the contents of the SEQUENCE, so a node on the stack supplies the outer
    // layer. It is not part of the list and is not freed with it.
    const ta::asn1_gen_t node = {ta::ASN1_TYPE_SEQUENCE, list};
    // The encoded size is asked for first and the output made exactly that long; the encoder must
    // then report having filled all of it.
    Bytes out(ta::asn1_get_field_bytes(&node), 0);
    EXPECT_EQ(ta::asn1_gen_field(out.data(), static_cast<uint32_t>(out.size()), &node),
              static_cast<int32_t>(out.size()));
    EXPECT_EQ(out, spki);
    ASSERT_EQ(list[1].type, ta::ASN1_TYPE_BITSTRING);
    EXPECT_EQ(list[2].type, ta::ASN1_TYPE_END);
    EXPECT_EQ(list[0].value, ta::AlgorithmIdentifierRSA) << "the shared static list";
    // The first entry points to a static list shared between trees, so this call has to release
    // the tree without freeing that list.
    ta::asn1_free_ext(list);
    EXPECT_EQ(heap_in_use(), before);
}

// What the readers accept beyond strict PKCS#1: any version, trailing
// elements and bytes, leading zero octets, negative and empty INTEGERs.
TEST_F(RsaCodecTest, ReaderTolerances) {
    const std::vector<Bytes> nums = openssl_numbers(key_.get());
    // An empty magnitude encodes as 02 01 00, the usual version 0, which lets the last two rows
    // differ from a normal key in one respect each.
    const Bytes v0 = der_int({});
    struct Case {
        const char *name;
        Bytes der;
    } cases[] = {
        {"version 1", private_der(der_int({0x01}))},
        {"version 300", private_der(der_int({0x01, 0x2C}))},
        {"otherPrimeInfos", private_der(v0, 8, tlv(0x30, tlv(0x30, der_int({0x03}))))},
        {"bytes after the SEQUENCE", cat({private_der(v0), Bytes{0xDE, 0xAD}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TaRsa r = fresh();
        ASSERT_EQ(parse_private(c.der, r.get()), ta::RSA_PARSE_OK);
        // The accepted extras must leave no trace: the eight numbers equal those of the plain key.
        EXPECT_EQ(ta_numbers(r.get()), nums);
    }

    // The reader takes the content octets as an unsigned magnitude. FF 01, negative in strict DER,
    // is read as 65281, and an INTEGER without content becomes zero, which bn_bytes gives as no
    // bytes.
    struct IntCase {
        const char *name;
        Bytes e_element;
        Bytes value;
    } ints[] = {
        {"leading zero", tlv(0x02, {0x00, 0x01, 0x00, 0x01}), {0x01, 0x00, 0x01}},
        {"no leading zero", tlv(0x02, {0x01, 0x00, 0x01}), {0x01, 0x00, 0x01}},
        {"negative", tlv(0x02, {0xFF, 0x01}), {0xFF, 0x01}},
        {"empty", tlv(0x02, {}), {}},
    };
    for (const IntCase &c : ints) {
        SCOPED_TRACE(c.name);
        const Bytes der = tlv(0x30, cat({der_int(nums[0]), c.e_element}));
        TaRsa r = fresh();
        ASSERT_EQ(parse_public(der, r.get()), ta::RSA_PARSE_OK);
        EXPECT_EQ(bn_bytes(r->e), c.value);
        // The modulus stands before the odd exponent and must come through unchanged.
        EXPECT_EQ(bn_bytes(r->n), nums[0]);
    }
}

TEST_F(RsaCodecTest, ReaderRefusals) {
    const std::vector<Bytes> nums = openssl_numbers(key_.get());
    // This encoding is the base for the damaged copies below. It begins 30 82 LL LL 02 01 00: four
    // bytes of SEQUENCE header, then three of version.
    const Bytes good = private_der(der_int({}));
    const Bytes pub_good = i2d_public(key_.get());
    Bytes over_long = good;
    over_long[3] = static_cast<uint8_t>(over_long[3] + 1);  // 30 82 LL LL: one more than there is
    // SET differs from SEQUENCE in the tag number, 17 instead of 16.
    Bytes set_tag = good;
    set_tag[0] = 0x31;
    Bytes app_class = good;
    // Just the class bits change, so a reader that compared the tag number alone would still
    // accept this.
    app_class[0] = 0x70;  // application class, tag number 16
    // Skipping seven bytes drops the old header and version. The new version has the same content
    // under an OCTET STRING tag, and the outer length is computed afresh, so the wrong type is the
    // sole defect.
    const Bytes bad_version = tlv(0x30, cat({tlv(0x04, {0x00}), Bytes(good.begin() + 7, good.end())}));
    const Bytes n_as_bitstring =
        tlv(0x30, cat({der_int({}), tlv(0x03, nums[0]), der_int(nums[1])}));
    // The modulus claims five octets; only one is left inside the SEQUENCE,
    // the others lie behind it.
    const Bytes truncated_int =
        cat({Bytes{0x30, 0x06}, der_int({}), Bytes{0x02, 0x05, 0x01}, Bytes{0x02, 0x02, 0x01, 0x01}});
    const Bytes short_length = tlv(0x30, cat({der_int({}), Bytes{0x02, 0xFF}}));

    // In the row with the over-long INTEGER, the SEQUENCE covers six bytes, 02 01 00 02 05 01. The
    // four bytes behind it bring the octets after the length to the claimed five, so a reader
    // bounded by the end of the buffer would accept it. The SubjectPublicKeyInfo row fails because
    // its first inner element is a SEQUENCE where the modulus is expected.
    struct Case {
        const char *name;
        Bytes der;
        bool is_public;
    } cases[] = {
        {"empty input", {}, false},
        {"lone identifier", {0x30}, false},
        {"truncated by one", Bytes(good.begin(), good.end() - 1), false},
        {"truncated in half", Bytes(good.begin(), good.begin() + good.size() / 2), false},
        {"over-long SEQUENCE", over_long, false},
        {"SET instead of SEQUENCE", set_tag, false},
        {"application class", app_class, false},
        {"version not an INTEGER", bad_version, false},
        {"no version", tlv(0x30, {}), false},
        {"ends after dmq1", private_der(der_int({}), 7), false},
        {"INTEGER longer than the key", truncated_int, false},
        {"modulus as BIT STRING", n_as_bitstring, false},
        {"reserved length octet", short_length, false},
        {"public: SubjectPublicKeyInfo", vexir_test::spki(key_.get()), true},
        {"public: modulus as BIT STRING", tlv(0x30, cat({tlv(0x03, nums[0]), der_int(nums[1])})), true},
        {"public: exponent missing", tlv(0x30, der_int(nums[0])), true},
        {"public: truncated", Bytes(pub_good.begin(), pub_good.end() - 1), true},
        {"public: INTEGER at top level", der_int(nums[0]), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A refused parse may already have stored some numbers, so each case gets its own record,
        // which is released at the end of the round.
        TaRsa r = fresh();
        ConsoleCapture log;
        const ta::rsa_parse_error_t res =
            c.is_public ? parse_public(c.der, r.get()) : parse_private(c.der, r.get());
        EXPECT_EQ(res, ta::RSA_PARSE_ERROR);
        EXPECT_TRUE(log.lines().empty()) << "the readers do not log";
    }

    TaRsa r = fresh();
    // These calls bypass the helpers, which take their pointer and length from a Bytes and so
    // cannot express a null pointer with a non-zero length. They need a TaContext of their own.
    tee::testing::TaContext in_ta;
    EXPECT_EQ(ta::rsa_private_key_parse(nullptr, 10, r.get()), ta::RSA_PARSE_ERROR);
    EXPECT_EQ(ta::rsa_private_key_parse(good.data(), 0, r.get()), ta::RSA_PARSE_ERROR);
    EXPECT_EQ(ta::rsa_private_key_parse(good.data(), good.size(), nullptr), ta::RSA_PARSE_ERROR);
    EXPECT_EQ(ta::rsa_public_key_parse(nullptr, 10, r.get()), ta::RSA_PARSE_ERROR);
    EXPECT_EQ(ta::rsa_public_key_parse(pub_good.data(), 0, r.get()), ta::RSA_PARSE_ERROR);
    EXPECT_EQ(ta::rsa_public_key_parse(pub_good.data(), pub_good.size(), nullptr),
              ta::RSA_PARSE_ERROR);
}

// Failing heap allocations in the readers and writers are reported and
// leave nothing behind once the record is released.
TEST_F(RsaCodecTest, AllocationFailures) {
    const Bytes der = vexir_test::pkcs1_private(key_.get());
    TaRsa full = to_ta_rsa(key_.get());
    // Each round makes a later allocation fail. One count runs across the parse, the flat writer
    // and the tree builder, so the failure moves through all three as nth grows, until a round
    // finishes without reaching it.
    for (unsigned nth = 1; nth < 100; ++nth) {
        SCOPED_TRACE(nth);
        // The record is allocated before the fault is armed, so its own allocation is not counted.
        TaRsa r = fresh();
        tee::faults::arm(tee::faults::Kind::HeapAlloc, nth);
        const ta::rsa_parse_error_t res = parse_private(der, r.get());
        Bytes spki;
        const int32_t pub = build_public(full.get(), &spki, 1800);
        ta::asn1_gen_t *list = nullptr;
        {
            tee::testing::TaContext in_ta;
            list = ta::asn1_build_pub_rsa_struct(full.get());
        }
        // The outcome is saved and the fault disarmed before the cleanup and the checks, whose own
        // work must not be hit by it.
        const bool fired = tee::faults::fired();
        tee::faults::disarm();
        // The tree exists if the fault struck elsewhere or not at all, and then it has to be freed
        // in this round.
        if (list != nullptr) {
            tee::testing::TaContext in_ta;
            ta::asn1_free_ext(list);
        }
        // No fault was hit, so nth has passed the last allocation and all three operations must
        // have succeeded. This also ends the loop in the first round when injection is not
        // compiled in.
        if (!fired) {
            EXPECT_EQ(res, ta::RSA_PARSE_OK);
            EXPECT_EQ(pub, 0);
            EXPECT_NE(list, nullptr);
            break;
        }
        // Both results are valid because the fault may have struck one of the other two
        // operations. A status other than -3 would mean that a failed allocation was reported as a
        // different error.
        EXPECT_TRUE(pub == 0 || pub == -3) << pub;
    }
}

}  // namespace
