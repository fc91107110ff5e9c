// vexir-testca: the test PKI of the VEXIR provisioning tests.
//
//   vexir-testca root --key ROOT_KEY --out ROOT.der
//   vexir-testca issue --pub SD_PUB.der --out-dir DIR [options]
//       -> sm0.der (under the test root), sm1.der (under SM0), sd.der (SM1)
//   vexir-testca zem --out-dir DIR [options]
//       -> drk.der, vx.der (under DRK), vx_key.der (PKCS#1), zem.blob
//
// Everything it makes is test material: the root's private key is kept in
// the source tree.
//
// It behaves as vexirctl does: messages on stderr as "vexir-testca SUB:
// ..." (and "... hint: ..."), times in the same forms, taken output names
// refused without --force. Exit codes: 0 success, 1 a failure of its own
// (OpenSSL), 2 usage or file errors.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <vexir_tools/cli_tree.h>
#include <vexir_tools/time_arg.h>

#include "outputs.h"
#include "testca.h"
#include "version.h"

namespace {

// The exit statuses scripts test: each number keeps its meaning.
enum ExitCode : int {
    kExitOk = 0,
    // A failure of its own (an OpenSSL operation failed).
    kExitFailure = 1,
    // A usage error, an input that cannot be read or is not what it should
    // be, or an output that cannot be written or would be overwritten.
    kExitUsage = 2,
};

using namespace testca;

// Looked up in the PKI directory when issue() gets no --root-cert or --root-key. default_pki_dir()
// also takes the key's presence as the sign of the right directory.
const char kRootCertName[] = "rur_root_test.der";
const char kRootKeyName[] = "rur_root_test_key.pem";

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// tests/data/pki of the source tree: next to a build directory inside the
// source tree first, else where this binary was configured from.
std::string default_pki_dir() {
    char exe[4096] = {0};
    // readlink() returns a length and adds no terminator, so the string is built from n bytes.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir = dir.substr(0, dir.find_last_of('/'));  // .../build/bin
        // A binary at /src/build/bin/vexir-testca gives /src/build/bin/../../tests/data/pki, that
        // is /src/tests/data/pki. It counts only if the root key is there; otherwise the
        // configured path is returned as it is.
        std::string candidate = dir + "/../../tests/data/pki";
        if (exists(candidate + "/" + kRootKeyName)) return candidate;
    }
    return VEXIR_TESTCA_PKI_DIR;
}

bool g_quiet = false;

// What it wrote, one line a file; -q silences these.
void say(const std::string &sub, const std::string &line) {
    if (!g_quiet) std::fprintf(stderr, "vexir-testca %s: %s\n", sub.c_str(), line.c_str());
}

// Does not look at g_quiet, so errors show even with -q. An empty sub, as when parsing fails
// before a subcommand, gives the plain prefix "vexir-testca:".
void report_failure(const std::string &sub, const std::string &message, const std::string &hint) {
    const std::string prefix = sub.empty() ? "vexir-testca" : "vexir-testca " + sub;
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), message.c_str());
    if (!hint.empty()) std::fprintf(stderr, "%s: hint: %s\n", prefix.c_str(), hint.c_str());
}

// Turns a nullopt from parse_time_arg() into an InputError naming the option, which main() reports
// with the accepted forms as hint and exit code 2.
vexir::UtcSeconds time_option(const std::string &option, const std::string &text, vexir::UtcSeconds now) {
    const auto t = vexir::cli::parse_time_arg(text, now);
    if (!t) throw InputError(option + " \"" + text + "\" is not a time", std::string("give ") + vexir::cli::kTimeForms);
    return *t;
}

// The validity options as given, and as instants (all read against one
// "now", so that now+Nd means the same in each).
struct Validity {
    std::string notBefore = "2024-01-01T00:00:00Z";
    std::string notAfter = "2032-01-01T00:00:00Z";
    std::string leafNotAfter;  // empty: as notAfter
    std::string hash = "sha256";
    // Zero until resolve() runs; spec_for() and range() read these, not the texts above.
    vexir::UtcSeconds from = 0, to = 0, leafTo = 0;

