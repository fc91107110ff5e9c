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
//
// Under AddressSanitizer the area is poisoned except for the bytes each
// caller asked for, so that an overrun of a block, a read of a freed one or
// of the allocator's headers is reported although every block comes from
// one static array. The allocator opens the few bytes it touches only for
// as long as it touches them. Other builds are unchanged.
#include "crypto/sec_alloc.h"

#include <string.h>

#include "crypto/mem_clr.h"
#include "tee_platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define SEC_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEC_HEAP_ASAN 1
#endif
#endif
#ifdef SEC_HEAP_ASAN
#include <sanitizer/asan_interface.h>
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

// Poisoning of the area. The sanitizer's shadow holds one state per 8-byte
// granule: its first k bytes are addressable, the rest are not. A header
// lies in the back half of a granule whose front half ends the previous
// payload, so opening a header opens that tail too; closing it must put
// the tail back as it was, or the end of a free block or of a block whose
// caller asked for less would read as addressable from then on.
#ifdef SEC_HEAP_ASAN
constexpr uintptr_t kGranule = 8;

void poison(const void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(const void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }

// Bytes the allocator has opened: [from, to) is poisoned on closing, where
// `from` may lie before the opened range, at the first byte of its granule
// that was poisoned before.
struct opened {
    uint8_t *from;
    uint8_t *to;
};

opened open_bytes(const void *ptr, size_t n) {
    uint8_t *p = const_cast<uint8_t *>(static_cast<const uint8_t *>(ptr));
    uint8_t *granule =
        reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(p) & ~(kGranule - 1));
    uint8_t *from = p;
    if (granule != p) {
        void *first_bad = __asan_region_is_poisoned(granule, static_cast<size_t>(p - granule));
        if (first_bad != nullptr) from = static_cast<uint8_t *>(first_bad);
    }
    unpoison(p, n);
    return {from, p + n};
}

void close_bytes(const opened &o) { poison(o.from, static_cast<size_t>(o.to - o.from)); }
#else
void poison(const void *, size_t) {}
void unpoison(const void *, size_t) {}

struct opened {};
opened open_bytes(const void *, size_t) { return {}; }
void close_bytes(const opened &) {}
#endif

// Copies between the allocator's own records in the area (headers, links)
// and their values, opening the bytes for the copy alone.
void read_meta(void *dst, const uint8_t *src, size_t n) {
    const opened o = open_bytes(src, n);
    memcpy(dst, src, n);
    close_bytes(o);
}

void write_meta(uint8_t *dst, const void *src, size_t n) {
    const opened o = open_bytes(dst, n);
    memcpy(dst, src, n);
    close_bytes(o);
}

// Zeroes `n` bytes the allocator holds (headers, links, free payloads).
void clear_meta(uint8_t *p, size_t n) {
    const opened o = open_bytes(p, n);
    mem_clr(p, n);
    close_bytes(o);
}

uint32_t block_size(const uint8_t *b) {
    uint32_t s = 0;
    read_meta(&s, b, sizeof s);
    return s;
}

void set_block_size(uint8_t *b, size_t s) {
    const uint32_t v = static_cast<uint32_t>(s);
    write_meta(b, &v, sizeof v);
}

// A free block's links, read and written whole.
free_links get_links(const uint8_t *b) {
    free_links l = {nullptr, nullptr};
    read_meta(&l, b + kHeader, sizeof l);
    return l;
}

void set_links(uint8_t *b, const free_links &l) { write_meta(b + kHeader, &l, sizeof l); }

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
        set_links(b, free_links{nullptr, nullptr});
        uint8_t *prev = l.prev;
        uint8_t *next = l.next;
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
    // The whole payload, the caller's bytes and the unused tail alike; it
    // stays poisoned from here on.
    clear_meta(b + kHeader, block_size(b));

    if (next != nullptr && block_end(b) == next) {
        const size_t merged = block_size(b) + kHeader + block_size(next);
        uint8_t *after = next_of(next);
        delElement(next);
        clear_meta(next, kHeader + sizeof(free_links));
        set_block_size(b, merged);
        next = after;
    }
    if (prev != nullptr && block_end(prev) == b) {
        set_block_size(prev, block_size(prev) + kHeader + block_size(b));
        clear_meta(b, kHeader);
        b = prev;
    } else {
        addElement(b, prev, next);
    }

    if (block_end(b) == freeHeapPtr) {
        delElement(b);
        clear_meta(b, kHeader + sizeof(free_links));
        freeHeapPtr = b;
    }
}

}  // namespace

void *sec_malloc(size_t size) {
    if (tee_fault_point(0)) return nullptr;
    if (freeHeapPtr == nullptr) {
        freeHeapPtr = area_begin();
        poison(&g_area, sizeof g_area);
    }
    const size_t need = payload_for(size);
    if (need == 0) return nullptr;

    for (uint8_t *b = freeMemoryListHEAD; b != nullptr; b = next_of(b)) {
        // Unlinking clears the links, the only non-zero payload bytes.
        if (block_size(b) >= need) {
            void *p = addChunk(need, b);
            unpoison(p, size);  // what was asked for, not the whole payload
            return p;
        }
    }

    const size_t left = static_cast<size_t>(area_end() - freeHeapPtr);
    if (left < kHeader + need) return nullptr;
    uint8_t *b = freeHeapPtr;
    set_block_size(b, need);
    freeHeapPtr += kHeader + need;
    account_alloc(kHeader + need);
    unpoison(b + kHeader, size);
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
        // The caller now holds `size` bytes, fewer or more than before.
        poison(ptr, have);
        unpoison(ptr, size);
        return ptr;
    }
    void *q = sec_malloc(size);
    if (q == nullptr) return nullptr;
    unpoison(ptr, have);  // sec_free poisons it all again
    memcpy(q, ptr, have);
    sec_free(ptr);
    return q;
}

void sec_init(void) {
    freeHeapPtr = nullptr;
    freeMemoryListHEAD = nullptr;
    g_in_use = 0;
    g_peak = 0;
    // Poisoned again at the first allocation, like the area at load.
    unpoison(&g_area, sizeof g_area);
    mem_clr(g_area.heap, sizeof g_area.heap);
}

int sec_owns(const void *p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(area_begin());
    return v >= lo && v - lo < SEC_HEAP_SIZE ? 1 : 0;
}

void sec_area(const uint8_t **begin, size_t *size) {
    if (begin != nullptr) *begin = area_begin();
    if (size != nullptr) *size = SEC_HEAP_SIZE;
}

// Reads past the sanitizer: byte by byte through a volatile pointer, so
// that the copy is neither instrumented nor turned into a call to the
// (intercepted, checking) memcpy.
#ifdef SEC_HEAP_ASAN
__attribute__((no_sanitize_address))
#endif
void sec_snapshot(uint8_t *out, size_t len) {
    if (out == nullptr) return;
    if (len > SEC_HEAP_SIZE) len = SEC_HEAP_SIZE;
    const volatile uint8_t *src = area_begin();
    for (size_t i = 0; i < len; ++i) out[i] = src[i];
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
