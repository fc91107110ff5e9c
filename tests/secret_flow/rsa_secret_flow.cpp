// Secret-flow check of the RSA private operation, run under valgrind
// memcheck by scripts/secret-flow-check.
//
// The engine is built here from its own sources on the TA's libcrypto
// files (OpenSSL's big-number code without assembly, optee/libcrypto; the
// script says which products), with the secure heap and a random source
// as its only services. The limbs of the key's secret numbers (d, p, q, dP, dQ, qInv)
// are marked undefined while it signs, so memcheck reports every branch
// ("Conditional jump or move depends on uninitialised value") and every
// memory address ("Use of uninitialised value") computed from them or
// from anything derived from them. Errors are counted per key with
// VALGRIND_COUNT_ERRORS; any makes the program fail.
//
// What is not marked, because the key's public shape fixes it: a prime's
// top word (its bit length is the key's size, read to size R and to count
// words) and its lowest bit (a prime is odd). What is declassified: the
// word count of a result once libcrypto trims its zero top words
// (bn_correct_top), the one branch the BIGNUM interface cannot avoid; it
// differs only for a top word of zero, 2^-64 per result for full-size
// values; and the outcome of the exponentiation's range check of its base,
// which always goes the same way (see __wrap_BN_ucmp). What is left out: libcrypto's set-up of the primes' Montgomery
// contexts (BN_MONT_CTX_set: a long division and a word inversion that
// branch on the prime), which the engine makes once per operation as
// OpenSSL's RSA makes it once per key; it runs on a defined copy of the
// prime, and what it makes from it is marked undefined again. The branches
// libcrypto.supp lists are accepted, each on a public value or one whose
// outcome is fixed.
//
// Usage: rsa_secret_flow NAME N E D P Q DP DQ QINV [NAME ...] (hex numbers)
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <openssl/bn.h>
#include <valgrind/memcheck.h>

#include "crypto/rsa/rsa_mont_cache.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "crypto/sec_alloc.h"
#include "platform/Digest.h"
#include "tee_platform.h"

// ---- The services the engine and the TA's libcrypto take from the OS ----

extern "C" {

void TEE_GenerateRandom(void *buf, size_t len) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        const ssize_t got = getrandom(p, len, 0);
        if (got <= 0) abort();
        p += got;
        len -= static_cast<size_t>(got);
    }
}

int tee_console_vprintf(const char *fmt, va_list ap) { return vfprintf(stderr, fmt, ap); }

void TEE_Panic(uint32_t code) {
    fprintf(stderr, "TEE_Panic(0x%08x)\n", code);
    abort();
}

static int rand_bytes(unsigned char *buf, int num) {
    TEE_GenerateRandom(buf, static_cast<size_t>(num));
    return 1;
}

extern const TEE_LibcryptoBinding TA_LIBCRYPTO_BINDING = {ta::ta_lib_malloc, ta::ta_lib_realloc,
                                                         ta::ta_lib_free, ta::ta_lib_owns,
                                                         rand_bytes};

// The head of libcrypto 3's BIGNUM: its limbs and their count, then the
// allocated count, the sign and the flags. main() checks the layout.
struct bignum_head {
    BN_ULONG *d;
    int top;
    int dmax;
    int neg;
    int flags;
};

// Linked with --wrap=bn_correct_top: the trimmed length is declassified.
void __real_bn_correct_top(BIGNUM *a);
void __wrap_bn_correct_top(BIGNUM *a) {
    __real_bn_correct_top(a);
    bignum_head *h = reinterpret_cast<bignum_head *>(a);
    VALGRIND_MAKE_MEM_DEFINED(&h->top, sizeof h->top);
    VALGRIND_MAKE_MEM_DEFINED(&h->neg, sizeof h->neg);
}

// libcrypto 3's Montgomery context, for the wrapper below.
struct mont_head {
    int ri;
    bignum_head RR;
    bignum_head N;
    bignum_head Ni;
    BN_ULONG n0[2];
    int flags;
};

static bool any_undefined(const void *p, size_t len) {
    unsigned char vbits[1024];
    if (len > sizeof vbits) return true;
    if (VALGRIND_GET_VBITS(p, vbits, len) != 1) return false;  // not under valgrind
    for (size_t i = 0; i < len; ++i)
        if (vbits[i] != 0) return true;
    return false;
}

