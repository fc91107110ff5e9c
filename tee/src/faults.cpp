// Fault injection: fail exactly the nth call of one kind of service.
#include "tee/faults.h"

#include <atomic>

#include "tee_platform.h"

namespace tee::faults {

#ifdef VEXIR_FAULT_INJECTION
namespace {
constexpr int kKinds = 5;
std::atomic<unsigned> g_calls[kKinds];
std::atomic<int> g_kind{-1};
std::atomic<unsigned> g_nth{0};
std::atomic<bool> g_fired{false};

void reset() {
    for (auto &c : g_calls) c.store(0);
    g_fired.store(false);
}
}  // namespace

void arm(Kind k, unsigned nth) {
    // Matching is switched off while the counters and target change. The kind is stored last, so a
    // thread that sees it also sees the new nth.
    g_kind.store(-1);
    reset();
    g_nth.store(nth);
    g_kind.store(static_cast<int>(k));
}

// Also zeroes the counts and the fired flag, so read calls() and fired() first.
void disarm() {
    g_kind.store(-1);
    reset();
}

unsigned calls(Kind k) {
    int i = static_cast<int>(k);
    return i >= 0 && i < kKinds ? g_calls[i].load() : 0;
}

bool fired() { return g_fired.load(); }

bool should_fail(Kind k) {
    int i = static_cast<int>(k);
    if (i < 0 || i >= kKinds) return false;
    // Counting starts at 1 and runs even when nothing is armed. After arm(k, 3), calls 1 and 2
    // pass, the third fails and the fourth passes again.
    unsigned n = g_calls[i].fetch_add(1) + 1;
    if (g_kind.load() == i && n == g_nth.load()) {
        g_fired.store(true);
        return true;
    }
    return false;
}
#else
void arm(Kind, unsigned) {}
void disarm() {}
unsigned calls(Kind) { return 0; }
bool fired() { return false; }
bool should_fail(Kind) { return false; }
#endif

}  // namespace tee::faults

#ifdef VEXIR_FAULT_INJECTION
extern "C" int tee_fault_point(int kind) {
    if (kind < 0 || kind > static_cast<int>(tee::faults::Kind::Random)) return 0;
    return tee::faults::should_fail(static_cast<tee::faults::Kind>(kind)) ? 1 : 0;
}
#endif
