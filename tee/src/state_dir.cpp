// The device's state directory and the settings kept in it: where it is,
// opening (or creating) it private, and the device-integrity flag. The
// directory is the device: whoever can write it can plant a device key, so
// it is opened without following links and only when the caller alone
// owns and can write it.
#include "posix_fcntl.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_internal.h"
#include "tee/emulator.h"
#include "tee_platform.h"

namespace {

// One per thread, so a reason set on one thread is neither seen nor overwritten by another.
// get_integrity_flag and set_integrity_flag empty it on entry, so after they succeed no older
// reason remains.
thread_local std::string t_last_error;

const char kFlagFile[] = "integrity_flag";

// Unset and empty variables look the same here. resolve_state_dir calls getenv itself for the one
// variable where the difference counts.
std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A relative home would make the default device depend on the working
// directory, so it is ignored like a relative XDG variable.
std::string home_dir() {
    std::string h = env("HOME");
    if (!h.empty() && h[0] == '/') return h;
    struct passwd pw;
    struct passwd *res = nullptr;
    // Backs the strings `pw` points to, so the result must be copied into a std::string before
    // returning. An entry that does not fit makes getpwuid_r fail, and the home directory is then
    // unknown (empty).
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir &&
        res->pw_dir[0] == '/')
        return res->pw_dir;
    return std::string();
}

std::string errno_text(int e) { return std::strerror(e); }

// Owns the booted directory's descriptor, -1 when there is none. Replacing it by exchange hands
// each old descriptor to exactly one caller to close.
std::atomic<int> g_dir_fd{-1};

// Temporaries the OS writes in the state directory, by name.
bool is_os_temporary(const char *name) {
    // Must match the names built in create_device_key and write_integrity_flag; a temporary
    // renamed there but not here would no longer be swept.
    static const char *const prefixes[] = {".device_key.", "integrity_flag.tmp."};
    for (const char *p : prefixes) {
        const size_t n = std::strlen(p);
        if (std::strncmp(name, p, n) != 0) continue;
        const char *rest = name + n;
        // A bare prefix is not a temporary, and the rest must be lower-case hex of any length:
        // "integrity_flag.tmp.0a1b" matches, "integrity_flag.tmp.0A1B" does not.
        if (*rest == '\0') return false;
        for (; *rest; ++rest)
            if (!((*rest >= '0' && *rest <= '9') || (*rest >= 'a' && *rest <= 'f'))) return false;
        return true;
    }
    return false;
}

// A random lower-case hex tag for a temporary's name.
std::string random_tag() {
    uint8_t tag[8] = {};
    tee::detail::system_random(tag, sizeof tag);
    char text[17];
    // Each call writes two digits and a terminator, which the next pair overwrites. The last pair
    // starts at offset 14, so its terminator lands in text[16], the final byte.
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", tag[i]);
    return text;
}

// A decimal int32, optionally signed, optionally followed by one newline.
bool parse_int32(const std::string &text, int32_t *out) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    // The longest accepted text is "-2147483648", 11 characters. The limit also keeps the sum
    // below from overflowing: 11 digits reach at most 99999999999, well within a long long.
    if (t.empty() || t.size() > 11) return false;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    // A sign with no digits after it is not a number.
    if (i == t.size()) return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    // The sign is applied in 64 bits, before the range check, because 2147483648 fits an int32
    // only once it is negated.
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

