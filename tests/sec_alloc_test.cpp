// The secure heap: block layout and alignment, split rule, zeroing, merging
// of free neighbours, realloc, resistance to fragmentation, the read-only
// view of the area, and what AddressSanitizer sees of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "crypto/mem_clr.h"
#include "crypto/sec_alloc.h"
#include "crypto/rand/rand_lib.h"
#include "tee/faults.h"
#include "tee/testing.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, while Clang answers through __has_feature. That query
// sits in an #if of its own, because a preprocessor without __has_feature could not parse it in
// the same condition as the defined() test.
#define SEC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEC_TEST_ASAN 1
#endif
#endif
#ifdef SEC_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using ta::SEC_HEAP_SIZE;
using vexir_test::heap_stats;

// A free block keeps two pointers at the front of its payload. Checks that freed memory is zero
// start this many bytes in, 16 where pointers are 8 bytes wide.
constexpr size_t kLinkBytes = 2 * sizeof(void *);

uint8_t *bytes(void *p) { return static_cast<uint8_t *>(p); }

struct Area {
    const uint8_t *begin = nullptr;
    size_t size = 0;
};

Area area() {
    Area a;
    ta::sec_area(&a.begin, &a.size);
    return a;
}

// Copies the whole area, so that offsets into the copy equal offsets into the heap.
std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> copy(SEC_HEAP_SIZE);
    ta::sec_snapshot(copy.data(), copy.size());
    return copy;
}

// Works on integers, so a pointer below the area wraps round to a huge offset, which peek() then
// rejects.
size_t offset_of(const void *p) {
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(p) -
                               reinterpret_cast<uintptr_t>(area().begin));
}

// `n` bytes of the area from `p`, read through a snapshot: headers, free
// blocks and the unused tail of a block are poisoned under AddressSanitizer.
std::vector<uint8_t> peek(const void *p, size_t n) {
    const size_t off = offset_of(p);
    // Comparing n with what is left after off, rather than off + n with the size, keeps the test
    // from overflowing.
    if (off > SEC_HEAP_SIZE || n > SEC_HEAP_SIZE - off) {
        ADD_FAILURE() << "not in the area: " << p << " + " << n;
        // The result still has n bytes, so callers can index it, and 0xFF makes a zero check on it
        // fail as well.
        return std::vector<uint8_t>(n, 0xFF);
    }
    const std::vector<uint8_t> copy = snapshot();
    return std::vector<uint8_t>(copy.begin() + static_cast<std::ptrdiff_t>(off),
                                copy.begin() + static_cast<std::ptrdiff_t>(off + n));
}

