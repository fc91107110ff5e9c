// One TA instance under a long mixed workload: thousands of commands of
// every kind, key generation included, must keep succeeding, and the secure
// heap must come back to the same level after each one. Fragmentation that
// builds up slowly (the failure mode of a heap that never merges) only
// shows under this kind of load.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/sec_alloc.h"
#include "pki_test_helpers.h"
#include "test_support.h"

using namespace pki_test;
using vexir_test::Reply;
using vexir_test::ta_tid;

namespace {

Pkey public_key_of(const Bytes &spkiDer) {
    Pkey k = vexir_test::public_key_from_der(spkiDer);
    if (!k) throw std::runtime_error("answer is not a SubjectPublicKeyInfo");
    return k;
}

class SoakTest : public vexir_test::TeeTest {
protected:
    // Runs one command and checks the heap is back where it was.
    Reply run(uint32_t cmd, const Bytes &req) {
        const size_t before = heap_in_use();
        Reply r = invoke(cmd, req);
        EXPECT_EQ(heap_in_use(), before) << "command 0x" << std::hex << cmd << " kept heap";
        ++commands_;
        return r;
    }

    // Generates an SD key, has it certified and stored; returns the
    // provisioned key set and its SD certificate.
    void provision(Bytes *keySet, Bytes *sdCert) {
        Reply gen = run(CMD_GEN_SD_KEY, tlv({{TLV_KEY_INFO, key_info()}, {TLV_TID, ta_tid()}}));
        ASSERT_EQ(gen.status, 0);
        ASSERT_GE(gen.answer.size(), 4u);
        const uint32_t pubLen = gen.answer[0] | gen.answer[1] << 8 | gen.answer[2] << 16 |
                                static_cast<uint32_t>(gen.answer[3]) << 24;
        ASSERT_LE(4u + pubLen, gen.answer.size());
        Bytes pub(gen.answer.begin() + 4, gen.answer.begin() + 4 + pubLen);
        Bytes generated(gen.answer.begin() + 4 + pubLen, gen.answer.end());
        Pkey key = public_key_of(pub);
        Chain chain = make_chain(key.get());
        Reply stored = run(CMD_STORE_OTA_CERTS,
                           tlv({{TLV_KEY_INFO, key_info()}, {TLV_WRAPPED_KEY, generated},
                                {TLV_TID, ta_tid()},
                                {TLV_ATTRS, tlv({{TLV_CERT_SM0, chain.sm0},
                                                 {TLV_CERT_SM1, chain.sm1},
                                                 {TLV_CERT_SD, chain.sd}})}}));
        ASSERT_EQ(stored.status, 0);
        *keySet = stored.answer;
        *sdCert = chain.sd;
    }

    size_t commands_ = 0;
};

TEST_F(SoakTest, MixedCommandsKeepSucceedingInOneInstance) {
    const int kRounds = 40;           // one key generation per round
    const int kCommandsPerRound = 80; // the rest of the mix
    const Bytes now = timestamp(2026, 6, 1, 12, 0, 0);
    const Bytes later = timestamp(2040, 1, 1, 0, 0, 0);

    Zem zem = make_zem();
    const Bytes zemSet = wrap(zem_blob(zem), ta_tid());

    // Warm-up: state that lives as long as the instance (lazily built
    // records) is allowed to stay; everything after must come back.
    Bytes keySet, sdCert;
    provision(&keySet, &sdCert);
    ASSERT_FALSE(HasFatalFailure());
    ta::sec_reset_peak();
    const ta::sec_heap_stats start = vexir_test::heap_stats();

    Bytes pcr;  // fresh register
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        provision(&keySet, &sdCert);
        ASSERT_FALSE(HasFatalFailure());
        for (int i = 0; i < kCommandsPerRound; ++i) {
            const Bytes data = {static_cast<uint8_t>(round), static_cast<uint8_t>(i), 0x5A};
            switch (i % 10) {
            case 0: {
                Reply r = run(CMD_SIGN_DATA,
                              tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)},
                                   {TLV_WRAPPED_KEY, keySet}, {TLV_TID, ta_tid()},
                                   {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, data}})}}));
                ASSERT_EQ(r.status, 0);
                ASSERT_TRUE(cert_signature_verifies(sdCert, EVP_sha1(), data, r.answer));
                break;
            }
            case 1: {
                Reply r = run(CMD_SIGN_DATA,
                              tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_VX)},
                                   {TLV_WRAPPED_KEY, zemSet}, {TLV_TID, ta_tid()},
                                   {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, data}})}}));
                ASSERT_EQ(r.status, 0);
                ASSERT_TRUE(cert_signature_verifies(zem.vx, EVP_sha256(), data, r.answer));
                break;
            }
            case 2:
                ASSERT_EQ(run(CMD_VERIFY_VX_CERT,
                              tlv({{TLV_WRAPPED_KEY, keySet}, {TLV_TIMESTAMP, now}})).status, 0);
                break;
            case 3:
                // Past the chain's expiry: the verification runs and refuses.
                ASSERT_NE(run(CMD_VERIFY_VX_CERT,
                              tlv({{TLV_WRAPPED_KEY, keySet}, {TLV_TIMESTAMP, later}})).status, 0);
                break;
            case 4:
                ASSERT_EQ(run(CMD_VERIFY_SERVICE_KEY,
                              tlv({{TLV_WRAPPED_KEY, zemSet}, {TLV_TIMESTAMP, now}})).status, 0);
                break;
            case 5: {
                Reply r = run(CMD_GET_SD_CERT, tlv({{TLV_WRAPPED_KEY, keySet}}));
                ASSERT_EQ(r.status, 0);
                ASSERT_EQ(r.answer, sdCert);
                break;
            }
            case 6: {
                Reply r = run(CMD_GET_VX_CERT, tlv({{TLV_WRAPPED_KEY, zemSet}}));
                ASSERT_EQ(r.status, 0);
                ASSERT_EQ(r.answer, zem.vx);
                break;
            }
            case 7: {
                Reply r = run(CMD_EXTEND_PCR, tlv({{TLV_WRAPPED_PCR, pcr},
                                                   {TLV_EXTEND_PCR_DATA, data},
                                                   {TLV_TID, ta_tid()}}));
                ASSERT_EQ(r.status, 0);
                pcr = r.answer;
                ASSERT_EQ(run(CMD_READ_PCR, pcr).answer.size(), 20u);
                break;
            }
            case 8:
                // Malformed and unknown requests in the mix.
                ASSERT_EQ(run(CMD_GET_SM0_CERT, Bytes{0xFE, 0x10, 0x00}).status, -2);
                ASSERT_EQ(run(0xC7, {}).status, -1);
                break;
            case 9:
                ASSERT_EQ(run(CMD_GET_OEM_FLAG, {}).status, 0);
                break;
            }
        }
    }

    const ta::sec_heap_stats end = vexir_test::heap_stats();
    EXPECT_EQ(end.bytes_in_use, start.bytes_in_use);
    std::printf("soak: %zu commands, %d key generations; secure heap peak %zu bytes, "
                "%zu untouched of %zu, %zu free blocks at the end\n",
                commands_, kRounds + 1, end.peak_in_use, end.untouched,
                static_cast<size_t>(ta::SEC_HEAP_SIZE), end.free_blocks);
    // The heap must not be creeping towards exhaustion.
    EXPECT_GT(end.untouched + end.largest_free, static_cast<size_t>(ta::SEC_HEAP_SIZE) / 2);
}

}  // namespace
