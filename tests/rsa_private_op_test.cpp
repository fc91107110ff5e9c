// The private operation (blinded CRT with the Montgomery recombination),
// its fast inversion, and the cache of public Montgomery contexts, against
// OpenSSL as the oracle.
#include <algorithm>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/rsa/rsa_inverse.h"
#include "crypto/rsa/rsa_mont_cache.h"
#include "platform/Digest.h"
#include "rsa_test_helpers.h"
#include "tee_internal_api.h"

using namespace rsa_test;

namespace {

Bn random_odd(int bits) {
    Bn m(BN_new());
    BN_rand(m.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    return m;
}

Bn prime(int bits) {
    Bn p(BN_new());
    BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr);
    return p;
}

Pkey generate_key(int bits, unsigned long e = 65537) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *k = nullptr;
    Bn pub(BN_new());
    BN_set_word(pub.get(), e);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, pub.get());
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(k);
}

// A TA record of the key with primes p and q (in that order: qInv is
// q^-1 mod p) and e = 65537.
TaRsa record_from_primes(const BIGNUM *p, const BIGNUM *q) {
    BN_CTX *ctx = BN_CTX_new();
    Bn n(BN_new()), e(BN_new()), d(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()),
        dp(BN_new()), dq(BN_new()), qinv(BN_new());
    BN_mul(n.get(), p, q, ctx);
    BN_set_word(e.get(), 65537);
    BN_sub(p1.get(), p, BN_value_one());
    BN_sub(q1.get(), q, BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx);
    BN_mod_inverse(d.get(), e.get(), phi.get(), ctx);
    BN_mod(dp.get(), d.get(), p1.get(), ctx);
    BN_mod(dq.get(), d.get(), q1.get(), ctx);
    BN_mod_inverse(qinv.get(), q, p, ctx);
    BN_CTX_free(ctx);
    const BIGNUM *values[] = {n.get(), e.get(), d.get(), p, q, dp.get(), dq.get(), qinv.get()};
    tee::testing::TaContext in_ta;
    TaRsa r(ta::vexir_RSA_new());
    BIGNUM **slots[] = {&r->n, &r->e, &r->d, &r->p, &r->q, &r->dmp1, &r->dmq1, &r->iqmp};
    for (int i = 0; i < 8; ++i) *slots[i] = BN_dup(values[i]);
    return r;
}

// The same key with its primes swapped, so that q > p.
TaRsa swapped(const EVP_PKEY *k) {
    Bn p = key_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1);
    Bn q = key_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
    return record_from_primes(q.get(), p.get());
}

class RsaPrivateOpTest : public HeapBalancedTest {
protected:
    Bytes sign(ta::RSA *r, int id, const Bytes &hash, int *status) {
        Bytes sig(static_cast<size_t>(ta::rsa_modulus_len(r)), 0);
        Bytes h = hash;
        const size_t before = heap_in_use();
        tee::testing::TaContext in_ta;
        *status = ta::vexir_rsa_pkcs1_sign(r, id, 0, h.data(), sig.data());
        EXPECT_EQ(heap_in_use(), before);
        return sig;
    }
};

