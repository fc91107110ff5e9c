// The engine (the TA's RSA code, its certificate parser and whole commands
// through the TA entry on the emulated OS) side by side with OpenSSL 3 and
// mbedTLS in one process. Google Benchmark runs one benchmark after the
// other, so drift on a shared machine (frequency, neighbours) lands on one
// side of a comparison; here the sides of each comparison take turns:
// every round times a batch of N calls of each side, in an order that
// rotates from round to round, and the ratio engine / peer is taken per
// round. The report gives each ratio's median, quartiles and range over the
// rounds, and the ratio of the summed times (the figure to read for key
// generation, whose single calls vary by an order of magnitude).
//
// Every side is checked once before it is timed: signatures byte-identical
// across the engine, OpenSSL and mbedTLS, keys that sign, parses that
// succeed, commands that answer 0.
//
//   build/bench/peers_bench               about two minutes
//   build/bench/peers_bench --quick       a few seconds, coarse
//   build/bench/peers_bench --tsv         machine-readable (scripts/bench-report)
//   build/bench/peers_bench --help
//
// A comparison without a peer (the register commands) reports the per-call
// time alone; its spread columns are then microseconds, not ratios.
#define OPENSSL_SUPPRESS_DEPRECATED  // RSA_sign/RSA_verify on a held RSA: the cheapest OpenSSL path

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "../tests/support/pki_test_helpers.h"
#include "../tests/support/temp_dir.h"
#include "crypto/rsa/rsa.h"
#include "tee/emulator.h"
#include "tee/testing.h"
#include "x509/asn1rsa.h"
#include "x509/x509v3.h"

using namespace pki_test;

namespace {

// ---------------------------------------------------------------- options

struct Options {
    // The defaults are what a plain run uses. --quick and a short --benchmark_min_time overwrite
    // the first three fields together.
    int rounds = 41;          // rounds of every comparison but key generation
    int keygenRounds = 120;   // key generations per side
    double batchMs = 10;      // target time of one batch of the slowest side
    bool tsv = false;
    std::string only;         // run comparisons whose name contains this
};

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: peers_bench [--rounds=R] [--keygen-rounds=K] [--batch-ms=T] [--quick]\n"
                 "                   [--only=TEXT] [--tsv]\n"
                 "  --rounds=R         rounds per comparison (default 41)\n"
                 "  --keygen-rounds=K  key generations per side (default 120)\n"
                 "  --batch-ms=T       time of one batch of the slowest side (default 10)\n"
                 "  --quick            7 rounds, 4 key generations, 2 ms batches\n"
                 "  --only=TEXT        only the comparisons whose name contains TEXT\n"
                 "  --tsv              tab-separated rows instead of the table\n"
                 "  --benchmark_min_time=S  accepted for the bench targets: below 0.1 s,\n"
                 "                     one round of one call (proves the program runs)\n");
}

// Matches `name=value` and stores the number. False means that the argument is some other option,
// so parseOptions can try the next name; a matching name with a bad value ends the program with
// status 2 instead. For "--rounds=7" the name is 8 characters long, arg[8] is the equals sign and
// strtod starts at the 7.
bool numberArg(const char *arg, const char *name, double *out) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    char *end = nullptr;
    const double v = std::strtod(arg + n + 1, &end);
    // Rejects an empty value, trailing text as in "10x", and numbers that are not positive.
    // Written as !(v > 0), the test also catches NaN, which v <= 0 would let through.
    if (end == arg + n + 1 || *end != '\0' || !(v > 0)) {
        std::fprintf(stderr, "peers_bench: %s needs a positive number, not '%s'\n", name,
                     arg + n + 1);
        std::exit(2);
    }
    *out = v;
    return true;
}

// Arguments apply from left to right, so a later one wins: "--quick --rounds=20" runs 20 rounds
// with quick's other settings, while the reverse order ends up with 7.
Options parseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        double v = 0;
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            usage(stdout);
            std::exit(0);
        } else if (std::strcmp(a, "--quick") == 0) {
            o.rounds = 7;
            o.keygenRounds = 4;
            o.batchMs = 2;
        } else if (std::strcmp(a, "--tsv") == 0) {
            o.tsv = true;
        } else if (std::strncmp(a, "--only=", 7) == 0) {
            o.only = a + 7;
        } else if (numberArg(a, "--rounds", &v)) {
            // The cast drops the fraction, so 7.9 gives 7 rounds, and 0.5 gives 0, which the check
            // after the loop refuses.
            o.rounds = static_cast<int>(v);
        } else if (numberArg(a, "--keygen-rounds", &v)) {
            o.keygenRounds = static_cast<int>(v);
        } else if (numberArg(a, "--batch-ms", &v)) {
            o.batchMs = v;
        } else if (numberArg(a, "--benchmark_min_time", &v)) {
            // From 0.1 upwards the flag is accepted and changes nothing. Below that, the run
            // shrinks to a single round.
            if (v < 0.1) {
                o.rounds = 1;
                o.keygenRounds = 1;
                o.batchMs = 0;  // one call per batch
            }
        } else if (std::strncmp(a, "--benchmark_", 12) == 0) {
            // Other Google Benchmark flags mean nothing here.
        } else {
            std::fprintf(stderr, "peers_bench: unknown option '%s'\n", a);
            usage(stderr);
            std::exit(2);
        }
    }
    // numberArg lets through values between 0 and 1, which the casts turn into 0. Without a round
    // there would be no samples to take a quantile of.
    if (o.rounds < 1 || o.keygenRounds < 1) {
        std::fprintf(stderr, "peers_bench: rounds must be at least 1\n");
        std::exit(2);
    }
    return o;
}

// ----------------------------------------------------------- measurement

