// The `vexir` OpenSSL 3 provider: the device's keys as OpenSSL keys.
//   - a store loader for URIs "vexir:keyset=PATH;key=sd|vx[;state-dir=DIR]"
//     that yields the key (public half from the key set's certificate) and
//     the certificate;
//   - RSA key management for such keys (public parts only ever leave it);
//   - RSASSA-PKCS1-v1_5 signing through the TA's CMD_SIGN_DATA over the
//     whole message, which the TA hashes: SHA-1 with the SD key, SHA-256
//     with the VX key.
// Verification and everything else public is left to the default provider.
// Built on the client library's C API; every refusal raises an OpenSSL
// error that says why and what would work.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/store.h>
#include <openssl/x509.h>

#include <vexir/vexir.h>
#include <vexir/version.h>

#ifdef VEXIR_PROVIDER_EMULATED
// Present in the emulated build only. device() prefers its text, when there is any, to the client
// library's own message.
extern "C" const char *vexir_teec_remote_reason(void);
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Reasons, as OpenSSL prints them before the detail.
enum Reason : int {
    // Numbering starts at 1 because a 0 ends kReasons. A new reason needs a row there as well, or
    // OpenSSL has no text for it.
    kBadUri = 1,
    kKeySet = 2,
    kDevice = 3,
    kUnsupported = 4,
    kTooLarge = 5,
    kRefused = 6,
};
const OSSL_ITEM kReasons[] = {
    {kBadUri, const_cast<char *>("malformed vexir key URI")},
    {kKeySet, const_cast<char *>("key set unusable")},
    {kDevice, const_cast<char *>("device unreachable")},
    {kUnsupported, const_cast<char *>("not something the device can sign")},
    {kTooLarge, const_cast<char *>("message too large for the device")},
    {kRefused, const_cast<char *>("the device refused")},
    {0, nullptr},
};

// Callbacks into the OpenSSL core, filled in by OSSL_provider_init and shared by all contexts of
// this provider in the process. They stay null if the core does not offer them, so refuse_at and
// enc_encode test them before use.
OSSL_FUNC_core_new_error_fn *c_new_error = nullptr;
OSSL_FUNC_core_set_error_debug_fn *c_set_error_debug = nullptr;
OSSL_FUNC_core_vset_error_fn *c_vset_error = nullptr;
OSSL_FUNC_BIO_write_ex_fn *c_bio_write_ex = nullptr;

// One per loaded provider, made in OSSL_provider_init and deleted in teardown. Stores, keys and
// signature contexts keep a plain pointer to it and do not own it.
struct ProvCtx {
    const OSSL_CORE_HANDLE *handle = nullptr;
    // Covers dev and dev_name and each library call made on dev. make_key and sign_message take
    // it; device() and explain_no_cert run with it held and must not lock it again, as std::mutex
    // is not recursive.
    std::mutex lock;            // one session, one command at a time
    vexir_device *dev = nullptr;
    std::string dev_name;       // the state directory it was opened for
};

// Raises one OpenSSL error in the order the core expects: new record, then place, then reason and
// text. It does nothing when the context or a needed callback is missing, so callers still have to
// return their own failure value. The format attribute counts line as the first argument, which
// makes fmt the fourth.
__attribute__((format(printf, 4, 5))) void refuse_at(int line, const ProvCtx *pc, int reason, const char *fmt, ...) {
    if (pc == nullptr || c_new_error == nullptr || c_vset_error == nullptr) return;
    c_new_error(pc->handle);
    if (c_set_error_debug != nullptr) c_set_error_debug(pc->handle, "vexir provider", line, "vexir");
    va_list ap;
    va_start(ap, fmt);
    c_vset_error(pc->handle, reason, fmt, ap);
    va_end(ap);
}

// Adds the caller's line number, so the error points at the refusal and not at refuse_at.
#define refuse(...) refuse_at(__LINE__, __VA_ARGS__)

// The device for `name` (empty: the default one), opened once and kept:
// opening boots a session, which costs more than a signature.
vexir_device *device(ProvCtx *pc, const std::string &name) {
    // The caller holds pc->lock. Only one device is kept: a key from another state directory
    // closes the current one and opens its own, so two keys with different directories used in
    // turn reopen the device each time. The pointer is good only while the lock is held, since the
    // next caller may close it.
    if (pc->dev != nullptr && pc->dev_name == name) return pc->dev;
    vexir_close(pc->dev);
    pc->dev = nullptr;
    const int32_t r = vexir_open(name.empty() ? nullptr : name.c_str(), &pc->dev);
    if (r != 0) {
        std::string why = vexir_last_message();
#ifdef VEXIR_PROVIDER_EMULATED
        if (vexir_teec_remote_reason()[0] != '\0') why = vexir_teec_remote_reason();
#endif
        refuse(pc, kDevice, "cannot open the device%s%s: %s (%s)", name.empty() ? "" : " at state directory ",
              name.c_str(), why.c_str(),
              name.empty() ? "name one with state-dir= in the URI or $VEXIR_STATE_DIR, as for vexirctl"
                           : "check the state directory, as vexirctl --state-dir would");
        return nullptr;
    }
    // Recorded only after a successful open. After a failure dev is meant to be tried again, and
    // the old name alone does not count as a match because dev is tested first.
    pc->dev_name = name;
    return pc->dev;
}

// ---- keys ----

struct Key {
    // Starts at 1 for whoever made the key. km_load, sig_dupctx and sig_digest_sign_init each add
    // one, and key_unref gives one back. It is atomic because these can run on different threads
    // without pc->lock.
    std::atomic<int> refs{1};
    ProvCtx *pc = nullptr;
    bool has_private = false;   // loaded from a key set: the TA can sign
    certType_t which = CERT_SD; // CERT_SD or CERT_VX
    // The path serves messages and the text output only, as signing uses the bytes in keyset.
    // state_dir tells device() which device to open when a signature is made.
    std::string keyset_path, state_dir;
    Bytes keyset;               // the wrapped key set (opaque to this process)
    // Worked out once in make_key from the key set's size, and copied to SigCtx::max when a
    // signature starts.
    size_t max_message = 0;     // the most the TA's request takes beside it
    Bytes cert;                 // the certificate, DER
    // Owned by the key and freed with it. Both are null in a key fresh from km_new until km_import
    // sets them; a key from make_key has them from the start.
    BIGNUM *n = nullptr, *e = nullptr;
};

