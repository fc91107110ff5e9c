// DER generator. Sizes are computed from the tree on demand (nothing is
// cached in it); a node is written only after its total size has been
// checked against the capacity, so the output is never overrun.
//
// Sizes are summed with saturation: a tree too large to encode yields a
// size no buffer can hold instead of one that wrapped around to a small
// number. A node whose value the write needs but which is null (or a
// string record with a negative size) is refused rather than dereferenced.
#include "x509/asn1gen.h"

#include <string.h>

#include <openssl/bn.h>

#include "common/DebugPrint.h"
#include "crypto/sec_alloc.h"

namespace ta {

bool asn1_is_constructed(asn1_type_t type) {
    switch (type) {
    case ASN1_TYPE_SEQUENCE:
    case ASN1_TYPE_SET:
    case ASN1_TYPE_EXPL_0:
    case ASN1_TYPE_IMPL_0:
    case ASN1_TYPE_EXPL_1:
    case ASN1_TYPE_EXPL_3:
        return true;
    default:
        return false;
    }
}

namespace {

constexpr uint32_t kMaxContent = 0xFFFFFF;  // largest length with 3 length octets

// The test subtracts from the maximum instead of adding first, so it cannot wrap itself:
// 0xFFFFFFF0 + 0x20 compares against 0xFFFFFFDF and gives UINT32_MAX.
uint32_t sat_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Nested types carry the constructed bit 0x20 (SEQUENCE is 0x10 | 0x20); the explicit context tags
// are 0x80 | 0x20 plus their number. RAW has no tag, and asn1_gen_field does not ask for one.
uint8_t tag_octet(asn1_type_t t) {
    switch (t) {
    case ASN1_TYPE_BOOLEAN: return 0x01;
    case ASN1_TYPE_LONG: return 0x02;
    case ASN1_TYPE_BIGNUM: return 0x02;
    case ASN1_TYPE_NULL: return 0x05;
    case ASN1_TYPE_BITSTRING: return 0x03;
    case ASN1_TYPE_OCTETSTRING: return 0x04;
    case ASN1_TYPE_OBJECT: return 0x06;
    case ASN1_TYPE_UTF8STRING: return 0x0C;
    case ASN1_TYPE_IA5STRING: return 0x16;
    case ASN1_TYPE_PRINTABLE_STRING: return 0x13;
    case ASN1_TYPE_UTCTIME: return 0x17;
    case ASN1_TYPE_SEQUENCE: return 0x30;
    case ASN1_TYPE_SET: return 0x31;
    case ASN1_TYPE_EXPL_0: return 0xA0;
    case ASN1_TYPE_IMPL_0: return 0x80;
    case ASN1_TYPE_EXPL_1: return 0xA1;
    case ASN1_TYPE_EXPL_3: return 0xA3;
    default: return 0;
    }
}

// The number sits in the pointer itself and is never dereferenced, so a null value is simply the
// integer 0.
uint32_t long_of(const asn1_gen_t *f) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f->value));
}

const asn1_string_t *string_of(const asn1_gen_t *f) {
    return static_cast<const asn1_string_t *>(f->value);
}

// Null data is accepted for an empty string. Ruling out negative sizes here is what makes the
// later casts to unsigned types sound.
bool string_ok(const asn1_string_t *s) {
    return s != nullptr && s->size >= 0 && (s->size == 0 || s->data != nullptr);
}

// Base-128 groups of one object identifier sub-identifier.
uint32_t oid_groups(uint64_t v) {
    // Starts at one because the value 0 still takes a group. For 840, one shift leaves 6 and the
    // next leaves 0, so the count is 2.
    uint32_t n = 1;
    while (v >>= 7) ++n;
    return n;
}

// The first sub-identifier; 64 bits so that 40 * first + second cannot wrap.
uint64_t oid_first(const asn1_object_t *o) {
    // Needs at least two arcs; the callers check size first. Arcs 1 and 2 merge into 42, a single
    // octet 0x2A.
    return 40ull * o->content[0] + o->content[1];
}

bool object_ok(const asn1_object_t *o) {
    return o != nullptr && (o->size < 2 || o->content != nullptr);
}

