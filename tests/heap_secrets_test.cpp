// No private key outlives the command that used it: after each command
// no run of 16 bytes of the key's secret numbers, or of the values derived
// from them while signing (the CRT halves, the Montgomery constants R^2 mod
// p and mod q), big-endian, little-endian or as libcrypto's numbers hold
// them (limbs least significant first, each in the CPU's byte order), is
// left anywhere the process can read: static storage (the secure heap, the
// unwrap and output buffers, the request copy), the system heap, anonymous
// mappings, the stacks, pages made read only, nor in what the TA printed
// on its console. With nothing kept between commands the secure heap area
// must in fact be all zero again.
//
// The test never holds a private key itself: a child process loads the
// keys, wraps them and sends back only the wrapped sets and hashes of every
// 16-byte run, so nothing the test keeps or frees can match.
// glibc declares tee(2), which would clash with the namespace.
#define tee glibc_tee_splice
#include <fcntl.h>
#undef tee
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "child_process.h"
#include "common/DebugPrint.h"
#include "common/TLV.h"
#include "crypto/sec_alloc.h"
#include "pki_test_helpers.h"
#include "platform/SecureObject.h"
#include "tee/emulator.h"
#include "tee/secure_object.h"
#include "tee/testing.h"
#include "test_support.h"

using namespace pki_test;
using vexir_test::Reply;
using vexir_test::ta_tid;

namespace {

constexpr size_t kRun = 16;
constexpr size_t kStackProbe = 768 * 1024;

// The heap's area: exactly the addresses sec_owns accepts, SEC_HEAP_SIZE
// bytes from the lowest of them.
struct Area {
    const uint8_t *begin = nullptr;
    size_t size = 0;
};

// Reads memory as it stands, also where AddressSanitizer has poisoned it
// (the secure heap's free bytes, the red zones between globals).
__attribute__((no_sanitize("address"))) Bytes raw_copy(const uint8_t *p, size_t n) {
    Bytes out(n);
    const volatile uint8_t *src = p;
    for (size_t i = 0; i < n; ++i) out[i] = src[i];
    return out;
}

Area heap_area() {
    void *p = ta::sec_malloc(1);
    EXPECT_NE(p, nullptr);
    uintptr_t lo = reinterpret_cast<uintptr_t>(p) - ta::SEC_HEAP_SIZE;
    uintptr_t hi = reinterpret_cast<uintptr_t>(p);  // owned
    while (hi - lo > 1) {
        const uintptr_t mid = lo + (hi - lo) / 2;
        if (ta::sec_owns(reinterpret_cast<const void *>(mid))) hi = mid;
        else lo = mid;
    }
    ta::sec_free(p);
    return {reinterpret_cast<const uint8_t *>(hi), ta::SEC_HEAP_SIZE};
}

// What the stack below the caller's frame holds: the frames of whatever ran
// there last. The asm keeps the compiler from assuming anything about the
// array, which is read as it stands.
__attribute__((noinline)) Bytes stack_below() {
    alignas(16) uint8_t probe[kStackProbe];
    asm volatile("" : : "r"(probe) : "memory");
    Bytes copy(kStackProbe);
    std::memcpy(copy.data(), probe, kStackProbe);
    return copy;
}

// Zeroes the same stretch of stack, so that what a later probe finds was
// put there by what ran in between (the test's own OpenSSL calls leave key
// bytes in their frames).
__attribute__((noinline)) void wipe_stack_below() {
    alignas(16) uint8_t probe[kStackProbe];
    std::memset(probe, 0, sizeof probe);
    asm volatile("" : : "r"(probe) : "memory");
}

// A frame that leaves a pattern behind, for the probe's own check.
__attribute__((noinline)) void leave_pattern(const Bytes &pattern) {
    alignas(16) uint8_t buf[4096];
    std::memcpy(buf, pattern.data(), pattern.size());
    asm volatile("" : : "r"(buf) : "memory");
}

Bytes bn_bytes(const EVP_PKEY *key, const char *name) {
    const vexir_test::Bn bn = vexir_test::key_param(key, name);
    if (!bn) throw std::runtime_error(name);
    return vexir_test::bn_bytes(bn.get());
}

// A 64-bit hash of the kRun bytes at `p`. Two multiply-xorshift rounds: a
// false match over tens of megabytes against a few thousand runs is
// around 1e-8.
inline uint64_t run_hash(const uint8_t *p) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    uint64_t h = a * 0x9E3779B97F4A7C15ull;
    h ^= (b ^ (b >> 29)) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 32;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

// Hashes of every 16-byte run of some secret numbers, in both byte orders,
// each with a label that names the number. Only hashes: a table that held
// the runs would itself be found by the scan.
class Secret {
public:
    Secret() : filter_(size_t{1} << (kFilterBits - 6), 0) {}

