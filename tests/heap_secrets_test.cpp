// No private key outlives the command that used it: after each command
// no run of 16 bytes of the key's secret numbers (big-endian, or in the
// little-endian limb order of libcrypto's numbers) is left in the program's
// static storage (the secure heap, the unwrap and output buffers, the
// request copy) or on the stack the TA ran on. With nothing kept between
// commands the secure heap area must in fact be all zero again.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <list>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include "common/TLV.h"
#include "crypto/sec_alloc.h"
#include "pki_test_helpers.h"
#include "platform/SecureObject.h"
#include "tee/testing.h"
#include "test_support.h"

using namespace pki_test;
using vexir_test::Reply;
using vexir_test::ta_tid;

namespace {

constexpr size_t kRun = 16;
constexpr size_t kStackProbe = 768 * 1024;

// The heap's area: exactly the addresses sec_owns accepts, SEC_HEAP_SIZE
// bytes from the lowest of them.
struct Area {
    const uint8_t *begin = nullptr;
    size_t size = 0;
};

// Reads memory as it stands, also where AddressSanitizer has poisoned it
// (the secure heap's free bytes, the red zones between globals).
__attribute__((no_sanitize("address"))) Bytes raw_copy(const uint8_t *p, size_t n) {
    Bytes out(n);
    const volatile uint8_t *src = p;
    for (size_t i = 0; i < n; ++i) out[i] = src[i];
    return out;
}

// The program's initialised and zero-initialised statics, the TA's
// included: from the start of .data to the end of .bss.
extern "C" char __data_start[], _end[];
Bytes statics() {
    return raw_copy(reinterpret_cast<const uint8_t *>(__data_start),
                    static_cast<size_t>(_end - __data_start));
}

Area heap_area() {
    void *p = ta::sec_malloc(1);
    EXPECT_NE(p, nullptr);
    uintptr_t lo = reinterpret_cast<uintptr_t>(p) - ta::SEC_HEAP_SIZE;
    uintptr_t hi = reinterpret_cast<uintptr_t>(p);  // owned
    while (hi - lo > 1) {
        const uintptr_t mid = lo + (hi - lo) / 2;
        if (ta::sec_owns(reinterpret_cast<const void *>(mid))) hi = mid;
        else lo = mid;
    }
    ta::sec_free(p);
    return {reinterpret_cast<const uint8_t *>(hi), ta::SEC_HEAP_SIZE};
}

// What the stack below the caller's frame holds: the frames of whatever ran
// there last. The asm keeps the compiler from assuming anything about the
// array, which is read as it stands.
__attribute__((noinline)) Bytes stack_below() {
    alignas(16) uint8_t probe[kStackProbe];
    asm volatile("" : : "r"(probe) : "memory");
    Bytes copy(kStackProbe);
    std::memcpy(copy.data(), probe, kStackProbe);
    return copy;
}

// Zeroes the same stretch of stack, so that what a later probe finds was
// put there by what ran in between (the test's own OpenSSL calls leave key
// bytes in their frames).
__attribute__((noinline)) void wipe_stack_below() {
    alignas(16) uint8_t probe[kStackProbe];
    std::memset(probe, 0, sizeof probe);
    asm volatile("" : : "r"(probe) : "memory");
}

// A frame that leaves a pattern behind, for the probe's own check.
__attribute__((noinline)) void leave_pattern(const Bytes &pattern) {
    alignas(16) uint8_t buf[4096];
    std::memcpy(buf, pattern.data(), pattern.size());
    asm volatile("" : : "r"(buf) : "memory");
}

Bytes bn_bytes(const EVP_PKEY *key, const char *name) {
    const vexir_test::Bn bn = vexir_test::key_param(key, name);
    if (!bn) throw std::runtime_error(name);
    return vexir_test::bn_bytes(bn.get());
}

// Every 16-byte run of the secret numbers, in both byte orders.
class Secret {
public:
    explicit Secret(const EVP_PKEY *key) {
        for (const char *n : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                              OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                              OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
            Bytes be = bn_bytes(key, n);
            add(be, std::string(n) + " big-endian");
            add(Bytes(be.rbegin(), be.rend()), std::string(n) + " little-endian");
        }
    }
    // Offset of the first run found in `mem`, or -1.
    long find(const uint8_t *mem, size_t len) const {
        for (size_t i = 0; i + kRun <= len; ++i) {
            auto it = runs_.find(std::string_view(reinterpret_cast<const char *>(mem + i), kRun));
            if (it != runs_.end()) {
                // Names the number, so that a failure says what was left.
                std::printf("found %zu bytes of %s at offset %zu\n", kRun, it->second.c_str(), i);
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    long find(const Bytes &mem) const { return find(mem.data(), mem.size()); }

private:
    void add(const Bytes &b, const std::string &label) {
        store_.emplace_back(b.begin(), b.end());
        const std::string &s = store_.back();
        for (size_t i = 0; i + kRun <= s.size(); ++i)
            runs_.emplace(std::string_view(s).substr(i, kRun),
                          label + " from byte " + std::to_string(i) + " of " +
                              std::to_string(s.size()));
    }
    std::list<std::string> store_;
    std::unordered_map<std::string_view, std::string> runs_;
};

Pkey pkey_from_der(const Bytes &der) {
    const unsigned char *p = der.data();
    EVP_PKEY *k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (!k) throw std::runtime_error("private key DER does not parse");
    return Pkey(k);
}

class HeapSecrets : public vexir_test::TeeTest {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        area_ = heap_area();
        sdKey_ = fixture_key("sd");
        sdPriv_ = pkcs1_private(sdKey_.get());
        chain_ = make_chain(sdKey_.get());
        zem_ = make_zem();
        vxKey_ = pkey_from_der(zem_.key);
    }

    Bytes heap() const { return raw_copy(area_.begin, area_.size); }
    bool heap_all_zero() const {
        const Bytes h = heap();
        for (uint8_t b : h)
            if (b != 0) return false;
        return true;
    }

    // Runs the command, then looks at static storage (the heap included)
    // and the answer, or at the stack it ran on.
    enum class Where { Heap, Stack };
    Reply run_and_scan(uint32_t cmd, const Bytes &req, const Secret &secret, Where where) {
        const size_t before = heap_in_use();
        wipe_stack_below();
        Reply r = invoke(cmd, req);
        const Bytes stack = stack_below();
        if (where == Where::Stack) {
            EXPECT_EQ(secret.find(stack), -1) << "key bytes left on the stack";
            return r;
        }
        EXPECT_EQ(heap_in_use(), before);
        EXPECT_EQ(secret.find(statics()), -1) << "key bytes in static storage";
        if (before == 0) {
            EXPECT_TRUE(heap_all_zero()) << "an idle secure heap must be all zero";
        }
        if (r.status == 0) {
            EXPECT_EQ(secret.find(r.answer), -1) << "key bytes answered";
        }
        return r;
    }

    struct Row {
        const char *name;
        uint32_t cmd;
        Bytes req;
        const Secret *secret;
        int32_t status;
    };
    // Every command that opens a key set, on its success path and on the
    // failures that come after the private key was read.
    std::vector<Row> rows(const Secret &sd, const Secret &vx) {
        const Bytes now = timestamp(2026, 6, 1, 12, 0, 0);
        const Bytes data = {'s', 'e', 'c', 'r', 'e', 't'};
        const Chain otherKey = make_chain(sdKey_.get(), ChainFault::SdOtherKey);
        auto store = [&](const Chain &c) {
            return tlv({{TLV_KEY_INFO, key_info()},
                        {TLV_WRAPPED_KEY, wrap(tlv({{TLV_PRIV_SD, sdPriv_}}), ta_tid())},
                        {TLV_TID, ta_tid()},
                        {TLV_ATTRS, tlv({{TLV_CERT_SM0, c.sm0}, {TLV_CERT_SM1, c.sm1},
                                         {TLV_CERT_SD, c.sd}})}});
        };
        auto sign = [&](uint32_t crt, const Bytes &wrapped) {
            return tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, crt)},
                        {TLV_WRAPPED_KEY, wrapped},
                        {TLV_TID, ta_tid()},
                        {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, data}})}});
        };
        return {
            {"sign with SD", CMD_SIGN_DATA, sign(CERT_SD, wrapped_provisioned()), &sd, 0},
            {"sign with VX", CMD_SIGN_DATA, sign(CERT_VX, wrapped_zem()), &vx, 0},
            {"verify VEXIR set", CMD_VERIFY_VX_CERT,
             tlv({{TLV_WRAPPED_KEY, wrapped_provisioned()}, {TLV_TIMESTAMP, now}}), &sd, 0},
            {"verify ZEM set", CMD_VERIFY_SERVICE_KEY,
             tlv({{TLV_WRAPPED_KEY, wrapped_zem()}, {TLV_TIMESTAMP, now}}), &vx, 0},
            {"store chain", CMD_STORE_OTA_CERTS, store(chain_), &sd, 0},
            {"store chain for another key", CMD_STORE_OTA_CERTS, store(otherKey), &sd,
             VEXIR_ERR_KEY_MISMATCH},
            {"get SD certificate", CMD_GET_SD_CERT,
             tlv({{TLV_WRAPPED_KEY, wrapped_provisioned()}}), &sd, 0},
            {"get VX certificate", CMD_GET_VX_CERT, tlv({{TLV_WRAPPED_KEY, wrapped_zem()}}), &vx,
             0},
            {"PCR given a key set", CMD_READ_PCR, wrapped_provisioned(), &sd,
             VEXIR_ERR_PROCESSING},
        };
    }

    // A fresh SD key pair: the answer, and the heap and stack as the
    // command left them, taken before the answer is opened (which puts the
    // key in memory). Null when the key cannot be had.
    Pkey generate(Reply *r, Bytes *stack, Bytes *stat) {
        wipe_stack_below();
        *r = invoke(CMD_GEN_SD_KEY, tlv({{TLV_KEY_INFO, key_info("VEXIR", 2048)},
                                         {TLV_TID, ta_tid()}}));
        *stack = stack_below();
        *stat = statics();
        EXPECT_EQ(r->status, 0);
        EXPECT_TRUE(heap_all_zero());
        if (r->status != 0 || r->answer.size() < 4) return nullptr;
        const Bytes &a = r->answer;
        const uint32_t spkiLen = a[0] | a[1] << 8 | a[2] << 16 | static_cast<uint32_t>(a[3]) << 24;
        if (spkiLen > a.size() - 4) return nullptr;
        Bytes wrapped(a.begin() + 4 + spkiLen, a.end());
        Bytes blob(VEXIR_MAX_ANSWER_LEN, 0);
        uint32_t blobLen = static_cast<uint32_t>(blob.size());
        {
            tee::testing::TaContext inTa;
            if (ta::unwrap(wrapped.data(), static_cast<uint32_t>(wrapped.size()), blob.data(),
                           &blobLen) != 0)
                return nullptr;
        }
        uint8_t *priv = nullptr;
        uint32_t privLen = 0;
        if (ta::tlvGet(blob.data(), blobLen, TLV_PRIV_SD, &privLen, &priv) != 0) return nullptr;
        return pkey_from_der(Bytes(priv, priv + privLen));
    }

    Bytes wrapped_provisioned() { return wrap(vexir_blob(chain_, sdPriv_), ta_tid()); }
    Bytes wrapped_zem() { return wrap(zem_blob(zem_), ta_tid()); }

    Area area_;
    Pkey sdKey_, vxKey_;
    Bytes sdPriv_;
    Chain chain_;
    Zem zem_;
};

