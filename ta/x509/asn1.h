// DER reader: a checked cursor over the caller's input with readers for
// the elements the X.509 and key parsers meet, the one-header reader built
// on it, object identifiers and BIT STRING masks. Keeps no state beyond the
// caller's cursors, never allocates, never copies: results land in the
// caller's records or point into the caller's input.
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
    // Null unless an arc does not fit 32 bits; then the content octets the
    // identifier was decoded from (inside the caller's input), from which
    // its text is written in full. The slot of such an arc holds
    // UINT32_MAX, and the identifier equals no known one.
    const uint8_t *wide;
    size_t wide_len;
};

// A byte range of the caller's input still to be read: `left` octets from
// `pos`. Readers take octets from the front and never reach past
// pos + left. Copying a cursor is how a parser looks ahead.
struct asn1_cursor {
    const uint8_t *pos;
    size_t left;
};

// Tags are matched by class and number; the constructed bit is not
// examined anywhere. Every reader that returns false leaves the cursor it
// reads from as it was.

// A cursor over `len` octets at `buf`; an empty one when `buf` is null.
inline asn1_cursor asn1_cursor_init(const uint8_t *buf, size_t len);

// True when nothing is left.
inline bool asn1_cursor_empty(const asn1_cursor *c);

// Takes one octet into `*octet`. False when the cursor is empty.
inline bool asn1_cursor_get_u8(asn1_cursor *c, uint8_t *octet);

// Takes the next `n` octets as the cursor `*out`. False when fewer than
// `n` are left.
inline bool asn1_cursor_get_bytes(asn1_cursor *c, size_t n, asn1_cursor *out);

// The header decoder every reader goes through. Almost every header of a
// certificate has a one-octet identifier and a length of at most two
// octets; those are decoded inline here, everything else (high tag
// numbers, longer or invalid lengths, a header cut short) by the full
// decoder, which alone decides failures.
namespace asn1_detail {

bool decode_header_full(asn1_cursor *c, asn1_hdr *hdr);

// The element at the front of `*c` in the usual forms: its identifier
// octet, the octets of its header and its length, which fits what is
// left. False for any other form, decoded or refused by the full
// decoder; nothing is written then.
inline bool decode_short(const asn1_cursor *c, uint8_t *id, size_t *head, uint32_t *length) {
    if (c->left < 2 || (c->pos[0] & 0x1F) == 0x1F) return false;
    size_t h = 2;
    uint32_t l = c->pos[1];
    if (l >= 0x80) {
        if (l == 0x81 && c->left >= 3) {
            l = c->pos[2];
            h = 3;
        } else if (l == 0x82 && c->left >= 4) {
            l = static_cast<uint32_t>(c->pos[2]) << 8 | c->pos[3];
            h = 4;
        } else {
            return false;
        }
    }
    if (l > c->left - h) return false;
    *id = c->pos[0];
    *head = h;
    *length = l;
    return true;
}

inline void fill_header(asn1_hdr *hdr, uint8_t id, uint32_t length, const uint8_t *payload) {
    hdr->payload = payload;
    hdr->identifier = id;
    hdr->class_ = static_cast<uint8_t>(id >> 6);
    hdr->constructed = static_cast<uint8_t>((id >> 5) & 1);
    hdr->tag = id & 0x1Fu;
    hdr->length = length;
}

inline bool decode_header(asn1_cursor *c, asn1_hdr *hdr) {
    uint8_t id = 0;
    size_t head = 0;
    uint32_t length = 0;
    if (!decode_short(c, &id, &head, &length)) return decode_header_full(c, hdr);
    fill_header(hdr, id, length, c->pos + head);
    c->pos += head;
    c->left -= head;
    return true;
}

// The full decoder on a copy of `*c`.
inline bool peek_full(const asn1_cursor *c, asn1_hdr *hdr) {
    asn1_cursor copy = *c;
    return decode_header_full(&copy, hdr);
}

// asn1_read for the forms decode_short does not take.
bool read_full(asn1_cursor *c, uint8_t cls, uint32_t tag, asn1_cursor *contents);

}  // namespace asn1_detail

// Decodes the next header without consuming anything. True when the
// header decodes and its content lies inside the cursor. On failure the
// fields decoded before the failing step keep their values and `payload`
// is null, as with asn1_get_next.
inline bool asn1_peek(const asn1_cursor *c, asn1_hdr *hdr);

// True when the next header decodes, fits, and has this class and tag.
inline bool asn1_peek_tag(const asn1_cursor *c, uint8_t cls, uint32_t tag);

// Consumes only the identifier and length octets of the next element,
// leaving the cursor at its first content octet: the content is still
// ahead, followed by whatever comes after the element. `*hdr` as with
// asn1_peek.
inline bool asn1_read_header(asn1_cursor *c, asn1_hdr *hdr);

