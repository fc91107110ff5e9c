// Test and benchmark hooks of the emulated OS. Not for production callers.
#pragma once

#include <functional>

#include "tee_platform.h"

namespace tee::testing {

// Runs the enclosing scope as if a TA entry point were executing: libcrypto
// allocations go to the TA's heap through its binding and libcrypto's random
// bytes come from the TA's generator. Lets tests and benchmarks call TA
// functions directly and still see the TA's memory behaviour. Nestable.
class TaContext {
public:
    TaContext();
    ~TaContext();
    TaContext(const TaContext &) = delete;
    TaContext &operator=(const TaContext &) = delete;

private:
    bool previous_;
};

// Replaces the binding read from the TA image (null restores it). Blocks
// handed out by a previous binding must be released before it is replaced.
void set_libcrypto_binding(const TEE_LibcryptoBinding *binding);

// The same as a TaContext around `fn`.
void run_in_ta_context(const std::function<void()> &fn);

// Whether the calling thread is running TA code right now.
bool in_ta_context();

}  // namespace tee::testing
