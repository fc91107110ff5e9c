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

// Opens a client, gathers what device::describe reports through it, and shows that beside
// constants compiled into the tool: the client ABI version and the root certificate's data. The
// JSON object is built first in either mode; JSON mode prints it and ends, while text mode writes
// its lines from the same facts. A set integrity flag is only reported here and does not change
// the exit status of 0.
int run() {
    auto client = open_client();
    const device::TaFacts f = device::describe(*client);
    const int32_t flag = f.integrity_flag;
    const std::string version = f.ta_version.empty() ? std::string("unknown") : f.ta_version;
    nlohmann::json j = {{"ok", true},
                              {"ta_version", version},
                              {"client_abi_version", VEXIR_TA_VERSION_STRING},
                              {"uuid", uuid_string(f.ta_uuid)},
                              {"trusted_os", f.trusted_os},
                              {"integrity_flag", flag},
                              {"root", {{"subject", VEXIR_ROOT_CERT_SUBJECT},
                                        {"sha256", VEXIR_ROOT_CERT_SHA256},
                                        {"bytes", VEXIR_ROOT_CERT_LEN},
                                        {"test_root", VEXIR_ROOT_CERT_IS_TEST_ROOT != 0}}}};
    // The key is left out, not sent empty, when no directory was reported, so a reader of the JSON
    // must test for it.
    if (!f.state_dir.empty()) j["state_dir"] = f.state_dir;
    if (g.json()) {
        print_json(j);
        return 0;
    }
    // Tests f.ta_version again because version already holds "unknown" for an empty one, and the
    // text form gives a longer explanation in that case.
    data_line("TA version:     " + (f.ta_version.empty() ? "unknown (the TA announces it on the secure console)" : version));
    data_line("TA UUID:        " + j["uuid"].get<std::string>());
    data_line("client ABI:     " + std::string(VEXIR_TA_VERSION_STRING));
    data_line("trusted OS:     " + f.trusted_os);
    if (!f.state_dir.empty()) data_line("state dir:      " + f.state_dir);
    data_line("integrity flag: " + std::to_string(flag) + (flag == 0 ? " (intact)" : " (set: commands refused)"));
    data_line(std::string("root subject:   ") + VEXIR_ROOT_CERT_SUBJECT);
    data_line(std::string("root sha256:    ") + VEXIR_ROOT_CERT_SHA256);
    data_line(std::string("root is:        ") +
              (VEXIR_ROOT_CERT_IS_TEST_ROOT ? "the published TEST root (not for production)" : "a production root"));
    return 0;
}

}  // namespace

void add_info(CLI::App &parent, const Bind &bind) {
    CLI::App *i = parent.add_subcommand("info", "TA version, UUID and compiled-in root certificate");
    bind(i, "info", [] { return run(); });
}

}  // namespace vexirctl
