// The binding of libcrypto to the TA's heap and random source, read by the
// loader. Until the secure heap exists, libcrypto stays on the OS's heap.
#include "tee_platform.h"

extern "C" __attribute__((used)) const TEE_LibcryptoBinding TA_LIBCRYPTO_BINDING = {
    nullptr, nullptr, nullptr, nullptr, nullptr};
