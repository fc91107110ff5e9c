// Boot, sessions and command invocation through the emulated OS.
#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include <vexir/abi.h>

#include "tee/emulator.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::TempDir;

namespace {

class SessionTest : public vexir_test::TeeTest {};

TEST_F(SessionTest, UnknownCommandReachesTheTaAndLeavesTheBuffer) {
    ConsoleCapture console;
    const Bytes request = {0xFE, 0x00, 0x00};
    auto r = invoke(0x42, request, 64);
    EXPECT_EQ(r.call.result, 0xFFFFFFFFu);
    EXPECT_EQ(r.call.origin, tee::kOriginTa);
    EXPECT_EQ(r.size, request.size());
    EXPECT_EQ(r.answer, request);
    EXPECT_TRUE(console.contains("[D]VEXIR Command id 66\n")) << console.joined();
    EXPECT_TRUE(console.contains("[D]VEXIR Return code -1\n"));
}

TEST_F(SessionTest, RefusesBadCallsBeforeTheTa) {
    ConsoleCapture console;
    uint8_t buf[16] = {};
    size_t size = 4;
    auto r = tee::invoke(session_ + 1000, 0xC0, buf, sizeof buf, &size);
    EXPECT_EQ(r.result, TEE_ERROR_BAD_PARAMETERS);
    EXPECT_NE(r.origin, tee::kOriginTa);
    size = 17;  // request longer than the buffer
    r = tee::invoke(session_, 0xC0, buf, sizeof buf, &size);
    EXPECT_EQ(r.result, TEE_ERROR_BAD_PARAMETERS);
    EXPECT_NE(r.origin, tee::kOriginTa);
    r = tee::invoke(session_, 0xC0, buf, sizeof buf, nullptr);
    EXPECT_EQ(r.result, TEE_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(console.lines().empty()) << "the TA must not have run";
}

TEST_F(SessionTest, ClosedSessionIsUnknown) {
    uint32_t second = 0;
    ASSERT_EQ(tee::open_session(&second).result, TEE_SUCCESS);
    EXPECT_NE(second, session_);
    tee::close_session(second);
    uint8_t buf[4] = {};
    size_t size = 0;
    EXPECT_EQ(tee::invoke(second, 0xC0, buf, sizeof buf, &size).result, TEE_ERROR_BAD_PARAMETERS);
}

TEST_F(SessionTest, BootIsIdempotentOnTheSameDirOnly) {
    std::string err;
    EXPECT_EQ(tee::boot(state_.path(), &err).result, TEE_SUCCESS) << err;
    TempDir other;
    EXPECT_NE(tee::boot(other.path(), &err).result, TEE_SUCCESS);
    EXPECT_NE(err.find("already booted"), std::string::npos) << err;
    EXPECT_EQ(tee::state_dir(), state_.path());
    EXPECT_EQ(tee::ta_uuid(), vexir_test::ta_tid());
}

TEST(SessionNoBoot, CallsNeedABootedOs) {
    uint32_t id = 0;
    EXPECT_EQ(tee::open_session(&id).result, TEE_ERROR_BAD_STATE);
    EXPECT_FALSE(tee::booted());
    uint8_t buf[4] = {};
    size_t size = 0;
    EXPECT_EQ(tee::invoke(1, 0xC0, buf, sizeof buf, &size).result, TEE_ERROR_BAD_STATE);
    std::vector<uint8_t> out;
    EXPECT_EQ(tee::wrap_for_tid({1}, vexir_test::ta_tid(), &out).result, TEE_ERROR_BAD_STATE);
}

TEST(SessionBoot, BootCreatesAPrivateStateDirAndShutdownAllowsAnotherBoot) {
    TempDir base;
    const std::string dir = base.file("a/b/state");
    std::string err;
    ASSERT_EQ(tee::boot(dir, &err).result, TEE_SUCCESS) << err;
    EXPECT_TRUE(tee::booted());
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    tee::shutdown();
    EXPECT_FALSE(tee::booted());
    TempDir other;
    EXPECT_EQ(tee::boot(other.path(), &err).result, TEE_SUCCESS) << err;
    tee::shutdown();
}

TEST(SessionBoot, StateDirThatIsAFileIsRefused) {
    TempDir base;
    vexir_test::write_file(base.file("f"), {1});
    std::string err;
    EXPECT_NE(tee::boot(base.file("f"), &err).result, TEE_SUCCESS);
    EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
    EXPECT_FALSE(tee::booted());
}

}  // namespace
