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
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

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

void report_failure(const std::string &sub, const std::string &message,
                    const std::string &hint, nlohmann::json error) {
    const std::string who = sub.empty() ? "vexirctl" : "vexirctl " + sub;
    std::fprintf(stderr, "%s: %s\n", who.c_str(), message.c_str());
    if (!hint.empty()) std::fprintf(stderr, "%s: hint: %s\n", who.c_str(), hint.c_str());
    if (g.json()) {
        if (!error.is_object()) error = nlohmann::json::object();
        error["message"] = message;
        error["hint"] = hint.empty() ? nlohmann::json(nullptr) : nlohmann::json(hint);
        json_result::fail(error);
    }
}

// The subcommand the command line reached ("tee wrap" for a group's
// member), also when parsing stopped there; empty when it reached none.
std::string reached_subcommand(const CLI::App &app, const CLI::App **last = nullptr) {
    std::string name;
    const CLI::App *cur = &app;
    for (;;) {
        const std::vector<CLI::App *> subs = cur->get_subcommands();
        if (subs.empty()) break;
        cur = subs.front();
        name += (name.empty() ? "" : " ") + cur->get_name();
    }
    if (last != nullptr) *last = cur;
    return name;
}

// CLI11 reports a misspelt subcommand as a missing one; the word it could
// not place is the better clue.
std::string usage_message(const CLI::ParseError &e, const CLI::App &app, const CLI::App &at) {
    const std::vector<std::string> left = app.remaining(true);
    if (at.get_require_subcommand_min() > 0 && at.get_subcommands().empty() && !left.empty())
        return "unknown subcommand \"" + left.front() + "\"";
    return e.what();
}

nlohmann::json subcommand_json(const std::string &name) {
    return name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name);
}

// --format as the command line gave it, also when parsing stopped before
// the value was stored.
bool json_requested(const CLI::Option *format) {
    if (g.json()) return true;
    const std::vector<std::string> &r = format->results();
    return !r.empty() && r.back() == "json";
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
        report_failure(sub, f.message, f.hint, f.details);
        return f.code;
    } catch (const vexir::Error &e) {
        report_failure(sub, ta_error_message(e), e.hint(), ta_error_json(e));
        return kExitFailure;
    } catch (const std::invalid_argument &e) {
        report_failure(sub, e.what(), "check the values given (see vexirctl " + sub + " --help)",
                       nlohmann::json::object());
        return kExitUsage;
    } catch (const std::length_error &e) {
        report_failure(sub, e.what(), "the request would not fit the TA's 8191-byte container",
                       nlohmann::json::object());
        return kExitUsage;
    } catch (const std::exception &e) {
        report_failure(sub, e.what(), "run again with --log - to see the TA console", nlohmann::json::object());
        return kExitFailure;
    }
}

