// The device is the emulated OS in this process: it boots on a state
// directory, its TA console goes where --log says, and it has the host-side
// factory services (wrap, integrity flag).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands.h"
#include "device.h"
#include "output.h"
#include "tee/emulator.h"

namespace vexirctl::device {
namespace {

FILE *g_log_file = nullptr;
FILE *g_forward = nullptr;  // where --log sends the console (null: nowhere)

void boot_os(const Globals &g) {
    std::string why;
    const tee::CallResult r = tee::boot(tee::resolve_state_dir(g.state_dir), &why);
    if (r.result != TEE_SUCCESS)
        throw Failure{1, "cannot start the emulated OS on " + tee::resolve_state_dir(g.state_dir) + ": " + why,
                      "check --state-dir (or $VEXIR_STATE_DIR)"};
}

}  // namespace

const char *kind() { return "the emulated OS, in-process"; }

void add_commands(CLI::App &app, const Bind &bind) {
    add_x509_dump(command_group(app, "x509", "certificate tools"), bind);
}

void setup(const Globals &g) {
    if (g.log == "none") {
        tee::set_console_discard();
    } else if (g.log == "-") {
        g_forward = stderr;
        tee::set_console_stream(stderr);
    } else {
        g_log_file = std::fopen(g.log.c_str(), "a");
        if (g_log_file == nullptr)
            throw Failure{2, "cannot open log file " + g.log + ": " + std::strerror(errno), ""};
        std::setvbuf(g_log_file, nullptr, _IOLBF, 0);
        g_forward = g_log_file;
        tee::set_console_stream(g_log_file);
    }
}

void finish() {
    tee::set_console_discard();
    tee::shutdown();
}

std::unique_ptr<vexir::Client> open_client(const Globals &g) {
    try {
        return std::make_unique<vexir::Client>(g.state_dir);
    } catch (const vexir::Error &e) {
        std::string why = tee::last_error();
        throw Failure{1,
                      "cannot open a session with the TA on state directory " +
                          tee::resolve_state_dir(g.state_dir) + ": " +
                          (why.empty() ? e.info().meaning : why) + " (" + e.info().name + ")",
                      "check --state-dir (or $VEXIR_STATE_DIR) names a usable directory"};
    }
}

TaFacts describe(vexir::Client &client) {
    // The TA announces its version in the banner of every command: run one
    // and read it off the console, which still goes where --log says.
    TaFacts f;
    tee::set_console_sink([&](std::string_view s) {
        const std::string_view key = "VEXIR trustlet v";
        auto p = s.find(key);
        if (p != std::string_view::npos && f.ta_version.empty()) {
            std::string v(s.substr(p + key.size()));
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
            f.ta_version = v;
        }
        if (g_forward) std::fwrite(s.data(), 1, s.size(), g_forward);
    });
    f.integrity_flag = client.oem_flag();
    if (g_forward) tee::set_console_stream(g_forward);
    else tee::set_console_discard();
    f.trusted_os = "emulated OS (in this process)";
    f.ta_uuid = tee::ta_uuid();
    f.state_dir = tee::state_dir();
    return f;
}

int32_t integrity_flag(const Globals &g) {
    boot_os(g);
    int32_t flag = 0;
    const tee::CallResult r = tee::get_integrity_flag(&flag);
    if (r.result != TEE_SUCCESS) throw Failure{1, "cannot read the integrity flag: " + tee::last_error(), ""};
    return flag;
}

void set_integrity_flag(const Globals &g, int32_t value) {
    boot_os(g);
    const tee::CallResult r = tee::set_integrity_flag(value);
    if (r.result != TEE_SUCCESS) throw Failure{1, "cannot set the integrity flag: " + tee::last_error(), ""};
}

Bytes factory_wrap(const Globals &g, const Bytes &plain, const Bytes &tid) {
    boot_os(g);
    Bytes wrapped;
    const tee::CallResult r = tee::wrap_for_tid(plain, tid, &wrapped);
    if (r.result != TEE_SUCCESS) {
        const vexir::StatusInfo i = vexir::tee_result_info(r.result);
        throw Failure{1, "wrap failed: " + hex32(r.result) + " " + i.name + ": " + tee::last_error(), ""};
    }
    return wrapped;
}

}  // namespace vexirctl::device
