// vexir-device-host: runs the emulated device for one client process over
// the socket on its standard input and output (teec_remote.cpp starts it),
// and serves that client's TEE Client API calls through the emulated
// layer, so the TA runs in this process and not in the client's.
//   vexir-device-host [--state-dir DIR]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <string.h>  // explicit_bzero

#include "tee/emulator.h"
#include "tee_client_api.h"
#include "wire.h"

namespace {

using vexir_wire::Bytes;

// Packs the three-word reply of an open or a close request: result, origin and session id. The id
// is 0 unless a session was just opened, and an invoke on an unknown session is answered in the
// same way.
Bytes answer3(uint32_t a, uint32_t b, uint32_t c) {
    Bytes out;
    vexir_wire::put32(out, a);
    vexir_wire::put32(out, b);
    vexir_wire::put32(out, c);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    // Stays null without --state-dir: resolve_state_dir then gets an empty string and
    // TEEC_InitializeContext a null name.
    const char *name = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "--state-dir") == 0) name = argv[2];
    else if (argc != 1) {
        std::fprintf(stderr, "usage: vexir-device-host [--state-dir DIR] (started by the VEXIR provider)\n");
        return 2;
    }
    if (::isatty(0)) {
        std::fprintf(stderr, "vexir-device-host: serves one client over its standard input; not for a terminal\n");
        return 2;
    }
    // A key reference names a device that exists: one is never made here.
    std::string why;
    bool created = false;
    TEEC_Result init = tee::boot(tee::resolve_state_dir(name != nullptr ? name : ""), tee::DeviceMode::kMustExist,
                                 &created, &why)
                           .result;
    TEEC_Context ctx{};
    if (init == TEEC_SUCCESS) init = TEEC_InitializeContext(name, &ctx);
    // A failed boot has normally filled in why already, so last_error is asked only when there is
    // still no text to show the client.
    if (init != TEEC_SUCCESS && why.empty()) why = tee::last_error();
    Bytes hello;
    vexir_wire::put32(hello, init);
    vexir_wire::put_bytes(hello, reinterpret_cast<const uint8_t *>(why.data()), why.size());
    // The greeting goes out before any request is read, and it carries the failure too. A failed
    // start that was reported exits with 0 because the client has the reason; 1 means that the
    // device was up but the greeting could not be sent.
    if (!vexir_wire::send_message(1, hello) || init != TEEC_SUCCESS) return init == TEEC_SUCCESS ? 1 : 0;

    // Ids count up from 1 and are not handed out again after a close, so a stale id finds nothing.
    // 0 is left to mean "no session" in replies.
    std::map<uint32_t, TEEC_Session> sessions;
    uint32_t next_id = 1;
    Bytes msg;
    while (vexir_wire::recv_message(0, &msg)) {
        vexir_wire::Reader r(msg);
        const uint32_t op = r.u32();
        Bytes reply;
        if (op == vexir_wire::kOpenSession) {
            const uint32_t login = r.u32();
            TEEC_UUID uuid{};
            uuid.timeLow = r.u32();
            uuid.timeMid = static_cast<uint16_t>(r.u32());
            uuid.timeHiAndVersion = static_cast<uint16_t>(r.u32());
            const Bytes node = r.bytes();
            // A malformed request gets no reply: leaving the loop closes the sessions and ends the
            // process. The size test also keeps the memcpy below within the 8 bytes of
            // clockSeqAndNode.
            if (!r.done() || node.size() != sizeof uuid.clockSeqAndNode) break;
            std::memcpy(uuid.clockSeqAndNode, node.data(), node.size());
            TEEC_Session s{};
            uint32_t origin = TEEC_ORIGIN_API;
            const TEEC_Result res = TEEC_OpenSession(&ctx, &s, &uuid, login, nullptr, nullptr, &origin);
            uint32_t id = 0;
            if (res == TEEC_SUCCESS) sessions[id = next_id++] = s;
            reply = answer3(res, origin, id);
        } else if (op == vexir_wire::kInvoke) {
            const uint32_t id = r.u32(), command = r.u32(), capacity = r.u32();
            Bytes request = r.bytes();
            const auto it = sessions.find(id);
            // These limits come before the allocation: capacity is the client's number, and a
            // request longer than it would overrun the shared block in the memcpy below.
            if (!r.done() || capacity > vexir_wire::kMaxMessage / 2 || request.size() > capacity) break;
            if (it == sessions.end()) {
                reply = answer3(TEEC_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API, 0);
            } else {
                TEEC_SharedMemory shm{};
                shm.size = capacity;
                shm.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
                TEEC_Result res = TEEC_AllocateSharedMemory(&ctx, &shm);
                uint32_t origin = TEEC_ORIGIN_API;
                size_t out_len = 0;
                if (res == TEEC_SUCCESS) {
                    if (!request.empty()) std::memcpy(shm.buffer, request.data(), request.size());
                    TEEC_Operation o{};
                    o.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INOUT, TEEC_VALUE_INPUT,
                                                    TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE);
                    // Both memory references cover the same block from offset 0, so the answer
                    // overwrites the request. With a 100-byte request and capacity 4096, parameter
                    // 0 goes in with size 100, and the value and parameter 2 both say 4096.
                    o.params[0].memref = {&shm, request.size(), 0};
                    o.params[1].value.a = capacity;
                    o.params[2].memref = {&shm, capacity, 0};
                    res = TEEC_InvokeCommand(&it->second, command, &o, &origin);
                    // The answer's length comes back in parameter 0. On an error, or with a length
                    // beyond the block, nothing is copied out.
                    out_len = res == TEEC_SUCCESS && o.params[0].memref.size <= capacity ? o.params[0].memref.size : 0;
                }
                vexir_wire::put32(reply, res);
                vexir_wire::put32(reply, origin);
                vexir_wire::put_bytes(reply, out_len != 0 ? static_cast<const uint8_t *>(shm.buffer) : nullptr, out_len);
                TEEC_ReleaseSharedMemory(&shm);  // wipes the block
            }
            explicit_bzero(request.data(), request.size());
        } else if (op == vexir_wire::kCloseSession) {
            const uint32_t id = r.u32();
            if (!r.done()) break;
            const auto it = sessions.find(id);
            if (it != sessions.end()) {
                TEEC_CloseSession(&it->second);
                sessions.erase(it);
            }
            reply = answer3(TEEC_SUCCESS, TEEC_ORIGIN_API, 0);
        } else {
            break;  // a client of another build, or no client at all
        }
        // Request and reply may hold plain data, so both are wiped on each round, the reply only
        // once it has been sent.
        explicit_bzero(msg.data(), msg.size());
        const bool sent = vexir_wire::send_message(1, reply);
        explicit_bzero(reply.data(), reply.size());
        if (!sent) break;
    }
    // Sessions the client left open are closed first, since the TEE Client API wants none open
    // when the context is finalized.
    for (auto &s : sessions) TEEC_CloseSession(&s.second);
    TEEC_FinalizeContext(&ctx);
    return 0;
}
