// tee wrap: seal a file for a TID as the factory does: the emulated OS's
// secure-object service, or the factory image's wrap command on a real TEE.
#include "commands.h"
#include "device.h"
#include "io.h"
#include "key_options.h"
#include "output.h"

namespace vexirctl {
namespace {

int run(const std::string &tid_hex, const std::string &in, const std::string &out) {
    const Bytes tid = parse_tid(tid_hex, "--tid");
    // Held to what the factory wraps on a real TEE too: a larger object
    // would not fit the answer it comes back in, nor any request after.
    Bytes plain = read_input(in, "plain data", {VEXIR_MAX_WRAP_PLAIN_LEN, "a wrapped object can hold"});
    const Bytes wrapped = device::factory_wrap(g, plain, tid);
    write_output(out, wrapped, "wrapped object");
    if (g.json())
        print_json({{"ok", true}, {"plain_bytes", plain.size()}, {"wrapped_bytes", wrapped.size()},
                    {"tid", vexir::to_hex(tid)}, {"file", out}});
    else
        say("tee wrap: " + std::to_string(plain.size()) + " bytes wrapped for TID " + vexir::to_hex(tid) +
            " into " + out + " (" + std::to_string(wrapped.size()) + " bytes)");
    return kExitOk;
}

}  // namespace

void add_tee_wrap(CLI::App &parent, const Bind &bind) {
    static std::string tid, in, out;
    CLI::App *w = parent.add_subcommand("wrap", "wrap a file for a TID, as the factory does");
    w->add_option("--tid", tid, "TID (hex, up to 16 bytes) that may unwrap it")->required();
    w->add_option("--in", in, "plain data (- for stdin)")->required();
    w->add_option("--out", out, "wrapped object to write")->required();
    bind(w, "tee wrap", [] {
        g.creates_state = true;
        return run(tid, in, out);
    });
}

}  // namespace vexirctl
