// x509 dump: what the TA's own certificate parser makes of a file, as JSON,
// so that its reading can be compared with OpenSSL's.
#include <cctype>
#include <cstdio>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/objects.h>

#include "commands.h"
#include "io.h"
#include "output.h"
#include "x509/x509v3.h"

namespace vexirctl {
namespace {

using nlohmann::json;

// The DER the certificate came from: string values point into it, and
// their tags (which the parser's records do not keep) stand just before.
struct Source {
    // Both pointers are borrowed from the buffer that run() holds, which must outlive every use;
    // `end` is one past the last byte.
    const uint8_t *begin;
    const uint8_t *end;
};

// Length of the next complete UTF-8 sequence at p (shortest form, no
// surrogates, at most U+10FFFF); 0 when there is none.
size_t utf8_sequence(const uint8_t *p, size_t left) {
    // Reads p[0] unchecked, so `left` must be at least 1; the loops in printable() see to that.
    const uint8_t c = p[0];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) return 1;
    // C0 and C1 could only start an overlong form, and F5 upwards would pass U+10FFFF, so the lead
    // byte alone rules them out.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Two-byte forms need no test here, as a lead of C2 or more already gives at least 0x80. E0 80
    // AF decodes to 0x2F, below 0x800, and is refused; ED A0 80 decodes to the surrogate 0xD800
    // and is refused as well.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Valid UTF-8 as it stands; every other byte as \xNN, and then a
// backslash as \\ so that the text reads back unambiguously. `*escaped`
// tells which of the two it is.
std::string printable(const uint8_t *p, size_t n, bool *escaped) {
    bool valid = true;
    // The whole value is judged before anything is written, because one bad byte changes how each
    // backslash is shown. Bytes 61 5C 62 stay a\b with `*escaped` false, while 61 5C FF become
    // a\\\xFF with it true. A zero length counts as valid and gives an empty string.
    for (size_t i = 0; i < n && valid;) {
        const size_t k = utf8_sequence(p + i, n - i);
        valid = k != 0;
        i += k;
    }
    *escaped = !valid;
    if (valid) return std::string(reinterpret_cast<const char *>(p), n);
    std::string out;
    for (size_t i = 0; i < n;) {
        const size_t k = utf8_sequence(p + i, n - i);
        if (k == 0) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", p[i]);
            out += b;
            ++i;
        } else if (p[i] == '\\') {
            out += "\\\\";
            ++i;
        } else {
            out.append(reinterpret_cast<const char *>(p + i), k);
            i += k;
        }
    }
    return out;
}

// Expects a code point up to 0x10FFFF that is no surrogate and does not check it; both converters
// below refuse others first. U+20AC takes the three-byte branch and gives E2 82 AC.
void put_utf8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | cp >> 6));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | cp >> 12));
        out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | cp >> 18));
        out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// BMPString (UTF-16BE, surrogate pairs accepted) to UTF-8; false when the
// content is not well-formed UTF-16.
bool bmp_to_utf8(const uint8_t *p, size_t n, std::string *out) {
    // On false, `*out` may already hold the characters before the bad unit, so a caller must
    // discard it. string_json() does so by assigning the printable() text over it.
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        uint32_t u = static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
        // A high surrogate takes its partner along further down, so a low one met here stands
        // alone.
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= n) return false;
            const uint32_t lo = static_cast<uint32_t>(p[i + 2]) << 8 | p[i + 3];
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of `i` then skips the second half.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        put_utf8(out, u);
    }
    return true;
}

// UniversalString (UCS-4BE) to UTF-8; false for content that is not.
bool universal_to_utf8(const uint8_t *p, size_t n, std::string *out) {
    if (n % 4 != 0) return false;
    for (size_t i = 0; i < n; i += 4) {
        // The bytes are widened before the shift, since a byte promoted to int could overflow when
        // moved up by 24 bits.
        const uint32_t u = static_cast<uint32_t>(p[i]) << 24 | static_cast<uint32_t>(p[i + 1]) << 16 |
                           static_cast<uint32_t>(p[i + 2]) << 8 | p[i + 3];
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
        put_utf8(out, u);
    }
    return true;
}

