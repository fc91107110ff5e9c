// gen-key: the SD key pair, generated in the TA and handed out wrapped.
#include <sys/stat.h>

#include "commands.h"
#include "io.h"
#include "key_options.h"
#include "output.h"

namespace vexirctl {
namespace {

using nlohmann::json;

// Checked before the TA generates anything; the files are published so
// that a name taken meanwhile is still never replaced.
void refuse_overwrite(const std::string &path, bool force, const std::string &what) {
    if (path != "-" && !force && name_taken(path))
        throw Failure{kExitUsage, what + " " + path + " already exists", "pass --force to replace it"};
}

struct Args {
    KeyOpts k;
    uint32_t bits = 2048;
    std::string pub_out, pub_form = "der", keyset_out;
    bool force = false;
    bool if_missing = false;
    bool allow_foreign_tid = false;
};

// --if-missing: a key set already there is the one to keep. Only a
// regular file counts; any other name taken is refused as usual.
bool keyset_present(const Args &a) {
    struct stat st {};
    return a.if_missing && ::stat(a.keyset_out.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int report_present(const Args &a) {
    if (g.json()) print_json({{"created", false}, {"keyset", {{"file", a.keyset_out}, {"state", "existing"}}}});
    say("gen-key: key set " + a.keyset_out + " already exists; left untouched (--if-missing), " + a.pub_out +
        " not written");
    return kExitOk;
}

void report(const Args &a, const Bytes &tid, const vexir::GeneratedKey &gk) {
    int mbits = 0;
    unsigned long e = 0;
    const bool rsa = spki_rsa(gk.public_key, &mbits, &e);
    if (g.json()) {
        json j = {{"created", true},
                  {"public_key", {{"file", a.pub_out}, {"format", a.pub_form}, {"bytes", gk.public_key.size()},
                                  {"sha256", vexir::to_hex(sha256(gk.public_key))}}},
                  {"keyset", {{"file", a.keyset_out}, {"bytes", gk.wrapped_key.size()}, {"state", "generated"}}},
                  {"tid", vexir::to_hex(tid)}};
        if (rsa) j["public_key"]["modulus_bits"] = mbits, j["public_key"]["exponent"] = e;
        print_json(j);
    } else {
        say("gen-key: " + (rsa ? std::to_string(mbits) + "-bit RSA" : std::string("SD")) + " key generated; public key -> " +
            a.pub_out + " (" + std::to_string(gk.public_key.size()) + " bytes), key set -> " + a.keyset_out + " (" +
            std::to_string(gk.wrapped_key.size()) + " bytes, no certificates yet)");
    }
}

int run(const Args &a) {
    if (a.keyset_out == "-") throw Failure{kExitUsage, "--keyset-out must be a file", "name the file the wrapped key set goes to"};
    const Bytes tid = a.k.tid();
    refuse_foreign_tid(tid, a.allow_foreign_tid);
    if (keyset_present(a)) return report_present(a);
    refuse_overwrite(a.keyset_out, a.force, "key set");
    refuse_overwrite(a.pub_out, a.force, "public key file");
    vexir::KeyInfo ki = a.k.keyinfo().key_bits(a.bits);
    auto client = open_client();
    vexir::GeneratedKey gk;
    try {
        gk = client->gen_sd_key(ki, tid);
    } catch (const vexir::Error &e) {
        // The generic reading of -3 is a key set that does not open, but
        // this command reads none: generating or wrapping failed.
        if (!e.from_ta() || e.status() != VEXIR_ERR_PROCESSING) throw;
        throw Failure{kExitFailure, e.what(),
                      "the TA could not generate or wrap the key (gen-key reads no key set): check that the "
                      "state directory is writable and its file system not full; run with --log - for the TA's reason",
                      ta_error_json(e)};
    }
    const std::string pem = pem_encode(gk.public_key, "PUBLIC KEY");
    // Both or neither: a public key without its key set, or a key set
    // beside another pair's public key, is worse than no output.
    try {
        write_outputs({key_set_output(a.keyset_out, gk.wrapped_key),
                       {a.pub_out, a.pub_form == "pem" ? Bytes(pem.begin(), pem.end()) : gk.public_key,
                        "public key file", Access::world}},
                      a.force ? Existing::replace : Existing::refuse);
    } catch (const Failure &) {
        // A run racing this one made the key set first: that one is kept.
        if (keyset_present(a)) return report_present(a);
        throw;
    }
    report(a, tid, gk);
    return kExitOk;
}

}  // namespace

void add_gen_key(CLI::App &parent, const Bind &bind) {
    static Args a;
    CLI::App *c = parent.add_subcommand("gen-key", "generate the SD key pair (CMD_GEN_SD_KEY)");
    a.k.add(c);
    c->add_option("--bits", a.bits, "RSA key size (2048; 4096 is generated but cannot be stored)")->capture_default_str();
    c->add_option("--pub-out", a.pub_out, "public key (SubjectPublicKeyInfo) to write, - for stdout")->required();
    add_outform(c, a.pub_form, "the public key", "--pub-format");
    c->add_option("--keyset-out", a.keyset_out, "wrapped key set to write")->required();
    CLI::Option *force = c->add_flag("--force", a.force, "replace existing output files");
    c->add_flag("--if-missing", a.if_missing,
                "keep a key set that already exists at --keyset-out: exit 0, generate and write nothing")
        ->excludes(force);
    add_allow_foreign_tid(c, a.allow_foreign_tid);
    bind(c, "gen-key", [] {
        g.creates_state = true;
        return run(a);
    });
}

}  // namespace vexirctl
