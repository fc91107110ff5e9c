/*
 * Works out on the host why a key set was refused and turns the finding into a hint. Checks on the
 * wrapped bytes come first and need no device; past them, the TA is sent one certificate request
 * per family and the two answers are compared. The resulting text is meant for rethrow_with_hint,
 * where an empty string lets the original error through.
 */
#include "diagnose.h"

#include <cstdlib>
#include <cstring>

#include "commands.h"

namespace vexirctl {
namespace {

// Layout of a wrapped object (docs/wrapped-objects.md).
constexpr size_t kWrapOverhead = 72;
constexpr size_t kTaIdOffset = 24;
const uint8_t kMagic[4] = {'V', 'X', 'S', 'O'};

enum class Probe { opens, other_family, does_not_open, unknown };

// How the TA takes a certificate getter of one family on this key set.
Probe probe(vexir::Client &client, const Bytes &wrapped, certType_t type) {
    const vexir::Reply r = client.raw(vexir::get_cert_command(type), vexir::request::get_cert(wrapped));
    if (r.ok()) return Probe::opens;
    // Must precede the status checks: a result from any other origin is not the TA's verdict on
    // the key set.
    if (r.origin != TEEC_ORIGIN_TRUSTED_APP) return Probe::unknown;
    // A VEXIR set fresh from gen-key opens but has no certificates yet.
    if (r.status() == VEXIR_ERR_MISSING_FIELD) return Probe::opens;
    if (r.status() == VEXIR_ERR_BAD_INPUT) return Probe::other_family;
    if (r.status() == VEXIR_ERR_PROCESSING) return Probe::does_not_open;
    return Probe::unknown;
}

// The device as the options name it (the emulated OS's state directory).
std::string device_name() {
    if (!g.state_dir.empty()) return "this device (--state-dir " + g.state_dir + ")";
    // Consulted when the option is empty; a variable set to nothing counts as unset.
    const char *env = std::getenv("VEXIR_STATE_DIR");
    if (env != nullptr && env[0] != '\0') return std::string("this device (VEXIR_STATE_DIR=") + env + ")";
    return "this device";
}

}  // namespace

std::string keyset_hint(vexir::Client &client, const Bytes &wrapped, const std::string &path, Family wanted,
                        const std::string &fix_vexir, const std::string &fix_zem) {
    if (wrapped.size() < kWrapOverhead || std::memcmp(wrapped.data(), kMagic, 4) != 0)
        return path + " is not a wrapped key set (no VXSO header): give the file gen-key, store-certs or tee wrap wrote";
    // The size check above keeps this slice in bounds: it ends at byte 40 of at least 72.
    const Bytes tid(wrapped.begin() + kTaIdOffset, wrapped.begin() + kTaIdOffset + 16);
    if (tid != vexir::ta_tid())
        return path + " is bound to TID " + vexir::to_hex(tid) + ", not to this TA (" +
               vexir::to_hex(vexir::ta_tid()) + "): this TA can never open it";
    const Probe as_vexir = probe(client, wrapped, CERT_SD);
    const Probe as_zem = probe(client, wrapped, CERT_VX);
    if (as_vexir == Probe::opens && wanted == Family::zem)
        return path + " is a VEXIR key set (SD key, SM0/SM1/SD certificates), not a ZEM one: " + fix_vexir;
    if (as_zem == Probe::opens && wanted == Family::vexir)
        return path + " is a ZEM key set (VX key, DRK/VX certificates), not a VEXIR one: " + fix_zem;
    // Both probes must fail this way. If one is unknown, say after a transport error, no claim is
    // made and the hint stays empty.
    if (as_vexir == Probe::does_not_open && as_zem == Probe::does_not_open)
        return path + " does not open on " + device_name() +
               ": made on another device or state dir, or damaged? Check on the device that made it: "
               "vexirctl --state-dir DIR get-cert sd --keyset " + path +
               " (a key set never moves between devices; make a new one here with gen-key)";
    return "";
}

void rethrow_with_hint(const vexir::Error &e, const std::string &hint, nlohmann::json details) {
    if (hint.empty()) throw e;
    // A null `details`, the default, is replaced by the TA's status as JSON.
    throw Failure{kExitFailure, e.what(), hint, details.is_null() ? ta_error_json(e) : std::move(details)};
}

}  // namespace vexirctl
