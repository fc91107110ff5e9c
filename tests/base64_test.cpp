// The one-shot Base64 front end and the hex dump.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base64/base64.h"
#include "common/DebugPrint.h"
#include "test_support.h"

using vexir_test::ConsoleCapture;
using vexir_test::to_hex;

namespace {

// Checks Base64 decoding into a caller's buffer and the console hex dump. The decoding table runs
// through this helper, which returns the decoder's code and stores one string: the decoded bytes
// as hex on success, or the length variable in decimal on failure. Since that variable starts at
// 12345, a failing row expects "12345", proving the length was left alone. The dump is read back
// from captured console lines.
int decode(const std::string &text, std::string *hex) {
    uint8_t out[256];
    std::memset(out, 0xEE, sizeof(out));
    uint32_t outLen = 12345;
    int rc = ta::base64_decodebuf(reinterpret_cast<const uint8_t *>(text.data()),
                                  static_cast<uint32_t>(text.size()), out, &outLen);
    *hex = rc == 0 ? to_hex(out, outLen) : std::to_string(outLen);
    return rc;
}

}  // namespace

TEST(Base64, Decodes) {
    struct Case {
        std::string text;
        int rc;
        std::string hex;  // on failure: the untouched length
    };
    // Padding is optional: "TW" holds 12 bits, enough for the octet 4d, while "T" has only 6 and
    // fails. Line breaks are skipped, and input that yields no octet is an error.
    const Case cases[] = {
        {"TWFu", 0, "4d616e"},
        {"TWE=", 0, "4d61"},
        {"TQ==", 0, "4d"},
        {"TWFu\nTWFu", 0, "4d616e4d616e"},
        {"TW\r\nFu", 0, "4d616e"},
        {"TW", 0, "4d"},
        {"T", -1, "12345"},
        {"", -1, "12345"},
        {"====\n\n", -1, "12345"},
        // RFC 4648 test vectors.
        {"Zm9vYmFy", 0, "666f6f626172"},
        {"Zm9vYg==", 0, "666f6f62"},
        {"+/+/", 0, "fbffbf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        std::string hex;
        EXPECT_EQ(decode(c.text, &hex), c.rc);
        EXPECT_EQ(hex, c.hex);
    }
}

TEST(Base64, NullInput) {
    uint8_t out[4];
    uint32_t len = 7;
    EXPECT_EQ(ta::base64_decodebuf(nullptr, 4, out, &len), -1);
    EXPECT_EQ(len, 7u);
}

TEST(HexDump, LinesOfEightBytes) {
    uint8_t data[10];
    for (int i = 0; i < 10; ++i) data[i] = static_cast<uint8_t>(i);
    {
        ConsoleCapture log;
        // Ten bytes make a full line of eight and a rest of two; exactly eight must not produce an
        // extra empty line.
        ta::debugPrintRawData(data, 10);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0], "[D]VEXIR 00 01 02 03 04 05 06 07 \n");
        EXPECT_EQ(log.lines()[1], "[D]VEXIR 08 09 \n");
    }
    {
        ConsoleCapture log;
        ta::debugPrintRawData(data, 8);
        ASSERT_EQ(log.lines().size(), 1u);
    }
    {
        const uint8_t hi[] = {0xab, 0xCD, 0xff};
        ConsoleCapture log;
        ta::debugPrintRawData(hi, 3);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], "[D]VEXIR ab cd ff \n");
    }
    {
        ConsoleCapture log;
        ta::debugPrintRawData(data, 0);
        // A negative count prints nothing, just like zero.
        ta::debugPrintRawData(data, -5);
        EXPECT_TRUE(log.lines().empty());
    }
}
