// Binds the process's one libcrypto to the TA while TA code runs: its
// allocations go to the TA's heap and its random bytes to the TA's
// generator. Everything else (the OS's own digests, GCM, HKDF, and host
// code) stays on the system heap and libcrypto's own DRBG.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "os_internal.h"
#include "tee/faults.h"
#include "tee/testing.h"

extern "C" const TEE_LibcryptoBinding TA_LIBCRYPTO_BINDING;

namespace {

thread_local bool t_in_ta = false;
std::atomic<const TEE_LibcryptoBinding *> g_override{nullptr};

const TEE_LibcryptoBinding *binding() {
    const TEE_LibcryptoBinding *o = g_override.load(std::memory_order_acquire);
    return o ? o : &TA_LIBCRYPTO_BINDING;
}

bool heap_bound(const TEE_LibcryptoBinding *b) {
    return b->malloc_fn && b->realloc_fn && b->free_fn && b->owns_fn;
}

bool ta_owns(const TEE_LibcryptoBinding *b, const void *p) {
    return p != nullptr && b->owns_fn != nullptr && b->free_fn != nullptr && b->owns_fn(p);
}

void *hook_malloc(size_t n, const char *, int) {
    const TEE_LibcryptoBinding *b = binding();
    if (t_in_ta && heap_bound(b)) return b->malloc_fn(n);
    return std::malloc(n);
}

void hook_free(void *p, const char *, int) {
    if (p == nullptr) return;
    const TEE_LibcryptoBinding *b = binding();
    if (ta_owns(b, p)) {
        b->free_fn(p);
        return;
    }
    std::free(p);
}

void *hook_realloc(void *p, size_t n, const char *file, int line) {
    if (p == nullptr) return hook_malloc(n, file, line);
    if (n == 0) {
        hook_free(p, file, line);
        return nullptr;
    }
    const TEE_LibcryptoBinding *b = binding();
    // A TA block stays on the TA heap whoever grows it: its size is known
    // only to the TA's allocator.
    if (ta_owns(b, p)) return b->realloc_fn ? b->realloc_fn(p, n) : nullptr;
    if (t_in_ta && heap_bound(b)) {
        // A system block grown by TA code moves to the TA heap.
        void *q = b->malloc_fn(n);
        if (q == nullptr) return nullptr;
        std::memcpy(q, p, std::min(malloc_usable_size(p), n));
        std::free(p);
        return q;
    }
    return std::realloc(p, n);
}

// libcrypto's random bytes: the TA's generator for TA code, libcrypto's own
// DRBG otherwise. RAND_OpenSSL()'s bytes would come straight back through
// this method, so the DRBG is asked directly.
int rand_bytes(unsigned char *buf, int num) {
    if (tee::faults::should_fail(tee::faults::Kind::Random)) return 0;
    if (num < 0 || (buf == nullptr && num != 0)) return 0;
    if (num == 0) return 1;
    const TEE_LibcryptoBinding *b = binding();
    if (t_in_ta && b->rand_bytes_fn) return b->rand_bytes_fn(buf, num) == 1 ? 1 : 0;
    tee::detail::OsServiceScope os;
    EVP_RAND_CTX *drbg = RAND_get0_private(nullptr);
    if (drbg == nullptr) return 0;
    return EVP_RAND_generate(drbg, buf, static_cast<size_t>(num), 0, 0, nullptr, 0) == 1 ? 1 : 0;
}

// Extra seed material is not needed: both sources seed themselves.
int rand_seed(const void *, int) { return 1; }
int rand_add(const void *, int, double) { return 1; }
int rand_status() { return 1; }

const RAND_METHOD kRandMethod = {rand_seed, rand_bytes, nullptr, rand_add, rand_bytes,
                                 rand_status};

// What libcrypto makes once per process must be made here, outside TA
// context, or it would sit on the TA heap for good. Past the default
// library context made below, the calls TA code makes (big numbers, prime
// tests, EC points, random bytes through the method below, raised errors)
// create no process-wide state on first use; the ones that do (provider
// loading, fetches, the DRBGs) are made only by host code, under
// OsServiceScope or outside TA context, and so land on the system heap
// whenever they come first. (The OS itself fetches nothing: its digests,
// HKDF and GCM run without the provider.) So nothing is generated or
// fetched here: error strings, the name tables and the DRBGs come when
// something asks for them.
bool warm_up(std::string *why) {
    tee::detail::OsServiceScope os;
    // No openssl.cnf: the OS's services need only the built-in default
    // provider, and a file read at the first fetch would cost more than
    // all of the boot's own work and could change what the OS fetches.
    // No clean-up at exit: the process is ending anyway, and libcrypto's
    // clean-up of a library that never loaded a provider (a boot refused
    // before the wrap key is derived) allocates a block it never frees.
    // Error strings are left to the host program: libcrypto loads its
    // whole table of them when a thread's error queue is first made (as
    // prepare_thread() does below), and only the program knows whether it
    // prints them; the choice holds for the whole process, so a library
    // does not make it. vexirctl opts out.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        *why = "libcrypto failed to initialise";
        return false;
    }
    // RAND_METHOD is deprecated in OpenSSL 3 but is the one way to put a random
    // source under every libcrypto caller, including BN prime generation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const int rand_method_set = RAND_set_rand_method(&kRandMethod);
#pragma GCC diagnostic pop
    if (rand_method_set != 1) {
        *why = "libcrypto refused the TA's random method";
        return false;
    }
    // The default library context and its locks: made by the first call
    // that names it, which could otherwise be TA code's first EC or
    // big-number call. Cheap, unlike a first fetch, which builds an
    // operation's whole method table and is left to whoever needs it.
    if (OSSL_LIB_CTX_get0_global_default() == nullptr) {
        *why = "libcrypto failed to create its default library context";
        return false;
    }
    tee::detail::prepare_thread();
    return true;
}

}  // namespace

