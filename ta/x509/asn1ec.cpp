// EC key codec. The TA holds EC keys in libcrypto's EC_KEY, whose only
// accessors are deprecated since OpenSSL 3.0; there is no non-deprecated
// way to reach an EC_KEY's group, point and private number, so this unit
// (and only this one) silences those deprecations.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "x509/asn1ec.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "common/DebugPrint.h"
#include "crypto/bn/bn_wrapper.h"
#include "crypto/sec_alloc.h"
#include "x509/asn1.h"
#include "x509/da_cert_gencer_keys.h"

namespace ta {

namespace {

// Written coordinates are never shorter than this (one 256-bit field).
constexpr int EC_MIN_COORD_LEN = 32;

// The writers only ever name secp256k1; a key on another curve would come
// out with a wrong curve identifier.
bool ec_group_is_secp256k1(const EC_GROUP *group) {
    return group != nullptr && EC_GROUP_get_curve_name(group) == NID_secp256k1;
}

// A refused libcrypto call leaves its report in libcrypto's error queue,
// which holds secure-heap memory until it is cleared. Nothing in the TA
// reads that queue; the failure has been logged in the TA's own words.
void drop_libcrypto_errors() { ERR_clear_error(); }

}  // namespace

int32_t ec_public_key_parse(const uint8_t *buf, size_t len, EC_KEY *ec) {
    asn1_cursor point_octets = asn1_cursor_init(buf, len);
    asn1_cursor x_octets = {};
    asn1_cursor y_octets = {};
    const EC_GROUP *group = nullptr;
    EC_POINT *point = nullptr;
    BIGNUM *x = nullptr;
    BIGNUM *y = nullptr;
    uint8_t form = 0;
    size_t half = 0;
    bool clear_errors = false;
    int32_t ret = -2;

    if (ec == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: key is NULL\n");
        goto out;
    }
    if (!asn1_cursor_get_u8(&point_octets, &form) || form != 0x04) {
        printf("[E]VEXIR ec_public_key_parse: it is not an uncompressed point\n");
        goto out;
    }
    if (point_octets.left == 0 || (point_octets.left % 2) != 0 ||
        point_octets.left > 0x7FFFFFFEu) {
        printf("[E]VEXIR ec_public_key_parse: bad size of key: %d is not even\n",
               static_cast<int>(point_octets.left));
        goto out;
    }
    half = point_octets.left / 2;
    asn1_cursor_get_bytes(&point_octets, half, &x_octets);
    asn1_cursor_get_bytes(&point_octets, half, &y_octets);

    ret = -3;
    group = EC_KEY_get0_group(ec);
    if (group == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: ec->group not set\n");
        goto out;
    }
    // The key's own point is only reachable read-only; build a replacement
    // and let the key take a copy.
    point = EC_POINT_new(group);
    if (point == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: couldn't allocate ECPoint\n");
        goto out;
    }
    clear_errors = true;  // from here on a refusal is reported by libcrypto
    x = BN_bin2bn(x_octets.pos, static_cast<int>(x_octets.left), nullptr);
    if (x == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: couldn't read X\n");
        goto out;
    }
    y = BN_bin2bn(y_octets.pos, static_cast<int>(y_octets.left), nullptr);
    if (y == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: couldn't read Y\n");
        goto out;
    }
    if (EC_POINT_set_affine_coordinates(group, point, x, y, nullptr) != 1) {
        printf("[E]VEXIR ec_public_key_parse: EC_POINT_set_affine_coordinates_GFp failed\n");
        goto out;
    }
    if (EC_KEY_set_public_key(ec, point) != 1) {
        printf("[E]VEXIR ec_public_key_parse: couldn't store ECPoint\n");
        goto out;
    }
    ret = 0;
out:
    BN_free(y);
    BN_free(x);
    EC_POINT_free(point);
    if (ret != 0 && clear_errors) drop_libcrypto_errors();
    return ret;
}

int32_t ec_private_key_parse(const uint8_t *buf, size_t len, EC_KEY *ec) {
    asn1_cursor in = asn1_cursor_init(buf, len);
    asn1_cursor version = {};
    asn1_cursor priv_octets = {};
    asn1_hdr seq = {};
    BIGNUM *priv = nullptr;
    bool clear_errors = false;
    int32_t ret = -2;

    if (ec == nullptr || buf == nullptr || len == 0) goto out;
    // ECPrivateKey ::= SEQUENCE { version INTEGER, privateKey OCTET STRING,
    // ... }. The SEQUENCE is stepped into rather than taken whole: its
    // fields are read up to the end of the input. The version's value is
    // not examined.
    if (!asn1_peek_tag(&in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_SEQUENCE) ||
        !asn1_read_header(&in, &seq) || !asn1_read_integer(&in, &version) ||
        !asn1_read(&in, ASN1_CLASS_UNIVERSAL, ASN1_TAG_OCTETSTRING, &priv_octets) ||
        priv_octets.left > 0x7FFFFFFFu) {
        goto out;
    }

    ret = -3;
    priv = BN_bin2bn(priv_octets.pos, static_cast<int>(priv_octets.left), nullptr);
    if (priv == nullptr) goto out;
    if (EC_KEY_set_private_key(ec, priv) != 1) {
        clear_errors = true;
        goto out;
    }
    ret = 0;
out:
    BN_clear_free(priv);
    if (clear_errors) drop_libcrypto_errors();
    return ret;
}

asn1_gen_t *asn1_build_pub_ec(const EC_KEY *ec) {
    const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    const EC_POINT *pub = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
    BIGNUM *x = nullptr;
    BIGNUM *y = nullptr;
    uint8_t *point = nullptr;
    size_t point_len = 0;
    int x_len = 0;
    int y_len = 0;
    bool clear_errors = false;

    if (group == nullptr || pub == nullptr) {
        printf("[E]VEXIR asn1_build_pub_ec: EC_POINT_get_affine_coordinates_GFp failed\n");
        goto out;
    }
    if (!ec_group_is_secp256k1(group)) {
        printf("[E]VEXIR asn1_build_pub_ec: key is not on curve secp256k1\n");
        goto out;
    }

    x = BN_new();
    y = BN_new();
    if (x == nullptr || y == nullptr ||
        EC_POINT_get_affine_coordinates(group, pub, x, y, nullptr) != 1) {
        printf("[E]VEXIR asn1_build_pub_ec: EC_POINT_get_affine_coordinates_GFp failed\n");
        clear_errors = true;
        goto out;
    }

    x_len = BN_num_bytes(x);
    if (x_len < EC_MIN_COORD_LEN) x_len = EC_MIN_COORD_LEN;
    y_len = BN_num_bytes(y);
    if (y_len < EC_MIN_COORD_LEN) y_len = EC_MIN_COORD_LEN;
    point_len = static_cast<size_t>(x_len) + static_cast<size_t>(y_len) + 1;

    point = static_cast<uint8_t *>(sec_malloc(point_len));
    if (point == nullptr) goto out;
    point[0] = 0x04;
    if (bn_dump(x, point + 1, x_len) != 0)
        printf("[E]VEXIR asn1_build_pub_ec: wrote incomplete BIGNUM ECPoint.X\n");
    if (bn_dump(y, point + 1 + x_len, y_len) != 0)
        printf("[E]VEXIR asn1_build_pub_ec: wrote incomplete BIGNUM ECPoint.Y\n");
out:
    BN_free(y);
    BN_free(x);
    if (clear_errors) drop_libcrypto_errors();
    if (point == nullptr) return nullptr;
    // The list takes the point, and releases it itself when it cannot be built.
    return asn1_build_spki_list(AlgorithmIdentifierEC, point, static_cast<uint32_t>(point_len));
}

int32_t asn1_build_pri_ec(uint8_t *out, uint32_t *out_len, const EC_KEY *ec) {
    const BIGNUM *priv = nullptr;
    uint8_t *priv_buf = nullptr;
    asn1_gen_t *pub = nullptr;
    int priv_len = 0;
    uint32_t need = 0;
    asn1_string_t priv_str = {0, nullptr, 0};
    asn1_gen_t curve[] = {{ASN1_TYPE_OBJECT, &secp256k1}, {ASN1_TYPE_END, nullptr}};
    asn1_gen_t public_key[] = {{ASN1_TYPE_BITSTRING, nullptr}, {ASN1_TYPE_END, nullptr}};
    asn1_gen_t fields[] = {
        {ASN1_TYPE_LONG, asn1_long_value(1)},
        {ASN1_TYPE_OCTETSTRING, &priv_str},
        {ASN1_TYPE_EXPL_0, curve},
        {ASN1_TYPE_EXPL_1, public_key},
        {ASN1_TYPE_END, nullptr},
    };
    const asn1_gen_t key[] = {{ASN1_TYPE_SEQUENCE, fields}, {ASN1_TYPE_END, nullptr}};
    int32_t ret = -3;

    if (out == nullptr || out_len == nullptr || ec == nullptr) goto out;
    priv = EC_KEY_get0_private_key(ec);
    if (priv == nullptr) {
        printf("[E]VEXIR asn1_build_pri_ec: key has no private number\n");
        goto out;
    }

    priv_len = (BN_num_bits(priv) + 7) / 8;
    priv_buf = static_cast<uint8_t *>(sec_malloc(static_cast<size_t>(priv_len)));
    if (priv_buf == nullptr) goto out;
    if (BN_bn2bin(priv, priv_buf) != priv_len)
        printf("[E]VEXIR asn1_build_pri_ec: wrote incomplete BIGNUM ec->priv_key\n");
    priv_str.size = priv_len;
    priv_str.data = priv_buf;

    pub = asn1_build_pub_ec(ec);
    if (pub == nullptr || pub[0].type == ASN1_TYPE_END || pub[1].type != ASN1_TYPE_BITSTRING) {
        goto out;
    }
    public_key[0].value = pub[1].value;
    if (asn1_validate(key) != 0) {
        printf("[E]VEXIR asn1_build_pri_ec: private key has wrong ASN.1 structure\n");
        goto out;
    }
    need = asn1_get_field_bytes(&key[0]);
    if (*out_len < need) {
        printf("[E]VEXIR asn1_build_pri_ec: not enough space\n");
        goto out;
    }
    if (asn1_gen_field(out, need, &key[0]) != static_cast<int32_t>(need)) {
        printf("[E]VEXIR asn1_build_pri_ec: can't create ASN.1 from private key\n");
        goto out;
    }
    *out_len = need;
    ret = 0;
out:
    asn1_free_ext(pub);
    sec_free(priv_buf);  // zeroes the copy of the private number
    return ret;
}

}  // namespace ta
