// Certificate checks: signature verification through the RSA engine and the
// platform digests (OpenSSL-signed certificates as the oracle), expiry
// against the caller's broken-down time, UID extraction and the CA key.
// RSA records live on the secure heap: every check must leave it as found.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crypto/rsa/rsa_wrapper.h"
#include "crypto/sec_alloc.h"
#include "tee/testing.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"
#include "x509_test_util.h"

using namespace x509t;
using vexir_test::ConsoleCapture;
using vexir_test::heap_in_use;

namespace {

// The public key of a parsed certificate as a TA record (caller frees).
ta::RSA *public_key_of(const ta::x509_certificate &c) {
    // Null stands for both a failed allocation and a key that does not parse. In the second case
    // the half-filled record is freed here, so callers that compare heap use see no leftover.
    ta::RSA *r = ta::vexir_RSA_new();
    if (r && ta::rsa_public_key_parse(c.public_key, c.public_key_len, r) != ta::RSA_PARSE_OK) {
        ta::vexir_RSA_free(r);
        r = nullptr;
    }
    return r;
}

// A certificate rebuilt from another one's TBSCertificate and algorithm
// with `sig` as the signature value.
Bytes with_signature(const ta::x509_certificate &c, const Bytes &sig) {
    const Bytes tbs(c.tbs_cert_start, c.tbs_cert_start + c.tbs_cert_len);
    // The outer algorithm starts right where the TBSCertificate ends. This works because the
    // parsed certificate holds pointers into the original DER, which must therefore still be
    // alive.
    const uint8_t *alg_start = c.tbs_cert_start + c.tbs_cert_len;
    // The BIT STRING: identifier, length octets, unused-bits octet, value.
    const size_t bits_header = 1 + der_len(c.sign_value_len + 1).size() + 1;
    // Stepping back from the signature value over the BIT STRING header finds the end of the
    // algorithm. For 256 signature octets the content is 257 long, its length takes 3 octets (82
    // 01 01), and the header is 1 + 3 + 1 = 5.
    const Bytes alg_der(alg_start, c.sign_value - bits_header);
    // The lengths are computed afresh, so a signature of another size, even an empty one, still
    // gives well-formed DER.
    return tlv(0x30, cat({tbs, alg_der, tlv(0x03, cat({Bytes{0x00}, sig}))}));
}

// TA functions run in the TA's context (libcrypto on the secure heap);
// OpenSSL's own work for the oracle stays outside it.
class X509Checks : public vexir_test::TeeTest {};
using InTa = tee::testing::TaContext;

}  // namespace

TEST_F(X509Checks, SignHashFromTheTbsAlgorithm) {
    // The last two entries probe how the OID is compared. 90 80 80 80 0b decodes to 16 * 128^4 +
    // 11, which is 2^32 + 11, and a 32-bit counter would keep just the 11 of SHA-256. The other
    // has the right OID as a prefix, so the lengths must match too.
    struct {
        const char *oid;
        int expected;
    } cases[] = {
        {kOidSha256Rsa, 6},
        {kOidSha512Rsa, 7},
        {kOidSha1Rsa, 5},
        {kOidSha384Rsa, -1},
        {kOidEcdsaSha256, -1},
        {"2a864886f70d010104", -1},  // md5WithRSAEncryption
        {kOidRsa, -1},
        {"2a864886f70d0101908080800b", -1},  // sha256WithRSAEncryption's last arc + 2^32
        {"2a864886f70d01010b01", -1},        // sha256WithRSAEncryption with an arc after it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.oid);
        CertParts p;
        p.sig_alg = alg(c.oid);
        p.outer_alg = alg(kOidSha256Rsa);  // never consulted
        const Bytes der = p.der();
        ta::x509_certificate cert;
        ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &cert), 0);
        EXPECT_EQ(ta::getCertSignHash(&cert), c.expected);
        // An algorithm that maps to no hash stops verification with -2. The CA key only fills the
        // parameter; it did not sign this certificate.
        if (c.expected < 0) {
            InTa in_ta;
            ConsoleCapture console;
            EXPECT_EQ(ta::verify_cert_signature_rsa(&cert, ta::getCAPublicKey()), -2);
            EXPECT_TRUE(console.contains(
                "[E]VEXIR verify_cert_signature_rsa: incorrect signature algorithm\n"));
        }
    }
    EXPECT_EQ(ta::getCertSignHash(nullptr), -1);
}

