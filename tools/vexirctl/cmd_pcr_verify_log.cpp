// pcr verify-log: replay an event log and compare it with the register.
#include <cstdio>
#include <sstream>
#include <vector>

#include "commands.h"
#include "io.h"
#include "output.h"

namespace vexirctl {
namespace {

using nlohmann::json;

// The register's value after each of the log's events, starting from the
// fresh register's zeros.
std::vector<Bytes> replay(const Bytes &raw, const std::string &evlog) {
    std::istringstream lines(std::string(raw.begin(), raw.end()));
    std::string line;
    std::vector<Bytes> steps{Bytes(20, 0)};
    size_t n = 0;
    while (std::getline(lines, line)) {
        ++n;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json e = json::parse(line, nullptr, false);
        if (e.is_discarded() || !e.is_object() || !e.contains("data_sha1") || !e["data_sha1"].is_string())
            throw Failure{2, "event log " + evlog + " line " + std::to_string(n) + " is not an event", ""};
        auto d = vexir::from_hex(e["data_sha1"].get<std::string>());
        if (!d || d->size() != 20)
            throw Failure{2, "event log " + evlog + " line " + std::to_string(n) + ": data_sha1 is not 20 bytes of hex", ""};
        Bytes cat = steps.back();
        cat.insert(cat.end(), d->begin(), d->end());
        steps.push_back(sha1(cat));
    }
    return steps;
}

int run(const std::string &pcr, const std::string &evlog) {
    const Bytes wrapped = read_input(pcr, "wrapped PCR");
    const std::vector<Bytes> steps = replay(read_input(evlog, "event log"), evlog);
    const Bytes &v = steps.back();
    auto client = open_client();
    const Bytes actual = client->read_pcr(wrapped);
    const size_t events = steps.size() - 1;
    const bool match = actual == v;
    json j = {{"ok", match}, {"match", match}, {"events", events}, {"replayed", vexir::to_hex(v)},
              {"pcr", vexir::to_hex(actual)}, {"exit_code", match ? 0 : 3}};
    if (match) {
        if (g.json()) print_json(j);
        else data_line("match " + vexir::to_hex(v) + " (" + std::to_string(events) + " events)");
        return 0;
    }
    std::string prefix;
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i] == actual) {
            j["matches_first_events"] = i;
            prefix = "; the register matches the log's first " + std::to_string(i) + " event(s)";
        }
    if (g.json()) print_json(j);
    else data_line("mismatch: log replays to " + vexir::to_hex(v) + ", register holds " + vexir::to_hex(actual));
    std::fprintf(stderr, "vexirctl pcr verify-log: the event log does not reproduce the register%s\n", prefix.c_str());
    return 3;
}

}  // namespace

void add_pcr_verify_log(CLI::App &parent, const Bind &bind) {
    static std::string pcr, evlog;
    CLI::App *v = parent.add_subcommand("verify-log", "replay an event log and compare with a register");
    v->add_option("--pcr", pcr, "wrapped PCR")->required();
    v->add_option("--event-log", evlog, "event log written by pcr extend")->required();
    v->footer("Exit 0 when the log reproduces the register, 3 when it does not.");
    bind(v, "pcr verify-log", [] { return run(pcr, evlog); });
}

}  // namespace vexirctl
