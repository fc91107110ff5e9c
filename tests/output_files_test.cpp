// vexirctl's output files: which symlinks a write follows, names that are
// never replaced, files published as a set, temporaries swept, full disks
// reported as such; other users' FIFOs, devices, directories, logs and
// locks; inputs held to what a request carries. Driven through io.h and,
// where the command matters, through the vexirctl and vexir-testca
// binaries.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "io.h"
#include "temp_dir.h"

// Every fsync of this program (io.cpp's included) is counted: which
// outputs are forced to disk is part of how they are written.
static int g_fsyncs = 0;
extern "C" int fsync(int fd) {
    ++g_fsyncs;
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = std::filesystem;
using vexir_test::TempDir;
using vexirctl::Bytes;
using vexirctl::Existing;
using vexirctl::Failure;
using vexirctl::OutputFile;

constexpr uid_t kOther = 65534;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void put(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A world-writable sticky directory "sticky" in `t` holding a link `name`
// of uid 65534's that points at `victim`, a file of the caller's holding
// "precious": the planted link the outputs must not follow.
bool plant_foreign_link(TempDir &t, const std::string &name, const std::string &victim) {
    const std::string sticky = t.file("sticky");
    std::error_code ec;
    fs::create_directory(sticky, ec);
    put(victim, "precious");
    const std::string link = sticky + "/" + name;
    return !ec && ::chmod(sticky.c_str(), 01777) == 0 && ::symlink(victim.c_str(), link.c_str()) == 0 &&
           ::lchown(link.c_str(), kOther, kOther) == 0;
}

std::set<std::string> names(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The Failure write_outputs throws, or code 0 when it returns.
Failure outcome(const std::vector<OutputFile> &files, Existing existing) {
    try {
        vexirctl::write_outputs(files, existing);
    } catch (const Failure &f) {
        return f;
    }
    return Failure{0, "", ""};
}

bool is_root() { return ::geteuid() == 0; }

// A small tmpfs at `dir`, unmounted on destruction; `ok` is false where the
// machine does not allow the mount.
struct SmallFs {
    std::string dir;
    bool ok = false;
    SmallFs(const std::string &d, const char *size) : dir(d) {
        fs::create_directories(dir);
        ok = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) == 0;
    }
    ~SmallFs() {
        if (ok) ::umount2(dir.c_str(), MNT_DETACH);
    }
    // Takes every free block but `keep` pages.
    void fill(int keep_pages = 0) {
        const std::string f = dir + "/fill";
        int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::vector<char> page(4096, 'x');
        while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
        }
        ::close(fd);
        for (int i = 0; i < keep_pages; ++i)
            if (::truncate(f.c_str(), fs::file_size(f) - 4096) != 0) throw std::runtime_error("truncate " + f);
    }
};

struct ToolRun {
    int rc = -1;
    std::string out, err;
};

// Runs a tool of the build (`argv[0]` names it in the bin directory) as
// `uid` (and its group), stdout and stderr collected; killed after a
// minute, so that a wait that never ends fails the case instead of the run.
ToolRun tool_run(const TempDir &t, std::vector<std::string> argv, uid_t uid = ::geteuid()) {
    const std::string out = t.file("run.out"), err = t.file("run.err");
    argv[0] = std::string(VEXIR_BIN_DIR) + "/" + argv[0];
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                                   ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        ::alarm(60);
        std::vector<char *> cargv;
        for (auto &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    int status = 0;
    const bool ended = vexir_test::wait_child(pid, &status, vexir_test::child_deadline());
    ToolRun r;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    if (!ended) r.err += "\nvexirctl did not finish in time and was killed";
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Runs the vexirctl binary; stdout and stderr collected.
ToolRun vexirctl_run(const TempDir &t, std::vector<std::string> args) {
    args.insert(args.begin(), "vexirctl");
    return tool_run(t, args);
}

// --- symlinks ------------------------------------------------------------

// Each case: where the link lies, who owns it, and whether a write through
// it may land on the target. The target is root's (the caller's) file.
TEST(OutputSymlinks, FollowedOnlyWhereNoOtherUserCanHavePlacedThem) {
    if (!is_root()) GTEST_SKIP() << "needs root to give a link to uid 65534 (chown -h)";
    struct Case {
        const char *name;
        mode_t dir_mode;
        uid_t dir_owner;
        uid_t link_owner;
        bool through_dir;  // the link names the target's directory, not the file
        bool followed;
        const char *why;
    };
    const Case cases[] = {
        {"own link, private directory", 0700, 0, 0, false, true, ""},
        {"own link to the directory", 0700, 0, 0, true, true, ""},
        {"other user's link, sticky directory", 01777, 0, kOther, false, false, "uid 65534"},
        {"other user's directory link, sticky", 01777, 0, kOther, true, false, "uid 65534"},
        {"own link, sticky directory", 01777, 0, 0, false, false, "sticky directory"},
        {"other user's link in their own directory", 0755, kOther, kOther, false, false, "uid 65534"},
        {"other user's link in a group-writable directory", 0775, 0, kOther, false, false, "uid 65534"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string victim_dir = t.file("victim"), victim = victim_dir + "/file", links = t.file("links");
        fs::create_directory(victim_dir);
        fs::create_directory(links);
        put(victim, "precious");
        const std::string link = links + "/out";
        ASSERT_EQ(::symlink(c.through_dir ? victim_dir.c_str() : victim.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        ASSERT_EQ(::chown(links.c_str(), c.dir_owner, c.dir_owner), 0);
        ASSERT_EQ(::chmod(links.c_str(), c.dir_mode), 0);
        const std::string out = c.through_dir ? link + "/file" : link;

        const Failure f = outcome({{out, bytes("written"), "answer"}}, Existing::replace);
        if (c.followed) {
            EXPECT_EQ(f.code, 0) << f.message;
            EXPECT_EQ(slurp(victim), "written");
        } else {
            EXPECT_EQ(f.code, 2);
            EXPECT_NE(f.message.find("refusing to write answer " + out), std::string::npos) << f.message;
            EXPECT_NE(f.message.find(link), std::string::npos) << f.message;
            EXPECT_NE(f.message.find(c.why), std::string::npos) << f.message;
            EXPECT_FALSE(f.hint.empty());
            EXPECT_EQ(slurp(victim), "precious");
        }
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself must stay a link";
        EXPECT_EQ(names(victim_dir), std::set<std::string>{"file"}) << "temporaries left beside the target";
        EXPECT_EQ(names(links), std::set<std::string>{"out"});
    }
}

// Every hop of a chain is judged: the caller's own link that leads into
// another user's link in a sticky directory is refused at the second.
TEST(OutputSymlinks, EveryLinkOfAChainIsChecked) {
    if (!is_root()) GTEST_SKIP() << "needs root to give a link to uid 65534 (chown -h)";
    TempDir t;
    const std::string victim = t.file("victim");
    ASSERT_TRUE(plant_foreign_link(t, "planted", victim));
    ASSERT_EQ(::symlink("sticky/planted", t.file("mine").c_str()), 0);

    const Failure f = outcome({{t.file("mine"), bytes("written"), "answer"}}, Existing::replace);
    EXPECT_EQ(f.code, 2);
    EXPECT_NE(f.message.find("planted"), std::string::npos) << f.message;
    EXPECT_EQ(slurp(victim), "precious");
}

// The caller's own links elsewhere keep working, relative and through "..",
// and a write through them replaces the target, not the link.
TEST(OutputSymlinks, OwnLinksKeepPointingAtTheReplacedFile) {
    TempDir t;
    fs::create_directories(t.file("a/b"));
    put(t.file("a/target"), "old");
    ::chmod(t.file("a/target").c_str(), 0640);
    ASSERT_EQ(::symlink("../target", t.file("a/b/rel").c_str()), 0);
    ASSERT_EQ(::symlink(t.file("a/b/rel").c_str(), t.file("abs").c_str()), 0);

    for (const std::string &out : {t.file("abs"), t.file("a/b/rel"), t.file("a/b/../target")}) {
        SCOPED_TRACE(out);
        const Failure f = outcome({{out, bytes("new " + out), "answer"}}, Existing::replace);
        EXPECT_EQ(f.code, 0) << f.message;
        EXPECT_EQ(slurp(t.file("a/target")), "new " + out);
    }
    struct stat st {};
    ASSERT_EQ(::stat(t.file("a/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file keeps its mode";
    EXPECT_TRUE(fs::is_symlink(t.file("abs")));
    EXPECT_TRUE(fs::is_symlink(t.file("a/b/rel")));
    EXPECT_EQ(names(t.file("a")), (std::set<std::string>{"b", "target"}));
}

// The command as a user types it: --out onto another user's link in a
// sticky directory, pointing at root's file.
TEST(OutputSymlinks, VexirctlOutRefusesAPlantedLink) {
    if (!is_root()) GTEST_SKIP() << "needs root to give a link to uid 65534 (chown -h)";
    TempDir t;
    const std::string sticky = t.file("sticky"), victim = t.file("victim");
    ASSERT_TRUE(plant_foreign_link(t, "out", victim));
    put(t.file("plain"), "data");

    const ToolRun r = vexirctl_run(t, {"--state-dir", t.file("state"), "tee", "wrap", "--tid", "00", "--in",
                                   t.file("plain"), "--out", sticky + "/out"});
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_NE(r.err.find("refusing to write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hint:"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(victim), "precious");
}

// --- names never replaced, files published together ------------------------

TEST(OutputPublish, RefuseModeNeverReplacesATakenName) {
    TempDir t;
    put(t.file("file"), "old");
    ASSERT_EQ(::symlink(t.file("nowhere").c_str(), t.file("dangling").c_str()), 0);
    mkfifo(t.file("fifo").c_str(), 0600);
    for (const std::string name : {"file", "dangling", "fifo"}) {
        SCOPED_TRACE(name);
        const Failure f = outcome({{t.file(name), bytes("new"), "key set"}}, Existing::refuse);
        EXPECT_EQ(f.code, 2);
        EXPECT_EQ(f.message, "key set " + t.file(name) + " already exists");
        EXPECT_EQ(f.hint, "pass --force to replace it");
    }
    EXPECT_EQ(slurp(t.file("file")), "old");
    EXPECT_FALSE(fs::exists(t.file("nowhere")));
    EXPECT_EQ(names(t.path()), (std::set<std::string>{"file", "dangling", "fifo"}));
}

// When one output of a set cannot be published, the others are not left
// behind: new names are removed, replaced files come back.
TEST(OutputPublish, AFailedMemberLeavesNoneOfTheSet) {
    struct Case {
        const char *name;
        Existing existing;
        bool first_exists;
        const char *second;  // relative to the directory
        const char *message;
    };
    const Case cases[] = {
        {"second name taken", Existing::refuse, false, "taken", "already exists"},
        {"second directory missing", Existing::refuse, false, "missing/pub", "No such file or directory"},
        {"second is a directory, replacing", Existing::replace, true, "adir", "Is a directory"},
        {"second directory missing, replacing", Existing::replace, true, "missing/pub", "No such file"},
        // Written in place after the renames: its failure undoes them.
        {"device fails last, replacing", Existing::replace, true, "/dev/full", "No space left"},
        {"device fails last, new name", Existing::replace, false, "/dev/full", "No space left"},
        {"both name one file", Existing::refuse, false, "first", "name the same file"},
        {"both name one file, replacing", Existing::replace, true, "./first", "name the same file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        put(t.file("taken"), "someone else's");
        fs::create_directory(t.file("adir"));
        if (c.first_exists) put(t.file("first"), "old key set");
        const auto before = names(t.path());
        const Failure f = outcome({{t.file("first"), bytes("new key set"), "key set"},
                                   {c.second[0] == '/' ? c.second : t.file(c.second), bytes("new public key"),
                                    "public key file"}},
                                  c.existing);
        EXPECT_EQ(f.code, 2);
        EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
        EXPECT_EQ(names(t.path()), before) << "a member or a temporary was left";
        if (c.first_exists) {
            EXPECT_EQ(slurp(t.file("first")), "old key set");
        }
        EXPECT_EQ(slurp(t.file("taken")), "someone else's");
    }
}

// Racing processes publishing the same pair without replacing: one wins,
// every other fails with "already exists", and both files are the winner's.
// With half of them publishing in the other order, a writer can lose after
// publishing its first file: then it takes that one back, and at most one
// writer wins (none, when two each took one name).
TEST(OutputPublish, ParallelWritersOfOnePairLeaveOneWinnersPair) {
    for (const bool mixed_order : {false, true}) {
        SCOPED_TRACE(mixed_order ? "mixed order" : "same order");
        TempDir t;
        constexpr int kWriters = 32;
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < kWriters; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char b;
                if (::read(go[0], &b, 1) < 0) ::_exit(3);  // all start together
                const std::string id = "writer " + std::to_string(i);
                std::vector<OutputFile> pair = {{t.file("ks"), bytes(id + " key set"), "key set"},
                                                {t.file("pub"), bytes(id + " public key"), "public key file"}};
                if (mixed_order && i % 2 == 1) std::swap(pair[0], pair[1]);
                const Failure f = outcome(pair, Existing::refuse);
                if (f.code == 0) ::_exit(0);
                ::_exit(f.message.find("already exists") != std::string::npos ? 2 : 1);
            }
            pids.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        int won = 0, refused = 0;
        const auto deadline = vexir_test::child_deadline();
        for (pid_t p : pids) {
            int st = 0;
            ASSERT_TRUE(vexir_test::wait_child(p, &st, deadline)) << "a writer did not finish in time";
            ASSERT_TRUE(WIFEXITED(st));
            won += WEXITSTATUS(st) == 0;
            refused += WEXITSTATUS(st) == 2;
        }
        EXPECT_EQ(won + refused, kWriters);
        if (mixed_order) {
            EXPECT_LE(won, 1);
        } else {
            EXPECT_EQ(won, 1);
        }
        if (won == 0) {
            EXPECT_EQ(names(t.path()), std::set<std::string>{});
            continue;
        }
        const std::string ks = slurp(t.file("ks")), pub = slurp(t.file("pub"));
        const std::string suffix = " key set";
        ASSERT_GT(ks.size(), suffix.size());
        EXPECT_EQ(pub, ks.substr(0, ks.size() - suffix.size()) + " public key");
        EXPECT_EQ(names(t.path()), (std::set<std::string>{"ks", "pub"}));
    }
}

// --- temporaries ---------------------------------------------------------

TEST(OutputTemporaries, StaleOnesOfThisToolAreSweptAndNothingElse) {
    TempDir t;
    struct Case {
        const char *name;
        long age_seconds;
        bool other_owner;
        bool swept;
    };
    const Case cases[] = {
        {".ks.vexirctl-tmp-Ab12Cd", 2 * 3600, false, true},
        {".pub.der.vexirctl-tmp-zzzzzz", 7200, false, true},
        {".ks.vexirctl-tmp-Fresh1", 60, false, false},         // maybe a run in progress
        {".ks.vexirctl-tmp-Ab12C", 7200, false, false},        // not this tool's pattern
        {".ks.vexirctl-tmp-Ab12Cd7", 7200, false, false},
        {"ks.vexirctl-tmp-Ab12Cd", 7200, false, false},
        {"ks.tmp-Ab12Cd", 7200, false, false},
        {".ks.vexirctl-tmp-Ab-2Cd", 7200, false, false},
        {".ks.vexirctl-tmp-Other1", 7200, true, false},        // another user's
    };
    const bool can_chown = is_root();
    for (const Case &c : cases) {
        put(t.file(c.name), "x");
        const struct timespec ts[2] = {{std::time(nullptr) - c.age_seconds, 0}, {std::time(nullptr) - c.age_seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, t.file(c.name).c_str(), ts, 0), 0);
        if (c.other_owner && can_chown) {
            ASSERT_EQ(::chown(t.file(c.name).c_str(), kOther, kOther), 0);
        }
    }
    // A stale name that is a second link of a live file stays too.
    put(t.file("live"), "live");
    ASSERT_EQ(::link(t.file("live").c_str(), t.file(".live.vexirctl-tmp-Backup").c_str()), 0);
    const struct timespec old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ::utimensat(AT_FDCWD, t.file("live").c_str(), old, 0);

    vexirctl::write_output(t.file("out"), bytes("data"), "answer");
    for (const Case &c : cases) {
        if (c.other_owner && !can_chown) continue;
        EXPECT_EQ(fs::exists(t.file(c.name)), !c.swept) << c.name;
    }
    EXPECT_TRUE(fs::exists(t.file(".live.vexirctl-tmp-Backup")));
    EXPECT_EQ(slurp(t.file("out")), "data");
}

// --- full disks and refused directories ------------------------------------

TEST(OutputErrors, FullDiskIsReportedAsSuchAndLeavesNothing) {
    if (!is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir t;
    SmallFs small(t.file("small"), "16k");
    if (!small.ok) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    small.fill();
    const Failure f = outcome({{small.dir + "/ks", bytes(std::string(3000, 'k')), "key set"}}, Existing::refuse);
    EXPECT_EQ(f.code, 2);
    EXPECT_EQ(f.message, "cannot write key set " + small.dir + "/ks: " + std::strerror(ENOSPC));
    EXPECT_NE(f.hint.find("full"), std::string::npos) << f.hint;
    EXPECT_EQ(names(small.dir), std::set<std::string>{"fill"});
}

// gen-key itself, with room for the key set but not for the public key,
// then on a device whose own directory is full.
TEST(OutputErrors, GenKeyOnAFullDiskLeavesNeitherFileAndBlamesNoKeySet) {
    if (!is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir t;
    SmallFs small(t.file("small"), "16k");
    if (!small.ok) GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
    small.fill(1);
    const ToolRun r = vexirctl_run(t, {"--state-dir", t.file("state"), "gen-key", "--pub-out", small.dir + "/pub.der",
                                   "--keyset-out", small.dir + "/ks"});
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(small.dir), std::string::npos) << r.err;
    EXPECT_EQ(names(small.dir), std::set<std::string>{"fill"});

    small.fill();
    const ToolRun s = vexirctl_run(t, {"--state-dir", small.dir + "/state", "gen-key", "--pub-out", t.file("pub.der"),
                                   "--keyset-out", t.file("ks")});
    EXPECT_NE(s.rc, 0);
    EXPECT_EQ(s.err.find("key set does not open"), std::string::npos) << s.err;
    EXPECT_FALSE(fs::exists(t.file("pub.der")));
    EXPECT_FALSE(fs::exists(t.file("ks")));
}

TEST(OutputErrors, UnwritableDirectoryNamesPathAndCause) {
    TempDir t;
    fs::create_directory(t.file("ro"));
    ::chmod(t.file("ro").c_str(), 0500);
    const std::string out = t.file("ro") + "/ks";
    pid_t pid = ::fork();
    if (pid == 0) {
        // root writes anywhere: try as another user where we can.
        if (is_root() && (::chown(t.path().c_str(), kOther, kOther) != 0 ||
                          ::chown(t.file("ro").c_str(), kOther, kOther) != 0 || ::setgid(kOther) != 0 ||
                          ::setuid(kOther) != 0))
            ::_exit(10);
        if (!is_root() && ::access(t.file("ro").c_str(), W_OK) == 0) ::_exit(11);
        const Failure f = outcome({{out, bytes("x"), "key set"}}, Existing::refuse);
        const bool ok = f.code == 2 && f.message == "cannot write key set " + out + ": " + std::strerror(EACCES) &&
                        f.hint.find("permissions") != std::string::npos;
        ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_TRUE(vexir_test::wait_child(pid, &st, vexir_test::child_deadline())) << "the writer did not finish in time";
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 11) GTEST_SKIP() << "this user may write to a mode-0500 directory";
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(fs::exists(out));
}

// --- what is forced to disk --------------------------------------------------

// A wrapped object may be the only copy of a key or a measurement: flushed
// before it takes its name, with whatever is written in one set with it.
// A public output on its own can be made again, and is only renamed.
TEST(OutputDurability, OnlyWhatCannotBeMadeAgainIsFlushed) {
    using vexirctl::Access;
    struct Case {
        const char *name;
        std::vector<Access> set;
        int fsyncs;
    };
    const Case cases[] = {
        {"a signature", {Access::world}, 0},
        {"a certificate and a public key", {Access::world, Access::world}, 0},
        {"a key set", {Access::secret}, 1},
        {"a key set and its public key", {Access::secret, Access::world}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        std::vector<OutputFile> files;
        for (size_t i = 0; i < c.set.size(); ++i)
            files.push_back({t.file("out" + std::to_string(i)), bytes("data"), "output", c.set[i]});
        g_fsyncs = 0;
        const Failure f = outcome(files, Existing::refuse);
        EXPECT_EQ(f.code, 0) << f.message;
        EXPECT_EQ(g_fsyncs, c.fsyncs);
        for (const OutputFile &o : files) EXPECT_EQ(slurp(o.path), "data");
    }
}

// --- other users' files: FIFOs, devices, directories, logs, locks ---------
//
// The attacker (uid 65534) is another local user: their files lie in wait
// in a sticky world-writable directory ("shared") or in a directory of
// their own ("attacker"). The victim (uid 65533) runs the commands, with
// its own device and files in "victim". Files "of" a user are made by root
// and handed over, which is what the user could have made.

constexpr uid_t kVictim = 65533;
constexpr char kTid[] = "00000000000000000000000000000046";

struct TwoUsers {
    TempDir t;
    std::string shared = t.file("shared"), victim = t.file("victim"), attacker = t.file("attacker");
    bool ok = false;

    TwoUsers() {
        ok = ::chmod(t.path().c_str(), 0755) == 0 && ::mkdir(shared.c_str(), 0700) == 0 &&
             ::chmod(shared.c_str(), 01777) == 0 && ::mkdir(victim.c_str(), 0700) == 0 &&
             ::chown(victim.c_str(), kVictim, kVictim) == 0 && ::mkdir(attacker.c_str(), 0700) == 0 &&
             ::chown(attacker.c_str(), kOther, kOther) == 0 && ::chmod(attacker.c_str(), 0777) == 0;
    }
    std::string v(const std::string &name) const { return victim + "/" + name; }
    std::string sh(const std::string &name) const { return shared + "/" + name; }
    ToolRun as_victim(const std::vector<std::string> &argv) const { return tool_run(t, argv, kVictim); }
    // vexirctl on the victim's device.
    ToolRun ctl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"vexirctl", "--state-dir", v("state")});
        return as_victim(args);
    }
    static bool give(const std::string &path, uid_t owner, mode_t mode) {
        return ::lchown(path.c_str(), owner, owner) == 0 && (mode == 0 || ::chmod(path.c_str(), mode) == 0);
    }
    bool fifo(const std::string &path, uid_t owner = kOther) const {
        return ::mkfifo(path.c_str(), 0600) == 0 && give(path, owner, 0666);
    }
    bool file(const std::string &path, const std::string &text, uid_t owner = kOther, mode_t mode = 0666) const {
        put(path, text);
        return give(path, owner, mode);
    }
    bool link(const std::string &target, const std::string &path, uid_t owner = kOther) const {
        return ::symlink(target.c_str(), path.c_str()) == 0 && give(path, owner, 0);
    }
    // 1 KiB to sign, and a ZEM key set, both the victim's.
    bool zem_keyset() const {
        return file(v("data"), std::string(1024, 'd'), kVictim, 0600) &&
               as_victim({"vexir-testca", "-q", "zem", "--out-dir", v("zem")}).rc == 0 &&
               ctl({"-q", "tee", "wrap", "--tid", kTid, "--in", v("zem/zem.blob"), "--out", v("zem.ks")}).rc == 0;
    }
    // A VEXIR key set with its certificates beside it, the victim's.
    bool vexir_keyset() const {
        return ctl({"-q", "gen-key", "--pub-out", v("pub.der"), "--keyset-out", v("ks")}).rc == 0 &&
               as_victim({"vexir-testca", "-q", "issue", "--pub", v("pub.der"), "--out-dir", v("certs")}).rc == 0;
    }
};

// Bytes a reader of the FIFO `fd` (opened without blocking) got.
std::string drain(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

// Each output of the victim's onto a FIFO or device already at the name:
// another user's is refused (they would read the signature, the wrapped
// object, or get the only copy of a key set), a key set never goes to
// anything but a regular file, a FIFO nobody reads fails at once, and
// the victim's own FIFO and root's /dev/null still work.
TEST(ForeignOutputs, FifosAndDevicesAreWrittenOnlyWhenNobodyElseCanHaveMadeThem) {
    if (!is_root()) GTEST_SKIP() << "needs root to act as two other users";
    TwoUsers u;
    ASSERT_TRUE(u.ok);
    ASSERT_TRUE(u.zem_keyset());
    ASSERT_TRUE(u.vexir_keyset());
    enum Thing { kFifo, kOwnFifo, kRootFifo, kDevice, kDevNull, kNewFile };
    struct Case {
        const char *name;
        Thing thing;
        bool reader;
        std::vector<std::string> args;  // @ is the output
        int rc;
        const char *message;
    };
    const std::string sign = "sign --key vx --keyset " + u.v("zem.ks") + " --in " + u.v("data") + " --out @";
    const std::string wrap = std::string("tee wrap --tid ") + kTid + " --in " + u.v("data") + " --out @";
    const std::string store = "store-certs --keyset " + u.v("ks") + " --certs-dir " + u.v("certs") + " --out @";
    const std::string gen = "gen-key --force --pub-out " + u.v("pub2.der") + " --keyset-out @";
    auto words = [](const std::string &line) {
        std::vector<std::string> w;
        std::istringstream in(line);
        for (std::string x; in >> x;) w.push_back(x);
        return w;
    };
    const Case cases[] = {
        {"sign into another user's FIFO", kFifo, true, words(sign), 2, "it is a FIFO of uid 65534 (not yours)"},
        {"tee wrap into another user's FIFO", kFifo, true, words(wrap), 2, "it is a FIFO of uid 65534 (not yours)"},
        {"store-certs into another user's FIFO", kFifo, true, words(store), 2,
         "it is a FIFO, and a key set is only ever written to a regular file"},
        {"gen-key --force into another user's FIFO", kFifo, true, words(gen), 2,
         "it is a FIFO, and a key set is only ever written to a regular file"},
        {"gen-key --force into the victim's own FIFO", kOwnFifo, true, words(gen), 2,
         "a key set is only ever written to a regular file"},
        {"sign into another user's device", kDevice, false, words(sign), 2,
         "it is a character device of uid 65534 (not yours)"},
        {"sign into root's FIFO in a sticky directory", kRootFifo, true, words(sign), 2,
         "it is root's FIFO in a directory others may write to"},
        {"sign into the victim's own FIFO nobody reads", kOwnFifo, false, words(sign), 2,
         "it is a FIFO that nobody reads"},
        {"sign into the victim's own FIFO", kOwnFifo, true, words(sign), 0, ""},
        {"tee wrap into /dev/null", kDevNull, false, words(wrap), 0, ""},
        {"sign into a new file in the sticky directory", kNewFile, false, words(sign), 0, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = c.thing == kOwnFifo ? u.v("fifo" + std::to_string(n)) : u.sh("out" + std::to_string(n));
        ++n;
        if (c.thing == kDevNull) out = "/dev/null";
        if (c.thing == kFifo || c.thing == kOwnFifo || c.thing == kRootFifo) {
            const uid_t owner = c.thing == kFifo ? kOther : c.thing == kOwnFifo ? kVictim : 0;
            ASSERT_TRUE(u.fifo(out, owner));
        }
        if (c.thing == kDevice) {
            if (::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                std::printf("  (case '%s' not run: mknod: %s)\n", c.name, std::strerror(errno));
                continue;
            }
            ASSERT_TRUE(TwoUsers::give(out, kOther, 0666));
        }
        const int reader = c.reader ? ::open(out.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "@") a = out;
        const std::string keyset_before = slurp(u.v("ks"));
        const ToolRun r = u.ctl(args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.rc != 0) {
            EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("hint:"), std::string::npos) << r.err;
        }
        if (reader >= 0) {
            const std::string got = drain(reader);
            EXPECT_EQ(got.empty(), c.rc != 0) << got.size() << " bytes reached the FIFO's reader";
            ::close(reader);
        }
        if (c.thing == kNewFile) {
            EXPECT_EQ(fs::file_size(out), 256u);
        }
        EXPECT_EQ(slurp(u.v("ks")), keyset_before);
    }
}

// A directory another user owns (or may write to without the sticky bit)
// lets them swap a file after it is written: vexirctl's outputs and
// vexir-testca's are refused there, and through links they planted.
TEST(ForeignOutputs, DirectoriesOfOtherUsersAreRefusedByBothTools) {
    if (!is_root()) GTEST_SKIP() << "needs root to act as two other users";
    TwoUsers u;
    ASSERT_TRUE(u.ok);
    ASSERT_TRUE(u.zem_keyset());
    const std::string open_dir = u.t.file("open");  // root's, 0777, not sticky
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    ASSERT_TRUE(u.link(u.attacker, u.sh("dirlink")));
    struct Case {
        const char *name;
        std::string dir;
        bool testca;
        int rc;
        const char *message;
    };
    const Case cases[] = {
        {"vexirctl sign into another user's directory", u.attacker, false, 2, "belongs to uid 65534 (not you)"},
        {"vexirctl sign into root's open directory", open_dir, false, 2, "writable by others and not sticky"},
        {"vexirctl sign through a planted directory link", u.sh("dirlink"), false, 2, "the symlink"},
        {"vexir-testca zem into another user's directory", u.attacker, true, 2, "belongs to uid 65534 (not you)"},
        {"vexir-testca zem into root's open directory", open_dir, true, 2, "writable by others and not sticky"},
        {"vexir-testca zem through a planted directory link", u.sh("dirlink"), true, 2, "the symlink"},
        {"vexir-testca zem into a new directory under the sticky one", u.sh("mine"), true, 0, ""},
        {"vexirctl sign into the sticky directory", u.shared, false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = c.testca ? u.as_victim({"vexir-testca", "zem", "--force", "--out-dir", c.dir})
                                   : u.ctl({"sign", "--key", "vx", "--keyset", u.v("zem.ks"), "--in", u.v("data"),
                                            "--out", c.dir + "/sig"});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.rc != 0) {
            EXPECT_NE(r.err.find("refusing to write"), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(names(u.attacker), std::set<std::string>{}) << "an output landed in the attacker's directory";
    EXPECT_EQ(names(open_dir), std::set<std::string>{});
    EXPECT_EQ(names(u.sh("mine")), (std::set<std::string>{"drk.der", "vx.der", "vx_key.der", "zem.blob"}));
}

// --log and --event-log are opened by the same rules: another user's
// link, file or FIFO gets none of the console or the events (and a FIFO
// nobody reads blocks nothing).
TEST(ForeignOutputs, LogsAreNeverAppendedToAnotherUsersFile) {
    if (!is_root()) GTEST_SKIP() << "needs root to act as two other users";
    TwoUsers u;
    ASSERT_TRUE(u.ok);
    ASSERT_TRUE(u.zem_keyset());
    ASSERT_TRUE(u.file(u.v("precious"), "precious", kVictim, 0600));
    ASSERT_TRUE(u.link(u.v("precious"), u.sh("link")));
    ASSERT_TRUE(u.file(u.sh("file"), ""));
    ASSERT_TRUE(u.fifo(u.sh("fifo")));
    struct Case {
        const char *name;
        bool event_log;
        std::string path;
        int rc;
        const char *message;
    };
    const Case cases[] = {
        {"--log onto another user's link", false, u.sh("link"), 2, "the symlink"},
        {"--log onto another user's file", false, u.sh("file"), 2, "it is a regular file of uid 65534 (not yours)"},
        {"--log onto another user's FIFO", false, u.sh("fifo"), 2, "it is a FIFO of uid 65534 (not yours)"},
        {"--log into the victim's own new file", false, u.v("ta.log"), 0, ""},
        {"--event-log onto another user's link", true, u.sh("link"), 2, "the symlink"},
        {"--event-log onto another user's file", true, u.sh("file"), 2, "regular file of uid 65534"},
        {"--event-log onto another user's FIFO", true, u.sh("fifo"), 2, "FIFO of uid 65534"},
        {"--event-log into the victim's own new file", true, u.v("events"), 0, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reg = u.v("pcr" + std::to_string(n++));
        const ToolRun r = c.event_log
                              ? u.ctl({"pcr", "extend", "--pcr", reg, "--fresh", "--text", "a", "--event-log", c.path})
                              : u.ctl({"--log", c.path, "sign", "--key", "vx", "--keyset", u.v("zem.ks"), "--in",
                                       u.v("data"), "--out", u.v("sig")});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.rc == 0) {
            EXPECT_FALSE(slurp(c.path).empty());
        } else {
            EXPECT_FALSE(fs::exists(reg)) << "the register changed beside a refused event log";
        }
    }
    EXPECT_EQ(slurp(u.v("precious")), "precious");
    EXPECT_EQ(slurp(u.sh("file")), "");
}

// pcr extend's lock file: another user's (held by them, or a FIFO) is
// refused at once; the victim's own held by a process that changes
// nothing is given up after a bounded wait that names the holder, and one
// released meanwhile is simply waited for.
TEST(ForeignOutputs, RegisterLockIsNeverWaitedForWithoutEnd) {
    if (!is_root()) GTEST_SKIP() << "needs root to act as two other users";
    TwoUsers u;
    ASSERT_TRUE(u.ok);
    struct Case {
        const char *name;
        uid_t lock_owner;
        bool fifo;
        int hold_seconds;  // -1: for ever
        int rc;
        const char *message;
    };
    const Case cases[] = {
        {"another user's lock file, held", kOther, false, -1, 2, "it is a regular file of uid 65534 (not yours)"},
        {"another user's FIFO as the lock file", kOther, true, -1, 2, "FIFO of uid 65534"},
        {"the victim's own lock file, held by a stuck process", kVictim, false, -1, 2, "has been held by"},
        {"the victim's own lock file, released after a second", kVictim, false, 1, 0, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reg = u.sh("r" + std::to_string(n++)), lock = reg + ".lock";
        ASSERT_EQ(u.ctl({"pcr", "extend", "--pcr", reg, "--fresh", "--text", "a"}).rc, 0);
        const std::string before = slurp(reg);
        ASSERT_EQ(::unlink(lock.c_str()), 0);
        int held = -1;
        if (c.fifo) {
            ASSERT_TRUE(u.fifo(lock, c.lock_owner));
        } else {
            // Readable, as another user's must be to be opened and waited on.
            ASSERT_TRUE(u.file(lock, "", c.lock_owner, c.lock_owner == kOther ? 0644 : 0600));
            held = ::open(lock.c_str(), O_RDONLY);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        pid_t releaser = -1;
        if (c.hold_seconds >= 0) {
            releaser = ::fork();
            if (releaser == 0) {
                ::sleep(static_cast<unsigned>(c.hold_seconds));
                ::_exit(0);
            }
            ::close(held);  // the child holds it now, until it exits
            held = -1;
        }
        const ToolRun r = u.ctl({"pcr", "extend", "--pcr", reg, "--text", "b"});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.rc != 0) {
            EXPECT_NE(r.err.find(lock), std::string::npos) << r.err;
            EXPECT_EQ(slurp(reg), before);
        } else {
            EXPECT_NE(slurp(reg), before);
        }
        if (held >= 0) ::close(held);
        if (releaser > 0) ::waitpid(releaser, nullptr, 0);
    }
}

// A replaced file passes no set-id bit, execute bit or write for others
// on, and another user's file passes nothing at all: its replacement is a
// new file.
TEST(ForeignOutputs, ReplacedFilesNeverPassTheirModeOn) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand a file to uid 65534";
    struct Case {
        const char *name;
        uid_t old_owner;
        mode_t old_mode;
        vexirctl::Access access;
        mode_t want;
    };
    const Case cases[] = {
        {"another user's 6777 file, secret", kOther, 06777, vexirctl::Access::secret, 0600},
        {"another user's 6777 file, public", kOther, 06777, vexirctl::Access::world, 0644},
        {"another user's 0600 file, public", kOther, 0600, vexirctl::Access::world, 0644},
        {"own 6777 file, secret", 0, 06777, vexirctl::Access::secret, 0644},
        {"own 6777 file, public", 0, 06777, vexirctl::Access::world, 0644},
        {"own 0640 file, secret", 0, 0640, vexirctl::Access::secret, 0640},
        {"own 0600 file, public", 0, 0600, vexirctl::Access::world, 0600},
    };
    const mode_t mask = ::umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
        put(t.file("out"), "old");
        ASSERT_EQ(::chown(t.file("out").c_str(), c.old_owner, c.old_owner), 0);
        ASSERT_EQ(::chmod(t.file("out").c_str(), c.old_mode), 0);
        const Failure f = outcome({{t.file("out"), bytes("new"), "key set", c.access}}, Existing::replace);
        ASSERT_EQ(f.code, 0) << f.message;
        struct stat st {};
        ASSERT_EQ(::stat(t.file("out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(slurp(t.file("out")), "new");
    }
    ::umask(mask);

    // The command: the victim's gen-key --force over the attacker's 6777
    // file in the victim's own world-writable directory.
    TwoUsers u;
    ASSERT_TRUE(u.ok);
    ASSERT_EQ(::chmod(u.victim.c_str(), 0777), 0);
    ASSERT_TRUE(u.file(u.v("ks"), "planted", kOther, 06777));
    const ToolRun r = u.ctl({"gen-key", "--force", "--pub-out", u.v("pub.der"), "--keyset-out", u.v("ks")});
    ASSERT_EQ(r.rc, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(u.v("ks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, kVictim);
}

// --- inputs --------------------------------------------------------------

// No request carries more than a container, and no wrapped object more
// than an answer: an input that is larger (a device, a sparse file, a
// wrong file) is refused after reading one byte past the limit, naming
// it, where it once filled memory.
TEST(InputLimits, NothingLargerThanARequestIsRead) {
    TempDir t;
    const std::string state = t.file("state");
    ASSERT_EQ(vexirctl_run(t, {"--state-dir", state, "-q", "pcr", "extend", "--pcr", t.file("pcr"), "--fresh",
                               "--text", "a"})
                  .rc,
              0);
    put(t.file("small"), "small");
    const std::string sparse = t.file("sparse");
    put(sparse, "");
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{8} << 30), 0);
    put(t.file("300k"), std::string(300 * 1000, 'p'));
    put(t.file("most"), std::string(VEXIR_MAX_WRAP_PLAIN_LEN, 'p'));
    put(t.file("most+1"), std::string(VEXIR_MAX_WRAP_PLAIN_LEN + 1, 'p'));
    const std::string request = " is larger than the 8191 bytes a request can carry";
    const std::string wrapped = " is larger than the 8120 bytes a wrapped object can hold";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int rc;
        std::string message;
    };
    const std::string small = t.file("small");
    const Case cases[] = {
        {"sign --in /dev/zero", {"sign", "--key", "vx", "--keyset", small, "--in", "/dev/zero"}, 2,
         "data /dev/zero" + request},
        {"sign --in a sparse 8 GiB file", {"sign", "--key", "vx", "--keyset", small, "--in", sparse}, 2,
         "data " + sparse + request},
        {"sign --keyset /dev/zero", {"sign", "--key", "sd", "--keyset", "/dev/zero", "--in", small}, 2,
         "key set /dev/zero" + request},
        {"pcr extend --data /dev/zero", {"pcr", "extend", "--pcr", t.file("pcr"), "--data", "/dev/zero"}, 2,
         "extension data /dev/zero" + request},
        {"pcr read --pcr a sparse file", {"pcr", "read", "--pcr", sparse}, 2, "wrapped PCR " + sparse + request},
        {"store-certs --sd /dev/zero",
         {"store-certs", "--keyset", small, "--sm0", small, "--sm1", small, "--sd", "/dev/zero"}, 2,
         "SD certificate /dev/zero" + request},
        {"tee wrap --in /dev/zero", {"tee", "wrap", "--tid", kTid, "--in", "/dev/zero", "--out", t.file("w")}, 2,
         "plain data /dev/zero" + wrapped},
        {"tee wrap --in 300 kB", {"tee", "wrap", "--tid", kTid, "--in", t.file("300k"), "--out", t.file("w")}, 2,
         "plain data " + t.file("300k") + wrapped},
        {"tee wrap --in one byte too many",
         {"tee", "wrap", "--tid", kTid, "--in", t.file("most+1"), "--out", t.file("w")}, 2,
         "plain data " + t.file("most+1") + wrapped},
        {"tee wrap --in the most it wraps", {"tee", "wrap", "--tid", kTid, "--in", t.file("most"), "--out", t.file("w")},
         0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--state-dir", state};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = vexirctl_run(t, args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    }
    EXPECT_EQ(fs::file_size(t.file("w")), size_t{VEXIR_MAX_ANSWER_LEN});
}

}  // namespace