// Gives back one reference and frees the key with the last one. The decrement and the test are one
// atomic step, so two threads letting go together cannot both free it.
void key_unref(Key *k) {
    if (k == nullptr || --k->refs > 0) return;
    BN_free(k->n);
    BN_free(k->e);
    delete k;
}

// The digest follows from the key's family and is not a choice of the caller. digest_matches, the
// key parameters and the signature parameters all take it from here, so they agree with each
// other.
const char *digest_of(const Key *k) { return k->which == CERT_VX ? "SHA2-256" : "SHA1"; }
const char *digest_option(const Key *k) { return k->which == CERT_VX ? "-sha256" : "-sha1"; }
// Also the length of a signature: a 2048-bit modulus gives 256 bytes. 0 means that the key has no
// numbers yet.
int modulus_bytes(const Key *k) { return k->n != nullptr ? BN_num_bytes(k->n) : 0; }

// ---- the URI ----

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Values may carry %XX for the separators.
bool unescape(const std::string &in, std::string *out) {
    // Turns %XX back into one byte, so that a path can hold a ';' or a '%'. For "a%3Bb" the digits
    // 3 and B give 3 * 16 + 11 = 59, which is ';', and the result is "a;b".
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        // Both digits must be there: in "%3" i is 0 and the size 2, so 2 >= 2 refuses it, while
        // "%3B" with size 3 passes.
        if (i + 2 >= in.size()) return false;
        const int hi = hexval(in[i + 1]), lo = hexval(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        const char c = static_cast<char>(hi * 16 + lo);
        // A zero byte would end the string early wherever it is passed on with c_str(), and
        // another file than the one written would be opened.
        if (c == '\0') return false;
        out->push_back(c);
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

// The values are already unescaped. has_state_dir doubles as the "seen" flag for that attribute in
// parse_uri.
struct Uri {
    std::string keyset, key, state_dir;
    bool has_state_dir = false;
};

// Fills u from the text and returns false on a refusal, when u may be partly filled and must not
// be used. Another scheme fails without an error, since such a URI is for another loader; every
// later failure raises kBadUri with the expected form.
bool parse_uri(ProvCtx *pc, const char *text, Uri *u) {
    static const char kScheme[] = "vexir:";
    const char *usage = "expected vexir:keyset=PATH;key=sd|vx[;state-dir=DIR]";
    if (std::strncmp(text, kScheme, sizeof kScheme - 1) != 0) return false;  // not ours
    std::string rest = text + sizeof kScheme - 1;
    bool seen_keyset = false, seen_key = false;
    size_t start = 0;
    // The bound includes size() so that a trailing ';' gives one last, empty attribute and is
    // refused. In "keyset=a;key=sd" the rounds start at 0 and 9, and the next start, 16, is past
    // the length of 15.
    while (start <= rest.size()) {
        size_t end = rest.find(';', start);
        if (end == std::string::npos) end = rest.size();
        const std::string attr = rest.substr(start, end - start);
        // Split at the first '=', so a value may contain further ones without escaping.
        const size_t eq = attr.find('=');
        if (attr.empty() || eq == std::string::npos) {
            refuse(pc, kBadUri, "%s: \"%s\" is no attribute=value; %s", text, attr.c_str(), usage);
            return false;
        }
        const std::string name = attr.substr(0, eq);
        std::string value;
        if (!unescape(attr.substr(eq + 1), &value) || value.empty()) {
            refuse(pc, kBadUri, "%s: the value of %s is empty or badly escaped (%%XX); %s", text, name.c_str(), usage);
            return false;
        }
        // Points at the flag and the field of the attribute found. slot stays null for an unknown
        // name, which is tested before seen is read.
        bool *seen = nullptr;
        std::string *slot = nullptr;
        if (name == "keyset") seen = &seen_keyset, slot = &u->keyset;
        else if (name == "key") seen = &seen_key, slot = &u->key;
        else if (name == "state-dir") seen = &u->has_state_dir, slot = &u->state_dir;
        // Repeats are refused, not overridden, so it is never unclear which of two key sets is
        // meant.
        if (slot == nullptr || *seen) {
            refuse(pc, kBadUri, "%s: %s attribute \"%s\"; %s", text, slot == nullptr ? "unknown" : "repeated",
                  name.c_str(), usage);
            return false;
        }
        *seen = true;
        *slot = value;
        start = end + 1;
    }
    if (!seen_keyset || !seen_key) {
        refuse(pc, kBadUri, "%s: %s is missing; %s", text, seen_keyset ? "key" : "keyset", usage);
        return false;
    }
    if (u->key != "sd" && u->key != "vx") {
        refuse(pc, kBadUri, "%s: key=%s: the device holds key=sd (a VEXIR key set) or key=vx (a ZEM key set)", text,
              u->key.c_str());
        return false;
    }
#ifndef VEXIR_PROVIDER_EMULATED
    // Refused here because a state directory would otherwise seem to choose a device that it
    // cannot choose.
    if (u->has_state_dir) {
        refuse(pc, kBadUri, "%s: state-dir applies to the emulated OS only; this provider reaches the TEE itself",
              text);
        return false;
    }
#endif
    return true;
}

// At most what a request can carry; a regular file only, never waited on.
bool read_keyset(ProvCtx *pc, const std::string &path, Bytes *out) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the file type test
    // below can refuse it. O_NOCTTY keeps a terminal named by mistake from becoming the
    // controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        refuse(pc, kKeySet, "cannot open key set %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Asked of the open descriptor and not of the path, so type and size belong to the very file
    // that is read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        refuse(pc, kKeySet, "key set %s is not a regular file", path.c_str());
    } else if (st.st_size <= 0 || st.st_size > static_cast<off_t>(VEXIR_BUFFER_MAX)) {
        refuse(pc, kKeySet, "key set %s has %lld bytes; a key set has 1 to %u", path.c_str(),
              static_cast<long long>(st.st_size), VEXIR_BUFFER_MAX);
        ok = false;
    } else {
        // The size was held to 1 up to VEXIR_BUFFER_MAX just above, so the cast is exact and the
        // allocation bounded.
        out->assign(static_cast<size_t>(st.st_size), 0);
        size_t got = 0;
        while (got < out->size()) {
            const ssize_t k = ::read(fd, out->data() + got, out->size() - got);
            if (k < 0 && errno == EINTR) continue;
            // An end of file before the expected size, as when the file shrinks meanwhile, leaves
            // got short, and the whole read is refused.
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
        ok = got == out->size();
        if (!ok) refuse(pc, kKeySet, "cannot read key set %s", path.c_str());
    }
    ::close(fd);
    return ok;
}

// Why a key set gave no certificate of the family asked for, in the words
// of what to do about it.
void explain_no_cert(ProvCtx *pc, vexir_device *dev, const Uri &u, const Bytes &ks, int32_t status) {
    // Copied before anything else, because the trial call below goes through the same library and
    // may replace the last message and hint.
    const std::string msg = vexir_last_message(), hint = vexir_last_hint();
    uint8_t other[VEXIR_BUFFER_MAX];
    size_t other_len = sizeof other;
    const bool want_sd = u.key == "sd";
    // The causes are tried from the most specific to the least, and each one raises a single
    // error. The last refusal passes on the library's own words.
    if (status == VEXIR_ERR_MISSING_FIELD) {
        refuse(pc, kKeySet, "key set %s has no certificates yet: run vexirctl store-certs on it first",
              u.keyset.c_str());
        return;
    }
    // Tries the other family on the same key set. If that gives a certificate, the key set is fine
    // and only key= in the URI is wrong. The certificate itself is not used.
    if (vexir_get_cert(dev, want_sd ? CERT_VX : CERT_SD, ks.data(), ks.size(), other, &other_len) == 0) {
        refuse(pc, kKeySet, "key set %s is a %s key set: name it with key=%s", u.keyset.c_str(),
              want_sd ? "ZEM" : "VEXIR", want_sd ? "vx" : "sd");
        return;
    }
    // A wrapped object names the TA it is for at bytes 24 to 39.
    static const uint8_t own[16] = VEXIR_TA_UUID_BYTES;
    // In the frame the access-control record starts at 20 and its flags take 4 bytes, which puts
    // the TA's UUID at 24. 72 is the frame's overhead, so the size test comes first and keeps both
    // compares within the data.
    if (ks.size() >= 72 && std::memcmp(ks.data(), "VXSO", 4) == 0 && std::memcmp(ks.data() + 24, own, 16) != 0) {
        refuse(pc, kKeySet, "key set %s was wrapped for another TA (TID), not %s: it cannot be opened here",
              u.keyset.c_str(), VEXIR_TA_UUID_STRING);
        return;
    }
    refuse(pc, kKeySet, "key set %s does not open on this device: %s (%s)", u.keyset.c_str(), msg.c_str(),
          hint.c_str());
}

// ---- store ----

struct StoreCtx {
    // State of one open URI. store_load moves step from 0 to 2 and makes the key on its first
    // call; store_close gives back the key and deletes this.
    ProvCtx *pc = nullptr;
    Uri uri;
    std::string text;
    // 0 means no filter; otherwise it is the one OSSL_STORE_INFO type that the caller wants.
    int expect = 0;
    int step = 0;  // 0: the key next, 1: the certificate, 2: done
    Key *key = nullptr;
};

// Only parses the URI. The key set is read and the device opened in the first store_load, so a
// missing file or device shows up there and not here.
void *store_open(void *provctx, const char *uri) {
    auto *pc = static_cast<ProvCtx *>(provctx);
    Uri u;
    if (uri == nullptr || !parse_uri(pc, uri, &u)) return nullptr;
    auto *s = new StoreCtx;
    s->pc = pc;
    s->uri = u;
    s->text = uri;
    return s;
}

const OSSL_PARAM *store_settable_ctx_params(void *) {
    static const OSSL_PARAM p[] = {OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr), OSSL_PARAM_END};
    return p;
}

