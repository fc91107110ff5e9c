#include "commands.h"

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
    AddCommand add;
};

const Entry kCommands[] = {
    {nullptr, add_raw},
    {&kTee, add_tee_wrap},
    {&kTee, add_tee_integrity_flag},
    {nullptr, add_gen_key},
    {nullptr, add_store_certs},
    {nullptr, add_get_cert},
    {nullptr, add_verify},
    {nullptr, add_sign},
    {&kPcr, add_pcr_read},
    {&kPcr, add_pcr_extend},
    {&kPcr, add_pcr_verify_log},
    {nullptr, add_oem_flag},
    {nullptr, add_info},
};

}  // namespace

CLI::App &command_group(CLI::App &app, const char *name, const char *help) {
    for (CLI::App *s : app.get_subcommands({}))
        if (s->get_name() == name) return *s;
    CLI::App *s = app.add_subcommand(name, help);
    s->require_subcommand(1);
    return *s;
}

void add_commands(CLI::App &app, const Bind &bind) {
    for (const Entry &e : kCommands) e.add(e.group ? command_group(app, e.group->name, e.group->help) : app, bind);
    device::add_commands(app, bind);
}

}  // namespace vexirctl
