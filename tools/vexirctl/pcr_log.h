// A wrapped PCR's event log, and the lock that keeps a register and its
// log in step (pcr extend, pcr verify-log).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "io.h"

namespace vexirctl {

// A flock on REGISTER.lock, a file kept beside the register. The register
// itself cannot carry the lock: it is replaced by rename, and the next
// writer would open, and lock, the new file.
class RegisterLock {
public:
    // Exclusive, for the whole read-extend-replace cycle; creates the lock
    // file when there is none. Waits for the holder to finish.
    static RegisterLock exclusive(const std::string &reg);
    // Shared, so that a reader never sees a cycle half done; only when the
    // lock file exists, as a reader creates nothing.
    static RegisterLock shared_if_present(const std::string &reg);

    RegisterLock(RegisterLock &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RegisterLock(const RegisterLock &) = delete;
    RegisterLock &operator=(const RegisterLock &) = delete;
    ~RegisterLock();

private:
    explicit RegisterLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct Event {
    size_t line = 0;    // 1-based line number in the file
    size_t offset = 0;  // where its line starts
    std::string description;
    std::string pcr;    // the value the extension returned, as logged
};

struct EventLog {
    std::string path;
    bool exists = false;
    std::vector<Event> events;
    // steps[i]: the register's value after the first i events, from the
    // fresh register's zeros.
    std::vector<Bytes> steps;
};

// Reads and replays the log; a missing file is an empty log when
// `missing_ok`. A line that is no event is a file error (exit 2).
EventLog load_event_log(const std::string &path, bool missing_ok);

enum class LogState { match, pending, mismatch };

// How the log stands to a register holding `value`. Pending: the register
// holds the replay of all but the last event, and the last event's logged
// value is what extending by it gives: an extend logged its event and
// stopped before it replaced the register. Anything else that does not
// match is a mismatch.
LogState classify(const EventLog &log, const Bytes &value);

// Appends one line, flushed to disk; on failure the log is cut back to
// what it was (removed if it did not exist). Returns the former length.
off_t append_event(const std::string &path, const std::string &line);
// Cuts the log back to `length` bytes (removes it when it did not exist
// before, `length` < 0). False with errno set on failure.
bool cut_log(const std::string &path, off_t length);

}  // namespace vexirctl
