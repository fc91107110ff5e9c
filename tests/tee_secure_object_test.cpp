// The secure-object service: wrapping for a TID, unwrapping inside the TA
// only, and refusal of every altered, cut, foreign or misdirected object.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>

#include "tee/emulator.h"
#include "tee/secure_object.h"
#include "tee_internal_api.h"
#include "test_support.h"
#include "zelt_secure_object.h"

using vexir_test::Bytes;
using vexir_test::pattern;
using vexir_test::TempDir;
namespace so = tee::secure_object;

namespace {

// Unwraps into a buffer of `capacity` bytes prefilled with 0xA5; `out` gets
// the whole buffer as left.
uint32_t unwrap(const Bytes &wrapped, Bytes *out, uint32_t capacity, uint32_t *len) {
    // Filling with 0xA5 first lets a caller tell an untouched buffer from a written one: after a
    // refusal the tests compare the whole of *out with the fill. Both *out and *len are set anew
    // here, so one pair can serve several calls in a row.
    out->assign(capacity, 0xA5);
    *len = capacity;
    return ZELT_UnwrapSecureObject(wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                   out->data(), len);
}

Bytes unwrap_ok(const Bytes &wrapped) {
    Bytes out;
    uint32_t len = 0;
    // The capacity of 8192 has to cover the longest plaintext these tests open,
    // VEXIR_MAX_WRAP_PLAIN_LEN; with less room the call would answer TEE_ERROR_SHORT_BUFFER. The
    // check is an EXPECT because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(unwrap(wrapped, &out, 8192, &len), TEE_SUCCESS) << tee::last_error();
    out.resize(len);
    return out;
}

SO_AccessControlInfoType ta_only(const Bytes &tid) {
    SO_AccessControlInfoType ac;
    // Zeroing the whole struct clears auth_id, which the wrap call requires to be zero, and pads a
    // TID shorter than the uuid field. The copy below has no bound of its own, so tid must not be
    // longer than that field.
    std::memset(&ac, 0, sizeof ac);
    ac.access_flags = ZELT_ACCESS_TA_ONLY;
    std::memcpy(ac.ta_id.uuid, tid.data(), tid.size());
    return ac;
}

// Adds nothing to its base and only names the suite. The tests rely on the base for state_, the
// state directory, and for an OS that is already booted on it, so a device_key file is there from
// their first line.
class SecureObjectTest : public vexir_test::TeeTest {};

TEST_F(SecureObjectTest, RoundTripsAtEverySize) {
    // The sizes run from the empty plaintext to the largest allowed. A braced list in a range-for
    // must have a single element type, hence the u suffixes next to the macro.
    for (size_t n : {0u, 1u, 20u, 4096u, VEXIR_MAX_WRAP_PLAIN_LEN}) {
        SCOPED_TRACE(n);
        const Bytes plain = pattern(n);
        Bytes w = wrap(plain, vexir_test::ta_tid());
        // The overhead is constant, with no padding to a block: 0 bytes of plaintext give an
        // object of 72 bytes, and 20 give 92.
        EXPECT_EQ(w.size(), n + so::kOverhead);
        EXPECT_EQ(unwrap_ok(w), plain);
    }
}

TEST_F(SecureObjectTest, TaWrapCallChecksCapacityAndAccessControl) {
    const Bytes plain = pattern(100);
    const SO_AccessControlInfoType ac = ta_only(vexir_test::ta_tid());
    // The buffer has exactly the size of the finished object, 100 + 72 = 172 bytes, so the 171
    // offered next is one byte too few.
    Bytes out(plain.size() + so::kOverhead, 0x5A);

    uint32_t len = static_cast<uint32_t>(out.size() - 1);
    EXPECT_EQ(ZELT_WrapSecureObject(plain.data(), 100, out.data(), &len, &ac),
              TEE_ERROR_SHORT_BUFFER);
    // On a short buffer the call puts the size it needs into len, so a caller can allocate that
    // much and try again.
    EXPECT_EQ(len, out.size());
    EXPECT_EQ(out, Bytes(out.size(), 0x5A)) << "nothing written on a short buffer";

    struct Bad {
        const char *name;
        uint32_t flags;
        uint8_t auth0;
    } bad[] = {{"no flags", 0, 0}, {"extra bit", 3, 0}, {"high bit", 0x80000001u, 0},
               {"auth_id set", 1, 1}};
    // Each case starts from the accepted access control and changes only flags or auth_id. Flags
    // must equal 1 exactly: 3 and 0x80000001 both contain that bit and are still refused, so a
    // test of the single bit would not be enough.
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        SO_AccessControlInfoType a = ac;
        a.access_flags = b.flags;
        a.auth_id.id[0] = b.auth0;
        // len is both input and output, so it goes back to the full capacity before each call.
        // Otherwise a value left by the previous call could cause the refusal instead of the bad
        // access control.
        len = static_cast<uint32_t>(out.size());
        EXPECT_NE(ZELT_WrapSecureObject(plain.data(), 100, out.data(), &len, &a), TEE_SUCCESS);
        EXPECT_EQ(out, Bytes(out.size(), 0x5A));
    }