// Octets of the unsigned value, with a leading zero when the top octet has
// its high bit set.
uint32_t long_bytes(uint32_t v) {
    uint32_t n = 0;
    uint32_t top = 0;
    // The body runs at least once, so 0 counts as one octet. 128 ends with top = 0x80 and needs
    // two octets (00 80), while 256 ends with top = 0x01 and also needs two (01 00).
    do {
        top = v & 0xFF;
        v >>= 8;
        ++n;
    } while (v != 0);
    return (top & 0x80) ? n + 1 : n;
}

// Magnitude octets of a BIGNUM. Zero gets one octet (00): the DER INTEGER
// zero, where an empty content would not be an INTEGER at all.
uint32_t bignum_magnitude(const BIGNUM *bn) {
    const int bits = BN_num_bits(bn);
    return bits <= 0 ? 0 : static_cast<uint32_t>((bits + 7) / 8);
}

uint32_t bignum_bytes(const BIGNUM *bn) {
    const uint32_t mag = bignum_magnitude(bn);
    if (mag == 0) return 1;
    // A bit length divisible by 8 means the top bit of the top octet is set, which an INTEGER
    // would read as a sign. A 256-bit number therefore takes 33 octets, a 255-bit one 32.
    return BN_num_bits(bn) % 8 == 0 ? mag + 1 : mag;
}

// Declared ahead because sizing is mutually recursive: a list sums its fields, and a nested field
// sizes its own list.
uint32_t asn1_get_field_bytes_checked(const asn1_gen_t *field);

uint32_t asn1_get_seq_bytes(const asn1_gen_t *seq) {
    uint32_t total = 0;
    if (seq == nullptr) return 0;
    // Nothing carries an element count, so an array without its ASN1_TYPE_END entry would be read
    // past its end.
    for (const asn1_gen_t *f = seq; f->type != ASN1_TYPE_END; ++f)
        total = sat_add(total, asn1_get_field_bytes_checked(f));
    return total;
}

uint32_t asn1_get_val_bytes(const asn1_gen_t *f) {
    if (asn1_is_constructed(f->type))
        return asn1_get_seq_bytes(static_cast<const asn1_gen_t *>(f->value));
    switch (f->type) {
    case ASN1_TYPE_BOOLEAN:
        return 1;
    case ASN1_TYPE_LONG:
        return long_bytes(long_of(f));
    case ASN1_TYPE_BIGNUM:
        return f->value ? bignum_bytes(static_cast<const BIGNUM *>(f->value)) : 0;
    case ASN1_TYPE_NULL:
        return 0;
    case ASN1_TYPE_BITSTRING:
        return string_ok(string_of(f)) ? static_cast<uint32_t>(string_of(f)->size) + 1 : 0;
    case ASN1_TYPE_OCTETSTRING:
    case ASN1_TYPE_RAW:
        return string_ok(string_of(f)) ? static_cast<uint32_t>(string_of(f)->size) : 0;
    case ASN1_TYPE_OBJECT: {
        const asn1_object_t *o = static_cast<const asn1_object_t *>(f->value);
        if (!object_ok(o) || o->size < 2) return 0;
        uint32_t n = oid_groups(oid_first(o));
        for (int32_t i = 2; i < o->size; ++i) n = sat_add(n, oid_groups(o->content[i]));
        return n;
    }
    case ASN1_TYPE_UTF8STRING:
    case ASN1_TYPE_IA5STRING:
    case ASN1_TYPE_PRINTABLE_STRING:
    case ASN1_TYPE_UTCTIME: {
        if (f->value == nullptr) return 0;
        const size_t n = strlen(static_cast<const char *>(f->value));
        return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    }
    default:
        printf("[E]VEXIR asn1_get_val_bytes: unknown type: %d\n", static_cast<int>(f->type));
        return 0;
    }
}

