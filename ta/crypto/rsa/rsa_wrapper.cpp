/*
 * Plain pass-through layer over the RSA engine: it checks no arguments and keeps no state, so null
 * handling, ranges and error codes are those of the function called.
 */
#include "crypto/rsa/rsa_wrapper.h"

namespace ta {

RSA *vexir_RSA_new(void) { return RSA_new(); }

// Drops one reference; libcrypto releases the key with the last one and ignores null.
void vexir_RSA_free(RSA *r) { RSA_free(r); }

void vexir_rsa_set_exponent(unsigned long exp) { rsa_set_exponent(exp); }

unsigned long vexir_rsa_get_exponent(void) { return rsa_get_exponent(); }

// Forwards e as given, without reading the exponent set through vexir_rsa_set_exponent.
int vexir_rsa_gen_key(RSA *rsa, int bits, unsigned long e) {
    return rsa_gen_key_vexir(rsa, bits, e);
}

int vexir_rsa_pkcs1_sign(RSA *rsa, int hash_id, int hashlen, unsigned char *hash,
                         unsigned char *sig) {
    return rsa_pkcs1_sign_vexir(rsa, hash_id, hashlen, hash, sig);
}

int vexir_rsa_pkcs1_verify(RSA *rsa, int hash_id, int hashlen, unsigned char *hash,
                           unsigned char *sig) {
    return rsa_pkcs1_verify_vexir(rsa, hash_id, hashlen, hash, sig);
}

int vexir_rsa_check_keypair(RSA *rsa) { return rsa_check_keypair(rsa); }

}  // namespace ta
