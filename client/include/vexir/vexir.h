/*
 * The VEXIR trusted application from C: one device handle and a call for
 * each command, over the same implementation as the C++ vexir::Client
 * (vexir/client.h).
 *
 * Statuses. Every call returns an int32_t: 0 on success; otherwise the
 * TA's own status (VEXIR_ERR_*, negative; or the device-integrity flag,
 * positive), or a TEE Client API result as its 32-bit value (0xFFFF0006 is
 * (int32_t)0xFFFF0006). vexir_last_origin() tells which (TEEC_ORIGIN_*
 * values: 4 is the TA). Checks this layer makes itself report
 * VEXIR_ERROR_* below, which are the TEE Client API's codes of the same
 * meaning, with origin 1 (the API).
 *
 * Messages. After a failure, vexir_last_message() and vexir_last_hint()
 * read the same words vexirctl prints for it; both are "" after a success.
 * They belong to the calling thread and stay valid until its next call.
 *
 * Buffers. The caller owns every buffer. An output is a pointer and a
 * size_t holding its capacity on entry and the length written on return.
 * When an answer does not fit, the call fails with VEXIR_ERROR_SHORT_BUFFER
 * and the size needed in the length; nothing is written. Calls that make
 * something that exists nowhere else (vexir_gen_key's key set, say) check
 * their capacity before asking the TA: a buffer of VEXIR_BUFFER_MAX bytes
 * holds any answer. A NULL pointer with a length of 0 is an empty input.
 *
 * Handles. A vexir_device is one session with the TA; use it from one
 * thread at a time (open one per thread to work in parallel).
 */
#ifndef VEXIR_VEXIR_H
#define VEXIR_VEXIR_H

#include <stddef.h>
#include <stdint.h>

#include <vexir/abi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer of this size holds any answer of the TA. */
#define VEXIR_BUFFER_MAX VEXIR_MAX_ANSWER_LEN
/* A PCR value: a SHA-1 digest. */
#define VEXIR_PCR_LEN 20

/* Checks of this layer, with the TEE Client API's values. */
#define VEXIR_ERROR_GENERIC ((int32_t)0xFFFF0000)        /* answer malformed, or an internal fault */
#define VEXIR_ERROR_EXCESS_DATA ((int32_t)0xFFFF0004)    /* the request does not fit the TA's container */
#define VEXIR_ERROR_BAD_PARAMETERS ((int32_t)0xFFFF0006) /* an argument refused before anything is sent */
#define VEXIR_ERROR_NOT_SUPPORTED ((int32_t)0xFFFF000A)  /* this device has no such service */
#define VEXIR_ERROR_OUT_OF_MEMORY ((int32_t)0xFFFF000C)
#define VEXIR_ERROR_SHORT_BUFFER ((int32_t)0xFFFF0010)   /* the needed size is in the length */

typedef struct vexir_device vexir_device;

/*
 * What the TA is told of a key (KeyInfo_t). Zero-initialise it and set
 * what matters; NULL strings are the defaults. Text fields must leave room
 * for their terminating zero: service at most 51 characters (the TA
 * accepts at most 7 of A-Z a-z 0-9 _ -), serial and model at most 31.
 */
typedef struct {
    const char *service; /* NULL: "VEXIR" */
    const char *serial;  /* NULL: empty */
    const char *model;   /* NULL: empty */
    /* Start of validity of certificates the TA would generate; 0: none. */
    uint16_t year;
    uint8_t mon, mday, hour, min, sec;
    uint32_t key_bits; /* 0: 2048 */
} vexir_key_info;

/* The two key-set families. */
typedef enum {
    VEXIR_FAMILY_VEXIR = 0, /* made by the TA: SM0, SM1, SD certificates, SD key */
    VEXIR_FAMILY_ZEM = 1    /* made outside: DRK and VX certificates, VX key */
} vexir_family;

/*
 * Opens a session with the TA. `device`: NULL or "" for the default TEE;
 * in a build that embeds the emulated OS, its state directory (NULL: as
 * vexirctl finds it, $VEXIR_STATE_DIR first). On success *dev is the
 * handle, else NULL.
 */
int32_t vexir_open(const char *device, vexir_device **dev);
/* Ends the session; NULL is ignored. */
void vexir_close(vexir_device *dev);

/* The calling thread's last failure (see above). */
const char *vexir_last_message(void);
const char *vexir_last_hint(void);
uint32_t vexir_last_origin(void);

