// pcr extend: one more measurement in a register, optionally logged.
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "commands.h"
#include "diagnose.h"
#include "io.h"
#include "key_options.h"
#include "output.h"
#include "pcr_log.h"

namespace vexirctl {
namespace {

struct Args {
    KeyOpts k;
    std::string pcr, data, text, out, evlog, desc;
    bool fresh = false;
};

// The register to extend: none for --fresh, else the existing file.
Bytes current_register(const Args &a, const std::string &out) {
    if (a.fresh) {
        if (file_exists(out))
            throw Failure{kExitUsage, "--fresh: " + out + " already exists and holds a register", "remove it first, or drop --fresh to extend it"};
        return Bytes{};
    }
    if (!file_exists(a.pcr))
        throw Failure{kExitUsage, "wrapped PCR " + a.pcr + " does not exist", "pass --fresh to start a new register"};
    return read_input(a.pcr, "wrapped PCR");
}

// An earlier extend that logged its event but stopped before it replaced
// the register (killed, disk full) left the log one event ahead. Only the
// TA can make the register, so it is the one to trust: the event is
// dropped, never completed (the log holds the data's digest, not the
// data).
void drop_pending_event(const Args &a, const std::string &out, const Bytes &wrapped, vexir::Client &client) {
    const EventLog log = load_event_log(a.evlog, true);
    if (log.events.empty()) return;
    if (classify(log, client.read_pcr(wrapped)) != LogState::pending) return;
    const Event &last = log.events.back();
    // Extending into another file: the event may be that file's, done.
    if (out != a.pcr && file_exists(out) &&
        vexir::to_hex(client.read_pcr(read_input(out, "wrapped PCR"))) == last.pcr)
        return;
    if (!cut_log(a.evlog, static_cast<off_t>(last.offset)))
        throw Failure{kExitUsage, "cannot drop the unfinished last event of event log " + a.evlog + ": " + std::strerror(errno),
                      "remove its line " + std::to_string(last.line) + " by hand"};
    say("vexirctl pcr extend: dropped event log line " + std::to_string(last.line) + " (\"" + last.description +
        "\"): an earlier extend logged it but never replaced the register");
}

// The event's data must fit the TA's request beside the register: refused
// with the largest size that would, before anything is changed.
void check_size(const Bytes &wrapped, const Bytes &data, const Bytes &tid) {
    auto fits = [&](size_t k) {
        try {
            (void)vexir::request::extend_pcr(wrapped, Bytes(k), tid);
            return true;
        } catch (const std::length_error &) {
            return false;
        }
    };
    if (fits(data.size())) return;
    const size_t most = largest_fitting(TLV_MAX_VALUE_LEN, fits);
    throw Failure{kExitUsage,
                  "extension data of " + std::to_string(data.size()) + " bytes does not fit: with a " +
                      std::to_string(wrapped.size()) + "-byte register at most " + std::to_string(most) +
                      " bytes fit the TA's " + std::to_string(TLV_MAX_CONTAINER_LEN) + "-byte request",
                  "extend with a digest of larger data (the register takes SHA-1 of the data anyway), or in several "
                  "events of at most " + std::to_string(most) + " bytes"};
}

// The event log is JSON text: a description that is not UTF-8 could not
// be logged once the TA has extended, leaving a measurement the log lacks.
void check_description(const std::string &desc) {
    try {
        (void)nlohmann::json(desc).dump();
    } catch (const nlohmann::json::type_error &e) {
        // The library's reason, without its "[json.exception...] " prefix.
        const std::string why = e.what();
        const size_t at = why.find("] ");
        throw Failure{kExitUsage, "--desc is not UTF-8 text (" + (at == std::string::npos ? why : why.substr(at + 2)) + ")",
                      "give the description as UTF-8 (the event log is JSON); nothing was extended"};
    }
}

int run(const Args &a, bool text_given) {
    const std::string out = a.out.empty() ? a.pcr : a.out;
    if (out == "-") throw Failure{kExitUsage, "--out must be a file", "name the file for the new register, or drop --out to replace --pcr"};
    if (a.data.empty() == !text_given)
        throw Failure{kExitUsage, "give exactly one of --data FILE and --text STRING", "see vexirctl pcr extend --help"};
    check_description(a.desc);
    if (!a.evlog.empty())
        refuse_stdout_in_json(a.evlog, "--event-log", "give the event log a file of its own: it is read back by the next extend");
    const Bytes data = text_given ? Bytes(a.text.begin(), a.text.end()) : read_input(a.data, "extension data");
    const Bytes tid = a.k.tid();
    auto client = open_client();
    // Held from reading the register to replacing it, so that parallel
    // extends of one register (and its log) lose no update.
    const RegisterLock lock = RegisterLock::exclusive(out);
    const Bytes wrapped = current_register(a, out);
    check_size(wrapped, data, tid);
    if (!a.evlog.empty()) drop_pending_event(a, out, wrapped, *client);
    const Bytes next = client->extend_pcr(wrapped, data, tid);
    const Bytes value = client->read_pcr(next);
    const Bytes digest = sha1(data);
    // Logged first: a crash before the register is replaced leaves an
    // event the next extend drops, never a measurement the log lacks.
    off_t log_before = -1;
    if (!a.evlog.empty())
        log_before = append_event(a.evlog, nlohmann::json({{"data_sha1", vexir::to_hex(digest)},
                                                           {"description", a.desc},
                                                           {"pcr", vexir::to_hex(value)}})
                                               .dump());
    try {
        write_output(out, next, "wrapped PCR");
    } catch (Failure &f) {
        if (!a.evlog.empty()) {
            if (cut_log(a.evlog, log_before))
                f.hint = "the register and its event log are as they were";
            else
                f.hint = "the event log " + a.evlog + " has a last event the register lacks: the next pcr extend drops it";
        }
        throw;
    }
    if (g.json())
        print_json({{"ok", true}, {"pcr", vexir::to_hex(value)}, {"data_sha1", vexir::to_hex(digest)}, {"file", out}});
    else
        data_line(vexir::to_hex(value));
    return kExitOk;
}

}  // namespace

void add_pcr_extend(CLI::App &parent, const Bind &bind) {
    static Args a;
    CLI::App *e = parent.add_subcommand("extend", "extend a register (CMD_EXTEND_PCR); prints the new value");
    e->add_option("--pcr", a.pcr, "wrapped PCR to extend; replaced atomically unless --out")->required();
    e->add_flag("--fresh", a.fresh, "start a new register (--pcr must not exist yet)");
    e->add_option("--data", a.data, "file whose bytes extend the register (- for stdin)");
    CLI::Option *text = e->add_option("--text", a.text, "extend with this string instead");
    e->add_option("--out", a.out, "write the new wrapped PCR here instead");
    e->add_option("--event-log", a.evlog, "append {data_sha1, description, pcr} as a JSON line");
    e->add_option("--desc", a.desc, "description for the event log (UTF-8)");
    e->add_option("--tid", a.k.tid_hex, "TID the new object is bound to (default: the TA's UUID)");
    bind(e, "pcr extend", [text] {
        g.creates_state = a.fresh;
        return run(a, text->count() > 0);
    });
}

}  // namespace vexirctl
