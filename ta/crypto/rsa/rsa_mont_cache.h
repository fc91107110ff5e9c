// Montgomery contexts of public moduli, kept for the TA instance's life.
//
// Setting up a context (R^2 mod n by a long division, n0 by an inversion)
// costs about a third of a 2048-bit public operation, and the TA meets the
// same few moduli over and over: the compiled-in root, the certificates of
// a chain, the key in use. A few contexts are therefore kept, keyed by the
// modulus; a modulus not yet held replaces the least recently used one.
//
// Only public values are ever cached: moduli and what is derived from them
// alone. Contexts of secret primes are made per operation and cleared.
//
// Where the entries live: not on the secure heap. Its accounting promises
// that a command leaves no bytes held, and sec_init may reset it under a
// cache that outlives it. Each entry has a fixed static area of its own;
// while an entry is being filled, libcrypto's allocations (routed here by
// the TA's libcrypto binding) come from that area, and the area is cleared
// when the entry is dropped. Filling copies a context made on the secure
// heap, so the only allocations in that window are the entry's own blocks.
#pragma once

#include <stddef.h>

#include <openssl/bn.h>

namespace ta {

// How many moduli are kept: enough for every key a provisioning meets
// (the root, SM0, SM1, SD, DRK, VX), since a cycle longer than the cache
// would miss on every call.
enum { RSA_MONT_CACHE_SLOTS = 8 };

// Whether `n` can have a cached context: positive, odd, at most 4096 bits.
bool rsa_mont_cacheable(const BIGNUM *n);

// The context for a cacheable modulus `n`, from the cache or made and
// cached now; it stays valid until the next call of this function. Null
// when `n` is not cacheable (the caller then makes its own for the call)
// or when the context cannot be made (the caller fails, as it would have
// failed making its own).
BN_MONT_CTX *rsa_public_mont(const BIGNUM *n, BN_CTX *ctx);

// Drops every entry (and the blinding pair held with it).
void rsa_mont_cache_clear(void);

// A blinding pair held with a modulus's entry for the TA instance's life:
// r and r^-1 mod n as big-endian numbers of the modulus's length, and the
// number of private operations that have used it. It is no key secret
// (r is drawn at random, independently of the key), but it unblinds, so
// it is cleared whenever its entry is dropped and when the instance ends.
// The private operation squares both after every use and draws a fresh
// pair after RSA_BLINDING_USES uses.
enum { RSA_BLINDING_USES = 32, RSA_BLINDING_MAX_BYTES = 512 };
struct rsa_held_blinding {
    unsigned char r[RSA_BLINDING_MAX_BYTES];
    unsigned char rinv[RSA_BLINDING_MAX_BYTES];
    int len;   // bytes of each value; 0 while no pair is held
    int uses;  // private operations since the pair was drawn
};

// The pair of the cached entry of `n`, or null when `n` has no entry (a
// modulus the cache does not take, or one dropped since).
rsa_held_blinding *rsa_public_blinding(const BIGNUM *n);

// Clears every held pair (the entries' contexts stay).
void rsa_blinding_clear(void);

// Entries held, and the number of contexts made since load (for tests and
// benchmarks).
int rsa_mont_cache_entries(void);
unsigned long rsa_mont_cache_misses(void);

// libcrypto's allocator as the TA binds it: the secure heap, except for
// the blocks of a cache entry being filled.
void *ta_lib_malloc(size_t size);
void *ta_lib_realloc(void *ptr, size_t size);
void ta_lib_free(void *ptr);
int ta_lib_owns(const void *ptr);

}  // namespace ta