TEST_F(X509Checks, RootVerifiesUnderItsOwnKeyOnly) {
    const Bytes der = root_der();
    InTa in_ta;
    // Taken before the key record is made and compared after it is freed, so a record or number
    // left behind by any check in between shows up as a difference.
    const size_t heap_before = heap_in_use();
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);
    EXPECT_EQ(ta::getCertSignHash(&c), 7);
    ta::RSA *key = public_key_of(c);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(ta::verify_cert_signature_rsa(&c, key), 0);
    EXPECT_EQ(ta::checkRSACertificate(der.data(), static_cast<uint32_t>(der.size()), key), 0);

    // Another modulus of the same length.
    ASSERT_EQ(BN_add_word(key->n, 2), 1);
    {
        ConsoleCapture console;
        const int ret = ta::verify_cert_signature_rsa(&c, key);
        EXPECT_NE(ret, 0);
        EXPECT_TRUE(console.contains("[E]VEXIR Error vexir_rsa_pkcs1_verify : " +
                                     std::to_string(ret) + "\n"))
            << console.joined();
    }
    ASSERT_EQ(BN_sub_word(key->n, 2), 1);

    // One octet changed anywhere in the signed part breaks the signature.
    for (size_t offset : {size_t{4}, size_t{20}, size_t{200}, size_t{500}, size_t{918}}) {
        // The outer header takes 4 octets, so offset 4 is the TBSCertificate's own tag, changed
        // from 0x30 to 0x31. A change like that can stop the parser, which leaves no signature to
        // check, and such offsets are passed over.
        SCOPED_TRACE(offset);
        Bytes bad = der;
        bad[offset] ^= 0x01;
        ta::x509_certificate m;
        if (ta::x509_certificate_parse(bad.data(), bad.size(), &m) != 0) continue;
        EXPECT_NE(ta::verify_cert_signature_rsa(&m, key), 0);
    }
    ta::vexir_RSA_free(key);
    EXPECT_EQ(heap_in_use(), heap_before);
}

