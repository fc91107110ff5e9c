// The RSA key writers of the certificate and key generator.
#include "common/DebugPrint.h"
#include "crypto/sec_alloc.h"
#include "x509/da_cert_gencer_keys.h"

namespace ta {

namespace {

// RSAPublicKey DER of (n, e) into a freshly allocated secure-heap buffer of exactly its
// length. 0 with the buffer, -3 when it cannot be allocated, or the
// generator's negative code.
int32_t build_rsa_public_key(const RSA *rsa, uint8_t **work, uint32_t *work_len) {
    // The nodes borrow the record's numbers and n and e are read without a check, so callers run
    // has_public_numbers first. The END node stops the generator's walk.
    const asn1_gen_t numbers[] = {
        {ASN1_TYPE_BIGNUM, rsa->n},
        {ASN1_TYPE_BIGNUM, rsa->e},
        {ASN1_TYPE_END, nullptr},
    };
    const asn1_gen_t key = {ASN1_TYPE_SEQUENCE, numbers};
    // Measuring before allocating gives a buffer of the exact size: a 2048-bit n with its top bit
    // set takes 261 bytes as an INTEGER, e = 65537 takes 5, and the SEQUENCE header 4, so 270.
    const uint32_t len = asn1_get_field_bytes(&key);
    uint8_t *buf = static_cast<uint8_t *>(sec_malloc(len));
    if (buf == nullptr) return -3;
    const int32_t written = asn1_gen_field(buf, len, &key);
    if (written < 0) {
        // The output pointers are still unset here, so the caller has nothing to release on
        // failure.
        sec_free(buf);
        return written;
    }
    *work = buf;
    *work_len = static_cast<uint32_t>(written);
    return 0;
}

bool has_public_numbers(const RSA *rsa) {
    return rsa != nullptr && rsa->n != nullptr && rsa->e != nullptr;
}

}  // namespace

int32_t asn1_build_pri_rsa(uint8_t *out, uint32_t *out_len, const RSA *rsa) {
    if (out_len == nullptr) return -2;
    if (rsa == nullptr) {
        printf("[E]VEXIR asn1_build_pri_rsa: wrong ASN.1 format\n");
        return -3;
    }
    // The order is fixed by PKCS#1, since a reader tells the numbers apart only by position.
    const asn1_gen_t key[] = {
        {ASN1_TYPE_LONG, asn1_long_value(0)},
        {ASN1_TYPE_BIGNUM, rsa->n},
        {ASN1_TYPE_BIGNUM, rsa->e},
        {ASN1_TYPE_BIGNUM, rsa->d},
        {ASN1_TYPE_BIGNUM, rsa->p},
        {ASN1_TYPE_BIGNUM, rsa->q},
        {ASN1_TYPE_BIGNUM, rsa->dmp1},
        {ASN1_TYPE_BIGNUM, rsa->dmq1},
        {ASN1_TYPE_BIGNUM, rsa->iqmp},
        {ASN1_TYPE_END, nullptr},
    };
    // Validating before generating turns a missing number into -3 with nothing written to out.
    if (asn1_validate(key) != 0) {
        printf("[E]VEXIR asn1_build_pri_rsa: wrong ASN.1 format\n");
        return -3;
    }
    const int32_t written = asn1_gen_sequence(out, *out_len, key);
    if (written < 0) return written;
    *out_len = static_cast<uint32_t>(written);
    return 0;
}

int32_t asn1_build_pub_rsa(const RSA *rsa, uint8_t *out, uint32_t *outLen) {
    uint8_t *work = nullptr;
    uint32_t work_len = 0;
    uint32_t total = 0;
    // The node list holds the address of this record, so filling it in later is enough for the
    // generator to see the key. The locals stand above the first goto because C++ forbids jumping
    // over their initialisation.
    asn1_string_t bits = {0, nullptr, 0};
    const asn1_gen_t spki_members[] = {
        {ASN1_TYPE_SEQUENCE, AlgorithmIdentifierRSA},
        {ASN1_TYPE_BITSTRING, &bits},
        {ASN1_TYPE_END, nullptr},
    };
    const asn1_gen_t spki = {ASN1_TYPE_SEQUENCE, spki_members};
    int32_t status = -2;

    if (outLen == nullptr) goto out;
    status = -3;
    if (!has_public_numbers(rsa)) goto out;
    status = build_rsa_public_key(rsa, &work, &work_len);
    if (status != 0) goto out;
    bits.size = static_cast<int32_t>(work_len);
    bits.data = work;

    // Measured only now, because the length depends on bits. The 270-byte key above gives 294
    // bytes in all.
    total = asn1_get_field_bytes(&spki);
    if (*outLen < total || out == nullptr) {
        printf("[E]VEXIR asn1_build_pub_rsa: buffer too small\n");
        status = -2;
        goto out;
    }
    // The generator's count of octets written, or its negative code.
    status = asn1_gen_field(out, *outLen, &spki);
    if (status < 0) goto out;
    *outLen = static_cast<uint32_t>(status);
    status = 0;
out:
    // Every exit passes here. The generator has already copied the key into out, so the work
    // buffer is no longer needed.
    sec_free(work);
    return status;
}

asn1_gen_t *asn1_build_spki_list(const asn1_gen_t *algorithm, uint8_t *key, uint32_t key_len) {
    asn1_string_t *bits = static_cast<asn1_string_t *>(sec_malloc(sizeof(asn1_string_t)));
    asn1_gen_t *list = static_cast<asn1_gen_t *>(sec_malloc(3 * sizeof(asn1_gen_t)));
    if (bits == nullptr || list == nullptr) {
        sec_free(list);
        sec_free(bits);
        sec_free(key);
        return nullptr;
    }
    bits->size = static_cast<int32_t>(key_len);
    bits->data = key;
    bits->unused = 0;
    list[0].type = ASN1_TYPE_SEQUENCE;
    // Stored by pointer, so the algorithm nodes must outlive the list.
    list[0].value = algorithm;
    list[1].type = ASN1_TYPE_BITSTRING;
    list[1].value = bits;
    list[2].type = ASN1_TYPE_END;
    list[2].value = nullptr;
    return list;
}

asn1_gen_t *asn1_build_pub_rsa_struct(const RSA *rsa) {
    if (!has_public_numbers(rsa)) return nullptr;
    uint8_t *work = nullptr;
    uint32_t work_len = 0;
    if (build_rsa_public_key(rsa, &work, &work_len) != 0) return nullptr;
    // The list builder owns work from here on, even when it fails; freeing it here as well would
    // be a double free.
    return asn1_build_spki_list(AlgorithmIdentifierRSA, work, work_len);
}

}  // namespace ta
