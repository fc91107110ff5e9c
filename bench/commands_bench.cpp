// Whole-command cost of CMD_GEN_SD_KEY, CMD_STORE_OTA_CERTS,
// CMD_VERIFY_VX_CERT and CMD_SIGN_DATA through the emulated OS, with the secure heap's peak, each
// next to the same work done with OpenSSL directly; and the cost of the
// check made after each signature. The OpenSSL code here decodes through
// d2i_X509 and d2i_PrivateKey, OpenSSL 3's decoder-heavy path; peers_bench
// sets the commands against the leanest equivalent, interleaved.
//
//   build/bench/commands_bench --benchmark_min_time=2
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "../tests/support/pki_test_helpers.h"
#include "../tests/support/temp_dir.h"
#include "crypto/rsa/rsa_mont_cache.h"
#include "crypto/rsa/rsa_wrapper.h"
#include "crypto/sec_alloc.h"
#include "platform/Digest.h"
#include "tee/emulator.h"
#include "tee/testing.h"
#include "x509/asn1rsa.h"
#include "x509/x509v3.h"

using namespace pki_test;

namespace {

const Bytes kTid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x46};
const Bytes kData(1024, 0x61);

// One booted OS with an open session and the requests of the three
// commands, made once for the whole run.
struct Setup {
    vexir_test::TempDir stateDir{"vexir-bench"};  // outlives the shutdown below
    uint32_t session = 0;
    Pkey sdKey;
    Bytes priv, rootCert;
    Chain chain;
    Bytes genReq, storeReq, verifyReq, signReq;
    bool ok = false;

