/*
 * Joins the version macros, which must be string literals, into one text without a final newline.
 */
#include "version.h"

#include <vexir/abi.h>
#include <vexir/version.h>

namespace testca {

std::string version_text() {
    return "vexir-testca " VEXIR_VERSION_STRING "\n"
           "issues certificate sets for the VEXIR TA " VEXIR_TA_VERSION_STRING " (" VEXIR_TA_UUID_STRING ")";
}

}  // namespace testca