// The batched inversion agrees with libcrypto's on moduli from a few bits
// to 4096, refuses values without an inverse and out-of-range arguments,
// and leaves the secure heap as it found it.
TEST_F(RsaPrivateOpTest, InverseMatchesLibcrypto) {
    BN_CTX *ctx = BN_CTX_new();
    // Around the limb and approximation widths the working length of the
    // values shrinks past, and the sizes blinding inverts at.
    const int sizes[] = {3,   17,  33,  63,  64,   65,   127,  128,  129,  191,  192, 193,
                         200, 255, 256, 257, 512,  1023, 1024, 1025, 1536, 2047, 2048, 3072,
                         4096};
    for (int bits : sizes) {
        SCOPED_TRACE(bits);
        Bn m = random_odd(bits);
        for (int i = 0; i < 24; ++i) {
            Bn y(BN_new()), want(BN_new());
            // 1, m - 1 and 2 make one value collapse at once, the others not.
            if (i == 0) BN_one(y.get());
            else if (i == 1) BN_sub(y.get(), m.get(), BN_value_one());
            else if (i == 2) BN_set_word(y.get(), 2);
            else BN_rand_range(y.get(), m.get());
            if (BN_is_zero(y.get())) BN_one(y.get());
            const bool invertible = BN_mod_inverse(want.get(), y.get(), m.get(), ctx) != nullptr;
            ERR_clear_error();
            const size_t before = heap_in_use();
            int ret = 0;
            Bytes got;
            {
                // The result is a TA number: made, read and freed as TA code.
                tee::testing::TaContext in_ta;
                BIGNUM *out = BN_new();
                ret = ta::rsa_mod_inverse_vartime(out, y.get(), m.get());
                got = bn_bytes(out);
                BN_free(out);
            }
            EXPECT_EQ(heap_in_use(), before);
            if (invertible) {
                ASSERT_EQ(ret, 1) << i;
                EXPECT_EQ(got, bn_bytes(want.get())) << i;
            } else {
                EXPECT_EQ(ret, -1);
            }
        }
    }
    // A product of primes and a multiple of one of them.
    Bn p = prime(256), q = prime(256), n(BN_new()), out(BN_new());
    BN_mul(n.get(), p.get(), q.get(), ctx);
    BN_mul_word(p.get(), 5);
    {
        tee::testing::TaContext in_ta;
        EXPECT_EQ(ta::rsa_mod_inverse_vartime(out.get(), p.get(), n.get()), -1);
    }
    // Arguments out of range.
    Bn m = random_odd(512), even(BN_dup(m.get())), zero(BN_new()), one(BN_new());
    BN_add_word(even.get(), 1);
    BN_zero(zero.get());
    BN_one(one.get());
    struct Case {
        const char *what;
        const BIGNUM *y;
        const BIGNUM *m;
    } cases[] = {{"y = 0", zero.get(), m.get()},
                 {"y = m", m.get(), m.get()},
                 {"even m", one.get(), even.get()},
                 {"m = 1", zero.get(), one.get()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tee::testing::TaContext in_ta;
        EXPECT_EQ(ta::rsa_mod_inverse_vartime(out.get(), c.y, c.m), -1);
    }
    BN_CTX_free(ctx);
}

// PKCS#1 v1.5 is deterministic, so the blinded signature must equal
// OpenSSL's byte for byte: for keys of several sizes (one above what the
// cache of n's contexts takes), with q > p, with primes of different word
// counts (whose shorter prime reduces the inputs in several steps), and
// many messages.
TEST_F(RsaPrivateOpTest, SignaturesEqualOpenSslForManyKeys) {
    struct Key {
        std::string what;
        TaRsa record;
    };
    std::vector<Key> keys;
    // key2049.pem: a 1025-bit and a 1024-bit prime (17 and 16 words).
    for (const char *file : {"key2048a.pem", "key2048b.pem", "key4096.pem", "key2049.pem"}) {
        Pkey k = load_pem_key(file);
        ASSERT_TRUE(k);
        keys.push_back({file, to_ta_rsa(k.get())});
        keys.push_back({std::string(file) + ", q > p", swapped(k.get())});
    }
    for (int bits : {1024, 1536, 2056}) {
        Pkey k = generate_key(bits);
        ASSERT_TRUE(k);
        keys.push_back({std::to_string(bits) + " bits", to_ta_rsa(k.get())});
    }
    // r^e is raised bit by bit of e in each half: a short, a long and a
    // sparse exponent, and a small key.
    struct ExpCase {
        int bits;
        unsigned long e;
    } exps[] = {{2048, 3}, {2048, 1000003}, {1024, 0x80000001ul}, {512, 65537}};
    for (const ExpCase &x : exps) {
        Pkey k = generate_key(x.bits, x.e);
        ASSERT_TRUE(k);
        keys.push_back({std::to_string(x.bits) + " bits, e = " + std::to_string(x.e),
                        to_ta_rsa(k.get())});
    }
    {
        // Same word count, different bit lengths, and very different sizes.
        Bn p = prime(1000), q = prime(1024), a = prime(512), b = prime(1536);
        keys.push_back({"1000 + 1024-bit primes", record_from_primes(p.get(), q.get())});
        keys.push_back({"1024 + 1000-bit primes", record_from_primes(q.get(), p.get())});
        // One word apart; and a modulus of 33 words, which the 8-word prime
        // reduces in three steps of 16 words.
        Bn w17 = prime(1040), w25 = prime(1600);
        keys.push_back({"1040 + 1024-bit primes", record_from_primes(w17.get(), q.get())});
        keys.push_back({"1024 + 1040-bit primes", record_from_primes(q.get(), w17.get())});
        keys.push_back({"1600 + 512-bit primes", record_from_primes(w25.get(), a.get())});
        keys.push_back({"512 + 1536-bit primes", record_from_primes(a.get(), b.get())});
        keys.push_back({"1536 + 512-bit primes", record_from_primes(b.get(), a.get())});
        // Above the cache's 4096 bits: n's context is made for the call.
        Bn big_p = prime(2064), big_q = prime(2064);
        keys.push_back({"4128-bit modulus", record_from_primes(big_p.get(), big_q.get())});
    }
    for (Key &key : keys) {
        SCOPED_TRACE(key.what);
        Pkey oracle = to_pkey(key.record.get());
        ASSERT_TRUE(oracle);
        for (int i = 0; i < 6; ++i) {
            const bool sha1 = i % 2 == 0;
            const Bytes msg(static_cast<size_t>(i * 37), static_cast<uint8_t>(i));
            const Bytes hash = digest(sha1 ? EVP_sha1() : EVP_sha256(), msg);
            const int id = sha1 ? ta::HASH_ID_SHA1 : ta::HASH_ID_SHA256;
            int status = -1;
            const Bytes sig = sign(key.record.get(), id, hash, &status);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(sig, openssl_sign(oracle.get(), sha1 ? EVP_sha1() : EVP_sha256(), hash));
            // The verifier takes moduli up to 4096 bits.
            if (ta::rsa_modulus_len(key.record.get()) <= ta::RSA_MAX_MODULUS_BYTES) {
                EXPECT_EQ(verify(key.record.get(), id, hash, sig), 0);
            }
        }
    }
}

// A fault in one CRT half gives a signature that is right modulo one prime
// only, so gcd(s^e - EM, n) is that prime: the check after signing (verify
// with the public key, as SIGN_DATA does) is what keeps such a signature
// from leaving.
TEST_F(RsaPrivateOpTest, CheckAfterSigningCatchesAFaultyHalf) {
    Pkey k = load_pem_key("key2048a.pem");
    struct Case {
        const char *what;
        BIGNUM *ta::RSA::*slot;
        BIGNUM *ta::RSA::*revealed;
    } cases[] = {{"dP", &ta::RSA::dmp1, &ta::RSA::q},
                 {"dQ", &ta::RSA::dmq1, &ta::RSA::p},
                 {"qInv", &ta::RSA::iqmp, &ta::RSA::q}};
    const Bytes hash = digest(EVP_sha256(), Bytes{'f', 'a', 'u', 'l', 't'});
    const Bytes good = openssl_sign(k.get(), EVP_sha256(), hash);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TaRsa r = to_ta_rsa(k.get());
        {
            tee::testing::TaContext in_ta;
            BN_add_word(r.get()->*c.slot, 2);
        }
        int status = -1;
        const Bytes sig = sign(r.get(), ta::HASH_ID_SHA256, hash, &status);
        ASSERT_EQ(status, 0);
        EXPECT_NE(sig, good);
        EXPECT_EQ(verify(r.get(), ta::HASH_ID_SHA256, hash, sig), -2);

        // s^e - EM shares exactly one prime with n.
        BN_CTX *ctx = BN_CTX_new();
        Bytes em = openssl_raw_public(k.get(), good);
        Bn s(BN_bin2bn(sig.data(), static_cast<int>(sig.size()), nullptr));
        Bn m(BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr));
        Bn se(BN_new()), g(BN_new());
        BN_mod_exp(se.get(), s.get(), r->e, r->n, ctx);
        BN_mod_sub(se.get(), se.get(), m.get(), r->n, ctx);
        BN_gcd(g.get(), se.get(), r->n, ctx);
        EXPECT_EQ(BN_cmp(g.get(), r.get()->*c.revealed), 0);
        BN_CTX_free(ctx);
    }
}