namespace tee {

// The first source that is set wins: the argument, VEXIR_STATE_DIR, XDG_STATE_HOME, then the home
// directory, so a home of /home/u gives /home/u/.local/state/vexir. An empty result means no
// directory could be named.
std::string resolve_state_dir(const std::string &explicit_dir) {
    if (!explicit_dir.empty()) return explicit_dir;
    // Set but empty is most likely an unset shell variable: no device,
    // rather than silently the default one.
    if (const char *v = std::getenv("VEXIR_STATE_DIR")) return v;
    // A relative XDG_STATE_HOME is invalid and so ignored.
    std::string x = env("XDG_STATE_HOME");
    if (!x.empty() && x[0] == '/') return x + "/vexir";
    std::string h = home_dir();
    if (!h.empty()) return h + "/.local/state/vexir";
    return std::string();
}

std::string last_error() { return t_last_error; }

CallResult get_integrity_flag(int32_t *flag) {
    std::lock_guard<std::mutex> g(detail::command_lock());
    detail::set_last_error(std::string());
    // kOriginApi marks a call refused before the flag file is touched; once the read is attempted,
    // its result carries kOriginTee, success included.
    if (flag == nullptr) return {TEE_ERROR_BAD_PARAMETERS, kOriginApi};
    std::string dir = detail::current_state_dir();
    if (dir.empty()) {
        detail::set_last_error("the OS is not booted");
        return {TEE_ERROR_BAD_STATE, kOriginApi};
    }
    std::string why;
    TEE_Result r = detail::read_integrity_flag(dir, flag, &why);
    if (r != TEE_SUCCESS) detail::set_last_error(why);
    return {r, kOriginTee};
}

CallResult set_integrity_flag(int32_t flag) {
    std::lock_guard<std::mutex> g(detail::command_lock());
    detail::set_last_error(std::string());
    std::string dir = detail::current_state_dir();
    if (dir.empty()) {
        detail::set_last_error("the OS is not booted");
        return {TEE_ERROR_BAD_STATE, kOriginApi};
    }
    std::string why;
    TEE_Result r = detail::write_integrity_flag(dir, flag, &why);
    if (r != TEE_SUCCESS) detail::set_last_error(why);
    return {r, kOriginTee};
}

}  // namespace tee

namespace tee::detail {

void set_last_error(const std::string &why) { t_last_error = why; }

// Works upwards until it meets an existing directory, then creates on the way back. With only /a
// present, /a/b/c recurses to /a/b and then /a, which succeeds, after which b and c are made in
// turn.
bool ensure_dir(const std::string &dir, std::string *why) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *why = "state directory " + dir + " exists but is not a directory";
        return false;
    }
    // Only a missing path leads to creation; any other error, such as a parent that cannot be
    // searched, is reported as it is.
    if (errno != ENOENT) {
        *why = "cannot reach state directory " + dir + ": " + errno_text(errno);
        return false;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ensure_dir(dir.substr(0, slash), why))
        return false;
    // EEXIST means another process created it since the stat above, which serves just as well.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create state directory " + dir + ": " + errno_text(errno);
        return false;
    }
    return true;
}

std::string octal_mode(mode_t m) {
    char text[8];
    // The mask drops the file type bits and leaves at most four octal digits, so the text fits:
    // 0100644 becomes "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(m & 07777));
    return text;
}

bool check_owner(const struct stat &st, const std::string &what, std::string *why) {
    if (st.st_uid == geteuid()) return true;
    *why = what + " is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
           std::to_string(geteuid()) +
           "), so someone else may have chosen its contents: use a state directory of your own, "
           "or chown it to yourself if it is yours";
    return false;
}

TEE_Result storage_error(int e) {
    return e == ENOSPC || e == EDQUOT ? TEE_ERROR_STORAGE_NO_SPACE : TEE_ERROR_ACCESS_DENIED;
}

namespace {

// In seconds, compared with the file's modification time. A time in the future gives a negative
// age, so that file stays.
const time_t kStaleAfter = 3600;

// Temporaries left by a killed process: the OS's own names only, regular
// files of this user, and old enough that no live writer still holds them.
void sweep_temporaries(int dfd) {
    // A new open rather than a dup of `dfd`: a duplicate would share its read position, and
    // closedir() below closes this descriptor while `dfd` must stay open.
    int fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds.
        close(fd);
        return;
    }
    const time_t now = std::time(nullptr);
    while (struct dirent *e = readdir(d)) {
        if (!is_os_temporary(e->d_name)) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || now - st.st_mtime < kStaleAfter)
            continue;
        (void)unlinkat(dfd, e->d_name, 0);
    }
    closedir(d);
}