// Linked with --wrap=BN_MONT_CTX_set: the set-up of a secret prime's
// context is left out of the check, but not what it makes. It runs on a
// defined copy of the prime, and the context's numbers derived from it
// (N, R^2 mod N and n0) are marked undefined again as the prime was.
int __real_BN_MONT_CTX_set(BN_MONT_CTX *mont, const BIGNUM *mod, BN_CTX *ctx);
int __wrap_BN_MONT_CTX_set(BN_MONT_CTX *mont, const BIGNUM *mod, BN_CTX *ctx) {
    const bignum_head *m = reinterpret_cast<const bignum_head *>(mod);
    const size_t bytes = static_cast<size_t>(m->top) * sizeof(BN_ULONG);
    unsigned char vbits[1024];
    if (!any_undefined(m->d, bytes)) return __real_BN_MONT_CTX_set(mont, mod, ctx);
    (void)VALGRIND_GET_VBITS(m->d, vbits, bytes);
    VALGRIND_MAKE_MEM_DEFINED(m->d, bytes);
    const int ok = __real_BN_MONT_CTX_set(mont, mod, ctx);
    (void)VALGRIND_SET_VBITS(m->d, vbits, bytes);
    mont_head *h = reinterpret_cast<mont_head *>(mont);
    if (ok && h->N.top == m->top) {
        (void)VALGRIND_SET_VBITS(h->N.d, vbits, bytes);
        VALGRIND_MAKE_MEM_UNDEFINED(h->RR.d, static_cast<size_t>(h->RR.top) * sizeof(BN_ULONG));
        VALGRIND_MAKE_MEM_UNDEFINED(h->n0, sizeof h->n0);
    }
    return ok;
}

// Linked with --wrap=BN_ucmp: the outcome of the exponentiation's range
// check of its base (BN_ucmp(base, prime) >= 0, then reduce) is
// declassified. The engine's bases are always below the prime, so the
// check always goes the same way. Only calls returning into
// bn_mod_exp_mont_fixed_top are affected: the script passes that
// function's size (from nm) in VEXIR_SECRET_FLOW_EXP_SIZE.
int bn_mod_exp_mont_fixed_top(BIGNUM *rr, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m,
                              BN_CTX *ctx, BN_MONT_CTX *in_mont);
int __real_BN_ucmp(const BIGNUM *a, const BIGNUM *b);
int __wrap_BN_ucmp(const BIGNUM *a, const BIGNUM *b) {
    static const unsigned long size = [] {
        const char *v = getenv("VEXIR_SECRET_FLOW_EXP_SIZE");
        return v != nullptr ? strtoul(v, nullptr, 0) : 0ul;
    }();
    int result = __real_BN_ucmp(a, b);
    const uintptr_t from = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const uintptr_t start = reinterpret_cast<uintptr_t>(&bn_mod_exp_mont_fixed_top);
    if (from > start && from - start < size) VALGRIND_MAKE_MEM_DEFINED(&result, sizeof result);
    return result;
}

}  // extern "C"

