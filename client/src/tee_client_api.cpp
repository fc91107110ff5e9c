// The TEE Client API served by the in-process emulated OS. On a device
// this file is what gets replaced: the same functions come from the
// device's own client library, and everything above them stays.
#include "tee_client_api.h"

#include <algorithm>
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
    // Zeroed, so that an answer never shows stale bytes of earlier use.
    void *p = std::calloc(sharedMem->size != 0 ? sharedMem->size : 1, 1);
    if (p == nullptr) return TEEC_ERROR_OUT_OF_MEMORY;
    sharedMem->buffer = p;
    sharedMem->imp_context = context;
    sharedMem->imp_allocated = 1;
    return TEEC_SUCCESS;
}

void TEEC_ReleaseSharedMemory(TEEC_SharedMemory *sharedMem) {
    if (sharedMem == nullptr || sharedMem->imp_context == nullptr) return;
    if (sharedMem->imp_allocated != 0 && sharedMem->buffer != nullptr) {
        // Shared blocks carry wrapped key sets and signatures; clear them.
        explicit_bzero(sharedMem->buffer, sharedMem->size);
        std::free(sharedMem->buffer);
        sharedMem->buffer = nullptr;
    }
    sharedMem->imp_context = nullptr;
    sharedMem->imp_allocated = 0;
}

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
    // The OS hands the TA one memory reference; nothing else can travel.
    for (unsigned i = 1; i < 4; ++i)
        if (param_type(types, i) != TEEC_NONE) return TEEC_ERROR_NOT_SUPPORTED;

    uint8_t *client = nullptr;  // where the request lies and the answer goes
    size_t request_len = 0;
    size_t room = 0;            // bytes the client lets us write there
    size_t *size_field = nullptr;
    switch (param_type(types, 0)) {
    case TEEC_NONE:
        break;
    case TEEC_MEMREF_TEMP_INOUT: {
        TEEC_TempMemoryReference &t = operation->params[0].tmpref;
        if (t.buffer == nullptr && t.size != 0) return TEEC_ERROR_BAD_PARAMETERS;
        client = static_cast<uint8_t *>(t.buffer);
        request_len = room = t.size;
        size_field = &t.size;
        break;
    }
    case TEEC_MEMREF_PARTIAL_INOUT:
    case TEEC_MEMREF_WHOLE: {
        TEEC_RegisteredMemoryReference &m = operation->params[0].memref;
        const TEEC_SharedMemory *shm = m.parent;
        if (shm == nullptr || shm->imp_context != session->imp_context)
            return TEEC_ERROR_BAD_PARAMETERS;
        if ((shm->flags & (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) != (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT))
            return TEEC_ERROR_BAD_PARAMETERS;
        if (param_type(types, 0) == TEEC_MEMREF_WHOLE) {
            client = static_cast<uint8_t *>(shm->buffer);
            request_len = room = shm->size;
        } else {
            if (m.offset > shm->size || m.size > shm->size - m.offset)
                return TEEC_ERROR_BAD_PARAMETERS;
            client = static_cast<uint8_t *>(shm->buffer) + m.offset;
            request_len = m.size;
            room = shm->size - m.offset;
        }
        size_field = &m.size;
        break;
    }
    default:
        return TEEC_ERROR_NOT_SUPPORTED;
    }

    // The TA gets a buffer with room for its longest answer; the client sees
    // the answer only if it fits what it shared.
    const size_t bounce_len = std::max<size_t>(VEXIR_MAX_ANSWER_LEN, request_len);
    std::unique_ptr<uint8_t[]> bounce(new (std::nothrow) uint8_t[bounce_len]);
    if (!bounce) return TEEC_ERROR_OUT_OF_MEMORY;
    if (request_len != 0) std::memcpy(bounce.get(), client, request_len);
    size_t size = request_len;
    const tee::CallResult r = tee::invoke(session->imp_id, commandID,
                                          client != nullptr || request_len != 0 ? bounce.get() : nullptr,
                                          client != nullptr ? bounce_len : 0, &size);
    set_origin(returnOrigin, r.origin);
    TEEC_Result result = r.result;
    if (result == TEEC_SUCCESS && size_field != nullptr) {
        if (size > room) {
            *size_field = size;
            set_origin(returnOrigin, TEEC_ORIGIN_API);
            result = TEEC_ERROR_SHORT_BUFFER;
        } else {
            if (size != 0) std::memcpy(client, bounce.get(), size);
            *size_field = size;
        }
    }
    // Requests and answers carry wrapped key sets; clear what was used.
    explicit_bzero(bounce.get(), std::min(bounce_len, std::max(request_len, size)));
    return result;
}

void TEEC_RequestCancellation(TEEC_Operation *operation) { (void)operation; }

}  // extern "C"
