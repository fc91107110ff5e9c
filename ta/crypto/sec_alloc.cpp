// The secure heap. Blocks are a 4-byte header holding the payload size,
// followed by the payload. Blocks are cut from the untouched end of the
// area; freed blocks go on a free list kept in address order, so that a
// freed block is merged with free neighbours at once and a free block that
// borders the untouched end is given back to it. Without merging, the
// many differently sized temporaries of prime generation splinter the area
// into thousands of small free blocks within a few RSA key generations.
//
// Payloads are aligned to alignof(max_align_t), the guarantee libcrypto is
// written against: the area starts 4 bytes before such a boundary and every
// block's total size is a multiple of it. With the 92-byte minimum payload
// this costs nothing for small blocks (4 + 92 = 96).
#include "crypto/sec_alloc.h"

#include <string.h>

#include "crypto/mem_clr.h"
#include "tee_platform.h"

// Under AddressSanitizer the area is poisoned except for the bytes callers
// asked for, so that an overrun of one block into the next (or a use after
// free) is reported although every block comes from one static array. The
// allocator unpoisons the few bytes it touches for as long as it touches
// them. Other builds are unchanged.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXIR_SEC_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEXIR_SEC_HEAP_ASAN 1
#endif
#ifdef VEXIR_SEC_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#define SEC_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SEC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SEC_POISON(p, n) ((void)(p), (void)(n))
#define SEC_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ta {

