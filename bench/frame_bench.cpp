// Cost of the command frame: container lookups, and whole commands through
// the emulated OS (entry, dispatcher, wrap/unwrap).
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <vexir/abi.h>

#include "../tests/support/temp_dir.h"
#include "common/TLV.h"
#include "tee/emulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Boots in the constructor and closes the session before the shutdown in the destructor. Both
// happen once per process, through the static in os().
struct Os {
    Os() {
        tee::boot(dir.path());
        tee::open_session(&session);
    }
    ~Os() {
        tee::close_session(session);
        tee::shutdown();
    }
    vexir_test::TempDir dir{"vexir-bench"};  // outlives the shutdown above
    uint32_t session = 0;
};

// The OS starts at the first call, so a run limited to the container lookup does not boot it.
Os &os() {
    static Os instance;
    return instance;
}

const Bytes kTid = VEXIR_TA_UUID_BYTES;

// Builds a request in a stack buffer of 8192 bytes, which the fields with their headers have to
// fit. The returned copy holds just the bytes in use, as tlvSize reports them.
Bytes container(const std::vector<std::pair<TlvTag_t, Bytes>> &fields) {
    alignas(4) uint8_t buf[8192];
    ta::tlvInit(buf, sizeof buf);
    for (const auto &f : fields)
        ta::tlvAdd(buf, sizeof buf, f.first, f.second.data(),
                   static_cast<uint32_t>(f.second.size()));
    return Bytes(buf, buf + ta::tlvSize(buf, sizeof buf));
}

// Request and answer share one buffer, as the command works in place. `size` carries the request's
// length in and the answer's length out, and the final resize trims to it. `request` must be at
// most 8192 bytes and must not be the same object as `answer`, which is cleared before the copy.
int32_t run(uint32_t cmd, const Bytes &request, Bytes *answer) {
    answer->assign(8192, 0);
    std::memcpy(answer->data(), request.data(), request.size());
    size_t size = request.size();
    const auto r = tee::invoke(os().session, cmd, answer->data(), answer->size(), &size);
    answer->resize(size);
    return static_cast<int32_t>(r.result);
}

// Looking up the last of N elements of a container, in place.
void BM_TlvGetLast(benchmark::State &state) {
    std::vector<std::pair<TlvTag_t, Bytes>> fields;
    // Puts N-1 elements with another tag in front of the wanted one: with an argument of 16 the
    // lookup passes 15 elements before it matches.
    for (int i = 0; i < state.range(0) - 1; ++i) fields.push_back({TLV_CERT_SM0, Bytes(16, 1)});
    fields.push_back({TLV_TID, Bytes(16, 2)});
    Bytes c = container(fields);
    for (auto _ : state) {
        uint32_t len = 0;
        uint8_t *value = nullptr;
        benchmark::DoNotOptimize(
            ta::tlvGet(c.data(), static_cast<uint32_t>(c.size()), TLV_TID, &len, &value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_TlvGetLast)->Arg(1)->Arg(16)->Arg(256);

// The frame alone: banner, integrity gate, dispatch and refusal.
void BM_UnknownCommand(benchmark::State &state) {
    Bytes answer;
    const Bytes request = container({{TLV_TID, kTid}});
    // The status is dropped, because a refusal is the outcome wanted here.
    for (auto _ : state) benchmark::DoNotOptimize(run(0xC7, request, &answer));
}
BENCHMARK(BM_UnknownCommand);

// One PCR extension: unwrap, two SHA-1 digests, wrap.
void BM_ExtendPcr(benchmark::State &state) {
    Bytes answer;
    // Starts from an empty register to obtain a wrapped one. The request below copies that answer,
    // so later runs may overwrite `answer`, and each iteration extends the same starting value.
    run(CMD_EXTEND_PCR,
        container({{TLV_WRAPPED_PCR, {}}, {TLV_EXTEND_PCR_DATA, {1}}, {TLV_TID, kTid}}), &answer);
    const Bytes request = container({{TLV_WRAPPED_PCR, answer},
                                     {TLV_EXTEND_PCR_DATA, Bytes(state.range(0), 0x61)},
                                     {TLV_TID, kTid}});
    for (auto _ : state) {
        if (run(CMD_EXTEND_PCR, request, &answer) != 0) state.SkipWithError("extend failed");
    }
}
BENCHMARK(BM_ExtendPcr)->Arg(16)->Arg(4096);

// A certificate out of a provisioned key set of about 4 KiB.
void BM_GetSdCert(benchmark::State &state) {
    Bytes wrapped;
    // The values add up to 1000 + 1000 + 900 + 1190 = 4090 bytes. They are filler, not DER.
    tee::wrap_for_tid(container({{TLV_CERT_SM0, Bytes(1000, 1)},
                                 {TLV_CERT_SM1, Bytes(1000, 2)},
                                 {TLV_CERT_SD, Bytes(900, 3)},
                                 {TLV_PRIV_SD, Bytes(1190, 4)}}),
                      kTid, &wrapped);
    const Bytes request = container({{TLV_WRAPPED_KEY, wrapped}});
    Bytes answer;
    for (auto _ : state) {
        if (run(CMD_GET_SD_CERT, request, &answer) != 0) state.SkipWithError("getter failed");
    }
}
BENCHMARK(BM_GetSdCert);

}  // namespace

BENCHMARK_MAIN();
