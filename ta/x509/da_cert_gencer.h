// Certificate generation: the static certificate template with its
// attribute substitutions, the building blocks that fill it (serial, UID,
// validity, names, extensions) and the generators for RSA and EC subject
// keys, signed with an RSA issuer key.
//
// The template, the substitution record and the UID buffer are static:
// one generation at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>
#include <vexir/abi.h>

#include "x509/asn1gen.h"
#include "x509/x509v3.h"

namespace ta {

struct rsa_st;
typedef struct rsa_st RSA;

// Object identifiers of the template (the key writers' own are in
// asn1gen.h).
extern const asn1_object_t sha256WithRSAEncryption;
extern const asn1_object_t commonName;
extern const asn1_object_t countryName;
extern const asn1_object_t localityName;
extern const asn1_object_t organizationalUnitName;
extern const asn1_object_t uidObject;
extern const asn1_object_t keyUsage;
extern const asn1_object_t extKeyUsage;
extern const asn1_object_t authorityKeyIdentifier;

// Capacity of the buffer that receives the generated subject UID.
enum { CERT_UID_BUF_LEN = 104 };
// Largest signing-key modulus, in bytes, the signature field holds.
enum { CERT_MAX_SIGNATURE_LEN = 512 };

// ---- Attribute substitution -------------------------------------------
//
// Substituted bytes are complete DER, written unchanged. The record keeps
// the caller's pointer: the bytes must stay valid until the generation
// that uses them has returned.
//   TLV_EXPONENT      stored, not used by generation
//   TLV_HASH_ALGO     OBJECT IDENTIFIER element of both signature
//                     AlgorithmIdentifiers (the NULL after it stays)
//   TLV_SUBJECT       the whole subject Name
//   TLV_KEYUSAGE      the keyUsage extnValue content (a BIT STRING)
//   TLV_EXT_KEYUSAGE  adds an extKeyUsage extension with this content
// 0; -2 for any other tag or a negative size; a null `raw` unsets the
// field.
int32_t setAttrSubst(TlvTag_t attr, const uint8_t *raw, int size);
// Unsets every substitution.
void initAttrSubst(void);

// ---- Building blocks ----------------------------------------------------

// A serial in 0..32767, or 0x8000 when no random bytes could be had.
uint16_t gen_serial_number(void);

// The subject UID: the issuer's UID followed by
// "<serviceName>:<model>:<serialno>", zero-terminated in `out`. 0 or -2
// (no issuer UID, or not enough room for all of it and the terminator).
int32_t gen_uid(char *out, int out_len, const KeyInfo_t *keyinfo,
                const char *issuer_uid, int issuer_uid_len);

// Writes cert->not_before and cert->not_after as zero-terminated time text:
// UTCTime "YYMMDDHHMMSSZ" for the years 1950 to 2049 (at least 14 bytes of
// room), GeneralizedTime "YYYYMMDDHHMMSSZ" for the years outside them (at
// least 16 bytes). 0, or -2 for too little room, a field out of range or a
// year above 9999.
int32_t build_utc_time(char *notbefore, int notbefore_len, char *notafter,
                       int notafter_len, const x509_certificate *cert);

// Content of a Name SEQUENCE: one SET per attribute, in stored order. C is
// a PrintableString, CN, L, OU and UID are UTF8Strings; a name with any
// other attribute type cannot be built. Release with asn1_free.
asn1_gen_t *asn1_build_name(const x509_name *name);
// Content of one RDN SET: SEQUENCE { oid, value as `type` }. The value is
// copied and cut at its first zero byte. Release with asn1_free.
asn1_gen_t *asn1_build_attr(const asn1_object_t *oid, asn1_type_t type,
                            const char *value, size_t value_size);

// Content of one Extension SEQUENCE: OID, BOOLEAN TRUE when `crit`, and an
// OCTET STRING over the value. Release with asn1_free_ext.
//   _helper: `value` is a secure-heap block; the list takes it over on
//            success only.
//   _raw:    copies the caller's `valueLen` bytes.
//   plain:   encodes the single node `value`.
asn1_gen_t *asn1_build_ext_helper(const asn1_object_t *oid, uint8_t *value,
                                  int valueLen, int crit);
asn1_gen_t *asn1_build_ext_raw(const asn1_object_t *oid, const uint8_t *value,
                               int valueLen, int crit);
asn1_gen_t *asn1_build_ext(const asn1_object_t *oid, const asn1_gen_t *value,
                           int crit);


// ---- Generation ---------------------------------------------------------
//
// `out` receives the DER certificate; `*out_len` is its capacity on entry
// and the certificate's length on success. The certificate is version 3,
// with a random 15-bit serial, issuer = the issuer's subject, subject =
// the issuer's subject with its UID replaced by gen_uid's, validity ten
// years from the KeyInfo time, keyUsage and authorityKeyIdentifier (the
// issuer's subject key identifier), signed with `ca` and checked before it
// is handed back. 0; -2 when the issuer has no subject key identifier (or
// an argument is null); -3 for every other failure, a too small `out` and
// a signing key above 4096 bits included. `out` is meaningful only on 0.
int32_t genCertRSA(uint8_t *out, uint32_t *out_len, const KeyInfo_t *keyinfo,
                   const x509_certificate *issuer, const RSA *rsa, RSA *ca);
int32_t genCertEC(uint8_t *out, uint32_t *out_len, const KeyInfo_t *keyinfo,
                  const x509_certificate *issuer, const EC_KEY *ec, RSA *ca);

// The steps behind the two generators. `pub_key` is the content of the
// SubjectPublicKeyInfo SEQUENCE; the caller keeps and releases it.
int32_t genCertHelper(uint8_t *out, uint32_t *out_len, const KeyInfo_t *keyinfo,
                      const x509_certificate *issuer, asn1_gen_t *pub_key, RSA *ca);
// Fills `cert` with what the template needs: version, serial, names with
// the substituted UID (pointing at the static UID buffer), validity, authority key
// identifier. 0, -2 or -3.
int32_t genCertStruct(x509_certificate *cert, const x509_certificate *issuer,
                      const KeyInfo_t *keyinfo);
// Fills the template from `cert` and the substitutions and generates it
// with a zero signature of cert->sign_value_len bytes. 0 or negative.
int32_t genCertASN1(uint8_t *out, uint32_t *out_len, const x509_certificate *cert,
                    asn1_gen_t *public_key);

}  // namespace ta