    // CLI11 keeps references to these fields, so the Validity must outlive the parse.
    // capture_default_str() takes the values held at this moment, which is how the initialisers
    // above get into the help.
    void add_options(CLI::App *cmd) {
        const std::string forms = std::string(" (") + vexir::cli::kTimeForms + ")";
        cmd->add_option("--not-before", notBefore, "start of validity of every certificate" + forms)
            ->capture_default_str();
        cmd->add_option("--not-after", notAfter, "end of validity of every certificate" + forms)
            ->capture_default_str();
        cmd->add_option("--leaf-not-after", leafNotAfter,
                        "end of validity of the service certificate only (default: --not-after)");
        cmd->add_option("--hash", hash, "signature hash of every certificate")
            ->check(CLI::IsMember({"sha1", "sha256", "sha512"}))
            ->capture_default_str();
    }
    // issue() and zem() call this first, so a bad time stops them before a key is made or a file
    // written. With now+1d as start and now+2d as end, the shared `now` makes the span exactly
    // 86400 seconds.
    void resolve() {
        const vexir::UtcSeconds now = static_cast<vexir::UtcSeconds>(std::time(nullptr));
        from = time_option("--not-before", notBefore, now);
        to = time_option("--not-after", notAfter, now);
        leafTo = leafNotAfter.empty() ? to : time_option("--leaf-not-after", leafNotAfter, now);
    }
    std::string range(bool leaf) const {
        return "valid " + vexir::format_time(from) + " to " + vexir::format_time(leaf ? leafTo : to);
    }
};

// Fills in what the certificates of a set share. Issuer and signing key are separate arguments, so
// a caller can name the right issuer and still sign with a wrong key. notAfter is the general end
// here; callers making a leaf overwrite it with leafTo.
CertSpec spec_for(const Validity &v, NameAttrs subject, const X509 *issuer, EVP_PKEY *subjectKey,
                  EVP_PKEY *signingKey, Role role) {
    CertSpec want;
    want.subject = std::move(subject);
    want.issuer = issuer;
    want.subjectKey = subjectKey;
    want.signingKey = signingKey;
    want.role = role;
    want.notBefore = v.from;
    want.notAfter = v.to;
    want.hash = v.hash;
    return want;
}

// Publishes `files` and says what was written.
void write_all(const std::string &sub, const std::vector<Output> &files, bool force,
               const std::vector<std::string> &notes) {
    const std::vector<bool> replaced = publish(files, force);
    for (size_t i = 0; i < files.size(); ++i) {
        const Output &f = files[i];
        // `notes` runs parallel to `files` and needs an entry for each, empty for none. A line
        // reads, say, "wrote out/vx_key.der: VX private key (PKCS#1), 1190 bytes, mode 0600".
        std::string line = std::string(replaced[i] ? "replaced " : "wrote ") + f.path + ": " + f.what + ", " +
                           std::to_string(f.data.size()) + " bytes";
        if (!notes[i].empty()) line += ", " + notes[i];
        say(sub, line);
    }
}

