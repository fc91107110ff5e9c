// What vexirctl prints: data on stdout, messages on stderr, JSON on request.
//
// Under --format json stdout carries exactly one object per run. The
// subcommands hand their result to print_json, the front end adds the
// envelope (ok, subcommand, exit_code, error) and prints it once at the end,
// so a failure after the result, or bytes meant for stdout, can never make a
// second document.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "io.h"

namespace vexirctl {

// A success message on stderr; silent under --format json (the object
// says it all) and under --quiet.
void say(const std::string &line);
// Text on stdout, flushed; every write there goes through this (a failure
// is kept for close_stdout).
void write_stdout(const std::string &text);
// One line of data on stdout.
void data_line(const std::string &line);
// The subcommand's result. Under --format json it becomes the run's one
// object; otherwise (x509 dump speaks JSON always) it is printed now.
void print_json(const nlohmann::json &j);
// Under --format json stdout holds the object alone: text that `option`
// would write to `path` by its name (/dev/stdout, /proc/self/fd/1, or the
// very file stdout goes to) is refused as a usage error (exit 2).
void refuse_stdout_in_json(const std::string &path, const std::string &option, const std::string &hint);
// A 32-bit status or result as 0x%08X.
std::string hex32(uint32_t v);
// RFC 4648 base64, with padding.
std::string base64(const Bytes &data);

// Flushes and closes stdout at the end of the run: empty when everything
// written to it arrived, else why it did not (strerror). Any write to
// stdout that failed earlier (data, JSON, help) counts.
std::string close_stdout();

// The front end's side of JSON mode (main.cpp).
namespace json_result {
// Starts collecting: "-" outputs are carried in the object from here on.
void begin();
// The run failed: `error` holds message, hint and details.
void fail(const nlohmann::json &error);
// Prints the one object. `subcommand` is the name, or null when the
// command line chose none.
void emit(const nlohmann::json &subcommand, int exit_code);
}  // namespace json_result

}  // namespace vexirctl