    len = static_cast<uint32_t>(out.size());
    ASSERT_EQ(ZELT_WrapSecureObject(plain.data(), 100, out.data(), &len, &ac), TEE_SUCCESS);
    EXPECT_EQ(len, out.size());
    EXPECT_EQ(unwrap_ok(out), plain);
}

TEST_F(SecureObjectTest, FormatMatchesItsDescription) {
    // An independent reading of the documented format: HKDF-SHA256 of the
    // device key, AES-256-GCM with the first 56 bytes as associated data.
    const Bytes plain = pattern(300, 9);
    // A TID of four bytes shows the zero padding up to 16. The object is not addressed to the
    // running TA, so it has to be opened with OpenSSL here and not through unwrap.
    Bytes tid = {0xDE, 0xAD, 0xBE, 0xEF};
    Bytes w = wrap(plain, tid);
    // Sizes and offsets are written as plain numbers in this test, not taken from so::, so that a
    // changed constant shows up as a changed format. The 72 bytes are 8 of header, 12 of nonce, 36
    // of access control and 16 of tag.
    ASSERT_EQ(w.size(), plain.size() + 72);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 8), Bytes({'V', 'X', 'S', 'O', 1, 0, 0, 0}));
    Bytes acl(w.begin() + 20, w.begin() + 56);
    Bytes want_acl(36, 0);
    // The flags value 1 is stored with its lowest byte first, as 1, 0, 0, 0. The TID follows at
    // offset 4 of this block, which is offset 24 of the object, and the rest stays zero.
    want_acl[0] = 1;
    std::copy(tid.begin(), tid.end(), want_acl.begin() + 4);
    EXPECT_EQ(acl, want_acl);

    Bytes dk = vexir_test::read_file(state_.file("device_key"));
    ASSERT_EQ(dk.size(), 32u);
    uint8_t key[32];
    size_t keylen = sizeof key;
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    ASSERT_NE(kctx, nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(kctx, EVP_sha256()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(kctx, dk.data(), 32), 1);
    // 35 is the length of the label without its terminating NUL. Counting the NUL would derive a
    // different key, and the tag check at the end would fail. No salt is set, which HKDF treats as
    // a salt of zeros.
    ASSERT_EQ(EVP_PKEY_CTX_add1_hkdf_info(kctx, reinterpret_cast<const unsigned char *>(
                                                    "VEXIR secure object wrapping key v1"),
                                          35),
              1);
    ASSERT_EQ(EVP_PKEY_derive(kctx, key, &keylen), 1);
    EVP_PKEY_CTX_free(kctx);

    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(plain.size());
    int len = 0;
    // The nonce is the 12 bytes at offset 8. That is OpenSSL's default IV length for GCM, so no
    // call to set the length is needed.
    ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, w.data() + 8), 1);
    // A null output pointer marks the input as associated data, and this has to come before the
    // ciphertext. It covers magic, version, nonce and access control, so a change in those breaks
    // the tag although they are not encrypted.
    ASSERT_EQ(EVP_DecryptUpdate(c, nullptr, &len, w.data(), 56), 1);
    ASSERT_EQ(EVP_DecryptUpdate(c, out.data(), &len, w.data() + 56, static_cast<int>(plain.size())),
              1);
    // The expected tag, the last 16 bytes, must be in place before the final call, because that is
    // where OpenSSL compares it. GCM's final step adds no output, so pointing it at the end of out
    // is fine.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, w.data() + w.size() - 16), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(c, out.data() + len, &len), 1);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(out, plain);
}

