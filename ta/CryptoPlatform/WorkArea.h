// The buffers the key-set operations unwrap into and assemble in.
#pragma once

#include <stdint.h>

namespace ta {

enum : uint32_t {
    // Room for any unwrapped key set.
    kWorkUnwrapLen = 8192,
    // The largest key set CMD_STORE_OTA_CERTS assembles before wrapping it.
    kWorkOutputLen = 6712,
};

// Static, not on the stack: the TA runs one command at a time on a single
// thread, and 15 KiB of buffers would overrun its 16 KiB stack next to the
// entry point's 8 KiB answer buffer. Every operation but the store uses
// only `unwrap`; the store unwraps the old set and assembles the new one at
// once, so `output` lies beside it, not over it. Both come to hold private
// keys in the clear: whoever uses the area calls wipeWorkArea() before it
// returns, so the area is zero at the start of every command. Aligned
// because the TLV layout follows the address a container lies at.
struct WorkArea {
    alignas(8) uint8_t unwrap[kWorkUnwrapLen];
    alignas(8) uint8_t output[kWorkOutputLen];
};

extern WorkArea workArea;

void wipeWorkArea();

}  // namespace ta
