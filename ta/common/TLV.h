// The tag-length-value container of every request, of the attribute field
// nested in a request and of the VEXIR key blob: start byte 0xFE, 16-bit
// little-endian body length, then elements of a tag byte, a 16-bit
// little-endian length and a value that starts on a 4-byte address.
#pragma once

#include <stdint.h>

#include <vexir/abi.h>

namespace ta {

// Makes an empty container in `tlvLen` bytes (all cleared, so later gaps
// read as zero). 0, or -2 if the buffer cannot hold the 3-byte header.
int tlvInit(uint8_t *tlv, uint32_t tlvLen);

// Appends one element; `tlvLen` is the buffer's capacity. 0, -2 (bad
// argument, does not fit) or -3 (body would exceed 8188 bytes). A failed
// add leaves the container as it was.
int tlvAdd(uint8_t *tlv, uint32_t tlvLen, TlvTag_t tag, const void *value, uint32_t valueLen);

// The container's total size (body length + 3), or -2.
int tlvSize(const uint8_t *tlv, uint32_t tlvLen);

// Finds the first element with `tag` in a container of exactly `tlvLen`
// bytes. On success `*value` points into the container (null for an empty
// value) and `*length` is the value's length; on failure (-2 malformed,
// -15 absent) neither output is written.
int tlvGet(uint8_t *tlv, uint32_t tlvLen, TlvTag_t tag, uint32_t *length, uint8_t **value);

}  // namespace ta
