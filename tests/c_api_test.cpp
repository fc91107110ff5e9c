// The C face of the client library against the emulated OS and TA: every
// answer checked with OpenSSL or the C++ client it shares its code with,
// and the buffer and argument rules a C caller relies on.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vexir/client.h>
#include <vexir/vexir.h>

#include "openssl_util.h"
#include "test_support.h"

namespace {

using vexir::Bytes;
using vexir_test::cat;
using vexir_test::cert_signature_verifies;
using vexir_test::read_file;
using vexir_test::sha1;

class CApi : public vexir_test::TeeTest {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        ASSERT_EQ(vexir_open(state_.path().c_str(), &dev_), 0) << vexir_last_message();
    }
    void TearDown() override {
        vexir_close(dev_);
        TeeTest::TearDown();
    }
    // Runs vexir-testca in a fresh directory; empty (the test skips) without it.
    std::string testca(const std::string &name, const std::string &args) {
        const std::string bin = std::string(VEXIR_BIN_DIR) + "/vexir-testca";
        struct stat st {};
        if (::stat(bin.c_str(), &st) != 0) return {};
        const std::string dir = state_.file(name);
        ::mkdir(dir.c_str(), 0700);
        const std::string cmd = bin + " " + args + " --out-dir " + dir + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0 ? dir : std::string();
    }
    // A VEXIR set with certificates valid until 2030, and its SD certificate.
    bool provisioned(Bytes *keyset, Bytes *sd) {
        uint8_t pub[VEXIR_BUFFER_MAX], ks[VEXIR_BUFFER_MAX], out[VEXIR_BUFFER_MAX];
        size_t pub_len = sizeof pub, ks_len = sizeof ks, out_len = sizeof out;
        EXPECT_EQ(vexir_gen_key(dev_, nullptr, nullptr, 0, pub, &pub_len, ks, &ks_len), 0) << vexir_last_message();
        const std::string dir0 = state_.file("pub.der");
        vexir_test::write_file(dir0, Bytes(pub, pub + pub_len));
        const std::string dir = testca("certs", "issue --pub " + dir0 + " --not-after 20300101000000Z");
        if (dir.empty()) return false;
        const Bytes sm0 = read_file(dir + "/sm0.der"), sm1 = read_file(dir + "/sm1.der");
        *sd = read_file(dir + "/sd.der");
        EXPECT_EQ(vexir_store_certs(dev_, nullptr, ks, ks_len, sm0.data(), sm0.size(), sm1.data(), sm1.size(),
                                    sd->data(), sd->size(), nullptr, 0, out, &out_len),
                  0)
            << vexir_last_message();
        keyset->assign(out, out + out_len);
        return true;
    }

    vexir_device *dev_ = nullptr;
};

TEST_F(CApi, ProvisionVerifyAndSignAVexirSet) {
    Bytes ks, sd;
    if (!provisioned(&ks, &sd)) GTEST_SKIP() << "vexir-testca not built";
    uint8_t cert[VEXIR_BUFFER_MAX];
    size_t cert_len = sizeof cert;
    ASSERT_EQ(vexir_get_cert(dev_, CERT_SD, ks.data(), ks.size(), cert, &cert_len), 0);
    EXPECT_EQ(Bytes(cert, cert + cert_len), sd);
    EXPECT_STREQ(vexir_last_message(), "");

    const int64_t notAfter = 1893456000;  // 2030-01-01T00:00:00Z
    EXPECT_EQ(vexir_verify(dev_, VEXIR_FAMILY_VEXIR, ks.data(), ks.size(), notAfter - 1), 0);
    EXPECT_EQ(vexir_verify(dev_, VEXIR_FAMILY_VEXIR, ks.data(), ks.size(), notAfter), VEXIR_ERR_PROCESSING);
    EXPECT_EQ(vexir_last_origin(), TEEC_ORIGIN_TRUSTED_APP);
    // The set is no ZEM set.
    EXPECT_NE(vexir_verify(dev_, VEXIR_FAMILY_ZEM, ks.data(), ks.size(), notAfter - 1), 0);

    const Bytes data = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
    uint8_t sig[512];
    size_t sig_len = sizeof sig;
    ASSERT_EQ(vexir_sign(dev_, CERT_SD, nullptr, ks.data(), ks.size(), data.data(), data.size(), sig, &sig_len), 0);
    EXPECT_EQ(sig_len, 256u);
    EXPECT_TRUE(cert_signature_verifies(sd, EVP_sha1(), data, Bytes(sig, sig + sig_len)));
}