namespace {

bool layout_ok(const BIGNUM *b) {
    const bignum_head *h = reinterpret_cast<const bignum_head *>(b);
    const int words = (BN_num_bits(b) + BN_BITS2 - 1) / BN_BITS2;
    if (h->top != words || h->dmax < h->top) return false;
    for (int i = 0; i < h->top; ++i) {
        BN_ULONG w = 0;
        for (int j = BN_BITS2 - 1; j >= 0; --j) w = (w << 1) | (BN_is_bit_set(b, i * BN_BITS2 + j) ? 1 : 0);
        if (h->d[i] != w) return false;
    }
    return true;
}

// Marks the secret limbs of the record undefined, but for each prime's
// top word and lowest bit (see the head of the file).
void mark_secrets(const ta::RSA *r) {
    const BIGNUM *secrets[] = {r->d, r->p, r->q, r->dmp1, r->dmq1, r->iqmp};
    for (const BIGNUM *b : secrets) {
        const bignum_head *h = reinterpret_cast<const bignum_head *>(b);
        VALGRIND_MAKE_MEM_UNDEFINED(h->d, static_cast<size_t>(h->top) * sizeof(BN_ULONG));
        if (b != r->p && b != r->q) continue;
        VALGRIND_MAKE_MEM_DEFINED(&h->d[h->top - 1], sizeof(BN_ULONG));
        if (h->top > 1) {
            // V bits: 1 is undefined. Bit 0 of the number is bit 0 of the
            // lowest byte of the (little-endian) lowest limb.
            unsigned char vbits[sizeof(BN_ULONG)];
            memset(vbits, 0xFF, sizeof vbits);
            vbits[0] = 0xFE;
            (void)VALGRIND_SET_VBITS(h->d, vbits, sizeof vbits);
        }
    }
}

void unmark_secrets(const ta::RSA *r) {
    const BIGNUM *secrets[] = {r->d, r->p, r->q, r->dmp1, r->dmq1, r->iqmp};
    for (const BIGNUM *b : secrets) {
        const bignum_head *h = reinterpret_cast<const bignum_head *>(b);
        VALGRIND_MAKE_MEM_DEFINED(h->d, static_cast<size_t>(h->top) * sizeof(BN_ULONG));
    }
}

// A hex number (the TA's libcrypto has no BN_hex2bn); null if malformed.
BIGNUM *from_hex(const char *hex) {
    const size_t digits = strlen(hex);
    if (digits == 0 || digits > 2 * 1024) return nullptr;
    unsigned char bytes[1024];
    const size_t len = (digits + 1) / 2;
    memset(bytes, 0, sizeof bytes);
    for (size_t i = 0; i < digits; ++i) {
        const char c = hex[digits - 1 - i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return nullptr;
        bytes[len - 1 - i / 2] |= static_cast<unsigned char>(v << (4 * (i % 2)));
    }
    return BN_bin2bn(bytes, static_cast<int>(len), nullptr);
}

int words_of(const BIGNUM *b) { return (BN_num_bits(b) + BN_BITS2 - 1) / BN_BITS2; }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 10 || (argc - 1) % 9 != 0) {
        fprintf(stderr, "usage: %s NAME N E D P Q DP DQ QINV [NAME ...]\n", argv[0]);
        return 2;
    }
    const bool checked = RUNNING_ON_VALGRIND != 0;
    // Signatures per key: the first draws a blinding pair, the later ones
    // use the held one.
    const int kSignatures = 3;
    int failures = 0;
    for (int at = 1; at < argc; at += 9) {
        const char *name = argv[at];
        ta::RSA *r = ta::vexir_RSA_new();
        BIGNUM **slots[] = {&r->n, &r->e, &r->d, &r->p, &r->q, &r->dmp1, &r->dmq1, &r->iqmp};
        for (int i = 0; i < 8; ++i) {
            *slots[i] = from_hex(argv[at + 1 + i]);
            if (*slots[i] == nullptr || !layout_ok(*slots[i])) {
                fprintf(stderr, "%s: number %d unreadable or BIGNUM layout unexpected\n", name, i);
                return 2;
            }
        }
        unsigned leaks = 0;
        int wrong = 0;
        for (int i = 0; i < kSignatures; ++i) {
            unsigned char hash[32], sig[ta::RSA_MAX_MODULUS_BYTES];
            memset(hash, 0x41 + i, sizeof hash);
            mark_secrets(r);
            const unsigned before = VALGRIND_COUNT_ERRORS;
            int status = ta::vexir_rsa_pkcs1_sign(r, ta::HASH_ID_SHA256, 32, hash, sig);
            leaks += VALGRIND_COUNT_ERRORS - before;
            unmark_secrets(r);
            // The signature and the status are public.
            VALGRIND_MAKE_MEM_DEFINED(sig, sizeof sig);
            VALGRIND_MAKE_MEM_DEFINED(&status, sizeof status);
            if (status != 0 || ta::vexir_rsa_pkcs1_verify(r, ta::HASH_ID_SHA256, 32, hash, sig) != 0)
                ++wrong;
        }
        printf("%s: primes of %d and %d words, %d signatures, %d wrong, ", name, words_of(r->p),
               words_of(r->q), kSignatures, wrong);
        if (checked) printf("%u secret-dependent branches or addresses\n", leaks);
        else printf("not under valgrind: flow not checked\n");
        if (wrong != 0 || leaks != 0) ++failures;
        ta::vexir_RSA_free(r);
    }
    ta::rsa_mont_cache_clear();
    return failures == 0 ? 0 : 1;
}
