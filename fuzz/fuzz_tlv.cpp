// The TLV container: tlvGet and tlvSize on arbitrary bytes, checked against
// a reference reader of the format; tlvInit/tlvAdd fed the same bytes as
// records, checked against a reference writer and read back.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <vexir/abi.h>

#include "common/TLV.h"
#include "fuzz_common.h"
#include "tee/testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every mismatch ends here. The abort stops the process, which libFuzzer reports as a crash along
// with the input, so callers need no error path.
[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "vexir-fuzz: tlv: %s\n", what);
    abort();
}

// Low byte first: the bytes 05 01 give 0x0105 = 261. The caller must already know that two bytes
// are readable.
uint32_t le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | p[1] << 8; }

// Offset of the value behind a header ending at `off` for a container that
// starts on a 4-byte boundary.
size_t aligned(size_t off) { return (off + 3) & ~static_cast<size_t>(3); }

struct Found {
    int status = 0;
    size_t offset = 0;  // of the value
    uint32_t length = 0;
};

// Walks the elements from offset 3: tag byte, two length bytes, padding to a multiple of four,
// value. The next header follows the value directly, unaligned. An element at 3 with 5 value bytes
// has its value at 8 and the next header at 13.
Found ref_get(const uint8_t *t, size_t len, uint32_t tag) {
    Found f;
    // The length field must match the size exactly. The size test comes first because len - 3
    // would wrap below it and t[0] might not exist.
    if (len < 3 || t[0] != TLV_START_BYTE || le16(t + 1) != len - 3) {
        f.status = -2;
        return f;
    }
    size_t off = 3;
    for (;;) {
        if (off + 3 > len) break;
        const uint32_t n = le16(t + off + 1);
        const size_t v = aligned(off + 3);
        if (t[off] == tag) {
            // This also catches an empty element whose padding is cut off: header at 3, len 6,
            // value offset 8, so the result is -15.
            if (v + n > len) break;
            f.offset = v;
            f.length = n;
            return f;
        }
        off = v + n;
        if (off >= len) break;
    }
    f.status = -15;
    return f;
}

// Unlike ref_get, this ignores the start byte and allows spare room: a length field of 9 in a
// 100-byte buffer gives 12.
int ref_size(const uint8_t *t, size_t len) {
    if (len < 3) return -2;
    const size_t total = le16(t + 1) + 3;
    return total > len ? -2 : static_cast<int>(total);
}

// The reference writer's step; `model` has the buffer's capacity.
int ref_add(Bytes &model, uint8_t tag, const uint8_t *value, uint32_t valueLen) {
    if (value == nullptr && valueLen != 0) return -2;
    if (model.size() < 3 || valueLen > TLV_MAX_VALUE_LEN || model[0] != TLV_START_BYTE) return -2;
    const size_t l = le16(model.data() + 1);
    const size_t v = aligned(3 + l + 3);
    if (v + valueLen > model.size()) return -2;
    const size_t body = v + valueLen - 3;
    // Capacity is tested before this, so a record over both limits gives -2. All refusals precede
    // the first write, which leaves the model unchanged after a refused record.
    if (body > TLV_MAX_VALUE_LEN) return -3;
    // The padding is not written here. It is still zero from the model's construction, since
    // nothing past the current end has been stored yet.
    model[3 + l] = tag;
    model[3 + l + 1] = static_cast<uint8_t>(valueLen);
    model[3 + l + 2] = static_cast<uint8_t>(valueLen >> 8);
    if (valueLen) memcpy(model.data() + v, value, valueLen);
    model[1] = static_cast<uint8_t>(body);
    model[2] = static_cast<uint8_t>(body >> 8);
    return 0;
}

