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
#include <unistd.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "testca.h"
#include "version.h"

namespace {

using namespace testca;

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
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir = dir.substr(0, dir.find_last_of('/'));  // .../build/bin
        std::string candidate = dir + "/../../tests/data/pki";
        if (exists(candidate + "/" + kRootKeyName)) return candidate;
    }
    return VEXIR_TESTCA_PKI_DIR;
}

struct Validity {
    std::string notBefore = "20240101000000Z";
    std::string notAfter = "20320101000000Z";
    std::string leafNotAfter;  // empty: as notAfter
    std::string hash = "sha256";

    void add_options(CLI::App *cmd) {
        cmd->add_option("--not-before", notBefore, "start of validity of every certificate")
            ->capture_default_str();
        cmd->add_option("--not-after", notAfter,
                        "end of validity of every certificate (YYYYMMDDHHMMSSZ, now, now+Nd, now-Nd)")
            ->capture_default_str();
        cmd->add_option("--leaf-not-after", leafNotAfter,
                        "end of validity of the service certificate only");
        cmd->add_option("--hash", hash, "signature hash of every certificate")
            ->check(CLI::IsMember({"sha1", "sha256", "sha512"}))
            ->capture_default_str();
    }
    const std::string &leaf() const { return leafNotAfter.empty() ? notAfter : leafNotAfter; }
};

CertSpec spec_for(const Validity &v, NameAttrs subject, const X509 *issuer, EVP_PKEY *subjectKey,
                  EVP_PKEY *signingKey, Role role) {
    CertSpec want;
    want.subject = std::move(subject);
    want.issuer = issuer;
    want.subjectKey = subjectKey;
    want.signingKey = signingKey;
    want.role = role;
    want.notBefore = v.notBefore;
    want.notAfter = v.notAfter;
    want.hash = v.hash;
    return want;
}

void make_root(const std::string &keyPath, const std::string &outPath) {
    Pkey key = load_private_key(keyPath);
    Cert root = build_test_root(key.get());
    write_file(outPath, cert_der(root.get()));
}

struct IssueArgs {
    std::string pub;
    std::string outDir;
    std::string pkiDir;
    std::string rootKey;
    std::string rootCert;
    std::string wrongSigner;  // "", sm0, sm1, sd
    bool otherKey = false;
    Validity validity;
};

void issue(const IssueArgs &a) {
    const std::string pki = a.pkiDir.empty() ? default_pki_dir() : a.pkiDir;
    Pkey rootKey = load_private_key(a.rootKey.empty() ? pki + "/" + kRootKeyName : a.rootKey);
    Cert root = load_cert(a.rootCert.empty() ? pki + "/" + kRootCertName : a.rootCert);
    Pkey sdPub = load_public_key(a.pub);
    if (X509_check_private_key(root.get(), rootKey.get()) != 1)
        throw Error("the root key does not belong to the root certificate");

    Pkey sm0Key = generate_rsa(2048);
    Pkey sm1Key = generate_rsa(2048);
    Pkey stray;  // a key outside the chain, for faulty sets
    if (a.wrongSigner == "sm0" || a.otherKey) stray = generate_rsa(2048);

    const Validity &v = a.validity;
    // Faulty signers: SM0 by a key outside the chain, SM1 by the root's key
    // instead of SM0's, SD by SM0's key instead of SM1's.
    EVP_PKEY *sm0Signer = a.wrongSigner == "sm0" ? stray.get() : rootKey.get();
    EVP_PKEY *sm1Signer = a.wrongSigner == "sm1" ? rootKey.get() : sm0Key.get();
    EVP_PKEY *sdSigner = a.wrongSigner == "sd" ? sm0Key.get() : sm1Key.get();

    Cert sm0 = build_cert(spec_for(v, {{"CN", "VEXIR Test SM0 CA"}, {"O", "VEXIR Test PKI"}},
                                   root.get(), sm0Key.get(), sm0Signer, Role::Ca));
    Cert sm1 = build_cert(spec_for(v, {{"CN", "VEXIR Test SM1 CA"}, {"O", "VEXIR Test PKI"}},
                                   sm0.get(), sm1Key.get(), sm1Signer, Role::Ca));
    CertSpec sdSpec = spec_for(v, {{"CN", "VEXIR Test SD"}, {"O", "VEXIR Test PKI"}}, sm1.get(),
                               a.otherKey ? stray.get() : sdPub.get(), sdSigner, Role::Leaf);
    sdSpec.notAfter = v.leaf();
    Cert sd = build_cert(sdSpec);

    write_file(a.outDir + "/sm0.der", cert_der(sm0.get()));
    write_file(a.outDir + "/sm1.der", cert_der(sm1.get()));
    write_file(a.outDir + "/sd.der", cert_der(sd.get()));
}

