// The TEE Client API served by the in-process emulated OS. On a device
// this file is what gets replaced: the same functions come from the
// device's own client library, and everything above them stays.
#include "tee_client_api.h"
#include "teec_local_memory.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <string.h>  // explicit_bzero

#include <vexir/abi.h>

#include "tee/emulator.h"

namespace {

constexpr uint32_t kContextMagic = 0x56455843u;  // "VEXC"

std::mutex g_lock;
unsigned g_contexts = 0;
bool g_booted_here = false;  // shut down with the last context only if we booted

bool context_ok(const TEEC_Context *c) { return c != nullptr && c->imp_magic == kContextMagic; }

uint32_t param_type(uint32_t types, unsigned i) { return (types >> (4 * i)) & 0xFu; }

std::vector<uint8_t> uuid_bytes(const TEEC_UUID &u) {
    return tee::uuid_octets(u.timeLow, u.timeMid, u.timeHiAndVersion, u.clockSeqAndNode);
}

void set_origin(uint32_t *origin, uint32_t value) {
    if (origin != nullptr) *origin = value;
}

}  // namespace

extern "C" {

TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context) {
    if (context == nullptr) return TEEC_ERROR_BAD_PARAMETERS;
    // NULL names the default device; an empty name is most likely an unset
    // variable and must not silently become the default one.
    if (name != nullptr && name[0] == '\0') return TEEC_ERROR_BAD_PARAMETERS;
    std::lock_guard<std::mutex> hold(g_lock);
    const std::string dir = tee::resolve_state_dir(name != nullptr ? name : "");
    if (tee::booted()) {
        // One emulated device per process: a second context must name the
        // same one.
        if (tee::state_dir() != dir) return TEEC_ERROR_BAD_STATE;
    } else {
        std::string why;
        const tee::CallResult r = tee::boot(dir, &why);
        if (r.result != TEE_SUCCESS) return r.result;
        g_booted_here = true;
    }
    context->imp_magic = kContextMagic;
    context->imp_sessions = 0;
    ++g_contexts;
    return TEEC_SUCCESS;
}

void TEEC_FinalizeContext(TEEC_Context *context) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!context_ok(context)) return;
    context->imp_magic = 0;
    if (g_contexts > 0 && --g_contexts == 0 && g_booted_here) {
        tee::shutdown();
        g_booted_here = false;
    }
}

TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    if (!context_ok(context) || sharedMem == nullptr) return TEEC_ERROR_BAD_PARAMETERS;
    if (sharedMem->buffer == nullptr && sharedMem->size != 0) return TEEC_ERROR_BAD_PARAMETERS;
    if (sharedMem->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE) return TEEC_ERROR_OUT_OF_MEMORY;
    if ((sharedMem->flags & ~(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) != 0)
        return TEEC_ERROR_BAD_PARAMETERS;
    sharedMem->imp_context = context;
    sharedMem->imp_allocated = 0;
    return TEEC_SUCCESS;
}

TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    if (!context_ok(context) || sharedMem == nullptr) return TEEC_ERROR_BAD_PARAMETERS;
    if (sharedMem->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE) return TEEC_ERROR_OUT_OF_MEMORY;
    if ((sharedMem->flags & ~(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) != 0)
        return TEEC_ERROR_BAD_PARAMETERS;
    return teec_local_allocate(context, sharedMem);
}

void TEEC_ReleaseSharedMemory(TEEC_SharedMemory *sharedMem) { teec_local_release(sharedMem); }

TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session,
                             const TEEC_UUID *destination, uint32_t connectionMethod,
                             const void *connectionData, TEEC_Operation *operation,
                             uint32_t *returnOrigin) {
    (void)connectionData;
    set_origin(returnOrigin, TEEC_ORIGIN_API);
    if (!context_ok(context) || session == nullptr || destination == nullptr)
        return TEEC_ERROR_BAD_PARAMETERS;
    switch (connectionMethod) {
    case TEEC_LOGIN_PUBLIC:
    case TEEC_LOGIN_USER:
    case TEEC_LOGIN_GROUP:
    case TEEC_LOGIN_APPLICATION:
    case TEEC_LOGIN_USER_APPLICATION:
    case TEEC_LOGIN_GROUP_APPLICATION:
        break;
    default:
        return TEEC_ERROR_BAD_PARAMETERS;
    }
    if (operation != nullptr) operation->started = 1;
    set_origin(returnOrigin, TEEC_ORIGIN_TEE);
    if (tee::ta_uuid() != uuid_bytes(*destination)) return TEEC_ERROR_ITEM_NOT_FOUND;
    uint32_t id = 0;
    const tee::CallResult r = tee::open_session(&id);
    set_origin(returnOrigin, r.origin);
    if (r.result != TEE_SUCCESS) return r.result;
    session->imp_context = context;
    session->imp_id = id;
    session->imp_open = 1;
    ++context->imp_sessions;
    return TEEC_SUCCESS;
}