int store_set_ctx_params(void *loaderctx, const OSSL_PARAM params[]) {
    auto *s = static_cast<StoreCtx *>(loaderctx);
    const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
    // A request without the parameter succeeds and leaves the filter as it was.
    return p == nullptr || OSSL_PARAM_get_int(p, &s->expect);
}

// Reads the key set and its certificate, and makes the key.
Key *make_key(StoreCtx *s) {
    ProvCtx *pc = s->pc;
    Bytes ks;
    // The file is read before the lock is taken, so a slow disk does not hold up signatures with
    // other keys.
    if (!read_keyset(pc, s->uri.keyset, &ks)) return nullptr;
    // Held to the end of the function: device(), vexir_get_cert and the trial call in
    // explain_no_cert must all work on the same open device.
    std::lock_guard<std::mutex> hold(pc->lock);
    vexir_device *dev = device(pc, s->uri.state_dir);
    if (dev == nullptr) return nullptr;
    const certType_t which = s->uri.key == "vx" ? CERT_VX : CERT_SD;
    uint8_t cert[VEXIR_BUFFER_MAX];
    size_t cert_len = sizeof cert;
    const int32_t r = vexir_get_cert(dev, which, ks.data(), ks.size(), cert, &cert_len);
    if (r != 0) {
        explain_no_cert(pc, dev, s->uri, ks, r);
        return nullptr;
    }
    const unsigned char *p = cert;
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert_len));
    // The get0 call only lends the key, which goes away with x. n and e below are fresh copies
    // made by OpenSSL, so x can be freed before they are stored.
    EVP_PKEY *pub = x != nullptr ? X509_get0_pubkey(x) : nullptr;
    BIGNUM *n = nullptr, *e = nullptr;
    // The first call may have made n before the second fails, which is why the refusal frees both;
    // BN_free accepts null.
    if (pub == nullptr || !EVP_PKEY_is_a(pub, "RSA") || EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        refuse(pc, kKeySet, "the certificate in key set %s carries no RSA public key OpenSSL can read",
              s->uri.keyset.c_str());
        BN_free(n);
        BN_free(e);
        X509_free(x);
        return nullptr;
    }
    X509_free(x);
    auto *k = new Key;
    k->pc = pc;
    k->has_private = true;
    k->which = which;
    k->keyset_path = s->uri.keyset;
    k->state_dir = s->uri.state_dir;
    k->keyset = std::move(ks);
    // Reads the size from k->keyset because ks was moved from on the line before.
    k->max_message = vexir_sign_data_max(nullptr, k->keyset.size());
    k->cert.assign(cert, cert + cert_len);
    k->n = n;
    k->e = e;
    return k;
}