    void add(const Bytes &big_endian, const std::string &name) {
        add_order(big_endian, name + " big-endian");
        add_order(Bytes(big_endian.rbegin(), big_endian.rend()), name + " little-endian");
        // On a little-endian CPU the same runs as the order above, but for
        // the zeros that fill the top limb.
        add_order(limbs(big_endian), name + " as libcrypto's limbs");
    }
    size_t size() const { return labels_.size(); }

    // The label of the first run found in `mem` and its offset, or -1.
    long find(const uint8_t *mem, size_t len, std::string *what = nullptr) const {
        for (size_t i = 0; i + kRun <= len; ++i) {
            const uint64_t h = run_hash(mem + i);
            const uint64_t bit = h >> (64 - kFilterBits);
            if ((filter_[bit >> 6] >> (bit & 63) & 1) == 0) continue;
            auto it = labels_.find(h);
            if (it == labels_.end()) continue;
            if (what) *what = it->second;
            return static_cast<long>(i);
        }
        return -1;
    }
    long find(const Bytes &mem) const {
        std::string what;
        const long at = find(mem.data(), mem.size(), &what);
        if (at >= 0) std::printf("found %zu bytes of %s at offset %ld\n", kRun, what.c_str(), at);
        return at;
    }

    // As bytes, for the way back from the child process.
    Bytes serialize() const {
        Bytes out;
        for (const auto &kv : labels_) {
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(kv.first >> 8 * i));
            const uint16_t n = static_cast<uint16_t>(kv.second.size());
            out.push_back(static_cast<uint8_t>(n));
            out.push_back(static_cast<uint8_t>(n >> 8));
            out.insert(out.end(), kv.second.begin(), kv.second.end());
        }
        return out;
    }
    static Secret parse(const Bytes &in) {
        Secret s;
        size_t at = 0;
        while (at + 10 <= in.size()) {
            uint64_t h = 0;
            for (int i = 0; i < 8; ++i) h |= static_cast<uint64_t>(in[at + i]) << 8 * i;
            const size_t n = in[at + 8] | in[at + 9] << 8;
            at += 10;
            if (at + n > in.size()) throw std::runtime_error("secret table cut short");
            s.insert(h, std::string(in.begin() + at, in.begin() + at + n));
            at += n;
        }
        return s;
    }

private:
    static constexpr unsigned kFilterBits = 24;

    // As a BIGNUM holds the number: BN_ULONG limbs, least significant
    // first, each in the CPU's byte order.
    static Bytes limbs(const Bytes &big_endian) {
        constexpr size_t w = sizeof(BN_ULONG);
        Bytes padded((w - big_endian.size() % w) % w, 0);
        padded.insert(padded.end(), big_endian.begin(), big_endian.end());
        Bytes out;
        for (size_t end = padded.size(); end >= w; end -= w) {
            if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
                out.insert(out.end(), padded.begin() + (end - w), padded.begin() + end);
            else
                out.insert(out.end(), padded.rbegin() + (padded.size() - end),
                           padded.rbegin() + (padded.size() - end + w));
        }
        return out;
    }

    void add_order(const Bytes &b, const std::string &label) {
        for (size_t i = 0; i + kRun <= b.size(); ++i)
            insert(run_hash(b.data() + i), label + " from byte " + std::to_string(i) + " of " +
                                               std::to_string(b.size()));
    }
    void insert(uint64_t h, const std::string &label) {
        const uint64_t bit = h >> (64 - kFilterBits);
        filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
        labels_.emplace(h, label);
    }

    std::vector<uint64_t> filter_;
    std::unordered_map<uint64_t, std::string> labels_;
};

