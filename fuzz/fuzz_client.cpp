// The normal-world client library's readers of outside bytes: its TLV
// reader against the TA's own (the two must agree on every container), its
// writer against the TA's writer, the CMD_GEN_SD_KEY answer decoder, and
// the time and hex parsers that take user text.
//
// Byte 0 picks the part; the rest is its input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <vexir/records.h>
#include <vexir/tlv.h>

#include "common/TLV.h"
#include "fuzz_common.h"
#include "tee/testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Aborting makes the fuzzing engine stop on the input in hand and keep it as a finding.
[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "vexir-fuzz: client: %s\n", what);
    abort();
}

// Asks both readers for all 256 values a tag byte can take, so tags absent from the container are
// compared as well as those present.
void readers_agree(const Bytes &c) {
    Bytes copy(c);  // the TA's reader takes a writable container
    for (int tag = 0; tag < 256; ++tag) {
        const std::optional<Bytes> mine = vexir::tlv_find(c, static_cast<TlvTag_t>(tag));
        uint32_t len = 0;
        uint8_t *value = nullptr;
        const int r = ta::tlvGet(copy.data(), static_cast<uint32_t>(copy.size()),
                                 static_cast<TlvTag_t>(tag), &len, &value);
        if (mine.has_value() != (r == 0)) fail("client and TA readers disagree on a tag");
        // The check above has already shown that mine holds a value whenever r is 0, so the
        // dereference is valid. An empty value skips memcmp, as its pointers may be null.
        if (r == 0 && (mine->size() != len || (len && memcmp(mine->data(), value, len) != 0)))
            fail("client and TA readers return different values");
    }
}

// Feeds the same records to both writers: a tag byte, a 16-bit little-endian length, then the
// value. A length beyond the input is cut to what is left, so 05 04 00 AA BB adds tag 5 with the
// two bytes AA BB.
void writers_agree(const uint8_t *p, size_t n) {
    vexir::TlvWriter w;
    // This local does not hide the namespace ta, because a name before :: is looked up only among
    // namespaces and types.
    std::vector<uint8_t> ta(TLV_MAX_CONTAINER_LEN + 16, 0);
    if (ta::tlvInit(ta.data(), static_cast<uint32_t>(ta.size())) != 0) fail("tlvInit");
    while (n >= 3) {
        const uint8_t tag = p[0];
        size_t len = static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8;
        p += 3;
        n -= 3;
        if (len > n) len = n;
        bool clientOk = true;
        try {
            w.add(static_cast<TlvTag_t>(tag), p, len);
        } catch (const std::length_error &) {
            clientOk = false;
        }
        const int r = ta::tlvAdd(ta.data(), static_cast<uint32_t>(ta.size()),
                                 static_cast<TlvTag_t>(tag), len ? p : nullptr,
                                 static_cast<uint32_t>(len));
        // A refusal by both is agreement, and the loop goes on, so a later, shorter record can
        // still be added after one that did not fit.
        if (clientOk != (r == 0)) fail("client and TA writers disagree on an element");
        p += len;
        n -= len;
    }
    const int size = ta::tlvSize(ta.data(), static_cast<uint32_t>(ta.size()));
    // The sign is tested before the cast, and equal sizes before memcmp, so the comparison stays
    // inside both containers.
    if (size < 0 || static_cast<size_t>(size) != w.size() ||
        memcmp(ta.data(), w.bytes().data(), w.size()) != 0)
        fail("client and TA writers build different containers");
}

// A runtime_error counts as a proper refusal of the answer; any other exception escapes and ends
// the run.
void decode_answer(const Bytes &a) {
    try {
        const vexir::GeneratedKey g = vexir::decode_generated_key(a);
        if (g.public_key.size() + g.wrapped_key.size() + 4 != a.size())
            fail("decoded parts do not add up to the answer");
    } catch (const std::runtime_error &) {
    }
}

void parse_text(const std::string &s) {
    if (s == "now") return;  // the clock, not the input
    // The check goes from time to text to time, so s itself need not be in the form format_time
    // writes.
    if (const std::optional<std::time_t> t = vexir::parse_time(s)) {
        const std::string back = vexir::format_time(*t);
        const std::optional<std::time_t> again = vexir::parse_time(back);
        if (!again || *again != *t) fail("a formatted time does not parse back");
    }
    if (const std::optional<Bytes> b = vexir::from_hex(s)) {
        // Comparing the optionals also fails when from_hex refuses the text to_hex wrote.
        if (vexir::from_hex(vexir::to_hex(*b)) != b) fail("hex does not round-trip");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexir_fuzz::boot_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t part = data[0] % 4;
    ++data;
    --size;
    // Built before the balance and so destroyed after it: both heap readings are taken while this
    // context exists.
    tee::testing::TaContext ta;
    vexir_fuzz::HeapBalance balance("the client readers");
    const Bytes in(data, data + size);
    switch (part) {
        case 0: readers_agree(in); break;
        case 1: writers_agree(data, size); break;
        case 2: decode_answer(in); break;
        default: parse_text(std::string(in.begin(), in.end())); break;
    }
    return 0;
}