int store_load(void *loaderctx, OSSL_CALLBACK *object_cb, void *object_cbarg, OSSL_PASSPHRASE_CALLBACK *, void *) {
    // Hands out at most one object per call: first the key, then the certificate. An object that
    // expect filters out is passed over within the same call, so with expect set to the
    // certificate the first call goes through step 0 and delivers it at step 1.
    auto *s = static_cast<StoreCtx *>(loaderctx);
    if (s->key == nullptr && s->step < 2) {
        s->key = make_key(s);
        if (s->key == nullptr) {
            // A failure ends the store, so that store_eof stops the caller's loop and the same
            // error is not raised again and again.
            s->step = 2;
            return 0;
        }
    }
    if (s->step == 0) {
        // The step moves on before the callback runs, so an object whose callback fails is not
        // offered a second time.
        s->step = 1;
        if (s->expect == 0 || s->expect == OSSL_STORE_INFO_PKEY || s->expect == OSSL_STORE_INFO_PUBKEY) {
            int type = OSSL_OBJECT_PKEY;
            // The reference handed over is the pointer itself, sizeof(Key *) bytes of it. km_load
            // reads it back during the callback and takes its own count, so the key outlives this
            // store.
            Key *ref = s->key;
            OSSL_PARAM params[] = {
                OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &type),
                OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char *>("RSA"), 0),
                OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &ref, sizeof ref),
                OSSL_PARAM_END,
            };
            return object_cb(params, object_cbarg);
        }
    }
    if (s->step == 1) {
        s->step = 2;
        if (s->expect == 0 || s->expect == OSSL_STORE_INFO_CERT) {
            int type = OSSL_OBJECT_CERT;
            OSSL_PARAM params[] = {
                OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &type),
                OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_DATA, s->key->cert.data(), s->key->cert.size()),
                OSSL_PARAM_END,
            };
            return object_cb(params, object_cbarg);
        }
    }
    // Reached when nothing was left to deliver, for example on the second call when only the key
    // was wanted. step is 2 by then, so store_eof reports the end and not an error.
    return 0;
}

int store_eof(void *loaderctx) { return static_cast<StoreCtx *>(loaderctx)->step >= 2; }

int store_close(void *loaderctx) {
    auto *s = static_cast<StoreCtx *>(loaderctx);
    // Drops the store's own count only; keys that OpenSSL loaded through km_load live on. key may
    // be null if nothing was loaded.
    key_unref(s->key);
    delete s;
    return 1;
}

// ---- key management ----

void *km_new(void *provctx) {
    // An empty key without a private half, to be filled by km_import. Keys that can sign come from
    // make_key through km_load and not from here.
    auto *k = new Key;
    k->pc = static_cast<ProvCtx *>(provctx);
    return k;
}

void km_free(void *keydata) { key_unref(static_cast<Key *>(keydata)); }

void *km_load(const void *reference, size_t reference_sz) {
    // The size test is the only check on the form of a reference; the bytes are then taken as the
    // pointer that store_load put there.
    if (reference == nullptr || reference_sz != sizeof(Key *)) return nullptr;
    Key *k = *static_cast<Key *const *>(reference);
    ++k->refs;
    return k;
}

int km_has(const void *keydata, int selection) {
    const auto *k = static_cast<const Key *>(keydata);
    if (k == nullptr) return 0;
    // Each part asked for must be present. The private part is only a flag, as the key set stays
    // wrapped and no private number is held here.
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && k->n == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !k->has_private) return 0;
    return 1;
}

int km_match(const void *a, const void *b, int selection) {
    const auto *x = static_cast<const Key *>(a), *y = static_cast<const Key *>(b);
    if (x == y) return 1;
    // Without a key part in the selection there is nothing to compare, so the keys count as
    // matching. Otherwise the public numbers decide, and a device key matches an imported public
    // key with the same n and e.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
    if (x->n == nullptr || y->n == nullptr) return 0;
    return BN_cmp(x->n, y->n) == 0 && BN_cmp(x->e, y->e) == 0;
}

int km_get_params(void *keydata, OSSL_PARAM params[]) {
    const auto *k = static_cast<const Key *>(keydata);
    // Each parameter is answered only if the caller asked for it. Bits, security bits and size are
    // 0 for a key without numbers, while a request for n or e itself then fails.
    const int bits = k->n != nullptr ? BN_num_bits(k->n) : 0;
    OSSL_PARAM *p;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr && !OSSL_PARAM_set_int(p, bits)) return 0;
    // The -1 says that there is no separate subgroup size, so the strength is estimated from the
    // modulus length alone.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
        !OSSL_PARAM_set_int(p, BN_security_bits(bits, -1)))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
        !OSSL_PARAM_set_int(p, modulus_bytes(k)))
        return 0;
    // The TA hashes with one digest per key: programs that pick a digest
    // from the key (req, x509, cms) get that one.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST)) != nullptr &&
        !OSSL_PARAM_set_utf8_string(p, digest_of(k)))
        return 0;
    // Given only for keys that can sign, since the TA's fixed digest limits signing and not what a
    // public key may verify.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MANDATORY_DIGEST)) != nullptr && k->has_private &&
        !OSSL_PARAM_set_utf8_string(p, digest_of(k)))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_N)) != nullptr && (k->n == nullptr || !OSSL_PARAM_set_BN(p, k->n)))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_E)) != nullptr && (k->e == nullptr || !OSSL_PARAM_set_BN(p, k->e)))
        return 0;
    return 1;
}

