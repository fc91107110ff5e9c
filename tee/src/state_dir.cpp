// The device's state directory and the settings kept in it: where it is,
// creating it private, and the device-integrity flag.
#include "posix_fcntl.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_internal.h"
#include "tee/emulator.h"
#include "tee_platform.h"

namespace {

thread_local std::string t_last_error;

const char kFlagFile[] = "integrity_flag";

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string home_dir() {
    std::string h = env("HOME");
    if (!h.empty()) return h;
    struct passwd pw;
    struct passwd *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return std::string();
}

std::string errno_text(int e) { return std::strerror(e); }

// A decimal int32, optionally signed, optionally followed by one newline.
bool parse_int32(const std::string &text, int32_t *out) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    if (t.empty() || t.size() > 11) return false;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '-' || t[0] == '+') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i == t.size()) return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

namespace tee {

std::string resolve_state_dir(const std::string &explicit_dir) {
    if (!explicit_dir.empty()) return explicit_dir;
    std::string v = env("VEXIR_STATE_DIR");
    if (!v.empty()) return v;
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

bool ensure_dir(const std::string &dir, std::string *why) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *why = "state directory " + dir + " exists but is not a directory";
        return false;
    }
    if (errno != ENOENT) {
        *why = "cannot reach state directory " + dir + ": " + errno_text(errno);
        return false;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ensure_dir(dir.substr(0, slash), why))
        return false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create state directory " + dir + ": " + errno_text(errno);
        return false;
    }
    return true;
}

TEE_Result read_integrity_flag(const std::string &dir, int32_t *flag, std::string *why) {
    const std::string path = dir + "/" + kFlagFile;
    // Non-blocking, and a regular file only: every command reads the flag
    // under the one-command lock, so a FIFO planted here must not stall it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
    char buf[32];
    size_t got = 0;
    bool overlong = false;
    for (;;) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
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

TEE_Result write_integrity_flag(const std::string &dir, int32_t flag, std::string *why) {
    const std::string path = dir + "/" + kFlagFile;
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    const std::string text = std::to_string(flag) + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot write " + tmp + ": " + errno_text(errno);
        return TEE_ERROR_ACCESS_DENIED;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    int e = errno;
    ok = close(fd) == 0 && ok;
    // Replaced whole, so a reader never sees half a setting.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        *why = "cannot write " + path + ": " + errno_text(e);
        return TEE_ERROR_GENERIC;
    }
    return TEE_SUCCESS;
}

}  // namespace tee::detail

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
