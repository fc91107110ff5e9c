// The secure-object service: AES-256-GCM under a key derived from the
// device-unique key, with the access-control record bound in as associated
// data. Only the OS holds the device key; only the TA named in an object
// gets it unwrapped.
#include "posix_fcntl.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "os_internal.h"
#include "tee/emulator.h"
#include "tee/faults.h"
#include "tee/secure_object.h"
#include "zelt_secure_object.h"

namespace {

using tee::detail::wipe;
namespace so = tee::secure_object;

const char kKeyFile[] = "device_key";

// Holds a secret on the system heap and clears it on every exit.
template <size_t N>
struct Secret {
    uint8_t b[N] = {};
    ~Secret() { wipe(b, N); }
};

struct SecretBuffer {
    std::vector<uint8_t> v;
    explicit SecretBuffer(size_t n) : v(n, 0) {}
    ~SecretBuffer() { wipe(v.data(), v.size()); }
};

TEE_Result refuse(TEE_Result r, const std::string &why) {
    tee::detail::set_last_error(why);
    return r;
}

// Makes a new device key visible under its final name only once it is
// complete, so no reader ever sees a partial key; a key already there (a
// concurrent creator's) is kept.
TEE_Result create_device_key(int dfd, const std::string &dir) {
    Secret<so::kDeviceKeyLen> key;
    tee::detail::system_random(key.b, sizeof key.b);
    uint8_t tag[8] = {};
    tee::detail::system_random(tag, sizeof tag);
    char suffix[17];
    for (int i = 0; i < 8; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", tag[i]);
    const std::string tmp_name = std::string(".") + kKeyFile + "." + suffix;
    const std::string tmp = dir + "/" + tmp_name;
    const std::string path = dir + "/" + kKeyFile;
    int fd = openat(dfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0600);
    if (fd < 0) {
        const int e = errno;
        return refuse(tee::detail::storage_error(e),
                      "cannot create device key " + tmp + ": " + std::strerror(e));
    }
    bool ok = write(fd, key.b, sizeof key.b) == static_cast<ssize_t>(sizeof key.b) &&
              fsync(fd) == 0;
    int e = errno;
    ok = close(fd) == 0 && ok;
    if (ok && linkat(dfd, tmp_name.c_str(), dfd, kKeyFile, 0) != 0 && errno != EEXIST) {
        e = errno;
        ok = false;
    }
    unlinkat(dfd, tmp_name.c_str(), 0);
    if (!ok)
        return refuse(tee::detail::storage_error(e),
                      "cannot create device key " + path + ": " + std::strerror(e));
    (void)fsync(dfd);
    return TEE_SUCCESS;
}

// Opens the device key of the directory `dfd` and checks it; the open
// descriptor in *out.
TEE_Result open_checked_key(int dfd, const std::string &dir, int *out) {
    const std::string path = dir + "/" + kKeyFile;
    // Non-blocking so that a FIFO planted there cannot stall the OS.
    int fd = openat(dfd, kKeyFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            return refuse(TEE_ERROR_ITEM_NOT_FOUND,
                          "no device at " + dir + ": it holds no " + kKeyFile);
        if (e == ELOOP)
            return refuse(TEE_ERROR_SECURITY, "device key " + path +
                                                  " is a symbolic link, which is not followed");
        return refuse(TEE_ERROR_ACCESS_DENIED,
                      "cannot open device key " + path + ": " + std::strerror(e));
    }
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0)
        why = "cannot stat device key " + path + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "device key " + path + " is not a regular file";
    else if (!tee::detail::check_owner(st, "device key " + path, &why)) {
    } else if ((st.st_mode & 077) != 0)
        why = "device key " + path + " has mode " + tee::detail::octal_mode(st.st_mode) +
              "; it must not be accessible by group or others (chmod 600)";
    else if (st.st_nlink != 1)
        why = "device key " + path + " has " + std::to_string(st.st_nlink) +
              " links; another name for it elsewhere could hand it out (remove the extra link)";
    else if (st.st_size != static_cast<off_t>(so::kDeviceKeyLen))
        why = "device key " + path + " has " + std::to_string(st.st_size) + " bytes, expected " +
              std::to_string(so::kDeviceKeyLen);
    if (!why.empty()) {
        close(fd);
        return refuse(TEE_ERROR_SECURITY, why);
    }
    *out = fd;
    return TEE_SUCCESS;
}

// Reads the device key from `fd`, opened and checked by open_checked_key.
TEE_Result read_device_key(int fd, const std::string &dir, uint8_t key[so::kDeviceKeyLen]) {
    size_t got = 0;
    int e = 0;
    while (got < so::kDeviceKeyLen) {
        ssize_t n = read(fd, key + got, so::kDeviceKeyLen - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != so::kDeviceKeyLen) {
        wipe(key, so::kDeviceKeyLen);
        return refuse(TEE_ERROR_SECURITY, "cannot read device key " + dir + "/" + kKeyFile +
                                              (e ? std::string(": ") + std::strerror(e) : ""));
    }
    return TEE_SUCCESS;
}

// HMAC-SHA256 (RFC 2104) of m1 || m2 under a key of at most one block, on
// libcrypto's low-level SHA-256: an EVP MAC or KDF would make the first
// boot of every process fetch from the default provider, which builds
// libcrypto's whole digest and KDF tables (about a millisecond each).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *m1, size_t m1_len,
                 const uint8_t *m2, size_t m2_len, uint8_t out[32]) {
    constexpr size_t kBlock = 64;
    if (key_len > kBlock) return false;
    Secret<kBlock> pad;
    Secret<32> inner;
    struct State {
        SHA256_CTX c;
        ~State() { wipe(&c, sizeof c); }
    } state;
    SHA256_CTX *ctx = &state.c;
    for (size_t i = 0; i < kBlock; ++i)
        pad.b[i] = static_cast<uint8_t>((i < key_len ? key[i] : 0) ^ 0x36);
    bool ok = SHA256_Init(ctx) == 1 && SHA256_Update(ctx, pad.b, kBlock) == 1 &&
              SHA256_Update(ctx, m1, m1_len) == 1 &&
              (m2_len == 0 || SHA256_Update(ctx, m2, m2_len) == 1) && SHA256_Final(inner.b, ctx) == 1;
    for (size_t i = 0; i < kBlock; ++i) pad.b[i] ^= 0x36 ^ 0x5c;
    ok = ok && SHA256_Init(ctx) == 1 && SHA256_Update(ctx, pad.b, kBlock) == 1 &&
         SHA256_Update(ctx, inner.b, sizeof inner.b) == 1 && SHA256_Final(out, ctx) == 1;
    return ok;
}
#pragma GCC diagnostic pop

// HKDF-SHA256 (RFC 5869) with no salt (a block of zeros) and one output
// block: PRK = HMAC(0^32, device key), key = HMAC(PRK, info || 0x01).
TEE_Result derive_wrap_key(const uint8_t device_key[so::kDeviceKeyLen], uint8_t out[32]) {
    const uint8_t zero_salt[32] = {};
    const uint8_t counter = 1;
    Secret<32> prk;
    const bool ok =
        hmac_sha256(zero_salt, sizeof zero_salt, device_key, so::kDeviceKeyLen, nullptr, 0, prk.b) &&
        hmac_sha256(prk.b, sizeof prk.b, reinterpret_cast<const uint8_t *>(so::kKdfInfo),
                    sizeof so::kKdfInfo - 1, &counter, 1, out);
    if (!ok) wipe(out, 32);
    return ok ? TEE_SUCCESS : refuse(TEE_ERROR_GENERIC, "key derivation failed");
}

// AES-256-GCM for the objects. EVP_aes_256_gcm() as it is would be fetched
// from the default provider on first use, which builds libcrypto's whole
// cipher table (over a millisecond of every short process). A copy of the
// built-in method runs libcrypto's own GCM without that lookup: the same
// AES (AES-NI, or the constant-time vector AES, where the CPU has them) and
// GHASH code the provider calls, and the tag compared in constant time.
// Where the library cannot copy it, the method is used as it is. One copy
// serves the process; it holds no key.
class Gcm {
public:
    Gcm() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        copy_ = EVP_CIPHER_meth_dup(EVP_aes_256_gcm());
#pragma GCC diagnostic pop
    }
    ~Gcm() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        EVP_CIPHER_meth_free(copy_);
#pragma GCC diagnostic pop
    }
    Gcm(const Gcm &) = delete;
    Gcm &operator=(const Gcm &) = delete;
    const EVP_CIPHER *get() const { return copy_ != nullptr ? copy_ : EVP_aes_256_gcm(); }

