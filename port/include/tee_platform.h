/*
 * Platform services a trusted OS provides to the TA beyond the GlobalPlatform
 * API: the console behind the TA's printf, the device-integrity flag, and
 * the binding of the TA's statically linked libcrypto to the TA's own heap
 * and random source.
 */
#ifndef TEE_PLATFORM_H
#define TEE_PLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "tee_internal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One call, one console record; the OS routes it to the sink the host
 * chose. The characters of the record, or 0 when the host discards the
 * console (the record is then not formatted). */
int tee_console_vprintf(const char *fmt, va_list ap);

/* The device-integrity flag: 0 while the device's integrity is intact. */
TEE_Result tee_get_integrity_flag(int32_t *flag);

/*
 * The TA exports one of these under the name TA_LIBCRYPTO_BINDING. While a
 * TA entry point runs (and the OS is not itself serving a call of the TA),
 * every libcrypto allocation goes to these functions and libcrypto's random
 * bytes come from rand_bytes. A block is released through free_fn exactly
 * when owns_fn says it came from the TA's heap, whoever releases it.
 * Members may be null: the OS then keeps libcrypto on its own heap or
 * random source.
 */
typedef struct {
    void *(*malloc_fn)(size_t size);
    void *(*realloc_fn)(void *ptr, size_t size);
    void (*free_fn)(void *ptr);
    int (*owns_fn)(const void *ptr);
    int (*rand_bytes_fn)(unsigned char *buf, int num);
} TEE_LibcryptoBinding;

/* Fault injection for tests: 1 when this call of the service `kind` must
 * fail (kinds: 0 heap allocation, 1 wrap, 2 unwrap, 3 digest, 4 random),
 * else 0. Optional: only a build with VEXIR_FAULT_INJECTION has an OS
 * that defines it; elsewhere it is 0 here and compiles away. */
#ifdef VEXIR_FAULT_INJECTION
int tee_fault_point(int kind);
#else
static inline int tee_fault_point(int kind) {
    (void)kind;
    return 0;
}
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEE_PLATFORM_H */
