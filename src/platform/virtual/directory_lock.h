// SPDX-License-Identifier: Apache-2.0
// The lock of a virtual device's directory: device.lock, mapped into every
// process that opens the device. Each request of the firmware is one step
// under it; an operation of the library made of several requests holds it
// across them (as the device's claim, a DeviceLock), and the steps of its
// thread then take it again without asking anyone. Across processes and
// threads it is a lock in the mapped file (a robust process-shared mutex on
// Linux, an interlocked word on Windows) that passes to the next holder when
// its holder dies; that holder then takes over the dead one's step. Every
// handle of the directory in the process shares one lock, found by the
// directory's identity (not its name).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace udisk::platform {

// What every handle of the device, in every process, shares through
// device.lock's memory. Read and written only under the lock.
struct SharedState {
    uint64_t generation;    // of the last save; every save, and every take-over, moves it
    uint64_t savedHash;     // of the state text last saved
    uint64_t journalEpoch;  // the journal's current run of records
    uint64_t journalEnd;    // where its next record goes
    uint64_t recover;       // non-zero: the journal is to be read back before the state is used
    uint64_t takeovers;     // steps of dead holders taken over
};

// The system's half of the lock: the lock word in device.lock's memory and
// that memory (made by directory_system.h's mapLockFile).
class SharedLockFile {
public:
    virtual ~SharedLockFile() = default;
    // Takes the lock, waiting until `deadline` (null: as long as it takes).
    // `ownerDied`: the holder before died holding it. False with the last
    // error set (the services' timedOutError() when the time ran out).
    virtual bool lock(const std::chrono::steady_clock::time_point* deadline, bool& ownerDied) = 0;
    // Takes the lock if no one holds it; false with the last error set when
    // the system refused, false with `busy` set when another holds it.
    virtual bool tryLock(bool& busy, bool& ownerDied) = 0;
    virtual void unlock() = 0;
    virtual SharedState& shared() = 0;
    // The first bytes of the file: the generation line older versions read.
    virtual char* legacyLine() = 0;
};

class DirectoryLock : public DeviceLock {
public:
    DirectoryLock(std::string key, std::unique_ptr<SharedLockFile> file);

    const std::string& key() const override { return key_; }
    bool nests() const override { return true; }

    // As a claim, and as a step: waits at most `milliseconds` (the services'
    // timedOutError() when the lock stayed taken, else the system's error).
    bool acquire(uint32_t milliseconds) override;
    void release() override { unlock(); }
    void unlock();

    // Only while the calling thread holds the lock.
    SharedState& shared() { return file_->shared(); }
    char* legacyLine() { return file_->legacyLine(); }

protected:
    // Before the calling thread waits for the lock (not when it holds it already).
    virtual void beforeLocking() {}

private:
    std::string key_;
    std::unique_ptr<SharedLockFile> file_;
    std::atomic<uintptr_t> owner_{0};  // the holding thread's token
    int depth_ = 0;                    // its takes, nested
};

// The process's lock of the directory with identity `key`: the one already
// in use by a handle of the directory, else a new one from `make`.
std::shared_ptr<DirectoryLock> directoryLock(const std::string& key,
                                             const std::function<std::shared_ptr<DirectoryLock>()>& make);

}  // namespace udisk::platform
