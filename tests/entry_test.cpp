// The TA's face towards the OS: image records, sessions, and the
// invocation frame around every command.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TLV.h"
#include "tee_internal_api.h"
#include "tee_ta_property.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::from_hex;
using vexir_test::Reply;
using vexir_test::ta_tid;
using vexir_test::to_hex;

extern "C" {
extern const uint8_t __start_TA_property[];
extern const uint8_t __stop_TA_property[];
extern const uint8_t __start_UUID[];
extern const uint8_t __stop_UUID[];
extern const int32_t __TA_PROPERTY_H_IS_INCLUDED_;
extern const tainfo_packed ta_property;
}

namespace {

const std::vector<std::string> kBanner = {
    "[I]VEXIR ================================================\n",
    "[I]VEXIR  VEXIR trustlet v1.1.17\n",
    "[I]VEXIR ================================================\n",
};
const char kClosing[] = "[D]VEXIR ================================================\n";

class EntryTest : public vexir_test::TeeTest {};

}  // namespace

TEST(ImageRecords, PropertyRecordBytes) {
    ASSERT_EQ(__stop_TA_property - __start_TA_property, 112);
    EXPECT_EQ(static_cast<const void *>(__start_TA_property),
              static_cast<const void *>(&ta_property));
    // Laid out by hand from the record's field table, little-endian: the
    // OS reads the record on the CPU the TA runs on, so its integers are in
    // that CPU's order, which is little-endian on every ARM target. On a
    // big-endian host each integer field is in big-endian order instead.
    Bytes expected = from_hex(
        "00000000000000000000000000000046"  // uuid
        "000000" "00"                       // three booleans, alignment byte
        "ffffffff" "00400000"               // dataSize, stackSize
        "7665722e206e6f6e65" "202020202020" "0000000000"  // "ver. none      " + 5 zeros
        "64657363722e206e6f6e6520202020" "0000000000"  // "descr. none    " + 5 zeros
        "01000000" "00000000" "07000000" "0f000000"  // threads, instances, priorities
        "706c61726e6f6b5f647276" "000000000000"      // "plarnok_drv" + 6 zeros
        "00" "0000"                                   // FIPS, alignment
        "00000000" "00000000");                       // debug flags
    ASSERT_EQ(expected.size(), 112u);
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
        const struct {
            size_t offset, size;
        } ints[] = {{0, 4},  {4, 2},  {6, 2},  {20, 4}, {24, 4},  {68, 4},
                    {72, 4}, {76, 4}, {80, 4}, {104, 4}, {108, 4}};
        for (const auto &f : ints)
            std::reverse(expected.begin() + f.offset, expected.begin() + f.offset + f.size);
    }
    EXPECT_EQ(to_hex(__start_TA_property, 112), to_hex(expected));

    ASSERT_EQ(__stop_UUID - __start_UUID, 16);
    EXPECT_EQ(Bytes(__start_UUID, __start_UUID + 16), ta_tid());
    EXPECT_EQ(__TA_PROPERTY_H_IS_INCLUDED_, 0);
}

TEST(Sessions, ContextCountsUp) {
    void *first = reinterpret_cast<void *>(1);
    void *second = nullptr;
    TEE_Param params[4] = {};
    ASSERT_EQ(TA_CreateEntryPoint(), TEE_SUCCESS);
    ASSERT_EQ(TA_OpenSessionEntryPoint(0, params, &first), TEE_SUCCESS);
    ASSERT_EQ(TA_OpenSessionEntryPoint(0xFFFF, nullptr, &second), TEE_SUCCESS);
    // A fresh instance starts at 0 (each test runs in a process of its own).
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second), 1u);
    TA_CloseSessionEntryPoint(first);
    TA_CloseSessionEntryPoint(second);
}

