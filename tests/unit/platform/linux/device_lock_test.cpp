// SPDX-License-Identifier: Apache-2.0
// Device locks on Linux: one key for every node of a device, an flock that
// keeps out another holder until it lets go or dies, lock files opened
// never through links.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/linux/device_lock.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using platform::linux_lock::fileLock;
using platform::linux_lock::nodeKey;
using platform::linux_lock::nodeLock;

int openDirectory(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// /dev/sg1 and /dev/sdb of one USB device are two logical units' nodes of
// one SCSI target; a partition's node has its disk's device.
TEST(DeviceLockKey, EveryNodeOfOneDeviceHasTheSameKey) {
    TempDir sys;
    const fs::path devices = fs::path(sys.path()) / "devices/usb1/host6/target6:0:0";
    fs::create_directories(devices / "6:0:0:0");
    fs::create_directories(devices / "6:0:0:1/block/sdb/sdb1");
    fs::create_directories(fs::path(sys.path()) / "dev/char");
    fs::create_directories(fs::path(sys.path()) / "dev/block");
    fs::create_directories(fs::path(sys.path()) / "devices/virtual/block/loop0");
    fs::create_directory_symlink(devices / "6:0:0:1/block/sdb", fs::path(sys.path()) / "dev/block/8:16");
    fs::create_directory_symlink(devices / "6:0:0:1", devices / "6:0:0:1/block/sdb/device");
    fs::create_directory_symlink(devices / "6:0:0:1/block/sdb/sdb1", fs::path(sys.path()) / "dev/block/8:17");
    fs::create_directories(fs::path(sys.path()) / "class/scsi_generic/sg1");
    fs::create_directory_symlink(fs::path(sys.path()) / "class/scsi_generic/sg1",
                                 fs::path(sys.path()) / "dev/char/21:1");
    fs::create_directory_symlink(devices / "6:0:0:0", fs::path(sys.path()) / "class/scsi_generic/sg1/device");
    fs::create_directory_symlink(fs::path(sys.path()) / "devices/virtual/block/loop0",
                                 fs::path(sys.path()) / "dev/block/7:0");
    EXPECT_EQ(nodeKey(false, 21, 1, sys.path()), "scsi-6-0-0");   // /dev/sg1, logical unit 0
    EXPECT_EQ(nodeKey(true, 8, 16, sys.path()), "scsi-6-0-0");    // /dev/sdb, logical unit 1
    EXPECT_EQ(nodeKey(true, 8, 17, sys.path()), "scsi-6-0-0");    // /dev/sdb1
    EXPECT_EQ(nodeKey(true, 7, 0, sys.path()), "dev-block-7-0");  // no SCSI device: the node itself
    EXPECT_EQ(nodeKey(false, 1, 3, sys.path()), "dev-char-1-3");
}

TEST(DeviceLock, AnotherHolderIsKeptOutUntilItLetsGoOrDies) {
    TempDir dir;
    const auto mine = fileLock(openDirectory(dir.path()), dir.path(), "udiskapi-k.lock", "k");
    const auto theirs = fileLock(openDirectory(dir.path()), dir.path(), "udiskapi-k.lock", "k");
    ASSERT_TRUE(mine->acquire(0));
    errno = 0;
    EXPECT_FALSE(theirs->acquire(0));
    EXPECT_EQ(errno, ETIMEDOUT);
    mine->release();
    ASSERT_TRUE(theirs->acquire(0));
    theirs->release();
    // A holder that ends without letting go.
    const pid_t child = ::fork();
    if (child == 0) {
        const auto held = fileLock(openDirectory(dir.path()), dir.path(), "udiskapi-k.lock", "k");
        ::_exit(held->acquire(0) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(mine->acquire(0));
    mine->release();
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("udiskapi-k.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DeviceLock, LockFilesAreNeverOpenedThroughALink) {
    TempDir dir, elsewhere;
    const std::string target = elsewhere.file("target");
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, dir.file("udiskapi-scsi-6-0-0.lock"));
    TestServices os;
    const auto lock = fileLock(openDirectory(dir.path()), dir.path(), "udiskapi-scsi-6-0-0.lock", "scsi-6-0-0");
    errno = 0;
    EXPECT_FALSE(lock->acquire(0));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_THAT(platform::takeNotes(),
                ElementsAre(HasSubstr("device claim: cannot open " + dir.file("udiskapi-scsi-6-0-0.lock"))));
    EXPECT_TRUE(fs::is_symlink(dir.file("udiskapi-scsi-6-0-0.lock")));
    // A lock file of a real device is for every user of the device: readable by all, whatever the umask.
    const mode_t umask = ::umask(077);
    const auto shared = fileLock(openDirectory(dir.path()), dir.path(), "udiskapi-scsi-7-0-0.lock", "scsi-7-0-0");
    EXPECT_TRUE(shared->acquire(0));
    ::umask(umask);
    shared->release();
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("udiskapi-scsi-7-0-0.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The lock of a node: a file named by the device's key in the lock directory.
// A system without /run/lock: the lock keeps out the threads of this process only, and says so.
TEST(DeviceLock, ANodesLockIsNamedByItsKeyAndAMissingLockDirectoryIsSaid) {
    TestServices os;
    TempDir locks;
    const int node = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(node, 0);
    const auto named = nodeLock(node, locks.path());
    ASSERT_TRUE(named && named->acquire(0));
    named->release();
    EXPECT_TRUE(fs::is_regular_file(locks.file("udiskapi-dev-char-1-3.lock")));
    platform::takeNotes();
    const auto lock = nodeLock(node, "/nonexistent-lock-directory");
    ::close(node);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->key(), "dev-char-1-3");
    EXPECT_THAT(platform::takeNotes(),
                ElementsAre("device claim: /nonexistent-lock-directory cannot be opened (No such file or directory): "
                            "other programs are not kept out of this device's operations"));
    EXPECT_TRUE(lock->acquire(0));
    lock->release();
}

}  // namespace
}  // namespace udisk::test
