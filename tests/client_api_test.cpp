// The typed client against the emulated OS and TA, checked with OpenSSL
// and certificates from the test PKI (vexir-testca).
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vexir/client.h>

#include "child_process.h"
#include "openssl_util.h"
#include "test_support.h"

namespace {

using vexir::Bytes;
using vexir_test::cat;
using vexir_test::cert_signature_verifies;
using vexir_test::read_file;
using vexir_test::sha1;
using vexir_test::to_hex;

class ClientApi : public vexir_test::TeeTest {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        client_ = std::make_unique<vexir::Client>(state_.path());
    }
    void TearDown() override {
        client_.reset();
        TeeTest::TearDown();
    }
    // Runs vexir-testca; false without it (the test is then skipped) and
    // when it fails.
    bool testca(const std::string &args) {
        const std::string bin = std::string(VEXIR_BIN_DIR) + "/vexir-testca";
        struct stat st {};
        if (::stat(bin.c_str(), &st) != 0) return false;
        const int rc = std::system(vexir_test::bounded_shell(bin + " " + args + " >/dev/null 2>&1").c_str());
        if (rc == 0) return true;
        // A tool that fails or hangs is a failure of the test, not a skip.
        ADD_FAILURE() << "vexir-testca " << args << ": wait status " << rc;
        return false;
    }
    std::string mkdir(const std::string &name) {
        const std::string d = state_.file(name);
        ::mkdir(d.c_str(), 0700);
        return d;
    }

    std::unique_ptr<vexir::Client> client_;
};

TEST_F(ClientApi, PcrChainMatchesSha1Oracle) {
    // Reading without a wrapped value yields 20 zero bytes, the start of every chain below.
    EXPECT_EQ(to_hex(client_->read_pcr()), std::string(40, '0'));
    const Bytes d1 = {'a', 'b', 'c'}, d2(1000, 0x5A);
    const Bytes w1 = client_->extend_pcr({}, d1);
    EXPECT_EQ(to_hex(client_->read_pcr(w1)), "ccd5bd41458de644ac34a2478b58ff819bef5acf");
    const Bytes w2 = client_->extend_pcr(w1, d2);
    // Each extension computes SHA1(old value || SHA1(data)). The inner sha1 is the value after d1,
    // starting from 20 zero bytes, and the outer one folds in d2.
    const Bytes want = sha1(cat({sha1(cat({Bytes(20, 0), sha1(d1)})), sha1(d2)}));
    EXPECT_EQ(client_->read_pcr(w2), want);
    // Bound to another TID, the value no longer opens for this TA.
    const Bytes foreign = client_->extend_pcr(w2, d1, Bytes{1, 2, 3, 4});
    try {
        client_->read_pcr(foreign);
        ADD_FAILURE() << "a PCR bound to another TID opened";
    } catch (const vexir::Error &e) {
        EXPECT_TRUE(e.from_ta());
        EXPECT_EQ(e.status(), VEXIR_ERR_PROCESSING);
        EXPECT_EQ(e.command(), static_cast<uint32_t>(CMD_READ_PCR));
    }
}

TEST_F(ClientApi, GeneratedKeyDecodesAndHasNoCertificatesYet) {
    // Uses raw() because the undecoded answer is inspected first. A key length of 0 is sent on
    // purpose: the key must still come out with 2048 bits.
    const vexir::Reply raw = client_->raw(CMD_GEN_SD_KEY, vexir::request::gen_sd_key(vexir::KeyInfo().key_bits(0), vexir::ta_tid()));
    ASSERT_TRUE(raw.ok()) << vexir::describe_status(raw.status());
    // The answer starts with the public key's length in little-endian order: 26 01 00 00 is 0x126,
    // or 294 bytes.
    EXPECT_EQ(to_hex(Bytes(raw.answer.begin(), raw.answer.begin() + 4)), "26010000");  // 294
    const vexir::GeneratedKey g = vexir::decode_generated_key(raw.answer);
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy and not the vector's own.
    const unsigned char *p = g.public_key.data();
    EVP_PKEY *k = d2i_PUBKEY(nullptr, &p, static_cast<long>(g.public_key.size()));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(k), 2048);
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EVP_PKEY_free(k);
    try {
        client_->get_sd_cert(g.wrapped_key);
        ADD_FAILURE() << "a generated key set answered a certificate";
    } catch (const vexir::Error &err) {
        EXPECT_EQ(err.status(), VEXIR_ERR_MISSING_FIELD);
        EXPECT_EQ(err.hint(), "key set has no certificates yet: run store-certs first");
        // -15 as an unsigned 32-bit number is 0xFFFFFFF1; the message must show both forms after
        // the command name.
        EXPECT_NE(std::string(err.what()).find("CMD_GET_SD_CERT: status 0xFFFFFFF1 (-15)"), std::string::npos);
    }
}

