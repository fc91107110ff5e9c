#include "pcr_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <vexir_tools/output_path.h>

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

Failure lock_failure(const std::string &reg, const std::string &lock, int err) {
    if (err == ELOOP)
        return Failure{kExitUsage, "cannot lock wrapped PCR " + reg + ": its lock file " + lock + " is a symbolic link",
                       "remove " + lock + "; pcr extend makes its own"};
    return Failure{kExitUsage, "cannot lock wrapped PCR " + reg + ": " + lock + ": " + std::strerror(err),
                   err == EACCES || err == EROFS ? "pcr extend needs to write in the register's directory" : "check the register's directory and its file system"};
}

// How long a lock is waited for while the register stays as it is. Each
// extend replaces the register, so writers queued behind each other keep
// the wait going; a holder that changes nothing for this long is stuck, or
// is no extend at all (a lock file someone else holds).
constexpr int kLockPatienceMs = 5000;
constexpr int kLockPollMs = 20;

// Which version of the register `reg` is: it changes with every extend.
std::string register_version(const std::string &reg) {
    struct stat st {};
    if (::stat(reg.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
}

// The process holding a flock on the file `st`, from /proc/locks: "process
// PID (NAME)", or empty when it cannot be told.
std::string lock_holder(const struct stat &st) {
    FILE *f = std::fopen("/proc/locks", "r");
    if (f == nullptr) return "";
    char line[512];
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::string who;
    while (who.empty() && std::fgets(line, sizeof line, f) != nullptr) {
        std::istringstream in(line);
        std::string id, kind, advisory, mode, pid, file;
        if (!(in >> id >> kind)) continue;
        if (kind == "->") in >> kind;  // a waiter
        if (!(in >> advisory >> mode >> pid >> file) || kind != "FLOCK" || file != want) continue;
        std::string name;
        if (FILE *c = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
            char buf[64] = {0};
            if (std::fgets(buf, sizeof buf, c) != nullptr) name = buf;
            std::fclose(c);
            while (!name.empty() && name.back() == '\n') name.pop_back();
        }
        who = "process " + pid + (name.empty() ? "" : " (" + name + ")");
    }
    std::fclose(f);
    return who;
}

// Takes the lock, waiting while the register keeps changing; 0, or -1 with
// errno set (EWOULDBLOCK: still held when patience ran out).
int lock_fd(int fd, int op, const std::string &reg) {
    std::string seen = register_version(reg);
    int idle = 0;
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return -1;
        const std::string now = register_version(reg);
        if (now != seen) seen = now, idle = 0;
        if (idle >= kLockPatienceMs) {
            errno = EWOULDBLOCK;
            return -1;
        }
        ::usleep(kLockPollMs * 1000);
        idle += kLockPollMs;
    }
}

Failure held_failure(const std::string &reg, const std::string &lock, int fd) {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    const std::string holder = known ? lock_holder(st) : "";
    std::string hint = "if no pcr extend of this register is running, whatever holds " + lock +
                       " is stuck: end it" + (holder.empty() ? "" : " (" + holder + ")") + " and run again";
    if (known && st.st_uid != ::geteuid())
        hint = "the lock file belongs to uid " + std::to_string(st.st_uid) +
               ", who can hold it for ever: keep the register in a directory of your own";
    return Failure{kExitUsage,
                   "cannot lock wrapped PCR " + reg + ": its lock file " + lock + " has been held by " +
                       (holder.empty() ? std::string("another process") : holder) + " for " +
                       std::to_string(kLockPatienceMs / 1000) + " s while the register did not change",
                   hint};
}

// Opens the lock file by the rules of the outputs: the caller's own (or
// root's in a root-only directory), never a link, FIFO or device, and
// without blocking. 0600: anyone who may open a file may flock it.
int open_lock(const std::string &reg, const std::string &lock, int flags) {
    int fd = -1;
    try {
        const vexir::tools::Place p = vexir::tools::resolve_output(lock, "lock file", vexir::tools::LastLink::replace);
        fd = vexir::tools::open_in_place(p, lock, "lock file", flags | O_RDONLY, 0600);
    } catch (const vexir::tools::OutputError &e) {
        throw Failure{kExitUsage, "cannot lock wrapped PCR " + reg + ": " + e.message, e.hint};
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Failure{kExitUsage, "cannot lock wrapped PCR " + reg + ": its lock file " + lock + " is not a regular file",
                      "remove " + lock + "; pcr extend makes its own"};
    }
    return fd;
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
    const int fd = open_lock(reg, lock, O_CREAT);
    if (fd < 0) throw lock_failure(reg, lock, errno);
    if (lock_fd(fd, LOCK_EX, reg) != 0) {
        const int err = errno;
        const Failure f = err == EWOULDBLOCK ? held_failure(reg, lock, fd) : lock_failure(reg, lock, err);
        ::close(fd);
        throw f;
    }
    return RegisterLock(fd);
}

RegisterLock RegisterLock::shared_if_present(const std::string &reg) {
    const std::string lock = lock_path(reg);
    int fd = -1;
    try {
        fd = open_lock(reg, lock, 0);
    } catch (const Failure &) {
        // A lock file no extend of the caller's can have made: it guards
        // nothing, and must not keep the log from being checked.
        return RegisterLock(-1);
    }
    if (fd < 0) {
        // No lock file: no extend that locks has run on this register. An
        // unreadable one must not keep the log from being checked.
        if (errno == ENOENT || errno == EACCES) return RegisterLock(-1);
        throw lock_failure(reg, lock, errno);
    }
    if (lock_fd(fd, LOCK_SH, reg) != 0) {
        const int err = errno;
        const Failure f = err == EWOULDBLOCK ? held_failure(reg, lock, fd) : lock_failure(reg, lock, err);
        ::close(fd);
        throw f;
    }
    return RegisterLock(fd);
}

RegisterLock::~RegisterLock() {
    if (fd_ >= 0) ::close(fd_);
}

EventLog load_event_log(const std::string &path, bool missing_ok) {
    EventLog log;
    log.path = path;
    log.steps.push_back(Bytes(20, 0));
    struct stat st {};
    log.exists = path == "-" || ::stat(path.c_str(), &st) == 0;
    if (!log.exists) {
        if (missing_ok && errno == ENOENT) return log;
        throw Failure{kExitUsage, "cannot read event log " + path + ": " + errno_text(),
                      "check --event-log; pcr extend --event-log starts a log"};
    }
    const Bytes raw = path == "-" ? read_input(path, "event log", kNoInputLimit) : read_back(path, "event log");
    const std::string text(raw.begin(), raw.end());
    std::istringstream lines(text);
    std::string line;
    size_t n = 0, offset = 0;
    while (std::getline(lines, line)) {
        const size_t start = offset;
        offset += line.size() + 1;
        ++n;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = "event log " + path + " line " + std::to_string(n);
        json e = json::parse(line, nullptr, false);
        if (e.is_discarded() || !e.is_object() || !e.contains("data_sha1") || !e["data_sha1"].is_string())
            throw Failure{kExitUsage, where + " is not an event",
                          "every line is a JSON object with data_sha1 that pcr extend --event-log wrote: restore the line"};
        auto d = vexir::from_hex(e["data_sha1"].get<std::string>());
        if (!d || d->size() != 20)
            throw Failure{kExitUsage, where + ": data_sha1 is not 20 bytes of hex", "restore the line as pcr extend wrote it"};
        Event ev;
        ev.line = n;
        ev.offset = start;
        if (e.contains("description") && e["description"].is_string()) ev.description = e["description"];
        if (e.contains("pcr") && e["pcr"].is_string()) ev.pcr = e["pcr"];
        log.events.push_back(ev);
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
    const bool existed = file_exists(path);
    int fd = open_in_place(path, "event log", O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0)
        throw Failure{kExitUsage, "cannot append to event log " + path + ": " + errno_text(),
                      "check the path and that its directory exists and is writable"};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::string why = errno_text();
        ::close(fd);
        throw Failure{kExitUsage, "cannot append to event log " + path + ": " + why, "check the file and its file system"};
    }
    const off_t before = existed ? st.st_size : -1;
    bool ok = write_all(fd, line + "\n") && ::fsync(fd) == 0;
    const std::string why = ok ? "" : errno_text();
    if (::close(fd) != 0 && ok) return before;  // written and flushed already
    if (!ok) {
        // A line cut short by a full disk would make the log unreadable.
        const bool cut = cut_log(path, before);
        throw Failure{kExitUsage, "cannot append to event log " + path + ": " + why,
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
