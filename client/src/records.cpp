/*
 * Packs and unpacks the byte records exchanged with the TA and converts between UTC seconds,
 * calendar fields and text. The calendar work rests on a pair of inverse day-count functions:
 * broken_down splits an instant for timestamp and format_time, while utc_seconds joins the fields
 * parse_time has read. KeyInfo gathers its fields through chained setters and lays them out when
 * bytes() is called. Bad arguments and malformed answers throw, whereas the text parsers return
 * nullopt.
 */
#include "vexir/records.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vexir {
namespace {

// The field width includes the terminating zero, so a 52-byte field takes at most 51 characters.
// The zero itself is not written here: the caller must pass a buffer that is already zero-filled.
void put_text(Bytes &out, size_t off, size_t field, const std::string &s, const char *what) {
    if (s.size() >= field)
        throw std::invalid_argument(std::string(what) + " \"" + s + "\" is longer than " +
                                    std::to_string(field - 1) + " characters");
    // A reader that stops at the first zero would see a shortened text.
    if (s.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(what) + " contains a zero byte");
    std::memcpy(out.data() + off, s.data(), s.size());
}

void put_le32(Bytes &out, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m indexes the table and must be 1..12; parse_time tests the month before it calls this.
int days_in(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Floor division and remainder, for instants before 1970.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
// For a positive b the result lies in 0..b-1: with a = -1 and b = 86400, floor_div gives -1 and
// this gives 86399.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Days from 1970-01-01 to a date. Counted in 400-year cycles (146097
// days each) of years that start on 1 March, so that the leap day ends
// its year and the month lengths from March on follow one formula.
int64_t days_from_civil(int64_t y, int m, int d) {
    // January and February are the last months of the March-based year that began in the previous
    // calendar year.
    if (m <= 2) --y;
    const int64_t cycle = floor_div(y, 400);
    const int64_t yoc = y - cycle * 400;                          // 0..399
    // (m + 9) % 12 numbers the months from March = 0, and (153 * n + 2) / 5 is the number of days
    // before month n: 0, 31, 61 for March, April, May. 29 February gives 337 + 29 - 1 = 365.
    const int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;  // 0..365, from 1 March
    const int64_t doc = yoc * 365 + yoc / 4 - yoc / 100 + doy;   // 0..146096
    // For 1970-01-01 the cycle is 4 and doc is 135080, so 584388 + 135080 - 719468 = 0.
    return cycle * 146097 + doc - 719468;  // 719468: 0000-03-01 to 1970-01-01
}

struct Civil {
    int64_t year;
    int mon, mday;
};

// The inverse of days_from_civil.
Civil civil_from_days(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t cycle = floor_div(z, 146097);
    const int64_t doc = z - cycle * 146097;                                       // 0..146096
    // Taking out the leap days leaves 365 days to a year. On the cycle's last day 146096 - 100 + 4
    // - 1 = 145999 gives year 399; without the last term it would be 400.
    const int64_t yoc = (doc - doc / 1460 + doc / 36524 - doc / 146096) / 365;  // 0..399
    const int64_t doy = doc - (365 * yoc + yoc / 4 - yoc / 100);                 // 0..365
    // Inverts the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 /
    // 153 = 1, April.
    const int64_t mp = (5 * doy + 2) / 153;                                      // 0 = March
    const int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int mon = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoc + cycle * 400 + (mon <= 2 ? 1 : 0), mon, mday};
}

struct Broken {
    Civil date;
    int hour, min, sec, wday, yday;
};

// Instant -1 splits into day -1 and second 86399, that is 1969-12-31 23:59:59; plain division
// would yield day 0 and a negative time.
Broken broken_down(UtcSeconds utc) {
    const int64_t days = floor_div(utc, 86400);
    const int64_t secs = floor_mod(utc, 86400);
    Broken b{};
    b.date = civil_from_days(days);
    b.hour = static_cast<int>(secs / 3600);
    b.min = static_cast<int>(secs / 60 % 60);
    b.sec = static_cast<int>(secs % 60);
    b.wday = static_cast<int>(floor_mod(days + 4, 7));  // 1970-01-01 was a Thursday
    b.yday = static_cast<int>(days - days_from_civil(b.date.year, 1, 1));
    return b;
}

}  // namespace

// The length is tested before the assignment, so a refused name leaves the old one in place. A
// zero byte is refused later, when bytes() runs.
KeyInfo &KeyInfo::service(const std::string &n) {
    if (n.size() >= 52) throw std::invalid_argument("service name longer than 51 characters");
    service_ = n;
    return *this;
}
KeyInfo &KeyInfo::serial(const std::string &s) {
    if (s.size() >= 32) throw std::invalid_argument("serial number longer than 31 characters");
    serial_ = s;
    return *this;
}
KeyInfo &KeyInfo::model(const std::string &m) {
    if (m.size() >= 32) throw std::invalid_argument("model longer than 31 characters");
    model_ = m;
    return *this;
}
// Values are kept as given, with no range check, and bytes() copies them unchanged.
KeyInfo &KeyInfo::date(uint16_t year, uint8_t mon, uint8_t mday, uint8_t hour, uint8_t min,
                       uint8_t sec) {
    year_ = year, mon_ = mon, mday_ = mday, hour_ = hour, min_ = min, sec_ = sec;
    return *this;
}
KeyInfo &KeyInfo::key_bits(uint32_t bits) {
    bits_ = bits;
    return *this;
}
KeyInfo &KeyInfo::cert(certType_t type) {
    crt_ = static_cast<uint32_t>(type);
    return *this;
}

// The zero fill supplies the text terminators and byte 123, which no field covers: it pads the
// seconds so that the key size starts at offset 124.
Bytes KeyInfo::bytes() const {
    Bytes out(sizeof(KeyInfo_t), 0);
    put_text(out, 0, 52, service_, "service name");
    put_text(out, 52, 32, serial_, "serial number");
    put_text(out, 84, 32, model_, "model");
    out[116] = static_cast<uint8_t>(year_ & 0xFF);
    out[117] = static_cast<uint8_t>(year_ >> 8);
    out[118] = mon_;
    out[119] = mday_;
    out[120] = hour_;
    out[121] = min_;
    out[122] = sec_;
    put_le32(out, 124, bits_);
    put_le32(out, 128, crt_);
    return out;
}

UtcSeconds utc_seconds(int64_t year, int mon, int mday, int hour, int min, int sec) {
    return days_from_civil(year, mon, mday) * 86400 + hour * 3600 + min * 60 + sec;
}

Bytes timestamp(UtcSeconds utc) {
    const Broken b = broken_down(utc);
    const int64_t tm_year = b.date.year - 1900;
    // Must come before the cast to 32 bits below, which would change an oversized year without
    // notice.
    if (tm_year < INT32_MIN || tm_year > INT32_MAX) throw std::invalid_argument("time out of range");
    // The order is the record's layout. Instant 0 gives 0, 0, 0, 1, 1, 70, 4, 0, 0.
    const int32_t f[9] = {b.sec,  b.min,  b.hour, b.date.mday, b.date.mon, static_cast<int32_t>(tm_year),
                          b.wday, b.yday, 0};
    Bytes out(VEXIR_TIMESTAMP_LEN, 0);
    for (int i = 0; i < 9; ++i) put_le32(out, 4 * static_cast<size_t>(i), static_cast<uint32_t>(f[i]));
    return out;
}

namespace {

// A field of exactly `n` decimal digits at `at`: no sign, blank or
// shorter number, which sscanf's %d would take.
bool fixed_digits(const std::string &t, size_t at, size_t n, int *v) {
    // The first test keeps the unsigned subtraction from wrapping when `at` lies past the end.
    if (at > t.size() || t.size() - at < n) return false;
    int x = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        x = x * 10 + (t[i] - '0');
    }
    *v = x;
    return true;
}

}  // namespace

