/*
 * Boots one emulated OS per process for the fuzz targets and checks that its secure heap returns
 * to its earlier level. The boot fills in the state directory and session shared here, so
 * session() returns 0 until boot_once has run. A HeapBalance reads the heap's use when made and
 * again when destroyed, and aborts on a difference.
 */
#include "fuzz_common.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "crypto/sec_alloc.h"
#include "tee/emulator.h"

namespace vexir_fuzz {
namespace {

std::string g_state_dir;
uint32_t g_session = 0;
bool g_booted = false;

// The OS is shut down before its directory goes. The error_code overload reports failure without
// throwing, as an exception leaving an exit handler would terminate the process.
void remove_state_dir() {
    tee::shutdown();
    std::error_code ec;
    if (!g_state_dir.empty()) std::filesystem::remove_all(g_state_dir, ec);
}

}  // namespace

void boot_once() {
    if (g_booted) return;
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexir-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl afterwards holds the real path.
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("vexir-fuzz: mkdtemp");
        abort();
    }
    g_state_dir = tmpl;
    std::string err;
    if (tee::boot(g_state_dir, &err).result != TEE_SUCCESS ||
        tee::open_session(&g_session).result != TEE_SUCCESS) {
        fprintf(stderr, "vexir-fuzz: cannot boot the emulated OS: %s\n", err.c_str());
        abort();
    }
    // VEXIR_FUZZ_CONSOLE=1 shows the TA's console, for reading a finding.
    const char *console = getenv("VEXIR_FUZZ_CONSOLE");
    if (console && *console == '1') tee::set_console_stream(stderr);
    else tee::set_console_discard();
    // After the boot, so that it runs before the OS's own statics go.
    atexit(remove_state_dir);
    g_booted = true;
}

uint32_t session() { return g_session; }

size_t heap_in_use() {
    ta::sec_heap_stats s{};
    ta::sec_get_stats(&s);
    return s.bytes_in_use;
}

HeapBalance::HeapBalance(const char *what) : what_(what), before_(heap_in_use()) {}

HeapBalance::~HeapBalance() {
    const size_t after = heap_in_use();
    // A fall in use aborts as well as a rise.
    if (after != before_) {
        fprintf(stderr, "vexir-fuzz: %s left the secure heap at %zu bytes in use (was %zu)\n",
                what_, after, before_);
        abort();
    }
}

}  // namespace vexir_fuzz
