// KeyInfo, time stamp and answer records, statuses and command names.
#include <cstddef>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <vexir/records.h>
#include <vexir/status.h>

namespace {

using vexir::Bytes;

// Checks the plain data side of the client: the KeyInfo and time stamp records it encodes, the
// time texts it parses and prints, the generated-key answer it splits, and its tables of statuses
// and command names. Encoded records are picked apart with the small byte readers defined first,
// which assemble little-endian values by hand and do no bounds checks, so tests assert a record's
// size or rely on its fixed layout. Times pass from text to a 64-bit count of seconds and on to a
// nine-field record, and are compared with fixed values and with the C library.
int32_t le32(const Bytes &b, size_t off) {
    return static_cast<int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24);
}
int le16(const Bytes &b, size_t off) { return b[off] | b[off + 1] << 8; }
// Reads up to the first zero byte, so a comparison succeeds only if the field was terminated right
// after its text.
std::string text(const Bytes &b, size_t off) { return reinterpret_cast<const char *>(b.data() + off); }

TEST(ClientRecords, KeyInfoMatchesTheAbiRecord) {
    const Bytes b = vexir::KeyInfo()
                        .service("VEXIR")
                        .serial("SN-42")
                        .model("board")
                        .date(2026, 12, 20, 21, 5, 9)
                        .key_bits(4096)
                        .cert(CERT_VX)
                        .bytes();
    // Read at the record's offsets as little-endian bytes, not through the
    // struct, so the test holds on either host byte order.
    ASSERT_EQ(b.size(), sizeof(KeyInfo_t));
    EXPECT_EQ(text(b, offsetof(KeyInfo_t, serviceName)), "VEXIR");
    EXPECT_EQ(text(b, offsetof(KeyInfo_t, serialno)), "SN-42");
    EXPECT_EQ(text(b, offsetof(KeyInfo_t, model)), "board");
    EXPECT_EQ(le16(b, offsetof(KeyInfo_t, year)), 2026);
    // The bytes from mon up to keyLen are five single-byte date fields and one pad byte, which
    // must be zero and not leftover memory.
    const Bytes when(b.begin() + offsetof(KeyInfo_t, mon), b.begin() + offsetof(KeyInfo_t, keyLen));
    EXPECT_EQ(when, (Bytes{12, 20, 21, 5, 9, 0}));  // mon, mday, hour, min, sec, pad
    EXPECT_EQ(le32(b, offsetof(KeyInfo_t, keyLen)), 4096);
    EXPECT_EQ(le32(b, offsetof(KeyInfo_t, crt)), CERT_VX);
    // Defaults: VEXIR, 2048 bits, the SD key.
    const Bytes d = vexir::KeyInfo().bytes();
    EXPECT_EQ(text(d, offsetof(KeyInfo_t, serviceName)), "VEXIR");
    EXPECT_EQ(le32(d, offsetof(KeyInfo_t, keyLen)), 2048);
    EXPECT_EQ(le32(d, offsetof(KeyInfo_t, crt)), CERT_SD);
}

TEST(ClientRecords, KeyInfoTextMustLeaveRoomForItsTerminator) {
    // 31 characters plus the terminator fill a 32-byte field exactly; 32 characters are refused
    // already in the setter, before bytes() is called.
    EXPECT_NO_THROW(vexir::KeyInfo().serial(std::string(31, 'x')).bytes());
    EXPECT_THROW(vexir::KeyInfo().serial(std::string(32, 'x')), std::invalid_argument);
    EXPECT_THROW(vexir::KeyInfo().model(std::string(32, 'x')), std::invalid_argument);
    EXPECT_THROW(vexir::KeyInfo().service(std::string(52, 'x')), std::invalid_argument);
    // The explicit length 5 keeps the zero byte inside the string. Encoded as it stands, the field
    // would read back as just "VE", so such text is refused.
    EXPECT_THROW(vexir::KeyInfo().service(std::string("VE\0IR", 5)).bytes(), std::invalid_argument);
}