/*
 * A TID: the owner of a wrapped object, up to 16 bytes. Calls that take
 * one accept NULL for the TA's own (VEXIR_TA_UUID_BYTES).
 */

/* CMD_GEN_SD_KEY: a new key pair. `pub` receives the SubjectPublicKeyInfo
 * (DER), `keyset` the wrapped VEXIR set holding the private key. Both
 * capacities must be at least VEXIR_BUFFER_MAX. */
int32_t vexir_gen_key(vexir_device *dev, const vexir_key_info *ki, const uint8_t *tid,
                      size_t tid_len, uint8_t *pub, size_t *pub_len, uint8_t *keyset,
                      size_t *keyset_len);

/* CMD_STORE_OTA_CERTS: a new VEXIR set with the certificates SM0, SM1 and
 * SD (DER) and the private key of `keyset`, into `out` (capacity at least
 * VEXIR_BUFFER_MAX). `ki` may be NULL. */
int32_t vexir_store_certs(vexir_device *dev, const vexir_key_info *ki, const uint8_t *keyset,
                          size_t keyset_len, const uint8_t *sm0, size_t sm0_len,
                          const uint8_t *sm1, size_t sm1_len, const uint8_t *sd, size_t sd_len,
                          const uint8_t *tid, size_t tid_len, uint8_t *out, size_t *out_len);

/* The certificate `type` (CERT_SD, CERT_SM0, CERT_SM1 of a VEXIR set;
 * CERT_VX, CERT_DRK of a ZEM set), DER. */
int32_t vexir_get_cert(vexir_device *dev, certType_t type, const uint8_t *keyset,
                       size_t keyset_len, uint8_t *cert, size_t *cert_len);

/* CMD_VERIFY_VX_CERT (VEXIR set) or CMD_VERIFY_SERVICE_KEY (ZEM set) at
 * `utc_seconds` (seconds since 1970-01-01T00:00:00Z). 0: valid then. */
int32_t vexir_verify(vexir_device *dev, vexir_family family, const uint8_t *keyset,
                     size_t keyset_len, int64_t utc_seconds);

/* CMD_SIGN_DATA: RSASSA-PKCS1-v1_5 over `data`, which the TA hashes. `key`:
 * CERT_SD (a VEXIR set's SD key, SHA-1) or CERT_VX (a ZEM set's VX key,
 * SHA-256). `ki` may be NULL. The signature is as long as the modulus. */
int32_t vexir_sign(vexir_device *dev, certType_t key, const vexir_key_info *ki,
                   const uint8_t *keyset, size_t keyset_len, const uint8_t *data,
                   size_t data_len, uint8_t *sig, size_t *sig_len);
/* The largest `data_len` vexir_sign can send with a key set of
 * `keyset_len` bytes and the given `ki` (NULL: the defaults); 0 if none. */
size_t vexir_sign_data_max(const vexir_key_info *ki, size_t keyset_len);

/* CMD_READ_PCR: the value of a wrapped register (NULL, 0: a fresh one). */
int32_t vexir_pcr_read(vexir_device *dev, const uint8_t *wrapped, size_t wrapped_len,
                       uint8_t value[VEXIR_PCR_LEN]);
/* CMD_EXTEND_PCR: SHA-1(old || SHA-1(data)) wrapped for the TID, into
 * `out` (capacity at least VEXIR_BUFFER_MAX). */
int32_t vexir_pcr_extend(vexir_device *dev, const uint8_t *wrapped, size_t wrapped_len,
                         const uint8_t *data, size_t data_len, const uint8_t *tid,
                         size_t tid_len, uint8_t *out, size_t *out_len);

/* CMD_GET_OEM_FLAG: the device-integrity flag into *flag (0: intact).
 * Returns 0 whenever the TA answered, whatever the flag. */
int32_t vexir_oem_flag(vexir_device *dev, int32_t *flag);

/* The factory's wrap of a plain object (a ZEM set) for a TID: the host-side
 * service of the emulated OS, or the factory image's CMD_FACTORY_WRAP on a
 * TEE. VEXIR_ERROR_NOT_SUPPORTED where the device has neither (a
 * production image). `out`'s capacity must be at least VEXIR_BUFFER_MAX. */
int32_t vexir_tee_wrap(vexir_device *dev, const uint8_t *plain, size_t plain_len,
                       const uint8_t *tid, size_t tid_len, uint8_t *out, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* VEXIR_VEXIR_H */
