// The platform services of the OP-TEE images that are settings of the
// image rather than services of the OS: the device-integrity flag is fixed
// when the image is built (CFG_VEXIR_INTEGRITY_FLAG), and no image injects
// faults.
#include <stdint.h>

#include "tee_platform.h"
#include "vexir_image_config.h"

extern "C" TEE_Result tee_get_integrity_flag(int32_t *flag) {
    if (flag == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    *flag = VEXIR_IMAGE_INTEGRITY_FLAG;
    return TEE_SUCCESS;
}

extern "C" int tee_fault_point(int) { return 0; }