TEST_F(ClientApi, ProvisionVerifyAndSignVexirKeySet) {
    const vexir::GeneratedKey g = client_->gen_sd_key(vexir::KeyInfo());
    const std::string dir = mkdir("certs");
    vexir_test::write_file(dir + "/sd_pub.der", g.public_key);
    if (!testca("issue --pub " + dir + "/sd_pub.der --out-dir " + dir + " --not-after 20300101000000Z"))
        GTEST_SKIP() << "vexir-testca not built";
    const Bytes sm0 = read_file(dir + "/sm0.der"), sm1 = read_file(dir + "/sm1.der"), sd = read_file(dir + "/sd.der");
    // Storing returns a new blob. The certificates are read from this one, while g.wrapped_key
    // remains the set without them.
    const Bytes stored = client_->store_ota_certs(vexir::KeyInfo(), g.wrapped_key, sm0, sm1, sd);
    EXPECT_EQ(client_->get_sm0_cert(stored), sm0);
    EXPECT_EQ(client_->get_sm1_cert(stored), sm1);
    EXPECT_EQ(client_->get_sd_cert(stored), sd);

    // The end of validity is exclusive here: the last second of 2029 passes, and notAfter itself,
    // one second later, is refused.
    client_->verify_vx_cert(stored, vexir::timestamp(*vexir::parse_time("2029-12-31T23:59:59Z")));
    try {
        client_->verify_vx_cert(stored, vexir::timestamp(*vexir::parse_time("2030-01-01T00:00:00Z")));
        ADD_FAILURE() << "verified at notAfter";
    } catch (const vexir::Error &e) {
        EXPECT_EQ(e.status(), VEXIR_ERR_PROCESSING);
    }

    const Bytes data = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
    const Bytes sig = client_->sign_data(vexir::KeyInfo().cert(CERT_SD), stored, data);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(cert_signature_verifies(sd, EVP_sha1(), data, sig));
    // The same signature must fail under SHA-256, which shows that the SD key signs with SHA-1 and
    // that the helper does reject a wrong digest.
    EXPECT_FALSE(cert_signature_verifies(sd, EVP_sha256(), data, sig));
}

TEST_F(ClientApi, ZemKeySetGettersVerifyAndSign) {
    const std::string dir = mkdir("zem");
    if (!testca("zem --out-dir " + dir)) GTEST_SKIP() << "vexir-testca not built";
    const Bytes wrapped = wrap(read_file(dir + "/zem.blob"), vexir::ta_tid());
    EXPECT_EQ(client_->get_vx_cert(wrapped), read_file(dir + "/vx.der"));
    EXPECT_EQ(client_->get_drk_cert(wrapped), read_file(dir + "/drk.der"));
    // Checked against the current clock, so the certificates from the tool must be valid at the
    // time of the run.
    client_->verify_service_key(wrapped, vexir::timestamp(std::time(nullptr)));
    const Bytes data(5000, 0x11);
    const Bytes sig = client_->sign_data(vexir::KeyInfo().cert(CERT_VX), wrapped, data);
    // Unlike the SD key above, the VX key signs with SHA-256.
    EXPECT_TRUE(cert_signature_verifies(read_file(dir + "/vx.der"), EVP_sha256(), data, sig));
    // A ZEM set is no VEXIR set.
    EXPECT_THROW(client_->get_sd_cert(wrapped), vexir::Error);
}

TEST_F(ClientApi, RefusalsAndUnencodableArguments) {
    const vexir::Reply r = client_->raw(0xC6, {});
    // 0xFFFFFFFF is -1, the unknown-command status; the origin shows that the TA itself answered.
    EXPECT_EQ(r.result, 0xFFFFFFFFu);
    EXPECT_EQ(r.origin, TEEC_ORIGIN_TRUSTED_APP);
    EXPECT_TRUE(r.answer.empty());
    // A request beyond the usual shared block still travels whole.
    const vexir::Reply big = client_->raw(CMD_READ_PCR, Bytes(9000, 0));
    EXPECT_EQ(big.origin, TEEC_ORIGIN_TRUSTED_APP);
    EXPECT_FALSE(big.ok());

    // These two are refused while the request is being built, hence standard exceptions instead of
    // vexir::Error, which reports a status.
    EXPECT_THROW(client_->sign_data(vexir::KeyInfo().cert(CERT_SD), Bytes(10, 0), Bytes(8190, 0)), std::length_error);
    EXPECT_THROW(client_->get_cert(CERT_MAX, Bytes(10, 0)), std::invalid_argument);

    EXPECT_EQ(client_->oem_flag(), 0);
    ASSERT_EQ(tee::set_integrity_flag(7).result, TEE_SUCCESS);
    EXPECT_EQ(client_->oem_flag(), 7);
    try {
        client_->read_pcr();
        ADD_FAILURE() << "command ran with the integrity flag set";
    } catch (const vexir::Error &e) {
        // The flag's own value comes back as the status, so 7 is reported as 7 and still maps to
        // the integrity name. Reading the flag keeps working while it is set.
        EXPECT_EQ(e.status(), 7);
        EXPECT_EQ(e.info().name, "INTEGRITY_FLAG_SET");
        EXPECT_NE(e.hint().find("integrity"), std::string::npos);
    }
    ASSERT_EQ(tee::set_integrity_flag(0).result, TEE_SUCCESS);
}

}  // namespace
