// Builder of the TA's request containers: start byte 0xFE, 16-bit
// little-endian body length, elements of tag byte, 16-bit little-endian
// length and a value that starts on a 4-byte boundary. The layout is the
// one the TA's reader expects of a container held at a 4-aligned address
// (shared buffers always are), so offsets are aligned relative to the
// container's first byte; a container nested as a value lands on such a
// boundary by the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vexir/abi.h>

namespace vexir {

using Bytes = std::vector<uint8_t>;

// The most one request carries: a whole container, start byte and length
// included. No input a request takes can be longer.
inline constexpr size_t kMaxRequestLen = TLV_MAX_CONTAINER_LEN;

class TlvWriter {
public:
    TlvWriter();

    // Appends one element. Throws std::length_error when the value exceeds
    // 8188 bytes or the body would; the container is then unchanged.
    TlvWriter &add(TlvTag_t tag, const uint8_t *value, size_t len);
    TlvWriter &add(TlvTag_t tag, const Bytes &value) { return add(tag, value.data(), value.size()); }
    TlvWriter &add(TlvTag_t tag, const TlvWriter &nested) { return add(tag, nested.bytes()); }

    const Bytes &bytes() const { return buf_; }
    size_t size() const { return buf_.size(); }

private:
    Bytes buf_;
};

// The first element with `tag` of a container that fills `container`
// exactly, read by the same rules as the TA's reader; nullopt when the
// container is malformed or the tag absent.
std::optional<Bytes> tlv_find(const Bytes &container, TlvTag_t tag);

}  // namespace vexir
