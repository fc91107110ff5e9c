// How the commands' cost grows with their input, through the TA entry on
// the emulated OS: CMD_SIGN_DATA by data size (1 byte to the largest blob
// a request container holds), CMD_EXTEND_PCR by event size (likewise),
// CMD_STORE_OTA_CERTS by certificate size and with 2048- or 4096-bit keys
// throughout the delivered chain.
//
//   build/bench/scaling_bench --benchmark_min_time=1
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rsa.h>

#include "../tests/support/pki_test_helpers.h"
#include "../tests/support/temp_dir.h"
#include "tee/emulator.h"

using namespace pki_test;

namespace {

const Bytes kTid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x46};

// Body length of a container holding values of these lengths in this
// order: each element is a tag byte and a 16-bit length, its value starts
// on a 4-byte boundary (the container itself starting on one).
size_t tlvBodyLen(const std::vector<size_t> &valueLens) {
    size_t end = TAGLENGTH_FIELD_SIZE;
    for (size_t len : valueLens) {
        const size_t valueOff = end + 3;
        end = (valueOff + 3) / 4 * 4 + len;
    }
    return end - TAGLENGTH_FIELD_SIZE;
}

// The largest `x` for which `bodyOf(x)` stays within the container limit.
template <class F>
size_t largestFitting(F bodyOf) {
    size_t x = TLV_MAX_VALUE_LEN;
    while (x > 0 && bodyOf(x) > TLV_MAX_VALUE_LEN) --x;
    return x;
}

struct Os {
    vexir_test::TempDir dir{"vexir-scaling-bench"};
    uint32_t session = 0;
    Os() {
        std::string err;
        if (tee::boot(dir.path(), &err).result != TEE_SUCCESS ||
            tee::open_session(&session).result != TEE_SUCCESS) {
            std::fprintf(stderr, "scaling_bench: boot failed: %s\n", err.c_str());
            std::exit(1);
        }
    }
    ~Os() {
        tee::close_session(session);
        tee::shutdown();
    }
};
Os *g_os = nullptr;

Bytes wrap(const Bytes &plain) {
    Bytes out;
    if (tee::wrap_for_tid(plain, kTid, &out).result != TEE_SUCCESS)
        throw std::runtime_error("wrap_for_tid");
    return out;
}

void runCommand(benchmark::State &state, uint32_t cmd, const Bytes &req) {
    Bytes buf(VEXIR_MAX_ANSWER_LEN);
    for (auto _ : state) {
        std::copy(req.begin(), req.end(), buf.begin());
        size_t size = req.size();
        if (tee::invoke(g_os->session, cmd, buf.data(), buf.size(), &size).result != TEE_SUCCESS) {
            state.SkipWithError("command failed");
            return;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["request_bytes"] = static_cast<double>(req.size());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(req.size()));
}

// ------------------------------------------------------------ SIGN_DATA

struct SignSetup {
    Bytes stored;
    size_t maxData = 0;
    SignSetup() {
        Pkey sd = fixture_key("sd");
        stored = wrap(vexir_blob(make_chain(sd.get()), pkcs1_private(sd.get())));
        // The blob sits in TLV_ATTRS, a container of its own (header, one
        // element), which comes last in the request.
        maxData = largestFitting([&](size_t d) {
            return tlvBodyLen({sizeof(KeyInfo_t), stored.size(), kTid.size(),
                               TAGLENGTH_FIELD_SIZE + tlvBodyLen({d})});
        });
    }
    Bytes request(size_t dataLen) const {
        return sign_request(stored, kTid, Bytes(dataLen, 0x61));
    }
};
SignSetup &signSetup() {
    static SignSetup s;
    return s;
}

void BM_SignData(benchmark::State &state) {
    const SignSetup &s = signSetup();
    runCommand(state, CMD_SIGN_DATA, s.request(static_cast<size_t>(state.range(0))));
}

// ----------------------------------------------------------- EXTEND_PCR

struct ExtendSetup {
    Bytes wrappedPcr;
    size_t maxEvent = 0;
    ExtendSetup() {
        wrappedPcr = wrap(Bytes(20, 0));
        maxEvent = largestFitting(
            [&](size_t e) { return tlvBodyLen({wrappedPcr.size(), e, kTid.size()}); });
    }
    Bytes request(size_t eventLen) const {
        return tlv({{TLV_WRAPPED_PCR, wrappedPcr},
                    {TLV_EXTEND_PCR_DATA, Bytes(eventLen, 0x33)},
                    {TLV_TID, kTid}});
    }
};
ExtendSetup &extendSetup() {
    static ExtendSetup s;
    return s;
}

void BM_ExtendPcr(benchmark::State &state) {
    runCommand(state, CMD_EXTEND_PCR, extendSetup().request(static_cast<size_t>(state.range(0))));
}

// ---------------------------------------------------------- STORE_OTA_CERTS

// SM0, SM1 and SD keys of `bits`. The 4096-bit chain reuses the two
// 4096-bit fixture keys (SM0 holds the root's key, SM1 and SD share one):
// the same work per certificate as distinct keys, without generating keys
// at start.
struct ChainKeys {
    Pkey sm0, sm1, sd;
};
const ChainKeys &chainKeys(int bits) {
    static ChainKeys k2048{fixture_key("sm0"), fixture_key("sm1"), fixture_key("sd")};
    static ChainKeys k4096{
        root_key(), load_pem_key(std::string(VEXIR_TEST_DATA_DIR) + "/rsa/key4096.pem"),
        load_pem_key(std::string(VEXIR_TEST_DATA_DIR) + "/rsa/key4096.pem")};
    return bits == 2048 ? k2048 : k4096;
}

// The request for a chain whose SM0, SM1 and SD certificates each carry
// `padding` bytes of an extra extension; throws if it does not fit.
Bytes storeRequest(int bits, size_t padding) {
    const ChainKeys &k = chainKeys(bits);
    CertOptions o;
    o.padding = padding;
    Pkey root = root_key();
    const Bytes rootCert = root_der();
    Chain c;
    c.sm0 = issue_cert("VEXIR Test SM0 CA", k.sm0.get(), rootCert, root.get(), true, o);
    c.sm1 = issue_cert("VEXIR Test SM1 CA", k.sm1.get(), c.sm0, k.sm0.get(), true, o);
    c.sd = issue_cert("VEXIR Test SD", k.sd.get(), c.sm1, k.sm1.get(), false, o);
    const Bytes generated = wrap(tlv({{TLV_PRIV_SD, pkcs1_private(k.sd.get())}}));
    return store_request(generated, kTid, c, static_cast<uint32_t>(bits));
}

bool storeSucceeds(int bits, size_t padding) {
    Bytes req;
    try {
        req = storeRequest(bits, padding);
    } catch (const std::exception &) {
        return false;
    }
    Bytes buf(VEXIR_MAX_ANSWER_LEN);
    std::copy(req.begin(), req.end(), buf.begin());
    size_t size = req.size();
    return tee::invoke(g_os->session, CMD_STORE_OTA_CERTS, buf.data(), buf.size(), &size)
               .result == TEE_SUCCESS;
}

// The largest padding the command accepts. The limit is the answer, not
// the request: the re-wrapped set (certificates, key, the wrap's own
// bytes) must fit the 8192-byte answer buffer. -1 if even none fails.
long largestStorePadding(int bits) {
    if (!storeSucceeds(bits, 0)) return -1;
    size_t lo = 0, hi = TLV_MAX_VALUE_LEN;  // lo works, hi does not
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        (storeSucceeds(bits, mid) ? lo : hi) = mid;
    }
    return static_cast<long>(lo);
}

