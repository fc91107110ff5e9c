// Every command, valid request, each platform service failing at its 1st,
// 2nd, ... call until the command no longer reaches that call. A faulted
// command must fail and answer nothing (the client's buffer and size as
// sent), or succeed with the right answer; it must never crash, and the
// secure heap must end where it started.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki_test_helpers.h"
#include "tee/faults.h"
#include "test_support.h"

using namespace pki_test;
using tee::faults::Kind;
using vexir_test::Reply;
using vexir_test::ta_tid;

namespace {

// How a successful answer is judged.
enum class Check {
    Exact,   // deterministic: equal to the unfaulted answer
    Pcr,     // a wrapped PCR object: reads back as the unfaulted value
    KeySet,  // a wrapped provisioned key set: its SD certificate reads back
    NewKey,  // a fresh key pair: a 2048-bit SubjectPublicKeyInfo, e = 65537
};

struct Case {
    const char *name;
    uint32_t cmd;
    Check check;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing parameter would be
// printed as the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The names do more than label. request() tells the two CMD_SIGN_DATA rows apart by the name
// "sign_data_vx", and the suite uses each name as a test suffix, so they must be unique and hold
// only letters, digits and underscores.
const Case kCases[] = {
    {"read_pcr", CMD_READ_PCR, Check::Exact},
    {"extend_pcr", CMD_EXTEND_PCR, Check::Pcr},
    {"get_sd_cert", CMD_GET_SD_CERT, Check::Exact},
    {"get_sm0_cert", CMD_GET_SM0_CERT, Check::Exact},
    {"get_sm1_cert", CMD_GET_SM1_CERT, Check::Exact},
    {"get_vx_cert", CMD_GET_VX_CERT, Check::Exact},
    {"get_drk_cert", CMD_GET_DRK_CERT, Check::Exact},
    {"get_oem_flag", CMD_GET_OEM_FLAG, Check::Exact},
    {"verify_vx_cert", CMD_VERIFY_VX_CERT, Check::Exact},
    {"verify_service_key", CMD_VERIFY_SERVICE_KEY, Check::Exact},
    {"sign_data_sd", CMD_SIGN_DATA, Check::Exact},
    {"sign_data_vx", CMD_SIGN_DATA, Check::Exact},
    {"store_ota_certs", CMD_STORE_OTA_CERTS, Check::KeySet},
    {"gen_sd_key", CMD_GEN_SD_KEY, Check::NewKey},
};

const Kind kKinds[] = {Kind::HeapAlloc, Kind::Wrap, Kind::Unwrap, Kind::Digest, Kind::Random};
const char *kind_name(Kind k) {
    switch (k) {
        case Kind::HeapAlloc: return "HeapAlloc";
        case Kind::Wrap: return "Wrap";
        case Kind::Unwrap: return "Unwrap";
        case Kind::Digest: return "Digest";
        case Kind::Random: return "Random";
    }
    return "?";
}

// Key generation makes thousands of allocations and random calls, a new
// count each time; past the first points they are sampled.
constexpr unsigned kExhaustive = 3000;
// For about 13000 calls, points 1 to 3000 are tried one by one, then every (13000 - 3000) / 500 =
// 20th. Up to 3500 calls the step stays 1.
constexpr unsigned kSamples = 500;

// One command in a fully shared 8192-byte buffer whose bytes behind the
// request hold a pattern, so that any write on failure shows.
struct Sent {
    int32_t status = 0;
    Bytes buffer;  // all of it, as the TA left it
    // In and out: the request's length going in, the answer's length after a success. After a
    // failure it must still be the request's length, so answer() has a meaning only when status is
    // 0.
    size_t size = 0;
    Bytes answer() const { return Bytes(buffer.begin(), buffer.begin() + size); }
};

class FaultInjection : public vexir_test::TeeTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        tee::faults::disarm();
        // The private key and the SD certificate in chain_ come from the same key pair, so the
        // provisioned set built from them is consistent. Only encoded bytes outlive this function.
        Pkey sd = fixture_key("sd");
        sdPriv_ = pkcs1_private(sd.get());
        chain_ = make_chain(sd.get());
        zem_ = make_zem();
        pcr_ = Bytes(20, 0x5C);
    }
    void TearDown() override {
        // Disarmed first, so that the base class never tears down with a fault armed.
        tee::faults::disarm();
        TeeTest::TearDown();
    }

