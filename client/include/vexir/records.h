// Builders and decoders of the fixed records of the command interface:
// the 132-byte KeyInfo, the 36-byte time stamp and the answer of
// CMD_GEN_SD_KEY. All little-endian, built byte by byte (no struct
// copies), so they are the same on every host.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <vexir/abi.h>
#include <vexir/tlv.h>

namespace vexir {

// Seconds since 1970-01-01T00:00:00Z. 64 bits on every host: where time_t
// has 32 bits it ends in January 2038, and certificates run past that.
using UtcSeconds = int64_t;

// KeyInfo_t. Text fields must leave room for their terminating zero
// (service name 51 characters, serial and model 31); longer ones throw
// std::invalid_argument. The TA itself decides which service names it
// accepts (at most 7 of A-Z a-z 0-9 _ -).
class KeyInfo {
public:
    KeyInfo &service(const std::string &name);
    KeyInfo &serial(const std::string &serialno);
    KeyInfo &model(const std::string &model);
    // Start of validity of certificates the TA would generate.
    KeyInfo &date(uint16_t year, uint8_t mon, uint8_t mday, uint8_t hour = 0, uint8_t min = 0,
                  uint8_t sec = 0);
    KeyInfo &key_bits(uint32_t bits);   // 0 stands for 2048
    KeyInfo &cert(certType_t type);     // key CMD_SIGN_DATA uses

    Bytes bytes() const;  // exactly 132 bytes

private:
    std::string service_ = "VEXIR";
    std::string serial_;
    std::string model_;
    uint16_t year_ = 0;
    uint8_t mon_ = 0, mday_ = 0, hour_ = 0, min_ = 0, sec_ = 0;
    uint32_t bits_ = 2048;
    uint32_t crt_ = CERT_SD;
};

// The time stamp of CMD_VERIFY_VX_CERT / CMD_VERIFY_SERVICE_KEY for a UTC
// instant: tm_sec, tm_min, tm_hour, tm_mday, tm_mon (1..12, as the TA
// compares it with a certificate's month), tm_year (since 1900), tm_wday,
// tm_yday, tm_isdst (0), each a little-endian int32.
// Throws std::invalid_argument when the year does not fit tm_year.
Bytes timestamp(UtcSeconds utc);

// "now", or ISO-8601 / RFC 3339: YYYY-MM-DD,
// YYYY-MM-DDTHH:MM[:SS[.F...]][Z|+HH:MM|-HH:MM|+HHMM|-HHMM] (also with a
// blank for T), every field exactly as wide as shown. A fraction of a
// second is dropped (the instant is truncated to the second); a time
// without an offset is UTC. The instant lies between 1900-01-01 and
// 9999-12-31T23:59:59Z; nullopt for anything else, impossible dates
// included.
std::optional<UtcSeconds> parse_time(const std::string &text);
std::string format_time(UtcSeconds utc);  // 2026-01-02T03:04:05Z

// The instant of a UTC calendar date and time (proleptic Gregorian), for
// fields in their usual ranges (mon 1..12); not normalised.
UtcSeconds utc_seconds(int64_t year, int mon, int mday, int hour, int min, int sec);

// Answer of CMD_GEN_SD_KEY: 4-byte LE length, SubjectPublicKeyInfo DER,
// then the wrapped key set. Throws std::runtime_error if malformed.
struct GeneratedKey {
    Bytes public_key;   // SubjectPublicKeyInfo, DER
    Bytes wrapped_key;  // the wrapped VEXIR key set (private key only)
};
GeneratedKey decode_generated_key(const Bytes &answer);

// Hex, lower case; and back (blanks and colons ignored, nullopt if invalid).
std::string to_hex(const Bytes &b);
std::optional<Bytes> from_hex(const std::string &s);

}  // namespace vexir
