/*
 * Writes a group of files in two phases. write_temp() first fills a synced temporary beside each
 * destination, and publish() starts linking or renaming only once all of them are complete. A
 * Staged entry carries a file's directory handle, temporary name and link state from one phase to
 * the next, and its destructor removes the temporary if an exception unwinds. check_free() is only
 * an early look: without force, the later link() settles whether a name is free.
 */
#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <vexir_tools/output_path.h>

namespace testca {
namespace {

std::string errno_text() { return std::strerror(errno); }

bool name_taken(const std::string &path) {
    // lstat() does not follow links, so a dangling symlink counts as taken.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t public_mode() {
    // umask() can only be read by setting it, hence the second call that puts it back. A mask of
    // 022 gives 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

InputError taken(const std::string &path, const std::string &what) {
    return InputError(what + " " + path + " already exists", "use --force to replace it");
}

// One output on its way: where it lands (judged by the rules every tool
// holds to: no link, directory or file another user can have placed or
// can still change), and its temporary beside it until published.
struct Staged {
    vexir::tools::Place place;
    std::string tmp;       // empty once published or removed
    bool linked = false;   // published by link(): ours to take back
    ~Staged() {
        if (!tmp.empty()) ::unlinkat(place.dir.get(), tmp.c_str(), 0);
    }
};

std::string temp_name(const std::string &name) {
    static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::random_device rd;
    std::string n = "." + name + ".";
    // The array size less its closing NUL is 62, so the index stays on a letter or digit.
    for (int i = 0; i < 6; ++i) n += kAlnum[rd() % (sizeof kAlnum - 1)];
    return n;
}

void write_temp(const Output &f, mode_t mode, Staged *s) {
    try {
        // A link at the name itself is replaced, never followed.
        s->place = vexir::tools::resolve_output(f.path, f.what, vexir::tools::LastLink::replace);
    } catch (const vexir::tools::OutputError &e) {
        throw InputError(e.message, e.hint);
    }
    const int dir = s->place.dir.get();
    vexir::tools::Fd fd;
    for (int tries = 0; fd.get() < 0; ++tries) {
        s->tmp = temp_name(s->place.name);
        // O_EXCL makes a name collision fail with EEXIST, and the loop then draws a new name. Mode
        // 0600 keeps the contents private until fchmod() sets the final mode.
        fd = vexir::tools::Fd(::openat(dir, s->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && (errno != EEXIST || tries > 100)) {
            const int err = errno;
            // Nothing was created under this name, so the destructor must not unlink it.
            s->tmp.clear();
            throw InputError("cannot write " + f.what + " " + f.path + ": " + std::strerror(err));
        }
    }
    // The chain stops at the first failure, so errno below belongs to that step.
    bool ok = vexir::tools::write_all(fd.get(), f.data.data(), f.data.size()) && ::fchmod(fd.get(), mode) == 0 &&
              ::fsync(fd.get()) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd.release()) != 0 && ok) ok = false, err = errno;
    if (!ok) throw InputError("cannot write " + f.what + " " + f.path + ": " + std::strerror(err));
}

}  // namespace

void make_dirs(const std::string &dir) {
    if (dir.empty()) throw InputError("--out-dir is empty", "name a directory");
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Creates one prefix per round: "a/b/c" gives "a", "a/b", then "a/b/c". Starting at pos +
        // 1 skips a leading slash.
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        throw InputError("cannot create directory " + part + ": " + errno_text());
    }
    // EEXIST also covers a plain file of that name, so the final path is checked here.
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
    // Sized once, so the entries never move while write_temp() fills them.
    std::vector<Staged> staged(files.size());
    for (size_t i = 0; i < files.size(); ++i) write_temp(files[i], files[i].secret ? 0600 : pub, &staged[i]);

    std::vector<bool> replaced(files.size(), false);
    for (size_t i = 0; i < files.size(); ++i) {
        const Output &f = files[i];
        Staged &s = staged[i];
        const int dir = s.place.dir.get();
        const char *name = s.place.name.c_str();
        bool ok = false;
        if (force) {
            struct stat st {};
            replaced[i] = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            ok = ::renameat(dir, s.tmp.c_str(), dir, name) == 0;
        } else {
            // link() fails on a taken name, where rename() would replace it.
            ok = ::linkat(dir, s.tmp.c_str(), dir, name, 0) == 0;
            if (ok) {
                s.linked = true;
                ::unlinkat(dir, s.tmp.c_str(), 0);
            }
        }
        if (!ok) {
            // Saved before the unlinks below can overwrite errno.
            const int err = errno;
            // Only linked names are taken back. If two outputs share a path without force, the
            // second link fails and the first is removed again.
            for (Staged &o : staged)
                if (o.linked) ::unlinkat(o.place.dir.get(), o.place.name.c_str(), 0);
            if (err == EEXIST) throw taken(f.path, f.what);
            throw InputError("cannot write " + f.what + " " + f.path + ": " + std::strerror(err));
        }
        s.tmp.clear();
    }
    return replaced;
}

}  // namespace testca