// Reads the 4 bytes in front of a payload. They hold the payload size without the header itself: a
// minimum block reads 92 but takes 96 bytes of the area. memcpy avoids assuming anything about the
// alignment of the copied bytes.
uint32_t header_of(void *p) {
    const std::vector<uint8_t> h = peek(bytes(p) - 4, 4);
    uint32_t s = 0;
    std::memcpy(&s, h.data(), sizeof s);
    return s;
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Whether `n` bytes of the area from `p` are zero, whoever holds them.
bool area_zero(const void *p, size_t n) {
    const std::vector<uint8_t> v = peek(p, n);
    return all_zero(v.data(), v.size());
}

// Re-initialises the heap on both sides of a test. Many tests count blocks and bytes from zero and
// expect the first payload at offset 4, and several leave guard blocks allocated at their end.
class SecHeap : public ::testing::Test {
protected:
    void SetUp() override { ta::sec_init(); }
    void TearDown() override { ta::sec_init(); }
};

TEST_F(SecHeap, FirstBlocksSitAtTheStartAlignedAndMinimumSized) {
    void *a = ta::sec_malloc(1);
    void *b = ta::sec_malloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The first payload is 4 bytes (its header) into the area.
    EXPECT_TRUE(ta::sec_owns(bytes(a) - 4));
    // One byte further down lies before the area, which pins the first header to the very start.
    EXPECT_FALSE(ta::sec_owns(bytes(a) - 5));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    // A request of 0 or 1 byte gets the 92-byte minimum payload, so with its header each block
    // takes 96 bytes and the pair 192.
    EXPECT_EQ(bytes(b) - bytes(a), 96);
    EXPECT_EQ(header_of(a), 92u);
    EXPECT_EQ(header_of(b), 92u);
    EXPECT_EQ(heap_stats().bytes_in_use, 192u);
    EXPECT_EQ(heap_stats().untouched, SEC_HEAP_SIZE - 192);
}

TEST_F(SecHeap, EveryPayloadIsAlignedWhateverTheSizes) {
    std::vector<void *> blocks;
    // Mostly odd sizes, so that an allocator that forgot to round would misalign the block that
    // follows.
    for (size_t n : {1u, 93u, 95u, 97u, 101u, 203u, 333u, 1001u, 4097u}) {
        void *p = ta::sec_malloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
        EXPECT_GE(header_of(p), n);
        blocks.push_back(p);
    }
    // Recycled and split blocks stay aligned too.
    ta::sec_free(blocks[7]);
    // The freed block came from the request for 1001 bytes and lies between live neighbours. The
    // first request for 100 must reuse its start. The second checks alignment after that split.
    void *q = ta::sec_malloc(100);
    void *r = ta::sec_malloc(100);
    EXPECT_EQ(q, blocks[7]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(std::max_align_t), 0u);
}

TEST_F(SecHeap, WholeAreaIsOneBlockOnAFreshHeap) {
    // With the 4-byte header this is one byte more than the area holds.
    EXPECT_EQ(ta::sec_malloc(SEC_HEAP_SIZE - 3), nullptr);
    EXPECT_EQ(ta::sec_malloc(SIZE_MAX), nullptr);
    // Adding the header to this size wraps: SIZE_MAX - 2 + 4 is 1. A size check done after the
    // addition would let it through.
    EXPECT_EQ(ta::sec_malloc(SIZE_MAX - 2), nullptr);
    void *all = ta::sec_malloc(SEC_HEAP_SIZE - 4);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(heap_stats().untouched, 0u);
    // Even an empty request needs a 96-byte block, and nothing is left.
    EXPECT_EQ(ta::sec_malloc(0), nullptr);
    ta::sec_free(all);
    EXPECT_EQ(heap_stats().untouched, SEC_HEAP_SIZE);
    EXPECT_EQ(heap_stats().bytes_in_use, 0u);
}

// A freed block between two live ones (so that nothing merges) serving a
// smaller request: split when the rest can hold a header and a minimum
// block, else handed out whole.
TEST_F(SecHeap, FreeBlockIsSplitOnlyWhenTheRestIsABlock) {
    // Payload sizes are rounded so that 4 + size is a multiple of the
    // payload alignment.
    const auto rounded = [](size_t n) {
        // With an alignment of 16, a request of 100 gives (100 + 4 + 15) / 16 * 16 - 4 = 108, and
        // 109 gives 124.
        const size_t a = alignof(std::max_align_t);
        return static_cast<uint32_t>((n + 4 + a - 1) / a * a - 4);
    };
    struct Case {
        size_t request;
        bool split;
    };
    // The middle block has a 204-byte payload. A split must leave at least 92 bytes after the new
    // 4-byte header, so the largest front part is 108. A request for 109 becomes 124 at 16-byte
    // alignment, which would leave 76, and the block is handed out whole.
    const Case cases[] = {
        {100, true},   // 204 - 100 - 4 left
        {108, true},   // exactly the smallest rest: 204 - 108 - 4 = 92
        {109, false},  // rounded beyond 108, rest too small
        {150, false}, {201, false}, {203, false}, {204, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        // Each case needs the same layout, with the hole as the single free block.
        ta::sec_init();
        void *before = ta::sec_malloc(92);
        void *block = ta::sec_malloc(200);
        void *after = ta::sec_malloc(92);
        ASSERT_NE(after, nullptr);
        ASSERT_EQ(header_of(block), 204u);  // 200 rounded for alignment
        ta::sec_free(block);
        ASSERT_EQ(heap_stats().free_blocks, 1u);

        void *p = ta::sec_malloc(c.request);
        EXPECT_EQ(p, block);
        if (c.split) {
            const uint32_t front = rounded(c.request);
            const uint32_t rest = 204 - front - 4;
            EXPECT_EQ(header_of(p), front);
            EXPECT_EQ(heap_stats().free_blocks, 1u);
            EXPECT_EQ(heap_stats().largest_free, rest);
            // Asking for exactly the rest must find it directly behind the front part and its
            // header, which shows that no byte was lost in the split.
            void *q = ta::sec_malloc(rest);
            EXPECT_EQ(q, bytes(block) + front + 4);
            EXPECT_EQ(header_of(q), rest);
        } else {
            EXPECT_EQ(header_of(p), 204u);
            EXPECT_EQ(heap_stats().free_blocks, 0u);
        }
        (void)before;
    }
}

TEST_F(SecHeap, FreedPayloadReadsAsZeroAndRecycledBlocksComeBackClean) {
    void *guard0 = ta::sec_malloc(92);
    // 300 + 4 is a multiple of 16, so the payload is exactly what was asked for and filling all of
    // it stays within the caller's bytes. The guards on both sides keep the block from merging or
    // returning to the untouched end.
    void *p = ta::sec_malloc(300);
    void *guard1 = ta::sec_malloc(92);
    ASSERT_NE(guard1, nullptr);
    const uint32_t size = header_of(p);
    std::memset(p, 0xA5, size);
    ta::sec_free(p);
    // Only the list links lie in a free block's payload.
    EXPECT_TRUE(area_zero(bytes(p) + kLinkBytes, size - kLinkBytes));
    // Asks for the full payload, so the check that follows may read it directly. It starts at byte
    // 0 because the list links must be gone too once the block is handed out.
    void *again = ta::sec_malloc(size);
    ASSERT_EQ(again, p);
    EXPECT_TRUE(all_zero(bytes(again), size));
    (void)guard0;
}

TEST_F(SecHeap, FreeMergesNeighboursInAnyOrder) {
    // All six orders of freeing three adjacent blocks. They cover merging with the block before,
    // with the block after, and with both at once, as when the middle one goes last.
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto &order : orders) {
        SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
        ta::sec_init();
        void *lead = ta::sec_malloc(92);
        // Whole blocks (4 + size a multiple of the alignment), so that the
        // bytes asked for are all of each payload.
        const size_t sizes[3] = {108, 508, 92};
        void *blk[3] = {ta::sec_malloc(sizes[0]), ta::sec_malloc(sizes[1]),
                        ta::sec_malloc(sizes[2])};
        void *tail = ta::sec_malloc(92);
        ASSERT_NE(tail, nullptr);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(header_of(blk[i]), sizes[i]);
            std::memset(blk[i], 0x5A, sizes[i]);
        }
        // Distance from the first payload to the tail's payload, headers included: 112 + 512 + 96
        // = 720. The merged block spends 4 of those on its own header, which leaves a payload of
        // 716.
        const size_t span = static_cast<size_t>(bytes(tail) - bytes(blk[0]));

        for (int i : order) ta::sec_free(blk[i]);
        EXPECT_EQ(heap_stats().free_blocks, 1u);
        EXPECT_EQ(heap_stats().largest_free, span - 4);
        // The merged block's payload is clean apart from its links,
        // including the headers of the blocks it swallowed.
        EXPECT_TRUE(area_zero(bytes(blk[0]) + kLinkBytes, span - 4 - kLinkBytes));
        // Only a block that really covers the whole span can serve this request at the old start.
        void *whole = ta::sec_malloc(span - 4);
        EXPECT_EQ(whole, blk[0]);
        (void)lead;
    }
}