    // Called once per test with no fault armed. The same bytes then serve the reference run and
    // every faulted run, which is what makes their answers comparable.
    Bytes request(const Case &c) {
        const Bytes provisioned = wrap(vexir_blob(chain_, sdPriv_), ta_tid());
        const Bytes zem = wrap(zem_blob(zem_), ta_tid());
        // A constant time, so that the request does not depend on the day the test runs.
        const Bytes now = timestamp(2026, 6, 1, 12, 0, 0);
        const Bytes data = {'f', 'a', 'u', 'l', 't', 's'};
        const std::string name = c.name;
        switch (c.cmd) {
            // The wrapped object is the whole request here, not an element in a TLV container. An
            // empty request would read a fresh PCR of 20 zero bytes and have nothing to unwrap.
            case CMD_READ_PCR: return wrap(pcr_, ta_tid());
            case CMD_EXTEND_PCR:
                return tlv({{TLV_WRAPPED_PCR, wrap(pcr_, ta_tid())},
                            {TLV_EXTEND_PCR_DATA, data},
                            {TLV_TID, ta_tid()}});
            case CMD_GET_SD_CERT:
            case CMD_GET_SM0_CERT:
            case CMD_GET_SM1_CERT: return tlv({{TLV_WRAPPED_KEY, provisioned}});
            case CMD_GET_VX_CERT:
            case CMD_GET_DRK_CERT: return tlv({{TLV_WRAPPED_KEY, zem}});
            case CMD_GET_OEM_FLAG: return {};
            case CMD_VERIFY_VX_CERT:
                return tlv({{TLV_WRAPPED_KEY, provisioned}, {TLV_TIMESTAMP, now}});
            case CMD_VERIFY_SERVICE_KEY:
                return tlv({{TLV_WRAPPED_KEY, zem}, {TLV_TIMESTAMP, now}});
            // The key set and the certificate selector must change together: CERT_VX goes with the
            // ZEM set, CERT_SD with the provisioned one.
            case CMD_SIGN_DATA: {
                const bool vx = name == "sign_data_vx";
                return tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, vx ? CERT_VX : CERT_SD)},
                            {TLV_WRAPPED_KEY, vx ? zem : provisioned},
                            {TLV_TID, ta_tid()},
                            {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, data}})}});
            }
            // The wrapped set holds only the private key and the certificates travel in the
            // attributes. Check::KeySet then expects chain_.sd to come back out of the set the
            // command answers with.
            case CMD_STORE_OTA_CERTS:
                return tlv({{TLV_KEY_INFO, key_info()},
                            {TLV_WRAPPED_KEY, wrap(tlv({{TLV_PRIV_SD, sdPriv_}}), ta_tid())},
                            {TLV_TID, ta_tid()},
                            {TLV_ATTRS, tlv({{TLV_CERT_SM0, chain_.sm0},
                                             {TLV_CERT_SM1, chain_.sm1},
                                             {TLV_CERT_SD, chain_.sd}})}});
            case CMD_GEN_SD_KEY:
                return tlv({{TLV_KEY_INFO, key_info("VEXIR", 2048)}, {TLV_TID, ta_tid()}});
        }
        // Reached when a command is added to kCases without a request here. This failure is not
        // fatal, so the test goes on with an empty request.
        ADD_FAILURE() << "no request for " << c.name;
        return {};
    }

    // Whether a successful answer is right; runs with faults disarmed.
    ::testing::AssertionResult answer_ok(const Case &c, const Bytes &got, const Bytes &reference) {
        switch (c.check) {
            case Check::Exact:
                if (got == reference) return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure() << "answer differs from the unfaulted one";
            // The wrapped bytes themselves are not compared. Both objects go back through
            // CMD_READ_PCR and only the values inside must match.
            case Check::Pcr: {
                Reply r = invoke(CMD_READ_PCR, got);
                Reply want = invoke(CMD_READ_PCR, reference);
                if (r.status == 0 && want.status == 0 && r.answer == want.answer)
                    return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure() << "wrapped PCR reads back wrong";
            }
            case Check::KeySet: {
                Reply r = invoke(CMD_GET_SD_CERT, tlv({{TLV_WRAPPED_KEY, got}}));
                if (r.status == 0 && r.answer == chain_.sd) return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure() << "stored key set does not give the SD cert";
            }
            case Check::NewKey: {
                if (got.size() < 4) return ::testing::AssertionFailure() << "short answer";
                // Little-endian length of the public key: 26 01 00 00 gives 0x126 = 294. The top
                // byte is widened before its shift because a shift by 24 as a signed int could
                // reach the sign bit.
                const uint32_t n = static_cast<uint32_t>(got[0]) | got[1] << 8 | got[2] << 16 |
                                   static_cast<uint32_t>(got[3]) << 24;
                // Written as a subtraction because 4 + n would wrap in 32 bits for a huge n. The
                // size check above keeps the subtraction from going below zero.
                if (n > got.size() - 4) return ::testing::AssertionFailure() << "bad SPKI length";
                const unsigned char *p = got.data() + 4;
                // d2i_PUBKEY advances the pointer it is given, hence the separate p. The key it
                // returns belongs to this function.
                EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(n));
                if (key == nullptr) return ::testing::AssertionFailure() << "SPKI does not parse";
                BIGNUM *e = nullptr;
                // EVP_PKEY_get_bn_param allocates e. If the bit count is already wrong, e stays
                // null, which BN_free accepts.
                const bool ok = EVP_PKEY_get_bits(key) == 2048 &&
                                EVP_PKEY_get_bn_param(key, "e", &e) == 1 && BN_is_word(e, 65537);
                BN_free(e);
                EVP_PKEY_free(key);
                if (!ok) return ::testing::AssertionFailure() << "not a 2048-bit key with e=65537";
                // What follows the public key is the wrapped key set, checked for length only.
                // With a 294-byte key the answer needs at least 4 + 294 + 72 = 370 bytes.
                if (got.size() - 4 - n < 72) return ::testing::AssertionFailure() << "no key set";
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure();
    }

    Sent send(uint32_t cmd, const Bytes &req, Bytes *sent) {
        Sent out;
        out.buffer.assign(VEXIR_MAX_ANSWER_LEN, 0xEE);
        // The copy has no bounds check: the request must not be longer than VEXIR_MAX_ANSWER_LEN.
        // The snapshot for the caller is taken after it and before the call, so it holds request
        // and pattern exactly as sent.
        std::copy(req.begin(), req.end(), out.buffer.begin());
        *sent = out.buffer;
        out.size = req.size();
        out.status = static_cast<int32_t>(
            tee::invoke(session_, cmd, out.buffer.data(), out.buffer.size(), &out.size).result);
        return out;
    }

    Bytes sdPriv_;
    Chain chain_;
    Zem zem_;
    Bytes pcr_;
};

