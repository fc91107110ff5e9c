// What a failed command's inputs really were, found out on the host after
// the TA refused them: the TA answers only with a status, but vexirctl can
// read the key set's header and ask the TA which certificates it holds.
#pragma once

#include <string>

#include <vexir/client.h>

#include "io.h"

namespace vexirctl {

enum class Family { vexir, zem };

// A hint naming what is wrong with the key set at `path` (`wrapped`) for a
// command that needs a `wanted` set: not a wrapped object, bound to another
// TID, of the other family, or not opening on this device. `fix_vexir` and
// `fix_zem` say what to run instead when the set is of that family. Empty
// when the key set looks right for the command (the TA's own hint stands).
std::string keyset_hint(vexir::Client &client, const Bytes &wrapped, const std::string &path, Family wanted,
                        const std::string &fix_vexir, const std::string &fix_zem);

// Rethrows `e` as a Failure with `hint` (and `details`, else the TA's
// status) when the hint is not empty, else as it was.
[[noreturn]] void rethrow_with_hint(const vexir::Error &e, const std::string &hint,
                                    nlohmann::json details = nullptr);

// Largest n for which `fits(n)` holds, searched in [0, limit]; fits(0) is
// assumed. `fits` must be monotone (true up to some n, false after).
template <class Fits>
size_t largest_fitting(size_t limit, Fits fits) {
    size_t lo = 0, hi = limit;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

}  // namespace vexirctl
