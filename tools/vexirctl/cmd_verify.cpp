// verify: is a key set valid at a time (expiry, signatures, key pair)?
#include <vexir_tools/time_arg.h>

#include "chain_lint.h"
#include "commands.h"
#include "diagnose.h"
#include "io.h"
#include "output.h"

namespace vexirctl {
namespace {

using nlohmann::json;

std::string time_arg(const std::string &t, vexir::UtcSeconds *out) {
    auto v = vexir::cli::parse_time_arg(t);
    if (!v) throw Failure{kExitUsage, "--time \"" + t + "\" is not a time", std::string("give ") + vexir::cli::kTimeForms};
    *out = *v;
    return vexir::format_time(*v);
}

// The TA says only "failed"; the certificates tell whether it was their
// expiry. Throws the verdict when one of them had expired at `t`.
void explain_failure(vexir::Client &client, const Bytes &wrapped, bool zem, vexir::UtcSeconds t,
                     const std::string &when, const vexir::Error &e, json details) {
    const certType_t kinds[2] = {zem ? CERT_DRK : CERT_SM1, zem ? CERT_VX : CERT_SD};
    const char *names[2] = {zem ? "drk" : "sm1", zem ? "vx" : "sd"};
    json expired = json::array();
    std::string list;
    for (int i = 0; i < 2; ++i) {
        try {
            const Bytes cert = client.get_cert(kinds[i], wrapped);
            vexir::UtcSeconds na = 0;
            if (cert_not_after(cert, &na) && na <= t) {
                expired.push_back({{"cert", names[i]}, {"not_after", vexir::format_time(na)}});
                list += std::string(list.empty() ? "" : ", ") + validity_problem(names[i], cert, t);
            }
        } catch (const std::exception &) {
        }
    }
    if (expired.empty()) return;
    details["reason"] = "expired";
    details["expired"] = expired;
    throw Failure{kExitVerifyFailed, std::string(e.what()) + "; key set NOT valid at " + when + ": " + list,
                  zem ? "the certificates must be renewed: the factory wraps a new ZEM set"
                      : "the certificates must be renewed: store-certs with new ones",
                  details};
}

int run(const std::string &family, const std::string &keyset, const std::string &time_text) {
    vexir::UtcSeconds t = 0;
    const std::string when = time_arg(time_text, &t);
    const Bytes wrapped = read_input(keyset, "key set");
    const Bytes ts = vexir::timestamp(t);
    auto client = open_client();
    const bool zem = family == "zem";
    try {
        if (zem) client->verify_service_key(wrapped, ts);
        else client->verify_vx_cert(wrapped, ts);
    } catch (const vexir::Error &e) {
        if (!e.from_ta()) throw;
        const int32_t s = e.status();
        json details = ta_error_json(e);
        details["time"] = when;
        if (s == VEXIR_ERR_SIGNATURE || s == VEXIR_ERR_KEY_MISMATCH) {
            details["reason"] = s == VEXIR_ERR_SIGNATURE ? "signature" : "key-mismatch";
            throw Failure{kExitVerifyFailed, std::string(e.what()) + "; key set NOT valid at " + when, e.hint(), details};
        }
        if (s == VEXIR_ERR_PROCESSING) explain_failure(*client, wrapped, zem, t, when, e, details);
        if (s == VEXIR_ERR_PROCESSING || s == VEXIR_ERR_BAD_INPUT)
            rethrow_with_hint(e, keyset_hint(*client, wrapped, keyset, zem ? Family::zem : Family::vexir,
                                             "verify it with: vexirctl verify vexir",
                                             "verify it with: vexirctl verify zem"),
                              details);
        throw;
    }
    if (g.json()) print_json({{"ok", true}, {"valid", true}, {"family", family}, {"time", when}});
    else data_line("valid at " + when);
    return kExitOk;
}

}  // namespace

void add_verify(CLI::App &parent, const Bind &bind) {
    static std::string family, keyset, when = "now";
    CLI::App *c = parent.add_subcommand("verify", "check a key set at a time: expiry, signature, key pair");
    c->add_option("FAMILY", family, "vexir (CMD_VERIFY_VX_CERT) or zem (CMD_VERIFY_SERVICE_KEY)")
        ->required()
        ->check(CLI::IsMember({"vexir", "zem"}));
    c->add_option("--keyset", keyset, "wrapped key set")->required();
    c->add_option("--time", when, "now, now+Nd, now-Nd or ISO-8601 / RFC 3339 (UTC unless an offset such as +02:00 or +0200 is given; "
                  "fractions of a second are dropped: the TA takes whole seconds)")->capture_default_str();
    c->footer("Exit 3 when the key set is not valid at that time (expired, bad signature, key pair wrong).");
    bind(c, "verify", [] { return run(family, keyset, when); });
}

}  // namespace vexirctl