TEST_F(HeapSecrets, ProbesSeeWhatTheyLookFor) {
    // The scans must be able to fail: a frame that leaves key bytes behind
    // is seen on the stack, and a live block holding them on the heap.
    const Secret secret(sdKey_.get());
    const Bytes p = bn_bytes(sdKey_.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    wipe_stack_below();
    EXPECT_EQ(secret.find(stack_below()), -1);
    leave_pattern(p);
    EXPECT_NE(secret.find(stack_below()), -1);

    void *block = ta::sec_malloc(p.size());
    ASSERT_NE(block, nullptr);
    std::memcpy(block, p.data(), p.size());
    EXPECT_NE(secret.find(heap()), -1);
    EXPECT_NE(secret.find(statics()), -1);
    ta::sec_free(block);
    EXPECT_EQ(secret.find(heap()), -1) << "a freed block must be zeroed";
}

TEST_F(HeapSecrets, CommandsLeaveNoKeyInStaticStorage) {
    const Secret sd(sdKey_.get()), vx(vxKey_.get());
    for (const Row &row : rows(sd, vx)) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run_and_scan(row.cmd, row.req, *row.secret, Where::Heap).status, row.status);
    }
}

// Dead frames: libcrypto's constant-time exponentiation and, in this
// emulation, the OS's AES-GCM run on the caller's stack leave key bytes
// there unless the stack is cleared after the command.
TEST_F(HeapSecrets, CommandsLeaveNoKeyOnTheStack) {
    const Secret sd(sdKey_.get()), vx(vxKey_.get());
    for (const Row &row : rows(sd, vx)) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run_and_scan(row.cmd, row.req, *row.secret, Where::Stack).status, row.status);
    }
}

