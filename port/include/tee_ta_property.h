/*
 * The property record a TA image carries in its section "TA_property"
 * (found by the loader through the linker symbol __start_TA_property), and
 * the UUID it carries in the section "UUID". 112 bytes, little-endian.
 */
#ifndef TEE_TA_PROPERTY_H
#define TEE_TA_PROPERTY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint8_t clockSeqAndNode[8];
} ta_uuid_t;

typedef struct {
    ta_uuid_t uuid;
    uint8_t singleInstance;
    uint8_t multiSession;
    uint8_t instanceKeepAlive;
    uint8_t pad0;
    uint32_t dataSize;
    uint32_t stackSize;
    char version[20];
    char description[20];
    uint32_t thread_count;
    uint32_t numInstances;
    uint32_t threads_initial_prio;
    uint32_t threads_max_prio;
    char ta_authority[17];
    uint8_t bFIPS_Mode_Enable;
    uint8_t pad1[2];
    uint32_t dbg_dlm_data_available;
    uint32_t dbg_pmr_data_available;
} tainfo_packed;

#define TA_PROPERTY_RECORD_SIZE 112u

#ifdef __cplusplus
static_assert(sizeof(ta_uuid_t) == 16, "uuid is 16 bytes");
static_assert(sizeof(tainfo_packed) == TA_PROPERTY_RECORD_SIZE,
              "tainfo_packed is a 112-byte record");
static_assert(__builtin_offsetof(tainfo_packed, dataSize) == 20, "dataSize");
static_assert(__builtin_offsetof(tainfo_packed, version) == 28, "version");
static_assert(__builtin_offsetof(tainfo_packed, thread_count) == 68, "threads");
static_assert(__builtin_offsetof(tainfo_packed, ta_authority) == 84, "authority");
static_assert(__builtin_offsetof(tainfo_packed, bFIPS_Mode_Enable) == 101, "fips");
static_assert(__builtin_offsetof(tainfo_packed, dbg_dlm_data_available) == 104, "dbg");
#endif

/* Section names and the start symbols the linker defines for them. */
#define TA_PROPERTY_SECTION "TA_property"
#define TA_UUID_SECTION "UUID"

#ifdef __cplusplus
}
#endif

#endif /* TEE_TA_PROPERTY_H */
