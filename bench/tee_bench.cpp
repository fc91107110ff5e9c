// Cost of the emulated OS's services that every command pays for: the
// secure-object wrap and unwrap, a platform digest and one round trip into
// the TA; and the two PCR commands, which are little more than an unwrap,
// two digests and a wrap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <vexir/abi.h>

#include "../tests/support/builders.h"
#include "../tests/support/temp_dir.h"
#include "CommandHandler/Pcr.h"
#include "tee/emulator.h"
#include "tee_internal_api.h"
#include "zelt_secure_object.h"

namespace {

const std::vector<uint8_t> kTid = [] {
    const uint8_t uuid[16] = VEXIR_TA_UUID_BYTES;
    return std::vector<uint8_t>(uuid, uuid + 16);
}();

// One booted OS for the whole run, on a private state directory.
void boot_once() {
    static const bool booted = [] {
        static const vexir_test::TempDir dir("vexir-bench");
        if (tee::boot(dir.path()).result != TEE_SUCCESS) std::abort();
        return true;
    }();
    (void)booted;
}

void BM_Wrap(benchmark::State &state) {
    boot_once();
    std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 7), wrapped;
    for (auto _ : state) {
        if (tee::wrap_for_tid(plain, kTid, &wrapped).result != TEE_SUCCESS)
            state.SkipWithError("wrap failed");
        benchmark::DoNotOptimize(wrapped.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Wrap)->Arg(64)->Arg(8192);

void BM_Unwrap(benchmark::State &state) {
    boot_once();
    std::vector<uint8_t> plain(static_cast<size_t>(state.range(0)), 7), wrapped, out(8192);
    tee::wrap_for_tid(plain, kTid, &wrapped);
    for (auto _ : state) {
        uint32_t len = static_cast<uint32_t>(out.size());
        if (ZELT_UnwrapSecureObject(wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                    out.data(), &len) != 0)
            state.SkipWithError("unwrap failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unwrap)->Arg(64)->Arg(8192);

void BM_Sha256(benchmark::State &state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 7);
    uint8_t digest[32];
    for (auto _ : state) {
        TEE_OperationHandle op = nullptr;
        TEE_AllocateOperation(&op, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0);
        size_t len = sizeof digest;
        TEE_DigestDoFinal(op, data.data(), data.size(), digest, &len);
        TEE_FreeOperation(op);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(8192);

// The whole frame: banner, integrity gate, dispatch, answer copy.
void BM_InvokeOemFlag(benchmark::State &state) {
    boot_once();
    uint32_t session = 0;
    tee::open_session(&session);
    std::vector<uint8_t> buffer(VEXIR_MAX_ANSWER_LEN);
    for (auto _ : state) {
        size_t size = 0;
        tee::invoke(session, CMD_GET_OEM_FLAG, buffer.data(), buffer.size(), &size);
    }
    tee::close_session(session);
}
BENCHMARK(BM_InvokeOemFlag);


// One session for the PCR commands, opened once.
uint32_t pcr_session() {
    static const uint32_t session = [] {
        boot_once();
        uint32_t s = 0;
        if (tee::open_session(&s).result != TEE_SUCCESS) std::abort();
        return s;
    }();
    return session;
}

// A wrapped register: the answer of one extend of a fresh one.
std::vector<uint8_t> wrapped_register() {
    std::vector<uint8_t> plain(ta::PCR_VALUE_LEN, 0x5a), wrapped;
    if (tee::wrap_for_tid(plain, kTid, &wrapped).result != TEE_SUCCESS) std::abort();
    return wrapped;
}

void run_command(benchmark::State &state, uint32_t command, const std::vector<uint8_t> &req) {
    const uint32_t session = pcr_session();
    std::vector<uint8_t> buffer(VEXIR_MAX_ANSWER_LEN);
    for (auto _ : state) {
        std::copy(req.begin(), req.end(), buffer.begin());
        size_t size = req.size();
        const tee::CallResult r =
            tee::invoke(session, command, buffer.data(), buffer.size(), &size);
        if (r.result != TEE_SUCCESS) state.SkipWithError("command failed");
    }
}

void BM_ReadPcr(benchmark::State &state) {
    boot_once();
    run_command(state, CMD_READ_PCR, wrapped_register());
}
BENCHMARK(BM_ReadPcr)->Unit(benchmark::kMicrosecond);

// By the size of the event hashed in.
void BM_ExtendPcr(benchmark::State &state) {
    boot_once();
    const std::vector<uint8_t> req = vexir_test::tlv(
        {{TLV_WRAPPED_PCR, wrapped_register()},
         {TLV_EXTEND_PCR_DATA, std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x33)},
         {TLV_TID, kTid}});
    run_command(state, CMD_EXTEND_PCR, req);
}
BENCHMARK(BM_ExtendPcr)->Arg(32)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
