/*
 * Wraps OpenSSL to load keys and certificates, issue new certificates and pack them into a ZEM
 * blob. The loaders read a whole file, pick PEM or DER from its first bytes and hand back an
 * owning pointer. build_cert turns a CertSpec into a signed certificate through make_name,
 * set_serial, set_time and add_ext, in an order that matters because later fields are computed
 * from earlier ones. build_test_root feeds it one fixed specification and measures the result.
 * OpenSSL failures mostly end in check, which drains the pending errors into the exception text.
 */
#include "testca.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace testca {

namespace {

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the vector's memory without copying it, so `data` must outlive the
// returned BIO and stay unchanged meanwhile.
Bio mem_bio(const Bytes &data) {
    Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    check(bio != nullptr, "BIO_new_mem_buf");
    return bio;
}

// Only a marker at the very first byte counts; a file with text before it takes the DER path. The
// marker array is 11 bytes with its terminator, so 10 are compared, and the size test keeps memcmp
// within shorter files.
bool looks_like_pem(const Bytes &data) {
    static const char marker[] = "-----BEGIN";
    return data.size() >= sizeof marker - 1 &&
           std::memcmp(data.data(), marker, sizeof marker - 1) == 0;
}

// Runs an i2d function twice: with a null target it only returns the length, then it writes into a
// buffer of that size.
template <typename T, typename Fn>
Bytes to_der(T *obj, Fn fn, const char *what) {
    int len = fn(obj, nullptr);
    check(len > 0, what);
    Bytes out(static_cast<size_t>(len));
    // The i2d call advances the pointer it is given past the last byte written, hence a separate
    // variable.
    unsigned char *p = out.data();
    check(fn(obj, &p) == len, what);
    return out;
}

const EVP_MD *digest_by_name(const std::string &hash) {
    if (hash == "sha1") return EVP_sha1();
    if (hash == "sha256") return EVP_sha256();
    if (hash == "sha512") return EVP_sha512();
    throw Error("unsupported hash '" + hash + "' (sha1, sha256 or sha512)");
}

// The caller owns the returned name. Each pair is appended as its own RDN, so the order in `attrs`
// is the order in the certificate.
X509_NAME *make_name(const NameAttrs &attrs) {
    X509_NAME *name = X509_NAME_new();
    check(name != nullptr, "X509_NAME_new");
    for (const auto &[field, value] : attrs) {
        // A plain string type (not MBSTRING_*) stores the value as given,
        // without OpenSSL's upper bounds for text input.
        int ok = X509_NAME_add_entry_by_txt(
            name, field.c_str(), V_ASN1_UTF8STRING,
            reinterpret_cast<const unsigned char *>(value.data()),
            static_cast<int>(value.size()), -1, 0);
        if (!ok) {
            // Freed before check, which throws and would leave nobody holding the name.
            X509_NAME_free(name);
            check(false, "name attribute " + field);
        }
    }
    return name;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// `ctx` supplies the issuer and subject certificates that key identifiers are derived from.
void add_ext(X509 *cert, X509V3_CTX *ctx, int nid, const char *value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    check(ext != nullptr, std::string("extension ") + OBJ_nid2sn(nid) + "=" + value);
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
    X509_EXTENSION_free(ext);
    check(ok == 1, "X509_add_ext");
}

// A given serial is used as it stands; the masks below apply to random ones only. They leave the
// first byte between 0x40 and 0x7f: 0x05 becomes 0x45, and 0xE3 becomes 0x63. DER then needs no
// zero octet in front and has none to drop.
void set_serial(X509 *cert, const Bytes &serial) {
    Bytes value = serial;
    if (value.empty()) {
        value.resize(16);
        check(RAND_bytes(value.data(), static_cast<int>(value.size())) == 1, "RAND_bytes");
        value[0] &= 0x7f;  // positive, as RFC 5280 asks
        value[0] |= 0x40;  // and always 16 octets long
    }
    BIGNUM *bn = BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr);
    check(bn != nullptr, "BN_bin2bn");
    ASN1_INTEGER *serialNumber = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    check(serialNumber != nullptr, "BN_to_ASN1_INTEGER");
    int ok = X509_set_serialNumber(cert, serialNumber);
    ASN1_INTEGER_free(serialNumber);
    check(ok == 1, "X509_set_serialNumber");
}

}  // namespace

// Takes errors oldest first. Each gets its own leading "; ", so the result can follow a message
// directly and is empty when nothing is pending.
std::string openssl_errors() {
    std::string msg;
    unsigned long err = 0;
    while ((err = ERR_get_error()) != 0) {
        char buf[256] = {0};
        ERR_error_string_n(err, buf, sizeof buf);
        msg += "; ";
        msg += buf;
    }
    return msg;
}

