#include "crypto/rsa/rsa.h"

#include "common/DebugPrint.h"
#include "crypto/bn/bn_wrapper.h"
#include "crypto/digest_ids.h"
#include "crypto/mem_clr.h"
#include "crypto/rand/rand_lib.h"
#include "crypto/rsa/rsa_gen.h"
#include "crypto/rsa/rsa_inverse.h"
#include "crypto/rsa/rsa_mont_cache.h"
#include "crypto/sec_alloc.h"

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

// The private operation. What runs in constant time and what does not:
//
// - The exponentiations are libcrypto's constant-time ones
//   (BN_mod_exp_mont_consttime(_x2)).
// - The reductions mod p and q and the recombination use only Montgomery
//   multiplication and reduction (bn_mul_mont, or a product and a
//   word-by-word reduction whose final subtraction is masked), the
//   masked modular addition BN_mod_add_quick, the carry-propagating
//   BN_usub and, for inputs longer than twice a prime, shifts and masks by
//   public bit counts. None of them branches on a value or compares values;
//   no division, comparison or sign test touches a secret. The product
//   behind a Montgomery multiplication is libcrypto's: its assembly
//   bn_mul_mont where the build has one (the host's x86-64 or ARM
//   libcrypto), else BN_mul (the TA's libcrypto for OP-TEE, built without
//   assembly), whose Karatsuba products (16 words and up) branch on the
//   sign of the halves' differences; libcrypto files compiled with
//   OPENSSL_SMALL_FOOTPRINT multiply by schoolbook instead.
//   scripts/secret-flow-check shows both.
// - What the public API cannot avoid: every result is trimmed of leading
//   zero words. A secret result with a whole zero top word (about 2^-63
//   for primes whose size is a multiple of the word size) takes a few
//   cycles longer and a later product the generic route.
// - The contexts of p and q are set up as libcrypto's own RSA sets up
//   its own: R^2 mod p by libcrypto's fixed-top long division, whose
//   number of steps is fixed but whose quotient-digit correction, unless
//   the build has a constant-time three-word division, loops on the top
//   words of p. Nothing else here divides by a secret.
//
// The input is blinded: c' = c * r^e, and the result of the private
// operation is multiplied by r^-1. A fresh pair is drawn as follows: the
// inverse is itself taken blinded, from the inverse of r*u (times a fixed
// unit) for a second fresh u, so that the fast variable-time inversion
// (rsa_inverse.h) sees only a uniformly random value. Random values come
// from the TA's own generator. For a modulus with a cached context the
// pair is then held with the context and squared from one operation to
// the next, a fresh one drawn every RSA_BLINDING_USES operations (see
// take_blinding); otherwise every operation draws its own. Keys whose
// modulus is even or that have no public exponent cannot be blinded and
// are used as they are.
//
// On the constant-time route r^e is raised and applied mod p and mod q
// (see make_halves), a quarter of the work mod n. The inversion
// itself stays mod n: a variable-time inversion mod p would trace out p,
// while mod the public n it traces out only a random value.
//
// The route takes primes of any word counts: where the inputs are longer
// than twice a prime's words (a 2049-bit key's 16-word prime), they are
// reduced in steps of that length (reduce_mod), with the same operations.
// Only records with an even modulus or an even "prime" (a damaged key)
// get a generic route with the same values; a damaged key's result never
// passes the check after signing.

// Views of the record's secret numbers marked constant-time; they share
// the record's words.
struct secret_views {
    BIGNUM *p;
    BIGNUM *q;
    BIGNUM *dmp1;
    BIGNUM *dmq1;
    BIGNUM *iqmp;
};

void free_views(secret_views *v) {
    BIGNUM **slots[] = {&v->p, &v->q, &v->dmp1, &v->dmq1, &v->iqmp};
    for (BIGNUM **slot : slots) {
        BN_free(*slot);  // the record's words stay with the record
        *slot = nullptr;
    }
}

