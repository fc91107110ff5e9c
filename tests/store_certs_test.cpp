// CMD_STORE_OTA_CERTS: chain to the compiled-in root, key-pair match,
// re-wrapped key set, and the failures of each step.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoPlatform/RootCert.h"
#include "pki_test_fixture.h"

using namespace pki_test;
using vexir_test::ConsoleCapture;
using vexir_test::Reply;
using vexir_test::ta_tid;

namespace {

// Drives the storing of a certificate chain into a wrapped key set and reads the result back
// through the getter commands. The fixture wraps a set holding only the private key; requests
// combine it with three certificates, and the answer is a new set. The tests pin the order of the
// checks: request shape and key info first, then the chain from the root down, then unwrapping and
// the key pair, and last building and wrapping the output. Status, log line and unwrap count
// together show at which stage a request stopped.
class StoreCertsTest : public KeySetTest {
protected:
    void prepare() override {
        // The shape CMD_GEN_SD_KEY answers: a container with TLV_PRIV_SD only.
        generated_ = wrap(tlv({{TLV_PRIV_SD, priv_}}), ta_tid());
    }

    static Bytes attrs(const Chain &c) {
        return tlv({{TLV_CERT_SM0, c.sm0}, {TLV_CERT_SM1, c.sm1}, {TLV_CERT_SD, c.sd}});
    }
    static Bytes request(const Bytes &attr, const Bytes &wrapped, const Bytes &ki = key_info()) {
        return tlv({{TLV_KEY_INFO, ki}, {TLV_WRAPPED_KEY, wrapped}, {TLV_TID, ta_tid()},
                    {TLV_ATTRS, attr}});
    }
    Reply store(const Chain &c, const Bytes &wrapped) {
        return call(CMD_STORE_OTA_CERTS, request(attrs(c), wrapped));
    }
    Bytes get(uint32_t cmd, const Bytes &wrapped) {
        Reply r = call(cmd, tlv({{TLV_WRAPPED_KEY, wrapped}}));
        // ASSERT macros need a function returning void, so this uses EXPECT and carries on. After
        // a failed getter the caller's comparison runs on whatever the answer holds.
        EXPECT_EQ(r.status, 0);
        return r.answer;
    }

    Bytes generated_;
};

TEST(RootCertificate, IsTheConfiguredDer) {
    // The test build compiles in the test root of tests/data/pki.
    const Bytes der = root_der();
    // The length must be right before going on, because the next line reads that many bytes from
    // the array.
    ASSERT_EQ(ta::cert_RUR_len, 1451u);
    EXPECT_EQ(Bytes(ta::cert_RUR, ta::cert_RUR + ta::cert_RUR_len), der);
    X509Ptr root = parse_cert(der);
    // Verifying the certificate with its own public key shows that it is self-signed. X509_verify
    // returns 1 only on success; failures are 0 or negative.
    EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(root.get())), 4096);
    EXPECT_EQ(X509_get_signature_nid(root.get()), NID_sha512WithRSAEncryption);
    // With a null output pointer the call only returns the encoded length, here that of the signed
    // part, 915 of the 1451 bytes.
    EXPECT_EQ(i2d_re_X509_tbs(root.get(), nullptr), 915);
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(root.get()), nullptr);
    // BN_bn2hex allocates the string and ASN1_INTEGER_to_BN the number, so both are freed below.
    // The get0 results belong to the certificate and must not be freed.
    char *hex = BN_bn2hex(serial);
    EXPECT_STREQ(hex, "E3EEB15C857B63B6");
    OPENSSL_free(hex);
    BN_free(serial);
}

TEST_F(StoreCertsTest, StoresChainAndGettersReturnItByteForByte) {
    const Chain c = make_chain(sdKey_.get());
    ConsoleCapture log;
    Reply r = store(c, generated_);
    ASSERT_EQ(r.status, 0) << log.joined();
    const Bytes stored = r.answer;
    // The answered set is wrapped and cannot be compared directly, so its contents are checked
    // through the getters.
    EXPECT_EQ(get(CMD_GET_SM0_CERT, stored), c.sm0);
    EXPECT_EQ(get(CMD_GET_SM1_CERT, stored), c.sm1);
    EXPECT_EQ(get(CMD_GET_SD_CERT, stored), c.sd);
    // The input object is unchanged and still holds only the key.
    EXPECT_EQ(call(CMD_GET_SD_CERT, tlv({{TLV_WRAPPED_KEY, generated_}})).status, -15);
}

