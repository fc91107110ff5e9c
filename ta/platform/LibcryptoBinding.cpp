// The binding of libcrypto to the TA, read by the loader: while TA code
// runs, libcrypto's numbers and contexts live on the secure heap (zeroed
// when released) and its random bytes come from the platform generator.
// The one exception is the cache of public Montgomery contexts, whose
// entries have static areas of their own (crypto/rsa/rsa_mont_cache.h).
#include "crypto/rand/rand_lib.h"
#include "crypto/rsa/rsa_mont_cache.h"
#include "tee_platform.h"

extern "C" __attribute__((used)) const TEE_LibcryptoBinding TA_LIBCRYPTO_BINDING = {
    ta::ta_lib_malloc, ta::ta_lib_realloc, ta::ta_lib_free, ta::ta_lib_owns, ta::RAND_bytes};
