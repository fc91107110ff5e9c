// The TA's own RSA key record and its PKCS#1 v1.5 engine. The numbers are
// libcrypto BIGNUMs (allocated from the secure heap while the TA runs); the
// record itself comes from the secure heap too.
#pragma once

#include <openssl/bn.h>

namespace ta {

// A public key has n and e; a private key has all eight numbers. The
// private operation uses only p, q, dmp1, dmq1 and iqmp (CRT), the public
// one only n and e. Every non-null number is owned by the record.
struct rsa_st {
    BIGNUM *n;
    BIGNUM *e;
    BIGNUM *d;
    BIGNUM *p;
    BIGNUM *q;
    BIGNUM *dmp1;
    BIGNUM *dmq1;
    BIGNUM *iqmp;
    int flags;
};
typedef struct rsa_st RSA;

// flags bit: key generation leaves the secret operands of its inversions
// and reductions without the constant-time flag. Nothing in the TA sets it.
enum { VEXIR_RSA_FLAG_NO_CONSTTIME = 0x100 };

// Largest modulus the verifier and the key-pair test handle (4096 bits).
enum { RSA_MAX_MODULUS_BYTES = 512 };

// DigestInfo lengths (prefix + hash) of the supported hashes.
enum {
    RSA_DIGESTINFO_SHA1_LEN = 35,
    RSA_DIGESTINFO_SHA256_LEN = 51,
    RSA_DIGESTINFO_SHA512_LEN = 83,
};

// Modulus length in bytes, (bits of n + 7) / 8; 0 without a modulus.
int rsa_modulus_len(const RSA *rsa);

// A zero-filled record from the secure heap, or null.
RSA *RSA_new(void);
// Clears and frees every number that is set, then the record.
void RSA_free(RSA *r);

// The public exponent key generation is asked to use (65537).
void rsa_set_exponent(unsigned long exp);
unsigned long rsa_get_exponent(void);

// 0, or -3 when key generation fails.
int rsa_gen_key_vexir(RSA *rsa, int bits, unsigned long e);

// RSASSA-PKCS1-v1_5 signature of a SHA-1 (5) or SHA-256 (6) hash; `sig`
// receives k bytes. `hashlen` is not read: the id fixes the length.
// 0, -2 (unsupported id, modulus too short) or -3.
int rsa_pkcs1_sign_vexir(RSA *rsa, int hash_id, int hashlen, unsigned char *hash,
                         unsigned char *sig);

// Checks a k-byte signature over a SHA-1 (5), SHA-256 (6) or SHA-512 (7)
// hash. 0 if valid; -2 for a malformed or non-matching signature or a
// modulus outside 16..512 bytes; -3 when the public operation fails.
int rsa_pkcs1_verify_vexir(RSA *rsa, int hash_id, int hashlen, unsigned char *hash,
                           unsigned char *sig);

// 0 if the CRT half and the (n, e) half of the record belong to one key;
// -8 if a number is missing or the test signature does not verify; -3 if
// signing fails.
int rsa_check_keypair(RSA *rsa);

}  // namespace ta