TEST_F(StoreCertsTest, ProvisionsAKeyTheTaGenerated) {
    // CMD_GEN_SD_KEY -> certificates for its public key -> store -> sign.
    Reply gen = call(CMD_GEN_SD_KEY, tlv({{TLV_KEY_INFO, key_info()}, {TLV_TID, ta_tid()}}));
    ASSERT_EQ(gen.status, 0);
    ASSERT_GT(gen.answer.size(), 4u);
    // The answer is a little-endian 4-byte length, the DER public key, then the wrapped set. Bytes
    // 26 01 00 00 would mean 0x126 = 294, putting the set at offset 298. The top byte is cast
    // first because shifting it as a signed int could reach the sign bit.
    const uint32_t pubLen = gen.answer[0] | gen.answer[1] << 8 | gen.answer[2] << 16 |
                            static_cast<uint32_t>(gen.answer[3]) << 24;
    // Strictly less, so that at least one byte is left for the wrapped set.
    ASSERT_LT(4 + pubLen, gen.answer.size());
    // d2i_PUBKEY advances the pointer it is given, so it gets one of its own.
    const unsigned char *p = gen.answer.data() + 4;
    Pkey pub(d2i_PUBKEY(nullptr, &p, pubLen));
    ASSERT_TRUE(pub);
    const Bytes generated(gen.answer.begin() + 4 + pubLen, gen.answer.end());

    const Chain c = make_chain(pub.get());
    Reply stored = store(c, generated);
    ASSERT_EQ(stored.status, 0);
    EXPECT_EQ(get(CMD_GET_SD_CERT, stored.answer), c.sd);

    const Bytes data = {1, 2, 3};
    Reply sig = call(CMD_SIGN_DATA,
                     tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)},
                          {TLV_WRAPPED_KEY, stored.answer},
                          {TLV_TID, ta_tid()},
                          {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, data}})}}));
    ASSERT_EQ(sig.status, 0);
    EXPECT_TRUE(cert_signature_verifies(c.sd, EVP_sha1(), data, sig.answer));

    // Another device's generated key does not match these certificates.
    Reply other = call(CMD_GEN_SD_KEY, tlv({{TLV_KEY_INFO, key_info()}, {TLV_TID, ta_tid()}}));
    ASSERT_EQ(other.status, 0);
    // pubLen is the first answer's length, so this relies on both public keys encoding to the same
    // size.
    const Bytes otherSet(other.answer.begin() + 4 + pubLen, other.answer.end());
    // The chain itself is still valid, so the request passes those checks and stops with -8 at the
    // key pair comparison.
    EXPECT_EQ(store(c, otherSet).status, -8);
}

TEST_F(StoreCertsTest, ExpiredChainWithSha1AndSha512IsAccepted) {
    // Expiry is checked by the verification commands, not here; each hash
    // the certificate check supports is exercised along the chain.
    CertOptions o;
    o.notAfter = "20200101000000Z";
    o.md = EVP_sha512();
    // Copied after the expiry is set, so leaf is expired too and differs from o only in its hash.
    CertOptions leaf = o;
    leaf.md = EVP_sha1();
    Reply r = store(make_chain(sdKey_.get(), ChainFault::None, o, leaf), generated_);
    EXPECT_EQ(r.status, 0);
}

TEST_F(StoreCertsTest, SecondRunReplacesTheCertificates) {
    Reply first = store(make_chain(sdKey_.get()), generated_);
    ASSERT_EQ(first.status, 0);
    CertOptions later;
    // Another expiry makes the second chain differ from the first. With equal bytes the getter
    // checks below could not tell new certificates from old ones.
    later.notAfter = "20310101000000Z";
    const Chain second = make_chain(sdKey_.get(), ChainFault::None, later, later);
    // The input is the set answered by the first run, so it already holds certificates that have
    // to give way to the new ones.
    Reply r = store(second, first.answer);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(get(CMD_GET_SD_CERT, r.answer), second.sd);
    EXPECT_EQ(get(CMD_GET_SM0_CERT, r.answer), second.sm0);
}

