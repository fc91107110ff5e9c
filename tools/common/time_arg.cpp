#include "vexir_tools/time_arg.h"

#include <cctype>
#include <ctime>

namespace vexir::cli {

const char kTimeForms[] =
    "now, now+Nd, now-Nd, ISO-8601 (2030-01-31, 2030-01-31T12:00:00Z, 2030-01-31T14:00:00+02:00, "
    "2030-01-31T12:00:00.000Z: fractions of a second are dropped) or YYYYMMDDHHMMSSZ";

namespace {

bool all_digits(const std::string &s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// The range vexir::parse_time accepts, for the relative form as well.
bool in_range(UtcSeconds t) {
    return t >= utc_seconds(1900, 1, 1, 0, 0, 0) && t <= utc_seconds(9999, 12, 31, 23, 59, 59);
}

}  // namespace

std::optional<UtcSeconds> parse_time_arg(const std::string &t, UtcSeconds now) {
    if (t == "now") return now;
    if (t.size() > 5 && t.compare(0, 3, "now") == 0 && (t[3] == '+' || t[3] == '-') && t.back() == 'd') {
        // Seven digits at most: no sum can overflow, and anything longer
        // is past year 9999 anyway.
        const size_t digits = t.size() - 5;
        if (digits > 7 || !all_digits(t, 4, digits)) return std::nullopt;
        const UtcSeconds days = std::stoll(t.substr(4, digits));
        const UtcSeconds v = now + (t[3] == '-' ? -days : days) * 86400;
        if (!in_range(v)) return std::nullopt;
        return v;
    }
    if (t.size() == 15 && all_digits(t, 0, 14) && t[14] == 'Z') {
        // Same fields as ISO-8601 without the separators.
        const std::string iso = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(8, 2) +
                                ":" + t.substr(10, 2) + ":" + t.substr(12, 2) + "Z";
        return parse_time(iso);
    }
    return parse_time(t);
}

std::optional<UtcSeconds> parse_time_arg(const std::string &t) {
    return parse_time_arg(t, static_cast<UtcSeconds>(std::time(nullptr)));
}

}  // namespace vexir::cli