// The secrets of an RSA key and what signing with it computes on the way:
// the CRT halves m1 = s mod p, m2 = s mod q and h = (m1 - m2) qInv mod p of
// the signatures of `signed_data` (PKCS#1 v1.5, SHA-1 and SHA-256: the
// halves do not depend on how the engine gets there), and R^2 mod p and
// mod q for 32- and 64-bit limbs, the constants of the Montgomery
// contexts the exponentiations set up.
Secret key_secrets(const EVP_PKEY *key, const Bytes &signed_data) {
    Secret s;
    for (const char *n : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                          OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        s.add(bn_bytes(key, n), n);

    const vexir_test::Bn p = vexir_test::key_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    const vexir_test::Bn q = vexir_test::key_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    const vexir_test::Bn qinv = vexir_test::key_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    BN_CTX *ctx = BN_CTX_new();
    vexir_test::Bn r(BN_new()), m1(BN_new()), m2(BN_new()), h(BN_new()), sig(BN_new());
    if (!p || !q || !qinv || !ctx || !r || !m1 || !m2 || !h || !sig)
        throw std::runtime_error("no numbers for the derived secrets");
    for (const auto &f : {std::make_pair(p.get(), "p"), std::make_pair(q.get(), "q")})
        for (int limb : {32, 64}) {
            const int bits = (BN_num_bits(f.first) + limb - 1) / limb * limb;
            if (BN_set_word(r.get(), 1) != 1 || BN_lshift(r.get(), r.get(), 2 * bits) != 1 ||
                BN_mod(r.get(), r.get(), f.first, ctx) != 1)
                throw std::runtime_error("R^2");
            s.add(vexir_test::bn_bytes(r.get()),
                  std::string("R^2 mod ") + f.second + " (" + std::to_string(limb) + "-bit limbs)");
        }
    for (const EVP_MD *md : {EVP_sha1(), EVP_sha256()}) {
        EVP_MD_CTX *mctx = EVP_MD_CTX_new();
        Bytes out(512);
        size_t len = out.size();
        const bool ok = mctx &&
                        EVP_DigestSignInit(mctx, nullptr, md, nullptr,
                                           const_cast<EVP_PKEY *>(key)) == 1 &&
                        EVP_DigestSign(mctx, out.data(), &len, signed_data.data(),
                                       signed_data.size()) == 1;
        EVP_MD_CTX_free(mctx);
        if (!ok) throw std::runtime_error("reference signature");
        const std::string tag = std::string(" of the ") + EVP_MD_get0_name(md) + " signature";
        if (BN_bin2bn(out.data(), static_cast<int>(len), sig.get()) == nullptr ||
            BN_mod(m1.get(), sig.get(), p.get(), ctx) != 1 ||
            BN_mod(m2.get(), sig.get(), q.get(), ctx) != 1 ||
            BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), ctx) != 1 ||
            BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), ctx) != 1)
            throw std::runtime_error("CRT halves");
        s.add(vexir_test::bn_bytes(m1.get()), "m1" + tag);
        s.add(vexir_test::bn_bytes(m2.get()), "m2" + tag);
        s.add(vexir_test::bn_bytes(h.get()), "h" + tag);
    }
    BN_CTX_free(ctx);
    return s;
}

Pkey pkey_from_der(const Bytes &der) {
    const unsigned char *p = der.data();
    EVP_PKEY *k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (!k) throw std::runtime_error("private key DER does not parse");
    return Pkey(k);
}

// Wraps for this TA on the booted OS.
Bytes wrap_for_ta(const Bytes &plain) {
    Bytes out;
    if (tee::wrap_for_tid(plain, ta_tid(), &out).result != TEE_SUCCESS)
        throw std::runtime_error("wrap failed: " + tee::last_error());
    return out;
}

// Length-prefixed fields, for what comes back from the child.
void put_field(Bytes *out, const Bytes &f) {
    const uint32_t n = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(n >> 8 * i));
    out->insert(out->end(), f.begin(), f.end());
}
std::vector<Bytes> split_fields(const Bytes &in) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 4 <= in.size()) {
        const uint32_t n = in[at] | in[at + 1] << 8 | in[at + 2] << 16 |
                           static_cast<uint32_t>(in[at + 3]) << 24;
        at += 4;
        if (n > in.size() - at) throw std::runtime_error("field cut short");
        out.emplace_back(in.begin() + at, in.begin() + at + n);
        at += n;
    }
    return out;
}

// Runs `fn` in a child process (which shares the booted OS as it stood)
// and returns what it produced: private keys loaded there never enter this
// process's memory.
Bytes in_child(const std::function<Bytes()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(fds[0]);
        int code = 0;
        try {
            const Bytes out = fn();
            size_t done = 0;
            while (done < out.size()) {
                const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            if (done != out.size()) code = 2;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            code = 1;
        }
        _exit(code);
    }
    close(fds[1]);
    const auto deadline = vexir_test::child_deadline();
    Bytes out;
    const bool read_all = vexir_test::read_to_eof(fds[0], &out, deadline);
    close(fds[0]);
    int status = 0;
    if (!vexir_test::wait_child(pid, &status, read_all ? deadline : vexir_test::ChildClock::now()))
        throw std::runtime_error("the child preparing the keys did not finish in time");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child preparing the keys failed");
    return out;
}

