// tee integrity-flag: the device-integrity flag as the emulated OS keeps it.
#include "commands.h"
#include "io.h"
#include "output.h"
#include "tee/emulator.h"

namespace vexirctl {
namespace {

int run(bool set, int32_t value) {
    boot_os();
    if (set) {
        const tee::CallResult r = tee::set_integrity_flag(value);
        if (r.result != TEE_SUCCESS) throw Failure{1, "cannot set the integrity flag: " + tee::last_error(), ""};
    }
    int32_t flag = 0;
    const tee::CallResult r = tee::get_integrity_flag(&flag);
    if (r.result != TEE_SUCCESS) throw Failure{1, "cannot read the integrity flag: " + tee::last_error(), ""};
    if (g.json()) print_json({{"ok", true}, {"integrity_flag", flag}});
    else data_line(std::to_string(flag));
    return 0;
}

}  // namespace

void add_tee_integrity_flag(CLI::App &parent, const Bind &bind) {
    static int32_t value = 0;
    CLI::App *f = parent.add_subcommand("integrity-flag", "show (or set) the device-integrity flag");
    CLI::Option *set = f->add_option("--set", value, "set the flag (0 intact, anything else refuses every command)");
    bind(f, "tee integrity-flag", [set] { return run(set->count() > 0, value); });
}

}  // namespace vexirctl