struct ZemArgs {
    std::string outDir;
    bool wrongSigner = false;
    bool otherKey = false;
    Validity validity;
};

void zem(const ZemArgs &a) {
    Pkey drkKey = generate_rsa(2048);
    Pkey vxKey = generate_rsa(2048);
    Pkey stray;
    if (a.wrongSigner || a.otherKey) stray = generate_rsa(2048);

    const Validity &v = a.validity;
    Cert drk = build_cert(spec_for(v, {{"CN", "VEXIR Test DRK"}, {"O", "VEXIR Test PKI"}}, nullptr,
                                   drkKey.get(), drkKey.get(), Role::Ca));
    CertSpec vxSpec = spec_for(v, {{"CN", "VEXIR Test VX"}, {"O", "VEXIR Test PKI"}}, drk.get(),
                               vxKey.get(), a.wrongSigner ? stray.get() : drkKey.get(),
                               Role::Leaf);
    vxSpec.notAfter = v.leaf();
    Cert vx = build_cert(vxSpec);

    const Bytes drkDer = cert_der(drk.get());
    const Bytes vxDer = cert_der(vx.get());
    const Bytes keyDer = rsa_private_key_der(a.otherKey ? stray.get() : vxKey.get());
    write_file(a.outDir + "/drk.der", drkDer);
    write_file(a.outDir + "/vx.der", vxDer);
    write_file(a.outDir + "/vx_key.der", keyDer);
    write_file(a.outDir + "/zem.blob", zem_blob(drkDer, vxDer, keyDer));
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"vexir-testca: test PKI for VEXIR provisioning (test material only)"};
    app.set_version_flag("--version", testca::version_text(), "print vexir-testca's version and the TA's, and exit");
    app.require_subcommand(1);

    std::string rootKeyPath, rootOut;
    CLI::App *rootCmd = app.add_subcommand("root", "make the test root certificate from its key");
    rootCmd->add_option("--key", rootKeyPath, "RSA-4096 private key")->required();
    rootCmd->add_option("--out", rootOut, "certificate DER to write")->required();

    IssueArgs ia;
    CLI::App *issueCmd =
        app.add_subcommand("issue", "issue SM0, SM1 and SD certificates for an SD public key");
    issueCmd->add_option("--pub", ia.pub, "SD SubjectPublicKeyInfo (DER or PEM)")->required();
    issueCmd->add_option("--out-dir", ia.outDir, "directory for sm0.der, sm1.der, sd.der")
        ->required()
        ->check(CLI::ExistingDirectory);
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
    ia.validity.add_options(issueCmd);

    ZemArgs za;
    CLI::App *zemCmd = app.add_subcommand("zem", "make a ZEM key set (DRK, VX, VX key, blob)");
    zemCmd->add_option("--out-dir", za.outDir, "directory for the four files")
        ->required()
        ->check(CLI::ExistingDirectory);
    zemCmd->add_flag("--wrong-signer", za.wrongSigner, "sign vx.der with a key other than DRK's");
    zemCmd->add_flag("--other-key", za.otherKey,
                     "put a key other than vx.der's into vx_key.der and zem.blob");
    za.validity.add_options(zemCmd);

    CLI11_PARSE(app, argc, argv);

    try {
        if (rootCmd->parsed()) make_root(rootKeyPath, rootOut);
        if (issueCmd->parsed()) issue(ia);
        if (zemCmd->parsed()) zem(za);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexir-testca: %s\n", e.what());
        return 1;
    }
    return 0;
}
