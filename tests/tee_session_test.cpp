// Boot, sessions and command invocation through the emulated OS.
#include <sys/stat.h>

#include <cstring>
#include <thread>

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
    // Any bytes would do: they only have to be recognisable when the buffer is read back.
    const Bytes request = {0xFE, 0x00, 0x00};
    auto r = invoke(0x42, request, 64);
    // The TA's own code is -1, seen here as an unsigned 32-bit value and in the console record as
    // a signed one. The command id is printed in decimal, so 0x42 appears as 66.
    EXPECT_EQ(r.call.result, 0xFFFFFFFFu);
    EXPECT_EQ(r.call.origin, tee::kOriginTa);
    // The reported size is still the request's 3 bytes, because a refused command leaves both size
    // and contents alone.
    EXPECT_EQ(r.size, request.size());
    EXPECT_EQ(r.answer, request);
    EXPECT_TRUE(console.contains("[D]VEXIR Command id 66\n")) << console.joined();
    EXPECT_TRUE(console.contains("[D]VEXIR Return code -1\n"));
}

TEST_F(SessionTest, TaLearnsTheSharedCapacity) {
    // An empty CMD_READ_PCR request answers 20 bytes: with less shared the
    // TA must refuse and leave the memory beyond the share alone.
    for (size_t capacity : {0u, 19u, 20u}) {
        SCOPED_TRACE(capacity);
        // The real buffer is 64 bytes whatever capacity is announced, so a write past the share
        // lands in memory the test can inspect.
        Bytes buf(64, 0xEE);
        size_t size = 0;
        // size carries the request length in, here 0, and the answer length out.
        auto r = tee::invoke(session_, CMD_READ_PCR, buf.data(), capacity, &size);
        EXPECT_EQ(r.origin, tee::kOriginTa);
        if (capacity < 20) {
            EXPECT_NE(r.result, TEE_SUCCESS);
            EXPECT_EQ(size, 0u);
        } else {
            EXPECT_EQ(r.result, TEE_SUCCESS);
            EXPECT_EQ(size, 20u);
        }
        // Bytes 20 to 63 lie beyond the share in all three passes. The check below adds bytes 0 to
        // 19 where the command is refused, which then covers the whole buffer.
        EXPECT_EQ(Bytes(buf.begin() + 20, buf.end()), Bytes(44, 0xEE));
        if (capacity < 20) {
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20), Bytes(20, 0xEE));
        }
    }
}

TEST_F(SessionTest, RefusesBadCallsBeforeTheTa) {
    ConsoleCapture console;
    uint8_t buf[16] = {};
    size_t size = 4;
    // The size is valid here, so the unknown session is the only ground for refusal. The origin
    // must not be the TA, which separates this from a command the TA turned down itself.
    auto r = tee::invoke(session_ + 1000, 0xC0, buf, sizeof buf, &size);
    EXPECT_EQ(r.result, TEE_ERROR_BAD_PARAMETERS);
    EXPECT_NE(r.origin, tee::kOriginTa);
    size = 17;  // request longer than the buffer
    r = tee::invoke(session_, 0xC0, buf, sizeof buf, &size);
    EXPECT_EQ(r.result, TEE_ERROR_BAD_PARAMETERS);
    EXPECT_NE(r.origin, tee::kOriginTa);
    r = tee::invoke(session_, 0xC0, buf, sizeof buf, nullptr);
    EXPECT_EQ(r.result, TEE_ERROR_BAD_PARAMETERS);
    // A command that gets to the TA leaves a record on the console, even one it does not know, so
    // an empty console shows that none of the three calls arrived.
    EXPECT_TRUE(console.lines().empty()) << "the TA must not have run";
}

TEST_F(SessionTest, CommandsFromManyThreadsRunOneAtATime) {
    // The TA is single-threaded: each command's console records must come
    // out as one unbroken run.
    ConsoleCapture console;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread alternates between its own session and the shared session_, so commands must
        // be kept apart across sessions as well as within one. An ASSERT in here ends only this
        // thread's function.
        threads.emplace_back([this, t] {
            uint32_t id = 0;
            ASSERT_EQ(tee::open_session(&id).result, TEE_SUCCESS);
            for (int i = 0; i < 25; ++i) {
                uint8_t buf[8] = {};
                size_t size = 0;
                // The result is ignored because the ids 0x100 to 0x103 serve only to produce
                // records; what counts is the order on the console.
                tee::invoke(i % 2 ? id : session_, 0x100 + static_cast<uint32_t>(t), buf,
                            sizeof buf, &size);
            }
            tee::close_session(id);
        });
    }
    // The records are complete only after all threads have ended, so they are read after the
    // joins.
    for (auto &th : threads) th.join();
    const auto &lines = console.lines();
    ASSERT_FALSE(lines.empty());
    // Holds the start record of the command in progress and is empty between commands. Two starts
    // in a row, or a return without a start, mean that two commands overlapped.
    std::string current;
    int commands = 0;
    for (const std::string &l : lines) {
        if (l.rfind("[D]VEXIR Command id ", 0) == 0) {
            EXPECT_TRUE(current.empty()) << "command started inside " << current;
            current = l;
        } else if (l.rfind("[D]VEXIR Return code", 0) == 0) {
            EXPECT_FALSE(current.empty());
            current.clear();
            ++commands;
        }
    }
    // 4 threads times 25 commands. A command whose return record is missing at the very end would
    // escape the loop but leaves the count at 99.
    EXPECT_EQ(commands, 100);
}

