#include "vexir/records.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vexir {
namespace {

void put_text(Bytes &out, size_t off, size_t field, const std::string &s, const char *what) {
    if (s.size() >= field)
        throw std::invalid_argument(std::string(what) + " \"" + s + "\" is longer than " +
                                    std::to_string(field - 1) + " characters");
    if (s.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(what) + " contains a zero byte");
    std::memcpy(out.data() + off, s.data(), s.size());
}

void put_le32(Bytes &out, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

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

Bytes timestamp(std::time_t utc) {
    std::tm tm{};
    if (gmtime_r(&utc, &tm) == nullptr) throw std::invalid_argument("time out of range");
    const int32_t f[9] = {tm.tm_sec,  tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon + 1,
                          tm.tm_year, tm.tm_wday, tm.tm_yday, 0};
    Bytes out(VEXIR_TIMESTAMP_LEN, 0);
    for (int i = 0; i < 9; ++i) put_le32(out, 4 * static_cast<size_t>(i), static_cast<uint32_t>(f[i]));
    return out;
}

std::optional<std::time_t> parse_time(const std::string &t) {
    if (t == "now") return std::time(nullptr);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    const char *p = t.c_str();
    if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return std::nullopt;
    p += n;
    long offset = 0;
    if (*p == 'T' || *p == 't' || *p == ' ') {
        ++p;
        if (std::sscanf(p, "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5) return std::nullopt;
        p += n;
        if (*p == ':') {
            ++p;
            if (std::sscanf(p, "%2d%n", &s, &n) != 1 || n != 2) return std::nullopt;
            p += n;
        }
        if (*p == 'Z' || *p == 'z') {
            ++p;
        } else if (*p == '+' || *p == '-') {
            const int sign = *p == '-' ? -1 : 1;
            int oh = 0, om = 0;
            ++p;
            if (std::sscanf(p, "%2d:%2d%n", &oh, &om, &n) != 2 || n != 5 || oh > 23 || om > 59)
                return std::nullopt;
            p += n;
            offset = sign * (oh * 3600L + om * 60L);
        }
    }
    if (*p != '\0') return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo) || h > 23 || mi > 59 || s > 59 || y < 1900)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
    tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    return timegm(&tm) - offset;
}

std::string format_time(std::time_t utc) {
    std::tm tm{};
    gmtime_r(&utc, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

GeneratedKey decode_generated_key(const Bytes &a) {
    if (a.size() < 4) throw std::runtime_error("CMD_GEN_SD_KEY answer shorter than its length field");
    const size_t n = static_cast<size_t>(a[0]) | static_cast<size_t>(a[1]) << 8 |
                     static_cast<size_t>(a[2]) << 16 | static_cast<size_t>(a[3]) << 24;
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
    if (hi >= 0) return std::nullopt;
    return out;
}

}  // namespace vexir
