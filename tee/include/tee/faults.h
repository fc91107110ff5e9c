// Fault injection for tests: fail exactly the nth call of one kind of OS
// service (counted since arm/disarm). Without VEXIR_FAULT_INJECTION the
// functions exist but never fail anything and count nothing.
#pragma once

namespace tee::faults {

// The numbers are those that tee_fault_point() takes.
enum class Kind { HeapAlloc = 0, Wrap = 1, Unwrap = 2, Digest = 3, Random = 4 };

// Resets all counters and fails the `nth` call (1-based) of kind `k`.
void arm(Kind k, unsigned nth);
// Resets all counters; nothing fails.
void disarm();
// Calls of kind `k` since the last arm/disarm.
unsigned calls(Kind k);
// Whether the armed fault has fired since arm.
bool fired();

// Counts one call of `k`; true when this call must fail. Used by the OS.
bool should_fail(Kind k);

}  // namespace tee::faults
