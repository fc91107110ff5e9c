// The secure heap's report of the measurement image (VEXIR_HEAP_REPORT=y,
// never an image a device runs). The link wraps the TA's command entry
// point in this one, which logs, around each command, what the secure heap
// held when the command began and how far above that it rose. The lines
// carry no "[I]VEXIR"-style mark of the TA's own log, and the statuses,
// answers and log lines of the commands are the production image's.
#include <stdint.h>

#include <tee_internal_api.h>

#include "common/DebugPrint.h"
#include "crypto/sec_alloc.h"

namespace {

#if defined(__aarch64__)
const char kImage[] = "ta_arm64";
#else
const char kImage[] = "ta_arm32";
#endif

unsigned u(size_t n) { return static_cast<unsigned>(n); }

}  // namespace

extern "C" TEE_Result __real_TA_InvokeCommandEntryPoint(void *session, uint32_t commandID,
                                                        uint32_t paramTypes, TEE_Param params[4]);

extern "C" TEE_Result __wrap_TA_InvokeCommandEntryPoint(void *session, uint32_t commandID,
                                                        uint32_t paramTypes, TEE_Param params[4]) {
    ta::sec_heap_stats before = {};
    ta::sec_get_stats(&before);
    ta::printf("vexir-heap: %s command %u begins with %u bytes in use\n", kImage,
               static_cast<unsigned>(commandID), u(before.bytes_in_use));
    ta::sec_reset_peak();
    const TEE_Result result = __real_TA_InvokeCommandEntryPoint(session, commandID, paramTypes, params);
    ta::sec_heap_stats after = {};
    ta::sec_get_stats(&after);
    ta::printf("vexir-heap: %s command %u peak %u bytes, %u in use after, result 0x%x\n", kImage,
               static_cast<unsigned>(commandID), u(after.peak_in_use - before.bytes_in_use),
               u(after.bytes_in_use), static_cast<unsigned>(result));
    return result;
}