// Returns the open directory, or -1 with both *r and *why set; on success *r is left alone.
int open_dir(const std::string &dir, bool may_create, TEE_Result *r, std::string *why) {
    if (may_create) {
        size_t slash = dir.find_last_of('/');
        // Only the parents go through ensure_dir, whose stat follows links. The last component is
        // left to mkdir and the no-follow open below.
        if (slash != std::string::npos && slash > 0 && !ensure_dir(dir.substr(0, slash), why)) {
            *r = TEE_ERROR_ACCESS_DENIED;
            return -1;
        }
        // An existing entry is no error yet; the open and the checks after it decide whether it
        // will do.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *r = storage_error(errno);
            *why = "cannot create state directory " + dir + ": " + errno_text(errno);
            return -1;
        }
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved because the lstat below may overwrite errno.
        const int e = errno;
        struct stat lst;
        *r = TEE_ERROR_ACCESS_DENIED;
        if (e == ENOENT) {
            *r = TEE_ERROR_ITEM_NOT_FOUND;
            *why = "no device at " + dir + ": the directory does not exist";
        } else if ((e == ELOOP || e == ENOTDIR) && lstat(dir.c_str(), &lst) == 0 &&
                   S_ISLNK(lst.st_mode)) {
            *r = TEE_ERROR_SECURITY;
            *why = "state directory " + dir +
                   " is a symbolic link, which is not followed: name the directory itself";
        } else if (e == ENOTDIR) {
            *why = "state directory " + dir + " exists but is not a directory";
        } else {
            *why = "cannot open state directory " + dir + ": " + errno_text(e);
        }
        return -1;
    }
    // Checks the open descriptor, not the path, so the verdict holds for the very directory used
    // later even if the path is renamed meanwhile. Only write access for group or others is
    // refused: 0755 passes, 0775 does not.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *r = TEE_ERROR_ACCESS_DENIED;
        *why = "cannot stat state directory " + dir + ": " + errno_text(errno);
    } else if (!check_owner(st, "state directory " + dir, why)) {
        *r = TEE_ERROR_SECURITY;
    } else if ((st.st_mode & 022) != 0) {
        *r = TEE_ERROR_SECURITY;
        *why = "state directory " + dir + " has mode " + octal_mode(st.st_mode) +
               ": group or others can write it and plant a device key (chmod 700 " + dir + ")";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

}  // namespace

TEE_Result open_device(const std::string &dir, bool may_create, bool *created, std::string *why) {
    *created = false;
    TEE_Result r = TEE_SUCCESS;
    int dfd = open_dir(dir, may_create, &r, why);
    if (dfd < 0) return r;
    // Runs only after open_dir has accepted the directory's owner and mode, since it deletes files
    // there.
    sweep_temporaries(dfd);
    // On failure this wipes any held wrapping key, while g_dir_fd keeps its earlier value.
    // *created may already be true then, if the new key was made but a later step failed.
    r = open_device_key(dfd, dir, may_create, created, why);
    if (r != TEE_SUCCESS) {
        close(dfd);
        return r;
    }
    // Published last, once the key is held, so state_dir_fd() never returns a directory whose key
    // was refused. A boot over an earlier one closes the old descriptor.
    int old = g_dir_fd.exchange(dfd);
    if (old >= 0) close(old);
    return TEE_SUCCESS;
}

// Harmless when nothing is booted or when called twice: the key wipe accepts a missing page, and
// the second exchange yields -1.
void close_device() {
    forget_wrap_key();
    int old = g_dir_fd.exchange(-1);
    if (old >= 0) close(old);
}

// The descriptor is lent: callers must not close it, nor keep it past close_device().
int state_dir_fd() { return g_dir_fd.load(); }