TEST_F(EntryTest, BannerAndReturnCodeOnEveryInvocation) {
    struct Case {
        uint32_t id;
        Bytes request;
        int32_t status;
    };
    const Case cases[] = {
        {CMD_READ_PCR, {}, 0},
        {0xC7, {}, -1},
        {CMD_GET_SD_CERT, Bytes{1, 2, 3}, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        ConsoleCapture log;
        Reply r = invoke(c.id, c.request);
        EXPECT_EQ(r.status, c.status);
        const auto &lines = log.lines();
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), kBanner);
        EXPECT_EQ(lines[3], "[D]VEXIR Command id " + std::to_string(c.id) + "\n");
        EXPECT_EQ(lines[lines.size() - 2],
                  "[D]VEXIR Return code " + std::to_string(c.status) + "\n");
        EXPECT_EQ(lines.back(), kClosing);
    }
}

TEST_F(EntryTest, FailedCommandLeavesBufferAndSize) {
    // A request that is a container for the dispatcher, refused by it.
    alignas(4) uint8_t buf[64];
    ASSERT_EQ(ta::tlvInit(buf, sizeof buf), 0);
    const uint8_t wk[] = {9, 9, 9, 9};
    ASSERT_EQ(ta::tlvAdd(buf, sizeof buf, TLV_WRAPPED_KEY, wk, 4), 0);
    const Bytes request(buf, buf + ta::tlvSize(buf, sizeof buf));
    Bytes shared(8192, 0x5A);
    std::copy(request.begin(), request.end(), shared.begin());
    const Bytes before = shared;
    size_t size = request.size();
    const tee::CallResult r =
        tee::invoke(session_, CMD_GET_SD_CERT, shared.data(), shared.size(), &size);
    EXPECT_EQ(static_cast<int32_t>(r.result), -3);  // the OS cannot unwrap those bytes
    EXPECT_EQ(size, request.size());
    EXPECT_EQ(shared, before);
}

TEST_F(EntryTest, AnswerIsCopiedOverTheRequest) {
    // A 20-byte answer from a 0-byte request: the size grows to 20.
    Reply r = invoke(CMD_READ_PCR, {});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.size, 20u);
    EXPECT_EQ(r.answer, Bytes(20, 0));

    // An empty answer sets the size to 0.
    r = invoke(CMD_GET_OEM_FLAG, Bytes{1, 2, 3});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.size, 0u);
}

TEST_F(EntryTest, AnswerLargerThanSharedBufferIsRefused) {
    // Twenty bytes do not fit a 19-byte shared buffer: nothing is written.
    Bytes shared(19, 0x33);
    size_t size = 0;
    ConsoleCapture log;
    const tee::CallResult r =
        tee::invoke(session_, CMD_READ_PCR, shared.data(), shared.size(), &size);
    EXPECT_EQ(static_cast<int32_t>(r.result), -2);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(shared, Bytes(19, 0x33));
    EXPECT_TRUE(log.contains("[D]VEXIR Return code -2\n"));

    // Exactly the answer's size is enough.
    Bytes exact(20, 0x33);
    size = 0;
    EXPECT_EQ(tee::invoke(session_, CMD_READ_PCR, exact.data(), exact.size(), &size).result,
              TEE_SUCCESS);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(exact, Bytes(20, 0));
}

