// info: the TA's version and UUID, the state directory, the root certificate.
#include <cstdio>
#include <string_view>

#include <vexir/root_cert_info.h>

#include "commands.h"
#include "io.h"
#include "output.h"
#include "tee/emulator.h"

namespace vexirctl {
namespace {

// The TA announces its version in the banner of every command: run one and
// read it off the console, which still goes where --log says.
std::string ta_version(vexir::Client &client, int32_t *flag) {
    std::string banner;
    FILE *forward = log_stream();
    tee::set_console_sink([&](std::string_view s) {
        const std::string_view key = "VEXIR trustlet v";
        auto p = s.find(key);
        if (p != std::string_view::npos && banner.empty()) {
            std::string v(s.substr(p + key.size()));
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
            banner = v;
        }
        if (forward) std::fwrite(s.data(), 1, s.size(), forward);
    });
    *flag = client.oem_flag();
    if (forward) tee::set_console_stream(forward);
    else tee::set_console_discard();
    return banner.empty() ? std::string("unknown") : banner;
}

int run() {
    auto client = open_client();
    int32_t flag = 0;
    const std::string version = ta_version(*client, &flag);
    const nlohmann::json j = {{"ok", true},
                              {"ta_version", version},
                              {"client_abi_version", VEXIR_TA_VERSION_STRING},
                              {"uuid", uuid_string(tee::ta_uuid())},
                              {"state_dir", tee::state_dir()},
                              {"integrity_flag", flag},
                              {"root", {{"subject", VEXIR_ROOT_CERT_SUBJECT},
                                        {"sha256", VEXIR_ROOT_CERT_SHA256},
                                        {"bytes", VEXIR_ROOT_CERT_LEN},
                                        {"test_root", VEXIR_ROOT_CERT_IS_TEST_ROOT != 0}}}};
    if (g.json()) {
        print_json(j);
        return 0;
    }
    data_line("TA version:     " + version);
    data_line("TA UUID:        " + j["uuid"].get<std::string>());
    data_line("state dir:      " + tee::state_dir());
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
