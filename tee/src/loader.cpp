// The TA loader and the session/command path: checks the linked image's
// records, creates the instance and runs its entry points one at a time.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <vexir/abi.h>

#include "os_internal.h"
#include "tee/emulator.h"
#include "tee/loader.h"
#include "tee_platform.h"
#include "tee_ta_property.h"

// Defined by the linker for the image's sections.
extern "C" {
extern const uint8_t __start_TA_property[];
extern const uint8_t __stop_TA_property[];
extern const uint8_t __start_UUID[];
extern const uint8_t __stop_UUID[];
}

namespace {

// libcrypto accepts allocation hooks only before its first allocation, so
// they go in before anything else in the process can reach it.
bool g_hooks_ok = false;
__attribute__((constructor(101))) void install_hooks_early() {
    g_hooks_ok = tee::detail::install_mem_hooks();
}

struct OsState {
    std::mutex lock;  // one command at a time
    bool booted = false;
    std::string state_dir;
    uint8_t uuid[16] = {};
    std::map<uint32_t, void *> sessions;
    uint32_t next_session = 1;
};

OsState &os() {
    static OsState s;
    return s;
}

tee::CallResult fail(TEE_Result r, uint32_t origin, const std::string &why,
                     std::string *error) {
    tee::detail::set_last_error(why);
    if (error) *error = why;
    return {r, origin};
}

bool text_ends_inside(const uint8_t *field, size_t len) {
    return std::memchr(field, 0, len) != nullptr;
}

// This OS runs the TA, and its own services, on the calling thread's
// stack. Whatever their dead frames still hold (libcrypto's CRT
// temporaries, AES-GCM blocks of a key set being wrapped) would stay in
// host memory after the command, so the stretch below the caller's frame
// is cleared once the TA returns. The deepest command takes about 32 KiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kTaStackScrub = 256 * 1024;  // instrumented frames are larger
#else
constexpr size_t kTaStackScrub = 64 * 1024;
#endif

// The vector registers hold what the TA's last copies and big-number
// routines moved through them (key bytes included); the next register
// save (the dynamic linker's lazy binding, a signal frame) would put them
// on the stack. All of them are caller-saved on x86-64, so a call may
// clear them.
#if defined(__x86_64__)
__attribute__((target("avx512f"), noinline)) void clear_vector_registers_avx512() {
    __asm__ __volatile__(
        "vzeroall\n\t"
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
          "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18",
          "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27",
          "xmm28", "xmm29", "xmm30", "xmm31");
}
__attribute__((target("avx"), noinline)) void clear_vector_registers_avx() {
    __asm__ __volatile__("vzeroall" : : : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
                         "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13",
                         "xmm14", "xmm15");
}
__attribute__((noinline)) void clear_vector_registers_sse() {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
          "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}
void clear_vector_registers() {
    static const int level = __builtin_cpu_supports("avx512f") ? 2
                             : __builtin_cpu_supports("avx") ? 1
                                                              : 0;
    if (level == 2) clear_vector_registers_avx512();
    else if (level == 1) clear_vector_registers_avx();
    else clear_vector_registers_sse();
}
#else
// Elsewhere (AArch64 keeps v8-v15 callee-saved) the registers are left.
void clear_vector_registers() {}
#endif

__attribute__((noinline)) void scrub_ta_stack() {
    alignas(16) uint8_t area[kTaStackScrub];
    // A plain memset the barrier keeps (it claims to read the area): three
    // times faster than a byte-wise cleanse over this much memory.
    std::memset(area, 0, sizeof area);
    __asm__ __volatile__("" : : "r"(area) : "memory");
    clear_vector_registers();
}

// The memory references of the operation the TA is running, as the OS
// handed them over (a copy: the TA rewrites sizes in its own). Set only for
// the length of TA_InvokeCommandEntryPoint; they are the only memory this
// OS knows the client shares.
struct SharedRef {
    uintptr_t begin = 0, end = 0;
    uint32_t rights = 0;  // TEE_MEMORY_ACCESS_*
};
struct CurrentOperation {
    bool active = false;
    SharedRef refs[4];
};
thread_local CurrentOperation t_operation;

class OperationScope {
public:
    OperationScope(uint32_t types, const TEE_Param params[4]) {
        CurrentOperation op;
        op.active = true;
        for (unsigned i = 0; i < 4; ++i) {
            uint32_t rights = 0;
            switch (TEE_PARAM_TYPE_GET(types, i)) {
            case TEE_PARAM_TYPE_MEMREF_INPUT: rights = TEE_MEMORY_ACCESS_READ; break;
            case TEE_PARAM_TYPE_MEMREF_OUTPUT:
            case TEE_PARAM_TYPE_MEMREF_INOUT:
                rights = TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE;
                break;
            default: continue;
            }
            const uintptr_t b = reinterpret_cast<uintptr_t>(params[i].memref.buffer);
            const size_t n = params[i].memref.size;
            // A reference that wraps around shares nothing usable.
            if (b == 0 || n == 0 || n > UINTPTR_MAX - b) continue;
            op.refs[i] = {b, b + n, rights};
        }
        saved_ = t_operation;
        t_operation = op;
    }
    ~OperationScope() { t_operation = saved_; }
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    CurrentOperation saved_;
};

// The octets of a ta_uuid_t as it lies in an image record: its fields are
// in the byte order of the CPU the TA runs on, like the rest of the record.
std::vector<uint8_t> record_uuid(const uint8_t *p) {
    ta_uuid_t u;
    std::memcpy(&u, p, sizeof u);
    return tee::uuid_octets(u.timeLow, u.timeMid, u.timeHiAndVersion, u.clockSeqAndNode);
}

}  // namespace

namespace tee {

bool check_ta_image(const uint8_t *record, size_t record_len, const uint8_t *uuid,
                    size_t uuid_len, std::string *why) {
    auto refuse = [why](const std::string &reason) {
        if (why) *why = reason;
        return false;
    };
    if (record == nullptr || record_len != TA_PROPERTY_RECORD_SIZE)
        return refuse("TA property record has " + std::to_string(record ? record_len : 0) +
                      " bytes, expected " + std::to_string(TA_PROPERTY_RECORD_SIZE));
    if (uuid == nullptr || uuid_len != sizeof(ta_uuid_t))
        return refuse("TA UUID section has " + std::to_string(uuid ? uuid_len : 0) +
                      " bytes, expected 16");
    static const uint8_t expected[16] = VEXIR_TA_UUID_BYTES;
    const std::vector<uint8_t> want(expected, expected + 16);
    if (record_uuid(record + offsetof(tainfo_packed, uuid)) != want)
        return refuse("TA property record names a UUID other than " VEXIR_TA_UUID_STRING);
    if (record_uuid(uuid) != want)
        return refuse("TA UUID section holds a UUID other than " VEXIR_TA_UUID_STRING);

    struct Flag {
        size_t offset;
        const char *name;
    };
    static const Flag flags[] = {
        {offsetof(tainfo_packed, singleInstance), "singleInstance"},
        {offsetof(tainfo_packed, multiSession), "multiSession"},
        {offsetof(tainfo_packed, instanceKeepAlive), "instanceKeepAlive"},
        {offsetof(tainfo_packed, bFIPS_Mode_Enable), "bFIPS_Mode_Enable"},
    };
    for (const Flag &f : flags)
        if (record[f.offset] > 1)
            return refuse(std::string("TA property ") + f.name + " is " +
                          std::to_string(record[f.offset]) + ", not a boolean");

    struct Text {
        size_t offset, len;
        const char *name;
    };
    static const Text texts[] = {
        {offsetof(tainfo_packed, version), sizeof(tainfo_packed::version), "version"},
        {offsetof(tainfo_packed, description), sizeof(tainfo_packed::description),
         "description"},
        {offsetof(tainfo_packed, ta_authority), sizeof(tainfo_packed::ta_authority),
         "ta_authority"},
    };
    for (const Text &t : texts)
        if (!text_ends_inside(record + t.offset, t.len))
            return refuse(std::string("TA property ") + t.name +
                          " is not terminated inside its field");
    return true;
}

CallResult boot(const std::string &state_dir, std::string *error) {
    return boot(state_dir, DeviceMode::kMayCreate, nullptr, error);
}

CallResult boot(const std::string &state_dir, DeviceMode mode, bool *created, std::string *error) {
    if (created) *created = false;
    OsState &s = os();
    std::lock_guard<std::mutex> g(s.lock);
    detail::set_last_error(std::string());
    std::string dir = resolve_state_dir(state_dir);
    if (s.booted) {
        if (dir == s.state_dir) return {TEE_SUCCESS, kOriginTee};
        return fail(TEE_ERROR_BAD_STATE, kOriginApi,
                    "already booted on state directory " + s.state_dir, error);
    }
    if (!g_hooks_ok)
        return fail(TEE_ERROR_GENERIC, kOriginTee,
                    "libcrypto refused the allocation hooks (it allocated before the OS "
                    "started), so the TA heap cannot be bound",
                    error);
    std::string why;
    const TEE_LibcryptoBinding *binding = detail::active_binding();
    if (binding && !detail::check_binding(*binding, &why))
        return fail(TEE_ERROR_BAD_FORMAT, kOriginTee, "TA image refused: " + why, error);
    const size_t record_len = static_cast<size_t>(__stop_TA_property - __start_TA_property);
    const size_t uuid_len = static_cast<size_t>(__stop_UUID - __start_UUID);
    if (!check_ta_image(__start_TA_property, record_len, __start_UUID, uuid_len, &why))
        return fail(TEE_ERROR_BAD_FORMAT, kOriginTee, "TA image refused: " + why, error);
    if (dir.empty())
        return fail(TEE_ERROR_ITEM_NOT_FOUND, kOriginTee,
                    state_dir.empty() && std::getenv("VEXIR_STATE_DIR") != nullptr
                        ? "no state directory: VEXIR_STATE_DIR is set but empty"
                        : "no state directory (set VEXIR_STATE_DIR or HOME)",
                    error);
    if (!detail::prepare_libcrypto(&why)) return fail(TEE_ERROR_GENERIC, kOriginTee, why, error);
    bool made = false;
    const TEE_Result opened =
        detail::open_device(dir, mode == DeviceMode::kMayCreate, &made, &why);
    // The derivation of the wrapping key ran on this stack.
    scrub_ta_stack();
    if (opened != TEE_SUCCESS) return fail(opened, kOriginTee, why, error);
    if (created) *created = made;
    detail::prepare_thread();

    s.state_dir = dir;
    const std::vector<uint8_t> octets = record_uuid(__start_UUID);
    std::memcpy(s.uuid, octets.data(), sizeof s.uuid);
    s.booted = true;  // before create: the TA may already ask for OS services
    TEE_Result r = TEE_SUCCESS;
    {
        detail::TaCallScope ta;
        r = TA_CreateEntryPoint();
    }
    if (r != TEE_SUCCESS) {
        s.booted = false;
        s.state_dir.clear();
        detail::close_device();
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", r);
        return fail(r, kOriginTa, std::string("TA_CreateEntryPoint failed: 0x") + hex, error);
    }
    return {TEE_SUCCESS, kOriginTee};
}

void shutdown() {
    OsState &s = os();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.booted) return;
    detail::TaCallScope ta;
    for (auto &kv : s.sessions) TA_CloseSessionEntryPoint(kv.second);
    s.sessions.clear();
    TA_DestroyEntryPoint();
    s.booted = false;
    s.state_dir.clear();
    detail::close_device();
}

bool booted() {
    OsState &s = os();
    std::lock_guard<std::mutex> g(s.lock);
    return s.booted;
}

const std::string &state_dir() {
    // The string lives as long as the boot; callers read it between commands.
    return os().state_dir;
}

std::vector<uint8_t> uuid_octets(uint32_t timeLow, uint16_t timeMid, uint16_t timeHiAndVersion,
                                 const uint8_t clockSeqAndNode[8]) {
    std::vector<uint8_t> b(16, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(timeLow >> (24 - 8 * i));
    b[4] = static_cast<uint8_t>(timeMid >> 8);
    b[5] = static_cast<uint8_t>(timeMid);
    b[6] = static_cast<uint8_t>(timeHiAndVersion >> 8);
    b[7] = static_cast<uint8_t>(timeHiAndVersion);
    std::memcpy(b.data() + 8, clockSeqAndNode, 8);
    return b;
}

std::vector<uint8_t> ta_uuid() { return record_uuid(__start_UUID); }

CallResult open_session(uint32_t *session_id) {
    OsState &s = os();
    std::lock_guard<std::mutex> g(s.lock);
    detail::set_last_error(std::string());
    if (session_id == nullptr) return {TEE_ERROR_BAD_PARAMETERS, kOriginApi};
    if (!s.booted) return {TEE_ERROR_BAD_STATE, kOriginApi};
    detail::prepare_thread();
    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    void *context = nullptr;
    TEE_Result r = TEE_SUCCESS;
    {
        detail::TaCallScope ta;
        r = TA_OpenSessionEntryPoint(TEE_PARAM_TYPES(0, 0, 0, 0), params, &context);
    }
    if (r != TEE_SUCCESS) return {r, kOriginTa};
    uint32_t id = s.next_session++;
    while (id == 0 || s.sessions.count(id)) id = s.next_session++;
    s.sessions[id] = context;
    *session_id = id;
    return {TEE_SUCCESS, kOriginTee};
}

void close_session(uint32_t session_id) {
    OsState &s = os();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.sessions.find(session_id);
    if (it == s.sessions.end()) return;
    void *context = it->second;
    s.sessions.erase(it);
    detail::TaCallScope ta;
    TA_CloseSessionEntryPoint(context);
}

CallResult invoke_operation(uint32_t session_id, uint32_t command, uint32_t types,
                            TEE_Param params[4]) {
    OsState &s = os();
    std::lock_guard<std::mutex> g(s.lock);
    detail::set_last_error(std::string());
    if (!s.booted) return {TEE_ERROR_BAD_STATE, kOriginApi};
    auto it = s.sessions.find(session_id);
    if (it == s.sessions.end() || params == nullptr) return {TEE_ERROR_BAD_PARAMETERS, kOriginApi};
    detail::prepare_thread();
    TEE_Result r = TEE_SUCCESS;
    {
        OperationScope operation(types, params);
        detail::TaCallScope ta;
        r = TA_InvokeCommandEntryPoint(it->second, command, types, params);
    }
    scrub_ta_stack();
    return {r, kOriginTa};
}

CallResult invoke(uint32_t session_id, uint32_t command, uint8_t *buffer, size_t capacity,
                  size_t *size) {
    detail::set_last_error(std::string());
    if (!booted()) return {TEE_ERROR_BAD_STATE, kOriginApi};
    if (size == nullptr || *size > capacity || (buffer == nullptr && capacity != 0))
        return {TEE_ERROR_BAD_PARAMETERS, kOriginApi};
    // The TA learns the shared extent through a 32-bit value; a larger
    // buffer is simply offered as 4 GiB - 1.
    const uint32_t shared = capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
    if (*size > shared) return {TEE_ERROR_BAD_PARAMETERS, kOriginApi};

    TEE_Param params[4];
    std::memset(params, 0, sizeof params);
    params[0].memref.buffer = buffer;
    params[0].memref.size = *size;
    params[1].value.a = shared;
    params[1].value.b = 0;
    // The whole capacity shared as well, as a client must for the TA to
    // be allowed to write that far.
    params[2].memref.buffer = buffer;
    params[2].memref.size = shared;
    const uint32_t types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INOUT,
                                           TEE_PARAM_TYPE_VALUE_INPUT,
                                           TEE_PARAM_TYPE_MEMREF_OUTPUT, TEE_PARAM_TYPE_NONE);
    const CallResult r = invoke_operation(session_id, command, types, params);
    if (r.origin == kOriginTa && r.result == TEE_SUCCESS) {
        if (params[0].memref.size > shared) {
            // A TA that claims more than was shared must not make the
            // caller read past its buffer.
            detail::set_last_error("TA answered " + std::to_string(params[0].memref.size) +
                                   " bytes into a " + std::to_string(shared) + "-byte buffer");
            return {TEE_ERROR_SHORT_BUFFER, kOriginTee};
        }
        *size = params[0].memref.size;
    }
    return r;
}

}  // namespace tee

