// vexirctl: provisioning and debugging front end of the VEXIR TA.
//
// Data goes to stdout, messages to stderr. Exit codes: 0 success, 1 the TA
// refused or failed (or the TEE did), 2 usage or file errors, 3 a
// verification that ran and failed.
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <vexir/client.h>
#include <vexir/root_cert_info.h>

#include "commands.h"
#include "io.h"
#include "output.h"
#include "device.h"
#include "version.h"

namespace vexirctl {

Globals g;

namespace {

void report_failure(const std::string &sub, int code, const std::string &message,
                    const std::string &hint, nlohmann::json error) {
    std::fprintf(stderr, "vexirctl %s: %s\n", sub.c_str(), message.c_str());
    if (!hint.empty()) std::fprintf(stderr, "vexirctl %s: hint: %s\n", sub.c_str(), hint.c_str());
    if (g.json()) {
        error["message"] = message;
        if (!hint.empty()) error["hint"] = hint;
        print_json({{"ok", false}, {"subcommand", sub}, {"exit_code", code}, {"error", error}});
    }
}

}  // namespace

nlohmann::json ta_error_json(const vexir::Error &e) {
    nlohmann::json j;
    const char *cn = vexir::command_name(e.command());
    if (cn != nullptr) j["ta_command"] = cn;
    j["status"] = e.status();
    j["status_hex"] = hex32(e.result());
    j["name"] = e.info().name;
    j["meaning"] = e.info().meaning;
    j["origin"] = e.from_ta() ? "trusted-application" : "tee";
    return j;
}

std::string ta_error_message(const vexir::Error &e) { return e.what(); }

std::unique_ptr<vexir::Client> open_client() { return device::open_client(g); }

int run_guarded(const std::string &sub, const std::function<int()> &fn) {
    try {
        device::setup(g);
        return fn();
    } catch (const Failure &f) {
        report_failure(sub, f.code, f.message, f.hint, f.details);
        return f.code;
    } catch (const vexir::Error &e) {
        report_failure(sub, 1, ta_error_message(e), e.hint(), ta_error_json(e));
        return 1;
    } catch (const std::invalid_argument &e) {
        report_failure(sub, 2, e.what(), "", nlohmann::json::object());
        return 2;
    } catch (const std::length_error &e) {
        report_failure(sub, 2, e.what(), "the request would not fit the TA's 8191-byte container",
                       nlohmann::json::object());
        return 2;
    } catch (const std::exception &e) {
        report_failure(sub, 1, e.what(), "", nlohmann::json::object());
        return 1;
    }
}

}  // namespace vexirctl

int main(int argc, char **argv) {
    using namespace vexirctl;
    CLI::App app{"vexirctl: provision, inspect and debug the VEXIR trusted application.\n"
                 "Exit codes: 0 success, 1 the TA (or TEE) refused or failed, 2 usage or file error,\n"
                 "3 a verification that ran and failed."};
    app.set_help_all_flag("--help-all", "print help for every subcommand");
    app.set_version_flag("--version", version_text, "print vexirctl's version and the TA's, and exit");
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--state-dir", g.state_dir,
                   "state directory of the emulated OS (default: $VEXIR_STATE_DIR, else $XDG_STATE_HOME/vexir)")
        ->check(CLI::Validator(
            [](std::string &v) {
                // An unset shell variable must not pick the default device.
                return v.empty() ? std::string("is empty: name a directory, or drop the option for the default device")
                                 : std::string();
            },
            "DIR"));
    app.add_option("--log", g.log, "TA console: FILE (appended), - (stderr) or none")->capture_default_str();
    app.add_option("--format", g.format, "output of the typed subcommands: text or json")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();

    std::string subname;
    std::function<int()> action;
    auto bind = [&](CLI::App *sub, const std::string &name, std::function<int()> fn) {
        sub->callback([&, name, fn] {
            subname = name;
            action = fn;
        });
    };
    add_commands(app, bind);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        std::fprintf(stderr, "vexirctl: %s (see vexirctl --help)\n", what.c_str());
        if (g.json()) print_json({{"ok", false}, {"exit_code", 2}, {"error", {{"message", what}, {"kind", "usage"}}}});
        return 2;
    }
    if (!action) {
        std::fprintf(stderr, "vexirctl: a subcommand is required (see vexirctl --help)\n");
        return 2;
    }
    const int code = run_guarded(subname, action);
    device::finish();
    return code;
}
