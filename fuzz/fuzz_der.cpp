// The DER reader: every element of arbitrary input, nested ones included,
// its header (the inline decoder against the full one), object identifiers
// (against a reference decoder, and matched on their octets against
// matching on their arcs), their dotted text into tight buffers, and BIT
// STRING masks.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "x509/asn1.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "vexir-fuzz: der: %s\n", what);
    abort();
}

constexpr int kMaxDepth = 32;
constexpr int kMaxElements = 4096;
// Identifiers kept for check_order, which compares them three at a time.
constexpr size_t kMaxOrdered = 16;

// The decoding rules of object identifier content, written out again: an
// arc beyond 32 bits is held as UINT32_MAX and marks the identifier wide.
int ref_parse_oid(const uint8_t *p, size_t n, ta::asn1_oid *oid) {
    // Slots past the last arc must be zero, since check_content compares the whole arc array.
    memset(oid, 0, sizeof *oid);
    size_t i = 0;
    bool wide = false;
    while (i < n) {
        unsigned __int128 v = 0;
        bool beyond = false;  // more than 128 bits: wide whatever the split
        uint8_t b = 0;
        do {
            if (i >= n) return -1;
            b = p[i++];
            // A value with any of its top seven bits set would lose them in the next shift by 7
            // (128 - 7 = 121). The loop still reads on to the arc's last octet.
            if (v >> 121) beyond = true;
            v = v << 7 | (b & 0x7F);
        } while (b & 0x80);
        // Tested before an arc is stored, so an identifier that exactly fills the array is
        // accepted and one more arc fails.
        if (oid->len == ta::ASN1_MAX_OID_LEN) return -1;
        if (oid->len == 0) {
            // The first encoded value packs two arcs as 40 * first + second, and first is 2 for
            // everything from 80 up. Octet 2A is 42, giving 1 and 2; octets 88 37 are 1079, giving
            // 2 and 999. A value beyond 128 bits has lost its top bits and could look small, so it
            // is forced to 2.
            const unsigned __int128 first = (!beyond && v < 80) ? v / 40 : 2;
            oid->oid[oid->len++] = static_cast<uint32_t>(first);
            v -= 40 * first;
        }
        // An arc of exactly 0xFFFFFFFF is stored as it is without the mark; only wide tells it
        // from a larger one held at the same value.
        if (beyond || v > 0xFFFFFFFFu) {
            wide = true;
            v = 0xFFFFFFFFu;
        }
        oid->oid[oid->len++] = static_cast<uint32_t>(v);
    }
    if (wide) {
        // Points into the caller's content, not at a copy, so the pointer comparison in
        // check_content relies on both decoders being given the same p.
        oid->wide = p;
        oid->wide_len = n;
    }
    return 0;
}

// Dotted text of decodable content whose arcs all fit 128 bits; false for
// wider ones.
bool ref_oid_text(const uint8_t *p, size_t n, std::string *text) {
    text->clear();
    size_t i = 0;
    bool first = true;
    while (i < n) {
        unsigned __int128 v = 0;
        uint8_t b = 0;
        do {
            // Stops before a shift would drop bits; the caller then skips the text comparison.
            if (i >= n || (v >> 121) != 0) return false;
            b = p[i++];
            v = v << 7 | (b & 0x7F);
        } while (b & 0x80);
        if (first) {
            const unsigned top = v < 80 ? static_cast<unsigned>(v / 40) : 2;
            *text += static_cast<char>('0' + top);
            v -= 40 * top;
            first = false;
        }
        std::string digits;
        do {
            // Digits come out lowest first, hence the insertion at the front. The do loop runs
            // once even for 0, so a zero arc prints as "0".
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
            v /= 10;
        } while (v != 0);
        *text += "." + digits;
    }
    return true;
}

// Skips the first octet, the count of unused bits, and mirrors up to four more so that the
// string's first bit becomes bit 0. Content 07 80 gives 1 and 07 00 80 gives 0x100. Content of one
// octet or none gives 0.
uint32_t ref_bits(const uint8_t *p, size_t n) {
    uint32_t r = 0;
    for (size_t k = 0; k < 4 && n > k + 1; ++k) {
        uint8_t o = p[k + 1], rev = 0;
        for (int b = 0; b < 8; ++b)
            if (o & (1u << b)) rev |= static_cast<uint8_t>(0x80u >> b);
        r |= static_cast<uint32_t>(rev) << (8 * k);
    }
    return r;
}

