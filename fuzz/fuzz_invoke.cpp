// TA_InvokeCommandEntryPoint through the emulated OS, every command
// identifier, with requests the fuzzer shapes.
//
// Input layout:
//   byte 0  command: 0xBE + byte % 0x16 (every command, its neighbours and
//           the gaps 0xC6-0xC8, 0xCF, 0xD0)
//   byte 1  mode:
//           bits 0-1 request form: 0 the rest as the raw request;
//                    1 the rest as records built into a TLV container;
//                    2 the rest wrapped for the TA as the raw request (a
//                      CMD_READ_PCR object); 3 as 1, plus a trailing byte
//                      (the container is one byte longer than it says)
//           bits 2-3 shared capacity: 0 the largest answer (8192);
//                    1 the request's own length; 2 twenty bytes (or the
//                    request's length if longer); 3 request length + byte 2
//           bit 4    wrap for a foreign TID instead of the TA's
//   byte 2  (mode capacity 3 only) extra capacity
//   records: tag byte, 16-bit little-endian length, value. Tag bits: 0x80
//           the value is wrapped by the OS before it is placed (so that
//           TLV_WRAPPED_KEY / TLV_WRAPPED_PCR open and the paths behind
//           unwrap are reached); 0x40 the value is itself a record list,
//           built into a nested container (a key blob, TLV_ATTRS); the low
//           six bits are the element's tag.
//
// After every input: a failed command must have left the shared buffer and
// its size as sent, a successful one answered within the shared extent, and
// the secure heap must hold what it held before.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <vexir/abi.h>

#include "fuzz_common.h"
#include "tee/emulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxNesting = 3;

Bytes tid_for(bool foreign) {
    Bytes tid = VEXIR_TA_UUID_BYTES;
    if (foreign) tid[15] ^= 0x01;
    return tid;
}

Bytes wrap_for(const Bytes &plain, bool foreign) {
    Bytes out;
    if (tee::wrap_for_tid(plain, tid_for(foreign), &out).result != TEE_SUCCESS) out.clear();
    return out;
}

// A container laid out for a 4-byte-aligned address, elements added while
// they fit the 8188-byte body.
class Container {
public:
    Container() : bytes_{TLV_START_BYTE, 0, 0} {}

    void add(uint8_t tag, const Bytes &value) {
        size_t pos = bytes_.size() + 3;
        const size_t gap = (4 - pos % 4) % 4;
        const size_t body = bytes_.size() - 3 + 3 + gap + value.size();
        if (value.size() > 0xFFFF || body > TLV_MAX_VALUE_LEN) return;
        bytes_.push_back(tag);
        bytes_.push_back(static_cast<uint8_t>(value.size()));
        bytes_.push_back(static_cast<uint8_t>(value.size() >> 8));
        bytes_.insert(bytes_.end(), gap, 0);
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        bytes_[1] = static_cast<uint8_t>(body);
        bytes_[2] = static_cast<uint8_t>(body >> 8);
    }
    const Bytes &bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

Bytes build_records(const uint8_t *p, size_t n, bool foreign, size_t depth) {
    Container c;
    while (n >= 3) {
        const uint8_t tag = p[0];
        size_t len = static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8;
        p += 3;
        n -= 3;
        if (len > n) len = n;
        Bytes value(p, p + len);
        p += len;
        n -= len;
        if ((tag & 0x40) && depth < kMaxNesting)
            value = build_records(value.data(), value.size(), foreign, depth + 1);
        if (tag & 0x80) value = wrap_for(value, foreign);
        c.add(tag & 0x3F, value);
    }
    return c.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexir_fuzz::boot_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t cmd = 0xBEu + data[0] % 0x16u;
    const uint8_t mode = data[1];
    const bool foreign = (mode & 0x10) != 0;
    const uint8_t form = mode & 3;
    const uint8_t capSel = (mode >> 2) & 3;
    size_t extra = 0;
    const uint8_t *p = data + 2;
    size_t n = size - 2;
    if (capSel == 3) {
        if (n == 0) return 0;
        extra = p[0];
        ++p;
        --n;
    }

    Bytes request;
    switch (form) {
        case 0: request.assign(p, p + n); break;
        case 1: request = build_records(p, n, foreign, 0); break;
        case 2: request = wrap_for(Bytes(p, p + n), foreign); break;
        default:
            request = build_records(p, n, foreign, 0);
            request.push_back(0);
            break;
    }
    if (request.size() > 2 * VEXIR_MAX_ANSWER_LEN) return 0;

    size_t capacity = VEXIR_MAX_ANSWER_LEN;
    if (capSel == 1) capacity = request.size();
    if (capSel == 2) capacity = request.size() > 20 ? request.size() : 20;
    if (capSel == 3) capacity = request.size() + extra;
    if (capacity < request.size()) capacity = request.size();

    // Exactly the shared extent, so that a write past it is caught.
    Bytes shared(capacity, 0);
    if (!request.empty()) memcpy(shared.data(), request.data(), request.size());
    size_t len = request.size();

    vexir_fuzz::HeapBalance balance("a command");
    const tee::CallResult r =
        tee::invoke(vexir_fuzz::session(), cmd, shared.data(), shared.size(), &len);
    if (r.result != TEE_SUCCESS) {
        if (len != request.size() ||
            (len && memcmp(shared.data(), request.data(), len) != 0)) {
            fprintf(stderr, "vexir-fuzz: command 0x%x failed (0x%x) but changed the buffer\n",
                    cmd, r.result);
            abort();
        }
    } else if (len > capacity) {
        fprintf(stderr, "vexir-fuzz: command 0x%x answered %zu bytes into %zu\n", cmd, len,
                capacity);
        abort();
    }
    return 0;
}
