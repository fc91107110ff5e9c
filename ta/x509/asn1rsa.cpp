/*
 * Fills an RSA record from PKCS#1 DER by moving one cursor through the outer SEQUENCE and
 * converting INTEGER after INTEGER. The BIGNUM slots are filled in before any element is read,
 * because the numbers are written into existing objects. DER carries no field names here, so a
 * number's position alone decides its slot. The input is copied into the BIGNUMs and need not
 * outlive the call, while BIGNUMs created here stay in the record, also after a failure.
 */
#include "x509/asn1rsa.h"

#include "crypto/bn/bn_wrapper.h"
#include "x509/asn1.h"

namespace ta {

namespace {

// The INTEGER's unsigned magnitude into `num`.
bool magnitude_to_bn(const asn1_cursor &magnitude, BIGNUM *num) {
    // The DER reader caps lengths at four octets, so the length fits an int
    // on every target.
    if (magnitude.left > 0x7FFFFFFF) return false;
    // BN_bin2bn takes big-endian octets, the order DER uses, and overwrites the old value of num.
    if (BN_bin2bn(magnitude.pos, static_cast<int>(magnitude.left), num) == nullptr) {
        bn_discard_errors();
        return false;
    }
    return true;
}

// Consumes the INTEGER at the front of `seq` into `num`.
bool read_number(asn1_cursor *seq, BIGNUM *num) {
    asn1_cursor magnitude = {};
    return asn1_read_integer(seq, &magnitude) && magnitude_to_bn(magnitude, num);
}

// Works on the addresses of the record's pointers, so a new BIGNUM lands in the record itself;
// slots already set keep their object.
bool ensure_numbers(BIGNUM **const *slots, int count) {
    for (int i = 0; i < count; ++i) {
        if (*slots[i] == nullptr) *slots[i] = BN_new();
    }
    for (int i = 0; i < count; ++i) {
        if (*slots[i] == nullptr) {
            bn_discard_errors();
            return false;
        }
    }
    return true;
}

}  // namespace

rsa_parse_error_t rsa_private_key_parse(const uint8_t *buf, size_t len, RSA *ctx) {
    if (buf == nullptr || len == 0 || ctx == nullptr) return RSA_PARSE_ERROR;
    // Must stay in wire order: the loop below reads the i-th number after the version into
    // slots[i].
    BIGNUM **const slots[] = {&ctx->n, &ctx->e,    &ctx->d,    &ctx->p,
                              &ctx->q, &ctx->dmp1, &ctx->dmq1, &ctx->iqmp};
    const int count = sizeof(slots) / sizeof(slots[0]);
    if (!ensure_numbers(slots, count)) return RSA_PARSE_ERROR;

    asn1_cursor in = asn1_cursor_init(buf, len);
    asn1_cursor seq = {};
    asn1_cursor version = {};
    if (!asn1_read(&in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &seq)) return RSA_PARSE_ERROR;
    if (!asn1_read_integer(&seq, &version)) return RSA_PARSE_ERROR;  // value not examined
    for (int i = 0; i < count; ++i) {
        if (!read_number(&seq, *slots[i])) return RSA_PARSE_ERROR;
    }
    return RSA_PARSE_OK;
}

rsa_parse_error_t rsa_public_key_parse(const uint8_t *buf, size_t len, RSA *ctx) {
    if (buf == nullptr || len == 0 || ctx == nullptr) return RSA_PARSE_ERROR;
    BIGNUM **const slots[] = {&ctx->n, &ctx->e};
    if (!ensure_numbers(slots, 2)) return RSA_PARSE_ERROR;

    asn1_cursor in = asn1_cursor_init(buf, len);
    asn1_cursor seq = {};
    if (!asn1_read(&in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE, &seq)) return RSA_PARSE_ERROR;
    if (!read_number(&seq, ctx->n) || !read_number(&seq, ctx->e)) return RSA_PARSE_ERROR;
    return RSA_PARSE_OK;
}

}  // namespace ta