void check_oid_text(const ta::asn1_oid &oid, size_t cap) {
    // An exact heap buffer per size, so that a write past it is caught.
    std::vector<char> buf(cap ? cap : 1, 'x');
    ta::asn1_oid_to_str(&oid, buf.data(), cap);
    // With no capacity the buffer still has one real byte, which must keep its filler.
    if (cap == 0) {
        if (buf[0] != 'x') fail("asn1_oid_to_str wrote into a 0-byte buffer");
        return;
    }
    // The buffer was filled with 'x', so a zero found here was written by the call.
    if (memchr(buf.data(), 0, cap) == nullptr) fail("asn1_oid_to_str left the text open");
}

// Takes any octets, not only those of an identifier: refusal is compared as closely as success,
// and the bit string check runs either way.
void check_content(const uint8_t *p, size_t n) {
    ta::asn1_oid got{}, want{};
    const int g = ta::asn1_parse_oid(p, n, &got);
    if (g != ref_parse_oid(p, n, &want)) fail("asn1_parse_oid status differs");
    if (g == 0) {
        if (got.len != want.len || memcmp(got.oid, want.oid, sizeof got.oid) != 0)
            fail("asn1_parse_oid arcs differ");
        if (got.wide != want.wide || got.wide_len != want.wide_len)
            fail("asn1_parse_oid wide mark differs");
        std::string text;
        if (got.wide != nullptr && ref_oid_text(p, n, &text)) {
            std::vector<char> buf(text.size() + 1, 'x');
            ta::asn1_oid_to_str(&got, buf.data(), buf.size());
            if (text != buf.data()) fail("wide identifier text differs");
        }
        check_oid_text(got, 0);
        check_oid_text(got, 1);
        check_oid_text(got, 7);
        // Gives capacities from 2 to 65 that vary with the content length, so text is cut at many
        // different places.
        check_oid_text(got, n % 64 + 2);
        check_oid_text(got, 256);
    }
    // Names and extensions match identifiers on their content octets: the
    // same decisions as on the decoded arcs.
    bool padded = false;
    // Must come before the matching below, which takes the padded flag set here.
    if (ta::asn1_oid_content_check(p, n, &padded) != (g == 0)) fail("asn1_oid_content_check differs");
    if (g == 0) {
        static constexpr uint32_t kBc[] = {2, 5, 29, 19}, kCn[] = {2, 5, 4, 3},
                                  kSha256Rsa[] = {1, 2, 840, 113549, 1, 1, 11},
                                  kUid[] = {0, 9, 2342, 19200300, 100, 1, 1};
        static constexpr ta::asn1_oid_der kDer[] = {
            ta::asn1_oid_encode(kBc), ta::asn1_oid_encode(kCn), ta::asn1_oid_encode(kSha256Rsa),
            ta::asn1_oid_encode(kUid)};
        const uint32_t *arcs[] = {kBc, kCn, kSha256Rsa, kUid};
        // The entries of arcs, counts and kDer correspond by index, so a new identifier has to be
        // added to all three.
        const size_t counts[] = {4, 4, 7, 7};
        const ta::asn1_cursor raw{p, n};
        for (size_t i = 0; i < 4; i++) {
            if (ta::asn1_oid_content_is(raw, padded, kDer[i]) !=
                ta::asn1_oid_is(&got, arcs[i], counts[i]))
                fail("asn1_oid_content_is differs from asn1_oid_is");
        }
    }
    if (ta::asn1_bit_string_to_long(p, n) != ref_bits(p, n)) fail("bit string mask differs");
}

