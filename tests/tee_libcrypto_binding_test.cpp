// libcrypto bound to the TA while TA code runs: allocations to the TA's
// heap, random bytes from the TA's generator, and the OS's own libcrypto
// use kept off the TA heap. A stub binding stands in for the TA's heap.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "tee/emulator.h"
#include "tee/testing.h"
#include "tee_internal_api.h"
#include "test_support.h"
#include "zelt_secure_object.h"

using vexir_test::Bytes;
using vexir_test::TempDir;

// The TA's EC codec works on EC_KEY, deprecated in OpenSSL 3.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// A bump heap with a size header per block and counters.
struct StubHeap {
    // The 16-byte alignment, together with 16-byte headers and block sizes rounded to 16, keeps
    // each returned pointer 16-byte aligned.
    alignas(16) static inline uint8_t arena[4u << 20];
    // Offset of the next unused byte. It only grows until reset(); freeing gives no space back.
    static inline size_t top = 0;
    // `live` is blocks handed out minus blocks freed, so zero means nothing was left behind.
    // `rands` counts calls, not bytes.
    static inline int mallocs = 0, frees = 0, reallocs = 0, live = 0, rands = 0;
    static inline bool exhausted = false;

    // Clears the counters and rewinds the arena, but not the generator's `state` or `last`. Blocks
    // handed out before this call will be overlapped by later ones.
    static void reset() {
        top = 0;
        mallocs = frees = reallocs = live = rands = 0;
        exhausted = false;
    }
    static void *malloc_fn(size_t n) {
        // Room for the header plus the block, rounded up to 16: a request of 100 bytes takes 128,
        // a request of 1 byte takes 32.
        const size_t need = (n + 16 + 15) & ~size_t{15};
        // A refused request changes no counter, so failures do not disturb `live`.
        if (exhausted || top + need > sizeof arena) return nullptr;
        uint8_t *p = arena + top;
        top += need;
        std::memcpy(p, &n, sizeof n);
        ++mallocs;
        ++live;
        return p + 16;
    }
    // Reads the size stored 16 bytes before the block, so `p` must be exactly a pointer that
    // malloc_fn returned.
    static size_t size_of(const void *p) {
        size_t n = 0;
        std::memcpy(&n, static_cast<const uint8_t *>(p) - 16, sizeof n);
        return n;
    }
    // Wipes the block but leaves its header and its space in place. Null is ignored and not
    // counted; a second free of the same block would be counted and push `live` below zero.
    static void free_fn(void *p) {
        if (!p) return;
        std::memset(p, 0, size_of(p));
        ++frees;
        --live;
    }
    // Moves the contents to a new block even when shrinking. Success also adds one to `mallocs`
    // and one to `frees`, leaving `live` as it was. When no space is left the old block stays
    // valid, as with standard realloc.
    static void *realloc_fn(void *p, size_t n) {
        ++reallocs;
        void *q = malloc_fn(n);
        if (!q) return nullptr;
        std::memcpy(q, p, std::min(n, size_of(p)));
        free_fn(p);
        return q;
    }
    // Tests the address against the whole arena, so it answers which heap a pointer belongs to,
    // not whether its block is still in use. Null is not owned.
    static int owns_fn(const void *p) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        return b >= arena && b < arena + sizeof arena;
    }
    // A recognisable (not secure) sequence; `last` keeps the start of the
    // latest answer.
    static inline uint64_t state = 0x9E3779B97F4A7C15ull;
    static inline uint8_t last[8] = {};
    // Advances a xorshift generator once per byte and keeps the low byte. The return value 1 is
    // what libcrypto takes as success.
    static int rand_fn(unsigned char *buf, int num) {
        ++rands;
        for (int i = 0; i < num; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            buf[i] = static_cast<unsigned char>(state);
        }
        // A request shorter than 8 bytes replaces only the start of `last`; compare no more bytes
        // than were asked for.
        std::memcpy(last, buf, std::min(num, 8));
        return 1;
    }
};