TEST_F(EntryTest, CapacityBeyondWhatIsSharedIsRefused) {
    // The operation as a client's trusted OS hands it over: parameter 0
    // the request (empty: a fresh PCR read), parameter 1 the capacity the
    // client states, parameters 2 and 3 references into the same block
    // (offset, size), which say how much of it is really shared.
    struct Ref {
        uint32_t type;
        size_t offset, size;
    };
    struct Case {
        const char *what;
        uint32_t capacity;
        Ref p2, p3;
        int32_t status;
    };
    constexpr uint32_t kNone = TEE_PARAM_TYPE_NONE;
    constexpr uint32_t kOut = TEE_PARAM_TYPE_MEMREF_OUTPUT;
    constexpr uint32_t kIn = TEE_PARAM_TYPE_MEMREF_INPUT;
    const Case cases[] = {
        {"capacity exactly parameter 2", 8192, {kOut, 0, 8192}, {kNone, 0, 0}, 0},
        {"capacity within parameter 2", 20, {kOut, 0, 8192}, {kNone, 0, 0}, 0},
        // Shared all the same, but a trusted OS that maps parameters one
        // by one need not map them side by side.
        {"two references end to end, neither holding the capacity", 8192, {kOut, 100, 8092},
         {kOut, 0, 100}, -2},
        {"nothing shared beyond the empty request", 8192, {kNone, 0, 0}, {kNone, 0, 0}, -2},
        {"one byte beyond parameter 2", 8193, {kOut, 0, 8192}, {kNone, 0, 0}, -2},
        {"a byte missing between the references", 8192, {kOut, 101, 8091}, {kOut, 0, 100}, -2},
        {"parameter 2 starting past the buffer", 8192, {kOut, 1, 8191}, {kNone, 0, 0}, -2},
        {"parameter 2 input only", 8192, {kIn, 0, 8192}, {kNone, 0, 0}, -2},
        {"an input-only reference inside parameter 2", 8192, {kOut, 0, 8192}, {kIn, 40, 8}, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Beyond the block lies more of the same allocation, so that a
        // write past what is shared lands where the test can see it.
        Bytes memory(16384, 0x5A);
        uint8_t *block = memory.data();
        TEE_Param params[4] = {};
        params[0].memref.buffer = block;
        params[0].memref.size = 0;
        params[1].value.a = c.capacity;
        const Ref refs[2] = {c.p2, c.p3};
        for (unsigned i = 0; i < 2; ++i) {
            params[2 + i].memref.buffer = block + refs[i].offset;
            params[2 + i].memref.size = refs[i].size;
        }
        const uint32_t types =
            TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INOUT, TEE_PARAM_TYPE_VALUE_INPUT, c.p2.type, c.p3.type);
        ConsoleCapture log;
        const tee::CallResult r = tee::invoke_operation(session_, CMD_READ_PCR, types, params);
        EXPECT_EQ(static_cast<int32_t>(r.result), c.status);
        EXPECT_EQ(log.contains("[E]VEXIR Capacity not shared (" + std::to_string(c.capacity) +
                               " bytes)\n"),
                  c.status != 0);
        if (c.status == 0) {
            EXPECT_EQ(params[0].memref.size, 20u);
            EXPECT_EQ(Bytes(block, block + 20), Bytes(20, 0));
            EXPECT_EQ(Bytes(block + 20, block + memory.size()), Bytes(memory.size() - 20, 0x5A));
        } else {
            EXPECT_EQ(params[0].memref.size, 0u);
            EXPECT_EQ(memory, Bytes(16384, 0x5A));
            // Refused before the command ran: no PCR read was logged.
            EXPECT_EQ(log.lines().size(), 7u);
        }
    }
}

TEST_F(EntryTest, LargestCertificateAnswerIsReturned) {
    // A ZEM set as large as a request can carry once wrapped (a value of
    // 8183 bytes), nearly all of it the DRK certificate.
    const size_t overhead = wrap(Bytes(1, 0), ta_tid()).size() - 1;
    const size_t certLen = 8183 - overhead - 3 - 4 - 4;
    Bytes blob{1, static_cast<uint8_t>(certLen & 0xFF), static_cast<uint8_t>(certLen >> 8)};
    for (size_t i = 0; i < certLen; ++i) blob.push_back(static_cast<uint8_t>(i * 7));
    const Bytes cert(blob.begin() + 3, blob.end());
    for (uint8_t b : {1, 1, 0, 0xAB, 3, 1, 0, 0xCD}) blob.push_back(b);
    const Bytes wrapped = wrap(blob, ta_tid());
    ASSERT_EQ(wrapped.size(), 8183u);
    alignas(4) uint8_t req[8192];
    ASSERT_EQ(ta::tlvInit(req, sizeof req), 0);
    ASSERT_EQ(ta::tlvAdd(req, sizeof req, TLV_WRAPPED_KEY, wrapped.data(),
                         static_cast<uint32_t>(wrapped.size())),
              0);
    Reply r = invoke(CMD_GET_DRK_CERT, Bytes(req, req + ta::tlvSize(req, sizeof req)));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.answer, cert);
}

