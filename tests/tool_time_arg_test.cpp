// The time arguments both tools read (vexirctl verify --time, vexir-testca
// --not-before/--not-after), against a fixed "now". Expected instants were
// computed with `date -u -d TEXT +%s`.
#include <ctime>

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