const OSSL_PARAM *km_gettable_params(void *) {
    static const OSSL_PARAM p[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_MANDATORY_DIGEST, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_END,
    };
    return p;
}

// What km_export gives and km_import needs; km_types returns this list for both.
const OSSL_PARAM kPublicTypes[] = {
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
    OSSL_PARAM_END,
};

// Only the public half ever leaves: a request that includes the private
// key is refused, so that OpenSSL signs here rather than with a copy
// elsewhere that has no private key.
int km_export(void *keydata, int selection, OSSL_CALLBACK *cb, void *cbarg) {
    const auto *k = static_cast<const Key *>(keydata);
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 || k->n == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    int ok = b != nullptr && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, k->n) &&
             OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, k->e) && (params = OSSL_PARAM_BLD_to_param(b)) != nullptr;
    // The parameters live only for the length of the callback, so the receiver has to copy what it
    // keeps. The frees below run on success and failure alike and accept null.
    if (ok) ok = cb(params, cbarg);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return ok;
}

int km_import(void *keydata, int selection, const OSSL_PARAM params[]) {
    auto *k = static_cast<Key *>(keydata);
    // A key loaded from a key set is never overwritten, so its public numbers cannot come apart
    // from the wrapped key that signs.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 || k->has_private) return 0;
    const OSSL_PARAM *pn = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N);
    const OSSL_PARAM *pe = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E);
    if (pn == nullptr || pe == nullptr) return 0;
    BIGNUM *n = nullptr, *e = nullptr;
    if (!OSSL_PARAM_get_BN(pn, &n) || !OSSL_PARAM_get_BN(pe, &e)) {
        BN_free(n);
        BN_free(e);
        return 0;
    }
    // The old numbers go only after both new ones were read, so a failed import leaves the key as
    // it was.
    BN_free(k->n);
    BN_free(k->e);
    k->n = n, k->e = e;
    return 1;
}

const OSSL_PARAM *km_types(int selection) {
    // Null for a selection with a private part, in line with km_export and km_import, which refuse
    // it.
    return (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 ? nullptr : kPublicTypes;
}

const char *km_query_operation_name(int operation_id) {
    // Names the signature algorithm that OpenSSL should fetch for these keys; it has to match a
    // name in kSignatures.
    return operation_id == OSSL_OP_SIGNATURE ? "RSA" : nullptr;
}

// ---- signature ----

struct SigCtx {
    // One signing operation. The update calls only collect the message in msg, because the TA
    // takes it whole; the device is first used in sign_message. key holds a counted reference and
    // is null until digest_sign_init.
    ProvCtx *pc = nullptr;
    Key *key = nullptr;
    Bytes msg;
    size_t max = 0;  // the most the TA's request takes beside the key set
};

void *sig_newctx(void *provctx, const char *) {
    auto *c = new SigCtx;
    c->pc = static_cast<ProvCtx *>(provctx);
    return c;
}

void sig_freectx(void *ctx) {
    auto *c = static_cast<SigCtx *>(ctx);
    // The message may be confidential and might still be here if the operation was dropped before
    // its signature was made.
    OPENSSL_cleanse(c->msg.data(), c->msg.size());
    key_unref(c->key);
    delete c;
}

void *sig_dupctx(void *ctx) {
    const auto *c = static_cast<const SigCtx *>(ctx);
    // The copy has its own message, so both can go on separately, but shares the key. The copied
    // pointer needs a count of its own, or the two sig_freectx calls would release one reference
    // twice.
    auto *d = new SigCtx(*c);
    if (d->key != nullptr) ++d->key->refs;
    return d;
}

bool digest_matches(SigCtx *c, const char *mdname) {
    // No name means that the caller leaves the choice to the key. Needs c->key to be set
    // otherwise.
    if (mdname == nullptr || mdname[0] == '\0') return true;
    EVP_MD *md = EVP_MD_fetch(nullptr, mdname, nullptr);
    // Compared through a fetched digest and not as text, so that aliases count: "SHA256" and
    // "SHA2-256" are the same digest to EVP_MD_is_a.
    const bool ok = md != nullptr && EVP_MD_is_a(md, digest_of(c->key));
    EVP_MD_free(md);
    if (!ok)
        refuse(c->pc, kUnsupported,
              "the %s key signs with %s only (the TA hashes the message itself), not %s: use %s",
              c->key->which == CERT_VX ? "VX" : "SD", c->key->which == CERT_VX ? "SHA-256" : "SHA-1", mdname,
              digest_option(c->key));
    return ok;
}

int sig_set_ctx_params(void *ctx, const OSSL_PARAM params[]) {
    auto *c = static_cast<SigCtx *>(ctx);
    // Null parameters are a success with nothing to do, which sig_digest_sign_init relies on.
    // Parameters not looked at here are ignored without an error.
    if (params == nullptr) return 1;
    const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE);
    if (p != nullptr) {
        int mode = 0;
        const char *name = nullptr;
        // The padding may come as a number or as a name, and both forms must mean PKCS#1 v1.5. Any
        // other type leaves pkcs1 false and is refused.
        const bool pkcs1 = (p->data_type == OSSL_PARAM_INTEGER && OSSL_PARAM_get_int(p, &mode) && mode == RSA_PKCS1_PADDING) ||
                           (p->data_type == OSSL_PARAM_UTF8_STRING && OSSL_PARAM_get_utf8_string_ptr(p, &name) &&
                            std::strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0);
        if (!pkcs1) {
            refuse(c->pc, kUnsupported,
                  "the device signs RSASSA-PKCS1-v1_5 only; %s padding is not available (TLS 1.3 needs RSA-PSS: "
                  "use TLS 1.2 and offer PKCS#1 v1.5 signature algorithms, e.g. -client_sigalgs RSA+SHA256)",
                  name != nullptr ? name : (mode == RSA_PKCS1_PSS_PADDING ? "PSS" : "that"));
            return 0;
        }
    }
    p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
    // Before a key is set there is nothing to compare the digest with, so it is let through
    // unchecked at that point.
    if (p != nullptr && c->key != nullptr) {
        const char *md = nullptr;
        if (!OSSL_PARAM_get_utf8_string_ptr(p, &md) || !digest_matches(c, md)) return 0;
    }
    return 1;
}