// `dir` serves only the messages; the file is reached through the booted descriptor. A missing
// file reads as 0, and *flag is written only on success.
TEE_Result read_integrity_flag(const std::string &dir, int32_t *flag, std::string *why) {
    const std::string path = dir + "/" + kFlagFile;
    // Non-blocking, and a regular file only: every command reads the flag
    // under the one-command lock, so a FIFO planted here must not stall it.
    int fd = openat(state_dir_fd(), kFlagFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            *flag = 0;
            return TEE_SUCCESS;
        }
        *why = "cannot read " + path + ": " + errno_text(errno);
        return TEE_ERROR_ACCESS_DENIED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = path + " is not a regular file";
        return TEE_ERROR_ACCESS_DENIED;
    }
    // A valid setting takes at most 12 bytes with its newline, so a full buffer is already
    // refused. Stopping there also avoids a zero-length read, which would look like the end of the
    // file.
    char buf[32];
    size_t got = 0;
    bool overlong = false;
    for (;;) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close() can change errno.
            int e = errno;
            close(fd);
            *why = "cannot read " + path + ": " + errno_text(e);
            return TEE_ERROR_ACCESS_DENIED;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof buf) {
            overlong = true;
            break;
        }
    }
    close(fd);
    int32_t v = 0;
    if (overlong || !parse_int32(std::string(buf, got), &v)) {
        *why = path + " does not hold a decimal 32-bit integer";
        return TEE_ERROR_BAD_FORMAT;
    }
    *flag = v;
    return TEE_SUCCESS;
}

// Writes a private temporary, syncs it, then renames it over the flag. Syncing first keeps a crash
// from leaving the final name on a file whose contents never reached the disk.
TEE_Result write_integrity_flag(const std::string &dir, int32_t flag, std::string *why) {
    const std::string path = dir + "/" + kFlagFile;
    // The random tag, with O_EXCL below, keeps writers off each other's temporaries; the name also
    // fits is_os_temporary, so one left by a killed process is swept at a later boot.
    const std::string tmp_name = std::string(kFlagFile) + ".tmp." + random_tag();
    const std::string tmp = dir + "/" + tmp_name;
    const std::string text = std::to_string(flag) + "\n";
    const int dfd = state_dir_fd();
    int fd = openat(dfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0600);
    if (fd < 0) {
        const int e = errno;
        *why = "cannot write " + tmp + ": " + errno_text(e);
        return storage_error(e);
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    int e = errno;
    // close() stands on the left so that it runs even when the write failed; otherwise the
    // descriptor would leak.
    ok = close(fd) == 0 && ok;
    // Replaced whole, so a reader never sees half a setting.
    if (ok && renameat(dfd, tmp_name.c_str(), dfd, kFlagFile) != 0) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        unlinkat(dfd, tmp_name.c_str(), 0);
        *why = "cannot write " + path + ": " + errno_text(e);
        return e == ENOSPC || e == EDQUOT ? TEE_ERROR_STORAGE_NO_SPACE : TEE_ERROR_GENERIC;
    }
    return TEE_SUCCESS;
}

}  // namespace tee::detail

// The TA's way to the flag. It does not take command_lock(): the host call that entered the TA
// already holds it, and a std::mutex locked again by its own thread would deadlock. The catch
// keeps C++ exceptions, such as a failed string allocation, from crossing the C interface.
extern "C" TEE_Result tee_get_integrity_flag(int32_t *flag) {
    tee::detail::OsServiceScope os;
    if (flag == nullptr) return TEE_ERROR_BAD_PARAMETERS;
    try {
        std::string dir = tee::detail::current_state_dir();
        if (dir.empty()) return TEE_ERROR_BAD_STATE;
        std::string why;
        TEE_Result r = tee::detail::read_integrity_flag(dir, flag, &why);
        if (r != TEE_SUCCESS) tee::detail::set_last_error(why);
        return r;
    } catch (...) {
        return TEE_ERROR_OUT_OF_MEMORY;
    }
}
