/*
 * The subset of the GlobalPlatform TEE Internal Core API that the emulated
 * trusted OS offers to trusted applications: types, constants, the five TA
 * entry points the OS calls, digests, random bytes, memory helpers and the
 * check of a buffer's access rights.
 * Written from the public standard's names and values.
 */
#ifndef TEE_INTERNAL_API_H
#define TEE_INTERNAL_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TEE_Result;

#define TEE_SUCCESS 0x00000000u
#define TEE_ERROR_GENERIC 0xFFFF0000u
#define TEE_ERROR_ACCESS_DENIED 0xFFFF0001u
#define TEE_ERROR_CANCEL 0xFFFF0002u
#define TEE_ERROR_BAD_FORMAT 0xFFFF0005u
#define TEE_ERROR_BAD_PARAMETERS 0xFFFF0006u
#define TEE_ERROR_BAD_STATE 0xFFFF0007u
#define TEE_ERROR_ITEM_NOT_FOUND 0xFFFF0008u
#define TEE_ERROR_NOT_IMPLEMENTED 0xFFFF0009u
#define TEE_ERROR_NOT_SUPPORTED 0xFFFF000Au
#define TEE_ERROR_NO_DATA 0xFFFF000Bu
#define TEE_ERROR_OUT_OF_MEMORY 0xFFFF000Cu
#define TEE_ERROR_BUSY 0xFFFF000Du
#define TEE_ERROR_COMMUNICATION 0xFFFF000Eu
#define TEE_ERROR_SECURITY 0xFFFF000Fu
#define TEE_ERROR_SHORT_BUFFER 0xFFFF0010u
#define TEE_ERROR_STORAGE_NO_SPACE 0xFFFF3041u
#define TEE_ERROR_MAC_INVALID 0xFFFF3071u
#define TEE_ERROR_TARGET_DEAD 0xFFFF3024u

typedef struct {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint8_t clockSeqAndNode[8];
} TEE_UUID;

/* Parameter types, four nibbles packed into one word. */
#define TEE_PARAM_TYPE_NONE 0u
#define TEE_PARAM_TYPE_VALUE_INPUT 1u
#define TEE_PARAM_TYPE_VALUE_OUTPUT 2u
#define TEE_PARAM_TYPE_VALUE_INOUT 3u
#define TEE_PARAM_TYPE_MEMREF_INPUT 5u
#define TEE_PARAM_TYPE_MEMREF_OUTPUT 6u
#define TEE_PARAM_TYPE_MEMREF_INOUT 7u
#define TEE_PARAM_TYPES(t0, t1, t2, t3)                                       \
    ((uint32_t)(t0) | ((uint32_t)(t1) << 4) | ((uint32_t)(t2) << 8) |         \
     ((uint32_t)(t3) << 12))
#define TEE_PARAM_TYPE_GET(t, i) (((uint32_t)(t) >> ((i)*4)) & 0xFu)

typedef union {
    struct {
        void *buffer;
        size_t size;
    } memref;
    struct {
        uint32_t a;
        uint32_t b;
    } value;
} TEE_Param;

/* Entry points every TA provides; the OS calls them. */
TEE_Result TA_CreateEntryPoint(void);
void TA_DestroyEntryPoint(void);
TEE_Result TA_OpenSessionEntryPoint(uint32_t paramTypes, TEE_Param params[4],
                                    void **sessionContext);
void TA_CloseSessionEntryPoint(void *sessionContext);
TEE_Result TA_InvokeCommandEntryPoint(void *sessionContext, uint32_t commandID,
                                      uint32_t paramTypes, TEE_Param params[4]);

/* Cryptographic operations: digests only. */
typedef struct __TEE_OperationHandle *TEE_OperationHandle;

#define TEE_ALG_SHA1 0x50000002u
#define TEE_ALG_SHA256 0x50000004u
#define TEE_ALG_SHA512 0x50000006u
#define TEE_MODE_DIGEST 5u

TEE_Result TEE_AllocateOperation(TEE_OperationHandle *operation,
                                 uint32_t algorithm, uint32_t mode,
                                 uint32_t maxKeySize);
void TEE_FreeOperation(TEE_OperationHandle operation);
TEE_Result TEE_DigestDoFinal(TEE_OperationHandle operation, const void *chunk,
                             size_t chunkLen, void *hash, size_t *hashLen);

void TEE_GenerateRandom(void *randomBuffer, size_t randomBufferLen);

/* Access rights a buffer is checked for. ANY_OWNER: the buffer may be
 * memory the client shares, not only the TA's own. */
#define TEE_MEMORY_ACCESS_READ 0x00000001u
#define TEE_MEMORY_ACCESS_WRITE 0x00000002u
#define TEE_MEMORY_ACCESS_ANY_OWNER 0x00000004u

TEE_Result TEE_CheckMemoryAccessRights(uint32_t accessFlags, void *buffer,
                                       size_t size);

void *TEE_MemMove(void *dest, const void *src, size_t size);
void *TEE_MemFill(void *buffer, uint32_t x, size_t size);
int32_t TEE_MemCompare(const void *buffer1, const void *buffer2, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TEE_INTERNAL_API_H */