void TEEC_CloseSession(TEEC_Session *session) {
    if (session == nullptr || session->imp_open == 0) return;
    tee::close_session(session->imp_id);
    session->imp_open = 0;
    if (context_ok(session->imp_context) && session->imp_context->imp_sessions > 0)
        --session->imp_context->imp_sessions;
}

TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID,
                               TEEC_Operation *operation, uint32_t *returnOrigin) {
    set_origin(returnOrigin, TEEC_ORIGIN_API);
    if (session == nullptr || session->imp_open == 0) return TEEC_ERROR_BAD_PARAMETERS;
    if (operation != nullptr) operation->started = 1;
    const uint32_t types = operation != nullptr ? operation->paramTypes : 0;

    // The operation as the TA sees it, the way a trusted OS passes it on:
    // every reference becomes a plain memory reference of its direction,
    // values travel as they are.
    TEE_Param ta[4];
    std::memset(ta, 0, sizeof ta);
    uint32_t ta_types = 0;
    // A temporary reference (parameter 0 only) is shared as a copy of
    // exactly its size, as a device's client library does.
    std::unique_ptr<uint8_t[]> temp;
    size_t temp_len = 0;
    // The shared block parameter 0 lies in; other references may only lie
    // in the same one. `begin`/`end`: each reference's extent in it.
    const TEEC_SharedMemory *block = nullptr;
    size_t begin[4] = {0, 0, 0, 0};
    size_t end[4] = {0, 0, 0, 0};
    bool in_block[4] = {false, false, false, false};
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t t = param_type(types, i);
        if (t == TEEC_NONE) continue;
        TEEC_Parameter &p = operation->params[i];
        uint32_t dir = 0;  // TEEC_MEM_INPUT / TEEC_MEM_OUTPUT
        switch (t) {
        case TEEC_VALUE_INPUT:
        case TEEC_VALUE_OUTPUT:
        case TEEC_VALUE_INOUT:
            ta[i].value.a = p.value.a;
            ta[i].value.b = p.value.b;
            ta_types |= t << (4 * i);
            continue;
        case TEEC_MEMREF_TEMP_INPUT: dir = TEEC_MEM_INPUT; break;
        case TEEC_MEMREF_TEMP_OUTPUT: dir = TEEC_MEM_OUTPUT; break;
        case TEEC_MEMREF_TEMP_INOUT: dir = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT; break;
        case TEEC_MEMREF_PARTIAL_INPUT: dir = TEEC_MEM_INPUT; break;
        case TEEC_MEMREF_PARTIAL_OUTPUT: dir = TEEC_MEM_OUTPUT; break;
        case TEEC_MEMREF_PARTIAL_INOUT: dir = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT; break;
        case TEEC_MEMREF_WHOLE: break;  // the block's own flags
        default: return TEEC_ERROR_BAD_PARAMETERS;
        }
        if (t == TEEC_MEMREF_TEMP_INPUT || t == TEEC_MEMREF_TEMP_OUTPUT || t == TEEC_MEMREF_TEMP_INOUT) {
            if (i != 0) return TEEC_ERROR_NOT_SUPPORTED;
            TEEC_TempMemoryReference &r = p.tmpref;
            if (r.buffer == nullptr && r.size != 0) return TEEC_ERROR_BAD_PARAMETERS;
            if (r.size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE) return TEEC_ERROR_OUT_OF_MEMORY;
            temp_len = r.size;
            temp.reset(new (std::nothrow) uint8_t[temp_len != 0 ? temp_len : 1]());
            if (!temp) return TEEC_ERROR_OUT_OF_MEMORY;
            if ((dir & TEEC_MEM_INPUT) != 0 && temp_len != 0) std::memcpy(temp.get(), r.buffer, temp_len);
            ta[i].memref.buffer = temp.get();
            ta[i].memref.size = temp_len;
            end[i] = temp_len;
        } else {
            TEEC_RegisteredMemoryReference &m = p.memref;
            const TEEC_SharedMemory *shm = m.parent;
            if (shm == nullptr || shm->imp_context != session->imp_context)
                return TEEC_ERROR_BAD_PARAMETERS;
            if (t == TEEC_MEMREF_WHOLE) dir = shm->flags & (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT);
            if (dir == 0 || (shm->flags & dir) != dir) return TEEC_ERROR_BAD_PARAMETERS;
            size_t off = 0;
            size_t len = shm->size;
            if (t != TEEC_MEMREF_WHOLE) {
                if (m.offset > shm->size || m.size > shm->size - m.offset)
                    return TEEC_ERROR_BAD_PARAMETERS;
                off = m.offset;
                len = m.size;
            }
            if (i == 0) block = shm;
            else if (shm != block) return TEEC_ERROR_NOT_SUPPORTED;
            begin[i] = off;
            end[i] = off + len;
            in_block[i] = true;
            ta[i].memref.buffer = static_cast<uint8_t *>(shm->buffer) + off;
            ta[i].memref.size = len;
        }
        const uint32_t ta_type = dir == TEEC_MEM_INPUT    ? TEE_PARAM_TYPE_MEMREF_INPUT
                                 : dir == TEEC_MEM_OUTPUT ? TEE_PARAM_TYPE_MEMREF_OUTPUT
                                                          : TEE_PARAM_TYPE_MEMREF_INOUT;
        ta_types |= ta_type << (4 * i);
    }

    // How far the TA can write from parameter 0's buffer: a trusted OS maps
    // each reference's own extent, merging the ones that overlap or touch
    // in one block. A capacity beyond that reach is passed on like any
    // other operation, as a device's library does: the TA asks the OS what
    // is shared and refuses it.
    size_t reach_end = end[0];
    for (unsigned round = 0; round < 3 && block != nullptr; ++round)
        for (unsigned i = 1; i < 4; ++i)
            if (in_block[i] && begin[i] <= reach_end && end[i] > reach_end) reach_end = end[i];
    const size_t reach = reach_end - begin[0];

    const tee::CallResult r = tee::invoke_operation(session->imp_id, commandID, ta_types, ta);
    set_origin(returnOrigin, r.origin);
    TEEC_Result result = r.result;
    if (r.origin == tee::kOriginTa) {
        for (unsigned i = 0; i < 4; ++i) {
            const uint32_t t = param_type(types, i);
            const uint32_t tt = TEE_PARAM_TYPE_GET(ta_types, i);
            TEEC_Parameter &p = operation->params[i];
            if (tt == TEE_PARAM_TYPE_VALUE_OUTPUT || tt == TEE_PARAM_TYPE_VALUE_INOUT) {
                p.value.a = ta[i].value.a;
                p.value.b = ta[i].value.b;
            }
            if (tt != TEE_PARAM_TYPE_MEMREF_OUTPUT && tt != TEE_PARAM_TYPE_MEMREF_INOUT) continue;
            const size_t size = ta[i].memref.size;
            // A TA that claims more than it could reach must not make the
            // client read past what it shared.
            const size_t limit = i == 0 ? reach : end[i] - begin[i];
            if (result == TEEC_SUCCESS && size > limit) {
                set_origin(returnOrigin, TEEC_ORIGIN_TEE);
                result = TEEC_ERROR_SHORT_BUFFER;
            }
            if (t == TEEC_MEMREF_TEMP_OUTPUT || t == TEEC_MEMREF_TEMP_INOUT) {
                // Copied back only when it fits, as a device's library does.
                if (size <= temp_len && size != 0) std::memcpy(p.tmpref.buffer, temp.get(), size);
                p.tmpref.size = size;
            } else {
                p.memref.size = size;
            }
        }
    }
    // Requests and answers carry wrapped key sets; clear the copy.
    if (temp) explicit_bzero(temp.get(), temp_len);
    return result;
}

