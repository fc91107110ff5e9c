// A buffer of exactly the size under test, for code that must stay inside
// the bounds it is given. Header-only and free of gtest, like builders.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXIR_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VEXIR_TEST_ASAN)
#define VEXIR_TEST_ASAN 1
#endif
#ifdef VEXIR_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vexir_test {

// The bytes end right before an inaccessible page, so that a read or write
// past the end faults at once, also without a sanitizer. Where the start
// must lie at a given remainder modulo `align` (a caller's buffer laid out
// some way), up to align - 1 bytes are left between the end and that page:
// they hold kTail, are poisoned under AddressSanitizer, and a buffer that
// finds them changed when it goes aborts the test program.
class GuardedBuffer {
public:
    static constexpr uint8_t kTail = 0xA5;

    // A copy of `data`.
    explicit GuardedBuffer(const std::vector<uint8_t> &data, size_t align = 1, size_t rem = 0)
        : GuardedBuffer(data.size(), 0, align, rem) {
        if (size_) std::memcpy(data_, data.data(), size_);
    }
    // `size` bytes of `fill`.
    GuardedBuffer(size_t size, uint8_t fill, size_t align = 1, size_t rem = 0) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (align == 0 || rem >= align || align > page) std::abort();
        const size_t data_pages = (size_ + align + page - 1) / page + 1;
        map_len_ = (data_pages + 1) * page;
        void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED) std::abort();
        map_ = static_cast<uint8_t *>(m);
        uint8_t *const guard = map_ + data_pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) std::abort();
        // Pages are aligned to any `align` up to a page, so the remainder
        // of an address is that of its offset from the mapping.
        size_t start = data_pages * page - size_;
        start -= (start % align + align - rem) % align;
        data_ = map_ + start;
        tail_ = static_cast<size_t>(guard - (data_ + size_));
        std::memset(data_, fill, size_);
        std::memset(data_ + size_, kTail, tail_);
#ifdef VEXIR_TEST_ASAN
        ASAN_POISON_MEMORY_REGION(data_ + size_, tail_);
#endif
    }
    ~GuardedBuffer() {
#ifdef VEXIR_TEST_ASAN
        ASAN_UNPOISON_MEMORY_REGION(data_ + size_, tail_);
#endif
        for (size_t i = 0; i < tail_; ++i)
            if (data_[size_ + i] != kTail) {
                std::fprintf(stderr, "GuardedBuffer: byte %zu past the end of %zu was written\n",
                             i, size_);
                std::abort();
            }
        munmap(map_, map_len_);
    }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    // The first `n` bytes (all by default).
    std::vector<uint8_t> bytes(size_t n) const { return std::vector<uint8_t>(data_, data_ + n); }
    std::vector<uint8_t> bytes() const { return bytes(size_); }

private:
    size_t size_;
    size_t tail_ = 0;
    size_t map_len_ = 0;
    uint8_t *map_ = nullptr;
    uint8_t *data_ = nullptr;
};

}  // namespace vexir_test
