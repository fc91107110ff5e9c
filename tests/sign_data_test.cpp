// CMD_SIGN_DATA: RSASSA-PKCS1-v1_5 with the VX key (SHA-256) or the SD key
// (SHA-1), checked with OpenSSL against the matching certificate; and the
// signature that does not verify is never answered.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "pki_test_fixture.h"
#include "tee/testing.h"

using namespace pki_test;
using vexir_test::ConsoleCapture;
using vexir_test::Reply;
using vexir_test::ta_tid;

namespace {

// Sends signing requests and verifies each answer with OpenSSL against the certificate stored
// beside the key. The fixture wraps two key sets for the TA's own id: the VEXIR set with the SD
// chain and key, and the ZEM set with the VX certificate and key. The certificate type in the key
// info selects the set that is needed and the digest. Further tests cover refused requests,
// mismatched pairs and injected platform faults, and one calls the operation directly to control
// the output capacity.
const Bytes kData = {'a', 't', 't', 'e', 's', 't', ' ', 'm', 'e'};

class SignDataTest : public KeySetTest {
protected:
    // Both sets depend on sdKey_ and priv_, which must be in place before this runs: the SD
    // certificate is issued for sdKey_, and priv_ is stored next to it as the matching private
    // key.
    void prepare() override {
        chain_ = make_chain(sdKey_.get());
        zem_ = make_zem();
        vexir_ = wrap(vexir_blob(chain_, priv_), ta_tid());
        zemSet_ = wrap(zem_blob(zem_), ta_tid());
    }

    // Declaring call here hides the two-argument form of the base class, so the qualified name is
    // needed to reach it.
    Reply call(const Bytes &req) { return KeySetTest::call(CMD_SIGN_DATA, req); }
    // An empty ki stands for the default record built from crt. When ki is given, crt is ignored,
    // so the caller has to put the certificate type into ki itself.
    static Bytes request(uint32_t crt, const Bytes &wrapped, const Bytes &data,
                         const Bytes &ki = {}) {
        return tlv({{TLV_KEY_INFO, ki.empty() ? key_info("VEXIR", 0, crt) : ki},
                    {TLV_WRAPPED_KEY, wrapped},
                    {TLV_TID, ta_tid()},
                    {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, data}})}});
    }
    Reply sign(uint32_t crt, const Bytes &wrapped, const Bytes &data = kData) {
        return call(request(crt, wrapped, data));
    }

    Chain chain_;
    Zem zem_;
    Bytes vexir_, zemSet_;
};

TEST_F(SignDataTest, SignaturesVerifyWithOpenSslAgainstTheCertificate) {
    Reply vx = sign(CERT_VX, zemSet_);
    ASSERT_EQ(vx.status, 0);
    EXPECT_EQ(vx.answer.size(), 256u);
    EXPECT_TRUE(cert_signature_verifies(zem_.vx, EVP_sha256(), kData, vx.answer));
    // The same signature must fail under the other digest. PKCS#1 v1.5 encodes the digest
    // algorithm in the signed block, so this shows which hash the TA really used.
    EXPECT_FALSE(cert_signature_verifies(zem_.vx, EVP_sha1(), kData, vx.answer));

    Reply sd = sign(CERT_SD, vexir_);
    ASSERT_EQ(sd.status, 0);
    EXPECT_EQ(sd.answer.size(), 256u);
    EXPECT_TRUE(cert_signature_verifies(chain_.sd, EVP_sha1(), kData, sd.answer));
    EXPECT_FALSE(cert_signature_verifies(chain_.sd, EVP_sha1(), Bytes{'x'}, sd.answer));

    // PKCS#1 v1.5 is deterministic.
    EXPECT_EQ(sign(CERT_SD, vexir_).answer, sd.answer);
}

TEST_F(SignDataTest, DataOfAnyLengthTheContainerAllows) {
    // An empty blob, and one as large as fits next to the wrapped ZEM set.
    const size_t room = TLV_MAX_VALUE_LEN - 200 - zemSet_.size() - sizeof(KeyInfo_t) - 16 - 16;
    // Length 0 checks that a present but empty blob is not taken for a missing one. For the
    // largest case, room is the maximum value length less the wrapped set, the key info record and
    // 232 further bytes (200 + 16 + 16).
    for (size_t len : {size_t(0), size_t(1), room}) {
        SCOPED_TRACE(len);
        const Bytes data(len, 0x3C);
        Reply r = sign(CERT_VX, zemSet_, data);
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(cert_signature_verifies(zem_.vx, EVP_sha256(), data, r.answer));
    }
}