TEST_F(SecHeap, BlocksBorderingTheUntouchedEndAreGivenBack) {
    // Whole blocks, so that filling what was asked for fills each payload.
    void *a = ta::sec_malloc(1004);
    void *b = ta::sec_malloc(92);
    void *c = ta::sec_malloc(2012);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(header_of(a), 1004u);
    ASSERT_EQ(header_of(c), 2012u);
    std::memset(a, 0xFF, 1004);
    std::memset(c, 0xFF, 2012);
    // What the untouched end should measure once c is back: its payload and its header, 2016 bytes
    // in all.
    const size_t untouched_with_a_b = heap_stats().untouched + (4 + header_of(c));

    ta::sec_free(c);
    // The block next to the untouched end is absorbed by it and does not stay on the free list.
    EXPECT_EQ(heap_stats().free_blocks, 0u);
    EXPECT_EQ(heap_stats().untouched, untouched_with_a_b);
    ta::sec_free(a);  // a hole, b still in use
    EXPECT_EQ(heap_stats().free_blocks, 1u);
    ta::sec_free(b);  // joins a and goes back with it
    EXPECT_EQ(heap_stats().free_blocks, 0u);
    EXPECT_EQ(heap_stats().untouched, SEC_HEAP_SIZE);
    EXPECT_EQ(heap_stats().bytes_in_use, 0u);

    // The given-back area is as zero as at load.
    void *all = ta::sec_malloc(SEC_HEAP_SIZE - 4);
    ASSERT_EQ(all, a);
    EXPECT_TRUE(all_zero(bytes(all), SEC_HEAP_SIZE - 4));
}

TEST_F(SecHeap, ReallocKeepsGrowsAndFailsSafely) {
    EXPECT_EQ(ta::sec_realloc(nullptr, 0), nullptr);
    void *p = ta::sec_realloc(nullptr, 50);
    ASSERT_NE(p, nullptr);
    // The 50-byte request received a 92-byte payload, so both shrinking to 10 and growing to 92
    // fit where the block is. The second call also makes all 92 bytes the caller's before they are
    // filled.
    EXPECT_EQ(ta::sec_realloc(p, 10), p);
    EXPECT_EQ(ta::sec_realloc(p, 92), p);
    // The values 1 to 92 are never zero, so a byte that was not copied would show up against
    // freshly zeroed memory.
    for (uint32_t i = 0; i < 92; ++i) bytes(p)[i] = static_cast<uint8_t>(i + 1);

    void *pin = ta::sec_malloc(92);  // keeps p from merging into the end
    void *q = ta::sec_realloc(p, 1000);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    for (uint32_t i = 0; i < 92; ++i) ASSERT_EQ(bytes(q)[i], i + 1);
    // The block left behind by the move must have been cleared as if by sec_free, with only its
    // links remaining.
    EXPECT_TRUE(area_zero(bytes(p) + kLinkBytes, 92 - kLinkBytes));

    // A growth the heap cannot serve leaves the block with its caller.
    EXPECT_EQ(ta::sec_realloc(q, SEC_HEAP_SIZE), nullptr);
    for (uint32_t i = 0; i < 92; ++i) ASSERT_EQ(bytes(q)[i], i + 1);

    const size_t in_use = heap_stats().bytes_in_use;
    // Size zero frees the block and returns null. Unlike the failure above, the null here means
    // that q is no longer the caller's.
    EXPECT_EQ(ta::sec_realloc(q, 0), nullptr);
    EXPECT_LT(heap_stats().bytes_in_use, in_use);
    ta::sec_free(pin);
    EXPECT_EQ(heap_stats().bytes_in_use, 0u);
}

