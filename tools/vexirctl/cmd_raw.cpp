// raw: request bytes to any command, answer bytes back.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "io.h"
#include "output.h"

namespace vexirctl {
namespace {

// Decimal, or hex after 0x/0X; the whole text, no sign or blanks, at most
// 32 bits.
std::optional<uint32_t> parse_u32(const std::string &s) {
    // from_chars works on a pointer range and does not accept a 0x prefix, so the prefix is
    // skipped by hand.
    const char *first = s.data();
    const char *last = first + s.size();
    int base = 10;
    // "0x10" moves past two characters and gives 16. A bare "0x" fails the length test, is read as
    // decimal, stops at the x and is refused below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, first += 2;
    // A sign is never part of a command number, whatever from_chars makes
    // of one.
    if (first == last || *first == '-' || *first == '+') return std::nullopt;
    uint32_t v = 0;
    const std::from_chars_result r = std::from_chars(first, last, v, base);
    // ec reports text without digits and values over 32 bits, such as 4294967296. The ptr test
    // refuses trailing text, so "12a" fails and does not pass as 12.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return v;
}

// Tries the upper-cased text as a full name, then with CMD_ in front, and last the text as typed
// as a number, so cmd_read_pcr and read_pcr both find CMD_READ_PCR.
std::optional<uint32_t> parse_command(const std::string &s) {
    std::string up = s;
    // The parameter is unsigned char because toupper is undefined for negative values other than
    // EOF, which a plain char can hold for bytes outside ASCII.
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    if (auto c = vexir::command_by_name(up)) return c;
    if (auto c = vexir::command_by_name("CMD_" + up)) return c;
    return parse_u32(s);
}

// The TA's status, or the TEE's result when the call never reached the TA.
void report_status(const vexir::Reply &r) {
    if (r.origin == TEEC_ORIGIN_TRUSTED_APP || r.ok()) {
        std::fprintf(stderr, "%s\n", vexir::describe_status(r.status()).c_str());
        return;
    }
    const vexir::StatusInfo i = vexir::tee_result_info(r.result);
    std::fprintf(stderr, "TEE result %s %s: %s (origin %u)\n", hex32(r.result).c_str(), i.name.c_str(),
                 i.meaning.c_str(), r.origin);
}

int run(const std::string &command, const std::string &in, const std::string &out) {
    auto id = parse_command(command);
    if (!id)
        throw Failure{kExitUsage, "unknown command \"" + command + "\": give a number (decimal or 0x hex) or a name such as CMD_READ_PCR",
                      "the names are those of include/vexir/abi.h (docs/commands.md lists them)"};
    Bytes req = read_input(in, "request");
    auto client = open_client();
    vexir::Reply r = client->raw(*id, req);
    report_status(r);
    const std::string hint = r.ok() || r.origin != TEEC_ORIGIN_TRUSTED_APP ? "" : vexir::status_hint(*id, r.status());
    if (g.json()) {
        // The answer itself goes where --out says (in this object for
        // stdout).
        nlohmann::json j = {{"command", *id}, {"result_hex", hex32(r.result)}, {"origin", r.origin},
                            {"answer_bytes", r.answer.size()}};
        if (r.origin == TEEC_ORIGIN_TRUSTED_APP || r.ok()) j["status"] = r.status();
        if (!r.ok()) j["error"] = {{"message", r.origin == TEEC_ORIGIN_TRUSTED_APP ? vexir::describe_status(r.status())
                                                                                    : "the TEE failed the call " +
                                                                                          hex32(r.result)},
                                   {"hint", hint.empty() ? nlohmann::json(nullptr) : nlohmann::json(hint)}};
        else if (out != "-") j["file"] = out;
        print_json(j);
    }
    if (!r.ok()) {
        if (!hint.empty()) std::fprintf(stderr, "hint: %s\n", hint.c_str());
        return kExitFailure;
    }
    write_output(out, r.answer, "answer");
    return kExitOk;
}

}  // namespace

void add_raw(CLI::App &parent, const Bind &bind) {
    static std::string command, in = "-", out = "-";
    CLI::App *c = parent.add_subcommand("raw", "send request bytes to a command, answer bytes back");
    c->add_option("COMMAND", command, "command number (decimal or 0x hex) or name, e.g. CMD_READ_PCR")->required();
    c->add_option("--in", in, "request bytes (default: stdin)");
    c->add_option("--out", out, "answer bytes (default: stdout); untouched on failure");
    c->footer("Prints one status line to stderr. Exit 0 when the TA returned 0, 1 for a failure status, 2 for usage or I/O errors.");
    bind(c, "raw", [] {
        // The command is not parsed until run, so this is set for any command, reads included.
        g.creates_state = true;
        return run(command, in, out);
    });
}

}  // namespace vexirctl
