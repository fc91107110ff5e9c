// A key set while an operation works on it: the two families of stored key
// sets (VEXIR, ZEM) in one table, the static area a set is unwrapped and
// assembled in, and the steps every operation composes:
//
//   keySetBegin        names the family; the area is zero
//   keySetOpen         unwraps into the area and finds the items asked for
//   keySetLoadKeyPair  private key, certificate and its public key in one record
//   keySetSeal         assembles a VEXIR container and wraps it for a TID
//   keySetClose        the one wipe of the unwrap area, the output area and
//                      the certificate records
//
// Whoever begins a set closes it on every path, so the area is zero at the
// start of every command. The item readers of both blob layouts are here
// too: the results point into the caller's blob; nothing is copied.
//
// VEXIR blob: a TLV container with TLV_CERT_SM0, TLV_CERT_SM1, TLV_CERT_SD
// and TLV_PRIV_SD. ZEM blob: three items of tag byte, 16-bit little-endian
// length and value, back to back (DRK certificate and VX certificate with
// tag 1, VX private key with tag 3).
#pragma once

#include <stdint.h>

#include <vexir/abi.h>

#include "crypto/rsa/rsa.h"
#include "x509/x509v3.h"

namespace ta {

// ---- Blob readers --------------------------------------------------------

// Looks up each pair whose two pointers are both non-null, in the order
// SM0, SM1, SD, private key; the first failing lookup ends it with the
// container reader's status (-2 malformed, -15 absent).
int32_t getVEXIRKeys(uint8_t **certSM0, uint32_t *certSM0Len, uint8_t **certSM1,
                     uint32_t *certSM1Len, uint8_t **certSD, uint32_t *certSDLen,
                     uint8_t **privSD, uint32_t *privSDLen, uint8_t *blob, uint32_t blobLen);

// Takes a ZEM blob apart; all three pairs are required (the same pair may
// be given for `devCert` and `cert`: the second item then wins). -2 for
// any malformed item.
int32_t getZEMKeys(uint8_t **devCert, uint32_t *devCertLen, uint8_t **cert, uint32_t *certLen,
                   uint8_t **prk, uint32_t *prkLen, uint8_t *blob, uint32_t blobLen);

// Reads the one item at the start of `blob`, which must carry `tag` and lie
// wholly inside the blob. 0 or -2.
int32_t getNextZEMKey(uint8_t **key, uint32_t *keyLen, uint8_t tag, uint8_t *blob,
                      uint32_t blobLen);

// ---- The set --------------------------------------------------------------

enum : uint32_t {
    // Room for any unwrapped key set.
    kKeySetUnwrapLen = 8192,
    // The largest key set CMD_STORE_OTA_CERTS assembles before wrapping it.
    kKeySetOutputLen = 6712,
};

// The places of a set, the same in both families: the root the chain ends
// in (the compiled-in one, never stored), the first intermediate (VEXIR
// SM0), the issuer of the service certificate (SM1, DRK), the service
// certificate (SD, VX) and its private key.
enum KeySetSlot : uint32_t {
    KS_ROOT,
    KS_SM0,
    KS_ISSUER,
    KS_SERVICE,
    KS_KEY,
    KS_SLOTS,
    // Slots with a certificate record.
    KS_RECORDS = KS_KEY,
};

// A set of slots, for keySetOpen and keySetSeal.
enum : uint32_t {
    KS_ITEM_SM0 = 1u << KS_SM0,
    KS_ITEM_ISSUER = 1u << KS_ISSUER,
    KS_ITEM_SERVICE = 1u << KS_SERVICE,
    KS_ITEM_KEY = 1u << KS_KEY,
    KS_ITEMS_STORED = KS_ITEM_SM0 | KS_ITEM_ISSUER | KS_ITEM_SERVICE | KS_ITEM_KEY,
};

// printf formats an operation adds when a step of keySetOpen fails, each
// given the step's status; null: no line.
struct KeySetOpenLines {
    const char *unwrapFailed;
    const char *splitFailed;
};

// What tells the two families apart.
struct KeySetFamily {
    // Unwraps into `blob` (capacity in, length out): 0 or -3.
    int32_t (*load)(uint8_t *wrapped, uint32_t wrappedLen, KeyInfo_t *keyInfo, uint8_t *blob,
                    uint32_t *blobLen);
    // Points the slots in `items` (a VEXIR set finds just those, a ZEM set
    // is always read whole) at the blob; the blob readers' status.
    int32_t (*split)(uint8_t *blob, uint32_t blobLen, uint32_t items, uint8_t *slot[KS_SLOTS],
                     uint32_t slotLen[KS_SLOTS]);
    // The container tag of each slot in a VEXIR set, 0 where none.
    TlvTag_t tlvTag[KS_SLOTS];
    // The certificate type each slot holds, CERT_MAX where none.
    certType_t certType[KS_SLOTS];

