// The command dispatcher: routing, the integrity gate and the request
// handlers' field extraction.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandHandler/CommandHandler.h"
#include "common/TLV.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::Reply;
using vexir_test::ta_tid;
using vexir_test::tlv;

namespace {

// Mixes handled ids with ones the dispatcher does not know, such as 0xC6 and 0. The integrity test
// needs both kinds: an unknown id must also answer with the flag, which shows that the gate comes
// before the id is looked up.
const uint32_t kAllIds[] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
                            0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xBF, 0xD2,
                            0,    1,    0xFFFFFFFF};

class DispatcherTest : public vexir_test::TeeTest {};

}  // namespace

// CMD_FACTORY_WRAP and CMD_FACTORY_SET_FLAG exist only in the factory (and
// flag-set) images on OP-TEE: the image on the emulated OS refuses even a
// well-formed factory request.
TEST_F(DispatcherTest, UnassignedIdsAreUnknown) {
    const Bytes request = tlv({{TLV_TID, ta_tid()}, {TLV_FACTORY_PLAIN, {1, 2, 3}}});
    for (uint32_t id : {0xC6u, 0xC7u, 0xC8u, 0xCFu, 0xD0u, 0xBFu, 0xD2u, 0u, 0x1C0u,
                        static_cast<uint32_t>(CMD_FACTORY_WRAP),
                        static_cast<uint32_t>(CMD_FACTORY_SET_FLAG)}) {
        SCOPED_TRACE(id);
        ConsoleCapture log;
        Reply r = invoke(id, request);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.call.result, 0xFFFFFFFFu);
        EXPECT_EQ(r.size, request.size());
        EXPECT_EQ(r.answer, request);
        char line[64];
        std::snprintf(line, sizeof line, "[E]VEXIR Unknown command ID: 0x%x\n", id);
        EXPECT_TRUE(log.contains(line)) << log.joined();
        EXPECT_TRUE(log.contains("[D]VEXIR handleCmd ret -1 outLen 8192\n")) << log.joined();
    }
}

// Uses an empty request to READ_PCR, whose 20-byte answer shows up as the final outLen, down from
// the capacity of 8192.
TEST_F(DispatcherTest, DispatcherLogLines) {
    ConsoleCapture log;
    Reply r = invoke(CMD_READ_PCR, {});
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> expected = {
        "[D]VEXIR ======================================\n",
        "[D]VEXIR handleCmd id 0xcd, inLen 0, outLen 8192\n",
        "[D]VEXIR handleCmd ret 0 outLen 20\n",
        "[D]VEXIR ======================================\n",
    };
    // The four lines appear in this order, between the entry's banner and
    // its return-code line.
    size_t at = 0;
    // Searches forward from the last match, so other lines may come in between but the order is
    // fixed. Moving `at` past each match means that the closing banner cannot be satisfied by the
    // opening one.
    for (const std::string &want : expected) {
        while (at < log.lines().size() && log.lines()[at] != want) ++at;
        ASSERT_LT(at, log.lines().size()) << "missing " << want << log.joined();
        ++at;
    }
}

TEST_F(DispatcherTest, IntegrityFlagRefusesEveryCommand) {
    // The flag value itself becomes the return code, so several values, one of them negative, show
    // that it is passed through and not mapped to a fixed error.
    for (int32_t flag : {1, 7, -9}) {
        ASSERT_EQ(tee::set_integrity_flag(flag).result, TEE_SUCCESS);
        for (uint32_t id : kAllIds) {
            SCOPED_TRACE(testing::Message() << "flag " << flag << " id " << id);
            const Bytes request = tlv({{TLV_TID, ta_tid()}});
            ConsoleCapture log;
            Reply r = invoke(id, request);
            EXPECT_EQ(r.status, flag);
            EXPECT_EQ(r.answer, request);
            EXPECT_TRUE(log.contains("[E]VEXIR Integrity check error : " + std::to_string(flag) +
                                     "\n"));
            // No handleCmd line at all means that the refusal happens before the dispatcher is
            // entered.
            EXPECT_EQ(log.joined().find("handleCmd"), std::string::npos);
            EXPECT_TRUE(log.contains("[D]VEXIR Return code " + std::to_string(flag) + "\n"));
        }
    }
    // Clears the flag again and proves that the gate reopens: the same command that was refused
    // above now succeeds.
    ASSERT_EQ(tee::set_integrity_flag(0).result, TEE_SUCCESS);
    EXPECT_EQ(invoke(CMD_READ_PCR, {}).status, 0);
}

