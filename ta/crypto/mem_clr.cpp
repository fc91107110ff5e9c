// Clearing that survives dead-store elimination: the pattern clear goes
// through volatile stores and feeds what it wrote back into a counter that
// outlives the call; the zero clear is followed by a compiler barrier that
// claims to read the memory.
#include "crypto/mem_clr.h"

#include <stdint.h>
#include <string.h>

namespace ta {

namespace {

unsigned char cleanse_ctr1 = 0;

// Position of the first octet equal to `c`, or `len` when there is none.
size_t find_byte(const volatile unsigned char *p, size_t len, unsigned char c) {
    for (size_t i = 0; i < len; ++i)
        if (p[i] == c) return i;
    return len;
}

}  // namespace

void sec_cleanse(void *ptr, size_t len) {
    if (ptr == nullptr || len == 0) return;
    volatile unsigned char *p = static_cast<volatile unsigned char *>(ptr);
    uint32_t ctr = cleanse_ctr1;
    for (size_t i = 0; i < len; ++i) {
        p[i] = static_cast<unsigned char>(ctr);
        ctr = ctr * 5u + 0x3Bu + static_cast<uint32_t>(i & 0x1F);
    }
    const size_t hit = find_byte(p, len, static_cast<unsigned char>(ctr));
    ctr += static_cast<uint32_t>(hit) * 7u + 0x11u;
    cleanse_ctr1 = static_cast<unsigned char>(ctr);
}

void mem_clr(void *ptr, size_t len) {
    if (ptr == nullptr || len == 0) return;
    memset(ptr, 0, len);
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

}  // namespace ta
