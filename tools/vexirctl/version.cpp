#include "version.h"

#include <exception>

#include <vexir/abi.h>
#include <vexir/version.h>

#include "device.h"

namespace vexirctl {

std::string version_text() {
    std::string text = "vexirctl " VEXIR_VERSION_STRING "\n";
#if defined(VEXIR_TEEC_SYSTEM)
    // The TA reports its version on the secure console only; what the
    // normal world can learn is whether it is there.
    try {
        device::open_client(g);
        text += "TA " VEXIR_TA_UUID_STRING ": reachable through libteec; its version is on the TEE's "
                "secure console (this client speaks command interface " VEXIR_TA_VERSION_STRING ")";
    } catch (const Failure &f) {
        text += "TA " VEXIR_TA_UUID_STRING ": unreachable: " + f.message;
        if (!f.hint.empty()) text += " (" + f.hint + ")";
    } catch (const std::exception &e) {
        text += "TA " VEXIR_TA_UUID_STRING ": unreachable: " + std::string(e.what());
    }
#else
    text += "TA " VEXIR_TA_VERSION_STRING " (" VEXIR_TA_UUID_STRING "), linked in: ";
    text += device::kind();
#endif
    return text;
}

}  // namespace vexirctl