private:
    EVP_CIPHER *copy_ = nullptr;
};

const EVP_CIPHER *gcm_cipher() {
    static const Gcm gcm;
    return gcm.get();
}

// The wrapping key of the booted device, derived once per boot like a
// hardware-unique key the OS holds: a page of its own, locked so it never
// reaches swap and left out of core dumps, wiped at shutdown. The device
// key it comes from is wiped as soon as the derivation is done.
struct HeldKey {
    uint8_t *page = nullptr;
    bool held = false;
};
HeldKey g_wrap_key;

uint8_t *wrap_key_storage() {
    if (g_wrap_key.page == nullptr) {
        const long ps = sysconf(_SC_PAGESIZE);
        const size_t len = ps > 0 ? static_cast<size_t>(ps) : 4096;
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        // Both are best effort: a lower RLIMIT_MEMLOCK or an old kernel
        // leaves the key in ordinary memory, which is still wiped.
        (void)mlock(p, len);
#ifdef MADV_DONTDUMP
        (void)madvise(p, len, MADV_DONTDUMP);
#endif
        g_wrap_key.page = static_cast<uint8_t *>(p);
    }
    return g_wrap_key.page;
}

// The held wrapping key, or null (reason set) when no device is booted.
const uint8_t *wrap_key() {
    if (!g_wrap_key.held) {
        refuse(TEE_ERROR_BAD_STATE, "the OS is not booted");
        return nullptr;
    }
    return g_wrap_key.page;
}

