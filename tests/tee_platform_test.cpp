// Platform services beyond GlobalPlatform: state directory, integrity flag,
// console routing, fault injection.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "tee/emulator.h"
#include "tee/faults.h"
#include "tee_internal_api.h"
#include "tee_platform.h"
#include "test_support.h"
#include "zelt_secure_object.h"

using vexir_test::Bytes;
using vexir_test::TempDir;

namespace {

// Restores an environment variable on scope exit.
class EnvVar {
public:
    // A null `value` unsets the variable and "" sets it empty, two cases the state directory
    // lookup treats differently. The old value is copied because the pointer from getenv may not
    // survive setenv.
    EnvVar(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Kept as a pointer, not a copy, so the name must outlive the object; the tests pass literals.
    const char *name_;
    // Tells a variable that was unset from one that was empty, which `old_` alone could not.
    bool had_ = false;
    std::string old_;
};

TEST(StateDir, ResolutionOrder) {
    struct Case {
        // Columns in order of precedence: explicit argument, VEXIR_STATE_DIR, XDG_STATE_HOME,
        // HOME, then the expected directory. A null entry means unset. A relative or empty
        // XDG_STATE_HOME is passed over in favour of HOME.
        const char *expl, *vexir, *xdg, *home, *want;
    } cases[] = {
        {"/x", "/v", "/s", "/h", "/x"},
        {"", "/v", "/s", "/h", "/v"},
        {"", nullptr, "/s", "/h", "/s/vexir"},
        // Set but empty (an unset shell variable): no device, never the
        // default one.
        {"", "", "/s", "/h", ""},
        {"", nullptr, nullptr, "/h", "/h/.local/state/vexir"},
        {"", nullptr, "relative", "/h", "/h/.local/state/vexir"},
        {"", nullptr, "", "/h", "/h/.local/state/vexir"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        // The three guards live for one iteration, so the environment is restored before the next
        // row.
        EnvVar v("VEXIR_STATE_DIR", c.vexir), x("XDG_STATE_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(tee::resolve_state_dir(c.expl), c.want);
    }
}

// A relative HOME would make the default device follow the working
// directory; it is ignored for the account's home from the user database.
TEST(StateDir, RelativeHomeIsIgnored) {
    for (const char *home : {"relative", "./h", ""}) {
        SCOPED_TRACE(home);
        EnvVar v("VEXIR_STATE_DIR", nullptr), x("XDG_STATE_HOME", "rel/state"), h("HOME", home);
        const std::string dir = tee::resolve_state_dir("");
        // An empty answer is accepted too; only a directory that is actually returned has to be
        // absolute.
        if (!dir.empty()) {
            EXPECT_EQ(dir.front(), '/') << dir;
            EXPECT_NE(dir.find("/.local/state/vexir"), std::string::npos) << dir;
        }
    }
}

class IntegrityFlagTest : public vexir_test::TeeTest {};

TEST_F(IntegrityFlagTest, AbsentMeansIntactAndSetIsRead) {
    // Not 0, so the check below proves that the absent setting was reported as 0 and not merely
    // left unwritten.
    int32_t flag = 99;
    ASSERT_EQ(tee_get_integrity_flag(&flag), TEE_SUCCESS);
    EXPECT_EQ(flag, 0);
    // Covers both ends of the 32-bit range and finishes with a stored 0, which must read the same
    // as an absent setting.
    for (int32_t v : {1, -7, INT32_MAX, INT32_MIN, 0}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(tee::set_integrity_flag(v).result, TEE_SUCCESS);
        flag = 12345;
        ASSERT_EQ(tee_get_integrity_flag(&flag), TEE_SUCCESS);
        EXPECT_EQ(flag, v);
        flag = 12345;
        // The emulator's own getter must agree with the call that TA code uses.
        ASSERT_EQ(tee::get_integrity_flag(&flag).result, TEE_SUCCESS);
        EXPECT_EQ(flag, v);
    }
    tee::set_integrity_flag(3);
    const Bytes text = vexir_test::read_file(state_.file("integrity_flag"));
    EXPECT_EQ(std::string(text.begin(), text.end()), "3\n");
}

TEST_F(IntegrityFlagTest, MalformedOrUnreadableSettingIsAnError) {
    // An empty file is an error although a missing one means 0. One trailing newline is the stored
    // form, but two are refused. 2147483648 and -2147483649 lie one step outside the int32_t
    // range.
    const char *bad[] = {"", "\n", "abc", "1x", "0x1", " 1", "1 ", "1\n\n", "--1", "-",
                         "2147483648", "-2147483649", "99999999999999999999999999999999999"};
    const std::string path = state_.file("integrity_flag");
    for (const char *text : bad) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        vexir_test::write_file(path, Bytes(text, text + std::strlen(text)));
        int32_t flag = 77;
        EXPECT_NE(tee_get_integrity_flag(&flag), TEE_SUCCESS);
        // A failed read must leave the caller's variable as it was.
        EXPECT_EQ(flag, 77);
        EXPECT_NE(tee::get_integrity_flag(&flag).result, TEE_SUCCESS);
    }
    std::remove(path.c_str());
    // A directory in place of the file stands for a setting that exists but cannot be read as one.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    int32_t flag = 77;
    EXPECT_NE(tee_get_integrity_flag(&flag), TEE_SUCCESS);
    EXPECT_EQ(flag, 77);
}

// A FIFO planted as the setting must not stall the OS: every command asks
// for the flag while holding the one-command lock.
TEST_F(IntegrityFlagTest, FifoSettingIsRefusedWithoutWaiting) {
    const std::string path = state_.file("integrity_flag");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int32_t flag = 77;
    // Reads on another thread so that a blocked read can be noticed here instead of hanging the
    // whole program.
    auto read = std::async(std::launch::async, [&flag] { return tee_get_integrity_flag(&flag); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release the blocked reader (a writer that opens and closes gives
        // it end of file) so that the test can end.
        if (std::FILE *w = std::fopen(path.c_str(), "w")) std::fclose(w);
        // The reader writes to `flag` by reference, so it has to finish before this function
        // returns.
        read.wait();
        FAIL() << "reading the integrity flag blocked on a FIFO";
    }
    EXPECT_NE(read.get(), TEE_SUCCESS);
    EXPECT_EQ(flag, 77);
}

// Turns a variable argument list into the va_list that the console call takes, and passes its
// return value on.
int vprint(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = tee_console_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

TEST(Console, OneRecordPerCallToTheChosenSink) {
    std::vector<std::string> got;
    // The sink refers to the local `got`, so it must be replaced before the test ends.
    tee::set_console_sink([&](std::string_view s) { got.emplace_back(s); });
    // The return value is the length of the formatted record: 20 characters up to the number, 3
    // digits and the newline make 24.
    EXPECT_EQ(vprint("[D]VEXIR Command id %d\n", 193), 24);
    // The resulting record of 5004 bytes must arrive whole and as a single call to the sink.
    const std::string big(5000, 'z');
    vprint("%s|%d\n", big.c_str(), -3);
    vprint("no newline");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "[D]VEXIR Command id 193\n");
    EXPECT_EQ(got[1], big + "|-3\n");
    EXPECT_EQ(got[2], "no newline");

    tee::set_console_discard();
    // Returns 0, not the length the text would have had, and the former sink gets nothing.
    EXPECT_EQ(vprint("dropped %s\n", "unformatted"), 0);
    EXPECT_EQ(got.size(), 3u);

    TempDir dir;
    std::FILE *f = std::fopen(dir.file("log").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    tee::set_console_stream(f);
    vprint("[E]VEXIR %s\n", "one");
    vprint("[E]VEXIR %s\n", "two");
    // The console must let go of the stream before it is closed, or a later record would be
    // written to a closed file.
    tee::set_console_discard();
    std::fclose(f);
    const Bytes log = vexir_test::read_file(dir.file("log"));
    EXPECT_EQ(std::string(log.begin(), log.end()), "[E]VEXIR one\n[E]VEXIR two\n");
}

#ifdef VEXIR_FAULT_INJECTION
using tee::faults::Kind;

TEST(Faults, FailsExactlyTheNthCallOfOneKind) {
    tee::faults::arm(Kind::HeapAlloc, 3);
    std::vector<int> seen;
    // Point 0 belongs to HeapAlloc, the kind just armed, so the third call alone reports a
    // failure.
    for (int i = 0; i < 5; ++i) seen.push_back(tee_fault_point(0));
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 0, 0}));
    EXPECT_TRUE(tee::faults::fired());
    // Counting goes on after the fault has fired: all five calls are included.
    EXPECT_EQ(tee::faults::calls(Kind::HeapAlloc), 5u);
    // A number that belongs to no kind never fails.
    EXPECT_EQ(tee_fault_point(99), 0);
    tee::faults::disarm();
    EXPECT_FALSE(tee::faults::fired());
    EXPECT_EQ(tee::faults::calls(Kind::HeapAlloc), 0u);
    EXPECT_EQ(tee_fault_point(0), 0);
}

TEST(Faults, DigestAllocAndFinalAreCountedAndFailed) {
    for (unsigned nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        // Arming starts the count afresh, so the second round again expects 2 calls and not 3.
        tee::faults::arm(Kind::Digest, nth);
        TEE_OperationHandle op = nullptr;
        TEE_Result a = TEE_AllocateOperation(&op, TEE_ALG_SHA1, TEE_MODE_DIGEST, 0);
        uint8_t out[20] = {};
        size_t len = sizeof out;
        // With the first call failing there is no operation, so this step is skipped and counts as
        // a success. That is why one call is expected for nth 1 and two for nth 2: the allocation
        // passes and the final fails.
        TEE_Result f = op ? TEE_DigestDoFinal(op, "abc", 3, out, &len) : TEE_SUCCESS;
        TEE_FreeOperation(op);
        EXPECT_EQ(a != TEE_SUCCESS, nth == 1);
        EXPECT_EQ(f != TEE_SUCCESS, nth == 2);
        EXPECT_TRUE(tee::faults::fired());
        EXPECT_EQ(tee::faults::calls(Kind::Digest), nth == 1 ? 1u : 2u);
    }
    tee::faults::disarm();
}

class FaultsBooted : public vexir_test::TeeTest {};

TEST_F(FaultsBooted, WrapAndUnwrapFailOnce) {
    Bytes w;
    tee::faults::arm(Kind::Wrap, 1);
    EXPECT_NE(tee::wrap_for_tid({1, 2, 3}, vexir_test::ta_tid(), &w).result, TEE_SUCCESS);
    EXPECT_TRUE(tee::faults::fired());
    ASSERT_EQ(tee::wrap_for_tid({1, 2, 3}, vexir_test::ta_tid(), &w).result, TEE_SUCCESS);
    EXPECT_EQ(tee::faults::calls(Kind::Wrap), 2u);
    // Kinds are counted apart: two wraps leave the unwrap count at zero.
    EXPECT_EQ(tee::faults::calls(Kind::Unwrap), 0u);

    tee::faults::arm(Kind::Unwrap, 1);
    uint8_t out[8] = {};
    uint32_t len = sizeof out;
    EXPECT_NE(ZELT_UnwrapSecureObject(w.data(), static_cast<uint32_t>(w.size()), out, &len),
              TEE_SUCCESS);
    // The length is both input and output, so it is set again in case the failed call changed it.
    len = sizeof out;
    EXPECT_EQ(ZELT_UnwrapSecureObject(w.data(), static_cast<uint32_t>(w.size()), out, &len),
              TEE_SUCCESS);
    EXPECT_EQ(len, 3u);
    tee::faults::disarm();
}
TEST_F(FaultsBooted, RandomFailsTheLibcryptoPath) {
    tee::faults::arm(Kind::Random, 2);
    unsigned char b[8];
    // These calls come from outside TA context, so the fault reaches the OS's own libcrypto random
    // path. Only the second of the three fails, and all three are counted.
    EXPECT_EQ(RAND_bytes(b, 8), 1);
    EXPECT_NE(RAND_bytes(b, 8), 1);
    EXPECT_EQ(RAND_bytes(b, 8), 1);
    EXPECT_EQ(tee::faults::calls(Kind::Random), 3u);
    tee::faults::disarm();
}
#endif

}  // namespace
