#include "crypto/rsa/rsa.h"

#include "common/DebugPrint.h"
#include "crypto/bn/bn_wrapper.h"
#include "crypto/mem_clr.h"
#include "crypto/rand/rand_lib.h"
#include "crypto/rsa/rsa_gen.h"
#include "crypto/rsa/rsa_mont_cache.h"
#include "crypto/sec_alloc.h"
#include "platform/Digest.h"

namespace ta {

namespace {

unsigned long rsa_exponent = 0x10001;

// DigestInfo prefixes (the DER of the AlgorithmIdentifier and the OCTET
// STRING header in front of the hash value).
const unsigned char kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                       0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                         0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                         0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha512Prefix[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                         0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                         0x03, 0x05, 0x00, 0x04, 0x40};

// Signed by the key-pair test when the random source fails: 31 printable
// characters and a zero byte.
const unsigned char kFallbackTestValue[32] = "VEXIR key pair self test vector";
static_assert(sizeof(kFallbackTestValue) == 32, "the test value is a SHA-256 sized hash");

bool bytes_equal(const unsigned char *a, const unsigned char *b, int len) {
    unsigned char diff = 0;
    for (int i = 0; i < len; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void bytes_copy(unsigned char *dst, const unsigned char *src, int len) {
    for (int i = 0; i < len; ++i) dst[i] = src[i];
}

// output = input^e mod n over k bytes. In place is fine. The Montgomery
// context of n comes from the cache of public contexts.
int rsa_public_vexir(RSA *rsa, unsigned char *input, unsigned char *output) {
    int status = -3;
    const int k = rsa_modulus_len(rsa);
    BN_CTX *ctx = BN_CTX_new();
    if (ctx == nullptr) {
        printf("[E]VEXIR assert (!ctx)\n");
        bn_discard_errors();
        return -3;
    }
    BN_CTX_start(ctx);
    BIGNUM *from = BN_CTX_get(ctx);
    BIGNUM *to = BN_CTX_get(ctx);
    BN_MONT_CTX *mont = nullptr;
    if (from == nullptr || to == nullptr) {
        printf("[E]VEXIR assert (!from || !to)\n");
        goto out;
    }
    if (k == 0 || rsa->e == nullptr) goto out;
    if (BN_bin2bn(input, k, from) == nullptr) {
        printf("[E]VEXIR BN_bin2bn() failed\n");
        goto out;
    }
    if (BN_ucmp(from, rsa->n) >= 0) {
        printf("[E]VEXIR BN_ucmp() failed\n");
        goto out;
    }
    // An even or oversized modulus is not cached: BN_mod_exp makes its own
    // context then.
    mont = rsa_public_mont(rsa->n, ctx);
    if (mont == nullptr && rsa_mont_cacheable(rsa->n)) goto out;
    if (!(mont != nullptr ? BN_mod_exp_mont(to, from, rsa->e, rsa->n, ctx, mont)
                          : BN_mod_exp(to, from, rsa->e, rsa->n, ctx))) {
        printf("[D]VEXIR BN_mod_exp(to, from, rsa->e, rsa->n, ctx) failed\n");
        goto out;
    }
    status = bn_dump(to, output, k);
    if (status != 0) printf("[E]VEXIR bn_dump() failed : %d, len : %d\n", status, k);
out:
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    if (status != 0) bn_discard_errors();
    return status;
}

// m1 = c^dmp1 mod p and m2 = c^dmq1 mod q. The base is reduced first and
// the exponentiations run in constant time (both at once where libcrypto
// has a paired routine for the size); the values are those of a plain
// modular exponentiation. An even modulus (a damaged key) cannot take the
// Montgomery route and gets the generic one, which gives the same numbers.
bool rsa_crt_exponentiate(const RSA *rsa, const BIGNUM *c, BIGNUM *m1, BIGNUM *m2,
                          BN_CTX *ctx) {
    if (!BN_is_odd(rsa->p) || !BN_is_odd(rsa->q)) {
        return BN_mod_exp(m1, c, rsa->dmp1, rsa->p, ctx) &&
               BN_mod_exp(m2, c, rsa->dmq1, rsa->q, ctx);
    }
    BN_CTX_start(ctx);
    bool ok = false;
    BIGNUM *c1 = BN_CTX_get(ctx);
    BIGNUM *c2 = BN_CTX_get(ctx);
    if (c2 != nullptr && BN_nnmod(c1, c, rsa->p, ctx) && BN_nnmod(c2, c, rsa->q, ctx)) {
        ok = BN_mod_exp_mont_consttime_x2(m1, c1, rsa->dmp1, rsa->p, nullptr, m2, c2,
                                          rsa->dmq1, rsa->q, nullptr, ctx) != 0;
    }
    BN_CTX_end(ctx);
    return ok;
}

// The CRT private operation: m1 = c^dP mod p, m2 = c^dQ mod q,
// h = (m1 - m2) * qInv mod p, m = m2 + q * h. In place is fine.
int rsa_private_vexir(RSA *rsa, unsigned char *input, unsigned char *output) {
    int status = -3;
    const int k = rsa_modulus_len(rsa);
    BN_CTX *ctx = BN_CTX_new();
    if (ctx == nullptr) {
        bn_discard_errors();
        return -3;
    }
    BN_CTX_start(ctx);
    BIGNUM *T = BN_CTX_get(ctx);
    BIGNUM *T1 = BN_CTX_get(ctx);
    BIGNUM *T2 = BN_CTX_get(ctx);
    BIGNUM *out = BN_CTX_get(ctx);
    if (T == nullptr || T1 == nullptr || T2 == nullptr || out == nullptr) goto out;
    // A record without its CRT numbers cannot sign.
    if (k == 0 || rsa->p == nullptr || rsa->q == nullptr || rsa->dmp1 == nullptr ||
        rsa->dmq1 == nullptr || rsa->iqmp == nullptr)
        goto out;
    if (BN_bin2bn(input, k, T) == nullptr || BN_ucmp(T, rsa->n) >= 0) goto out;

    if (!rsa_crt_exponentiate(rsa, T, T1, T2, ctx)) {
        printf("[D]VEXIR BN_mod_exp(T1, T, rsa->dmp1, rsa->p, ctx) failed\n");
        goto out;
    }
    if (!BN_sub(T, T1, T2)) {
        printf("[D]VEXIR BN_sub(T, T1, T2) failed\n");
        goto out;
    }
    if (!BN_mul(T1, T, rsa->iqmp, ctx)) {
        printf("[D]VEXIR BN_mul(T1, T, rsa->iqmp, ctx) failed\n");
        goto out;
    }
    // Truncating division: the remainder keeps the sign of T1.
    if (!BN_div(nullptr, T, T1, rsa->p, ctx)) {
        printf("[D]VEXIR BN_mod(T, T1, rsa->p, ctx) failed\n");
        goto out;
    }
    if (BN_is_negative(T)) {
        if (!BN_add(out, T, rsa->p)) {
            printf("[D]VEXIR BN_add(out, T, rsa->p) failed\n");
            goto out;
        }
        if (BN_copy(T, out) == nullptr) {
            printf("[D]VEXIR BN_copy() failed\n");
            goto out;
        }
    }
    if (!BN_mul(T1, T, rsa->q, ctx)) {
        printf("[D]VEXIR BN_mul(T1, T, rsa->q, ctx) failed\n");
        goto out;
    }
    if (!BN_add(out, T2, T1)) {
        printf("[D]VEXIR BN_add(out, T2, T1) failed\n");
        goto out;
    }
    if (bn_dump(out, output, k) != 0) {
        printf("[D]VEXIR bn_dump() failed\n");
        goto out;
    }
    status = 0;
out:
    // Frees (and clears) every temporary, the secret halves included.
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    if (status != 0) bn_discard_errors();
    return status;
}

}  // namespace

int rsa_modulus_len(const RSA *rsa) {
    if (rsa == nullptr || rsa->n == nullptr) return 0;
    return (BN_num_bits(rsa->n) + 7) / 8;
}

RSA *RSA_new(void) {
    RSA *r = static_cast<RSA *>(sec_malloc(sizeof(RSA)));
    if (r == nullptr) return nullptr;
    // Recycled heap blocks are not guaranteed to be zero.
    r->n = nullptr;
    r->e = nullptr;
    r->d = nullptr;
    r->p = nullptr;
    r->q = nullptr;
    r->dmp1 = nullptr;
    r->dmq1 = nullptr;
    r->iqmp = nullptr;
    r->flags = 0;
    return r;
}

void RSA_free(RSA *r) {
    if (r == nullptr) return;
    BIGNUM **slots[] = {&r->n, &r->e, &r->d, &r->p, &r->q, &r->dmp1, &r->dmq1, &r->iqmp};
    for (BIGNUM **slot : slots) {
        if (*slot != nullptr) {
            BN_clear_free(*slot);
            *slot = nullptr;
        }
    }
    sec_free(r);
}

void rsa_set_exponent(unsigned long exp) { rsa_exponent = exp; }

unsigned long rsa_get_exponent(void) { return rsa_exponent; }

int rsa_gen_key_vexir(RSA *rsa, int bits, unsigned long e) {
    return generate_RSA_key(rsa, bits, e) == 1 ? 0 : -3;
}

int rsa_pkcs1_sign_vexir(RSA *rsa, int hash_id, int /*hashlen*/, unsigned char *hash,
                         unsigned char *sig) {
    if (hash == nullptr || sig == nullptr) return -2;
    const int olen = rsa_modulus_len(rsa);
    const unsigned char *prefix = nullptr;
    int prefix_len = 0;
    int hash_len = 0;
    if (hash_id == HASH_ID_SHA1) {
        prefix = kSha1Prefix;
        prefix_len = sizeof(kSha1Prefix);
        hash_len = SHA1_DIGEST_LEN;
    } else if (hash_id == HASH_ID_SHA256) {
        prefix = kSha256Prefix;
        prefix_len = sizeof(kSha256Prefix);
        hash_len = SHA256_DIGEST_LEN;
    } else {
        return -2;
    }
    const int nb_pad = olen - 3 - prefix_len - hash_len;
    if (nb_pad <= 7) return -2;

    unsigned char *p = sig;
    *p++ = 0x00;
    *p++ = 0x01;
    for (int i = 0; i < nb_pad; ++i) *p++ = 0xFF;
    *p++ = 0x00;
    bytes_copy(p, prefix, prefix_len);
    p += prefix_len;
    bytes_copy(p, hash, hash_len);
    return rsa_private_vexir(rsa, sig, sig);
}

int rsa_pkcs1_verify_vexir(RSA *rsa, int hash_id, int /*hashlen*/, unsigned char *hash,
                           unsigned char *sig) {
    const int siglen = rsa_modulus_len(rsa);
    if (siglen <= 15 || siglen > RSA_MAX_MODULUS_BYTES || hash == nullptr || sig == nullptr)
        return -2;

    unsigned char block[RSA_MAX_MODULUS_BYTES] = {0};
    const int ret = rsa_public_vexir(rsa, sig, block);
    if (ret != 0) {
        printf("[E]VEXIR ERROR rsa_public : %d\n", ret);
        return ret;
    }
    if (block[0] != 0x00 || block[1] != 0x01) {
        printf("[E]VEXIR rsa_pkcs1_verify_vexir() RSA_SIGN tag missing\n");
        return -2;
    }
    int i = 2;
    while (i < siglen && block[i] != 0x00) {
        if (block[i] != 0xFF || i + 1 >= siglen) {
            printf("[E]VEXIR rsa_pkcs1_verify_vexir() signature length is wrong\n");
            return -2;
        }
        ++i;
    }
    ++i;  // the 0x00 separator
    const int len = siglen - i;
    const unsigned char *info = block + i;

    if (len == RSA_DIGESTINFO_SHA1_LEN && hash_id == HASH_ID_SHA1) {
        if (bytes_equal(info, kSha1Prefix, sizeof(kSha1Prefix)) &&
            bytes_equal(info + sizeof(kSha1Prefix), hash, SHA1_DIGEST_LEN))
            return 0;
        printf("[E]VEXIR SHA1 hash is wrong\n");
        return -2;
    }
    if (len == RSA_DIGESTINFO_SHA256_LEN && hash_id == HASH_ID_SHA256) {
        if (bytes_equal(info, kSha256Prefix, sizeof(kSha256Prefix)) &&
            bytes_equal(info + sizeof(kSha256Prefix), hash, SHA256_DIGEST_LEN))
            return 0;
        printf("[E]VEXIR SHA256 hash is wrong\n");
        return -2;
    }
    if (len == RSA_DIGESTINFO_SHA512_LEN && hash_id == HASH_ID_SHA512) {
        if (bytes_equal(info, kSha512Prefix, sizeof(kSha512Prefix)) &&
            bytes_equal(info + sizeof(kSha512Prefix), hash, SHA512_DIGEST_LEN))
            return 0;
        printf("[E]VEXIR SHA512 hash is wrong\n");
        return -2;
    }
    return -2;
}

int rsa_check_keypair(RSA *rsa) {
    unsigned char test[32] = {0};
    unsigned char block[RSA_MAX_MODULUS_BYTES] = {0};
    int status = -8;

    if (rsa == nullptr || rsa->n == nullptr || rsa->e == nullptr || rsa->p == nullptr ||
        rsa->q == nullptr || rsa->dmp1 == nullptr || rsa->dmq1 == nullptr ||
        rsa->iqmp == nullptr) {
        printf("[D]VEXIR rsa_check_keypair: some number is NULL\n");
        return -8;
    }
    // The test block holds at most 512 bytes; the verifier refuses larger
    // moduli anyway.
    if (rsa_modulus_len(rsa) > RSA_MAX_MODULUS_BYTES) return -8;

    if (RAND_bytes(test, sizeof(test)) != 1) bytes_copy(test, kFallbackTestValue, sizeof(test));

    status = rsa_pkcs1_sign_vexir(rsa, HASH_ID_SHA256, sizeof(test), test, block);
    if (status != 0) {
        printf("[E]VEXIR rsa_pkcs1_sign_vexir() failed: ret = %d\n", status);
        status = -3;
        goto out;
    }
    status = rsa_pkcs1_verify_vexir(rsa, HASH_ID_SHA256, sizeof(test), test, block);
    if (status != 0) {
        printf("[E]VEXIR rsa_pkcs1_verify_vexir() failed: ret = %d\n", status);
        status = -8;
        goto out;
    }

out:
    mem_clr(test, sizeof(test));
    mem_clr(block, sizeof(block));
    return status;
}

}  // namespace ta
