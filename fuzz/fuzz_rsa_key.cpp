// The RSA key readers (RSAPrivateKey, RSAPublicKey) into the TA's record,
// then what the TA does with a key it has read: the key-pair test, signing
// and verifying, and writing the key back out (read again, it must give
// the same numbers). A ZEM key set's VX key comes from outside the TA.
//
// Byte 0 chooses the reader (even: private, odd: public); the rest is DER.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <openssl/bn.h>

#include "crypto/rsa/rsa.h"
#include "fuzz_common.h"
#include "tee/testing.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_gencer_keys.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "vexir-fuzz: rsa key: %s\n", what);
    abort();
}

// The engine's limit; larger numbers only cost time.
constexpr int kMaxBits = 4096;

bool small(const BIGNUM *b) { return b == nullptr || BN_num_bits(b) <= kMaxBits; }

bool all_small(const ta::RSA *r) {
    return small(r->n) && small(r->e) && small(r->d) && small(r->p) && small(r->q) &&
           small(r->dmp1) && small(r->dmq1) && small(r->iqmp);
}

bool same(const BIGNUM *a, const BIGNUM *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return BN_cmp(a, b) == 0;
}

void use_key(ta::RSA *rsa, bool priv) {
    if (!all_small(rsa)) return;
    (void)ta::rsa_check_keypair(rsa);

    const int k = ta::rsa_modulus_len(rsa);
    if (k <= 0 || k > ta::RSA_MAX_MODULUS_BYTES) return;
    unsigned char hash[32];
    memset(hash, 0x3C, sizeof hash);
    // Exactly k bytes: the engine must not write or read past them.
    std::vector<unsigned char> sig(static_cast<size_t>(k), 0);
    if (priv && ta::rsa_pkcs1_sign_vexir(rsa, 6, 32, hash, sig.data()) == 0 && rsa->e != nullptr &&
        ta::rsa_pkcs1_verify_vexir(rsa, 6, 32, hash, sig.data()) != 0 &&
        ta::rsa_check_keypair(rsa) == 0)
        fail("a key that passes the key-pair test does not verify its own signature");
    (void)ta::rsa_pkcs1_verify_vexir(rsa, 5, 20, hash, sig.data());
}

void round_trip(ta::RSA *rsa, bool priv) {
    if (!all_small(rsa)) return;
    std::vector<uint8_t> out(4096, 0);
    uint32_t len = static_cast<uint32_t>(out.size());
    if (priv) {
        if (ta::asn1_build_pri_rsa(out.data(), &len, rsa) != 0) return;
        if (len > out.size()) fail("private key writer overran its capacity");
        ta::RSA *again = ta::RSA_new();
        if (again == nullptr) return;
        if (ta::rsa_private_key_parse(out.data(), len, again) != ta::RSA_PARSE_OK)
            fail("a written private key does not read back");
        if (!same(rsa->n, again->n) || !same(rsa->e, again->e) || !same(rsa->d, again->d) ||
            !same(rsa->p, again->p) || !same(rsa->q, again->q) ||
            !same(rsa->dmp1, again->dmp1) || !same(rsa->dmq1, again->dmq1) ||
            !same(rsa->iqmp, again->iqmp))
            fail("a written private key reads back as another key");
        ta::RSA_free(again);
    } else {
        if (ta::asn1_build_pub_rsa(rsa, out.data(), &len) != 0) return;
        if (len > out.size()) fail("public key writer overran its capacity");
    }
    // A tight capacity must be refused, not overrun.
    std::vector<uint8_t> tight(len > 0 ? len - 1 : 0);
    uint32_t tightLen = static_cast<uint32_t>(tight.size());
    const int32_t r = priv ? ta::asn1_build_pri_rsa(tight.data(), &tightLen, rsa)
                           : ta::asn1_build_pub_rsa(rsa, tight.data(), &tightLen);
    if (r == 0) fail("a key was written into less room than it needs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexir_fuzz::boot_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool priv = (data[0] & 1) == 0;
    ++data;
    --size;
    tee::testing::TaContext ta;
    vexir_fuzz::HeapBalance balance("the RSA key readers");
    ta::RSA *rsa = ta::RSA_new();
    if (rsa == nullptr) fail("no RSA record on an idle heap");
    const ta::rsa_parse_error_t r = priv ? ta::rsa_private_key_parse(data, size, rsa)
                                         : ta::rsa_public_key_parse(data, size, rsa);
    if (r == ta::RSA_PARSE_OK) {
        use_key(rsa, priv);
        round_trip(rsa, priv);
    }
    ta::RSA_free(rsa);
    return 0;
}
