// vexirctl's exit statuses, the same for every subcommand: scripts test
// them, so each number keeps its meaning.
#pragma once

namespace vexirctl {

enum ExitCode : int {
    kExitOk = 0,
    // The TA refused or failed (any non-zero status), the TEE did, or
    // anything else went wrong once the command ran.
    kExitFailure = 1,
    // A usage error, a refused argument or input, or a file that could not
    // be read or written, or would be overwritten.
    kExitUsage = 2,
    // A verification that ran and failed: an expired certificate, a
    // signature or key that does not match, a PCR log that does not replay
    // to the register.
    kExitVerifyFailed = 3,
};

}  // namespace vexirctl
