// The EC key readers (uncompressed point, ECPrivateKey) on keys of the
// TA's curves, and the writers fed whatever the readers accepted: written
// keys must never exceed the room they are given.
//
// Byte 0: bit 0 chooses the curve (secp256k1, prime256v1), bit 1 the
// reader order; bytes 1-2 (little-endian) split the rest into the point and
// the ECPrivateKey.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

// EC_KEY is deprecated in OpenSSL 3 but is the object the codec works on.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "fuzz_common.h"
#include "tee/testing.h"
#include "x509/asn1ec.h"
#include "x509/da_cert_gencer.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "vexir-fuzz: ec key: %s\n", what);
    abort();
}

void write_out(const EC_KEY *ec) {
    ta::asn1_gen_t *pub = ta::asn1_build_pub_ec(ec);
    if (pub != nullptr) ta::asn1_free_ext(pub);
    for (uint32_t cap : {0u, 8u, 40u, 100u, 300u}) {
        std::vector<uint8_t> out(cap);
        uint32_t len = cap;
        if (ta::asn1_build_pri_ec(out.data(), &len, ec) == 0 && len > cap)
            fail("ECPrivateKey longer than its room");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexir_fuzz::boot_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const int nid = (data[0] & 1) ? NID_X9_62_prime256v1 : NID_secp256k1;
    const bool privFirst = (data[0] & 2) != 0;
    size_t split = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (split > size) split = size;
    // Each part in a heap block of its own, so a read past either is caught.
    std::vector<uint8_t> point(data, data + split), priv(data + split, data + size);

    tee::testing::TaContext ta;
    vexir_fuzz::HeapBalance balance("the EC key readers");
    EC_KEY *ec = EC_KEY_new_by_curve_name(nid);
    if (ec == nullptr) fail("no EC key on an idle heap");
    int32_t a = 0, b = 0;
    if (privFirst) {
        b = ta::ec_private_key_parse(priv.data(), priv.size(), ec);
        a = ta::ec_public_key_parse(point.data(), point.size(), ec);
    } else {
        a = ta::ec_public_key_parse(point.data(), point.size(), ec);
        b = ta::ec_private_key_parse(priv.data(), priv.size(), ec);
    }
    if (a == 0 || b == 0) write_out(ec);
    EC_KEY_free(ec);
    return 0;
}