uint32_t unwrap_object(const uint8_t *in, uint32_t in_len, uint8_t *plain, uint32_t *plain_len) {
    if (tee::faults::should_fail(tee::faults::Kind::Unwrap))
        return refuse(TEE_ERROR_GENERIC, "unwrap failed (injected fault)");
    if (in == nullptr || plain_len == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    if (in_len < so::kOverhead)
        return refuse(TEE_ERROR_BAD_FORMAT, "wrapped object shorter than its frame");
    if (!so::has_header(in)) return refuse(TEE_ERROR_BAD_FORMAT, "not a wrapped object of this format");
    uint8_t ta[16] = {};
    if (!tee::detail::loaded_ta_uuid(ta)) return refuse(TEE_ERROR_BAD_STATE, "no TA is loaded");
    const uint8_t *acl = in + so::kAclOffset;
    if (!so::acl_admits(acl, ta))
        return refuse(TEE_ERROR_ACCESS_DENIED, "wrapped object belongs to another TA");
    const uint32_t n = in_len - so::kOverhead;
    if (so::too_short(n, plain_len)) return TEE_ERROR_SHORT_BUFFER;
    if (plain == nullptr && n != 0) return TEE_ERROR_BAD_PARAMETERS;

    const uint8_t *key = wrap_key();
    if (key == nullptr) return TEE_ERROR_BAD_STATE;
    // Into a private buffer: nothing reaches the caller before the tag holds.
    SecretBuffer out(n);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, gcm_cipher(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, so::kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, in + so::kNonceOffset) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, in, so::kCiphertextOffset) == 1 &&
              (n == 0 || EVP_DecryptUpdate(ctx, out.v.data(), &len, in + so::kCiphertextOffset,
                                           static_cast<int>(n)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, so::kTagLen,
                                  const_cast<uint8_t *>(in + so::kCiphertextOffset + n)) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.v.data() + (n ? len : 0), &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return refuse(TEE_ERROR_MAC_INVALID,
                      "wrapped object does not authenticate (altered, or from another device)");
    if (n != 0) std::memcpy(plain, out.v.data(), n);
    *plain_len = n;
    return TEE_SUCCESS;
}

}  // namespace

namespace tee::detail {

TEE_Result open_device_key(int dfd, const std::string &dir, bool may_create, bool *created,
                           std::string *why) {
    set_last_error(std::string());
    int fd = -1;
    TEE_Result r = open_checked_key(dfd, dir, &fd);
    if (r == TEE_ERROR_ITEM_NOT_FOUND && may_create) {
        r = create_device_key(dfd, dir);
        if (r == TEE_SUCCESS) {
            *created = true;
            r = open_checked_key(dfd, dir, &fd);
        }
    }
    if (r == TEE_SUCCESS) {
        uint8_t *held = wrap_key_storage();
        Secret<so::kDeviceKeyLen> dk;
        if (held == nullptr)
            r = refuse(TEE_ERROR_OUT_OF_MEMORY, "no memory to hold the wrapping key");
        else if ((r = read_device_key(fd, dir, dk.b)) == TEE_SUCCESS &&
                 (r = derive_wrap_key(dk.b, held)) == TEE_SUCCESS)
            g_wrap_key.held = true;
        close(fd);
    }
    if (r != TEE_SUCCESS) {
        forget_wrap_key();
        *why = tee::last_error();
        return r;
    }
    return TEE_SUCCESS;
}

void forget_wrap_key() {
    if (g_wrap_key.page != nullptr) OPENSSL_cleanse(g_wrap_key.page, 32);
    g_wrap_key.held = false;
}

uint32_t wrap_object(const void *plain, uint32_t plain_len, void *wrapped,
                     uint32_t *wrapped_len, const uint8_t acl[so::kAclLen]) {
    if (tee::faults::should_fail(tee::faults::Kind::Wrap))
        return refuse(TEE_ERROR_GENERIC, "wrap failed (injected fault)");
    if (wrapped_len == nullptr || (plain == nullptr && plain_len != 0))
        return TEE_ERROR_BAD_PARAMETERS;
    if (!so::acl_is_ta_only(acl))
        return refuse(TEE_ERROR_BAD_PARAMETERS,
                      "access control must be TA-only (access_flags 1, auth_id zero)");
    if (plain_len > UINT32_MAX - so::kOverhead || plain_len > static_cast<uint32_t>(INT32_MAX))
        return refuse(TEE_ERROR_BAD_PARAMETERS, "object too large to wrap");
    const uint32_t need = plain_len + so::kOverhead;
    if (so::too_short(need, wrapped_len)) return TEE_ERROR_SHORT_BUFFER;
    if (wrapped == nullptr) return TEE_ERROR_BAD_PARAMETERS;

    const uint8_t *key = wrap_key();
    if (key == nullptr) return TEE_ERROR_BAD_STATE;
    // Built aside and copied whole: plain and wrapped may overlap, and a
    // failure leaves the caller's buffer as it was.
    SecretBuffer out(need);
    uint8_t *o = out.v.data();
    so::write_header(o, acl);
    system_random(o + so::kNonceOffset, so::kNonceLen);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, gcm_cipher(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, so::kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, o + so::kNonceOffset) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, o, so::kCiphertextOffset) == 1 &&
              (plain_len == 0 ||
               EVP_EncryptUpdate(ctx, o + so::kCiphertextOffset, &len,
                                 static_cast<const uint8_t *>(plain),
                                 static_cast<int>(plain_len)) == 1) &&
              EVP_EncryptFinal_ex(ctx, o + so::kCiphertextOffset + plain_len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, so::kTagLen,
                                  o + so::kCiphertextOffset + plain_len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return refuse(TEE_ERROR_GENERIC, "encryption failed");
    std::memcpy(wrapped, o, need);
    *wrapped_len = need;
    return TEE_SUCCESS;
}

}  // namespace tee::detail

