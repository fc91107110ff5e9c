#include "common/SecureWipe.h"

#include <stdint.h>

namespace ta {

void secureWipe(void *ptr, size_t len) {
    // Stores through a volatile pointer are observable behaviour, so the
    // compiler must keep them even when the buffer is dead afterwards.
    volatile uint8_t *p = static_cast<volatile uint8_t *>(ptr);
    for (size_t i = 0; i < len; ++i) p[i] = 0;
}

}  // namespace ta