// Pointers that did not come from sec_malloc, or came back twice, must not
// corrupt the free list or anybody's memory.
TEST_F(SecHeap, ForeignAndRepeatedFreesAreIgnored) {
    uint8_t outside[128];
    std::memset(outside, 0x77, sizeof outside);
    // Points into a stack buffer with room in front of it, so that a header read or link write
    // there would stay in the buffer, and a write would disturb the 0x77 fill.
    ta::sec_free(outside + 16);
    for (uint8_t b : outside) ASSERT_EQ(b, 0x77);
    EXPECT_FALSE(ta::sec_owns(outside));
    EXPECT_FALSE(ta::sec_owns(nullptr));

    void *a = ta::sec_malloc(92);
    void *b = ta::sec_malloc(300);
    void *c = ta::sec_malloc(92);
    ASSERT_NE(c, nullptr);
    ta::sec_free(bytes(b) + 8);  // inside a block, not its start
    EXPECT_EQ(heap_stats().free_blocks, 0u);
    ta::sec_free(b);
    ta::sec_free(b);
    EXPECT_EQ(heap_stats().free_blocks, 1u);
    const ta::sec_heap_stats s = heap_stats();
    // The second free must not be deducted again: a and c remain, at 96 bytes each.
    EXPECT_EQ(s.bytes_in_use, 2u * 96u);

    // The block is handed out once, not twice.
    void *x = ta::sec_malloc(300);
    void *y = ta::sec_malloc(300);
    EXPECT_EQ(x, b);
    EXPECT_NE(y, b);
    (void)a;
}

TEST_F(SecHeap, PeakFollowsUseAndResets) {
    void *a = ta::sec_malloc(1000);
    void *b = ta::sec_malloc(1000);
    const size_t both = heap_stats().bytes_in_use;
    ta::sec_free(b);
    // Freeing lowers the current use but not the peak.
    EXPECT_EQ(heap_stats().peak_in_use, both);
    ta::sec_reset_peak();
    // A reset brings the peak down to what is in use now, not to zero. One block of the pair is
    // still live, so the peak stays at half of the former total after that one is freed too.
    EXPECT_EQ(heap_stats().peak_in_use, heap_stats().bytes_in_use);
    ta::sec_free(a);
    EXPECT_EQ(heap_stats().peak_in_use, both / 2);
}

TEST_F(SecHeap, AreaIsWhatSecOwnsAcceptsAndSnapshotsCopyItAsItStands) {
    const Area a = area();
    ASSERT_EQ(a.size, SEC_HEAP_SIZE);
    // The bounds are tested on integers, since forming a pointer before the area is undefined. The
    // first and last byte belong to it, the byte on either side does not.
    const uintptr_t lo = reinterpret_cast<uintptr_t>(a.begin);
    EXPECT_TRUE(ta::sec_owns(a.begin));
    EXPECT_TRUE(ta::sec_owns(reinterpret_cast<const void *>(lo + a.size - 1)));
    EXPECT_FALSE(ta::sec_owns(reinterpret_cast<const void *>(lo - 1)));
    EXPECT_FALSE(ta::sec_owns(reinterpret_cast<const void *>(lo + a.size)));

    // Laid out at 16-byte alignment, the payloads start at offsets 4, 116 and 420, and the
    // untouched end begins at 512. The last block keeps the freed one from merging into that end.
    void *live = ta::sec_malloc(100);
    void *freed = ta::sec_malloc(300);
    void *pin = ta::sec_malloc(92);
    ASSERT_NE(pin, nullptr);
    for (size_t i = 0; i < 100; ++i) bytes(live)[i] = static_cast<uint8_t>(i + 1);
    std::memset(freed, 0xA5, 300);
    ta::sec_free(freed);

    // Payloads, headers, free blocks and the untouched end as they stand.
    const std::vector<uint8_t> copy = snapshot();
    // Reads a header out of the copy, given the offset of the payload behind it.
    const auto header_at = [&](size_t off) {
        uint32_t s = 0;
        std::memcpy(&s, &copy[off - 4], sizeof s);
        return s;
    };
    const size_t live_off = offset_of(live);
    const size_t freed_off = offset_of(freed);
    const size_t end_off = offset_of(pin) + 92;
    ASSERT_EQ(live_off, 4u);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(copy[live_off + i], i + 1) << i;
    // 100 bytes, rounded so that header and payload fill whole alignment units.
    const size_t unit = alignof(std::max_align_t);
    EXPECT_EQ(header_at(live_off), (4 + 100 + unit - 1) / unit * unit - 4);
    EXPECT_EQ(header_at(freed_off), 300u);
    EXPECT_TRUE(all_zero(&copy[freed_off + kLinkBytes], 300 - kLinkBytes));
    EXPECT_TRUE(all_zero(&copy[end_off], SEC_HEAP_SIZE - end_off));

    // Exactly the first min(len, area) bytes are written.
    for (size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, SEC_HEAP_SIZE,
                       SEC_HEAP_SIZE + 64}) {
        SCOPED_TRACE(len);
        // The extra 16 bytes are a margin filled with 0xEE, which shows any write beyond len. For
        // the length above the area size, the 64 bytes past the area must stay 0xEE as well.
        std::vector<uint8_t> out(len + 16, 0xEE);
        ta::sec_snapshot(out.data(), len);
        const size_t n = std::min(len, SEC_HEAP_SIZE);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                               copy.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(),
                                [](uint8_t b) { return b == 0xEE; }));
    }
    // A null destination must be ignored and not written to.
    ta::sec_snapshot(nullptr, 16);