TEST(ClientRecords, TimestampIsBrokenDownUtcWithMonthOneToTwelve) {
    // One second before the test root expires: 2032-10-23 10:26:43 UTC.
    const auto t = vexir::parse_time("2032-10-23T10:26:43Z");
    ASSERT_TRUE(t);
    const Bytes ts = vexir::timestamp(*t);
    ASSERT_EQ(ts.size(), 36u);
    // Nine 32-bit fields in the order of struct tm, but with the month counted from 1. The year is
    // 2032 - 1900 = 132, and the day of the year counts from 0: 274 days precede October in a leap
    // year, plus 22 gives 296.
    const int32_t want[9] = {43, 26, 10, 23, 10, 132, 6 /* Saturday */, 296, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(le32(ts, 4 * static_cast<size_t>(i)), want[i]) << "field " << i;
    // Offset 16 is the fifth field, the month.
    EXPECT_EQ(le32(vexir::timestamp(*vexir::parse_time("2031-01-01")), 16), 1);  // January is 1
}

TEST(ClientRecords, TimesOutsideA32BitTimeT) {
    // Counted in 64 bits whatever time_t is; instants from an independent
    // calendar computation.
    struct Case {
        const char *text;
        int64_t seconds;
        int32_t fields[8];  // sec, min, hour, mday, mon, year since 1900, wday, yday
    };
    // The first row is 2^31, one past the largest signed 32-bit count, and the third is 2^32,
    // where an unsigned one wraps to 0. The row for -1 makes sure that this value is taken as an
    // instant and not as an error mark, and 1900 gives a year field of 0.
    const Case cases[] = {
        {"2038-01-19T03:14:08Z", 2147483648, {8, 14, 3, 19, 1, 138, 2, 18}},
        {"2040-06-01", 2222121600, {0, 0, 0, 1, 6, 140, 5, 152}},
        {"2106-02-07T06:28:16Z", 4294967296, {16, 28, 6, 7, 2, 206, 0, 37}},
        {"9999-12-31T23:59:59Z", 253402300799, {59, 59, 23, 31, 12, 8099, 5, 364}},
        {"1969-12-31T23:59:59Z", -1, {59, 59, 23, 31, 12, 69, 3, 364}},
        {"1900-01-01", -2208988800, {0, 0, 0, 1, 1, 0, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = vexir::parse_time(c.text);
        // Stops here on a failed parse, since the value is dereferenced next.
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, c.seconds);
        const Bytes ts = vexir::timestamp(*t);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(le32(ts, 4 * static_cast<size_t>(i)), c.fields[i]) << "field " << i;
    }
    // 1900 is the earliest year accepted, so the year field of a parsed time is never negative.
    EXPECT_FALSE(vexir::parse_time("1899-12-31"));
    // 2^40 seconds lands in a five-digit year, which must be printed in full.
    EXPECT_EQ(vexir::format_time(int64_t{1} << 40), "36812-02-20T00:36:16Z");
    EXPECT_THROW(vexir::timestamp(INT64_MAX / 2), std::invalid_argument);  // year beyond tm_year
}

TEST(ClientRecords, TimestampAgreesWithTheCLibrary) {
    // gmtime_r as the oracle, about every three days: over 400 years (one
    // whole leap cycle) where time_t has 64 bits, over its range otherwise.
    const bool wide = sizeof(std::time_t) >= 8;
    // The wide range runs from 1843 to 2372, so it includes century years that are leap years and
    // others that are not.
    const int64_t from = wide ? -4'000'000'000 : INT32_MIN, to = wide ? 12'700'000'000 : INT32_MAX;
    // The step is 3 * 86400 + 1 seconds. The extra second shifts the time of day on each round, so
    // that hours, minutes and seconds vary along with the date.
    for (int64_t t = from; t < to - 259'201; t += 259'201) {
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        const Bytes ts = vexir::timestamp(t);
        const int32_t want[8] = {tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_year,
                                 tm.tm_wday, tm.tm_yday};
        // ASSERT ends the test at the first mismatch; with tens of thousands of instants, one
        // fault could otherwise flood the log.
        for (int i = 0; i < 8; ++i) ASSERT_EQ(le32(ts, 4 * static_cast<size_t>(i)), want[i]) << t << " field " << i;
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        ASSERT_EQ(vexir::format_time(t), text) << t;
    }
}

TEST(ClientRecords, ParseTime) {
    struct Case {
        const char *text;
        bool ok;
        const char *utc;
    };
    // An offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00, and 23:30-01:00 becomes
    // 00:30 on the next day, here also the next month. Missing time parts count as zero, and
    // trailing characters are refused.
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
    // The clock may tick between the two readings, so a difference of up to two seconds passes.
    EXPECT_LE(std::labs(static_cast<long>(*now - std::time(nullptr))), 2L);
}

TEST(ClientRecords, GeneratedKeyAnswer) {
    // Four little-endian bytes give the public key's length, 3; that many bytes follow, and all
    // the rest is the wrapped key.
    Bytes a = {0x03, 0, 0, 0, 0xA, 0xB, 0xC, 0x1, 0x2};
    const vexir::GeneratedKey g = vexir::decode_generated_key(a);
    EXPECT_EQ(g.public_key, (Bytes{0xA, 0xB, 0xC}));
    EXPECT_EQ(g.wrapped_key, (Bytes{0x1, 0x2}));
    // In order: no data, a cut-off length, a public key of length zero, nothing left for the
    // wrapped key, and a length past the end. In the last, 4 + 0xFFFFFFFF would wrap to 3 in 32
    // bits, so it also guards the bounds check.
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
        // Success needs no advice, so a hint is required just for the other statuses, the unknown
        // one included.
        if (c.status != 0) {
            EXPECT_FALSE(vexir::status_hint(CMD_SIGN_DATA, c.status).empty());
        }
    }
    EXPECT_EQ(vexir::describe_status(-15), "status 0xFFFFFFF1 (-15) VEXIR_ERR_MISSING_FIELD: required TLV field absent");
    EXPECT_EQ(vexir::status_hint(CMD_GET_SD_CERT, -15), "key set has no certificates yet: run store-certs first");
}

TEST(ClientRecords, CommandNamesRoundTrip) {
    int named = 0;
    // Starts one below the first named command and ends one above the last, so both edges are
    // tested. The 18 ids from 0xC0 to 0xD1 less the five gaps leave the 13 counted below.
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
