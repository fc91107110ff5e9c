#include "crypto/rsa/rsa_inverse.h"

#include <stdint.h>

#include "crypto/mem_clr.h"
#include "crypto/sec_alloc.h"

namespace ta {

namespace {

// Numbers are little-endian arrays of 32-bit limbs (64-bit products fit
// every host's arithmetic), `len` limbs each.
constexpr int kBatch = 30;  // steps per batch; 2^30 bounds |f| + |g| of a row
constexpr int kTopBits = 34;
constexpr uint32_t kLowMask = (1u << kBatch) - 1;

int bit_length(const uint32_t *x, int len) {
    for (int i = len - 1; i >= 0; --i) {
        if (x[i] != 0) {
            int bits = 32;
            uint32_t top = x[i];
            while ((top & 0x80000000u) == 0) {
                top <<= 1;
                --bits;
            }
            return 32 * i + bits;
        }
    }
    return 0;
}

bool is_zero(const uint32_t *x, int len) {
    uint32_t any = 0;
    for (int i = 0; i < len; ++i) any |= x[i];
    return any == 0;
}

// `count` (at most 34) bits of x from bit `pos` on.
uint64_t bits_at(const uint32_t *x, int len, int pos, int count) {
    const int w = pos / 32;
    const int s = pos % 32;
    const uint64_t lo = w < len ? x[w] : 0;
    const uint64_t mid = w + 1 < len ? x[w + 1] : 0;
    const uint64_t hi = w + 2 < len ? x[w + 2] : 0;
    uint64_t v = (lo >> s) | (mid << (32 - s));
    if (s > 0) v |= hi << (64 - s);
    return v & ((uint64_t{1} << count) - 1);
}

// x itself when both values fit 64 bits (n <= 64), else its top 34 bits at
// the common length n followed by its exact low 30 bits.
uint64_t approx(const uint32_t *x, int len, int n) {
    if (n <= 64) return bits_at(x, len, 0, 32) | (bits_at(x, len, 32, 32) << 32);
    return (bits_at(x, len, n - kTopBits, kTopBits) << kBatch) | (x[0] & kLowMask);
}

// tmp[0..len] = f*x + g*y in two's complement, the top limb the sign word.
void combine(uint32_t *tmp, const uint32_t *x, const uint32_t *y, int64_t f, int64_t g, int len) {
    int64_t carry = 0;
    for (int i = 0; i < len; ++i) {
        const int64_t t = f * static_cast<int64_t>(x[i]) + g * static_cast<int64_t>(y[i]) + carry;
        tmp[i] = static_cast<uint32_t>(t);
        carry = (t - static_cast<int64_t>(tmp[i])) / (int64_t{1} << 32);
    }
    tmp[len] = static_cast<uint32_t>(carry);
}

bool negative(const uint32_t *tmp, int len) { return (tmp[len] & 0x80000000u) != 0; }

void negate(uint32_t *tmp, int len) {
    uint64_t c = 1;
    for (int i = 0; i <= len; ++i) {
        c += static_cast<uint32_t>(~tmp[i]);
        tmp[i] = static_cast<uint32_t>(c);
        c >>= 32;
    }
}

// out[0..len) = tmp >> 30 for a non-negative tmp whose low 30 bits are zero.
void shift_out(uint32_t *out, const uint32_t *tmp, int len) {
    for (int i = 0; i < len; ++i) out[i] = (tmp[i] >> kBatch) | (tmp[i + 1] << (32 - kBatch));
}

// (f*x + g*y) / 2^30, exact, made non-negative; true when it was negated.
// False in *ok when the division was not exact or the value does not fit.
bool combine_exact(uint32_t *out, uint32_t *tmp, const uint32_t *x, const uint32_t *y, int64_t f,
                   int64_t g, int len, bool *ok) {
    combine(tmp, x, y, f, g, len);
    const bool neg = negative(tmp, len);
    if (neg) negate(tmp, len);
    if ((tmp[0] & kLowMask) != 0 || (tmp[len] >> kBatch) != 0) *ok = false;
    shift_out(out, tmp, len);
    return neg;
}

bool less_than(const uint32_t *x, const uint32_t *m, int len) {
    for (int i = len - 1; i >= 0; --i)
        if (x[i] != m[i]) return x[i] < m[i];
    return false;
}

// x += m or x -= m over len + 1 limbs (the last one a sign word).
void add_m(uint32_t *x, const uint32_t *m, int len) {
    uint64_t c = 0;
    for (int i = 0; i < len; ++i) {
        c += static_cast<uint64_t>(x[i]) + m[i];
        x[i] = static_cast<uint32_t>(c);
        c >>= 32;
    }
    x[len] = static_cast<uint32_t>(x[len] + c);
}

void sub_m(uint32_t *x, const uint32_t *m, int len) {
    uint64_t borrow = 0;
    for (int i = 0; i < len; ++i) {
        const uint64_t t = static_cast<uint64_t>(x[i]) - m[i] - borrow;
        x[i] = static_cast<uint32_t>(t);
        borrow = (t >> 32) & 1;
    }
    x[len] = static_cast<uint32_t>(x[len] - borrow);
}

// out = (f*u + g*v) / 2^30 mod m, in [0, m), for u, v in [0, m).
void combine_mod(uint32_t *out, uint32_t *tmp, const uint32_t *u, const uint32_t *v, int64_t f,
                 int64_t g, const uint32_t *m, uint32_t minv, int len) {
    combine(tmp, u, v, f, g, len);
    // Add q*m, q = -t / m mod 2^30, to clear the low 30 bits.
    const uint32_t q = (0u - tmp[0]) * minv & kLowMask;
    uint64_t c = 0;
    for (int i = 0; i < len; ++i) {
        c += static_cast<uint64_t>(tmp[i]) + static_cast<uint64_t>(q) * m[i];
        tmp[i] = static_cast<uint32_t>(c);
        c >>= 32;
    }
    tmp[len] = static_cast<uint32_t>(tmp[len] + c);
    // Arithmetic shift of the whole signed value; |result| < 2m.
    const uint32_t sign_word = negative(tmp, len) ? 0xFFFFFFFFu : 0;
    for (int i = 0; i < len; ++i) tmp[i] = (tmp[i] >> kBatch) | (tmp[i + 1] << (32 - kBatch));
    tmp[len] = (tmp[len] >> kBatch) | (sign_word << (32 - kBatch));
    while (negative(tmp, len)) add_m(tmp, m, len);
    while (tmp[len] != 0 || !less_than(tmp, m, len)) sub_m(tmp, m, len);
    for (int i = 0; i < len; ++i) out[i] = tmp[i];
}

// x = m - x for x in [1, m); 0 stays 0.
void negate_mod(uint32_t *x, const uint32_t *m, int len) {
    if (is_zero(x, len)) return;
    uint64_t borrow = 0;
    for (int i = 0; i < len; ++i) {
        const uint64_t t = static_cast<uint64_t>(m[i]) - x[i] - borrow;
        x[i] = static_cast<uint32_t>(t);
        borrow = (t >> 32) & 1;
    }
}

void from_bytes(uint32_t *x, const unsigned char *le, int len) {
    for (int i = 0; i < len; ++i)
        x[i] = static_cast<uint32_t>(le[4 * i]) | static_cast<uint32_t>(le[4 * i + 1]) << 8 |
               static_cast<uint32_t>(le[4 * i + 2]) << 16 |
               static_cast<uint32_t>(le[4 * i + 3]) << 24;
}

void to_bytes(unsigned char *le, const uint32_t *x, int len) {
    for (int i = 0; i < len; ++i)
        for (int j = 0; j < 4; ++j) le[4 * i + j] = static_cast<unsigned char>(x[i] >> (8 * j));
}

}  // namespace

int rsa_mod_inverse_vartime(BIGNUM *out, const BIGNUM *y, const BIGNUM *m) {
    if (out == nullptr || y == nullptr || m == nullptr || BN_is_negative(y) ||
        BN_is_negative(m) || !BN_is_odd(m) || BN_is_one(m) || BN_is_zero(y) ||
        BN_ucmp(y, m) >= 0)
        return -1;
    // One spare limb: the values stay below m, the sums below 2^31 * 2m.
    const int len = (BN_num_bytes(m) + 3) / 4 + 1;
    const size_t limbs = static_cast<size_t>(len);
    // a, b, a', b', u, v, u', v', m and a signed scratch value; the bytes.
    const size_t words = 9 * limbs + (limbs + 1);
    const size_t total = words * sizeof(uint32_t) + 4 * limbs;
    uint32_t *area = static_cast<uint32_t *>(sec_malloc(total));
    if (area == nullptr) return -1;
    uint32_t *a = area;
    uint32_t *b = a + len;
    uint32_t *a2 = b + len;
    uint32_t *b2 = a2 + len;
    uint32_t *u = b2 + len;
    uint32_t *v = u + len;
    uint32_t *u2 = v + len;
    uint32_t *v2 = u2 + len;
    uint32_t *ml = v2 + len;
    uint32_t *tmp = ml + len;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(area + words);
    bool ok = BN_bn2lebinpad(y, bytes, 4 * len) == 4 * len;
    if (ok) from_bytes(a, bytes, len);
    if (ok) ok = BN_bn2lebinpad(m, bytes, 4 * len) == 4 * len;
    if (ok) from_bytes(ml, bytes, len);

    // m^-1 mod 2^32 by Newton's iteration (m * m = 1 mod 8 to start).
    uint32_t minv = ml[0];
    for (int i = 0; i < 4; ++i) minv *= 2u - ml[0] * minv;

    // Invariants: a = u*y and b = v*y (mod m), b odd.
    for (int i = 0; i < len; ++i) {
        b[i] = ml[i];
        u[i] = 0;
        v[i] = 0;
    }
    u[0] = 1;
    // Each batch shortens a and b by about 30 bits together; the bound
    // leaves ample room for batches the approximations spend badly.
    const int max_batches = 4 * (2 * BN_num_bits(m) / kBatch + 4);
    int batch = 0;
    bool finished = true;
    while (ok && !is_zero(a, len)) {
        if (++batch > max_batches) {
            finished = false;
            break;
        }
        const int la = bit_length(a, len);
        const int lb = bit_length(b, len);
        const int n = la > lb ? la : lb;
        uint64_t xa = approx(a, len, n);
        uint64_t xb = approx(b, len, n);
        // Rows: a' = (f0*a + g0*b) / 2^i and b' = (f1*a + g1*b) / 2^i.
        int64_t f0 = 1, g0 = 0, f1 = 0, g1 = 1;
        for (int i = 0; i < kBatch; ++i) {
            if (xa & 1) {
                if (xa < xb) {
                    const uint64_t t = xa;
                    xa = xb;
                    xb = t;
                    int64_t s = f0;
                    f0 = f1;
                    f1 = s;
                    s = g0;
                    g0 = g1;
                    g1 = s;
                }
                xa -= xb;
                f0 -= f1;
                g0 -= g1;
            }
            xa >>= 1;
            f1 *= 2;
            g1 *= 2;
        }
        bool exact = true;
        const bool na = combine_exact(a2, tmp, a, b, f0, g0, len, &exact);
        const bool nb = combine_exact(b2, tmp, a, b, f1, g1, len, &exact);
        if (!exact) {  // cannot happen with exact low bits; left to the fallback
            finished = false;
            break;
        }
        combine_mod(u2, tmp, u, v, f0, g0, ml, minv, len);
        combine_mod(v2, tmp, u, v, f1, g1, ml, minv, len);
        // A negated value takes its cofactor along.
        if (na) negate_mod(u2, ml, len);
        if (nb) negate_mod(v2, ml, len);
        uint32_t *t = a;
        a = a2;
        a2 = t;
        t = b;
        b = b2;
        b2 = t;
        t = u;
        u = u2;
        u2 = t;
        t = v;
        v = v2;
        v2 = t;
    }
    // gcd(y, m) = b must be 1; then v = y^-1.
    if (ok && finished) {
        b[0] ^= 1;
        ok = is_zero(b, len);
    }
    if (ok && finished) {
        to_bytes(bytes, v, len);
        ok = BN_lebin2bn(bytes, 4 * len, out) != nullptr;
    }
    mem_clr(area, total);
    sec_free(area);
    if (!ok) return -1;
    return finished ? 1 : 0;
}

}  // namespace ta
