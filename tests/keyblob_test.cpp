// KeyInfo validation and the readers of the VEXIR and ZEM key blobs.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CryptoPlatform/KeySet.h"
#include "CryptoPlatform/KeyInfo.h"
#include "common/TLV.h"
#include "test_support.h"

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::cat;
using vexir_test::key_info_record;
using vexir_test::zem_item;

// Checks the record validator and the two blob readers through return status, output pointers and
// captured console text. VEXIR cases build a container in a fixture and ask getVEXIRKeys for
// chosen items. ZEM cases join items by hand and let getZEMKeys walk them in order, and
// NullArguments calls its single-item step getNextZEMKey directly. The ZEM reader hands out
// pointers into the caller's blob, so a blob has to stay alive while its items are compared.
// Status 0 is success, -2 a rejected argument or format, and -15 a requested item that the
// container lacks.
TEST(ValidateKeyInfo, KeyLengthsAndNames) {
    struct Case {
        const char *service;
        uint32_t keyLen;
        int32_t status;
        uint32_t keyLenAfter;
        const char *line;
    };
    // Length 0 is the one value that gets rewritten, to 2048. Each refused length is still in the
    // record afterwards, so keyLenAfter equals keyLen in the other rows.
    const Case cases[] = {
        {"VEXIR", 0, 0, 2048, nullptr},
        {"VEXIR", 2048, 0, 2048, nullptr},
        {"SD", 4096, 0, 4096, nullptr},
        {"any_1", 2048, 0, 2048, nullptr},
        {"VEXIR", 1024, -2, 1024, "[E]VEXIR The 1024 bit keys are not supported\n"},
        {"VEXIR", 3072, -2, 3072, "[E]VEXIR The 3072 bit keys are not supported\n"},
        {"VEXIR", 0xFFFFFFFFu, -2, 0xFFFFFFFFu,
         "[E]VEXIR The 4294967295 bit keys are not supported\n"},
        {"TOOLONGX", 2048, -2, 2048,
         "[E]VEXIR Service name doesn't belong to the permitted list\n"},
        // The name is checked before the key length, which stays as it was.
        {"a.b", 0, -2, 0, "[E]VEXIR Service name doesn't belong to the permitted list\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.service) + "/" + std::to_string(c.keyLen));
        KeyInfo_t ki = key_info_record(c.service, c.keyLen, 0xDEADBEEF);
        // Declared inside the loop so that each case sees its own lines only. Accepted records
        // must log nothing at all, which an earlier case's output would spoil.
        ConsoleCapture log;
        EXPECT_EQ(ta::_validateKeyInfo(&ki), c.status);
        EXPECT_EQ(ki.keyLen, c.keyLenAfter);
        EXPECT_EQ(ki.crt, 0xDEADBEEFu);  // any crt passes; it is not touched
        if (c.line) EXPECT_TRUE(log.contains(c.line)) << log.joined();
        else EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
    ConsoleCapture log;
    EXPECT_EQ(ta::_validateKeyInfo(nullptr), -2);
    EXPECT_TRUE(log.contains("[E]VEXIR KeyInfo is NULL\n"));
}

// Holds one container and its used length. Tests pass len_ and not sizeof(blob_), because the
// reader refuses a container followed by further bytes. Any change to blob_ therefore has to be
// followed by a new tlvSize call.
class VexirBlobTest : public ::testing::Test {
protected:
    // A blob as CMD_GEN_SD_KEY writes it: the private key only.
    void SetUp() override {
        ASSERT_EQ(ta::tlvInit(blob_, sizeof(blob_)), 0);
        ASSERT_EQ(ta::tlvAdd(blob_, sizeof(blob_), TLV_PRIV_SD, priv_.data(),
                             static_cast<uint32_t>(priv_.size())),
                  0);
        len_ = static_cast<uint32_t>(ta::tlvSize(blob_, sizeof(blob_)));
    }
    // Appends the three certificates behind the private key. Length and fill both derive from the
    // tag (50 + t bytes of value t), so a reader that mixed up two items would fail the
    // comparison.
    void addCerts() {
        for (TlvTag_t t : {TLV_CERT_SM0, TLV_CERT_SM1, TLV_CERT_SD}) {
            Bytes cert(50 + t, static_cast<uint8_t>(t));
            ASSERT_EQ(ta::tlvAdd(blob_, sizeof(blob_), t, cert.data(),
                                 static_cast<uint32_t>(cert.size())),
                      0);
        }
        len_ = static_cast<uint32_t>(ta::tlvSize(blob_, sizeof(blob_)));
    }
    // Item data starts at offset 8 after the headers and gap bytes, so with this alignment the
    // first item also begins on a 4-byte boundary.
    alignas(4) uint8_t blob_[512];
    uint32_t len_ = 0;
    Bytes priv_ = Bytes(37, 0x11);
};

TEST_F(VexirBlobTest, GeneratedSetYieldsKeyOnly) {
    // FE, N + 5, 0B, N, two gap bytes, the key.
    EXPECT_EQ(len_, priv_.size() + 8);
    // With the 37-byte key the total is 45 and this byte holds 42: the three bytes before the tag
    // at index 3 are not counted.
    EXPECT_EQ(blob_[1], priv_.size() + 5);
    EXPECT_EQ(blob_[3], TLV_PRIV_SD);

    uint8_t *priv = nullptr;
    uint32_t privLen = 0;
    // A null pointer pair means the item is not wanted, so the missing certificates cause no error
    // here.
    ASSERT_EQ(ta::getVEXIRKeys(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &priv,
                               &privLen, blob_, len_),
              0);
    EXPECT_EQ(Bytes(priv, priv + privLen), priv_);

    uint8_t *sd = nullptr;
    uint32_t sdLen = 0;
    // The same blob now fails because the SD certificate is requested as well. The key being
    // present does not rescue the call, and the certificate pointer stays null.
    EXPECT_EQ(ta::getVEXIRKeys(nullptr, nullptr, nullptr, nullptr, &sd, &sdLen, &priv, &privLen,
                               blob_, len_),
              -15);
    EXPECT_EQ(sd, nullptr);

    // A pair with only one pointer set is not asked for.
    EXPECT_EQ(ta::getVEXIRKeys(&sd, nullptr, nullptr, &sdLen, nullptr, nullptr, nullptr, nullptr,
                               blob_, len_),
              0);
    // With no item requested, even a null blob of length 0 succeeds, so a return of 0 alone does
    // not prove that a container was there.
    EXPECT_EQ(ta::getVEXIRKeys(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, 0),
              0);
}

TEST_F(VexirBlobTest, ProvisionedSetYieldsAllItems) {
    addCerts();
    uint8_t *sm0 = nullptr, *sm1 = nullptr, *sd = nullptr, *priv = nullptr;
    uint32_t sm0Len = 0, sm1Len = 0, sdLen = 0, privLen = 0;
    ASSERT_EQ(ta::getVEXIRKeys(&sm0, &sm0Len, &sm1, &sm1Len, &sd, &sdLen, &priv, &privLen, blob_,
                               len_),
              0);
    EXPECT_EQ(Bytes(sm0, sm0 + sm0Len), Bytes(50 + TLV_CERT_SM0, TLV_CERT_SM0));
    EXPECT_EQ(Bytes(sm1, sm1 + sm1Len), Bytes(50 + TLV_CERT_SM1, TLV_CERT_SM1));
    EXPECT_EQ(Bytes(sd, sd + sdLen), Bytes(50 + TLV_CERT_SD, TLV_CERT_SD));
    EXPECT_EQ(Bytes(priv, priv + privLen), priv_);
    // A blob with trailing bytes is no well-formed container.
    EXPECT_EQ(ta::getVEXIRKeys(&sm0, &sm0Len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               blob_, len_ + 1),
              -2);
}

TEST(ZemBlob, WellFormed) {
    // Each length is above 255, so both bytes of the item's length field matter.
    const Bytes drk(300, 0xD1), vx(280, 0xE2), prk(600, 0xF3);
    // The first two items share tag 1 and are told apart by position alone: DRK first, then VX.
    // The three trailing bytes are ignored, unlike in the VEXIR reader, which rejects a longer
    // blob.
    Bytes blob = cat({zem_item(1, drk), zem_item(1, vx), zem_item(3, prk), Bytes{9, 9, 9}});
    uint8_t *d = nullptr, *c = nullptr, *k = nullptr;
    uint32_t dl = 0, cl = 0, kl = 0;
    ASSERT_EQ(ta::getZEMKeys(&d, &dl, &c, &cl, &k, &kl, blob.data(),
                             static_cast<uint32_t>(blob.size())),
              0);
    EXPECT_EQ(Bytes(d, d + dl), drk);
    EXPECT_EQ(Bytes(c, c + cl), vx);
    EXPECT_EQ(Bytes(k, k + kl), prk);

    // The same pair for both certificates ends up with the VX certificate.
    ASSERT_EQ(ta::getZEMKeys(&c, &cl, &c, &cl, &k, &kl, blob.data(),
                             static_cast<uint32_t>(blob.size())),
              0);
    EXPECT_EQ(Bytes(c, c + cl), vx);

    // Empty items are accepted: a pointer behind the header, length 0.
    Bytes empty = cat({zem_item(1, {}), zem_item(1, {}), zem_item(3, {})});
    ASSERT_EQ(ta::getZEMKeys(&d, &dl, &c, &cl, &k, &kl, empty.data(),
                             static_cast<uint32_t>(empty.size())),
              0);
    // Each empty item is just a 3-byte header. The first pointer is therefore 3, and the third
    // header occupies bytes 6 to 8, which puts the key pointer at 9. That is the end of the blob,
    // so it must not be dereferenced.
    EXPECT_EQ(d, empty.data() + 3);
    EXPECT_EQ(k, empty.data() + 9);
    EXPECT_EQ(dl + cl + kl, 0u);
}

TEST(ZemBlob, Malformed) {
    const Bytes a(10, 0xA), b(12, 0xB), k(14, 0xC);
    struct Case {
        const char *name;
        Bytes blob;
        const char *line;  // null: no line at all
    };
    // How much is left decides what gets logged. Two remaining bytes, too few for a header, fail
    // silently, while nothing remaining logs "Some data is invalid", whether the blob was empty or
    // ended after the second item.
    const Case cases[] = {
        {"two bytes", Bytes{1, 0}, nullptr},
        {"empty", Bytes{}, "[E]VEXIR Some data is invalid\n"},
        {"first tag 2", cat({zem_item(2, a), zem_item(1, b), zem_item(3, k)}),
         "[E]VEXIR Wrong tag field in blob, expecting 1\n"},
        {"third tag 1", cat({zem_item(1, a), zem_item(1, b), zem_item(1, k)}),
         "[E]VEXIR Wrong tag field in blob, expecting 3\n"},
        {"key missing", cat({zem_item(1, a), zem_item(1, b)}), "[E]VEXIR Some data is invalid\n"},
        {"key header cut", cat({zem_item(1, a), zem_item(1, b), Bytes{3, 0}}), nullptr},
        {"first runs past end", cat({Bytes{1, 0xFF, 0x00}, a}), "runs past"},
        {"key runs past end by one",
         [&] {
             // The three items take 13 + 15 + 17 = 45 bytes. Dropping the last leaves the key
             // claiming 14 bytes with 13 present, the smallest possible overrun.
             Bytes x = cat({zem_item(1, a), zem_item(1, b), zem_item(3, k)});
             x.pop_back();
             return x;
         }(),
         "runs past"},
        {"length 0xFFFF", cat({Bytes{1, 0xFF, 0xFF}, Bytes(100, 0)}), "runs past"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Copy into an exact-size heap block so that a read past the end
        // is caught by the memory checkers.
        std::vector<uint8_t> blob(c.blob);
        // Starting from null shows which outputs the reader wrote before it failed. A failure at a
        // later item may leave earlier ones set, so callers must go by the status and not by the
        // pointers.
        uint8_t *d = nullptr, *ce = nullptr, *kk = nullptr;
        uint32_t dl = 0, cl = 0, kl = 0;
        ConsoleCapture log;
        EXPECT_EQ(ta::getZEMKeys(&d, &dl, &ce, &cl, &kk, &kl, blob.empty() ? nullptr : blob.data(),
                                 static_cast<uint32_t>(blob.size())),
                  -2);
        if (c.line == nullptr) EXPECT_TRUE(log.lines().empty()) << log.joined();
        else EXPECT_NE(log.joined().find(c.line), std::string::npos) << log.joined();
        // Whatever was returned lies inside the blob.
        for (auto [p, l] : {std::pair{d, dl}, std::pair{ce, cl}, std::pair{kk, kl}}) {
            if (p != nullptr) {
                EXPECT_GE(p, blob.data());
                // Equality is allowed because an item may end exactly where the blob ends.
                EXPECT_LE(p + l, blob.data() + blob.size());
            }
        }
    }
}

TEST(ZemBlob, NullArguments) {
    // The byte equals the expected tag 1, so a wrong tag cannot be the reason for any of these
    // refusals.
    uint8_t byte = 1;
    uint8_t *p = nullptr;
    uint32_t l = 0;
    ConsoleCapture log;
    EXPECT_EQ(ta::getNextZEMKey(nullptr, &l, 1, &byte, 1), -2);
    EXPECT_EQ(ta::getNextZEMKey(&p, nullptr, 1, &byte, 1), -2);
    EXPECT_EQ(ta::getNextZEMKey(&p, &l, 1, nullptr, 1), -2);
    EXPECT_EQ(ta::getNextZEMKey(&p, &l, 1, &byte, 0), -2);
    // One capture spans the four calls, so the count shows that none of the refusals was silent.
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_TRUE(log.contains("[E]VEXIR Some data is invalid\n"));
}