std::optional<UtcSeconds> parse_time(const std::string &t) {
    if (t == "now") return static_cast<UtcSeconds>(std::time(nullptr));
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length test stands before t[4] and t[7] are read, and the short circuit makes that order
    // count.
    if (!fixed_digits(t, 0, 4, &y) || t.size() < 10 || t[4] != '-' || !fixed_digits(t, 5, 2, &mo) || t[7] != '-' ||
        !fixed_digits(t, 8, 2, &d))
        return std::nullopt;
    size_t i = 10;
    long offset = 0;
    if (i < t.size()) {
        if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') return std::nullopt;
        if (!fixed_digits(t, i + 1, 2, &h) || t.size() < i + 6 || t[i + 3] != ':' || !fixed_digits(t, i + 4, 2, &mi))
            return std::nullopt;
        i += 6;
        if (i < t.size() && t[i] == ':') {
            if (!fixed_digits(t, i + 1, 2, &s)) return std::nullopt;
            i += 3;
            // Fractions of a second (JavaScript's toISOString writes
            // three digits) are dropped: time stamps hold whole seconds.
            if (i < t.size() && t[i] == '.') {
                const size_t from = ++i;
                while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
                if (i == from) return std::nullopt;
            }
        }
        if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
            ++i;
        } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            // +HH:MM as RFC 3339 writes it, or ISO 8601's basic +HHMM.
            const int sign = t[i] == '-' ? -1 : 1;
            int oh = 0, om = 0;
            // Set to 1 when a colon parts hours from minutes; it shifts the minutes' position and
            // the final step over the offset.
            const size_t colon = t.size() > i + 3 && t[i + 3] == ':' ? 1 : 0;
            if (!fixed_digits(t, i + 1, 2, &oh) || !fixed_digits(t, i + 3 + colon, 2, &om) || oh > 23 || om > 59)
                return std::nullopt;
            i += 5 + colon;
            // Local time is ahead of UTC for a plus sign, so the offset is subtracted later:
            // 12:00+02:00 gives 7200 and ends as 10:00Z.
            offset = sign * (oh * 3600L + om * 60L);
        }
    }
    if (i != t.size()) return std::nullopt;
    // The month is tested before days_in uses it as an index. Hour 24 and second 60 are refused.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const UtcSeconds utc = utc_seconds(y, mo, d, h, mi, s) - offset;
    // The limits apply to the instant after the offset: 1900-01-01T00:00+01:00 falls in 1899 and
    // is refused.
    if (utc < utc_seconds(1900, 1, 1, 0, 0, 0) || utc > utc_seconds(9999, 12, 31, 23, 59, 59)) return std::nullopt;
    return utc;
}

