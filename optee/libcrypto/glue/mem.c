/*
 * libcrypto's allocator in the TA: every block comes from the TA's secure
 * heap through TA_LIBCRYPTO_BINDING, as on the emulated OS while TA code
 * runs. The TA has no other heap, so a block the binding does not own
 * cannot have come from libcrypto's allocator: releasing or growing one
 * means memory is corrupt, and the TA stops (TEE_Panic) rather than go on.
 */
#include <string.h>

#include <openssl/crypto.h>

/* The trusted OS's own API first: tee_platform.h then takes it as given. */
#include <tee_internal_api.h>

#include "tee_platform.h"

extern const TEE_LibcryptoBinding TA_LIBCRYPTO_BINDING;

/* GlobalPlatform's, declared again for the build-machine sanity build,
 * whose API header (the emulated OS's) has no panic. */
void TEE_Panic(TEE_Result code);

/* Reported to TEE_Panic when libcrypto hands back a foreign block. */
#define VEXIR_PANIC_FOREIGN_BLOCK 0xF0C0B10Cu

static int heap_bound(void)
{
    const TEE_LibcryptoBinding *b = &TA_LIBCRYPTO_BINDING;

    return b->malloc_fn != NULL && b->realloc_fn != NULL && b->free_fn != NULL &&
           b->owns_fn != NULL;
}

static void check_owned(const void *p)
{
    if (!heap_bound() || !TA_LIBCRYPTO_BINDING.owns_fn(p))
        TEE_Panic(VEXIR_PANIC_FOREIGN_BLOCK);
}

void *CRYPTO_malloc(size_t num, const char *file, int line)
{
    (void)file;
    (void)line;
    if (!heap_bound())
        return NULL;
    return TA_LIBCRYPTO_BINDING.malloc_fn(num);
}

void *CRYPTO_zalloc(size_t num, const char *file, int line)
{
    void *p = CRYPTO_malloc(num, file, line);

    if (p != NULL)
        memset(p, 0, num);
    return p;
}

void CRYPTO_free(void *str, const char *file, int line)
{
    (void)file;
    (void)line;
    if (str == NULL)
        return;
    check_owned(str);
    TA_LIBCRYPTO_BINDING.free_fn(str);
}

void CRYPTO_clear_free(void *str, size_t num, const char *file, int line)
{
    if (str == NULL)
        return;
    if (num != 0)
        OPENSSL_cleanse(str, num);
    CRYPTO_free(str, file, line);
}

void *CRYPTO_realloc(void *str, size_t num, const char *file, int line)
{
    if (str == NULL)
        return CRYPTO_malloc(num, file, line);
    if (num == 0) {
        CRYPTO_free(str, file, line);
        return NULL;
    }
    check_owned(str);
    return TA_LIBCRYPTO_BINDING.realloc_fn(str, num);
}

/* A grown copy never leaves the old contents behind in a released block. */
void *CRYPTO_clear_realloc(void *str, size_t old_len, size_t num, const char *file, int line)
{
    void *ret;

    if (str == NULL)
        return CRYPTO_malloc(num, file, line);
    if (num == 0) {
        CRYPTO_clear_free(str, old_len, file, line);
        return NULL;
    }
    if (num < old_len) {
        OPENSSL_cleanse((unsigned char *)str + num, old_len - num);
        return str;
    }
    ret = CRYPTO_malloc(num, file, line);
    if (ret != NULL) {
        memcpy(ret, str, old_len);
        CRYPTO_clear_free(str, old_len, file, line);
    }
    return ret;
}

/* The whole TA heap is secure memory: secure blocks are ordinary ones. */
void *CRYPTO_secure_malloc(size_t num, const char *file, int line)
{
    return CRYPTO_malloc(num, file, line);
}

void *CRYPTO_secure_zalloc(size_t num, const char *file, int line)
{
    return CRYPTO_zalloc(num, file, line);
}

void CRYPTO_secure_free(void *ptr, const char *file, int line)
{
    CRYPTO_free(ptr, file, line);
}

void CRYPTO_secure_clear_free(void *ptr, size_t num, const char *file, int line)
{
    CRYPTO_clear_free(ptr, num, file, line);
}

char *CRYPTO_strdup(const char *str, const char *file, int line)
{
    size_t len;
    char *ret;

    if (str == NULL)
        return NULL;
    len = strlen(str) + 1;
    ret = CRYPTO_malloc(len, file, line);
    if (ret != NULL)
        memcpy(ret, str, len);
    return ret;
}
