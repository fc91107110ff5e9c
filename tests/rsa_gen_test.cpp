// RSA key generation: the shape of the key, its consistency as OpenSSL
// checks it, and the secure heap after success and failure.
#include "crypto/rsa/rsa_gen.h"
#include "rsa_test_helpers.h"
#include "tee/faults.h"

using namespace rsa_test;

namespace {

class RsaGenTest : public HeapBalancedTest {
protected:
    TaRsa generate(int bits, int *status) {
        tee::testing::TaContext in_ta;
        TaRsa r(ta::vexir_RSA_new());
        *status = r ? ta::vexir_rsa_gen_key(r.get(), bits, ta::vexir_rsa_get_exponent()) : -99;
        return r;
    }
};

// p > q with the requested sizes, n = p*q, and OpenSSL's full key check
// (primality, d, CRT values) passes on the numbers.
TEST_F(RsaGenTest, KeyShape) {
    struct Case {
        int bits;
        int bitsp;
        int bitsq;
    } cases[] = {{2048, 1024, 1024}, {2047, 1024, 1023}, {4096, 2048, 2048}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        int status = 0;
        TaRsa r = generate(c.bits, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(BN_num_bits(r->n), c.bits);
        EXPECT_EQ(BN_num_bits(r->p), c.bitsp);
        EXPECT_EQ(BN_num_bits(r->q), c.bitsq);
        EXPECT_GT(BN_cmp(r->p, r->q), 0);
        EXPECT_TRUE(BN_is_word(r->e, 65537));
        EXPECT_EQ(r->flags, 0);

        Pkey k = to_pkey(r.get());
        ASSERT_TRUE(k);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.get(), nullptr);
        EXPECT_EQ(EVP_PKEY_check(ctx), 1) << "OpenSSL refuses the generated key";
        EVP_PKEY_CTX_free(ctx);

        // d is the inverse of e modulo (p-1)(q-1), as generated.
        BN_CTX *bn = BN_CTX_new();
        Bn p1(BN_dup(r->p)), q1(BN_dup(r->q)), phi(BN_new()), de(BN_new());
        BN_sub_word(p1.get(), 1);
        BN_sub_word(q1.get(), 1);
        BN_mul(phi.get(), p1.get(), q1.get(), bn);
        BN_mod_mul(de.get(), r->d, r->e, phi.get(), bn);
        EXPECT_TRUE(BN_is_one(de.get()));
        BN_CTX_free(bn);

        tee::testing::TaContext in_ta;
        EXPECT_EQ(ta::vexir_rsa_check_keypair(r.get()), 0);
    }
}

TEST_F(RsaGenTest, TwoKeysDiffer) {
    int s1 = 0, s2 = 0;
    TaRsa a = generate(2048, &s1);
    TaRsa b = generate(2048, &s2);
    ASSERT_EQ(s1, 0);
    ASSERT_EQ(s2, 0);
    EXPECT_NE(BN_cmp(a->n, b->n), 0);
    EXPECT_NE(BN_cmp(a->p, b->q), 0);
}

// Numbers already in the record are reused, not leaked or replaced.
TEST_F(RsaGenTest, ReusesSetSlots) {
    TaRsa r;
    BIGNUM *n = nullptr;
    {
        tee::testing::TaContext in_ta;
        r.reset(ta::vexir_RSA_new());
        n = BN_new();
        r->n = n;
        ASSERT_EQ(ta::generate_RSA_key(r.get(), 1024, 65537), 1);
    }
    EXPECT_EQ(r->n, n);
    EXPECT_EQ(BN_num_bits(r->n), 1024);
}

// An even exponent (0 included) can never be coprime to p - 1: refused at
// once instead of searching for primes forever.
TEST_F(RsaGenTest, EvenExponentRefused) {
    for (unsigned long e : {0ul, 2ul, 65536ul}) {
        SCOPED_TRACE(e);
        tee::testing::TaContext in_ta;
        TaRsa r(ta::vexir_RSA_new());
        EXPECT_EQ(ta::vexir_rsa_gen_key(r.get(), 2048, e), -3);
    }
}

// Heap and random-source failures end generation with -3; the partial
// record is released by its owner without leaving blocks behind.
TEST_F(RsaGenTest, FailuresReportAndRelease) {
    struct Case {
        tee::faults::Kind kind;
        unsigned nth;
    } cases[] = {{tee::faults::Kind::HeapAlloc, 2},   {tee::faults::Kind::HeapAlloc, 5},
                 {tee::faults::Kind::HeapAlloc, 12},  {tee::faults::Kind::HeapAlloc, 60},
                 {tee::faults::Kind::HeapAlloc, 400}, {tee::faults::Kind::Random, 1},
                 {tee::faults::Kind::Random, 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " #" << c.nth);
        tee::faults::arm(c.kind, c.nth);
        int status = 0;
        TaRsa r = generate(2048, &status);
        const bool fired = tee::faults::fired();
        tee::faults::disarm();
        EXPECT_EQ(status, fired ? -3 : 0);
        r.reset();
        EXPECT_EQ(heap_in_use(), baseline_);
    }
}

}  // namespace
