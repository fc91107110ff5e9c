// Bounded waits on child processes: a child that hangs fails its test
// instead of stalling the run. Header-only and free of gtest, like
// builders.h.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <string.h>  // explicit_bzero

namespace vexir_test {

using ChildClock = std::chrono::steady_clock;

// The time a test gives its children: far above what they take under
// qemu-user or valgrind (VEXIR_TEST_TIME_SCALE, from the build or the
// environment), so that reaching it means a hang.
inline long child_limit_seconds() {
    long scale = VEXIR_TEST_TIME_SCALE;
    if (const char *s = std::getenv("VEXIR_TEST_TIME_SCALE")) {
        const long v = std::strtol(s, nullptr, 10);
        if (v > 0) scale = v;
    }
    return 300 * scale;
}

inline ChildClock::time_point child_deadline() {
    return ChildClock::now() + std::chrono::seconds(child_limit_seconds());
}

// A shell command line for std::system() that timeout(1) stops at the
// same limit (exit status 124, or 137 when it had to be killed).
inline std::string bounded_shell(const std::string &command) {
    return "timeout -k 10 " + std::to_string(child_limit_seconds()) + " " + command;
}

// Waits for `pid` until `deadline`: true with its wait status. A child
// still running then is killed and reaped, and false returned (false too
// when it cannot be waited for).
inline bool wait_child(pid_t pid, int *status, ChildClock::time_point deadline) {
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (ChildClock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

// Reads `fd` (a pipe a child writes) to end of file, appending to `out`;
// false when `deadline` passes first or reading fails.
inline bool read_to_eof(int fd, std::vector<uint8_t> *out, ChildClock::time_point deadline) {
    // What a child sends may be memory it scanned for secrets: the staging
    // buffer is cleared on the way out.
    struct Buf {
        uint8_t b[65536];
        ~Buf() { explicit_bzero(b, sizeof b); }
    } staging;
    uint8_t *buf = staging.b;
    const size_t cap = sizeof staging.b;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildClock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buf, cap);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->insert(out->end(), buf, buf + n);
    }
}

}  // namespace vexir_test
