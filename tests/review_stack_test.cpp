// The TA declares a 16 KiB stack in its property record. Every console
// line is logged from inside the TA's own frames (and, for the random-byte
// lines of key generation, from inside libcrypto's), so the depth of the
// stack at each line, measured from where the OS enters the TA, shows how
// much of that stack a command really takes.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "pki_test_helpers.h"
#include "tee_ta_property.h"
#include "test_support.h"

using namespace pki_test;
using vexir_test::ta_tid;

extern "C" const tainfo_packed ta_property;

namespace {

uintptr_t g_top = 0;
size_t g_deepest = 0;

__attribute__((noinline)) void note_depth(std::string_view) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here < g_top) g_deepest = std::max(g_deepest, static_cast<size_t>(g_top - here));
}

class StackDepthTest : public vexir_test::TeeTest {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        tee::set_console_sink(note_depth);
    }
    void TearDown() override {
        tee::set_console_discard();
        TeeTest::TearDown();
    }

    // Deepest stack at any logged line of one command, and its status.
    __attribute__((noinline)) size_t deepest(uint32_t cmd, const Bytes &req, int32_t *status) {
        Bytes buf(VEXIR_MAX_ANSWER_LEN, 0);
        std::copy(req.begin(), req.end(), buf.begin());
        size_t size = req.size();
        g_deepest = 0;
        g_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        *status = static_cast<int32_t>(
            tee::invoke(session_, cmd, buf.data(), buf.size(), &size).result);
        return g_deepest;
    }
};

TEST_F(StackDepthTest, EveryCommandStaysWithinTheDeclaredStack) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    GTEST_SKIP() << "frame sizes are those of an optimised build without sanitizers";
#endif
    Pkey sd = fixture_key("sd");
    const Bytes sdPriv = pkcs1_private(sd.get());
    const Chain chain = make_chain(sd.get());
    const Bytes provisioned = wrap(vexir_blob(chain, sdPriv), ta_tid());
    const Bytes zem = wrap(zem_blob(make_zem()), ta_tid());
    const Bytes now = timestamp(2026, 6, 1, 12, 0, 0);
    const Bytes data = {'d', 'a', 't', 'a'};
    struct Case {
        const char *name;
        uint32_t cmd;
        Bytes req;
    };
    const Case cases[] = {
        {"read_pcr", CMD_READ_PCR, wrap(Bytes(20, 1), ta_tid())},
        {"get_sd_cert", CMD_GET_SD_CERT, tlv({{TLV_WRAPPED_KEY, provisioned}})},
        {"get_vx_cert", CMD_GET_VX_CERT, tlv({{TLV_WRAPPED_KEY, zem}})},
        {"verify_vx_cert", CMD_VERIFY_VX_CERT,
         tlv({{TLV_WRAPPED_KEY, provisioned}, {TLV_TIMESTAMP, now}})},
        {"verify_service_key", CMD_VERIFY_SERVICE_KEY,
         tlv({{TLV_WRAPPED_KEY, zem}, {TLV_TIMESTAMP, now}})},
        {"sign_data_sd", CMD_SIGN_DATA,
         tlv({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)},
              {TLV_WRAPPED_KEY, provisioned},
              {TLV_TID, ta_tid()},
              {TLV_ATTRS, tlv({{TLV_SIGN_DATA_BLOB, data}})}})},
        {"store_ota_certs", CMD_STORE_OTA_CERTS,
         tlv({{TLV_KEY_INFO, key_info()},
              {TLV_WRAPPED_KEY, wrap(tlv({{TLV_PRIV_SD, sdPriv}}), ta_tid())},
              {TLV_TID, ta_tid()},
              {TLV_ATTRS, tlv({{TLV_CERT_SM0, chain.sm0},
                               {TLV_CERT_SM1, chain.sm1},
                               {TLV_CERT_SD, chain.sd}})}})},
        {"gen_sd_key", CMD_GEN_SD_KEY,
         tlv({{TLV_KEY_INFO, key_info("VEXIR", 2048)}, {TLV_TID, ta_tid()}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t status = -1;
        const size_t depth = deepest(c.cmd, c.req, &status);
        EXPECT_EQ(status, 0);
        EXPECT_GT(depth, 0u);
        EXPECT_LE(depth, ta_property.stackSize) << c.name << " logs " << depth << " bytes deep";
        RecordProperty(c.name, static_cast<int>(depth));
    }
}

}  // namespace