TEST_F(DispatcherTest, OemFlagCommandAnswersNothing) {
    // Empty, malformed and well-formed requests give the same result, so the request content has
    // no influence on this command.
    for (const Bytes &request : {Bytes{}, Bytes{1, 2, 3}, tlv({{TLV_TID, ta_tid()}})}) {
        Reply r = invoke(CMD_GET_OEM_FLAG, request);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.size, 0u);
    }
}

TEST_F(DispatcherTest, VerificationsNeverAnswer) {
    // Whatever the verification returns, the answer length is forced to 0.
    for (uint32_t id : {uint32_t{CMD_VERIFY_VX_CERT}, uint32_t{CMD_VERIFY_SERVICE_KEY}}) {
        SCOPED_TRACE(id);
        ConsoleCapture log;
        // Has a timestamp but no wrapped key, so the wrapped-key lookup is what fails. The next
        // request has the wrapped key and fails at the following lookup, for tag 12.
        Reply r = invoke(id, tlv({{TLV_TIMESTAMP, Bytes(36, 0)}}));
        EXPECT_EQ(r.status, -15);
        EXPECT_TRUE(log.contains("[E]VEXIR Error getting TLV_WRAPPED_KEY\n"));
        EXPECT_TRUE(log.contains("[D]VEXIR handleCmd ret -15 outLen 0\n")) << log.joined();

        // Both requests end with the same "ret -15 outLen 0" line. Without the clear, the second
        // check could pass on the line left by the first.
        log.clear();
        r = invoke(id, tlv({{TLV_WRAPPED_KEY, Bytes(40, 1)}}));
        EXPECT_EQ(r.status, -15);
        EXPECT_TRUE(log.contains("[E]VEXIR No more TLV's, wrong tag 12\n"));
        EXPECT_TRUE(log.contains("[D]VEXIR handleCmd ret -15 outLen 0\n")) << log.joined();
    }
}

// Separates two refusals: -15 for a well-formed container that lacks the field, and -2 for a
// container that is itself malformed.
TEST_F(DispatcherTest, GettersNeedWrappedKey) {
    for (uint32_t id : {0xC4u, 0xC5u, 0xC9u, 0xCAu, 0xCBu}) {
        SCOPED_TRACE(id);
        ConsoleCapture log;
        EXPECT_EQ(invoke(id, tlv({{TLV_TID, ta_tid()}})).status, -15);
        EXPECT_TRUE(log.contains("[E]VEXIR Error getting TLV_WRAPPED_KEY\n"));
        // A container whose length field disagrees with the request length.
        Bytes bad = tlv({{TLV_WRAPPED_KEY, Bytes(8, 1)}});
        // The extra byte makes the request one byte longer than its length field accounts for,
        // although the wrapped key inside is intact.
        bad.push_back(0);
        EXPECT_EQ(invoke(id, bad).status, -2);
    }
}

