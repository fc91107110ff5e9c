/*
 * Turns numeric results into words: a name and meaning for each code, a hint that depends on the
 * command as well, and the exception that carries them all. Two tables, searched from the top,
 * hold the command names and the TEE results; the TA's own statuses are in switches. The origin
 * decides how a number is read: Error uses status_info and status_hint for a result from the TA,
 * and tee_result_info otherwise. The lookups keep no state and have a fallback for unknown values.
 */
#include "vexir/status.h"

#include <cstdio>

#include "tee_client_api.h"

namespace vexir {
namespace {

struct Named {
    uint32_t id;
    const char *name;
};

// Serves both directions, command_name and command_by_name. A command without an entry appears as
// a bare number in error texts and cannot be found by name.
const Named kCommands[] = {
    {CMD_GEN_SD_KEY, "CMD_GEN_SD_KEY"},
    {CMD_SIGN_DATA, "CMD_SIGN_DATA"},
    {CMD_STORE_OTA_CERTS, "CMD_STORE_OTA_CERTS"},
    {CMD_VERIFY_VX_CERT, "CMD_VERIFY_VX_CERT"},
    {CMD_GET_VX_CERT, "CMD_GET_VX_CERT"},
    {CMD_GET_DRK_CERT, "CMD_GET_DRK_CERT"},
    {CMD_GET_SD_CERT, "CMD_GET_SD_CERT"},
    {CMD_GET_SM0_CERT, "CMD_GET_SM0_CERT"},
    {CMD_GET_SM1_CERT, "CMD_GET_SM1_CERT"},
    {CMD_GET_OEM_FLAG, "CMD_GET_OEM_FLAG"},
    {CMD_READ_PCR, "CMD_READ_PCR"},
    {CMD_EXTEND_PCR, "CMD_EXTEND_PCR"},
    {CMD_VERIFY_SERVICE_KEY, "CMD_VERIFY_SERVICE_KEY"},
    {CMD_FACTORY_WRAP, "CMD_FACTORY_WRAP"},
    {CMD_FACTORY_SET_FLAG, "CMD_FACTORY_SET_FLAG"},
};

struct TeeName {
    uint32_t code;
    const char *name;
    const char *meaning;
};

// Read by tee_result_info for results of the client layer, and by status_info for a TEE code that
// arrives as the TA's status.
const TeeName kTeeResults[] = {
    {TEEC_SUCCESS, "TEEC_SUCCESS", "success"},
    {TEEC_ERROR_GENERIC, "TEEC_ERROR_GENERIC", "generic TEE failure"},
    {TEEC_ERROR_ACCESS_DENIED, "TEEC_ERROR_ACCESS_DENIED", "access denied"},
    {TEEC_ERROR_CANCEL, "TEEC_ERROR_CANCEL", "operation cancelled"},
    {TEEC_ERROR_ACCESS_CONFLICT, "TEEC_ERROR_ACCESS_CONFLICT", "access conflict"},
    {TEEC_ERROR_EXCESS_DATA, "TEEC_ERROR_EXCESS_DATA", "too much data"},
    {TEEC_ERROR_BAD_FORMAT, "TEEC_ERROR_BAD_FORMAT", "bad format"},
    {TEEC_ERROR_BAD_PARAMETERS, "TEEC_ERROR_BAD_PARAMETERS", "bad parameters"},
    {TEEC_ERROR_BAD_STATE, "TEEC_ERROR_BAD_STATE", "bad state"},
    {TEEC_ERROR_ITEM_NOT_FOUND, "TEEC_ERROR_ITEM_NOT_FOUND", "item not found (no such trusted application?)"},
    {TEEC_ERROR_NOT_IMPLEMENTED, "TEEC_ERROR_NOT_IMPLEMENTED", "not implemented"},
    {TEEC_ERROR_NOT_SUPPORTED, "TEEC_ERROR_NOT_SUPPORTED", "not supported"},
    {TEEC_ERROR_NO_DATA, "TEEC_ERROR_NO_DATA", "no data"},
    {TEEC_ERROR_OUT_OF_MEMORY, "TEEC_ERROR_OUT_OF_MEMORY", "out of memory"},
    {TEEC_ERROR_BUSY, "TEEC_ERROR_BUSY", "busy"},
    {TEEC_ERROR_COMMUNICATION, "TEEC_ERROR_COMMUNICATION", "communication with the TEE failed"},
    {TEEC_ERROR_SECURITY, "TEEC_ERROR_SECURITY", "security fault"},
    {TEEC_ERROR_SHORT_BUFFER, "TEEC_ERROR_SHORT_BUFFER", "the answer does not fit the shared buffer"},
    {TEEC_ERROR_TARGET_DEAD, "TEEC_ERROR_TARGET_DEAD", "the trusted application died"},
};

// The client library always shares 8192 bytes, room for the longest
// answer; a TEE that reports a short buffer saw an answer claim more.
const char *const kShortBufferHint =
    "the answer claimed more than the shared buffer holds: share 8192 bytes (the client library always does; "
    "if it did, the TA or the TEE misbehaved: run with --log -)";

// The verify command of VEXIR sets is not included, so status_hint tests CMD_VERIFY_VX_CERT beside
// this call.
bool is_cert_getter_vexir(uint32_t c) {
    return c == CMD_GET_SD_CERT || c == CMD_GET_SM0_CERT || c == CMD_GET_SM1_CERT;
}
// Unlike the helper above, this one does include its family's verify command.
bool is_zem(uint32_t c) {
    return c == CMD_GET_VX_CERT || c == CMD_GET_DRK_CERT || c == CMD_VERIFY_SERVICE_KEY;
}

}  // namespace

// Tries the TA's own codes first, then the TEE table, and last the sign of the value, so a result
// is returned for any number.
StatusInfo status_info(int32_t s) {
    switch (s) {
    case VEXIR_OK: return {"VEXIR_OK", "success"};
    case VEXIR_ERR_UNKNOWN_COMMAND: return {"VEXIR_ERR_UNKNOWN_COMMAND", "unknown command"};
    case VEXIR_ERR_BAD_INPUT: return {"VEXIR_ERR_BAD_INPUT", "bad input or buffer too small"};
    case VEXIR_ERR_PROCESSING: return {"VEXIR_ERR_PROCESSING", "processing failed"};
    case VEXIR_ERR_SIGNATURE: return {"VEXIR_ERR_SIGNATURE", "signature does not verify"};
    case VEXIR_ERR_KEY_MISMATCH: return {"VEXIR_ERR_KEY_MISMATCH", "private key unreadable or mismatched"};
    case VEXIR_ERR_MISSING_FIELD: return {"VEXIR_ERR_MISSING_FIELD", "required TLV field absent"};
    default: break;
    }
    // The table holds unsigned codes, so the status is compared by its bit pattern: -65530 is
    // 0xFFFF0006.
    const uint32_t u = static_cast<uint32_t>(s);
    // Small negative numbers pass this mask too, -15 being 0xFFFFFFF1, so the exact match in the
    // table decides. A code without an entry falls through to the lines below.
    if ((u & 0xFFFF0000u) == 0xFFFF0000u)
        for (const TeeName &t : kTeeResults)
            if (t.code == u) return {t.name, t.meaning};
    // TEE codes of the 0xFFFF range are negative as int32, so a positive value cannot be one of
    // them and is read as the flag.
    if (s > 0) return {"INTEGRITY_FLAG_SET", "device-integrity flag is set (" + std::to_string(s) + ")"};
    return {"UNKNOWN_STATUS", "not a status of this TA (device-integrity flag " + std::to_string(s) + "?)"};
}

StatusInfo tee_result_info(uint32_t r) {
    for (const TeeName &t : kTeeResults)
        if (t.code == r) return {t.name, t.meaning};
    // Ten characters and the terminating zero fit with room to spare.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", r);
    return {"TEEC_RESULT_UNKNOWN", std::string("unknown TEE result ") + buf};
}

// Chooses by status first and by command second. Within a status the command tests return early,
// and the last return serves the commands none of them matched, so a new special case must go
// above it.
std::string status_hint(uint32_t c, int32_t s) {
    const bool sign = c == CMD_SIGN_DATA;
    switch (s) {
    case VEXIR_OK:
        return "";
    case VEXIR_ERR_UNKNOWN_COMMAND:
        return "this TA does not serve that command identifier (assigned: 0xC0-0xC5, 0xC9-0xCE, 0xD1)";
    case VEXIR_ERR_MISSING_FIELD:
        // These commands work on a stored key set, and the set gen-key writes holds just a private
        // key. The absent field is therefore blamed on the set and not on the request.
        if (is_cert_getter_vexir(c) || c == CMD_VERIFY_VX_CERT || sign)
            return "key set has no certificates yet: run store-certs first";
        return "the request lacks a field the command needs (see docs/commands.md)";
    case VEXIR_ERR_BAD_INPUT:
        // A key set of the other family opens but lacks the fields the
        // command reads, which the TA reports as bad input.
        if (c == CMD_GEN_SD_KEY)
            return "key info refused: service name must be at most 7 of A-Z a-z 0-9 _ -, key size 2048 (4096 cannot be stored)";
        if (c == CMD_STORE_OTA_CERTS)
            return "key info refused, a certificate (SM0, SM1, SD) missing from the set, or the key set is a ZEM set "
                   "(store-certs takes the VEXIR set gen-key wrote)";
        // CMD_SIGN_DATA accepts sets of both families, so it belongs to neither helper and needs a
        // hint that names the pairing of key and set.
        if (sign)
            return "the key set is of the other family (sd signs with a VEXIR set, vx with a ZEM set), is malformed, "
                   "or the data was not sent";
        if (is_zem(c))
            return "the key set is not a ZEM set (a VEXIR set? its commands are get-cert sd|sm0|sm1 and verify "
                   "vexir), or it is malformed (a ZEM set needs DRK cert, VX cert, VX key)";
        if (is_cert_getter_vexir(c) || c == CMD_VERIFY_VX_CERT)
            return "the key set is not a VEXIR set (a ZEM set? its commands are get-cert vx|drk and verify zem), "
                   "or the request is malformed";
        if (c == CMD_READ_PCR || c == CMD_EXTEND_PCR) return "the request is malformed or the shared buffer too small";
        return "the request is malformed or a buffer is too small";
    case VEXIR_ERR_PROCESSING:
        // This status covers several causes at once, so the hints list the likely ones for the
        // command and point to the log, which has the TA's reason.
        if (c == CMD_STORE_OTA_CERTS)
            return "the chain does not verify to the TA's root (root > SM0 > SM1 > SD; SM0 and SM1 swapped?), a "
                   "certificate does not parse, or the key set does not open (made on another device or state "
                   "dir?); run with --log - for the TA's reason";
        if (c == CMD_VERIFY_VX_CERT || c == CMD_VERIFY_SERVICE_KEY)
            return "a certificate has expired at the given time, does not parse, or the key set does not open (made "
                   "on another device or state dir?); run with --log - for the TA's reason";
        // The wrapped object here is a register and not a key set, hence a text of its own.
        if (c == CMD_READ_PCR || c == CMD_EXTEND_PCR)
            return "the wrapped PCR does not open (not a PCR, damaged, bound to another TID, or made on another "
                   "device or state dir)";
        if (sign)
            return "the key set does not open (made on another device or state dir? damaged?), or signing failed; "
                   "run with --log - for the TA's reason";
        // Reached by the certificate getters, among others: with no certificate check or signing
        // of their own to name, the hint speaks of opening the set.
        return "the key set does not open (made on another device or state dir, damaged, or bound to another "
               "TID), or the TA lacks this command; run with --log - for the TA's reason";
    case VEXIR_ERR_SIGNATURE:
        return "a certificate's signature does not verify with its issuer's key";
    case VEXIR_ERR_KEY_MISMATCH:
        return "the private key cannot be read or does not belong to the certificate";
    // Values outside the TA's own codes leave the switch and are sorted by sign and value below.
    default:
        break;
    }
    // A set flag stops commands of every kind, so the command is not consulted.
    if (s > 0) return "the device-integrity flag is set and the TA refuses every command (see: vexirctl tee integrity-flag)";
    // The constant is unsigned; the cast compares the same 32 bits, 0xFFFF0010, which s holds as a
    // negative number.
    if (static_cast<uint32_t>(s) == TEEC_ERROR_SHORT_BUFFER) return kShortBufferHint;
    // The last resort, which keeps the hint from being empty for an unlisted failure.
    return "see docs/commands.md; run with --log - for the TA's own account";
}

std::string describe_status(int32_t s) {
    char buf[64];
    // Hex and signed decimal show the same 32 bits, so the text can be matched with either
    // notation: 0xFFFFFFF1 is -15.
    std::snprintf(buf, sizeof buf, "status 0x%08X (%d) ", static_cast<uint32_t>(s), s);
    const StatusInfo i = status_info(s);
    return buf + i.name + ": " + i.meaning;
}

// The pointer refers to a string literal and stays valid for the whole run. Callers must test for
// nullptr, as error_text does.
const char *command_name(uint32_t c) {
    for (const Named &n : kCommands)
        if (n.id == c) return n.name;
    return nullptr;
}

// Compares the characters exactly, so lower case or a missing CMD_ prefix finds nothing.
std::optional<uint32_t> command_by_name(const std::string &name) {
    for (const Named &n : kCommands)
        if (name == n.name) return n.id;
    return std::nullopt;
}

namespace {
// Builds what() for Error. Status -15 of CMD_SIGN_DATA from the TA gives "CMD_SIGN_DATA: status
// 0xFFFFFFF1 (-15) VEXIR_ERR_MISSING_FIELD: required TLV field absent".
std::string error_text(uint32_t command, uint32_t result, uint32_t origin) {
    const char *cn = command_name(command);
    // The table is asked first; command 0 stands for the opening of a session, where no command
    // has been sent yet, and any other unlisted identifier is printed in decimal.
    std::string head = cn ? cn : command == 0 ? std::string("opening a session") : "command " + std::to_string(command);
    char buf[64];
    std::snprintf(buf, sizeof buf, " 0x%08X (%d) ", result, static_cast<int32_t>(result));
    // The same number can mean different things by origin, so the reader is picked here just as in
    // the constructor below; the two must stay in step.
    const StatusInfo i = origin == TEEC_ORIGIN_TRUSTED_APP ? status_info(static_cast<int32_t>(result))
                                                            : tee_result_info(result);
    const std::string kind = origin == TEEC_ORIGIN_TRUSTED_APP ? ": status" : ": TEE result";
    return head + kind + buf + i.name + ": " + i.meaning;
}
}  // namespace

// The base class is built before the members, so the text is made from the parameters and not from
// command_ or result_. The hint follows the origin as well: outside the TA the command had no part
// in the failure, and just a short buffer gets a text of its own.
Error::Error(uint32_t command, uint32_t result, uint32_t origin)
    : std::runtime_error(error_text(command, result, origin)),
      command_(command),
      result_(result),
      origin_(origin),
      info_(origin == TEEC_ORIGIN_TRUSTED_APP ? status_info(static_cast<int32_t>(result))
                                              : tee_result_info(result)),
      hint_(origin == TEEC_ORIGIN_TRUSTED_APP
                ? status_hint(command, static_cast<int32_t>(result))
                : (result == TEEC_ERROR_SHORT_BUFFER ? kShortBufferHint
                                                     : "the TEE did not run the command; check the state directory and the OS's message")) {}

// status() is a TA status when this is true; otherwise it is a TEE result in signed form.
bool Error::from_ta() const { return origin_ == TEEC_ORIGIN_TRUSTED_APP; }

}  // namespace vexir
