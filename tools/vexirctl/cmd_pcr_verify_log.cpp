// pcr verify-log: replay an event log and compare it with the register.
#include <cstdio>
#include <vector>

#include "commands.h"
#include "io.h"
#include "output.h"
#include "pcr_log.h"

namespace vexirctl {
namespace {

using nlohmann::json;

int run(const std::string &pcr, const std::string &evlog) {
    Bytes wrapped;
    EventLog log;
    {
        // Not in the middle of an extend's cycle, which would show as a
        // pending event.
        const RegisterLock lock = RegisterLock::shared_if_present(pcr);
        wrapped = read_input(pcr, "wrapped PCR");
        log = load_event_log(evlog, false);
    }
    const std::vector<Bytes> &steps = log.steps;
    const Bytes &v = steps.back();
    auto client = open_client();
    const Bytes actual = client->read_pcr(wrapped);
    const size_t events = steps.size() - 1;
    const LogState state = classify(log, actual);
    const bool match = state == LogState::match;
    json j = {{"ok", match}, {"match", match}, {"events", events}, {"replayed", vexir::to_hex(v)},
              {"pcr", vexir::to_hex(actual)},
              {"exit_code", static_cast<int>(match ? kExitOk : kExitVerifyFailed)}};
    if (match) {
        j["state"] = "match";
        if (g.json()) print_json(j);
        else data_line("match " + vexir::to_hex(v) + " (" + std::to_string(events) + " events)");
        return kExitOk;
    }
    if (state == LogState::pending) {
        const Event &last = log.events.back();
        j["state"] = "pending";
        j["pending_line"] = last.line;
        j["matches_first_events"] = events - 1;
        if (g.json()) print_json(j);
        else data_line("pending: log replays to " + vexir::to_hex(v) + ", register holds " + vexir::to_hex(actual));
        const std::string message = "pending: the last event (line " + std::to_string(last.line) + ", \"" +
                                    last.description + "\") was logged but the register was not replaced; the other " +
                                    std::to_string(events - 1) + " event(s) reproduce the register";
        const std::string hint = "the next pcr extend of this register with this event log drops that line (extend "
                                 "again with its data if it should count), or remove line " +
                                 std::to_string(last.line) + " by hand";
        json_result::fail({{"message", message}, {"hint", hint}});
        std::fprintf(stderr, "vexirctl pcr verify-log: %s\nvexirctl pcr verify-log: hint: %s\n", message.c_str(), hint.c_str());
        return kExitVerifyFailed;
    }
    j["state"] = "mismatch";
    // The longest run of leading events the register reflects; 0 also when
    // it is no replayed value at all (`prefix` false).
    size_t leading = 0;
    bool prefix = false;
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i] == actual) leading = i, prefix = true;
    j["matches_first_events"] = leading;
    if (g.json()) print_json(j);
    else data_line("mismatch: log replays to " + vexir::to_hex(v) + ", register holds " + vexir::to_hex(actual));
    const std::string message = "mismatch: the event log does not reproduce the register; the register matches the "
                                "log's first " + std::to_string(leading) + " event(s) of " + std::to_string(events);
    const std::string hint =
        !prefix ? "the register is no value the log passes through: is it the register this log was written for "
                  "(--pcr), and the log its own (--event-log)?"
        : leading == 0 ? "the register is fresh: no event of the log reached it"
                       : "the events after those were edited or added, or extended into another register";
    json_result::fail({{"message", message}, {"hint", hint}});
    std::fprintf(stderr, "vexirctl pcr verify-log: %s\nvexirctl pcr verify-log: hint: %s\n", message.c_str(), hint.c_str());
    return kExitVerifyFailed;
}

}  // namespace

void add_pcr_verify_log(CLI::App &parent, const Bind &bind) {
    static std::string pcr, evlog;
    CLI::App *v = parent.add_subcommand("verify-log", "replay an event log and compare with a register");
    v->add_option("--pcr", pcr, "wrapped PCR")->required();
    v->add_option("--event-log", evlog, "event log written by pcr extend")->required();
    v->footer("Exit 0 when the log reproduces the register, 3 when it does not: \"pending\" when only its last\n"
              "event is missing from the register (an extend stopped before replacing it), else \"mismatch\".");
    bind(v, "pcr verify-log", [] { return run(pcr, evlog); });
}

}  // namespace vexirctl