namespace tee::detail {

bool in_ta_context() { return t_in_ta; }

// libcrypto keeps copies of the source location (and any text) of every
// queued error; raised by TA code they sit on the TA heap. The TA reads its
// errors within the call, so the queue is emptied when TA code returns.
// (Clearing keeps the text buffer of each of the queue's 16 slots for
// reuse; those few stay on the heap where they were made.)
void end_ta_call(bool was_in_ta) {
    t_in_ta = false;
    if (!was_in_ta) ERR_clear_error();
    t_in_ta = was_in_ta;
}

TaCallScope::TaCallScope() : saved_(t_in_ta) { t_in_ta = true; }
TaCallScope::~TaCallScope() { end_ta_call(saved_); }
OsServiceScope::OsServiceScope() : saved_(t_in_ta) { t_in_ta = false; }
OsServiceScope::~OsServiceScope() { t_in_ta = saved_; }

bool install_mem_hooks() {
    return CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free) == 1;
}

bool check_binding(const TEE_LibcryptoBinding &b, std::string *why) {
    const int heap_members = (b.malloc_fn != nullptr) + (b.realloc_fn != nullptr) +
                             (b.free_fn != nullptr) + (b.owns_fn != nullptr);
    if (heap_members != 0 && heap_members != 4) {
        // Half a heap binding would hand out blocks nobody can release.
        *why = "TA_LIBCRYPTO_BINDING has some but not all of malloc_fn, realloc_fn, "
               "free_fn and owns_fn";
        return false;
    }
    return true;
}

const TEE_LibcryptoBinding *active_binding() { return binding(); }

bool prepare_libcrypto(std::string *why) {
    static std::once_flag once;
    static bool ok = false;
    static std::string reason;
    std::call_once(once, [] { ok = warm_up(&reason); });
    if (!ok && why) *why = reason;
    return ok;
}

// The thread's error queue (and libcrypto's per-thread clean-up list it
// registers in) is made on first use; raised first by TA code it would stay
// on the TA heap until the thread ends.
void prepare_thread() {
    thread_local bool done = false;
    if (done) return;
    OsServiceScope os;
    ERR_clear_error();
    done = true;
}

}  // namespace tee::detail

namespace tee::testing {

void set_libcrypto_binding(const TEE_LibcryptoBinding *b) {
    g_override.store(b, std::memory_order_release);
}

TaContext::TaContext() : previous_(t_in_ta) {
    tee::detail::prepare_thread();
    t_in_ta = true;
}

TaContext::~TaContext() { tee::detail::end_ta_call(previous_); }

void run_in_ta_context(const std::function<void()> &fn) {
    TaContext ta;
    fn();
}

bool in_ta_context() { return t_in_ta; }

}  // namespace tee::testing
