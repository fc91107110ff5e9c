#include "vexir_tools/output_path.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace vexir::tools {

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool write_all(int fd, const uint8_t *data, size_t len) {
    size_t off = 0;
    while (off < len) {
        ssize_t n = ::write(fd, data + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISREG(mode)) return "a regular file";
    return "a special file";
}

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string uid_text(uid_t u) { return "uid " + std::to_string(u); }

// Root's directory that nobody else may write to: only root can have put
// anything there.
bool root_only(const struct stat &ds) { return ds.st_uid == 0 && (ds.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Empty when the link may be followed, else why not.
std::string link_refusal(const std::string &link, const struct stat &ls, const struct stat &ds) {
    const bool own = ls.st_uid == ::geteuid();
    const std::string owner = own ? "" : "belongs to " + uid_text(ls.st_uid) + " (not you) and ";
    if (ds.st_mode & S_ISVTX)
        return "the symlink " + link + " " + owner + "lies in a sticky directory, where any user can plant links";
    if (own) return "";
    if (ls.st_uid == 0 && root_only(ds)) return "";
    return "the symlink " + link + " belongs to " + uid_text(ls.st_uid) + ", not to you";
}

// Empty when files in the directory `dir` stay the caller's once written.
// A sticky directory of root's (/tmp) will do: nobody else may rename or
// remove a file of the caller's there.
std::string dir_refusal(const std::string &dir, const struct stat &ds) {
    if (ds.st_uid == ::geteuid()) return "";
    if (ds.st_uid == 0 && (root_only(ds) || (ds.st_mode & S_ISVTX))) return "";
    if (ds.st_uid != 0)
        return "its directory " + dir + " belongs to " + uid_text(ds.st_uid) +
               " (not you), who could replace the file once it is written";
    return "its directory " + dir + " is root's but writable by others and not sticky: any of them could replace "
           "the file once it is written";
}

std::vector<std::string> components(const std::string &p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

bool on_procfs(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The root directory, reached by walking up from the working directory:
// the same as open("/") on a plain system, and still the real root under
// an emulator that maps absolute names into a prefix of its own (qemu-user
// with -L maps "/" itself).
int open_root() {
    Fd d(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; d.get() >= 0 && depth < 4096; ++depth) {
        Fd up(::openat(d.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat a {}, b {};
        if (up.get() < 0 || ::fstat(d.get(), &a) != 0 || ::fstat(up.get(), &b) != 0) break;
        if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return d.release();
        d = std::move(up);
    }
    return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

const char kOwnFileHint[] = "write into a directory of your own, and name the file itself";

}  // namespace

std::string foreign_refusal(const struct stat &st, const struct stat &ds, bool own_descriptor) {
    if (own_descriptor || st.st_uid == ::geteuid()) return "";
    if (st.st_uid == 0 && root_only(ds)) return "";
    if (st.st_uid != 0)
        return "it is " + file_kind(st.st_mode) + " of " + uid_text(st.st_uid) +
               " (not yours), who would get what is written";
    return "it is root's " + file_kind(st.st_mode).substr(2) +
           " in a directory others may write to, where any of them could have made it";
}

Place resolve_output(const std::string &path, const std::string &what, LastLink last_link) {
    auto fail = [&](const std::string &why, const std::string &hint = "") -> OutputError {
        return OutputError{"cannot write " + what + " " + path + ": " + why, hint};
    };
    Place p;
    std::string walked;  // for messages
    // Every way out of the walk lands in the directory reached last.
    auto landed = [&](Place &&q) -> Place {
        struct stat ds {};
        if (::fstat(q.dir.get(), &ds) != 0) throw fail(errno_text());
        const std::string why = dir_refusal(walked.empty() ? "/" : walked, ds);
        if (!why.empty()) throw OutputError{"refusing to write " + what + " " + path + ": " + why, kOwnFileHint};
        return std::move(q);
    };
    if (path.empty()) throw fail("not a file name");
    p.dir = Fd(path[0] == '/' ? open_root() : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (p.dir.get() < 0) throw fail(errno_text());
    std::vector<std::string> todo = components(path);
    std::reverse(todo.begin(), todo.end());  // next component at the back
    if (todo.empty() || path.back() == '/') throw fail("not a file name");
    walked = path[0] == '/' ? "" : ".";
    int links = 0;
    while (!todo.empty()) {
        const std::string c = todo.back();
        todo.pop_back();
        const bool last = todo.empty();
        if (c == "..") {
            if (last) throw fail("not a file name");
            p.dir = Fd(::openat(p.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (p.dir.get() < 0) throw fail(errno_text());
            walked += "/..";
            continue;
        }
        struct stat st {};
        if (::fstatat(p.dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                p.name = c;
                return landed(std::move(p));
            }
            throw fail(walked + "/" + c + ": " + errno_text());
        }
        const std::string here = walked + "/" + c;
        if (S_ISLNK(st.st_mode) && !(last && last_link == LastLink::replace)) {
            struct stat ds {};
            if (::fstat(p.dir.get(), &ds) != 0) throw fail(errno_text());
            const std::string why = link_refusal(here, st, ds);
            if (!why.empty())
                throw OutputError{"refusing to write " + what + " " + path + ": " + why,
                                  "name the file itself, not a link another user could have placed or changed"};
            if (++links > 40) throw fail(std::strerror(ELOOP));
            if (last) p.via_link = true;
            struct stat ts {};
            if (last && on_procfs(p.dir.get()) && ::fstatat(p.dir.get(), c.c_str(), &ts, 0) == 0 &&
                !S_ISREG(ts.st_mode) && !S_ISDIR(ts.st_mode)) {
                // A descriptor's link (a pipe, a terminal): only the
                // kernel can follow it.
                p.name = c;
                p.exists = true;
                p.st = ts;
                p.kernel_follows = true;
                return landed(std::move(p));
            }
            std::string target(PATH_MAX, '\0');
            ssize_t n = ::readlinkat(p.dir.get(), c.c_str(), target.data(), target.size());
            if (n < 0) throw fail(here + ": " + errno_text());
            target.resize(static_cast<size_t>(n));
            std::vector<std::string> more = components(target);
            if (target.empty()) throw fail(here + ": empty symlink");
            if (target.back() == '/' && last) throw fail("not a file name");
            todo.insert(todo.end(), more.rbegin(), more.rend());
            if (target[0] == '/') {
                p.dir = Fd(open_root());
                if (p.dir.get() < 0) throw fail(errno_text());
                walked = "";
            }
            if (todo.empty()) throw fail("not a file name");  // a link to "/" or "."
            continue;
        }
        if (last) {
            p.name = c;
            p.exists = true;
            p.st = st;
            p.via_link = S_ISLNK(st.st_mode);
            return landed(std::move(p));
        }
        if (!S_ISDIR(st.st_mode)) throw fail(here + ": " + std::strerror(ENOTDIR));
        p.dir = Fd(::openat(p.dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (p.dir.get() < 0) throw fail(here + ": " + errno_text());
        walked = here;
    }
    throw fail("not a file name");
}

int open_in_place(const Place &p, const std::string &path, const std::string &what, int flags, mode_t mode) {
    auto refuse = [&](const std::string &why) {
        return OutputError{"refusing to write " + what + " " + path + ": " + why,
                           "name a file of your own (or a new name in a directory of yours)"};
    };
    // Judged before it is opened too: opening some devices already acts.
    struct stat ds {};
    if (::fstat(p.dir.get(), &ds) != 0) return -1;
    if (p.exists) {
        const std::string why = foreign_refusal(p.st, ds, p.kernel_follows);
        if (!why.empty()) throw refuse(why);
    }
    const int base = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd fd(::openat(p.dir.get(), p.name.c_str(), base | (p.kernel_follows ? 0 : O_NOFOLLOW), mode));
    if (fd.get() < 0) {
        if (errno == ENXIO && p.exists && S_ISFIFO(p.st.st_mode))
            throw OutputError{"cannot write " + what + " " + path + ": it is a FIFO that nobody reads",
                              "start its reader first, or write to a regular file"};
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    const std::string why = foreign_refusal(st, ds, p.kernel_follows);
    if (!why.empty()) throw refuse(why);
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

}  // namespace vexir::tools
