// What vexirctl needs of the device beyond the TEE Client API, and what
// differs between the emulated OS (device_emulated.cpp: state directory,
// console, host-side factory services) and a real TEE reached through its
// libteec (device_teec.cpp). The build picks one; the commands use only
// this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <vexir/client.h>

#include "commands.h"
#include "io.h"

namespace vexirctl::device {

// How this build reaches the TA, for --version.
const char *kind();

// Subcommands only this build has: on the emulated OS the TA is linked
// into vexirctl, so `x509 dump` can show what the TA's own certificate
// parser reads.
void add_commands(CLI::App &app, const Bind &bind);

// Checks the global options against this device and routes the TA's
// console as --log says (throws Failure for an option that does not
// apply). Called once before the subcommand runs.
void setup(const Globals &g);
// Releases what setup and the commands took (the emulated OS, the log).
void finish();

// A session with the TA; throws Failure with a reason and a hint when the
// TEE cannot be reached.
std::unique_ptr<vexir::Client> open_client(const Globals &g);

// A session when the options name a device, else null with the reason
// in `*absent` (the emulated OS: no state directory or no device key
// there; nothing is created). A device that is there but unusable throws
// as open_client does.
std::unique_ptr<vexir::Client> open_client_if_present(const Globals &g, std::string *absent);

struct TaFacts {
    std::string trusted_os;  // how the TA is reached
    std::string ta_version;  // empty: unknown
    Bytes ta_uuid;
    std::string state_dir;   // empty: the device has none
    std::optional<int32_t> integrity_flag;  // unset: no device to ask
};
// What this build knows of its TA without a device.
TaFacts build_facts(const Globals &g);
// Runs a command on `client` and adds what the device tells of the TA.
void describe(vexir::Client &client, TaFacts *facts);

// The device-integrity flag, and setting it where the device has it as a
// setting (throws Failure otherwise).
int32_t integrity_flag(const Globals &g);
void set_integrity_flag(const Globals &g, int32_t value);

// Wraps `plain` for `tid` the way the factory does on this device.
Bytes factory_wrap(const Globals &g, const Bytes &plain, const Bytes &tid);

}  // namespace vexirctl::device
