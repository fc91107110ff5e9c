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
#include "x509/da_cert_gencer.h"
#include "x509/da_cert_gencer_template.h"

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
    if (ec == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: key is NULL\n");
        return -2;
    }
    if (buf == nullptr || len == 0 || buf[0] != 0x04) {
        printf("[E]VEXIR ec_public_key_parse: it is not an uncompressed point\n");
        return -2;
    }
    const size_t coords_len = len - 1;
    if (coords_len == 0 || (coords_len % 2) != 0 || coords_len > 0x7FFFFFFEu) {
        printf("[E]VEXIR ec_public_key_parse: bad size of key: %d is not even\n",
               static_cast<int>(coords_len));
        return -2;
    }
    const EC_GROUP *group = EC_KEY_get0_group(ec);
    if (group == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: ec->group not set\n");
        return -3;
    }
    // The key's own point is only reachable read-only; build a replacement
    // and let the key take a copy.
    EC_POINT *point = EC_POINT_new(group);
    if (point == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: couldn't allocate ECPoint\n");
        return -3;
    }
    const int half = static_cast<int>(coords_len / 2);
    int32_t ret = -3;
    BIGNUM *x = BN_bin2bn(buf + 1, half, nullptr);
    BIGNUM *y = nullptr;
    if (x == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: couldn't read X\n");
    } else if ((y = BN_bin2bn(buf + 1 + half, half, nullptr)) == nullptr) {
        printf("[E]VEXIR ec_public_key_parse: couldn't read Y\n");
    } else if (EC_POINT_set_affine_coordinates(group, point, x, y, nullptr) != 1) {
        printf("[E]VEXIR ec_public_key_parse: EC_POINT_set_affine_coordinates_GFp failed\n");
    } else if (EC_KEY_set_public_key(ec, point) != 1) {
        printf("[E]VEXIR ec_public_key_parse: couldn't store ECPoint\n");
    } else {
        ret = 0;
    }
    BN_free(y);
    BN_free(x);
    EC_POINT_free(point);
    if (ret != 0) drop_libcrypto_errors();
    return ret;
}

int32_t ec_private_key_parse(const uint8_t *buf, size_t len, EC_KEY *ec) {
    if (ec == nullptr || buf == nullptr || len == 0) return -2;

    asn1_hdr hdr = {};
    if (asn1_get_next(buf, len, &hdr) != 0 || hdr.class_ != ASN1_CLASS_UNIVERSAL ||
        hdr.tag != ASN1_TAG_SEQUENCE)
        return -2;
    const uint8_t *const end = buf + len;
    const uint8_t *pos = hdr.payload;
    // version: present, value not examined
    if (asn1_get_next(pos, static_cast<size_t>(end - pos), &hdr) != 0 ||
        hdr.class_ != ASN1_CLASS_UNIVERSAL || hdr.tag != ASN1_TAG_INTEGER)
        return -2;
    pos = hdr.payload + hdr.length;
    if (asn1_get_next(pos, static_cast<size_t>(end - pos), &hdr) != 0 ||
        hdr.class_ != ASN1_CLASS_UNIVERSAL || hdr.tag != ASN1_TAG_OCTETSTRING)
        return -2;
    if (hdr.length > 0x7FFFFFFFu) return -2;

    BIGNUM *priv = BN_bin2bn(hdr.payload, static_cast<int>(hdr.length), nullptr);
    if (priv == nullptr) return -3;
    const int32_t ret = EC_KEY_set_private_key(ec, priv) == 1 ? 0 : -3;
    BN_clear_free(priv);
    if (ret != 0) drop_libcrypto_errors();
    return ret;
}