#ifdef SEC_TEST_ASAN
    // Copying leaves what the sanitizer sees as it was.
    EXPECT_EQ(__asan_region_is_poisoned(live, 100), nullptr);
    EXPECT_TRUE(__asan_address_is_poisoned(bytes(live) + 100));
    EXPECT_TRUE(__asan_address_is_poisoned(bytes(live) - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(freed));
    EXPECT_TRUE(__asan_address_is_poisoned(a.begin + end_off));
#endif
}

#ifdef SEC_TEST_ASAN

// Poisoned are exactly the bytes no caller holds: after every step of a
// random run of allocations, frees and reallocs, of sizes with every
// remainder modulo the granule, each byte of the area is checked against
// the blocks handed out and the sizes asked for.
TEST_F(SecHeap, PoisonedBytesAreExactlyTheOnesNoCallerHolds) {
    const Area a = area();
    // A fixed seed gives the same sequence of operations on each run, so a failing step can be
    // reproduced.
    std::mt19937 rng(5);
    // Half of the draws fall below 1500, a quarter below 100 and a quarter in 84 to 99, where the
    // 92-byte minimum begins to matter. Zero is possible: sec_malloc then returns a block of which
    // the caller holds no byte, while realloc frees.
    const auto size_for = [&rng]() -> size_t {
        switch (rng() % 4) {
        case 0: return rng() % 100;
        case 1: return 84 + rng() % 16;  // around the minimum block
        default: return rng() % 1500;
        }
    };
    std::vector<std::pair<uint8_t *, size_t>> live;
    std::vector<char> held(a.size);
    for (int step = 0; step < 300; ++step) {
        const unsigned op = rng() % 10;
        // Of ten draws, five allocate, three free and two reallocate. An empty list forces an
        // allocation, and at 48 live blocks the allocating draws turn into frees, which bounds the
        // memory in use.
        if (live.empty() || (op < 5 && live.size() < 48)) {
            const size_t n = size_for();
            void *p = ta::sec_malloc(n);
            ASSERT_NE(p, nullptr);
            live.push_back({bytes(p), n});
        } else if (op < 8) {
            const size_t i = rng() % live.size();
            ta::sec_free(live[i].first);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            const size_t i = rng() % live.size();
            const size_t n = size_for();
            void *q = ta::sec_realloc(live[i].first, n);
            if (n == 0) {
                EXPECT_EQ(q, nullptr);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ASSERT_NE(q, nullptr);
                live[i] = {bytes(q), n};
            }
        }
        // Rebuilt from scratch at each step from the sizes asked for, not the rounded payloads, so
        // the unused tail of a block counts as held by nobody.
        std::fill(held.begin(), held.end(), 0);
        for (const auto &[p, n] : live)
            std::fill_n(held.begin() + static_cast<std::ptrdiff_t>(offset_of(p)), n, 1);
        for (size_t off = 0; off < a.size; ++off) {
            const bool poisoned = __asan_address_is_poisoned(a.begin + off) != 0;
            // A byte should be either held or poisoned, so equal values are the mismatch. FAIL
            // leaves the test at the first one.
            if (poisoned == (held[off] != 0))
                FAIL() << "step " << step << ": byte " << off
                       << (poisoned ? " is a caller's but poisoned"
                                    : " is nobody's but addressable");
        }
    }
}

using SecHeapDeathTest = SecHeap;