struct Finding {
    uintptr_t at;
    std::string text;
};

// Reads the process's memory through the kernel, as a write into a pipe: a
// page that cannot be read (a guard page, a page past the end of a mapped
// file) makes the write fail or stop short instead of faulting, and the
// addresses are the program's own also under qemu-user, whose
// /proc/self/mem is the emulator's memory (a 32-bit guest lies at an offset
// in it). The write is a raw system call: the sanitizers' wrapper of write()
// would report the poisoned bytes it reads.
class MemoryReader {
public:
    MemoryReader() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        // Larger reads, fewer calls; where the limit is lower, what it gives.
        int cap = fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        if (cap <= 0) cap = fcntl(fds_[1], F_GETPIPE_SZ);
        capacity_ = cap > 0 ? static_cast<size_t>(cap) : 4096;
    }
    ~MemoryReader() {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    MemoryReader(const MemoryReader &) = delete;
    MemoryReader &operator=(const MemoryReader &) = delete;

    bool ok() const { return fds_[0] >= 0; }
    size_t capacity() const { return capacity_; }

    // The bytes from `at` up to `n` (at most capacity()) or up to the first
    // that cannot be read: how many, 0 when the first cannot.
    size_t read(uintptr_t at, uint8_t *out, size_t n) {
        n = std::min(n, capacity_);
        const long w = syscall(SYS_write, fds_[1], reinterpret_cast<const void *>(at), n);
        if (w <= 0) return 0;
        size_t got = 0;
        while (got < static_cast<size_t>(w)) {
            const ssize_t r = ::read(fds_[0], out + got, static_cast<size_t>(w) - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        return got;
    }

private:
    int fds_[2] = {-1, -1};
    size_t capacity_ = 0;
};

// A mapping of a device: reading it may act on the device. /dev/zero's
// mappings are plain memory and stay in.
bool device_mapping(const std::string &name) {
    struct stat st, zero;
    if (name.empty() || name[0] != '/' || stat(name.c_str(), &st) != 0) return false;
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return false;
    return !(S_ISCHR(st.st_mode) && stat("/dev/zero", &zero) == 0 && st.st_rdev == zero.st_rdev);
}

// Every run found in every mapping of the process it can read, read only
// mappings and the program's own image included, except the kernel's clock
// and vsyscall pages, device mappings and mappings too large to be anything
// but a sanitizer's shadow. Pages that cannot be read are passed over. At
// most `limit` findings.
std::vector<Finding> scan_mappings(const Secret &secret, size_t limit = 8) {
    std::ifstream maps("/proc/self/maps");
    struct Region {
        uintptr_t begin, end;
        std::string name;
    };
    std::vector<Region> regions;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, name;
        in >> range >> perms >> offset >> dev >> inode;
        std::getline(in >> std::ws, name);
        if (perms.empty() || perms[0] != 'r') continue;
        if (name == "[vvar]" || name == "[vvar_vclock]" || name == "[vsyscall]") continue;
        if (device_mapping(name)) continue;
        const size_t dash = range.find('-');
        const uintptr_t b = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t e = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (e - b > (uintptr_t{1} << 30)) continue;
        regions.push_back({b, e, name.empty() ? "anonymous" : name});
    }
    std::vector<Finding> found;
    MemoryReader reader;
    if (!reader.ok()) {
        found.push_back({0, std::string("cannot make a pipe: ") + std::strerror(errno)});
        return found;
    }
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::vector<uint8_t> buf(reader.capacity());
    for (const Region &r : regions) {
        for (uintptr_t at = r.begin; at < r.end && found.size() < limit;) {
            size_t n = reader.read(at, buf.data(), std::min<uintptr_t>(buf.size(), r.end - at));
            // qemu-user refuses a whole read for one page it cannot read:
            // then up to the end of this page alone.
            if (n == 0) n = reader.read(at, buf.data(), std::min(page - at % page, r.end - at));
            if (n == 0) {
                at += page - at % page;
                continue;
            }
            std::string what;
            for (size_t from = 0; found.size() < limit && from + kRun <= n;) {
                const long off = secret.find(buf.data() + from, n - from, &what);
                if (off < 0) break;
                const uintptr_t hit = at + from + static_cast<size_t>(off);
                char where[160];
                std::snprintf(where, sizeof where, " at 0x%lx in %s [0x%lx-0x%lx]",
                              static_cast<unsigned long>(hit), r.name.c_str(),
                              static_cast<unsigned long>(r.begin),
                              static_cast<unsigned long>(r.end));
                found.push_back({hit, std::to_string(kRun) + " bytes of " + what + where});
                from += static_cast<size_t>(off) + kRun;
            }
            // Reads overlap by a run's length less one, so no run falls
            // between two of them.
            at += n >= kRun ? n - (kRun - 1) : n;
            if (n >= kRun && at + (kRun - 1) >= r.end) break;
        }
    }
    // The buffer holds the last bytes read; a later scan would find them in
    // the freed block.
    OPENSSL_cleanse(buf.data(), buf.size());
    return found;
}

// Runs found in what the TA printed: in the text as it stands, and in the
// hex of its byte dumps (eight bytes a record), read as one stream across
// records: every even-length run of hex digits is decoded, whatever
// separates them. An odd run ("D" of "[D]VEXIR") is no byte dump.
std::string console_findings(const Secret &secret, const vexir_test::ConsoleCapture &console) {
    std::string text = console.joined();
    Bytes decoded;
    decoded.reserve(text.size() / 2);  // grown, it would free partial copies uncleared
    auto digit = [](char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
        if ((j - i) % 2 == 0)
            for (size_t k = i; k < j; k += 2)
                decoded.push_back(static_cast<uint8_t>(digit(text[k]) << 4 | digit(text[k + 1])));
        i = j == i ? i + 1 : j;
    }
    std::string out, what;
    if (secret.find(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &what) >= 0)
        out += std::to_string(kRun) + " bytes of " + what + " in the TA's console\n";
    if (secret.find(decoded.data(), decoded.size(), &what) >= 0)
        out += std::to_string(kRun) + " bytes of " + what + " in the TA's console, as hex\n";
    // Freed uncleared, the copies would be found by the next memory scan.
    OPENSSL_cleanse(&text[0], text.size());
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return out;
}

bool found_within(const Secret &secret, const void *p, size_t n) {
    const uintptr_t b = reinterpret_cast<uintptr_t>(p);
    for (const Finding &f : scan_mappings(secret, 64))
        if (f.at >= b && f.at < b + n) return true;
    return false;
}

// Whether `copy` holds a run of `secret`; the copy is cleared after, as
// one freed uncleared would be found by the next scan when the program
// runs all its tests in one process (the sanitizers keep freed blocks
// mapped for a while).
bool seen_in(const Secret &secret, Bytes copy) {
    const bool seen = secret.find(copy) >= 0;
    OPENSSL_cleanse(copy.data(), copy.size());
    return seen;
}

const Bytes kSignedData = {'s', 'e', 'c', 'r', 'e', 't'};

class HeapSecrets : public vexir_test::TeeTest {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        area_ = heap_area();
        // Keys, requests and tables are made in a child: this process gets
        // the certificates, the wrapped key sets and the hash tables only.
        const std::vector<Bytes> f = split_fields(in_child([] {
            const Pkey sdKey = fixture_key("sd");
            const Bytes sdPriv = pkcs1_private(sdKey.get());
            const Chain chain = make_chain(sdKey.get());
            const Chain otherKey = make_chain(sdKey.get(), ChainFault::SdOtherKey);
            const Zem zem = make_zem();
            const Pkey vxKey = pkey_from_der(zem.key);
            Bytes out;
            for (const Bytes &b :
                 {chain.sm0, chain.sm1, chain.sd, otherKey.sm0, otherKey.sm1, otherKey.sd,
                  wrap_for_ta(tlv({{TLV_PRIV_SD, sdPriv}})),
                  wrap_for_ta(vexir_blob(chain, sdPriv)),
                  wrap_for_ta(zem_blob(zem)),
                  key_secrets(sdKey.get(), kSignedData).serialize(),
                  key_secrets(vxKey.get(), kSignedData).serialize()})
                put_field(&out, b);
            return out;
        }));
        ASSERT_EQ(f.size(), 11u);
        chain_ = {f[0], f[1], f[2]};
        otherKey_ = {f[3], f[4], f[5]};
        wrappedGenerated_ = f[6];
        wrappedProvisioned_ = f[7];
        wrappedZem_ = f[8];
        sd_ = Secret::parse(f[9]);
        vx_ = Secret::parse(f[10]);
        ASSERT_GT(sd_.size(), 1000u);
        ASSERT_GT(vx_.size(), 1000u);
    }

    // The findings in memory and in the console, one a line; empty when
    // there are none.
    std::string leftovers(const Secret &secret) const {
        std::string out;
        for (const Finding &f : scan_mappings(secret)) out += f.text + "\n";
        return out + console_findings(secret, console_);
    }

    Bytes heap() const { return raw_copy(area_.begin, area_.size); }
    bool heap_all_zero() const {
        const Bytes h = heap();
        for (uint8_t b : h)
            if (b != 0) return false;
        return true;
    }

    // Runs the command, then looks at every readable mapping (the heaps,
    // static storage, the stacks), the console and the answer, or at the
    // stack it ran on.
    enum class Where { Memory, Stack };
    Reply run_and_scan(uint32_t cmd, const Bytes &req, const Secret &secret, Where where) {
        const size_t before = heap_in_use();
        wipe_stack_below();
        Reply r = invoke(cmd, req);
        const Bytes stack = stack_below();
        if (where == Where::Stack) {
            EXPECT_EQ(secret.find(stack), -1) << "key bytes left on the stack";
            return r;
        }
        EXPECT_EQ(heap_in_use(), before);
        EXPECT_EQ(leftovers(secret), "") << "key bytes left in memory";
        if (before == 0) {
            EXPECT_TRUE(heap_all_zero()) << "an idle secure heap must be all zero";
        }
        if (r.status == 0) {
            EXPECT_EQ(secret.find(r.answer), -1) << "key bytes answered";
        }
        return r;
    }

    struct Row {
        const char *name;
        uint32_t cmd;
        Bytes req;
        const Secret *secret;
        int32_t status;
    };
    // Every command that opens a key set, on its success path and on the
    // failures that come after the private key was read.
    std::vector<Row> rows() {
        const Bytes now = timestamp(2026, 6, 1, 12, 0, 0);
        auto store = [&](const Chain &c) {
            return tlv({{TLV_KEY_INFO, key_info()},
                        {TLV_WRAPPED_KEY, wrappedGenerated_},
                        {TLV_TID, ta_tid()},
                        {TLV_ATTRS, tlv({{TLV_CERT_SM0, c.sm0}, {TLV_CERT_SM1, c.sm1},
                                         {TLV_CERT_SD, c.sd}})}});
        };
        auto sign = [&](uint32_t crt, const Bytes &wrapped) {
            return tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, crt)},
                        {TLV_WRAPPED_KEY, wrapped},
                        {TLV_TID, ta_tid()},
                        {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, kSignedData}})}});
        };
        return {
            {"sign with SD", CMD_SIGN_DATA, sign(CERT_SD, wrappedProvisioned_), &sd_, 0},
            {"sign with VX", CMD_SIGN_DATA, sign(CERT_VX, wrappedZem_), &vx_, 0},
            {"verify VEXIR set", CMD_VERIFY_VX_CERT,
             tlv({{TLV_WRAPPED_KEY, wrappedProvisioned_}, {TLV_TIMESTAMP, now}}), &sd_, 0},
            {"verify ZEM set", CMD_VERIFY_SERVICE_KEY,
             tlv({{TLV_WRAPPED_KEY, wrappedZem_}, {TLV_TIMESTAMP, now}}), &vx_, 0},
            {"store chain", CMD_STORE_OTA_CERTS, store(chain_), &sd_, 0},
            {"store chain for another key", CMD_STORE_OTA_CERTS, store(otherKey_), &sd_,
             VEXIR_ERR_KEY_MISMATCH},
            {"get SD certificate", CMD_GET_SD_CERT,
             tlv({{TLV_WRAPPED_KEY, wrappedProvisioned_}}), &sd_, 0},
            {"get VX certificate", CMD_GET_VX_CERT, tlv({{TLV_WRAPPED_KEY, wrappedZem_}}), &vx_,
             0},
            {"PCR given a key set", CMD_READ_PCR, wrappedProvisioned_, &sd_,
             VEXIR_ERR_PROCESSING},
        };
    }

    // A fresh SD key pair, made by the TA. The answer is opened in a child,
    // which sends back the hash table of the key, so that the memory of this
    // process is as the command left it. Empty table when the key cannot be
    // had.
    Secret generate(Reply *r, Bytes *stack) {
        wipe_stack_below();
        *r = invoke(CMD_GEN_SD_KEY, tlv({{TLV_KEY_INFO, key_info("VEXIR", 2048)},
                                         {TLV_TID, ta_tid()}}));
        *stack = stack_below();
        EXPECT_EQ(r->status, 0);
        EXPECT_TRUE(heap_all_zero());
        if (r->status != 0 || r->answer.size() < 4) return Secret();
        const Bytes &a = r->answer;
        const uint32_t spkiLen = a[0] | a[1] << 8 | a[2] << 16 | static_cast<uint32_t>(a[3]) << 24;
        if (spkiLen > a.size() - 4) return Secret();
        const Bytes wrapped(a.begin() + 4 + spkiLen, a.end());
        return Secret::parse(in_child([&wrapped] {
            Bytes blob(VEXIR_MAX_ANSWER_LEN, 0);
            uint32_t blobLen = static_cast<uint32_t>(blob.size());
            {
                tee::testing::TaContext inTa;
                if (ta::unwrap(const_cast<uint8_t *>(wrapped.data()),
                               static_cast<uint32_t>(wrapped.size()), blob.data(),
                               &blobLen) != 0)
                    throw std::runtime_error("the generated key set does not unwrap");
            }
            uint8_t *priv = nullptr;
            uint32_t privLen = 0;
            if (ta::tlvGet(blob.data(), blobLen, TLV_PRIV_SD, &privLen, &priv) != 0)
                throw std::runtime_error("the generated key set holds no key");
            const Pkey key = pkey_from_der(Bytes(priv, priv + privLen));
            return key_secrets(key.get(), kSignedData).serialize();
        }));
    }

    vexir_test::ConsoleCapture console_;  // the whole test's records
    Area area_;
    Chain chain_, otherKey_;
    Bytes wrappedGenerated_, wrappedProvisioned_, wrappedZem_;
    Secret sd_, vx_;
};