TEST_F(X509Checks, OpenSslSignedCertificatesAgree) {
    Pkey issuer = rsa_key(2048);
    Pkey subject = rsa_key(1024);
    ASSERT_TRUE(issuer && subject);
    X509Ptr ca = make_cert(issuer.get(), issuer.get(), EVP_sha256(), "ca", "ca");
    ASSERT_TRUE(ca);
    const Bytes ca_der = to_der(ca.get());
    ta::x509_certificate ca_cert;
    ASSERT_EQ(ta::x509_certificate_parse(ca_der.data(), ca_der.size(), &ca_cert), 0);

    // OpenSSL accepts all five certificates, so the -2 for SHA-384 and SHA-224 is about the
    // unsupported algorithm and not about a bad signature.
    struct {
        const EVP_MD *md;
        int hash;
        int expected;
    } cases[] = {
        {EVP_sha1(), 5, 0},
        {EVP_sha256(), 6, 0},
        {EVP_sha512(), 7, 0},
        {EVP_sha384(), -1, -2},
        {EVP_sha224(), -1, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(EVP_MD_get0_name(c.md));
        X509Ptr leaf = make_cert(subject.get(), issuer.get(), c.md, "leaf", "ca");
        ASSERT_TRUE(leaf);
        EXPECT_EQ(X509_verify(leaf.get(), issuer.get()), 1);
        const Bytes der = to_der(leaf.get());
        GuardedBuffer buf(der);
        // Entered only after OpenSSL has built and checked the certificate. From here libcrypto
        // allocates on the secure heap, and the oracle's own objects would disturb the count taken
        // next.
        InTa in_ta;
        const size_t heap_before = heap_in_use();
        ta::RSA *ca_key = public_key_of(ca_cert);
        ASSERT_NE(ca_key, nullptr);
        ta::x509_certificate cert;
        ASSERT_EQ(ta::x509_certificate_parse(buf.data(), buf.size(), &cert), 0);
        EXPECT_EQ(ta::getCertSignHash(&cert), c.hash);
        EXPECT_EQ(ta::verify_cert_signature_rsa(&cert, ca_key), c.expected);
        // Not signed by its own key.
        ta::RSA *own = public_key_of(cert);
        ASSERT_NE(own, nullptr);
        // The subject's key has 1024 bits, so its modulus is 128 octets long while the issuer's
        // signature has 256. The two cannot match whatever the hash.
        EXPECT_NE(ta::verify_cert_signature_rsa(&cert, own), 0);
        ta::vexir_RSA_free(own);
        ta::vexir_RSA_free(ca_key);
        EXPECT_EQ(heap_in_use(), heap_before);
    }
}

// The engine reads as many signature octets as the modulus is long: a
// shorter value is refused before the engine runs (the guard page right
// after the certificate would catch the read), and so is a longer one.
TEST_F(X509Checks, SignatureLengthMustMatchTheModulus) {
    Pkey key = rsa_key(2048);
    X509Ptr x = make_cert(key.get(), key.get(), EVP_sha256(), "self", "self");
    ASSERT_TRUE(x);
    const Bytes der = to_der(x.get());
    ta::x509_certificate good;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &good), 0);
    // 2048 bits are 256 octets. The variants below are measured against this length, so it is
    // settled first.
    ASSERT_EQ(good.sign_value_len, 256u);
    const Bytes sig(good.sign_value, good.sign_value + good.sign_value_len);
    InTa in_ta;
    const size_t heap_before = heap_in_use();
    ta::RSA *rsa = public_key_of(good);
    ASSERT_NE(rsa, nullptr);
    ASSERT_EQ(ta::verify_cert_signature_rsa(&good, rsa), 0);

    // These have 255, 255, 0, 257 and 257 octets. The last one is the same number as the real
    // signature with a zero in front, and it is refused as well: the length has to match, not just
    // the value.
    const Bytes variants[] = {
        Bytes(sig.begin(), sig.end() - 1),
        Bytes(sig.begin() + 1, sig.end()),
        {},
        cat({sig, Bytes{0x00}}),
        cat({Bytes{0x00}, sig}),
    };
    for (const Bytes &v : variants) {
        SCOPED_TRACE(v.size());
        GuardedBuffer buf(with_signature(good, v));
        ta::x509_certificate c;
        // Parsing must succeed, which shows that the refusal comes from the length check and not
        // from damaged DER.
        ASSERT_EQ(ta::x509_certificate_parse(buf.data(), buf.size(), &c), 0);
        ASSERT_EQ(c.sign_value_len, v.size());
        ConsoleCapture console;
        EXPECT_EQ(ta::verify_cert_signature_rsa(&c, rsa), -2);
        // A failure inside the engine is logged under this name, so its absence shows that the
        // engine was not reached.
        EXPECT_EQ(console.joined().find("vexir_rsa_pkcs1_verify"), std::string::npos);
        EXPECT_EQ(ta::checkRSACertificate(buf.data(), static_cast<uint32_t>(buf.size()), rsa), -7);
    }
    // The control: the same rebuilding with the untouched signature verifies, so with_signature
    // itself is not what made the variants fail.
    GuardedBuffer same(with_signature(good, sig));
    EXPECT_EQ(ta::checkRSACertificate(same.data(), static_cast<uint32_t>(same.size()), rsa), 0);
    ta::vexir_RSA_free(rsa);
    EXPECT_EQ(heap_in_use(), heap_before);
}

