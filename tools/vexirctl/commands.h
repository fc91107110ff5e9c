// The subcommands of vexirctl.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <vexir/client.h>

namespace vexirctl {

struct Globals {
    std::string state_dir;
    std::string log = "none";
    std::string format = "text";
    bool json() const { return format == "json"; }
};
extern Globals g;

using Bind = std::function<void(CLI::App *, const std::string &, std::function<int()>)>;
void add_commands(CLI::App &app, const Bind &bind);

// Shared by the subcommands (main.cpp).
std::unique_ptr<vexir::Client> open_client();
void boot_os();
// Where --log sends the TA console (null for none).
FILE *log_stream();
nlohmann::json ta_error_json(const vexir::Error &e);

}  // namespace vexirctl