uint32_t asn1_get_len_bytes(uint32_t len) {
    if (len <= 0x7F) return 1;
    if (len <= 0xFF) return 2;
    if (len <= 0xFFFF) return 3;
    if (len <= kMaxContent) return 4;
    printf("[D]VEXIR asn1_get_len_bytes: too big length for ASN.1\n");
    // Zero is not an error the size pass acts on; asn1_gen_field turns such a node down by
    // comparing its content with kMaxContent.
    return 0;
}

uint32_t asn1_get_field_bytes_checked(const asn1_gen_t *field) {
    const uint32_t val = asn1_get_val_bytes(field);
    // RAW content is copied as it stands, with no tag or length added, so its size is the content
    // size. Any other node adds both: 200 content octets make 1 + 2 + 200 = 203.
    if (field->type == ASN1_TYPE_RAW) return val;
    return sat_add(1 + asn1_get_len_bytes(val), val);
}

// Writes the length octets; returns how many.
uint32_t asn1_set_len(uint8_t *out, uint32_t len) {
    if (len <= 0x7F) {
        out[0] = static_cast<uint8_t>(len);
        return 1;
    }
    // Long form: the first octet is 0x80 plus the number of length octets, so 300 becomes 82 01
    // 2C. The length must not exceed kMaxContent, or its top bits would be lost; asn1_gen_field
    // checks that before calling.
    const uint32_t n = len <= 0xFF ? 1 : len <= 0xFFFF ? 2 : 3;
    out[0] = static_cast<uint8_t>(0x80 | n);
    for (uint32_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(len >> (8 * (n - 1 - i)));
    return 1 + n;
}

// One sub-identifier in base 128, most significant group first, bit 0x80
// on every group but the last.
uint32_t asn1_set_object_recurse(uint8_t *out, uint64_t v) {
    const uint32_t n = oid_groups(v);
    for (uint32_t i = 0; i < n; ++i) {
        // 840 splits into the groups 6 and 72 and comes out as 86 48.
        const uint8_t group = static_cast<uint8_t>((v >> (7 * (n - 1 - i))) & 0x7F);
        out[i] = static_cast<uint8_t>(i + 1 < n ? group | 0x80 : group);
    }
    return n;
}

uint32_t asn1_set_object(uint8_t *out, const asn1_object_t *o) {
    if (o->size < 2) return 0;
    uint32_t pos = asn1_set_object_recurse(out, oid_first(o));
    for (int32_t i = 2; i < o->size; ++i) pos += asn1_set_object_recurse(out + pos, o->content[i]);
    return pos;
}

// The octets counted by long_bytes, big-endian.
uint32_t asn1_set_long_recurse(uint8_t *out, uint32_t v) {
    const uint32_t n = long_bytes(v);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t shift = 8 * (n - 1 - i);
        // A value with bit 31 set takes five octets, making the first shift 32, which is undefined
        // for a 32-bit operand. That octet is the leading zero: 0x80000000 is written as 00 80 00
        // 00 00.
        out[i] = shift >= 32 ? 0 : static_cast<uint8_t>(v >> shift);
    }
    return n;
}

// Whether the write pass has everything the node's type needs.
bool value_ok(const asn1_gen_t *f) {
    switch (f->type) {
    case ASN1_TYPE_BOOLEAN:
    // For these types null is a meaningful value or is ignored, so there is nothing to refuse.
    case ASN1_TYPE_LONG:
    case ASN1_TYPE_NULL:
        return true;
    case ASN1_TYPE_BITSTRING:
    case ASN1_TYPE_OCTETSTRING:
    case ASN1_TYPE_RAW:
        return string_ok(string_of(f));
    case ASN1_TYPE_OBJECT:
        return object_ok(static_cast<const asn1_object_t *>(f->value));
    default:
        return f->value != nullptr;
    }
}

// Writes the children back to back, recursing through asn1_gen_field. The result is negative on
// failure, otherwise the size of the last child (0 for an empty list), not the sum; the caller
// looks at its sign alone. Children written before a failure stay in the buffer.
int32_t asn1_gen_seq_helper(uint8_t *out, uint32_t out_len, const asn1_gen_t *seq) {
    int32_t last = 0;
    uint32_t left = out_len;
    uint8_t *pos = out;
    for (const asn1_gen_t *f = seq; f->type != ASN1_TYPE_END; ++f) {
        const uint32_t size = asn1_get_field_bytes_checked(f);
        if (left < size) {
            printf("[D]VEXIR asn1_gen_seq_helper: not enough space to write SEQUENCE\n");
            return -2;
        }
        last = asn1_gen_field(pos, left, f);
        if (last < 0) return last;
        pos += size;
        left -= size;
    }
    return last;
}

}  // namespace

