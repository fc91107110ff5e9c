// The `vexir` provider inside one process, as a program built on libcrypto
// uses it: keys loaded from URIs through OSSL_STORE in a library context
// of its own, signatures from several threads at once, each verified by
// the default provider with the certificate's key.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <openssl/x509.h>

#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Prepares a device state, a test certificate and a wrapped key set with the command-line tools,
// then loads the provider into a private library context. Each test obtains its key through
// load(uri()) and owns it. The public key from the certificate file, kept in pub_, is the
// independent reference for comparing and verifying. Where the module is absent or cannot be
// loaded, the tests are skipped and do not fail.
Bytes slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Empties the calling thread's OpenSSL error queue, oldest entry first. Reading removes the
// entries, so a second call returns an empty string unless new errors have come up.
std::string errors() {
    std::string out;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        char buf[512];
        ERR_error_string_n(e, buf, sizeof buf);
        out += std::string(buf) + "\n";
    }
    return out;
}

class Provider : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef VEXIR_PROVIDER_CROSS
        GTEST_SKIP() << "the provider's device host is a target program the emulator does not start";
#endif
        struct stat st {};
        if (::stat(VEXIR_PROVIDER_DIR "/vexir.so", &st) != 0) GTEST_SKIP() << "no provider module";
        const std::string bin = VEXIR_BIN_DIR, d = dir_.path();
        // uri() names this same state directory, so the provider works on the device state under
        // which the key set was wrapped.
        const std::string v = bin + "/vexirctl --state-dir " + d + "/state --log none ";
        ASSERT_EQ(std::system((v + "tee integrity-flag --set 0 >/dev/null 2>&1").c_str()), 0);
        ASSERT_EQ(std::system((bin + "/vexir-testca zem --out-dir " + d + "/zem >/dev/null 2>&1").c_str()), 0);
        // Has to follow the vexir-testca run, which writes the zem.blob read here.
        ASSERT_EQ(std::system((v + "tee wrap --tid 00000000000000000000000000000046 --in " + d + "/zem/zem.blob --out " +
                               d + "/zem.keyset >/dev/null 2>&1")
                                  .c_str()),
                  0);
        lib_ = OSSL_LIB_CTX_new();
        // The search path belongs to this context and must be set before the load below, which
        // finds the module by name.
        OSSL_PROVIDER_set_default_search_path(lib_, VEXIR_PROVIDER_DIR);
        vexir_ = OSSL_PROVIDER_load(lib_, "vexir");
        // Loading any provider explicitly turns off libcrypto's automatic fallback to the default
        // one, so it has to be loaded by hand for decoding and verification.
        default_ = OSSL_PROVIDER_load(lib_, "default");
        if (vexir_ == nullptr) GTEST_SKIP() << "this libcrypto cannot load the module: " << errors();
        const Bytes vx = slurp(d + "/zem/vx.der");
        // d2i_X509 advances the pointer it is given, hence a separate variable.
        const unsigned char *p = vx.data();
        X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(vx.size()));
        ASSERT_NE(cert, nullptr);
        // This returns a reference of its own, so the certificate can be freed right after.
        pub_ = X509_get_pubkey(cert);
        X509_free(cert);
    }
    // Releases in reverse order of dependence: the key first, then the providers, and last the
    // context they were loaded into.
    void TearDown() override {
        EVP_PKEY_free(pub_);
        OSSL_PROVIDER_unload(vexir_);
        OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(lib_);
    }
    // Returns the first key the URI yields, owned by the caller, or null if the store does not
    // open or holds none. Objects of other types are skipped.
    EVP_PKEY *load(const std::string &uri) {
        OSSL_STORE_CTX *s = OSSL_STORE_open_ex(uri.c_str(), lib_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EVP_PKEY *k = nullptr;
        for (OSSL_STORE_INFO *i; s != nullptr && k == nullptr && (i = OSSL_STORE_load(s)) != nullptr;) {
            // get1 takes an extra reference, so the key survives the freeing of its info object on
            // the next line.
            if (OSSL_STORE_INFO_get_type(i) == OSSL_STORE_INFO_PKEY) k = OSSL_STORE_INFO_get1_PKEY(i);
            OSSL_STORE_INFO_free(i);
        }
        OSSL_STORE_close(s);
        return k;
    }
    std::string uri() const {
        return "vexir:keyset=" + dir_.path() + "/zem.keyset;key=vx;state-dir=" + dir_.path() + "/state";
    }

    // Members are destroyed after TearDown, so the files still exist while the providers are being
    // unloaded.
    vexir_test::TempDir dir_{"vexir-provider-test"};
    // These start as null because gtest runs TearDown even after SetUp was skipped or failed part
    // way.
    OSSL_LIB_CTX *lib_ = nullptr;
    OSSL_PROVIDER *vexir_ = nullptr, *default_ = nullptr;
    EVP_PKEY *pub_ = nullptr;
};

TEST_F(Provider, ThreadsSignAtOnceAndEverySignatureVerifies) {
    EVP_PKEY *key = load(uri());
    ASSERT_NE(key, nullptr) << errors();
    EXPECT_EQ(EVP_PKEY_eq(key, pub_), 1) << "the URI's key is not the certificate's";
    constexpr int kThreads = 4, kEach = 8;
    // One counter per thread: each thread writes only its own element and the totals are read
    // after the joins, so no lock is needed.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest can be captured by
        // reference since all threads are joined before this function returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string msg = "thread " + std::to_string(t) + " message " + std::to_string(i);
                unsigned char sig[512];
                // Goes in as the buffer's capacity and comes back as the signature's length, so it
                // must be set afresh for each message.
                size_t n = sizeof sig;
                EVP_MD_CTX *mc = EVP_MD_CTX_new();
                const bool signed_ok =
                    EVP_DigestSignInit_ex(mc, nullptr, "SHA256", lib_, nullptr, key, nullptr) == 1 &&
                    EVP_DigestSign(mc, sig, &n, reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) == 1;
                EVP_MD_CTX_free(mc);
                // A failed signature is just not counted, and the total for that thread then falls
                // short of kEach.
                if (!signed_ok) continue;
                EVP_MD_CTX *vc = EVP_MD_CTX_new();
                // The property query pins verification to the default provider, so the signing
                // module cannot vouch for its own output.
                if (EVP_DigestVerifyInit_ex(vc, nullptr, "SHA256", lib_, "provider=default", pub_, nullptr) == 1 &&
                    EVP_DigestVerify(vc, sig, n, reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) == 1)
                    ++good[t];
                EVP_MD_CTX_free(vc);
            }
        });
    }
    for (auto &t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t << ": " << errors();
    EVP_PKEY_free(key);
}

// The private half never leaves the provider, not even on request: an
// export with the private key selected fails, the public one gives the
// certificate's numbers.
TEST_F(Provider, OnlyThePublicHalfCanBeExported) {
    EVP_PKEY *key = load(uri());
    ASSERT_NE(key, nullptr) << errors();
    OSSL_PARAM *params = nullptr;
    EXPECT_NE(EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params), 1);
    OSSL_PARAM_free(params);
    // The old pointer was just freed, so it is cleared before being reused for the second export.
    params = nullptr;
    ASSERT_EQ(EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &params), 1);
    EXPECT_NE(OSSL_PARAM_locate(params, "n"), nullptr);
    EXPECT_EQ(OSSL_PARAM_locate(params, "d"), nullptr);
    OSSL_PARAM_free(params);
    // The refused export may have queued errors, which would otherwise turn up in a later errors()
    // message on this thread.
    ERR_clear_error();
    EVP_PKEY_free(key);
}

}  // namespace
