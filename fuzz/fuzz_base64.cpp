// The Base64 front end, against a decoder of the alphabet written out
// here, with the output buffer exactly as large as its contract says
// (three bytes per four alphabet characters, plus one); and the hex dump.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base64/base64.h"
#include "common/DebugPrint.h"
#include "fuzz_common.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "vexir-fuzz: base64: %s\n", what);
    abort();
}

int value_of(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexir_fuzz::boot_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vexir_fuzz::HeapBalance balance("the Base64 decoder");
    std::vector<uint8_t> want;
    size_t chars = 0;
    uint32_t bits = 0;
    int nbits = 0;
    for (size_t i = 0; i < size; ++i) {
        const int v = value_of(data[i]);
        if (v < 0) continue;
        ++chars;
        bits = bits << 6 | static_cast<uint32_t>(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            want.push_back(static_cast<uint8_t>(bits >> nbits));
        }
    }

    // Exactly the documented room: 3 bytes per 4 characters plus one.
    std::vector<uint8_t> out(chars * 3 / 4 + 1, 0);
    uint32_t outLen = 0xDEADBEEFu;
    const int r = ta::base64_decodebuf(data, static_cast<uint32_t>(size), out.data(), &outLen);
    if (want.empty()) {
        if (r != -1 || outLen != 0xDEADBEEFu) fail("nothing to decode, yet success");
    } else {
        if (r != 0) fail("decodable text refused");
        if (outLen != want.size() || memcmp(out.data(), want.data(), want.size()) != 0)
            fail("decoded bytes differ");
    }

    ta::debugPrintRawData(data, static_cast<int>(size < 4096 ? size : 4096));
    return 0;
}