void check_reader(const uint8_t *data, size_t size) {
    // Exactly `size` heap bytes, so that a read past the container is caught.
    Bytes tlv(data, data + size);
    // TlvTag_t holds 0..255 only; no other value can be passed.
    const uint32_t tags[] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   9,
                             10, 11, 12, 13, 14, 15, 16, 17,  18,  19,
                             20, 63, 64, 128, 254, 255, size ? data[size - 1] : 0u};
    for (uint32_t tag : tags) {
        // Both outputs start with marker values, so that a write made by a failing call shows up
        // below. The pointer is compared, never followed.
        uint32_t length = 0xAAAAAAAAu;
        uint8_t *value = reinterpret_cast<uint8_t *>(1);
        const int got = ta::tlvGet(tlv.data(), static_cast<uint32_t>(tlv.size()),
                                   static_cast<TlvTag_t>(tag), &length, &value);
        const Found want = ref_get(tlv.data(), tlv.size(), tag);
        if (got != want.status) fail("tlvGet status differs from the format");
        if (got == 0) {
            if (length != want.length) fail("tlvGet length differs");
            // An empty element must come back with a null pointer, not with the address its value
            // would have had.
            uint8_t *expect = want.length ? tlv.data() + want.offset : nullptr;
            if (value != expect) fail("tlvGet value pointer differs");
        } else if (length != 0xAAAAAAAAu || value != reinterpret_cast<uint8_t *>(1)) {
            fail("failed tlvGet wrote its outputs");
        }
    }
    if (ta::tlvSize(tlv.data(), static_cast<uint32_t>(tlv.size())) !=
        ref_size(tlv.data(), tlv.size()))
        fail("tlvSize differs");
    if (size && memcmp(tlv.data(), data, size) != 0) fail("a reader changed the container");
}

// Builds one container twice, through tlvAdd in buf and ref_add in model. The first two bytes
// choose the capacity; the rest is read as records of tag, 16-bit length and value.
void check_writer(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const size_t capacity = (le16(data) % 8400u);
    data += 2;
    size -= 2;
    // The two fillings differ on purpose: the comparison after tlvInit holds only if it cleared
    // the whole buffer.
    Bytes buf(capacity, 0x5A);
    Bytes model(capacity, 0);
    const int init = ta::tlvInit(buf.data(), static_cast<uint32_t>(capacity));
    if (capacity < 3) {
        if (init != -2) fail("tlvInit accepted a buffer under 3 bytes");
        return;
    }
    if (init != 0) fail("tlvInit refused a usable buffer");
    model[0] = TLV_START_BYTE;
    if (buf != model) fail("tlvInit left bytes other than FE 00 00 00...");

    struct Added {
        uint8_t tag;
        const uint8_t *value;
        uint32_t len;
    };
    std::vector<Added> added;
    while (size >= 3) {
        const uint8_t tag = data[0];
        uint32_t len = le16(data + 1);
        data += 3;
        size -= 3;
        // Lengths beyond the input stand for themselves against the limits
        // only when no bytes are needed (the null-value case).
        const uint8_t *value = data;
        // Nothing is consumed for such a record, so the next header is read right behind this one.
        // A length above size is at least 1, so the null value must be refused.
        if (len > size) {
            value = nullptr;
        } else {
            data += len;
            size -= len;
        }
        const int got = ta::tlvAdd(buf.data(), static_cast<uint32_t>(capacity),
                                   static_cast<TlvTag_t>(tag), value, len);
        const int want = ref_add(model, tag, value, len);
        if (got != want) fail("tlvAdd status differs from the format");
        // Compared after refused records too, so a failing tlvAdd must leave the used part intact.
        const int sz = ref_size(model.data(), model.size());
        if (sz < 0 || memcmp(buf.data(), model.data(), static_cast<size_t>(sz)) != 0)
            fail("tlvAdd built other bytes than the format says");
        if (got == 0) added.push_back({tag, value, len});
    }

    // The read-back needs this exact size: the format refuses a length field that does not match,
    // so capacity would not do.
    const int total = ta::tlvSize(buf.data(), static_cast<uint32_t>(capacity));
    if (total < 3) fail("tlvSize of a built container");
    for (const Added &a : added) {
        uint32_t length = 0;
        uint8_t *value = nullptr;
        if (ta::tlvGet(buf.data(), static_cast<uint32_t>(total), static_cast<TlvTag_t>(a.tag),
                       &length, &value) != 0)
            fail("an added element cannot be read back");
        // The first element with the tag wins.
        const Added *first = &a;
        for (const Added &b : added)
            if (b.tag == a.tag) {
                // With tag 5 added as "a" and then as "b", both lookups must return "a".
                first = &b;
                break;
            }
        if (length != first->len || (length && memcmp(value, first->value, length) != 0))
            fail("read-back value differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexir_fuzz::boot_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tee::testing::TaContext ta;
    vexir_fuzz::HeapBalance balance("the TLV container");
    check_reader(data, size);
    check_writer(data, size);
    return 0;
}
