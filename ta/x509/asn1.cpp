// DER reader. Every octet is taken through one checked cursor, so no
// decoding step can read at or beyond the end of the caller's input.
#include "x509/asn1.h"

#include <stdio.h>

namespace ta {

namespace {

struct cursor {
    const uint8_t *pos;
    size_t left;
};

bool take(cursor *c, uint8_t *octet) {
    if (c->left == 0) return false;
    *octet = *c->pos;
    ++c->pos;
    --c->left;
    return true;
}

}  // namespace

int asn1_get_next(const uint8_t *buf, size_t len, asn1_hdr *hdr) {
    if (hdr == nullptr) return -1;
    *hdr = asn1_hdr{};
    if (buf == nullptr) return -1;
    cursor c{buf, len};

    uint8_t id = 0;
    if (!take(&c, &id)) return -1;
    hdr->identifier = id;
    hdr->class_ = static_cast<uint8_t>(id >> 6);
    hdr->constructed = (id & 0x20) ? 1 : 0;

    if ((id & 0x1F) != 0x1F) {
        hdr->tag = id & 0x1Fu;
    } else {
        // High-tag-number form; bits beyond 32 fall off the top.
        uint32_t tag = 0;
        uint8_t octet = 0;
        do {
            if (!take(&c, &octet)) return -1;
            tag = (tag << 7) | (octet & 0x7Fu);
        } while (octet & 0x80);
        hdr->tag = tag;
    }

    uint8_t l = 0;
    if (!take(&c, &l)) return -1;
    if (l < 0x80) {
        hdr->length = l;
    } else {
        if (l == 0xFF) return -1;
        const unsigned n = l & 0x7Fu;
        if (n > 4) return -1;
        // n = 0 (indefinite form) yields length 0.
        uint32_t length = 0;
        for (unsigned i = 0; i < n; ++i) {
            uint8_t octet = 0;
            if (!take(&c, &octet)) return -1;
            length = (length << 8) | octet;
        }
        hdr->length = length;
    }

    if (hdr->length > c.left) return -1;
    hdr->payload = c.pos;
    return 0;
}

int asn1_parse_oid(const uint8_t *buf, size_t len, asn1_oid *oid) {
    if (oid == nullptr) return -1;
    *oid = asn1_oid{};
    if (buf == nullptr && len != 0) return -1;
    cursor c{buf, len};

    while (c.left > 0) {
        uint32_t value = 0;
        uint8_t octet = 0;
        do {
            if (!take(&c, &octet)) return -1;  // ends inside a sub-identifier
            value = (value << 7) | (octet & 0x7Fu);
        } while (octet & 0x80);

        if (oid->len >= ASN1_MAX_OID_LEN) return -1;
        if (oid->len == 0) {
            uint32_t first = value / 40;
            if (first > 2) first = 2;
            oid->oid[0] = first;
            oid->oid[1] = value - 40 * first;
            oid->len = 2;
        } else {
            oid->oid[oid->len++] = value;
        }
    }
    return 0;
}

int asn1_get_oid(const uint8_t *buf, size_t len, asn1_oid *oid, const uint8_t **next) {
    asn1_hdr hdr{};
    if (asn1_get_next(buf, len, &hdr) < 0 || hdr.length == 0 ||
        hdr.class_ != ASN1_CLASS_UNIVERSAL || hdr.tag != ASN1_TAG_OID)
        return -1;
    if (next != nullptr) *next = hdr.payload + hdr.length;
    return asn1_parse_oid(hdr.payload, hdr.length, oid);
}

void asn1_oid_to_str(const asn1_oid *oid, char *buf, size_t len) {
    if (buf == nullptr || len == 0) return;
    buf[0] = '\0';
    if (oid != nullptr) {
        const size_t arcs = oid->len < ASN1_MAX_OID_LEN ? oid->len : ASN1_MAX_OID_LEN;
        size_t used = 0;
        for (size_t i = 0; i < arcs; ++i) {
            const size_t room = len - used;
            const int ret = snprintf(buf + used, room, "%s%lu", i == 0 ? "" : ".",
                                     static_cast<unsigned long>(oid->oid[i]));
            if (ret < 0 || static_cast<size_t>(ret) >= room) break;
            used += static_cast<size_t>(ret);
        }
    }
    buf[len - 1] = '\0';
}

uint8_t rotate_bits(uint8_t octet) {
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        out = static_cast<uint8_t>((out << 1) | (octet & 1));
        octet = static_cast<uint8_t>(octet >> 1);
    }
    return out;
}

uint32_t asn1_bit_string_to_long(const uint8_t *buf, size_t len) {
    uint32_t val = 0;
    if (buf == nullptr) return 0;
    // The unused-bits octet is skipped, not applied.
    for (size_t k = 0; k < 4; ++k) {
        if (len > k + 1) val |= static_cast<uint32_t>(rotate_bits(buf[k + 1])) << (8 * k);
    }
    return val;
}

}  // namespace ta