namespace tee {

CallResult wrap_for_tid(const std::vector<uint8_t> &plain, const std::vector<uint8_t> &tid,
                        std::vector<uint8_t> *wrapped) {
    std::lock_guard<std::mutex> g(detail::command_lock());
    detail::set_last_error(std::string());
    if (wrapped == nullptr) return {TEE_ERROR_BAD_PARAMETERS, kOriginApi};
    if (tid.size() > 16) {
        detail::set_last_error("a TID has at most 16 bytes, got " + std::to_string(tid.size()));
        return {TEE_ERROR_BAD_PARAMETERS, kOriginApi};
    }
    // As the factory image on OP-TEE: nothing larger comes back in an
    // answer, nor fits a request once wrapped.
    if (plain.size() > VEXIR_MAX_WRAP_PLAIN_LEN) {
        detail::set_last_error("object of " + std::to_string(plain.size()) + " bytes too large to wrap (at most " +
                               std::to_string(VEXIR_MAX_WRAP_PLAIN_LEN) + ")");
        return {TEE_ERROR_BAD_PARAMETERS, kOriginApi};
    }
    if (detail::current_state_dir().empty()) {
        detail::set_last_error("the OS is not booted");
        return {TEE_ERROR_BAD_STATE, kOriginApi};
    }
    uint8_t acl[so::kAclLen] = {};
    so::put_le32(acl, ZELT_ACCESS_TA_ONLY);
    if (!tid.empty()) std::memcpy(acl + 4, tid.data(), tid.size());
    std::vector<uint8_t> out(plain.size() + so::kOverhead);
    uint32_t len = static_cast<uint32_t>(out.size());
    TEE_Result r = detail::wrap_object(plain.data(), static_cast<uint32_t>(plain.size()),
                                       out.data(), &len, acl);
    if (r != TEE_SUCCESS) return {r, kOriginTee};
    out.resize(len);
    *wrapped = std::move(out);
    return {TEE_SUCCESS, kOriginTee};
}

}  // namespace tee

extern "C" {

uint32_t ZELT_WrapSecureObject(const void *plain, uint32_t plainLen, void *wrapped,
                               uint32_t *wrappedLen, const SO_AccessControlInfoType *access) {
    tee::detail::OsServiceScope os;
    if (access == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    try {
        uint8_t acl[so::kAclLen] = {};
        so::encode_acl(access, acl);
        return tee::detail::wrap_object(plain, plainLen, wrapped, wrappedLen, acl);
    } catch (...) {
        return TEE_ERROR_OUT_OF_MEMORY;
    }
}

uint32_t ZELT_UnwrapSecureObject(const void *wrapped, uint32_t wrappedLen, void *plain,
                                 uint32_t *plainLen) {
    tee::detail::OsServiceScope os;
    try {
        return unwrap_object(static_cast<const uint8_t *>(wrapped), wrappedLen,
                             static_cast<uint8_t *>(plain), plainLen);
    } catch (...) {
        return TEE_ERROR_OUT_OF_MEMORY;
    }
}

}  // extern "C"
