// x509 dump: what the TA's own certificate parser makes of a file, as JSON,
// so that its reading can be compared with OpenSSL's.
#include <cstdio>

#include <openssl/objects.h>

#include "commands.h"
#include "io.h"
#include "output.h"
#include "x509/x509v3.h"

namespace vexirctl {
namespace {

using nlohmann::json;

std::string text_of(const char *p, size_t n) { return p ? std::string(p, n) : std::string(); }

json name_json(const ta::x509_name &n) {
    static const char *kAttr[] = {"", "DC", "CN", "C", "L", "ST", "O", "OU", "UID"};
    char buf[1024];
    ta::x509_name_string(&n, buf, sizeof buf);
    json attrs = json::array();
    for (size_t i = 0; i < n.num_attr && i < ta::X509_MAX_NAME_ATTRIBUTES; ++i) {
        const unsigned t = static_cast<unsigned>(n.attr[i].type);
        attrs.push_back({{"type", t < 9 ? kAttr[t] : "?"}, {"value", text_of(n.attr[i].value, n.attr[i].value_size)}});
    }
    json j = {{"text", buf}, {"attributes", attrs}};
    if (n.email) j["email"] = text_of(n.email, n.email_len);
    if (n.alt_email) j["alt_email"] = text_of(n.alt_email, n.alt_email_len);
    if (n.dns) j["dns"] = text_of(n.dns, n.dns_len);
    if (n.uri) j["uri"] = text_of(n.uri, n.uri_len);
    if (n.ip) j["ip"] = vexir::to_hex(Bytes(n.ip, n.ip + n.ip_len));
    return j;
}

std::string time_json(const ta::x509_parser_time &t) {
    char b[32];
    std::snprintf(b, sizeof b, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.year, t.mon, t.mday, t.hour, t.min, t.sec);
    return b;
}

std::string oid_json(const ta::asn1_oid &o) {
    char b[256];
    ta::asn1_oid_to_str(&o, b, sizeof b);
    return b;
}

// OpenSSL's long name for a dotted OID ("" if it has none); numeric input
// only, so a name the TA's parser never wrote cannot slip through.
std::string oid_name(const std::string &dotted) {
    ASN1_OBJECT *obj = OBJ_txt2obj(dotted.c_str(), 1);
    const int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    if (nid == NID_undef) return "";
    const char *name = OBJ_nid2ln(nid);
    if (name == nullptr) name = OBJ_nid2sn(nid);
    return name ? name : "";
}

json alg_json(const ta::x509_algorithm_identifier &a) {
    json j = {{"oid", oid_json(a.oid)}};
    const std::string n = oid_name(j["oid"]);
    if (!n.empty()) j["name"] = n;
    if (a.oid_custom_1.len != 0) j["parameter_oid"] = oid_json(a.oid_custom_1);
    return j;
}

json public_key_json(const ta::x509_certificate &cert) {
    json pk = {{"algorithm", alg_json(cert.public_key_alg)}, {"bytes", cert.public_key_len}};
    if (cert.public_key != nullptr) {
        // The bit string holds an RSAPublicKey for RSA keys.
        const int b = pkcs1_public_bits(Bytes(cert.public_key, cert.public_key + cert.public_key_len));
        if (b > 0) pk["modulus_bits"] = b;
    }
    return pk;
}

json extensions_json(const ta::x509_extensions &x) {
    static const std::pair<uint32_t, const char *> kExt[] = {
        {ta::X509_EXT_BASIC_CONSTRAINTS, "basicConstraints"},
        {ta::X509_EXT_PATH_LEN_CONSTRAINT, "pathLenConstraint"},
        {ta::X509_EXT_KEY_USAGE, "keyUsage"},
        {ta::X509_EXT_SUBJECT_ALT_NAME, "subjectAltName"},
        {ta::X509_EXT_ISSUER_ALT_NAME, "issuerAltName"},
        {ta::X509_EXT_SUBJECT_KEY_IDENTIFIER, "subjectKeyIdentifier"},
        {ta::X509_EXT_AUTHORITY_KEY_IDENTIFIER, "authorityKeyIdentifier"},
        {ta::X509_EXT_AUTHORITY_INFO_ACCESS, "authorityInfoAccess"},
        {ta::X509_EXT_CRL_DISTRIBUTION_POINTS, "cRLDistributionPoints"},
    };
    json present = json::array();
    for (const auto &e : kExt)
        if (x.extensions_present & e.first) present.push_back(e.second);
    json ext = {{"present", present}, {"flags", x.extensions_present}};
    if (x.extensions_present & ta::X509_EXT_BASIC_CONSTRAINTS) ext["ca"] = x.ca != 0;
    if (x.extensions_present & ta::X509_EXT_PATH_LEN_CONSTRAINT) ext["path_len_constraint"] = x.path_len_constraint;
    if (x.extensions_present & ta::X509_EXT_KEY_USAGE) {
        static const char *kKu[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                    "dataEncipherment", "keyAgreement", "keyCertSign",
                                    "cRLSign", "encipherOnly", "decipherOnly"};
        json ku = json::array();
        for (int b = 0; b < 9; ++b)
            if (x.key_usage & (1u << b)) ku.push_back(kKu[b]);
        ext["key_usage"] = ku;
    }
    auto blob = [](const ta::x509_ext_data &d) {
        return d.data && d.length > 0 ? vexir::to_hex(Bytes(d.data, d.data + d.length)) : std::string();
    };
    if (x.subjectKeyIdentifier.data) ext["subject_key_identifier"] = blob(x.subjectKeyIdentifier);
    if (x.authorityKeyIdentifier.data) ext["authority_key_identifier"] = blob(x.authorityKeyIdentifier);
    return ext;
}

int run(const std::string &file) {
    const Bytes der = der_from_file(file, "certificate");
    ta::x509_certificate cert{};
    const ta::x509_parser_error_t rc = ta::x509_certificate_parse(der.data(), der.size(), &cert);
    if (rc != ta::X509_PARSE_OK) {
        print_json({{"ok", false},
                    {"file", file},
                    {"parser_code", static_cast<int>(rc)},
                    {"parser_error", ta::x509_parser_error_name(rc)}});
        std::fprintf(stderr, "vexirctl x509 dump: the TA's parser refuses %s: %d %s\n", file.c_str(), static_cast<int>(rc),
                     ta::x509_parser_error_name(rc));
        return 1;
    }
    json j;
    j["ok"] = true;
    j["file"] = file;
    j["version"] = static_cast<int>(cert.version) + 1;
    char sn[16];
    std::snprintf(sn, sizeof sn, "%08x", cert.serial_number);
    j["serial_low32"] = sn;
    j["signature_algorithm"] = alg_json(cert.signature_alg);
    j["tbs_signature_algorithm"] = alg_json(cert.signature);
    j["issuer"] = name_json(cert.issuer);
    j["subject"] = name_json(cert.subject);
    j["self_signed"] = ta::x509_certificate_self_signed(&cert) == 1;
    j["validity"] = {{"not_before", time_json(cert.not_before)}, {"not_after", time_json(cert.not_after)}};
    j["public_key"] = public_key_json(cert);
    j["extensions"] = extensions_json(cert.exts);
    j["lengths"] = {{"certificate", cert.cert_len}, {"tbs", cert.tbs_cert_len}, {"signature", cert.sign_value_len}};
    print_json(j);
    return 0;
}

}  // namespace

void add_x509_dump(CLI::App &parent, const Bind &bind) {
    static std::string file;
    CLI::App *d = parent.add_subcommand("dump", "print, as JSON, what the TA's certificate parser extracts");
    d->add_option("FILE", file, "certificate, DER or PEM")->required();
    bind(d, "x509 dump", [] { return run(file); });
}

}  // namespace vexirctl