TEST_F(StoreCertsTest, RequestShapeIsCheckedBeforeAnyCertificate) {
    const Chain c = make_chain(sdKey_.get());
    struct Case {
        const char *name;
        Bytes request;
        int32_t status;
        const char *line;
    };
    // The 1024-bit case also sends an empty attribute container. Its expected line is about the
    // key info and not about a missing TLV_CERT_SM0, which shows that the key info is judged
    // first.
    const Case cases[] = {
        {"no SM0", request(tlv({{TLV_CERT_SM1, c.sm1}, {TLV_CERT_SD, c.sd}}), generated_), -2,
         "[E]VEXIR attr buffer doesn't have TLV_CERT_SM0\n"},
        {"no SM1", request(tlv({{TLV_CERT_SM0, c.sm0}, {TLV_CERT_SD, c.sd}}), generated_), -2,
         "[E]VEXIR attr buffer doesn't have TLV_CERT_SM1\n"},
        {"no SD", request(tlv({{TLV_CERT_SM0, c.sm0}, {TLV_CERT_SM1, c.sm1}}), generated_), -2,
         "[E]VEXIR attr buffer doesn't have TLV_CERT_SD\n"},
        {"1024-bit KeyInfo, no attributes needed to fail",
         request(tlv({}), generated_, key_info("VEXIR", 1024)), -2,
         "[E]VEXIR Key Info is invalid!\n"},
        {"service name not permitted", request(attrs(c), generated_, key_info("bad name")), -2,
         "[E]VEXIR Key Info is invalid!\n"},
        {"no TLV_ATTRS",
         tlv({{TLV_KEY_INFO, key_info()}, {TLV_WRAPPED_KEY, generated_}, {TLV_TID, ta_tid()}}), -3,
         "[E]VEXIR Bad input data!\n"},
        {"empty wrapped key", request(attrs(c), Bytes{}), -3, "[E]VEXIR Bad input data!\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ConsoleCapture log;
        EXPECT_EQ(call(CMD_STORE_OTA_CERTS, k.request).status, k.status);
        EXPECT_TRUE(log.contains(k.line)) << log.joined();
        EXPECT_FALSE(log.contains("[E]VEXIR RUR certificate is invalid\n"));
        // Broken chains answer -3 as well, so the absence of any verification line is what shows
        // that the request stopped earlier.
        EXPECT_FALSE(log.has_prefix("[E]VEXIR Verification of")) << log.joined();
    }
}

TEST_F(StoreCertsTest, BrokenChainsFailBeforeTheKeyIsUnwrapped) {
    const Chain good = make_chain(sdKey_.get());
    struct Case {
        const char *name;
        Chain chain;
        const char *linePrefix;
    };
    // The expected line names the first link that breaks, counted from the root. With SM0 and SM1
    // swapped, the first certificate is signed by SM0 and fails against the root. With SD in SM1's
    // place, SM0 passes and the second link fails, because SD is signed by SM1. Empty, truncated
    // or non-certificate input stops at parsing and gets an "is invalid" line instead.
    const Case cases[] = {
        {"SM0 not signed by the root", make_chain(sdKey_.get(), ChainFault::Sm0WrongSigner),
         "[E]VEXIR Verification of SM0 RSA certificate failed! Error code: "},
        {"SM1 signed by the root, not SM0", make_chain(sdKey_.get(), ChainFault::Sm1WrongSigner),
         "[E]VEXIR Verification of SM1 RSA certificate failed! Error code: "},
        {"SD signed by SM0, not SM1", make_chain(sdKey_.get(), ChainFault::SdWrongSigner),
         "[E]VEXIR Verification of Auth RSA certificate failed! Error code: "},
        {"SM0 and SM1 swapped", {good.sm1, good.sm0, good.sd},
         "[E]VEXIR Verification of SM0 RSA certificate failed! Error code: "},
        {"SD in SM1's place", {good.sm0, good.sd, good.sm1},
         "[E]VEXIR Verification of SM1 RSA certificate failed! Error code: "},
        {"empty SM0", {Bytes{}, good.sm1, good.sd}, "[E]VEXIR SM0 certificate is invalid\n"},
        {"empty SM1", {good.sm0, Bytes{}, good.sd}, "[E]VEXIR SM1 certificate is invalid\n"},
        {"empty SD", {good.sm0, good.sm1, Bytes{}}, "[E]VEXIR cert_SD certificate is invalid\n"},
        {"SD is a private key", {good.sm0, good.sm1, priv_},
         "[E]VEXIR cert_SD certificate is invalid\n"},
        {"SM0 cut short", {Bytes(good.sm0.begin(), good.sm0.end() - 40), good.sm1, good.sd},
         "[E]VEXIR SM0 certificate is invalid\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ConsoleCapture log;
        tee::faults::disarm();
        EXPECT_EQ(store(k.chain, generated_).status, -3);
        // Only the prefix is compared, since the verification lines go on with an error code.
        EXPECT_TRUE(log.has_prefix(k.linePrefix)) << log.joined();
        EXPECT_EQ(tee::faults::calls(tee::faults::Kind::Unwrap), 0u);
    }
}

TEST_F(StoreCertsTest, KeySetFailures) {
    const Chain good = make_chain(sdKey_.get());
    Bytes garbageKey = priv_;
    garbageKey[0] = 0x31;  // not a SEQUENCE
    struct Case {
        const char *name;
        Chain chain;
        Bytes wrapped;
        int32_t status;
        const char *line;
    };
    // Each chain here verifies, so the failure has to come from the key set. An unusable or
    // foreign key gives -8, a set without a private key -15, content that is no container -2, and
    // a failed unwrap -3.
    const Case cases[] = {
        {"SD certifies another key", make_chain(sdKey_.get(), ChainFault::SdOtherKey), generated_,
         -8, "[E]VEXIR Service keypair is wrong!\n"},
        {"stored key unreadable", good, wrap(tlv({{TLV_PRIV_SD, garbageKey}}), ta_tid()), -8,
         "[E]VEXIR Service private key blob is wrong!\n"},
        {"stored key of length 0", good, wrap(tlv({{TLV_PRIV_SD, Bytes{}}}), ta_tid()), -8,
         "[E]VEXIR Service private key blob is wrong!\n"},
        {"no private key in the set", good, wrap(tlv({{TLV_CERT_SD, good.sd}}), ta_tid()), -15,
         nullptr},
        {"set is not a container", good, wrap(priv_, ta_tid()), -2, nullptr},
        {"object the OS cannot unwrap", good, Bytes(300, 0xA5), -3, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ConsoleCapture log;
        EXPECT_EQ(store(k.chain, k.wrapped).status, k.status) << log.joined();
        // Cases with a null line are checked by status alone.
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << log.joined();
        }
    }
}

TEST_F(StoreCertsTest, OversizedSetDoesNotFitTheBlob) {
    // Three certificates of about 2200 bytes and the key exceed the 6712
    // bytes of the output container, although the request itself fits.
    CertOptions big, bigLeaf;
    big.padding = 1050;  // SM0 carries the root's 512-byte signature
    bigLeaf.padding = 1350;
    const Chain c = make_chain(sdKey_.get(), ChainFault::None, big, bigLeaf);
    // Makes sure the set really is too large: above 6300 bytes, at most 411 of the 6712 remain,
    // far fewer than a 2048-bit private key takes.
    ASSERT_GT(c.sm0.size() + c.sm1.size() + c.sd.size(), 6300u);
    ConsoleCapture log;
    EXPECT_EQ(store(c, generated_).status, -3);
    EXPECT_TRUE(log.contains(
        "[E]VEXIR tlvAdd TLV_CERT_SM0 | TLV_CERT_SM1 | TLV_CERT_SD | TLV_PRIV_SD error\n"))
        << log.joined();
}

TEST_F(StoreCertsTest, WrapFailureIsReported) {
    // prepare has already wrapped generated_, so the first wrap to fail is the one the command
    // does for its answer.
    tee::faults::arm(tee::faults::Kind::Wrap, 1);
    Reply r = store(make_chain(sdKey_.get()), generated_);
    ASSERT_TRUE(tee::faults::fired());
    EXPECT_EQ(r.status, -3);
}

TEST_F(StoreCertsTest, EveryAllocationFailureIsCleanedUp) {
    // Fail each secure-heap allocation of one command in turn: every run
    // must fail (not succeed with a half-built record) and leak nothing.
    const Bytes req = request(attrs(make_chain(sdKey_.get())), generated_);
    unsigned failed = 0;
    for (unsigned n = 1; n < 100000; ++n) {
        tee::faults::arm(tee::faults::Kind::HeapAlloc, n);
        Reply r = call(CMD_STORE_OTA_CERTS, req);
        // The fault was not reached, so n is past the last allocation: this run must succeed, and
        // the sweep is complete.
        if (!tee::faults::fired()) {
            EXPECT_EQ(r.status, 0);
            break;
        }
        ++failed;
        EXPECT_NE(r.status, 0) << "allocation " << n;
    }
    // Keeps the sweep from passing on nothing: had the first pass not fired, failed would still be
    // 0.
    EXPECT_GT(failed, 4u);
}

}  // namespace
