// What the OpenSSL provider adds to a signature: EVP_DigestSign with a
// vexir: key against vexir_sign of the C API on the same key set, both
// through the device host process the provider uses, alternating within
// each iteration. Reports the median times and the median and quartiles
// of provider/capi:
//
//   build/bench/provider_bench --benchmark_min_time=3
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>

#include <vexir/vexir.h>

#include "../tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A device with a ZEM key set, made by the tools.
struct Device {
    // Must stay declared before keyset, whose initializer calls dir.path(): members are
    // initialized in declaration order.
    vexir_test::TempDir dir{"vexir-bench-provider"};
    std::string keyset = dir.path() + "/zem.keyset";
    bool ok = false;
    Device() {
        const std::string bin = VEXIR_BIN_DIR, d = dir.path();
        const std::string v = bin + "/vexirctl --state-dir " + d + "/state --log none ";
        // Each step runs only if the one before it exited with 0, so ok is true only when the
        // whole chain succeeded and keyset has been written from zem.blob.
        ok = std::system((v + "tee integrity-flag --set 0 >/dev/null 2>&1").c_str()) == 0 &&
             std::system((bin + "/vexir-testca zem --out-dir " + d + "/zem >/dev/null 2>&1").c_str()) == 0 &&
             std::system((v + "tee wrap --tid 00000000000000000000000000000046 --in " + d + "/zem/zem.blob --out " +
                          keyset + " >/dev/null 2>&1")
                             .c_str()) == 0;
    }
    std::string state() const { return dir.path() + "/state"; }
};

// Takes a copy, so sorting leaves the caller's samples in iteration order. An even count gives the
// upper middle value: of 4 samples, index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// The index is rounded down, without interpolation: for 10 samples, q = 0.25 gives 2.25 and picks
// index 2, q = 0.75 gives 6.75 and picks index 6.
double quartile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_Paired_ProviderVsCApi(benchmark::State &state) {
    // Static because the benchmark library may call this function several times while it settles
    // on an iteration count; the tools then run once.
    static Device dev;
    if (!dev.ok) {
        state.SkipWithError("cannot make the device (vexirctl, vexir-testca)");
        return;
    }
    OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_set_default_search_path(lib, VEXIR_PROVIDER_DIR);
    // The default provider is loaded by name because an explicit load turns off OpenSSL's
    // automatic fallback to it in this library context.
    OSSL_PROVIDER *pv = OSSL_PROVIDER_load(lib, "vexir"), *pd = OSSL_PROVIDER_load(lib, "default");
    const std::string uri = "vexir:keyset=" + dev.keyset + ";key=vx;state-dir=" + dev.state();
    OSSL_STORE_CTX *store = pv != nullptr ? OSSL_STORE_open_ex(uri.c_str(), lib, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = nullptr;
    // Stops at the first private key. get1 takes its own reference, so key outlives the info freed
    // below.
    for (OSSL_STORE_INFO *info; store != nullptr && key == nullptr && (info = OSSL_STORE_load(store)) != nullptr;) {
        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) key = OSSL_STORE_INFO_get1_PKEY(info);
        OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
    vexir_device *d = nullptr;
    std::ifstream f(dev.keyset, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const Bytes ks((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (key == nullptr || vexir_open(dev.state().c_str(), &d) != 0) {
        state.SkipWithError("cannot load the key through the provider or open the device");
    } else {
        const Bytes msg(1024, 0x5a);
        uint8_t sig[512];
        std::vector<double> t_capi, t_prov, ratio;
        size_t it = 0;
        for (auto _ : state) {
            double t[2] = {0, 0};
            for (int k = 0; k < 2; ++k) {
                // Swaps the order each iteration: it = 0 runs the C API (0) and then the provider
                // (1), it = 1 the reverse, so neither side always goes first.
                const int which = static_cast<int>((it + static_cast<size_t>(k)) % 2);
                // Reset for each signature, since EVP_DigestSign reads n as the buffer's capacity
                // and overwrites it with the signature's length.
                size_t n = sizeof sig;
                const auto start = Clock::now();
                bool ok;
                if (which == 0) {
                    ok = vexir_sign(d, CERT_VX, nullptr, ks.data(), ks.size(), msg.data(), msg.size(), sig, &n) == 0;
                } else {
                    // Creating and freeing the digest context is inside the timed span, so it
                    // counts towards the provider's time.
                    EVP_MD_CTX *mc = EVP_MD_CTX_new();
                    ok = EVP_DigestSignInit_ex(mc, nullptr, "SHA256", lib, nullptr, key, nullptr) == 1 &&
                         EVP_DigestSign(mc, sig, &n, msg.data(), msg.size()) == 1;
                    EVP_MD_CTX_free(mc);
                }
                t[which] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                if (!ok) {
                    state.SkipWithError("a signature failed");
                    break;
                }
            }
            ++it;
            t_capi.push_back(t[0]);
            t_prov.push_back(t[1]);
            // Both times come from the same iteration, so a slowdown that hits both largely
            // cancels; 1.1 means the provider took 10% longer.
            ratio.push_back(t[1] / t[0]);
        }
        state.counters["capi_us"] = median(t_capi);
        state.counters["provider_us"] = median(t_prov);
        state.counters["provider/capi"] = median(ratio);
        state.counters["provider/capi_q1"] = quartile(ratio, 0.25);
        state.counters["provider/capi_q3"] = quartile(ratio, 0.75);
    }
    vexir_close(d);
    // The key goes before the providers and the library context it was loaded through.
    EVP_PKEY_free(key);
    OSSL_PROVIDER_unload(pv);
    OSSL_PROVIDER_unload(pd);
    OSSL_LIB_CTX_free(lib);
}
// The time the library itself prints covers both signatures of an iteration; the separate figures
// are in the counters.
BENCHMARK(BM_Paired_ProviderVsCApi)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
