// Where a tool's output may land, judged alike by every tool: the path is
// walked one component at a time under directory descriptors (so that what
// is checked is what gets written), and nothing another local user can
// have placed or can still change is written through.
//
// - A symlink on the way is followed only when nobody else can have placed
//   it: never in a sticky directory, and only the caller's own (or root's
//   in a directory of root's that nobody else may write to: /dev/stdout).
// - The directory the output lands in is the caller's own, or root's and
//   either writable by root alone or sticky (/tmp): in any other user's
//   directory that user could swap the file after it is written.
// - A file written in place (a FIFO or device, a log appended to) is the
//   caller's own, root's in a directory only root may write to (/dev/null),
//   or one of the caller's own descriptors (/dev/stdout).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexir::tools {

// Why an output cannot be written: a message naming it and the cause, and
// what to do about it (may be empty).
struct OutputError {
    std::string message;
    std::string hint;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_;
};

// Where an output lands: a directory and a name in it that is no symlink
// (or, for a link the kernel must follow itself such as /proc/self/fd/1,
// the link, with `kernel_follows`).
struct Place {
    Fd dir;
    std::string name;
    bool exists = false;
    struct stat st {};
    bool kernel_follows = false;
    bool via_link = false;  // the name given is a symlink (maybe dangling)
};

// What to do with a symlink that is the path's last component.
enum class LastLink {
    follow,   // write the file it points to (the link keeps pointing there)
    replace,  // the name itself is replaced: the link is never followed
};

// Resolves `path` for writing the output that messages call `what`;
// throws OutputError for a refused link or directory, or an error on the
// way.
Place resolve_output(const std::string &path, const std::string &what, LastLink last = LastLink::follow);

// Opens the file at `p` to be written in place (`flags` as for open(2);
// O_CREAT creates it with `mode`) without ever blocking: a FIFO nobody
// reads fails at once. What was opened is refused (OutputError) unless it
// is the caller's own, root's in a directory only root may write to, or
// one of the caller's descriptors (see above): another user would get what
// is written. The descriptor blocks again once open; -1 with errno set
// when the open itself fails.
int open_in_place(const Place &p, const std::string &path, const std::string &what, int flags, mode_t mode = 0666);

// Empty when the file `st` in the directory `ds` may be written in place
// (`own_descriptor`: reached through one of the caller's descriptors), else
// why not.
std::string foreign_refusal(const struct stat &st, const struct stat &ds, bool own_descriptor);

// "a FIFO", "a character device", ... for messages.
std::string file_kind(mode_t mode);

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const uint8_t *data, size_t len);

}  // namespace vexir::tools