const OSSL_PARAM *sig_settable_ctx_params(void *, void *) {
    static const OSSL_PARAM p[] = {
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_END,
    };
    return p;
}

int sig_get_ctx_params(void *ctx, OSSL_PARAM params[]) {
    auto *c = static_cast<SigCtx *>(ctx);
    OSSL_PARAM *p;
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID)) != nullptr) {
        // sha1WithRSAEncryption or sha256WithRSAEncryption, NULL parameters.
        static const uint8_t sha1_rsa[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                           0xf7, 0x0d, 0x01, 0x01, 0x05, 0x05, 0x00};
        static const uint8_t sha256_rsa[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                             0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
        const bool vx = c->key != nullptr && c->key->which == CERT_VX;
        // Both encodings are 15 bytes long, so the size of one serves for either. Without a key
        // there is no digest to name, and the request fails.
        if (c->key == nullptr || !OSSL_PARAM_set_octet_string(p, vx ? sha256_rsa : sha1_rsa, sizeof sha1_rsa))
            return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) != nullptr) {
        // Answers in the form in which the caller asked, number or name.
        const bool ok = p->data_type == OSSL_PARAM_INTEGER ? OSSL_PARAM_set_int(p, RSA_PKCS1_PADDING)
                                                           : OSSL_PARAM_set_utf8_string(p, OSSL_PKEY_RSA_PAD_MODE_PKCSV15);
        if (!ok) return 0;
    }
    if ((p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST)) != nullptr &&
        (c->key == nullptr || !OSSL_PARAM_set_utf8_string(p, digest_of(c->key))))
        return 0;
    return 1;
}

const OSSL_PARAM *sig_gettable_ctx_params(void *, void *) {
    static const OSSL_PARAM p[] = {
        OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_END,
    };
    return p;
}

int sig_digest_sign_init(void *ctx, const char *mdname, void *provkey, const OSSL_PARAM params[]) {
    auto *c = static_cast<SigCtx *>(ctx);
    auto *k = static_cast<Key *>(provkey);
    // A null key means a fresh start with the key already in the context; with none there either,
    // the call fails below.
    if (k != nullptr) {
        if (!k->has_private) {
            refuse(c->pc, kUnsupported, "this key holds only a public half; load it from a vexir: URI to sign");
            return 0;
        }
        // The new count is taken before the old one is dropped. If both are the same key and this
        // context held the last reference, the other order would free it in between.
        ++k->refs;
        key_unref(c->key);
        c->key = k;
    }
    if (c->key == nullptr) return 0;
    // Throws away what an earlier, unfinished operation collected, so that it cannot become part
    // of the next signature.
    OPENSSL_cleanse(c->msg.data(), c->msg.size());
    c->msg.clear();
    c->max = c->key->max_message;
    return digest_matches(c, mdname) && sig_set_ctx_params(ctx, params);
}

bool fits(SigCtx *c, size_t more) {
    // Counts what is already collected plus the new part. With max 3000 and 2900 bytes held, 100
    // more fit and 101 are refused, before anything is appended.
    if (c->msg.size() + more <= c->max) return true;
    refuse(c->pc, kTooLarge,
          "the TA signs the message whole and hashes it itself: with the %zu-byte key set %s at most %zu bytes fit "
          "one request, this message has %zu or more; sign a digest or manifest of larger data instead",
          c->key->keyset.size(), c->key->keyset_path.c_str(), c->max, c->msg.size() + more);
    return false;
}

int sig_digest_sign_update(void *ctx, const unsigned char *data, size_t datalen) {
    auto *c = static_cast<SigCtx *>(ctx);
    // A refused part leaves msg as it was and fails the call. Refusing here spares the caller from
    // sending all of a large file only to fail at the end.
    if (c->key == nullptr || !fits(c, datalen)) return 0;
    c->msg.insert(c->msg.end(), data, data + datalen);
    return 1;
}

int sign_message(SigCtx *c, unsigned char *sig, size_t *siglen, size_t sigsize) {
    // The shared end of both ways to sign. Asking for the size, a buffer that is too small and a
    // device that does not open all leave msg in place, so the caller can try again. Once
    // vexir_sign has run the message is gone, whatever its result.
    const size_t need = static_cast<size_t>(modulus_bytes(c->key));
    // OpenSSL asks for the size with a null buffer first. This must not touch the device or the
    // message, as the real call follows.
    if (sig == nullptr) {
        *siglen = need;
        return 1;
    }
    if (sigsize < need) {
        refuse(c->pc, kRefused, "a %zu-byte buffer cannot take the %zu-byte signature", sigsize, need);
        return 0;
    }
    // Held through the signature and the error text below, so that no other key's call closes the
    // device or uses the session in between.
    std::lock_guard<std::mutex> hold(c->pc->lock);
    vexir_device *dev = device(c->pc, c->key->state_dir);
    if (dev == nullptr) return 0;
    // Capacity going in, the true signature length coming out; *siglen is set only on success.
    size_t n = sigsize;
    const int32_t r = vexir_sign(dev, c->key->which, nullptr, c->key->keyset.data(), c->key->keyset.size(),
                                 c->msg.data(), c->msg.size(), sig, &n);
    OPENSSL_cleanse(c->msg.data(), c->msg.size());
    c->msg.clear();
    if (r != 0) {
        refuse(c->pc, kRefused, "signing with key set %s: %s (%s)", c->key->keyset_path.c_str(), vexir_last_message(),
              vexir_last_hint());
        return 0;
    }
    *siglen = n;
    return 1;
}

