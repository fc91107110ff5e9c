// The RSA engine against OpenSSL: bn_dump, PKCS#1 v1.5 signing and
// verification, the key-pair test, and the secure heap after every call.
#include <openssl/rsa.h>

#include "crypto/bn/bn_wrapper.h"
#include "crypto/rsa/rsa_gen.h"
#include "platform/Digest.h"
#include "rsa_test_helpers.h"
#include "tee/faults.h"

using namespace rsa_test;
using vexir_test::ConsoleCapture;

namespace {

// Runs the engine on stored and generated keys and compares the results with OpenSSL, expected
// bytes, exact status codes and log lines. A test builds a record from an OpenSSL key or makes one
// in the engine; sign() and check() then enter the TA context for a single call and compare heap
// use on both sides of it. Across the tests 0 is success, -2 a refusal or mismatch, -3 a
// processing error and -8 a failed key-pair test. Tests that damage a key do so in their own
// record, so key_ stays intact.
class RsaEngineTest : public RsaKeyTest {
protected:

    // Engine sign inside the TA's context; the heap must be back to its
    // level right after the call.
    int sign(ta::RSA *r, int id, Bytes hash, Bytes *sig) {
        // Eight guard bytes follow the k signature bytes: for a 2048-bit key the buffer has 264
        // bytes and sig[256] is the first guard. Callers cut the vector to k before they use a
        // finished signature.
        sig->assign(static_cast<size_t>(ta::rsa_modulus_len(r)) + 8, 0xAA);
        const size_t before = heap_in_use();
        tee::testing::TaContext in_ta;
        // The length argument is 0 and the signatures still equal OpenSSL's, so the engine takes
        // the hash length from the id.
        const int ret = ta::vexir_rsa_pkcs1_sign(r, id, 0, hash.data(), sig->data());
        EXPECT_EQ(heap_in_use(), before);
        return ret;
    }
    int check(ta::RSA *r) {
        const size_t before = heap_in_use();
        tee::testing::TaContext in_ta;
        const int ret = ta::vexir_rsa_check_keypair(r);
        EXPECT_EQ(heap_in_use(), before);
        return ret;
    }

};

TEST_F(RsaEngineTest, BnDumpPadsAndRefusesShortFields) {
    Bn n = key_param(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    const Bytes mag = bn_bytes(n.get());
    ASSERT_EQ(mag.size(), 256u);
    // The magnitude is 256 bytes: 256 fits exactly, 300 leaves 44 bytes to pad and 255 is one byte
    // short.
    struct Case {
        int size;
        int status;
    } cases[] = {{256, 0}, {300, 0}, {255, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        ConsoleCapture log;
        Bytes out(static_cast<size_t>(c.size) + 4, 0xAA);
        EXPECT_EQ(ta::bn_dump(n.get(), out.data(), c.size), c.status);
        if (c.status == 0) {
            // The number sits big-endian at the end of the field, so the zeros go in front: bytes
            // 0 to 43 for size 300, none for size 256.
            const size_t pad = static_cast<size_t>(c.size) - 256;
            EXPECT_EQ(Bytes(out.begin(), out.begin() + pad), Bytes(pad, 0));
            EXPECT_EQ(Bytes(out.begin() + pad, out.begin() + c.size), mag);
            EXPECT_EQ(out[c.size], 0xAA) << "wrote past the field";
        } else {
            EXPECT_TRUE(log.contains("[E]VEXIR num_bytes : 256, size : 255\n")) << log.joined();
            EXPECT_EQ(out, Bytes(out.size(), 0xAA));
        }
    }
    // Zero has no magnitude bytes, so the whole field is padding and the call still succeeds.
    Bn zero(BN_new());
    Bytes out(8, 0xAA);
    EXPECT_EQ(ta::bn_dump(zero.get(), out.data(), 8), 0);
    EXPECT_EQ(out, Bytes(8, 0));
}

// Signatures equal OpenSSL's byte for byte, and the encoded block is the
// EMSA-PKCS1-v1_5 layout.
TEST_F(RsaEngineTest, SignMatchesOpenSsl) {
    TaRsa r = to_ta_rsa(key_.get());
    const std::vector<Bytes> before = ta_numbers(r.get());
    // prefix_len is the length of the DER DigestInfo header in front of the hash, which depends on
    // the digest.
    struct Case {
        int id;
        const EVP_MD *md;
        size_t prefix_len;
    } cases[] = {{ta::HASH_ID_SHA1, EVP_sha1(), 15}, {ta::HASH_ID_SHA256, EVP_sha256(), 19}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const Bytes hash = digest(c.md, Bytes{'v', 'e', 'x', 'i', 'r'});
        Bytes sig;
        ASSERT_EQ(sign(r.get(), c.id, hash, &sig), 0);
        EXPECT_EQ(sig[256], 0xAA) << "wrote past k bytes";
        sig.resize(256);
        EXPECT_EQ(sig, openssl_sign(key_.get(), c.md, hash));

        const Bytes block = openssl_raw_public(key_.get(), sig);
        ASSERT_EQ(block.size(), 256u);
        // Three bytes are fixed, 00 01 in front and the 00 separator. SHA-256 leaves 256 - 3 - 19
        // - 32 = 202 bytes of 0xFF, SHA-1 leaves 256 - 3 - 15 - 20 = 218.
        const size_t pad = 256 - 3 - c.prefix_len - hash.size();
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x01);
        EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 2 + pad), Bytes(pad, 0xFF));
        EXPECT_EQ(block[2 + pad], 0x00);
        EXPECT_EQ(Bytes(block.end() - hash.size(), block.end()), hash);

        EXPECT_EQ(verify(r.get(), c.id, hash, sig), 0);
    }
    EXPECT_EQ(ta_numbers(r.get()), before) << "an operation changed the record";
}

