// DER reader. Every octet is taken through one checked cursor, so no
// decoding step can read at or beyond the end of the caller's input; the
// public readers copy the caller's cursor and write it back only once the
// whole step has succeeded.
#include "x509/asn1.h"

#include <stdio.h>

namespace ta {

namespace {

bool take(asn1_cursor *c, uint8_t *octet) {
    if (c->left == 0) return false;
    *octet = *c->pos;
    ++c->pos;
    --c->left;
    return true;
}

}  // namespace

// Decodes the header at the front of `*c` into `*hdr` and moves `*c` to the
// first content octet. The caller's cursor is only written back by the
// public readers once the whole step has succeeded. Every form the inline
// decoder in asn1.h passes on ends here, and so does every failure.
bool asn1_detail::decode_header_full(asn1_cursor *c, asn1_hdr *hdr) {
    *hdr = asn1_hdr{};

    uint8_t id = 0;
    if (!take(c, &id)) return false;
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
            if (!take(c, &octet)) return false;
            tag = (tag << 7) | (octet & 0x7Fu);
        } while (octet & 0x80);
        hdr->tag = tag;
    }

    uint8_t l = 0;
    if (!take(c, &l)) return false;
    if (l < 0x80) {
        hdr->length = l;
    } else {
        if (l == 0xFF) return false;
        const unsigned n = l & 0x7Fu;
        if (n > 4) return false;
        // n = 0 (indefinite form) yields length 0.
        uint32_t length = 0;
        for (unsigned i = 0; i < n; ++i) {
            uint8_t octet = 0;
            if (!take(c, &octet)) return false;
            length = (length << 8) | octet;
        }
        hdr->length = length;
    }

    if (hdr->length > c->left) return false;
    hdr->payload = c->pos;
    return true;
}

bool asn1_detail::read_full(asn1_cursor *c, uint8_t cls, uint32_t tag, asn1_cursor *contents) {
    asn1_hdr hdr{};
    asn1_cursor rest = *c;
    if (!decode_header_full(&rest, &hdr) || hdr.class_ != cls || hdr.tag != tag) {
        *contents = asn1_cursor{};
        return false;
    }
    *contents = asn1_cursor{rest.pos, hdr.length};
    c->pos = rest.pos + hdr.length;
    c->left = rest.left - hdr.length;
    return true;
}

bool asn1_read_integer(asn1_cursor *c, asn1_cursor *magnitude) {
    if (!asn1_read(c, ASN1_CLASS_UNIVERSAL, ASN1_TAG_INTEGER, magnitude)) return false;
    if (magnitude->left != 0 && magnitude->pos[0] == 0x00) {
        uint8_t sign = 0;
        take(magnitude, &sign);
    }
    return true;
}

bool asn1_read_uint32(asn1_cursor *c, uint32_t *value) {
    asn1_cursor contents{};
    if (!asn1_read(c, ASN1_CLASS_UNIVERSAL, ASN1_TAG_INTEGER, &contents)) return false;
    uint32_t v = 0;
    uint8_t octet = 0;
    while (take(&contents, &octet)) v = (v << 8) | octet;
    *value = v;
    return true;
}

bool asn1_read_oid_arcs(asn1_cursor *c, asn1_oid *oid) {
    const uint8_t *pos = c->pos;
    const size_t left = c->left;
    asn1_cursor raw{};
    if (!asn1_read_oid(c, &raw)) return false;
    if (asn1_parse_oid(raw.pos, raw.left, oid) != 0) {
        c->pos = pos;
        c->left = left;
        return false;
    }
    return true;
}

bool asn1_read_bit_string(asn1_cursor *c, asn1_cursor *contents) {
    return asn1_read(c, ASN1_CLASS_UNIVERSAL, ASN1_TAG_BITSTRING, contents);
}

bool asn1_read_boolean(asn1_cursor *c, uint8_t *octet) {
    const uint8_t *pos = c->pos;
    const size_t left = c->left;
    asn1_cursor contents{};
    if (!asn1_read(c, ASN1_CLASS_UNIVERSAL, ASN1_TAG_BOOLEAN, &contents)) return false;
    if (contents.left != 1) {
        c->pos = pos;
        c->left = left;
        return false;
    }
    *octet = contents.pos[0];
    return true;
}