// The views from..to-1 in the order of secret_views: the primes' views
// are made for the set-up of their contexts, the others only once the
// set-up's temporaries are freed, so that the set-up's peak holds no more
// views than it needs.
bool make_views(const RSA *rsa, secret_views *v, int from_index, int to_index) {
    const BIGNUM *from[] = {rsa->p, rsa->q, rsa->dmp1, rsa->dmq1, rsa->iqmp};
    BIGNUM **to[] = {&v->p, &v->q, &v->dmp1, &v->dmq1, &v->iqmp};
    for (int i = from_index; i < to_index; ++i) {
        *to[i] = BN_new();
        if (*to[i] == nullptr) return false;
        BN_with_flags(*to[i], from[i], BN_FLG_CONSTTIME);
    }
    return true;
}

int bn_words(const BIGNUM *a) { return (BN_num_bits(a) + BN_BITS2 - 1) / BN_BITS2; }

// out = a mod m for a of at most twice m's words (a < R^2, R = 2^(word
// bits * words of m)): reduced out of the Montgomery domain and back, with
// no division. Leaving the domain gives a * R^-1 plus at most m, below R;
// the product with R^2 mod m that re-enters it is below 2m before its
// masked final subtraction, so the result is fully reduced.
bool mont_reduce(BIGNUM *out, const BIGNUM *a, BN_MONT_CTX *mont, BN_CTX *ctx) {
    return BN_from_montgomery(out, a, mont, ctx) && BN_to_montgomery(out, out, mont, ctx);
}

