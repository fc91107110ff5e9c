/* Shared memory kept in the client's own process, as both TEE Client API
 * layers of this project keep it (the emulated OS's, and the one that
 * reaches a device host over a socket): zeroed when allocated, so that an
 * answer never shows stale bytes, and wiped when released, because the
 * blocks carry wrapped key sets and signatures. Not installed. */
#ifndef TEEC_LOCAL_MEMORY_H
#define TEEC_LOCAL_MEMORY_H

#include <stdlib.h>
#include <string.h>

#include "tee_client_api.h"

static inline TEEC_Result teec_local_allocate(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    void *p = calloc(sharedMem->size != 0 ? sharedMem->size : 1, 1);
    if (p == NULL) return TEEC_ERROR_OUT_OF_MEMORY;
    sharedMem->buffer = p;
    sharedMem->imp_context = context;
    sharedMem->imp_allocated = 1;
    return TEEC_SUCCESS;
}

static inline void teec_local_release(TEEC_SharedMemory *sharedMem) {
    if (sharedMem == NULL || sharedMem->imp_context == NULL) return;
    if (sharedMem->imp_allocated != 0 && sharedMem->buffer != NULL) {
        explicit_bzero(sharedMem->buffer, sharedMem->size);
        free(sharedMem->buffer);
        sharedMem->buffer = NULL;
    }
    sharedMem->imp_context = NULL;
    sharedMem->imp_allocated = 0;
}

#endif /* TEEC_LOCAL_MEMORY_H */