TEST_F(HeapSecrets, ProbesSeeWhatTheyLookFor) {
    // Nothing to find before anything is planted: the tables alone match
    // nothing in memory.
    EXPECT_EQ(leftovers(sd_), "");
    EXPECT_EQ(leftovers(vx_), "");

    // The scans must be able to fail: a frame that leaves key bytes behind
    // is seen on the stack, and a block holding them wherever it lies: the
    // secure heap, the system heap, a mapping of its own, in either order.
    Bytes p;
    {
        Bytes field = in_child([] {
            Bytes out;
            put_field(&out, bn_bytes(fixture_key("sd").get(), OSSL_PKEY_PARAM_RSA_FACTOR1));
            return out;
        });
        std::vector<Bytes> fields = split_fields(field);
        p = fields.at(0);
        // Freed uncleared, these would be found by the next test when the
        // program runs them all in one process.
        OPENSSL_cleanse(field.data(), field.size());
        OPENSSL_cleanse(fields[0].data(), fields[0].size());
    }
    wipe_stack_below();
    EXPECT_EQ(sd_.find(stack_below()), -1);
    leave_pattern(p);
    EXPECT_TRUE(seen_in(sd_, stack_below()));

    void *block = ta::sec_malloc(p.size());
    ASSERT_NE(block, nullptr);
    std::memcpy(block, p.data(), p.size());
    EXPECT_TRUE(seen_in(sd_, heap()));
    EXPECT_TRUE(found_within(sd_, block, p.size()));
    ta::sec_free(block);
    EXPECT_EQ(sd_.find(heap()), -1) << "a freed block must be zeroed";

    std::vector<uint8_t> reversed(p.rbegin(), p.rend());  // as BN_bn2lebinpad leaves it
    EXPECT_TRUE(found_within(sd_, reversed.data(), reversed.size()));

    // A number as libcrypto holds it: the secure heap has nothing else.
    {
        tee::testing::TaContext inTa;
        BIGNUM *bn = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
        ASSERT_NE(bn, nullptr);
        EXPECT_TRUE(found_within(sd_, area_.begin, area_.size)) << "limbs of a BIGNUM";
        BN_clear_free(bn);
    }

    // Across the end of the first read of a mapping of its own (guard
    // pages keep it from merging with a neighbour): a run only the overlap
    // of two reads sees.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t read_len = MemoryReader().capacity();
    const size_t len = 2 * read_len + 2 * page;
    uint8_t *own = static_cast<uint8_t *>(
        mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(own, MAP_FAILED);
    ASSERT_EQ(mprotect(own + page, 2 * read_len, PROT_READ | PROT_WRITE), 0);
    uint8_t *straddle = own + page + read_len - kRun / 2;
    std::memcpy(straddle, p.data(), kRun);
    EXPECT_TRUE(found_within(sd_, straddle, kRun)) << "a run across two reads";
    munmap(own, len);

    // A copy in a page made read only, between a guard page and a page
    // past the end of the file mapped there, where a read faults.
    const std::string file = state_.file("one_page");
    vexir_test::write_file(file, Bytes(page, 0));
    uint8_t *guarded = static_cast<uint8_t *>(
        mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(guarded, MAP_FAILED);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t *ro = static_cast<uint8_t *>(mmap(guarded + page, 2 * page, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_FIXED, fd, 0));
    close(fd);
    ASSERT_EQ(ro, guarded + page);
    std::memcpy(ro + page - p.size() / 2, p.data(), p.size() / 2);
    ASSERT_EQ(mprotect(ro, 2 * page, PROT_READ), 0);
    EXPECT_TRUE(found_within(sd_, ro, page)) << "a read-only page";
    munmap(guarded, 3 * page);

    // Printed by the TA, as its byte dumps print.
    auto in_console = [&] {
        return leftovers(sd_).find("in the TA's console, as hex") != std::string::npos;
    };
    EXPECT_FALSE(in_console());
    ta::debugPrintRawData(p.data(), static_cast<int>(p.size()));
    EXPECT_TRUE(in_console()) << "a byte dump on the console";
    console_.clear();

    OPENSSL_cleanse(reversed.data(), reversed.size());
    OPENSSL_cleanse(p.data(), p.size());
}

TEST_F(HeapSecrets, CommandsLeaveNoKeyInMemory) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run_and_scan(row.cmd, row.req, *row.secret, Where::Memory).status, row.status);
    }
}

