// The RSA API the rest of the TA calls. Each function forwards to the
// engine (rsa.h, rsa_gen.h) and returns its result unchanged.
#pragma once

#include "crypto/rsa/rsa.h"

namespace ta {

RSA *vexir_RSA_new(void);
void vexir_RSA_free(RSA *r);
void vexir_rsa_set_exponent(unsigned long exp);
unsigned long vexir_rsa_get_exponent(void);
int vexir_rsa_gen_key(RSA *rsa, int bits, unsigned long e);
int vexir_rsa_pkcs1_sign(RSA *rsa, int hash_id, int hashlen, unsigned char *hash,
                         unsigned char *sig);
int vexir_rsa_pkcs1_verify(RSA *rsa, int hash_id, int hashlen, unsigned char *hash,
                           unsigned char *sig);
int vexir_rsa_check_keypair(RSA *rsa);

}  // namespace ta
