// Shared by the fuzz targets: a booted emulated OS on a private state
// directory, and the secure-heap balance every input must keep.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vexir_fuzz {

// Boots the emulated OS once per process on a fresh temporary state
// directory (removed at exit) and opens one session. Aborts on failure.
void boot_once();
uint32_t session();

// Bytes of the TA's secure heap held by live blocks.
size_t heap_in_use();

// Aborts, naming `what`, when the secure heap does not hold exactly what it
// held when the guard was made: every input must release what it took.
class HeapBalance {
public:
    explicit HeapBalance(const char *what);
    ~HeapBalance();
    HeapBalance(const HeapBalance &) = delete;
    HeapBalance &operator=(const HeapBalance &) = delete;

private:
    const char *what_;
    size_t before_;
};

}  // namespace vexir_fuzz
