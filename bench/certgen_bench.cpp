// Certificate generation: time of one genCertRSA / genCertEC (build, sign,
// verify and re-parse) with 2048- and 4096-bit issuer keys, the secure
// heap's peak use of one generation, and OpenSSL signing the same
// certificate as a reference. The generator runs as TA code.
#define OPENSSL_SUPPRESS_DEPRECATED 1  // the generator's EC interface is EC_KEY

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "../tests/support/openssl_util.h"
#include "../tests/support/temp_dir.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "crypto/sec_alloc.h"
#include "tee/emulator.h"
#include "tee/testing.h"
#include "x509/da_cert_gencer.h"
#include "x509/x509v3.h"

namespace {

// Hands the key over from its smart pointer as a raw pointer, so the caller owns it. Setup keeps
// the three keys it loads this way and frees them in its destructor.
EVP_PKEY *load_key(const char *name) {
    return vexir_test::load_pem_private_key(std::string(VEXIR_TEST_DATA_DIR) + "/certgen/" + name)
        .release();
}

// Makes a self-signed certificate and returns its DER. Subject and issuer are the same name, and
// `key` is both the certified and the signing key, so the TA generator can later sign under this
// issuer with the same key.
std::vector<uint8_t> make_issuer(EVP_PKEY *key) {
    X509 *x = X509_new();
    // The version field counts from zero, so 2 means v3, the version that may carry extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_NID(n, NID_countryName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("KR"), -1, -1, 0);
    X509_NAME_add_entry_by_NID(n, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Bench Issuer"), -1, -1, 0);
    X509_NAME_add_entry_by_NID(n, NID_userId, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("U1"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The value "hash" derives the identifier from the subject's public key. X509_set_pubkey
    // therefore has to run before this line, and X509_sign after it, since the signature covers
    // the extensions too.
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key, EVP_sha256());
    unsigned char *der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into the
    // vector and the buffer goes back through OPENSSL_free.
    const int len = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// Copies the first `count` parameters of an OpenSSL key into a TA key record. With 8 the record is
// a full private key with its CRT values; with 2 it holds just the modulus and the public
// exponent, which is enough for a subject. `names` and `slots` must stay in the same order.
ta::RSA *to_ta(EVP_PKEY *k, int count) {
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The null entries matter twice: EVP_PKEY_get_bn_param allocates a number when it finds a null
    // pointer, and the entries past `count` stay null, which BN_free accepts.
    BIGNUM *bn[8] = {};
    for (int i = 0; i < count; i++) EVP_PKEY_get_bn_param(k, names[i], &bn[i]);
    ta::RSA *r = nullptr;
    {
        // The record and its numbers have to come from the TA's heap, so they are duplicated
        // inside the context. The source numbers were made outside it and are freed after this
        // scope has closed, back on the heap they came from.
        tee::testing::TaContext in_ta;
        r = ta::vexir_RSA_new();
        BIGNUM **slots[] = {&r->n, &r->e, &r->d, &r->p, &r->q, &r->dmp1, &r->dmq1, &r->iqmp};
        for (int i = 0; i < count; i++) *slots[i] = BN_dup(bn[i]);
    }
    for (BIGNUM *b : bn) BN_free(b);
    return r;
}

void free_ta(ta::RSA *r) {
    // The record was allocated in a TA context, so it has to be released in one as well.
    tee::testing::TaContext in_ta;
    ta::vexir_RSA_free(r);
}

KeyInfo_t key_info() {
    KeyInfo_t k;
    // The names are copied without a terminator, and the zero fill supplies it along with the rest
    // of each field. The date is fixed, so the input is the same in each generation.
    std::memset(&k, 0, sizeof(k));
    std::memcpy(k.serviceName, "VEXIR", 5);
    std::memcpy(k.model, "SM-X100", 7);
    std::memcpy(k.serialno, "R58M12345", 9);
    k.year = 2024;
    k.mon = 5;
    k.mday = 17;
    return k;
}

struct Setup {
    EVP_PKEY *issuer_key = nullptr;
    EVP_PKEY *subject_rsa = nullptr;
    EVP_PKEY *subject_ec = nullptr;
    // Borrowed from subject_ec by a get0 call. It is valid while that key lives and must not be
    // freed separately.
    const EC_KEY *ec = nullptr;
    ta::RSA *ca = nullptr;
    ta::RSA *subject = nullptr;
    std::vector<uint8_t> issuer_der;
    ta::x509_certificate issuer{};

    explicit Setup(const char *issuer_file) {
        issuer_key = load_key(issuer_file);
        subject_rsa = load_key("subject_rsa2048.pem");
        subject_ec = load_key("subject_secp256k1.pem");
        ec = EVP_PKEY_get0_EC_KEY(subject_ec);
        ca = to_ta(issuer_key, 8);
        subject = to_ta(subject_rsa, 2);
        issuer_der = make_issuer(issuer_key);
        ta::x509_certificate_parse(issuer_der.data(), issuer_der.size(), &issuer);
    }
    ~Setup() {
        free_ta(subject);
        free_ta(ca);
        EVP_PKEY_free(subject_ec);
        EVP_PKEY_free(subject_rsa);
        EVP_PKEY_free(issuer_key);
    }
};

// `len` goes in as the capacity of `out` and comes back as the length of the certificate, so
// callers set it before each call. Zero means success. The key info is filled in before the
// context opens, so the context covers just the generator call.
int32_t generate(Setup &s, bool ec, uint8_t *out, uint32_t *len) {
    const KeyInfo_t k = key_info();
    tee::testing::TaContext in_ta;
    return ec ? ta::genCertEC(out, len, &k, &s.issuer, s.ec, s.ca)
              : ta::genCertRSA(out, len, &k, &s.issuer, s.subject, s.ca);
}

void BM_GenCert(benchmark::State &state, const char *issuer_file, bool ec) {
    Setup s(issuer_file);
    std::vector<uint8_t> out(8192);
    uint32_t len = 0;
    size_t peak = 0;
    {
        ta::sec_heap_stats before{};
        // One generation is measured outside the timed loop. The peak is reset after Setup has
        // allocated, and what was already in use is subtracted: with 10000 bytes held before and a
        // peak of 60000, the result is 50000.
        ta::sec_get_stats(&before);
        ta::sec_reset_peak();
        len = static_cast<uint32_t>(out.size());
        if (generate(s, ec, out.data(), &len) != 0) {
            state.SkipWithError("generation failed");
            return;
        }
        ta::sec_heap_stats after{};
        ta::sec_get_stats(&after);
        peak = after.peak_in_use - before.bytes_in_use;
    }
    for (auto _ : state) {
        // The previous call left the certificate's length here. Without the reset the next call
        // would be offered that length as its capacity instead of 8192.
        len = static_cast<uint32_t>(out.size());
        benchmark::DoNotOptimize(generate(s, ec, out.data(), &len));
    }
    state.counters["cert_bytes"] = static_cast<double>(len);
    state.counters["heap_peak_bytes"] = static_cast<double>(peak);
}

// OpenSSL re-signing the TA's certificate with the same issuer key and
// digest: the signing cost alone, as a reference.
void BM_OpenSslSign(benchmark::State &state, const char *issuer_file) {
    Setup s(issuer_file);
    std::vector<uint8_t> out(8192);
    uint32_t len = static_cast<uint32_t>(out.size());
    if (generate(s, false, out.data(), &len) != 0) {
        state.SkipWithError("generation failed");
        return;
    }
    // d2i_X509 advances the pointer it is given, so it gets a separate one and `out` keeps its
    // start.
    const unsigned char *p = out.data();
    X509 *x = d2i_X509(nullptr, &p, len);
    // The same object is signed again in each iteration, outside a TA context, so neither parsing
    // nor the TA's heap enters this time.
    for (auto _ : state) benchmark::DoNotOptimize(X509_sign(x, s.issuer_key, EVP_sha256()));
    X509_free(x);
}

BENCHMARK_CAPTURE(BM_GenCert, rsa_subject_rsa2048_issuer, "issuer_rsa2048.pem", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenCert, ec_subject_rsa2048_issuer, "issuer_rsa2048.pem", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenCert, rsa_subject_rsa4096_issuer, "issuer_rsa4096.pem", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSslSign, rsa2048, "issuer_rsa2048.pem")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSslSign, rsa4096, "issuer_rsa4096.pem")->Unit(benchmark::kMillisecond);

}  // namespace

// The OS is booted so that libcrypto runs on the TA's heap inside TA code.
int main(int argc, char **argv) {
    // Declared first so that the directory is removed on return, after tee::shutdown() has run.
    const vexir_test::TempDir dir("vexir-certgen-bench");
    std::string err;
    if (tee::boot(dir.path(), &err).result != TEE_SUCCESS) {
        std::fprintf(stderr, "boot failed: %s\n", err.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tee::shutdown();
    return 0;
}