// Each case leaves a heap behind and names a byte that no caller holds;
// touching it must be reported.
TEST_F(SecHeapDeathTest, TouchingBytesNoCallerHoldsIsReported) {
    struct Case {
        const char *what;
        std::function<uint8_t *()> setup;
        bool write;
    };
    const Case cases[] = {
        {"one past a payload with an unused tail", [] { return bytes(ta::sec_malloc(100)) + 100; },
         true},
        {"one past a whole payload, onto the next header",
         [] {
             void *p = ta::sec_malloc(92);
             ta::sec_malloc(92);
             return bytes(p) + 92;
         },
         true},
        {"one past the last block, onto the untouched end",
         [] { return bytes(ta::sec_malloc(108)) + 108; }, true},
        {"one past a split recycled block",
         [] {
             // The freed payload is 508 bytes at 16-byte alignment. The request for 200 takes a
             // front part of 204 and leaves a free block of 300, so the byte at 200 is in the
             // unused tail of the front part.
             void *p = ta::sec_malloc(500);
             ta::sec_malloc(92);
             ta::sec_free(p);
             return bytes(ta::sec_malloc(200)) + 200;
         },
         true},
        {"one past a block realloc shrank",
         [] { return bytes(ta::sec_realloc(ta::sec_malloc(200), 50)) + 50; }, true},
        {"the unused tail next to a header the allocator wrote since",
         [] {
             // Bytes 88 to 91 are unused tail and 92 to 95 are the next header, so one 8-byte
             // sanitizer granule covers both. Writing that header must not leave the tail
             // addressable.
             void *p = ta::sec_malloc(85);  // a 92-byte payload
             ta::sec_malloc(1);
             return bytes(p) + 88;
         },
         true},
        {"the first byte of the block's own header",
         [] { return bytes(ta::sec_malloc(100)) - 4; }, false},
        {"the last byte of the header of a block after another",
         [] {
             ta::sec_malloc(100);
             return bytes(ta::sec_malloc(100)) - 1;
         },
         false},
        {"a freed block",
         [] {
             void *p = ta::sec_malloc(300);
             // A live block behind the freed one keeps it on the free list, so the case tests a
             // free block and not the untouched end.
             ta::sec_malloc(92);
             ta::sec_free(p);
             return bytes(p) + 150;
         },
         false},
        {"the links of a freed block",
         [] {
             void *p = ta::sec_malloc(300);
             ta::sec_malloc(92);
             ta::sec_free(p);
             return bytes(p);
         },
         false},
        {"the old block of a realloc that moved",
         [] {
             void *p = ta::sec_malloc(100);
             ta::sec_malloc(92);
             // The block behind p leaves no room to grow in place, and the expectation makes sure
             // that the move really happened.
             EXPECT_NE(ta::sec_realloc(p, 1000), p);
             return bytes(p);
         },
         false},
    };
    // A poisoned byte in a granule whose front is addressable is reported
    // as an unknown crash rather than by what poisoned it.
    const char *const kReport = "AddressSanitizer: (use-after-poison|unknown-crash)";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ta::sec_init();
        // volatile keeps the compiler from dropping an access whose result is not used. The setup
        // runs before EXPECT_DEATH, so the statement expected to die is the access alone.
        volatile uint8_t *target = c.setup();
        if (c.write) EXPECT_DEATH(*target = 0x5A, kReport);
        else EXPECT_DEATH((void)*target, kReport);
    }
}

#endif  // SEC_TEST_ASAN

// The allocator without merging, as a model: first fit over a
// most-recently-freed-first list, payloads not rounded, free blocks split
// as sec_malloc does, the untouched end only growing. Used only to show
// that the patterns below defeat such a heap.
class UnmergedModel {
public:
    bool alloc(size_t n, size_t *id) {
        n = n < 92 ? 92 : n;
        for (size_t i = 0; i < free_.size(); ++i) {
            if (free_[i] < n) continue;
            const size_t have = free_[i];
            free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
            // The rest needs a 4-byte header and at least 92 bytes, hence 96. Taking 108 from a
            // block of 204 leaves exactly 96 and puts a block of 92 on the list, while taking 109
            // leaves 95 and hands out all 204.
            if (have - n >= 96) free_.insert(free_.begin(), have - n - 4);
            return hand_out(have - n >= 96 ? n : have, id);
        }
        // Reached when no free block is large enough. Free blocks that would do if joined do not
        // help, and this is how the model runs out of memory while much of it is free.
        if (SEC_HEAP_SIZE - end_ < n + 4) return false;
        end_ += n + 4;
        return hand_out(n, id);
    }
    // The block goes to the front of the list at its handed-out size and is never joined with a
    // neighbour. Unknown ids are ignored.
    void release(size_t id) {
        auto it = live_.find(id);
        if (it == live_.end()) return;
        free_.insert(free_.begin(), it->second);
        live_.erase(it);
    }
    bool realloc(size_t id, size_t n, size_t *new_id) {
        auto it = live_.find(id);
        if (it == live_.end()) return alloc(n, new_id);
        if (it->second >= n) {
            *new_id = id;
            return true;
        }
        // The new block is taken before the old one is released, so both occupy the heap for a
        // moment, as in a realloc that copies. On failure the old block stays live.
        if (!alloc(n, new_id)) return false;
        release(id);
        return true;
    }
    size_t free_blocks() const { return free_.size(); }

private:
    bool hand_out(size_t size, size_t *id) {
        *id = next_id_++;
        live_[*id] = size;
        return true;
    }
    std::vector<size_t> free_;
    std::map<size_t, size_t> live_;
    size_t end_ = 0;
    size_t next_id_ = 0;
};

