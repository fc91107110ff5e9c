// Clearing of secret memory in ways the optimiser cannot drop as dead
// stores.
#pragma once

#include <stddef.h>

namespace ta {

// Overwrites `len` bytes at `ptr` with a pattern driven by a process-wide
// counter, then updates the counter; null or 0 does nothing.
void sec_cleanse(void *ptr, size_t len);

// Overwrites `len` bytes at `ptr` with zeros; null or 0 does nothing.
void mem_clr(void *ptr, size_t len);

}  // namespace ta