// DIR/NAME, without doubling a slash the user gave.
std::string in_dir(const std::string &dir, const std::string &name) {
    // "out" and "out/" both give "out/sm0.der". An empty dir would give "/sm0.der", but
    // make_dirs() refuses it before such a name is used.
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct RootArgs {
    std::string key;
    std::string out;
    bool force = false;
};

void make_root(const RootArgs &a) {
    const Named out{a.out, "test root certificate"};
    // Refuses a taken name before the key is even loaded; without force, publish() still makes the
    // binding check when it links the file.
    check_free({out}, a.force);
    Pkey key = load_private_key(a.key, "root key");
    Cert root = build_test_root(key.get());
    // The root subcommand has no validity options, so this note is fixed text and has to be kept
    // equal to the dates build_test_root() sets.
    write_all("root", {{out.path, cert_der(root.get()), out.what, false}}, a.force,
              {"valid 2012-10-23T10:26:44Z to 2032-10-23T10:26:44Z"});
}

struct IssueArgs {
    std::string pub;
    std::string outDir;
    std::string pkiDir;
    std::string rootKey;
    std::string rootCert;
    std::string wrongSigner;  // "", sm0, sm1, sd
    bool otherKey = false;
    bool force = false;
    Validity validity;
};

// Makes new SM0 and SM1 keys on each run and writes neither of them out, so the three certificates
// belong together: sd.der from one run does not verify under sm1.der from another.
void issue(IssueArgs &a) {
    a.validity.resolve();
    const std::string pki = a.pkiDir.empty() ? default_pki_dir() : a.pkiDir;
    const std::string rootKeyPath = a.rootKey.empty() ? pki + "/" + kRootKeyName : a.rootKey;
    const std::string rootCertPath = a.rootCert.empty() ? pki + "/" + kRootCertName : a.rootCert;
    Pkey rootKey = load_private_key(rootKeyPath, "root key");
    Cert root = load_cert(rootCertPath, "root certificate");
    Pkey sdPub = load_public_key(a.pub, "SD public key");
    // Overriding only one of the two paths can pair a key with a foreign certificate. Without this
    // check SM0 would be signed by a key that is not its issuer's, a fault meant to arise only
    // from --wrong-signer.
    if (X509_check_private_key(root.get(), rootKey.get()) != 1)
        throw InputError("root key " + rootKeyPath + " does not belong to root certificate " + rootCertPath +
                             openssl_errors(),
                         "give --root-key and --root-cert of one root, or neither for the test root");

    const Named sm0Out{in_dir(a.outDir, "sm0.der"), "SM0 certificate"},
        sm1Out{in_dir(a.outDir, "sm1.der"), "SM1 certificate"}, sdOut{in_dir(a.outDir, "sd.der"), "SD certificate"};
    // Directory and names are checked before key generation, so a refusal comes before the slow
    // part.
    make_dirs(a.outDir);
    check_free({sm0Out, sm1Out, sdOut}, a.force);

    Pkey sm0Key = generate_rsa(2048);
    Pkey sm1Key = generate_rsa(2048);
    Pkey stray;  // a key outside the chain, for faulty sets
    // Stays unset in a normal run. The wrong signers sm1 and sd borrow a key of the chain and do
    // not need it. With sm0 and --other-key together, one stray key is both SM0's signer and SD's
    // subject key.
    if (a.wrongSigner == "sm0" || a.otherKey) stray = generate_rsa(2048);

    const Validity &v = a.validity;
    // Faulty signers: SM0 by a key outside the chain, SM1 by the root's key
    // instead of SM0's, SD by SM0's key instead of SM1's.
    EVP_PKEY *sm0Signer = a.wrongSigner == "sm0" ? stray.get() : rootKey.get();
    // Only the signing key changes; the issuer passed to spec_for() below stays the proper
    // certificate. So --wrong-signer spoils a single link and leaves the other two signed as
    // usual.
    EVP_PKEY *sm1Signer = a.wrongSigner == "sm1" ? rootKey.get() : sm0Key.get();
    EVP_PKEY *sdSigner = a.wrongSigner == "sd" ? sm0Key.get() : sm1Key.get();

    Cert sm0 = build_cert(spec_for(v, {{"CN", "VEXIR Test SM0 CA"}, {"O", "VEXIR Test PKI"}},
                                   root.get(), sm0Key.get(), sm0Signer, Role::Ca));
    Cert sm1 = build_cert(spec_for(v, {{"CN", "VEXIR Test SM1 CA"}, {"O", "VEXIR Test PKI"}},
                                   sm0.get(), sm1Key.get(), sm1Signer, Role::Ca));
    CertSpec sdSpec = spec_for(v, {{"CN", "VEXIR Test SD"}, {"O", "VEXIR Test PKI"}}, sm1.get(),
                               a.otherKey ? stray.get() : sdPub.get(), sdSigner, Role::Leaf);
    // spec_for() set the general end; this applies --leaf-not-after. Without that option leafTo
    // equals it, so nothing changes.
    sdSpec.notAfter = v.leafTo;
    Cert sd = build_cert(sdSpec);

    write_all("issue",
              {{sm0Out.path, cert_der(sm0.get()), sm0Out.what, false},
               {sm1Out.path, cert_der(sm1.get()), sm1Out.what, false},
               {sdOut.path, cert_der(sd.get()), sdOut.what, false}},
              a.force, {v.range(false), v.range(false), v.range(true)});
}

struct ZemArgs {
    std::string outDir;
    bool wrongSigner = false;
    bool otherKey = false;
    bool force = false;
    Validity validity;
};

// Needs no input files: DRK signs itself and then VX. The DRK private key is not written out, so
// nothing more can be issued under this drk.der after the run.
void zem(ZemArgs &a) {
    a.validity.resolve();
    const Named drkOut{in_dir(a.outDir, "drk.der"), "DRK certificate"},
        vxOut{in_dir(a.outDir, "vx.der"), "VX certificate"},
        keyOut{in_dir(a.outDir, "vx_key.der"), "VX private key (PKCS#1)"},
        blobOut{in_dir(a.outDir, "zem.blob"), "ZEM blob (holds the VX private key)"};
    make_dirs(a.outDir);
    check_free({drkOut, vxOut, keyOut, blobOut}, a.force);

    Pkey drkKey = generate_rsa(2048);
    Pkey vxKey = generate_rsa(2048);
    Pkey stray;
    if (a.wrongSigner || a.otherKey) stray = generate_rsa(2048);

    const Validity &v = a.validity;
    Cert drk = build_cert(spec_for(v, {{"CN", "VEXIR Test DRK"}, {"O", "VEXIR Test PKI"}}, nullptr,
                                   drkKey.get(), drkKey.get(), Role::Ca));
    // --wrong-signer changes only the signature on VX, --other-key only the key bytes written
    // further down. With both flags, the one stray key signs VX and is also the key written out.
    CertSpec vxSpec = spec_for(v, {{"CN", "VEXIR Test VX"}, {"O", "VEXIR Test PKI"}}, drk.get(),
                               vxKey.get(), a.wrongSigner ? stray.get() : drkKey.get(),
                               Role::Leaf);
    vxSpec.notAfter = v.leafTo;
    Cert vx = build_cert(vxSpec);

    const Bytes drkDer = cert_der(drk.get());
    const Bytes vxDer = cert_der(vx.get());
    const Bytes keyDer = rsa_private_key_der(a.otherKey ? stray.get() : vxKey.get());
    // The blob is built from the same bytes as the three other files, so it agrees with them,
    // wrong key included. The two outputs holding the private key are marked secret, which makes
    // publish() give them 0600; the fixed "mode 0600" notes depend on that.
    write_all("zem",
              {{drkOut.path, drkDer, drkOut.what, false},
               {vxOut.path, vxDer, vxOut.what, false},
               {keyOut.path, keyDer, keyOut.what, true},
               {blobOut.path, zem_blob(drkDer, vxDer, keyDer), blobOut.what, true}},
              a.force, {v.range(false), v.range(true), "mode 0600", "mode 0600"});
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"vexir-testca: test PKI for VEXIR provisioning (test material only).\n"
                 "Exit codes: 0 success, 1 failure, 2 usage or file error."};
    app.set_version_flag("--version", testca::version_text(), "print vexir-testca's version and the TA's, and exit");
    app.require_subcommand(1);
    app.fallthrough();
    app.add_flag("-q,--quiet", g_quiet, "print nothing on success (errors still go to stderr)");

    RootArgs ra;
    CLI::App *rootCmd = app.add_subcommand("root", "make the test root certificate from its key");
    rootCmd->add_option("--key", ra.key, "RSA-4096 private key")->required();
    rootCmd->add_option("--out", ra.out, "certificate DER to write")->required();
    rootCmd->add_flag("--force", ra.force, "replace an existing --out");

    IssueArgs ia;
    CLI::App *issueCmd =
        app.add_subcommand("issue", "issue SM0, SM1 and SD certificates for an SD public key");
    issueCmd->add_option("--pub", ia.pub, "SD SubjectPublicKeyInfo (DER or PEM)")->required();
    issueCmd->add_option("--out-dir", ia.outDir, "directory for sm0.der, sm1.der, sd.der (created if missing)")
        ->required();
    issueCmd->add_option("--pki-dir", ia.pkiDir, "directory of the test root and its key");
    issueCmd->add_option("--root-key", ia.rootKey, "root private key (default: in --pki-dir)");
    issueCmd->add_option("--root-cert", ia.rootCert, "root certificate (default: in --pki-dir)");
    issueCmd
        ->add_option("--wrong-signer", ia.wrongSigner,
                     "sign one certificate with the wrong key: sm0 (a key outside the chain), "
                     "sm1 (the root's), sd (SM0's)")
        ->check(CLI::IsMember({"sm0", "sm1", "sd"}));
    issueCmd->add_flag("--other-key", ia.otherKey,
                       "certify a fresh key instead of --pub in sd.der");
    issueCmd->add_flag("--force", ia.force, "replace existing files in --out-dir");
    ia.validity.add_options(issueCmd);

    ZemArgs za;
    CLI::App *zemCmd = app.add_subcommand("zem", "make a ZEM key set (DRK, VX, VX key, blob)");
    zemCmd->add_option("--out-dir", za.outDir, "directory for the four files (created if missing)")
        ->required();
    zemCmd->add_flag("--wrong-signer", za.wrongSigner, "sign vx.der with a key other than DRK's");
    zemCmd->add_flag("--other-key", za.otherKey,
                     "put a key other than vx.der's into vx_key.der and zem.blob");
    zemCmd->add_flag("--force", za.force, "replace existing files in --out-dir");
    za.validity.add_options(zemCmd);

    // The build reads the command tree for the man page and the completion.
    if (argc == 2 && std::strcmp(argv[1], vexir::cli::kTreeFlag) == 0) {
        using H = vexir::cli::ValueHint;
        try {
            vexir::cli::write_tree(std::cout, app, "vexir-testca",
                                   {{"--out-dir", H::dir, "DIR", {}},
                                    {"--pki-dir", H::dir, "DIR", {}},
                                    {"--not-before", H::text, "TIME", {}},
                                    {"--not-after", H::text, "TIME", {}},
                                    {"--leaf-not-after", H::text, "TIME", {}}});
        } catch (const std::invalid_argument &e) {
            report_failure("", e.what(), "");
            return kExitFailure;
        }
        return kExitOk;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e, std::cout, std::cerr);
    } catch (const CLI::ParseError &e) {
        // Named after the subcommand when it got that far.
        std::string sub;
        for (const CLI::App *c : app.get_subcommands()) sub = c->get_name();
        const std::string help = sub.empty() ? "vexir-testca --help" : "vexir-testca " + sub + " --help";
        report_failure(sub, std::string(e.what()) + " (see " + help + ")", "");
        return kExitUsage;
    }

    std::string sub;
    try {
        if (rootCmd->parsed()) sub = "root", make_root(ra);
        if (issueCmd->parsed()) sub = "issue", issue(ia);
        if (zemCmd->parsed()) sub = "zem", zem(za);
    } catch (const InputError &e) {
        report_failure(sub, e.what(), e.hint);
        return kExitUsage;
    } catch (const std::exception &e) {
        report_failure(sub, e.what(), "");
        return kExitFailure;
    }
    return kExitOk;
}
