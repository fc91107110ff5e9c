// The GlobalPlatform services the TA uses: digest operations on libcrypto,
// random bytes from the kernel, and the memory helpers.
#include "posix_fcntl.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "os_internal.h"
#include "tee/faults.h"
#include "tee_internal_api.h"

// The digests run on libcrypto's low-level SHA routines rather than EVP: an
// EVP digest's first use fetches from the default provider, which builds
// libcrypto's whole digest table (a millisecond of every short process),
// while these are the same block functions without the lookup.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct __TEE_OperationHandle {
    uint32_t algorithm = 0;
    size_t size = 0;  // digest length
    union {
        SHA_CTX sha1;
        SHA256_CTX sha256;
        SHA512_CTX sha512;
    } ctx;
};

namespace {

size_t digest_size(uint32_t algorithm) {
    switch (algorithm) {
    case TEE_ALG_SHA1: return SHA_DIGEST_LENGTH;
    case TEE_ALG_SHA256: return SHA256_DIGEST_LENGTH;
    case TEE_ALG_SHA512: return SHA512_DIGEST_LENGTH;
    default: return 0;
    }
}

bool digest_init(__TEE_OperationHandle *op) {
    switch (op->algorithm) {
    case TEE_ALG_SHA1: return SHA1_Init(&op->ctx.sha1) == 1;
    case TEE_ALG_SHA256: return SHA256_Init(&op->ctx.sha256) == 1;
    case TEE_ALG_SHA512: return SHA512_Init(&op->ctx.sha512) == 1;
    default: return false;
    }
}

bool digest_update(__TEE_OperationHandle *op, const void *p, size_t n) {
    switch (op->algorithm) {
    case TEE_ALG_SHA1: return SHA1_Update(&op->ctx.sha1, p, n) == 1;
    case TEE_ALG_SHA256: return SHA256_Update(&op->ctx.sha256, p, n) == 1;
    case TEE_ALG_SHA512: return SHA512_Update(&op->ctx.sha512, p, n) == 1;
    default: return false;
    }
}

bool digest_final(__TEE_OperationHandle *op, unsigned char *out) {
    switch (op->algorithm) {
    case TEE_ALG_SHA1: return SHA1_Final(out, &op->ctx.sha1) == 1;
    case TEE_ALG_SHA256: return SHA256_Final(out, &op->ctx.sha256) == 1;
    case TEE_ALG_SHA512: return SHA512_Final(out, &op->ctx.sha512) == 1;
    default: return false;
    }
}

#pragma GCC diagnostic pop

[[noreturn]] void random_panic(int err) {
    // A TEE cannot go on without random bytes; returning would hand the TA
    // predictable keys.
    std::fprintf(stderr, "vexir-tee: no random source (%s); stopping\n", std::strerror(err));
    std::abort();
}

}  // namespace

namespace tee::detail {

void system_random(void *buf, size_t len) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != ENOSYS) random_panic(errno);
            int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0) random_panic(errno);
            while (len > 0) {
                ssize_t m = read(fd, p, len);
                if (m < 0 && errno == EINTR) continue;
                if (m <= 0) random_panic(m < 0 ? errno : EIO);
                p += m;
                len -= static_cast<size_t>(m);
            }
            close(fd);
            return;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void wipe(void *p, size_t len) {
    if (p != nullptr && len != 0) OPENSSL_cleanse(p, len);
}

}  // namespace tee::detail

extern "C" {

TEE_Result TEE_AllocateOperation(TEE_OperationHandle *operation, uint32_t algorithm,
                                 uint32_t mode, uint32_t /*maxKeySize: none for digests*/) {
    tee::detail::OsServiceScope os;
    if (operation == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    *operation = nullptr;
    if (tee::faults::should_fail(tee::faults::Kind::Digest)) return TEE_ERROR_OUT_OF_MEMORY;
    const size_t size = digest_size(algorithm);
    if (mode != TEE_MODE_DIGEST || size == 0) return TEE_ERROR_NOT_SUPPORTED;
    auto *op = new (std::nothrow) __TEE_OperationHandle;
    if (op == nullptr) return TEE_ERROR_OUT_OF_MEMORY;
    op->algorithm = algorithm;
    op->size = size;
    if (!digest_init(op)) {
        delete op;
        return TEE_ERROR_GENERIC;
    }
    *operation = op;
    return TEE_SUCCESS;
}

void TEE_FreeOperation(TEE_OperationHandle operation) {
    tee::detail::OsServiceScope os;
    if (operation == nullptr) return;
    // The state holds the hashed data's last partial block.
    tee::detail::wipe(&operation->ctx, sizeof operation->ctx);
    delete operation;
}

TEE_Result TEE_DigestDoFinal(TEE_OperationHandle operation, const void *chunk, size_t chunkLen,
                             void *hash, size_t *hashLen) {
    tee::detail::OsServiceScope os;
    if (operation == nullptr || hashLen == nullptr || (chunk == nullptr && chunkLen != 0))
        return TEE_ERROR_BAD_PARAMETERS;
    const size_t need = operation->size;
    if (*hashLen < need) {
        *hashLen = need;
        return TEE_ERROR_SHORT_BUFFER;
    }
    if (hash == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    if (tee::faults::should_fail(tee::faults::Kind::Digest)) return TEE_ERROR_GENERIC;
    // Into a local first: the caller may hash a buffer into itself.
    unsigned char out[SHA512_DIGEST_LENGTH];
    bool ok = (chunkLen == 0 || digest_update(operation, chunk, chunkLen)) &&
              digest_final(operation, out);
    // Ready for the next message, as a finished operation must be.
    ok = digest_init(operation) && ok;
    if (!ok) {
        tee::detail::wipe(out, sizeof out);
        return TEE_ERROR_GENERIC;
    }
    std::memcpy(hash, out, need);
    *hashLen = need;
    tee::detail::wipe(out, sizeof out);
    return TEE_SUCCESS;
}

void TEE_GenerateRandom(void *randomBuffer, size_t randomBufferLen) {
    tee::detail::OsServiceScope os;
    if (randomBuffer == nullptr || randomBufferLen == 0) return;
    tee::detail::system_random(randomBuffer, randomBufferLen);
}

void *TEE_MemMove(void *dest, const void *src, size_t size) {
    if (size == 0) return dest;
    return std::memmove(dest, src, size);
}

void *TEE_MemFill(void *buffer, uint32_t x, size_t size) {
    if (size == 0) return buffer;
    return std::memset(buffer, static_cast<int>(x & 0xFFu), size);
}

int32_t TEE_MemCompare(const void *buffer1, const void *buffer2, size_t size) {
    if (size == 0) return 0;
    int c = std::memcmp(buffer1, buffer2, size);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // extern "C"
