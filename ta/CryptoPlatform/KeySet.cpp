#include "CryptoPlatform/KeySet.h"

#include "common/ByteOrder.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "crypto/mem_clr.h"
#include "platform/Digest.h"
#include "platform/SecureObject.h"
#include "x509/asn1rsa.h"

namespace ta {
namespace {

enum { kZemItemHeader = 3 };

int32_t getPair(uint8_t **value, uint32_t *len, TlvTag_t tag, uint8_t *blob, uint32_t blobLen) {
    if (value == nullptr || len == nullptr) return 0;
    return tlvGet(blob, blobLen, tag, len, value);
}

}  // namespace

int32_t getVEXIRKeys(uint8_t **certSM0, uint32_t *certSM0Len, uint8_t **certSM1,
                     uint32_t *certSM1Len, uint8_t **certSD, uint32_t *certSDLen,
                     uint8_t **privSD, uint32_t *privSDLen, uint8_t *blob, uint32_t blobLen) {
    int32_t status = getPair(certSM0, certSM0Len, TLV_CERT_SM0, blob, blobLen);
    if (status == 0) status = getPair(certSM1, certSM1Len, TLV_CERT_SM1, blob, blobLen);
    if (status == 0) status = getPair(certSD, certSDLen, TLV_CERT_SD, blob, blobLen);
    if (status == 0) status = getPair(privSD, privSDLen, TLV_PRIV_SD, blob, blobLen);
    return status;
}

int32_t getNextZEMKey(uint8_t **key, uint32_t *keyLen, uint8_t tag, uint8_t *blob,
                      uint32_t blobLen) {
    if (key == nullptr || keyLen == nullptr || blob == nullptr || blobLen == 0) {
        printf("[E]VEXIR Some data is invalid\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (blobLen < kZemItemHeader) return VEXIR_ERR_BAD_INPUT;
    if (blob[0] != tag) {
        printf("[E]VEXIR Wrong tag field in blob, expecting %d\n", static_cast<int>(tag));
        return VEXIR_ERR_BAD_INPUT;
    }
    const uint32_t len = load_le16(blob + 1);
    // A value running past the blob is as malformed as a short header.
    if (len > blobLen - kZemItemHeader) {
        printf("[E]VEXIR ZEM item of %u bytes runs past the blob\n", static_cast<unsigned>(len));
        return VEXIR_ERR_BAD_INPUT;
    }
    *keyLen = len;
    *key = blob + kZemItemHeader;
    return 0;
}

int32_t getZEMKeys(uint8_t **devCert, uint32_t *devCertLen, uint8_t **cert, uint32_t *certLen,
                   uint8_t **prk, uint32_t *prkLen, uint8_t *blob, uint32_t blobLen) {
    int32_t status = getNextZEMKey(devCert, devCertLen, ZEM_TAG_CERT, blob, blobLen);
    if (status != 0) return status;
    // getNextZEMKey guarantees 3 + length <= blobLen, so the advance stays
    // inside the blob.
    uint32_t step = kZemItemHeader + *devCertLen;
    blob += step;
    blobLen -= step;
    status = getNextZEMKey(cert, certLen, ZEM_TAG_CERT, blob, blobLen);
    if (status != 0) return status;
    step = kZemItemHeader + *certLen;
    blob += step;
    blobLen -= step;
    return getNextZEMKey(prk, prkLen, ZEM_TAG_PRIVATE_KEY, blob, blobLen);
}

namespace {

// Static, not on the stack: the TA runs one command at a time on a single
// thread, and 15 KiB of buffers would overrun its 16 KiB stack next to the
// entry point's 8 KiB answer buffer. Every operation but the store uses
// only `unwrap`; the store unwraps the old set and assembles its replacement at
// once, so `output` lies beside it, not over it. Both come to hold private
// keys in the clear, hence the one wipe in keySetClose. Aligned because the
// TLV layout follows the address a container lies at. The records point
// into the request, the root certificate and `unwrap` only.
struct KeySetArea {
    alignas(8) uint8_t unwrap[kKeySetUnwrapLen];
    alignas(8) uint8_t output[kKeySetOutputLen];
    x509_certificate record[KS_RECORDS];
};
KeySetArea area;

// A VEXIR set is looked up item by item, so that a generated set (the key
// alone) opens for whoever asks for the key alone.
int32_t vexirSplit(uint8_t *blob, uint32_t blobLen, uint32_t items, uint8_t *slot[KS_SLOTS],
                   uint32_t slotLen[KS_SLOTS]) {
    auto ptr = [&](KeySetSlot s) { return (items & (1u << s)) != 0 ? &slot[s] : nullptr; };
    auto len = [&](KeySetSlot s) { return (items & (1u << s)) != 0 ? &slotLen[s] : nullptr; };
    return getVEXIRKeys(ptr(KS_SM0), len(KS_SM0), ptr(KS_ISSUER), len(KS_ISSUER),
                        ptr(KS_SERVICE), len(KS_SERVICE), ptr(KS_KEY), len(KS_KEY), blob,
                        blobLen);
}

// A ZEM set has no optional items.
int32_t zemSplit(uint8_t *blob, uint32_t blobLen, uint32_t, uint8_t *slot[KS_SLOTS],
                 uint32_t slotLen[KS_SLOTS]) {
    return getZEMKeys(&slot[KS_ISSUER], &slotLen[KS_ISSUER], &slot[KS_SERVICE],
                      &slotLen[KS_SERVICE], &slot[KS_KEY], &slotLen[KS_KEY], blob, blobLen);
}

void logStatus(const char *format, int32_t status) {
    if (format != nullptr) printf(format, static_cast<int>(status));
}

}  // namespace

// Fields in the order of KeySetFamily: load, split; container tags and
// certificate types per slot (root, SM0, issuer, service, key); the
// getters' lines; the verification's lines; the signing hash.
const KeySetFamily kVexirKeySet = {
    loadVEXIRKeyBlob,
    vexirSplit,
    {TlvTag_t(0), TLV_CERT_SM0, TLV_CERT_SM1, TLV_CERT_SD, TLV_PRIV_SD},
    {CERT_MAX, CERT_SM0, CERT_SM1, CERT_SD, CERT_MAX},
    {nullptr, nullptr},
    nullptr,
    "[E]VEXIR Device root certificate is invalid\n",
    "[E]VEXIR SM certificate validation...\n",
    "[E]VEXIR SD certificate validation...\n",
    "[D]VEXIR SD key is correct!\n",
    false,
    HASH_ID_SHA1,
    SHA1_DIGEST_LEN,
    getSHA1Digest,
    "sha1",
};

const KeySetFamily kZemKeySet = {
    loadZEMKeyBlob,
    zemSplit,
    {TlvTag_t(0), TlvTag_t(0), TlvTag_t(0), TlvTag_t(0), TlvTag_t(0)},
    {CERT_MAX, CERT_MAX, CERT_DRK, CERT_VX, CERT_MAX},
    {"[E]VEXIR Failed to load key blob, res = %d\n",
     "[E]VEXIR Failed to get ZEM keys, res = %d\n"},
    "[E]VEXIR Unknown cert type %d\n",
    "[E]VEXIR DRK certificate is invalid\n",
    "[D]VEXIR DRK certificate validation...\n",
    "[D]VEXIR ServiceKey certificate validation...\n",
    "[D]VEXIR ServiceKey is correct!\n",
    true,
    HASH_ID_SHA256,
    SHA256_DIGEST_LEN,
    getSHA256Digest,
    "sha256",
};

const KeySetFamily *keySetFamilyOf(uint32_t type) {
    const KeySetFamily *const families[] = {&kZemKeySet, &kVexirKeySet};
    for (const KeySetFamily *family : families)
        if (family->certType[KS_SERVICE] == type) return family;
    return nullptr;
}

KeySetSlot keySetSlotOf(const KeySetFamily *family, uint32_t type) {
    for (uint32_t s = 0; s < KS_RECORDS; ++s)
        if (family->certType[s] != CERT_MAX && family->certType[s] == type)
            return static_cast<KeySetSlot>(s);
    return KS_SLOTS;
}

void keySetBegin(KeySet *ks, const KeySetFamily *family) {
    *ks = KeySet{};
    ks->family = family;
    ks->unwrap = area.unwrap;
    ks->output = area.output;
    ks->record = area.record;
}

void keySetPut(KeySet *ks, KeySetSlot slot, uint8_t *data, uint32_t len) {
    ks->slot[slot] = data;
    ks->slotLen[slot] = len;
}

int32_t keySetOpen(KeySet *ks, uint32_t items, void *wrapped, uint32_t wrappedLen,
                   KeyInfo_t *keyInfo, const KeySetOpenLines *lines) {
    const KeySetOpenLines none = {nullptr, nullptr};
    if (lines == nullptr) lines = &none;
    uint32_t blobLen = kKeySetUnwrapLen;
    int32_t res = ks->family->load(static_cast<uint8_t *>(wrapped), wrappedLen, keyInfo,
                                   ks->unwrap, &blobLen);
    if (res != 0) {
        logStatus(lines->unwrapFailed, res);
        return res;
    }
    // The OS writes no more than the capacity; the readers must not trust
    // that it kept to it.
    if (blobLen > kKeySetUnwrapLen) return VEXIR_ERR_PROCESSING;
    res = ks->family->split(ks->unwrap, blobLen, items, ks->slot, ks->slotLen);
    if (res != 0) logStatus(lines->splitFailed, res);
    return res;
}

int32_t keySetParseCert(KeySet *ks, KeySetSlot slot, x509_certificate **record) {
    if (slot >= KS_RECORDS) return X509_PARSE_ERROR_INVALID_ARGUMENTS;
    *record = &ks->record[slot];
    if ((ks->parsed & (1u << slot)) != 0) return X509_PARSE_OK;
    const int32_t res = x509_certificate_parse(ks->slot[slot], ks->slotLen[slot], *record);
    if (res == X509_PARSE_OK) ks->parsed |= 1u << slot;
    return res;
}

int32_t keySetLoadKeyPair(KeySet *ks, certType_t type, RSA *rsa, const char *keyWrongLine,
                          keySetCertCheck_t check, void *ctx) {
    const KeySetSlot slot = keySetSlotOf(ks->family, type);
    x509_certificate *cert = nullptr;
    int32_t res = 0;
    if (slot >= KS_RECORDS) return VEXIR_ERR_PROCESSING;
    if (rsa_private_key_parse(ks->slot[KS_KEY], ks->slotLen[KS_KEY], rsa) != RSA_PARSE_OK) {
        printf("%s", keyWrongLine);
        return VEXIR_ERR_KEY_MISMATCH;
    }
    if (keySetParseCert(ks, slot, &cert) != X509_PARSE_OK) {
        printf("[E]VEXIR Service certificate is invalid\n");
        return VEXIR_ERR_PROCESSING;
    }
    if (check != nullptr) {
        res = check(cert, ctx);
        if (res != 0) return res;
    }
    // The certificate's modulus replaces the key's own, so what is signed
    // or checked afterwards is bound to the certificate.
    if (rsa_public_key_parse(cert->public_key, cert->public_key_len, rsa) != RSA_PARSE_OK) {
        printf("[E]VEXIR rsa_public_key_parse() failed\n");
        return VEXIR_ERR_KEY_MISMATCH;
    }
    return 0;
}

int32_t keySetSeal(KeySet *ks, uint32_t items, uint32_t capacity, const KeySetSealLines *lines,
                   KeyInfo_t *keyInfo, uint8_t *out, uint32_t *outLen, uint8_t *TID,
                   uint32_t TIDLen) {
    int size = 0;
    if (capacity > kKeySetOutputLen) return VEXIR_ERR_PROCESSING;
    if (tlvInit(ks->output, capacity) != 0) {
        printf("[E]VEXIR tlvInit(output, outputLen)\n");
        return VEXIR_ERR_PROCESSING;
    }
    // In slot order: SM0, SM1, SD, private key.
    for (uint32_t s = 0; s < KS_SLOTS; ++s) {
        if ((items & (1u << s)) == 0) continue;
        if (tlvAdd(ks->output, capacity, ks->family->tlvTag[s], ks->slot[s], ks->slotLen[s]) !=
            0) {
            printf("%s", lines->addFailed);
            return VEXIR_ERR_PROCESSING;
        }
    }
    size = tlvSize(ks->output, capacity);
    if (size < 0) {
        if (lines->sizeFailed != nullptr) printf("%s", lines->sizeFailed);
        return VEXIR_ERR_PROCESSING;
    }
    return saveKeyBlob(ks->output, static_cast<uint32_t>(size), keyInfo, out, outLen, TID,
                       TIDLen);
}

void keySetClose(KeySet *ks) {
    mem_clr(&area, sizeof(area));
    const KeySetFamily *const family = ks->family;
    keySetBegin(ks, family);
}

}  // namespace ta