TEST_F(EntryTest, WrongParameterTypesAreNeverUsed) {
    TEE_Param params[4] = {};
    params[0].value.a = 0xDEAD;  // not an address
    params[1].value.a = 8192;
    ConsoleCapture log;
    const uint32_t types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT,
                                           TEE_PARAM_TYPE_VALUE_INPUT, 0, 0);
    EXPECT_EQ(TA_InvokeCommandEntryPoint(nullptr, CMD_READ_PCR, types, params),
              TEE_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(params[0].value.a, 0xDEADu);
    EXPECT_EQ(std::vector<std::string>(log.lines().begin(), log.lines().begin() + 3), kBanner);
    EXPECT_EQ(log.lines().back(), kClosing);
}

TEST_F(EntryTest, RequestIsReadFromAnAlignedCopy) {
    // A request laid out for a 4-aligned buffer but shared from an odd
    // address reads the same: the TA works on its own aligned copy.
    alignas(4) uint8_t req[64];
    ASSERT_EQ(ta::tlvInit(req, sizeof req), 0);
    const Bytes tid = ta_tid();
    const uint8_t data[] = {'a', 'b', 'c'};
    ASSERT_EQ(ta::tlvAdd(req, sizeof req, TLV_WRAPPED_PCR, nullptr, 0), 0);
    ASSERT_EQ(ta::tlvAdd(req, sizeof req, TLV_EXTEND_PCR_DATA, data, 3), 0);
    ASSERT_EQ(ta::tlvAdd(req, sizeof req, TLV_TID, tid.data(), 16), 0);
    const size_t n = static_cast<size_t>(ta::tlvSize(req, sizeof req));
    std::vector<uint8_t> shared(8192 + 1);
    std::memcpy(shared.data() + 1, req, n);
    size_t size = n;
    ASSERT_EQ(tee::invoke(session_, CMD_EXTEND_PCR, shared.data() + 1, 8192, &size).result,
              TEE_SUCCESS);
    Reply r = invoke(CMD_READ_PCR, Bytes(shared.begin() + 1, shared.begin() + 1 + size));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(to_hex(r.answer), "ccd5bd41458de644ac34a2478b58ff819bef5acf");
}

TEST_F(EntryTest, RequestsOver8192BytesAreRefusedBeforeAnythingElse) {
    // The request's length alone decides, ahead of the integrity flag and
    // of the command identifier; 8192 bytes still reach the dispatcher.
    struct Case {
        const char *what;
        size_t length;
        uint32_t id;
        int32_t flag;
        bool refused_at_the_door;
        int32_t status;
    };
    const Case cases[] = {
        {"8192 bytes", 8192, CMD_READ_PCR, 0, false, -3},  // not a wrapped register
        {"8193 bytes", 8193, CMD_READ_PCR, 0, true, -2},
        {"8193 bytes, unknown command", 8193, 0xC7, 0, true, -2},
        {"8193 bytes, integrity flag set", 8193, CMD_READ_PCR, 5, true, -2},
        {"8192 bytes, integrity flag set", 8192, CMD_READ_PCR, 5, false, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tee::set_integrity_flag(c.flag).result, TEE_SUCCESS);
        Bytes shared(c.length, 0x41);
        size_t size = c.length;
        ConsoleCapture log;
        const tee::CallResult r = tee::invoke(session_, c.id, shared.data(), shared.size(), &size);
        EXPECT_EQ(static_cast<int32_t>(r.result), c.status);
        const std::string too_big = "[E]VEXIR Request too big (" + std::to_string(c.length) + " bytes)\n";
        EXPECT_EQ(log.contains(too_big), c.refused_at_the_door);
        if (c.refused_at_the_door) {
            for (const std::string &line : log.lines()) {
                EXPECT_EQ(line.find("handleCmd"), std::string::npos) << line;
                EXPECT_EQ(line.find("Integrity check"), std::string::npos) << line;
            }
        }
    }
    ASSERT_EQ(tee::set_integrity_flag(0).result, TEE_SUCCESS);
}
