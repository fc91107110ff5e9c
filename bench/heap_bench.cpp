// Cost of the secure heap: single allocations on a fragmented heap, a
// random churn of live blocks, and 1024-bit prime generation through the
// libcrypto binding compared with the system heap.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include "../tests/support/temp_dir.h"
#include "crypto/sec_alloc.h"
#include "tee/emulator.h"
#include "tee/testing.h"

namespace {

void report_heap(benchmark::State &state) {
    ta::sec_heap_stats s{};
    ta::sec_get_stats(&s);
    state.counters["peak_in_use"] = static_cast<double>(s.peak_in_use);
    state.counters["free_blocks"] = static_cast<double>(s.free_blocks);
}

// Leaves `holes` free blocks between live ones, so that a walk over the
// free list has something to walk.
std::vector<void *> fragment(int holes) {
    std::vector<void *> pins;
    std::vector<void *> gaps;
    for (int i = 0; i < holes; ++i) {
        gaps.push_back(ta::sec_malloc(200));
        pins.push_back(ta::sec_malloc(92));
    }
    for (void *g : gaps) ta::sec_free(g);
    return pins;
}

void BM_MallocFree(benchmark::State &state) {
    ta::sec_init();
    std::vector<void *> pins = fragment(static_cast<int>(state.range(1)));
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = ta::sec_malloc(size);
        benchmark::DoNotOptimize(p);
        ta::sec_free(p);
    }
    report_heap(state);
    for (void *p : pins) ta::sec_free(p);
}
BENCHMARK(BM_MallocFree)->Args({32, 0})->Args({1024, 0})->Args({32, 64})->Args({4096, 64});

// Random frees and allocations of 92..2048 bytes around 100 live blocks
// (about half the area).
void BM_Churn(benchmark::State &state) {
    ta::sec_init();
    std::mt19937 rng(3);
    std::vector<void *> live(100, nullptr);
    for (auto &p : live) p = ta::sec_malloc(92 + rng() % 1957);
    for (auto _ : state) {
        const size_t i = rng() % live.size();
        ta::sec_free(live[i]);
        live[i] = ta::sec_malloc(92 + rng() % 1957);
        if (live[i] == nullptr) {
            state.SkipWithError("heap exhausted");
            break;
        }
    }
    report_heap(state);
    for (void *p : live) ta::sec_free(p);
}
BENCHMARK(BM_Churn);

struct Os {
    Os() {
        tee::boot(dir.path());
    }
    ~Os() {
        tee::shutdown();
    }
    vexir_test::TempDir dir{"vexir-bench"};  // outlives the shutdown above
};

Os &os() {
    static Os instance;
    return instance;
}

void prime_loop(benchmark::State &state) {
    for (auto _ : state) {
        BIGNUM *p = BN_new();
        if (p == nullptr || BN_generate_prime_ex(p, 1024, 0, nullptr, nullptr, nullptr) != 1) {
            state.SkipWithError("prime generation failed");
            BN_free(p);
            break;
        }
        BN_clear_free(p);
    }
}

void BM_Prime1024_SecureHeap(benchmark::State &state) {
    (void)os();
    ta::sec_reset_peak();
    tee::testing::run_in_ta_context([&] { prime_loop(state); });
    report_heap(state);
}
BENCHMARK(BM_Prime1024_SecureHeap)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_Prime1024_SystemHeap(benchmark::State &state) {
    (void)os();
    prime_loop(state);
}
BENCHMARK(BM_Prime1024_SystemHeap)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