template <typename Alloc, typename Free>
bool replay_growing_rounds(Alloc alloc, Free release, size_t *live_peak) {
    std::mt19937 rng(7);
    std::vector<size_t> pins;
    *live_peak = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<size_t> temps;
        size_t live = 0;
        // Sizes creep up by 24 bytes a round, from 100 in round 0 to 1996 in round 79, then start
        // again. Pieces freed in earlier rounds therefore tend to be too small for later ones
        // unless neighbours are merged.
        const size_t base = 100 + 24 * static_cast<size_t>(round % 80);
        for (int i = 0; i < 24; ++i) {
            size_t id = 0;
            const size_t n = base + rng() % 64;
            if (!alloc(n, &id)) return false;
            temps.push_back(id);
            live += n;
        }
        // Every eighth round leaves a longer-lived block among the temporaries. Twelve are kept,
        // so a pin survives 96 rounds before it is released, and until then it separates the free
        // space on its two sides.
        if (round % 8 == 0) {
            size_t id = 0;
            if (!alloc(92 + rng() % 200, &id)) return false;
            pins.push_back(id);
            if (pins.size() > 12) {
                release(pins.front());
                pins.erase(pins.begin());
            }
        }
        *live_peak = live > *live_peak ? live : *live_peak;
        std::shuffle(temps.begin(), temps.end(), rng);
        for (size_t id : temps) release(id);
    }
    for (size_t id : pins) release(id);
    return true;
}

TEST_F(SecHeap, GrowingTemporariesDoNotFragmentTheHeap) {
    size_t peak = 0;
    UnmergedModel model;
    EXPECT_FALSE(replay_growing_rounds(
        [&](size_t n, size_t *id) { return model.alloc(n, id); },
        [&](size_t id) { model.release(id); }, &peak))
        << "the pattern no longer stresses an allocator without merging";

    // An id is an index into this vector. Entries are not removed on release, so ids stay valid
    // throughout the run.
    std::vector<void *> blocks;
    const bool ok = replay_growing_rounds(
        [&](size_t n, size_t *id) {
            void *p = ta::sec_malloc(n);
            if (p == nullptr) return false;
            std::memset(p, 0xC3, n);
            *id = blocks.size();
            blocks.push_back(p);
            return true;
        },
        [&](size_t id) { ta::sec_free(blocks[id]); }, &peak);
    EXPECT_TRUE(ok);
    // The temporaries need less than a quarter of the heap at once, so the model's failure comes
    // from fragmentation and not from demand.
    EXPECT_LT(peak, SEC_HEAP_SIZE / 4);
    const ta::sec_heap_stats s = heap_stats();
    EXPECT_EQ(s.bytes_in_use, 0u);
    EXPECT_EQ(s.free_blocks, 0u);
    EXPECT_EQ(s.untouched, SEC_HEAP_SIZE);
}

// The allocations of real prime generation, recorded in TA context through
// a binding that forwards to the secure heap, then replayed on the model of
// a heap without merging.
struct TraceOp {
    char op;  // 'M' malloc, 'F' free, 'R' realloc
    size_t id;
    size_t new_id;
    size_t size;
};
std::vector<TraceOp> g_trace;
// Maps the address of each recorded live block to its current id. Entries leave the map on free,
// so a recycled address receives a fresh id.
std::map<void *, size_t> g_ids;
size_t g_next_id = 0;
bool g_heap_failed = false;

size_t record_block(void *p) {
    g_ids[p] = g_next_id;
    return g_next_id++;
}

void *rec_malloc(size_t n) {
    void *p = ta::sec_malloc(n);
    if (p == nullptr) {
        g_heap_failed = true;
        return nullptr;
    }
    g_trace.push_back({'M', record_block(p), 0, n});
    return p;
}

void rec_free(void *p) {
    auto it = g_ids.find(p);
    // A block that was allocated before recording began has no id. It is freed all the same, but
    // leaves no entry in the trace.
    if (it != g_ids.end()) {
        g_trace.push_back({'F', it->second, 0, 0});
        g_ids.erase(it);
    }
    ta::sec_free(p);
}

void *rec_realloc(void *p, size_t n) {
    // The null and zero cases are recorded as a plain malloc or free, so the replay sees 'R' only
    // for a real change of size.
    if (p == nullptr) return rec_malloc(n);
    if (n == 0) {
        rec_free(p);
        return nullptr;
    }
    void *q = ta::sec_realloc(p, n);
    if (q == nullptr) {
        g_heap_failed = true;
        return nullptr;
    }
    const size_t old = g_ids[p];
    // The old entry must go before q is recorded: when the block is resized in place q equals p,
    // and erasing afterwards would remove the new id.
    g_ids.erase(p);
    g_trace.push_back({'R', old, record_block(q), n});
    return q;
}

const TEE_LibcryptoBinding kRecordingBinding = {rec_malloc, rec_realloc, rec_free, ta::sec_owns,
                                                ta::RAND_bytes};

class PrimeTrace : public vexir_test::TeeTest {
protected:
    void TearDown() override {
        // Restores the default binding before the base class tears down, even if a fatal assertion
        // ended the test body early.
        tee::testing::set_libcrypto_binding(nullptr);
        vexir_test::TeeTest::TearDown();
    }
};

