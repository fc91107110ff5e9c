// Wrapping through the OS's secure-object service: binding to the TID, the
// key-blob load/save names, and the log lines around them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/SecureObject.h"
#include "tee/faults.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::ta_tid;

namespace {

class WrapTest : public vexir_test::TeeTest {
protected:
    // Takes its inputs as copies because ta::wrap wants writable pointers. An empty tid is passed
    // as a null pointer with length 0. The length is the buffer's capacity going in and the
    // object's size coming out, and after a failure the result is emptied so that no test can
    // mistake the zero fill for an object.
    int32_t wrapFor(const Bytes &plain, Bytes tid, Bytes *wrapped) {
        Bytes in(plain);
        wrapped->assign(8192, 0);
        uint32_t len = 8192;
        const int32_t rc = ta::wrap(in.data(), static_cast<uint32_t>(in.size()), wrapped->data(),
                                    &len, tid.empty() ? nullptr : tid.data(),
                                    static_cast<uint32_t>(tid.size()));
        wrapped->resize(rc == 0 ? len : 0);
        return rc;
    }
    // The counterpart of wrapFor, with the same in-and-out length and the same emptied result on
    // failure. It passes no TID: the binding is checked against the TA that is running.
    int32_t unwrapTo(Bytes wrapped, Bytes *plain) {
        plain->assign(8192, 0);
        uint32_t len = 8192;
        const int32_t rc = ta::unwrap(wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                      plain->data(), &len);
        plain->resize(rc == 0 ? len : 0);
        return rc;
    }
};

// Builds the first two and last two bytes as the log prints them, without leading zeros: {1, 2, 3,
// 4, 5, 6, 7} gives "0x1 0x2 ... 0x6 0x7". The input needs at least two bytes, because b.size() -
// 2 would wrap around for less.
std::string edgeBytes(const Bytes &b) {
    char s[64];
    std::snprintf(s, sizeof s, "0x%x 0x%x ... 0x%x 0x%x", b[0], b[1], b[b.size() - 2], b.back());
    return s;
}

}  // namespace

TEST_F(WrapTest, RoundTripForThisTa) {
    const Bytes plain = {1, 2, 3, 4, 5, 6, 7};
    Bytes wrapped, back;
    ConsoleCapture log;
    ASSERT_EQ(wrapFor(plain, ta_tid(), &wrapped), 0);
    EXPECT_TRUE(log.contains("[D]VEXIR Wrapping 7 bytes\n"));
    EXPECT_TRUE(log.contains("[D]VEXIR Wrapped " + std::to_string(wrapped.size()) + " bytes " +
                             edgeBytes(wrapped) + "\n"))
        << log.joined();
    log.clear();
    ASSERT_EQ(unwrapTo(wrapped, &back), 0);
    EXPECT_EQ(back, plain);
    EXPECT_TRUE(log.contains("[D]VEXIR Unwrapping " + std::to_string(wrapped.size()) +
                             " bytes " + edgeBytes(wrapped) + "\n"));
    EXPECT_TRUE(log.contains("[D]VEXIR Unwrapped 7 bytes\n"));

    // The OS's own wrap service and the TA's wrap agree on the binding.
    ASSERT_EQ(unwrapTo(wrap(plain, ta_tid()), &back), 0);
    EXPECT_EQ(back, plain);
}

TEST_F(WrapTest, ObjectIsBoundToTheTid) {
    // Shorter TIDs are padded with zeros, so none of these names this TA.
    Bytes prefix = ta_tid();
    // Zero padding would turn these 15 bytes back into the full TID if its last byte were 0, so
    // this case relies on a TID that ends in something else.
    prefix.resize(15);
    Bytes flipped = ta_tid();
    flipped[0] = 1;
    struct Case {
        const char *name;
        Bytes tid;
    };
    const Case cases[] = {{"empty", {}}, {"first 15 bytes", prefix}, {"four bytes", {0, 0, 0, 0}},
                          {"other 16 bytes", flipped}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wrapped, back;
        // Wrapping for another TID succeeds; the mismatch shows only when this TA tries to unwrap
        // the object.
        ASSERT_EQ(wrapFor(Bytes{9, 9}, c.tid, &wrapped), 0);
        ConsoleCapture log;
        EXPECT_EQ(unwrapTo(wrapped, &back), -3);
        EXPECT_NE(log.joined().find("[E]VEXIR Unwrapping failed, error "), std::string::npos);
    }
}

