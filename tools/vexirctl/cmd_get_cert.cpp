// get-cert: one certificate out of a key set.
#include "commands.h"
#include "diagnose.h"
#include "io.h"
#include "key_options.h"
#include "output.h"

namespace vexirctl {
namespace {

// Falls through to CERT_DRK for any other string, so it relies on the IsMember check in
// add_get_cert() to admit just the five names.
certType_t cert_type(const std::string &which) {
    if (which == "sd") return CERT_SD;
    if (which == "sm0") return CERT_SM0;
    if (which == "sm1") return CERT_SM1;
    if (which == "vx") return CERT_VX;
    return CERT_DRK;
}

int run(const std::string &which, const std::string &keyset, const std::string &out, const std::string &form) {
    // Kept for the whole call, because the error path hands the same bytes to keyset_hint().
    const Bytes wrapped = read_input(keyset, "key set");
    auto client = open_client();
    Bytes cert;
    try {
        cert = client->get_cert(cert_type(which), wrapped);
    } catch (const vexir::Error &e) {
        // Only these two TA statuses get a hint drawn from the key set; every other error passes
        // through unchanged.
        if (!e.from_ta() || (e.status() != VEXIR_ERR_BAD_INPUT && e.status() != VEXIR_ERR_PROCESSING)) throw;
        // The requested name decides which family the key set should belong to: "vx" and "drk"
        // expect ZEM, the other three VEXIR.
        const bool zem = which == "vx" || which == "drk";
        rethrow_with_hint(e, keyset_hint(*client, wrapped, keyset, zem ? Family::zem : Family::vexir,
                                         "ask for sd, sm0 or sm1", "ask for vx or drk"));
    }
    const std::string pem = pem_encode(cert, "CERTIFICATE");
    if (g.json()) {
        nlohmann::json j = cert_summary(cert);
        j["cert"] = which;
        // With --json and no output file the certificate travels inside the object, as PEM
        // whatever `form` says, so stdout carries a single JSON document. The summary fields are
        // there in both cases.
        if (out == "-") {
            j["pem"] = pem;
        } else {
            // Written before the JSON is printed, so a failed write is not reported as a success.
            write_output(out, form == "pem" ? Bytes(pem.begin(), pem.end()) : cert, "certificate", Access::world);
            j["file"] = out;
            j["format"] = form;
        }
        print_json(j);
        return kExitOk;
    }
    write_output(out, form == "pem" ? Bytes(pem.begin(), pem.end()) : cert, "certificate", Access::world);
    if (out != "-") say("get-cert: " + which + " certificate (" + std::to_string(cert.size()) + " bytes) -> " + out);
    return kExitOk;
}

}  // namespace

void add_get_cert(CLI::App &parent, const Bind &bind) {
    // Static because the options bind to these variables and the callback reads them after this
    // function has returned.
    static std::string which, keyset, out = "-", form = "der";
    CLI::App *c = parent.add_subcommand("get-cert", "read a certificate out of a key set");
    c->add_option("WHICH", which, "sd, sm0, sm1 (VEXIR key set) or vx, drk (ZEM key set)")
        ->required()
        ->check(CLI::IsMember({"sd", "sm0", "sm1", "vx", "drk"}));
    c->add_option("--keyset", keyset, "wrapped key set")->required();
    c->add_option("--out", out, "certificate to write (default: stdout)");
    add_outform(c, form, "the certificate");
    bind(c, "get-cert", [] { return run(which, keyset, out, form); });
}

}  // namespace vexirctl