asn1_gen_t *asn1_build_pub_ec(const EC_KEY *ec) {
    const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_group(ec) : nullptr;
    const EC_POINT *pub = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
    if (group == nullptr || pub == nullptr) {
        printf("[E]VEXIR asn1_build_pub_ec: EC_POINT_get_affine_coordinates_GFp failed\n");
        return nullptr;
    }
    if (!ec_group_is_secp256k1(group)) {
        printf("[E]VEXIR asn1_build_pub_ec: key is not on curve secp256k1\n");
        return nullptr;
    }

    BIGNUM *x = BN_new();
    BIGNUM *y = BN_new();
    if (x == nullptr || y == nullptr ||
        EC_POINT_get_affine_coordinates(group, pub, x, y, nullptr) != 1) {
        printf("[E]VEXIR asn1_build_pub_ec: EC_POINT_get_affine_coordinates_GFp failed\n");
        BN_free(y);
        BN_free(x);
        drop_libcrypto_errors();
        return nullptr;
    }

    int x_len = BN_num_bytes(x);
    if (x_len < EC_MIN_COORD_LEN) x_len = EC_MIN_COORD_LEN;
    int y_len = BN_num_bytes(y);
    if (y_len < EC_MIN_COORD_LEN) y_len = EC_MIN_COORD_LEN;
    const size_t point_len = static_cast<size_t>(x_len) + static_cast<size_t>(y_len) + 1;

    uint8_t *point = static_cast<uint8_t *>(sec_malloc(point_len));
    if (point != nullptr) {
        point[0] = 0x04;
        if (bn_dump(x, point + 1, x_len) != 0)
            printf("[E]VEXIR asn1_build_pub_ec: wrote incomplete BIGNUM ECPoint.X\n");
        if (bn_dump(y, point + 1 + x_len, y_len) != 0)
            printf("[E]VEXIR asn1_build_pub_ec: wrote incomplete BIGNUM ECPoint.Y\n");
    }
    BN_free(y);
    BN_free(x);
    if (point == nullptr) return nullptr;

    return asn1_build_spki_list(AlgorithmIdentifierEC, point, static_cast<uint32_t>(point_len));
}

int32_t asn1_build_pri_ec(uint8_t *out, uint32_t *out_len, const EC_KEY *ec) {
    if (out == nullptr || out_len == nullptr || ec == nullptr) return -3;
    const BIGNUM *priv = EC_KEY_get0_private_key(ec);
    if (priv == nullptr) {
        printf("[E]VEXIR asn1_build_pri_ec: key has no private number\n");
        return -3;
    }

    const int priv_len = (BN_num_bits(priv) + 7) / 8;
    uint8_t *priv_buf = static_cast<uint8_t *>(sec_malloc(static_cast<size_t>(priv_len)));
    if (priv_buf == nullptr) return -3;
    if (BN_bn2bin(priv, priv_buf) != priv_len)
        printf("[E]VEXIR asn1_build_pri_ec: wrote incomplete BIGNUM ec->priv_key\n");

    asn1_string_t priv_str = {priv_len, priv_buf, 0};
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
    asn1_gen_t *pub = asn1_build_pub_ec(ec);
    if (pub != nullptr && pub[0].type != ASN1_TYPE_END && pub[1].type == ASN1_TYPE_BITSTRING) {
        public_key[0].value = pub[1].value;
        if (asn1_validate(key) != 0) {
            printf("[E]VEXIR asn1_build_pri_ec: private key has wrong ASN.1 structure\n");
        } else {
            const uint32_t need = asn1_get_field_bytes(&key[0]);
            if (*out_len < need) {
                printf("[E]VEXIR asn1_build_pri_ec: not enough space\n");
            } else if (asn1_gen_field(out, need, &key[0]) != static_cast<int32_t>(need)) {
                printf("[E]VEXIR asn1_build_pri_ec: can't create ASN.1 from private key\n");
            } else {
                *out_len = need;
                ret = 0;
            }
        }
    }
    asn1_free_ext(pub);
    sec_free(priv_buf);  // zeroes the copy of the private number
    return ret;
}

}  // namespace ta