// One contender: a call that answers whether it did its work, and whether
// it is TA code (run with libcrypto bound to the TA's heap and generator).
struct Side {
    std::string name;
    // Reports failure by returning false, which timeBatch turns into an exception. It runs long
    // after the comparison was built, so whatever it captures has to live that long.
    std::function<bool()> call;
    bool ta = false;
};

// A subject (sides[0]) and its peers. `fixedCalls` > 0 sets the batch size
// (key generation), else it is calibrated; `rounds` 0 takes the default.
struct Comparison {
    std::string name;
    std::vector<Side> sides;
    int fixedCalls = 0;
    // Selects keygenRounds in place of rounds.
    bool keygen = false;
};

// Uses the steady clock, which does not jump when the system time is adjusted.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds per call over a batch of `n` calls; throws if a call fails.
double timeBatch(const Side &s, int n) {
    // The TA context, where a side needs one, is opened around this lambda and so outside the
    // clock. Sides that issue whole commands leave `ta` false, as they call into the OS from
    // outside.
    auto run = [&] {
        bool ok = true;
        const double t0 = nowSeconds();
        // The &= does not short-circuit, so a batch runs its full n calls even after a failure.
        // The result is looked at once the time has been taken.
        for (int i = 0; i < n; ++i) ok &= s.call();
        const double t = nowSeconds() - t0;
        if (!ok) throw std::runtime_error(s.name + ": a timed call failed");
        return t / n;
    };
    if (!s.ta) return run();
    tee::testing::TaContext inTa;
    return run();
}

// Interpolates linearly between the two nearest sorted samples, working on its own copy. With 41
// samples and q = 0.25 the position is 10, an exact sample; with 4 samples and q = 0.5 it is 1.5,
// halfway between v[1] and v[2]. `v` must not be empty, since size() - 1 would wrap around.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos));
    // For q = 1 `lo` is already the last index, and the clamp keeps `hi` from running past it.
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

struct Row {
    std::string comparison, subject, peer;
    double subjectUs = 0, peerUs = 0;  // medians of the per-round times
    // In a row without a peer, q1 to max hold microseconds, while median and totals stay 0.
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0, totals = 0;
    int rounds = 0, calls = 0;
};

// Runs each side once, picks a batch size, times the rounds and condenses them into one row per
// peer, or a single row when the subject stands alone.
std::vector<Row> measure(const Comparison &c, const Options &o) {
    const size_t k = c.sides.size();
    // Every side once: proves it works, warms caches, and times a call.
    double slowest = 0;
    // The slowest side sets the batch size, and the sides then share it. Faster sides get shorter
    // batches, but the number of calls stays equal, which the ratio of sums depends on.
    for (const Side &s : c.sides) slowest = std::max(slowest, timeBatch(s, 1));
    int calls = c.fixedCalls;
    if (calls == 0) {
        const double want = o.batchMs / 1000.0 / slowest;
        // With a target of 10 ms and a slowest call of 0.5 ms a batch has 20 calls. A target of 0
        // is raised to one call, and the upper bound keeps very short calls from making a batch of
        // unlimited size.
        calls = static_cast<int>(std::clamp(want, 1.0, 100000.0));
    }
    const int rounds = c.keygen ? o.keygenRounds : o.rounds;
    // Indexed by side and then by round, whatever the order of execution, so that t[0][r] and
    // t[i][r] come from the same round.
    std::vector<std::vector<double>> t(k, std::vector<double>(static_cast<size_t>(rounds)));
    for (int r = 0; r < rounds; ++r)
        for (size_t j = 0; j < k; ++j) {
            // Rotates the starting side. With three sides, round 0 runs 0, 1, 2, round 1 runs 1,
            // 2, 0 and round 2 runs 2, 0, 1, so no side keeps the first or last place.
            const size_t i = (j + static_cast<size_t>(r)) % k;
            t[i][static_cast<size_t>(r)] = timeBatch(c.sides[i], calls);
        }
    std::vector<Row> rows;
    auto sum = [](const std::vector<double> &v) {
        double s = 0;
        for (double x : v) s += x;
        return s;
    };
    // Without a peer there is nothing to divide by, so the spread is taken from the times
    // themselves, scaled from seconds to microseconds.
    if (k == 1) {
        Row row;
        row.comparison = c.name;
        row.subject = c.sides[0].name;
        row.subjectUs = quantile(t[0], 0.5) * 1e6;
        row.q1 = quantile(t[0], 0.25) * 1e6;
        row.q3 = quantile(t[0], 0.75) * 1e6;
        row.min = quantile(t[0], 0) * 1e6;
        row.max = quantile(t[0], 1) * 1e6;
        row.rounds = rounds;
        row.calls = calls;
        rows.push_back(row);
        return rows;
    }
    for (size_t i = 1; i < k; ++i) {
        std::vector<double> ratio(static_cast<size_t>(rounds));
        // Dividing within the round cancels a slowdown that hits both sides of it. A ratio of the
        // two medians could pair times from different moments.
        for (size_t r = 0; r < ratio.size(); ++r) ratio[r] = t[0][r] / t[i][r];
        Row row;
        row.comparison = c.name;
        row.subject = c.sides[0].name;
        row.peer = c.sides[i].name;
        row.subjectUs = quantile(t[0], 0.5) * 1e6;
        row.peerUs = quantile(t[i], 0.5) * 1e6;
        row.median = quantile(ratio, 0.5);
        row.q1 = quantile(ratio, 0.25);
        row.q3 = quantile(ratio, 0.75);
        row.min = quantile(ratio, 0);
        row.max = quantile(ratio, 1);
        // Both sums cover the same number of calls, so this is also the ratio of the mean times.
        // Long calls weigh more here than in the median of ratios.
        row.totals = sum(t[0]) / sum(t[i]);
        row.rounds = rounds;
        row.calls = calls;
        rows.push_back(row);
    }
    return rows;
}

