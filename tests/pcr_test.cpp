// The PCR commands: a SHA-1 chain whose value the client holds wrapped.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "CommandHandler/Pcr.h"
#include "common/TLV.h"
#include "openssl_util.h"
#include "tee/faults.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::cat;
using vexir_test::ConsoleCapture;
using vexir_test::from_hex;
using vexir_test::Reply;
using vexir_test::sha1;
using vexir_test::ta_tid;
using vexir_test::tlv;
using vexir_test::to_hex;

namespace {

// The reference chain step: SHA-1(V || SHA-1(D)).
Bytes extendRef(const Bytes &value, const Bytes &data) {
    // Hashing the data first gives the outer hash a fixed 40-byte input, 20 of value and 20 of
    // digest, whatever the length of the data. Empty data therefore still moves the register.
    return sha1(cat({value, sha1(data)}));
}

class PcrTest : public vexir_test::TeeTest {
protected:
    // On success the answer is the new wrapped object, which can be passed as it is to the next
    // extend() or to read().
    Reply extend(const Bytes &wrapped, const Bytes &data, const Bytes &tid) {
        return invoke(CMD_EXTEND_PCR, tlv({{TLV_WRAPPED_PCR, wrapped},
                                                 {TLV_EXTEND_PCR_DATA, data},
                                                 {TLV_TID, tid}}));
    }
    // The wrapped object is the whole request here, with no TLV container around it. The status is
    // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    Bytes read(const Bytes &wrapped) {
        Reply r = invoke(CMD_READ_PCR, wrapped);
        EXPECT_EQ(r.status, 0);
        return r.answer;
    }
};

const Bytes kZero(20, 0);

}  // namespace

TEST_F(PcrTest, FreshRegisterReadsZero) {
    EXPECT_EQ(read({}), kZero);
    ConsoleCapture log;
    // A 20-byte request stands for a fresh register whatever it holds, so the 0x77 bytes must not
    // show up in the answer.
    EXPECT_EQ(read(Bytes(20, 0x77)), kZero);
    EXPECT_TRUE(log.contains("[D]VEXIR tarnwick PCR\n"));
}

