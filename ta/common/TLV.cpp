// Alignment is taken from the address at which the container lies, not
// from its offset, exactly as the normal-world writer does. Requests are
// read from the entry point's private copy, which is 8-byte aligned, so a
// request is always read as laid out for a 4-byte-aligned shared buffer
// (the only layout the client produces); a nested container is aligned by
// the rule itself. No further alignment check is needed.
#include "common/TLV.h"

#include <stddef.h>
#include <string.h>

#include "common/ByteOrder.h"
#include "common/DebugPrint.h"

namespace ta {
namespace {

// Bytes to skip from `p` to reach the next 4-byte-aligned address.
uint32_t alignGap(const uint8_t *p) {
    return static_cast<uint32_t>((4u - (reinterpret_cast<uintptr_t>(p) & 3u)) & 3u);
}

}  // namespace

int tlvInit(uint8_t *tlv, uint32_t tlvLen) {
    if (tlv == nullptr || tlvLen < TAGLENGTH_FIELD_SIZE) {
        printf("[E]VEXIR Allocated TLV buffer too small\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    memset(tlv, 0, tlvLen);
    tlv[0] = TLV_START_BYTE;
    return 0;
}

int tlvAdd(uint8_t *tlv, uint32_t tlvLen, TlvTag_t tag, const void *value, uint32_t valueLen) {
    if (value == nullptr && valueLen != 0) {
        printf("[E]VEXIR tlvAdd: Non-zero size of NULL pointer to TLV value\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (tlv == nullptr || tlvLen < TAGLENGTH_FIELD_SIZE) {
        printf("[E]VEXIR tlvAdd: TLV len is smaller than min size\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (valueLen > TLV_MAX_VALUE_LEN) {
        printf("[E]VEXIR tlvAdd: TLV len exceeds max transfer size\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (tlv[0] != TLV_START_BYTE) {
        printf("[E]VEXIR tlvAdd: Not valid TLV start tag\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    // All terms are bounded (L < 2^16, valueLen <= 8188), so the sums
    // cannot wrap in 32 bits.
    const uint32_t bodyLen = load_le16(tlv + 1);
    const uint32_t elemOff = TAGLENGTH_FIELD_SIZE + bodyLen;
    const uint32_t valueOff = elemOff + 3;
    const uint32_t gap = alignGap(tlv + valueOff);
    if (valueOff + gap + valueLen > tlvLen) {
        printf("[E]VEXIR tlvAdd: TLV len is smaller that data requested to add\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    const uint32_t newBodyLen = bodyLen + 3 + gap + valueLen;
    // Checked before anything is written, so a refused add leaves even the
    // bytes behind the container's end alone.
    if (newBodyLen > TLV_MAX_VALUE_LEN) {
        printf("[E]VEXIR tlvAdd: updated TLV len exceeds max transfer size\n");
        return VEXIR_ERR_PROCESSING;
    }
    tlv[elemOff] = static_cast<uint8_t>(tag);
    store_le16(tlv + elemOff + 1, static_cast<uint16_t>(valueLen));
    if (valueLen != 0) memmove(tlv + valueOff + gap, value, valueLen);
    store_le16(tlv + 1, static_cast<uint16_t>(newBodyLen));
    return 0;
}

int tlvSize(const uint8_t *tlv, uint32_t tlvLen) {
    if (tlv == nullptr || tlvLen < TAGLENGTH_FIELD_SIZE) return VEXIR_ERR_BAD_INPUT;
    const uint32_t size = load_le16(tlv + 1) + TAGLENGTH_FIELD_SIZE;
    if (size > tlvLen) return VEXIR_ERR_BAD_INPUT;
    return static_cast<int>(size);
}

int tlvGet(uint8_t *tlv, uint32_t tlvLen, TlvTag_t tag, uint32_t *length, uint8_t **value) {
    if (tlv == nullptr || tlvLen < TAGLENGTH_FIELD_SIZE) {
        printf("[E]VEXIR tlvLen < TAGLENGTH_FIELD_SIZE\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    if (tlv[0] != TLV_START_BYTE) {
        printf("[E]VEXIR tlv[0] != TLV_START\n");
        return VEXIR_ERR_BAD_INPUT;
    }
    const uint32_t bodyLen = load_le16(tlv + 1);
    if (bodyLen != tlvLen - TAGLENGTH_FIELD_SIZE) {
        printf("[E]VEXIR len [%d] != tlvLen - TAGLENGTH_FIELD_SIZE [%d]\n",
               static_cast<int>(bodyLen), static_cast<int>(tlvLen - TAGLENGTH_FIELD_SIZE));
        return VEXIR_ERR_BAD_INPUT;
    }
    // tlvLen = bodyLen + 3 < 2^17 from here on, so offsets cannot wrap.
    uint32_t off = TAGLENGTH_FIELD_SIZE;
    while (off + 3 <= tlvLen) {
        const uint32_t elemLen = load_le16(tlv + off + 1);
        const uint32_t valueOff = off + 3 + alignGap(tlv + off + 3);
        if (static_cast<int>(tag) == tlv[off]) {
            if (valueOff + elemLen > tlvLen) break;
            if (length != nullptr) *length = elemLen;
            if (value != nullptr) *value = elemLen != 0 ? tlv + valueOff : nullptr;
            return 0;
        }
        off = valueOff + elemLen;
    }
    printf("[E]VEXIR No more TLV's, wrong tag %d\n", static_cast<int>(tag));
    return VEXIR_ERR_MISSING_FIELD;
}

}  // namespace ta
