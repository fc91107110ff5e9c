// CMD_VERIFY_VX_CERT (VEXIR key set) and CMD_VERIFY_SERVICE_KEY (ZEM key
// set): expiry at the caller's time, the service certificate's issuer
// signature, and the private key against the service certificate.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki_test_fixture.h"
#include "x509/x509v3.h"

using namespace pki_test;
using vexir_test::ConsoleCapture;
using vexir_test::Reply;
using vexir_test::ta_tid;

namespace {

// Valid service certificates end at 2030-06-15 12:00:00, issuers later.
const char kLeafNotAfter[] = "20300615120000Z";

// prepare() builds one good chain and one good ZEM set, and the failure tests spoil a copy of one
// of them, so a status can be put down to the item that was changed. Both sets take their service
// certificate options from leaf_, so a given time means the same to both commands.
class VerifyKeysTest : public KeySetTest {
protected:
    void prepare() override {
        // The end date must be in leaf_ before either builder runs, since both take it from there.
        // The empty options next to leaf_ are the issuers', which keep their default end date.
        leaf_.notAfter = kLeafNotAfter;
        chain_ = make_chain(sdKey_.get(), ChainFault::None, {}, leaf_);
        zem_ = make_zem({}, leaf_);
    }
    Bytes vexirSet(const Chain &c, const Bytes &priv) { return wrap(vexir_blob(c, priv), ta_tid()); }
    Bytes zemSet(const Zem &z) { return wrap(zem_blob(z), ta_tid()); }

    // The time goes in as raw bytes rather than as fields, so that a test can also send a record
    // that has been cut short.
    Reply verify(uint32_t cmd, const Bytes &wrapped, const Bytes &time) {
        return call(cmd, tlv({{TLV_WRAPPED_KEY, wrapped}, {TLV_TIMESTAMP, time}}));
    }

    // One second short of kLeafNotAfter (11:59:59 against 12:00:00), the last moment at which a
    // good set passes. A test that uses it and still gets a failure knows that the service
    // certificate's expiry is not the reason.
    static Bytes before() { return timestamp(2030, 6, 15, 11, 59, 59); }

    CertOptions leaf_;
    Chain chain_;
    Zem zem_;
};

TEST_F(VerifyKeysTest, GoodSetsVerify) {
    {
        ConsoleCapture log;
        EXPECT_EQ(verify(CMD_VERIFY_VX_CERT, vexirSet(chain_, priv_), before()).status, 0);
        EXPECT_TRUE(log.contains("[D]VEXIR SD key is correct!\n")) << log.joined();
    }
    {
        ConsoleCapture log;
        EXPECT_EQ(verify(CMD_VERIFY_SERVICE_KEY, zemSet(zem_), before()).status, 0);
        EXPECT_TRUE(log.contains("[D]VEXIR ServiceKey is correct!\n")) << log.joined();
    }
}

TEST_F(VerifyKeysTest, ExpiryIsStrictAndFieldByField) {
    struct Case {
        const char *name;
        Bytes time;
        int32_t status;
    };
    // The year decides before the month and the month before the day. 2029-12-31 passes although
    // month 12 is above 6, and 2031-01-01 fails although month 1 is below 6, so comparing fields
    // without that order would get both wrong. Equality counts as expired: notAfter itself is
    // already too late.
    const Case cases[] = {
        {"one second before", before(), 0},
        {"equal to notAfter", timestamp(2030, 6, 15, 12, 0, 0), -3},
        {"one day after", timestamp(2030, 6, 16, 12, 0, 0), -3},
        {"earlier year, later month", timestamp(2029, 12, 31, 23, 59, 59), 0},
        {"later year, earlier month", timestamp(2031, 1, 1, 0, 0, 0), -3},
    };
    const Bytes vexir = vexirSet(chain_, priv_), zem = zemSet(zem_);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(verify(CMD_VERIFY_VX_CERT, vexir, k.time).status, k.status);
        EXPECT_EQ(verify(CMD_VERIFY_SERVICE_KEY, zem, k.time).status, k.status);
    }
}

TEST_F(VerifyKeysTest, ExpiredServiceCertificateFailsAfterIssuerChecks) {
    ConsoleCapture log;
    EXPECT_EQ(verify(CMD_VERIFY_VX_CERT, vexirSet(chain_, priv_), timestamp(2030, 6, 16, 12, 0, 0))
                  .status,
              -3);
    // find_prefix gives the index of the line, or -1 if there is none. Once sm is known to be at
    // least 0, the two EXPECT_LT checks prove the order and also that the other two lines were
    // logged, since -1 could not be greater than sm.
    const int sm = log.find_prefix("[E]VEXIR SM certificate validation...\n");
    const int sd = log.find_prefix("[E]VEXIR SD certificate validation...\n");
    const int failed = log.find_prefix("[E]VEXIR check_cert_expiration_time() failed\n");
    ASSERT_GE(sm, 0) << log.joined();
    EXPECT_LT(sm, sd);
    EXPECT_LT(sd, failed);
    EXPECT_EQ(log.find_prefix("[E]VEXIR Service private key blob is wrong!\n"), -1);
}

