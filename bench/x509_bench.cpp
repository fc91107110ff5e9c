// Certificate parser and signature check: parse time of the root
// certificate, of an extension-rich leaf and of certificates by number of
// extensions (next to OpenSSL's d2i_X509 on the same bytes), signature
// verification time, and the memory one parse
// and one check need (record size on the stack, secure-heap peak).
// d2i_X509 builds a whole object tree and decodes the key through
// OpenSSL's provider decoders: the like-for-like peer of the parser is
// mbedTLS's, interleaved with it in peers_bench.
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "../tests/support/builders.h"
#include "../tests/support/temp_dir.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "crypto/sec_alloc.h"
#include "tee/emulator.h"
#include "tee/testing.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"
#include "x509/x509v3.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vexir_test::root_der;

// A v3 certificate for `key`, valid for a year from now, with no name or
// extension yet.
X509 *new_cert(EVP_PKEY *key) {
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_set_pubkey(x, key);
    return x;
}

// Self-signs `x` with SHA-256 and returns its DER; frees `x` and `key`.
Bytes sign_and_free(X509 *x, EVP_PKEY *key) {
    X509_sign(x, key, EVP_sha256());
    unsigned char *p = nullptr;
    const int n = i2d_X509(x, &p);
    Bytes der(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// A self-signed RSA-2048 / SHA-256 certificate with the usual extensions.
Bytes leaf_der() {
    static Bytes der;
    if (!der.empty()) return der;
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *x = new_cert(key);
    for (X509_NAME *n : {X509_get_subject_name(x), X509_get_issuer_name(x)}) {
        X509_NAME_add_entry_by_txt(n, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("DE"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Bench Org"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("bench.example"), -1, -1, 0);
    }
    const std::pair<int, const char *> exts[] = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
        {NID_subject_alt_name, "DNS:bench.example,DNS:www.bench.example"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
        {NID_crl_distribution_points, "URI:http://crl.bench.example/ca.crl"},
        {NID_info_access, "OCSP;URI:http://ocsp.bench.example"},
    };
    for (const auto &[nid, value] : exts) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    der = sign_and_free(x, key);
    return der;
}

// A certificate with `n` distinct small non-critical extensions
// 1.3.6.1.4.1.99999.i, and with `repeat` one more at the end that repeats
// the first: the check that no extension appears twice compares each with
// all before it, and a repeat at the end is found last. 400 of them make
// about 8 KiB, what a request can carry; 1000 show the growth beyond.
const Bytes &extensions_der(int n, bool repeat) {
    static std::map<std::pair<int, bool>, Bytes> made;
    Bytes &der = made[{n, repeat}];
    if (!der.empty()) return der;
    static EVP_PKEY *key = EVP_RSA_gen(2048);
    EVP_PKEY_up_ref(key);
    X509 *x = new_cert(key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("many"), -1, -1, 0);
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    const unsigned char null_der[] = {0x05, 0x00};
    ASN1_OCTET_STRING_set(value, null_der, 2);
    for (int i = 0; i < n + (repeat ? 1 : 0); i++) {
        const int arc = i < n ? i : 0;
        ASN1_OBJECT *oid = OBJ_txt2obj(("1.3.6.1.4.1.99999." + std::to_string(arc)).c_str(), 1);
        X509_EXTENSION *e = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
        ASN1_OBJECT_free(oid);
    }
    ASN1_OCTET_STRING_free(value);
    der = sign_and_free(x, key);
    return der;
}

void parse_ta(benchmark::State &state, const Bytes &der, int expected = ta::X509_PARSE_OK) {
    ta::x509_certificate cert;
    for (auto _ : state) {
        const int ret = ta::x509_certificate_parse(der.data(), der.size(), &cert);
        benchmark::DoNotOptimize(ret);
        if (ret != expected) state.SkipWithError("unexpected parse result");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
    state.counters["record_bytes"] = sizeof(ta::x509_certificate);
}

// `expected` is the TA's verdict; d2i_X509 only has to read the bytes.
void parse_openssl(benchmark::State &state, const Bytes &der, int /*expected*/ = 0) {
    for (auto _ : state) {
        const unsigned char *p = der.data();
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (x == nullptr) state.SkipWithError("d2i failed");
        X509_free(x);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}

void BM_ParseRoot_TA(benchmark::State &s) { parse_ta(s, root_der()); }
void BM_ParseRoot_OpenSSL(benchmark::State &s) { parse_openssl(s, root_der()); }
void BM_ParseLeaf_TA(benchmark::State &s) { parse_ta(s, leaf_der()); }
void BM_ParseLeaf_OpenSSL(benchmark::State &s) { parse_openssl(s, leaf_der()); }

// By number of extensions (the argument); `per_extension` is the time of
// one parse divided by the number of extensions in the list, flat when the
// cost grows linearly.
void by_count(benchmark::State &state, void (*parse)(benchmark::State &, const Bytes &, int),
              bool repeat) {
    const int n = static_cast<int>(state.range(0));
    const Bytes &der = extensions_der(n, repeat);
    parse(state, der, repeat ? ta::X509_PARSE_ERROR_EXTENSIONS : ta::X509_PARSE_OK);
    const int in_list = n + (repeat ? 1 : 0);
    if (in_list > 0) {
        state.counters["per_extension"] =
            benchmark::Counter(in_list, benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
    }
    state.counters["cert_bytes"] = static_cast<double>(der.size());
}
void BM_ParseExtensions_TA(benchmark::State &s) { by_count(s, parse_ta, false); }
void BM_ParseExtensions_OpenSSL(benchmark::State &s) { by_count(s, parse_openssl, false); }
// The same lists with the first extension repeated at the end: refused,
// once the whole list is read.
void BM_ParseExtensionsRepeatAtEnd_TA(benchmark::State &s) { by_count(s, parse_ta, true); }

void extension_counts(benchmark::internal::Benchmark *b) {
    for (int n : {0, 16, 17, 64, 256, 400, 1000}) b->Arg(n);
}
void repeat_counts(benchmark::internal::Benchmark *b) {
    for (int n : {16, 17, 64, 256, 400, 1000}) b->Arg(n);
}

// Self-signed verification in the TA's context; reports the secure heap's
// peak above its idle level during one check.
// The OS binds libcrypto to the TA's heap when it boots.
bool ensure_booted() {
    static bool booted = false;
    if (!booted) {
        static const vexir_test::TempDir dir("vexir-x509-bench");
        booted = tee::boot(dir.path()).result == TEE_SUCCESS;
    }
    return booted;
}

void verify_self_signed(benchmark::State &state, const Bytes &der) {
    if (!ensure_booted()) {
        state.SkipWithError("boot failed");
        return;
    }
    tee::testing::TaContext in_ta;
    ta::x509_certificate cert;
    if (ta::x509_certificate_parse(der.data(), der.size(), &cert) != 0) {
        state.SkipWithError("parse failed");
        return;
    }
    ta::RSA *key = ta::vexir_RSA_new();
    if (ta::rsa_public_key_parse(cert.public_key, cert.public_key_len, key) != ta::RSA_PARSE_OK) {
        ta::vexir_RSA_free(key);
        state.SkipWithError("key parse failed");
        return;
    }
    ta::sec_heap_stats before{}, after{};
    ta::sec_get_stats(&before);
    ta::sec_reset_peak();
    for (auto _ : state) {
        const int ret = ta::verify_cert_signature_rsa(&cert, key);
        if (ret != 0) state.SkipWithError("verify failed");
    }
    ta::sec_get_stats(&after);
    state.counters["heap_peak_bytes"] = static_cast<double>(after.peak_in_use - before.bytes_in_use);
    ta::vexir_RSA_free(key);
}

void BM_VerifyRoot_Sha512_Rsa4096(benchmark::State &s) { verify_self_signed(s, root_der()); }
void BM_VerifyLeaf_Sha256_Rsa2048(benchmark::State &s) { verify_self_signed(s, leaf_der()); }

void BM_VerifyRoot_OpenSSL(benchmark::State &state) {
    const Bytes der = root_der();
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY *key = X509_get0_pubkey(x);
    for (auto _ : state) {
        if (X509_verify(x, key) != 1) state.SkipWithError("verify failed");
    }
    X509_free(x);
}

}  // namespace

BENCHMARK(BM_ParseRoot_TA);
BENCHMARK(BM_ParseRoot_OpenSSL);
BENCHMARK(BM_ParseLeaf_TA);
BENCHMARK(BM_ParseLeaf_OpenSSL);
BENCHMARK(BM_ParseExtensions_TA)->Apply(extension_counts);
BENCHMARK(BM_ParseExtensions_OpenSSL)->Apply(extension_counts);
BENCHMARK(BM_ParseExtensionsRepeatAtEnd_TA)->Apply(repeat_counts);
BENCHMARK(BM_VerifyRoot_Sha512_Rsa4096);
BENCHMARK(BM_VerifyRoot_OpenSSL);
BENCHMARK(BM_VerifyLeaf_Sha256_Rsa2048);
BENCHMARK_MAIN();