// handleComplexCommand, seen from the operation it calls.
namespace {

// Holds the arguments of the latest recordingOperation call and the number of calls. It is global
// because the operation is passed as a plain function pointer and has no other way to reach the
// test, so it must be reset between runs.
struct Seen {
    int calls = 0;
    KeyInfo_t *keyInfo = nullptr;
    void *out = nullptr;
    uint32_t *outLen = nullptr;
    void *wrapped = nullptr;
    uint32_t wrappedLen = 0;
    uint8_t *tid = nullptr;
    uint32_t tidLen = 0;
    uint8_t *attr = nullptr;
    uint32_t attrLen = 0;
} seen;

int32_t recordingOperation(KeyInfo_t *keyInfo, void *out, uint32_t *outLen, void *wrapped,
                           uint32_t wrappedLen, uint8_t *TID, uint32_t TIDLen, uint8_t *attr,
                           uint32_t attrLen) {
    // The values are matched to the fields by position, so their order must follow the declaration
    // of Seen. The old count is read before the assignment replaces the whole struct.
    seen = {seen.calls + 1, keyInfo, out,    outLen, wrapped,
            wrappedLen,     TID,     TIDLen, attr,   attrLen};
    // Differs from 0 and from the refusals -2 and -15, so a 42 from the handler can be recognised
    // as the operation's own result passed on.
    return 42;
}

// Calls handleComplexCommand directly with recordingOperation in place of a real operation, so the
// tests see the extracted pointers and lengths without a command being carried out.
class ComplexCommandTest : public ::testing::Test {
protected:
    void SetUp() override { seen = Seen{}; }
    int32_t run(Bytes &request) {
        // The handler works on the member buffer, not on the caller's vector, so the recorded
        // pointers stay valid after the call and can be compared with req_. A request must fit in
        // 8192 bytes.
        std::memcpy(req_, request.data(), request.size());
        // The length goes in as the capacity and is set again for each run, so an earlier run
        // cannot affect it.
        outLen_ = sizeof(out_);
        return ta::handleComplexCommand(recordingOperation, req_,
                                        static_cast<uint32_t>(request.size()), out_, &outLen_);
    }
    // A fixed 8-byte alignment for the start of the request makes the KeyInfo alignment check
    // repeatable, since it then depends on the field's offset.
    alignas(8) uint8_t req_[8192];
    uint8_t out_[64];
    uint32_t outLen_ = 0;
};

// The zero fill ends the name, as just five characters are copied. The default size is the one the
// handler accepts; the refusal cases pass 131 and 133, one byte to either side. `n` must be at
// least 5.
Bytes keyInfoBytes(size_t n = sizeof(KeyInfo_t)) {
    Bytes b(n, 0);
    std::memcpy(b.data(), "VEXIR", 5);
    return b;
}

}  // namespace

