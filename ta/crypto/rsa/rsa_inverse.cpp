#include "crypto/rsa/rsa_inverse.h"

#include <stdint.h>

#include "crypto/mem_clr.h"
#include "crypto/sec_alloc.h"

namespace ta {

namespace {

// Numbers are little-endian arrays of limbs, `len` limbs each. Where the
// compiler has 128-bit integers the limbs are 64 bits and a batch is 62
// steps on 128-bit approximations; elsewhere 32-bit limbs, 30 steps on
// 64-bit approximations. Either way a row's |f| + |g| stays below 2^K,
// so f*x + g*y over one limb fits the signed double-width type.
#if defined(__SIZEOF_INT128__)
struct Arith {
    typedef uint64_t Limb;
    typedef __int128 SWide;
    typedef unsigned __int128 UWide;
    typedef unsigned __int128 Approx;
    static constexpr int kLimbBits = 64;
    static constexpr int kBatch = 62;
};
#else
struct Arith {
    typedef uint32_t Limb;
    typedef int64_t SWide;
    typedef uint64_t UWide;
    typedef uint64_t Approx;
    static constexpr int kLimbBits = 32;
    static constexpr int kBatch = 30;
};
#endif

typedef Arith::Limb Limb;
typedef Arith::SWide SWide;
typedef Arith::UWide UWide;
typedef Arith::Approx Approx;
constexpr int kLimbBits = Arith::kLimbBits;
constexpr int kLimbBytes = kLimbBits / 8;
constexpr int kBatch = Arith::kBatch;
constexpr int kApproxBits = 2 * kLimbBits;
constexpr int kTopBits = kApproxBits - kBatch;
constexpr Limb kLowMask = (Limb{1} << kBatch) - 1;
constexpr Limb kTopLimbBit = Limb{1} << (kLimbBits - 1);

int bit_length(const Limb *x, int len) {
    for (int i = len - 1; i >= 0; --i) {
        if (x[i] != 0) {
            int bits = kLimbBits;
            Limb top = x[i];
            while ((top & kTopLimbBit) == 0) {
                top <<= 1;
                --bits;
            }
            return kLimbBits * i + bits;
        }
    }
    return 0;
}

bool is_zero(const Limb *x, int len) {
    Limb any = 0;
    for (int i = 0; i < len; ++i) any |= x[i];
    return any == 0;
}

// `count` (at most two limbs' worth) bits of x from bit `pos` on.
Approx bits_at(const Limb *x, int len, int pos, int count) {
    const int w = pos / kLimbBits;
    const int s = pos % kLimbBits;
    const Approx lo = w < len ? x[w] : 0;
    const Approx mid = w + 1 < len ? x[w + 1] : 0;
    const Approx hi = w + 2 < len ? x[w + 2] : 0;
    Approx v = (lo >> s) | (mid << (kLimbBits - s));
    if (s > 0) v |= hi << (kApproxBits - s);
    if (count == kApproxBits) return v;
    return v & ((Approx{1} << count) - 1);
}

// x itself when both values fit the approximation (n <= its width), else
// its top bits at the common length n followed by its exact low K bits.
Approx approx(const Limb *x, int len, int n) {
    if (n <= kApproxBits) return bits_at(x, len, 0, kApproxBits);
    return (bits_at(x, len, n - kTopBits, kTopBits) << kBatch) | (x[0] & kLowMask);
}

// tmp[0..len] = f*x + g*y in two's complement, the top limb the sign word.
void combine(Limb *tmp, const Limb *x, const Limb *y, int64_t f, int64_t g, int len) {
    SWide carry = 0;
    for (int i = 0; i < len; ++i) {
        const SWide t = static_cast<SWide>(f) * static_cast<SWide>(x[i]) +
                        static_cast<SWide>(g) * static_cast<SWide>(y[i]) + carry;
        tmp[i] = static_cast<Limb>(t);
        carry = t >> kLimbBits;  // arithmetic: t - tmp[i] is a multiple of the limb
    }
    tmp[len] = static_cast<Limb>(carry);
}

bool negative(const Limb *tmp, int len) { return (tmp[len] & kTopLimbBit) != 0; }

void negate(Limb *tmp, int len) {
    UWide c = 1;
    for (int i = 0; i <= len; ++i) {
        c += static_cast<Limb>(~tmp[i]);
        tmp[i] = static_cast<Limb>(c);
        c >>= kLimbBits;
    }
}

// (f*x + g*y) / 2^K, exact, made non-negative; true when it was negated.
// *exact turns false when the division was not exact or the value does
// not fit.
bool combine_exact(Limb *out, Limb *tmp, const Limb *x, const Limb *y, int64_t f, int64_t g,
                   int len, bool *exact) {
    combine(tmp, x, y, f, g, len);
    const bool neg = negative(tmp, len);
    if (neg) negate(tmp, len);
    if ((tmp[0] & kLowMask) != 0 || (tmp[len] >> kBatch) != 0) *exact = false;
    for (int i = 0; i < len; ++i) out[i] = (tmp[i] >> kBatch) | (tmp[i + 1] << (kLimbBits - kBatch));
    return neg;
}

bool less_than(const Limb *x, const Limb *m, int len) {
    for (int i = len - 1; i >= 0; --i)
        if (x[i] != m[i]) return x[i] < m[i];
    return false;
}

// x += m or x -= m modulo 2^(limb bits * len).
void add_m(Limb *x, const Limb *m, int len) {
    UWide c = 0;
    for (int i = 0; i < len; ++i) {
        c += static_cast<UWide>(x[i]) + m[i];
        x[i] = static_cast<Limb>(c);
        c >>= kLimbBits;
    }
}

// out = a - b modulo 2^(limb bits * len); out may be a or b.
void sub(Limb *out, const Limb *a, const Limb *b, int len) {
    Limb borrow = 0;
    for (int i = 0; i < len; ++i) {
        const Limb x = a[i];
        const Limb y = b[i];
        const Limb d = x - y;
        const Limb b1 = x < y ? 1 : 0;
        out[i] = d - borrow;
        borrow = b1 | (d < borrow ? 1 : 0);
    }
}

void sub_m(Limb *x, const Limb *m, int len) { sub(x, x, m, len); }

// out = (f*u + g*v) / 2^K mod m, in [0, m), for u, v in [0, m). One pass
// forms f*u + g*v + q*m (q = -(f*u + g*v) / m mod 2^K clears the low K
// bits) and shifts it down; with |f| + |g| <= 2^K and q < 2^K every step
// stays below 2^(2*limb bits - 1) in magnitude. The top limb of m is the
// spare one (zero), so the signed result, -m < result < 2m, fits len limbs.
void combine_mod(Limb *out, const Limb *u, const Limb *v, int64_t f, int64_t g, const Limb *m,
                 Limb minv, int len) {
    SWide c = static_cast<SWide>(f) * static_cast<SWide>(u[0]) +
              static_cast<SWide>(g) * static_cast<SWide>(v[0]);
    const Limb q = (Limb{0} - static_cast<Limb>(c)) * minv & kLowMask;
    c += static_cast<SWide>(static_cast<UWide>(q) * m[0]);
    Limb prev = static_cast<Limb>(c);
    c >>= kLimbBits;
    for (int i = 1; i < len; ++i) {
        c += static_cast<SWide>(f) * static_cast<SWide>(u[i]) +
             static_cast<SWide>(g) * static_cast<SWide>(v[i]) +
             static_cast<SWide>(static_cast<UWide>(q) * m[i]);
        const Limb cur = static_cast<Limb>(c);
        c >>= kLimbBits;
        out[i - 1] = (prev >> kBatch) | (cur << (kLimbBits - kBatch));
        prev = cur;
    }
    out[len - 1] = (prev >> kBatch) | (static_cast<Limb>(c) << (kLimbBits - kBatch));
    while ((out[len - 1] & kTopLimbBit) != 0) add_m(out, m, len);
    while (!less_than(out, m, len)) sub_m(out, m, len);
}

// x = m - x for x in [1, m); 0 stays 0.
void negate_mod(Limb *x, const Limb *m, int len) {
    if (!is_zero(x, len)) sub(x, m, x, len);
}

void from_bytes(Limb *x, const unsigned char *le, int len) {
    for (int i = 0; i < len; ++i) {
        Limb v = 0;
        for (int j = kLimbBytes - 1; j >= 0; --j) v = (v << 8) | le[kLimbBytes * i + j];
        x[i] = v;
    }
}

void to_bytes(unsigned char *le, const Limb *x, int len) {
    for (int i = 0; i < len; ++i)
        for (int j = 0; j < kLimbBytes; ++j)
            le[kLimbBytes * i + j] = static_cast<unsigned char>(x[i] >> (8 * j));
}

}  // namespace

int rsa_mod_inverse_vartime(BIGNUM *out, const BIGNUM *y, const BIGNUM *m) {
    if (out == nullptr || y == nullptr || m == nullptr || BN_is_negative(y) ||
        BN_is_negative(m) || !BN_is_odd(m) || BN_is_one(m) || BN_is_zero(y) ||
        BN_ucmp(y, m) >= 0)
        return -1;
    // One spare limb: the values stay below m, the sums below 2^(K+1) * m.
    const int len = (BN_num_bytes(m) + kLimbBytes - 1) / kLimbBytes + 1;
    const size_t limbs = static_cast<size_t>(len);
    // a, b, u, v, m, two results and a signed scratch value; the bytes
    // of the conversions share the scratch value's limbs. The buffers
    // trade places as the steps go, so only their union is fixed.
    const size_t words = 7 * limbs + (limbs + 1);
    const size_t total = words * sizeof(Limb);
    Limb *area = static_cast<Limb *>(sec_malloc(total));
    if (area == nullptr) return -1;
    Limb *a = area;
    Limb *b = a + len;
    Limb *u = b + len;
    Limb *v = u + len;
    Limb *ml = v + len;
    Limb *r0 = ml + len;
    Limb *r1 = r0 + len;
    Limb *tmp = r1 + len;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(tmp);
    const int nbytes = kLimbBytes * len;
    bool ok = BN_bn2lebinpad(y, bytes, nbytes) == nbytes;
    if (ok) from_bytes(a, bytes, len);
    if (ok) ok = BN_bn2lebinpad(m, bytes, nbytes) == nbytes;
    if (ok) from_bytes(ml, bytes, len);

    // m^-1 mod 2^limb by Newton's iteration (m * m = 1 mod 8 to start).
    Limb minv = ml[0];
    for (int i = 0; i < 5; ++i) minv *= Limb{2} - ml[0] * minv;

    // Invariants: a = u*y and b = v*y (mod m), b odd.
    for (int i = 0; i < len; ++i) {
        b[i] = ml[i];
        u[i] = 0;
        v[i] = 0;
    }
    u[0] = 1;
    // Each batch shortens a and b by about K bits together; the bound
    // leaves ample room for batches the approximations spend badly.
    const int max_batches = 4 * (2 * BN_num_bits(m) / kBatch + 4);
    int batch = 0;
    int alen = len;
    bool finished = true;
    while (ok && !is_zero(a, len)) {
        if (++batch > max_batches) {
            finished = false;
            break;
        }
        const int la = bit_length(a, alen);
        const int lb = bit_length(b, alen);
        const int n = la > lb ? la : lb;
        Approx xa = approx(a, len, n);
        Approx xb = approx(b, len, n);
        // Rows: a' = (f0*a + g0*b) / 2^i and b' = (f1*a + g1*b) / 2^i.
        int64_t f0 = 1, g0 = 0, f1 = 0, g1 = 1;
        // The steps of the batch: while xa is even it is halved (a run of
        // them at once, by its trailing zeros); when odd, the smaller of
        // the pair goes to xb, without a branch on which, and is taken off.
        int i = 0;
        while (i < kBatch) {
            if ((xa & 1) == 0) {
                const uint64_t low = static_cast<uint64_t>(xa);
                int z = kBatch - i;
                if (low != 0 && __builtin_ctzll(low) < z) z = __builtin_ctzll(low);
                xa >>= z;
                f1 *= int64_t{1} << z;
                g1 *= int64_t{1} << z;
                i += z;
                continue;
            }
            const bool less = xa < xb;
            const Approx amask = Approx{0} - static_cast<Approx>(less);
            const int64_t smask = -static_cast<int64_t>(less);
            const Approx dx = (xa ^ xb) & amask;
            xa ^= dx;
            xb ^= dx;
            const int64_t df = (f0 ^ f1) & smask;
            f0 ^= df;
            f1 ^= df;
            const int64_t dg = (g0 ^ g1) & smask;
            g0 ^= dg;
            g1 ^= dg;
            xa -= xb;
            f0 -= f1;
            g0 -= g1;
        }
        // a and b only shrink: the combinations run over the limbs they
        // still use (and a spare one) and clear the rest of their buffers,
        // which the rotation hands round between a, b, u and v.
        const int alen_now = n / kLimbBits + 2 < alen ? n / kLimbBits + 2 : alen;
        bool exact = true;
        const bool na = combine_exact(r0, tmp, a, b, f0, g0, alen_now, &exact);
        const bool nb = combine_exact(r1, tmp, a, b, f1, g1, alen_now, &exact);
        for (int i = alen_now; i < len; ++i) {
            r0[i] = 0;
            r1[i] = 0;
        }
        if (!exact) {  // cannot happen with exact low bits; left to the fallback
            finished = false;
            break;
        }
        Limb *s = a;
        a = r0;
        r0 = s;
        s = b;
        b = r1;
        r1 = s;
        alen = alen_now;
        combine_mod(r0, u, v, f0, g0, ml, minv, len);
        combine_mod(r1, u, v, f1, g1, ml, minv, len);
        // A negated value takes its cofactor along.
        if (na) negate_mod(r0, ml, len);
        if (nb) negate_mod(r1, ml, len);
        s = u;
        u = r0;
        r0 = s;
        s = v;
        v = r1;
        r1 = s;
    }
    // gcd(y, m) = b must be 1; then v = y^-1.
    if (ok && finished) {
        b[0] ^= 1;
        ok = is_zero(b, len);
    }
    if (ok && finished) {
        to_bytes(bytes, v, len);
        ok = BN_lebin2bn(bytes, nbytes, out) != nullptr;
    }
    mem_clr(area, total);
    sec_free(area);
    if (!ok) return -1;
    return finished ? 1 : 0;
}

}  // namespace ta
