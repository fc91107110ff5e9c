// KeyInfo, time stamp and answer records, statuses and command names.
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

#include <vexir/records.h>
#include <vexir/status.h>

namespace {

using vexir::Bytes;

int32_t le32(const Bytes &b, size_t off) {
    return static_cast<int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24);
}

TEST(ClientRecords, KeyInfoMatchesTheAbiRecord) {
    const Bytes b = vexir::KeyInfo()
                        .service("VEXIR")
                        .serial("SN-42")
                        .model("board")
                        .date(2026, 12, 20, 21, 5, 9)
                        .key_bits(4096)
                        .cert(CERT_VX)
                        .bytes();
    ASSERT_EQ(b.size(), sizeof(KeyInfo_t));
    KeyInfo_t k;
    std::memcpy(&k, b.data(), sizeof k);  // host is little-endian like the wire
    EXPECT_STREQ(reinterpret_cast<const char *>(k.serviceName), "VEXIR");
    EXPECT_STREQ(reinterpret_cast<const char *>(k.serialno), "SN-42");
    EXPECT_STREQ(reinterpret_cast<const char *>(k.model), "board");
    EXPECT_EQ(k.year, 2026);
    EXPECT_EQ(k.mon, 12);
    EXPECT_EQ(k.mday, 20);
    EXPECT_EQ(k.hour, 21);
    EXPECT_EQ(k.min, 5);
    EXPECT_EQ(k.sec, 9);
    EXPECT_EQ(k.pad, 0);
    EXPECT_EQ(k.keyLen, 4096u);
    EXPECT_EQ(k.crt, static_cast<uint32_t>(CERT_VX));
    // Defaults: VEXIR, 2048 bits, the SD key.
    std::memcpy(&k, vexir::KeyInfo().bytes().data(), sizeof k);
    EXPECT_STREQ(reinterpret_cast<const char *>(k.serviceName), "VEXIR");
    EXPECT_EQ(k.keyLen, 2048u);
    EXPECT_EQ(k.crt, static_cast<uint32_t>(CERT_SD));
}

TEST(ClientRecords, KeyInfoTextMustLeaveRoomForItsTerminator) {
    EXPECT_NO_THROW(vexir::KeyInfo().serial(std::string(31, 'x')).bytes());
    EXPECT_THROW(vexir::KeyInfo().serial(std::string(32, 'x')), std::invalid_argument);
    EXPECT_THROW(vexir::KeyInfo().model(std::string(32, 'x')), std::invalid_argument);
    EXPECT_THROW(vexir::KeyInfo().service(std::string(52, 'x')), std::invalid_argument);
    EXPECT_THROW(vexir::KeyInfo().service(std::string("VE\0IR", 5)).bytes(), std::invalid_argument);
}