void check(bool ok, const std::string &what) {
    if (!ok) throw Error(what + openssl_errors());
}

Bytes read_file(const std::string &path, const std::string &what) {
    // The stream need not set errno, so it is cleared first; otherwise a stale value from an
    // earlier call could be reported as the reason.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError("cannot read " + what + " " + path + ": " +
                         (errno != 0 ? std::strerror(errno) : "cannot open"));
    Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw InputError("cannot read " + what + " " + path + ": read error");
    return data;
}

Pkey generate_rsa(unsigned bits) {
    Pkey key(EVP_RSA_gen(bits));
    check(key != nullptr, "RSA key generation");
    return key;
}

// The format is chosen once, with no retry as the other. With no password callback given,
// OpenSSL's default one asks on the terminal for the passphrase of an encrypted PEM key.
Pkey load_private_key(const std::string &path, const std::string &what) {
    Bytes data = read_file(path, what);
    EVP_PKEY *key = nullptr;
    if (looks_like_pem(data)) {
        Bio bio = mem_bio(data);
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    } else {
        // d2i functions advance the pointer they are given, so they get a local copy.
        const unsigned char *p = data.data();
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
    }
    if (key == nullptr)
        throw InputError(what + " " + path + " is not a private key in PEM or DER" + openssl_errors());
    return Pkey(key);
}

Pkey load_public_key(const std::string &path, const std::string &what) {
    Bytes data = read_file(path, what);
    EVP_PKEY *key = nullptr;
    if (looks_like_pem(data)) {
        Bio bio = mem_bio(data);
        key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    } else {
        const unsigned char *p = data.data();
        key = d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size()));
    }
    if (key == nullptr)
        throw InputError(what + " " + path + " is not a SubjectPublicKeyInfo in DER or PEM" + openssl_errors());
    return Pkey(key);
}

// From a PEM file with several certificates, only the first is read.
Cert load_cert(const std::string &path, const std::string &what) {
    Bytes data = read_file(path, what);
    X509 *cert = nullptr;
    if (looks_like_pem(data)) {
        Bio bio = mem_bio(data);
        cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    } else {
        const unsigned char *p = data.data();
        cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    }
    if (cert == nullptr)
        throw InputError(what + " " + path + " is not an X.509 certificate in DER or PEM" + openssl_errors());
    return Cert(cert);
}

void set_time(ASN1_TIME *t, vexir::UtcSeconds utc) {
    // Through the text form, so that no 32-bit time_t gets in the way:
    // 2030-01-31T12:00:00Z becomes 20300131120000Z, which OpenSSL stores
    // as UTCTime where RFC 5280 wants it.
    const std::string iso = vexir::format_time(utc);
    // A four-digit year gives exactly 20 characters, as in 2030-01-31T12:00:00Z;
    // 10000-01-01T00:00:00Z has 21.
    if (iso.size() != 20) throw Error("time " + iso + " is past year 9999");
    std::string compact;
    for (char c : iso)
        if (c != '-' && c != ':' && c != 'T') compact += c;
    // The _X509 variant picks the type: 20300131120000Z is stored as 300131120000Z, while a date
    // from 2050 on keeps its four-digit year.
    check(ASN1_TIME_set_string_X509(t, compact.c_str()) == 1, "time " + iso);
}

// The subject key must be set before the extensions, since the subject key identifier is a hash of
// it, and signing comes last because the signature covers everything else.
Cert build_cert(const CertSpec &want) {
    if (want.subjectKey == nullptr || want.signingKey == nullptr)
        throw Error("certificate needs a subject key and a signing key");
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509 *x = cert.get();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(x, 2) == 1, "X509_set_version");
    set_serial(x, want.serial);

    X509_NAME *subject = make_name(want.subject);
    int ok = X509_set_subject_name(x, subject);
    // Both setters copy the name, so `subject` can serve as issuer too and is freed once, before
    // check can throw.
    if (ok == 1)
        ok = X509_set_issuer_name(
            x, want.issuer ? X509_get_subject_name(want.issuer) : subject);
    X509_NAME_free(subject);
    check(ok == 1, "names");

    set_time(X509_getm_notBefore(x), want.notBefore);
    set_time(X509_getm_notAfter(x), want.notAfter);
    check(X509_set_pubkey(x, want.subjectKey) == 1, "X509_set_pubkey");

    // A self-issued certificate is its own issuer for the key identifiers.
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, want.issuer ? const_cast<X509 *>(want.issuer) : x, x, nullptr,
                   nullptr, 0);
    add_ext(x, &ctx, NID_subject_key_identifier, "hash");
    // Must follow the subject key identifier: a self-issued certificate copies the key id from its
    // own extension just added. With "always", an issuer that has no such identifier is an error.
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
    if (want.role == Role::Ca) {
        add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, &ctx, NID_key_usage,
                want.criticalKeyUsage ? "critical,keyCertSign,cRLSign" : "keyCertSign,cRLSign");
    } else {
        add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, &ctx, NID_key_usage,
                want.criticalKeyUsage ? "critical,digitalSignature" : "digitalSignature");
    }

    // X509_sign returns the signature's length, not 1: 512 for an RSA-4096 key.
    check(X509_sign(x, want.signingKey, digest_by_name(want.hash)) > 0, "X509_sign");
    return cert;
}

