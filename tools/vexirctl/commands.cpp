#include "commands.h"

namespace vexirctl {
namespace {

// A subcommand that only groups others.
struct Group {
    const char *name;
    const char *help;
};
constexpr Group kTee{"tee", "factory services of the device (wrap, integrity flag)"};
constexpr Group kPcr{"pcr", "the SHA-1 hash-chain register"};
constexpr Group kX509{"x509", "certificate tools"};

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
    {&kX509, add_x509_dump},
};

// The group's subcommand, made on first use so that help lists it where its
// first member stands.
CLI::App &group_app(CLI::App &app, const Group &group) {
    for (CLI::App *s : app.get_subcommands({}))
        if (s->get_name() == group.name) return *s;
    CLI::App *s = app.add_subcommand(group.name, group.help);
    s->require_subcommand(1);
    return *s;
}

}  // namespace

void add_commands(CLI::App &app, const Bind &bind) {
    for (const Entry &e : kCommands) e.add(e.group ? group_app(app, *e.group) : app, bind);
}

}  // namespace vexirctl
