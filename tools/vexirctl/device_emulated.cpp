// The device is the emulated OS in this process: it boots on a state
// directory, its TA console goes where --log says, and it has the host-side
// factory services (wrap, integrity flag).
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands.h"
#include "device.h"
#include "io.h"
#include "output.h"
#include "tee/emulator.h"

namespace vexirctl::device {
namespace {

FILE *g_log_file = nullptr;
FILE *g_forward = nullptr;  // where --log sends the console (null: nowhere)

// --log-level: a console line passes by the mark it starts with, [D]
// debug, [I] info, [W] warning, [E] error; an unmarked line counts as info.
int g_least = 0;
bool g_line_start = true;
bool g_line_passes = true;

int level_rank(const std::string &level) {
    if (level == "debug") return 0;
    if (level == "info") return 1;
    if (level == "error") return 3;
    return 4;  // none
}

int mark_rank(std::string_view line) {
    if (line.size() < 3 || line[0] != '[' || line[2] != ']') return 1;
    switch (line[1]) {
    case 'D': return 0;
    case 'I': return 1;
    case 'W': return 2;
    case 'E': return 3;
    default: return 1;
    }
}

// One console record: a line, several, or a piece of one (a line's mark
// is in its first piece).
void forward(std::string_view s) {
    if (g_forward == nullptr) return;
    size_t i = 0;
    while (i < s.size()) {
        if (g_line_start) g_line_passes = mark_rank(s.substr(i)) >= g_least;
        const size_t nl = s.find('\n', i);
        const size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
        if (g_line_passes) std::fwrite(s.data() + i, 1, end - i, g_forward);
        g_line_start = nl != std::string_view::npos;
        i = end;
    }
    std::fflush(g_forward);
}

// Boots on the device the options name. Only the commands that make state
// may make a new device there, and they say so; the others need one.
void boot_os(const Globals &g) {
    if (tee::booted()) return;
    const std::string dir = tee::resolve_state_dir(g.state_dir);
    std::string why;
    bool created = false;
    const tee::CallResult r = tee::boot(
        dir, g.creates_state ? tee::DeviceMode::kMayCreate : tee::DeviceMode::kMustExist, &created, &why);
    if (r.result == TEE_ERROR_ITEM_NOT_FOUND && !g.creates_state)
        throw Failure{kExitFailure, why,
                      "check --state-dir (or $VEXIR_STATE_DIR); a new device is made only by gen-key, "
                      "pcr extend --fresh, tee wrap, tee integrity-flag --set and raw"};
    if (r.result != TEE_SUCCESS)
        throw Failure{kExitFailure, "cannot start the emulated OS on " + dir + ": " + why,
                      "check --state-dir (or $VEXIR_STATE_DIR)"};
    if (created) std::fprintf(stderr, "vexirctl: new device at %s\n", dir.c_str());
}

}  // namespace

const char *kind() { return "the emulated OS, in-process"; }

void add_commands(CLI::App &app, const Bind &bind) {
    add_x509_dump(command_group(app, "x509", "certificate tools"), bind);
}

void setup(const Globals &g) {
    const char *env_dir = std::getenv("VEXIR_STATE_DIR");
    if (g.state_dir.empty() && env_dir != nullptr && env_dir[0] == '\0')
        throw Failure{kExitUsage, "VEXIR_STATE_DIR is set but empty",
                      "unset it for the default device, or name a directory (or pass --state-dir)"};
    g_least = level_rank(g.log_level);
    if (g.log == "none") {
        tee::set_console_discard();
    } else if (g.log == "-") {
        g_forward = stderr;
        tee::set_console_sink(forward);
    } else {
        refuse_stdout_in_json(g.log, "--log", "give the console a file of its own, or --log - for stderr");
        // Opened by the rules of every other output: the console may name
        // keys and paths, and must not land in another user's file.
        g_log_file = open_append(g.log, "log file");
        if (g_log_file == nullptr)
            throw Failure{kExitUsage, "cannot open log file " + g.log + ": " + std::strerror(errno),
                          "give a writable file, - for stderr, or none"};
        std::setvbuf(g_log_file, nullptr, _IOLBF, 0);
        g_forward = g_log_file;
        tee::set_console_sink(forward);
    }
}

void finish() {
    tee::set_console_discard();
    tee::shutdown();
}

std::unique_ptr<vexir::Client> open_client(const Globals &g) {
    boot_os(g);
    // The TA reads an unreadable or malformed flag as "set", by design; the
    // host can name the real cause first.
    int32_t flag = 0;
    if (tee::get_integrity_flag(&flag).result != TEE_SUCCESS)
        throw Failure{kExitFailure, "cannot read the integrity flag of the device at " + tee::state_dir() + ": " +
                             tee::last_error(),
                      "repair the file or set the flag again (vexirctl tee integrity-flag --set N)"};
    try {
        return std::make_unique<vexir::Client>(g.state_dir);
    } catch (const vexir::Error &e) {
        std::string why = tee::last_error();
        throw Failure{kExitFailure,
                      "cannot open a session with the TA on state directory " +
                          tee::resolve_state_dir(g.state_dir) + ": " +
                          (why.empty() ? e.info().meaning : why) + " (" + e.info().name + ")",
                      "check --state-dir (or $VEXIR_STATE_DIR) names a usable directory"};
    }
}

std::unique_ptr<vexir::Client> open_client_if_present(const Globals &g, std::string *absent) {
    if (!tee::booted() && !g.creates_state) {
        const tee::CallResult r = tee::boot(tee::resolve_state_dir(g.state_dir), tee::DeviceMode::kMustExist,
                                            nullptr, absent);
        if (r.result == TEE_ERROR_ITEM_NOT_FOUND) return nullptr;
    }
    return open_client(g);
}

TaFacts build_facts(const Globals &g) {
    TaFacts f;
    f.trusted_os = "emulated OS (in this process)";
    // The TA is linked into this program: its version is this build's.
    f.ta_version = VEXIR_TA_VERSION_STRING;
    f.ta_uuid = vexir::ta_tid();
    f.state_dir = tee::resolve_state_dir(g.state_dir);
    return f;
}

void describe(vexir::Client &client, TaFacts *facts) {
    // The TA announces its version in the banner of every command: run one
    // and read it off the console, which still goes where --log says.
    TaFacts &f = *facts;
    f.ta_version.clear();
    tee::set_console_sink([&](std::string_view s) {
        const std::string_view key = "VEXIR trustlet v";
        auto p = s.find(key);
        if (p != std::string_view::npos && f.ta_version.empty()) {
            std::string v(s.substr(p + key.size()));
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
            f.ta_version = v;
        }
        forward(s);
    });
    f.integrity_flag = client.oem_flag();
    if (g_forward) tee::set_console_sink(forward);
    else tee::set_console_discard();
    f.ta_uuid = tee::ta_uuid();
    f.state_dir = tee::state_dir();
}

int32_t integrity_flag(const Globals &g) {
    boot_os(g);
    int32_t flag = 0;
    const tee::CallResult r = tee::get_integrity_flag(&flag);
    if (r.result != TEE_SUCCESS)
        throw Failure{kExitFailure, "cannot read the integrity flag: " + tee::last_error(),
                      "check the state directory's integrity_flag file (see the message)"};
    return flag;
}

void set_integrity_flag(const Globals &g, int32_t value) {
    boot_os(g);
    const tee::CallResult r = tee::set_integrity_flag(value);
    if (r.result != TEE_SUCCESS)
        throw Failure{kExitFailure, "cannot set the integrity flag: " + tee::last_error(),
                      "check that the state directory is writable and its file system not full"};
}

Bytes factory_wrap(const Globals &g, const Bytes &plain, const Bytes &tid) {
    boot_os(g);
    Bytes wrapped;
    const tee::CallResult r = tee::wrap_for_tid(plain, tid, &wrapped);
    if (r.result != TEE_SUCCESS) {
        const vexir::StatusInfo i = vexir::tee_result_info(r.result);
        throw Failure{kExitFailure, "wrap failed: " + hex32(r.result) + " " + i.name + ": " + tee::last_error(),
                      "--tid takes 1 to 16 bytes of hex; the message gives the OS's reason"};
    }
    return wrapped;
}

}  // namespace vexirctl::device
