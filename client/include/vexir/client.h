// The VEXIR client: one session with the TA and a typed call for each of
// its thirteen commands. Built only on the TEE Client API
// (tee_client_api.h), so on a device it runs over the device's own client
// library unchanged.
//
// Failures throw vexir::Error (the TA's status or the TEE's result, with
// name, meaning and hint); malformed answers throw std::runtime_error;
// arguments that cannot be encoded throw std::invalid_argument or
// std::length_error before anything is sent.
#pragma once

#include <cstdint>
#include <string>

#include "tee_client_api.h"

#include <vexir/abi.h>
#include <vexir/records.h>
#include <vexir/status.h>
#include <vexir/tlv.h>

namespace vexir {

// The TA's UUID as a TID (the default owner of wrapped objects).
Bytes ta_tid();

// Request containers, exactly as the typed calls send them.
namespace request {
Bytes gen_sd_key(const KeyInfo &ki, const Bytes &tid);
Bytes store_ota_certs(const KeyInfo &ki, const Bytes &wrapped, const Bytes &tid,
                      const Bytes &sm0, const Bytes &sm1, const Bytes &sd);
Bytes sign_data(const KeyInfo &ki, const Bytes &wrapped, const Bytes &tid, const Bytes &data);
Bytes verify(const Bytes &wrapped, const Bytes &timestamp);
Bytes get_cert(const Bytes &wrapped);
Bytes extend_pcr(const Bytes &wrapped_pcr, const Bytes &data, const Bytes &tid);
}  // namespace request

// Command serving each certificate type (CMD_GET_SD_CERT for CERT_SD ...).
uint32_t get_cert_command(certType_t type);

struct Reply {
    uint32_t result = 0;  // TEEC result: the TA's status as a 32-bit value
    uint32_t origin = 0;  // TEEC_ORIGIN_*
    Bytes answer;         // the answer when result is 0
    int32_t status() const { return static_cast<int32_t>(result); }
    bool ok() const { return result == 0; }
};

class Client {
public:
    // `device` selects the TEE (TEEC_InitializeContext's name): empty for
    // the default one; on the emulator, the state directory.
    explicit Client(const std::string &device = {});
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Any command with raw request bytes, in a shared buffer of 8192 bytes
    // (or the request's size if larger). Never throws for a refusal.
    Reply raw(uint32_t command, const Bytes &request);

    GeneratedKey gen_sd_key(const KeyInfo &ki, const Bytes &tid = ta_tid());
    Bytes store_ota_certs(const KeyInfo &ki, const Bytes &wrapped, const Bytes &sm0,
                          const Bytes &sm1, const Bytes &sd, const Bytes &tid = ta_tid());
    // `ki.cert(CERT_SD)` signs with a VEXIR set's SD key (SHA-1),
    // `ki.cert(CERT_VX)` with a ZEM set's VX key (SHA-256).
    Bytes sign_data(const KeyInfo &ki, const Bytes &wrapped, const Bytes &data,
                    const Bytes &tid = ta_tid());
    void verify_vx_cert(const Bytes &wrapped, const Bytes &timestamp);
    void verify_service_key(const Bytes &wrapped, const Bytes &timestamp);
    Bytes get_cert(certType_t type, const Bytes &wrapped);
    Bytes get_sd_cert(const Bytes &w) { return get_cert(CERT_SD, w); }
    Bytes get_sm0_cert(const Bytes &w) { return get_cert(CERT_SM0, w); }
    Bytes get_sm1_cert(const Bytes &w) { return get_cert(CERT_SM1, w); }
    Bytes get_vx_cert(const Bytes &w) { return get_cert(CERT_VX, w); }
    Bytes get_drk_cert(const Bytes &w) { return get_cert(CERT_DRK, w); }
    // The device-integrity flag (0: intact). Throws only if the TEE fails.
    int32_t oem_flag();
    // 20-byte value of a wrapped PCR; empty for a fresh register.
    Bytes read_pcr(const Bytes &wrapped_pcr = {});
    // New wrapped PCR: SHA-1(old value || SHA-1(data)).
    Bytes extend_pcr(const Bytes &wrapped_pcr, const Bytes &data, const Bytes &tid = ta_tid());

private:
    Bytes call(uint32_t command, const Bytes &request);

    TEEC_Context ctx_{};
    TEEC_Session session_{};
    TEEC_SharedMemory shm_{};
};

}  // namespace vexir
