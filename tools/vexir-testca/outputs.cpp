/*
 * Puts a set of output files in place as whole files. Each is first written to a temporary beside
 * its target, and only when all are written do they get their final names, by link() so that
 * nothing is replaced, or by rename() under force. make_dirs() has to come first where the
 * directory may be missing, and check_free() gives an early refusal. Failures are thrown as
 * InputError.
 */
#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testca {
namespace {

std::string errno_text() { return std::strerror(errno); }

std::string dir_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat() counts a dangling symbolic link as taken, just as link() does.
bool name_taken(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The mask can only be read by setting it, so it is put straight back. fchmod() ignores the mask,
// hence it is applied here: 022 gives 0644.
mode_t public_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

InputError taken(const std::string &path, const std::string &what) {
    return InputError(what + " " + path + " already exists", "use --force to replace it");
}

// The temporaries of one run; removed unless published.
struct Temps {
    // publish() clears an entry once its file has its final name.
    std::vector<std::string> paths;
    ~Temps() {
        for (const std::string &p : paths)
            if (!p.empty()) ::unlink(p.c_str());
    }
};

std::string write_temp(const Output &f, mode_t mode) {
    // In the target's own directory, since link() and rename() cannot cross file systems.
    std::string tmpl = dir_of(f.path) + "/." + base_of(f.path) + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());  // 0600, O_EXCL
    if (fd < 0) throw InputError("cannot write " + f.what + " " + f.path + ": " + errno_text());
    const std::string tmp(name.data());
    const unsigned char *p = f.data.data();
    size_t left = f.data.size();
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) p += n, left -= static_cast<size_t>(n);
    }
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Saved now because close() may overwrite errno.
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (!ok) {
        ::unlink(tmp.c_str());
        throw InputError("cannot write " + f.what + " " + f.path + ": " + std::strerror(err));
    }
    return tmp;
}

}  // namespace

void make_dirs(const std::string &dir) {
    if (dir.empty()) throw InputError("--out-dir is empty", "name a directory");
    size_t pos = 0;
    // "a/b" tries "a", then "a/b"; searching from pos + 1 skips a leading slash. EEXIST may also
    // mean a plain file, which the stat() below catches.
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        throw InputError("cannot create directory " + part + ": " + errno_text());
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw InputError("--out-dir " + dir + " is not a directory");
}

void check_free(const std::vector<Named> &names, bool force) {
    if (force) return;
    for (const Named &n : names)
        if (name_taken(n.path)) throw taken(n.path, n.what);
}

std::vector<bool> publish(const std::vector<Output> &files, bool force) {
    const mode_t pub = public_mode();
    Temps temps;
    // All data is written before the first name is given, so a full disk leaves the targets
    // untouched.
    for (const Output &f : files) temps.paths.push_back(write_temp(f, f.secret ? 0600 : pub));

    std::vector<bool> replaced(files.size(), false);
    std::vector<std::string> linked;  // published by link(): ours to take back
    for (size_t i = 0; i < files.size(); ++i) {
        const Output &f = files[i];
        const std::string &tmp = temps.paths[i];
        bool ok = false;
        if (force) {
            // Has to be asked before rename() fills the name.
            replaced[i] = name_taken(f.path);
            ok = ::rename(tmp.c_str(), f.path.c_str()) == 0;
        } else {
            // link() fails on a taken name, where rename() would replace it.
            ok = ::link(tmp.c_str(), f.path.c_str()) == 0;
            if (ok) {
                linked.push_back(f.path);
                ::unlink(tmp.c_str());
            }
        }
        if (!ok) {
            const int err = errno;
            // Files placed by rename() are not in this list, since what they replaced is already
            // gone.
            for (const std::string &p : linked) ::unlink(p.c_str());
            if (err == EEXIST) throw taken(f.path, f.what);
            throw InputError("cannot write " + f.what + " " + f.path + ": " + std::strerror(err));
        }
        temps.paths[i].clear();
    }
    return replaced;
}

}  // namespace testca