TEST_F(X509Checks, CheckRsaCertificateStatusesAndLogs) {
    const Bytes der = root_der();
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);
    InTa in_ta;
    // Fetched before the heap is measured, because the first call may build the key and keep it,
    // which would look like a leak at the end.
    ta::RSA *other = ta::getCAPublicKey();  // kept for the TA's lifetime
    ASSERT_NE(other, nullptr);
    const size_t heap_before = heap_in_use();
    ta::RSA *key = public_key_of(c);
    ASSERT_NE(key, nullptr);
    const uint32_t len = static_cast<uint32_t>(der.size());
    {
        ConsoleCapture console;
        Bytes not_a_cert = der;
        // 0x31 is the tag of a SET where a certificate needs a SEQUENCE. The caller gets -3 both
        // for this and for the null input below; the parser's own code, -3 or -2, appears only in
        // the log.
        not_a_cert[0] = 0x31;
        EXPECT_EQ(ta::checkRSACertificate(not_a_cert.data(), len, key), -3);
        EXPECT_TRUE(console.contains("[E]VEXIR Cannot parse certificate. Error code: -3\n"));
        EXPECT_EQ(ta::checkRSACertificate(nullptr, 0, key), -3);
        EXPECT_TRUE(console.contains("[E]VEXIR Cannot parse certificate. Error code: -2\n"));
    }
    {
        ConsoleCapture console;
        Bytes bad = der;
        // The altered octet has to leave the DER readable: -7 is reached only after a successful
        // parse, and a broken structure would give -3 instead.
        bad[100] ^= 0x20;
        EXPECT_EQ(ta::checkRSACertificate(bad.data(), len, key), -7);
        EXPECT_TRUE(console.contains("[E]VEXIR Certificate signature verification error\n"));
        // Without this the line from the altered certificate would satisfy the next check too.
        console.clear();
        EXPECT_EQ(ta::checkRSACertificate(der.data(), len, other), -7);
        EXPECT_TRUE(console.contains("[E]VEXIR Certificate signature verification error\n"));
    }
    ta::vexir_RSA_free(key);
    EXPECT_EQ(heap_in_use(), heap_before);
}

TEST_F(X509Checks, ExpiryAgainstLocalTime) {
    const Bytes der = root_der();  // notAfter 2032-10-23 10:26:44
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);
    // Each field counts only when the ones above it are equal. 09-30 passes although day 30 is
    // above 23, 9:59:59 passes although minute 59 is above 26, and 10:27:00 fails although second
    // 0 is below 44.
    struct {
        int year, mon, mday, hour, min, sec;
        int expected;
    } cases[] = {
        {2032, 10, 23, 10, 26, 43, 0},
        {2032, 10, 23, 10, 26, 44, -3},  // equal to the second: expired
        {2032, 10, 23, 10, 26, 45, -3},
        {2031, 12, 31, 23, 59, 59, 0},
        {2033, 1, 1, 0, 0, 0, -3},
        {2032, 9, 30, 23, 59, 59, 0},
        {2032, 11, 1, 0, 0, 0, -3},
        {2032, 10, 22, 23, 59, 59, 0},
        {2032, 10, 23, 9, 59, 59, 0},
        {2032, 10, 23, 10, 27, 0, -3},
        {2000, 1, 1, 0, 0, 0, 0},  // before notBefore: still not expired
        // tm_mon is compared as it stands: a 0-based October is September.
        {2032, 9, 23, 10, 26, 44, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(testing::Message() << t.year << "-" << t.mon << "-" << t.mday << " "
                                        << t.hour << ":" << t.min << ":" << t.sec);
        const Bytes tm = timestamp(t.year, t.mon, t.mday, t.hour, t.min, t.sec);
        // The record is nine 32-bit fields, 36 bytes in all.
        EXPECT_EQ(ta::asn1_check_cert_expiration_time(&c, tm.data(), 36), t.expected);
    }

    // Created after the loop so that it holds the lines of a single call. Both times are logged
    // even when the certificate has not expired, and the whole list is compared, so an additional
    // line would fail the test.
    ConsoleCapture console;
    const Bytes tm = timestamp(2032, 10, 23, 10, 26, 43);
    EXPECT_EQ(ta::asn1_check_cert_expiration_time(&c, tm.data(), 36), 0);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"[E]VEXIR Local time = 10:26:43  23:10:2032\n\n",
                                        "[E]VEXIR Certificate expiration time = 10:26:44  23:10:2032\n\n"}));
}

