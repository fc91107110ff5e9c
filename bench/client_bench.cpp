// Cost of the normal-world side: building request containers, and a
// command's round trip through the TEE Client API layer compared with the
// emulated OS's invoke alone.
#include <string>

#include <benchmark/benchmark.h>

#include <vexir/client.h>

#include "../tests/support/temp_dir.h"
#include "tee/emulator.h"

namespace {

using vexir::Bytes;

// The directory is a static, so the benchmarks share one state directory, which is created at
// first use and stays until the process ends.
std::string state_dir() {
    static const vexir_test::TempDir dir("vexir-bench-client");
    return dir.path();
}

void BM_StoreCertsRequest(benchmark::State &state) {
    // Filler of fixed sizes. The request is built but not sent, so the contents need not be real
    // certificates or keys.
    const Bytes wrapped(1270, 0x11), sm0(1200, 0x22), sm1(1200, 0x33), sd(1000, 0x44);
    const vexir::KeyInfo ki;
    for (auto _ : state) {
        Bytes req = vexir::request::store_ota_certs(ki, wrapped, vexir::ta_tid(), sm0, sm1, sd);
        benchmark::DoNotOptimize(req.data());
    }
}
BENCHMARK(BM_StoreCertsRequest);

void BM_ReadPcrViaClient(benchmark::State &state) {
    vexir::Client c(state_dir());
    for (auto _ : state) {
        Bytes v = c.read_pcr();
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_ReadPcrViaClient);

// Boots the OS and opens the session itself, before the timed loop, so that an iteration holds
// nothing but the invoke.
void BM_ReadPcrViaOsInvoke(benchmark::State &state) {
    std::string why;
    if (tee::boot(state_dir(), &why).result != TEE_SUCCESS) {
        state.SkipWithError(why.c_str());
        return;
    }
    uint32_t session = 0;
    tee::open_session(&session);
    Bytes buf(8192, 0);
    for (auto _ : state) {
        // A size of zero sends an empty request. It is reset each time because the call writes the
        // answer's length back into it.
        size_t size = 0;
        tee::invoke(session, CMD_READ_PCR, buf.data(), buf.size(), &size);
        benchmark::DoNotOptimize(buf.data());
    }
    tee::close_session(session);
    tee::shutdown();
}
BENCHMARK(BM_ReadPcrViaOsInvoke);

void BM_ExtendPcrViaClient(benchmark::State &state) {
    vexir::Client c(state_dir());
    // An empty register starts the chain. Each iteration then feeds the last wrapped result back
    // in, so the calls extend one register on and on rather than repeating the same step.
    Bytes w = c.extend_pcr({}, Bytes{'a', 'b', 'c'});
    const Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        w = c.extend_pcr(w, data);
        benchmark::DoNotOptimize(w.data());
    }
}
BENCHMARK(BM_ExtendPcrViaClient)->Arg(16)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