namespace {

// The whole run but the end of stdout; `sub` gets the subcommand reached.
int run_command_line(int argc, char **argv, std::string *sub_reached) {
    // libcrypto would load its whole table of error texts (a sixth of a
    // short run) when the first thread's error queue is made, at the
    // emulated OS's boot; vexirctl prints none of them. It must be said
    // before any other libcrypto call.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    CLI::App app{"vexirctl: provision, inspect and debug the VEXIR trusted application.\n"
                 "Exit codes: 0 success, 1 the TA (or TEE) refused or failed, 2 usage or file error,\n"
                 "3 a verification that ran and failed."};
    app.set_help_all_flag("--help-all", "print help for every subcommand");
    app.set_version_flag("--version", version_text, "print vexirctl's version and the TA's, and exit");
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--state-dir", g.state_dir,
                   "state directory of the emulated OS (default: $VEXIR_STATE_DIR, else $XDG_STATE_HOME/vexir, "
                   "else ~/.local/state/vexir)")
        ->check(CLI::Validator(
            [](std::string &v) {
                // An unset shell variable must not pick the default device.
                return v.empty() ? std::string("is empty: name a directory, or drop the option for the default device")
                                 : std::string();
            },
            "DIR"));
    app.add_option("--log", g.log, "TA console: FILE (appended), - (stderr) or none")->capture_default_str();
    app.add_option("--log-level", g.log_level,
                   "least severe TA console line --log passes: debug (all), info, error or none "
                   "(by the lines' [D]/[I]/[E] marks)")
        ->transform(CLI::IsMember({"debug", "info", "error", "none"}, CLI::ignore_case))
        ->capture_default_str();
    CLI::Option *format =
        app.add_option("--format", g.format,
                       "output of the subcommands: text or json (one JSON object on stdout, failures included)")
            ->check(CLI::IsMember({"text", "json"}))
            ->capture_default_str();
    app.add_flag("-q,--quiet", g.quiet, "no success messages on stderr (data, warnings and errors still appear)");

    std::string subname;
    std::function<int()> action;
    auto bind = [&](CLI::App *sub, const std::string &name, std::function<int()> fn) {
        sub->callback([&, name, fn] {
            subname = name;
            action = fn;
        });
    };
    add_commands(app, bind, command_words(app, argc, argv));
    // The build reads the command tree for the man page and the completion.
    if (argc == 2 && std::strcmp(argv[1], vexir::cli::kTreeFlag) == 0) {
        try {
            vexir::cli::write_tree(std::cout, app, "vexirctl", completion_hints());
        } catch (const std::invalid_argument &e) {
            std::fprintf(stderr, "vexirctl: %s\n", e.what());
            return kExitFailure;
        }
        return kExitOk;
    }

    // Help and version in JSON mode are carried in the object, like
    // everything else on stdout.
    auto print_text = [&](const CLI::Error &e, const char *field) {
        const std::string sub = reached_subcommand(app);
        *sub_reached = sub;
        std::ostringstream text;
        if (!json_requested(format)) {
            const int code = app.exit(e, text, std::cerr);
            write_stdout(text.str());
            return code;
        }
        g.format = "json";
        const int code = app.exit(e, text, std::cerr);
        print_json({{field, text.str()}});
        json_result::emit(subcommand_json(sub), code);
        return code;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return print_text(e, "help");
    } catch (const CLI::CallForAllHelp &e) {
        return print_text(e, "help");
    } catch (const CLI::CallForVersion &e) {
        return print_text(e, "version");
    } catch (const CLI::ParseError &e) {
        const CLI::App *at = nullptr;
        const std::string sub = reached_subcommand(app, &at);
        *sub_reached = sub;
        if (json_requested(format)) g.format = "json";
        report_failure(sub, usage_message(e, app, *at), "see vexirctl " + (sub.empty() ? "" : sub + " ") + "--help",
                       {{"kind", "usage"}});
        if (g.json()) json_result::emit(subcommand_json(sub), kExitUsage);
        return kExitUsage;
    }
    *sub_reached = subname;
    if (g.json()) json_result::begin();
    int code = kExitUsage;
    if (!action) {
        report_failure("", "a subcommand is required", "see vexirctl --help", {{"kind", "usage"}});
    } else {
        code = run_guarded(subname, action);
        try {
            device::finish();
        } catch (const std::exception &e) {
            report_failure(subname, std::string("closing the device: ") + e.what(),
                           "the command itself ran; check the state directory's file system", nlohmann::json::object());
            if (code == kExitOk) code = kExitFailure;
        }
    }
    if (g.json()) json_result::emit(subcommand_json(subname), code);
    return code;
}

}  // namespace
}  // namespace vexirctl

int main(int argc, char **argv) {
    using namespace vexirctl;
    std::string sub;
    int code = run_command_line(argc, argv, &sub);
    // Data that never reached stdout (a full disk, a closed pipe with
    // SIGPIPE ignored) is a failure, whichever command wrote it.
    const std::string lost = close_stdout();
    if (!lost.empty()) {
        const std::string who = sub.empty() ? "vexirctl" : "vexirctl " + sub;
        std::fprintf(stderr, "%s: cannot write to stdout: %s\n", who.c_str(), lost.c_str());
        std::fprintf(stderr, "%s: hint: the output is lost or incomplete: write it where there is room, then run again\n",
                     who.c_str());
        if (code == kExitOk) code = kExitFailure;
    }
    return code;
}