// out = a mod m for a of up to `a_words` words, any number of m's (m has
// `m_words`): mont_reduce when a fits, else Horner's rule over chunks of
// twice m's words from the top, out = out * R^2 + chunk, each step two
// entries into the Montgomery domain, one reduction and a masked addition.
// The chunks' count follows from the word counts alone. `out` must not
// be `a`.
bool reduce_mod(BIGNUM *out, const BIGNUM *a, int a_words, BN_MONT_CTX *mont, const BIGNUM *m,
                int m_words, BN_CTX *ctx) {
    const int chunk_bits = 2 * m_words * BN_BITS2;
    if (a_words <= 2 * m_words) return mont_reduce(out, a, mont, ctx);
    BN_CTX_start(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    int shift = (a_words * BN_BITS2 - 1) / chunk_bits * chunk_bits;
    bool ok = t != nullptr && BN_rshift(t, a, shift) && mont_reduce(out, t, mont, ctx);
    for (shift -= chunk_bits; ok && shift >= 0; shift -= chunk_bits) {
        ok = BN_to_montgomery(out, out, mont, ctx) && BN_to_montgomery(out, out, mont, ctx) &&
             BN_rshift(t, a, shift);
        // 0 only when t is already below 2^chunk_bits.
        if (ok) BN_mask_bits(t, chunk_bits);
        ok = ok && mont_reduce(t, t, mont, ctx) && BN_mod_add_quick(out, out, t, m);
    }
    BN_CTX_end(ctx);
    return ok;
}

// out = a * b mod m for a, b < m.
bool mont_mul_plain(BIGNUM *out, const BIGNUM *a, const BIGNUM *b, BN_MONT_CTX *mont,
                    BN_CTX *ctx) {
    BN_CTX_start(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    const bool ok = t != nullptr && BN_to_montgomery(t, a, mont, ctx) &&
                    BN_mod_mul_montgomery(out, t, b, mont, ctx);
    BN_CTX_end(ctx);
    return ok;
}

// Uniformly random values in [1, n) from the TA's generator, in r and u.
// Both are drawn by one call to the generator; a value that falls outside
// the range is drawn again on its own (each draw is below n with
// probability over 1/2).
bool random_pair_below(BIGNUM *r, BIGNUM *u, const BIGNUM *n) {
    const int bits = BN_num_bits(n);
    const int len = (bits + 7) / 8;
    unsigned char *buf = static_cast<unsigned char *>(sec_malloc(2 * static_cast<size_t>(len)));
    if (buf == nullptr) return false;
    BIGNUM *out[2] = {r, u};
    bool done[2] = {false, false};
    bool failed = false;
    for (int tries = 0; tries < 64 && !failed && !(done[0] && done[1]); ++tries) {
        // The values still missing are contiguous: both, or the one whose
        // half is drawn again.
        unsigned char *from = done[0] ? buf + len : buf;
        const int count = done[0] || done[1] ? len : 2 * len;
        if (RAND_bytes(from, count) != 1) break;
        for (int i = 0; i < 2 && !failed; ++i) {
            if (done[i]) continue;
            unsigned char *half = buf + i * len;
            if (bits % 8 != 0) half[0] &= static_cast<unsigned char>((1u << (bits % 8)) - 1);
            if (BN_bin2bn(half, len, out[i]) == nullptr) failed = true;
            else done[i] = !BN_is_zero(out[i]) && BN_ucmp(out[i], n) < 0;
        }
    }
    mem_clr(buf, 2 * static_cast<size_t>(len));
    sec_free(buf);
    return !failed && done[0] && done[1];
}

// A fresh blinding pair mod n: *r uniformly random and *rinv = r^-1.
// Its temporaries (double-width products among them) come from `ctx`, the
// set-up's context that is freed before the exponentiations.
bool make_blinding(const RSA *rsa, BN_MONT_CTX *mont_n, BIGNUM *r, BIGNUM *rinv, BN_CTX *ctx) {
    BN_CTX_start(ctx);
    bool ok = false;
    int inverted = 0;
    BIGNUM *u = BN_CTX_get(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    if (t == nullptr || !random_pair_below(r, u, rsa->n)) goto done;
    // t = r*u/R (R, n's Montgomery radix, is a fixed unit, so t is as
    // uniform as r*u); then t^-1 * u / R = r^-1.
    if (!BN_mod_mul_montgomery(t, r, u, mont_n, ctx)) goto done;
    // r*u shares no factor with n for any real key; if it does, the call
    // fails rather than sign unblinded.
    inverted = rsa_mod_inverse_vartime(t, t, rsa->n);
    if (inverted < 0 || (inverted == 0 && BN_mod_inverse(t, t, rsa->n, ctx) == nullptr))
        goto done;
    if (!BN_mod_mul_montgomery(rinv, t, u, mont_n, ctx)) goto done;
    // A wrong unblinding value would make a wrong signature.
    ok = mont_mul_plain(t, r, rinv, mont_n, ctx) && BN_is_one(t);
done:
    BN_CTX_end(ctx);
    return ok;
}

// r and r^-1 mod n for one private operation. When n has a cache entry
// the pair is held with it: a held pair serves RSA_BLINDING_USES
// operations, each with the square of the last one's values (r^2 and
// r^-2 are a blinding pair again, and as unpredictable without r); a
// fresh pair is drawn for the first and after the last. Without an entry
// every operation draws a fresh pair. `cached`: mont_n is n's cached
// context.
bool take_blinding(const RSA *rsa, BN_MONT_CTX *mont_n, bool cached, int k, BIGNUM *r,
                   BIGNUM *rinv, BN_CTX *work) {
    rsa_held_blinding *held = cached ? rsa_public_blinding(rsa->n) : nullptr;
    if (held != nullptr && k > RSA_BLINDING_MAX_BYTES) held = nullptr;
    if (held != nullptr && held->len == k && held->uses > 0 && held->uses < RSA_BLINDING_USES) {
        if (BN_bin2bn(held->r, k, r) == nullptr || BN_bin2bn(held->rinv, k, rinv) == nullptr)
            return false;
        ++held->uses;
    } else {
        if (!make_blinding(rsa, mont_n, r, rinv, work)) return false;
        if (held == nullptr) return true;
        held->len = k;
        held->uses = 1;
    }
    // The next operation's pair.
    BN_CTX_start(work);
    BIGNUM *t = BN_CTX_get(work);
    const bool ok = t != nullptr && mont_mul_plain(t, r, r, mont_n, work) &&
                    BN_bn2binpad(t, held->r, k) == k && mont_mul_plain(t, rinv, rinv, mont_n, work) &&
                    BN_bn2binpad(t, held->rinv, k) == k;
    BN_CTX_end(work);
    if (!ok) mem_clr(held, sizeof *held);
    return ok;
}

// out = a * b^e mod m for a, b < m: square and multiply over the public
// exponent's bits in Montgomery form, so the work depends on e alone.
bool mul_pow_e(BIGNUM *out, const BIGNUM *a, const BIGNUM *b, const BIGNUM *e,
               BN_MONT_CTX *mont, BN_CTX *ctx) {
    BN_CTX_start(ctx);
    BIGNUM *bm = BN_CTX_get(ctx);
    BIGNUM *acc = BN_CTX_get(ctx);
    bool ok = acc != nullptr && !BN_is_zero(e) && BN_to_montgomery(bm, b, mont, ctx) &&
              BN_copy(acc, bm) != nullptr;
    for (int i = BN_num_bits(e) - 2; ok && i >= 0; --i) {
        ok = BN_mod_mul_montgomery(acc, acc, acc, mont, ctx);
        if (ok && BN_is_bit_set(e, i)) ok = BN_mod_mul_montgomery(acc, acc, bm, mont, ctx);
    }
    // acc is b^e in Montgomery form: one more product takes a along and
    // leaves it.
    ok = ok && BN_mod_mul_montgomery(out, a, acc, mont, ctx);
    BN_CTX_end(ctx);
    return ok;
}

// The CRT halves of m = c^d mod n, ready for the exponentiations: the
// Montgomery contexts of p and q and the reduced inputs cp = c mod p and
// cq = c mod q. With a blinding value r (else null) each half is blinded
// on its own: cp is multiplied by (r mod p)^e, and since e * dP = 1 mod
// p - 1 the exponentiation returns m mod p times r mod p (likewise mod q).
// By the CRT that is c * r^e mod n at a quarter of the work, and the
// result recombines to m * r mod n: the recombination, too, sees only
// blinded values, and the caller takes r off.
// The word counts the constant-time route works with: those of n (the
// inputs' length) and of the primes, all public sizes of the key.
struct crt_shape {
    int n_words;
    int p_words;
    int q_words;
};

struct crt_halves {
    BN_MONT_CTX *mont_p;
    BN_MONT_CTX *mont_q;
    BIGNUM *cp;
    BIGNUM *cq;
};

void free_halves(crt_halves *h) {
    // Both contexts hold R^2 mod a prime: cleared as they are freed.
    BN_MONT_CTX_free(h->mont_q);
    BN_MONT_CTX_free(h->mont_p);
    h->mont_q = nullptr;
    h->mont_p = nullptr;
}

// Sets up `h` (cp and cq given, the contexts made here) for c < n. Every
// temporary, the long divisions of the contexts' set-up included, comes
// from `work`, which the caller frees before the exponentiations.
bool make_halves(const RSA *rsa, const secret_views &v, const crt_shape &sh, const BIGNUM *c,
                 const BIGNUM *r, crt_halves *h, BN_CTX *work) {
    h->mont_p = BN_MONT_CTX_new();
    h->mont_q = BN_MONT_CTX_new();
    if (h->mont_p == nullptr || h->mont_q == nullptr) return false;
    if (!BN_MONT_CTX_set(h->mont_p, v.p, work) || !BN_MONT_CTX_set(h->mont_q, v.q, work))
        return false;
    BN_set_flags(h->cp, BN_FLG_CONSTTIME);
    BN_set_flags(h->cq, BN_FLG_CONSTTIME);
    // c and r are below n, of at most the words of p and q together: one
    // Montgomery round trip for primes of equal word counts, a few for
    // the shorter prime otherwise.
    if (!reduce_mod(h->cp, c, sh.n_words, h->mont_p, v.p, sh.p_words, work) ||
        !reduce_mod(h->cq, c, sh.n_words, h->mont_q, v.q, sh.q_words, work))
        return false;
    if (r == nullptr) return true;
    BN_CTX_start(work);
    BIGNUM *t = BN_CTX_get(work);
    const bool ok = t != nullptr &&
                    reduce_mod(t, r, sh.n_words, h->mont_p, v.p, sh.p_words, work) &&
                    mul_pow_e(h->cp, h->cp, t, rsa->e, h->mont_p, work) &&
                    reduce_mod(t, r, sh.n_words, h->mont_q, v.q, sh.q_words, work) &&
                    mul_pow_e(h->cq, h->cq, t, rsa->e, h->mont_q, work);
    BN_CTX_end(work);
    return ok;
}

// m = c^d mod n by CRT from the halves, with no secret-dependent branch
// or variable-time operation (see above). mont_n is n's context.
bool crt_constant_time(const RSA *rsa, const secret_views &v, const crt_shape &sh,
                       const crt_halves &hv, BIGNUM *m, BN_MONT_CTX *mont_n, BN_CTX *ctx) {
    BN_CTX_start(ctx);
    bool ok = false;
    BIGNUM *m1 = BN_CTX_get(ctx);
    BIGNUM *m2 = BN_CTX_get(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    BIGNUM *h = BN_CTX_get(ctx);
    if (h == nullptr) goto done;
    if (!BN_mod_exp_mont_consttime_x2(m1, hv.cp, v.dmp1, v.p, hv.mont_p, m2, hv.cq, v.dmq1, v.q,
                                      hv.mont_q, ctx))
        goto done;
    // h = (m1 - m2) * qInv mod p, the difference taken as m1 + (p - m2 mod p).
    if (!reduce_mod(t, m2, sh.q_words, hv.mont_p, v.p, sh.p_words, ctx) || !BN_usub(t, v.p, t) ||
        !BN_mod_add_quick(h, m1, t, v.p) || !mont_mul_plain(h, h, v.iqmp, hv.mont_p, ctx))
        goto done;
    // m = m2 + h * q. h < p makes h * q < n, so the product mod n (a
    // Montgomery product with q * R mod n) is the plain product, and the
    // masked addition never wraps.
    if (!BN_to_montgomery(t, v.q, mont_n, ctx) || !BN_mod_mul_montgomery(t, h, t, mont_n, ctx) ||
        !BN_mod_add_quick(m, t, m2, rsa->n))
        goto done;
    ok = true;
done:
    BN_CTX_end(ctx);
    return ok;
}

// The same values for records the constant-time route cannot take: an
// even modulus or an even "prime" (a damaged key).
bool crt_generic(const RSA *rsa, const BIGNUM *c, BIGNUM *m, BN_CTX *ctx) {
    BN_CTX_start(ctx);
    bool ok = false;
    BIGNUM *m1 = BN_CTX_get(ctx);
    BIGNUM *m2 = BN_CTX_get(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    if (t != nullptr && BN_mod_exp(m1, c, rsa->dmp1, rsa->p, ctx) &&
        BN_mod_exp(m2, c, rsa->dmq1, rsa->q, ctx) && BN_mod_sub(t, m1, m2, rsa->p, ctx) &&
        BN_mod_mul(t, t, rsa->iqmp, rsa->p, ctx) && BN_mul(m1, t, rsa->q, ctx) &&
        BN_add(m1, m1, m2) && BN_nnmod(m, m1, rsa->n, ctx))
        ok = true;
    BN_CTX_end(ctx);
    return ok;
}

// n's context for the private operation: the cached one, or for a modulus
// the cache does not take one made into *own. A context made now takes the
// numbers of its long division from a context of its own, freed at once:
// left in the operation's contexts they would stay through the blinding's
// inversion and the set-up, and raise the heap's peak whenever the cache
// is cold, as in the first command of a TA instance.
BN_MONT_CTX *modulus_mont(const BIGNUM *n, BN_MONT_CTX **own) {
    BN_CTX *ctx = BN_CTX_new();
    if (ctx == nullptr) return nullptr;
    BN_MONT_CTX *mont = rsa_public_mont(n, ctx);
    if (mont == nullptr && !rsa_mont_cacheable(n)) {
        *own = BN_MONT_CTX_new();
        if (*own != nullptr && BN_MONT_CTX_set(*own, n, ctx)) mont = *own;
    }
    BN_CTX_free(ctx);
    return mont;
}

void free_ctx(BN_CTX **ctx) {
    if (*ctx == nullptr) return;
    // Frees (and clears) every temporary taken from it.
    BN_CTX_end(*ctx);
    BN_CTX_free(*ctx);
    *ctx = nullptr;
}

// The CRT private operation on k bytes, blinded. In place is fine.
//
// Two contexts, so that the exponentiations hold only what they need:
// `work` holds the blinding value r and every temporary of the set-up (the
// blinding pair, the contexts of p and q, the reductions), one frame after
// the other so that later frames reuse the numbers of earlier ones, and is
// freed before the exponentiations; `ctx` holds what lives through them:
// r^-1, the halves, and the input, whose number takes the result at the
// end.
int rsa_private_vexir(RSA *rsa, unsigned char *input, unsigned char *output) {
    int status = -3;
    const int k = rsa_modulus_len(rsa);
    secret_views views = {nullptr, nullptr, nullptr, nullptr, nullptr};
    crt_halves halves = {nullptr, nullptr, nullptr, nullptr};
    BN_MONT_CTX *mont_n = nullptr;
    BN_MONT_CTX *own_mont_n = nullptr;  // when the cache has none for n
    bool blind = false;
    bool ct_route = false;
    crt_shape shape = {0, 0, 0};
    BIGNUM *m = nullptr;
    BIGNUM *c = nullptr;
    BIGNUM *r = nullptr;
    BIGNUM *rinv = nullptr;
    BN_CTX *ctx = BN_CTX_new();
    BN_CTX *work = BN_CTX_new();
    if (ctx == nullptr || work == nullptr) {
        BN_CTX_free(work);
        BN_CTX_free(ctx);
        bn_discard_errors();
        return -3;
    }
    BN_CTX_start(ctx);
    BN_CTX_start(work);
    // The input is last read by the reductions (or the generic route's
    // exponentiations), before the result is written.
    m = BN_CTX_get(ctx);
    c = m;
    rinv = BN_CTX_get(ctx);
    halves.cp = BN_CTX_get(ctx);
    halves.cq = BN_CTX_get(ctx);
    r = BN_CTX_get(work);
    if (r == nullptr || halves.cq == nullptr) goto out;
    // A record without its CRT numbers cannot sign.
    if (k == 0 || rsa->p == nullptr || rsa->q == nullptr || rsa->dmp1 == nullptr ||
        rsa->dmq1 == nullptr || rsa->iqmp == nullptr)
        goto out;
    if (BN_bin2bn(input, k, c) == nullptr || BN_ucmp(c, rsa->n) >= 0) goto out;

    if (BN_is_odd(rsa->n)) {
        mont_n = modulus_mont(rsa->n, &own_mont_n);
        if (mont_n == nullptr) goto out;
    }
    blind = mont_n != nullptr && rsa->e != nullptr;
    ct_route = mont_n != nullptr && BN_is_odd(rsa->p) && BN_is_odd(rsa->q);
    shape = {bn_words(rsa->n), bn_words(rsa->p), bn_words(rsa->q)};

    if (blind && !take_blinding(rsa, mont_n, own_mont_n == nullptr, k, r, rinv, work)) {
        printf("[D]VEXIR blinding failed\n");
        goto out;
    }
    if (ct_route) {
        if (!make_views(rsa, &views, 0, 2) ||
            !make_halves(rsa, views, shape, c, blind ? r : nullptr, &halves, work)) {
            printf("[D]VEXIR CRT private operation failed\n");
            goto out;
        }
        free_ctx(&work);  // r and the set-up's temporaries
        if (!make_views(rsa, &views, 2, 5) ||
            !crt_constant_time(rsa, views, shape, halves, m, mont_n, ctx)) {
            printf("[D]VEXIR CRT private operation failed\n");
            goto out;
        }
    } else {
        // The generic route blinds mod n: c * r^e.
        if (blind && !mul_pow_e(c, c, r, rsa->e, mont_n, work)) {
            printf("[D]VEXIR blinding failed\n");
            goto out;
        }
        if (!crt_generic(rsa, c, m, work)) {
            printf("[D]VEXIR CRT private operation failed\n");
            goto out;
        }
    }
    free_ctx(&work);
    if (blind && !mont_mul_plain(m, m, rinv, mont_n, ctx)) {
        printf("[D]VEXIR unblinding failed\n");
        goto out;
    }
    if (bn_dump(m, output, k) != 0) {
        printf("[D]VEXIR bn_dump() failed\n");
        goto out;
    }
    status = 0;
out:
    free_halves(&halves);
    free_views(&views);
    BN_MONT_CTX_free(own_mont_n);
    // Frees (and clears) every temporary, the secret halves included.
    free_ctx(&work);
    free_ctx(&ctx);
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