TEST_F(WrapTest, OverlongTidIsRefused) {
    Bytes tid = ta_tid();
    // The extra byte is zero on purpose: cutting the TID back to 16 bytes would give exactly this
    // TA's. A status of 0 here would mean that the surplus byte had been silently dropped.
    tid.push_back(0);
    Bytes wrapped;
    ConsoleCapture log;
    EXPECT_EQ(wrapFor(Bytes{1}, tid, &wrapped), -3);
    EXPECT_TRUE(log.contains("[E]VEXIR Wrapping refused: TID of 17 bytes\n")) << log.joined();
}

TEST_F(WrapTest, LogLinesOfShortObjectsStayInside) {
    // Objects of 0 and 1 bytes: the edge-byte line reads nothing outside.
    for (size_t n : {0u, 1u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> exact(n, 0x42);  // exact-size heap block
        uint8_t out[64];
        uint32_t outLen = sizeof out;
        ConsoleCapture log;
        // The log line normally shows two bytes from each end, which these objects do not have.
        // For n = 0 a null pointer goes in, since data() of an empty vector need not be null.
        EXPECT_EQ(ta::unwrap(n ? exact.data() : nullptr, static_cast<uint32_t>(n), out, &outLen),
                  -3);
        EXPECT_NE(log.joined().find("[D]VEXIR Unwrapping " + std::to_string(n) + " bytes "),
                  std::string::npos);
    }
}

TEST_F(WrapTest, KeyBlobLoadsAndSave) {
    Bytes blob = {0xFE, 0x00, 0x00};
    Bytes wrapped(8192);
    uint32_t wrappedLen = 8192;
    Bytes tid = ta_tid();
    ConsoleCapture log;
    ASSERT_EQ(ta::saveKeyBlob(blob.data(), 3, nullptr, wrapped.data(), &wrappedLen, tid.data(),
                              16),
              0);
    wrapped.resize(wrappedLen);
    // Both load functions must open the same saved object, and each is then given one bound to a
    // TID of sixteen 7s.
    for (auto load : {ta::loadVEXIRKeyBlob, ta::loadZEMKeyBlob}) {
        uint8_t out[8192];
        uint32_t outLen = sizeof out;
        ASSERT_EQ(load(wrapped.data(), wrappedLen, nullptr, out, &outLen), 0);
        EXPECT_EQ(Bytes(out, out + outLen), blob);

        Bytes other = wrap(blob, Bytes(16, 7));
        log.clear();
        // The successful load left 3 in outLen, so the capacity has to be set again before the
        // next call.
        outLen = sizeof out;
        EXPECT_EQ(load(other.data(), static_cast<uint32_t>(other.size()), nullptr, out, &outLen),
                  -3);
        // Exactly three lines: the "Unwrapping" announcement, the platform error from unwrap, and
        // the load function's own line. The error number is not fixed, so the middle line is
        // compared by prefix only.
        ASSERT_EQ(log.lines().size(), 3u) << log.joined();
        EXPECT_EQ(log.lines()[1].rfind("[E]VEXIR Unwrapping failed, error ", 0), 0u);
        EXPECT_EQ(log.lines()[2], "[E]VEXIR unwrap failed\n");
    }
    log.clear();
    wrappedLen = 8192;
    Bytes longTid(17, 0);
    EXPECT_EQ(ta::saveKeyBlob(blob.data(), 3, nullptr, wrapped.data(), &wrappedLen,
                              longTid.data(), 17),
              -3);
    EXPECT_EQ(log.lines().back(), "[E]VEXIR wrap failed\n");
}

TEST_F(WrapTest, PlatformRefusalBecomesMinusThree) {
    Bytes wrapped;
    ConsoleCapture log;
    tee::faults::arm(tee::faults::Kind::Wrap, 1);
    const int32_t rc = wrapFor(Bytes{1, 2}, ta_tid(), &wrapped);
    // The flag is read before disarm() so that disarming cannot affect it. Disarming comes before
    // GTEST_SKIP, which returns at once and would otherwise leave the fault armed for a later
    // test.
    const bool fired = tee::faults::fired();
    tee::faults::disarm();
    if (!fired) GTEST_SKIP() << "fault injection not compiled in";
    EXPECT_EQ(rc, -3);
    EXPECT_NE(log.joined().find("[E]VEXIR Wrapping failed, error "), std::string::npos);
}
