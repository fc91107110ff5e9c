// pcr read: a register's value.
#include "commands.h"
#include "io.h"
#include "output.h"

namespace vexirctl {
namespace {

int run(const std::string &pcr) {
    const Bytes wrapped = pcr.empty() ? Bytes{} : read_input(pcr, "wrapped PCR");
    auto client = open_client();
    const Bytes v = client->read_pcr(wrapped);
    if (g.json()) print_json({{"ok", true}, {"pcr", vexir::to_hex(v)}});
    else data_line(vexir::to_hex(v));
    return kExitOk;
}

}  // namespace

void add_pcr_read(CLI::App &parent, const Bind &bind) {
    static std::string pcr;
    CLI::App *r = parent.add_subcommand("read", "print a register's value (CMD_READ_PCR)");
    r->add_option("--pcr", pcr, "wrapped PCR (default: a fresh register)");
    bind(r, "pcr read", [] { return run(pcr); });
}

}  // namespace vexirctl