TEST_F(VerifyKeysTest, ExpiredIssuerFailsFirst) {
    // The issuers end at 2025-01-01 and the check runs at 2026-01-01, while the service
    // certificates last until 2030. Only the issuer can be out of date here, so -3 has a single
    // possible cause.
    CertOptions old;
    old.notAfter = "20250101000000Z";
    const Chain c = make_chain(sdKey_.get(), ChainFault::None, old, leaf_);
    // Only the DRK certificate is replaced. It is self-signed again with the fixture's "drk" key,
    // so the VX certificate and private key copied from zem_ stay as they were.
    Zem z = zem_;
    Pkey drk = fixture_key("drk");
    z.drk = issue_cert("VEXIR Test DRK", drk.get(), {}, drk.get(), true, old);
    const Bytes t = timestamp(2026, 1, 1, 0, 0, 0);
    {
        ConsoleCapture log;
        EXPECT_EQ(verify(CMD_VERIFY_VX_CERT, vexirSet(c, priv_), t).status, -3);
        // The line that opens the SD check must be missing: an expired issuer ends the command
        // before the service certificate is looked at. The ZEM half below checks the same for its
        // own service certificate line.
        EXPECT_EQ(log.find_prefix("[E]VEXIR SD certificate validation...\n"), -1) << log.joined();
    }
    {
        ConsoleCapture log;
        EXPECT_EQ(verify(CMD_VERIFY_SERVICE_KEY, zemSet(z), t).status, -3);
        EXPECT_TRUE(log.contains("[E]VEXIR check_cert_expiration_time() failed\n"));
        EXPECT_EQ(log.find_prefix("[D]VEXIR ServiceKey certificate validation...\n"), -1);
    }
}

TEST_F(VerifyKeysTest, TimeStampsShorterThanSixFieldsAreRefused) {
    const Bytes vexir = vexirSet(chain_, priv_), zem = zemSet(zem_);
    const Bytes full = before();
    // Six fields of 4 bytes make 24, so 23 is the longest record that is still too short; 0 and 1
    // cover the empty record and one without even a whole field. The contents are a valid time,
    // which leaves the length as the only reason to refuse.
    for (size_t len : {size_t(0), size_t(1), size_t(23)}) {
        SCOPED_TRACE(len);
        const Bytes t(full.begin(), full.begin() + static_cast<long>(len));
        ConsoleCapture log;
        EXPECT_EQ(verify(CMD_VERIFY_VX_CERT, vexir, t).status, -3);
        EXPECT_TRUE(log.contains("[E]VEXIR check_cert_expiration_time() failed\n"));
        EXPECT_LT(verify(CMD_VERIFY_SERVICE_KEY, zem, t).status, 0);
    }
    // 24 bytes are enough: the last three fields are never read.
    const Bytes t24(full.begin(), full.begin() + 24);
    EXPECT_EQ(verify(CMD_VERIFY_VX_CERT, vexir, t24).status, 0);
    EXPECT_EQ(verify(CMD_VERIFY_SERVICE_KEY, zem, t24).status, 0);
}

TEST_F(VerifyKeysTest, VexirSetFailures) {
    // Only the first byte changes. A DER private key opens with a SEQUENCE, tag 0x30, and 0x04 is
    // the tag of an OCTET STRING, so the key fails to parse while its length stays the same.
    Bytes garbageKey = priv_;
    garbageKey[0] = 0x04;
    const Chain wrongSigner = make_chain(sdKey_.get(), ChainFault::SdWrongSigner, {}, leaf_);
    // This chain is sound in itself, but its SD certificate belongs to a different key from priv_.
    // The certificate checks pass and the failure comes only when the key pair is compared.
    const Chain otherKey = make_chain(sdKey_.get(), ChainFault::SdOtherKey, {}, leaf_);
    struct Case {
        const char *name;
        Bytes wrapped;
        int32_t status;
        const char *line;
    };
    // Several causes share a status: -3 covers a bad SD, a bad SM1 and a failed unwrap, and -8
    // covers both a foreign key and an unreadable one. The expected log line tells them apart;
    // where it is null, only the status is checked.
    const Case cases[] = {
        {"fresh from CMD_GEN_SD_KEY", wrap(tlv({{TLV_PRIV_SD, priv_}}), ta_tid()), -15, nullptr},
        {"SD signed by SM0", vexirSet(wrongSigner, priv_), -7,
         "[E]VEXIR Verification of Auth RSA certificate failed! Error code: -7\n"},
        {"SD not a certificate", vexirSet({chain_.sm0, chain_.sm1, priv_}, priv_), -3,
         "[E]VEXIR Verification of Auth RSA certificate failed! Error code: -3\n"},
        {"SM1 not a certificate", vexirSet({chain_.sm0, priv_, chain_.sd}, priv_), -3,
         "[E]VEXIR Device root certificate is invalid\n"},
        {"SM0 of length 0 is present enough", vexirSet({Bytes{}, chain_.sm1, chain_.sd}, priv_), 0,
         nullptr},
        {"key of another certificate", vexirSet(otherKey, priv_), -8,
         "[E]VEXIR Service keypair is wrong!\n"},
        {"key unreadable", vexirSet(chain_, garbageKey), -8,
         "[E]VEXIR Service private key blob is wrong!\n"},
        {"not wrapped for this TA", Bytes(400, 0x11), -3, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ConsoleCapture log;
        EXPECT_EQ(verify(CMD_VERIFY_VX_CERT, k.wrapped, before()).status, k.status) << log.joined();
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << log.joined();
        }
    }
}