TEST_F(X509Checks, ExpiryTimeRecordBounds) {
    const Bytes der = root_der();
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);
    const Bytes tm = timestamp(2020, 1, 1, 0, 0, 0);

    // Only the first 24 bytes are read; fewer are refused unread.
    GuardedBuffer exact(Bytes(tm.begin(), tm.begin() + 24));
    // The guard page follows byte 24 directly, so reading a seventh field would fault instead of
    // going unnoticed.
    EXPECT_EQ(ta::asn1_check_cert_expiration_time(&c, exact.data(), 24), 0);
    for (size_t n : {0, 1, 20, 23}) {
        SCOPED_TRACE(n);
        GuardedBuffer shorter(Bytes(tm.begin(), tm.begin() + n));
        EXPECT_NE(ta::asn1_check_cert_expiration_time(&c, shorter.data(), static_cast<uint32_t>(n)), 0);
    }
    EXPECT_NE(ta::asn1_check_cert_expiration_time(&c, nullptr, 36), 0);
    {
        ConsoleCapture console;
        // A null certificate is refused before either time is logged.
        EXPECT_EQ(ta::asn1_check_cert_expiration_time(nullptr, tm.data(), 36), -3);
        EXPECT_TRUE(console.lines().empty());
    }

    // Extreme years are compared, not overflowed.
    Bytes far = tm;
    const int32_t max_year = INT32_MAX, min_year = INT32_MIN;
    // The year is the sixth 32-bit field, at byte 5 * 4 = 20. Subtracting the years to compare
    // them would overflow for INT32_MIN and could turn a very early year into a late one.
    vexir_test::put_le32(far.data() + 20, static_cast<uint32_t>(max_year));
    EXPECT_EQ(ta::asn1_check_cert_expiration_time(&c, far.data(), 36), -3);
    vexir_test::put_le32(far.data() + 20, static_cast<uint32_t>(min_year));
    EXPECT_EQ(ta::asn1_check_cert_expiration_time(&c, far.data(), 36), 0);
}

TEST_F(X509Checks, CertUid) {
    CertParts p;
    // The subject carries two UIDs, and the first is the one returned.
    p.subject = name({attr(kOidCN, utf8("x")), attr(kOidUID, utf8("0123456789")),
                      attr(kOidUID, utf8("second"))});
    const Bytes der = p.der();
    ta::x509_certificate c;
    ASSERT_EQ(ta::x509_certificate_parse(der.data(), der.size(), &c), 0);

    uint8_t uid[16];
    std::memset(uid, 0xAA, sizeof(uid));
    // Ten characters and the terminating zero need exactly 11 bytes. The 0xAA in uid[11] must
    // survive, which shows that nothing is written past the size given, and the call with 10 below
    // is one byte short.
    EXPECT_EQ(ta::getCertUid(&c, uid, 11), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(uid), "0123456789");
    EXPECT_EQ(uid[11], 0xAA);
    {
        ConsoleCapture console;
        EXPECT_EQ(ta::getCertUid(&c, uid, 10), -2);
        EXPECT_TRUE(console.contains("[E]VEXIR Not enough space in uid buffer\n"));
    }
    CertParts none;
    const Bytes der2 = none.der();
    ASSERT_EQ(ta::x509_certificate_parse(der2.data(), der2.size(), &c), 0);
    ConsoleCapture console;
    // A missing UID gives the same -2 as a buffer that is too small, so only the log line
    // separates the two.
    EXPECT_EQ(ta::getCertUid(&c, uid, sizeof(uid)), -2);
    EXPECT_TRUE(console.contains("[E]VEXIR There is not UID field within certificate\n"));
}

TEST_F(X509Checks, CaPublicKeyIsBuiltOnce) {
    InTa in_ta;
    ta::RSA *first = ta::getCAPublicKey();
    ASSERT_NE(first, nullptr);
    // Measured after the first call, since the key may or may not have existed before it. The
    // second call must return the same record and allocate nothing, and since the record is
    // shared, it is not freed here.
    const size_t heap_after_first = heap_in_use();
    EXPECT_TRUE(ta::sec_owns(first));  // record and numbers on the secure heap
    EXPECT_TRUE(ta::sec_owns(first->n));
    EXPECT_EQ(ta::getCAPublicKey(), first);
    EXPECT_EQ(heap_in_use(), heap_after_first);
    EXPECT_EQ(BN_num_bits(first->n), 2048);
    EXPECT_TRUE(BN_is_word(first->e, 65537));
    // The record holds only the public half.
    EXPECT_EQ(first->d, nullptr);
}