// Null for a tag without a name here; string_json() then reports the tag number instead.
const char *string_type_name(uint32_t tag) {
    switch (tag) {
    case ta::ASN1_TAG_UTF8STRING: return "UTF8String";
    case ta::ASN1_TAG_NUMERICSTRING: return "NumericString";
    case ta::ASN1_TAG_PRINTABLESTRING: return "PrintableString";
    case ta::ASN1_TAG_TG1STRING: return "T61String";
    case 0x15: return "VideotexString";
    case ta::ASN1_TAG_IA5STRING: return "IA5String";
    case ta::ASN1_TAG_VISIBLESTRING: return "VisibleString";
    case 0x19: return "GraphicString";
    case 0x1B: return "GeneralString";
    case ta::ASN1_TAG_UNIVERSALSTRING: return "UniversalString";
    case ta::ASN1_TAG_BMPSTRING: return "BMPString";
    case ta::ASN1_TAG_OCTETSTRING: return "OCTET STRING";
    default: return nullptr;
    }
}

// The header of the element whose content is [value, value + len): the
// shortest one that decodes to exactly that content.
bool header_of(const Source &src, const uint8_t *value, size_t len, ta::asn1_hdr *hdr) {
    // The value must lie in the buffer before any pointer is moved back from it, and the loop
    // bound keeps the candidate header from starting before `begin`. Six bytes are enough for a
    // one-byte tag, a length prefix and four length bytes.
    if (value < src.begin || value > src.end) return false;
    for (size_t back = 2; back <= 6 && back <= static_cast<size_t>(value - src.begin); ++back) {
        const uint8_t *h = value - back;
        ta::asn1_hdr t{};
        // Both the start and the length must agree, because trailing bytes of a longer header can
        // look like a header of their own. For 200 bytes behind 0C 81 C8, two bytes back the C8
        // announces a long-form length and cannot put the content at `value`; three bytes back
        // gives exactly 200 bytes there.
        if (ta::asn1_get_next(h, static_cast<size_t>(src.end - h), &t) == 0 && t.payload == value && t.length == len) {
            *hdr = t;
            return true;
        }
    }
    return false;
}

// A string value of the certificate: its text for JSON, the string type,
// and the content bytes whenever the text is not those bytes as they stand.
json string_json(const Source &src, const char *p, size_t n) {
    const uint8_t *v = reinterpret_cast<const uint8_t *>(p);
    json j = json::object();
    // An absent value gives an empty object, not an empty text, so the two can be told apart in
    // the output.
    if (v == nullptr) return j;
    ta::asn1_hdr hdr{};
    const char *type = nullptr;
    uint32_t tag = 0;
    if (header_of(src, v, n, &hdr)) {
        // A tag number means a string type only in the universal class. Zero for the other classes
        // keeps a context tag with the same number from starting a BMPString or UniversalString
        // conversion.
        tag = hdr.class_ == ta::ASN1_CLASS_UNIVERSAL ? hdr.tag : 0;
        type = hdr.class_ == ta::ASN1_CLASS_UNIVERSAL ? string_type_name(hdr.tag) : nullptr;
        if (hdr.class_ == ta::ASN1_CLASS_CONTEXT_SPECIFIC) type = "IA5String";  // GeneralName [1] [2] [6]
        if (type == nullptr) {
            char b[32];
            std::snprintf(b, sizeof b, "tag %u", static_cast<unsigned>(hdr.tag));
            j["string_type"] = b;
        }
    }
    if (type != nullptr) j["string_type"] = type;
    std::string text;
    bool escaped = false;
    bool converted = false;
    // A BMPString or UniversalString that is malformed falls through to printable(), which shows
    // its raw bytes rather than dropping the value.
    if (tag == ta::ASN1_TAG_BMPSTRING && bmp_to_utf8(v, n, &text)) converted = true;
    else if (tag == ta::ASN1_TAG_UNIVERSALSTRING && universal_to_utf8(v, n, &text)) converted = true;
    else text = printable(v, n, &escaped);
    j["value"] = text;
    if (escaped) j["escaped"] = true;
    // Converted or escaped text no longer shows the encoding, so the content goes along: a
    // BMPString of 00 41 has the value "A" and the hex 0041.
    if (escaped || converted) j["value_hex"] = vexir::to_hex(Bytes(v, v + n));
    return j;
}

// x509_name_string writes the values' bytes as they are.
std::string text_json(const char *buf) {
    // The JSON library refuses to write invalid UTF-8 by default, so bytes copied from a
    // certificate must pass through printable() first.
    bool escaped = false;
    return printable(reinterpret_cast<const uint8_t *>(buf), std::strlen(buf), &escaped);
}