TEST_F(VerifyKeysTest, ZemSetFailures) {
    Pkey other = fixture_key("other");
    Zem wrongSigner = zem_;
    // The certificate names the DRK as its issuer but is signed with the "other" key. Nothing
    // except the signature check can notice that, hence -7.
    wrongSigner.vx = issue_cert("VEXIR Test VX", fixture_key("vx").get(), zem_.drk, other.get(),
                                false, leaf_);
    Zem otherKey = zem_;
    otherKey.key = pkcs1_private(other.get());
    // A SEQUENCE in a SEQUENCE with version 5: the parser's own code, not -3.
    const Bytes notCert = vexir_test::from_hex("300a3008a003020105020101");
    ta::x509_certificate scratch = {};
    // The parser's code is taken from a direct call instead of being written down. It must be
    // negative and differ from -3, or the DRK case below could not show that the command hands the
    // parser's code on unchanged.
    const int parserCode = ta::x509_certificate_parse(notCert.data(), notCert.size(), &scratch);
    ASSERT_LT(parserCode, 0);
    ASSERT_NE(parserCode, -3);
    Zem badDrk = zem_;
    badDrk.drk = notCert;
    Bytes badTag = zem_blob(zem_);
    // Each item is a 3-byte header followed by its value, so the third header starts after two
    // headers and two values. With certificates of 800 and 700 bytes that would be 3 + 800 + 3 +
    // 700 = 1506. The "only two items" case cuts the blob at this same offset, so it does not
    // contain the altered tag.
    badTag[3 + zem_.drk.size() + 3 + zem_.vx.size()] = 1;  // third item tagged 1

    struct Case {
        const char *name;
        Bytes wrapped;
        int32_t status;
        const char *line;
    };
    const Case cases[] = {
        {"VX not signed by DRK", zemSet(wrongSigner), -7,
         "[E]VEXIR Verification of Auth RSA certificate failed! Error code: -7\n"},
        {"key of another pair", zemSet(otherKey), -8, "[E]VEXIR Service keypair is wrong!\n"},
        {"DRK item not a certificate", zemSet(badDrk), parserCode,
         "[E]VEXIR DRK certificate is invalid\n"},
        {"third item with tag 1", wrap(badTag, ta_tid()), -2, nullptr},
        {"only two items", wrap(Bytes(badTag.begin(), badTag.begin() + 6 + zem_.drk.size() +
                                                           zem_.vx.size()),
                                ta_tid()),
         -2, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ConsoleCapture log;
        EXPECT_EQ(verify(CMD_VERIFY_SERVICE_KEY, k.wrapped, before()).status, k.status)
            << log.joined();
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << log.joined();
        }
    }
}

TEST_F(VerifyKeysTest, AllocationFailuresLeakNothing) {
    const Bytes vexir = vexirSet(chain_, priv_), zem = zemSet(zem_);
    for (uint32_t cmd : {uint32_t(CMD_VERIFY_VX_CERT), uint32_t(CMD_VERIFY_SERVICE_KEY)}) {
        SCOPED_TRACE(cmd);
        const Bytes &set = cmd == CMD_VERIFY_VX_CERT ? vexir : zem;
        // Each round makes the n-th heap allocation fail, so the failure point moves through the
        // command one allocation at a time. When n exceeds the number of allocations made, the
        // fault does not fire, the command must succeed and the loop ends.
        for (unsigned n = 1; n < 100000; ++n) {
            tee::faults::arm(tee::faults::Kind::HeapAlloc, n);
            Reply r = verify(cmd, set, before());
            // This has to be asked after the command and before the next arm(), while the answer
            // still belongs to this round.
            if (!tee::faults::fired()) {
                EXPECT_EQ(r.status, 0);
                break;
            }
            EXPECT_NE(r.status, 0) << "allocation " << n;
        }
    }
}

}  // namespace
