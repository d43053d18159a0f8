// Device locks on Windows: a real device's named mutex and a virtual device's
// locked file keep out another holder until it lets go, and a holder that
// ends without letting go leaves the mutex to the next one.
#include <gmock/gmock.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/win32/device_lock.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using platform::win32::fileLock;
using platform::win32::mutexLock;

std::string uniqueKey(const char* what) {
    return std::string("test-") + what + "-" + std::to_string(GetCurrentProcessId());
}

TEST(Win32DeviceLock, AMutexKeepsOutAnotherHolderUntilItLetsGo) {
    const auto mine = mutexLock(uniqueKey("held")), theirs = mutexLock(uniqueKey("held"));
    std::promise<void> taken, letGo;
    std::thread holder([&] {
        ASSERT_TRUE(theirs->acquire(0));
        taken.set_value();
        letGo.get_future().wait();
        theirs->release();
    });
    taken.get_future().wait();
    SetLastError(0);
    EXPECT_FALSE(mine->acquire(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    letGo.set_value();
    holder.join();
    EXPECT_TRUE(mine->acquire(0));
    mine->release();
}

TEST(Win32DeviceLock, AMutexWhoseHolderEndedGoesToTheNext) {
    const auto mine = mutexLock(uniqueKey("abandoned")), theirs = mutexLock(uniqueKey("abandoned"));
    std::thread holder([&] { ASSERT_TRUE(theirs->acquire(0)); });  // ends holding it
    holder.join();
    EXPECT_TRUE(mine->acquire(0));
    mine->release();
}

TEST(Win32DeviceLock, ALockedFileKeepsOutAnotherHandleUntilItLetsGo) {
    TempDir dir;
    const std::string path = dir.file("device.claim");
    std::ofstream(path).close();
    const auto open = [&] {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const auto mine = fileLock(open(), "k"), theirs = fileLock(open(), "k");
    ASSERT_TRUE(theirs->acquire(0));
    SetLastError(0);
    EXPECT_FALSE(mine->acquire(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    theirs->release();
    EXPECT_TRUE(mine->acquire(0));
    mine->release();
}

}  // namespace
}  // namespace udisk::test
