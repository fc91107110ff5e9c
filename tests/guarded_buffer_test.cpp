// The bounds tests lean on GuardedBuffer to catch a read or write past the
// end; these check that it still does, and that it lays the bytes out as
// asked.
#include <cstdint>

#include <gtest/gtest.h>

#include "guarded_buffer.h"
#include "test_support.h"

namespace {

using vexir_test::Bytes;
using vexir_test::GuardedBuffer;
using vexir_test::pattern;

TEST(GuardedBuffer, HoldsTheBytesAtTheAskedPlacement) {
    struct Case {
        size_t size, align, rem;
    };
    const Case cases[] = {{0, 1, 0}, {1, 1, 0}, {13, 1, 0}, {4096, 1, 0}, {4097, 1, 0},
                          {3, 4, 0}, {13, 4, 1}, {64, 4, 3}, {5, 8, 0},  {8191, 8, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.rem << " mod " << c.align);
        const Bytes data = pattern(c.size, 3);
        GuardedBuffer copy(data, c.align, c.rem);
        EXPECT_EQ(copy.size(), c.size);
        EXPECT_EQ(copy.bytes(), data);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.data()) % c.align, c.rem);

        const GuardedBuffer filled(c.size, 0xAA, c.align, c.rem);
        EXPECT_EQ(filled.bytes(), Bytes(c.size, 0xAA));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(filled.data()) % c.align, c.rem);
    }
}

using GuardedBufferDeathTest = ::testing::Test;

TEST_F(GuardedBufferDeathTest, AccessPastTheEndKillsTheProgram) {
    // Exact fit: the first byte past the end is on the inaccessible page.
    EXPECT_DEATH(
        {
            GuardedBuffer b(pattern(13), 1);
            volatile const uint8_t *p = b.data();
            (void)p[13];
        },
        "");
    // Aligned start: the bytes up to the page are checked when the buffer goes.
    EXPECT_DEATH(
        {
            GuardedBuffer b(13, 0, 8);
            b.data()[13] = 0;
        },
        "");
}

}  // namespace
