#include "crypto/rsa/rsa_mont_cache.h"

#include <stdint.h>

#include "crypto/mem_clr.h"
#include "crypto/sec_alloc.h"

namespace ta {

namespace {

constexpr int kMaxModulusBits = 4096;
constexpr size_t kAlign = alignof(max_align_t);
// A 4096-bit entry takes the context record (about 100 bytes), R^2 mod n
// and N (512 bytes each) and the key copy of n (a record and 512 bytes).
constexpr size_t kSlotBytes = 2560;

struct slot {
    alignas(kAlign) uint8_t area[kSlotBytes];
    size_t used;
    BN_MONT_CTX *mont;
    BIGNUM *n;                // the key: a copy of the modulus
    unsigned long last_use;   // for replacing the least recently used
    rsa_held_blinding blinding;
};

slot g_slots[RSA_MONT_CACHE_SLOTS];
int g_filling = -1;  // the slot whose blocks are being allocated, or -1
unsigned long g_clock = 0;
unsigned long g_misses = 0;

int slot_of(const void *p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    for (int i = 0; i < RSA_MONT_CACHE_SLOTS; ++i) {
        const uintptr_t lo = reinterpret_cast<uintptr_t>(g_slots[i].area);
        if (v >= lo && v - lo < kSlotBytes) return i;
    }
    return -1;
}

void *slot_alloc(slot &s, size_t size) {
    const size_t need = (size + kAlign - 1) & ~(kAlign - 1);
    if (size == 0 || need < size || need > kSlotBytes - s.used) return nullptr;
    void *p = s.area + s.used;
    s.used += need;
    return p;
}

// Frees the entry's numbers (their blocks go back to the area, which
// ignores them) and clears the area.
void drop(slot &s) {
    BN_MONT_CTX_free(s.mont);
    BN_free(s.n);
    s.mont = nullptr;
    s.n = nullptr;
    s.last_use = 0;
    mem_clr(s.area, sizeof s.area);
    s.used = 0;
    mem_clr(&s.blinding, sizeof s.blinding);
}

slot &victim() {
    slot *best = &g_slots[0];
    for (slot &s : g_slots) {
        if (s.mont == nullptr) return s;
        if (s.last_use < best->last_use) best = &s;
    }
    return *best;
}

}  // namespace

bool rsa_mont_cacheable(const BIGNUM *n) {
    return n != nullptr && !BN_is_negative(n) && BN_is_odd(n) && BN_num_bits(n) <= kMaxModulusBits;
}

BN_MONT_CTX *rsa_public_mont(const BIGNUM *n, BN_CTX *ctx) {
    if (ctx == nullptr || !rsa_mont_cacheable(n)) return nullptr;
    ++g_clock;
    for (slot &s : g_slots) {
        if (s.mont != nullptr && BN_cmp(s.n, n) == 0) {
            s.last_use = g_clock;
            return s.mont;
        }
    }

    // Made on the secure heap with its temporaries, then copied into the
    // entry's area: the copy allocates nothing but the entry's blocks.
    BN_MONT_CTX *fresh = BN_MONT_CTX_new();
    if (fresh == nullptr || !BN_MONT_CTX_set(fresh, n, ctx)) {
        BN_MONT_CTX_free(fresh);
        return nullptr;
    }
    slot &s = victim();
    drop(s);
    g_filling = static_cast<int>(&s - g_slots);
    s.mont = BN_MONT_CTX_new();
    s.n = BN_new();
    const bool ok = s.mont != nullptr && s.n != nullptr &&
                    BN_MONT_CTX_copy(s.mont, fresh) != nullptr && BN_copy(s.n, n) != nullptr;
    g_filling = -1;
    BN_MONT_CTX_free(fresh);
    if (!ok) {
        drop(s);
        return nullptr;
    }
    ++g_misses;
    s.last_use = g_clock;
    return s.mont;
}

void rsa_mont_cache_clear(void) {
    for (slot &s : g_slots) drop(s);
}

rsa_held_blinding *rsa_public_blinding(const BIGNUM *n) {
    if (!rsa_mont_cacheable(n)) return nullptr;
    for (slot &s : g_slots) {
        if (s.mont != nullptr && BN_cmp(s.n, n) == 0) return &s.blinding;
    }
    return nullptr;
}

void rsa_blinding_clear(void) {
    for (slot &s : g_slots) mem_clr(&s.blinding, sizeof s.blinding);
}

int rsa_mont_cache_entries(void) {
    int held = 0;
    for (const slot &s : g_slots) held += s.mont != nullptr ? 1 : 0;
    return held;
}

unsigned long rsa_mont_cache_misses(void) { return g_misses; }

void *ta_lib_malloc(size_t size) {
    if (g_filling >= 0) return slot_alloc(g_slots[g_filling], size);
    return sec_malloc(size);
}

// Entries are filled by copies, which never grow a block.
void *ta_lib_realloc(void *ptr, size_t size) {
    if (slot_of(ptr) >= 0) return nullptr;
    return sec_realloc(ptr, size);
}

// A block of an entry is reclaimed with the whole area when the entry is
// dropped.
void ta_lib_free(void *ptr) {
    if (slot_of(ptr) >= 0) return;
    sec_free(ptr);
}

int ta_lib_owns(const void *ptr) { return sec_owns(ptr) || slot_of(ptr) >= 0 ? 1 : 0; }

}  // namespace ta
