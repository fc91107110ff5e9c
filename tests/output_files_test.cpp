// vexirctl's output files: which symlinks a write follows, names that are
// never replaced, files published as a set, temporaries swept, full disks
// reported as such. Driven through io.h and, where the command matters,
// through the vexirctl binary.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Runs the vexirctl binary; stdout and stderr collected.
ToolRun vexirctl_run(const TempDir &t, const std::vector<std::string> &args) {
    const std::string out = t.file("run.out"), err = t.file("run.err");
    std::vector<std::string> argv = {std::string(VEXIR_BIN_DIR) + "/vexirctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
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

}  // namespace