// Verification switching between keys uses each key's own modulus: more
// keys than the cache holds, in the order A, B, A and then round robin.
// Every call leaves the secure heap as it was (entries live outside it).
TEST_F(RsaPrivateOpTest, CachedContextsFollowTheModulus) {
    ta::rsa_mont_cache_clear();
    const int count = ta::RSA_MONT_CACHE_SLOTS + 2;
    std::vector<TaRsa> records;
    std::vector<Bytes> sigs;
    const Bytes hash = digest(EVP_sha256(), Bytes{'c', 'a', 'c', 'h', 'e'});
    for (int i = 0; i < count; ++i) {
        Pkey k = generate_key(1024);
        ASSERT_TRUE(k);
        sigs.push_back(openssl_sign(k.get(), EVP_sha256(), hash));
        records.push_back(to_ta_rsa(k.get(), false));
    }
    struct Step {
        int key;
        bool miss;
    };
    std::vector<Step> steps = {{0, true}, {1, true}, {0, false}, {1, false}};
    for (int i = 2; i < count; ++i) steps.push_back({i, true});
    // The last SLOTS keys are held now; keys 0 and 1 were replaced.
    steps.push_back({count - 1, false});
    steps.push_back({0, true});
    steps.push_back({0, false});
    for (size_t s = 0; s < steps.size(); ++s) {
        SCOPED_TRACE(testing::Message() << "step " << s << ", key " << steps[s].key);
        const int key = steps[s].key;
        const int other = (key + 1) % count;
        const unsigned long misses = ta::rsa_mont_cache_misses();
        EXPECT_EQ(verify(records[key].get(), ta::HASH_ID_SHA256, hash, sigs[key]), 0);
        EXPECT_EQ(ta::rsa_mont_cache_misses() - misses, steps[s].miss ? 1u : 0u);
        // Refused as not matching (-2) or as not below this n (-3).
        EXPECT_NE(verify(records[key].get(), ta::HASH_ID_SHA256, hash, sigs[other]), 0);
        EXPECT_LE(ta::rsa_mont_cache_entries(), static_cast<int>(ta::RSA_MONT_CACHE_SLOTS));
    }
}

