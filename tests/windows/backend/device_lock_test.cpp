// SPDX-License-Identifier: Apache-2.0
// A real device's lock on Windows, a named mutex: it keeps out another
// holder until it lets go, and a holder that ends without letting go leaves
// it to the next one.
#include <gmock/gmock.h>

#include <windows.h>

#include <future>
#include <thread>

#include "platform/win32/device_lock.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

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

}  // namespace
}  // namespace udisk::test