void printRow(const Row &r, bool tsv) {
    if (tsv) {
        // The order of the columns has to match the header that main prints.
        std::printf("%s\t%s\t%s\t%.2f\t%.2f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%d\t%d\n",
                    r.comparison.c_str(), r.subject.c_str(), r.peer.c_str(), r.subjectUs,
                    r.peerUs, r.median, r.q1, r.q3, r.min, r.max, r.totals, r.rounds, r.calls);
    } else if (r.peer.empty()) {
        std::printf("%-34s %-32s %10.1f us  [%.1f, %.1f] (%.1f..%.1f)  %dx%d\n",
                    r.comparison.c_str(), r.subject.c_str(), r.subjectUs, r.q1, r.q3, r.min,
                    r.max, r.rounds, r.calls);
    } else {
        // Shows the peer's own time. The subject's time is left out because main prints it on a
        // line above its peers.
        std::printf("%-34s %-32s %10.1f us  %6.3fx [%.3f, %.3f] (%.3f..%.3f) sum %.3fx  %dx%d\n",
                    r.comparison.c_str(), r.peer.c_str(), r.peerUs, r.median, r.q1, r.q3, r.min,
                    r.max, r.totals, r.rounds, r.calls);
    }
    // Flushes so that a finished comparison shows at once, even when the output goes to a pipe or
    // a file.
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "peers_bench: %s\n", what.c_str());
    std::exit(1);
}

// ------------------------------------------------------------- the peers