TEST_F(SignDataTest, AnswerLengthFollowsTheCertificateKey) {
    // A 4096-bit VX key gives a 512-byte signature.
    Pkey big = root_key(), drk = fixture_key("drk");
    // Certificate and key are replaced together so that they still form a pair; a mismatch would
    // be refused instead of signed. The DRK certificate stays as the issuer.
    Zem z = zem_;
    z.vx = issue_cert("VEXIR Test VX", big.get(), z.drk, drk.get(), false);
    z.key = pkcs1_private(big.get());
    Reply r = sign(CERT_VX, wrap(zem_blob(z), ta_tid()));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.answer.size(), 512u);
    EXPECT_TRUE(cert_signature_verifies(z.vx, EVP_sha256(), kData, r.answer));
}

TEST_F(SignDataTest, KeyInfoIsNotValidated) {
    // CMD_STORE_OTA_CERTS refuses a name with a space in it, but signing goes ahead. The
    // certificate type still has to be right, since it selects the key.
    Reply r = call(request(CERT_SD, vexir_, kData, key_info("not permitted!", 1234, CERT_SD)));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(cert_signature_verifies(chain_.sd, EVP_sha1(), kData, r.answer));
}

TEST_F(SignDataTest, MismatchedKeySetGivesNoSignature) {
    // The stored key does not belong to the certificate: the signature
    // would not verify, so none is answered.
    Chain otherCert = make_chain(sdKey_.get(), ChainFault::SdOtherKey);
    Zem otherKey = zem_;
    otherKey.key = pkcs1_private(fixture_key("other").get());
    struct Case {
        const char *name;
        uint32_t crt;
        Bytes wrapped;
    };
    // The two cases break the pair from opposite sides: the first keeps the key and changes the
    // certificate, the second keeps the certificate and changes the key. All parts stay readable,
    // so the failure comes from the pair and not from parsing.
    const Case cases[] = {
        {"SD certificate for another key", CERT_SD,
         wrap(vexir_blob(otherCert, priv_), ta_tid())},
        {"VX key of another pair", CERT_VX, wrap(zem_blob(otherKey), ta_tid())},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes req = request(k.crt, k.wrapped, kData);
        ConsoleCapture log;
        Reply r = call(req);
        EXPECT_EQ(r.status, -3);
        EXPECT_TRUE(log.contains("[E]VEXIR Cannot sign data block!\n")) << log.joined();
        EXPECT_EQ(r.size, req.size());                                 // nothing answered
        // The reply buffer still begins with the request bytes, so no part of the rejected
        // signature was left in it.
        EXPECT_EQ(Bytes(r.answer.begin(), r.answer.begin() + 16), Bytes(req.begin(), req.begin() + 16));
    }
}

TEST_F(SignDataTest, NeverWritesPastTheAnswerCapacity) {
    // Called with less room than the modulus needs, the operation refuses
    // before signing instead of writing a whole block.
    KeyInfo_t ki = vexir_test::key_info_record("VEXIR", 0, CERT_VX);
    Bytes wrapped = zemSet_;
    Bytes attr = tlv({{TLV_SIGN_DATA_BLOB, kData}});
    Bytes tid = ta_tid();
    // The buffer is larger than either capacity, so out[cap] is a valid index and a 256-byte write
    // against a capacity of 255 would show up there without leaving the buffer.
    Bytes out(512, 0xEE);
    for (uint32_t cap : {255u, 256u}) {
        SCOPED_TRACE(cap);
        std::fill(out.begin(), out.end(), 0xEE);
        uint32_t len = cap;
        int32_t status = 0;
        // Going around the command interface lets the test choose the capacity. The results are
        // captured by reference and checked once the TA context has ended.
        tee::testing::run_in_ta_context([&] {
            status = ta::signDataWithKey(&ki, out.data(), &len,
                                         wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                         tid.data(), static_cast<uint32_t>(tid.size()), attr.data(),
                                         static_cast<uint32_t>(attr.size()));
        });
        EXPECT_EQ(status, cap < 256 ? -2 : 0);
        // len goes in as the capacity and comes out as the length. At 255 the refusal leaves it
        // alone; at 256 it equals the signature size, so one check fits both passes.
        EXPECT_EQ(len, cap);
        EXPECT_EQ(out[cap], 0xEE);
        if (cap < 256) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + cap), Bytes(cap, 0xEE));
        }
    }
}

