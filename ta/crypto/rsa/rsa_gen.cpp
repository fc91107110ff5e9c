#include "crypto/rsa/rsa_gen.h"

#include "crypto/bn/bn_wrapper.h"

namespace ta {

namespace {

bool ensure_number(BIGNUM **slot) {
    if (*slot == nullptr) *slot = BN_new();
    return *slot != nullptr;
}

// One probable prime of `bits` bits with gcd(prime - 1, e) = 1; `tmp1` and
// `tmp2` are scratch. With `avoid` set, a draw equal to it is repeated, at
// most three draws per candidate. Returns 1, 0 for a degenerate draw, or -1
// for a failed library call.
int generate_suitable_prime(BIGNUM *prime, int bits, const BIGNUM *e, const BIGNUM *avoid,
                            BIGNUM *tmp1, BIGNUM *tmp2, BN_CTX *ctx, BN_GENCB *cb) {
    int rejected = 0;
    for (;;) {
        int draws = 0;
        do {
            if (!BN_generate_prime_ex(prime, bits, 0, nullptr, nullptr, cb)) return -1;
            ++draws;
        } while (avoid != nullptr && BN_cmp(prime, avoid) == 0 && draws < 3);
        if (avoid != nullptr && BN_cmp(prime, avoid) == 0) return 0;
        if (!BN_sub(tmp2, prime, BN_value_one())) return -1;
        if (!BN_gcd(tmp1, tmp2, e, ctx)) return -1;
        if (BN_is_one(tmp1)) return 1;
        if (!BN_GENCB_call(cb, 2, rejected++)) return -1;
    }
}

int rsa_builtin_keygen(RSA *rsa, int bits, BIGNUM *e_value, BN_GENCB *cb) {
    int result = -1;  // a failed library call, until something better is known
    BIGNUM *r0 = nullptr;
    BIGNUM *r1 = nullptr;
    BIGNUM *r2 = nullptr;
    BIGNUM *r3 = nullptr;
    const bool consttime = (rsa->flags & VEXIR_RSA_FLAG_NO_CONSTTIME) == 0;
    const int bitsp = (bits + 1) / 2;
    const int bitsq = bits - bitsp;
    int found = 0;

    // With an even exponent gcd(p - 1, e) is never 1: the prime search
    // would not end.
    if (e_value == nullptr || !BN_is_odd(e_value)) return 0;

    BN_CTX *ctx = BN_CTX_new();
    if (ctx == nullptr) {
        bn_discard_errors();
        return 0;
    }
    BN_CTX_start(ctx);
    r0 = BN_CTX_get(ctx);
    r1 = BN_CTX_get(ctx);
    r2 = BN_CTX_get(ctx);
    r3 = BN_CTX_get(ctx);
    if (r3 == nullptr) goto out;

    if (!ensure_number(&rsa->n) || !ensure_number(&rsa->d) || !ensure_number(&rsa->e) ||
        !ensure_number(&rsa->p) || !ensure_number(&rsa->q) || !ensure_number(&rsa->dmp1) ||
        !ensure_number(&rsa->dmq1) || !ensure_number(&rsa->iqmp))
        goto out;
    if (BN_copy(rsa->e, e_value) == nullptr) goto out;

    if (generate_suitable_prime(rsa->p, bitsp, rsa->e, nullptr, r1, r2, ctx, cb) != 1) goto out;
    if (!BN_GENCB_call(cb, 3, 0)) goto out;
    found = generate_suitable_prime(rsa->q, bitsq, rsa->e, rsa->p, r1, r2, ctx, cb);
    if (found == 0) result = 0;
    if (found != 1) goto out;
    if (!BN_GENCB_call(cb, 3, 1)) goto out;

    if (BN_cmp(rsa->p, rsa->q) < 0) {
        BIGNUM *tmp = rsa->p;
        rsa->p = rsa->q;
        rsa->q = tmp;
    }
    if (!BN_mul(rsa->n, rsa->p, rsa->q, ctx)) goto out;
    if (!BN_sub(r1, rsa->p, BN_value_one())) goto out;
    if (!BN_sub(r2, rsa->q, BN_value_one())) goto out;
    if (!BN_mul(r0, r1, r2, ctx)) goto out;
    // (p-1)(q-1), d and p are secret: keep the inversions and reductions
    // free of data-dependent branches. r3 carries flagged copies so that
    // the record's own numbers stay as they are.
    if (consttime) BN_set_flags(r0, BN_FLG_CONSTTIME);
    if (BN_mod_inverse(rsa->d, rsa->e, r0, ctx) == nullptr) goto out;

    if (BN_copy(r3, rsa->d) == nullptr) goto out;
    if (consttime) BN_set_flags(r3, BN_FLG_CONSTTIME);
    if (!BN_div(nullptr, rsa->dmp1, r3, r1, ctx)) goto out;
    if (!BN_div(nullptr, rsa->dmq1, r3, r2, ctx)) goto out;

    if (BN_copy(r3, rsa->p) == nullptr) goto out;
    if (consttime) BN_set_flags(r3, BN_FLG_CONSTTIME);
    if (BN_mod_inverse(rsa->iqmp, rsa->q, r3, ctx) == nullptr) goto out;
    result = 1;

out:
    if (result == -1) result = 0;
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    if (result != 1) bn_discard_errors();
    return result;
}

int RSA_generate_key_ex(RSA *rsa, int bits, BIGNUM *e_value, BN_GENCB *cb) {
    return rsa_builtin_keygen(rsa, bits, e_value, cb);
}

}  // namespace

int generate_RSA_key(RSA *rsa, int bits, unsigned long e) {
    if (rsa == nullptr) return 0;
    BIGNUM *pubExp = BN_new();
    if (pubExp == nullptr) {
        bn_discard_errors();
        return 0;
    }
    int result = 0;
    if (BN_set_word(pubExp, e)) result = RSA_generate_key_ex(rsa, bits, pubExp, nullptr);
    BN_clear_free(pubExp);
    return result;
}

}  // namespace ta
