/*
 * The trusted OS's secure-object service: wrap plain data for a trusted
 * application, and unwrap it again inside that application only.
 * Lengths passed by pointer carry the capacity in and the length out.
 * Both return 0 on success and a TEE_ERROR code otherwise.
 */
#ifndef ZELT_SECURE_OBJECT_H
#define ZELT_SECURE_OBJECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t uuid[16];
} UUID;

typedef struct {
    uint8_t id[16];
} AUTHORITY;

/* Who may open a wrapped object. Bit 0 of access_flags: only the trusted
 * application named by ta_id may unwrap. auth_id is reserved (zero). */
typedef struct {
    uint32_t access_flags;
    UUID ta_id;
    AUTHORITY auth_id;
} SO_AccessControlInfoType;

#define ZELT_ACCESS_TA_ONLY 0x1u

#ifdef __cplusplus
static_assert(sizeof(SO_AccessControlInfoType) == 36,
              "SO_AccessControlInfoType is a 36-byte record");
#endif

uint32_t ZELT_WrapSecureObject(const void *plain, uint32_t plainLen,
                               void *wrapped, uint32_t *wrappedLen,
                               const SO_AccessControlInfoType *access);
uint32_t ZELT_UnwrapSecureObject(const void *wrapped, uint32_t wrappedLen,
                                 void *plain, uint32_t *plainLen);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_SECURE_OBJECT_H */
