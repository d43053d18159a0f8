// The lock of a virtual device's directory: device.lock. Each request of the
// firmware is one step under it; an operation of the library made of several
// requests holds it across them (as the device's claim, a DeviceLock), and
// the steps of its thread then take it again without asking the system.
// Within a process one thread holds it at a time and may take it again
// (nested); across processes it is the system's lock on device.lock (flock,
// LockFileEx), which the system lets go when its holder ends. Every handle
// of the directory in the process shares one lock, found by the directory's
// identity (not its name).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace udisk::platform {

class DirectoryLock : public DeviceLock {
public:
    explicit DirectoryLock(std::string key) : key_(std::move(key)) {}

    const std::string& key() const override { return key_; }

    // As a claim: waits at most `milliseconds` (the services' timedOutError()
    // when the lock stayed taken).
    bool acquire(uint32_t milliseconds) override;
    void release() override { unlock(); }

    // As a step: waits as long as the holder holds it. False with the
    // system's error when the system refuses the lock.
    bool lock();
    void unlock();

protected:
    // The system's lock on device.lock: tried at once, or waited for; false
    // with the last error set (a lock taken elsewhere: `busy` set).
    virtual bool trySystemLock(bool& busy) = 0;
    virtual bool waitSystemLock() = 0;
    virtual void systemUnlock() = 0;

private:
    // Takes the lock within the process (waiting until `deadline` when one
    // is given), nesting for the holding thread. Returns whether the system's
    // lock is still to be taken; false in `got` when it timed out.
    bool enter(const std::chrono::steady_clock::time_point* deadline, bool& got);
    void leave();

    std::string key_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::thread::id owner_;
    int depth_ = 0;
    int waiters_ = 0;  // threads of the process waiting for it
};

// The process's lock of the directory with identity `key`: the one already
// in use by a handle of the directory, else a new one from `make`.
std::shared_ptr<DirectoryLock> directoryLock(const std::string& key,
                                             const std::function<std::shared_ptr<DirectoryLock>()>& make);

}  // namespace udisk::platform