TEST_F(SignDataTest, RequestAndKeySetFailures) {
    // A DER private key starts with the SEQUENCE tag 0x30; with 0x02, an INTEGER tag, it no longer
    // parses.
    Bytes garbageKey = priv_;
    garbageKey[0] = 0x02;
    const Bytes generated = wrap(tlv({{TLV_PRIV_SD, priv_}}), ta_tid());
    struct Case {
        const char *name;
        Bytes request;
        int32_t status;
        const char *line;
    };
    // A missing outer element gives -3, but a TLV_ATTRS that is present without the data blob
    // gives -2. The freshly generated set has a key but no SD certificate, hence -15, while a set
    // of the wrong kind gives -2.
    const Case cases[] = {
        {"no TLV_ATTRS",
         tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)}, {TLV_WRAPPED_KEY, vexir_},
              {TLV_TID, ta_tid()}}),
         -3, "[E]VEXIR Bad input data!\n"},
        {"no wrapped key",
         tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)}, {TLV_TID, ta_tid()},
              {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, kData}})}}),
         -3, "[E]VEXIR Bad input data!\n"},
        {"no data blob",
         tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)}, {TLV_WRAPPED_KEY, vexir_},
              {TLV_TID, ta_tid()}, {TLV_ATTRS, tlv({{TLV_CERT_SD, kData}})}}),
         -2, "[E]VEXIR attr buffer is not data blob for signing\n"},
        {"SD set fresh from CMD_GEN_SD_KEY", request(CERT_SD, generated, kData), -15,
         "[E]VEXIR Error while extracting key!\n"},
        {"SD with a ZEM set", request(CERT_SD, zemSet_, kData), -2,
         "[E]VEXIR Error while extracting key!\n"},
        {"VX with a VEXIR set", request(CERT_VX, vexir_, kData), -2,
         "[E]VEXIR Error while extracting key!\n"},
        {"SD key unreadable", request(CERT_SD, wrap(vexir_blob(chain_, garbageKey), ta_tid()), kData),
         -8, "[E]VEXIR ZEM private key blob is wrong!\n"},
        {"SD certificate unreadable",
         request(CERT_SD, wrap(vexir_blob({chain_.sm0, chain_.sm1, priv_}, priv_), ta_tid()),
                 kData),
         -3, "[E]VEXIR Service certificate is invalid\n"},
        {"object the OS cannot unwrap", request(CERT_VX, Bytes(200, 0x42), kData), -3, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ConsoleCapture log;
        EXPECT_EQ(call(k.request).status, k.status) << log.joined();
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << log.joined();
        }
    }
}

TEST_F(SignDataTest, OtherCertificateTypesAreRefusedBeforeUnwrapping) {
    for (uint32_t crt : {0u, uint32_t(CERT_DRK), uint32_t(CERT_SM0), uint32_t(CERT_SM1),
                         uint32_t(CERT_MAX)}) {
        SCOPED_TRACE(crt);
        tee::faults::disarm();
        EXPECT_EQ(sign(crt, vexir_).status, -3);
        // The status alone would not prove the order, since an object that cannot be unwrapped
        // also answers -3. A count of zero does.
        EXPECT_EQ(tee::faults::calls(tee::faults::Kind::Unwrap), 0u);
    }
}

TEST_F(SignDataTest, PlatformFailures) {
    struct Case {
        const char *name;
        tee::faults::Kind kind;
        uint32_t crt;
        const char *line;
    };
    const Case cases[] = {
        {"SHA-1 digest", tee::faults::Kind::Digest, CERT_SD,
         "[E]VEXIR Cannot calculate sha1 digest!\n"},
        {"SHA-256 digest", tee::faults::Kind::Digest, CERT_VX,
         "[E]VEXIR Cannot calculate sha256 digest!\n"},
        {"record allocation", tee::faults::Kind::HeapAlloc, CERT_SD,
         "[E]VEXIR Couldn't allocate RSA struct\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        tee::faults::arm(k.kind, 1);
        ConsoleCapture log;
        EXPECT_EQ(sign(k.crt, k.crt == CERT_SD ? vexir_ : zemSet_).status, -3);
        // Every case answers -3, so the fired fault and the log line are what tie the result to
        // the intended step.
        EXPECT_TRUE(tee::faults::fired());
        EXPECT_TRUE(log.contains(k.line)) << log.joined();
    }
}

TEST_F(SignDataTest, AllocationFailuresLeakNothingAndNeverSignWrongly) {
    for (uint32_t crt : {uint32_t(CERT_SD), uint32_t(CERT_VX)}) {
        SCOPED_TRACE(crt);
        // Pass n makes the n-th allocation fail. If a command needed 12 allocations, passes 1 to
        // 12 would fire and pass 13 would run undisturbed, succeed and end the loop. The upper
        // bound only keeps the sweep finite.
        for (unsigned n = 1; n < 100000; ++n) {
            tee::faults::arm(tee::faults::Kind::HeapAlloc, n);
            Reply r = sign(crt, crt == CERT_SD ? vexir_ : zemSet_);
            if (!tee::faults::fired()) {
                EXPECT_EQ(r.status, 0);
                break;
            }
            if (r.status == 0) {  // a swallowed failure must still give a good signature
                EXPECT_TRUE(cert_signature_verifies(crt == CERT_SD ? chain_.sd : zem_.vx,
                                           crt == CERT_SD ? EVP_sha1() : EVP_sha256(), kData,
                                           r.answer));
            }
        }
    }
}

}  // namespace