// The blinding pair held with a cached modulus: each signature leaves the
// squares of its pair for the next one (r*r^-1 = 1 throughout), a fresh
// pair follows the last of RSA_BLINDING_USES uses, and the end of the TA
// instance clears every pair. The signatures stay OpenSSL's throughout.
TEST_F(RsaPrivateOpTest, HeldBlindingPairIsSquaredRenewedAndCleared) {
    Pkey k = load_pem_key("key2048a.pem");
    TaRsa r = to_ta_rsa(k.get());
    ta::rsa_mont_cache_clear();
    const int len = ta::rsa_modulus_len(r.get());
    BN_CTX *ctx = BN_CTX_new();
    auto held = [&](Bn *hr, Bn *hrinv) {
        const ta::rsa_held_blinding *b = ta::rsa_public_blinding(r->n);
        if (b == nullptr) return -1;
        hr->reset(BN_bin2bn(b->r, len, nullptr));
        hrinv->reset(BN_bin2bn(b->rinv, len, nullptr));
        return b->uses;
    };
    Bn prev_r, prev_rinv;
    const int calls = 2 * ta::RSA_BLINDING_USES + 3;
    for (int i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        const Bytes hash = digest(EVP_sha256(), Bytes(static_cast<size_t>(i), 0x5c));
        int status = -1;
        const Bytes sig = sign(r.get(), ta::HASH_ID_SHA256, hash, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(sig, openssl_sign(k.get(), EVP_sha256(), hash));
        Bn hr, hrinv;
        const int uses = held(&hr, &hrinv);
        ASSERT_EQ(uses, i % ta::RSA_BLINDING_USES + 1);
        Bn one(BN_new());
        BN_mod_mul(one.get(), hr.get(), hrinv.get(), r->n, ctx);
        EXPECT_TRUE(BN_is_one(one.get()));
        if (uses > 1) {
            // This call used what the last one left, and leaves its squares.
            Bn want_r(BN_new()), want_rinv(BN_new());
            BN_mod_sqr(want_r.get(), prev_r.get(), r->n, ctx);
            BN_mod_sqr(want_rinv.get(), prev_rinv.get(), r->n, ctx);
            EXPECT_EQ(BN_cmp(hr.get(), want_r.get()), 0);
            EXPECT_EQ(BN_cmp(hrinv.get(), want_rinv.get()), 0);
        }
        prev_r = std::move(hr);
        prev_rinv = std::move(hrinv);
    }
    BN_CTX_free(ctx);
    {
        tee::testing::TaContext in_ta;
        TA_DestroyEntryPoint();
    }
    const ta::rsa_held_blinding *b = ta::rsa_public_blinding(r->n);
    ASSERT_NE(b, nullptr);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(b);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof *b, [](unsigned char c) { return c == 0; }));
}

}  // namespace