struct RsaFree {
    // The leading :: picks OpenSSL's RSA type; the engine's own record is ta::RSA and is not freed
    // through this deleter.
    void operator()(::RSA *r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<::RSA, RsaFree>;

RsaPtr rsaFromPkcs1Private(const Bytes &der) {
    // The decoder moves the pointer it is given, so it works on a local copy. A failed decode
    // gives an empty RsaPtr, and callers that decode in a timed call test for that.
    const unsigned char *p = der.data();
    return RsaPtr(d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

RsaPtr rsaFromPkcs1Public(const Bytes &der) {
    const unsigned char *p = der.data();
    return RsaPtr(d2i_RSAPublicKey(nullptr, &p, static_cast<long>(der.size())));
}

// For an RSA key i2d_PublicKey writes the bare PKCS#1 structure of modulus and exponent, without
// the algorithm wrapper that the SPKI form has. It allocates the buffer, which is freed after the
// copy.
Bytes pkcs1Public(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    const int n = i2d_PublicKey(key, &der);
    if (n <= 0) fail("i2d_PublicKey");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// mbedTLS with its own CTR-DRBG: its private operation blinds with it.
struct Mbed {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Mbed() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        // The generator keeps a pointer to the entropy context for later reseeding. The entropy
        // context is therefore set up before the seeding and freed after the generator.
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0)
            fail("mbedtls_ctr_drbg_seed");
    }
    ~Mbed() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};
Mbed &mbed() {
    static Mbed m;
    return m;
}

// Owns one parsed key. Keep an instance in place or behind a pointer: a copied pk context would
// share its inner allocation, and both destructors would free it.
struct MbedKey {
    mbedtls_pk_context pk;
    explicit MbedKey(const Bytes &der, bool priv) {
        mbedtls_pk_init(&pk);
        const int ret = priv ? mbedtls_pk_parse_key(&pk, der.data(), der.size(), nullptr, 0)
                             : mbedtls_pk_parse_public_key(&pk, der.data(), der.size());
        // A key of another type is refused here because rsa() takes the RSA context out without
        // asking again. Failure ends the program, also when an instance is built inside a timed
        // call.
        if (ret != 0 || mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) fail("mbedTLS key parse");
    }
    ~MbedKey() { mbedtls_pk_free(&pk); }
    mbedtls_rsa_context *rsa() { return mbedtls_pk_rsa(pk); }
};

// The engine's record of a PKCS#1 key, on the TA's heap.
ta::RSA *engineKey(const Bytes &der, bool priv) {
    // The record outlives this context, but its numbers stay on the TA's heap, so the sides that
    // use it are marked as TA code. The records made here are held for the rest of the run.
    tee::testing::TaContext inTa;
    ta::RSA *r = ta::RSA_new();
    const auto ret = priv ? ta::rsa_private_key_parse(der.data(), der.size(), r)
                          : ta::rsa_public_key_parse(der.data(), der.size(), r);
    if (r == nullptr || ret != ta::RSA_PARSE_OK) fail("engine key parse");
    return r;
}

// Two primes with gcd(p-1, e) = 1, n, d and the CRT values: the engine's
// key-generation algorithm, in OpenSSL's BIGNUM calls on the normal heap.
bool opensslPrimePairKeygen(int bits) {
    // Each later step is guarded by `ok`, so the first failure skips the remaining arithmetic and
    // falls through to the common cleanup. The generated key is discarded; the result says just
    // whether a key of the right size came out.
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *e = BN_new(), *p = BN_new(), *q = BN_new(), *n = BN_new(), *d = BN_new(),
           *dmp1 = BN_new(), *dmq1 = BN_new(), *iqmp = BN_new(), *p1 = BN_new(),
           *q1 = BN_new(), *phi = BN_new(), *g = BN_new();
    bool ok = ctx && e && p && q && n && d && dmp1 && dmq1 && iqmp && p1 && q1 && phi && g &&
              BN_set_word(e, RSA_F4);
    // Draws until out - 1 shares no factor with e, since otherwise e would have no inverse modulo
    // phi and there would be no d. `avoid` makes the second prime differ from the first. For 2048
    // bits the primes have 1024 bits, and the draws are bounded at 1000.
    auto prime = [&](BIGNUM *out, BIGNUM *minus1, const BIGNUM *avoid) {
        for (int draws = 0; draws < 1000; ++draws) {
            if (!BN_generate_prime_ex(out, (bits + 1) / 2, 0, nullptr, nullptr, nullptr) ||
                !BN_sub(minus1, out, BN_value_one()) || !BN_gcd(g, minus1, e, ctx))
                return false;
            if (BN_is_one(g) && (avoid == nullptr || BN_cmp(out, avoid) != 0)) return true;
        }
        return false;
    };
    ok = ok && prime(p, p1, nullptr) && prime(q, q1, p);
    // The larger prime becomes p, and iqmp is the inverse of q modulo p. The decremented values
    // are swapped along, because dmp1 and dmq1 are reduced by them.
    if (ok && BN_cmp(p, q) < 0) {
        BN_swap(p, q);
        BN_swap(p1, q1);
    }
    if (ok) {
        // phi and p are the moduli of the two inversions below. The flag sends BN_mod_inverse down
        // its constant-time path, which belongs to the cost being compared.
        BN_set_flags(phi, BN_FLG_CONSTTIME);
        BN_set_flags(p, BN_FLG_CONSTTIME);
    }
    ok = ok && BN_mul(n, p, q, ctx) && BN_mul(phi, p1, q1, ctx) &&
         BN_mod_inverse(d, e, phi, ctx) != nullptr && BN_mod(dmp1, d, p1, ctx) &&
         BN_mod(dmq1, d, q1, ctx) && BN_mod_inverse(iqmp, q, p, ctx) != nullptr &&
         BN_num_bits(n) == bits;
    // Clears the numbers before freeing them. Entries left null by a failed allocation are
    // accepted.
    for (BIGNUM *b : {e, p, q, n, d, dmp1, dmq1, iqmp, p1, q1, phi, g}) BN_clear_free(b);
    BN_CTX_free(ctx);
    return ok;
}

// ------------------------------------------------------------- fixtures

const Bytes kTid = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x46};

// One booted OS with an open session, the provisioning chain and the
// requests of the commands.
struct World {
    vexir_test::TempDir stateDir{"vexir-peers-bench"};
    uint32_t session = 0;
    Pkey sdKey;
    Bytes priv, root;
    Chain chain;
    Bytes storeReq, verifyReq, signReq, extendReq, readReq;
    // The message for SIGN_DATA. It is kept as a member because the peers hash the same bytes that
    // signReq carries.
    Bytes signData = Bytes(1024, 0x61);

    // The order is fixed: wrapping needs a booted OS, and the EXTEND_PCR call needs the open
    // session as well as the requests built so far. A step that fails ends the program.
    World() {
        std::string err;
        if (tee::boot(stateDir.path(), &err).result != TEE_SUCCESS) fail("boot: " + err);
        if (tee::open_session(&session).result != TEE_SUCCESS) fail("open_session");
        sdKey = fixture_key("sd");
        priv = pkcs1_private(sdKey.get());
        root = root_der();
        chain = make_chain(sdKey.get());
        // Two wrapped key sets. `generated` holds the private key alone and is the input of
        // STORE_OTA_CERTS; `stored` holds the chain with the key and serves VERIFY_VX_CERT and
        // SIGN_DATA.
        Bytes generated, stored;
        if (tee::wrap_for_tid(tlv({{TLV_PRIV_SD, priv}}), kTid, &generated).result !=
                TEE_SUCCESS ||
            tee::wrap_for_tid(vexir_blob(chain, priv), kTid, &stored).result != TEE_SUCCESS)
            fail("wrap_for_tid");
        storeReq = store_request(generated, kTid, chain);
        verifyReq =
            tlv({{TLV_WRAPPED_KEY, stored}, {TLV_TIMESTAMP, timestamp(2030, 1, 1, 0, 0, 0)}});
        signReq = sign_request(stored, kTid, signData);
        // The request is built twice. This first form has an empty register and is sent once to
        // obtain a wrapped one; the second form carries that answer, so the timed command also has
        // a register to unwrap.
        extendReq = tlv({{TLV_WRAPPED_PCR, {}},
                         {TLV_EXTEND_PCR_DATA, Bytes(64, 0x33)},
                         {TLV_TID, kTid}});
        Bytes answer;
        if (invoke(CMD_EXTEND_PCR, extendReq, &answer) != 0) fail("EXTEND_PCR");
        // Sent as it is, without a container around it.
        readReq = answer;  // a wrapped register
        extendReq = tlv({{TLV_WRAPPED_PCR, answer},
                         {TLV_EXTEND_PCR_DATA, Bytes(64, 0x33)},
                         {TLV_TID, kTid}});
    }
    ~World() {
        tee::close_session(session);
        tee::shutdown();
    }

    // The TA's status (its return code), the answer in `answer`.
    TEE_Result invoke(uint32_t cmd, const Bytes &req, Bytes *answer) {
        // The answer overwrites the request in `buf`, so the request is copied in again for each
        // call. It must not be longer than the buffer.
        std::copy(req.begin(), req.end(), buf.begin());
        size_t size = req.size();
        const tee::CallResult r = tee::invoke(session, cmd, buf.data(), buf.size(), &size);
        if (r.result == TEE_SUCCESS && answer)
            answer->assign(buf.begin(), buf.begin() + static_cast<long>(size));
        return r.result;
    }
    // The form used by the timed sides. It leaves the answer in `buf`, so no copy or allocation
    // for it enters the measurement.
    bool command(uint32_t cmd, const Bytes &req) {
        std::copy(req.begin(), req.end(), buf.begin());
        size_t size = req.size();
        return tee::invoke(session, cmd, buf.data(), buf.size(), &size).result == TEE_SUCCESS;
    }

    // Initialised with the other members before the constructor's body runs, so the constructor
    // can already call invoke().
    Bytes buf = Bytes(VEXIR_MAX_ANSWER_LEN);
};

// The caller owns the result and frees it with X509_free. A failed decode gives null.
X509 *d2iX509(const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// What the TA checks of a key pair, in OpenSSL calls: the private key's
// public half is the certificate's, and a probe signature verifies.
bool opensslPairCheck(::RSA *key, EVP_PKEY *certKey) {
    // Borrowed from certKey, so it is not freed here. It is null when the certificate's key is not
    // RSA.
    const ::RSA *pub = EVP_PKEY_get0_RSA(certKey);
    if (pub == nullptr || BN_cmp(RSA_get0_n(pub), RSA_get0_n(key)) != 0 ||
        BN_cmp(RSA_get0_e(pub), RSA_get0_e(key)) != 0)
        return false;
    // 512 bytes hold a signature of a key of up to 4096 bits. The probe is a fixed pattern used
    // directly as the hash, so no digest is computed.
    unsigned char probe[SHA256_DIGEST_LENGTH], sig[512];
    std::memset(probe, 0x5C, sizeof probe);
    unsigned int len = 0;
    return RSA_sign(NID_sha256, probe, sizeof probe, sig, &len, key) == 1 &&
           RSA_verify(NID_sha256, probe, sizeof probe, sig, len, const_cast<::RSA *>(pub)) == 1;
}

// -------------------------------------------------------- the comparisons

std::vector<Comparison> comparisons(World &w) {
    // The calls stored here run after this function has returned. What they use is therefore
    // static, allocated on the heap or part of `w`, which must outlive the returned list. The
    // blocks below also check their sides while building them and end the program on a mismatch.
    std::vector<Comparison> out;

    // RSA-2048 private operation, PKCS#1 v1.5 over a SHA-256 hash.
    {
        static const Bytes der = w.priv;
        static ta::RSA *engine = engineKey(der, true);
        // The key is decoded twice because RSA_blinding_off changes the object it is given, and
        // the blinded side must keep its blinding.
        static RsaPtr blinded = rsaFromPkcs1Private(der), plain = rsaFromPkcs1Private(der);
        static MbedKey mb(der, true);
        RSA_blinding_off(plain.get());
        static unsigned char hash[32];
        std::memset(hash, 0x3C, sizeof hash);
        static unsigned char sigE[256], sigO[256], sigP[256], sigM[256];
        unsigned int len = 0;
        {
            tee::testing::TaContext inTa;
            if (ta::rsa_pkcs1_sign_vexir(engine, 6, 32, hash, sigE) != 0) fail("engine sign");
        }
        if (RSA_sign(NID_sha256, hash, 32, sigO, &len, blinded.get()) != 1 || len != 256 ||
            RSA_sign(NID_sha256, hash, 32, sigP, &len, plain.get()) != 1 ||
            mbedtls_rsa_pkcs1_sign(mb.rsa(), mbedtls_ctr_drbg_random, &mbed().drbg,
                                   MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA256, 32, hash, sigM) != 0)
            fail("peer sign");
        // PKCS#1 v1.5 signing has no random part, and blinding cancels out of the result. The same
        // key and hash must therefore give the same 256 bytes on each side.
        if (std::memcmp(sigE, sigO, 256) != 0 || std::memcmp(sigE, sigP, 256) != 0 ||
            std::memcmp(sigE, sigM, 256) != 0)
            fail("sign: the signatures differ");
        out.push_back({"sign RSA-2048 SHA-256",
                       {{"engine", [] { return ta::rsa_pkcs1_sign_vexir(engine, 6, 32, hash, sigE) == 0; }, true},
                        {"OpenSSL RSA_sign (blinded)", [] {
                             unsigned int l = 0;
                             return RSA_sign(NID_sha256, hash, 32, sigO, &l, blinded.get()) == 1;
                         }},
                        {"OpenSSL RSA_sign (blinding off)", [] {
                             unsigned int l = 0;
                             return RSA_sign(NID_sha256, hash, 32, sigP, &l, plain.get()) == 1;
                         }},
                        {"mbedTLS (blinded)", [] {
                             return mbedtls_rsa_pkcs1_sign(mb.rsa(), mbedtls_ctr_drbg_random,
                                                           &mbed().drbg, MBEDTLS_RSA_PRIVATE,
                                                           MBEDTLS_MD_SHA256, 32, hash, sigM) == 0;
                         }}}});
    }

    // Verification with a held key, 2048 and 4096 bits.
    for (const char *file : {"key2048a.pem", "key4096.pem"}) {
        Pkey k = vexir_test::load_pem_private_key(std::string(VEXIR_TEST_DATA_DIR) + "/rsa/" + file);
        if (!k) fail(std::string("key ") + file);
        // What the sides of one key size share. Two encodings are kept: the engine and
        // d2i_RSAPublicKey read the bare PKCS#1 key, while mbedTLS and d2i_PUBKEY read the SPKI
        // form.
        struct Held {
            Bytes pub, spki;
            ta::RSA *engine;
            RsaPtr ossl;
            std::unique_ptr<MbedKey> mb;
            unsigned char hash[32];
            Bytes sig;
        };
        // The lambdas hold this plain pointer beyond the loop's iteration, so the object is left
        // on the heap for the rest of the run.
        auto *h = new Held{pkcs1Public(k.get()), spki(k.get()), nullptr, nullptr, nullptr, {}, {}};
        h->engine = engineKey(h->pub, false);
        h->ossl = rsaFromPkcs1Public(h->pub);
        h->mb = std::make_unique<MbedKey>(h->spki, false);
        std::memset(h->hash, 0x5A, sizeof h->hash);
        // The signing key is needed just for the reference signature and goes away at the end of
        // the iteration. The sides verify with public keys.
        RsaPtr signer = rsaFromPkcs1Private(pkcs1_private(k.get()));
        // 256 bytes for the 2048-bit key and 512 for the 4096-bit key.
        h->sig.resize(static_cast<size_t>(RSA_size(signer.get())));
        unsigned int len = 0;
        if (RSA_sign(NID_sha256, h->hash, 32, h->sig.data(), &len, signer.get()) != 1)
            fail("reference signature");
        const std::string bits = std::to_string(RSA_bits(signer.get()));
        // Takes the key as an argument so that the held-key side and the side that decodes per
        // call run the same verification.
        auto engineVerify = [h](ta::RSA *r) {
            return ta::rsa_pkcs1_verify_vexir(r, 6, 32, h->hash, h->sig.data()) == 0;
        };
        out.push_back({"verify RSA-" + bits + ", held key",
                       {{"engine", [h, engineVerify] { return engineVerify(h->engine); }, true},
                        {"OpenSSL RSA_verify", [h] {
                             return RSA_verify(NID_sha256, h->hash, 32, h->sig.data(),
                                               static_cast<unsigned>(h->sig.size()),
                                               h->ossl.get()) == 1;
                         }},
                        {"mbedTLS", [h] {
                             return mbedtls_rsa_pkcs1_verify(h->mb->rsa(), nullptr, nullptr,
                                                             MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256,
                                                             32, h->hash, h->sig.data()) == 0;
                         }}}});
        out.push_back(
            {"verify RSA-" + bits + ", key decoded per call",
             {{"engine (PKCS#1)", [h, engineVerify] {
                   // Allocation, parsing, verification and release are all inside the timed call.
                   // The side is marked as TA code, so the record comes from the TA's heap and
                   // returns to it.
                   ta::RSA *r = ta::RSA_new();
                   const bool ok =
                       r && ta::rsa_public_key_parse(h->pub.data(), h->pub.size(), r) ==
                                ta::RSA_PARSE_OK &&
                       engineVerify(r);
                   ta::RSA_free(r);
                   return ok;
               }, true},
              {"OpenSSL d2i_RSAPublicKey", [h] {
                   RsaPtr r = rsaFromPkcs1Public(h->pub);
                   return r && RSA_verify(NID_sha256, h->hash, 32, h->sig.data(),
                                          static_cast<unsigned>(h->sig.size()), r.get()) == 1;
               }},
              {"OpenSSL d2i_PUBKEY + EVP", [h] {
                   const unsigned char *p = h->spki.data();
                   EVP_PKEY *k = d2i_PUBKEY(nullptr, &p, static_cast<long>(h->spki.size()));
                   EVP_PKEY_CTX *ctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
                   // EVP_PKEY_verify takes the finished hash, so padding and digest are named for
                   // the encoding check and no message is hashed. If the key did not decode, ctx
                   // is null, the chain stops here and both frees below accept null.
                   const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                                   EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                                   EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                                   EVP_PKEY_verify(ctx, h->sig.data(), h->sig.size(), h->hash,
                                                   32) == 1;
                   EVP_PKEY_CTX_free(ctx);
                   EVP_PKEY_free(k);
                   return ok;
               }},
              {"mbedTLS (SPKI)", [h] {
                   // Parsing, verifying and freeing are timed together, as the key is destroyed
                   // when the call returns.
                   MbedKey k(h->spki, false);
                   return mbedtls_rsa_pkcs1_verify(k.rsa(), nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                                   MBEDTLS_MD_SHA256, 32, h->hash,
                                                   h->sig.data()) == 0;
               }}}});
    }

    // Key generation. The engine and the same algorithm in OpenSSL draw
    // primes alike; EVP's default follows SP 800-56B (more prime tests).
    {
        // The trailing 1 and true fix a batch at one generation and select keygenRounds. A full
        // run thus makes 120 single generations per side, each its own sample.
        Comparison c{"keygen RSA-2048",
                     {{"engine", [] {
                           ta::RSA *r = ta::RSA_new();
                           // The exponent equals the RSA_F4 used by the OpenSSL version of the
                           // algorithm, and both check that the modulus has its full length.
                           const bool ok = r && ta::rsa_gen_key_vexir(r, 2048, 65537) == 0 &&
                                           BN_num_bits(r->n) == 2048;
                           ta::RSA_free(r);
                           return ok;
                       }, true},
                      {"OpenSSL, same algorithm", [] { return opensslPrimePairKeygen(2048); }},
                      {"OpenSSL EVP_PKEY_keygen", [] {
                           EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
                           EVP_PKEY *k = nullptr;
                           const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
                                           EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
                                           EVP_PKEY_keygen(ctx, &k) == 1;
                           EVP_PKEY_free(k);
                           EVP_PKEY_CTX_free(ctx);
                           return ok;
                       }}},
                     1,
                     true};
        out.push_back(c);
    }

    // The certificate parser: the compiled-in root (RSA-4096, SHA-512) and
    // the SD certificate of the chain.
    for (int which = 0; which < 2; ++which) {
        // A copy on the heap, because the lambdas keep the pointer after the iteration has ended.
        const Bytes *der = new Bytes(which == 0 ? w.root : w.chain.sd);
        out.push_back(
            {std::string("parse ") + (which == 0 ? "root certificate" : "SD certificate"),
             {{"engine", [der] {
                   // Static, so no record is set up per call. Both passes of the loop use the same
                   // one, and each parse writes over the last result.
                   static ta::x509_certificate cert;
                   return ta::x509_certificate_parse(der->data(), der->size(), &cert) == 0;
               }},
              {"mbedTLS x509_crt_parse_der", [der] {
                   mbedtls_x509_crt crt;
                   mbedtls_x509_crt_init(&crt);
                   const bool ok = mbedtls_x509_crt_parse_der(&crt, der->data(), der->size()) == 0;
                   mbedtls_x509_crt_free(&crt);
                   return ok;
               }},
              {"mbedTLS ..._der_nocopy", [der] {
                   mbedtls_x509_crt crt;
                   mbedtls_x509_crt_init(&crt);
                   // This variant refers to the DER instead of copying it, so the buffer has to
                   // outlive `crt`. It does, as `der` is kept for the whole run.
                   const bool ok =
                       mbedtls_x509_crt_parse_der_nocopy(&crt, der->data(), der->size()) == 0;
                   mbedtls_x509_crt_free(&crt);
                   return ok;
               }},
              {"OpenSSL d2i_X509", [der] {
                   X509 *x = d2iX509(*der);
                   X509_free(x);
                   return x != nullptr;
               }}}});
    }

    // Whole commands through the TA entry, against the leanest OpenSSL code
    // that does the same checks: keys decoded from PKCS#1 with
    // d2i_RSAPrivateKey, RSA_sign/RSA_verify, certificates with d2i_X509
    // where a signature on them is checked. OpenSSL blinds by default, and
    // setting up the blinding of a freshly decoded key is a large part of
    // its cost: the lean code is timed with and without it. The commands also unwrap (and
    // STORE wraps) their key set in the OS, which the peers do not.
    World *wp = &w;
    {
        // The answer must be OpenSSL's signature, byte for byte.
        Bytes answer;
        if (w.invoke(CMD_SIGN_DATA, w.signReq, &answer) != 0) fail("SIGN_DATA");
        RsaPtr k = rsaFromPkcs1Private(w.priv);
        unsigned char md[SHA_DIGEST_LENGTH];
        SHA1(w.signData.data(), w.signData.size(), md);
        Bytes sig(256);
        unsigned int len = 0;
        // Comparing the vectors compares their lengths too, so the answer has to be exactly the
        // 256 signature bytes with nothing after them.
        if (RSA_sign(NID_sha1, md, sizeof md, sig.data(), &len, k.get()) != 1 || answer != sig)
            fail("SIGN_DATA: the answer is not OpenSSL's signature");
        static ta::RSA *engine = engineKey(w.priv, true);
        // Decodes the key on each call, since the command also receives its key inside the
        // request, then hashes, signs and verifies the result. Blinding has to be switched off
        // before the first private operation, which would otherwise set it up.
        auto leanWith = [wp](bool blind) {
            RsaPtr key = rsaFromPkcs1Private(wp->priv);
            if (key && !blind) RSA_blinding_off(key.get());
            unsigned char h[SHA_DIGEST_LENGTH], s[256];
            unsigned int l = 0;
            SHA1(wp->signData.data(), wp->signData.size(), h);
            return key && RSA_sign(NID_sha1, h, sizeof h, s, &l, key.get()) == 1 &&
                   RSA_verify(NID_sha1, h, sizeof h, s, l, key.get()) == 1;
        };
        auto lean = [leanWith] { return leanWith(true); };
        out.push_back({"SIGN_DATA 1 KiB (SHA-1)",
                       {{"command", [wp] { return wp->command(CMD_SIGN_DATA, wp->signReq); }},
                        {"OpenSSL lean", lean},
                        {"OpenSSL lean, blinding off", [leanWith] { return leanWith(false); }},
                        {"OpenSSL lean + d2i_X509", [wp, lean] {
                             // The certificate is decoded but takes no part in the signature. The
                             // side shows what decoding it would add to the lean code.
                             X509 *x = d2iX509(wp->chain.sd);
                             const bool ok = x && lean();
                             X509_free(x);
                             return ok;
                         }},
                        {"engine sign alone", [] {
                             // Signs a fixed digest with the key parsed above, so unwrapping, key
                             // decoding and hashing are left out of this time.
                             static unsigned char h[20] = {1}, s[256];
                             return ta::rsa_pkcs1_sign_vexir(engine, 5, 20, h, s) == 0;
                         }, true}}});
        // Here the ratio reads as a share: the subject is one part of the work that its peer does
        // in full. A decode of 20 us against a total of 200 us gives 0.1, or a tenth.
        out.push_back({"SIGN_DATA: d2i_X509 share",
                       {{"d2i_X509 (SD)", [wp] {
                             X509 *x = d2iX509(wp->chain.sd);
                             X509_free(x);
                             return x != nullptr;
                         }},
                        {"OpenSSL lean + d2i_X509", [wp, lean] {
                             X509 *x = d2iX509(wp->chain.sd);
                             const bool ok = x && lean();
                             X509_free(x);
                             return ok;
                         }}}});
    }
    {
        // Decodes in chain order: root, sm0, sm1, sd. An entry is added even when its decode
        // fails, so the list has four entries and the caller can free them in one loop.
        auto certs = [wp](std::vector<X509 *> *v) {
            for (const Bytes *b : {&wp->root, &wp->chain.sm0, &wp->chain.sm1, &wp->chain.sd})
                v->push_back(d2iX509(*b));
            return std::all_of(v->begin(), v->end(), [](X509 *x) { return x != nullptr; });
        };
        auto leanWith = [wp, certs](bool blind) {
            std::vector<X509 *> x;
            // Checks each certificate with the key of the one before it. The chain of && stops at
            // certs() if an entry is null, so the indexed accesses see real certificates.
            bool ok = certs(&x) && X509_verify(x[1], X509_get0_pubkey(x[0])) == 1 &&
                      X509_verify(x[2], X509_get0_pubkey(x[1])) == 1 &&
                      X509_verify(x[3], X509_get0_pubkey(x[2])) == 1;
            RsaPtr key = rsaFromPkcs1Private(wp->priv);
            if (key && !blind) RSA_blinding_off(key.get());
            ok = ok && key && opensslPairCheck(key.get(), X509_get0_pubkey(x[3]));
            for (X509 *c : x) X509_free(c);
            return ok;
        };
        auto lean = [leanWith] { return leanWith(true); };
        // Run once at set-up, so that a chain or key that does not fit is reported under its own
        // message rather than as a failed timed call.
        if (!lean()) fail("STORE: the OpenSSL check fails");
        out.push_back({"STORE_OTA_CERTS",
                       {{"command", [wp] { return wp->command(CMD_STORE_OTA_CERTS, wp->storeReq); }},
                        {"OpenSSL lean", lean},
                        {"OpenSSL lean, blinding off", [leanWith] { return leanWith(false); }}}});
        // The lean code already decodes the four certificates, so it serves as the whole directly.
        // In the SIGN_DATA share the decode had to be added to it.
        out.push_back({"STORE_OTA_CERTS: d2i_X509 share",
                       {{"d2i_X509 (4 certificates)", [certs] {
                             std::vector<X509 *> x;
                             const bool ok = certs(&x);
                             for (X509 *c : x) X509_free(c);
                             return ok;
                         }},
                        {"OpenSSL lean", lean}}});
    }
    {
        auto leanWith = [wp](bool blind) {
            const time_t at = 1893456000;  // 2030-01-01, the request's time
            X509 *sm1 = d2iX509(wp->chain.sm1), *sd = d2iX509(wp->chain.sd);
            // X509_cmp_time gives a positive value when notAfter is later than `at`, a negative
            // one when it is not, and 0 on error. Testing for > 0 therefore refuses an expired and
            // an unreadable date alike.
            bool ok = sm1 && sd && X509_cmp_time(X509_get0_notAfter(sm1), const_cast<time_t *>(&at)) > 0 &&
                      X509_verify(sd, X509_get0_pubkey(sm1)) == 1 &&
                      X509_cmp_time(X509_get0_notAfter(sd), const_cast<time_t *>(&at)) > 0;
            RsaPtr key = rsaFromPkcs1Private(wp->priv);
            if (key && !blind) RSA_blinding_off(key.get());
            ok = ok && key && opensslPairCheck(key.get(), X509_get0_pubkey(sd));
            X509_free(sm1);
            X509_free(sd);
            return ok;
        };
        auto lean = [leanWith] { return leanWith(true); };
        if (!lean()) fail("VERIFY: the OpenSSL check fails");
        out.push_back({"VERIFY_VX_CERT",
                       {{"command", [wp] { return wp->command(CMD_VERIFY_VX_CERT, wp->verifyReq); }},
                        {"OpenSSL lean", lean},
                        {"OpenSSL lean, blinding off", [leanWith] { return leanWith(false); }}}});
        // Two certificates are decoded here, matching the two that the lean code reads, so the
        // ratio is again a share of the whole.
        out.push_back({"VERIFY_VX_CERT: d2i_X509 share",
                       {{"d2i_X509 (2 certificates)", [wp] {
                             X509 *a = d2iX509(wp->chain.sm1), *b = d2iX509(wp->chain.sd);
                             const bool ok = a && b;
                             X509_free(a);
                             X509_free(b);
                             return ok;
                         }},
                        {"OpenSSL lean", lean}}});
    }
    // The register commands have no peer: their time is the OS's wrap and
    // unwrap.
    out.push_back({"READ_PCR", {{"command", [wp] { return wp->command(CMD_READ_PCR, wp->readReq); }}}});
    // The request does not change between calls, so each one extends the same starting register
    // with the same 64 bytes.
    out.push_back({"EXTEND_PCR 64 B", {{"command", [wp] { return wp->command(CMD_EXTEND_PCR, wp->extendReq); }}}});
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parseOptions(argc, argv);
    try {
        vexir_test::create_error_queue();
        // Declared before the list of comparisons, whose calls point into it, so it is destroyed
        // after them.
        World world;
        std::vector<Comparison> chosen;
        // The whole list is built, with its set-up checks, even when --only picks a single entry.
        // The option saves the timing, not the preparation.
        for (Comparison &c : comparisons(world))
            if (o.only.empty() || c.name.find(o.only) != std::string::npos)
                chosen.push_back(std::move(c));
        if (chosen.empty()) {
            std::fprintf(stderr, "peers_bench: no comparison matches '%s'\n", o.only.c_str());
            // Status 2 stands for a wrong command line, as in parseOptions. Failed checks end with
            // 1.
            return 2;
        }
        if (o.tsv)
            std::printf("comparison\tsubject\tpeer\tsubject_us\tpeer_us\tratio_median\tratio_q1"
                        "\tratio_q3\tratio_min\tratio_max\tratio_of_sums\trounds\tcalls\n");
        else
            std::printf("ratio = subject / peer per round: median [quartiles] (range); "
                        "sum = ratio of summed times; rounds x calls\n");
        for (const Comparison &c : chosen) {
            const std::vector<Row> rows = measure(c, o);
            // The subject's line comes first and its peers follow. Its median is the same in each
            // row, so the first one serves. A comparison without a peer needs no such line, as its
            // single row already has the time.
            if (!o.tsv && c.sides.size() > 1)
                std::printf("%-34s %-32s %10.1f us\n", c.name.c_str(), c.sides[0].name.c_str(),
                            rows[0].subjectUs);
            for (const Row &r : rows) printRow(r, o.tsv);
        }
    } catch (const std::exception &e) {
        // By now the try block has been left and World destroyed, so the session is closed and the
        // OS shut down before fail() exits.
        fail(e.what());
    }
    return 0;
}
