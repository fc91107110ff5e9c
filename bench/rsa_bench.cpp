// The TA's RSA engine against OpenSSL: signing, verification and key
// generation times, and the secure heap's peak use of one operation.
// The engine runs as TA code (libcrypto on the secure heap, random bytes
// from the TA's generator); OpenSSL runs as normal-world code with its
// context set up once outside the timed loop.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "../tests/support/openssl_util.h"
#include "../tests/support/temp_dir.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "crypto/sec_alloc.h"
#include "platform/Digest.h"
#include "tee/emulator.h"
#include "tee/testing.h"

namespace {

EVP_PKEY *load_key(const char *name) {
    return vexir_test::load_pem_private_key(std::string(VEXIR_TEST_DATA_DIR) + "/rsa/" + name)
        .release();
}

// The key's numbers in a TA record on the secure heap.
ta::RSA *to_ta(EVP_PKEY *k) {
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<std::vector<unsigned char>> values;
    for (const char *name : names) {
        BIGNUM *b = nullptr;
        EVP_PKEY_get_bn_param(k, name, &b);
        std::vector<unsigned char> v(static_cast<size_t>(BN_num_bytes(b)));
        BN_bn2bin(b, v.data());
        BN_free(b);
        values.push_back(v);
    }
    tee::testing::TaContext in_ta;
    ta::RSA *r = ta::vexir_RSA_new();
    BIGNUM **slots[] = {&r->n, &r->e, &r->d, &r->p, &r->q, &r->dmp1, &r->dmq1, &r->iqmp};
    for (size_t i = 0; i < 8; ++i)
        *slots[i] = BN_bin2bn(values[i].data(), static_cast<int>(values[i].size()), nullptr);
    return r;
}

void free_ta(ta::RSA *r) {
    tee::testing::TaContext in_ta;
    ta::vexir_RSA_free(r);
}

struct Keys {
    EVP_PKEY *k2048 = nullptr;
    EVP_PKEY *k4096 = nullptr;
    ta::RSA *t2048 = nullptr;
    ta::RSA *t4096 = nullptr;
};
Keys g_keys;

const EVP_MD *md_for(int id) { return id == ta::HASH_ID_SHA1 ? EVP_sha1() : EVP_sha256(); }
size_t hash_len(int id) { return id == ta::HASH_ID_SHA1 ? 20 : 32; }

// Peak secure-heap bytes above the level before the operation.
struct PeakMeter {
    size_t start = 0;
    PeakMeter() {
        ta::sec_heap_stats s{};
        ta::sec_get_stats(&s);
        start = s.bytes_in_use;
        ta::sec_reset_peak();
    }
    double peak() const {
        ta::sec_heap_stats s{};
        ta::sec_get_stats(&s);
        return static_cast<double>(s.peak_in_use - start);
    }
};

void BM_EngineSign2048(benchmark::State &state) {
    const int id = static_cast<int>(state.range(0));
    std::vector<unsigned char> hash(hash_len(id), 0x3C), sig(256);
    tee::testing::TaContext in_ta;
    double peak = 0;
    for (auto _ : state) {
        PeakMeter meter;
        if (ta::vexir_rsa_pkcs1_sign(g_keys.t2048, id, static_cast<int>(hash.size()), hash.data(),
                                     sig.data()) != 0)
            state.SkipWithError("sign failed");
        peak = meter.peak();
    }
    state.counters["peak_heap_bytes"] = peak;
}
BENCHMARK(BM_EngineSign2048)->Arg(ta::HASH_ID_SHA1)->Arg(ta::HASH_ID_SHA256)->Unit(benchmark::kMicrosecond);

void BM_OpenSslSign2048(benchmark::State &state) {
    const int id = static_cast<int>(state.range(0));
    std::vector<unsigned char> hash(hash_len(id), 0x3C), sig(256);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(g_keys.k2048, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, md_for(id));
    for (auto _ : state) {
        size_t len = sig.size();
        if (EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size()) != 1)
            state.SkipWithError("sign failed");
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslSign2048)->Arg(ta::HASH_ID_SHA1)->Arg(ta::HASH_ID_SHA256)->Unit(benchmark::kMicrosecond);

// A SHA-256 signature of each key, made by OpenSSL.
std::vector<unsigned char> reference_signature(EVP_PKEY *k, const std::vector<unsigned char> &hash) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(k));
    std::vector<unsigned char> sig(len);
    EVP_PKEY_sign(ctx, sig.data(), &len, hash.data(), hash.size());
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