// A size does not promise that the write will succeed: an OCTET STRING with a null record is sized
// as 2 octets, yet asn1_gen_field refuses it.
uint32_t asn1_get_field_bytes(const asn1_gen_t *field) {
    return field == nullptr ? 0 : asn1_get_field_bytes_checked(field);
}

int32_t asn1_gen_field(uint8_t *out, uint32_t out_len, const asn1_gen_t *field) {
    if (out == nullptr || field == nullptr) return -2;
    const uint32_t total = asn1_get_field_bytes_checked(field);
    // The content writers below take no capacity of their own, so this comparison has to come
    // before any octet is stored.
    if (out_len < total) {
        printf("[E]VEXIR asn1_gen_field: not enough space to write ASN.1\n");
        return -2;
    }
    // Relies on the numeric order of the enumerators: a type numbered outside BOOLEAN to RAW is
    // refused even if the switches know it.
    if (field->type < ASN1_TYPE_BOOLEAN || field->type > ASN1_TYPE_RAW) {
        printf("[D]VEXIR asn1_gen_field: unknown type: %d\n", static_cast<int>(field->type));
        return -2;
    }
    // Has to precede the switch below, which dereferences the value without further checks; the
    // size pass above tolerates null.
    if (!value_ok(field)) return -2;
    const uint32_t val = asn1_get_val_bytes(field);
    // Beyond three length octets the node cannot be encoded.
    if (field->type != ASN1_TYPE_RAW && val > kMaxContent) return -2;

    uint32_t pos = 0;
    if (field->type != ASN1_TYPE_RAW) {
        out[pos++] = tag_octet(field->type);
        pos += asn1_set_len(out + pos, val);
    }
    uint8_t *content = out + pos;

    switch (field->type) {
    case ASN1_TYPE_BOOLEAN:
        content[0] = field->value != nullptr ? 0xFF : 0x00;
        break;
    case ASN1_TYPE_LONG:
        asn1_set_long_recurse(content, long_of(field));
        break;
    case ASN1_TYPE_BIGNUM: {
        const BIGNUM *bn = static_cast<const BIGNUM *>(field->value);
        const uint32_t mag = bignum_magnitude(bn);
        uint32_t at = 0;
        // Must match the condition in bignum_bytes, or the content would differ from the length
        // already written. Zero is finished by this one octet.
        if (mag == 0 || BN_num_bits(bn) % 8 == 0) content[at++] = 0x00;
        const int wrote = mag == 0 ? 0 : BN_bn2bin(bn, content + at);
        if (wrote < 0 || static_cast<uint32_t>(wrote) != mag)
            printf("[E]VEXIR asn1_gen_field: wrote incomplete BIGNUM\n");
        break;
    }
    case ASN1_TYPE_NULL:
        break;
    case ASN1_TYPE_BITSTRING: {
        const asn1_string_t *s = string_of(field);
        content[0] = static_cast<uint8_t>(s->unused);
        if (s->size > 0) memcpy(content + 1, s->data, static_cast<size_t>(s->size));
        break;
    }
    case ASN1_TYPE_OCTETSTRING:
    case ASN1_TYPE_RAW: {
        const asn1_string_t *s = string_of(field);
        // An empty string may have null data, and memcpy must not be given a null pointer even for
        // zero octets.
        if (s->size > 0) memcpy(content, s->data, static_cast<size_t>(s->size));
        break;
    }
    case ASN1_TYPE_OBJECT:
        asn1_set_object(content, static_cast<const asn1_object_t *>(field->value));
        break;
    case ASN1_TYPE_UTF8STRING:
    case ASN1_TYPE_IA5STRING:
    case ASN1_TYPE_PRINTABLE_STRING:
    case ASN1_TYPE_UTCTIME:
        // The size came from strlen, so the terminating zero is not copied.
        if (val > 0) memcpy(content, field->value, val);
        break;
    default: {
        // The subtraction cannot wrap: the capacity is at least the total, which includes the tag
        // and length octets counted in pos.
        const int32_t r = asn1_gen_seq_helper(content, out_len - pos,
                                              static_cast<const asn1_gen_t *>(field->value));
        if (r < 0) return r;
        break;
    }
    }
    return static_cast<int32_t>(total);
}

