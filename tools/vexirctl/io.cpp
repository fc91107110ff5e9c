#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vexir/records.h>

namespace vexirctl {
namespace {

std::string errno_text() { return std::strerror(errno); }

template <class T, void (*F)(T *)>
struct Deleter {
    void operator()(T *p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

X509Ptr load_x509(const Bytes &der) {
    const unsigned char *p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return x;
}

std::string bio_string(BIO *b) {
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string name_string(const X509_NAME *n) {
    BioPtr b(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_UTF8_CONVERT | XN_FLAG_FN_SN);
    return bio_string(b.get());
}

// Broken down by OpenSSL, counted here in 64 bits: timegm() would fail
// past 2038 where time_t has 32 bits.
bool asn1_utc_seconds(const ASN1_TIME *t, vexir::UtcSeconds *out) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *out = vexir::utc_seconds(tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
    return true;
}

}  // namespace

Bytes read_input(const std::string &path, const std::string &what) {
    FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw Failure{2, "cannot read " + what + " " + path + ": " + errno_text(), ""};
    Bytes out;
    unsigned char buf[8192];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    const bool bad = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (bad) throw Failure{2, "cannot read " + what + " " + path, ""};
    return out;
}

bool file_exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const Bytes &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void write_output(const std::string &path, const Bytes &data, const std::string &what) {
    if (path == "-") {
        if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
            throw Failure{2, "cannot write " + what + " to stdout", ""};
        if (std::fflush(stdout) != 0) throw Failure{2, "cannot write " + what + " to stdout", ""};
        return;
    }
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, FIFO or the like is written to, never replaced.
        int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) throw Failure{2, "cannot write " + what + " " + path + ": " + errno_text(), ""};
        const bool ok = write_all(fd, data);
        const std::string why = errno_text();
        ::close(fd);
        if (!ok) throw Failure{2, "cannot write " + what + " " + path + ": " + why, ""};
        return;
    }
    // Regular files are replaced atomically: written beside the target (the
    // file a symlink points to, so the link stays), then renamed over it.
    std::string target = path;
    if (exists) {
        char *real = ::realpath(path.c_str(), nullptr);
        if (real != nullptr) {
            target = real;
            std::free(real);
        }
    }
    std::string tmpl = target + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw Failure{2, "cannot write " + what + " " + path + ": " + errno_text(), ""};
    bool ok = write_all(fd, data);
    std::string why = ok ? "" : errno_text();
    const mode_t mode = exists ? (st.st_mode & 07777) : 0600;
    if (ok && ::fchmod(fd, mode) != 0) { ok = false; why = errno_text(); }
    if (ok && ::fsync(fd) != 0) { ok = false; why = errno_text(); }
    if (::close(fd) != 0 && ok) { ok = false; why = errno_text(); }
    if (ok && ::rename(tmpl.c_str(), target.c_str()) != 0) { ok = false; why = errno_text(); }
    if (!ok) {
        ::unlink(tmpl.c_str());
        throw Failure{2, "cannot write " + what + " " + path + ": " + why, ""};
    }
}

void append_line(const std::string &path, const std::string &line, const std::string &what) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) throw Failure{2, "cannot append to " + what + " " + path + ": " + errno_text(), ""};
    const std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    bool ok = n == static_cast<ssize_t>(l.size()) && ::fsync(fd) == 0;
    std::string why = errno_text();
    ::close(fd);
    if (!ok) throw Failure{2, "cannot append to " + what + " " + path + ": " + why, ""};
}

Bytes der_from_file(const std::string &path, const std::string &what) {
    Bytes raw = read_input(path, what);
    static const char kBegin[] = "-----BEGIN ";
    const std::string head(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(raw.size(), 512)));
    if (head.find(kBegin) == std::string::npos) return raw;
    BioPtr b(BIO_new_mem_buf(raw.data(), static_cast<int>(raw.size())));
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1)
        throw Failure{2, what + " " + path + " looks like PEM but does not decode", ""};
    Bytes der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return der;
}

std::string pem_encode(const Bytes &der, const std::string &label) {
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio(b.get(), label.c_str(), "", der.data(), static_cast<long>(der.size()));
    return bio_string(b.get());
}

Bytes parse_hex_arg(const std::string &text, const std::string &what) {
    auto b = vexir::from_hex(text);
    if (!b) throw Failure{2, what + " \"" + text + "\" is not hexadecimal", ""};
    return *b;
}

std::string uuid_string(const Bytes &b) {
    std::string h = vexir::to_hex(b);
    if (h.size() != 32) return h;
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

static Bytes digest(const EVP_MD *md, const Bytes &d) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), out, &n, md, nullptr);
    return Bytes(out, out + n);
}
Bytes sha1(const Bytes &d) { return digest(EVP_sha1(), d); }
Bytes sha256(const Bytes &d) { return digest(EVP_sha256(), d); }

nlohmann::json cert_summary(const Bytes &der) {
    nlohmann::json j;
    j["bytes"] = der.size();
    j["sha256"] = vexir::to_hex(sha256(der));
    X509Ptr x = load_x509(der);
    if (!x) {
        j["parse_error"] = "OpenSSL cannot read this certificate";
        return j;
    }
    j["subject"] = name_string(X509_get_subject_name(x.get()));
    j["issuer"] = name_string(X509_get_issuer_name(x.get()));
    const ASN1_INTEGER *sn = X509_get0_serialNumber(x.get());
    j["serial"] = vexir::to_hex(Bytes(sn->data, sn->data + sn->length));
    vexir::UtcSeconds t = 0;
    if (asn1_utc_seconds(X509_get0_notBefore(x.get()), &t)) j["not_before"] = vexir::format_time(t);
    if (asn1_utc_seconds(X509_get0_notAfter(x.get()), &t)) j["not_after"] = vexir::format_time(t);
    return j;
}

bool cert_not_after(const Bytes &der, vexir::UtcSeconds *out) {
    X509Ptr x = load_x509(der);
    return x && asn1_utc_seconds(X509_get0_notAfter(x.get()), out);
}

bool spki_rsa(const Bytes &spki, int *bits, unsigned long *exponent) {
    const unsigned char *p = spki.data();
    PkeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return false;
    *bits = EVP_PKEY_get_bits(k.get());
    BIGNUM *e = nullptr;
    if (EVP_PKEY_get_bn_param(k.get(), "e", &e) != 1) return false;
    *exponent = BN_get_word(e);
    BN_free(e);
    return true;
}

int pkcs1_public_bits(const Bytes &der) {
    const unsigned char *p = der.data();
    PkeyPtr k(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    return k ? EVP_PKEY_get_bits(k.get()) : 0;
}

bool verify_signature(const Bytes &cert_der, const std::string &hash, const Bytes &data,
                      const Bytes &sig) {
    X509Ptr x = load_x509(cert_der);
    if (!x) return false;
    EVP_PKEY *k = X509_get0_pubkey(x.get());
    if (k == nullptr) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const EVP_MD *md = hash == "sha1" ? EVP_sha1() : EVP_sha256();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, k) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace vexirctl