// Filled by position: allocate, reallocate, free, ownership, random. The incomplete bindings
// further down put nullptr in these same slots.
const TEE_LibcryptoBinding kStub = {StubHeap::malloc_fn, StubHeap::realloc_fn, StubHeap::free_fn,
                                    StubHeap::owns_fn, StubHeap::rand_fn};

class BindingTest : public ::testing::Test {
protected:
    // The binding has to be installed before boot, because boot is where it is examined and can be
    // refused.
    void SetUp() override {
        StubHeap::reset();
        tee::testing::set_libcrypto_binding(&kStub);
        std::string err;
        ASSERT_EQ(tee::boot(state_.path(), &err).result, TEE_SUCCESS) << err;
    }
    // Undoes SetUp in reverse: the OS goes down while the stub is still installed, then the stub
    // is withdrawn so that it does not carry over to the next test.
    void TearDown() override {
        tee::shutdown();
        tee::testing::set_libcrypto_binding(nullptr);
    }
    TempDir state_;
};

TEST_F(BindingTest, BootAndCommandsLeaveTheTaHeapUntouched) {
    uint32_t s = 0;
    ASSERT_EQ(tee::open_session(&s).result, TEE_SUCCESS);
    uint8_t buf[64] = {0xFE, 0, 0};
    size_t size = 3;
    // The command's outcome does not matter here, only whether running it allocates through the
    // stub.
    tee::invoke(s, 0xC4, buf, sizeof buf, &size);
    tee::close_session(s);
    // Checks `mallocs`, not `live`, so that even a block released again would be noticed.
    EXPECT_EQ(StubHeap::mallocs, 0);
}

TEST_F(BindingTest, BignumsOfTaCodeLiveOnTheTaHeap) {
    BIGNUM *ta_bn = nullptr;
    // An ASSERT inside this lambda leaves only the lambda, so the checks after it still run.
    tee::testing::run_in_ta_context([&] {
        EXPECT_TRUE(tee::testing::in_ta_context());
        ta_bn = BN_new();
        ASSERT_NE(ta_bn, nullptr);
        ASSERT_EQ(BN_set_word(ta_bn, 0x12345678), 1);
        // Shifting a 29-bit number by 4000 needs about 4029 bits, far more than the single word
        // set before, which forces a second allocation.
        ASSERT_EQ(BN_lshift(ta_bn, ta_bn, 4000), 1);  // grows the word array
    });
    EXPECT_FALSE(tee::testing::in_ta_context());
    EXPECT_TRUE(StubHeap::owns_fn(ta_bn));
    EXPECT_GE(StubHeap::mallocs, 2);
    BIGNUM *os_bn = BN_new();
    EXPECT_FALSE(StubHeap::owns_fn(os_bn));
    BN_free(os_bn);
    // Released by ownership, whoever releases it.
    const int frees = StubHeap::frees;
    // This runs outside TA context, yet the number must return to the stub heap: release goes by
    // the block's address, not by who calls.
    BN_clear_free(ta_bn);
    EXPECT_GT(StubHeap::frees, frees);
    EXPECT_EQ(StubHeap::live, 0);
}