Bytes cert_der(const X509 *cert) {
    return to_der(cert, [](const X509 *c, unsigned char **p) { return i2d_X509(c, p); },
                  "i2d_X509");
}

// The type test comes first because i2d_PrivateKey would give other key types a different
// structure, such as the SEC 1 form for EC.
Bytes rsa_private_key_der(EVP_PKEY *key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw Error("not an RSA key");
    // For an RSA key the "traditional" private-key form is PKCS#1.
    return to_der(key, [](EVP_PKEY *k, unsigned char **p) { return i2d_PrivateKey(k, p); },
                  "i2d_PrivateKey");
}

// Both certificates carry tag 1, so only their order tells them apart. A 1451-byte value (0x05AB)
// gets the header 01 AB 05, which puts the next item at offset 1454. An empty value still yields
// its three-byte header.
Bytes zem_blob(const Bytes &drk, const Bytes &vx, const Bytes &vxKey) {
    Bytes blob;
    auto item = [&blob](uint8_t tag, const Bytes &value) {
        if (value.size() > 0xffff) throw Error("ZEM item longer than 65535 bytes");
        blob.push_back(tag);
        blob.push_back(static_cast<uint8_t>(value.size() & 0xff));
        blob.push_back(static_cast<uint8_t>(value.size() >> 8));
        blob.insert(blob.end(), value.begin(), value.end());
    };
    item(1, drk);
    item(1, vx);
    item(3, vxKey);
    return blob;
}

Cert build_test_root(EVP_PKEY *rootKey) {
    if (EVP_PKEY_get_base_id(rootKey) != EVP_PKEY_RSA || EVP_PKEY_get_bits(rootKey) != 4096)
        throw InputError("the test root key must be RSA-4096, not a " +
                             std::to_string(EVP_PKEY_get_bits(rootKey)) + "-bit " + EVP_PKEY_get0_type_name(rootKey) +
                             " key");
    CertSpec want;
    // The organization text is sized so that the TBSCertificate is 915 and
    // the certificate 1451 bytes long, the shape of the production root.
    want.subject = {{"CN", "RUR Root CA"},
                    {"O", "VEXIR TEST ROOT - a test fixture only; its private key is public."}};
    want.issuer = nullptr;
    want.subjectKey = rootKey;
    want.signingKey = rootKey;
    want.role = Role::Ca;
    // The top bit of 0xE3 is set, so DER puts a zero octet in front to keep the number positive:
    // nine content octets, which count towards the size checked below.
    want.serial = {0xE3, 0xEE, 0xB1, 0x5C, 0x85, 0x7B, 0x63, 0xB6};
    want.notBefore = vexir::utc_seconds(2012, 10, 23, 10, 26, 44);
    want.notAfter = vexir::utc_seconds(2032, 10, 23, 10, 26, 44);
    want.hash = "sha512";
    // basicConstraints is critical, as RFC 5280 requires of a CA; keyUsage
    // is not, which the size above leaves room for.
    want.criticalKeyUsage = false;
    Cert root = build_cert(want);

    // Beyond the TBS come the outer header (4 bytes), the signature algorithm (15) and the
    // signature bit string (4 + 1 + 512): 915 + 536 = 1451. Changing the length of a name or
    // serial, the set of extensions or a critical flag moves the total and is caught here, as is a
    // key whose public exponent has another length.
    const Bytes der = cert_der(root.get());
    const int tbsLen = i2d_re_X509_tbs(root.get(), nullptr);
    if (der.size() != 1451 || tbsLen != 915)
        throw Error("test root came out at " + std::to_string(der.size()) + " bytes, TBS " +
                    std::to_string(tbsLen) + " (want 1451, 915)");
    return root;
}

}  // namespace testca
