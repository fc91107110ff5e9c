// Host-side control of the emulated trusted OS: boot the one linked-in TA
// image, run sessions and commands against it, route its console, and reach
// the platform services a factory or a test needs (wrap service, integrity
// flag). The TA runs in this process, one command at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tee_internal_api.h"

namespace tee {

// Where the device's state lives: `explicit_dir` if not empty, else
// $VEXIR_STATE_DIR if set (empty when it is set but empty: no device, never
// the default one), else $XDG_STATE_HOME/vexir, else ~/.local/state/vexir.
// Relative values of XDG_STATE_HOME and HOME are ignored.
std::string resolve_state_dir(const std::string &explicit_dir);

// Console routing. The sink gets one call per TA printf, text as printed
// (normally one line ending in '\n'). Default: discarded.
using ConsoleSink = std::function<void(std::string_view)>;
void set_console_sink(ConsoleSink sink);
void set_console_discard();
void set_console_stream(std::FILE *stream);  // stderr, or an opened file

// Result of a host call into the OS: `result` is a TEE_Result; `origin`
// tells which layer produced it (the GlobalPlatform client origins:
// 1 API, 2 communication, 3 TEE, 4 trusted application).
enum Origin : uint32_t { kOriginApi = 1, kOriginComms = 2, kOriginTee = 3, kOriginTa = 4 };
struct CallResult {
    TEE_Result result = TEE_SUCCESS;
    uint32_t origin = kOriginTee;
};

// Loads the linked TA image: checks its property record and UUID and
// creates the instance. Idempotent while booted. `error` gets a one-line
// reason on failure.
//
// The state directory is the device: its device key decides which wrapped
// objects open. It and the key must belong to this user and be private
// (no write access for group or others on the directory, no access at all
// on the key, one link); neither is reached through a symbolic link.
// kMustExist boots only on an existing device (result
// TEE_ERROR_ITEM_NOT_FOUND and nothing created otherwise); kMayCreate
// creates the directory and the key as needed and says so in *created.
// Stale temporaries the OS left there (killed mid-write) are removed.
enum class DeviceMode { kMustExist, kMayCreate };
CallResult boot(const std::string &state_dir, DeviceMode mode, bool *created,
                std::string *error);
// kMayCreate.
CallResult boot(const std::string &state_dir, std::string *error = nullptr);
// Destroys the instance; a later boot starts a fresh one.
void shutdown();
bool booted();
const std::string &state_dir();

// A UUID's 16 octets in their standard order (RFC 4122: timeLow, timeMid
// and timeHiAndVersion big-endian, then clockSeqAndNode), the form of a
// TID and of VEXIR_TA_UUID_BYTES, from its fields as the TA's record and
// TEEC_UUID hold them (host byte order).
std::vector<uint8_t> uuid_octets(uint32_t timeLow, uint16_t timeMid, uint16_t timeHiAndVersion,
                                 const uint8_t clockSeqAndNode[8]);

// The UUID of the loaded TA, as octets.
std::vector<uint8_t> ta_uuid();

CallResult open_session(uint32_t *session_id);
void close_session(uint32_t session_id);

// Invokes `command` with one in/out memory reference: `buffer` holds the
// request of `*size` bytes and has room for `capacity` bytes. On return
// `*size` is the answer's length when the TA succeeded and unchanged
// otherwise. The whole capacity is shared with the TA as a reference of its
// own, as a client does; the TA never writes beyond it.
CallResult invoke(uint32_t session_id, uint32_t command, uint8_t *buffer,
                  size_t capacity, size_t *size);

// Invokes `command` with the parameters exactly as given, the way a
// trusted OS hands a client's operation to the TA: `types` is
// TEE_PARAM_TYPES(...) of the four, and `params` comes back as the TA left
// it (answer sizes, output values). The TA may write a memory reference's
// buffer beyond its size, as far as the caller's operation says it may
// (the capacity it passes) and, while it runs, TEE_CheckMemoryAccessRights
// finds that room covered by the operation's references: the caller owns
// it and checks the sizes that come back.
CallResult invoke_operation(uint32_t session_id, uint32_t command, uint32_t types,
                            TEE_Param params[4]);

// Platform services for normal-world tools and tests.
// Wraps `plain` for the trusted application `tid` (at most 16 bytes), as
// the OS's secure-object service does for a TA. Needs a booted OS.
CallResult wrap_for_tid(const std::vector<uint8_t> &plain,
                        const std::vector<uint8_t> &tid,
                        std::vector<uint8_t> *wrapped);
// Reads and sets the device-integrity flag (a setting in the state dir).
CallResult get_integrity_flag(int32_t *flag);
CallResult set_integrity_flag(int32_t flag);

// A one-line reason for what went wrong in the last host call on this
// thread (boot, invoke, wrap_for_tid, integrity flag), including a refusal
// by a service the TA called during it (a bad device key, say), for tools
// to show; empty when the call gave no reason.
std::string last_error();

}  // namespace tee