TEST_F(PcrTest, PublishedChainValues) {
    struct Case {
        const char *name;
        Bytes data;
        Bytes wrappedStart;  // empty or 20 bytes: both mean a fresh register
        const char *value;
    };
    // The first and third rows share one expected value because both start from twenty zero bytes:
    // SHA-1(zeros || SHA-1("abc")). The 0x42 filling of the third start must have no influence.
    const Case cases[] = {
        {"abc", Bytes{'a', 'b', 'c'}, {}, "ccd5bd41458de644ac34a2478b58ff819bef5acf"},
        {"empty data", {}, {}, "31a2dc4c22f9c5444a41625d05f95898e055f750"},
        {"abc on 20-byte start", Bytes{'a', 'b', 'c'}, Bytes(20, 0x42),
         "ccd5bd41458de644ac34a2478b58ff819bef5acf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = extend(c.wrappedStart, c.data, ta_tid());
        ASSERT_EQ(r.status, 0);
        // An extend answers with a wrapped object and not with the digest, so the value has to be
        // fetched through a read.
        EXPECT_EQ(to_hex(read(r.answer)), c.value);
    }
}

TEST_F(PcrTest, ChainMatchesReference) {
    const Bytes d1 = from_hex("00ff10"), d2(5000, 0x5C);
    Reply first = extend({}, d1, ta_tid());
    ASSERT_EQ(first.status, 0);
    Reply second = extend(first.answer, d2, ta_tid());
    ASSERT_EQ(second.status, 0);
    // The second step starts from the result of the first, so swapping d1 and d2 would give
    // another value. The 5000-byte input covers data far longer than one hash block.
    EXPECT_EQ(read(second.answer), extendRef(extendRef(kZero, d1), d2));
    // The old object still reads as the old value.
    EXPECT_EQ(read(first.answer), extendRef(kZero, d1));
}

TEST_F(PcrTest, ValueIsBoundToTheTid) {
    Bytes other = ta_tid();
    // One flipped bit in the last byte is enough to make it another identity. The extend still
    // succeeds, as wrapping for a different TID is allowed; it is opening the object again that
    // fails.
    other[15] ^= 1;
    Reply r = extend({}, Bytes{'a'}, other);
    ASSERT_EQ(r.status, 0);
    ConsoleCapture log;
    Reply rd = invoke(CMD_READ_PCR, r.answer);
    EXPECT_EQ(rd.status, -3);
    EXPECT_EQ(rd.answer, r.answer);  // the request came back untouched
    EXPECT_NE(log.joined().find("[E]VEXIR Unwrapping failed, error "), std::string::npos);

    log.clear();
    // Extending has to open the old value before it can hash anything, so it stops at the same
    // obstacle as the read.
    Reply ex = extend(r.answer, Bytes{'b'}, ta_tid());
    EXPECT_EQ(ex.status, -3);
    EXPECT_TRUE(log.contains("[E]VEXIR readPcr(wrappedData, ...)\n"));
}

TEST_F(PcrTest, WrappedObjectThatIsNoPcrIsRefused) {
    // A key set (any content not 20 bytes): nothing of it may be answered
    // or hashed into a register, whatever its size.
    for (size_t n : {1u, 19u, 21u, 200u, 3000u}) {
        SCOPED_TRACE(n);
        const Bytes secret(n, 0xC5);
        // The object is wrapped for this TA's own TID, so it opens correctly and its length alone
        // is the reason for refusal. The sizes 19 and 21 sit on either side of the valid 20.
        const Bytes wrapped = wrap(secret, ta_tid());
        Reply rd = invoke(CMD_READ_PCR, wrapped);
        EXPECT_EQ(rd.status, -3);
        EXPECT_EQ(rd.size, wrapped.size());
        EXPECT_EQ(rd.answer, wrapped);

        ConsoleCapture log;
        Reply ex = extend(wrapped, Bytes{'x'}, ta_tid());
        EXPECT_EQ(ex.status, -3);
        EXPECT_TRUE(log.contains("[E]VEXIR readPcr(wrappedData, ...)\n"));
        // No new object may be produced from the refused content. The search is case-sensitive, so
        // a line saying "Unwrapping" does not match.
        EXPECT_EQ(log.joined().find("Wrapping"), std::string::npos);
    }
}

TEST_F(PcrTest, ReadPcrWipesRefusedContent) {
    const Bytes wrapped = wrap(Bytes(64, 0xC5), ta_tid());
    Bytes copy(wrapped);
    uint8_t out[128];
    std::memset(out, 0xEE, sizeof(out));
    uint32_t outLen = sizeof(out);
    // The 128-byte output has room for the 64 bytes of content, so the refusal cannot come from a
    // lack of space.
    EXPECT_EQ(ta::readPcr(copy.data(), static_cast<uint32_t>(copy.size()), out, &outLen), -3);
    // The bytes need not still be 0xEE, since the function may have used or cleared the buffer;
    // what must not remain is the wrapped content.
    for (uint8_t b : out) ASSERT_NE(b, 0xC5);

    ConsoleCapture log;
    // One byte less than a register needs. With no input the call would start a fresh one, and the
    // short buffer is reported as -2, not the -3 of a refused object.
    outLen = 19;
    EXPECT_EQ(ta::readPcr(nullptr, 0, out, &outLen), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR Not enough space to initialize PCR\n"));
}

TEST_F(PcrTest, MissingFieldsFailBeforeUnwrapping) {
    // A genuine wrapped value is used so that the absent field is the only thing wrong with the
    // request.
    const Bytes wrapped = extend({}, Bytes{'a'}, ta_tid()).answer;
    struct Case {
        const char *name;
        Bytes request;
        int status;
        const char *line;
    };
    // A container lacking a field gives -15 and names that field, while bytes that do not parse as
    // a container give -2 at the first lookup, which is the wrapped value.
    const Case cases[] = {
        {"no TID",
         tlv({{TLV_WRAPPED_PCR, wrapped}, {TLV_EXTEND_PCR_DATA, Bytes{1}}}), -15,
         "[E]VEXIR Error getting TLV_TID\n"},
        {"no data", tlv({{TLV_WRAPPED_PCR, wrapped}, {TLV_TID, ta_tid()}}), -15,
         "[E]VEXIR Error getting TLV_EXTEND_PCR_DATA\n"},
        {"no wrapped value", tlv({{TLV_EXTEND_PCR_DATA, Bytes{1}}, {TLV_TID, ta_tid()}}),
         -15, "[E]VEXIR Error getting TLV_WRAPPED_PCR\n"},
        {"not a container", Bytes{1, 2, 3, 4}, -2, "[E]VEXIR Error getting TLV_WRAPPED_PCR\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture log;
        Reply r = invoke(CMD_EXTEND_PCR, c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(log.contains(c.line)) << log.joined();
        // Without an unwrapping line in the log, the fields were all looked up before any
        // cryptographic work began.
        EXPECT_EQ(log.joined().find("Unwrapping"), std::string::npos);
        EXPECT_EQ(r.answer, c.request);
    }
}

TEST_F(PcrTest, PlatformFailures) {
    struct Case {
        tee::faults::Kind kind;
        unsigned nth;
        const char *line;
    };
    // One extend computes two digests, first of the data and then of the old value joined to that
    // digest. Calls 1 and 2 therefore belong to the first message, calls 3 and 4 to the second.
    const Case cases[] = {
        // Each digest is two platform calls: allocation, then the hash.
        {tee::faults::Kind::Digest, 1, "[E]VEXIR getSHA1Digest 1 Failed ...\n"},
        {tee::faults::Kind::Digest, 2, "[E]VEXIR getSHA1Digest 1 Failed ...\n"},
        {tee::faults::Kind::Digest, 3, "[E]VEXIR getSHA1Digest 2 Failed ...\n"},
        {tee::faults::Kind::Digest, 4, "[E]VEXIR getSHA1Digest 2 Failed ...\n"},
        {tee::faults::Kind::Wrap, 1, "[E]VEXIR wrap(tmp, ...\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ConsoleCapture log;
        tee::faults::arm(c.kind, c.nth);
        Reply r = extend({}, Bytes{'a'}, ta_tid());
        // The state is read before disarming, and disarming comes before the checks, so a skip or
        // failure cannot leave a fault armed for a later test.
        const bool fired = tee::faults::fired();
        tee::faults::disarm();
        if (!fired) GTEST_SKIP() << "fault injection not compiled in";
        EXPECT_EQ(r.status, -3);
        EXPECT_TRUE(log.contains(c.line)) << log.joined();
    }
}

TEST_F(PcrTest, OverlongTidIsRefused) {
    ConsoleCapture log;
    // Seventeen bytes is one over the limit. The length is noticed at the wrapping step, hence the
    // wrap message and not a missing-field status.
    Reply r = extend({}, Bytes{'a'}, Bytes(17, 1));
    EXPECT_EQ(r.status, -3);
    EXPECT_TRUE(log.contains("[E]VEXIR wrap(tmp, ...\n"));
    // Up to 16 bytes are fine, shorter ones padded with zeros.
    EXPECT_EQ(extend({}, Bytes{'a'}, Bytes(16, 1)).status, 0);
    // An empty TID field is still a present field, so it does not count as missing and is padded
    // to sixteen zeros.
    EXPECT_EQ(extend({}, Bytes{'a'}, Bytes{}).status, 0);
}
