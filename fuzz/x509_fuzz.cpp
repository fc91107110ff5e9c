// libFuzzer target: the certificate parser and the checks that only read a
// parsed record. Any read outside the input is a sanitizer report.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tee/emulator.h"
#include "x509/da_cert_parcer.h"
#include "x509/x509v3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so that the sanitizer sees the input's end.
    std::vector<uint8_t> buf(data, data + size);
    ta::x509_certificate cert;
    if (ta::x509_certificate_parse(buf.data(), buf.size(), &cert) != ta::X509_PARSE_OK) return 0;

    char text[256];
    ta::x509_name_string(&cert.subject, text, sizeof(text));
    ta::x509_name_string(&cert.issuer, text, 17);
    (void)ta::x509_certificate_self_signed(&cert);
    (void)ta::getCertSignHash(&cert);
    uint8_t uid[32];
    (void)ta::getCertUid(&cert, uid, sizeof(uid));
    const int32_t tm[9] = {0, 0, 0, 1, 1, 125, 0, 0, 0};
    (void)ta::asn1_check_cert_expiration_time(&cert, reinterpret_cast<const uint8_t *>(tm),
                                              sizeof(tm));
    return 0;
}
