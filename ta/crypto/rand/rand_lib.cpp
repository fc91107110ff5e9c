/*
 * Draws random bytes from the trusted OS and offers them under two return conventions.
 */
#include "crypto/rand/rand_lib.h"

#include "common/DebugPrint.h"
#include "tee_internal_api.h"

namespace ta {

int getRandBlock(uint8_t *buf, uint32_t len) {
    if (len != 0) TEE_GenerateRandom(buf, len);
    printf("[D]VEXIR Random bytes generated\n");
    return 0;
}

int RAND_bytes(unsigned char *buf, int bytes) {
    // A negative count would become a huge unsigned length.
    if (bytes < 0 || (buf == nullptr && bytes != 0)) return 0;
    // The conventions are opposite: getRandBlock's 0 for success becomes 1 here.
    return getRandBlock(buf, static_cast<uint32_t>(bytes)) == 0 ? 1 : 0;
}

int RAND_pseudo_bytes(unsigned char *buf, int bytes) { return RAND_bytes(buf, bytes); }

}  // namespace ta
