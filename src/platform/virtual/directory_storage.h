// SPDX-License-Identifier: Apache-2.0
// The files of a virtual device in a directory of the file system:
// device.json (the state), device.lock (the lock all handles take, with the
// generation of the last save), the image files and the transcript. One
// implementation for every system (directory_storage.cpp) over each
// system's primitives (directory_system.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/storage.h"
#include "platform/platform.h"

namespace udisk::platform {

// Opens the device directory `directory`, creating it (private to its owner)
// when it is missing. Adds a line to `warnings` for the directory and for
// each of its files that other users may read. Null with `error` set when
// the directory or its lock file cannot be opened, when the directory or a
// file in it belongs to another user than the caller (root aside) or other
// users may write to it, and when it holds no device.json but other files
// (a new device is made only in an empty directory; nothing is written).
// Its lock is waited for at most kDeviceWaitMs, and until the device has
// opened on the storage (emulator::Storage::opened) at most that in all,
// from this call: then the lock fails with the services' timedOutError(),
// error().held, and a text that says another program holds the device.
// With `claim`, also gives the lock that claims the device for an operation
// of several requests: device.lock's, which its steps then share.
std::unique_ptr<emulator::Storage> openDirectoryStorage(const std::string& directory,
                                                        std::vector<std::string>& warnings,
                                                        emulator::StorageError& error,
                                                        std::shared_ptr<DeviceLock>* claim = nullptr);

// How many times the virtual devices of the process have asked the system
// to put a file or directory on disk (for benchmarks).
uint64_t virtualDeviceFlushes();

// The clock, in milliseconds, that times the looks at device.json's
// identity (an edit by hand is noticed at the first step after the next
// look); null restores the system's. Returns the clock in use before. For
// tests, which cannot wait for real.
uint64_t (*setVirtualDeviceClock(uint64_t (*clock)()))();

// How long a step, and an open, of a storage opened from here on waits for
// a device that another program holds (kDeviceWaitMs unless changed);
// returns the wait before. For tests, which cannot wait for real.
uint32_t setVirtualDeviceWait(uint32_t milliseconds);

}  // namespace udisk::platform
