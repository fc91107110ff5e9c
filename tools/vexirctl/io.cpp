#include "io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vexir/records.h>
#include <vexir_tools/output_path.h>

namespace vexirctl {
namespace {

// Makes a C free function part of the deleter's type, so the unique_ptr carries no function
// pointer. F must return void, which is why BIO_free_all fits and BIO_free, which returns int,
// would not compile.
template <class T, void (*F)(T *)>
struct Deleter {
    void operator()(T *p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Gives a null pointer when the DER does not parse, so callers test the result before use.
// d2i_X509 advances the pointer it is given, hence the local p.
X509Ptr load_x509(const Bytes &der) {
    const unsigned char *p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return x;
}

// The data pointer refers to memory the BIO owns, so the text is copied out before the caller's
// BIO is freed. An empty BIO gives an empty string.
std::string bio_string(BIO *b) {
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Prints into a memory BIO on one line with short attribute names, in the form CN=Root,O=Example,
// with the values converted to UTF-8.
std::string name_string(const X509_NAME *n) {
    BioPtr b(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_UTF8_CONVERT | XN_FLAG_FN_SN);
    return bio_string(b.get());
}

// Broken down by OpenSSL, counted here in 64 bits: timegm() would fail
// past 2038 where time_t has 32 bits.
bool asn1_utc_seconds(const ASN1_TIME *t, vexir::UtcSeconds *out) {
    std::tm tm{};
    // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time and would
    // succeed. tm_year counts from 1900 and tm_mon from 0, so February 2040 arrives as 140 and 1
    // and is passed on as 2040 and 2.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *out = vexir::utc_seconds(tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
    return true;
}

}  // namespace

// What to do about a file that cannot be opened for reading.
std::string read_hint(int e) {
    switch (e) {
    case ENOENT: return "check the path (a relative one starts from the working directory)";
    case EACCES:
    case EPERM: return "you may not read it: check its permissions and those of its directories";
    case EISDIR: return "give a file, not a directory";
    default: return "check the path and the file";
    }
}

namespace {

// Up to `cap` bytes of `f`; `*more` when it holds more than that.
Bytes read_upto(FILE *f, const std::string &path, const std::string &what, size_t cap, bool *more) {
    Bytes out;
    unsigned char buf[8192];
    *more = false;
    for (;;) {
        const size_t room = cap - out.size();
        const size_t n = std::fread(buf, 1, room < sizeof buf ? room + 1 : sizeof buf, f);
        if (n == 0) break;
        if (n > room) {
            out.insert(out.end(), buf, buf + room);
            *more = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    const bool bad = !*more && std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (bad) throw Failure{kExitUsage, "cannot read " + what + " " + path, "is it a readable regular file (or a pipe that stays open)?"};
    return out;
}

Bytes read_upto(const std::string &path, const std::string &what, size_t cap, bool *more) {
    FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        const int e = errno;
        throw Failure{kExitUsage, "cannot read " + what + " " + path + ": " + std::strerror(e), read_hint(e)};
    }
    return read_upto(f, path, what, cap, more);
}

Failure too_large(const std::string &path, const std::string &what, InputLimit limit) {
    const std::string name = path == "-" ? "on stdin" : path;
    return Failure{kExitUsage, what + " " + name + " is larger than the " + std::to_string(limit.bytes) + " bytes " + limit.why,
                   "check that it is the file meant (not a device or a disk image): nothing longer can be used"};
}

}  // namespace

Bytes read_input(const std::string &path, const std::string &what, InputLimit limit) {
    bool more = false;
    Bytes out = read_upto(path, what, limit.bytes, &more);
    if (more) throw too_large(path, what, limit);
    return out;
}

Bytes read_back(const std::string &path, const std::string &what) {
    const int fd = open_in_place(path, what, O_RDONLY);
    if (fd < 0) {
        const int e = errno;
        throw Failure{kExitUsage, "cannot read " + what + " " + path + ": " + std::strerror(e), read_hint(e)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Failure{kExitUsage, what + " " + path + " is " + vexir::tools::file_kind(st.st_mode) + ", not a regular file",
                      "give the regular file this command writes"};
    }
    FILE *f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        throw Failure{kExitUsage, "cannot read " + what + " " + path + ": " + std::strerror(errno), ""};
    }
    bool more = false;
    return read_upto(f, path, what, SIZE_MAX, &more);
}

// Follows symlinks, so a dangling link counts as absent, as does a path that cannot be examined.
// name_taken uses lstat and reports the dangling link as present.
bool file_exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool name_taken(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

using vexir::tools::Fd;
using vexir::tools::Place;

bool write_all(int fd, const Bytes &data) { return vexir::tools::write_all(fd, data.data(), data.size()); }

// Temporaries are hidden beside their destination and carry this marker
// and six random characters, so a later run can tell them from anything
// else when it sweeps what a killed run left.
const char kTmpMarker[] = ".vexirctl-tmp-";
constexpr size_t kTmpRandom = 6;
constexpr time_t kStaleAfter = 3600;

bool is_tmp_name(const std::string &n) {
    const size_t m = sizeof kTmpMarker - 1;
    // The shortest accepted name has 21 characters: the leading dot, the 14 of the marker and 6
    // random ones. In ".out.bin.vexirctl-tmp-Ab3dE9", 28 long, the marker is looked for at 28 - 6
    // - 14 = 8, right after the destination's name.
    if (n.size() < 1 + m + kTmpRandom || n[0] != '.') return false;
    if (n.compare(n.size() - kTmpRandom - m, m, kTmpMarker) != 0) return false;
    for (size_t i = n.size() - kTmpRandom; i < n.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(n[i]))) return false;
    return true;
}

// dest is a bare name, not a path. The result is not known to be free; stage relies on O_EXCL and
// draws again when the name is taken. The -1 keeps the string's closing NUL out of the 62
// characters to choose from.
std::string tmp_name(const std::string &dest) {
    static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::random_device rd;
    std::string n = "." + dest + kTmpMarker;
    for (size_t i = 0; i < kTmpRandom; ++i) n += kAlnum[rd() % (sizeof kAlnum - 1)];
    return n;
}

// Removes this tool's temporaries from the directory: the caller's own
// regular files, unchanged for an hour. A second name of a live file (the
// backup a replacing run keeps until it commits) is left alone. Best
// effort: a directory that cannot be listed is skipped.
void sweep_stale(int dirfd) {
    // A descriptor of its own is needed: the one passed in was opened with O_PATH and cannot be
    // listed, and closedir closes whatever it was given. The caller's dirfd stays open.
    int lfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lfd < 0) return;
    DIR *d = ::fdopendir(lfd);
    if (d == nullptr) {
        ::close(lfd);
        return;
    }
    const time_t now = std::time(nullptr);
    while (struct dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (!is_tmp_name(n)) continue;
        struct stat st {};
        // The entry itself is examined, not what it points to, so a symlink with a matching name
        // fails the regular file test and stays.
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A file modified 3599 seconds ago is kept and one of 3600 seconds may go. The age limit
        // protects temporaries of a run still in progress in the same directory.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || now - st.st_mtime < kStaleAfter)
            continue;
        ::unlinkat(dirfd, n.c_str(), 0);
    }
    ::closedir(d);
}

Failure as_failure(const vexir::tools::OutputError &e) { return Failure{kExitUsage, e.message, e.hint}; }

Place resolve(const std::string &path, const std::string &what) {
    try {
        return vexir::tools::resolve_output(path, what);
    } catch (const vexir::tools::OutputError &e) {
        throw as_failure(e);
    }
}

const char *const kStdoutHint = "stdout is closed, full or gone (a pipe whose reader quit?): write to a file with --out";

// Empty unless set_stdout_sink installs a function. While it is set, outputs meant for stdout are
// handed over whole instead of being written.
std::function<void(const OutputFile &)> g_stdout_sink;

// Whether `st` is the file stdout is open on (a name such as /dev/stdout).
bool is_stdout(const struct stat &st) {
    // Compares device and inode, so the answer does not depend on the name used. A closed stdout
    // makes fstat fail and gives false.
    struct stat o {};
    return ::fstat(STDOUT_FILENO, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
}

std::string errno_hint(int e) {
    switch (e) {
    case ENOSPC:
    case EDQUOT:
        return "the file system is full: free some space or write somewhere else, then run again";
    case EACCES:
    case EPERM:
    case EROFS:
        return "you may not write there: check the directory's permissions or choose another one";
    default:
        return "";
    }
}

// One output on its way: staged in a temporary beside its destination,
// then published; undone on failure until committed.
class Staged {
public:
    Staged(const OutputFile &f, Existing existing, bool durable)
        : f_(f), existing_(existing), durable_(durable) {}
    Staged(const Staged &) = delete;
    Staged &operator=(const Staged &) = delete;
    ~Staged() { undo(); }

    // stdout, a device or FIFO: written at publish, never replaced.
    bool in_place() const { return to_stdout_ || (place_.exists && !S_ISREG(place_.st.st_mode)); }

    void stage() {
        if (f_.path == "-") {
            to_stdout_ = true;
            return;
        }
        place_ = resolve(f_.path, f_.what);
        if ((place_.exists || place_.via_link) && existing_ == Existing::refuse) throw taken();
        if (place_.exists && S_ISDIR(place_.st.st_mode)) throw error(EISDIR);
        if (f_.file_only && place_.exists && !S_ISREG(place_.st.st_mode))
            throw Failure{kExitUsage,
                          "cannot write " + f_.what + " " + f_.path + ": it is " + vexir::tools::file_kind(place_.st.st_mode) +
                              ", and a " + f_.what + " is only ever written to a regular file",
                          "a " + f_.what + " holds the only copy of its key: name a regular file for it"};
        // Where stdout is taken, bytes written to it by name would land
        // beside what the taker prints.
        if (g_stdout_sink && place_.exists && is_stdout(place_.st)) to_stdout_ = true;
        if (to_stdout_) return;
        if (in_place()) {
            // Opened now, before anything is published: a FIFO nobody
            // reads, or one another user made to read what is written,
            // fails the set while it can still be undone.
            try {
                special_ = Fd(vexir::tools::open_in_place(place_, f_.path, f_.what, O_WRONLY));
            } catch (const vexir::tools::OutputError &e) {
                throw as_failure(e);
            }
            if (special_.get() < 0) throw error(errno);
            struct stat st {};
            if (::fstat(special_.get(), &st) != 0) throw error(errno);
            if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
                throw Failure{kExitUsage, "cannot write " + f_.what + " " + f_.path + ": it changed while it was being opened",
                              "run again, and see who else writes there"};
            return;
        }
        sweep_stale(place_.dir.get());
        const int dir = place_.dir.get();
        Fd fd;
        for (int tries = 0; fd.get() < 0; ++tries) {
            tmp_ = tmp_name(place_.name);
            // A public file's mode is the umask's (and a default ACL's)
            // business, so it is set at creation.
            const mode_t create = f_.access == Access::world ? 0666 : 0600;
            fd = Fd(::openat(dir, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create));
            if (fd.get() < 0 && (errno != EEXIST || tries > 100)) {
                const int e = errno;
                tmp_.clear();
                throw error(e);
            }
        }
        int e = 0;
        mode_t mode = 0;
        if (!write_all(fd.get(), f_.data)) e = errno;
        if (e == 0 && wanted_mode(fd.get(), &mode) && ::fchmod(fd.get(), mode) != 0) e = errno;
        // What cannot be made again is on disk before it takes the name;
        // the rename alone already keeps a running system from seeing a
        // torn file.
        if (e == 0 && durable_ && ::fsync(fd.get()) != 0) e = errno;
        if (::close(fd.release()) != 0 && e == 0) e = errno;
        if (e != 0) throw error(e);
    }

    void publish() {
        if (to_stdout_ && g_stdout_sink) {
            g_stdout_sink(f_);
            return;
        }
        if (f_.path == "-") {
            if (!f_.data.empty() && std::fwrite(f_.data.data(), 1, f_.data.size(), stdout) != f_.data.size())
                throw Failure{kExitUsage, "cannot write " + f_.what + " to stdout", kStdoutHint};
            if (std::fflush(stdout) != 0) throw Failure{kExitUsage, "cannot write " + f_.what + " to stdout", kStdoutHint};
            return;
        }
        const int dir = place_.dir.get();
        const char *name = place_.name.c_str();
        if (in_place()) {
            if (!write_all(special_.get(), f_.data)) throw error(errno);
            return;
        }
        if (existing_ == Existing::refuse) {
            publish_new();
        } else {
            // Kept under a second name until commit, so that a later
            // failure can put the old file back.
            if (place_.exists) {
                backup_ = tmp_name(place_.name);
                if (::linkat(dir, name, dir, backup_.c_str(), 0) != 0) backup_.clear();
            }
            if (::renameat(dir, tmp_.c_str(), dir, name) != 0) throw error(errno);
        }
        tmp_.clear();
        published_ = true;
    }

    const OutputFile &file() const { return f_; }
    // Compares the directory by device and inode and then the name, so "out" and "./out" count as
    // the same. Outputs going to stdout all share one destination.
    bool same_destination(const Staged &o) const {
        if (to_stdout_ || o.to_stdout_) return to_stdout_ == o.to_stdout_;
        struct stat a {}, b {};
        return place_.name == o.place_.name && ::fstat(place_.dir.get(), &a) == 0 &&
               ::fstat(o.place_.dir.get(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // After this the destructor has nothing left to undo. Removing the backup name drops the last
    // link this object holds to the replaced file.
    void commit() {
        if (!backup_.empty()) ::unlinkat(place_.dir.get(), backup_.c_str(), 0);
        backup_.clear();
        published_ = false;
    }

private:
    // The mode the temporary `fd` must get, if not the one it was created
    // with (a new secret 0600, a new public file 0666 less the umask). A
    // file of the caller's that is replaced keeps its read permissions and
    // the owner's write, never a set-id, sticky or execute bit nor write
    // for others beyond the new file's; another user's file passes nothing
    // on: its replacement is a new file.
    bool wanted_mode(int fd, mode_t *mode) const {
        if (!place_.exists || place_.st.st_uid != ::geteuid()) {
            *mode = 0600;
            return f_.access == Access::secret;
        }
        struct stat created {};
        if (::fstat(fd, &created) != 0) created.st_mode = 0600;
        *mode = place_.st.st_mode & (0644 | (created.st_mode & 0666));
        return true;
    }

    // Never over an existing name: renameat2 where the file system has
    // RENAME_NOREPLACE, else a hard link, which fails on a taken name too.
    void publish_new() {
        const int dir = place_.dir.get();
        const char *name = place_.name.c_str();
#ifdef RENAME_NOREPLACE
        if (::renameat2(dir, tmp_.c_str(), dir, name, RENAME_NOREPLACE) == 0) return;
        if (errno == EEXIST) throw taken();
        // These three mean that the kernel or file system does not support the flag, so the hard
        // link below is tried. Other errors are real and are reported.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw error(errno);
#endif
        if (::linkat(dir, tmp_.c_str(), dir, name, 0) != 0) throw errno == EEXIST ? taken() : error(errno);
        ::unlinkat(dir, tmp_.c_str(), 0);
    }

    // Runs from the destructor, so it reports nothing and ignores failures. An unpublished
    // temporary is removed; a published file is replaced by its backup, or removed if there is
    // none; a backup made before a failed rename is removed. In-place output sets none of these
    // fields and cannot be taken back.
    void undo() {
        const int dir = place_.dir.get();
        if (!tmp_.empty()) ::unlinkat(dir, tmp_.c_str(), 0);
        tmp_.clear();
        if (published_) {
            if (!backup_.empty()) ::renameat(dir, backup_.c_str(), dir, place_.name.c_str());
            else ::unlinkat(dir, place_.name.c_str(), 0);
            backup_.clear();
            published_ = false;
        }
        if (!backup_.empty()) ::unlinkat(dir, backup_.c_str(), 0);
        backup_.clear();
    }

    Failure taken() const { return Failure{kExitUsage, f_.what + " " + f_.path + " already exists", "pass --force to replace it"}; }
    Failure error(int e) const {
        return Failure{kExitUsage, "cannot write " + f_.what + " " + f_.path + ": " + std::strerror(e), errno_hint(e)};
    }

    OutputFile f_;
    Existing existing_;
    bool durable_;
    Place place_;
    Fd special_;  // the FIFO or device written in place
    // tmp_ is set only while the temporary exists under that name, and backup_ only while the old
    // file has its second name. Together with published_ they tell undo how far the output got, so
    // each must change right after the step it records.
    std::string tmp_, backup_;
    bool published_ = false;
    bool to_stdout_ = false;
};

}  // namespace

void write_outputs(const std::vector<OutputFile> &files, Existing existing) {
    // Wrapped objects (key sets, registers) may be the only copies of what
    // they hold, and are forced to disk; so is everything written in one
    // set with one, so that a power cut never leaves a key set without its
    // public key. Public outputs on their own (a signature, a certificate)
    // can be made again.
    const bool durable = std::any_of(files.begin(), files.end(),
                                     [](const OutputFile &f) { return f.access == Access::secret; });
    std::vector<std::unique_ptr<Staged>> staged;
    for (const OutputFile &f : files) {
        staged.push_back(std::make_unique<Staged>(f, existing, durable));
        staged.back()->stage();
    }
    // Renames first: they can be undone; what is written in place cannot.
    std::stable_partition(staged.begin(), staged.end(), [](const auto &s) { return !s->in_place(); });
    for (size_t i = 0; i < staged.size(); ++i)
        for (size_t j = i + 1; j < staged.size(); ++j)
            if (staged[i]->same_destination(*staged[j]))
                throw Failure{kExitUsage, staged[i]->file().what + " and " + staged[j]->file().what + " name the same file " +
                                     staged[j]->file().path,
                              "give each output a file of its own"};
    for (auto &s : staged) s->publish();
    for (auto &s : staged) s->commit();
}

void write_output(const std::string &path, const Bytes &data, const std::string &what, Access access) {
    write_outputs({OutputFile{path, data, what, access}}, Existing::replace);
}

void set_stdout_sink(std::function<void(const OutputFile &)> sink) { g_stdout_sink = std::move(sink); }

int open_in_place(const std::string &path, const std::string &what, int flags, mode_t mode) {
    Place p = resolve(path, what);
    try {
        return vexir::tools::open_in_place(p, path, what, flags, mode);
    } catch (const vexir::tools::OutputError &e) {
        throw as_failure(e);
    }
}

FILE *open_append(const std::string &path, const std::string &what) {
    const int fd = open_in_place(path, what, O_WRONLY | O_CREAT | O_APPEND);
    FILE *f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (f == nullptr && fd >= 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

// errno_hint, or where to look when it has nothing to say.
std::string write_hint(int e) {
    const std::string h = errno_hint(e);
    return h.empty() ? "check the path and that its directory exists and is writable" : h;
}

void append_line(const std::string &path, const std::string &line, const std::string &what) {
    int fd = open_in_place(path, what, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) {
        const int e = errno;
        throw Failure{kExitUsage, "cannot append to " + what + " " + path + ": " + std::strerror(e), write_hint(e)};
    }
    const std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    bool ok = n == static_cast<ssize_t>(l.size()) && ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    if (!ok) throw Failure{kExitUsage, "cannot append to " + what + " " + path + ": " + std::strerror(e), write_hint(e)};
}

Bytes der_from_file(const std::string &path, const std::string &what, InputLimit limit) {
    // PEM takes a third more than the DER it holds, and may have text
    // (or more blocks) around it: the text is allowed more room.
    constexpr size_t kPemRoom = 64 * 1024;
    bool more = false;
    Bytes raw = read_upto(path, what, std::max(limit.bytes, kPemRoom), &more);
    if (more) throw too_large(path, what, limit);
    static const char kBegin[] = "-----BEGIN ";
    const std::string head(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(raw.size(), 512)));
    if (head.find(kBegin) == std::string::npos) {
        if (raw.size() > limit.bytes) throw too_large(path, what, limit);
        return raw;
    }
    BioPtr b(BIO_new_mem_buf(raw.data(), static_cast<int>(raw.size())));
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1)
        throw Failure{kExitUsage, what + " " + path + " looks like PEM but does not decode",
                      "give DER, or PEM with one intact -----BEGIN CERTIFICATE----- block"};
    Bytes der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (der.size() > limit.bytes) throw too_large(path, what, limit);
    return der;
}

std::string pem_encode(const Bytes &der, const std::string &label) {
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio(b.get(), label.c_str(), "", der.data(), static_cast<long>(der.size()));
    return bio_string(b.get());
}

Bytes parse_hex_arg(const std::string &text, const std::string &what) {
    auto b = vexir::from_hex(text);
    if (!b)
        throw Failure{kExitUsage, what + " \"" + text + "\" is not hexadecimal",
                      "give an even number of hex digits, e.g. 00000000000000000000000000000046"};
    return *b;
}

// Sixteen bytes give 32 hex digits, split 8-4-4-4-12: 00010203040506070809101112131415 becomes
// 00010203-0405-0607-0809-101112131415. Any other length is returned as plain hex without dashes.
std::string uuid_string(const Bytes &b) {
    std::string h = vexir::to_hex(b);
    if (h.size() != 32) return h;
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

// The buffer has room for the longest digest OpenSSL offers; n receives the real length, 20 bytes
// for SHA-1 and 32 for SHA-256.
static Bytes digest(const EVP_MD *md, const Bytes &d) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), out, &n, md, nullptr);
    return Bytes(out, out + n);
}
Bytes sha1(const Bytes &d) { return digest(EVP_sha1(), d); }
Bytes sha256(const Bytes &d) { return digest(EVP_sha256(), d); }

// Size and hash are taken from the raw bytes before parsing, so an unreadable certificate can
// still be identified next to its parse_error. A date that cannot be converted is left out of the
// result.
nlohmann::json cert_summary(const Bytes &der) {
    nlohmann::json j;
    j["bytes"] = der.size();
    j["sha256"] = vexir::to_hex(sha256(der));
    X509Ptr x = load_x509(der);
    if (!x) {
        j["parse_error"] = "OpenSSL cannot read this certificate";
        return j;
    }
    j["subject"] = name_string(X509_get_subject_name(x.get()));
    j["issuer"] = name_string(X509_get_issuer_name(x.get()));
    const ASN1_INTEGER *sn = X509_get0_serialNumber(x.get());
    // ASN1_INTEGER keeps its magnitude in data, most significant byte first, and the sign apart
    // from it, so the hex shows the magnitude alone.
    j["serial"] = vexir::to_hex(Bytes(sn->data, sn->data + sn->length));
    vexir::UtcSeconds t = 0;
    if (asn1_utc_seconds(X509_get0_notBefore(x.get()), &t)) j["not_before"] = vexir::format_time(t);
    if (asn1_utc_seconds(X509_get0_notAfter(x.get()), &t)) j["not_after"] = vexir::format_time(t);
    return j;
}

// On false, out has not been written, whether the certificate or its date was unreadable.
bool cert_not_after(const Bytes &der, vexir::UtcSeconds *out) {
    X509Ptr x = load_x509(der);
    return x && asn1_utc_seconds(X509_get0_notAfter(x.get()), out);
}

// Takes a SubjectPublicKeyInfo and accepts RSA keys only. The outputs are meaningful only when it
// returns true, since bits may already be set when reading the exponent fails.
bool spki_rsa(const Bytes &spki, int *bits, unsigned long *exponent) {
    const unsigned char *p = spki.data();
    PkeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return false;
    *bits = EVP_PKEY_get_bits(k.get());
    // Starts as null so that EVP_PKEY_get_bn_param allocates the number, which then has to be
    // freed here.
    BIGNUM *e = nullptr;
    if (EVP_PKEY_get_bn_param(k.get(), "e", &e) != 1) return false;
    *exponent = BN_get_word(e);
    BN_free(e);
    return true;
}

// Reads the bare PKCS #1 form, modulus and exponent with no algorithm identifier, which is why the
// key type is passed in. Returns 0 when it does not parse; spki_rsa handles the wrapped form.
int pkcs1_public_bits(const Bytes &der) {
    const unsigned char *p = der.data();
    PkeyPtr k(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    return k ? EVP_PKEY_get_bits(k.get()) : 0;
}

// Checks the signature over data with the certificate's public key; the certificate's dates and
// issuer are not looked at. "sha1" selects SHA-1 and any other name SHA-256.
bool verify_signature(const Bytes &cert_der, const std::string &hash, const Bytes &data,
                      const Bytes &sig) {
    X509Ptr x = load_x509(cert_der);
    if (!x) return false;
    // Borrowed from the certificate, so it is not freed here and is valid only while x lives.
    EVP_PKEY *k = X509_get0_pubkey(x.get());
    if (k == nullptr) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const EVP_MD *md = hash == "sha1" ? EVP_sha1() : EVP_sha256();
    // Both calls are compared with 1 because OpenSSL may return a negative value on error, which
    // would count as true if tested as a plain condition.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, k) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace vexirctl
