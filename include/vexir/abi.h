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

/*
 * Command identifiers, each with its request, its answer and its statuses.
 * 0xC6, 0xC7, 0xC8, 0xCF, 0xD0 and everything outside 0xC0..0xD1 are
 * unknown: -1, except CMD_FACTORY_WRAP and CMD_FACTORY_SET_FLAG in the
 * images that have them.
 *
 * Every request but CMD_READ_PCR and CMD_GET_OEM_FLAG is one TLV container
 * that fills the request exactly; a malformed container is -2, a required
 * field it lacks -15. While the device-integrity flag is set, every command
 * is refused with the flag (> 0) as its status. A failed command answers
 * nothing. "VEXIR set" and "ZEM set" are wrapped key sets (ZEM: DRK
 * certificate, VX certificate, VX private key; VEXIR: TLV_CERT_SM0,
 * TLV_CERT_SM1, TLV_CERT_SD, TLV_PRIV_SD, the certificates absent until
 * CMD_STORE_OTA_CERTS). Unwrapping fails with -3 for a damaged object or
 * one wrapped for another TID; a set of the other family unwraps, and its
 * reader refuses it as a malformed set, -2. A request over
 * VEXIR_MAX_ANSWER_LEN (8192) bytes is refused with -2 before any command
 * runs, before the integrity flag too.
 */
