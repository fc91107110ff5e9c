// The layout of a wrapped secure object (see docs/wrapped-objects.md): the
// frame both trusted OSes share, and the emulated OS's own key source.
// Only the OS reads or writes it; normal-world code treats it as opaque.
#pragma once

#include <cstddef>
#include <cstdint>

#include "secure_object_frame.h"

namespace tee::secure_object {

using namespace ::so_frame;

inline constexpr size_t kDeviceKeyLen = 32;
// HKDF-SHA256 info label; no salt.
inline constexpr char kKdfInfo[] = "VEXIR secure object wrapping key v1";

}  // namespace tee::secure_object
