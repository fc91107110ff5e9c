// sign: data signed in the TA with the key set's SD or VX key.
#include <stdexcept>

#include "commands.h"
#include "diagnose.h"
#include "io.h"
#include "key_options.h"
#include "output.h"

namespace vexirctl {
namespace {

// Signs input bytes in the TA with a key from a wrapped key set and can verify the result against
// that set's certificate. run reads the inputs, takes the certificate type from --key, and lets
// check_size refuse oversized data before a client is opened. Some refusals by the TA go through
// keyset_hint for a better explanation. With --check the signature must verify before it is
// written to a file, to stdout, or as hex into the JSON object.
struct Args {
    KeyOpts k;
    std::string key, keyset, in = "-", out = "-";
    bool check = false;
};

// The data must fit the TA's request beside the key set: refused here with
// the largest size that would, before the TA is asked.
void check_size(const Args &a, const vexir::KeyInfo &ki, const Bytes &wrapped, const Bytes &tid, size_t n) {
    auto fits = [&](size_t k) {
        try {
            (void)vexir::request::sign_data(ki, wrapped, tid, Bytes(k));
            return true;
        } catch (const std::length_error &) {
            return false;
        }
    };
    if (fits(n)) return;
    if (!fits(0))
        throw Failure{kExitUsage,
                      "key set " + a.keyset + " (" + std::to_string(wrapped.size()) + " bytes) leaves no room for data in the TA's " +
                          std::to_string(TLV_MAX_CONTAINER_LEN) + "-byte request",
                      "give the key set store-certs or tee wrap wrote"};
    const size_t most = largest_fitting(TLV_MAX_VALUE_LEN, fits);
    throw Failure{kExitUsage,
                  "data of " + std::to_string(n) + " bytes does not fit: with the " + std::to_string(wrapped.size()) +
                      "-byte key set " + a.keyset + " at most " + std::to_string(most) + " bytes of data fit the TA's " +
                      std::to_string(TLV_MAX_CONTAINER_LEN) + "-byte request",
                  "the TA signs the data as sent (it hashes them itself): sign at most " + std::to_string(most) +
                      " bytes per call, e.g. a digest or manifest of larger data"};
}

int run(const Args &a) {
    const Bytes wrapped = read_input(a.keyset, "key set");
    const Bytes data = read_input(a.in, "data");
    const Bytes tid = a.k.tid();
    const certType_t cert_type = a.key == "vx" ? CERT_VX : CERT_SD;
    vexir::KeyInfo ki = a.k.keyinfo().cert(cert_type);
    check_size(a, ki, wrapped, tid, data.size());
    auto client = open_client();
    Bytes sig;
    try {
        sig = client->sign_data(ki, wrapped, data, tid);
    } catch (const vexir::Error &e) {
        if (!e.from_ta() || (e.status() != VEXIR_ERR_BAD_INPUT && e.status() != VEXIR_ERR_PROCESSING)) throw;
        rethrow_with_hint(e, keyset_hint(*client, wrapped, a.keyset, a.key == "vx" ? Family::zem : Family::vexir,
                                         "sign it with --key sd", "sign it with --key vx"));
    }
    const std::string hash = a.key == "vx" ? "sha256" : "sha1";
    bool checked = false;
    if (a.check) {
        const Bytes cert = client->get_cert(cert_type, wrapped);
        if (!verify_signature(cert, hash, data, sig))
            throw Failure{kExitVerifyFailed, "the TA's signature does not verify with the " + a.key + " certificate",
                          "the key set's private key does not belong to its certificate"};
        checked = true;
    }
    if (g.json()) {
        nlohmann::json j = {{"ok", true}, {"key", a.key}, {"hash", hash}, {"bytes", sig.size()}, {"checked", checked}};
        if (a.out == "-") j["signature"] = vexir::to_hex(sig);
        else write_output(a.out, sig, "signature", Access::world), j["file"] = a.out;
        print_json(j);
        return kExitOk;
    }
    write_output(a.out, sig, "signature", Access::world);
    if (a.out != "-")
        say("sign: " + std::to_string(sig.size()) + "-byte RSASSA-PKCS1-v1_5/" + hash + " signature -> " + a.out +
            (checked ? " (checked against the certificate)" : ""));
    return kExitOk;
}

}  // namespace

void add_sign(CLI::App &parent, const Bind &bind) {
    static Args a;
    CLI::App *c = parent.add_subcommand("sign", "sign data with a stored key (CMD_SIGN_DATA)");
    c->add_option("--key", a.key, "sd (VEXIR set, SHA-1) or vx (ZEM set, SHA-256)")
        ->required()
        ->check(CLI::IsMember({"sd", "vx"}));
    c->add_option("--keyset", a.keyset, "wrapped key set")->required();
    c->add_option("--in", a.in, "data to sign (default: stdin)");
    c->add_option("--out", a.out, "signature to write (default: stdout)");
    c->add_flag("--check", a.check, "verify the signature against the key set's certificate (exit 3 if it fails)");
    a.k.add(c, false, false);
    bind(c, "sign", [] { return run(a); });
}

}  // namespace vexirctl
