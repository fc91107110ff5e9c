/*
 * libcrypto's random bytes in the TA: straight from the TA's generator
 * through TA_LIBCRYPTO_BINDING, as on the emulated OS while TA code runs.
 * There is no DRBG here; the library context and strength arguments have
 * nothing to select. Without a generator every request fails.
 */
#include <limits.h>

#include <openssl/rand.h>

/* The trusted OS's own API first: tee_platform.h then takes it as given. */
#include <tee_internal_api.h>

#include "tee_platform.h"

extern const TEE_LibcryptoBinding TA_LIBCRYPTO_BINDING;

static int ta_rand(unsigned char *buf, size_t num)
{
    if (num > (size_t)INT_MAX || (buf == NULL && num != 0))
        return 0;
    if (num == 0)
        return 1;
    if (TA_LIBCRYPTO_BINDING.rand_bytes_fn == NULL)
        return 0;
    return TA_LIBCRYPTO_BINDING.rand_bytes_fn(buf, (int)num) == 1 ? 1 : 0;
}

int RAND_bytes_ex(OSSL_LIB_CTX *ctx, unsigned char *buf, size_t num, unsigned int strength)
{
    (void)ctx;
    (void)strength;
    return ta_rand(buf, num);
}

int RAND_priv_bytes_ex(OSSL_LIB_CTX *ctx, unsigned char *buf, size_t num, unsigned int strength)
{
    (void)ctx;
    (void)strength;
    return ta_rand(buf, num);
}

int RAND_bytes(unsigned char *buf, int num)
{
    return num < 0 ? 0 : ta_rand(buf, (size_t)num);
}

int RAND_priv_bytes(unsigned char *buf, int num)
{
    return num < 0 ? 0 : ta_rand(buf, (size_t)num);
}
