// The client's container writer against the TA's own reader (tlvGet) and
// builder (tlvInit/tlvAdd): same bytes, every value found where written.
#include <cstring>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include <vexir/tlv.h>

#include "common/TLV.h"
#include "guarded_buffer.h"
#include "test_support.h"

namespace {

using vexir::Bytes;
using vexir::TlvWriter;
using Elem = vexir_test::TlvItem;
using vexir_test::GuardedBuffer;
using vexir_test::pattern;

// The TA reads requests from a 4-aligned buffer; so do the copies here,
// each of exactly the request's size.
constexpr size_t kRequestAlign = 4;

// Pins the bytes literally, so a mistake shared by both builders would still show. In the first
// string, fe opens the container and 0a00 is the body length 10: one tag byte, two length bytes,
// two gap bytes and five value bytes. The gap moves the value from offset 6 to offset 8, a
// multiple of 4.
TEST(ClientTlv, PublishedLayouts) {
    // One element of tag 15 with five bytes: two gap bytes before the value.
    EXPECT_EQ(vexir_test::to_hex(TlvWriter().add(TLV_TID, Bytes{0x41, 0x42, 0x43, 0x44, 0x45}).bytes()),
              "fe0a000f050000004142434445");
    // An empty value still takes its header and gap.
    EXPECT_EQ(vexir_test::to_hex(TlvWriter().add(TLV_TIMESTAMP, Bytes{}).bytes()), "fe05000c00000000");
    // With no elements, just the marker and a zero body length remain.
    EXPECT_EQ(vexir_test::to_hex(TlvWriter().bytes()), "fe0000");
}

TEST(ClientTlv, SameBytesAsTheTaBuilderAndReadBackByTheTaReader) {
    const std::vector<std::vector<Elem>> cases = {
        {{TLV_KEY_INFO, pattern(132, 1)}, {TLV_TID, pattern(16, 2)}},
        {{TLV_WRAPPED_PCR, {}}, {TLV_EXTEND_PCR_DATA, pattern(3, 3)}, {TLV_TID, pattern(16, 0)}},
        {{TLV_CERT_SM0, pattern(1, 9)}, {TLV_CERT_SM1, pattern(2, 9)}, {TLV_CERT_SD, pattern(3, 9)}, {TLV_PRIV_SD, pattern(4, 9)}},
        {{TLV_WRAPPED_KEY, pattern(1271, 4)}, {TLV_TIMESTAMP, pattern(36, 5)}},
        {{TLV_SIGN_DATA_BLOB, pattern(8183, 6)}},  // the largest value a container takes
        {{TLV_TID, pattern(5, 1)}, {TLV_TID, pattern(6, 2)}},  // repeated tag: first one is found
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        TlvWriter w;
        for (const Elem &e : cases[i]) w.add(e.tag, e.value);
        // Compared as hex so that a mismatch prints readable bytes.
        ASSERT_EQ(vexir_test::to_hex(w.bytes()), vexir_test::to_hex(vexir_test::tlv(cases[i])));
        GuardedBuffer a(w.bytes(), kRequestAlign);
        for (const Elem &e : cases[i]) {
            // Preset to a length that no case uses, so a reader that left it unwritten would be
            // noticed.
            uint32_t len = 0xFFFF;
            uint8_t *val = nullptr;
            ASSERT_EQ(ta::tlvGet(a.data(), static_cast<uint32_t>(w.size()), e.tag, &len, &val), 0);
            // Both elements of the last case look up the same tag and get the first one's five
            // bytes. The length check below would fail for the second, whose own value has six.
            if (e.tag == TLV_TID && i == 5) {
                EXPECT_EQ(Bytes(val, val + len), pattern(5, 1));
                continue;
            }
            ASSERT_EQ(len, e.value.size());
            if (len == 0) {
                // An empty element counts as found, with return code 0, but has no value pointer.
                EXPECT_EQ(val, nullptr);
            } else {
                EXPECT_EQ(Bytes(val, val + len), e.value);
            }
            EXPECT_EQ(reinterpret_cast<uintptr_t>(val) % 4, 0u);
            EXPECT_EQ(vexir::tlv_find(w.bytes(), e.tag), i == 5 ? pattern(5, 1) : e.value);
        }
        // An absent tag gives nullopt, which keeps it apart from a tag that is present with an
        // empty value.
        EXPECT_EQ(vexir::tlv_find(w.bytes(), TLV_HASH_ALGO), std::nullopt);
    }
}

TEST(ClientTlv, NestedContainerIsReadInPlace) {
    TlvWriter attrs;
    attrs.add(TLV_CERT_SM0, pattern(7, 1)).add(TLV_CERT_SM1, pattern(1, 2)).add(TLV_CERT_SD, pattern(10, 3));
    // The inner container goes in whole, with its own marker and length, as the value of
    // TLV_ATTRS.
    const Bytes req = TlvWriter().add(TLV_KEY_INFO, pattern(132, 0)).add(TLV_TID, pattern(3, 0)).add(TLV_ATTRS, attrs).bytes();
    GuardedBuffer a(req, kRequestAlign);
    uint32_t len = 0;
    uint8_t *inner = nullptr;
    ASSERT_EQ(ta::tlvGet(a.data(), static_cast<uint32_t>(req.size()), TLV_ATTRS, &len, &inner), 0);
    ASSERT_EQ(len, attrs.size());
    uint32_t sdLen = 0;
    uint8_t *sd = nullptr;
    // Reads straight from the outer buffer without a copy. This works because a value starts on a
    // multiple of 4, so gaps counted from the inner container's own start still align its values.
    ASSERT_EQ(ta::tlvGet(inner, len, TLV_CERT_SD, &sdLen, &sd), 0);
    EXPECT_EQ(Bytes(sd, sd + sdLen), pattern(10, 3));
}

TEST(ClientTlv, LimitsRefusedBeforeAnythingIsSent) {
    EXPECT_THROW(TlvWriter().add(TLV_SIGN_DATA_BLOB, pattern(8189, 0)), std::length_error);
    // 8184 bytes fit as a value, but the body would be 8189 bytes.
    TlvWriter w;
    // The largest value is 8183 bytes: with tag, length and gap its body takes 8188, and one byte
    // more is refused.
    EXPECT_THROW(w.add(TLV_SIGN_DATA_BLOB, pattern(8184, 0)), std::length_error);
    EXPECT_EQ(vexir_test::to_hex(w.bytes()), "fe0000");  // unchanged after a refusal
    TlvWriter full;
    full.add(TLV_TID, pattern(4000, 0)).add(TLV_TID, pattern(4000, 0));
    const Bytes before = full.bytes();
    // Two values of 4000 bytes still fit, but 200 more pass the limit. The refused add must leave
    // the earlier elements as they were.
    EXPECT_THROW(full.add(TLV_TID, pattern(200, 0)), std::length_error);
    EXPECT_EQ(full.bytes(), before);
}

TEST(ClientTlv, RandomContainersAgreeWithTheTaReader) {
    // The fixed seed makes a failing round come back on the next run, and the trace names its
    // number.
    std::mt19937 rng(20261220);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Elem> elems;
        TlvWriter w;
        // An upper estimate of the size: three bytes for the container's header, then for each
        // element three of header, at most three of gap, and the value.
        size_t total = 3;
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            // With 18 possible tags and lengths from 0 to 299, repeated tags and empty values can
            // both turn up.
            Elem e{static_cast<TlvTag_t>(1 + rng() % 18), pattern(rng() % 300, static_cast<uint8_t>(rng()))};
            total += 6 + e.value.size();
            if (total > 8000) break;
            w.add(e.tag, e.value);
            elems.push_back(e);
        }
        ASSERT_EQ(w.bytes(), vexir_test::tlv(elems));
        GuardedBuffer a(w.bytes(), kRequestAlign);
        // Every tag is looked up, whether written or not, so the two readers must also agree on
        // what is absent.
        for (int tag = 1; tag <= 18; ++tag) {
            uint32_t len = 0;
            uint8_t *val = nullptr;
            const int rc = ta::tlvGet(a.data(), static_cast<uint32_t>(w.size()), static_cast<TlvTag_t>(tag), &len, &val);
            const auto mine = vexir::tlv_find(w.bytes(), static_cast<TlvTag_t>(tag));
            ASSERT_EQ(rc == 0, mine.has_value()) << "tag " << tag;
            if (rc == 0) {
                // A found but empty element has a null pointer, which is turned into an empty
                // vector before comparing.
                EXPECT_EQ(val ? Bytes(val, val + len) : Bytes{}, *mine);
            }
        }
    }
}

}  // namespace
