// The key-blob readers: the ZEM item list (made outside the TA) and the
// VEXIR container. Every item handed back must lie inside the blob.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "CryptoPlatform/KeySet.h"
#include "fuzz_common.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "vexir-fuzz: key blob: %s\n", what);
    abort();
}

// Accepts a null pointer only with length 0, and a pointer to the end only with no bytes. The
// length is compared with the bytes left, so the sum of pointer and length is never formed.
void inside(const std::vector<uint8_t> &blob, const uint8_t *p, uint32_t n, const char *what) {
    if (p == nullptr) {
        if (n != 0) fail(what);
        return;
    }
    const uint8_t *lo = blob.data(), *hi = blob.data() + blob.size();
    if (p < lo || p > hi || n > static_cast<size_t>(hi - p)) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vexir_fuzz::HeapBalance balance("the key-blob readers");
    // A heap copy of exactly the input's size, so that a reader stepping past the blob can be
    // caught.
    std::vector<uint8_t> blob(data, data + size);
    const uint32_t len = static_cast<uint32_t>(blob.size());

    uint8_t *drk = nullptr, *vx = nullptr, *prk = nullptr;
    uint32_t drkLen = 0, vxLen = 0, prkLen = 0;
    // Outputs are judged after success only. They start as null and 0, so an item the reader
    // leaves unset passes as absent.
    if (ta::getZEMKeys(&drk, &drkLen, &vx, &vxLen, &prk, &prkLen, blob.data(), len) == 0) {
        inside(blob, drk, drkLen, "DRK certificate outside the blob");
        inside(blob, vx, vxLen, "VX certificate outside the blob");
        inside(blob, prk, prkLen, "VX key outside the blob");
    }
    // The same pair twice, as the callers that want only VX do.
    uint8_t *cert = nullptr;
    uint32_t certLen = 0;
    // Both certificate outputs share one variable pair, so the later write stays. Whichever it is,
    // pointer and length must still belong together and fit the blob.
    if (ta::getZEMKeys(&cert, &certLen, &cert, &certLen, &prk, &prkLen, blob.data(), len) == 0) {
        inside(blob, cert, certLen, "VX certificate outside the blob");
        inside(blob, prk, prkLen, "VX key outside the blob");
    }
    // The third tag comes from the input's first byte, which lets the fuzzer ask for tags other
    // than 1 and 3; an empty input asks for 0.
    for (uint8_t tag : {uint8_t{1}, uint8_t{3}, size ? data[0] : uint8_t{0}}) {
        uint8_t *item = nullptr;
        uint32_t itemLen = 0;
        if (ta::getNextZEMKey(&item, &itemLen, tag, blob.data(), len) == 0)
            inside(blob, item, itemLen, "ZEM item outside the blob");
    }

    uint8_t *sm0 = nullptr, *sm1 = nullptr, *sd = nullptr, *priv = nullptr;
    uint32_t sm0Len = 0, sm1Len = 0, sdLen = 0, privLen = 0;
    if (ta::getVEXIRKeys(&sm0, &sm0Len, &sm1, &sm1Len, &sd, &sdLen, &priv, &privLen, blob.data(),
                         len) == 0) {
        inside(blob, sm0, sm0Len, "SM0 outside the blob");
        inside(blob, sm1, sm1Len, "SM1 outside the blob");
        inside(blob, sd, sdLen, "SD outside the blob");
        inside(blob, priv, privLen, "SD key outside the blob");
    }
    // Null for the three certificate outputs: here the caller wants the private key alone.
    if (ta::getVEXIRKeys(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &priv, &privLen,
                         blob.data(), len) == 0)
        inside(blob, priv, privLen, "SD key outside the blob");
    return 0;
}
