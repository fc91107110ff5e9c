// --version of vexir-testca.
#pragma once

#include <string>

namespace testca {

// "vexir-testca VERSION" and the TA release whose certificate profile it
// issues for (the same release: the tool ships with the TA).
std::string version_text();

}  // namespace testca
