// CMD_GEN_SD_KEY end to end through the dispatcher: the public key as
// OpenSSL reads it, the wrapped key set opened through the TA's own unwrap,
// the refused key sizes, and the secure heap after every command.
// The PKCS#1 decoder d2i_RSAPrivateKey is the independent reader here.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vexir/abi.h>

#include "common/TLV.h"
#include "platform/SecureObject.h"
#include "rsa_test_helpers.h"
#include "tee/faults.h"

using namespace rsa_test;
using vexir_test::ConsoleCapture;
using vexir_test::Reply;

namespace {

// SubjectPublicKeyInfo of a 2048-bit key up to the modulus' first octet.
const char kSpki2048Head[] =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100";

class GenSdKeyTest : public vexir_test::TeeTest {
protected:
    void TearDown() override {
        tee::faults::disarm();
        TeeTest::TearDown();
    }

    static Bytes request(uint32_t key_len, bool with_optional = false,
                         const char *service = "VEXIR") {
        std::vector<vexir_test::TlvItem> items = {
            {TLV_KEY_INFO, vexir_test::key_info(service, key_len)}, {TLV_TID, vexir_test::ta_tid()}};
        if (with_optional) {
            const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8};
            items.push_back({TLV_WRAPPED_KEY, junk});
            items.push_back({TLV_ATTRS, junk});
        }
        return vexir_test::tlv(items);
    }

    // Runs the command and checks that the secure heap is back to its level.
    Reply gen(const Bytes &req) {
        const size_t before = heap_in_use();
        Reply r = invoke(CMD_GEN_SD_KEY, req);
        EXPECT_EQ(heap_in_use(), before) << "status " << r.status;
        return r;
    }

    struct Answer {
        Bytes spki;
        Bytes wrapped;
    };
    static Answer split(const Reply &r) {
        Answer a;
        if (r.answer.size() < 4) return a;
        const uint32_t len = r.answer[0] | (r.answer[1] << 8) | (r.answer[2] << 16) |
                             (static_cast<uint32_t>(r.answer[3]) << 24);
        if (r.answer.size() < 4 + len) return a;
        a.spki.assign(r.answer.begin() + 4, r.answer.begin() + 4 + len);
        a.wrapped.assign(r.answer.begin() + 4 + len, r.answer.end());
        return a;
    }

    // Opens a wrapped object with the TA's own unwrap, as the TA would.
    static Bytes unwrap_as_ta(Bytes wrapped) {
        Bytes plain(8192, 0);
        uint32_t len = plain.size();
        tee::testing::TaContext in_ta;
        if (ta::unwrap(wrapped.data(), wrapped.size(), plain.data(), &len) != 0) return {};
        plain.resize(len);
        return plain;
    }
};