void BM_EngineVerify(benchmark::State &state) {
    const bool big = state.range(0) == 4096;
    std::vector<unsigned char> hash(32, 0x5A);
    std::vector<unsigned char> sig = reference_signature(big ? g_keys.k4096 : g_keys.k2048, hash);
    ta::RSA *r = big ? g_keys.t4096 : g_keys.t2048;
    tee::testing::TaContext in_ta;
    for (auto _ : state) {
        if (ta::vexir_rsa_pkcs1_verify(r, ta::HASH_ID_SHA256, 32, hash.data(), sig.data()) != 0)
            state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_EngineVerify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_OpenSslVerify(benchmark::State &state) {
    const bool big = state.range(0) == 4096;
    EVP_PKEY *k = big ? g_keys.k4096 : g_keys.k2048;
    std::vector<unsigned char> hash(32, 0x5A);
    std::vector<unsigned char> sig = reference_signature(k, hash);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    for (auto _ : state) {
        if (EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) != 1)
            state.SkipWithError("verify failed");
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslVerify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// OpenSSL again, but with the key made fresh for every signature, as the
// TA meets a certificate's key: Montgomery setup included, as in the engine.
void BM_OpenSslVerifyFreshKey(benchmark::State &state) {
    const bool big = state.range(0) == 4096;
    EVP_PKEY *k = big ? g_keys.k4096 : g_keys.k2048;
    std::vector<unsigned char> hash(32, 0x5A);
    std::vector<unsigned char> sig = reference_signature(k, hash);
    unsigned char *der = nullptr;
    const int der_len = i2d_PublicKey(k, &der);
    for (auto _ : state) {
        const unsigned char *p = der;
        EVP_PKEY *pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der_len);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub, nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        if (EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) != 1)
            state.SkipWithError("verify failed");
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pub);
    }
    OPENSSL_free(der);
}
BENCHMARK(BM_OpenSslVerifyFreshKey)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_EngineKeygen(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    tee::testing::TaContext in_ta;
    double peak = 0;
    for (auto _ : state) {
        PeakMeter meter;
        ta::RSA *r = ta::vexir_RSA_new();
        if (ta::vexir_rsa_gen_key(r, bits, ta::vexir_rsa_get_exponent()) != 0)
            state.SkipWithError("keygen failed");
        ta::vexir_RSA_free(r);
        peak = std::max(peak, meter.peak());
    }
    state.counters["peak_heap_bytes"] = benchmark::Counter(peak, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_EngineKeygen)->Arg(2048)->Iterations(1)->Repetitions(40)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineKeygen)->Arg(4096)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_OpenSslKeygen(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    for (auto _ : state) {
        EVP_PKEY *k = nullptr;
        if (EVP_PKEY_keygen(ctx, &k) != 1) state.SkipWithError("keygen failed");
        EVP_PKEY_free(k);
    }
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslKeygen)->Arg(2048)->Iterations(1)->Repetitions(40)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    const vexir_test::TempDir dir("vexir-rsa-bench");
    std::string err;
    if (tee::boot(dir.path(), &err).result != TEE_SUCCESS) {
        std::fprintf(stderr, "boot failed: %s\n", err.c_str());
        return 1;
    }
    g_keys.k2048 = load_key("key2048a.pem");
    g_keys.k4096 = load_key("key4096.pem");
    if (g_keys.k2048 == nullptr || g_keys.k4096 == nullptr) {
        std::fprintf(stderr, "keys not found under %s/rsa\n", VEXIR_TEST_DATA_DIR);
        return 1;
    }
    g_keys.t2048 = to_ta(g_keys.k2048);
    g_keys.t4096 = to_ta(g_keys.k4096);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    free_ta(g_keys.t4096);
    free_ta(g_keys.t2048);
    EVP_PKEY_free(g_keys.k4096);
    EVP_PKEY_free(g_keys.k2048);
    tee::shutdown();
    return 0;
}
