// tee integrity-flag: the device-integrity flag as the device keeps it.
#include "commands.h"
#include "device.h"
#include "io.h"
#include "output.h"

namespace vexirctl {
namespace {

// After a set, the value written is the answer: asking the TA again would
// be one more session of the image that wrote it.
int run(bool set, int32_t value) {
    if (set) device::set_integrity_flag(g, value);
    const int32_t flag = set ? value : device::integrity_flag(g);
    if (g.json()) print_json({{"ok", true}, {"integrity_flag", flag}});
    else data_line(std::to_string(flag));
    return kExitOk;
}

}  // namespace

void add_tee_integrity_flag(CLI::App &parent, const Bind &bind) {
    static int32_t value = 0;
    CLI::App *f = parent.add_subcommand("integrity-flag", "show (or set) the device-integrity flag");
    CLI::Option *set = f->add_option(
        "--set", value, "set the flag (0 intact, anything else refuses every command); on OP-TEE through the factory image");
    bind(f, "tee integrity-flag", [set] {
        g.creates_state = set->count() > 0;
        return run(set->count() > 0, value);
    });
}

}  // namespace vexirctl