int asn1_get_next(const uint8_t *buf, size_t len, asn1_hdr *hdr) {
    if (hdr == nullptr) return -1;
    *hdr = asn1_hdr{};
    asn1_cursor c = asn1_cursor_init(buf, len);
    return asn1_read_header(&c, hdr) ? 0 : -1;
}

int asn1_parse_oid(const uint8_t *buf, size_t len, asn1_oid *oid) {
    if (oid == nullptr) return -1;
    *oid = asn1_oid{};
    if (buf == nullptr && len != 0) return -1;
    asn1_cursor c{buf, len};
    bool wide = false;

    while (c.left > 0) {
        // 64 bits hold every arc that fits 32 after the first
        // sub-identifier's split; `huge` marks one beyond even that.
        uint64_t value = 0;
        bool huge = false;
        uint8_t octet = 0;
        do {
            if (!take(&c, &octet)) return -1;  // ends inside a sub-identifier
            if (value > (UINT64_MAX >> 7)) huge = true;
            value = (value << 7) | (octet & 0x7Fu);
        } while (octet & 0x80);

        if (oid->len >= ASN1_MAX_OID_LEN) return -1;
        uint64_t arc = value;
        if (oid->len == 0) {
            uint32_t first = 2;
            if (!huge && value < 80) first = static_cast<uint32_t>(value / 40);
            oid->oid[0] = first;
            arc = value - 40u * first;
            oid->len = 1;
        }
        if (huge || arc > UINT32_MAX) {
            wide = true;
            arc = UINT32_MAX;
        }
        oid->oid[oid->len++] = static_cast<uint32_t>(arc);
    }
    if (wide) {
        oid->wide = buf;
        oid->wide_len = len;
    }
    return 0;
}

bool asn1_oid_is(const asn1_oid *oid, const uint32_t *arcs, size_t n) {
    if (oid == nullptr || oid->wide != nullptr || oid->len != n || n > ASN1_MAX_OID_LEN) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        if (oid->oid[i] != arcs[i]) return false;
    }
    return true;
}

bool asn1_oid_content_equal(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len) {
    asn1_cursor x = asn1_cursor_init(a, a_len);
    asn1_cursor y = asn1_cursor_init(b, b_len);
    while (x.left > 0 && y.left > 0) {
        // A leading 0x80 adds nothing to its sub-identifier.
        uint8_t ox = 0, oy = 0;
        while (x.left > 1 && x.pos[0] == 0x80) take(&x, &ox);
        while (y.left > 1 && y.pos[0] == 0x80) take(&y, &oy);
        do {
            if (!take(&x, &ox) || !take(&y, &oy) || ox != oy) return false;
        } while (ox & 0x80);
    }
    return x.left == 0 && y.left == 0;
}

namespace {

// The octets of an identifier's content without the 0x80 octets that pad
// a sub-identifier at its start: the minimal encoding, one octet at a time.
// Content that passed asn1_oid_content_check ends with a final octet, so a
// padding octet is never the last of its sub-identifier.
struct MinimalOctets {
    asn1_cursor c;
    bool at_start;

    // The next octet, or -1 at the end.
    int next() {
        uint8_t octet = 0;
        while (take(&c, &octet)) {
            if (at_start && octet == 0x80) continue;
            at_start = (octet & 0x80) == 0;
            return octet;
        }
        return -1;
    }
};

}  // namespace

int asn1_oid_content_compare(const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len) {
    MinimalOctets x{asn1_cursor_init(a, a_len), true};
    MinimalOctets y{asn1_cursor_init(b, b_len), true};
    for (;;) {
        const int ox = x.next();
        const int oy = y.next();
        if (ox != oy) return ox < oy ? -1 : 1;
        if (ox < 0) return 0;
    }
}

uint32_t asn1_oid_content_hash(const uint8_t *buf, size_t len) {
    // FNV-1a over the minimal octets.
    MinimalOctets m{asn1_cursor_init(buf, len), true};
    uint32_t h = 2166136261u;
    for (int octet = m.next(); octet >= 0; octet = m.next()) {
        h = (h ^ static_cast<uint32_t>(octet)) * 16777619u;
    }
    return h;
}

bool asn1_oid_content_check(const uint8_t *buf, size_t len, bool *padded) {
    *padded = false;
    if (buf == nullptr) return len == 0;
    // The limit of asn1_parse_oid: the first sub-identifier gives two arcs.
    size_t subs = 0;
    bool at_start = true;
    for (size_t i = 0; i < len; i++) {
        if (at_start && buf[i] == 0x80) *padded = true;
        at_start = (buf[i] & 0x80) == 0;
        if (at_start && ++subs > ASN1_MAX_OID_LEN - 1) return false;
    }
    return at_start;
}

