// Readers of the two key-blob families. The results point into the
// caller's blob; nothing is copied.
//
// VEXIR blob: a TLV container with TLV_CERT_SM0, TLV_CERT_SM1, TLV_CERT_SD
// and TLV_PRIV_SD. ZEM blob: three items of tag byte, 16-bit little-endian
// length and value, back to back (DRK certificate and VX certificate with
// tag 1, VX private key with tag 3).
#pragma once

#include <stdint.h>

namespace ta {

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

}  // namespace ta