TEST_F(ComplexCommandTest, PassesFieldsInPlace) {
    // ATTRS is listed first and the wrapped key last, unlike the order in which the handler looks
    // fields up, so this also shows that fields are found by tag and not by position.
    Bytes request = tlv({{TLV_ATTRS, Bytes(9, 0xA7)},
                               {TLV_KEY_INFO, keyInfoBytes()},
                               {TLV_TID, Bytes{1, 2, 3, 4}},
                               {TLV_WRAPPED_KEY, Bytes(30, 0x3B)}});
    ASSERT_EQ(run(request), 42);
    // Fatal on purpose: if the operation was not called, the recorded pointers are still null and
    // the checks below would dereference them.
    ASSERT_EQ(seen.calls, 1);
    const uint8_t *begin = req_, *end = req_ + request.size();
    // True when the n bytes at p lie wholly within the request, which tells a pointer into the
    // buffer from a pointer to a copy.
    auto inside = [&](const void *p, uint32_t n) {
        auto *q = static_cast<const uint8_t *>(p);
        return q >= begin && q + n <= end;
    };
    EXPECT_TRUE(inside(seen.keyInfo, sizeof(KeyInfo_t)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.keyInfo) % alignof(KeyInfo_t), 0u);
    EXPECT_STREQ(reinterpret_cast<char *>(seen.keyInfo->serviceName), "VEXIR");
    EXPECT_TRUE(inside(seen.wrapped, 30));
    EXPECT_EQ(seen.wrappedLen, 30u);
    EXPECT_EQ(static_cast<uint8_t *>(seen.wrapped)[29], 0x3B);
    EXPECT_TRUE(inside(seen.tid, 4));
    EXPECT_EQ(Bytes(seen.tid, seen.tid + seen.tidLen), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(inside(seen.attr, 9));
    EXPECT_EQ(seen.attrLen, 9u);
    // The output buffer and its length are handed over as the caller's own pointers, so what the
    // operation writes there reaches the caller directly.
    EXPECT_EQ(seen.out, out_);
    EXPECT_EQ(seen.outLen, &outLen_);
}

TEST_F(ComplexCommandTest, OptionalFieldsMayBeAbsent) {
    // The TID is present with length 0. That satisfies the handler, while leaving the field out
    // altogether is refused with -15.
    Bytes request = tlv({{TLV_KEY_INFO, keyInfoBytes()}, {TLV_TID, Bytes{}}});
    ConsoleCapture log;
    ASSERT_EQ(run(request), 42);
    EXPECT_EQ(seen.wrapped, nullptr);
    EXPECT_EQ(seen.wrappedLen, 0u);
    EXPECT_EQ(seen.attr, nullptr);
    EXPECT_EQ(seen.attrLen, 0u);
    EXPECT_EQ(seen.tid, nullptr);  // present but empty
    EXPECT_EQ(seen.tidLen, 0u);
    const std::vector<std::string> expected = {
        "[E]VEXIR No more TLV's, wrong tag 16\n",
        "[D]VEXIR TLV_WRAPPED_KEY absent, but maybe it's OK\n",
        "[E]VEXIR No more TLV's, wrong tag 18\n",
        "[D]VEXIR TLV_ATTRS absent, but maybe it's OK\n",
    };
    // Compares the complete log, so it also fixes the lookup order, wrapped key (16) before
    // attributes (18), and shows that the empty TID logs nothing.
    EXPECT_EQ(log.lines(), expected);
}

// Each case lists the full log, which pins down where the handler stops. With a 131-byte KeyInfo
// the size message stands alone: the missing wrapped key is not reported, so the size is checked
// before that lookup.
TEST_F(ComplexCommandTest, RefusalsBeforeTheOperation) {
    struct Case {
        const char *name;
        Bytes request;
        int32_t status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"KeyInfo 131 bytes",
         tlv({{TLV_KEY_INFO, keyInfoBytes(131)}, {TLV_TID, Bytes{1}}}), -2,
         {"[E]VEXIR keyInfoLen != sizeof(KeyInfo_t)\n"}},
        {"KeyInfo 133 bytes",
         tlv({{TLV_KEY_INFO, keyInfoBytes(133)}, {TLV_TID, Bytes{1}}}), -2,
         {"[E]VEXIR keyInfoLen != sizeof(KeyInfo_t)\n"}},
        {"KeyInfo empty", tlv({{TLV_KEY_INFO, Bytes{}}, {TLV_TID, Bytes{1}}}), -2,
         {"[E]VEXIR keyInfoLen != sizeof(KeyInfo_t)\n"}},
        {"no KeyInfo", tlv({{TLV_TID, Bytes{1}}}), -15,
         {"[E]VEXIR No more TLV's, wrong tag 17\n", "[E]VEXIR Error getting TLV_KEY_INFO\n"}},
        // The KeyInfo and wrapped-key fields are read before the TID is missed.
        {"no TID", tlv({{TLV_KEY_INFO, keyInfoBytes()}, {TLV_WRAPPED_KEY, Bytes{5}}}),
         -15,
         {"[E]VEXIR No more TLV's, wrong tag 15\n", "[E]VEXIR Error getting TLV_TID\n"}},
        {"no TID nor wrapped key", tlv({{TLV_KEY_INFO, keyInfoBytes()}}), -15,
         {"[E]VEXIR No more TLV's, wrong tag 16\n",
          "[D]VEXIR TLV_WRAPPED_KEY absent, but maybe it's OK\n",
          "[E]VEXIR No more TLV's, wrong tag 15\n", "[E]VEXIR Error getting TLV_TID\n"}},
        {"not a container", Bytes{0xFE, 0x05, 0x00}, -2,
         {"[E]VEXIR len [5] != tlvLen - TAGLENGTH_FIELD_SIZE [0]\n",
          "[E]VEXIR Error getting TLV_KEY_INFO\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so the record is reset here for each case.
        seen = Seen{};
        Bytes request = c.request;
        ConsoleCapture log;
        EXPECT_EQ(run(request), c.status);
        EXPECT_EQ(seen.calls, 0);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST_F(DispatcherTest, ComplexCommandsReachTheirOperations) {
    // A 132-byte KeyInfo whose contents the operation refuses: the
    // operation ran (its own refusal shows), the handler accepted the size.
    for (uint32_t id : {0xC0u, 0xC1u, 0xC2u}) {
        SCOPED_TRACE(id);
        Bytes ki(sizeof(KeyInfo_t), 0);
        std::memcpy(ki.data(), "bad.name", 8);
        ConsoleCapture log;
        Reply r = invoke(id, tlv({{TLV_KEY_INFO, ki}, {TLV_TID, ta_tid()}}));
        EXPECT_NE(r.status, 0);
        // Together with the absent-ATTRS line below, this shows that the handler got through its
        // last lookup; -15 would mean that a required field was missing.
        EXPECT_NE(r.status, -15);
        EXPECT_FALSE(log.contains("[E]VEXIR keyInfoLen != sizeof(KeyInfo_t)\n"));
        EXPECT_TRUE(log.contains("[D]VEXIR TLV_ATTRS absent, but maybe it's OK\n"));
    }
}