TEST_F(PrimeTrace, PrimeGenerationExhaustsAHeapWithoutMergingButNotThisOne) {
    constexpr int kPrimes = 40;
    // Blocks may be live before the test starts, so the check for leaks compares with this state
    // and not with zero.
    const ta::sec_heap_stats before = heap_stats();
    std::vector<size_t> prime_ends;
    tee::testing::set_libcrypto_binding(&kRecordingBinding);
    tee::testing::run_in_ta_context([&] {
        for (int i = 0; i < kPrimes; ++i) {
            BIGNUM *p = BN_new();
            ASSERT_NE(p, nullptr);
            // An ASSERT inside the lambda leaves only the lambda, so the statements after
            // run_in_ta_context still run and the binding is reset.
            ASSERT_EQ(BN_generate_prime_ex(p, 1024, 0, nullptr, nullptr, nullptr), 1);
            BN_clear_free(p);
            // Records the trace length after each prime, which later turns the index of a failed
            // operation into a number of finished primes.
            prime_ends.push_back(g_trace.size());
        }
    });
    tee::testing::set_libcrypto_binding(nullptr);
    EXPECT_FALSE(g_heap_failed);
    EXPECT_EQ(heap_stats().bytes_in_use, before.bytes_in_use);
    EXPECT_LE(heap_stats().free_blocks, 4u);

    UnmergedModel model;
    std::map<size_t, size_t> model_ids;
    // The length of the trace stands for "no failure". The loop stops as soon as this becomes the
    // index of a real operation.
    size_t failed_at = g_trace.size();
    for (size_t i = 0; i < g_trace.size() && failed_at == g_trace.size(); ++i) {
        const TraceOp &t = g_trace[i];
        size_t id = 0;
        if (t.op == 'M') {
            // The model hands out its own ids, so model_ids translates those in the trace. The
            // value stored after a failed call is not used, as the loop ends there.
            if (!model.alloc(t.size, &id)) failed_at = i;
            model_ids[t.id] = id;
        } else if (t.op == 'F') {
            model.release(model_ids[t.id]);
        } else {
            if (!model.realloc(model_ids[t.id], t.size, &id)) failed_at = i;
            model_ids[t.new_id] = id;
        }
    }
    // Counts the primes whose last operation lies before the failure. With ends at 500 and 900, a
    // failure at index 900 gives 2 primes done, and one at 899 gives 1.
    const size_t primes_done = static_cast<size_t>(
        std::upper_bound(prime_ends.begin(), prime_ends.end(), failed_at) - prime_ends.begin());
    EXPECT_LT(failed_at, g_trace.size())
        << "the unmerged heap survived " << kPrimes << " primes";
    std::printf("unmerged heap: exhausted after %zu of %d primes, %zu free fragments\n",
                primes_done, kPrimes, model.free_blocks());
}

#ifdef VEXIR_FAULT_INJECTION

TEST_F(SecHeap, InjectedAllocationFaultReturnsNull) {
    // The second allocation from here on is the one that fails. The first and third must succeed,
    // which shows that the fault strikes once and leaves the heap usable.
    tee::faults::arm(tee::faults::Kind::HeapAlloc, 2);
    void *a = ta::sec_malloc(10);
    void *b = ta::sec_malloc(10);
    void *c = ta::sec_malloc(10);
    tee::faults::disarm();
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    // The failed call took nothing from the heap: two minimum blocks of 96 bytes are in use.
    EXPECT_EQ(heap_stats().bytes_in_use, 192u);
}
#endif

TEST(MemClr, BothClearsOverwriteExactlyTheRange) {
    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    // Clears bytes 8 to 47, so bytes 7 and 48 are the neighbours that must keep their fill.
    ta::mem_clr(buf + 8, 40);
    EXPECT_TRUE(all_zero(buf + 8, 40));
    EXPECT_EQ(buf[7], 0xEE);
    EXPECT_EQ(buf[48], 0xEE);

    uint8_t secret[256];
    for (size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<uint8_t>(i * 13 + 1);
    uint8_t copy[256];
    std::memcpy(copy, secret, sizeof copy);
    // Leaves out the first and last byte, which serve as guards on either side of the range.
    ta::sec_cleanse(secret + 1, 254);
    EXPECT_EQ(secret[0], copy[0]);
    EXPECT_EQ(secret[255], copy[255]);
    size_t same = 0;
    for (size_t i = 1; i < 255; ++i) same += secret[i] == copy[i];
    // Of 254 unrelated bytes, about one would match the old content by chance, so a limit of 16
    // leaves ample margin while still catching a range that was not overwritten.
    EXPECT_LT(same, 16u);  // a pattern, unrelated to the old content

    // Null and empty ranges are no-ops.
    ta::sec_cleanse(nullptr, 10);
    ta::mem_clr(nullptr, 10);
    ta::sec_cleanse(buf, 0);
    EXPECT_EQ(buf[0], 0xEE);
}

}  // namespace
