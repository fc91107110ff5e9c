// The emulated TEEC layer's handling of operations: what reaches the TA,
// what the TA can reach, and what is refused before it runs or by the TA.
// A fresh PCR read (20-byte answer) is the command throughout.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <vexir/abi.h>

#include "tee/emulator.h"
#include "tee_client_api.h"
#include "test_support.h"

namespace {

struct Ref {
    uint32_t type;       // TEEC_NONE, a value or a memory reference type
    size_t offset = 0;   // partial references
    size_t size = 0;
    uint32_t value = 0;  // values: a
    bool other_block = false;
};

struct Case {
    const char *what;
    Ref p[4];
    TEEC_Result result;
    uint32_t origin;
};

class TeecEmulated : public vexir_test::TeeTest {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        ASSERT_EQ(TEEC_InitializeContext(state_.path().c_str(), &ctx_), TEEC_SUCCESS);
        const TEEC_UUID uuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x46}};
        uint32_t origin = 0;
        ASSERT_EQ(TEEC_OpenSession(&ctx_, &sess_, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin),
                  TEEC_SUCCESS);
        for (TEEC_SharedMemory *m : {&block_, &other_}) {
            m->size = 8192;
            m->flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
            ASSERT_EQ(TEEC_AllocateSharedMemory(&ctx_, m), TEEC_SUCCESS);
        }
    }
    void TearDown() override {
        TEEC_ReleaseSharedMemory(&other_);
        TEEC_ReleaseSharedMemory(&block_);
        TEEC_CloseSession(&sess_);
        TEEC_FinalizeContext(&ctx_);
        TeeTest::TearDown();
    }

    TEEC_Context ctx_{};
    TEEC_Session sess_{};
    TEEC_SharedMemory block_{};
    TEEC_SharedMemory other_{};
    uint8_t temp_[32] = {};
};

constexpr uint32_t kPartIn = TEEC_MEMREF_PARTIAL_INPUT;
constexpr uint32_t kPartOut = TEEC_MEMREF_PARTIAL_OUTPUT;
constexpr uint32_t kPartInOut = TEEC_MEMREF_PARTIAL_INOUT;
constexpr uint32_t kCap = TEEC_VALUE_INPUT;
constexpr uint32_t kApi = TEEC_ORIGIN_API;
constexpr uint32_t kTa = TEEC_ORIGIN_TRUSTED_APP;
constexpr TEEC_Result kBadInput = 0xFFFFFFFEu;  // the TA's -2

