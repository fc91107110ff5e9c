// The loader's check of a TA image's records, on plain bytes so that a
// malformed image can be examined without linking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tee {

// Checks the property record (`record`, `record_len` bytes, as found in the
// image section) and the UUID section (`uuid`, `uuid_len` bytes): the
// record is exactly 112 bytes, both UUIDs are the VEXIR TA's, booleans are
// 0 or 1 and text fields end inside their arrays. On failure `why` (if not
// null) gets a one-line reason.
bool check_ta_image(const uint8_t *record, size_t record_len, const uint8_t *uuid,
                    size_t uuid_len, std::string *why);

}  // namespace tee