extern "C" {

// A buffer passes when the memory references of the running operation
// cover all of it, each of those it touches granting the rights asked
// (write access is denied wherever a read-only reference lies). The OS
// vouches for nothing else: outside an invocation, and for memory no
// reference covers, the answer is no, and without ANY_OWNER as well, since
// it does not track what the TA owns. A refusal costs a caller that asked
// about its own memory a command; a wrong yes would let it write where the
// client never shared.
TEE_Result TEE_CheckMemoryAccessRights(uint32_t accessFlags, void *buffer, size_t size) {
    if (size == 0) return TEE_SUCCESS;
    const uint32_t known =
        TEE_MEMORY_ACCESS_READ | TEE_MEMORY_ACCESS_WRITE | TEE_MEMORY_ACCESS_ANY_OWNER;
    if ((accessFlags & ~known) != 0 || (accessFlags & TEE_MEMORY_ACCESS_ANY_OWNER) == 0)
        return TEE_ERROR_ACCESS_DENIED;
    const CurrentOperation &op = t_operation;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer);
    if (!op.active || begin == 0 || size > UINTPTR_MAX - begin) return TEE_ERROR_ACCESS_DENIED;
    const uintptr_t end = begin + size;
    const uint32_t wanted = accessFlags & ~TEE_MEMORY_ACCESS_ANY_OWNER;
    for (const SharedRef &r : op.refs)
        if (r.begin < end && begin < r.end && (r.rights & wanted) != wanted)
            return TEE_ERROR_ACCESS_DENIED;
    // References that overlap or touch cover one stretch; four rounds
    // chain them in any order.
    uintptr_t covered = begin;
    for (unsigned round = 0; round < 4 && covered < end; ++round)
        for (const SharedRef &r : op.refs)
            if (r.rights != 0 && r.begin <= covered && covered < r.end) covered = r.end;
    return covered >= end ? TEE_SUCCESS : TEE_ERROR_ACCESS_DENIED;
}

}  // extern "C"

namespace tee::detail {

bool loaded_ta_uuid(uint8_t out[16]) {
    OsState &s = os();
    // Called only from services the TA invokes (under the command lock) or
    // from host calls that hold it.
    if (!s.booted) return false;
    std::memcpy(out, s.uuid, 16);
    return true;
}

std::mutex &command_lock() { return os().lock; }

std::string current_state_dir() { return os().booted ? os().state_dir : std::string(); }

}  // namespace tee::detail
