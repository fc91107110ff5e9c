/*
 * Parts of libcrypto the TA never reaches. The files it does use name
 * them (named curves, curve parameters, digests, point encodings, ECDSA,
 * extra data of objects), so they must link; each one here refuses, so a
 * caller that does reach it sees the failure its own error path handles.
 * No EC_GROUP or EC_KEY can be made in the TA: it only ever reads and sets
 * keys on groups its caller made, and on OP-TEE it has no such caller.
 */
#include <openssl/core.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include "crypto/ec.h"
#include "crypto/ec/ec_local.h"

/* --- digests (only nonce derivation in bn_rand.c uses one) --- */

EVP_MD *EVP_MD_fetch(OSSL_LIB_CTX *ctx, const char *algorithm, const char *properties)
{
    (void)ctx;
    (void)algorithm;
    (void)properties;
    return NULL;
}

void EVP_MD_free(EVP_MD *md)
{
    (void)md; /* none was ever fetched */
}

EVP_MD_CTX *EVP_MD_CTX_new(void)
{
    return NULL;
}

void EVP_MD_CTX_free(EVP_MD_CTX *ctx)
{
    (void)ctx; /* none was ever made */
}

int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *impl)
{
    (void)ctx;
    (void)type;
    (void)impl;
    return 0;
}

int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *d, size_t cnt)
{
    (void)ctx;
    (void)d;
    (void)cnt;
    return 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s)
{
    (void)ctx;
    (void)md;
    (void)s;
    return 0;
}

/* --- parameter arrays (EC_GROUP_new_from_params) --- */

const OSSL_PARAM *OSSL_PARAM_locate_const(const OSSL_PARAM *p, const char *key)
{
    (void)p;
    (void)key;
    return NULL;
}

int OSSL_PARAM_get_int(const OSSL_PARAM *p, int *val)
{
    (void)p;
    (void)val;
    return 0;
}

int OSSL_PARAM_get_utf8_ptr(const OSSL_PARAM *p, const char **val)
{
    (void)p;
    (void)val;
    return 0;
}

int OSSL_PARAM_get_BN(const OSSL_PARAM *p, BIGNUM **val)
{
    (void)p;
    (void)val;
    return 0;
}

int ossl_ec_encoding_param2id(const OSSL_PARAM *p, int *id)
{
    (void)p;
    (void)id;
    return 0;
}

int ossl_ec_pt_format_param2id(const OSSL_PARAM *p, int *id)
{
    (void)p;
    (void)id;
    return 0;
}

/* --- making groups and keys --- */

EC_GROUP *EC_GROUP_new_by_curve_name_ex(OSSL_LIB_CTX *libctx, const char *propq, int nid)
{
    (void)libctx;
    (void)propq;
    (void)nid;
    ERR_raise(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
    return NULL;
}

EC_GROUP *EC_GROUP_new_curve_GFp(const BIGNUM *p, const BIGNUM *a, const BIGNUM *b,
                                 BN_CTX *ctx)
{
    (void)p;
    (void)a;
    (void)b;
    (void)ctx;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return NULL;
}

#ifndef OPENSSL_NO_EC2M
EC_GROUP *EC_GROUP_new_curve_GF2m(const BIGNUM *p, const BIGNUM *a, const BIGNUM *b,
                                  BN_CTX *ctx)
{
    (void)p;
    (void)a;
    (void)b;
    (void)ctx;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return NULL;
}
#endif

/* -1: "could not tell", which callers treat as an error. */
int ossl_ec_curve_nid_from_params(const EC_GROUP *group, BN_CTX *ctx)
{
    (void)group;
    (void)ctx;
    return -1;
}

int ossl_ec_curve_name2nid(const char *name)
{
    (void)name;
    return NID_undef;
}

EC_KEY *ossl_ec_key_new_method_int(OSSL_LIB_CTX *libctx, const char *propq, ENGINE *engine)
{
    (void)libctx;
    (void)propq;
    (void)engine;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return NULL;
}

EC_KEY *ossl_ec_key_dup(const EC_KEY *key, int selection)
{
    (void)key;
    (void)selection;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return NULL;
}

/* --- point encodings --- */

int EC_POINT_oct2point(const EC_GROUP *group, EC_POINT *p, const unsigned char *buf,
                       size_t len, BN_CTX *ctx)
{
    (void)group;
    (void)p;
    (void)buf;
    (void)len;
    (void)ctx;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return 0;
}

size_t EC_POINT_point2buf(const EC_GROUP *group, const EC_POINT *point,
                          point_conversion_form_t form, unsigned char **pbuf, BN_CTX *ctx)
{
    (void)group;
    (void)point;
    (void)form;
    (void)ctx;
    if (pbuf != NULL)
        *pbuf = NULL;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return 0;
}

/* --- scalar multiplication; no group ever has precomputed multiples --- */

int ossl_ec_wNAF_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *scalar, size_t num,
                     const EC_POINT *points[], const BIGNUM *scalars[], BN_CTX *ctx)
{
    (void)group;
    (void)r;
    (void)scalar;
    (void)num;
    (void)points;
    (void)scalars;
    (void)ctx;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return 0;
}