json name_json(const Source &src, const ta::x509_name &n) {
    // Indexed by the parser's attribute type, so the order must follow that enumeration; a type
    // beyond the table is shown as "?".
    static const char *kAttr[] = {"", "DC", "CN", "C", "L", "ST", "O", "OU", "UID"};
    char buf[1024];
    ta::x509_name_string(&n, buf, sizeof buf);
    json attrs = json::array();
    // The second bound keeps the loop inside the array even if the parser's count were larger than
    // it.
    for (size_t i = 0; i < n.num_attr && i < ta::X509_MAX_NAME_ATTRIBUTES; ++i) {
        const unsigned t = static_cast<unsigned>(n.attr[i].type);
        json a = string_json(src, n.attr[i].value, n.attr[i].value_size);
        a["type"] = t < 9 ? kAttr[t] : "?";
        attrs.push_back(a);
    }
    json j = {{"text", text_json(buf)}, {"attributes", attrs}};
    // Gives each name that is present twice: its plain text under `key`, and the full record under
    // the key with "_string" added. The record is left out when it holds nothing but the value,
    // which happens when no header was found and the text is the bytes as they stand.
    auto text_field = [&](const char *key, const char *p, size_t len) {
        if (p == nullptr) return;
        json s = string_json(src, p, len);
        j[key] = s["value"];
        if (s.size() > 1) j[std::string(key) + "_string"] = s;
    };
    text_field("email", n.email, n.email_len);
    text_field("alt_email", n.alt_email, n.alt_email_len);
    text_field("dns", n.dns, n.dns_len);
    text_field("uri", n.uri, n.uri_len);
    if (n.ip) j["ip"] = vexir::to_hex(Bytes(n.ip, n.ip + n.ip_len));
    return j;
}

std::string time_json(const ta::x509_parser_time &t) {
    char b[32];
    // The fields appear as the parser stored them, with no calendar check, so that an odd reading
    // stays visible.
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
    // The number is taken before the object is freed. Text that is not a dotted OID gives a null
    // object, which ends as NID_undef, and freeing null does nothing.
    const int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    if (nid == NID_undef) return "";
    const char *name = OBJ_nid2ln(nid);
    if (name == nullptr) name = OBJ_nid2sn(nid);
    return name ? name : "";
}

json alg_json(const ta::x509_algorithm_identifier &a) {
    json j = {{"oid", oid_json(a.oid)}};
    // The name is an addition for the reader: an OID unknown to OpenSSL still appears, just
    // without "name".
    const std::string n = oid_name(j["oid"]);
    if (!n.empty()) j["name"] = n;
    if (a.oid_custom_1.len != 0) j["parameter_oid"] = oid_json(a.oid_custom_1);
    return j;
}

// Upper-case hex without leading zeros, as `openssl x509 -modulus` prints.
std::string modulus_hex(const ta::asn1_cursor &m) {
    static const char kHex[] = "0123456789ABCDEF";
    // DER puts a zero byte before a positive integer whose top bit is set, so 00 C3 0F must print
    // as C30F. A value of nothing but zeros leaves `out` empty and is printed as "0".
    size_t i = 0;
    while (i < m.left && m.pos[i] == 0) ++i;
    std::string out;
    for (; i < m.left; ++i) out += {kHex[m.pos[i] >> 4], kHex[m.pos[i] & 15]};
    return out.empty() ? "0" : out;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER },
