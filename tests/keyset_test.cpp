// The key set's own contract: which family and slot a certificate type
// names, and that closing a set leaves nothing of it behind.
#include <cstring>

#include <gtest/gtest.h>

#include "CryptoPlatform/KeySet.h"
#include "common/TLV.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::cat;
using vexir_test::zem_item;

namespace {

// Checks how certificate types map to families and slots, and what a key set holds before and
// after it is closed. The close test wraps a plain blob, runs keySetBegin and then keySetOpen,
// dirties the remaining areas, calls keySetClose and reads the same memory again. KS_SLOTS, the
// slot count, doubles as the answer for a type that has no slot in a family.
bool allZero(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// Builds the container with the private key last, whereas the fixture in the blob tests puts it
// first. The copy is cut to tlvSize because trailing bytes would make the container invalid.
// EXPECT is used since gtest's ASSERT macros need a function returning void.
Bytes vexirBlob() {
    alignas(4) uint8_t blob[1024];
    EXPECT_EQ(ta::tlvInit(blob, sizeof blob), 0);
    for (TlvTag_t t : {TLV_CERT_SM0, TLV_CERT_SM1, TLV_CERT_SD, TLV_PRIV_SD}) {
        const Bytes item(40 + t, static_cast<uint8_t>(t));
        EXPECT_EQ(ta::tlvAdd(blob, sizeof blob, t, item.data(), static_cast<uint32_t>(item.size())),
                  0);
    }
    return Bytes(blob, blob + ta::tlvSize(blob, sizeof blob));
}

}  // namespace

TEST(KeySetFamilies, TypesNameTheirFamilyAndSlot) {
    struct Case {
        uint32_t type;
        const ta::KeySetFamily *signer;  // the family signing with it, if any
        ta::KeySetSlot vexirSlot, zemSlot;
    };
    // Both families use the issuer and service slots, so a slot number means nothing without its
    // family. The last two rows, CERT_MAX and 0, belong to neither.
    const Case cases[] = {
        {CERT_DRK, nullptr, ta::KS_SLOTS, ta::KS_ISSUER},
        {CERT_VX, &ta::kZemKeySet, ta::KS_SLOTS, ta::KS_SERVICE},
        {CERT_SM0, nullptr, ta::KS_SM0, ta::KS_SLOTS},
        {CERT_SM1, nullptr, ta::KS_ISSUER, ta::KS_SLOTS},
        {CERT_SD, &ta::kVexirKeySet, ta::KS_SERVICE, ta::KS_SLOTS},
        {CERT_MAX, nullptr, ta::KS_SLOTS, ta::KS_SLOTS},
        {0, nullptr, ta::KS_SLOTS, ta::KS_SLOTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ta::keySetFamilyOf(c.type), c.signer);
        EXPECT_EQ(ta::keySetSlotOf(&ta::kVexirKeySet, c.type), c.vexirSlot);
        EXPECT_EQ(ta::keySetSlotOf(&ta::kZemKeySet, c.type), c.zemSlot);
    }
}

class KeySetAreaTest : public vexir_test::TeeTest {};

TEST_F(KeySetAreaTest, CloseWipesEveryArea) {
    const Bytes zem = cat({zem_item(1, Bytes(50, 0xD1)), zem_item(1, Bytes(60, 0xE2)),
                           zem_item(3, Bytes(70, 0xF3))});
    struct Case {
        const char *name;
        const ta::KeySetFamily *family;
        Bytes blob;
    };
    const Case cases[] = {{"VEXIR", &ta::kVexirKeySet, vexirBlob()},
                          {"ZEM", &ta::kZemKeySet, zem}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wrapped = wrap(c.blob, vexir_test::ta_tid());
        ta::KeySet ks;
        ta::keySetBegin(&ks, c.family);
        ASSERT_EQ(ta::keySetOpen(&ks, ta::KS_ITEMS_STORED, wrapped.data(),
                                 static_cast<uint32_t>(wrapped.size()), nullptr, nullptr),
                  0);
        EXPECT_EQ(Bytes(ks.unwrap, ks.unwrap + c.blob.size()), c.blob);
        for (uint32_t s = ta::KS_SM0; s < ta::KS_SLOTS; ++s) {
            // A family leaves the slots it does not use null, as ZEM does with KS_SM0.
            if (ks.slot[s] == nullptr) continue;
            // Slots point into the unwrap area and are not copies, so wiping that area removes the
            // items themselves.
            EXPECT_GE(ks.slot[s], ks.unwrap);
            EXPECT_LE(ks.slot[s] + ks.slotLen[s], ks.unwrap + c.blob.size());
        }
        ASSERT_NE(ks.slot[ta::KS_KEY], nullptr);
        // What the operations leave in the other areas.
        std::memset(ks.output, 0xA5, ta::kKeySetOutputLen);
        std::memset(static_cast<void *>(ks.record), 0x5A, sizeof(*ks.record) * ta::KS_RECORDS);
        // The field is a bit mask indexed by slot.
        ks.parsed = 1u << ta::KS_SERVICE;

        // The addresses are saved first so that the checks do not depend on what closing does to
        // the pointers in ks.
        uint8_t *const unwrap = ks.unwrap;
        uint8_t *const output = ks.output;
        ta::x509_certificate *const record = ks.record;
        ta::keySetClose(&ks);
        // The whole capacity is checked, not just the length of the blob that was opened.
        EXPECT_TRUE(allZero(unwrap, ta::kKeySetUnwrapLen));
        EXPECT_TRUE(allZero(output, ta::kKeySetOutputLen));
        EXPECT_TRUE(allZero(record, sizeof(*record) * ta::KS_RECORDS));
        EXPECT_EQ(ks.parsed, 0u);
        for (uint32_t s = 0; s < ta::KS_SLOTS; ++s) {
            EXPECT_EQ(ks.slot[s], nullptr);
            EXPECT_EQ(ks.slotLen[s], 0u);
        }
        // Closing keeps the family, unlike the slots and the parsed mask.
        EXPECT_EQ(ks.family, c.family);
    }
}