int ossl_ec_wNAF_precompute_mult(EC_GROUP *group, BN_CTX *ctx)
{
    (void)group;
    (void)ctx;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return 0;
}

int ossl_ec_wNAF_have_precompute_mult(const EC_GROUP *group)
{
    (void)group;
    return 0;
}

EC_PRE_COMP *EC_ec_pre_comp_dup(EC_PRE_COMP *pre)
{
    return pre; /* always null: nothing is ever precomputed */
}

void EC_ec_pre_comp_free(EC_PRE_COMP *pre)
{
    (void)pre; /* always null, as above */
}

/* --- key agreement and signatures --- */

int ossl_ecdh_simple_compute_key(unsigned char **pout, size_t *poutlen,
                                 const EC_POINT *pub_key, const EC_KEY *ecdh)
{
    (void)pout;
    (void)poutlen;
    (void)pub_key;
    (void)ecdh;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return 0;
}

int ossl_ecdsa_simple_sign_setup(EC_KEY *eckey, BN_CTX *ctx_in, BIGNUM **kinvp, BIGNUM **rp)
{
    (void)eckey;
    (void)ctx_in;
    (void)kinvp;
    (void)rp;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return 0;
}

ECDSA_SIG *ossl_ecdsa_simple_sign_sig(const unsigned char *dgst, int dgst_len,
                                      const BIGNUM *in_kinv, const BIGNUM *in_r, EC_KEY *eckey)
{
    (void)dgst;
    (void)dgst_len;
    (void)in_kinv;
    (void)in_r;
    (void)eckey;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return NULL;
}

/* -1: error, as distinct from 0 "bad signature". */
int ossl_ecdsa_simple_verify_sig(const unsigned char *dgst, int dgst_len,
                                 const ECDSA_SIG *sig, EC_KEY *eckey)
{
    (void)dgst;
    (void)dgst_len;
    (void)sig;
    (void)eckey;
    ERR_raise(ERR_LIB_EC, ERR_R_UNSUPPORTED);
    return -1;
}

/* --- extra data of objects; none is ever attached --- */

int CRYPTO_set_ex_data(CRYPTO_EX_DATA *ad, int idx, void *val)
{
    (void)ad;
    (void)idx;
    (void)val;
    return 0;
}

void *CRYPTO_get_ex_data(const CRYPTO_EX_DATA *ad, int idx)
{
    (void)ad;
    (void)idx;
    return NULL;
}

int CRYPTO_dup_ex_data(int class_index, CRYPTO_EX_DATA *to, const CRYPTO_EX_DATA *from)
{
    (void)class_index;
    (void)to;
    (void)from;
    return 0;
}

void CRYPTO_free_ex_data(int class_index, void *obj, CRYPTO_EX_DATA *ad)
{
    (void)class_index;
    (void)obj;
    (void)ad;
}