enum VexirCommand {
    /* Request: TLV_KEY_INFO (exactly 132 bytes, else -2), TLV_TID;
     * TLV_WRAPPED_KEY and TLV_ATTRS optional and unused.
     * Answer: u32 LE public-key length, SubjectPublicKeyInfo DER (294 bytes
     * for 2048 bits), then a VEXIR set holding the fresh private key only.
     * Statuses: -2 KeyInfo refused (service name, keyLen other than 0, 2048,
     * 4096), a 4096-bit private key too large for the set, answer too
     * small; -3 generation, key-pair test, encoding or wrap failed. */
    CMD_GEN_SD_KEY = 0xC0,
    /* Request: TLV_KEY_INFO (its crt: CERT_VX signs with the VX key of a
     * ZEM set and SHA-256, CERT_SD with the SD key of a VEXIR set and
     * SHA-1), TLV_TID (unused), TLV_WRAPPED_KEY, TLV_ATTRS holding
     * TLV_SIGN_DATA_BLOB.
     * Answer: the RSASSA-PKCS1-v1_5 signature, modulus-sized.
     * Statuses: -2 no TLV_SIGN_DATA_BLOB, malformed set, signature larger
     * than the answer; -3 no TLV_WRAPPED_KEY or TLV_ATTRS, crt neither
     * CERT_VX nor CERT_SD, unwrap, certificate, digest or signing failed;
     * -8 private or certificate key unreadable; -15 item missing from the
     * set (a set fresh from CMD_GEN_SD_KEY given for CERT_SD). */
    CMD_SIGN_DATA = 0xC1,
    /* Request: TLV_KEY_INFO, TLV_TID, TLV_WRAPPED_KEY (the VEXIR set from
     * CMD_GEN_SD_KEY, or a stored one), TLV_ATTRS holding TLV_CERT_SM0,
     * TLV_CERT_SM1, TLV_CERT_SD.
     * Answer: a fresh VEXIR set with the three certificates and the private
     * key, wrapped for the TID.
     * Statuses: -2 KeyInfo refused, a certificate missing from TLV_ATTRS,
     * malformed set;
     * -3 no TLV_WRAPPED_KEY or TLV_ATTRS, the chain root -> SM0 -> SM1 -> SD
     * does not parse or verify, unwrap failed, the set too large for its
     * container; -8 the SD certificate is not for the stored private key;
     * -15 private key missing from the set. */
    CMD_STORE_OTA_CERTS = 0xC2,
    /* Request: TLV_WRAPPED_KEY (a VEXIR set), TLV_TIMESTAMP.
     * Answer: none, also on success.
     * Statuses: -2 malformed set; -3 unwrap failed, SM1 or SD does not
     * parse or has expired,
     * SM1's key unreadable; -3 or -7 SD unparsable or not signed by SM1;
     * -8 private key unreadable or not SD's; -15 certificates missing. */
    CMD_VERIFY_VX_CERT = 0xC3,
    /* Request: TLV_WRAPPED_KEY (a ZEM set).
     * Answer: the VX certificate, DER.
     * Statuses: -2 malformed set, certificate larger than the answer;
     * -3 unwrap failed. */
    CMD_GET_VX_CERT = 0xC4,
    /* As CMD_GET_VX_CERT, answering the DRK certificate. */
    CMD_GET_DRK_CERT = 0xC5,
    /* Request: TLV_WRAPPED_KEY (a VEXIR set).
     * Answer: the SD certificate, DER.
     * Statuses: -2 malformed set, certificate larger than the answer;
     * -3 unwrap failed; -15 certificate missing from the set. */
    CMD_GET_SD_CERT = 0xC9,
    /* As CMD_GET_SD_CERT, answering the SM0 certificate. */
    CMD_GET_SM0_CERT = 0xCA,
    /* As CMD_GET_SD_CERT, answering the SM1 certificate. */
    CMD_GET_SM1_CERT = 0xCB,
    /* Request: ignored. Answer: none.
     * Status: the device-integrity flag, 0 while the device is intact. */
    CMD_GET_OEM_FLAG = 0xCC,
    /* Request: raw bytes, not a container: empty or exactly 20 bytes (a
     * fresh register), or a wrapped PCR.
     * Answer: the 20-byte value.
     * Statuses: -2 answer capacity below 20 bytes; -3 the object does not
     * unwrap or holds something other than a 20-byte value. */
    CMD_READ_PCR = 0xCD,
    /* Request: TLV_WRAPPED_PCR (empty for a fresh register),
     * TLV_EXTEND_PCR_DATA, TLV_TID.
     * Answer: the new value SHA-1(old || SHA-1(data)), wrapped for the TID.
     * Statuses: -3 the old value does not read, digest or wrap failed
     * (a TID over 16 bytes included). */
    CMD_EXTEND_PCR = 0xCE,
    /* Request: TLV_WRAPPED_KEY (a ZEM set), TLV_TIMESTAMP.
     * Answer: none, also on success.
     * Statuses: -2 malformed set; -3 unwrap failed, DRK or VX expired, VX
     * does not parse, DRK's key unreadable; the certificate parser's own
     * (negative) code when DRK does not parse; -3 or -7 VX unparsable or not
     * signed by DRK; -8 private key unreadable or not VX's. */
    CMD_VERIFY_SERVICE_KEY = 0xD1,
    /* Only in the factory image of the TA on a trusted OS that has no
     * host-side wrap service (OP-TEE): wraps a plain object (a ZEM set, say)
     * for a TID. Every other image answers -1 as for any unknown id; the
     * integrity flag refuses it like every command.
     * Request: TLV_TID (at most 16 bytes), TLV_FACTORY_PLAIN (the plain
     * bytes).
     * Answer: the wrapped object.
     * Statuses: -2 malformed container, TID over 16 bytes, a field missing;
     * -3 wrap failed. */
    CMD_FACTORY_WRAP = 0xF0,
    /* Only in the factory image (and the test image flag-set) on OP-TEE,
     * where the device-integrity flag lives in the TA's RPMB secure
     * storage: writes it there. Served ahead of the flag's gate (a device
     * that was never provisioned reads as set), and logs none of the TA's
     * lines: on the emulated OS the same is a service of the OS.
     * Request: TLV_INTEGRITY_FLAG (4 bytes, the flag as a little-endian
     * int32); an empty request removes the stored flag instead. The
     * flag-set test image also takes TLV_FACTORY_PLAIN in its place and
     * stores those bytes as they are (a malformed flag, for tests).
     * Answer: none.
     * Statuses: -2 malformed container, a value not of 4 bytes, parameters
     * other than the client's; -15 TLV_INTEGRITY_FLAG missing; -3 the
     * secure storage refused. */
    CMD_FACTORY_SET_FLAG = 0xF1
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

/* A wrapped secure object is its plain data and 72 bytes of frame (header,
 * access control, tag). The largest plain data the factory wraps is what
 * fits the largest answer once wrapped; the emulated OS's factory service
 * and OP-TEE's secure-object service hold to the same. */
#define VEXIR_WRAP_OVERHEAD 72u
#define VEXIR_MAX_WRAP_PLAIN_LEN (VEXIR_MAX_ANSWER_LEN - VEXIR_WRAP_OVERHEAD)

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
    TLV_FACTORY_PLAIN = 19,
    TLV_INTEGRITY_FLAG = 20,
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
