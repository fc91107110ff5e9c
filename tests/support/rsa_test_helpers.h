// Shared helpers of the RSA tests: OpenSSL keys as independent oracles,
// conversion to and from the TA's record, and the secure heap's usage.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include "crypto/rsa/rsa_wrapper.h"
#include "openssl_util.h"
#include "tee/faults.h"
#include "tee/testing.h"
#include "test_support.h"

namespace rsa_test {

using vexir_test::Bn;
using vexir_test::bn_bytes;
using vexir_test::Bytes;
using vexir_test::digest;
using vexir_test::heap_in_use;
using vexir_test::key_param;
using vexir_test::Pkey;
using vexir_test::public_key_from_der;

// Releases a TA record inside the TA's context (its numbers live on the
// secure heap).
struct TaRsaFree {
    void operator()(ta::RSA *r) const {
        tee::testing::TaContext in_ta;
        ta::vexir_RSA_free(r);
    }
};
using TaRsa = std::unique_ptr<ta::RSA, TaRsaFree>;

inline Pkey load_pem_key(const std::string &name) {
    return vexir_test::load_pem_private_key(std::string(VEXIR_TEST_DATA_DIR) + "/rsa/" + name);
}

// Each test must leave the secure heap at the level it started from, with
// no fault left armed.
class HeapBalancedTest : public vexir_test::TeeTest {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        baseline_ = heap_in_use();
    }
    void TearDown() override {
        tee::faults::disarm();
        EXPECT_EQ(heap_in_use(), baseline_) << "secure heap not back to its level";
        TeeTest::TearDown();
    }
    // The engine's verification inside the TA's context, with the hash
    // padded to 64 bytes and the signature sized to the modulus as the
    // TA's callers hand them; the heap must be back to its level right
    // after the call.
    int verify(ta::RSA *r, int id, Bytes hash, Bytes sig) {
        sig.resize(static_cast<size_t>(std::max(ta::rsa_modulus_len(r), 1)));
        hash.resize(64);
        const size_t before = heap_in_use();
        tee::testing::TaContext in_ta;
        const int ret = ta::vexir_rsa_pkcs1_verify(r, id, 0, hash.data(), sig.data());
        EXPECT_EQ(heap_in_use(), before);
        return ret;
    }
    size_t baseline_ = 0;
};

// The same with the 2048-bit test key in key_.
class RsaKeyTest : public HeapBalancedTest {
protected:
    void SetUp() override {
        HeapBalancedTest::SetUp();
        key_ = load_pem_key("key2048a.pem");
        ASSERT_TRUE(key_);
    }
    Pkey key_;
};

inline Pkey load_der_private_key(const Bytes &der) {
    const unsigned char *p = der.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// OpenSSL's names of the eight numbers, in the order of the TA record's
// slots n, e, d, p, q, dmp1, dmq1, iqmp.
inline const char *const kRsaParamNames[8] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// A TA record holding the OpenSSL key's numbers (all eight, or n and e
// only), made in the TA's context.
inline TaRsa to_ta_rsa(const EVP_PKEY *k, bool with_private = true) {
    std::vector<Bytes> values;
    for (int i = 0; i < (with_private ? 8 : 2); ++i) {
        Bn b = key_param(k, kRsaParamNames[i]);
        EXPECT_TRUE(b) << kRsaParamNames[i];
        values.push_back(bn_bytes(b.get()));
    }
    tee::testing::TaContext in_ta;
    TaRsa r(ta::vexir_RSA_new());
    if (!r) return r;
    BIGNUM **slots[] = {&r->n, &r->e, &r->d, &r->p, &r->q, &r->dmp1, &r->dmq1, &r->iqmp};
    for (size_t i = 0; i < values.size(); ++i)
        *slots[i] = BN_bin2bn(values[i].data(), static_cast<int>(values[i].size()), nullptr);
    return r;
}

// The numbers of a TA record, read outside the TA (empty for a null slot).
inline std::vector<Bytes> ta_numbers(const ta::RSA *r) {
    const BIGNUM *slots[] = {r->n, r->e, r->d, r->p, r->q, r->dmp1, r->dmq1, r->iqmp};
    std::vector<Bytes> out;
    for (const BIGNUM *b : slots) out.push_back(bn_bytes(b));
    return out;
}

// An OpenSSL key made of a TA record's numbers (public only when the
// record has no private half).
inline Pkey to_pkey(const ta::RSA *r) {
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    const std::vector<Bytes> nums = ta_numbers(r);
    std::vector<Bn> bns;
    for (const Bytes &b : nums)
        bns.emplace_back(b.empty() ? nullptr
                                   : BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    const bool priv = r->d != nullptr;
    for (int i = 0; i < (priv ? 8 : 2); ++i)
        OSSL_PARAM_BLD_push_BN(bld, kRsaParamNames[i], bns[i].get());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *k = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &k, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(k);
}

// What an EVP_PKEY_sign-like operation writes for `in` on a set-up
// context: asked for its size first, then run; empty when either fails.
inline Bytes pkey_output(EVP_PKEY_CTX *ctx,
                         int (*op)(EVP_PKEY_CTX *, unsigned char *, size_t *,
                                   const unsigned char *, size_t),
                         const Bytes &in) {
    size_t len = 0;
    Bytes out;
    if (op(ctx, nullptr, &len, in.data(), in.size()) == 1) {
        out.resize(len);
        if (op(ctx, out.data(), &len, in.data(), in.size()) == 1) out.resize(len);
        else out.clear();
    }
    return out;
}

// PKCS#1 v1.5 signature by OpenSSL over a precomputed hash.
inline Bytes openssl_sign(EVP_PKEY *k, const EVP_MD *md, const Bytes &hash) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    Bytes sig;
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, md) == 1)
        sig = pkey_output(ctx, EVP_PKEY_sign, hash);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

// The raw private operation by OpenSSL: block^d mod n for a k-byte block.
inline Bytes openssl_raw_private(EVP_PKEY *k, const Bytes &block) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    Bytes out;
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1)
        out = pkey_output(ctx, EVP_PKEY_sign, block);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// The raw public operation by OpenSSL: sig^e mod n.
inline Bytes openssl_raw_public(EVP_PKEY *k, const Bytes &sig) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
    Bytes out;
    if (EVP_PKEY_verify_recover_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1)
        out = pkey_output(ctx, EVP_PKEY_verify_recover, sig);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace rsa_test