TEST_F(HeapSecrets, GeneratedKeyLeavesOnlyWrapped) {
    Bytes stack, stat;
    Reply r;
    const Pkey key = generate(&r, &stack, &stat);
    ASSERT_TRUE(key);
    const Secret secret(key.get());
    EXPECT_EQ(secret.find(stat), -1) << "generated key bytes in static storage";
    EXPECT_EQ(secret.find(r.answer), -1) << "generated key answered in the clear";
}

TEST_F(HeapSecrets, GeneratedKeyLeavesNothingOnTheStack) {
    Bytes stack, stat;
    Reply r;
    const Pkey key = generate(&r, &stack, &stat);
    ASSERT_TRUE(key);
    EXPECT_EQ(Secret(key.get()).find(stack), -1) << "generated key bytes left on the stack";
}

TEST_F(HeapSecrets, FailedLargeKeyGenerationLeavesAZeroHeap) {
    // A 4096-bit key is generated and then refused when it is encoded; the
    // key is never seen, but nothing of it may stay on the heap.
    const size_t before = heap_in_use();
    Reply r = invoke(CMD_GEN_SD_KEY, tlv({{TLV_KEY_INFO, key_info("VEXIR", 4096)},
                                         {TLV_TID, ta_tid()}}));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(heap_in_use(), before);
    if (before == 0) {
        EXPECT_TRUE(heap_all_zero());
    }
}

}  // namespace
