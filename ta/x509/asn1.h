// DER reader: one tag-length header at a time, object identifiers and
// BIT STRING masks. Keeps no state, never allocates, never copies: results
// land in the caller's records or point into the caller's input.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ta {

// Identifier classes (the top two bits of the identifier octet).
enum {
    ASN1_CLASS_UNIVERSAL = 0,
    ASN1_CLASS_APPLICATION = 1,
    ASN1_CLASS_CONTEXT_SPECIFIC = 2,
    ASN1_CLASS_PRIVATE = 3,
};

// Universal tag numbers.
enum {
    ASN1_TAG_EOC = 0x00,
    ASN1_TAG_BOOLEAN = 0x01,
    ASN1_TAG_INTEGER = 0x02,
    ASN1_TAG_BITSTRING = 0x03,
    ASN1_TAG_OCTETSTRING = 0x04,
    ASN1_TAG_NULL = 0x05,
    ASN1_TAG_OID = 0x06,
    ASN1_TAG_UTF8STRING = 0x0C,
    ASN1_TAG_SEQUENCE = 0x10,
    ASN1_TAG_SET = 0x11,
    ASN1_TAG_NUMERICSTRING = 0x12,
    ASN1_TAG_PRINTABLESTRING = 0x13,
    ASN1_TAG_TG1STRING = 0x14,
    ASN1_TAG_IA5STRING = 0x16,
    ASN1_TAG_UTCTIME = 0x17,
    ASN1_TAG_GENERALIZEDTIME = 0x18,
    ASN1_TAG_VISIBLESTRING = 0x1A,
    ASN1_TAG_UNIVERSALSTRING = 0x1C,
    ASN1_TAG_BMPSTRING = 0x1E,
};

constexpr size_t ASN1_MAX_OID_LEN = 20;

// One decoded header. `class_` holds the identifier's class (`class` is a
// keyword in C++).
struct asn1_hdr {
    const uint8_t *payload;  // first content octet; null unless decoded
    uint8_t identifier;      // the identifier octet as it stands
    uint8_t class_;          // ASN1_CLASS_*
    uint8_t constructed;     // 1 if bit 0x20 of the identifier is set
    uint32_t tag;            // tag number, low or high form
    uint32_t length;         // number of content octets
};

// One decoded object identifier.
struct asn1_oid {
    uint32_t oid[ASN1_MAX_OID_LEN];  // the arcs, first arc at index 0
    size_t len;                      // arcs in use
};

// Reads the header at `buf` (`len` octets available). 0 on success, -1 on
// failure; on failure the fields decoded before the failing step keep their
// values and `payload` stays null. Never reads at or beyond buf + len.
int asn1_get_next(const uint8_t *buf, size_t len, asn1_hdr *hdr);

// Decodes the content octets of an OBJECT IDENTIFIER. 0 or -1.
int asn1_parse_oid(const uint8_t *buf, size_t len, asn1_oid *oid);

// Reads a complete OBJECT IDENTIFIER element; `*next` is set to the octet
// after the element once its header is valid. 0 or -1.
int asn1_get_oid(const uint8_t *buf, size_t len, asn1_oid *oid, const uint8_t **next);

// Dotted decimal text of `oid` into `buf` of `len` bytes, cut short if it
// does not fit; always terminated when `len` is not 0.
void asn1_oid_to_str(const asn1_oid *oid, char *buf, size_t len);

// Named bits 0..31 of a BIT STRING's content (unused-bits octet included)
// as a mask: named bit n becomes 1 << n.
uint32_t asn1_bit_string_to_long(const uint8_t *buf, size_t len);

// The octet with its bit order reversed.
uint8_t rotate_bits(uint8_t octet);

}  // namespace ta
