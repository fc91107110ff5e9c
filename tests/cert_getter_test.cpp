// The certificate getters on key sets wrapped directly through the OS.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoPlatform/CryptoPlatform.h"
#include "common/TLV.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::pattern;
using vexir_test::Reply;
using vexir_test::ta_tid;
using vexir_test::tlv;
using vexir_test::zem_item;

namespace {

// Certificates are not parsed by the getters, so any bytes stand in.
const Bytes kSM0 = pattern(700, 1, 13), kSM1 = pattern(650, 2, 13), kSD = pattern(600, 3, 13),
            kPriv = pattern(1190, 4, 13), kDRK = pattern(500, 5, 13), kVX = pattern(480, 6, 13),
            kVXKey = pattern(1190, 7, 13);

// Builds the two kinds of wrapped key set and the request that carries them. The TeeTest base
// supplies wrap, which binds a plain blob to a TA identity, and invoke, which runs a command and
// returns its status and answer.
class CertGetterTest : public vexir_test::TeeTest {
protected:
    Bytes request(const Bytes &wrapped) { return tlv({{TLV_WRAPPED_KEY, wrapped}}); }
    // The identity is a parameter so that a test can wrap the same complete set for a different TA
    // and see the unwrap fail.
    Bytes provisioned(const Bytes &tid) {
        return wrap(tlv({{TLV_CERT_SM0, kSM0},
                               {TLV_CERT_SM1, kSM1},
                               {TLV_CERT_SD, kSD},
                               {TLV_PRIV_SD, kPriv}}),
                    tid);
    }
    // Concatenates the DRK certificate, the VX certificate and the VX key in that order.
    // Certificates carry item tag 1 and the key tag 3; passing another keyTag spoils only the last
    // item, after two good certificates.
    Bytes zem(uint8_t keyTag = 3) {
        Bytes blob = zem_item(1, kDRK);
        for (const Bytes &b : {zem_item(1, kVX), zem_item(keyTag, kVXKey)})
            blob.insert(blob.end(), b.begin(), b.end());
        return wrap(blob, ta_tid());
    }
};

}  // namespace

TEST_F(CertGetterTest, VexirSetAnswersEachCertificate) {
    // One request serves all three commands, so the answers can differ only through the command
    // id.
    const Bytes req = request(provisioned(ta_tid()));
    struct Case {
        uint32_t id;
        const Bytes &cert;
    };
    const Case cases[] = {{CMD_GET_SM0_CERT, kSM0}, {CMD_GET_SM1_CERT, kSM1},
                          {CMD_GET_SD_CERT, kSD}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        Reply r = invoke(c.id, req);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.answer, c.cert);
    }
}

TEST_F(CertGetterTest, ZemSetAnswersEachCertificate) {
    const Bytes req = request(zem());
    Reply drk = invoke(CMD_GET_DRK_CERT, req);
    ASSERT_EQ(drk.status, 0);
    EXPECT_EQ(drk.answer, kDRK);
    Reply vx = invoke(CMD_GET_VX_CERT, req);
    ASSERT_EQ(vx.status, 0);
    EXPECT_EQ(vx.answer, kVX);
}