std::string format_time(UtcSeconds utc) {
    const Broken b = broken_down(utc);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(b.date.year),
                  b.date.mon, b.date.mday, b.hour, b.min, b.sec);
    return buf;
}

GeneratedKey decode_generated_key(const Bytes &a) {
    if (a.size() < 4) throw std::runtime_error("CMD_GEN_SD_KEY answer shorter than its length field");
    const size_t n = static_cast<size_t>(a[0]) | static_cast<size_t>(a[1]) << 8 |
                     static_cast<size_t>(a[2]) << 16 | static_cast<size_t>(a[3]) << 24;
    // Comparing with the remaining size, which cannot wrap after the check above, avoids computing
    // n + 4, which could overflow where size_t has 32 bits.
    if (n == 0 || n > a.size() - 4)
        throw std::runtime_error("CMD_GEN_SD_KEY answer: public key length " + std::to_string(n) +
                                 " does not fit the " + std::to_string(a.size()) + "-byte answer");
    if (a.size() - 4 - n == 0) throw std::runtime_error("CMD_GEN_SD_KEY answer carries no wrapped key set");
    GeneratedKey g;
    g.public_key.assign(a.begin() + 4, a.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    g.wrapped_key.assign(a.begin() + 4 + static_cast<std::ptrdiff_t>(n), a.end());
    return g;
}

std::string to_hex(const Bytes &b) {
    static const char dg[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s.push_back(dg[c >> 4]);
        s.push_back(dg[c & 15]);
    }
    return s;
}

std::optional<Bytes> from_hex(const std::string &s) {
    Bytes out;
    // The pending high digit, or -1 when the next digit starts a new byte. Separators leave it
    // alone, so "a b" reads as the one byte 0xAB.
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
        else return std::nullopt;
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit left over means an odd count. Input without digits yields an empty vector, not
    // nullopt.
    if (hi >= 0) return std::nullopt;
    return out;
}

}  // namespace vexir
