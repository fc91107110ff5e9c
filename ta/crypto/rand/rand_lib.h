// Random bytes from the trusted OS's generator, for the TA and for the
// dependency's big-number code.
#pragma once

#include <stdint.h>

namespace ta {

// Fills `buf` with `len` random bytes; always 0.
int getRandBlock(uint8_t *buf, uint32_t len);

// The dependency's convention: 1 on success, 0 on failure. A negative
// count is a failure.
int RAND_bytes(unsigned char *buf, int bytes);
int RAND_pseudo_bytes(unsigned char *buf, int bytes);

}  // namespace ta
