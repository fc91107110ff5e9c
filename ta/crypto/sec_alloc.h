// The TA's secure heap: one static area inside the image from which every
// dynamic allocation of the TA and of its bound libcrypto is served. Freed
// blocks are zeroed so that no key material lingers in released memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ta {

// Size of the static area.
constexpr size_t SEC_HEAP_SIZE = 196608;
// Smallest payload a block ever has; smaller requests (0 included) get it.
constexpr size_t SEC_MIN_BLOCK = 92;

// A block of at least `size` payload bytes, or null when the heap cannot
// serve it. Payloads are aligned for any object type (max_align_t).
void *sec_malloc(size_t size);
// Zeroes and returns a block; null is ignored.
void sec_free(void *ptr);
// Usual realloc meaning; a block never shrinks, so a smaller size returns
// `ptr` itself. On failure the old block stays the caller's.
void *sec_realloc(void *ptr, size_t size);
// Resets the heap to its load-time state (all zero, nothing handed out).
void sec_init(void);

// Whether `p` points into the heap's area.
int sec_owns(const void *p);

// The area itself, for tests that look for what is left in it. In
// AddressSanitizer builds every byte not held by a caller is poisoned, so
// the area must be read through sec_snapshot, not through `begin`.
void sec_area(const uint8_t **begin, size_t *size);
// Copies the first `len` bytes of the area (at most SEC_HEAP_SIZE) to
// `out`, free blocks, headers and the untouched end included, without
// tripping AddressSanitizer and without changing what it sees poisoned.
void sec_snapshot(uint8_t *out, size_t len);

// Accounting for tests and benchmarks.
struct sec_heap_stats {
    size_t bytes_in_use;  // area bytes held by live blocks, headers included
    size_t peak_in_use;   // highest bytes_in_use since load or sec_reset_peak
    size_t free_blocks;   // blocks on the free list
    size_t untouched;     // bytes at the end of the area never handed out
    size_t largest_free;  // largest payload of a block on the free list
};
void sec_get_stats(sec_heap_stats *stats);
void sec_reset_peak(void);

}  // namespace ta
