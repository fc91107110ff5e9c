// The TEE Client API for a program that cannot host the emulated device
// itself: the device runs in a process of its own (vexir-device-host,
// installed beside this module), as a real TA runs apart from its client.
// An OpenSSL provider needs this: libcrypto has allocated long before the
// provider is loaded, so the emulated OS could no longer bind libcrypto's
// allocations to the TA's heap in the provider's process. The TA's secrets
// then stay out of the provider's memory as they would on a device.
//
// Only the parameter shape the client library sends crosses the boundary
// (docs/client.md: the request in/out, the capacity, the whole block);
// anything else is refused here with TEEC_ERROR_NOT_SUPPORTED.
#include "tee_client_api.h"
#include "teec_local_memory.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <string.h>  // explicit_bzero

#include "wire.h"

extern char **environ;

namespace {

using vexir_wire::Bytes;

constexpr uint32_t kContextMagic = 0x56455852u;  // "VEXR"

struct Host {
    int fd = -1;
    pid_t pid = -1;
};

// Contexts by slot: TEEC_Context has two 32-bit fields for an
// implementation, one of which names the slot.
constexpr uint32_t kSlots = 16;
std::mutex g_lock;
Host g_hosts[kSlots];
thread_local std::string t_reason;  // the host's word on a refused start

std::string helper_path() {
#ifdef VEXIR_DEVICE_HOST
    return VEXIR_DEVICE_HOST;
#endif
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&TEEC_InitializeContext), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/vexir-device-host";
}

Host *host_of(const TEEC_Context *c) {
    if (c == nullptr || c->imp_magic != kContextMagic || c->imp_sessions >= kSlots) return nullptr;
    Host *h = &g_hosts[c->imp_sessions];
    return h->fd >= 0 ? h : nullptr;
}

void stop(Host *h) {
    if (h->fd >= 0) ::close(h->fd);
    if (h->pid > 0) {
        int status = 0;
        while (::waitpid(h->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    *h = Host{};
}

// One request and its answer; a lost host is a dead target.
bool exchange(Host *h, const Bytes &req, Bytes *ans) {
    return vexir_wire::send_message(h->fd, req) && vexir_wire::recv_message(h->fd, ans);
}

void set_origin(uint32_t *origin, uint32_t v) {
    if (origin != nullptr) *origin = v;
}

}  // namespace

extern "C" {

// Why the last TEEC_InitializeContext of this thread was refused, in the
// device's words ("" when it gave none).
const char *vexir_teec_remote_reason(void) { return t_reason.c_str(); }

TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context) {
    t_reason.clear();
    if (context == nullptr) return TEEC_ERROR_BAD_PARAMETERS;
    if (name != nullptr && name[0] == '\0') return TEEC_ERROR_BAD_PARAMETERS;
    const std::string helper = helper_path();
    if (helper.empty() || ::access(helper.c_str(), X_OK) != 0) {
        t_reason = "no device host at " + (helper.empty() ? std::string("(unknown place)") : helper);
        return TEEC_ERROR_ITEM_NOT_FOUND;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    uint32_t slot = 0;
    while (slot < kSlots && g_hosts[slot].fd >= 0) ++slot;
    if (slot == kSlots) return TEEC_ERROR_BUSY;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return TEEC_ERROR_OUT_OF_MEMORY;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    const char *argv_default[] = {helper.c_str(), nullptr};
    const char *argv_named[] = {helper.c_str(), "--state-dir", name, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, helper.c_str(), &fa, nullptr,
                                 const_cast<char *const *>(name != nullptr ? argv_named : argv_default), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return TEEC_ERROR_ITEM_NOT_FOUND;
    }
    Host h{sv[0], pid};
    // The host answers its own TEEC_InitializeContext first.
    Bytes hello;
    if (!vexir_wire::recv_message(h.fd, &hello)) {
        stop(&h);
        return TEEC_ERROR_COMMUNICATION;
    }
    vexir_wire::Reader r(hello);
    const uint32_t result = r.u32();
    const Bytes why = r.bytes();
    t_reason.assign(why.begin(), why.end());
    if (!r.done() || result != TEEC_SUCCESS) {
        stop(&h);
        return r.done() ? result : TEEC_ERROR_COMMUNICATION;
    }
    g_hosts[slot] = h;
    context->imp_magic = kContextMagic;
    context->imp_sessions = slot;
    return TEEC_SUCCESS;
}

void TEEC_FinalizeContext(TEEC_Context *context) {
    std::lock_guard<std::mutex> hold(g_lock);
    Host *h = host_of(context);
    if (h == nullptr) return;
    stop(h);
    context->imp_magic = 0;
}

TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    if (context == nullptr || context->imp_magic != kContextMagic || sharedMem == nullptr ||
        (sharedMem->buffer == nullptr && sharedMem->size != 0))
        return TEEC_ERROR_BAD_PARAMETERS;
    sharedMem->imp_context = context;
    sharedMem->imp_allocated = 0;
    return TEEC_SUCCESS;
}

TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context *context, TEEC_SharedMemory *sharedMem) {
    if (context == nullptr || context->imp_magic != kContextMagic || sharedMem == nullptr)
        return TEEC_ERROR_BAD_PARAMETERS;
    if (sharedMem->size > vexir_wire::kMaxMessage / 2) return TEEC_ERROR_OUT_OF_MEMORY;
    return teec_local_allocate(context, sharedMem);
}

void TEEC_ReleaseSharedMemory(TEEC_SharedMemory *sharedMem) { teec_local_release(sharedMem); }

TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session, const TEEC_UUID *destination,
                             uint32_t connectionMethod, const void *, TEEC_Operation *operation,
                             uint32_t *returnOrigin) {
    set_origin(returnOrigin, TEEC_ORIGIN_API);
    std::lock_guard<std::mutex> hold(g_lock);
    Host *h = host_of(context);
    if (h == nullptr || session == nullptr || destination == nullptr) return TEEC_ERROR_BAD_PARAMETERS;
    if (operation != nullptr && operation->paramTypes != 0) return TEEC_ERROR_NOT_SUPPORTED;
    Bytes req, ans;
    vexir_wire::put32(req, vexir_wire::kOpenSession);
    vexir_wire::put32(req, connectionMethod);
    vexir_wire::put32(req, destination->timeLow);
    vexir_wire::put32(req, destination->timeMid);
    vexir_wire::put32(req, destination->timeHiAndVersion);
    vexir_wire::put_bytes(req, destination->clockSeqAndNode, sizeof destination->clockSeqAndNode);
    set_origin(returnOrigin, TEEC_ORIGIN_COMMS);
    if (!exchange(h, req, &ans)) return TEEC_ERROR_COMMUNICATION;
    vexir_wire::Reader r(ans);
    const uint32_t result = r.u32(), origin = r.u32(), id = r.u32();
    if (!r.done()) return TEEC_ERROR_COMMUNICATION;
    set_origin(returnOrigin, origin);
    if (result != TEEC_SUCCESS) return result;
    session->imp_context = context;
    session->imp_id = id;
    session->imp_open = 1;
    return TEEC_SUCCESS;
}