// The wrapping key and AES-256-GCM as OpenSSL's own HKDF and GCM compute
// them: objects in either direction must match bit for bit, at sizes on
// both sides of the GCM and AES-NI block boundaries.
Bytes openssl_wrap_key(const Bytes &dk) {
    Bytes key(32);
    size_t keylen = key.size();
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    // The chain stops at the first step that fails, so a null context never reaches the later
    // calls. The label's length is taken as sizeof minus 1 to leave out the NUL.
    const bool ok = kctx != nullptr && EVP_PKEY_derive_init(kctx) == 1 &&
                    EVP_PKEY_CTX_set_hkdf_md(kctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(kctx, dk.data(), static_cast<int>(dk.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(
                        kctx, reinterpret_cast<const unsigned char *>(so::kKdfInfo),
                        sizeof so::kKdfInfo - 1) == 1 &&
                    EVP_PKEY_derive(kctx, key.data(), &keylen) == 1;
    // Runs on success and on failure alike; OpenSSL accepts a null context here.
    EVP_PKEY_CTX_free(kctx);
    EXPECT_TRUE(ok);
    return key;
}

// GCM over the object's frame (the first 56 bytes are the associated
// data): seals `w`'s ciphertext and tag in place, or opens them into *plain.
bool openssl_gcm(bool seal, const Bytes &key, Bytes *w, Bytes *plain) {
    // The length comes from *plain in both directions, so the caller sizes it beforehand, also
    // when opening. *w must already have room for 56 + n + 16 bytes, since nothing is resized
    // here.
    const int n = static_cast<int>(plain->size());
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = c != nullptr &&
              EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(),
                                w->data() + so::kNonceOffset, seal ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, nullptr, &len, w->data(), so::kCiphertextOffset) == 1;
    uint8_t *ct = w->data() + so::kCiphertextOffset;
    if (seal) {
        // The tag can be read only after the final call, and it goes directly behind the n bytes
        // of ciphertext.
        ok = ok && (n == 0 || EVP_CipherUpdate(c, ct, &len, plain->data(), n) == 1) &&
             EVP_CipherFinal_ex(c, ct + n, &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, so::kTagLen, ct + n) == 1;
    } else {
        // Here the order is reversed: the tag is set before the final call, which then returns
        // failure if it does not match. With n 0 the data step is skipped, because an empty vector
        // may have a null data() and a null output would make GCM take the input as associated
        // data.
        ok = ok && (n == 0 || EVP_CipherUpdate(c, plain->data(), &len, ct, n) == 1) &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, so::kTagLen, ct + n) == 1 &&
             EVP_CipherFinal_ex(c, plain->data() + n, &len) == 1;
    }
    EVP_CIPHER_CTX_free(c);
    return ok;
}

TEST_F(SecureObjectTest, ObjectsMatchOpenSslHkdfAndGcmBothWays) {
    const Bytes key = openssl_wrap_key(vexir_test::read_file(state_.file("device_key")));
    // The sizes sit one below, on and one above 16, a single AES block, and 96, which is six
    // blocks. The longer ones add runs over many blocks, with a partial last block at 300 and
    // 1000.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 95u, 96u, 97u, 300u, 1000u, 4096u}) {
        SCOPED_TRACE(n);
        const Bytes plain = pattern(n, 3);
        // Ours, opened by OpenSSL.
        Bytes w = wrap(plain, vexir_test::ta_tid());
        ASSERT_EQ(w.size(), n + so::kOverhead);
        // Already n bytes long, because openssl_gcm reads the plaintext length from it.
        Bytes opened(n);
        EXPECT_TRUE(openssl_gcm(false, key, &w, &opened));
        EXPECT_EQ(opened, plain);
        // OpenSSL's, opened by ours: same frame, a new nonce.
        Bytes theirs(w.begin(), w.begin() + so::kCiphertextOffset);
        // Only the 56-byte frame is copied; the resize adds zeros where the ciphertext and tag
        // will go. A successful unwrap therefore cannot come from bytes of our own object.
        theirs.resize(w.size());
        // The nonce is changed before sealing because it is part of the associated data; changing
        // it afterwards would spoil the tag. It must differ from the one in w, as a GCM nonce may
        // not be used twice under one key.
        for (size_t i = 0; i < so::kNonceLen; ++i) theirs[so::kNonceOffset + i] ^= 0x5A;
        Bytes in = plain;
        ASSERT_TRUE(openssl_gcm(true, key, &theirs, &in));
        EXPECT_EQ(unwrap_ok(theirs), plain);
    }
}

