// The subcommands of vexirctl and what they share with the front end.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <vexir/client.h>
#include <vexir_tools/cli_tree.h>

#include "exit_codes.h"

namespace vexirctl {

struct Globals {
    std::string state_dir;
    std::string log = "none";
    std::string format = "text";
    // The least severe TA console line --log passes: debug, info, error
    // or none.
    std::string log_level = "debug";
    bool quiet = false;  // no success messages on stderr
    // Set by the commands that may make a new device (state directory and
    // device key); every other command needs an existing one.
    bool creates_state = false;
    bool json() const { return format == "json"; }
};
extern Globals g;

// Hands the action of a subcommand to the front end, which runs the one the
// command line chose, under one error handler; `name` is how messages call
// the subcommand.
using Bind = std::function<void(CLI::App *, const std::string &, std::function<int()>)>;

// Each subcommand adds itself under `parent` with its options and action
// (one file each, cmd_*.cpp).
using AddCommand = void (*)(CLI::App &parent, const Bind &bind);
void add_raw(CLI::App &parent, const Bind &bind);
void add_tee_wrap(CLI::App &parent, const Bind &bind);
void add_tee_integrity_flag(CLI::App &parent, const Bind &bind);
void add_gen_key(CLI::App &parent, const Bind &bind);
void add_store_certs(CLI::App &parent, const Bind &bind);
void add_get_cert(CLI::App &parent, const Bind &bind);
void add_verify(CLI::App &parent, const Bind &bind);
void add_sign(CLI::App &parent, const Bind &bind);
void add_pcr_read(CLI::App &parent, const Bind &bind);
void add_pcr_extend(CLI::App &parent, const Bind &bind);
void add_pcr_verify_log(CLI::App &parent, const Bind &bind);
void add_oem_flag(CLI::App &parent, const Bind &bind);
void add_info(CLI::App &parent, const Bind &bind);
void add_x509_dump(CLI::App &parent, const Bind &bind);

// Adds the subcommands to `app` in the order help lists them: all of them,
// or the one `named` (command_words()) names alone, since CLI11 builds
// every option of every subcommand it is given (a fifth of the CPU time of
// a short run).
void add_commands(CLI::App &app, const Bind &bind, const std::vector<std::string> &named = {});
// The command line's first word past the options of `app`, and the word
// after it unless that is an option; empty when the line asks for help or
// the version, or holds an option before the first word that `app` does
// not have.
std::vector<std::string> command_words(const CLI::App &app, int argc, const char *const *argv);
// What the values of the options are where CLI11 cannot tell, for the
// completion and the man page: text that is no path, directories, and the
// names raw takes.
std::vector<vexir::cli::ValueHint> completion_hints();
// The group subcommand `name` of `app`, made on first use so that help
// lists it where its first member stands.
CLI::App &command_group(CLI::App &app, const char *name, const char *help);

// Shared by the subcommands (main.cpp). A session with the TA on the
// device the options name.
std::unique_ptr<vexir::Client> open_client();
nlohmann::json ta_error_json(const vexir::Error &e);

}  // namespace vexirctl
