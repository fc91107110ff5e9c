// The state directory as the device: which boots may make one, what a
// booted OS refuses to trust there, and the temporaries it sweeps.
// glibc declares tee(2), which would clash with the namespace.
#define tee glibc_tee_splice
#include <fcntl.h>
#undef tee
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tee/emulator.h"
#include "tee_internal_api.h"
#include "temp_dir.h"

using vexir_test::TempDir;
namespace fs = std::filesystem;

namespace {

// The expected messages below spell this number out as "owned by uid 65534", so the two must
// change together.
const uid_t kOtherUser = 65534;

struct Boot {
    TEE_Result result = TEE_SUCCESS;
    // Starts out false, so a refused boot that never sets it reads as nothing created.
    bool created = false;
    std::string error;
};

Boot boot(const std::string &dir, tee::DeviceMode mode) {
    Boot b;
    b.result = tee::boot(dir, mode, &b.created, &b.error).result;
    // Shuts down after a refused boot too, so that each call stands alone and the next one reads
    // the directory afresh.
    tee::shutdown();
    return b;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> n;
    // Names starting with a dot are listed too, which the checks for leftover temporaries need.
    // The order of a directory listing is unspecified, hence the sort before results are compared.
    for (const auto &e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

void write_file(const std::string &path, const std::string &text) {
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before a caller changes its mode, owner or time.
    std::ofstream(path, std::ios::binary) << text;
}

// Sets a file's modification time `seconds` into the past.
void age(const std::string &path, long seconds) {
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= seconds;
    ts[1] = ts[0];
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself; without it, aging a link to device_key
    // would age the key. Callers age a file after writing it, because a write sets the time to
    // now.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

TEST(DeviceIdentity, OnlyAMayCreateBootMakesADevice) {
    TempDir t;
    // Two levels are missing, so the check below can look for the parent "typo" and catch a boot
    // that made only part of the path.
    const std::string missing = t.file("typo/state");
    Boot b = boot(missing, tee::DeviceMode::kMustExist);
    EXPECT_EQ(b.result, TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_NE(b.error.find("no device at " + missing), std::string::npos) << b.error;
    EXPECT_FALSE(fs::exists(t.file("typo"))) << "a must-exist boot created the directory";

    // An existing directory without a key is no device either, and stays
    // as it was.
    ASSERT_EQ(mkdir(t.file("empty").c_str(), 0700), 0);
    b = boot(t.file("empty"), tee::DeviceMode::kMustExist);
    EXPECT_EQ(b.result, TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_NE(b.error.find("device_key"), std::string::npos) << b.error;
    EXPECT_TRUE(names_in(t.file("empty")).empty());

    // The path refused above now works, with both missing levels made on the way.
    b = boot(missing, tee::DeviceMode::kMayCreate);
    ASSERT_EQ(b.result, TEE_SUCCESS) << b.error;
    EXPECT_TRUE(b.created);
    struct stat st;
    ASSERT_EQ(stat(missing.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((missing + "/device_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Made once: later boots of either kind find it and say nothing new.
    for (tee::DeviceMode mode : {tee::DeviceMode::kMayCreate, tee::DeviceMode::kMustExist}) {
        b = boot(missing, mode);
        EXPECT_EQ(b.result, TEE_SUCCESS) << b.error;
        EXPECT_FALSE(b.created);
    }
    // The key is the only entry, so neither its creation nor the later boots left a temporary
    // behind.
    EXPECT_EQ(names_in(missing), std::vector<std::string>{"device_key"});
}

// Each case spoils a made device in one way; a boot must refuse it with a
// reason naming the cause and the fix, in either mode, and replace nothing.
TEST(DeviceIdentity, UntrustworthyDirectoryOrKeyIsRefused) {
    struct Case {
        const char *name;
        bool needs_root;  // to hand a file to another user
        // dir is the case's own temporary directory and state the device inside it, so files moved
        // or linked out of the device still land where the test cleans up.
        std::function<void(const std::string &dir, const std::string &state)> spoil;
        const char *want;
    } cases[] = {
        {"state directory is a symlink", false,
         [](const std::string &dir, const std::string &state) {
             // The real directory keeps its contents, owner and mode and is only reached through a
             // link, so the link is the sole cause for refusal. The key case below does the same
             // with the file.
             fs::rename(state, dir + "/real");
             fs::create_directory_symlink(dir + "/real", state);
         },
         "is a symbolic link"},
        {"device key is a symlink", false,
         [](const std::string &dir, const std::string &state) {
             fs::rename(state + "/device_key", dir + "/key");
             fs::create_symlink(dir + "/key", state + "/device_key");
         },
         "is a symbolic link"},
        {"state directory writable by group", false,
         [](const std::string &, const std::string &state) { chmod(state.c_str(), 0770); },
         "chmod 700"},
        {"state directory writable by others", false,
         [](const std::string &, const std::string &state) { chmod(state.c_str(), 0703); },
         "chmod 700"},
        {"device key readable by group", false,
         [](const std::string &, const std::string &state) {
             chmod((state + "/device_key").c_str(), 0640);
         },
         "chmod 600"},
        {"device key with a second link", false,
         [](const std::string &dir, const std::string &state) {
             // A second hard link leaves the key's mode, owner and contents alone and raises only
             // its link count, to 2.
             EXPECT_EQ(link((state + "/device_key").c_str(), (dir + "/copy").c_str()), 0) << std::strerror(errno);
         },
         "remove the extra link"},
        {"state directory owned by another user", true,
         [](const std::string &, const std::string &state) {
             EXPECT_EQ(chown(state.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
         },
         "owned by uid 65534"},
        {"device key owned by another user", true,
         [](const std::string &, const std::string &state) {
             EXPECT_EQ(chown((state + "/device_key").c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
         },
         "owned by uid 65534"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            std::printf("  (case '%s' not run: needs root to hand a file to uid 65534)\n", c.name);
            // Moves on to the next case instead of skipping the test, so the cases that need no
            // root still count.
            continue;
        }
        TempDir t;
        const std::string state = t.file("state");
        ASSERT_EQ(boot(state, tee::DeviceMode::kMayCreate).result, TEE_SUCCESS);
        c.spoil(t.path(), state);
        // The may-create mode matters as much as the other: a device that is refused must not be
        // taken for a missing one and made anew.
        for (tee::DeviceMode mode : {tee::DeviceMode::kMustExist, tee::DeviceMode::kMayCreate}) {
            Boot b = boot(state, mode);
            EXPECT_NE(b.result, TEE_SUCCESS);
            EXPECT_FALSE(b.created);
            EXPECT_NE(b.error.find(c.want), std::string::npos) << b.error;
            EXPECT_NE(b.error.find(state), std::string::npos) << b.error;
        }
        EXPECT_FALSE(tee::booted());
    }
}

// A key another user planted in a fresh directory of theirs must never
// become this user's device, even when this user may create one.
TEST(DeviceIdentity, PlantedKeyInAnotherUsersDirectoryIsNotUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of uid 65534";
    TempDir t;
    const std::string state = t.file("state");
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    // Length and modes are those of a proper device, 32 bytes with 0600 inside a 0700 directory,
    // so ownership is the only thing left to refuse.
    write_file(state + "/device_key", std::string(32, 'k'));
    ASSERT_EQ(chmod((state + "/device_key").c_str(), 0600), 0);
    ASSERT_EQ(chown((state + "/device_key").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chown(state.c_str(), kOtherUser, kOtherUser), 0);
    Boot b = boot(state, tee::DeviceMode::kMayCreate);
    EXPECT_EQ(b.result, TEE_ERROR_SECURITY);
    EXPECT_NE(b.error.find("chown"), std::string::npos) << b.error;
}

TEST(DeviceIdentity, StaleOsTemporariesAreSweptAndNothingElse) {
    TempDir t;
    const std::string state = t.file("state");
    ASSERT_EQ(boot(state, tee::DeviceMode::kMayCreate).result, TEE_SUCCESS);
    // The names show what counts as a temporary: a known prefix followed by an id such as 4242 or
    // 16 hex digits, while "notes" or an empty ending does not match. Ages are two hours or one
    // minute, so the sweep's limit must lie between 60 and 7200 seconds.
    struct File {
        const char *name;
        long age_s;
        bool other_user;
        bool kept;
    } files[] = {
        {".device_key.0123456789abcdef", 7200, false, false},
        {"integrity_flag.tmp.4242", 7200, false, false},
        {"integrity_flag.tmp.00ff00ff00ff00ff", 7200, false, false},
        {".device_key.fedcba9876543210", 60, false, true},   // a live writer's
        {".device_key.notes", 7200, false, true},            // not an OS name
        {".device_key.", 7200, false, true},
        {"pcr.bin.tmp.1234", 7200, false, true},              // not the OS's
        {"keep.txt", 7200, false, true},
        {".device_key.aaaaaaaaaaaaaaaa", 7200, true, true},  // another user's
    };
    std::vector<std::string> want{"device_key"};
    for (const File &f : files) {
        // Without root this file is never made, so it must not be added to the expected names
        // either.
        if (f.other_user && geteuid() != 0) continue;
        const std::string path = state + "/" + f.name;
        write_file(path, "x");
        if (f.other_user) {
            ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
        }
        age(path, f.age_s);
        if (f.kept) want.push_back(f.name);
    }
    // A stale-looking name that is a directory or a link is not a file the
    // OS wrote.
    ASSERT_EQ(mkdir((state + "/.device_key.1111111111111111").c_str(), 0700), 0);
    age(state + "/.device_key.1111111111111111", 7200);
    // The target is relative and leads to the real key, a regular file. A sweep that followed
    // links would misjudge this entry by its target's type.
    ASSERT_EQ(symlink("device_key", (state + "/.device_key.2222222222222222").c_str()), 0);
    age(state + "/.device_key.2222222222222222", 7200);
    want.push_back(".device_key.1111111111111111");
    want.push_back(".device_key.2222222222222222");
    // names_in returns sorted names, so the expected list needs the same order.
    std::sort(want.begin(), want.end());

    Boot b = boot(state, tee::DeviceMode::kMustExist);
    ASSERT_EQ(b.result, TEE_SUCCESS) << b.error;
    EXPECT_EQ(names_in(state), want);
}

// A full disk while making the device is reported as that, with the path.
TEST(DeviceIdentity, FullDiskWhileCreatingIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir t;
    const std::string mnt = t.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    const std::string cmd = "mount -t tmpfs -o size=8k,mode=0700 vexir-full " + mnt + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "mount of a tmpfs not allowed here";
    {
        // Fill it to the last byte.
        std::ofstream fill(mnt + "/fill", std::ios::binary);
        std::string block(1024, 'f');
        // Offers 64 KiB to a file system of 8 KiB and stops once the stream reports a failure. The
        // block around it closes the stream, which flushes the rest and leaves no open file to
        // keep the unmount busy.
        for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
    }
    const std::string state = mnt + "/state";
    // Made after the filling: a directory entry must still fit, so that the boot gets as far as
    // writing the key and fails there.
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    Boot b = boot(state, tee::DeviceMode::kMayCreate);
    EXPECT_EQ(b.result, TEE_ERROR_STORAGE_NO_SPACE) << b.error;
    EXPECT_NE(b.error.find("No space left on device"), std::string::npos) << b.error;
    // The trailing slash asks for the path of a file inside the state directory, not just the
    // directory's own name.
    EXPECT_NE(b.error.find(state + "/"), std::string::npos) << b.error;
    EXPECT_FALSE(b.created);
    EXPECT_TRUE(names_in(state).empty()) << "a failed creation left files behind";
    // The mount point lies inside t, so it is released before t is destroyed at the end of the
    // test.
    EXPECT_EQ(std::system(("umount " + mnt).c_str()), 0);
}
