// The device is a real TEE (OP-TEE) reached through the platform's libteec:
// nothing to boot, no state directory, the TA's console is the secure
// console, and the factory services are the TA's own commands.
#include <cstdio>

#include "commands.h"
#include "device.h"
#include "output.h"

namespace vexirctl::device {

const char *kind() { return "the TEE through libteec"; }

void add_commands(CLI::App &, const Bind &) {}

void setup(const Globals &g) {
    if (!g.state_dir.empty())
        throw Failure{kExitUsage, "--state-dir applies to the emulated OS only; this vexirctl reaches the TA through libteec",
                      "drop --state-dir: the device is the TEE itself"};
    if (g.log != "none")
        std::fprintf(stderr, "vexirctl: --log: nothing to forward: the TA prints to the TEE's secure console\n");
    // Accepted, so that one command line serves both builds; the secure
    // console is filtered by the TA image's own log level.
    if (g.log_level != "debug")
        std::fprintf(stderr, "vexirctl: --log-level has no effect: the TA prints to the TEE's secure console\n");
}

void finish() {}

std::unique_ptr<vexir::Client> open_client(const Globals &) {
    // Reaching the TEE and finding the TA fail for different reasons;
    // telling them apart needs the context on its own first.
    TEEC_Context probe{};
    const TEEC_Result r = TEEC_InitializeContext(nullptr, &probe);
    if (r != TEEC_SUCCESS) {
        const vexir::StatusInfo i = vexir::tee_result_info(r);
        throw Failure{kExitFailure, "cannot reach the TEE: TEEC_InitializeContext failed " + hex32(r) + " " + i.name,
                      "is the OP-TEE driver loaded (/dev/tee0 present) and tee-supplicant running?"};
    }
    TEEC_FinalizeContext(&probe);
    try {
        return std::make_unique<vexir::Client>();
    } catch (const vexir::Error &e) {
        if (e.result() == TEEC_ERROR_ITEM_NOT_FOUND && e.origin() != TEEC_ORIGIN_TRUSTED_APP)
            throw Failure{kExitFailure, "the TEE has no TA " VEXIR_TA_UUID_STRING " (" + e.info().name + ")",
                          "install " VEXIR_TA_UUID_STRING ".ta where tee-supplicant loads TAs from "
                          "(/lib/optee_armtz)"};
        // What OP-TEE's loader answers for an image it refuses: below the
        // version floor it keeps in secure storage, or a signature (or
        // secure storage) that does not verify.
        if (e.result() == TEEC_ERROR_ACCESS_CONFLICT && e.origin() != TEEC_ORIGIN_TRUSTED_APP)
            throw Failure{kExitFailure, "cannot open a session with the TA: the TEE refused the TA image: its version is below "
                             "the version floor of this device (an image of a higher version has loaded here) (" +
                                 e.info().name + ")",
                          "install an image of the version this device runs; the factory image loads only on a "
                          "device that has never loaded the production image"};
        if (e.result() == TEEC_ERROR_SECURITY && e.origin() != TEEC_ORIGIN_TRUSTED_APP)
            throw Failure{kExitFailure, "cannot open a session with the TA: the TEE refused to load the TA image: security fault (" +
                                 e.info().name + ")",
                          "a signature by a key this OS does not accept, or secure storage that does not verify; "
                          "the secure console tells which"};
        throw Failure{kExitFailure, "cannot open a session with the TA: " + e.info().meaning + " (" + e.info().name + ")",
                      "check that tee-supplicant runs and the TA's .ta file is installed; the secure console tells why"};
    }
}

std::unique_ptr<vexir::Client> open_client_if_present(const Globals &g, std::string *absent) {
    // No TEE, or no TA in it: this host has no device to ask.
    try {
        return open_client(g);
    } catch (const Failure &f) {
        *absent = f.message;
        return nullptr;
    }
}

TaFacts build_facts(const Globals &) {
    TaFacts f;
    f.trusted_os = "OP-TEE via libteec";
    f.ta_uuid = vexir::ta_tid();
    return f;
}

void describe(vexir::Client &client, TaFacts *facts) { facts->integrity_flag = client.oem_flag(); }

int32_t integrity_flag(const Globals &g) { return open_client(g)->oem_flag(); }

// The flag lives in the TA's RPMB secure storage here; only the factory
// image (and the test image flag-set) can write it.
void set_integrity_flag(const Globals &g, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    const Bytes le = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 24)};
    auto client = open_client(g);
    vexir::Reply r = client->raw(CMD_FACTORY_SET_FLAG, vexir::TlvWriter().add(TLV_INTEGRITY_FLAG, le).bytes());
    if (r.origin == TEEC_ORIGIN_TRUSTED_APP && r.status() == VEXIR_ERR_UNKNOWN_COMMAND)
        throw Failure{kExitFailure, "this TA image cannot set the integrity flag (production image); "
                         "set it with the factory image",
                      "the factory line sets it (docs/optee.md, \"On a real board\")"};
    if (!r.ok()) throw vexir::Error(CMD_FACTORY_SET_FLAG, r.result, r.origin);
}

Bytes factory_wrap(const Globals &g, const Bytes &plain, const Bytes &tid) {
    const Bytes request = vexir::TlvWriter().add(TLV_TID, tid).add(TLV_FACTORY_PLAIN, plain).bytes();
    auto client = open_client(g);
    vexir::Reply r = client->raw(CMD_FACTORY_WRAP, request);
    if (r.origin == TEEC_ORIGIN_TRUSTED_APP && r.status() == VEXIR_ERR_UNKNOWN_COMMAND)
        throw Failure{kExitFailure, "this TA image has no factory wrap command (production image); "
                         "wrap key sets with the factory image",
                      "boot the factory image of the TA to wrap (docs/optee.md, \"The factory path\")"};
    if (!r.ok()) throw vexir::Error(CMD_FACTORY_WRAP, r.result, r.origin);
    if (r.answer.empty()) throw std::runtime_error("CMD_FACTORY_WRAP answered no wrapped object");
    return std::move(r.answer);
}

}  // namespace vexirctl::device