TEST_F(SessionTest, SharedMemoryIsConfirmedOnlyWhileItsCommandRuns) {
    // The TA confirmed this buffer during the command (it answered); once
    // the command is over nothing is shared, and a TA thread that asked
    // about it then must be told no.
    Bytes shared(8192, 0);
    size_t size = 0;
    ASSERT_EQ(tee::invoke(session_, CMD_READ_PCR, shared.data(), shared.size(), &size).result,
              TEE_SUCCESS);
    // ANY_OWNER accepts memory that belongs to the client. Without it, shared memory could be
    // denied on ownership alone and the refusal would say nothing about the share having ended.
    const uint32_t rw = TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE |
                        TEE_MEMORY_ACCESS_ANY_OWNER;
    EXPECT_EQ(TEE_CheckMemoryAccessRights(rw, shared.data(), shared.size()),
              TEE_ERROR_ACCESS_DENIED);
    // Asking for a single byte, read only, rules out that the range's size or the write right
    // caused the refusal.
    EXPECT_EQ(TEE_CheckMemoryAccessRights(TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_ANY_OWNER,
                                          shared.data(), 1),
              TEE_ERROR_ACCESS_DENIED);
    // An empty range is accessible anywhere.
    EXPECT_EQ(TEE_CheckMemoryAccessRights(rw, shared.data(), 0), TEE_SUCCESS);
}

TEST_F(SessionTest, ClosedSessionIsUnknown) {
    uint32_t second = 0;
    ASSERT_EQ(tee::open_session(&second).result, TEE_SUCCESS);
    // A second session must not get the id of the one still open, or closing it would end both.
    EXPECT_NE(second, session_);
    tee::close_session(second);
    uint8_t buf[4] = {};
    size_t size = 0;
    // A closed id gets the same answer as an id that was never given out.
    EXPECT_EQ(tee::invoke(second, 0xC0, buf, sizeof buf, &size).result, TEE_ERROR_BAD_PARAMETERS);
}

TEST_F(SessionTest, BootIsIdempotentOnTheSameDirOnly) {
    std::string err;
    EXPECT_EQ(tee::boot(state_.path(), &err).result, TEE_SUCCESS) << err;
    TempDir other;
    // The running OS keeps its directory: the second boot fails with a reason, and state_dir still
    // names the first one.
    EXPECT_NE(tee::boot(other.path(), &err).result, TEE_SUCCESS);
    EXPECT_NE(err.find("already booted"), std::string::npos) << err;
    EXPECT_EQ(tee::state_dir(), state_.path());
    EXPECT_EQ(tee::ta_uuid(), vexir_test::ta_tid());
}

TEST(Uuid, OctetsAreInTheStandardOrder) {
    // RFC 4122's name-space UUID 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
    const uint8_t node[8] = {0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    const std::vector<uint8_t> want = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    // The three integers come out with their high byte first, so 0x6ba7b810 gives 6b a7 b8 10, and
    // the node bytes follow as they stand. Copying the integers from little-endian memory would
    // start with 10 b8 a7 6b.
    EXPECT_EQ(tee::uuid_octets(0x6ba7b810u, 0x9dad, 0x11d1, node), want);
}

// Uses no fixture, since it needs a process in which no OS is running. Other tests must have shut
// theirs down by the time this one starts.
TEST(SessionNoBoot, CallsNeedABootedOs) {
    uint32_t id = 0;
    EXPECT_EQ(tee::open_session(&id).result, TEE_ERROR_BAD_STATE);
    EXPECT_FALSE(tee::booted());
    uint8_t buf[4] = {};
    size_t size = 0;
    // No session 1 exists either, but the missing boot is reported first; an unknown session would
    // give a bad parameter.
    EXPECT_EQ(tee::invoke(1, 0xC0, buf, sizeof buf, &size).result, TEE_ERROR_BAD_STATE);
    std::vector<uint8_t> out;
    EXPECT_EQ(tee::wrap_for_tid({1}, vexir_test::ta_tid(), &out).result, TEE_ERROR_BAD_STATE);
}

TEST(SessionBoot, BootCreatesAPrivateStateDirAndShutdownAllowsAnotherBoot) {
    TempDir base;
    // None of the three levels exists yet, so the boot has to create the parents as well.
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
    // The same call is refused while an OS is running on another directory; the shutdown makes the
    // difference.
    EXPECT_EQ(tee::boot(other.path(), &err).result, TEE_SUCCESS) << err;
    tee::shutdown();
}

TEST(SessionBoot, StateDirThatIsAFileIsRefused) {
    TempDir base;
    vexir_test::write_file(base.file("f"), {1});
    std::string err;
    EXPECT_NE(tee::boot(base.file("f"), &err).result, TEE_SUCCESS);
    EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
    // A failed boot leaves no running OS behind, so this test ends without a shutdown.
    EXPECT_FALSE(tee::booted());
}

}  // namespace