TEST_F(BindingTest, OsServicesCalledFromTaCodeStayOffTheTaHeap) {
    // Holds TA context until the end of the test, so the calls below are made as TA code would
    // make them.
    tee::testing::TaContext ta;
    // Baseline taken after entering the context; the final comparison covers the service calls
    // alone.
    const int before = StubHeap::mallocs;
    TEE_OperationHandle op = nullptr;
    ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_SHA512, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
    uint8_t out[64];
    size_t len = sizeof out;
    ASSERT_EQ(TEE_DigestDoFinal(op, "abc", 3, out, &len), TEE_SUCCESS);
    TEE_FreeOperation(op);

    SO_AccessControlInfoType ac;
    std::memset(&ac, 0, sizeof ac);
    ac.access_flags = 1;
    const Bytes tid = vexir_test::ta_tid();
    std::memcpy(ac.ta_id.uuid, tid.data(), 16);
    uint8_t plain[32] = {1, 2, 3};
    uint8_t wrapped[200];
    // On input the room in `wrapped`, on output the length really used, which the unwrap below
    // needs as its input size.
    uint32_t wlen = sizeof wrapped;
    ASSERT_EQ(ZELT_WrapSecureObject(plain, sizeof plain, wrapped, &wlen, &ac), TEE_SUCCESS);
    uint32_t plen = sizeof plain;
    ASSERT_EQ(ZELT_UnwrapSecureObject(wrapped, wlen, plain, &plen), TEE_SUCCESS);
    uint8_t rnd[16];
    TEE_GenerateRandom(rnd, sizeof rnd);
    int32_t flag = -1;
    ASSERT_EQ(tee_get_integrity_flag(&flag), TEE_SUCCESS);

    // The services must also restore the caller's context, or later TA allocations would go to the
    // wrong heap.
    EXPECT_TRUE(tee::testing::in_ta_context());
    EXPECT_EQ(StubHeap::mallocs, before);
    EXPECT_EQ(StubHeap::rands, 0) << "TEE_GenerateRandom is the kernel's, not the binding's";
}

TEST_F(BindingTest, WarmedUpLibcryptoLeavesNothingBehindOnTheTaHeap) {
    // Process-wide state created lazily in TA context would stay live.
    tee::testing::run_in_ta_context([] {
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *p = BN_new();
        ASSERT_TRUE(ctx && p);
        ASSERT_EQ(BN_generate_prime_ex(p, 128, 0, nullptr, nullptr, nullptr), 1);
        BN_CTX_start(ctx);
        // Borrowed from `ctx`: it is given back by BN_CTX_end and must not be freed on its own.
        BIGNUM *a = BN_CTX_get(ctx);
        ASSERT_EQ(BN_mod_exp(a, p, p, p, ctx), 1);
        BN_CTX_end(ctx);
        BN_clear_free(p);
        BN_CTX_free(ctx);
        EC_KEY *k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(EC_KEY_generate_key(k), 1);
        EC_KEY_free(k);
    });
    // Guards against an empty success: had nothing reached the stub heap, zero live blocks would
    // prove nothing.
    EXPECT_GT(StubHeap::mallocs, 0);
    EXPECT_EQ(StubHeap::live, 0);
}

TEST_F(BindingTest, ErrorsQueuedByTaCodeDoNotOutliveTheCall) {
    // libcrypto copies the source location of every queued error; raised
    // in TA code, the copies sit on the TA heap until the queue is cleared.
    tee::testing::run_in_ta_context([] {
        BN_CTX *ctx = BN_CTX_new();
        BIGNUM *a = BN_new();
        BIGNUM *zero = BN_new();
        ASSERT_TRUE(ctx && a && zero);
        BN_set_word(a, 5);
        BN_zero(zero);
        // Each division by zero returns 0 and queues an error. Twenty of them exceed the 16
        // entries libcrypto's queue holds, so overwritten entries are covered as well.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(BN_div(a, nullptr, a, zero, ctx), 0);
        BN_free(zero);
        BN_free(a);
        BN_CTX_free(ctx);
    });
    // The lambda frees its numbers but never clears the error queue, so this holds only if the
    // queue is emptied as TA context ends.
    EXPECT_EQ(StubHeap::live, 0);
}

