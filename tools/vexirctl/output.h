// What vexirctl prints: data on stdout, messages on stderr, JSON on request.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vexirctl {

// A message for the user on stderr; silent under --format json, where the
// JSON object says it all.
void say(const std::string &line);
// One line of data on stdout.
void data_line(const std::string &line);
// One JSON object on stdout, indented.
void print_json(const nlohmann::json &j);
// A 32-bit status or result as 0x%08X.
std::string hex32(uint32_t v);

}  // namespace vexirctl