TEST_F(GenSdKeyTest, AnswersPublicKeyAndWrappedPrivateKey) {
    ConsoleCapture log;
    const Reply r = gen(request(0));
    ASSERT_EQ(r.status, 0) << log.joined();
    ASSERT_GE(r.answer.size(), 298u);
    EXPECT_EQ(Bytes(r.answer.begin(), r.answer.begin() + 4), (Bytes{0x26, 0x01, 0x00, 0x00}));
    const Answer a = split(r);
    ASSERT_EQ(a.spki.size(), 294u);
    EXPECT_EQ(vexir_test::to_hex(Bytes(a.spki.begin(), a.spki.begin() + 33)), kSpki2048Head);

    // OpenSSL reads it as a 2048-bit RSA key with exponent 65537.
    Pkey pub = public_key_from_der(a.spki);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
    Bn e = key_param(pub.get(), OSSL_PKEY_PARAM_RSA_E);
    EXPECT_TRUE(BN_is_word(e.get(), 65537));

    for (const char *line :
         {"[D]VEXIR RSA keypair is generated\n", "[D]VEXIR Generated service keypair is valid\n",
          "[D]VEXIR Generated ASN.1 private RSA key is correct\n",
          "[D]VEXIR written pub_key_SD 294 bytes\n"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    const std::string total = "[D]VEXIR total bytes written " + std::to_string(r.answer.size()) + "\n";
    EXPECT_TRUE(log.contains(total)) << log.joined();

    // The wrapped set holds TLV_PRIV_SD only, a private key that belongs to
    // the public key of the answer.
    Bytes blob = unwrap_as_ta(a.wrapped);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(ta::tlvSize(blob.data(), blob.size()), static_cast<int>(blob.size()));
    for (int tag = TLV_EXPONENT; tag <= TLV_ATTRS; ++tag) {
        if (tag == TLV_PRIV_SD) continue;
        uint32_t len = 0;
        uint8_t *value = nullptr;
        EXPECT_EQ(ta::tlvGet(blob.data(), blob.size(), static_cast<TlvTag_t>(tag), &len, &value),
                  -15)
            << "tag " << tag;
    }
    uint32_t priv_len = 0;
    uint8_t *priv = nullptr;
    ASSERT_EQ(ta::tlvGet(blob.data(), blob.size(), TLV_PRIV_SD, &priv_len, &priv), 0);
    const unsigned char *p = priv;
    RSA *key = d2i_RSAPrivateKey(nullptr, &p, priv_len);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(p, priv + priv_len) << "the element is exactly the DER";
    EXPECT_EQ(RSA_check_key(key), 1);
    Bn n = key_param(pub.get(), OSSL_PKEY_PARAM_RSA_N);
    EXPECT_EQ(BN_cmp(RSA_get0_n(key), n.get()), 0);
    EXPECT_EQ(BN_cmp(RSA_get0_p(key), RSA_get0_q(key)), 1) << "p is the larger prime";
    EXPECT_EQ(BN_num_bits(RSA_get0_p(key)), 1024);
    EXPECT_EQ(BN_num_bits(RSA_get0_q(key)), 1024);
    RSA_free(key);
    vexir_test::Bytes(blob.size(), 0).swap(blob);
}

// The normal world cannot open the set; the TA finds no certificate in it.
TEST_F(GenSdKeyTest, WrappedSetHasNoCertificates) {
    const Reply r = gen(request(2048, true));
    ASSERT_EQ(r.status, 0);
    const Answer a = split(r);
    Bytes req(a.wrapped.size() + 16, 0);
    ASSERT_EQ(ta::tlvInit(req.data(), req.size()), 0);
    ASSERT_EQ(ta::tlvAdd(req.data(), req.size(), TLV_WRAPPED_KEY, a.wrapped.data(),
                         a.wrapped.size()),
              0);
    req.resize(static_cast<size_t>(ta::tlvSize(req.data(), req.size())));
    for (uint32_t cmd : {CMD_GET_SD_CERT, CMD_GET_SM0_CERT, CMD_GET_SM1_CERT}) {
        SCOPED_TRACE(cmd);
        const size_t before = heap_in_use();
        EXPECT_EQ(invoke(cmd, req).status, -15);
        EXPECT_EQ(heap_in_use(), before);
    }
}

TEST_F(GenSdKeyTest, EveryCallMakesANewKey) {
    const Reply a = gen(request(0));
    const Reply b = gen(request(0));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_NE(split(a).spki, split(b).spki);
}

// 4096 bits passes validation and generates, then its private key DER
// (over 2300 bytes) does not fit the 1300-byte encoding buffer. 3072 and a
// service name with a blank are refused before any key is made.
TEST_F(GenSdKeyTest, RefusedRequests) {
    struct Case {
        uint32_t bits;
        const char *service;
        int status;
        std::vector<const char *> lines;
        bool generated;
    } cases[] = {
        {4096, "VEXIR", -2,
         {"[E]VEXIR asn1_gen_field: not enough space to write ASN.1\n",
          "[E]VEXIR Error while building ASN.1 of private key\n"},
         true},
        {3072, "VEXIR", -2, {"[E]VEXIR Key Info is invalid!\n"}, false},
        {2048, "bad name", -2, {"[E]VEXIR Key Info is invalid!\n"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " " << c.service);
        ConsoleCapture log;
        const Reply r = gen(request(c.bits, false, c.service));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.answer.size(), r.size);
        for (const char *line : c.lines) EXPECT_TRUE(log.contains(line)) << log.joined();
        EXPECT_EQ(log.contains("[D]VEXIR RSA keypair is generated\n"), c.generated);
    }
}

// Failing OS services and heap allocations fail the command with -3 and
// leave the secure heap as it was (checked inside gen()).
TEST_F(GenSdKeyTest, FailuresLeaveTheHeapClean) {
    struct Case {
        tee::faults::Kind kind;
        unsigned nth;
    } cases[] = {{tee::faults::Kind::Wrap, 1},      {tee::faults::Kind::HeapAlloc, 1},
                 {tee::faults::Kind::HeapAlloc, 2}, {tee::faults::Kind::HeapAlloc, 7},
                 {tee::faults::Kind::HeapAlloc, 40}, {tee::faults::Kind::HeapAlloc, 300},
                 {tee::faults::Kind::HeapAlloc, 3000}};
    const Bytes req = request(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " #" << c.nth);
        tee::faults::arm(c.kind, c.nth);
        const Reply r = gen(req);
        const bool fired = tee::faults::fired();
        tee::faults::disarm();
        if (fired) {
            EXPECT_EQ(r.status, -3);
        } else {
            EXPECT_EQ(r.status, 0);
        }
    }
    EXPECT_EQ(gen(req).status, 0) << "the TA recovers";
}

}  // namespace
