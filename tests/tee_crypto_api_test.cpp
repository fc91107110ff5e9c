// The GlobalPlatform digest, random and memory services of the emulated OS.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tee_internal_api.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::to_hex;

namespace {

// Rows are found by position as well as by loop: kVectors[3] is SHA-256 of "abc" and kVectors[5]
// is SHA-512 of "abc" in tests below, so add new rows at the end. A message is measured with
// strlen and therefore cannot hold a NUL byte.
struct Vector {
    uint32_t alg;
    const char *msg;
    const char *digest;
};

// FIPS 180-2 examples (one block, and two blocks where the padding spills
// over) and the digests of the empty message.
const Vector kVectors[] = {
    {TEE_ALG_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {TEE_ALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {TEE_ALG_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {TEE_ALG_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {TEE_ALG_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
     "63b931bd47417a81a538327af927da3e"},
    {TEE_ALG_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {TEE_ALG_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {TEE_ALG_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {TEE_ALG_SHA512,
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnop"
     "qrstnopqrstu",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
};

// Hashes in one step with a fresh operation. The 64-byte buffer fits SHA-512, the longest digest
// used here. When allocation fails the hashing is skipped, and the result is empty with the status
// in `res`.
Bytes digest(uint32_t alg, const void *data, size_t len, TEE_Result *res = nullptr) {
    TEE_OperationHandle op = nullptr;
    TEE_Result r = TEE_AllocateOperation(&op, alg, TEE_MODE_DIGEST, 0);
    Bytes out(64, 0);
    size_t outLen = out.size();
    if (r == TEE_SUCCESS) r = TEE_DigestDoFinal(op, data, len, out.data(), &outLen);
    TEE_FreeOperation(op);
    if (res) *res = r;
    // Cuts the buffer to the length reported, so SHA-1 leaves 20 bytes and compares as 40 hex
    // digits. A failure leaves an empty string, which matches no row.
    out.resize(r == TEE_SUCCESS ? outLen : 0);
    return out;
}

TEST(Digest, KnownVectors) {
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(std::string(v.msg) + " alg " + std::to_string(v.alg));
        TEE_Result r = 0;
        EXPECT_EQ(to_hex(digest(v.alg, v.msg, std::strlen(v.msg), &r)), v.digest);
        EXPECT_EQ(r, TEE_SUCCESS);
    }
}

TEST(Digest, ShortBufferReportsTheSizeAndKeepsTheOutput) {
    TEE_OperationHandle op = nullptr;
    ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
    uint8_t out[32];
    std::memset(out, 0xAA, sizeof out);
    // One byte less than a SHA-256 digest needs, the nearest size that must be refused.
    size_t len = 31;
    EXPECT_EQ(TEE_DigestDoFinal(op, "abc", 3, out, &len), TEE_ERROR_SHORT_BUFFER);
    EXPECT_EQ(len, 32u);
    // Checks all 32 bytes, including the one past the 31 offered, so a partial digest would show
    // up too.
    for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
    // The operation is still usable and a finished one starts over.
    len = sizeof out;
    ASSERT_EQ(TEE_DigestDoFinal(op, "abc", 3, out, &len), TEE_SUCCESS);
    len = sizeof out;
    // No reset between the two calls: if the finished operation kept its state, this would not
    // give the digest of a single "abc".
    ASSERT_EQ(TEE_DigestDoFinal(op, "abc", 3, out, &len), TEE_SUCCESS);
    EXPECT_EQ(to_hex(out, len), kVectors[3].digest);
    TEE_FreeOperation(op);
}

// Input and output share an address. The 64-byte digest overwrites the 3-byte message, so the
// result is right only if the input is consumed before the output is written.
TEST(Digest, HashesABufferIntoItself) {
    uint8_t buf[64] = {'a', 'b', 'c'};
    TEE_OperationHandle op = nullptr;
    ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_SHA512, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
    size_t len = sizeof buf;
    ASSERT_EQ(TEE_DigestDoFinal(op, buf, 3, buf, &len), TEE_SUCCESS);
    EXPECT_EQ(to_hex(buf, len), kVectors[5].digest);
    TEE_FreeOperation(op);
}

TEST(Digest, UnsupportedAlgorithmOrModeIsRefused) {
    struct Case {
        uint32_t alg, mode;
    } cases[] = {{0x50000003u /* SHA-224 */, TEE_MODE_DIGEST},
                 {0x10000010u /* AES-CBC */, TEE_MODE_DIGEST},
                 {TEE_ALG_SHA256, 0 /* encrypt */},
                 {TEE_ALG_SHA1, 4 /* MAC */}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.alg) + "/" + std::to_string(c.mode));
        // Starts from a non-null value so that the null check below proves the refused call
        // cleared the handle, not that it left it alone.
        TEE_OperationHandle op = reinterpret_cast<TEE_OperationHandle>(1);
        EXPECT_EQ(TEE_AllocateOperation(&op, c.alg, c.mode, 0), TEE_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(op, nullptr);
    }
    TEE_FreeOperation(nullptr);  // harmless
}

TEST(Random, FillsTheWholeBufferWithFreshBytes) {
    std::set<Bytes> seen;
    for (size_t len : {1u, 16u, 33u, 4096u}) {
        SCOPED_TRACE(len);
        // One spare zero byte on each side of the requested range; both must still be zero after
        // the call, which catches a write just outside it.
        Bytes a(len + 2, 0);
        TEE_GenerateRandom(a.data() + 1, len);
        EXPECT_EQ(a.front(), 0);
        EXPECT_EQ(a.back(), 0);
        Bytes body(a.begin() + 1, a.end() - 1);
        // A single random byte is zero once in 256 runs, so the content is checked only from 16
        // bytes up, where an all-zero result is practically impossible.
        if (len >= 16) {
            EXPECT_NE(body, Bytes(len, 0));
            EXPECT_TRUE(seen.insert(body).second);
        }
    }
    // A null pointer is accepted when the length is zero, as there is nothing to write.
    TEE_GenerateRandom(nullptr, 0);
}

TEST(Memory, MoveFillCompare) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Bytes 1 2 3 4 land on positions 2 to 5, giving 1 2 1 2 3 4 7 8. A plain forward byte copy
    // would reread what it had just written and give 1 2 1 2 1 2 7 8.
    TEE_MemMove(buf + 2, buf, 4);  // overlapping
    EXPECT_EQ(to_hex(buf, 8), "0102010203040708");
    TEE_MemFill(buf, 0x1AB, 3);  // the low byte only
    EXPECT_EQ(to_hex(buf, 8), "ababab0203040708");
    // The pairs differ only in the second byte, so length 2 orders them and length 1 finds them
    // equal.
    const uint8_t lo[2] = {1, 0x80}, hi[2] = {1, 0x81};
    EXPECT_LT(TEE_MemCompare(lo, hi, 2), 0);
    EXPECT_GT(TEE_MemCompare(hi, lo, 2), 0);
    EXPECT_EQ(TEE_MemCompare(lo, hi, 1), 0);
    EXPECT_EQ(TEE_MemCompare(nullptr, nullptr, 0), 0);
}

}  // namespace
