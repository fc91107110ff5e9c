/*
 * Packs typed arguments into TLV containers, sends them to the TA and turns the outcome into bytes
 * or an exception. A typed call has its container built in the request namespace and passes it to
 * call(), which throws on a non-zero result; raw() below it performs the invocation and reports
 * refusals in a Reply. The constructor makes context, session and shared block in that order, and
 * the destructor undoes them in reverse. Requests that fit share the one block without a lock, so
 * calls on one Client must not overlap.
 */
#include "vexir/client.h"

#include <cstring>
#include <stdexcept>

namespace vexir {

Bytes ta_tid() {
    const uint8_t uuid[16] = VEXIR_TA_UUID_BYTES;
    return Bytes(uuid, uuid + 16);
}

namespace request {

Bytes gen_sd_key(const KeyInfo &ki, const Bytes &tid) {
    // bytes() returns a reference into the temporary writer. Returning Bytes by value copies it
    // before the writer dies at the end of the statement; a reference return type would dangle.
    return TlvWriter().add(TLV_KEY_INFO, ki.bytes()).add(TLV_TID, tid).bytes();
}

// The TID comes before the certificates here but last in the Client method. All are Bytes, so the
// compiler does not notice swapped arguments.
Bytes store_ota_certs(const KeyInfo &ki, const Bytes &wrapped, const Bytes &tid, const Bytes &sm0,
                      const Bytes &sm1, const Bytes &sd) {
    // The certificates form a complete container of their own, nested as one value, so together
    // with their headers they must fit the limit of a single element.
    TlvWriter attrs;
    attrs.add(TLV_CERT_SM0, sm0).add(TLV_CERT_SM1, sm1).add(TLV_CERT_SD, sd);
    return TlvWriter()
        .add(TLV_KEY_INFO, ki.bytes())
        .add(TLV_WRAPPED_KEY, wrapped)
        .add(TLV_TID, tid)
        .add(TLV_ATTRS, attrs)
        .bytes();
}

Bytes sign_data(const KeyInfo &ki, const Bytes &wrapped, const Bytes &tid, const Bytes &data) {
    TlvWriter attrs;
    attrs.add(TLV_SIGN_DATA_BLOB, data);
    return TlvWriter()
        .add(TLV_KEY_INFO, ki.bytes())
        .add(TLV_WRAPPED_KEY, wrapped)
        .add(TLV_TID, tid)
        .add(TLV_ATTRS, attrs)
        .bytes();
}

Bytes verify(const Bytes &wrapped, const Bytes &ts) {
    return TlvWriter().add(TLV_WRAPPED_KEY, wrapped).add(TLV_TIMESTAMP, ts).bytes();
}

Bytes get_cert(const Bytes &wrapped) { return TlvWriter().add(TLV_WRAPPED_KEY, wrapped).bytes(); }

Bytes extend_pcr(const Bytes &wrapped_pcr, const Bytes &data, const Bytes &tid) {
    return TlvWriter()
        .add(TLV_WRAPPED_PCR, wrapped_pcr)
        .add(TLV_EXTEND_PCR_DATA, data)
        .add(TLV_TID, tid)
        .bytes();
}

}  // namespace request

uint32_t get_cert_command(certType_t type) {
    switch (type) {
    case CERT_SD: return CMD_GET_SD_CERT;
    case CERT_SM0: return CMD_GET_SM0_CERT;
    case CERT_SM1: return CMD_GET_SM1_CERT;
    case CERT_VX: return CMD_GET_VX_CERT;
    case CERT_DRK: return CMD_GET_DRK_CERT;
    // Throwing here makes Client::get_cert fail before a request is built or sent.
    default: throw std::invalid_argument("no command returns certificate type " + std::to_string(type));
    }
}

// The destructor does not run when a constructor throws, so each failure below first releases by
// hand what was already made. The errors carry command 0 because no command has been invoked yet.
Client::Client(const std::string &device) {
    TEEC_Result r = TEEC_InitializeContext(device.empty() ? nullptr : device.c_str(), &ctx_);
    if (r != TEEC_SUCCESS) throw Error(0, r, TEEC_ORIGIN_API);
    const uint8_t b[16] = VEXIR_TA_UUID_BYTES;
    TEEC_UUID uuid{};
    // The first three UUID fields are read most significant byte first: bytes 12 34 56 78 give
    // timeLow 0x12345678. The casts come before the shifts so that a byte of 0x80 or more is not
    // shifted into the sign bit of an int.
    uuid.timeLow = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                   static_cast<uint32_t>(b[2]) << 8 | b[3];
    uuid.timeMid = static_cast<uint16_t>(b[4] << 8 | b[5]);
    uuid.timeHiAndVersion = static_cast<uint16_t>(b[6] << 8 | b[7]);
    std::memcpy(uuid.clockSeqAndNode, b + 8, 8);
    uint32_t origin = 0;
    r = TEEC_OpenSession(&ctx_, &session_, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
    if (r != TEEC_SUCCESS) {
        TEEC_FinalizeContext(&ctx_);
        throw Error(0, r, origin);
    }
    // Size and flags are inputs of the allocation and must be set before it. The block needs both
    // directions because the answer comes back in the place of the request.
    shm_.size = VEXIR_MAX_ANSWER_LEN;
    shm_.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
    r = TEEC_AllocateSharedMemory(&ctx_, &shm_);
    if (r != TEEC_SUCCESS) {
        TEEC_CloseSession(&session_);
        TEEC_FinalizeContext(&ctx_);
        throw Error(0, r, TEEC_ORIGIN_API);
    }
}

Client::~Client() {
    TEEC_ReleaseSharedMemory(&shm_);
    TEEC_CloseSession(&session_);
    TEEC_FinalizeContext(&ctx_);
}

Reply Client::raw(uint32_t command, const Bytes &req) {
    Reply rep;
    // A request larger than the usual block still goes through whole; the
    // TA decides what to make of it.
    if (req.size() > UINT32_MAX) {  // the capacity travels as 32 bits
        rep.result = TEEC_ERROR_EXCESS_DATA;
        rep.origin = TEEC_ORIGIN_API;
        return rep;
    }
    TEEC_SharedMemory big{};
    TEEC_SharedMemory *shm = &shm_;
    // A temporary block is exactly as large as its request, so the answer to such a request cannot
    // be longer than the request was.
    if (req.size() > shm_.size) {
        big.size = req.size();
        big.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
        const TEEC_Result r = TEEC_AllocateSharedMemory(&ctx_, &big);
        if (r != TEEC_SUCCESS) {
            rep.result = r;
            rep.origin = TEEC_ORIGIN_API;
            return rep;
        }
        shm = &big;
    }
    // Clearing the whole block keeps bytes of an earlier request or answer from showing up behind
    // a shorter request.
    std::memset(shm->buffer, 0, shm->size);
    // An empty vector may have a null data pointer, which memcpy does not permit even for zero
    // bytes.
    if (!req.empty()) std::memcpy(shm->buffer, req.data(), req.size());
    // The TA's parameters: 0 the request (its length) in and the answer
    // out, 1 the capacity it may write from there. The trusted OS maps into
    // the TA only what references cover, so parameter 2 covers the whole
    // block: it makes all of the capacity reachable, and the TA refuses a
    // capacity that no reference covers.
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INOUT, TEEC_VALUE_INPUT,
                                     TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE);
    op.params[0].memref.parent = shm;
    op.params[0].memref.offset = 0;
    op.params[0].memref.size = req.size();
    op.params[1].value.a = static_cast<uint32_t>(shm->size);
    op.params[2].memref.parent = shm;
    op.params[2].memref.offset = 0;
    op.params[2].memref.size = shm->size;
    // The size in parameter 0 goes in as the request's length and comes back as the answer's,
    // which is why it is read again below.
    rep.result = TEEC_InvokeCommand(&session_, command, &op, &rep.origin);
    if (rep.result == TEEC_SUCCESS && op.params[0].memref.size > shm->size) {
        // Never read past the block, whatever length comes back.
        rep.result = TEEC_ERROR_SHORT_BUFFER;
        rep.origin = TEEC_ORIGIN_API;
    } else if (rep.result == TEEC_SUCCESS) {
        const uint8_t *p = static_cast<const uint8_t *>(shm->buffer);
        rep.answer.assign(p, p + op.params[0].memref.size);
    }
    // The answer has been copied out by now, so the temporary block can go; shm_ stays for the
    // next call.
    if (shm == &big) TEEC_ReleaseSharedMemory(&big);
    return rep;
}

Bytes Client::call(uint32_t command, const Bytes &req) {
    Reply r = raw(command, req);
    if (!r.ok()) throw Error(command, r.result, r.origin);
    // A member of a local is not moved implicitly on return; without std::move the answer would be
    // copied.
    return std::move(r.answer);
}

GeneratedKey Client::gen_sd_key(const KeyInfo &ki, const Bytes &tid) {
    return decode_generated_key(call(CMD_GEN_SD_KEY, request::gen_sd_key(ki, tid)));
}

Bytes Client::store_ota_certs(const KeyInfo &ki, const Bytes &wrapped, const Bytes &sm0,
                              const Bytes &sm1, const Bytes &sd, const Bytes &tid) {
    Bytes out = call(CMD_STORE_OTA_CERTS, request::store_ota_certs(ki, wrapped, tid, sm0, sm1, sd));
    // The TA reported success here, so an empty answer counts as malformed and is not thrown as an
    // Error, which stands for a refusal.
    if (out.empty()) throw std::runtime_error("CMD_STORE_OTA_CERTS answered no key set");
    return out;
}

Bytes Client::sign_data(const KeyInfo &ki, const Bytes &wrapped, const Bytes &data, const Bytes &tid) {
    Bytes sig = call(CMD_SIGN_DATA, request::sign_data(ki, wrapped, tid, data));
    if (sig.empty()) throw std::runtime_error("CMD_SIGN_DATA answered an empty signature");
    return sig;
}

void Client::verify_vx_cert(const Bytes &wrapped, const Bytes &ts) {
    // The answer is dropped: returning at all means the check passed, and a refusal arrives as an
    // Error from call().
    call(CMD_VERIFY_VX_CERT, request::verify(wrapped, ts));
}

void Client::verify_service_key(const Bytes &wrapped, const Bytes &ts) {
    call(CMD_VERIFY_SERVICE_KEY, request::verify(wrapped, ts));
}

Bytes Client::get_cert(certType_t type, const Bytes &wrapped) {
    const uint32_t cmd = get_cert_command(type);
    Bytes cert = call(cmd, request::get_cert(wrapped));
    if (cert.empty()) throw std::runtime_error(std::string(command_name(cmd)) + " answered an empty certificate");
    return cert;
}

// Uses raw() because a non-zero status from the TA is the flag itself, not a failure; call() would
// throw on it. The origin tells the two apart: 0xFFFFFFFF from the TA is returned as -1, while the
// same value from another origin throws.
int32_t Client::oem_flag() {
    const Reply r = raw(CMD_GET_OEM_FLAG, {});
    if (r.origin != TEEC_ORIGIN_TRUSTED_APP && !r.ok()) throw Error(CMD_GET_OEM_FLAG, r.result, r.origin);
    return r.status();
}

Bytes Client::read_pcr(const Bytes &wrapped_pcr) {
    // The wrapped PCR is the request itself, with no container around it; a fresh register sends
    // zero bytes.
    Bytes v = call(CMD_READ_PCR, wrapped_pcr);
    if (v.size() != 20)
        throw std::runtime_error("CMD_READ_PCR answered " + std::to_string(v.size()) + " bytes, not 20");
    return v;
}

Bytes Client::extend_pcr(const Bytes &wrapped_pcr, const Bytes &data, const Bytes &tid) {
    Bytes out = call(CMD_EXTEND_PCR, request::extend_pcr(wrapped_pcr, data, tid));
    if (out.empty()) throw std::runtime_error("CMD_EXTEND_PCR answered no wrapped PCR");
    return out;
}

}  // namespace vexir
