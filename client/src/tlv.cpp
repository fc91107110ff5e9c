/*
 * Builds and searches a container made of a start byte, a little-endian 16-bit length and a run of
 * tagged elements. Writer and reader share gap_at, so both place each value at the same 4-byte
 * aligned offset from the container's start.
 */
#include "vexir/tlv.h"

#include <stdexcept>

namespace vexir {
namespace {

// The outer mask turns a gap of 4 into 0: offset 6 gives 2, offset 8 gives 0.
size_t gap_at(size_t offset) { return (4 - (offset & 3)) & 3; }
uint32_t le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

}  // namespace

TlvWriter::TlvWriter() : buf_{TLV_START_BYTE, 0, 0} {}

TlvWriter &TlvWriter::add(TlvTag_t tag, const uint8_t *value, size_t len) {
    if (value == nullptr && len != 0) throw std::invalid_argument("TLV value is null");
    // Also keeps the sum for body from overflowing.
    if (len > TLV_MAX_VALUE_LEN)
        throw std::length_error("TLV value of " + std::to_string(len) +
                                " bytes exceeds the 8188-byte limit");
    const size_t value_off = buf_.size() + 3;
    const size_t gap = gap_at(value_off);
    const size_t body = buf_.size() - TAGLENGTH_FIELD_SIZE + 3 + gap + len;
    // Checked before the first push_back, so a refused element leaves the container unchanged.
    if (body > TLV_MAX_VALUE_LEN)
        throw std::length_error("request container would be " + std::to_string(body + 3) +
                                " bytes, over the 8191-byte limit");
    buf_.push_back(static_cast<uint8_t>(tag));
    buf_.push_back(static_cast<uint8_t>(len & 0xFF));
    buf_.push_back(static_cast<uint8_t>(len >> 8));
    buf_.insert(buf_.end(), gap, 0);
    if (len != 0) buf_.insert(buf_.end(), value, value + len);
    // A first value of 5 bytes gets a gap of 2, making body 3 + 2 + 5 = 10.
    buf_[1] = static_cast<uint8_t>(body & 0xFF);
    buf_[2] = static_cast<uint8_t>(body >> 8);
    return *this;
}

// Returns a copy of the first match; an empty value differs from nullopt.
std::optional<Bytes> tlv_find(const Bytes &c, TlvTag_t tag) {
    if (c.size() < TAGLENGTH_FIELD_SIZE || c[0] != TLV_START_BYTE) return std::nullopt;
    if (le16(&c[1]) != c.size() - TAGLENGTH_FIELD_SIZE) return std::nullopt;
    size_t off = TAGLENGTH_FIELD_SIZE;
    while (off + 3 <= c.size()) {
        const size_t len = le16(&c[off + 1]);
        const size_t value_off = off + 3 + gap_at(off + 3);
        if (c[off] == static_cast<unsigned>(tag)) {
            if (value_off + len > c.size()) return std::nullopt;
            return Bytes(c.begin() + static_cast<std::ptrdiff_t>(value_off),
                         c.begin() + static_cast<std::ptrdiff_t>(value_off + len));
        }
        // An overlong skipped element moves off past the end, which stops the loop.
        off = value_off + len;
    }
    return std::nullopt;
}

}  // namespace vexir
