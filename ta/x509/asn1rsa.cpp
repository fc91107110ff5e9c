#include "x509/asn1rsa.h"

#include "crypto/bn/bn_wrapper.h"
#include "x509/asn1.h"

namespace ta {

namespace {

// Reads the INTEGER at `*pos` (inside [*pos, end)) into `num` as an
// unsigned magnitude and advances `*pos` past it.
bool read_integer(const uint8_t **pos, const uint8_t *end, BIGNUM *num) {
    asn1_hdr hdr = {};
    if (asn1_get_next(*pos, static_cast<size_t>(end - *pos), &hdr) != 0) return false;
    if (hdr.class_ != ASN1_CLASS_UNIVERSAL || hdr.tag != ASN1_TAG_INTEGER) return false;
    const uint8_t *content = hdr.payload;
    size_t content_len = hdr.length;
    if (content_len != 0 && content[0] == 0x00) {
        ++content;
        --content_len;
    }
    // The DER reader caps lengths at four octets, so the length fits an int
    // on every target.
    if (content_len > 0x7FFFFFFF) return false;
    if (BN_bin2bn(content, static_cast<int>(content_len), num) == nullptr) {
        bn_discard_errors();
        return false;
    }
    *pos = hdr.payload + hdr.length;
    return true;
}

// Opens the outer SEQUENCE; `*pos` and `*end` delimit its content.
bool open_sequence(const uint8_t *buf, size_t len, const uint8_t **pos, const uint8_t **end) {
    asn1_hdr hdr = {};
    if (asn1_get_next(buf, len, &hdr) != 0) return false;
    if (hdr.class_ != ASN1_CLASS_UNIVERSAL || hdr.tag != ASN1_TAG_SEQUENCE) return false;
    *pos = hdr.payload;
    *end = hdr.payload + hdr.length;
    return true;
}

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
    BIGNUM **const slots[] = {&ctx->n, &ctx->e,    &ctx->d,    &ctx->p,
                              &ctx->q, &ctx->dmp1, &ctx->dmq1, &ctx->iqmp};
    const int count = sizeof(slots) / sizeof(slots[0]);
    if (!ensure_numbers(slots, count)) return RSA_PARSE_ERROR;

    const uint8_t *pos = nullptr;
    const uint8_t *end = nullptr;
    if (!open_sequence(buf, len, &pos, &end)) return RSA_PARSE_ERROR;

    asn1_hdr version = {};
    if (asn1_get_next(pos, static_cast<size_t>(end - pos), &version) != 0 ||
        version.class_ != ASN1_CLASS_UNIVERSAL || version.tag != ASN1_TAG_INTEGER)
        return RSA_PARSE_ERROR;
    pos = version.payload + version.length;

    for (int i = 0; i < count; ++i) {
        if (!read_integer(&pos, end, *slots[i])) return RSA_PARSE_ERROR;
    }
    return RSA_PARSE_OK;
}

rsa_parse_error_t rsa_public_key_parse(const uint8_t *buf, size_t len, RSA *ctx) {
    if (buf == nullptr || len == 0 || ctx == nullptr) return RSA_PARSE_ERROR;
    BIGNUM **const slots[] = {&ctx->n, &ctx->e};
    if (!ensure_numbers(slots, 2)) return RSA_PARSE_ERROR;

    const uint8_t *pos = nullptr;
    const uint8_t *end = nullptr;
    if (!open_sequence(buf, len, &pos, &end)) return RSA_PARSE_ERROR;
    if (!read_integer(&pos, end, ctx->n) || !read_integer(&pos, end, ctx->e))
        return RSA_PARSE_ERROR;
    return RSA_PARSE_OK;
}

}  // namespace ta