int asn1_get_oid(const uint8_t *buf, size_t len, asn1_oid *oid, const uint8_t **next) {
    asn1_cursor c = asn1_cursor_init(buf, len);
    asn1_cursor raw{};
    if (!asn1_read_oid(&c, &raw)) return -1;
    // Set once the element is found, even when its content fails to decode.
    if (next != nullptr) *next = c.pos;
    return asn1_parse_oid(raw.pos, raw.left, oid);
}

namespace {

// Appends "." and the decimal text of the sub-identifier whose base-128
// groups are the `n` octets at `groups`, less `minus` (at most the
// value). The digits are built in place, lowest first, in the
// room left before the terminator, then turned around: no arc is too wide
// to write, only too wide for the buffer. False, with nothing of the arc
// kept, when it does not fit.
bool append_wide_arc(const uint8_t *groups, size_t n, uint32_t minus, char *buf, size_t len,
                     size_t *used) {
    const size_t start = *used + 1;
    if (start >= len - 1) return false;
    char *d = buf + start;
    const size_t room = len - 1 - start;
    // The value before `minus` comes off may take one digit more than the
    // result: the terminator's place holds it meanwhile.
    const size_t work = room + 1;
    size_t count = 0;
    for (size_t g = 0; g < n; g++) {
        unsigned carry = groups[g] & 0x7Fu;
        for (size_t i = 0; i < count; i++) {
            const unsigned x = static_cast<unsigned>(d[i]) * 128u + carry;
            d[i] = static_cast<char>(x % 10);
            carry = x / 10;
        }
        while (carry != 0) {
            if (count == work) return false;
            d[count++] = static_cast<char>(carry % 10);
            carry /= 10;
        }
    }
    unsigned borrow = 0;
    for (size_t i = 0; i < count && (minus != 0 || borrow != 0); i++) {
        int x = d[i] - static_cast<int>(minus % 10) - static_cast<int>(borrow);
        minus /= 10;
        borrow = x < 0 ? 1 : 0;
        if (x < 0) x += 10;
        d[i] = static_cast<char>(x);
    }
    while (count > 0 && d[count - 1] == 0) count--;
    if (count == 0) d[count++] = 0;
    if (count > room) return false;
    for (size_t i = 0; i < count / 2; i++) {
        const char t = d[i];
        d[i] = d[count - 1 - i];
        d[count - 1 - i] = t;
    }
    for (size_t i = 0; i < count; i++) d[i] = static_cast<char>('0' + d[i]);
    buf[*used] = '.';
    *used = start + count;
    buf[*used] = '\0';
    return true;
}

// The text of an identifier with a wide arc, from its content octets
// (which asn1_parse_oid has already decoded once).
void wide_oid_to_str(const asn1_oid *oid, char *buf, size_t len) {
    asn1_cursor c = asn1_cursor_init(oid->wide, oid->wide_len);
    size_t used = 0;
    bool first = true;
    while (c.left > 0) {
        const uint8_t *groups = c.pos;
        size_t n = 0;
        uint8_t octet = 0;
        uint32_t small = 0;  // the value while it is below 128 * 40
        do {
            if (!take(&c, &octet)) return;
            if (small < 128u * 40u) small = (small << 7) | (octet & 0x7Fu);
            n++;
        } while (octet & 0x80);
        uint32_t minus = 0;
        if (first) {
            // The first sub-identifier holds the first two arcs.
            const uint32_t top = small < 80 ? small / 40 : 2;
            const int ret = snprintf(buf, len, "%lu", static_cast<unsigned long>(top));
            if (ret < 0 || static_cast<size_t>(ret) >= len) return;
            used = static_cast<size_t>(ret);
            minus = 40u * top;
        }
        if (!append_wide_arc(groups, n, minus, buf, len, &used)) {
            buf[used] = '\0';  // the failed arc's digits stay behind it
            return;
        }
        first = false;
    }
}

}  // namespace

void asn1_oid_to_str(const asn1_oid *oid, char *buf, size_t len) {
    if (buf == nullptr || len == 0) return;
    buf[0] = '\0';
    if (oid != nullptr && oid->wide != nullptr) {
        wide_oid_to_str(oid, buf, len);
    } else if (oid != nullptr) {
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