int sig_digest_sign_final(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize) {
    auto *c = static_cast<SigCtx *>(ctx);
    return c->key != nullptr && sign_message(c, sig, siglen, sigsize);
}

int sig_digest_sign(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
                    size_t tbslen) {
    auto *c = static_cast<SigCtx *>(ctx);
    if (c->key == nullptr) return 0;
    // A size query has to work before the message is looked at, so it skips the fits test and
    // keeps what msg holds.
    if (sig == nullptr) return sign_message(c, nullptr, siglen, 0);
    if (!fits(c, tbslen)) return 0;
    // Replaces the collected message and does not append to it: a one-shot call signs tbs and
    // nothing else.
    c->msg.assign(tbs, tbs + tbslen);
    return sign_message(c, sig, siglen, sigsize);
}

// A digest computed elsewhere cannot be signed: the TA takes the message.
int sig_sign_init(void *ctx, void *provkey, const OSSL_PARAM[]) {
    auto *c = static_cast<SigCtx *>(ctx);
    const auto *k = static_cast<const Key *>(provkey);
    // Refuses at the start of the operation, where the error can name the right command for the
    // key. Without a key it falls back to the SHA-1 name in one place and -sha256 in the other, as
    // examples only.
    refuse(c->pc, kUnsupported,
          "the device hashes the message itself and cannot sign a digest computed outside it: give the message "
          "(pkeyutl -sign -rawin -digest %s, or dgst %s -sign)",
          k != nullptr && k->which == CERT_VX ? "sha256" : "sha1", k != nullptr ? digest_option(k) : "-sha256");
    return 0;
}

// Cannot be reached with success, since sig_sign_init always fails; it is there to complete the
// pair in kSignature.
int sig_sign(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t) { return 0; }

// ---- text output ----

// `openssl pkey -text` of a device key: the public half as OpenSSL prints
// it, and where the private half lives instead of its numbers.
void *enc_newctx(void *provctx) { return provctx; }
// The encoder's context is the provider context itself, which teardown deletes, so nothing may be
// freed here.
void enc_freectx(void *) {}
int enc_does_selection(void *, int selection) {
    // Public and private selections are both taken, since enc_encode has something to print for
    // either.
    return (selection & (OSSL_KEYMGMT_SELECT_KEYPAIR)) != 0;
}

int enc_encode(void *ctx, OSSL_CORE_BIO *out, const void *obj_raw, const OSSL_PARAM[], int selection,
               OSSL_PASSPHRASE_CALLBACK *, void *) {
    auto *pc = static_cast<ProvCtx *>(ctx);
    const auto *k = static_cast<const Key *>(obj_raw);
    if (k == nullptr || k->n == nullptr || c_bio_write_ex == nullptr) return 0;
    // The public text comes from the default provider's own printer.
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    // Asks for the default provider by name; otherwise the fetch might give this provider's own
    // RSA, which has no printer but this one.
    EVP_PKEY_CTX *fc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", "provider=default");
    EVP_PKEY *pub = nullptr;
    BIO *mem = BIO_new(BIO_s_mem());
    // One chain, so that the first failure skips the rest. The frees at the end then run in every
    // case and accept null.
    int ok = b != nullptr && fc != nullptr && mem != nullptr && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, k->n) &&
             OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, k->e) &&
             (params = OSSL_PARAM_BLD_to_param(b)) != nullptr && EVP_PKEY_fromdata_init(fc) == 1 &&
             EVP_PKEY_fromdata(fc, &pub, EVP_PKEY_PUBLIC_KEY, params) == 1 && EVP_PKEY_print_public(mem, pub, 0, nullptr) == 1;
    if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && k->has_private)
        ok = BIO_printf(mem,
                        "Private-Key: held by the VEXIR TA, wrapped in key set %s (key=%s); no private number "
                        "leaves the device\n",
                        k->keyset_path.c_str(), k->which == CERT_VX ? "vx" : "sd") > 0;
    char *text = nullptr;
    // text points into mem and is not a copy, so it must be written before BIO_free. The target is
    // a core BIO, not a BIO of this library, and can only be written through the core's callback.
    const long len = ok ? BIO_get_mem_data(mem, &text) : 0;
    size_t written = 0;
    ok = ok && len > 0 && c_bio_write_ex(out, text, static_cast<size_t>(len), &written) == 1;
    if (!ok) refuse(pc, kUnsupported, "cannot print the key");
    BIO_free(mem);
    EVP_PKEY_free(pub);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return ok;
}

// ---- the provider ----

#define FN(id, f) {id, reinterpret_cast<void (*)(void)>(f)}

// The order of use is open, optional parameters, then load until eof, then close. The {0, nullptr}
// entry ends this and each of the other tables.
const OSSL_DISPATCH kStore[] = {
    FN(OSSL_FUNC_STORE_OPEN, store_open),
    FN(OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, store_settable_ctx_params),
    FN(OSSL_FUNC_STORE_SET_CTX_PARAMS, store_set_ctx_params),
    FN(OSSL_FUNC_STORE_LOAD, store_load),
    FN(OSSL_FUNC_STORE_EOF, store_eof),
    FN(OSSL_FUNC_STORE_CLOSE, store_close),
    {0, nullptr},
};

// The import and export lists share km_types, as only n and e pass in either direction.
const OSSL_DISPATCH kKeymgmt[] = {
    FN(OSSL_FUNC_KEYMGMT_NEW, km_new),
    FN(OSSL_FUNC_KEYMGMT_FREE, km_free),
    FN(OSSL_FUNC_KEYMGMT_LOAD, km_load),
    FN(OSSL_FUNC_KEYMGMT_HAS, km_has),
    FN(OSSL_FUNC_KEYMGMT_MATCH, km_match),
    FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, km_get_params),
    FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, km_gettable_params),
    FN(OSSL_FUNC_KEYMGMT_IMPORT, km_import),
    FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, km_types),
    FN(OSSL_FUNC_KEYMGMT_EXPORT, km_export),
    FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, km_types),
    FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, km_query_operation_name),
    {0, nullptr},
};

