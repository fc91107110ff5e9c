/*
 * Parses DER certificates with OpenSSL and describes in plain sentences what is wrong with them or
 * with the way they link. lint_chain looks at each certificate alone and reuses validity_problem
 * for the dates; chain_link_problem compares neighbours in a chain of three. Nothing here verifies
 * a signature or throws on an unreadable certificate: load returns null and the callers test for
 * it.
 */
#include "chain_lint.h"

#include <memory>

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vexirctl {
namespace {

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr load(const Bytes &der) {
    const unsigned char *p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return x;
}

// X509_NAME_oneline cuts a name that does not fit the buffer and still terminates it.
std::string name_of(const X509_NAME *n) {
    char buf[512];
    X509_NAME_oneline(n, buf, sizeof buf);
    return buf;
}

std::string label(const ChainCert &c) { return c.role + " certificate (" + c.path + ")"; }

bool utc(const ASN1_TIME *t, vexir::UtcSeconds *out) {
    struct tm tm {};
    // ASN1_TIME_to_tm takes a null time to mean the current one, so null is refused first. struct
    // tm counts years from 1900 and months from 0: 130 and 0 stand for January 2030.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *out = vexir::utc_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return true;
}

// X509_check_issued: names, and key identifiers where both carry them.
bool issued(const X509Ptr &issuer, const X509Ptr &subject) {
    return issuer && subject && X509_check_issued(issuer.get(), subject.get()) == X509_V_OK;
}

}  // namespace

std::string validity_problem(const std::string &who, const Bytes &der, vexir::UtcSeconds t) {
    const X509Ptr x = load(der);
    vexir::UtcSeconds nb = 0, na = 0;
    if (!x || !utc(X509_get0_notBefore(x.get()), &nb) || !utc(X509_get0_notAfter(x.get()), &na)) return "";
    const std::string span = " (valid " + vexir::format_time(nb) + " to " + vexir::format_time(na) + ")";
    // The TA takes a certificate as valid while notAfter is later than the
    // time, so one that ends exactly then has expired.
    if (na <= t) return who + " expired " + vexir::format_time(na) + span;
    // A certificate is thus valid while notBefore <= t < notAfter: one that starts exactly at `t`
    // passes, one that ends at `t` does not.
    if (nb > t) return who + " is not valid before " + vexir::format_time(nb) + span;
    return "";
}

std::vector<std::string> lint_chain(const std::vector<ChainCert> &chain, vexir::UtcSeconds now) {
    std::vector<std::string> out;
    for (const ChainCert &c : chain) {
        const X509Ptr x = load(c.der);
        if (!x) {
            out.push_back(label(c) + " cannot be read by OpenSSL");
            // The remaining checks all need the parsed certificate.
            continue;
        }
        // SD ends the chain and issues nothing, so only the certificates above it must be CAs.
        if (c.role != "SD") {
            int crit = 0;
            BASIC_CONSTRAINTS *bc =
                static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
            // A missing extension and one that cannot be decoded both come back null and count as
            // not CA. Whether it is marked critical plays no part.
            const bool ca = bc != nullptr && bc->ca != 0;
            BASIC_CONSTRAINTS_free(bc);
            if (!ca)
                out.push_back(label(c) + " lacks basicConstraints CA:TRUE, so it should not issue certificates");
        }
        const std::string v = validity_problem(label(c), c.der, now);
        if (!v.empty()) out.push_back(v + " at " + vexir::format_time(now));
        int md = NID_undef, pk = NID_undef;
        // Splits the signature algorithm into digest and key type, so SHA-1 is recognised with RSA
        // and ECDSA alike.
        if (OBJ_find_sigid_algs(X509_get_signature_nid(x.get()), &md, &pk) == 1 && md == NID_sha1)
            out.push_back(label(c) + " is signed with SHA-1, which no longer resists forged certificates");
    }
    return out;
}

std::string chain_link_problem(const std::vector<ChainCert> &chain) {
    // The indexes below rely on exactly three entries.
    if (chain.size() != 3) return "";
    const X509Ptr sm0 = load(chain[0].der), sm1 = load(chain[1].der), sd = load(chain[2].der);
    if (!sm0 || !sm1 || !sd) return "";
    const bool sm0_sm1 = issued(sm0, sm1), sm1_sd = issued(sm1, sd);
    if (sm0_sm1 && sm1_sd) return "";
    // Tested before the single links, because swapped files break the SM0 to SM1 link as well and
    // would otherwise be reported as merely unrelated.
    if (issued(sm1, sm0) && issued(sm0, sd))
        return "SM0 and SM1 look swapped: " + chain[1].path + " (" + name_of(X509_get_subject_name(sm1.get())) +
               ") issued " + chain[0].path + ", and " + chain[0].path +
               " issued the SD certificate: give them the other way round (--sm0 " + chain[1].path + " --sm1 " +
               chain[0].path + ")";
    if (!sm0_sm1)
        return "SM1's issuer " + name_of(X509_get_issuer_name(sm1.get())) + " is not SM0 (" +
               name_of(X509_get_subject_name(sm0.get())) + "): " + chain[1].path + " was not issued by " +
               chain[0].path;
    // Reached only when SM0 did issue SM1, so the lower link is the broken one.
    return "SD's issuer " + name_of(X509_get_issuer_name(sd.get())) + " is not SM1 (" +
           name_of(X509_get_subject_name(sm1.get())) + "): " + chain[2].path + " was not issued by " + chain[1].path;
}

}  // namespace vexirctl
