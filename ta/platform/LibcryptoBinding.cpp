// The binding of libcrypto to the TA, read by the loader: while TA code
// runs, libcrypto's numbers and contexts live on the secure heap (zeroed
// when released) and its random bytes come from the platform generator.
#include "crypto/rand/rand_lib.h"
#include "crypto/sec_alloc.h"
#include "tee_platform.h"

extern "C" __attribute__((used)) const TEE_LibcryptoBinding TA_LIBCRYPTO_BINDING = {
    ta::sec_malloc, ta::sec_realloc, ta::sec_free, ta::sec_owns, ta::RAND_bytes};