TEST_F(TeecEmulated, CapacityMustLieInWhatTheOperationShares) {
    const Case cases[] = {
        {"whole block covered by parameter 2",
         {{kPartInOut, 0, 0}, {kCap, 0, 0, 8192}, {kPartOut, 0, 8192}, {TEEC_NONE}}, TEEC_SUCCESS, kTa},
        {"capacity within parameter 0 alone",
         {{kPartInOut, 0, 20}, {kCap, 0, 0, 20}, {TEEC_NONE}, {TEEC_NONE}}, TEEC_SUCCESS, kTa},
        // The library passes these on; the TA finds the capacity not inside
        // one writable reference, or not all shared, and refuses before it
        // runs the command.
        {"references chained end to end: no one of them holds the capacity",
         {{kPartInOut, 0, 0}, {kCap, 0, 0, 8192}, {kPartOut, 100, 8092}, {kPartOut, 0, 100}}, kBadInput, kTa},
        {"capacity beyond parameter 0 with nothing else shared",
         {{kPartInOut, 0, 0}, {kCap, 0, 0, 8192}, {TEEC_NONE}, {TEEC_NONE}}, kBadInput, kTa},
        {"capacity beyond a parameter 2 that covers less",
         {{kPartInOut, 0, 0}, {kCap, 0, 0, 100}, {kPartOut, 0, 99}, {TEEC_NONE}}, kBadInput, kTa},
        {"a gap between the references",
         {{kPartInOut, 0, 10}, {kCap, 0, 0, 8192}, {kPartOut, 11, 8181}, {TEEC_NONE}}, kBadInput, kTa},
        {"an input-only reference within the capacity",
         {{kPartInOut, 0, 0}, {kCap, 0, 0, 8192}, {kPartOut, 100, 8092}, {kPartIn, 0, 100}}, kBadInput, kTa},
        {"capacity beyond a temporary reference",
         {{TEEC_MEMREF_TEMP_INOUT, 0, 0}, {kCap, 0, 0, 20}, {TEEC_NONE}, {TEEC_NONE}}, kBadInput, kTa},
        {"a reference into another block",
         {{kPartInOut, 0, 0}, {kCap, 0, 0, 20}, {kPartOut, 0, 8192, 0, true}, {TEEC_NONE}}, TEEC_ERROR_NOT_SUPPORTED, kApi},
        {"a temporary reference beside parameter 0",
         {{kPartInOut, 0, 20}, {kCap, 0, 0, 20}, {TEEC_MEMREF_TEMP_OUTPUT, 0, 8}, {TEEC_NONE}}, TEEC_ERROR_NOT_SUPPORTED, kApi},
        {"an unknown parameter type",
         {{kPartInOut, 0, 20}, {kCap, 0, 0, 20}, {TEEC_NONE}, {0x4}}, TEEC_ERROR_BAD_PARAMETERS, kApi},
        {"parameter 0 input only: the TA refuses it",
         {{kPartIn, 0, 20}, {kCap, 0, 0, 20}, {TEEC_NONE}, {TEEC_NONE}}, TEEC_ERROR_BAD_PARAMETERS, kTa},
        {"no capacity: the TA refuses it",
         {{kPartInOut, 0, 20}, {TEEC_NONE}, {kPartOut, 0, 8192}, {TEEC_NONE}}, TEEC_ERROR_BAD_PARAMETERS, kTa},
        {"a value the TA ignores",
         {{kPartInOut, 0, 20}, {kCap, 0, 0, 20}, {TEEC_NONE}, {TEEC_VALUE_INOUT, 0, 0, 77}}, TEEC_SUCCESS, kTa},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Zeros where parameter 0's request lies, a pattern elsewhere that
        // a written answer (20 zeros) would show through.
        auto *bytes = static_cast<uint8_t *>(block_.buffer);
        std::memset(bytes, 0x5A, block_.size);
        if (c.p[0].type == kPartInOut) std::memset(bytes + c.p[0].offset, 0, c.p[0].size);
        const std::vector<uint8_t> before(bytes, bytes + block_.size);
        TEEC_Operation op{};
        op.paramTypes = TEEC_PARAM_TYPES(c.p[0].type, c.p[1].type, c.p[2].type, c.p[3].type);
        for (unsigned i = 0; i < 4; ++i) {
            const Ref &r = c.p[i];
            switch (r.type) {
            case TEEC_MEMREF_TEMP_INPUT:
            case TEEC_MEMREF_TEMP_OUTPUT:
            case TEEC_MEMREF_TEMP_INOUT:
                op.params[i].tmpref.buffer = temp_;
                op.params[i].tmpref.size = r.size;
                break;
            case kPartIn:
            case kPartOut:
            case kPartInOut:
                op.params[i].memref.parent = r.other_block ? &other_ : &block_;
                op.params[i].memref.offset = r.offset;
                op.params[i].memref.size = r.size;
                break;
            default:
                op.params[i].value.a = r.value;
                break;
            }
        }
        uint32_t origin = 0;
        // Parameter 0 holds zeros: empty or 20 of them, a fresh register
        // either way.
        const TEEC_Result res = TEEC_InvokeCommand(&sess_, CMD_READ_PCR, &op, &origin);
        EXPECT_EQ(res, c.result) << std::hex << res;
        EXPECT_EQ(origin, c.origin);
        if (res == TEEC_SUCCESS) {
            EXPECT_EQ(op.params[0].memref.size, 20u);
            if (c.p[3].type == TEEC_VALUE_INOUT) {
                EXPECT_EQ(op.params[3].value.a, 77u);
            }
        } else {
            // Refused, before the TA ran or by the TA: the client's sizes
            // and the block are as sent.
            if (c.p[0].type == kPartInOut) {
                EXPECT_EQ(op.params[0].memref.size, c.p[0].size);
            }
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + block_.size), before);
        }
    }
}

}  // namespace

// An empty name is most likely an unset variable: it names no device and
// must not fall back to the default one (NULL does).
TEST(TeecContext, EmptyNameIsRefusedNotTheDefaultDevice) {
    TEEC_Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    EXPECT_EQ(TEEC_InitializeContext("", &ctx), TEEC_ERROR_BAD_PARAMETERS);
    EXPECT_FALSE(tee::booted());
}
