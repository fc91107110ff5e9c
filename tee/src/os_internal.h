// State and helpers shared by the parts of the emulated OS.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "tee_internal_api.h"
#include "tee_platform.h"

namespace tee::detail {

// --- TA context -----------------------------------------------------------
// True on a thread while it runs TA code. libcrypto's allocations and random
// bytes follow the TA's binding exactly then.
bool in_ta_context();

// Set around every call into a TA entry point.
class TaCallScope {
public:
    TaCallScope();
    ~TaCallScope();
    TaCallScope(const TaCallScope &) = delete;
    TaCallScope &operator=(const TaCallScope &) = delete;

private:
    bool saved_;
};

// Leaves TA code: back to `was_in_ta`, and when that ends the TA's turn,
// the libcrypto error queue the TA may have filled is emptied.
void end_ta_call(bool was_in_ta);

// Opened first thing in every OS service the TA can call: the OS's own
// libcrypto use must never land in the TA's heap.
class OsServiceScope {
public:
    OsServiceScope();
    ~OsServiceScope();
    OsServiceScope(const OsServiceScope &) = delete;
    OsServiceScope &operator=(const OsServiceScope &) = delete;

private:
    bool saved_;
};

// --- libcrypto binding (libcrypto_binding.cpp) ------------------------------
// Installs the process-wide allocation hooks; called from a constructor
// before libcrypto's first allocation. Returns false when libcrypto refused.
bool install_mem_hooks();
// Checks the binding the image exports; one-line reason on failure.
bool check_binding(const TEE_LibcryptoBinding &b, std::string *why);
// The image's binding (or a test's replacement).
const TEE_LibcryptoBinding *active_binding();
// Installs the random method and warms libcrypto's process-wide state up
// outside TA context. Once per process; later calls return the first result.
bool prepare_libcrypto(std::string *why);
// Per-thread state (the error queue) created outside TA context before
// the thread first runs TA code.
void prepare_thread();

// --- loaded image (loader.cpp) --------------------------------------------
// The loaded TA's UUID (16 bytes); false when no TA is booted.
bool loaded_ta_uuid(uint8_t out[16]);
// Held by every host call into the OS (one command at a time); services
// the TA calls run under the caller's hold and never take it.
std::mutex &command_lock();
// The booted state directory; empty when not booted.
std::string current_state_dir();

// --- state directory (state_dir.cpp) --------------------------------------
// Creates `dir` (and missing parents) with mode 0700; reason on failure.
bool ensure_dir(const std::string &dir, std::string *why);
// Opens the device at `dir` for a boot: the directory (created with its
// parents when `may_create`), its stale OS temporaries swept, and its device
// key (created when missing and `may_create`; *created then). Both must be
// this user's and private. Keeps the directory open for state_dir_fd().
TEE_Result open_device(const std::string &dir, bool may_create, bool *created, std::string *why);
void close_device();
// The booted state directory, open; -1 when not booted. Files in it are
// reached relative to it, never by a path that could be redirected.
int state_dir_fd();
// Refuses `st` (described as `what`) unless this user owns it.
bool check_owner(const struct stat &st, const std::string &what, std::string *why);
std::string octal_mode(mode_t m);
// The result for a failed write of state: no space, or access.
TEE_Result storage_error(int e);
TEE_Result read_integrity_flag(const std::string &dir, int32_t *flag, std::string *why);
TEE_Result write_integrity_flag(const std::string &dir, int32_t flag, std::string *why);

// --- secure objects (secure_object.cpp) -----------------------------------
// Checks the device key in the directory `dfd`, creating it when missing
// and `may_create` (*created then), and derives the wrapping key from it,
// held until forget_wrap_key(): every wrap and unwrap of the boot uses it.
TEE_Result open_device_key(int dfd, const std::string &dir, bool may_create, bool *created,
                           std::string *why);
// Wipes the held wrapping key; wraps and unwraps fail until the next boot.
void forget_wrap_key();
uint32_t wrap_object(const void *plain, uint32_t plain_len, void *wrapped,
                     uint32_t *wrapped_len, const uint8_t acl[36]);

// --- random bytes (crypto_api.cpp) ----------------------------------------
// Fills `buf` from the kernel's generator; never returns without filling it.
void system_random(void *buf, size_t len);

// Wipes `len` bytes at `p` in a way the compiler keeps.
void wipe(void *p, size_t len);

// The reason of the last failed service call on this thread.
void set_last_error(const std::string &why);

}  // namespace tee::detail
