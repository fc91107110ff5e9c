// info: the TA's version and UUID, how it is reached, the state directory
// (emulated OS), the root certificate.
#include <cstdio>

#include <vexir/root_cert_info.h>

#include "commands.h"
#include "device.h"
#include "io.h"
#include "output.h"

namespace vexirctl {
namespace {

// What the build carries answers without a device, so that a factory
// script can ask before one exists; what only the device can tell is null
// (JSON) or "unknown" (text) then, and nothing is created.
int run() {
    // Facts from the build come first; describe() then adds to them only if a client could be
    // opened. Otherwise `absent` holds the reason, and an empty `absent` is read below as a device
    // being present.
    device::TaFacts f = device::build_facts(g);
    std::string absent;
    if (auto client = device::open_client_if_present(g, &absent)) device::describe(*client, &f);
    // An empty version becomes the string "unknown" in JSON too, whereas a missing integrity flag
    // becomes null there.
    const std::string version = f.ta_version.empty() ? std::string("unknown") : f.ta_version;
    nlohmann::json j = {{"ok", true},
                              {"ta_version", version},
                              {"client_abi_version", VEXIR_TA_VERSION_STRING},
                              {"uuid", uuid_string(f.ta_uuid)},
                              {"trusted_os", f.trusted_os},
                              {"integrity_flag", f.integrity_flag ? nlohmann::json(*f.integrity_flag) : nlohmann::json(nullptr)},
                              {"device", {{"present", absent.empty()},
                                          {"reason", absent.empty() ? nlohmann::json(nullptr) : nlohmann::json(absent)}}},
                              {"root", {{"subject", VEXIR_ROOT_CERT_SUBJECT},
                                        {"sha256", VEXIR_ROOT_CERT_SHA256},
                                        {"bytes", VEXIR_ROOT_CERT_LEN},
                                        {"test_root", VEXIR_ROOT_CERT_IS_TEST_ROOT != 0}}}};
    // Left out altogether when empty, rather than set to null, so a JSON reader must test for the
    // key.
    if (!f.state_dir.empty()) j["state_dir"] = f.state_dir;
    if (g.json()) {
        print_json(j);
        return kExitOk;
    }
    // The text output tests f.ta_version again instead of using `version`, to add where the number
    // can be found.
    data_line("TA version:     " + (f.ta_version.empty() ? "unknown (the TA announces it on the secure console)" : version));
    data_line("TA UUID:        " + j["uuid"].get<std::string>());
    data_line("client ABI:     " + std::string(VEXIR_TA_VERSION_STRING));
    data_line("trusted OS:     " + f.trusted_os);
    if (!f.state_dir.empty()) data_line("state dir:      " + f.state_dir);
    if (!absent.empty()) data_line("device:         none (" + absent + ")");
    // Tests whether the optional holds a value, not whether the flag is nonzero: a flag of 0
    // enters this branch and prints "0 (intact)".
    if (f.integrity_flag) {
        const int32_t flag = *f.integrity_flag;
        data_line("integrity flag: " + std::to_string(flag) + (flag == 0 ? " (intact)" : " (set: commands refused)"));
    } else {
        data_line("integrity flag: unknown (no device to ask)");
    }
    data_line(std::string("root subject:   ") + VEXIR_ROOT_CERT_SUBJECT);
    data_line(std::string("root sha256:    ") + VEXIR_ROOT_CERT_SHA256);
    data_line(std::string("root is:        ") +
              (VEXIR_ROOT_CERT_IS_TEST_ROOT ? "the published TEST root (not for production)" : "a production root"));
    // A missing device or a set integrity flag still exits with success, since this command only
    // reports. oem-flag is the one whose exit status reflects the flag.
    return kExitOk;
}

}  // namespace

void add_info(CLI::App &parent, const Bind &bind) {
    CLI::App *i = parent.add_subcommand(
        "info", "TA version, UUID and compiled-in root certificate; the integrity flag when there is a device");
    // Binds no options of its own; run() takes its settings from the global `g`.
    bind(i, "info", [] { return run(); });
}

}  // namespace vexirctl