void BM_StoreOtaCerts(benchmark::State &state) {
    const int bits = static_cast<int>(state.range(0));
    const size_t padding = static_cast<size_t>(state.range(1));
    Bytes req;
    try {
        req = storeRequest(bits, padding);
    } catch (const std::exception &e) {
        state.SkipWithError((std::string("request does not build: ") + e.what()).c_str());
        return;
    }
    runCommand(state, CMD_STORE_OTA_CERTS, req);
}

}  // namespace

int main(int argc, char **argv) {
    Os os;
    g_os = &os;
    vexir_test::create_error_queue();

    // The largest sizes, checked against the request builder: one byte
    // more must not fit.
    const SignSetup &sign = signSetup();
    const ExtendSetup &extend = extendSetup();
    try {
        sign.request(sign.maxData);
        extend.request(extend.maxEvent);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "scaling_bench: the largest request does not build: %s\n", e.what());
        return 1;
    }
    const std::function<void()> overLimit[] = {[&] { sign.request(sign.maxData + 1); },
                                               [&] { extend.request(extend.maxEvent + 1); }};
    for (const auto &tooBig : overLimit) {
        try {
            tooBig();
            std::fprintf(stderr, "scaling_bench: a request over the container limit built\n");
            return 1;
        } catch (const std::exception &) {
        }
    }

    // Powers of four up to the largest size, then the largest itself.
    auto sizes = [](benchmark::internal::Benchmark *b, size_t largest) {
        for (size_t n = 1; n < largest; n *= 4) b->Arg(static_cast<int64_t>(n));
        b->Arg(static_cast<int64_t>(largest))->Unit(benchmark::kMicrosecond);
    };
    sizes(benchmark::RegisterBenchmark("BM_SignData", BM_SignData), sign.maxData);
    sizes(benchmark::RegisterBenchmark("BM_ExtendPcr", BM_ExtendPcr), extend.maxEvent);
    auto *store = benchmark::RegisterBenchmark("BM_StoreOtaCerts", BM_StoreOtaCerts)
                      ->ArgNames({"bits", "padding"})
                      ->Unit(benchmark::kMicrosecond);
    for (int bits : {2048, 4096}) {
        const long largest = largestStorePadding(bits);
        if (largest < 0) {
            std::fprintf(stderr, "scaling_bench: CMD_STORE_OTA_CERTS fails with %d-bit keys\n",
                         bits);
            return 1;
        }
        for (long pad = 0; pad < largest; pad += 512) store->Args({bits, pad});
        store->Args({bits, largest});
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