TEST_P(FaultInjection, EveryFaultPoint) {
    const Case &c = GetParam();
    const Bytes req = request(c);

    tee::faults::disarm();
    // Baseline for every later heap check. It is taken before the reference run, so a leak in the
    // unfaulted command shows first.
    const size_t idle = heap_in_use();
    Reply ref = invoke(c.cmd, req);
    ASSERT_EQ(ref.status, 0) << "the unfaulted command must succeed";
    ASSERT_EQ(heap_in_use(), idle);
    // Indexed by the enumerator's value, so each Kind must stay below 5. The counts are read right
    // after the reference run, before other commands are sent. They set the step and the summary,
    // while the loop's end is found by faults that no longer fire.
    unsigned reachable[5] = {};
    for (Kind k : kKinds) reachable[static_cast<int>(k)] = tee::faults::calls(k);

    std::string summary;
    for (Kind k : kKinds) {
        unsigned exercised = 0, absorbed = 0, misses = 0;
        unsigned n = 1;
        for (;;) {
            SCOPED_TRACE(std::string(kind_name(k)) + " fault at call " + std::to_string(n));
            Bytes sent;
            tee::faults::arm(k, n);
            Sent r = send(c.cmd, req, &sent);
            const bool fired = tee::faults::fired();
            // Disarmed before any check, since answer_ok() sends commands of its own that must run
            // unfaulted.
            tee::faults::disarm();
            ASSERT_EQ(heap_in_use(), idle) << "secure heap not back where it was";
            if (!fired) {
                // Past the last call: the command ran unfaulted. Key
                // generation makes a different number of calls each run,
                // so it gets more tries before the end is taken as found.
                EXPECT_EQ(r.status, 0);
                // The continue skips the step below, so the same n is tried again. If a command
                // makes 40 calls, n = 41 runs three times and then ends this kind; a fault that
                // fires in between resets the count.
                if (++misses < 3) continue;
                break;
            }
            misses = 0;
            ++exercised;
            if (r.status == 0) {
                // The fault fired, yet the command succeeded. That is accepted only if the answer
                // is still right.
                ++absorbed;
                EXPECT_TRUE(answer_ok(c, r.answer(), ref.answer)) << "success despite the fault";
            } else {
                EXPECT_EQ(r.size, req.size()) << "size written on failure";
                EXPECT_TRUE(r.buffer == sent) << "buffer written on failure";
            }
            // A fatal failure inside a called helper leaves only that helper, so the loop has to
            // look for it and stop.
            if (HasFatalFailure()) return;
            const unsigned total = reachable[static_cast<int>(k)];
            // Both conditions lead to single steps: the first for the early points, the second for
            // commands with few enough calls to try them all.
            n += n < kExhaustive || total <= kExhaustive + kSamples
                     ? 1
                     : std::max(1u, (total - kExhaustive) / kSamples);
        }
        summary += std::string(" ") + kind_name(k) + "=" + std::to_string(exercised);
        if (absorbed) summary += "(" + std::to_string(absorbed) + " absorbed)";
        // The same limit as for sampling, so the total appears just where points were skipped. It
        // is approximate because the count varies from run to run.
        if (reachable[static_cast<int>(k)] > kExhaustive + kSamples)
            summary += "(of ~" + std::to_string(reachable[static_cast<int>(k)]) + ")";
        RecordProperty(kind_name(k), static_cast<int>(exercised));
    }
    // Printed on success too, so that a drop in the number of points exercised can be noticed
    // while the test still passes.
    std::printf("fault points %s:%s\n", c.name, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultInjection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
