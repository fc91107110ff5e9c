// libcrypto bound to the TA: while TA code runs, numbers and contexts live
// on the secure heap and are wiped when released; random bytes come from
// the platform generator; the OS's own libcrypto use stays off the heap.
// Long prime-generation loops do not exhaust the heap.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "crypto/sec_alloc.h"
#include "platform/Digest.h"
#include "tee/faults.h"
#include "tee/testing.h"
#include "test_support.h"

namespace {

using vexir_test::ConsoleCapture;
using vexir_test::heap_stats;

// Whether `n` consecutive octets `c` occur anywhere in the heap's area, of
// which `inside` must be part. Read from a copy: under AddressSanitizer the
// bytes of free blocks are poisoned.
bool heap_holds_run(const void *inside, uint8_t c, size_t n) {
    EXPECT_TRUE(ta::sec_owns(inside));
    std::vector<uint8_t> area(ta::SEC_HEAP_SIZE);
    ta::sec_snapshot(area.data(), area.size());
    size_t run = 0;
    for (uint8_t b : area) {
        run = b == c ? run + 1 : 0;
        if (run == n) return true;
    }
    return false;
}

class LibcryptoBinding : public vexir_test::TeeTest {};

TEST_F(LibcryptoBinding, NumbersMadeByTaCodeLiveOnTheSecureHeapAndAreWiped) {
    const ta::sec_heap_stats before = heap_stats();
    tee::testing::run_in_ta_context([&] {
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *a = BN_new();
        BIGNUM *r = BN_new();
        ASSERT_TRUE(ctx && a && r);
        EXPECT_TRUE(ta::sec_owns(ctx));
        EXPECT_TRUE(ta::sec_owns(a));

        unsigned char secret[256];
        std::memset(secret, 0xA7, sizeof secret);
        ASSERT_NE(BN_bin2bn(secret, sizeof secret, a), nullptr);
        ASSERT_EQ(BN_mod_exp(r, a, BN_value_one(), a, ctx), 1);
        EXPECT_GT(heap_stats().bytes_in_use, before.bytes_in_use);
        EXPECT_TRUE(heap_holds_run(a, 0xA7, 200));

        BN_CTX_free(ctx);
        BN_clear_free(r);
        // A plain free, not a clearing one: the heap's wipe alone must
        // remove the secret.
        BN_free(a);
        EXPECT_FALSE(heap_holds_run(a, 0xA7, 8));
    });
    const ta::sec_heap_stats after = heap_stats();
    EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    EXPECT_GT(after.peak_in_use, before.bytes_in_use);
}

TEST_F(LibcryptoBinding, OutsideTaContextLibcryptoStaysOffTheHeap) {
    const ta::sec_heap_stats before = heap_stats();
    BIGNUM *a = BN_new();
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(ta::sec_owns(a));
    ASSERT_EQ(BN_rand(a, 1024, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 1);
    BN_free(a);
    EXPECT_EQ(heap_stats().peak_in_use, before.peak_in_use);
}

TEST_F(LibcryptoBinding, OsDigestDuringTaContextLeavesTheHeapUntouched) {
    ta::sec_reset_peak();
    const ta::sec_heap_stats before = heap_stats();
    tee::testing::run_in_ta_context([&] {
        uint8_t data[1000];
        std::memset(data, 0x61, sizeof data);
        uint8_t d1[ta::SHA1_DIGEST_LEN];
        uint8_t d256[ta::SHA256_DIGEST_LEN];
        uint8_t d512[ta::SHA512_DIGEST_LEN];
        EXPECT_EQ(ta::getSHA1Digest(data, sizeof data, d1), 0);
        EXPECT_EQ(ta::getSHA256Digest(data, sizeof data, d256), 0);
        EXPECT_EQ(ta::getSHA512Digest(data, sizeof data, d512), 0);
    });
    const ta::sec_heap_stats after = heap_stats();
    EXPECT_EQ(after.peak_in_use, before.bytes_in_use);
    EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    EXPECT_EQ(after.untouched, before.untouched);
}

TEST_F(LibcryptoBinding, RandomBytesOfTaCodeComeFromThePlatformGenerator) {
    const std::string line = "[D]VEXIR Random bytes generated\n";
    BIGNUM *a = BN_new();
    ASSERT_NE(a, nullptr);
    {
        ConsoleCapture log;
        ASSERT_EQ(BN_rand(a, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 1);
        EXPECT_FALSE(log.contains(line));
    }
    BN_free(a);
    tee::testing::run_in_ta_context([&] {
        ConsoleCapture log;
        BIGNUM *b = BN_new();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(BN_rand(b, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 1);
        EXPECT_TRUE(log.contains(line));
        BN_free(b);
    });
}

#ifdef VEXIR_FAULT_INJECTION
TEST_F(LibcryptoBinding, HeapFailureReachesLibcryptoAsNull) {
    tee::testing::run_in_ta_context([&] {
        tee::faults::arm(tee::faults::Kind::HeapAlloc, 1);
        BIGNUM *a = BN_new();
        tee::faults::disarm();
        EXPECT_EQ(a, nullptr);
        BN_free(a);
    });
}
#endif

// Prime generation allocates and releases many differently sized numbers
// and contexts; on a heap that never merged free blocks, about ten 1024-bit
// primes were enough to exhaust the 192 KiB area.
TEST_F(LibcryptoBinding, HundredsOfPrimeGenerationsDoNotExhaustTheHeap) {
    const ta::sec_heap_stats before = heap_stats();
    ta::sec_reset_peak();
    int generated = 0;
    tee::testing::run_in_ta_context([&] {
        for (int i = 0; i < 200; ++i) {
            BIGNUM *p = BN_new();
            ASSERT_NE(p, nullptr) << "after " << i << " primes";
            ASSERT_EQ(BN_generate_prime_ex(p, 1024, 0, nullptr, nullptr, nullptr), 1)
                << "after " << i << " primes";
            EXPECT_TRUE(ta::sec_owns(p));
            BN_clear_free(p);
            ++generated;
        }
    });
    EXPECT_EQ(generated, 200);
    const ta::sec_heap_stats after = heap_stats();
    EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    EXPECT_LT(after.peak_in_use, ta::SEC_HEAP_SIZE / 4);
    EXPECT_LE(after.free_blocks, 4u);
    EXPECT_GE(after.untouched + after.largest_free, ta::SEC_HEAP_SIZE - 8192);
}

}  // namespace
