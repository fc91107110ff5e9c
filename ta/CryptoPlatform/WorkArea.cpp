/*
 * Defines the one shared work area and clears both its buffers together.
 */
#include "CryptoPlatform/WorkArea.h"

#include "crypto/mem_clr.h"

namespace ta {

WorkArea workArea;

void wipeWorkArea() { mem_clr(&workArea, sizeof(workArea)); }

}  // namespace ta
