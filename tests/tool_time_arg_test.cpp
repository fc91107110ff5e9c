// The time arguments both tools read (vexirctl verify --time, vexir-testca
// --not-before/--not-after), against a fixed "now". Expected instants were
// computed with `date -u -d TEXT +%s`.
#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include <vexir_tools/time_arg.h>

namespace {

constexpr vexir::UtcSeconds kNow = 1797811200;  // 2026-12-21T00:00:00Z
constexpr vexir::UtcSeconds kDay = 86400;

TEST(ToolTimeArg, EveryFormReadsToTheSameInstant) {
    struct Case {
        const char *text;
        vexir::UtcSeconds want;
    };
    const Case cases[] = {
        {"now", kNow},
        {"now+0d", kNow},
        {"now-0d", kNow},
        {"now+30d", kNow + 30 * kDay},
        {"now-1d", kNow - kDay},
        {"2030-01-31T12:34:56Z", 1896093296},
        {"20300131123456Z", 1896093296},
        {"2030-01-31T14:34:56+02:00", 1896093296},
        {"2030-01-31 12:34:56", 1896093296},
        {"2030-01-31", 1896093296 - (12 * 3600 + 34 * 60 + 56)},
        {"20280229000000Z", 1835395200},
        {"20500101000000Z", 2524608000},
        {"19000101000000Z", -2208988800},
        {"99991231235959Z", 253402300799},
        // The ends of the range, reached by days.
        {"now+2912088d", kNow + 2912088 * kDay},
        {"now-46375d", kNow - 46375 * kDay},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = vexir::cli::parse_time_arg(c.text, kNow);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(*t, c.want);
    }
}

// RFC 3339 as other tools print it: fractions of a second (dropped, the
// TA takes whole seconds) and numeric offsets, with or without a colon.
struct Rfc3339Case {
    const char *text;
    vexir::UtcSeconds want;
};
const Rfc3339Case kRfc3339[] = {
    {"2030-01-31T12:00:00.000Z", 1896091200},  // JavaScript's toISOString
    {"2030-01-31T12:00:00.999999999Z", 1896091200},
    {"2030-01-31T14:00:00+0200", 1896091200},
    {"2030-01-31T06:30:00-05:30", 1896091200},
    {"2030-01-31T06:30:00-0530", 1896091200},
    {"2030-01-31t12:00:00z", 1896091200},
    {"2030-01-31T13:00+01:00", 1896091200},
    {"2030-01-31T12:00:00.5+01:00", 1896087600},
    {"2030-01-31 12:00:00.25-0130", 1896096600},
    {"2030-01-31T00:30:00+01:00", 1896046200},  // the day before in UTC
    {"2028-02-29T23:59:59.9-00:00", 1835481599},
    {"2031-01-01T00:30:00+14:00", 1924943400},
    {"1970-01-01T00:00:00.000Z", 0},
    {"2038-01-19T03:14:08.000Z", 2147483648},
    {"9999-12-31T23:59:59.999Z", 253402300799},
};

TEST(ToolTimeArg, ReadsRfc3339FractionsAndOffsetsAsUtc) {
    for (const Rfc3339Case &c : kRfc3339) {
        SCOPED_TRACE(c.text);
        const auto t = vexir::cli::parse_time_arg(c.text, kNow);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(*t, c.want);
    }
}

// GNU date, an independent reader of the same texts, agrees with the table.
TEST(ToolTimeArg, TheRfc3339TableAgreesWithDate) {
    for (const Rfc3339Case &c : kRfc3339) {
        SCOPED_TRACE(c.text);
        const std::string cmd = std::string("date -u -d '") + c.text + "' +%s 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[64] = {};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        ASSERT_EQ(pclose(p), 0) << "date refused it";
        ASSERT_TRUE(got);
        EXPECT_EQ(std::stoll(line), c.want);
    }
}

TEST(ToolTimeArg, RefusesMalformedRfc3339) {
    const char *bad[] = {
        "2030-01-31T12:00:00.Z",      // a point without digits
        "2030-01-31T12:00:00.",
        "2030-01-31T12:00.5Z",        // a fraction without seconds
        "2030-01-31T12:00:00,5Z",     // comma: not RFC 3339
        "2030-01-31T12:00:00.5.5Z",
        "2030-01-31T12:00:00.5ZZ",
        "2030-01-31T12:00:00+2",      // offsets: two-digit hours, minutes
        "2030-01-31T12:00:00+02",
        "2030-01-31T12:00:00+020",
        "2030-01-31T12:00:00+02:0",
        "2030-01-31T12:00:00+02:000",
        "2030-01-31T12:00:00+020:00",
        "2030-01-31T12:00:00+24:00",
        "2030-01-31T12:00:00+02:60",
        "2030-01-31T12:00:00+-2:00",
        "2030-01-31T12:00:00 +02:00",
        "2030-01-31T12:00:00Z+02:00",
        "2030-01-31+02:00",           // an offset without a time
        "2030-01-31T12:00:60Z",       // no leap seconds
        "2030-1-31T12:00:00Z",        // every field at its full width
        "2030-01-31T2:00:00Z",
        "2030-01-31T12: 0:00Z",
        "2030-+1-31",                 // no signs or blanks inside fields
        " 2030-01-31",
        "2030-01-31T",
        "2030-01-31T12",
        "2030-01-31T12:00:00.000 Z",
        "1900-01-01T00:30:00+01:00",  // before 1900 in UTC
        "9999-12-31T23:30:00-01:00",  // past 9999 in UTC
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(vexir::cli::parse_time_arg(text, kNow).has_value());
    }
}

TEST(ToolTimeArg, RefusesWhatIsNotATime) {
    const char *bad[] = {
        "", "tomorrow", "Now", "now+", "now+d", "now+1", "now+1h", "now+-1d", "now++1d", "now+ 1d", "now+1dd",
        "now 1d",
        "now+2912089d",     // past 9999-12-31
        "now-46376d",       // before 1900
        "now+99999999d",    // too many digits to add safely
        "20270229000000Z",  // no such day
        "20301301000000Z", "20300131240000Z", "20300131123456", "2030013112345Z", "300131123456Z",
        "18991231235959Z", "2030-01-31T12:34:56ZZ", "31/01/2030",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(vexir::cli::parse_time_arg(text, kNow).has_value());
    }
}

TEST(ToolTimeArg, NowIsTheClockWithoutOne) {
    const vexir::UtcSeconds before = static_cast<vexir::UtcSeconds>(std::time(nullptr));
    const auto t = vexir::cli::parse_time_arg("now+1d");
    const vexir::UtcSeconds after = static_cast<vexir::UtcSeconds>(std::time(nullptr));
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(*t, before + kDay);
    EXPECT_LE(*t, after + kDay);
}

}  // namespace