// Identifiers are sorted and hashed by their content octets: the order and
// the hash must see two as the same exactly when asn1_oid_content_equal
// does, whatever their padding. Checked on every pair and triple of the
// identifiers an input holds, and on each against a copy with one more
// padding octet.
void check_order(const std::vector<ta::asn1_cursor> &ids) {
    auto cmp = [](const ta::asn1_cursor &a, const ta::asn1_cursor &b) {
        return ta::asn1_oid_content_compare(a.pos, a.left, b.pos, b.left);
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const ta::asn1_cursor &a : ids) {
        const uint32_t hash = ta::asn1_oid_content_hash(a.pos, a.left);
        std::vector<uint8_t> padded(a.pos, a.pos + a.left);
        size_t at = 0;  // the start of the sub-identifier picked by the length
        for (size_t i = 0, subs = 0; i + 1 < padded.size() && subs < a.left % 7; i++) {
            if ((padded[i] & 0x80) == 0) {
                at = i + 1;
                subs++;
            }
        }
        padded.insert(padded.begin() + static_cast<long>(at), 0x80);
        const ta::asn1_cursor p{padded.data(), padded.size()};
        if (!ta::asn1_oid_content_equal(a.pos, a.left, p.pos, p.left) || cmp(a, p) != 0 ||
            ta::asn1_oid_content_hash(p.pos, p.left) != hash)
            fail("a padded identifier is not the same one");
        for (const ta::asn1_cursor &b : ids) {
            const int ab = cmp(a, b);
            if ((ab == 0) != ta::asn1_oid_content_equal(a.pos, a.left, b.pos, b.left))
                fail("asn1_oid_content_compare differs from asn1_oid_content_equal");
            if (sign(ab) != -sign(cmp(b, a))) fail("asn1_oid_content_compare is not antisymmetric");
            if (sign(cmp(p, b)) != sign(ab)) fail("padding moves an identifier in the order");
            if (ab == 0 && ta::asn1_oid_content_hash(b.pos, b.left) != hash)
                fail("equal identifiers hash differently");
            for (const ta::asn1_cursor &c : ids) {
                if (ab <= 0 && cmp(b, c) <= 0 && cmp(a, c) > 0)
                    fail("asn1_oid_content_compare is not transitive");
            }
        }
    }
}

void walk(const uint8_t *buf, size_t len, int depth, int *elements,
          std::vector<ta::asn1_cursor> *ids) {
    const uint8_t *end = buf + len;
    while (buf < end && *elements < kMaxElements) {
        ++*elements;
        const size_t left = static_cast<size_t>(end - buf);
        ta::asn1_hdr hdr;
        memset(&hdr, 0xA5, sizeof hdr);
        const int got_next = ta::asn1_get_next(buf, left, &hdr);
        // The inline decoder of the usual forms against the full one.
        ta::asn1_hdr full;
        memset(&full, 0xA5, sizeof full);
        ta::asn1_cursor c{buf, left};
        const bool full_ok = ta::asn1_detail::decode_header_full(&c, &full);
        if (full_ok != (got_next == 0) || full.payload != hdr.payload || full.tag != hdr.tag ||
            full.length != hdr.length || full.class_ != hdr.class_ ||
            full.constructed != hdr.constructed || full.identifier != hdr.identifier)
            fail("inline header decoder differs from the full one");
        if (got_next != 0) {
            if (hdr.payload != nullptr) fail("failed header has a payload");
            return;
        }
        if (hdr.payload == nullptr || hdr.payload <= buf || hdr.payload > end ||
            hdr.length > static_cast<size_t>(end - hdr.payload))
            fail("header outside its input");
        if (hdr.identifier != *buf || hdr.class_ != *buf >> 6 ||
            hdr.constructed != ((*buf & 0x20) ? 1 : 0))
            fail("identifier fields do not match the octet");

        const uint8_t *next = nullptr;
        ta::asn1_oid oid{};
        if (ta::asn1_get_oid(buf, left, &oid, &next) == 0 &&
            (hdr.tag != ta::ASN1_TAG_OID || hdr.class_ != 0 || hdr.length == 0))
            fail("asn1_get_oid accepted a non-OID element");
        if (next != nullptr && next != hdr.payload + hdr.length) fail("asn1_get_oid next");

        check_content(hdr.payload, hdr.length);
        bool padded = false;
        if (hdr.tag == ta::ASN1_TAG_OID && hdr.class_ == 0 && hdr.length > 0 && ids->size() < kMaxOrdered &&
            ta::asn1_oid_content_check(hdr.payload, hdr.length, &padded))
            ids->push_back({hdr.payload, hdr.length});
        if (depth < kMaxDepth) {
            if (hdr.constructed) {
                walk(hdr.payload, hdr.length, depth + 1, elements, ids);
            } else if (hdr.tag == ta::ASN1_TAG_OCTETSTRING) {
                walk(hdr.payload, hdr.length, depth + 1, elements, ids);
            } else if (hdr.tag == ta::ASN1_TAG_BITSTRING && hdr.length > 0) {
                walk(hdr.payload + 1, hdr.length - 1, depth + 1, elements, ids);
            }
        }
        buf = hdr.payload + hdr.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vexir_fuzz::HeapBalance balance("the DER reader");
    int elements = 0;
    std::vector<ta::asn1_cursor> ids;
    walk(data, size, 0, &elements, &ids);
    check_order(ids);
    check_content(data, size);
    return 0;
}
