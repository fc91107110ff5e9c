// oem-flag: the device-integrity flag as the TA reports it.
#include "commands.h"
#include "output.h"

namespace vexirctl {
namespace {

// The flag is printed before it is judged, so a script gets the value on failure too. A flag of 1
// prints "1", or "intact": false in JSON, and then throws Failure with kExitFailure.
int run() {
    auto client = open_client();
    const int32_t f = client->oem_flag();
    if (g.json()) print_json({{"integrity_flag", f}, {"intact", f == 0}});
    else data_line(std::to_string(f));
    // Any nonzero value counts as set, negative ones included, matching the "intact" field above.
    if (f != 0)
        throw Failure{kExitFailure, "device-integrity flag is set (" + std::to_string(f) + "): the TA refuses every command",
                      "the device counts as tampered with (or, on OP-TEE, never went through the factory "
                      "line); the factory clears it with vexirctl tee integrity-flag --set 0 (on OP-TEE with "
                      "the factory image)"};
    return kExitOk;
}

}  // namespace

void add_oem_flag(CLI::App &parent, const Bind &bind) {
    CLI::App *o = parent.add_subcommand("oem-flag", "device-integrity flag as the TA reports it (CMD_GET_OEM_FLAG)");
    o->footer("Prints the flag; exit 0 when it is 0 (intact), 1 when it is set.");
    bind(o, "oem-flag", [] { return run(); });
}

}  // namespace vexirctl
