// --version of vexirctl: the tool's release and the TA it speaks to.
#pragma once

#include <string>

namespace vexirctl {

// Two lines: "vexirctl VERSION" and what is known of the TA. A libteec
// build asks the TEE for the TA and, when it cannot be reached, says so in
// the second line (the tool's version is printed either way).
std::string version_text();

}  // namespace vexirctl
