// Times given on the command line, read alike by every tool.
#pragma once

#include <optional>
#include <string>

#include <vexir/records.h>

namespace vexir::cli {

// The forms, for help and error texts.
extern const char kTimeForms[];

// "now"; now+Nd or now-Nd (N whole days from `now`); ISO-8601 as
// vexir::parse_time reads it (2030-01-31, 2030-01-31T12:00:00Z, with an
// offset such as +02:00 or +0200, UTC without one; a fraction of a second,
// as in 2030-01-31T12:00:00.000Z, is dropped); or a certificate's own
// YYYYMMDDHHMMSSZ. Every form ends up between 1900-01-01 and
// 9999-12-31T23:59:59Z; nullopt for anything else.
std::optional<UtcSeconds> parse_time_arg(const std::string &text, UtcSeconds now);
// The same against the clock.
std::optional<UtcSeconds> parse_time_arg(const std::string &text);

}  // namespace vexir::cli