// read with the TA's DER reader: modulus and exponent in the forms
// `openssl x509 -text` shows ("Exponent: 65537 (0x10001)").
void rsa_public_json(const uint8_t *p, size_t len, json *pk) {
    // Each read moves its cursor on, so the modulus must be taken before the exponent. If any of
    // the three reads fails, `*pk` is left untouched.
    ta::asn1_cursor in = ta::asn1_cursor_init(p, len), seq{}, n{}, e{};
    if (!ta::asn1_read(&in, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE, &seq) ||
        !ta::asn1_read_integer(&seq, &n) || !ta::asn1_read_integer(&seq, &e))
        return;
    (*pk)["modulus"] = modulus_hex(n);
    // The integer's content is a big-endian magnitude, as BN_bin2bn() expects: 01 00 01 becomes
    // 65537.
    BIGNUM *bn = BN_bin2bn(e.pos, static_cast<int>(e.left), nullptr);
    if (bn == nullptr) return;
    char *dec = BN_bn2dec(bn);
    char *hex = BN_bn2hex(bn);
    // An exponent of up to 64 bits fits stoull() and becomes a JSON number; a longer one stays a
    // decimal string so that no digit is lost. If either conversion failed, the modulus is
    // reported alone.
    if (dec != nullptr && hex != nullptr) {
        // BN_bn2hex() writes whole bytes, "010001" for 65537. Stripping gives "10001" and the text
        // "65537 (0x10001)"; the size test keeps the single digit of a zero.
        std::string h = hex;
        while (h.size() > 1 && h[0] == '0') h.erase(0, 1);
        for (char &c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        (*pk)["exponent"] = BN_num_bits(bn) <= 64 ? json(std::stoull(dec)) : json(std::string(dec));
        (*pk)["exponent_text"] = std::string(dec) + " (0x" + h + ")";
    }
    // OpenSSL allocated both strings, so they go back through its own free, which accepts null.
    OPENSSL_free(dec);
    OPENSSL_free(hex);
    BN_free(bn);
}

json public_key_json(const ta::x509_certificate &cert) {
    json pk = {{"algorithm", alg_json(cert.public_key_alg)}, {"bytes", cert.public_key_len}};
    if (cert.public_key != nullptr) {
        // The bit string holds an RSAPublicKey for RSA keys.
        const int b = pkcs1_public_bits(Bytes(cert.public_key, cert.public_key + cert.public_key_len));
        // Without a positive bit count the key is not treated as RSA, and only its algorithm and
        // length are reported.
        if (b > 0) {
            pk["modulus_bits"] = b;
            rsa_public_json(cert.public_key, cert.public_key_len, &pk);
        }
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
    // The raw flags stand beside the names, so a bit that the table does not list still shows.
    json ext = {{"present", present}, {"flags", x.extensions_present}};
    // Written only when the extension is there, so its absence does not read as "ca": false.
    if (x.extensions_present & ta::X509_EXT_BASIC_CONSTRAINTS) ext["ca"] = x.ca != 0;
    if (x.extensions_present & ta::X509_EXT_PATH_LEN_CONSTRAINT) ext["path_len_constraint"] = x.path_len_constraint;
    if (x.extensions_present & ta::X509_EXT_KEY_USAGE) {
        static const char *kKu[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                    "dataEncipherment", "keyAgreement", "keyCertSign",
                                    "cRLSign", "encipherOnly", "decipherOnly"};
        json ku = json::array();
        // Bit b of the parser's mask belongs to entry b of the table, so the order is fixed: 0x60
        // has bits 5 and 6 and gives keyCertSign and cRLSign.
        for (int b = 0; b < 9; ++b)
            if (x.key_usage & (1u << b)) ku.push_back(kKu[b]);
        ext["key_usage"] = ku;
    }
    // A present but empty identifier gives an empty string, whereas one without data gets no key
    // at all.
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
        const std::string message = "the TA's parser refuses " + file + ": " + std::to_string(static_cast<int>(rc)) +
                                    " " + ta::x509_parser_error_name(rc);
        const std::string hint = "the TA would refuse it too; compare OpenSSL's reading: openssl x509 -in " + file +
                                 " -noout -text (add -inform DER for DER)";
        print_json({{"ok", false},
                    {"file", file},
                    {"parser_code", static_cast<int>(rc)},
                    {"parser_error", ta::x509_parser_error_name(rc)}});
        json_result::fail({{"message", message}, {"hint", hint}});
        std::fprintf(stderr, "vexirctl x509 dump: %s\nvexirctl x509 dump: hint: %s\n", message.c_str(), hint.c_str());
        return kExitFailure;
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
    const Source src{der.data(), der.data() + der.size()};
    j["issuer"] = name_json(src, cert.issuer);
    j["subject"] = name_json(src, cert.subject);
    j["self_signed"] = ta::x509_certificate_self_signed(&cert) == 1;
    j["validity"] = {{"not_before", time_json(cert.not_before)}, {"not_after", time_json(cert.not_after)}};
    j["public_key"] = public_key_json(cert);
    j["extensions"] = extensions_json(cert.exts);
    j["lengths"] = {{"certificate", cert.cert_len}, {"tbs", cert.tbs_cert_len}, {"signature", cert.sign_value_len}};
    print_json(j);
    return kExitOk;
}

}  // namespace

void add_x509_dump(CLI::App &parent, const Bind &bind) {
    // Static for the same reason as in other commands: CLI11 writes to it during the parse and the
    // action reads it after this function has ended.
    static std::string file;
    CLI::App *d = parent.add_subcommand("dump", "print, as JSON, what the TA's certificate parser extracts");
    d->add_option("FILE", file, "certificate, DER or PEM")->required();
    bind(d, "x509 dump", [] { return run(file); });
}

}  // namespace vexirctl