void TEEC_CloseSession(TEEC_Session *session) {
    if (session == nullptr || session->imp_open == 0) return;
    std::lock_guard<std::mutex> hold(g_lock);
    Host *h = host_of(session->imp_context);
    session->imp_open = 0;
    if (h == nullptr) return;
    Bytes req, ans;
    vexir_wire::put32(req, vexir_wire::kCloseSession);
    vexir_wire::put32(req, session->imp_id);
    (void)exchange(h, req, &ans);
}

TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID, TEEC_Operation *operation,
                               uint32_t *returnOrigin) {
    set_origin(returnOrigin, TEEC_ORIGIN_API);
    if (session == nullptr || session->imp_open == 0 || operation == nullptr) return TEEC_ERROR_BAD_PARAMETERS;
    // The client library's shape: the request in param 0 from offset 0 of
    // a block, its capacity in param 1, the whole block in param 2.
    const uint32_t want = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INOUT, TEEC_VALUE_INPUT,
                                           TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE);
    TEEC_Parameter *p = operation->params;
    TEEC_SharedMemory *block = p[0].memref.parent;
    if (operation->paramTypes != want || block == nullptr || block->buffer == nullptr ||
        p[2].memref.parent != block || p[0].memref.offset != 0 || p[2].memref.offset != 0 ||
        p[2].memref.size != block->size || p[1].value.a != block->size || p[0].memref.size > block->size)
        return TEEC_ERROR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> hold(g_lock);
    Host *h = host_of(session->imp_context);
    if (h == nullptr) return TEEC_ERROR_BAD_PARAMETERS;
    Bytes req, ans;
    vexir_wire::put32(req, vexir_wire::kInvoke);
    vexir_wire::put32(req, session->imp_id);
    vexir_wire::put32(req, commandID);
    vexir_wire::put32(req, static_cast<uint32_t>(block->size));
    vexir_wire::put_bytes(req, static_cast<const uint8_t *>(block->buffer), p[0].memref.size);
    set_origin(returnOrigin, TEEC_ORIGIN_COMMS);
    const bool sent = exchange(h, req, &ans);
    explicit_bzero(req.data(), req.size());
    if (!sent) return TEEC_ERROR_TARGET_DEAD;
    vexir_wire::Reader r(ans);
    const uint32_t result = r.u32(), origin = r.u32();
    Bytes answer = r.bytes();
    explicit_bzero(ans.data(), ans.size());
    if (!r.done() || answer.size() > block->size) return TEEC_ERROR_COMMUNICATION;
    set_origin(returnOrigin, origin);
    if (result == TEEC_SUCCESS) {
        std::memcpy(block->buffer, answer.data(), answer.size());
        p[0].memref.size = answer.size();
    }
    explicit_bzero(answer.data(), answer.size());
    return result;
}

void TEEC_RequestCancellation(TEEC_Operation *) {}

}  // extern "C"