TEST_F(BindingTest, RandomBytesFollowTheContext) {
    unsigned char buf[32];
    tee::testing::run_in_ta_context([&] {
        ASSERT_EQ(RAND_bytes(buf, sizeof buf), 1);
        // An exact match shows that the bytes come straight from the bound generator and are not
        // merely seeded by it.
        EXPECT_EQ(Bytes(buf, buf + 8), Bytes(StubHeap::last, StubHeap::last + 8));
        BIGNUM *r = BN_new();
        // Private random numbers take a separate path in libcrypto, and it must reach the binding
        // too.
        ASSERT_EQ(BN_priv_rand(r, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 1);
        BN_free(r);
    });
    EXPECT_GE(StubHeap::rands, 2);
    const int rands = StubHeap::rands;
    ASSERT_EQ(RAND_bytes(buf, sizeof buf), 1);
    ASSERT_EQ(RAND_priv_bytes(buf, sizeof buf), 1);
    // Outside TA context neither the public nor the private generator may call the stub.
    EXPECT_EQ(StubHeap::rands, rands);
}

TEST_F(BindingTest, ReallocAcrossHeapsKeepsTheContents) {
    auto *p = static_cast<uint8_t *>(OPENSSL_malloc(100));
    ASSERT_FALSE(StubHeap::owns_fn(p));
    for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
    uint8_t *q = nullptr;
    // The block starts on the system heap and has no stub header, so it cannot go through
    // realloc_fn. It has to be allocated anew and copied, and `p` is invalid afterwards.
    tee::testing::run_in_ta_context(
        [&] { q = static_cast<uint8_t *>(OPENSSL_realloc(p, 5000)); });
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(StubHeap::owns_fn(q));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], i);
    // A TA block grown by the OS stays on the TA heap.
    auto *r = static_cast<uint8_t *>(OPENSSL_realloc(q, 9000));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(StubHeap::owns_fn(r));
    // Only the second growth, from 5000 to 9000 bytes, went through the stub's realloc; the move
    // between heaps did not.
    EXPECT_EQ(StubHeap::reallocs, 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(r[i], i);
    OPENSSL_free(r);
    EXPECT_EQ(StubHeap::live, 0);
}

TEST_F(BindingTest, ExhaustedTaHeapFailsWithoutFallingBackToTheSystem) {
    // Set after SetUp has booted the OS, so only the allocations in this test fail; the next
    // reset() lifts it.
    StubHeap::exhausted = true;
    tee::testing::run_in_ta_context([] {
        BIGNUM *bn = BN_new();
        EXPECT_EQ(bn, nullptr);
        BN_free(bn);
    });
    BIGNUM *os_bn = BN_new();
    EXPECT_NE(os_bn, nullptr);
    BN_free(os_bn);
}

TEST(BindingBoot, PartialHeapBindingIsRefused) {
    // Lacks only the realloc function. A plain test is used because the fixture's SetUp requires
    // boot to succeed.
    const TEE_LibcryptoBinding partial = {StubHeap::malloc_fn, nullptr, StubHeap::free_fn,
                                          StubHeap::owns_fn, nullptr};
    tee::testing::set_libcrypto_binding(&partial);
    TempDir dir;
    std::string err;
    EXPECT_NE(tee::boot(dir.path(), &err).result, TEE_SUCCESS);
    EXPECT_NE(err.find("not all of"), std::string::npos) << err;
    EXPECT_FALSE(tee::booted());
    // `partial` is local to this test, so the binding is withdrawn before it goes out of scope.
    tee::testing::set_libcrypto_binding(nullptr);
}

TEST(BindingBoot, RandomOnlyBindingKeepsTheSystemHeap) {
    StubHeap::reset();
    // Leaving out all four heap functions together is allowed, unlike leaving out some of them.
    const TEE_LibcryptoBinding rand_only = {nullptr, nullptr, nullptr, nullptr, StubHeap::rand_fn};
    tee::testing::set_libcrypto_binding(&rand_only);
    TempDir dir;
    std::string err;
    ASSERT_EQ(tee::boot(dir.path(), &err).result, TEE_SUCCESS) << err;
    tee::testing::run_in_ta_context([] {
        BIGNUM *bn = BN_new();
        EXPECT_FALSE(StubHeap::owns_fn(bn));
        unsigned char b[4];
        const int rands = StubHeap::rands;
        EXPECT_EQ(RAND_bytes(b, 4), 1);
        // One request of 4 bytes is exactly one call to the stub, even though no heap is bound.
        EXPECT_EQ(StubHeap::rands, rands + 1);
        BN_free(bn);
    });
    tee::shutdown();
    tee::testing::set_libcrypto_binding(nullptr);
}

}  // namespace