// Minimum moduli: SHA-1 needs 46 bytes, SHA-256 62; hash id 7 never signs.
TEST_F(RsaEngineTest, SignRefusesShortModuliAndSha512) {
    // Each limit is 3 fixed bytes, 8 of padding, the DER header and the hash: 3 + 8 + 15 + 20 = 46
    // and 3 + 8 + 19 + 32 = 62. So 360 bits (45 bytes) fails and 368 (46) passes; 488 (61) and 496
    // (62) do the same for SHA-256. The 2048-bit cases have room enough, which leaves the hash id
    // as the reason for the refusal.
    struct Case {
        int bits;
        int id;
        int status;
    } cases[] = {{360, ta::HASH_ID_SHA1, -2},   {368, ta::HASH_ID_SHA1, 0},
                 {488, ta::HASH_ID_SHA256, -2}, {496, ta::HASH_ID_SHA256, 0},
                 {2048, ta::HASH_ID_SHA512, -2}, {2048, 4, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, id " << c.id);
        TaRsa r;
        {
            tee::testing::TaContext in_ta;
            r.reset(ta::vexir_RSA_new());
            ASSERT_EQ(ta::vexir_rsa_gen_key(r.get(), c.bits, 65537), 0);
        }
        Bytes sig;
        // 64 bytes are enough for the longest hash, SHA-512; the shorter ids use just the first 20
        // or 32 of them.
        const Bytes hash(64, 0x5A);
        EXPECT_EQ(sign(r.get(), c.id, hash, &sig), c.status);
        if (c.status == 0) {
            sig.resize(static_cast<size_t>(ta::rsa_modulus_len(r.get())));
            EXPECT_EQ(verify(r.get(), c.id, hash, sig), 0);
            Pkey k = to_pkey(r.get());
            const Bytes block = openssl_raw_public(k.get(), sig);
            ASSERT_FALSE(block.empty());
            EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 10), Bytes(8, 0xFF));
            EXPECT_EQ(block[10], 0x00) << "exactly eight padding bytes";
        } else {
            EXPECT_EQ(sig, Bytes(sig.size(), 0xAA)) << "a refused signature writes nothing";
        }
    }
}