void TEEC_RequestCancellation(TEEC_Operation *operation) { (void)operation; }

}  // extern "C"

// The emulated OS's host-side wrap for the client library's C face
// (vexir_tee_wrap), which finds it by a weak reference: over a real
// libteec there is no such service. `why` receives the OS's reason for a
// failure, valid until the thread's next call.
extern "C" uint32_t vexir_teec_host_wrap(const uint8_t *plain, size_t plain_len, const uint8_t *tid,
                                         size_t tid_len, uint8_t *out, size_t *out_len, const char **why) {
    static thread_local std::string reason;
    reason.clear();
    if (why != nullptr) *why = reason.c_str();
    if ((plain == nullptr && plain_len != 0) || (tid == nullptr && tid_len != 0) || out_len == nullptr)
        return TEEC_ERROR_BAD_PARAMETERS;
    std::vector<uint8_t> wrapped;
    try {
        const std::vector<uint8_t> p(plain, plain + plain_len), t(tid, tid + tid_len);
        const tee::CallResult r = tee::wrap_for_tid(p, t, &wrapped);
        if (r.result != TEE_SUCCESS) {
            reason = tee::last_error();
            if (why != nullptr) *why = reason.c_str();
            return r.result;
        }
    } catch (const std::bad_alloc &) {
        return TEEC_ERROR_OUT_OF_MEMORY;
    }
    if (wrapped.size() > *out_len) {
        *out_len = wrapped.size();
        return TEEC_ERROR_SHORT_BUFFER;
    }
    std::memcpy(out, wrapped.data(), wrapped.size());
    *out_len = wrapped.size();
    return TEEC_SUCCESS;
}
