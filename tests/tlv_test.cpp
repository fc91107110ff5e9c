// The TLV container: byte layouts, limits, and reading of malformed input.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/TLV.h"
#include "guarded_buffer.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::from_hex;
using vexir_test::GuardedBuffer;
using vexir_test::to_hex;

namespace {

// Callers' buffers are exact-size, filled with kFill, and start at a 4-byte
// boundary unless a test shifts them: the writer aligns values by address.
constexpr uint8_t kFill = 0xAA;
constexpr size_t kWord = 4;

// Five bytes, so an element holding them ends off a 4-byte boundary: a value at offset 8 ends at
// 13, and what follows has to deal with that.
const uint8_t kABCDE[] = {0x41, 0x42, 0x43, 0x44, 0x45};

}  // namespace

// The buffers are prefilled with 0xAA, so the zeros after the start tag show that tlvInit clears
// everything up to the given length, not just its own three bytes. The two length bytes are 0
// because they count only what follows the header.
TEST(TlvInit, ClearsBufferAndWritesHeader) {
    GuardedBuffer b(3, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(b.data(), 3), 0);
    EXPECT_EQ(to_hex(b.bytes(3)), "fe0000");

    GuardedBuffer big(16, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(big.data(), 16), 0);
    EXPECT_EQ(to_hex(big.bytes(16)), "fe" + std::string(30, '0'));

    // Two bytes cannot hold the 3-byte header. The call must fail before it touches the buffer,
    // hence the fill is still there afterwards.
    ConsoleCapture log;
    GuardedBuffer small(2, kFill, kWord);
    EXPECT_EQ(ta::tlvInit(small.data(), 2), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR Allocated TLV buffer too small\n"));
    EXPECT_EQ(to_hex(small.bytes(2)), "aaaa");
}

TEST(TlvAdd, LaysOutElementsWithAlignedValues) {
    GuardedBuffer b(64, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(b.data(), 64), 0);
    // The tag goes to offset 3 and the little-endian length to 4 and 5. The value would start at 6
    // and is pushed to 8 by two zero bytes, ending at 13. The container's length field is then 13
    // - 3 = 0x0A.
    ASSERT_EQ(ta::tlvAdd(b.data(), 64, TLV_TID, kABCDE, 5), 0);
    EXPECT_EQ(to_hex(b.bytes(13)), "fe0a000f050000004142434445");
    EXPECT_EQ(ta::tlvSize(b.data(), 64), 13);

    // The second element's tag follows the last value byte at offset 13;
    // its value starts on the next 4-byte boundary, 16.
    const uint8_t two[] = {0x01, 0x02};
    ASSERT_EQ(ta::tlvAdd(b.data(), 64, TLV_ATTRS, two, 2), 0);
    EXPECT_EQ(to_hex(b.bytes(18)), "fe0f000f050000004142434445120200" "0102");
    EXPECT_EQ(ta::tlvSize(b.data(), 64), 18);
}

TEST(TlvAdd, EmptyValueKeepsHeaderAndGap) {
    GuardedBuffer b(16, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(b.data(), 16), 0);
    // The gap is written and counted even with no value behind it: 3 + 3 = 6 is rounded up to 8,
    // so the length field reads 5.
    ASSERT_EQ(ta::tlvAdd(b.data(), 16, TLV_TIMESTAMP, nullptr, 0), 0);
    EXPECT_EQ(to_hex(b.bytes(8)), "fe05000c00000000");

    // Both outputs start with values that would be wrong answers, so the checks prove that tlvGet
    // sets them. An empty value is reported as a null pointer, not as a position in the buffer;
    // callers must look at the length first.
    uint32_t len = 99;
    uint8_t *value = b.data();
    ASSERT_EQ(ta::tlvGet(b.data(), 8, TLV_TIMESTAMP, &len, &value), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(value, nullptr);
}

TEST(TlvAdd, SizeLimits) {
    struct Case {
        uint32_t bufLen;
        uint32_t valueLen;
        int status;
        const char *line;
    };
    // A fresh container puts the value at offset 8, so it needs 8 + valueLen bytes. Two limits
    // apply: the value alone may be at most 8188, else -2, and the body with element header and
    // gap may be at most 8188, else -3. Room is checked before the body limit: 8188 bytes need
    // 8196, so a buffer of 8195 gives -2 while 8196 gives -3.
    const Case cases[] = {
        // Body 3 + 2 + 8183 = 8188: the largest value a fresh container takes.
        {8191, 8183, 0, nullptr},
        {8192, 8184, -3, "[E]VEXIR tlvAdd: updated TLV len exceeds max transfer size\n"},
        {8196, 8188, -3, "[E]VEXIR tlvAdd: updated TLV len exceeds max transfer size\n"},
        {9000, 8188, -3, "[E]VEXIR tlvAdd: updated TLV len exceeds max transfer size\n"},
        {8195, 8188, -2, "[E]VEXIR tlvAdd: TLV len is smaller that data requested to add\n"},
        {9000, 8189, -2, "[E]VEXIR tlvAdd: TLV len exceeds max transfer size\n"},
        {8190, 8183, -2, "[E]VEXIR tlvAdd: TLV len is smaller that data requested to add\n"},
    };
    std::vector<uint8_t> value(9000, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.bufLen << ", value " << c.valueLen);
        GuardedBuffer b(c.bufLen, kFill, kWord);
        ASSERT_EQ(ta::tlvInit(b.data(), c.bufLen), 0);
        ConsoleCapture log;
        EXPECT_EQ(ta::tlvAdd(b.data(), c.bufLen, TLV_SIGN_DATA_BLOB, value.data(), c.valueLen),
                  c.status);
        if (c.status == 0) {
            EXPECT_EQ(ta::tlvSize(b.data(), c.bufLen), 8191);
            uint32_t len = 0;
            uint8_t *v = nullptr;
            // tlvGet wants the exact container length, here 8191, whereas tlvSize also takes the
            // length of a larger buffer around it.
            ASSERT_EQ(ta::tlvGet(b.data(), 8191, TLV_SIGN_DATA_BLOB, &len, &v), 0);
            EXPECT_EQ(len, c.valueLen);
            EXPECT_EQ(std::memcmp(v, value.data(), len), 0);
        } else {
            EXPECT_TRUE(log.contains(c.line)) << log.joined();
            // A refused add leaves the container empty.
            EXPECT_EQ(to_hex(b.bytes(3)), "fe0000");
            EXPECT_EQ(ta::tlvSize(b.data(), c.bufLen), 3);
        }
    }
}

TEST(TlvAdd, RefusesBadArgumentsInOrder) {
    ConsoleCapture log;
    GuardedBuffer b(32, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(b.data(), 32), 0);
    EXPECT_EQ(ta::tlvAdd(b.data(), 32, TLV_TID, nullptr, 1), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR tlvAdd: Non-zero size of NULL pointer to TLV value\n"));
    // The null-value check comes before the buffer check.
    log.clear();
    // Two arguments are wrong at once here, and the logged line tells which check fired. The log
    // is cleared first, or the same line from the call before would satisfy the test.
    EXPECT_EQ(ta::tlvAdd(b.data(), 2, TLV_TID, nullptr, 1), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR tlvAdd: Non-zero size of NULL pointer to TLV value\n"));
    log.clear();
    EXPECT_EQ(ta::tlvAdd(b.data(), 2, TLV_TID, kABCDE, 1), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR tlvAdd: TLV len is smaller than min size\n"));
    log.clear();
    // Damaging the start tag comes last because it spoils the container for any further call.
    b.data()[0] = 0xFD;
    EXPECT_EQ(ta::tlvAdd(b.data(), 32, TLV_TID, kABCDE, 1), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR tlvAdd: Not valid TLV start tag\n"));
}

TEST(TlvAdd, LengthFieldBeyondBufferIsRefused) {
    // A corrupted length field must not send the write past the buffer.
    GuardedBuffer b(16, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(b.data(), 16), 0);
    // The length field is little-endian, so it now reads 0x1FFF = 8191. Appending would start at
    // offset 8194 of a 16-byte buffer.
    b.data()[1] = 0xFF;
    b.data()[2] = 0x1F;
    EXPECT_EQ(ta::tlvAdd(b.data(), 16, TLV_TID, kABCDE, 1), -2);
}

TEST(TlvSize, SumOfElementsAndRefusals) {
    GuardedBuffer b(512, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(b.data(), 512), 0);
    uint32_t expected = 3;
    const uint32_t lens[] = {0, 1, 2, 3, 4, 5, 7, 31, 100};
    std::vector<uint8_t> v(100, 7);
    for (uint32_t n : lens) {
        ASSERT_EQ(ta::tlvAdd(b.data(), 512, TLV_CERT_SD, v.data(), n), 0);
        // expected is both the size so far and the offset of the next tag. Add 3 for tag and
        // length, round up to 4, add the value: from 3, n = 0 gives 8, n = 1 gives 13, n = 2 gives
        // 18. Rounding offsets works only because the buffer itself starts on a 4-byte boundary.
        const uint32_t valueStart = expected + 3;
        expected = ((valueStart + 3) & ~3u) + n;
        EXPECT_EQ(ta::tlvSize(b.data(), 512), static_cast<int>(expected));
    }
    EXPECT_EQ(ta::tlvSize(b.data(), 2), -2);
    // One byte less than the contents is refused, while the larger 512 was accepted above: the
    // length passed is an upper bound here.
    EXPECT_EQ(ta::tlvSize(b.data(), expected - 1), -2);
    EXPECT_EQ(ta::tlvSize(b.data(), expected), static_cast<int>(expected));
}

// Builds three elements in which one tag occurs twice. The values lie at offsets 8 to 10, 16 to 20
// and 24 to 25, which makes len_ 26. The two values under the repeated tag differ in length, so a
// lookup shows which one it found.
class TlvGetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ta::tlvInit(buf_.data(), kCap), 0);
        const uint8_t first[] = {1, 2, 3};
        const uint8_t second[] = {9, 9};
        ASSERT_EQ(ta::tlvAdd(buf_.data(), kCap, TLV_WRAPPED_KEY, first, 3), 0);
        ASSERT_EQ(ta::tlvAdd(buf_.data(), kCap, TLV_TID, kABCDE, 5), 0);
        ASSERT_EQ(ta::tlvAdd(buf_.data(), kCap, TLV_WRAPPED_KEY, second, 2), 0);
        len_ = static_cast<uint32_t>(ta::tlvSize(buf_.data(), kCap));
    }
    static constexpr uint32_t kCap = 128;
    GuardedBuffer buf_{kCap, kFill, kWord};
    uint32_t len_ = 0;
};

TEST_F(TlvGetTest, FindsFirstOccurrenceInPlace) {
    uint32_t len = 0;
    uint8_t *value = nullptr;
    ASSERT_EQ(ta::tlvGet(buf_.data(), len_, TLV_WRAPPED_KEY, &len, &value), 0);
    EXPECT_EQ(len, 3u);
    // The result points into the container, so it is valid only as long as the buffer is. Offset 8
    // is header 3 plus element header 3, rounded up to 4.
    EXPECT_EQ(value, buf_.data() + 8);
    ASSERT_EQ(ta::tlvGet(buf_.data(), len_, TLV_TID, &len, &value), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(Bytes(value, value + 5), Bytes(kABCDE, kABCDE + 5));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(value) % 4, 0u);
}

TEST_F(TlvGetTest, FailuresWriteNoOutput) {
    struct Case {
        const char *name;
        uint32_t tlvLen;
        TlvTag_t tag;
        int status;
        std::string line;
    };
    // An absent tag in a well-formed container gives -15; a length that does not match the
    // container gives -2. With len_ at 26 the field holds 23, so passing 27 logs 23 against 24,
    // and passing 25 logs 23 against 22.
    const Case cases[] = {
        {"absent tag", len_, TLV_ATTRS, -15, "[E]VEXIR No more TLV's, wrong tag 18\n"},
        {"buffer one longer", len_ + 1, TLV_TID, -2,
         "[E]VEXIR len [" + std::to_string(len_ - 3) + "] != tlvLen - TAGLENGTH_FIELD_SIZE [" +
             std::to_string(len_ - 2) + "]\n"},
        {"buffer one shorter", len_ - 1, TLV_TID, -2,
         "[E]VEXIR len [" + std::to_string(len_ - 3) + "] != tlvLen - TAGLENGTH_FIELD_SIZE [" +
             std::to_string(len_ - 4) + "]\n"},
        {"under three bytes", 2, TLV_TID, -2, "[E]VEXIR tlvLen < TAGLENGTH_FIELD_SIZE\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture log;
        uint32_t len = 77;
        // Only a recognizable non-null address to compare with later; nothing is read through it.
        uint8_t *value = reinterpret_cast<uint8_t *>(&len);
        EXPECT_EQ(ta::tlvGet(buf_.data(), c.tlvLen, c.tag, &len, &value), c.status);
        EXPECT_TRUE(log.contains(c.line)) << log.joined();
        EXPECT_EQ(len, 77u);
        EXPECT_EQ(value, reinterpret_cast<uint8_t *>(&len));
    }
    ConsoleCapture log;
    buf_.data()[0] = 0xFF;
    uint32_t len = 0;
    uint8_t *value = nullptr;
    EXPECT_EQ(ta::tlvGet(buf_.data(), len_, TLV_TID, &len, &value), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR tlv[0] != TLV_START\n"));
}

TEST(TlvGet, ValueRunningPastEndIsNotFound) {
    // FE 0B 00 | 0F 03 00 00 00 41 42 43 | 10 FF 00: the second element claims 255
    // bytes that are not there; the first is still found.
    GuardedBuffer b(16, kFill, kWord);
    // The container's length field is right, 14 - 3 = 11, so the header check passes and the
    // failure can only come from the second element.
    const Bytes raw = from_hex("fe0b00 0f0300 0000 414243 10ff00");
    std::memcpy(b.data(), raw.data(), raw.size());
    const uint32_t n = static_cast<uint32_t>(raw.size());
    uint32_t len = 0;
    uint8_t *value = nullptr;
    ASSERT_EQ(ta::tlvGet(b.data(), n, TLV_TID, &len, &value), 0);
    EXPECT_EQ(len, 3u);
    ConsoleCapture log;
    EXPECT_EQ(ta::tlvGet(b.data(), n, TLV_WRAPPED_KEY, &len, &value), -15);
    EXPECT_TRUE(log.contains("[E]VEXIR No more TLV's, wrong tag 16\n"));
    // A search for a tag behind the broken element fails the same way.
    EXPECT_EQ(ta::tlvGet(b.data(), n, TLV_ATTRS, &len, &value), -15);
}

TEST(TlvGet, TagsAboveByteRangeNeverMatch) {
    GuardedBuffer b(16, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(b.data(), 16), 0);
    ASSERT_EQ(ta::tlvAdd(b.data(), 16, TLV_WRAPPED_KEY, kABCDE, 1), 0);
    uint32_t len = 0;
    uint8_t *value = nullptr;
    // 0x110 would equal the stored tag byte 0x10 if it were truncated.
    EXPECT_EQ(ta::tlvGet(b.data(), 9, static_cast<TlvTag_t>(0x110), &len, &value), -15);
    // The real tag is found with the same arguments, so the refusal above is due to the tag alone.
    EXPECT_EQ(ta::tlvGet(b.data(), 9, TLV_WRAPPED_KEY, &len, &value), 0);
}

TEST(TlvGet, EmptyContainerHasNoElements) {
    GuardedBuffer b(3, kFill, kWord);
    ASSERT_EQ(ta::tlvInit(b.data(), 3), 0);
    uint32_t len = 0;
    uint8_t *value = nullptr;
    EXPECT_EQ(ta::tlvGet(b.data(), 3, TLV_TID, &len, &value), -15);
}

TEST(TlvAlignment, ValuesAlignByAddressNotOffset) {
    // Built and read at an address one past a 4-byte boundary: the gaps
    // differ from the aligned layout but values still start on aligned
    // addresses and read back intact.
    GuardedBuffer b(64, kFill, kWord, 1);
    ASSERT_EQ(ta::tlvInit(b.data(), 64), 0);
    ASSERT_EQ(ta::tlvAdd(b.data(), 64, TLV_TID, kABCDE, 5), 0);
    EXPECT_EQ(to_hex(b.bytes(12)), "fe09000f05000041424344" "45");
    uint32_t len = 0;
    uint8_t *value = nullptr;
    const uint32_t n = static_cast<uint32_t>(ta::tlvSize(b.data(), 64));
    ASSERT_EQ(ta::tlvGet(b.data(), n, TLV_TID, &len, &value), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(value) % 4, 0u);
    EXPECT_EQ(Bytes(value, value + len), Bytes(kABCDE, kABCDE + 5));

    // The aligned layout read at a misaligned address is read with shifted
    // values: the gap is taken from the address it is read at.
    GuardedBuffer shifted(64, kFill, kWord, 1);
    const Bytes aligned = from_hex("fe0a000f050000004142434445");
    std::memcpy(shifted.data(), aligned.data(), aligned.size());
    // The call succeeds, yet the value begins at offset 7 instead of 8: it picks up the gap byte
    // and loses the final 0x45. A container may therefore be copied only to an address with the
    // same remainder modulo 4.
    ASSERT_EQ(ta::tlvGet(shifted.data(), 13, TLV_TID, &len, &value), 0);
    EXPECT_EQ(to_hex(value, len), "0041424344");
}

TEST(TlvGet, ArbitraryBytesNeverYieldOutOfBoundsValues) {
    // The fixed seed makes each run use the same bytes, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        const uint32_t n = 3 + rng() % 40;
        GuardedBuffer b(n, kFill, kWord);
        // Bytes below 20 make matching tags and short lengths frequent, while a nonzero high
        // length byte claims 256 or more in a container of at most 42. The three header bytes are
        // then set correctly, so that the search gets as far as the elements.
        for (uint32_t i = 0; i < n; ++i) b.data()[i] = static_cast<uint8_t>(rng() % 20);
        b.data()[0] = 0xFE;
        b.data()[1] = static_cast<uint8_t>(n - 3);
        b.data()[2] = 0;
        for (int tag = 0; tag < 20; ++tag) {
            uint32_t len = 0;
            uint8_t *value = nullptr;
            // Empty values are left out because they come back as a null pointer, which would fail
            // the bounds checks.
            if (ta::tlvGet(b.data(), n, static_cast<TlvTag_t>(tag), &len, &value) == 0 && len) {
                ASSERT_GE(value, b.data() + 3);
                ASSERT_LE(value + len, b.data() + n);
            }
        }
    }
}