// Consumes the next element, whatever its tag: `*hdr` is its header and
// `*contents` a cursor over its content. `*hdr` on failure as with
// asn1_peek; `*contents` is then empty.
inline bool asn1_read_any(asn1_cursor *c, asn1_hdr *hdr, asn1_cursor *contents);

// Consumes the next element if it has class `cls` and tag `tag`;
// `*contents` is a cursor over its content (empty on failure).
inline bool asn1_read(asn1_cursor *c, uint8_t cls, uint32_t tag, asn1_cursor *contents);

// As asn1_read, but `*element` covers the whole element, header included.
inline bool asn1_read_element(asn1_cursor *c, uint8_t cls, uint32_t tag, asn1_cursor *element);

// Consumes the next element if it has class `cls` and tag `tag`, with
// `*present` true and `*contents` over its content; otherwise consumes
// nothing and sets `*present` false, `*contents` empty. False only when the
// next header does not decode or does not fit (an empty cursor is an
// absent element, not a failure).
inline bool asn1_read_optional(asn1_cursor *c, uint8_t cls, uint32_t tag, asn1_cursor *contents,
                               bool *present);

// Consumes the next element, whatever it is. False when its header does
// not decode or its content does not fit.
inline bool asn1_skip(asn1_cursor *c);

// Consumes a universal INTEGER; `*magnitude` covers its content with one
// leading 0x00 octet dropped, read as an unsigned big-endian number.
// Neither sign nor minimal encoding is checked; the content may be empty.
bool asn1_read_integer(asn1_cursor *c, asn1_cursor *magnitude);

// Consumes a universal INTEGER and folds all its content octets big-endian
// into `*value`, which keeps the last four (an empty content gives 0).
// Neither sign nor minimal encoding is checked. `*value` is untouched on
// failure.
bool asn1_read_uint32(asn1_cursor *c, uint32_t *value);

// Consumes a universal OBJECT IDENTIFIER with at least one content octet;
// `*raw` covers its content, undecoded.
inline bool asn1_read_oid(asn1_cursor *c, asn1_cursor *raw);

// asn1_read_oid, then the content decoded into `*oid` (asn1_parse_oid).
// False, with the cursor unchanged, when either step fails; `*oid` then
// holds what the decoder left.
bool asn1_read_oid_arcs(asn1_cursor *c, asn1_oid *oid);

// Consumes a universal BIT STRING; `*contents` covers its whole content,
// the unused-bits octet included, which may be absent (empty content).
bool asn1_read_bit_string(asn1_cursor *c, asn1_cursor *contents);

// Consumes a universal BOOLEAN of exactly one content octet, returned in
// `*octet` as it stands (any non-zero octet is TRUE; DER writes 0xFF).
bool asn1_read_boolean(asn1_cursor *c, uint8_t *octet);

// Reads the header at `buf` (`len` octets available). 0 on success, -1 on
// failure; on failure the fields decoded before the failing step keep their
// values and `payload` stays null. Never reads at or beyond buf + len.
int asn1_get_next(const uint8_t *buf, size_t len, asn1_hdr *hdr);

// Decodes the content octets of an OBJECT IDENTIFIER. 0 or -1. An arc of
// more than 32 bits is not a failure: it sets `wide` (see asn1_oid).
int asn1_parse_oid(const uint8_t *buf, size_t len, asn1_oid *oid);

// True when `oid` is exactly the identifier of the `n` arcs at `arcs`: as
// many arcs, all equal, none too wide for 32 bits. Every match against a
// known identifier goes through here, so that neither a prefix nor a wide
// arc can pose as a known one.
bool asn1_oid_is(const asn1_oid *oid, const uint32_t *arcs, size_t n);

// True when the content octets of two OBJECT IDENTIFIERs name the same
// identifier: equal sub-identifier by sub-identifier, leading 0x80 octets
// (non-minimal groups) aside, however wide the arcs. Both must decode.
bool asn1_oid_content_equal(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len);

// An order of OBJECT IDENTIFIER content octets in which two identifiers
// come out equal (0) exactly when asn1_oid_content_equal finds them equal;
// otherwise <0 or >0, consistently, so that identifiers can be sorted.
// Both must pass asn1_oid_content_check.
int asn1_oid_content_compare(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len);

// A hash of the identifier that content octets passing
// asn1_oid_content_check name: the same for any two that
// asn1_oid_content_equal finds equal, leading 0x80 octets aside.
uint32_t asn1_oid_content_hash(const uint8_t *buf, size_t len);