TEST(ClientRecords, TimestampIsBrokenDownUtcWithMonthOneToTwelve) {
    // One second before the test root expires: 2032-10-23 10:26:43 UTC.
    const auto t = vexir::parse_time("2032-10-23T10:26:43Z");
    ASSERT_TRUE(t);
    const Bytes ts = vexir::timestamp(*t);
    ASSERT_EQ(ts.size(), 36u);
    const int32_t want[9] = {43, 26, 10, 23, 10, 132, 6 /* Saturday */, 296, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(le32(ts, 4 * static_cast<size_t>(i)), want[i]) << "field " << i;
    EXPECT_EQ(le32(vexir::timestamp(*vexir::parse_time("2031-01-01")), 16), 1);  // January is 1
}

TEST(ClientRecords, ParseTime) {
    struct Case {
        const char *text;
        bool ok;
        const char *utc;
    };
    const Case cases[] = {
        {"2030-01-31T12:00:00Z", true, "2030-01-31T12:00:00Z"},
        {"2030-01-31 12:00", true, "2030-01-31T12:00:00Z"},
        {"2030-01-31", true, "2030-01-31T00:00:00Z"},
        {"2030-01-31T12:00:00+02:00", true, "2030-01-31T10:00:00Z"},
        {"2030-01-31T23:30:00-01:00", true, "2030-02-01T00:30:00Z"},
        {"2028-02-29", true, "2028-02-29T00:00:00Z"},
        {"2027-02-29", false, ""},
        {"2030-13-01", false, ""},
        {"2030-01-31T24:00:00Z", false, ""},
        {"2030-01-31T12:00:00ZZ", false, ""},
        {"31/01/2030", false, ""},
        {"", false, ""},
        {"tomorrow", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = vexir::parse_time(c.text);
        ASSERT_EQ(t.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(vexir::format_time(*t), c.utc);
        }
    }
    const auto now = vexir::parse_time("now");
    ASSERT_TRUE(now);
    EXPECT_LE(std::labs(static_cast<long>(*now - std::time(nullptr))), 2L);
}

TEST(ClientRecords, GeneratedKeyAnswer) {
    Bytes a = {0x03, 0, 0, 0, 0xA, 0xB, 0xC, 0x1, 0x2};
    const vexir::GeneratedKey g = vexir::decode_generated_key(a);
    EXPECT_EQ(g.public_key, (Bytes{0xA, 0xB, 0xC}));
    EXPECT_EQ(g.wrapped_key, (Bytes{0x1, 0x2}));
    const Bytes bad[] = {{}, {3, 0, 0}, {0, 0, 0, 0, 1}, {3, 0, 0, 0, 1, 2, 3}, {0xFF, 0xFF, 0xFF, 0xFF, 1}};
    for (const Bytes &b : bad) EXPECT_THROW(vexir::decode_generated_key(b), std::runtime_error);
}

TEST(ClientRecords, EveryStatusHasANameAMeaningAndAHint) {
    const struct {
        int32_t status;
        const char *name;
    } cases[] = {
        {0, "VEXIR_OK"},
        {-1, "VEXIR_ERR_UNKNOWN_COMMAND"},
        {-2, "VEXIR_ERR_BAD_INPUT"},
        {-3, "VEXIR_ERR_PROCESSING"},
        {-7, "VEXIR_ERR_SIGNATURE"},
        {-8, "VEXIR_ERR_KEY_MISMATCH"},
        {-15, "VEXIR_ERR_MISSING_FIELD"},
        {1, "INTEGRITY_FLAG_SET"},
        {static_cast<int32_t>(0xFFFF0006u), "TEEC_ERROR_BAD_PARAMETERS"},
        {-99, "UNKNOWN_STATUS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const vexir::StatusInfo i = vexir::status_info(c.status);
        EXPECT_EQ(i.name, c.name);
        EXPECT_FALSE(i.meaning.empty());
        if (c.status != 0) {
            EXPECT_FALSE(vexir::status_hint(CMD_SIGN_DATA, c.status).empty());
        }
    }
    EXPECT_EQ(vexir::describe_status(-15), "status 0xFFFFFFF1 (-15) VEXIR_ERR_MISSING_FIELD: required TLV field absent");
    EXPECT_EQ(vexir::status_hint(CMD_GET_SD_CERT, -15), "key set has no certificates yet: run store-certs first");
}

TEST(ClientRecords, CommandNamesRoundTrip) {
    int named = 0;
    for (uint32_t id = 0xBF; id <= 0xD2; ++id) {
        const char *n = vexir::command_name(id);
        const bool gap = id < 0xC0 || id > 0xD1 || id == 0xC6 || id == 0xC7 || id == 0xC8 || id == 0xCF || id == 0xD0;
        EXPECT_EQ(n == nullptr, gap) << std::hex << id;
        if (n) {
            ++named;
            EXPECT_EQ(vexir::command_by_name(n), id);
        }
    }
    EXPECT_EQ(named, 13);
    EXPECT_EQ(vexir::command_by_name("CMD_NOPE"), std::nullopt);
}

}  // namespace
