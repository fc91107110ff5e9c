// store-certs: the SM0 > SM1 > SD chain, checked by the TA and stored in the
// key set.
#include "commands.h"
#include "io.h"
#include "key_options.h"
#include "output.h"

namespace vexirctl {
namespace {

struct Args {
    KeyOpts k;
    std::string keyset, sm0, sm1, sd, dir, out;
};

int run(Args a) {
    if (!a.dir.empty()) {
        if (a.sm0.empty()) a.sm0 = a.dir + "/sm0.der";
        if (a.sm1.empty()) a.sm1 = a.dir + "/sm1.der";
        if (a.sd.empty()) a.sd = a.dir + "/sd.der";
    }
    if (a.sm0.empty() || a.sm1.empty() || a.sd.empty())
        throw Failure{2, "give --sm0, --sm1 and --sd (or --certs-dir holding sm0.der, sm1.der, sd.der)", ""};
    if (a.out.empty()) a.out = a.keyset;
    if (a.out == "-") throw Failure{2, "--out must be a file", ""};
    const Bytes wrapped = read_input(a.keyset, "key set");
    const Bytes sm0 = der_from_file(a.sm0, "SM0 certificate");
    const Bytes sm1 = der_from_file(a.sm1, "SM1 certificate");
    const Bytes sd = der_from_file(a.sd, "SD certificate");
    const Bytes tid = a.k.tid();
    auto client = open_client();
    Bytes stored = client->store_ota_certs(a.k.keyinfo(), wrapped, sm0, sm1, sd, tid);
    write_output(a.out, stored, "key set");
    if (g.json()) {
        print_json({{"ok", true},
                    {"keyset", {{"file", a.out}, {"bytes", stored.size()}, {"state", "provisioned"}}},
                    {"certificates", {{"sm0", cert_summary(sm0)}, {"sm1", cert_summary(sm1)}, {"sd", cert_summary(sd)}}},
                    {"tid", vexir::to_hex(tid)}});
    } else {
        say("store-certs: chain root > SM0 > SM1 > SD verified and SD key matched; key set -> " + a.out + " (" +
            std::to_string(stored.size()) + " bytes)");
    }
    return 0;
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
    bind(c, "store-certs", [] { return run(a); });
}

}  // namespace vexirctl