namespace {

constexpr size_t kHeader = 4;
constexpr size_t kAlign = alignof(max_align_t);
// What a free block's remainder needs to become a block of its own.
constexpr size_t kSplitMin = kHeader + SEC_MIN_BLOCK;

static_assert(kAlign >= 8 && (kAlign & (kAlign - 1)) == 0, "alignment must be a power of two");
static_assert(kSplitMin % kAlign == 0, "minimum block must keep blocks aligned");
static_assert(SEC_HEAP_SIZE % kAlign == 0, "area must hold whole aligned blocks");
static_assert(SEC_HEAP_SIZE <= 0xFFFFFFFFu, "sizes are held in 32 bits");

// A free block's list links, over the start of its payload.
struct free_links {
    uint8_t *next;  // header of the next free block by address, or null
    uint8_t *prev;  // header of the previous free block by address, or null
};
static_assert(sizeof(free_links) <= SEC_MIN_BLOCK, "links must fit the smallest payload");

struct alignas(kAlign) heap_area {
    uint8_t lead[kAlign - kHeader];  // puts the first payload on a boundary
    uint8_t heap[SEC_HEAP_SIZE];
};

heap_area g_area;                 // zero at load: the initial state
uint8_t *freeHeapPtr = nullptr;   // start of the untouched end; null until first use
uint8_t *freeMemoryListHEAD = nullptr;  // lowest free block, or null
size_t g_in_use = 0;
size_t g_peak = 0;

uint8_t *area_begin() { return g_area.heap; }
uint8_t *area_end() { return g_area.heap + SEC_HEAP_SIZE; }

uint32_t block_size(const uint8_t *b) {
    uint32_t s = 0;
    SEC_UNPOISON(b, sizeof s);
    memcpy(&s, b, sizeof s);
    SEC_POISON(b, sizeof s);
    return s;
}

void set_block_size(uint8_t *b, size_t s) {
    const uint32_t v = static_cast<uint32_t>(s);
    SEC_UNPOISON(b, sizeof v);
    memcpy(b, &v, sizeof v);
    SEC_POISON(b, sizeof v);
}

// A free block's links, read and written by copy so that they need to be
// addressable only for the moment.
free_links get_links(const uint8_t *b) {
    free_links l = {nullptr, nullptr};
    SEC_UNPOISON(b + kHeader, sizeof l);
    memcpy(&l, b + kHeader, sizeof l);
    SEC_POISON(b + kHeader, sizeof l);
    return l;
}

void set_links(uint8_t *b, const free_links &l) {
    SEC_UNPOISON(b + kHeader, sizeof l);
    memcpy(b + kHeader, &l, sizeof l);
    SEC_POISON(b + kHeader, sizeof l);
}

uint8_t *next_of(const uint8_t *b) { return get_links(b).next; }

void set_next(uint8_t *b, uint8_t *next) {
    free_links l = get_links(b);
    l.next = next;
    set_links(b, l);
}

void set_prev(uint8_t *b, uint8_t *prev) {
    free_links l = get_links(b);
    l.prev = prev;
    set_links(b, l);
}

// Clears `n` bytes the allocator owns (headers, links, free payloads).
void clear_owned(uint8_t *p, size_t n) {
    SEC_UNPOISON(p, n);
    mem_clr(p, n);
    SEC_POISON(p, n);
}

uint8_t *block_end(uint8_t *b) { return b + kHeader + block_size(b); }

// Payload size of the block that serves a request of `size` bytes, or 0
// when no block of the area could.
size_t payload_for(size_t size) {
    if (size > SEC_HEAP_SIZE) return 0;
    if (size < SEC_MIN_BLOCK) size = SEC_MIN_BLOCK;
    const size_t total = (kHeader + size + kAlign - 1) & ~(kAlign - 1);
    return total - kHeader;
}

void account_alloc(size_t block_bytes) {
    g_in_use += block_bytes;
    if (g_in_use > g_peak) g_peak = g_in_use;
}

// Unlinks `b` from the free list.
void delElement(uint8_t *b) {
    const free_links l = get_links(b);
    if (l.prev) set_next(l.prev, l.next);
    else freeMemoryListHEAD = l.next;
    if (l.next) set_prev(l.next, l.prev);
    set_links(b, free_links{nullptr, nullptr});
}

// Links `b` between the free blocks `prev` and `next` (either may be null).
void addElement(uint8_t *b, uint8_t *prev, uint8_t *next) {
    set_links(b, free_links{next, prev});
    if (prev) set_next(prev, b);
    else freeMemoryListHEAD = b;
    if (next) set_prev(next, b);
}

// Hands out `size` payload bytes of the free block `b`, splitting off the
// rest as a free block in b's place when it can stand on its own.
void *addChunk(size_t size, uint8_t *b) {
    const size_t have = block_size(b);
    if (have - size >= kSplitMin) {
        uint8_t *rest = b + kHeader + size;
        const free_links l = get_links(b);
        uint8_t *prev = l.prev;
        uint8_t *next = l.next;
        set_links(b, free_links{nullptr, nullptr});
        set_block_size(b, size);
        set_block_size(rest, have - size - kHeader);
        addElement(rest, prev, next);
    } else {
        delElement(b);
    }
    account_alloc(kHeader + block_size(b));
    return b + kHeader;
}

// The header of the block whose payload is `ptr`, or null when `ptr` is not
// the payload of a block that was handed out.
uint8_t *checked_block(void *ptr) {
    if (freeHeapPtr == nullptr) return nullptr;
    uint8_t *p = static_cast<uint8_t *>(ptr);
    const uintptr_t pv = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = reinterpret_cast<uintptr_t>(area_begin()) + kHeader;
    const uintptr_t limit = reinterpret_cast<uintptr_t>(freeHeapPtr);
    if (pv < first || pv >= limit || (pv - first) % kAlign != 0) return nullptr;
    uint8_t *b = p - kHeader;
    const size_t s = block_size(b);
    if (s < SEC_MIN_BLOCK || (kHeader + s) % kAlign != 0 ||
        s > static_cast<size_t>(limit - pv))
        return nullptr;
    return b;
}

// Zeroes the block `b` and returns it to the free list, merging it with
// free neighbours and giving it back to the untouched end when it
// borders it. A block that overlaps a free one (given back twice) is left
// alone, so that the list cannot be corrupted.
void freeChunk(uint8_t *b) {
    uint8_t *prev = nullptr;
    uint8_t *next = freeMemoryListHEAD;
    while (next != nullptr && next < b) {
        prev = next;
        next = next_of(next);
    }
    if (next == b || (prev != nullptr && block_end(prev) > b) ||
        (next != nullptr && block_end(b) > next))
        return;

    g_in_use -= kHeader + block_size(b);
    clear_owned(b + kHeader, block_size(b));

    if (next != nullptr && block_end(b) == next) {
        const size_t merged = block_size(b) + kHeader + block_size(next);
        uint8_t *after = next_of(next);
        delElement(next);
        clear_owned(next, kHeader + sizeof(free_links));
        set_block_size(b, merged);
        next = after;
    }
    if (prev != nullptr && block_end(prev) == b) {
        set_block_size(prev, block_size(prev) + kHeader + block_size(b));
        clear_owned(b, kHeader);
        b = prev;
    } else {
        addElement(b, prev, next);
    }

    if (block_end(b) == freeHeapPtr) {
        delElement(b);
        clear_owned(b, kHeader + sizeof(free_links));
        freeHeapPtr = b;
    }
}

}  // namespace