// Dead frames: libcrypto's constant-time exponentiation and, in this
// emulation, the OS's AES-GCM run on the caller's stack leave key bytes
// there unless the stack is cleared after the command.
TEST_F(HeapSecrets, CommandsLeaveNoKeyOnTheStack) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run_and_scan(row.cmd, row.req, *row.secret, Where::Stack).status, row.status);
    }
}

TEST_F(HeapSecrets, GeneratedKeyLeavesOnlyWrapped) {
    Bytes stack;
    Reply r;
    const Secret secret = generate(&r, &stack);
    ASSERT_GT(secret.size(), 0u);
    EXPECT_EQ(leftovers(secret), "") << "generated key bytes left in memory";
    EXPECT_EQ(secret.find(r.answer), -1) << "generated key answered in the clear";
    EXPECT_EQ(secret.find(stack), -1) << "generated key bytes left on the stack";
}

TEST_F(HeapSecrets, FailedLargeKeyGenerationLeavesAZeroHeap) {
    // A 4096-bit key is generated and then refused when it is encoded; the
    // key is never seen, but nothing of it may stay on the heap.
    const size_t before = heap_in_use();
    Reply r = invoke(CMD_GEN_SD_KEY, tlv({{TLV_KEY_INFO, key_info("VEXIR", 4096)},
                                         {TLV_TID, ta_tid()}}));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(heap_in_use(), before);
    if (before == 0) {
        EXPECT_TRUE(heap_all_zero());
    }
}