// The content octets of a known identifier, built at compile time from
// its arcs (asn1_oid_encode): the minimal encoding, so that an identifier
// read from a certificate names it exactly when its content octets are
// the same, padded sub-identifiers aside.
constexpr size_t ASN1_OID_DER_MAX = 16;

struct asn1_oid_der {
    uint8_t octets[ASN1_OID_DER_MAX];
    size_t len;
};

// The minimal content octets of the identifier of the arcs `arcs`; at
// least two arcs, the first at most 2. Meant for constant tables: an
// identifier too long for ASN1_OID_DER_MAX does not compile there.
template <size_t N>
constexpr asn1_oid_der asn1_oid_encode(const uint32_t (&arcs)[N]) {
    static_assert(N >= 2 && N <= ASN1_MAX_OID_LEN, "an identifier has 2 to 20 arcs");
    asn1_oid_der out{};
    for (size_t i = 1; i < N; i++) {
        uint64_t v = i == 1 ? uint64_t{arcs[0]} * 40 + arcs[1] : uint64_t{arcs[i]};
        uint8_t groups[10] = {};
        size_t n = 0;
        do {
            groups[n++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 0) {
            --n;
            out.octets[out.len++] = static_cast<uint8_t>(groups[n] | (n != 0 ? 0x80 : 0));
        }
    }
    return out;
}

// True when asn1_parse_oid would decode the `len` content octets at
// `buf` (each sub-identifier ends inside them, at most 19 of them), without
// decoding any arc. `*padded` is set when a sub-identifier begins with
// 0x80, the one form whose octets differ from the minimal encoding of the
// same arcs.
bool asn1_oid_content_check(const uint8_t *buf, size_t len, bool *padded);

// True when the content octets `raw`, accepted by asn1_oid_content_check
// with `padded` as it set it, name exactly the identifier `known`: the
// same decision as asn1_oid_is on the decoded arcs (an arc wider than 32
// bits matches nothing, neither does a prefix or an extension), taken on
// the octets.
inline bool asn1_oid_content_is(const asn1_cursor &raw, bool padded, const asn1_oid_der &known) {
    if (raw.left == known.len) {
        // Known identifiers of one family differ mostly in their last arc,
        // which is compared first; of the same length, no padded form of
        // `known` can match.
        size_t n = known.len;
        if (n != 0 && raw.pos[n - 1] != known.octets[n - 1]) return false;
        while (n > 1 && raw.pos[n - 2] == known.octets[n - 2]) n--;
        return n <= 1;
    }
    // Padding only lengthens: a padded form of `known` is longer than it.
    return padded && raw.left > known.len &&
           asn1_oid_content_equal(raw.pos, raw.left, known.octets, known.len);
}

// Reads a complete OBJECT IDENTIFIER element; `*next` is set to the octet
// after the element once its header is valid. 0 or -1.
int asn1_get_oid(const uint8_t *buf, size_t len, asn1_oid *oid, const uint8_t **next);

// Dotted decimal text of `oid` into `buf` of `len` bytes, cut short if it
// does not fit; always terminated when `len` is not 0. A wide identifier
// is written from its content octets, every arc in full; where one of its
// arcs does not fit, the text ends before that arc.
void asn1_oid_to_str(const asn1_oid *oid, char *buf, size_t len);

// Named bits 0..31 of a BIT STRING's content (unused-bits octet included)
// as a mask: named bit n becomes 1 << n.
uint32_t asn1_bit_string_to_long(const uint8_t *buf, size_t len);

// The octet with its bit order reversed.
uint8_t rotate_bits(uint8_t octet);

// ------------------------------------------------ inline definitions
// The readers are small and called for every element of a certificate:
// inline, the copies of cursors and headers they make mostly vanish.

inline asn1_cursor asn1_cursor_init(const uint8_t *buf, size_t len) {
    if (buf == nullptr) return asn1_cursor{};
    return asn1_cursor{buf, len};
}

inline bool asn1_cursor_empty(const asn1_cursor *c) { return c->left == 0; }

inline bool asn1_cursor_get_u8(asn1_cursor *c, uint8_t *octet) {
    if (c->left == 0) return false;
    *octet = *c->pos;
    ++c->pos;
    --c->left;
    return true;
}

inline bool asn1_cursor_get_bytes(asn1_cursor *c, size_t n, asn1_cursor *out) {
    if (n > c->left) return false;
    *out = asn1_cursor{c->pos, n};
    c->pos += n;
    c->left -= n;
    return true;
}

// The usual forms are read straight from the caller's cursor, which is
// written field by field and only on success; only the full decoder works
// on a copy.

inline bool asn1_peek(const asn1_cursor *c, asn1_hdr *hdr) {
    uint8_t id = 0;
    size_t head = 0;
    uint32_t length = 0;
    if (!asn1_detail::decode_short(c, &id, &head, &length)) return asn1_detail::peek_full(c, hdr);
    asn1_detail::fill_header(hdr, id, length, c->pos + head);
    return true;
}

inline bool asn1_peek_tag(const asn1_cursor *c, uint8_t cls, uint32_t tag) {
    uint8_t id = 0;
    size_t head = 0;
    uint32_t length = 0;
    if (asn1_detail::decode_short(c, &id, &head, &length)) {
        return (id >> 6) == cls && (id & 0x1Fu) == tag;
    }
    asn1_hdr hdr{};
    return asn1_detail::peek_full(c, &hdr) && hdr.class_ == cls && hdr.tag == tag;
}

inline bool asn1_read_header(asn1_cursor *c, asn1_hdr *hdr) {
    uint8_t id = 0;
    size_t head = 0;
    uint32_t length = 0;
    if (!asn1_detail::decode_short(c, &id, &head, &length)) {
        asn1_cursor rest = *c;
        if (!asn1_detail::decode_header_full(&rest, hdr)) return false;
        *c = rest;
        return true;
    }
    asn1_detail::fill_header(hdr, id, length, c->pos + head);
    c->pos += head;
    c->left -= head;
    return true;
}

inline bool asn1_read_any(asn1_cursor *c, asn1_hdr *hdr, asn1_cursor *contents) {
    uint8_t id = 0;
    size_t head = 0;
    uint32_t length = 0;
    if (!asn1_detail::decode_short(c, &id, &head, &length)) {
        asn1_cursor rest = *c;
        // The header's length is checked against what follows it, so the
        // content split cannot fail.
        if (!asn1_detail::decode_header_full(&rest, hdr)) {
            *contents = asn1_cursor{};
            return false;
        }
        *contents = asn1_cursor{rest.pos, hdr->length};
        c->pos = rest.pos + hdr->length;
        c->left = rest.left - hdr->length;
        return true;
    }
    asn1_detail::fill_header(hdr, id, length, c->pos + head);
    *contents = asn1_cursor{c->pos + head, length};
    c->pos += head + length;
    c->left -= head + length;
    return true;
}

inline bool asn1_read(asn1_cursor *c, uint8_t cls, uint32_t tag, asn1_cursor *contents) {
    uint8_t id = 0;
    size_t head = 0;
    uint32_t length = 0;
    if (!asn1_detail::decode_short(c, &id, &head, &length)) {
        return asn1_detail::read_full(c, cls, tag, contents);
    }
    // A one-octet identifier holds tag numbers up to 30 only.
    if ((id >> 6) != cls || (id & 0x1Fu) != tag) {
        *contents = asn1_cursor{};
        return false;
    }
    *contents = asn1_cursor{c->pos + head, length};
    c->pos += head + length;
    c->left -= head + length;
    return true;
}

inline bool asn1_read_element(asn1_cursor *c, uint8_t cls, uint32_t tag, asn1_cursor *element) {
    const uint8_t *start = c->pos;
    const size_t left = c->left;
    asn1_cursor contents{};
    if (!asn1_read(c, cls, tag, &contents)) {
        *element = asn1_cursor{};
        return false;
    }
    *element = asn1_cursor{start, left - c->left};
    return true;
}

inline bool asn1_read_optional(asn1_cursor *c, uint8_t cls, uint32_t tag, asn1_cursor *contents,
                               bool *present) {
    *present = false;
    *contents = asn1_cursor{};
    if (c->left == 0) return true;
    uint8_t id = 0;
    size_t head = 0;
    uint32_t length = 0;
    if (!asn1_detail::decode_short(c, &id, &head, &length)) {
        asn1_hdr hdr{};
        if (!asn1_detail::peek_full(c, &hdr)) return false;
        if (hdr.class_ != cls || hdr.tag != tag) return true;
        *present = asn1_detail::read_full(c, cls, tag, contents);
        return *present;
    }
    if ((id >> 6) != cls || (id & 0x1Fu) != tag) return true;
    *contents = asn1_cursor{c->pos + head, length};
    c->pos += head + length;
    c->left -= head + length;
    *present = true;
    return true;
}

inline bool asn1_skip(asn1_cursor *c) {
    asn1_hdr hdr{};
    asn1_cursor contents{};
    return asn1_read_any(c, &hdr, &contents);
}

inline bool asn1_read_oid(asn1_cursor *c, asn1_cursor *raw) {
    const uint8_t *pos = c->pos;
    const size_t left = c->left;
    if (!asn1_read(c, ASN1_CLASS_UNIVERSAL, ASN1_TAG_OID, raw)) return false;
    if (raw->left == 0) {
        c->pos = pos;
        c->left = left;
        *raw = asn1_cursor{};
        return false;
    }
    return true;
}

}  // namespace ta