TEST_F(CApi, ZemSetWrappedByTheFactoryServiceSignsWithSha256) {
    const std::string dir = testca("zem", "zem");
    if (dir.empty()) GTEST_SKIP() << "vexir-testca not built";
    const Bytes blob = read_file(dir + "/zem.blob"), vx = read_file(dir + "/vx.der");
    uint8_t ks[VEXIR_BUFFER_MAX];
    size_t ks_len = sizeof ks;
    ASSERT_EQ(vexir_tee_wrap(dev_, blob.data(), blob.size(), nullptr, 0, ks, &ks_len), 0) << vexir_last_message();
    uint8_t cert[VEXIR_BUFFER_MAX];
    size_t cert_len = sizeof cert;
    ASSERT_EQ(vexir_get_cert(dev_, CERT_VX, ks, ks_len, cert, &cert_len), 0);
    EXPECT_EQ(Bytes(cert, cert + cert_len), vx);
    EXPECT_EQ(vexir_verify(dev_, VEXIR_FAMILY_ZEM, ks, ks_len, std::time(nullptr)), 0);

    // The largest message that fits beside this set is signed; one more
    // byte is refused before the TA is asked.
    const size_t most = vexir_sign_data_max(nullptr, ks_len);
    ASSERT_GT(most, 0u);
    const Bytes data(most, 0x11);
    uint8_t sig[512];
    size_t sig_len = sizeof sig;
    ASSERT_EQ(vexir_sign(dev_, CERT_VX, nullptr, ks, ks_len, data.data(), data.size(), sig, &sig_len), 0)
        << vexir_last_message();
    EXPECT_TRUE(cert_signature_verifies(vx, EVP_sha256(), data, Bytes(sig, sig + sig_len)));
    const Bytes over(most + 1, 0x11);
    sig_len = sizeof sig;
    EXPECT_EQ(vexir_sign(dev_, CERT_VX, nullptr, ks, ks_len, over.data(), over.size(), sig, &sig_len),
              VEXIR_ERROR_EXCESS_DATA);
    EXPECT_EQ(vexir_last_origin(), TEEC_ORIGIN_API);
    EXPECT_NE(std::string(vexir_last_hint()).find("container"), std::string::npos);
}

TEST_F(CApi, PcrChainMatchesTheSha1Oracle) {
    uint8_t v[VEXIR_PCR_LEN];
    ASSERT_EQ(vexir_pcr_read(dev_, nullptr, 0, v), 0);
    EXPECT_EQ(Bytes(v, v + 20), Bytes(20, 0));
    const Bytes d = {'a', 'b', 'c'};
    uint8_t w[VEXIR_BUFFER_MAX];
    size_t w_len = sizeof w;
    ASSERT_EQ(vexir_pcr_extend(dev_, nullptr, 0, d.data(), d.size(), nullptr, 0, w, &w_len), 0);
    ASSERT_EQ(vexir_pcr_read(dev_, w, w_len, v), 0);
    EXPECT_EQ(Bytes(v, v + 20), sha1(cat({Bytes(20, 0), sha1(d)})));
}