    Setup() {
        if (tee::boot(stateDir.path()).result != TEE_SUCCESS) return;
        if (tee::open_session(&session).result != TEE_SUCCESS) return;
        sdKey = fixture_key("sd");
        priv = pkcs1_private(sdKey.get());
        rootCert = root_der();
        chain = make_chain(sdKey.get());
        Bytes generated, stored;
        if (tee::wrap_for_tid(tlv({{TLV_PRIV_SD, priv}}), kTid, &generated).result != TEE_SUCCESS)
            return;
        if (tee::wrap_for_tid(vexir_blob(chain, priv), kTid, &stored).result != TEE_SUCCESS)
            return;
        genReq = tlv({{TLV_KEY_INFO, key_info()}, {TLV_TID, kTid}});
        storeReq = store_request(generated, kTid, chain);
        verifyReq = tlv({{TLV_WRAPPED_KEY, stored}, {TLV_TIMESTAMP, timestamp(2030, 1, 1, 0, 0, 0)}});
        signReq = sign_request(stored, kTid, kData);
        ok = true;
    }
    ~Setup() {
        tee::close_session(session);
        tee::shutdown();
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void runCommand(benchmark::State &state, uint32_t cmd, const Bytes &req) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    Bytes buf(8192);
    // The secure heap's peak over the commands, above what it held before:
    // the same allocator and word size serve the TA on every 64-bit OS.
    ta::sec_heap_stats before = {};
    ta::sec_get_stats(&before);
    ta::sec_reset_peak();
    for (auto _ : state) {
        std::copy(req.begin(), req.end(), buf.begin());
        size_t size = req.size();
        tee::CallResult r = tee::invoke(s.session, cmd, buf.data(), buf.size(), &size);
        if (r.result != TEE_SUCCESS) {
            state.SkipWithError("command failed");
            return;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    ta::sec_heap_stats after = {};
    ta::sec_get_stats(&after);
    state.counters["peak_heap_bytes"] =
        static_cast<double>(after.peak_in_use - before.bytes_in_use);

    // Once more with no public Montgomery context cached, as in the first
    // command of a fresh TA instance (on OP-TEE, every session's).
    ta::rsa_mont_cache_clear();
    ta::sec_reset_peak();
    std::copy(req.begin(), req.end(), buf.begin());
    size_t size = req.size();
    if (tee::invoke(s.session, cmd, buf.data(), buf.size(), &size).result != TEE_SUCCESS) {
        state.SkipWithError("command failed");
        return;
    }
    ta::sec_get_stats(&after);
    state.counters["peak_heap_cold_bytes"] =
        static_cast<double>(after.peak_in_use - before.bytes_in_use);
}

X509Ptr d2iCert(const Bytes &der) {
    const unsigned char *p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Pkey d2iKey(const Bytes &der) {
    const unsigned char *p = der.data();
    return Pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
}

Bytes opensslSign(EVP_PKEY *key, const EVP_MD *md, const Bytes &data) {
    Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t len = sig.size();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

bool opensslVerify(EVP_PKEY *key, const EVP_MD *md, const Bytes &data, const Bytes &sig) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The key-pair check the TA makes, in OpenSSL terms: the key's public half
// is the certificate's, and a signature made with the private half verifies
// with the certificate's key. `signTest` false checks the public half only.
bool opensslKeyPair(X509 *cert, EVP_PKEY *key, bool signTest) {
    if (X509_check_private_key(cert, key) != 1) return false;
    if (!signTest) return true;
    const Bytes probe(32, 0x5C);
    return opensslVerify(X509_get0_pubkey(cert), EVP_sha256(), probe,
                         opensslSign(key, EVP_sha256(), probe));
}

void BM_StoreOtaCerts_Command(benchmark::State &state) {
    runCommand(state, CMD_STORE_OTA_CERTS, setup().storeReq);
}

void BM_StoreOtaCerts_OpenSSL(benchmark::State &state) {
    Setup &s = setup();
    const bool signTest = state.range(0) != 0;
    for (auto _ : state) {
        X509Ptr root = d2iCert(s.rootCert), sm0 = d2iCert(s.chain.sm0), sm1 = d2iCert(s.chain.sm1),
                sd = d2iCert(s.chain.sd);
        bool ok = X509_verify(sm0.get(), X509_get0_pubkey(root.get())) == 1 &&
                  X509_verify(sm1.get(), X509_get0_pubkey(sm0.get())) == 1 &&
                  X509_verify(sd.get(), X509_get0_pubkey(sm1.get())) == 1;
        Pkey key = d2iKey(s.priv);
        ok = ok && key && opensslKeyPair(sd.get(), key.get(), signTest);
        if (!ok) {
            state.SkipWithError("OpenSSL check failed");
            return;
        }
    }
}

// Key generation's time varies with the prime search; it is here for its
// heap peak beside the others.
void BM_GenSdKey_Command(benchmark::State &state) {
    runCommand(state, CMD_GEN_SD_KEY, setup().genReq);
}

void BM_VerifyVxCert_Command(benchmark::State &state) {
    runCommand(state, CMD_VERIFY_VX_CERT, setup().verifyReq);
}

void BM_VerifyVxCert_OpenSSL(benchmark::State &state) {
    Setup &s = setup();
    const bool signTest = state.range(0) != 0;
    time_t at = 1893456000;  // 2030-01-01
    for (auto _ : state) {
        X509Ptr sm1 = d2iCert(s.chain.sm1), sd = d2iCert(s.chain.sd);
        bool ok = X509_cmp_time(X509_get0_notAfter(sm1.get()), &at) > 0 &&
                  X509_verify(sd.get(), X509_get0_pubkey(sm1.get())) == 1 &&
                  X509_cmp_time(X509_get0_notAfter(sd.get()), &at) > 0;
        Pkey key = d2iKey(s.priv);
        ok = ok && key && opensslKeyPair(sd.get(), key.get(), signTest);
        if (!ok) {
            state.SkipWithError("OpenSSL check failed");
            return;
        }
    }
}

void BM_SignData_Command(benchmark::State &state) {
    runCommand(state, CMD_SIGN_DATA, setup().signReq);
}

void BM_SignData_OpenSSL(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        Pkey key = d2iKey(s.priv);
        Bytes sig = opensslSign(key.get(), EVP_sha1(), kData);
        benchmark::DoNotOptimize(sig.data());
    }
}

// The TA's own sign and the check after it, on one 2048-bit record (SD
// private key, modulus from the SD certificate), SHA-1.
struct TaRecord {
    ta::RSA *rsa = nullptr;
    uint8_t digest[ta::SHA1_DIGEST_LEN] = {0};
    uint8_t sig[512] = {0};
    ta::x509_certificate cert = {};

    TaRecord() {
        Setup &s = setup();
        rsa = ta::vexir_RSA_new();
        if (ta::rsa_private_key_parse(s.priv.data(), s.priv.size(), rsa) != ta::RSA_PARSE_OK ||
            ta::x509_certificate_parse(s.chain.sd.data(), s.chain.sd.size(), &cert) != 0 ||
            ta::rsa_public_key_parse(cert.public_key, cert.public_key_len, rsa) != ta::RSA_PARSE_OK)
            rsa = nullptr;
        Bytes data = kData;
        ta::getSHA1Digest(data.data(), static_cast<uint32_t>(data.size()), digest);
    }
};

void BM_TA_Sign2048(benchmark::State &state) {
    tee::testing::TaContext ctx;
    TaRecord r;
    if (!r.rsa) {
        state.SkipWithError("key setup failed");
        return;
    }
    for (auto _ : state) {
        if (ta::vexir_rsa_pkcs1_sign(r.rsa, ta::HASH_ID_SHA1, ta::SHA1_DIGEST_LEN, r.digest, r.sig) != 0)
            state.SkipWithError("sign failed");
    }
    ta::vexir_RSA_free(r.rsa);
}

void BM_TA_VerifyAfterSign2048(benchmark::State &state) {
    tee::testing::TaContext ctx;
    TaRecord r;
    if (!r.rsa ||
        ta::vexir_rsa_pkcs1_sign(r.rsa, ta::HASH_ID_SHA1, ta::SHA1_DIGEST_LEN, r.digest, r.sig) != 0) {
        state.SkipWithError("key setup failed");
        return;
    }
    for (auto _ : state) {
        if (ta::vexir_rsa_pkcs1_verify(r.rsa, ta::HASH_ID_SHA1, ta::SHA1_DIGEST_LEN, r.digest, r.sig) !=
            0)
            state.SkipWithError("verify failed");
    }
    ta::vexir_RSA_free(r.rsa);
}

}  // namespace

BENCHMARK(BM_GenSdKey_Command)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StoreOtaCerts_Command)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreOtaCerts_OpenSSL)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyVxCert_Command)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyVxCert_OpenSSL)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignData_Command)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignData_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TA_Sign2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TA_VerifyAfterSign2048)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
