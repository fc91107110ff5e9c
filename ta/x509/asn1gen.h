// DER generator: encodes template trees (node arrays ended by
// ASN1_TYPE_END, constructed nodes pointing to further arrays). Two passes:
// the exact size of a node is computed and checked against the capacity
// before anything of it is written. Encoding never allocates; trees,
// strings and numbers belong to the caller. Below the encoder: the
// identifiers every writer above it shares (the key codecs and the
// certificate generator) and the release of lists built on the secure heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ta {

// A fixed underlying type, so that any stored value (also an unknown one)
// is a valid value of the type.
enum asn1_type_t : int32_t {
    ASN1_TYPE_END = 0,               // ends a node array
    ASN1_TYPE_BOOLEAN = 1,           // value: null FALSE, else TRUE
    ASN1_TYPE_LONG = 2,              // value: the uint32_t itself
    ASN1_TYPE_BIGNUM = 3,            // value: const BIGNUM *
    ASN1_TYPE_NULL = 4,              // value ignored
    ASN1_TYPE_BITSTRING = 5,         // value: asn1_string_t *
    ASN1_TYPE_OCTETSTRING = 6,       // value: asn1_string_t *
    ASN1_TYPE_OBJECT = 7,            // value: asn1_object_t *
    ASN1_TYPE_UTF8STRING = 8,        // value: zero-terminated char string
    ASN1_TYPE_IA5STRING = 9,         // as UTF8STRING
    ASN1_TYPE_PRINTABLE_STRING = 10, // as UTF8STRING
    ASN1_TYPE_UTCTIME = 11,          // finished text YYMMDDhhmmssZ
    ASN1_TYPE_SEQUENCE = 12,         // value: asn1_gen_t array
    ASN1_TYPE_SET = 13,              // as SEQUENCE; members not sorted
    ASN1_TYPE_EXPL_0 = 14,           // [0] constructed
    ASN1_TYPE_IMPL_0 = 15,           // [0] primitive over the members
    ASN1_TYPE_EXPL_1 = 16,           // [1] constructed
    ASN1_TYPE_EXPL_3 = 17,           // [3] constructed
    ASN1_TYPE_RAW = 18,              // value: asn1_string_t *, copied as is
};

// The kinds whose value is a further node array (the one list of them).
bool asn1_is_constructed(asn1_type_t type);

typedef struct asn1_gen_struct {
    asn1_type_t type;
    const void *value;
} asn1_gen_t;

typedef struct asn1_object_struct {
    int32_t size;             // number of arcs
    const uint32_t *content;  // the arcs
} asn1_object_t;

typedef struct asn1_string_struct {
    int32_t size;   // number of octets
    uint8_t *data;
    int32_t unused; // unused bits of the last octet; BITSTRING only
} asn1_string_t;

// The value of an ASN1_TYPE_LONG node.
inline const void *asn1_long_value(uint32_t v) {
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
}

// Octets the node encodes to: tag, length octets and content (content only
// for ASN1_TYPE_RAW).
uint32_t asn1_get_field_bytes(const asn1_gen_t *field);

// Encodes one node into `out` of capacity `out_len`: octets written, or -2.
int32_t asn1_gen_field(uint8_t *out, uint32_t out_len, const asn1_gen_t *field);

// Encodes the node array `seq` as one SEQUENCE: octets written, or -2.
int32_t asn1_gen_sequence(uint8_t *out, uint32_t out_len, const asn1_gen_t *seq);

// 0 when no node of the tree lacks its value (NULL and LONG nodes may),
// else -2.
int32_t asn1_validate(const asn1_gen_t *seq);

// ---- Shared identifiers ----------------------------------------------------

// An object identifier over a static array of arcs.
template <size_t N>
constexpr asn1_object_t asn1_object_of(const uint32_t (&arcs)[N]) {
    return asn1_object_t{static_cast<int32_t>(N), arcs};
}

extern const asn1_object_t rsaEncryption;
extern const asn1_object_t ecPublicKey;
extern const asn1_object_t secp256k1;

// Content of the AlgorithmIdentifier SEQUENCE of an RSA public key
// (rsaEncryption, NULL) and of a secp256k1 public key (ecPublicKey,
// secp256k1). Read-only; lists that point at them leave them alone when
// released.
extern const asn1_gen_t AlgorithmIdentifierRSA[3];
extern const asn1_gen_t AlgorithmIdentifierEC[3];

// ---- Release -----------------------------------------------------------------

// Releases an extension or public-key list: the string records of its
// BIT STRING and OCTET STRING nodes with their data, then the list.
void asn1_free_ext(asn1_gen_t *list);
// Releases a name list: its strings and constructed members recursively,
// then the list.
void asn1_free(asn1_gen_t *list);

}  // namespace ta
