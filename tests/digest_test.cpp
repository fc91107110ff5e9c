// The platform digests and random bytes, checked against OpenSSL.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/rand/rand_lib.h"
#include "openssl_util.h"
#include "platform/Digest.h"
#include "tee/faults.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::digest;
using vexir_test::to_hex;

namespace {

// Ties each TA digest function to OpenSSL's reference for the same hash. `empty` is the expected
// hex for zero-length input, and `len` is also the index of the guard byte that MatchesOpenSsl
// checks.
struct Algo {
    const char *name;
    ta::hashCallback_t fn;
    const EVP_MD *(*md)();
    size_t len;
    const char *empty;
};

const Algo kAlgos[] = {
    {"sha1", ta::getSHA1Digest, EVP_sha1, 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha256", ta::getSHA256Digest, EVP_sha256, 32,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha512", ta::getSHA512Digest, EVP_sha512, 64,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
};

class DigestTest : public vexir_test::TeeTest {};

}  // namespace

TEST_F(DigestTest, MatchesOpenSsl) {
    for (const Algo &a : kAlgos) {
        SCOPED_TRACE(a.name);
        uint8_t out[80];
        // SHA-1 must leave out[20] at 0xEE. The longest digest is 64 bytes, so out[a.len] stays
        // inside the 80.
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(a.fn(nullptr, 0, out), 0);
        EXPECT_EQ(to_hex(out, a.len), a.empty);
        EXPECT_EQ(out[a.len], 0xEE);  // exactly the digest size is written
        // The lengths sit around the padding edges. With 64-byte blocks, 55 + 1 + 8 = 64 just fits
        // while 56 spills into another block; for SHA-512, 111 + 1 + 16 = 128 just fits.
        for (size_t n : {1u, 55u, 56u, 64u, 111u, 128u, 1000u, 70000u}) {
            Bytes data(n);
            for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + n);
            ASSERT_EQ(a.fn(data.data(), static_cast<uint32_t>(n), out), 0);
            EXPECT_EQ(Bytes(out, out + a.len), digest(a.md(), data)) << n;
        }
    }
}

TEST_F(DigestTest, DigestMayOverwriteItsInput) {
    for (const Algo &a : kAlgos) {
        SCOPED_TRACE(a.name);
        Bytes data(100, 0x61);
        // Computed before the call, because the call overwrites the input.
        const Bytes want = digest(a.md(), data);
        ASSERT_EQ(a.fn(data.data(), 100, data.data()), 0);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + a.len), want);
    }
}

TEST_F(DigestTest, PlatformFailureLeavesDigestUntouched) {
    for (const Algo &a : kAlgos) {
        SCOPED_TRACE(a.name);
        uint8_t data[3] = {'a', 'b', 'c'};
        uint8_t out[64];
        std::memset(out, 0x5A, sizeof out);
        ConsoleCapture log;
        tee::faults::arm(tee::faults::Kind::Digest, 1);
        const int32_t rc = a.fn(data, 3, out);
        // Read before disarm(), and disarmed before any check can leave the test, so an armed
        // fault cannot reach later tests.
        const bool fired = tee::faults::fired();
        tee::faults::disarm();
        if (!fired) GTEST_SKIP() << "fault injection not compiled in";
        EXPECT_EQ(rc, -3);
        // The whole buffer is compared, not just a.len bytes, so a partial write is caught as
        // well.
        EXPECT_EQ(Bytes(out, out + 64), Bytes(64, 0x5A));
        // Only SHA-512 reports the platform's failure.
        const bool sha512 = a.len == 64;
        EXPECT_EQ(log.joined().find("failed with return value") != std::string::npos, sha512)
            << log.joined();
    }
}

TEST_F(DigestTest, RandomBytes) {
    ConsoleCapture log;
    uint8_t a[32] = {0}, b[32] = {0};
    EXPECT_EQ(ta::RAND_bytes(a, 32), 1);
    EXPECT_EQ(ta::RAND_pseudo_bytes(b, 32), 1);
    EXPECT_NE(Bytes(a, a + 32), Bytes(b, b + 32));
    EXPECT_NE(Bytes(a, a + 32), Bytes(32, 0));
    EXPECT_EQ(ta::RAND_bytes(a, 0), 1);
    // Success is 0 here but 1 for the RAND_ functions.
    EXPECT_EQ(ta::getRandBlock(a, 5), 0);
    size_t lines = 0;
    for (const auto &l : log.lines()) lines += l == "[D]VEXIR Random bytes generated\n";
    // One line for each of the four calls so far, the zero-length request included.
    EXPECT_EQ(lines, 4u);
    // A negative count is refused rather than taken as a huge length.
    EXPECT_EQ(ta::RAND_bytes(a, -1), 0);
}
