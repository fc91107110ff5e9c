// The TA's RSA engine against OpenSSL: signing, verification and key
// generation times, and the secure heap's peak use of one operation.
// The engine runs as TA code (libcrypto on the secure heap, random bytes
// from the TA's generator); OpenSSL runs as normal-world code with its
// context set up once outside the timed loop.
//
// The BM_Paired_* benchmarks run their contenders alternately within each
// iteration (in rotating order) and report the median and quartiles of
// the per-iteration ratios, which a shared, noisy machine moves far less
// than separate runs:
//
//   build/bench/rsa_bench --benchmark_filter=Paired --benchmark_min_time=2
#include <algorithm>
#include <chrono>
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
#include "../tests/support/pki_test_helpers.h"
#include "../tests/support/temp_dir.h"
#include "crypto/rand/rand_lib.h"
#include "crypto/rsa/rsa_inverse.h"
#include "crypto/rsa/rsa_mont_cache.h"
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

// ---- Paired runs -------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Per-iteration times of each contender, and the ratios between them.
class Pairs {
public:
    explicit Pairs(size_t contenders) : times_(contenders) {}

    // Runs the contenders once each, starting with a different one every
    // iteration; false when one fails.
    template <typename F>
    bool run(size_t iteration, F &&contender) {
        const size_t count = times_.size();
        std::vector<double> t(count, 0.0);
        for (size_t k = 0; k < count; ++k) {
            const size_t i = (iteration + k) % count;
            const auto start = Clock::now();
            if (!contender(i)) return false;
            t[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }
        for (size_t i = 0; i < count; ++i) times_[i].push_back(t[i]);
        return true;
    }

    // Median time of contender i (us), and the median and quartiles of
    // time(a) / time(b) over the iterations, as counters.
    void report(benchmark::State &state, const std::vector<std::string> &names,
                const std::vector<std::pair<size_t, size_t>> &ratios) const {
        for (size_t i = 0; i < times_.size(); ++i)
            state.counters[names[i] + "_us"] = quantile(times_[i], 0.5);
        for (const auto &r : ratios) {
            std::vector<double> q;
            for (size_t k = 0; k < times_[r.first].size(); ++k)
                q.push_back(times_[r.first][k] / times_[r.second][k]);
            const std::string name = names[r.first] + "/" + names[r.second];
            state.counters[name] = quantile(q, 0.5);
            state.counters[name + "_q1"] = quantile(q, 0.25);
            state.counters[name + "_q3"] = quantile(q, 0.75);
        }
    }

private:
    static double quantile(std::vector<double> v, double q) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
    }
    std::vector<std::vector<double>> times_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The floor of a signature: the two constant-time CRT exponentiations
// alone, with the Montgomery contexts of p and q and the reduced bases
// made in advance, on the secure heap like the engine's.
class BareExponentiation {
public:
    explicit BareExponentiation(const ta::RSA *r) : r_(r) {
        tee::testing::TaContext in_ta;
        ctx_ = BN_CTX_new();
        mp_ = BN_MONT_CTX_new();
        mq_ = BN_MONT_CTX_new();
        cp_ = BN_new();
        cq_ = BN_new();
        m1_ = BN_new();
        m2_ = BN_new();
        BIGNUM *c = BN_new();
        BN_rand_range(c, r->n);
        ok_ = ctx_ && mp_ && mq_ && BN_MONT_CTX_set(mp_, r->p, ctx_) &&
              BN_MONT_CTX_set(mq_, r->q, ctx_) && BN_nnmod(cp_, c, r->p, ctx_) &&
              BN_nnmod(cq_, c, r->q, ctx_);
        BN_free(c);
    }
    ~BareExponentiation() {
        tee::testing::TaContext in_ta;
        BN_free(m2_);
        BN_free(m1_);
        BN_free(cq_);
        BN_free(cp_);
        BN_MONT_CTX_free(mq_);
        BN_MONT_CTX_free(mp_);
        BN_CTX_free(ctx_);
    }
    // In the TA's context, like the engine.
    bool run() {
        return ok_ && BN_mod_exp_mont_consttime_x2(m1_, cp_, r_->dmp1, r_->p, mp_, m2_, cq_,
                                                   r_->dmq1, r_->q, mq_, ctx_) == 1;
    }

private:
    const ta::RSA *r_;
    BN_CTX *ctx_ = nullptr;
    BN_MONT_CTX *mp_ = nullptr;
    BN_MONT_CTX *mq_ = nullptr;
    BIGNUM *cp_ = nullptr, *cq_ = nullptr, *m1_ = nullptr, *m2_ = nullptr;
    bool ok_ = false;
};

// Sign: the bare exponentiation, the engine's (blinded) signature, the
// engine's signature with the check SIGN_DATA makes after it, and
// OpenSSL's RSA_sign on a held key with its default blinding and without.
void BM_Paired_Sign(benchmark::State &state) {
    const bool big = state.range(0) == 4096;
    EVP_PKEY *k = big ? g_keys.k4096 : g_keys.k2048;
    ta::RSA *r = big ? g_keys.t4096 : g_keys.t2048;
    ::RSA *blinded = EVP_PKEY_get1_RSA(k);
    ::RSA *plain = EVP_PKEY_get1_RSA(k);
    ::RSA *unblinded = RSAPrivateKey_dup(plain);
    RSA_free(plain);
    RSA_blinding_off(unblinded);
    std::vector<unsigned char> hash(32, 0x3C), sig(512), osig(512);
    unsigned int olen = 0;
    // Held keys: their blinding and Montgomery contexts are made here.
    RSA_sign(NID_sha256, hash.data(), 32, osig.data(), &olen, blinded);
    RSA_sign(NID_sha256, hash.data(), 32, osig.data(), &olen, unblinded);
    BareExponentiation bare(r);
    Pairs pairs(5);
    size_t iteration = 0;
    for (auto _ : state) {
        const bool ok = pairs.run(iteration++, [&](size_t i) {
            switch (i) {
            case 0: {
                tee::testing::TaContext in_ta;
                return bare.run();
            }
            case 1: {
                tee::testing::TaContext in_ta;
                return ta::vexir_rsa_pkcs1_sign(r, ta::HASH_ID_SHA256, 32, hash.data(),
                                                sig.data()) == 0;
            }
            case 2: {
                tee::testing::TaContext in_ta;
                return ta::vexir_rsa_pkcs1_sign(r, ta::HASH_ID_SHA256, 32, hash.data(),
                                                sig.data()) == 0 &&
                       ta::vexir_rsa_pkcs1_verify(r, ta::HASH_ID_SHA256, 32, hash.data(),
                                                  sig.data()) == 0;
            }
            case 3:
                return RSA_sign(NID_sha256, hash.data(), 32, osig.data(), &olen, blinded) == 1;
            default:
                return RSA_sign(NID_sha256, hash.data(), 32, osig.data(), &olen, unblinded) == 1;
            }
        });
        if (!ok) {
            state.SkipWithError("an operation failed");
            break;
        }
    }
    pairs.report(state, {"bare", "engine", "engine_checked", "openssl", "openssl_noblind"},
                 {{1, 0}, {2, 0}, {1, 3}, {1, 4}});
    RSA_free(unblinded);
    RSA_free(blinded);
}
BENCHMARK(BM_Paired_Sign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Repeated signing in one TA instance: the first signature of a modulus
// (no blinding pair held yet: it draws and inverts a fresh one, as every
// signature of a one-command session does) against the later ones (the
// held pair squared), with the bare exponentiation as the floor.
void BM_Paired_SignRepeated(benchmark::State &state) {
    ta::RSA *r = state.range(0) == 4096 ? g_keys.t4096 : g_keys.t2048;
    std::vector<unsigned char> hash(32, 0x3C), sig(512);
    BareExponentiation bare(r);
    Pairs pairs(3);
    size_t iteration = 0;
    for (auto _ : state) {
        const bool ok = pairs.run(iteration++, [&](size_t i) {
            tee::testing::TaContext in_ta;
            if (i == 2) return bare.run();
            if (i == 0) ta::rsa_blinding_clear();
            return ta::vexir_rsa_pkcs1_sign(r, ta::HASH_ID_SHA256, 32, hash.data(), sig.data()) ==
                   0;
        });
        if (!ok) {
            state.SkipWithError("an operation failed");
            break;
        }
    }
    pairs.report(state, {"first", "later", "bare"}, {{1, 0}, {0, 2}, {1, 2}});
}
BENCHMARK(BM_Paired_SignRepeated)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Verify with a held key: the engine (its context of n cached), OpenSSL's
// RSA_verify on a held RSA and EVP_PKEY_verify on a held context.
void BM_Paired_Verify(benchmark::State &state) {
    const bool big = state.range(0) == 4096;
    EVP_PKEY *k = big ? g_keys.k4096 : g_keys.k2048;
    ta::RSA *r = big ? g_keys.t4096 : g_keys.t2048;
    std::vector<unsigned char> hash(32, 0x5A);
    std::vector<unsigned char> sig = reference_signature(k, hash);
    ::RSA *held = EVP_PKEY_get1_RSA(k);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    Pairs pairs(3);
    size_t iteration = 0;
    for (auto _ : state) {
        const bool ok = pairs.run(iteration++, [&](size_t i) {
            if (i == 0) {
                tee::testing::TaContext in_ta;
                return ta::vexir_rsa_pkcs1_verify(r, ta::HASH_ID_SHA256, 32, hash.data(),
                                                  sig.data()) == 0;
            }
            if (i == 1)
                return RSA_verify(NID_sha256, hash.data(), 32, sig.data(),
                                  static_cast<unsigned int>(sig.size()), held) == 1;
            return EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
        });
        if (!ok) {
            state.SkipWithError("an operation failed");
            break;
        }
    }
    pairs.report(state, {"engine", "openssl_rsa", "openssl_evp"}, {{0, 1}, {0, 2}});
    EVP_PKEY_CTX_free(ctx);
    RSA_free(held);
}
BENCHMARK(BM_Paired_Verify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

#pragma GCC diagnostic pop

// The per-call work a fresh blinding value and per-command CRT contexts
// add to a 2048-bit signature, each timed alone against libcrypto's
// BN_mod_inverse: the batched inversion, r^e mod n with the cached context
// (the engine raises it mod p and mod q, about half of this), the two
// Montgomery contexts of p and q as the private operation makes them
// (constant-time views, so libcrypto inverts p mod 2^64 with its
// constant-time inversion), and the one draw of two values' bytes from
// the TA's random source.
void BM_Paired_BlindingParts(benchmark::State &state) {
    ta::RSA *r = g_keys.t2048;
    tee::testing::TaContext in_ta;
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *y = BN_new();
    BIGNUM *out = BN_new();
    BIGNUM *p = BN_new();
    BIGNUM *q = BN_new();
    BN_with_flags(p, r->p, BN_FLG_CONSTTIME);
    BN_with_flags(q, r->q, BN_FLG_CONSTTIME);
    BN_MONT_CTX *mont = ta::rsa_public_mont(r->n, ctx);
    unsigned char draw[512];
    Pairs pairs(5);
    size_t iteration = 0;
    for (auto _ : state) {
        BN_rand_range(y, r->n);
        const bool ok = pairs.run(iteration++, [&](size_t i) {
            switch (i) {
            case 0:
                return ta::rsa_mod_inverse_vartime(out, y, r->n) == 1;
            case 1:
                return BN_mod_inverse(out, y, r->n, ctx) != nullptr;
            case 2:
                return BN_mod_exp_mont(out, y, r->e, r->n, ctx, mont) == 1;
            case 3: {
                BN_MONT_CTX *mp = BN_MONT_CTX_new();
                BN_MONT_CTX *mq = BN_MONT_CTX_new();
                const bool made = mp != nullptr && mq != nullptr &&
                                  BN_MONT_CTX_set(mp, p, ctx) && BN_MONT_CTX_set(mq, q, ctx);
                BN_MONT_CTX_free(mq);
                BN_MONT_CTX_free(mp);
                return made;
            }
            default:
                return ta::RAND_bytes(draw, sizeof draw) == 1;
            }
        });
        if (!ok) {
            state.SkipWithError("an operation failed");
            break;
        }
    }
    pairs.report(state, {"inverse", "libcrypto_inverse", "pow_e", "mont_pq", "draw"},
                 {{0, 1}, {0, 2}});
    BN_free(q);
    BN_free(p);
    BN_free(out);
    BN_free(y);
    BN_CTX_free(ctx);
}
BENCHMARK(BM_Paired_BlindingParts)->Unit(benchmark::kMicrosecond);

// SIGN_DATA through the emulated OS (unwrap, parse, digest, blinded
// signature, check) against the bare exponentiation of the same key: as
// the later commands of a session run it (the key's blinding pair held)
// and as the first (none held).
void BM_Paired_SignDataCommand(benchmark::State &state) {
    using namespace pki_test;
    const Bytes tid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x46};
    const Bytes data(static_cast<size_t>(state.range(0)), 0x61);
    Pkey sd = fixture_key("sd");
    const Bytes priv = pkcs1_private(sd.get());
    const Chain chain = make_chain(sd.get());
    Bytes stored;
    uint32_t session = 0;
    if (tee::wrap_for_tid(vexir_blob(chain, priv), tid, &stored).result != TEE_SUCCESS ||
        tee::open_session(&session).result != TEE_SUCCESS) {
        state.SkipWithError("setup failed");
        return;
    }
    const Bytes req = sign_request(stored, tid, data);
    ta::RSA *r = to_ta(sd.get());
    {
        BareExponentiation bare(r);
        Bytes buf(req.size() + 4096);
        Pairs pairs(3);
        size_t iteration = 0;
        for (auto _ : state) {
            const bool ok = pairs.run(iteration++, [&](size_t i) {
                if (i == 1) {
                    tee::testing::TaContext in_ta;
                    return bare.run();
                }
                if (i == 2) ta::rsa_blinding_clear();
                std::copy(req.begin(), req.end(), buf.begin());
                size_t size = req.size();
                return tee::invoke(session, CMD_SIGN_DATA, buf.data(), buf.size(), &size).result ==
                       TEE_SUCCESS;
            });
            if (!ok) {
                state.SkipWithError("an operation failed");
                break;
            }
        }
        pairs.report(state, {"sign_data", "bare", "sign_data_first"}, {{0, 1}, {2, 1}, {0, 2}});
    }
    free_ta(r);
    tee::close_session(session);
}
BENCHMARK(BM_Paired_SignDataCommand)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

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
