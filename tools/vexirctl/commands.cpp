#include "commands.h"

#include <vexir/abi.h>

#include "device.h"

namespace vexirctl {
namespace {

// A subcommand that only groups others.
struct Group {
    const char *name;
    const char *help;
};
constexpr Group kTee{"tee", "factory services of the device (wrap, integrity flag)"};
constexpr Group kPcr{"pcr", "the SHA-1 hash-chain register"};

struct Entry {
    const Group *group;  // null: directly under vexirctl
    const char *name;    // as add() names it
    AddCommand add;
};

// The order here is the order in help, and a group appears where its first member stands.
const Entry kCommands[] = {
    {nullptr, "raw", add_raw},
    {&kTee, "wrap", add_tee_wrap},
    {&kTee, "integrity-flag", add_tee_integrity_flag},
    {nullptr, "gen-key", add_gen_key},
    {nullptr, "store-certs", add_store_certs},
    {nullptr, "get-cert", add_get_cert},
    {nullptr, "verify", add_verify},
    {nullptr, "sign", add_sign},
    {&kPcr, "read", add_pcr_read},
    {&kPcr, "extend", add_pcr_extend},
    {&kPcr, "verify-log", add_pcr_verify_log},
    {nullptr, "oem-flag", add_oem_flag},
    {nullptr, "info", add_info},
};

// Needs at least one word. A lone "pcr" matches no entry, so the full set is built and CLI11 can
// report the missing subcommand.
bool names(const Entry &e, const std::vector<std::string> &w) {
    if (e.group == nullptr) return w[0] == e.name;
    return w.size() >= 2 && w[0] == e.group->name && w[1] == e.name;
}

}  // namespace

CLI::App &command_group(CLI::App &app, const char *name, const char *help) {
    // An empty filter makes CLI11 return all subcommands; without an argument it would list only
    // those already parsed.
    for (CLI::App *s : app.get_subcommands({}))
        if (s->get_name() == name) return *s;
    CLI::App *s = app.add_subcommand(name, help);
    s->require_subcommand(1);
    return *s;
}

namespace {

void add_entry(CLI::App &app, const Entry &e, const Bind &bind) {
    e.add(e.group ? command_group(app, e.group->name, e.group->help) : app, bind);
}

}  // namespace

std::vector<std::string> command_words(const CLI::App &app, int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help" || a == "--help-all" || a == "--version") return {};
    }
    // The options of `app` by name; true for those that take a value.
    auto global = [&app](const std::string &a, bool *valued) {
        for (const CLI::Option *o : app.get_options()) {
            for (const std::string &n : o->get_lnames()) {
                if (a == "--" + n) return *valued = o->get_type_size() != 0, true;
                // This form carries its value after the equals sign, so the next word must not be
                // skipped.
                if (a.compare(0, n.size() + 3, "--" + n + "=") == 0) return *valued = false, true;
            }
            for (const std::string &n : o->get_snames())
                if (a == "-" + n) return *valued = o->get_type_size() != 0, true;
        }
        return false;
    };
    std::vector<std::string> words;
    // For `--log - pcr read`, --log takes a value, so "-" is skipped and the result is {"pcr",
    // "read"}.
    for (int i = 1; i < argc && words.size() < 2; ++i) {
        const std::string a = argv[i];
        if (a.empty() || a[0] != '-') {
            words.push_back(a);
            continue;
        }
        if (!words.empty()) break;  // the subcommand's own options
        bool valued = false;
        if (!global(a, &valued)) return {};
        if (valued) ++i;
    }
    return words;
}

std::vector<vexir::cli::ValueHint> completion_hints() {
    using H = vexir::cli::ValueHint;
    std::vector<std::string> names;
    for (uint32_t id = VEXIR_CMD_FIRST; id <= VEXIR_CMD_LAST; ++id)
        if (const char *n = vexir::command_name(id)) names.push_back(n);
    return {
        {"COMMAND", H::words, "", names},
        {"--certs-dir", H::dir, "DIR", {}},
        {"--tid", H::text, "HEX", {}},
        {"--service", H::text, "NAME", {}},
        {"--serial", H::text, "SERIAL", {}},
        {"--model", H::text, "MODEL", {}},
        {"--text", H::text, "STRING", {}},
        {"--desc", H::text, "TEXT", {}},
        {"--time", H::text, "TIME", {}},
        {"--set", H::text, "N", {}},
    };
}

void add_commands(CLI::App &app, const Bind &bind, const std::vector<std::string> &named) {
    if (!named.empty())
        for (const Entry &e : kCommands)
            if (names(e, named)) return add_entry(app, e, bind);
    for (const Entry &e : kCommands) add_entry(app, e, bind);
    // The device's own commands are not in the table, so naming one of them always takes this full
    // path.
    device::add_commands(app, bind);
}

}  // namespace vexirctl
