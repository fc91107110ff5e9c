// Clearing of secrets that the optimiser may not drop as a dead store.
#pragma once

#include <stddef.h>

namespace ta {

void secureWipe(void *ptr, size_t len);

}  // namespace ta
