/*
 * The VEXIR trusted application's command interface: the one description of
 * the wire format shared by the trusted application, the client library and
 * the tools. Plain C so that it builds freestanding inside the TA as well as
 * in normal-world code; every record has a fixed, pointer-free layout that
 * is the same on 32-bit ARM and on 64-bit hosts.
 */
#ifndef VEXIR_ABI_H
#define VEXIR_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The TA's identity: UUID 00000000-0000-0000-0000-000000000046. */
#define VEXIR_TA_UUID_BYTES                                                   \
    {                                                                         \
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,     \
            0x00, 0x00, 0x00, 0x00, 0x46                                      \
    }
#define VEXIR_TA_UUID_STRING "00000000-0000-0000-0000-000000000046"
#define VEXIR_TA_VERSION_STRING "1.1.17"

/* Command identifiers. 0xC6, 0xC7, 0xC8, 0xCF and 0xD0 are unassigned. */
enum VexirCommand {
    CMD_GEN_SD_KEY = 0xC0,
    CMD_SIGN_DATA = 0xC1,
    CMD_STORE_OTA_CERTS = 0xC2,
    CMD_VERIFY_VX_CERT = 0xC3,
    CMD_GET_VX_CERT = 0xC4,
    CMD_GET_DRK_CERT = 0xC5,
    CMD_GET_SD_CERT = 0xC9,
    CMD_GET_SM0_CERT = 0xCA,
    CMD_GET_SM1_CERT = 0xCB,
    CMD_GET_OEM_FLAG = 0xCC,
    CMD_READ_PCR = 0xCD,
    CMD_EXTEND_PCR = 0xCE,
    CMD_VERIFY_SERVICE_KEY = 0xD1
};
#define VEXIR_CMD_FIRST 0xC0
#define VEXIR_CMD_LAST 0xD1

/* The TA's own statuses (signed; the client sees the 32-bit two's
 * complement, -3 as 0xFFFFFFFD). They are not TEE_ERROR codes. */
enum VexirStatus {
    VEXIR_OK = 0,
    VEXIR_ERR_UNKNOWN_COMMAND = -1,
    VEXIR_ERR_BAD_INPUT = -2,
    VEXIR_ERR_PROCESSING = -3,
    VEXIR_ERR_SIGNATURE = -7,
    VEXIR_ERR_KEY_MISMATCH = -8,
    VEXIR_ERR_MISSING_FIELD = -15
};

/* TLV container framing. */
#define TLV_START_BYTE 0xFE
#define TAGLENGTH_FIELD_SIZE 3
#define TLV_MAX_VALUE_LEN 8188u /* 0x1FFC, the "max transfer size" */
#define TLV_MAX_CONTAINER_LEN (TLV_MAX_VALUE_LEN + TAGLENGTH_FIELD_SIZE)

/* Largest answer of any command, and so the buffer a client must share. */
#define VEXIR_MAX_ANSWER_LEN 8192u

typedef enum {
    TLV_EXPONENT = 1,
    TLV_ISSUER = 2,
    TLV_HASH_ALGO = 3,
    TLV_SUBJECT = 4,
    TLV_KEYUSAGE = 5,
    TLV_EXT_KEYUSAGE = 6,
    TLV_SIGN_DATA_BLOB = 7,
    TLV_CERT_SM0 = 8,
    TLV_CERT_SM1 = 9,
    TLV_CERT_SD = 10,
    TLV_PRIV_SD = 11,
    TLV_TIMESTAMP = 12,
    TLV_WRAPPED_PCR = 13,
    TLV_EXTEND_PCR_DATA = 14,
    TLV_TID = 15,
    TLV_WRAPPED_KEY = 16,
    TLV_KEY_INFO = 17,
    TLV_ATTRS = 18,
    TLV_START = 254
} TlvTag_t;

typedef enum {
    CERT_DRK = 160,
    CERT_VX = 161,
    CERT_SM0 = 162,
    CERT_SM1 = 163,
    CERT_SD = 164,
    CERT_MAX = 165
} certType_t;

/* Key description sent under TLV_KEY_INFO; exactly 132 bytes,
 * little-endian. */
typedef struct {
    uint8_t serviceName[52];
    uint8_t serialno[32];
    uint8_t model[32];
    uint16_t year;
    uint8_t mon;
    uint8_t mday;
    uint8_t hour;
    uint8_t min;
    uint8_t sec;
    uint8_t pad;
    uint32_t keyLen; /* bits; 0 stands for 2048 */
    uint32_t crt;    /* certType_t: which stored key CMD_SIGN_DATA uses */
} KeyInfo_t;

#ifdef __cplusplus
static_assert(sizeof(KeyInfo_t) == 132, "KeyInfo_t is a 132-byte wire record");
static_assert(__builtin_offsetof(KeyInfo_t, year) == 116, "KeyInfo_t.year");
static_assert(__builtin_offsetof(KeyInfo_t, keyLen) == 124, "KeyInfo_t.keyLen");
static_assert(__builtin_offsetof(KeyInfo_t, crt) == 128, "KeyInfo_t.crt");
#else
_Static_assert(sizeof(KeyInfo_t) == 132, "KeyInfo_t is a 132-byte wire record");
#endif

/* Tags of the three items of a ZEM blob (DRK certificate, VX certificate,
 * VX private key), each item: tag, 16-bit little-endian length, value. */
#define ZEM_TAG_CERT 1
#define ZEM_TAG_PRIVATE_KEY 3

/* The time stamp of the verification commands (TLV_TIMESTAMP): a
 * broken-down time of nine little-endian int32 fields, tm_sec first;
 * tm_year counts from 1900 and tm_mon is 1..12 as it stands. */
#define VEXIR_TIMESTAMP_LEN 36
#define VEXIR_TIMESTAMP_MIN_LEN 24

#ifdef __cplusplus
}
#endif

#endif /* VEXIR_ABI_H */