// Has no verify entries, so OpenSSL takes verification to another provider and moves the public
// half there through km_export. The plain sign pair is listed only to refuse with a useful
// message.
const OSSL_DISPATCH kSignature[] = {
    FN(OSSL_FUNC_SIGNATURE_NEWCTX, sig_newctx),
    FN(OSSL_FUNC_SIGNATURE_FREECTX, sig_freectx),
    FN(OSSL_FUNC_SIGNATURE_DUPCTX, sig_dupctx),
    FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, sig_sign_init),
    FN(OSSL_FUNC_SIGNATURE_SIGN, sig_sign),
    FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, sig_digest_sign_init),
    FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, sig_digest_sign_update),
    FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, sig_digest_sign_final),
    FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN, sig_digest_sign),
    FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, sig_get_ctx_params),
    FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, sig_gettable_ctx_params),
    FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, sig_set_ctx_params),
    FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, sig_settable_ctx_params),
    {0, nullptr},
};

const OSSL_DISPATCH kEncoder[] = {
    FN(OSSL_FUNC_ENCODER_NEWCTX, enc_newctx),
    FN(OSSL_FUNC_ENCODER_FREECTX, enc_freectx),
    FN(OSSL_FUNC_ENCODER_DOES_SELECTION, enc_does_selection),
    FN(OSSL_FUNC_ENCODER_ENCODE, enc_encode),
    {0, nullptr},
};

// The property by which a caller can pick or avoid these implementations in a fetch.
const char kProps[] = "provider=vexir";
const OSSL_ALGORITHM kStores[] = {{"vexir", kProps, kStore, "VEXIR device keys"}, {nullptr, nullptr, nullptr, nullptr}};
// The same names and OID as the default provider's RSA, so programs that know RSA keys need no
// change. store_load gives "RSA" as the data type, which leads OpenSSL here.
const OSSL_ALGORITHM kKeymgmts[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProps, kKeymgmt, "RSA keys held by the VEXIR TA"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kSignatures[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProps, kSignature, "RSASSA-PKCS1-v1_5 in the VEXIR TA"},
    {nullptr, nullptr, nullptr, nullptr}};

// Carries output=text besides the provider name, so that it is chosen for text output only and not
// for PEM or DER.
const OSSL_ALGORITHM kEncoders[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=vexir,output=text", kEncoder, "device keys as text"},
    {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM *query_operation(void *, int operation_id, int *no_cache) {
    *no_cache = 0;
    // Null for any other kind of operation tells OpenSSL to look in other providers. The tables
    // are constant, and so *no_cache stays 0 and the answer may be kept.
    switch (operation_id) {
    case OSSL_OP_STORE: return kStores;
    case OSSL_OP_KEYMGMT: return kKeymgmts;
    case OSSL_OP_SIGNATURE: return kSignatures;
    case OSSL_OP_ENCODER: return kEncoders;
    default: return nullptr;
    }
}

// The core prints the text for a reason number that refuse_at passed on.
const OSSL_ITEM *get_reason_strings(void *) { return kReasons; }

const OSSL_PARAM *gettable_params(void *) {
    static const OSSL_PARAM p[] = {
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
        OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
        OSSL_PARAM_END,
    };
    return p;
}

// As with the key parameters, one that was not asked for is passed over. The strings are literals,
// so handing out pointers to them is enough. Status 1 means that the provider is working.
int get_params(void *, OSSL_PARAM params[]) {
    OSSL_PARAM *p;
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME)) != nullptr &&
        !OSSL_PARAM_set_utf8_ptr(p, "VEXIR device keys"))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION)) != nullptr &&
        !OSSL_PARAM_set_utf8_ptr(p, VEXIR_VERSION_STRING))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO)) != nullptr &&
        !OSSL_PARAM_set_utf8_ptr(p,
#ifdef VEXIR_PROVIDER_EMULATED
                                 "emulated OS"
#else
                                 "TEE through libteec"
#endif
                                 ))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS)) != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
    return 1;
}

void teardown(void *provctx) {
    auto *pc = static_cast<ProvCtx *>(provctx);
    // Takes no lock, so no key operation may be running any more. Keys do not keep the context
    // alive.
    vexir_close(pc->dev);
    delete pc;
}

const OSSL_DISPATCH kProvider[] = {
    FN(OSSL_FUNC_PROVIDER_TEARDOWN, teardown),
    FN(OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, gettable_params),
    FN(OSSL_FUNC_PROVIDER_GET_PARAMS, get_params),
    FN(OSSL_FUNC_PROVIDER_QUERY_OPERATION, query_operation),
    FN(OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, get_reason_strings),
    {0, nullptr},
};

}  // namespace

// The one exported symbol, called by OpenSSL when it loads the module. It takes the core's
// callbacks from in and hands back this provider's context and its function table.
extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE *handle,
                                                                         const OSSL_DISPATCH *in,
                                                                         const OSSL_DISPATCH **out, void **provctx) {
    for (; in != nullptr && in->function_id != 0; ++in) {
        switch (in->function_id) {
        case OSSL_FUNC_CORE_NEW_ERROR: c_new_error = OSSL_FUNC_core_new_error(in); break;
        case OSSL_FUNC_CORE_SET_ERROR_DEBUG: c_set_error_debug = OSSL_FUNC_core_set_error_debug(in); break;
        case OSSL_FUNC_CORE_VSET_ERROR: c_vset_error = OSSL_FUNC_core_vset_error(in); break;
        case OSSL_FUNC_BIO_WRITE_EX: c_bio_write_ex = OSSL_FUNC_BIO_write_ex(in); break;
        // The core offers more functions than are used here; unknown ones are skipped, so a newer
        // core does no harm.
        default: break;
        }
    }
    // No device is opened yet. That waits until a key is loaded, so loading the provider works
    // without a device.
    auto *pc = new ProvCtx;
    pc->handle = handle;
    *provctx = pc;
    *out = kProvider;
    return 1;
}
