// store-certs: the SM0 > SM1 > SD chain, checked by the TA and stored in the
// key set.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "chain_lint.h"
#include "commands.h"
#include "diagnose.h"
#include "io.h"
#include "key_options.h"
#include "output.h"

namespace vexirctl {
namespace {

struct Args {
    KeyOpts k;
    std::string keyset, sm0, sm1, sd, dir, out;
    bool allow_foreign_tid = false;
};

bool same_file(const std::string &a, const std::string &b) {
    if (a == b) return true;
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The input key set holds the only copy of the private key: it is replaced
// only by one this TA opens, and that holds the chain just stored.
void check_opens_here(vexir::Client &client, const Bytes &stored, const Bytes &sd, const Args &a) {
    Bytes back;
    try {
        back = client.get_sd_cert(stored);
    } catch (const vexir::Error &e) {
        throw Failure{kExitFailure, "the TA's new key set does not open on this device (" + std::string(e.what()) + "); " +
                             a.keyset + " left as it was",
                      "run again with --log - to see the TA console", ta_error_json(e)};
    }
    if (back != sd)
        throw Failure{kExitFailure, "the TA's new key set does not hold the SD certificate given; " + a.keyset + " left as it was",
                      "run again with --log - to see the TA console"};
}

// The request must fit the TA's container: refused here, with what would
// fit, before the TA is asked.
void check_size(const Args &a, const vexir::KeyInfo &ki, const Bytes &wrapped, const Bytes &tid,
                const Bytes &sm0, const Bytes &sm1, const Bytes &sd) {
    try {
        (void)vexir::request::store_ota_certs(ki, wrapped, tid, sm0, sm1, sd);
        return;
    } catch (const std::length_error &) {
    }
    // The three share the room left by the key set; how much is shown as
    // the largest SD certificate that fits beside these SM0 and SM1.
    auto fits_sd = [&](const Bytes &m0, const Bytes &m1, size_t n) {
        try {
            (void)vexir::request::store_ota_certs(ki, wrapped, tid, m0, m1, Bytes(n));
            return true;
        } catch (const std::length_error &) {
            return false;
        }
    };
    const size_t total = sm0.size() + sm1.size() + sd.size();
    std::string room;
    if (fits_sd(sm0, sm1, 0)) {
        const size_t n = largest_fitting(TLV_MAX_VALUE_LEN, [&](size_t k) { return fits_sd(sm0, sm1, k); });
        room = "at most " + std::to_string(sm0.size() + sm1.size() + n) + " bytes of certificates fit the TA's " +
               std::to_string(TLV_MAX_CONTAINER_LEN) + "-byte request (beside this SM0 and SM1, an SD certificate of up to " +
               std::to_string(n) + " bytes)";
    } else {
        const size_t n = largest_fitting(TLV_MAX_VALUE_LEN, [&](size_t k) { return fits_sd({}, {}, k); });
        room = "at most " + std::to_string(n) + " bytes of certificates fit the TA's " +
               std::to_string(TLV_MAX_CONTAINER_LEN) + "-byte request";
    }
    throw Failure{kExitUsage,
                  "the certificates are " + std::to_string(total) + " bytes together (SM0 " + std::to_string(sm0.size()) +
                      ", SM1 " + std::to_string(sm1.size()) + ", SD " + std::to_string(sd.size()) + "): with the " +
                      std::to_string(wrapped.size()) + "-byte key set " + a.keyset + ", " + room,
                  "issue smaller certificates (fewer extensions, shorter names)"};
}

// The TA refused: read the inputs back to name the cause.
[[noreturn]] void explain(const vexir::Error &e, vexir::Client &client, const Args &a, const Bytes &wrapped,
                          const std::vector<ChainCert> &chain, const std::vector<std::string> &warnings) {
    if (!e.from_ta()) throw e;
    std::string hint;
    if (e.status() == VEXIR_ERR_PROCESSING || e.status() == VEXIR_ERR_BAD_INPUT)
        hint = keyset_hint(client, wrapped, a.keyset, Family::vexir, "",
                           "a ZEM set comes with its certificates (verify zem, get-cert vx|drk); store-certs takes "
                           "the key set gen-key wrote");
    if (hint.empty() && e.status() == VEXIR_ERR_PROCESSING) hint = chain_link_problem(chain);
    nlohmann::json details = ta_error_json(e);
    details["warnings"] = warnings;
    throw Failure{kExitFailure, e.what(), hint.empty() ? e.hint() : hint, details};
}

int run(Args a) {
    if (!a.dir.empty()) {
        if (a.sm0.empty()) a.sm0 = a.dir + "/sm0.der";
        if (a.sm1.empty()) a.sm1 = a.dir + "/sm1.der";
        if (a.sd.empty()) a.sd = a.dir + "/sd.der";
    }
    if (a.sm0.empty() || a.sm1.empty() || a.sd.empty())
        throw Failure{kExitUsage, "give --sm0, --sm1 and --sd (or --certs-dir holding sm0.der, sm1.der, sd.der)",
                      "see vexirctl store-certs --help"};
    if (a.out.empty()) a.out = a.keyset;
    if (a.out == "-") throw Failure{kExitUsage, "--out must be a file", "name the key set file to write, or drop --out to replace --keyset"};
    const Bytes wrapped = read_input(a.keyset, "key set");
    const std::vector<ChainCert> chain = {{"SM0", a.sm0, der_from_file(a.sm0, "SM0 certificate")},
                                          {"SM1", a.sm1, der_from_file(a.sm1, "SM1 certificate")},
                                          {"SD", a.sd, der_from_file(a.sd, "SD certificate")}};
    const Bytes &sm0 = chain[0].der, &sm1 = chain[1].der, &sd = chain[2].der;
    const Bytes tid = a.k.tid();
    refuse_foreign_tid(tid, a.allow_foreign_tid);
    const bool foreign = tid != vexir::ta_tid();
    if (foreign && same_file(a.out, a.keyset))
        throw Failure{kExitUsage,
                      "--tid " + vexir::to_hex(tid) + " makes a key set this TA can never open: it must not replace " +
                          a.keyset + ", the only one it can",
                      "give --out for the other TA's key set"};
    const vexir::KeyInfo ki = a.k.keyinfo();
    check_size(a, ki, wrapped, tid, sm0, sm1, sd);
    // Said before the TA judges, so that they stand beside a refusal too.
    const std::vector<std::string> warnings = lint_chain(chain, static_cast<vexir::UtcSeconds>(std::time(nullptr)));
    for (const std::string &w : warnings) std::fprintf(stderr, "vexirctl store-certs: warning: %s\n", w.c_str());
    auto client = open_client();
    Bytes stored;
    try {
        stored = client->store_ota_certs(ki, wrapped, sm0, sm1, sd, tid);
    } catch (const vexir::Error &e) {
        explain(e, *client, a, wrapped, chain, warnings);
    }
    if (!foreign) check_opens_here(*client, stored, sd, a);
    write_outputs({key_set_output(a.out, stored)}, Existing::replace);
    if (g.json()) {
        print_json({{"ok", true},
                    {"keyset", {{"file", a.out}, {"bytes", stored.size()}, {"state", "provisioned"}}},
                    {"certificates", {{"sm0", cert_summary(sm0)}, {"sm1", cert_summary(sm1)}, {"sd", cert_summary(sd)}}},
                    {"tid", vexir::to_hex(tid)},
                    {"warnings", warnings}});
    } else {
        say("store-certs: chain root > SM0 > SM1 > SD verified and SD key matched; key set -> " + a.out + " (" +
            std::to_string(stored.size()) + " bytes)");
    }
    return kExitOk;
}

}  // namespace

void add_store_certs(CLI::App &parent, const Bind &bind) {
    static Args a;
    CLI::App *c = parent.add_subcommand("store-certs", "store the SM0, SM1, SD certificates with the key (CMD_STORE_OTA_CERTS)");
    a.k.add(c);
    c->add_option("--keyset", a.keyset, "wrapped key set from gen-key")->required();
    c->add_option("--sm0", a.sm0, "SM0 certificate, DER or PEM");
    c->add_option("--sm1", a.sm1, "SM1 certificate, DER or PEM");
    c->add_option("--sd", a.sd, "SD certificate, DER or PEM");
    c->add_option("--certs-dir", a.dir, "directory with sm0.der, sm1.der, sd.der");
    c->add_option("--out", a.out, "key set to write (default: replace --keyset, atomically)");
    add_allow_foreign_tid(c, a.allow_foreign_tid);
    c->footer("Warns on stderr (JSON: \"warnings\") when SM0 or SM1 lacks CA:TRUE, a certificate has expired or is\n"
              "not yet valid, or SHA-1 signs one; the TA's checks alone decide whether the chain is stored.");
    bind(c, "store-certs", [] { return run(a); });
}

}  // namespace vexirctl