// The OS's wrapping key lives for the boot only: after a shutdown no copy
// of it is left in the process.
TEST_F(HeapSecrets, ShutdownLeavesNoWrappingKey) {
    // Derived in a child from the key file, as the OS derives it.
    const std::string keyFile = state_.file("device_key");
    const Secret wrapKey = Secret::parse(in_child([&keyFile] {
        const Bytes dk = vexir_test::read_file(keyFile);
        if (dk.size() != 32) throw std::runtime_error("device key of the wrong size");
        Bytes key(32);
        size_t keylen = key.size();
        EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        const bool ok =
            kctx && EVP_PKEY_derive_init(kctx) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(kctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(kctx, dk.data(), 32) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(
                kctx, reinterpret_cast<const unsigned char *>(tee::secure_object::kKdfInfo),
                sizeof tee::secure_object::kKdfInfo - 1) == 1 &&
            EVP_PKEY_derive(kctx, key.data(), &keylen) == 1;
        EVP_PKEY_CTX_free(kctx);
        if (!ok) throw std::runtime_error("HKDF");
        Secret s;
        s.add(key, "wrapping key");
        return s.serialize();
    }));

    EXPECT_NE(leftovers(wrapKey), "") << "held while booted";
    tee::close_session(session_);
    tee::shutdown();
    EXPECT_EQ(leftovers(wrapKey), "") << "left after shutdown";
}

}  // namespace