int32_t asn1_gen_sequence(uint8_t *out, uint32_t out_len, const asn1_gen_t *seq) {
    if (out == nullptr || seq == nullptr) return -2;
    // The wrapper borrows the caller's list for the duration of the call, so the list itself needs
    // no outer SEQUENCE node.
    const asn1_gen_t wrapper = {ASN1_TYPE_SEQUENCE, seq};
    const int32_t r = asn1_gen_field(out, out_len, &wrapper);
    if (r < 0) {
        printf("[D]VEXIR asn1_gen_sequence: error while generation of ASN.1\n");
        return r;
    }
    return static_cast<int32_t>(asn1_get_field_bytes_checked(&wrapper));
}

int32_t asn1_validate(const asn1_gen_t *seq) {
    if (seq == nullptr) return -2;
    for (const asn1_gen_t *f = seq; f->type != ASN1_TYPE_END; ++f) {
        if (f->value == nullptr && f->type != ASN1_TYPE_NULL && f->type != ASN1_TYPE_LONG)
            return -2;
        if (asn1_is_constructed(f->type) &&
            asn1_validate(static_cast<const asn1_gen_t *>(f->value)) != 0)
            return -2;
    }
    return 0;
}

// ---- Shared identifiers ----------------------------------------------------

namespace {

const uint32_t rsaEncryptionOID[] = {1, 2, 840, 113549, 1, 1, 1};
const uint32_t ecPublicKeyOID[] = {1, 2, 840, 10045, 2, 1};
const uint32_t secp256k1OID[] = {1, 3, 132, 0, 10};

}  // namespace

const asn1_object_t rsaEncryption = asn1_object_of(rsaEncryptionOID);
const asn1_object_t ecPublicKey = asn1_object_of(ecPublicKeyOID);
const asn1_object_t secp256k1 = asn1_object_of(secp256k1OID);

const asn1_gen_t AlgorithmIdentifierRSA[3] = {
    {ASN1_TYPE_OBJECT, &rsaEncryption}, {ASN1_TYPE_NULL, nullptr}, {ASN1_TYPE_END, nullptr}};
const asn1_gen_t AlgorithmIdentifierEC[3] = {
    {ASN1_TYPE_OBJECT, &ecPublicKey}, {ASN1_TYPE_OBJECT, &secp256k1}, {ASN1_TYPE_END, nullptr}};

// ---- Release -----------------------------------------------------------------

void asn1_free_ext(asn1_gen_t *list) {
    if (list == nullptr) return;
    for (asn1_gen_t *node = list; node->type != ASN1_TYPE_END; node++) {
        if (node->type == ASN1_TYPE_BITSTRING || node->type == ASN1_TYPE_OCTETSTRING) {
            asn1_string_t *str = static_cast<asn1_string_t *>(const_cast<void *>(node->value));
            if (str != nullptr) {
                sec_free(str->data);
                sec_free(str);
            }
        }
    }
    sec_free(list);
}

void asn1_free(asn1_gen_t *list) {
    if (list == nullptr) return;
    for (asn1_gen_t *node = list; node->type != ASN1_TYPE_END; node++) {
        void *value = const_cast<void *>(node->value);
        if (asn1_is_constructed(node->type))
            asn1_free(static_cast<asn1_gen_t *>(value));
        else if (node->type == ASN1_TYPE_UTF8STRING || node->type == ASN1_TYPE_PRINTABLE_STRING)
            sec_free(value);
    }
    sec_free(list);
}

}  // namespace ta