// The words of a TA refusal are the C++ client's (and so vexirctl's).
TEST_F(CApi, RefusalsCarryTheStatusMessageAndHint) {
    uint8_t pub[VEXIR_BUFFER_MAX], ks[VEXIR_BUFFER_MAX], cert[VEXIR_BUFFER_MAX];
    size_t pub_len = sizeof pub, ks_len = sizeof ks, cert_len = sizeof cert;
    ASSERT_EQ(vexir_gen_key(dev_, nullptr, nullptr, 0, pub, &pub_len, ks, &ks_len), 0);
    EXPECT_EQ(vexir_get_cert(dev_, CERT_SD, ks, ks_len, cert, &cert_len), VEXIR_ERR_MISSING_FIELD);
    const vexir::Error same(CMD_GET_SD_CERT, static_cast<uint32_t>(VEXIR_ERR_MISSING_FIELD), TEEC_ORIGIN_TRUSTED_APP);
    EXPECT_EQ(std::string(vexir_last_message()), same.what());
    EXPECT_EQ(std::string(vexir_last_hint()), "key set has no certificates yet: run store-certs first");
    EXPECT_EQ(cert_len, sizeof cert) << "a failed call reported a length";

    // Last errors belong to the thread that made them.
    std::string other;
    std::thread([&] { other = vexir_last_message(); }).join();
    EXPECT_EQ(other, "");

    int32_t flag = -1;
    ASSERT_EQ(vexir_oem_flag(dev_, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(tee::set_integrity_flag(7).result, TEE_SUCCESS);
    ASSERT_EQ(vexir_oem_flag(dev_, &flag), 0);
    EXPECT_EQ(flag, 7);
    uint8_t v[VEXIR_PCR_LEN];
    EXPECT_EQ(vexir_pcr_read(dev_, nullptr, 0, v), 7);
    EXPECT_NE(std::string(vexir_last_hint()).find("integrity"), std::string::npos);
    ASSERT_EQ(tee::set_integrity_flag(0).result, TEE_SUCCESS);
}

TEST_F(CApi, BuffersAndArgumentsAreCheckedBeforeAnythingIsSent) {
    uint8_t big[VEXIR_BUFFER_MAX], small[16];
    struct Case {
        const char *what;
        int32_t want;
        size_t want_len;  // the length after the call (needed size, or unchanged)
        int32_t (*call)(vexir_device *, uint8_t *, uint8_t *, size_t *);
    };
    // Each call gets `big` and `small` and a length of 16 for its output.
    const Case cases[] = {
        {"gen-key into a small key-set buffer", VEXIR_ERROR_SHORT_BUFFER, VEXIR_BUFFER_MAX,
         [](vexir_device *d, uint8_t *b, uint8_t *s, size_t *n) {
             size_t pub = VEXIR_BUFFER_MAX;
             return vexir_gen_key(d, nullptr, nullptr, 0, b, &pub, s, n);
         }},
        {"extend into a small buffer", VEXIR_ERROR_SHORT_BUFFER, VEXIR_BUFFER_MAX,
         [](vexir_device *d, uint8_t *, uint8_t *s, size_t *n) {
             return vexir_pcr_extend(d, nullptr, 0, nullptr, 0, nullptr, 0, s, n);
         }},
        {"a TID of 17 bytes", VEXIR_ERROR_BAD_PARAMETERS, 16,
         [](vexir_device *d, uint8_t *b, uint8_t *, size_t *) {
             static const uint8_t t[17] = {};
             static uint8_t ks[VEXIR_BUFFER_MAX];
             size_t pub = VEXIR_BUFFER_MAX, ks_len = sizeof ks;
             return vexir_gen_key(d, nullptr, t, sizeof t, b, &pub, ks, &ks_len);
         }},
        {"data NULL with a length", VEXIR_ERROR_BAD_PARAMETERS, 16,
         [](vexir_device *d, uint8_t *, uint8_t *s, size_t *n) {
             return vexir_sign(d, CERT_SD, nullptr, nullptr, 5, nullptr, 0, s, n);
         }},
        {"a key that signs nothing", VEXIR_ERROR_BAD_PARAMETERS, 16,
         [](vexir_device *d, uint8_t *, uint8_t *s, size_t *n) {
             static const uint8_t k[4] = {1, 2, 3, 4};
             return vexir_sign(d, CERT_SM0, nullptr, k, sizeof k, k, sizeof k, s, n);
         }},
        {"no device", VEXIR_ERROR_BAD_PARAMETERS, 16,
         [](vexir_device *, uint8_t *, uint8_t *s, size_t *n) {
             return vexir_get_cert(nullptr, CERT_SD, nullptr, 0, s, n);
         }},
        {"a service name too long for KeyInfo", VEXIR_ERROR_BAD_PARAMETERS, 16,
         [](vexir_device *d, uint8_t *, uint8_t *s, size_t *n) {
             vexir_key_info ki{};
             static const std::string name(52, 'A');
             ki.service = name.c_str();
             static const uint8_t k[4] = {1, 2, 3, 4};
             return vexir_sign(d, CERT_SD, &ki, k, sizeof k, k, sizeof k, s, n);
         }},
    };
    for (const Case &c : cases) {
        size_t n = sizeof small;
        EXPECT_EQ(c.call(dev_, big, small, &n), c.want) << c.what;
        EXPECT_EQ(n, c.want_len) << c.what;
        EXPECT_EQ(vexir_last_origin(), TEEC_ORIGIN_API) << c.what;
        EXPECT_STRNE(vexir_last_message(), "") << c.what;
        EXPECT_STRNE(vexir_last_hint(), "") << c.what;
    }
    // A certificate that does not fit says how much room it needs; the
    // same call then succeeds.
    const std::string dir = testca("zem", "zem");
    if (dir.empty()) return;
    const Bytes blobz = read_file(dir + "/zem.blob");
    size_t ks_len = sizeof big;
    ASSERT_EQ(vexir_tee_wrap(dev_, blobz.data(), blobz.size(), nullptr, 0, big, &ks_len), 0);
    const Bytes ks(big, big + ks_len);
    size_t n = sizeof small;
    EXPECT_EQ(vexir_get_cert(dev_, CERT_VX, ks.data(), ks.size(), small, &n), VEXIR_ERROR_SHORT_BUFFER);
    const Bytes vx = read_file(dir + "/vx.der");
    EXPECT_EQ(n, vx.size());
    EXPECT_EQ(vexir_get_cert(dev_, CERT_VX, ks.data(), ks.size(), big, &n), 0);
    EXPECT_EQ(Bytes(big, big + n), vx);
}

}  // namespace
