// Names, meanings and hints for the TA's statuses and the TEE's results,
// and the names of the thirteen commands.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <vexir/abi.h>

namespace vexir {

struct StatusInfo {
    std::string name;     // e.g. "VEXIR_ERR_MISSING_FIELD"
    std::string meaning;  // e.g. "a required field is absent"
};

// A status the TA returned (origin trusted application). Statuses that are
// not the TA's own codes are read as what the device-integrity gate
// passes on (any non-zero flag) or a TEE_ERROR code the TA used.
StatusInfo status_info(int32_t status);

// A result of the TEE client layer or OS (origin API, communication, TEE).
StatusInfo tee_result_info(uint32_t result);

// What to try next after `command` ended with `status`; never empty for a
// failure.
std::string status_hint(uint32_t command, int32_t status);

// "status 0xFFFFFFF1 (-15) VEXIR_ERR_MISSING_FIELD: a required field is absent"
std::string describe_status(int32_t status);

// CMD_READ_PCR for 0xCD; nullptr for an unassigned identifier.
const char *command_name(uint32_t command);
// Identifier of a command name (exact, upper case, e.g. "CMD_READ_PCR").
std::optional<uint32_t> command_by_name(const std::string &name);

// A command that did not succeed: either the TA's status (origin
// TEEC_ORIGIN_TRUSTED_APP) or the client layer's / OS's result.
class Error : public std::runtime_error {
public:
    Error(uint32_t command, uint32_t result, uint32_t origin);

    uint32_t command() const { return command_; }
    uint32_t result() const { return result_; }  // 32-bit value as returned
    int32_t status() const { return static_cast<int32_t>(result_); }
    uint32_t origin() const { return origin_; }
    bool from_ta() const;
    const StatusInfo &info() const { return info_; }
    const std::string &hint() const { return hint_; }

private:
    uint32_t command_;
    uint32_t result_;
    uint32_t origin_;
    StatusInfo info_;
    std::string hint_;
};

}  // namespace vexir