// The OS's digests, key derivation and GCM run without libcrypto's
// provider: a first fetch builds a whole method table, which every short
// tool process would pay for. The first fetch also fills libcrypto's name
// table with every built-in cipher, which nothing else here does; that is
// what is looked at (asking about the provider would load it).
bool provider_was_used() {
    return OBJ_NAME_get("aes-256-gcm", OBJ_NAME_TYPE_CIPHER_METH) != nullptr;
}

TEST_F(SecureObjectTest, OsServicesFetchNothingFromTheProvider) {
    // The name table belongs to the process and keeps its entries between tests, so once something
    // has filled it this test can no longer tell who did.
    if (provider_was_used())
        GTEST_SKIP() << "an earlier test in this process used the provider (ctest runs each alone)";
    const Bytes plain = pattern(100);
    EXPECT_EQ(unwrap_ok(wrap(plain, vexir_test::ta_tid())), plain);
    for (uint32_t alg : {TEE_ALG_SHA1, TEE_ALG_SHA256, TEE_ALG_SHA512}) {
        TEE_OperationHandle op = nullptr;
        ASSERT_EQ(TEE_AllocateOperation(&op, alg, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
        // 64 bytes hold the longest of the three digests, SHA-512. len is declared inside the loop
        // because the call takes the capacity in it and returns the digest's length.
        uint8_t out[64];
        size_t len = sizeof out;
        EXPECT_EQ(TEE_DigestDoFinal(op, "abc", 3, out, &len), TEE_SUCCESS);
        TEE_FreeOperation(op);
    }
    EXPECT_FALSE(provider_was_used());
}

TEST_F(SecureObjectTest, TamperingAnyRegionIsRefusedAndWritesNothing) {
    const Bytes plain = pattern(64);
    const Bytes w = wrap(plain, vexir_test::ta_tid());
    // With 64 bytes of plaintext the ciphertext covers offsets 56 to 119 and the tag 120 to 135.
    // Touching the first and last byte of a region catches a check that starts late or ends early.
    struct Region {
        const char *name;
        size_t offset;
    } regions[] = {{"magic", 0},       {"version", 4},      {"nonce first", 8},
                   {"nonce last", 19}, {"access_flags", 20}, {"ta_id", 24},
                   {"ta_id last", 39}, {"auth_id", 40},     {"ciphertext first", 56},
                   {"ciphertext last", 56 + 63}, {"tag first", 56 + 64},
                   {"tag last", w.size() - 1}};
    for (const Region &r : regions) {
        // The lowest and the highest bit are flipped in turn, so each altered object differs from
        // the good one in a single bit.
        for (uint8_t mask : {0x01, 0x80}) {
            SCOPED_TRACE(std::string(r.name) + " mask " + std::to_string(mask));
            Bytes t = w;
            t[r.offset] ^= mask;
            Bytes out;
            uint32_t len = 0;
            EXPECT_NE(unwrap(t, &out, 8192, &len), TEE_SUCCESS);
            EXPECT_EQ(out, Bytes(8192, 0xA5));
        }
    }
}

TEST_F(SecureObjectTest, TruncatedAndOverlongObjectsAreRefused) {
    const Bytes w = wrap(pattern(40), vexir_test::ta_tid());
    // Takes each proper prefix of the 112-byte object, from nothing to 111 bytes, so cuts fall
    // within the header, the access control, the ciphertext and the tag.
    for (size_t n = 0; n < w.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes t(w.begin(), w.begin() + static_cast<long>(n));
        Bytes out;
        uint32_t len = 0;
        EXPECT_NE(unwrap(t, &out, 8192, &len), TEE_SUCCESS);
        EXPECT_EQ(out, Bytes(8192, 0xA5));
    }
    // The frame has no field for the plaintext length, so appended bytes must be caught by the tag
    // check. The 16 zeros are as long as a whole tag, which moves the real one fully into the
    // ciphertext's place.
    for (Bytes extra : {Bytes{0}, Bytes(16, 0), pattern(3)}) {
        Bytes t = w;
        t.insert(t.end(), extra.begin(), extra.end());
        Bytes out;
        uint32_t len = 0;
        EXPECT_NE(unwrap(t, &out, 8192, &len), TEE_SUCCESS);
        EXPECT_EQ(out, Bytes(8192, 0xA5));
    }
    uint32_t len = 100;
    EXPECT_EQ(ZELT_UnwrapSecureObject(nullptr, 0, nullptr, &len), TEE_ERROR_BAD_PARAMETERS);
}

TEST_F(SecureObjectTest, ObjectForAnotherTaIsRefused) {
    const Bytes plain = pattern(32);
    Bytes tid16 = vexir_test::ta_tid();
    // Differs from the running TA's TID in the first byte only, so a comparison that leaves out
    // that byte would be noticed. This needs a ta_tid() that does not itself begin with 1.
    tid16[0] = 1;
    for (const Bytes &tid : {Bytes{}, Bytes{0x46}, Bytes{1, 2, 3, 4}, tid16}) {
        SCOPED_TRACE(vexir_test::to_hex(tid));
        Bytes w = wrap(plain, tid);
        Bytes out;
        uint32_t len = 0;
        // The object is genuine and sealed under this device's key, so the answer is ACCESS_DENIED
        // and not the MAC_INVALID that an object from another device gets.
        EXPECT_EQ(unwrap(w, &out, 8192, &len), TEE_ERROR_ACCESS_DENIED);
        EXPECT_EQ(out, Bytes(8192, 0xA5));
    }
}

// The factory service wraps what the factory image on OP-TEE wraps: no
// more than comes back in one answer.
TEST_F(SecureObjectTest, FactoryWrapStopsWhereAnAnswerEnds) {
    struct Case {
        size_t plain;
        uint32_t result;
    };
    const Case cases[] = {
        {VEXIR_MAX_WRAP_PLAIN_LEN, TEE_SUCCESS},
        {VEXIR_MAX_WRAP_PLAIN_LEN + 1, TEE_ERROR_BAD_PARAMETERS},
        {300 * 1000, TEE_ERROR_BAD_PARAMETERS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.plain);
        Bytes out;
        EXPECT_EQ(tee::wrap_for_tid(Bytes(c.plain, 7), vexir_test::ta_tid(), &out).result, c.result);
        // The largest plaintext plus the 72 bytes of overhead fills an answer exactly, so the two
        // limits must be changed together. A refusal leaves out empty.
        EXPECT_EQ(out.size(), c.result == TEE_SUCCESS ? size_t{VEXIR_MAX_ANSWER_LEN} : 0u);
        if (c.result != TEE_SUCCESS) {
            EXPECT_NE(tee::last_error().find("too large"), std::string::npos);
        }
    }
}

TEST_F(SecureObjectTest, TidOver16BytesIsRefused) {
    Bytes out;
    // 17 bytes is the first length that no longer fits the 16-byte TA id in the object, and 16 is
    // the last that does.
    EXPECT_EQ(tee::wrap_for_tid({1, 2}, Bytes(17, 0), &out).result, TEE_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(tee::wrap_for_tid({1, 2}, Bytes(16, 0), &out).result, TEE_SUCCESS);
}

TEST_F(SecureObjectTest, UnwrapChecksCapacityFirst) {
    const Bytes plain = pattern(50);
    const Bytes w = wrap(plain, vexir_test::ta_tid());
    Bytes out;
    uint32_t len = 0;
    // One byte too few: len comes back as the 50 bytes needed and the buffer keeps its fill.
    EXPECT_EQ(unwrap(w, &out, 49, &len), TEE_ERROR_SHORT_BUFFER);
    EXPECT_EQ(len, 50u);
    EXPECT_EQ(out, Bytes(49, 0xA5));
    ASSERT_EQ(unwrap(w, &out, 50, &len), TEE_SUCCESS);
    EXPECT_EQ(out, plain);
}

TEST_F(SecureObjectTest, EveryWrapTakesAFreshNonce) {
    const Bytes plain = pattern(48);
    const Bytes a = wrap(plain, vexir_test::ta_tid());
    const Bytes b = wrap(plain, vexir_test::ta_tid());
    EXPECT_NE(Bytes(a.begin() + 8, a.begin() + 20), Bytes(b.begin() + 8, b.begin() + 20));
    // Key and plaintext are the same for both objects, so the ciphertext and tag can differ only
    // through the nonce.
    EXPECT_NE(Bytes(a.begin() + 56, a.end()), Bytes(b.begin() + 56, b.end()));
    // And the plain data is nowhere in the clear.
    EXPECT_EQ(std::search(a.begin(), a.end(), plain.begin(), plain.begin() + 16), a.end());
}

TEST_F(SecureObjectTest, DeviceKeyIsCreatedPrivateAndKept) {
    const Bytes w = wrap(pattern(8), vexir_test::ta_tid());
    struct stat st;
    ASSERT_EQ(stat(state_.file("device_key").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const Bytes key = vexir_test::read_file(state_.file("device_key"));
    // The result is dropped on purpose: only the effect on the key file matters, and a second wrap
    // must not make a new key.
    wrap(pattern(8), vexir_test::ta_tid());
    EXPECT_EQ(vexir_test::read_file(state_.file("device_key")), key);
}

// The key is checked and read when the OS boots; a boot on a spoiled key
// fails with the reason and leaves no wrap or unwrap possible.
TEST_F(SecureObjectTest, UnsafeOrMalformedDeviceKeyIsRefused) {
    const Bytes w = wrap(pattern(8), vexir_test::ta_tid());
    const std::string path = state_.file("device_key");
    const Bytes key = vexir_test::read_file(path);
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas cannot capture and get the path and the good
        // key as arguments.
        void (*spoil)(const std::string &path, const Bytes &key);
        const char *reason;
    } cases[] = {
        {"group readable", [](const std::string &p, const Bytes &) { chmod(p.c_str(), 0640); },
         "mode 0640"},
        {"others writable", [](const std::string &p, const Bytes &) { chmod(p.c_str(), 0602); },
         "mode 0602"},
        {"short", [](const std::string &p, const Bytes &k) {
             vexir_test::write_file(p, Bytes(k.begin(), k.end() - 1));
         }, "31 bytes"},
        {"long", [](const std::string &p, const Bytes &k) {
             Bytes l = k;
             l.push_back(0);
             vexir_test::write_file(p, l);
         }, "33 bytes"},
        {"directory", [](const std::string &p, const Bytes &) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0700);
         }, "not a regular file"},
        {"symlink", [](const std::string &p, const Bytes &) {
             unlink(p.c_str());
             vexir_test::write_file(p + ".real", Bytes(32, 1));
             chmod((p + ".real").c_str(), 0600);
             EXPECT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0) << std::strerror(errno);
         }, "symbolic link"},
    };
    // Brings back the good key whatever the last case left. rmdir works only on the directory case
    // and unlink on the others, so one of the two fails harmlessly. The unlink must come before
    // the write, which would otherwise go through the symbolic link into its target.
    auto restore = [&] {
        rmdir(path.c_str());
        unlink(path.c_str());
        vexir_test::write_file(path, key);
        chmod(path.c_str(), 0600);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A running OS keeps the key it read at boot, so it has to go down before a spoiled file
        // can matter.
        tee::shutdown();
        restore();
        c.spoil(path, key);
        std::string err;
        EXPECT_EQ(tee::boot(state_.path(), tee::DeviceMode::kMustExist, nullptr, &err).result,
                  TEE_ERROR_SECURITY);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // The reason has to stay on one line.
        EXPECT_EQ(err.find('\n'), std::string::npos);
        Bytes out;
        EXPECT_EQ(tee::wrap_for_tid(pattern(8), vexir_test::ta_tid(), &out).result,
                  TEE_ERROR_BAD_STATE);
        Bytes plain;
        uint32_t len = 0;
        EXPECT_NE(unwrap(w, &plain, 64, &len), TEE_SUCCESS);
        EXPECT_EQ(plain, Bytes(64, 0xA5));
    }
    restore();
    std::string err;
    ASSERT_EQ(tee::boot(state_.path(), &err).result, TEE_SUCCESS) << err;
    // The old object opens again once the key is back, so the refusals came from the state of the
    // file and not from damage to w.
    EXPECT_EQ(unwrap_ok(w), pattern(8));
}

// The wrapping key is taken from the device key once per boot: a key file
// changed under a running OS changes nothing until the next boot, which
// uses the new one, and a shutdown leaves nothing to wrap or unwrap with.
TEST_F(SecureObjectTest, DeviceKeyIsReadOncePerBoot) {
    const std::string path = state_.file("device_key");
    const Bytes key = vexir_test::read_file(path);
    const Bytes before = wrap(pattern(40, 1), vexir_test::ta_tid());
    Bytes other = key;
    // Flipping the same bits in each byte gives a key that surely differs but still has 32 bytes.
    // With mode 0600 the later boot accepts it, so the failures there come from the tag and not
    // from a refused key file.
    for (uint8_t &b : other) b ^= 0x5C;
    vexir_test::write_file(path, other);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    const Bytes during = wrap(pattern(40, 2), vexir_test::ta_tid());
    EXPECT_EQ(unwrap_ok(before), pattern(40, 1));
    EXPECT_EQ(unwrap_ok(during), pattern(40, 2));

    tee::shutdown();
    Bytes out;
    uint32_t len = 0;
    EXPECT_EQ(tee::wrap_for_tid(pattern(8), vexir_test::ta_tid(), &out).result,
              TEE_ERROR_BAD_STATE);
    EXPECT_EQ(unwrap(before, &out, 64, &len), TEE_ERROR_BAD_STATE);

    std::string err;
    ASSERT_EQ(tee::boot(state_.path(), &err).result, TEE_SUCCESS) << err;
    EXPECT_EQ(unwrap(before, &out, 64, &len), TEE_ERROR_MAC_INVALID);
    // The object made after the file changed fails as well, which shows that it was sealed with
    // the key read at boot and not with the one on disk at the time.
    EXPECT_EQ(unwrap(during, &out, 64, &len), TEE_ERROR_MAC_INVALID);
    tee::shutdown();

    vexir_test::write_file(path, key);
    ASSERT_EQ(tee::boot(state_.path(), &err).result, TEE_SUCCESS) << err;
    EXPECT_EQ(unwrap_ok(before), pattern(40, 1));
    EXPECT_EQ(unwrap_ok(during), pattern(40, 2));
}

TEST(SecureObjectDevices, ObjectFromAnotherDeviceIsRefused) {
    TempDir a, b;
    std::string err;
    const Bytes plain = pattern(64);
    Bytes w;
    // No fixture here, so the test boots and shuts down by itself. Booting on a fresh directory
    // with this overload makes a device there.
    ASSERT_EQ(tee::boot(a.path(), &err).result, TEE_SUCCESS) << err;
    ASSERT_EQ(tee::wrap_for_tid(plain, vexir_test::ta_tid(), &w).result, TEE_SUCCESS);
    tee::shutdown();

    ASSERT_EQ(tee::boot(b.path(), &err).result, TEE_SUCCESS) << err;
    Bytes out;
    uint32_t len = 0;
    // The object is addressed to the same TA on both devices, so only the key differs and the tag
    // check is what refuses it.
    EXPECT_EQ(unwrap(w, &out, 8192, &len), TEE_ERROR_MAC_INVALID);
    EXPECT_EQ(out, Bytes(8192, 0xA5));
    EXPECT_NE(vexir_test::read_file(a.file("device_key")),
              vexir_test::read_file(b.file("device_key")));
    tee::shutdown();

    // The first device still opens its own object after a restart.
    ASSERT_EQ(tee::boot(a.path(), &err).result, TEE_SUCCESS) << err;
    EXPECT_EQ(unwrap_ok(w), plain);
    tee::shutdown();
}

}  // namespace