// Malformed signature blocks are made with OpenSSL's raw private operation.
TEST_F(RsaEngineTest, VerifyRefusals) {
    TaRsa r = to_ta_rsa(key_.get(), false);
    const Bytes hash = digest(EVP_sha256(), Bytes{'a'});
    const Bytes good = openssl_sign(key_.get(), EVP_sha256(), hash);
    // Decoding a good signature, changing one byte and applying the private operation gives a
    // signature whose only flaw is that byte. Index 100 lies inside the padding, which for SHA-256
    // runs from 2 to 203.
    Bytes fe_block = openssl_raw_public(key_.get(), good);
    fe_block[100] = 0xFE;
    Bytes bt2_block = openssl_raw_public(key_.get(), good);
    bt2_block[1] = 0x02;
    Bytes no_sep_block(256, 0xFF);  // 00 01 FF ... FF with no separator
    no_sep_block[0] = 0x00;
    no_sep_block[1] = 0x01;
    Bn n = key_param(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    // A signature must be a number below n. The modulus is the smallest value that is not, and it
    // gets -3 instead of the -2 of a mismatch.
    Bytes too_big = bn_bytes(n.get());  // the modulus itself

    // Several refusals share -2, so the log line shows which check stopped the call. A hash id
    // that does not match the signature is refused without a line.
    struct Case {
        const char *name;
        int id;
        Bytes hash;
        Bytes sig;
        int status;
        const char *line;  // expected log line, or null for none
    } cases[] = {
        {"valid", ta::HASH_ID_SHA256, hash, good, 0, nullptr},
        {"other hash id", ta::HASH_ID_SHA1, hash, good, -2, nullptr},
        {"sha512 id", ta::HASH_ID_SHA512, hash, good, -2, nullptr},
        {"other hash", ta::HASH_ID_SHA256, digest(EVP_sha256(), Bytes{'b'}), good, -2,
         "[E]VEXIR SHA256 hash is wrong\n"},
        {"0xFE in padding", ta::HASH_ID_SHA256, hash, openssl_raw_private(key_.get(), fe_block),
         -2, "[E]VEXIR rsa_pkcs1_verify_vexir() signature length is wrong\n"},
        {"block type 2", ta::HASH_ID_SHA256, hash, openssl_raw_private(key_.get(), bt2_block), -2,
         "[E]VEXIR rsa_pkcs1_verify_vexir() RSA_SIGN tag missing\n"},
        {"no separator", ta::HASH_ID_SHA256, hash, openssl_raw_private(key_.get(), no_sep_block),
         -2, "[E]VEXIR rsa_pkcs1_verify_vexir() signature length is wrong\n"},
        {"not below n", ta::HASH_ID_SHA256, hash, too_big, -3,
         "[E]VEXIR ERROR rsa_public : -3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.sig.size(), 256u);
        ConsoleCapture log;
        EXPECT_EQ(verify(r.get(), c.id, c.hash, c.sig), c.status);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.joined();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.joined();
        }
    }
}

TEST_F(RsaEngineTest, VerifySha512And4096BitKeys) {
    Pkey big = load_pem_key("key4096.pem");
    ASSERT_TRUE(big);
    TaRsa r = to_ta_rsa(big.get(), false);
    // SHA-512 is accepted for verification although the engine does not sign with it, so OpenSSL
    // makes the signatures.
    struct Case {
        int id;
        const EVP_MD *md;
    } cases[] = {{ta::HASH_ID_SHA1, EVP_sha1()},
                 {ta::HASH_ID_SHA256, EVP_sha256()},
                 {ta::HASH_ID_SHA512, EVP_sha512()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const Bytes hash = digest(c.md, Bytes{'x'});
        const Bytes sig = openssl_sign(big.get(), c.md, hash);
        ASSERT_EQ(sig.size(), 512u);
        EXPECT_EQ(verify(r.get(), c.id, hash, sig), 0);
        Bytes bad = hash;
        bad[0] ^= 1;
        EXPECT_EQ(verify(r.get(), c.id, bad, sig), -2);
    }
}

// Moduli outside 16..512 bytes are refused before any arithmetic.
TEST_F(RsaEngineTest, VerifyRefusesModulusSizes) {
    // One byte outside each limit: 4104 bits are 513 bytes and 120 bits are 15. With 0 the record
    // is given no n.
    struct Case {
        int bits;
        int status;
    } cases[] = {{4104, -2}, {120, -2}, {0, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        TaRsa r;
        {
            tee::testing::TaContext in_ta;
            r.reset(ta::vexir_RSA_new());
            r->e = BN_new();
            BN_set_word(r->e, 65537);
            if (c.bits > 0) {
                r->n = BN_new();
                // The top bit fixes the exact length and bit 0 makes the number odd, so an even
                // modulus cannot be the reason for the refusal.
                BN_set_bit(r->n, c.bits - 1);
                BN_set_bit(r->n, 0);
            }
        }
        ConsoleCapture log;
        EXPECT_EQ(verify(r.get(), ta::HASH_ID_SHA256, Bytes(32, 1), Bytes(600, 1)), c.status);
        EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
}

TEST_F(RsaEngineTest, KeyPairTest) {
    Pkey other = load_pem_key("key2048b.pem");
    ASSERT_TRUE(other);
    {
        TaRsa r = to_ta_rsa(key_.get());
        EXPECT_EQ(check(r.get()), 0);
    }
    {
        TaRsa r = to_ta_rsa(key_.get(), false);
        ConsoleCapture log;
        EXPECT_EQ(check(r.get()), -8);
        EXPECT_TRUE(log.contains("[D]VEXIR rsa_check_keypair: some number is NULL\n"));
    }
    {
        // The private half of one key with the public half of another.
        TaRsa r = to_ta_rsa(key_.get());
        TaRsa pub = to_ta_rsa(other.get(), false);
        // Swapping the pointers leaves each number with exactly one owner, so both records can
        // still be released normally.
        std::swap(r->n, pub->n);
        std::swap(r->e, pub->e);
        ConsoleCapture log;
        // The signature is made but does not verify under the other public key: the inner -2 shows
        // up in the log while the caller gets -8.
        EXPECT_EQ(check(r.get()), -8);
        EXPECT_TRUE(log.contains("[E]VEXIR rsa_pkcs1_verify_vexir() failed: ret = -2\n"))
            << log.joined();
    }
    {
        // A certificate's 8192-bit modulus: refused, nothing written.
        TaRsa r = to_ta_rsa(key_.get());
        {
            tee::testing::TaContext in_ta;
            // Bit 8191 makes n 1024 bytes long, twice the 512-byte limit. The number has to grow
            // for it, so this runs in the TA context.
            BN_set_bit(r->n, 8191);
        }
        EXPECT_EQ(check(r.get()), -8);
    }
}

// A damaged stored key (an even "prime") still signs, wrongly, so that the
// key-pair test reports the mismatch (-8) rather than a processing error.
TEST_F(RsaEngineTest, KeyPairTestOnDamagedPrime) {
    TaRsa r = to_ta_rsa(key_.get());
    {
        tee::testing::TaContext in_ta;
        // p is an odd prime, so adding 1 makes it even; n and the CRT numbers keep their old
        // values and no longer fit it.
        BN_add_word(r->p, 1);
    }
    EXPECT_EQ(check(r.get()), -8);
}

// A failing random source makes the key-pair test sign its fixed value.
TEST_F(RsaEngineTest, KeyPairTestWithoutRandomBytes) {
    TaRsa r = to_ta_rsa(key_.get());
    // Armed after the record is built, so that the failing request falls inside check().
    tee::faults::arm(tee::faults::Kind::Random, 1);
    EXPECT_EQ(check(r.get()), 0);
}

// Records missing the numbers an operation needs fail cleanly.
TEST_F(RsaEngineTest, IncompleteRecords) {
    TaRsa pub = to_ta_rsa(key_.get(), false);
    Bytes sig;
    EXPECT_EQ(sign(pub.get(), ta::HASH_ID_SHA256, Bytes(32, 1), &sig), -3);
    TaRsa empty;
    {
        tee::testing::TaContext in_ta;
        empty.reset(ta::vexir_RSA_new());
    }
    // Without a modulus the status is -2, as for a modulus that is too short; the public-only
    // record above has one and gets -3.
    EXPECT_EQ(sign(empty.get(), ta::HASH_ID_SHA256, Bytes(32, 1), &sig), -2);
    EXPECT_EQ(check(empty.get()), -8);
}

// Every allocation of a sign, verify and key-pair test may fail: the call
// reports it and leaves the heap as it found it.
TEST_F(RsaEngineTest, AllocationFailuresLeaveNoBlocks) {
    TaRsa r = to_ta_rsa(key_.get());
    const Bytes hash(32, 7);
    Bytes good;
    // The reference is made before a fault is armed. PKCS#1 v1.5 signing is deterministic, so a
    // later signature that succeeds must equal it.
    ASSERT_EQ(sign(r.get(), ta::HASH_ID_SHA256, hash, &good), 0);
    good.resize(256);
    for (unsigned nth = 1; nth < 200; ++nth) {
        SCOPED_TRACE(nth);
        // Armed once for the three calls together: the count runs on through sign, verify and
        // check, so a growing nth moves the failure from one call to the next.
        tee::faults::arm(tee::faults::Kind::HeapAlloc, nth);
        Bytes sig;
        const int s = sign(r.get(), ta::HASH_ID_SHA256, hash, &sig);
        const int v = verify(r.get(), ta::HASH_ID_SHA256, hash, good);
        const int c = check(r.get());
        const bool fired = tee::faults::fired();
        tee::faults::disarm();
        // If nothing fired, nth lies beyond the allocations of the three calls and there is
        // nothing left to fail; 200 is only an upper bound.
        if (!fired) {
            EXPECT_EQ(s, 0);
            break;
        }
        EXPECT_TRUE(s == 0 || s == -3) << s;
        EXPECT_TRUE(v == 0 || v == -3) << v;
        EXPECT_TRUE(c == 0 || c == -3 || c == -8) << c;  // a failed verify is a mismatch
        if (s == 0) {
            sig.resize(256);
            EXPECT_EQ(sig, good);
        }
    }
}

TEST_F(RsaEngineTest, ExponentIsProcessWide) {
    EXPECT_EQ(ta::vexir_rsa_get_exponent(), 65537ul);
    ta::vexir_rsa_set_exponent(3);
    EXPECT_EQ(ta::vexir_rsa_get_exponent(), 3ul);
    // Put back because the setting outlives the test: key generation that reads the exponent later
    // in the same process would otherwise use 3.
    ta::vexir_rsa_set_exponent(65537);
}

}  // namespace
