/*
 * Locks a wrapped PCR register, replays its event log and compares the outcome with the register's
 * value. Replaying starts from twenty zero bytes and hashes each logged digest onto the previous
 * value, which gives classify the chain it searches. append_event returns what cut_log needs to
 * undo the append. The lock lasts as long as its RegisterLock object, so a caller must keep that
 * object alive across all the steps that belong together.
 */
#include "pcr_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vexirctl {
namespace {

using nlohmann::json;

std::string errno_text() { return std::strerror(errno); }

// Two names of one register (a symlink and its target) share one lock.
std::string lock_path(const std::string &reg) {
    // A register that does not exist yet cannot be resolved, so its name is used as given. With a
    // link cur to /d/pcr0, both names yield /d/pcr0.lock.
    std::string target = reg;
    struct stat st {};
    if (::stat(reg.c_str(), &st) == 0) {
        char *real = ::realpath(reg.c_str(), nullptr);
        if (real != nullptr) {
            target = real;
            std::free(real);
        }
    }
    return target + ".lock";
}

// Takes the error as an argument because closing the descriptor may change errno before this runs.
// ELOOP is what O_NOFOLLOW gives for a symlink.
Failure lock_failure(const std::string &reg, const std::string &lock, int err) {
    if (err == ELOOP)
        return Failure{2, "cannot lock wrapped PCR " + reg + ": its lock file " + lock + " is a symbolic link",
                       "remove " + lock + "; pcr extend makes its own"};
    return Failure{2, "cannot lock wrapped PCR " + reg + ": " + lock + ": " + std::strerror(err),
                   err == EACCES || err == EROFS ? "pcr extend needs to write in the register's directory" : "check the register's directory and its file system"};
}

int lock_fd(int fd, int op) {
    // flock blocks until the lock is free; a signal may interrupt the wait, which is then resumed.
    while (::flock(fd, op) != 0)
        if (errno != EINTR) return -1;
    return 0;
}

bool write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        // write may accept only part of the line, so the loop goes on from off. A return of 0 sets
        // no errno, hence the EIO for the caller's message.
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

RegisterLock RegisterLock::exclusive(const std::string &reg) {
    const std::string lock = lock_path(reg);
    // Reading rights suffice for flock. O_CLOEXEC matters because an inherited descriptor would
    // keep the lock held in a child program after this object is gone.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw lock_failure(reg, lock, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Failure{2, "cannot lock wrapped PCR " + reg + ": its lock file " + lock + " is not a regular file",
                      "remove " + lock + "; pcr extend makes its own"};
    }
    if (lock_fd(fd, LOCK_EX) != 0) {
        const int err = errno;
        ::close(fd);
        throw lock_failure(reg, lock, err);
    }
    return RegisterLock(fd);
}

RegisterLock RegisterLock::shared_if_present(const std::string &reg) {
    const std::string lock = lock_path(reg);
    int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // No lock file: no extend that locks has run on this register. An
        // unreadable one must not keep the log from being checked.
        if (errno == ENOENT || errno == EACCES) return RegisterLock(-1);
        throw lock_failure(reg, lock, errno);
    }
    struct stat st {};
    // Trouble here yields an object without a lock (-1), so reading goes on unlocked. LOCK_SH lets
    // readers overlap but waits for an exclusive holder.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || lock_fd(fd, LOCK_SH) != 0) {
        ::close(fd);
        return RegisterLock(-1);
    }
    return RegisterLock(fd);
}

RegisterLock::~RegisterLock() {
    if (fd_ >= 0) ::close(fd_);
}