void *sec_malloc(size_t size) {
#ifdef VEXIR_FAULT_INJECTION
    if (tee_fault_point(0)) return nullptr;
#endif
    if (freeHeapPtr == nullptr) {
        freeHeapPtr = area_begin();
        SEC_POISON(area_begin(), SEC_HEAP_SIZE);
    }
    const size_t need = payload_for(size);
    if (need == 0) return nullptr;

    for (uint8_t *b = freeMemoryListHEAD; b != nullptr; b = next_of(b)) {
        // Unlinking clears the links, the only non-zero payload bytes.
        if (block_size(b) >= need) {
            void *p = addChunk(need, b);
            SEC_UNPOISON(p, size);
            return p;
        }
    }

    const size_t left = static_cast<size_t>(area_end() - freeHeapPtr);
    if (left < kHeader + need) return nullptr;
    uint8_t *b = freeHeapPtr;
    set_block_size(b, need);
    freeHeapPtr += kHeader + need;
    account_alloc(kHeader + need);
    SEC_UNPOISON(b + kHeader, size);
    return b + kHeader;
}

void sec_free(void *ptr) {
    if (ptr == nullptr) return;
    uint8_t *b = checked_block(ptr);
    if (b == nullptr) return;
    freeChunk(b);
}

void *sec_realloc(void *ptr, size_t size) {
    if (size == 0) {
        sec_free(ptr);
        return nullptr;
    }
    if (ptr == nullptr) return sec_malloc(size);
    uint8_t *b = checked_block(ptr);
    if (b == nullptr) return nullptr;
    const size_t have = block_size(b);
    if (have >= size) {
        SEC_POISON(ptr, have);
        SEC_UNPOISON(ptr, size);
        return ptr;
    }
    void *q = sec_malloc(size);
    if (q == nullptr) return nullptr;
    SEC_UNPOISON(ptr, have);
    memcpy(q, ptr, have);
    sec_free(ptr);
    return q;
}

void sec_init(void) {
    freeHeapPtr = nullptr;
    freeMemoryListHEAD = nullptr;
    g_in_use = 0;
    g_peak = 0;
    SEC_UNPOISON(g_area.heap, sizeof g_area.heap);
    mem_clr(g_area.heap, sizeof g_area.heap);
}

int sec_owns(const void *p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(area_begin());
    return v >= lo && v - lo < SEC_HEAP_SIZE ? 1 : 0;
}

void sec_expose_area(const uint8_t **begin, size_t *size) {
    SEC_UNPOISON(area_begin(), SEC_HEAP_SIZE);
    if (begin != nullptr) *begin = area_begin();
    if (size != nullptr) *size = SEC_HEAP_SIZE;
}

void sec_get_stats(sec_heap_stats *stats) {
    if (stats == nullptr) return;
    sec_heap_stats s = {};
    s.bytes_in_use = g_in_use;
    s.peak_in_use = g_peak;
    s.untouched = freeHeapPtr ? static_cast<size_t>(area_end() - freeHeapPtr) : SEC_HEAP_SIZE;
    for (uint8_t *b = freeMemoryListHEAD; b != nullptr; b = next_of(b)) {
        ++s.free_blocks;
        if (block_size(b) > s.largest_free) s.largest_free = block_size(b);
    }
    *stats = s;
}

void sec_reset_peak(void) { g_peak = g_in_use; }

}  // namespace ta