    // The certificate getters: their lines on a failed open and on a
    // certificate type the family does not hold (given the type).
    KeySetOpenLines getterLines;
    const char *unknownCertLine;

    // The verification: progress lines, and whether a failure on the
    // issuing certificate answers the checker's own status or -3.
    const char *issuerInvalidLine;
    const char *issuerLine;
    const char *serviceLine;
    const char *correctLine;
    bool issuerOwnStatus;

    // Signing with the service key: the hash, its digest and its name.
    int hashId;
    int hashLen;
    int32_t (*digest)(uint8_t *data, uint32_t len, uint8_t *digest);
    const char *hashName;
};

extern const KeySetFamily kVexirKeySet;
extern const KeySetFamily kZemKeySet;

// The family whose service certificate has type `type`, or null.
const KeySetFamily *keySetFamilyOf(uint32_t type);

// The slot holding certificates of `type` in `family`, or KS_SLOTS.
KeySetSlot keySetSlotOf(const KeySetFamily *family, uint32_t type);

// An operation's view of the set; the bytes lie in the static area.
struct KeySet {
    const KeySetFamily *family;
    uint8_t *unwrap;  // kKeySetUnwrapLen bytes
    uint8_t *output;  // kKeySetOutputLen bytes
    x509_certificate *record;  // KS_RECORDS records, one per certificate slot
    uint32_t parsed;           // slots whose record holds their certificate
    uint8_t *slot[KS_SLOTS];
    uint32_t slotLen[KS_SLOTS];
};

void keySetBegin(KeySet *ks, const KeySetFamily *family);

// Points `slot` at bytes the operation holds (a delivered certificate, a
// freshly written key); they must outlive the set.
void keySetPut(KeySet *ks, KeySetSlot slot, uint8_t *data, uint32_t len);

// Unwraps `wrapped` into the unwrap area and finds the slots in `items`.
// The family's load status (-3), -3 for a set larger than the area, or the
// readers' status (-2, -15); `lines` (may be null) says what is logged.
int32_t keySetOpen(KeySet *ks, uint32_t items, void *wrapped, uint32_t wrappedLen,
                   KeyInfo_t *keyInfo, const KeySetOpenLines *lines);

// Parses the certificate in `slot` into its record, once per set: later
// calls answer the first result. The parser's status.
int32_t keySetParseCert(KeySet *ks, KeySetSlot slot, x509_certificate **record);

// A check of the key pair's certificate between its parse and the reading
// of its public key: 0 to go on, else the status to fail with.
typedef int32_t (*keySetCertCheck_t)(const x509_certificate *cert, void *ctx);

// The private key of the set and the public key of its certificate of
// `type` in `rsa`: the key (failure: `keyWrongLine`, -8), the certificate
// (failure: "[E]VEXIR Service certificate is invalid", -3), `check` if
// given, the public key (failure: "[E]VEXIR rsa_public_key_parse() failed",
// -8). -3 for a type the family does not hold.
int32_t keySetLoadKeyPair(KeySet *ks, certType_t type, RSA *rsa, const char *keyWrongLine,
                          keySetCertCheck_t check, void *ctx);

// What keySetSeal logs when an item does not fit and when the container is
// unreadable afterwards (null: nothing).
struct KeySetSealLines {
    const char *addFailed;
    const char *sizeFailed;
};

// Assembles the slots in `items` as a VEXIR container of `capacity` bytes
// (at most kKeySetOutputLen) in the output area and wraps it for the TID
// into `out` (`*outLen`: capacity in, length out). -3, or saveKeyBlob's status.
int32_t keySetSeal(KeySet *ks, uint32_t items, uint32_t capacity, const KeySetSealLines *lines,
                   KeyInfo_t *keyInfo, uint8_t *out, uint32_t *outLen, uint8_t *TID,
                   uint32_t TIDLen);

// Wipes the whole area and forgets the slots.
void keySetClose(KeySet *ks);

}  // namespace ta