TEST_F(CertGetterTest, IncompleteOrForeignSetsFail) {
    Bytes other = ta_tid();
    // Changing a single octet is enough to make this the identity of another TA.
    other[0] = 0x99;
    struct Case {
        const char *name;
        uint32_t id;
        Bytes wrapped;
        int32_t status;
        std::vector<std::string> lines;
    };
    // The status shows how far a request got: -3 when the blob does not unwrap, -2 when it is
    // empty or its content does not parse as ZEM items, and -15 when the set unwraps but lacks the
    // wanted tag. A wrong key tag fails the certificate commands too, because the whole ZEM set is
    // checked before one certificate is handed out.
    const Case cases[] = {
        // A generated set (private key only) has no certificates yet.
        {"generated set", CMD_GET_SD_CERT, wrap(tlv({{TLV_PRIV_SD, kPriv}}), ta_tid()),
         -15, {"[E]VEXIR No more TLV's, wrong tag 8\n"}},
        {"wrapped for another TA", CMD_GET_SM0_CERT, provisioned(other), -3,
         {"[E]VEXIR unwrap failed\n"}},
        {"ZEM set for another TA", CMD_GET_VX_CERT, wrap(Bytes(40, 1), other), -3,
         {"[E]VEXIR unwrap failed\n", "[E]VEXIR Failed to load key blob, res = -3\n"}},
        {"not a wrapped object", CMD_GET_DRK_CERT, Bytes(64, 0x42), -3,
         {"[E]VEXIR unwrap failed\n", "[E]VEXIR Failed to load key blob, res = -3\n"}},
        {"ZEM key item with tag 1", CMD_GET_DRK_CERT, zem(1), -2,
         {"[E]VEXIR Wrong tag field in blob, expecting 3\n",
          "[E]VEXIR Failed to get ZEM keys, res = -2\n"}},
        {"ZEM key item with tag 1 (VX)", CMD_GET_VX_CERT, zem(1), -2,
         {"[E]VEXIR Failed to get ZEM keys, res = -2\n"}},
        {"VEXIR set read as ZEM", CMD_GET_VX_CERT, provisioned(ta_tid()), -2,
         {"[E]VEXIR Failed to get ZEM keys, res = -2\n"}},
        {"empty wrapped key", CMD_GET_SD_CERT, Bytes{}, -2, {"[E]VEXIR Bad input data!\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes req = request(c.wrapped);
        ConsoleCapture log;
        Reply r = invoke(c.id, req);
        EXPECT_EQ(r.status, c.status);
        // After a failure the answer still equals the request, so an error path must not leave
        // partial output behind.
        EXPECT_EQ(r.answer, req);
        for (const std::string &line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST_F(CertGetterTest, TypeIsCheckedAfterTheBlob) {
    const Bytes vexir = provisioned(ta_tid());
    const Bytes zemSet = zem();
    uint8_t out[8192];
    uint32_t outLen = sizeof out;
    Bytes w(vexir);
    ConsoleCapture log;
    // The set itself unwraps here, so -3 comes from asking for a type that this kind of set does
    // not hold. The length must still be the full capacity afterwards.
    EXPECT_EQ(ta::getVEXIRCert(CERT_DRK, out, &outLen, w.data(), static_cast<uint32_t>(w.size())),
              -3);
    EXPECT_EQ(ta::getVEXIRCert(CERT_VX, out, &outLen, w.data(), static_cast<uint32_t>(w.size())),
              -3);
    EXPECT_EQ(outLen, sizeof out);
    Bytes z(zemSet);
    EXPECT_EQ(ta::getZEMCert(CERT_SD, out, &outLen, z.data(), static_cast<uint32_t>(z.size())), -3);
    EXPECT_TRUE(log.contains("[E]VEXIR Unknown cert type 164\n"));
    // A bad blob is reported before a bad type.
    Bytes junk(50, 7);
    EXPECT_EQ(ta::getZEMCert(CERT_SD, out, &outLen, junk.data(), 50), -3);
    EXPECT_TRUE(log.contains("[E]VEXIR Failed to load key blob, res = -3\n"));

    // Dropping the earlier lines allows an exact comparison: three calls, each with one null
    // argument, give one line each and return before the blob is looked at.
    log.clear();
    EXPECT_EQ(ta::getVEXIRCert(CERT_SD, nullptr, &outLen, w.data(), 10), -2);
    EXPECT_EQ(ta::getZEMCert(CERT_VX, out, nullptr, z.data(), 10), -2);
    EXPECT_EQ(ta::getZEMCert(CERT_VX, out, &outLen, nullptr, 10), -2);
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "[E]VEXIR Bad input data!\n"));
}

TEST_F(CertGetterTest, AnswerNeverExceedsTheGivenCapacity) {
    Bytes w = provisioned(ta_tid());
    uint8_t out[1024];
    std::memset(out, 0xEE, sizeof out);
    // The length goes in as capacity and comes out as size. With 599 for a 600-byte certificate
    // the call must fail without touching the first octet.
    uint32_t outLen = static_cast<uint32_t>(kSD.size()) - 1;
    EXPECT_NE(ta::getVEXIRCert(CERT_SD, out, &outLen, w.data(), static_cast<uint32_t>(w.size())),
              0);
    EXPECT_EQ(out[0], 0xEE);
    // Set again because the call uses the variable in both directions; a capacity equal to the
    // certificate size is enough.
    outLen = static_cast<uint32_t>(kSD.size());
    ASSERT_EQ(ta::getVEXIRCert(CERT_SD, out, &outLen, w.data(), static_cast<uint32_t>(w.size())),
              0);
    EXPECT_EQ(Bytes(out, out + outLen), kSD);
}
