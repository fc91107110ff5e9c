// Test-only hooks into the emulated OS's libcrypto binding.
#pragma once

#include <functional>

#include "tee_platform.h"

namespace tee::testing {

// Uses `binding` in place of the image's TA_LIBCRYPTO_BINDING from now on;
// null goes back to the image's. Blocks already handed out by a previous
// binding must be released before it is replaced.
void set_libcrypto_binding(const TEE_LibcryptoBinding *binding);

// Runs `fn` as if it were TA code (libcrypto bound to the TA's heap and
// random source), the way the OS runs a TA entry point.
void run_in_ta_context(const std::function<void()> &fn);

// Whether the calling thread is running TA code right now.
bool in_ta_context();

}  // namespace tee::testing