EventLog load_event_log(const std::string &path, bool missing_ok) {
    EventLog log;
    log.path = path;
    // steps[i] is the value after i events, so steps always has one entry more than events, even
    // for an empty or missing log.
    log.steps.push_back(Bytes(20, 0));
    struct stat st {};
    log.exists = path == "-" || ::stat(path.c_str(), &st) == 0;
    if (!log.exists) {
        // errno is still that of stat. Only ENOENT counts as missing; a denied directory, for
        // instance, throws even with missing_ok.
        if (missing_ok && errno == ENOENT) return log;
        throw Failure{2, "cannot read event log " + path + ": " + errno_text(),
                      "check --event-log; pcr extend --event-log starts a log"};
    }
    const Bytes raw = read_input(path, "event log");
    const std::string text(raw.begin(), raw.end());
    std::istringstream lines(text);
    std::string line;
    size_t n = 0, offset = 0;
    while (std::getline(lines, line)) {
        const size_t start = offset;
        // The 1 is the newline getline dropped. For "ab\n\ncd" the lines start at 0, 3 and 4;
        // blank lines are skipped only after n and offset have moved on.
        offset += line.size() + 1;
        ++n;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = "event log " + path + " line " + std::to_string(n);
        json e = json::parse(line, nullptr, false);
        if (e.is_discarded() || !e.is_object() || !e.contains("data_sha1") || !e["data_sha1"].is_string())
            throw Failure{2, where + " is not an event",
                          "every line is a JSON object with data_sha1 that pcr extend --event-log wrote: restore the line"};
        auto d = vexir::from_hex(e["data_sha1"].get<std::string>());
        if (!d || d->size() != 20)
            throw Failure{2, where + ": data_sha1 is not 20 bytes of hex", "restore the line as pcr extend wrote it"};
        Event ev;
        ev.line = n;
        ev.offset = start;
        // Both fields are optional; without a pcr string the event can never make classify answer
        // pending.
        if (e.contains("description") && e["description"].is_string()) ev.description = e["description"];
        if (e.contains("pcr") && e["pcr"].is_string()) ev.pcr = e["pcr"];
        log.events.push_back(ev);
        // Extend step: new value = SHA-1(old value followed by the 20-byte digest).
        Bytes cat = log.steps.back();
        cat.insert(cat.end(), d->begin(), d->end());
        log.steps.push_back(sha1(cat));
    }
    return log;
}

// With 3 events, steps[3] is a match. steps[2] is pending, the last event being logged but not in
// the register, provided that event's pcr spells steps[3] as to_hex does. Anything else is a
// mismatch.
LogState classify(const EventLog &log, const Bytes &value) {
    const size_t n = log.events.size();
    if (log.steps[n] == value) return LogState::match;
    if (n >= 1 && log.steps[n - 1] == value && log.events.back().pcr == vexir::to_hex(log.steps[n]))
        return LogState::pending;
    return LogState::mismatch;
}

off_t append_event(const std::string &path, const std::string &line) {
    // Asked before opening, since O_CREAT would make the answer always true.
    const bool existed = file_exists(path);
    int fd = open_in_place(path, "event log", O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0)
        throw Failure{2, "cannot append to event log " + path + ": " + errno_text(),
                      "check the path and that its directory exists and is writable"};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::string why = errno_text();
        ::close(fd);
        throw Failure{2, "cannot append to event log " + path + ": " + why, "check the file and its file system"};
    }
    // A log of 120 bytes gives 120, to be truncated back to; a newly created one gives -1, which
    // tells cut_log to remove it.
    const off_t before = existed ? st.st_size : -1;
    bool ok = write_all(fd, line + "\n") && ::fsync(fd) == 0;
    const std::string why = ok ? "" : errno_text();
    if (::close(fd) != 0 && ok) return before;  // written and flushed already
    if (!ok) {
        // A line cut short by a full disk would make the log unreadable.
        const bool cut = cut_log(path, before);
        throw Failure{2, "cannot append to event log " + path + ": " + why,
                      cut ? "the register and its event log are as they were; free space and run it again"
                          : "the event log " + path + " may end in a partial line: remove it"};
    }
    return before;
}

bool cut_log(const std::string &path, off_t length) {
    // A file already gone counts as removed.
    if (length < 0) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    int fd = -1;
    try {
        // Without O_CREAT a log that has vanished is not made anew. A refused link becomes false,
        // so append_event can still report its own write error.
        fd = open_in_place(path, "event log", O_WRONLY);
    } catch (const Failure &) {
        return false;
    }
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, length) == 0 && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

}  // namespace vexirctl
